// Node objects over libxml2 nodes.
#include <libxml/tree.h>

#include <cstdlib>
#include <cwchar>

#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqguid.h"
#include "foundation/wqstring.h"
#include "foundation/wqtext.h"
#include "xml/xml_objects.h"

namespace {

// UTF-8 copy of a wide text, freed with the holder.
class Utf8Text {
 public:
  ~Utf8Text() { free(m_text); }
  HRESULT Set(const wchar_t* text) { return WQXML_ToUtf8(text, &m_text); }
  const xmlChar* Get() const { return reinterpret_cast<const xmlChar*>(m_text); }
  const char* Chars() const { return m_text; }

 private:
  char* m_text = nullptr;
};

// Text of a node object as libxml2 hands it out.
class XmlText {
 public:
  explicit XmlText(xmlChar* text) : m_text(text) {}
  ~XmlText() { xmlFree(m_text); }
  const xmlChar* Get() const { return m_text; }

 private:
  xmlChar* m_text;
};

HRESULT NewNodeObject(WQComPtr<iWQXmlNode>* node, WQComPtr<iWQNodeInternal>* internal) {
  HRESULT hr = WQXML_CreateNodeObject(IID_iWQXmlNode, node->PutVoid());
  if (SUCCEEDED(hr)) {
    hr = node->As(internal);
  }
  return hr;
}

// Appends to a malloc'd array that grows by one pointer.
HRESULT AppendNode(iWQXmlNode*** array, uint32_t* count, iWQXmlNode* node) {
  auto grown = static_cast<iWQXmlNode**>(realloc(*array, sizeof(iWQXmlNode*) * (*count + 1)));
  if (grown == nullptr) {
    return E_OUTOFMEMORY;
  }
  grown[(*count)++] = node;
  *array = grown;
  return S_OK;
}

void ReleaseNodes(iWQXmlNode** array, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    array[i]->Release();
  }
  free(array);
}

}  // namespace

HRESULT WQXML_CreateNodeObject(REFIID iid, void** out) { return CWQXmlNode::CreateInstance(iid, out); }

HRESULT WQXML_WrapNode(xmlNode* node, iWQXmlNode** out) {
  if (node == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  if (node->type == XML_NAMESPACE_DECL || node->type == XML_DOCUMENT_NODE ||
      node->type == XML_HTML_DOCUMENT_NODE) {
    return E_FAIL;
  }
  WQComPtr<iWQXmlNode> object;
  WQComPtr<iWQNodeInternal> internal;
  HRESULT hr = NewNodeObject(&object, &internal);
  if (SUCCEEDED(hr)) {
    hr = internal->AttachNode(node);
  }
  if (FAILED(hr)) {
    return hr;
  }
  *out = object.Detach();
  return S_OK;
}

CWQXmlNode::~CWQXmlNode() {
  if (m_node != nullptr && m_attached == 0) {
    xmlFreeNode(m_node);
  }
}

HRESULT CWQXmlNode::AttachNode(xmlNode* node) {
  WQRTC_CHECK(m_node == nullptr && node != nullptr);
  if (node == nullptr) {
    return E_INVALIDARG;
  }
  m_node = node;
  m_attached = 1;
  return S_OK;
}

HRESULT CWQXmlNode::CreateElement(const wchar_t* name, const wchar_t* text) {
  WQRTC_CHECK(m_node == nullptr && name != nullptr);
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  if (m_node != nullptr) {
    return E_INTERNAL;
  }
  WQXML_EnterLibrary();
  Utf8Text utf8Name;
  HRESULT hr = utf8Name.Set(name);
  if (FAILED(hr)) {
    return hr;
  }
  xmlNode* textNode = nullptr;
  if (text != nullptr) {
    Utf8Text utf8Text;
    hr = utf8Text.Set(text);
    if (FAILED(hr)) {
      return hr;
    }
    const char* t = utf8Text.Chars();
    if (!WQUNI_IsUtf8TextWithoutControls(reinterpret_cast<const uint8_t*>(t),
                                         static_cast<uint32_t>(strlen(t)))) {
      return E_INVALIDARG;
    }
    textNode = xmlNewText(utf8Text.Get());
    if (textNode == nullptr) {
      return E_FAIL;
    }
  }
  xmlNode* element = xmlNewNode(nullptr, utf8Name.Get());
  if (element == nullptr || (textNode != nullptr && xmlAddChild(element, textNode) == nullptr)) {
    xmlFreeNode(textNode);
    xmlFreeNode(element);
    return E_FAIL;
  }
  m_node = element;
  m_attached = 0;
  return S_OK;
}

HRESULT CWQXmlNode::GetName(wchar_t** out) {
  WQRTC_CHECK(m_node != nullptr && out != nullptr);
  if (m_node == nullptr || out == nullptr) {
    return m_node == nullptr ? E_NOT_INITIALIZED : E_INVALIDARG;
  }
  if (m_node->name == nullptr) {
    return E_NOTFOUND;
  }
  return WQXML_FromUtf8(m_node->name, out);
}

HRESULT CWQXmlNode::SetText(const wchar_t* text) {
  WQRTC_CHECK(m_node != nullptr && text != nullptr);
  if (m_node == nullptr || text == nullptr) {
    return m_node == nullptr ? E_NOT_INITIALIZED : E_INVALIDARG;
  }
  // Characters XML cannot carry would make the saved file unreadable.
  if (!WQXML_IsXmlText(text)) {
    return E_INVALIDARG;
  }
  WQXML_EnterLibrary();
  wchar_t* escaped = nullptr;
  HRESULT hr = WQXML_EscapeText(text, &escaped);
  if (FAILED(hr)) {
    return hr;
  }
  Utf8Text utf8;
  hr = utf8.Set(escaped);
  free(escaped);
  if (FAILED(hr)) {
    return hr;
  }
  xmlNodeSetContent(m_node, utf8.Get());
  return S_OK;
}

HRESULT CWQXmlNode::GetText(wchar_t** out) {
  WQRTC_CHECK(m_node != nullptr && out != nullptr);
  if (m_node == nullptr || out == nullptr) {
    return m_node == nullptr ? E_NOT_INITIALIZED : E_INVALIDARG;
  }
  WQXML_EnterLibrary();
  XmlText content(xmlNodeGetContent(m_node));
  if (content.Get() == nullptr) {
    return E_NOTFOUND;
  }
  return WQXML_FromUtf8(content.Get(), out);
}

HRESULT CWQXmlNode::SetInt(int32_t value) {
  wchar_t* text = nullptr;
  HRESULT hr = WQSTR_IntToText(value, 10, &text);
  if (SUCCEEDED(hr)) {
    hr = SetText(text);
    free(text);
  }
  return hr;
}

HRESULT CWQXmlNode::GetInt(int32_t* value) {
  WQRTC_CHECK(value != nullptr);
  if (value == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* text = nullptr;
  HRESULT hr = GetText(&text);
  if (FAILED(hr)) {
    return hr;
  }
  long parsed = 0;
  hr = WQSTR_ParseSigned(text, 10, &parsed, nullptr);
  free(text);
  if (SUCCEEDED(hr)) {
    *value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(parsed)));
  }
  return hr;
}

HRESULT CWQXmlNode::SetUInt64(uint64_t value) {
  wchar_t text[WQSTR_UINT64_TEXT_CAPACITY];
  HRESULT hr = WQSTR_UInt64ToText(value, text, 10);
  return SUCCEEDED(hr) ? SetText(text) : hr;
}

HRESULT CWQXmlNode::GetUInt64(uint64_t* value) {
  WQRTC_CHECK(value != nullptr);
  if (value == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* text = nullptr;
  HRESULT hr = GetText(&text);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQSTR_ParseUInt64(text, 10, nullptr, value);
  free(text);
  return hr;
}

HRESULT CWQXmlNode::SetBinary(WQBstr bytes) {
  WQBstr text = nullptr;
  HRESULT hr = WQB64_EncodeBstr(bytes, &text);
  if (SUCCEEDED(hr)) {
    hr = SetText(text);
    WQBSTR_Free(text);
  }
  return hr;
}

HRESULT CWQXmlNode::GetBinary(WQBstr* out) {
  WQRTC_CHECK(out != nullptr);
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* text = nullptr;
  HRESULT hr = GetText(&text);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQB64_DecodeToBstr(text, out);
  free(text);
  return hr;
}

HRESULT CWQXmlNode::SetAttribute(const wchar_t* name, const wchar_t* value) {
  WQRTC_CHECK(m_node != nullptr && name != nullptr && value != nullptr);
  if (m_node == nullptr || name == nullptr || value == nullptr) {
    return m_node == nullptr ? E_NOT_INITIALIZED : E_INVALIDARG;
  }
  if (!WQXML_IsXmlText(value)) {
    return E_INVALIDARG;
  }
  WQXML_EnterLibrary();
  Utf8Text utf8Name;
  Utf8Text utf8Value;
  HRESULT hr = utf8Name.Set(name);
  if (SUCCEEDED(hr)) {
    hr = utf8Value.Set(value);
  }
  if (FAILED(hr)) {
    return hr;
  }
  xmlAttr* existing = xmlHasProp(m_node, utf8Name.Get());
  if (existing != nullptr && xmlRemoveProp(existing) == -1) {
    return E_FAIL;
  }
  if (xmlNewProp(m_node, utf8Name.Get(), utf8Value.Get()) == nullptr) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CWQXmlNode::GetAttribute(const wchar_t* name, wchar_t** out) {
  WQRTC_CHECK(m_node != nullptr && name != nullptr);
  if (m_node == nullptr || name == nullptr) {
    return m_node == nullptr ? E_NOT_INITIALIZED : E_INVALIDARG;
  }
  WQXML_EnterLibrary();
  Utf8Text utf8Name;
  HRESULT hr = utf8Name.Set(name);
  if (FAILED(hr)) {
    return hr;
  }
  XmlText value(xmlGetProp(m_node, utf8Name.Get()));
  if (value.Get() == nullptr) {
    return E_NOTFOUND;
  }
  return out != nullptr ? WQXML_FromUtf8(value.Get(), out) : S_OK;
}

HRESULT CWQXmlNode::FindChildren(const wchar_t* name, iWQXmlNode*** nodes, uint32_t* count) {
  WQRTC_CHECK(m_node != nullptr && name != nullptr);
  if (m_node == nullptr || name == nullptr) {
    return m_node == nullptr ? E_NOT_INITIALIZED : E_INVALIDARG;
  }
  WQXML_EnterLibrary();
  Utf8Text utf8Name;
  HRESULT hr = utf8Name.Set(name);
  if (FAILED(hr)) {
    return hr;
  }
  iWQXmlNode** array = nullptr;
  uint32_t found = 0;
  for (xmlNode* child = m_node->children; child != nullptr; child = child->next) {
    if (xmlStrcasecmp(child->name, utf8Name.Get()) != 0) {
      continue;
    }
    iWQXmlNode* wrapped = nullptr;
    hr = WQXML_WrapNode(child, &wrapped);
    if (SUCCEEDED(hr)) {
      hr = AppendNode(&array, &found, wrapped);
      if (FAILED(hr)) {
        wrapped->Release();
      }
    }
    if (FAILED(hr)) {
      ReleaseNodes(array, found);
      return hr;
    }
  }
  if (count != nullptr) {
    *count = found;
  }
  if (nodes != nullptr) {
    *nodes = array;
  } else {
    ReleaseNodes(array, found);
  }
  return S_OK;
}

HRESULT CWQXmlNode::FindChild(const wchar_t* name, iWQXmlNode** out) {
  WQRTC_CHECK(m_node != nullptr && name != nullptr);
  if (m_node == nullptr || name == nullptr) {
    return m_node == nullptr ? E_NOT_INITIALIZED : E_INVALIDARG;
  }
  WQXML_EnterLibrary();
  Utf8Text utf8Name;
  HRESULT hr = utf8Name.Set(name);
  if (FAILED(hr)) {
    return hr;
  }
  for (xmlNode* child = m_node->children; child != nullptr; child = child->next) {
    if (xmlStrcasecmp(child->name, utf8Name.Get()) == 0) {
      if (out == nullptr) {
        return S_OK;
      }
      return WQXML_WrapNode(child, out);
    }
  }
  return E_NOTFOUND;
}

HRESULT CWQXmlNode::Unlink() {
  WQRTC_CHECK(m_node != nullptr);
  if (m_node == nullptr) {
    return E_NOT_INITIALIZED;
  }
  xmlUnlinkNode(m_node);
  m_attached = 0;
  return S_OK;
}

HRESULT CWQXmlNode::AddChild(const wchar_t* name, const wchar_t* text, iWQXmlNode** out) {
  WQRTC_CHECK(m_node != nullptr && name != nullptr);
  if (m_node == nullptr || name == nullptr) {
    return m_node == nullptr ? E_NOT_INITIALIZED : E_INVALIDARG;
  }
  WQComPtr<iWQXmlNode> child;
  WQComPtr<iWQNodeInternal> internal;
  HRESULT hr = NewNodeObject(&child, &internal);
  if (SUCCEEDED(hr)) {
    hr = internal->CreateElement(name, text);
  }
  if (FAILED(hr)) {
    return hr;
  }
  WQXML_EnterLibrary();
  if (xmlAddChild(m_node, internal->GetNode()) == nullptr) {
    return E_FAIL;
  }
  internal->SetAttached(1);
  if (out != nullptr) {
    *out = child.Detach();
  }
  return S_OK;
}

HRESULT CWQXmlNode::AddChildInt(const wchar_t* name, int32_t value, iWQXmlNode** out) {
  wchar_t* text = nullptr;
  HRESULT hr = WQSTR_IntToText(value, 10, &text);
  if (SUCCEEDED(hr)) {
    hr = AddChild(name, text, out);
    free(text);
  }
  return hr;
}

HRESULT CWQXmlNode::AddChildHex32(const wchar_t* name, uint32_t value, iWQXmlNode** out) {
  return AddChildHex64(name, value, out);
}

HRESULT CWQXmlNode::AddChildHex64(const wchar_t* name, uint64_t value, iWQXmlNode** out) {
  wchar_t text[24];
  swprintf(text, sizeof text / sizeof text[0], L"0x%llx", static_cast<unsigned long long>(value));
  return AddChild(name, text, out);
}

HRESULT CWQXmlNode::AppendChild(IUnknown* other) {
  WQRTC_CHECK(m_node != nullptr && other != nullptr);
  if (m_node == nullptr || other == nullptr) {
    return m_node == nullptr ? E_NOT_INITIALIZED : E_INVALIDARG;
  }
  WQComPtr<iWQNodeInternal> internal;
  HRESULT hr = other->QueryInterface(IID_iWQNodeInternal, internal.PutVoid());
  if (FAILED(hr)) {
    return hr;
  }
  xmlNode* node = internal->GetNode();
  if (node == nullptr) {
    return E_NOT_INITIALIZED;
  }
  WQXML_EnterLibrary();
  xmlNode* linked = xmlAddChild(m_node, node);
  if (linked == nullptr) {
    return E_FAIL;
  }
  internal->SetAttached(1);
  if (linked != node) {
    // libxml2 merged a text node into the last child and freed it: the
    // object now stands for the merged node.
    auto* object = dynamic_cast<CWQXmlNode*>(internal.Get());
    if (object != nullptr) {
      object->m_node = linked;
    }
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// Plain functions.

HRESULT WQXML_CreateElement(const wchar_t* name, iWQXmlNode** out) {
  WQRTC_CHECK(name != nullptr && out != nullptr);
  if (name == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  WQComPtr<iWQXmlNode> node;
  WQComPtr<iWQNodeInternal> internal;
  HRESULT hr = NewNodeObject(&node, &internal);
  if (SUCCEEDED(hr)) {
    hr = internal->CreateElement(name, nullptr);
  }
  if (SUCCEEDED(hr)) {
    *out = node.Detach();
  }
  return hr;
}

namespace {

template <class SetContent>
HRESULT AddElement(iWQXmlNode* parent, const wchar_t* name, const wchar_t* attributeName,
                   const wchar_t* attributeValue, iWQXmlNode** out, SetContent&& setContent) {
  WQRTC_CHECK(parent != nullptr && name != nullptr);
  if (parent == nullptr || name == nullptr) {
    return E_INVALIDARG;
  }
  WQComPtr<iWQXmlNode> node;
  HRESULT hr = WQXML_CreateElement(name, node.Put());
  if (SUCCEEDED(hr) && attributeName != nullptr && attributeValue != nullptr) {
    hr = node->SetAttribute(attributeName, attributeValue);
  }
  if (SUCCEEDED(hr)) {
    hr = setContent(node.Get());
  }
  if (SUCCEEDED(hr)) {
    hr = parent->AppendChild(node.Get());
  }
  if (SUCCEEDED(hr) && out != nullptr) {
    *out = node.Detach();
  }
  return hr;
}

}  // namespace

HRESULT WQXML_AddChildElement(iWQXmlNode* parent, const wchar_t* name, const wchar_t* attributeName,
                              const wchar_t* attributeValue, const wchar_t* text, iWQXmlNode** out) {
  return AddElement(parent, name, attributeName, attributeValue, out,
                    [&](iWQXmlNode* node) { return text != nullptr ? node->SetText(text) : S_OK; });
}

HRESULT WQXML_AddBinaryChildElement(iWQXmlNode* parent, const wchar_t* name, const wchar_t* attributeName,
                                    const wchar_t* attributeValue, WQBstr bytes, iWQXmlNode** out) {
  return AddElement(parent, name, attributeName, attributeValue, out,
                    [&](iWQXmlNode* node) { return bytes != nullptr ? node->SetBinary(bytes) : S_OK; });
}

HRESULT WQXML_AddIntChildElement(iWQXmlNode* parent, const wchar_t* name, const wchar_t* attributeName,
                                 const wchar_t* attributeValue, int32_t value, iWQXmlNode** out) {
  return AddElement(parent, name, attributeName, attributeValue, out,
                    [&](iWQXmlNode* node) { return node->SetInt(value); });
}
