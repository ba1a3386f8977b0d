// Keys and values in the root documents: key records and their XPath, value
// elements, and the store operations behind the key API.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include <libxml/tree.h>

#include "foundation/wqstring.h"
#include "registry/reg_internal.h"
#include "xml/xml_objects.h"

namespace {

constexpr const wchar_t* kRootXPath = L"/registry";

// A key opened with any right of KEY_WRITE also holds KEY_READ.
uint32_t Widen(uint32_t access) { return (access & KEY_WRITE) != 0 ? access | KEY_READ : access; }

struct ValueKind {
  uint32_t type;
  const wchar_t* element;
};
constexpr ValueKind kValueKinds[] = {
    {REG_SZ, L"regsz"},
    {REG_DWORD, L"regdword"},
    {REG_QWORD, L"regqword"},
    {REG_BINARY, L"regbinary"},
};

const wchar_t* ElementOfType(uint32_t type) {
  for (const ValueKind& kind : kValueKinds) {
    if (kind.type == type) {
      return kind.element;
    }
  }
  return nullptr;
}

class WideText {
 public:
  WideText() = default;
  WideText(const WideText&) = delete;
  WideText& operator=(const WideText&) = delete;
  ~WideText() { free(m_text); }
  wchar_t** Put() {
    free(m_text);
    m_text = nullptr;
    return &m_text;
  }
  const wchar_t* Get() const { return m_text; }
  wchar_t* Detach() {
    wchar_t* t = m_text;
    m_text = nullptr;
    return t;
  }

 private:
  wchar_t* m_text = nullptr;
};

// Node array of a selection, released with the holder.
class NodeList {
 public:
  ~NodeList() {
    for (uint32_t i = 0; i < count; ++i) {
      nodes[i]->Release();
    }
    free(nodes);
  }
  iWQXmlNode** nodes = nullptr;
  uint32_t count = 0;
};

HRESULT CheckName(const wchar_t* name) {
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  return WQXML_IsXmlText(name) ? S_OK : E_INVALIDARG;
}

// "%ls/%ls[@name=%ls]" with the value name as an XPath literal.
HRESULT NamedChildXPath(const wchar_t* keyXPath, const wchar_t* element, const wchar_t* name, wchar_t** out) {
  WideText literal;
  HRESULT hr = WQXML_QuoteXPathLiteral(name, literal.Put());
  if (SUCCEEDED(hr)) {
    hr = WQSTR_FormatAlloc(out, L"%ls/%ls[@%ls=%ls]", keyXPath, element, L"name", literal.Get());
  }
  return hr;
}

// The value elements of the key, any type, in one union.
HRESULT ValueElementsXPath(const wchar_t* keyXPath, const wchar_t* name, wchar_t** out) {
  WQStringBuffer buffer;
  WQSTRBUF_Init(&buffer);
  HRESULT hr = S_OK;
  for (const ValueKind& kind : kValueKinds) {
    WideText one;
    if (name != nullptr) {
      hr = NamedChildXPath(keyXPath, kind.element, name, one.Put());
    } else {
      hr = WQSTR_FormatAlloc(one.Put(), L"%ls/%ls", keyXPath, kind.element);
    }
    if (SUCCEEDED(hr) && buffer.length > 0) {
      hr = WQSTRBUF_Append(&buffer, L" | ");
    }
    if (SUCCEEDED(hr)) {
      hr = WQSTRBUF_Append(&buffer, one.Get());
    }
    if (FAILED(hr)) {
      WQSTRBUF_Free(&buffer);
      return hr;
    }
  }
  *out = WQSTRBUF_Detach(&buffer);
  return S_OK;
}

// parent + '/' + sub with exactly one separator between.
HRESULT JoinKeyPath(const wchar_t* parent, const wchar_t* sub, wchar_t** out) {
  while (sub != nullptr && *sub == L'/') {
    ++sub;
  }
  if (sub == nullptr || *sub == L'\0') {
    return WQSTR_Duplicate(parent, out);
  }
  return WQSTR_FormatAlloc(out, L"%ls/%ls", parent, sub);
}

HRESULT EnsureDocument(WQRegRoot* root) { return root->doc != nullptr ? S_OK : RegLoadRoot(root, true); }

const wchar_t* KeyXPath(const WQRegKeyRecord* record) { return record != nullptr ? record->xpath : kRootXPath; }

HRESULT RegStoreKeyExists(const WQRegKeyRecord* record) {
  if (record->keyPath[0] == L'\0') {
    return S_OK;
  }
  HRESULT hr = record->root->doc->SelectNode(record->xpath, nullptr);
  return hr == E_NOTFOUND ? E_FILE_NOT_FOUND : hr;
}

// The first element of that name under the key that reads as a value.
HRESULT FindValue(WQRegRoot* root, const wchar_t* keyXPath, const wchar_t* name, WQRegValue* value) {
  WideText xpath;
  HRESULT hr = NamedChildXPath(keyXPath, L"*", name, xpath.Put());
  if (FAILED(hr)) {
    return hr;
  }
  NodeList found;
  hr = root->doc->SelectNodes(xpath.Get(), &found.nodes, &found.count);
  if (hr == E_NOTFOUND) {
    return E_FILE_NOT_FOUND;
  }
  if (FAILED(hr)) {
    return hr;
  }
  // Selections come last-first: walk them back into document order.
  for (uint32_t i = found.count; i-- > 0;) {
    hr = RegStoreReadValueElement(found.nodes[i], value);
    if (SUCCEEDED(hr)) {
      return S_OK;
    }
    if (hr != E_INVALID_DATA) {
      return hr;
    }
  }
  return E_FILE_NOT_FOUND;
}

// The lookups of a value save, by walking the tree: the same elements as
// the XPath of the key and `element[@name=...]` select (the first in
// document order), without compiling and running an expression each save.
class TreeLookup {
 public:
  ~TreeLookup() { free(m_path); }

  // The key path's names as UTF-8, each ended by a NUL; keyPath was checked
  // when its record was made (no empty name).
  HRESULT SetKeyPath(const wchar_t* keyPath) {
    while (*keyPath == L'/') {
      ++keyPath;
    }
    HRESULT hr = WQXML_ToUtf8(keyPath, &m_path);
    if (FAILED(hr)) {
      return hr;
    }
    m_levels = m_path[0] != '\0' ? 1 : 0;
    for (char* p = m_path; *p != '\0'; ++p) {
      if (*p == '/') {
        *p = '\0';
        ++m_levels;
      }
    }
    return S_OK;
  }

  // The key's element (element NULL), or the first element of that name
  // and name attribute under it; NULL when there is none.
  xmlNode* Find(xmlDoc* doc, const char* element, const char* name) const {
    xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr || !IsElement(root, "registry")) {
      return nullptr;
    }
    return FindUnder(root, m_path, m_levels, element, name);
  }

 private:
  // An element of that name in no namespace, as an XPath name test
  // without prefix takes it.
  static bool IsElement(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && node->ns == nullptr &&
           xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>(name));
  }

  // Whether the element's name attribute (in no namespace) has the string
  // value that XPath compares.
  static bool HasName(xmlNode* node, const char* value) {
    for (xmlAttr* attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
      if (attribute->ns == nullptr && xmlStrEqual(attribute->name, reinterpret_cast<const xmlChar*>("name"))) {
        xmlChar* text = xmlNodeGetContent(reinterpret_cast<xmlNode*>(attribute));
        const bool same = text != nullptr && xmlStrEqual(text, reinterpret_cast<const xmlChar*>(value));
        xmlFree(text);
        return same;
      }
    }
    return false;
  }

  // Depth first through the keys of the names left in document order, so
  // that the first found is the first in document order.
  static xmlNode* FindUnder(xmlNode* parent, const char* key, size_t levels, const char* element,
                            const char* name) {
    if (levels == 0) {
      if (element == nullptr) {
        return parent;
      }
      for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (IsElement(child, element) && HasName(child, name)) {
          return child;
        }
      }
      return nullptr;
    }
    const char* next = key + strlen(key) + 1;
    for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
      if (IsElement(child, "regkey") && HasName(child, key)) {
        if (xmlNode* found = FindUnder(child, next, levels - 1, element, name)) {
          return found;
        }
      }
    }
    return nullptr;
  }

  char* m_path = nullptr;
  size_t m_levels = 0;
};

// Hands out type, size and data as the query operations do.
HRESULT CopyValueOut(const WQRegValue& value, uint32_t* type, void* data, uint32_t* size) {
  if (type != nullptr) {
    *type = value.type;
  }
  if (size == nullptr) {
    return S_OK;
  }
  if (*size < value.size) {
    *size = value.size;
    return data != nullptr ? E_MORE_DATA : S_OK;
  }
  *size = value.size;
  if (data != nullptr && value.size > 0) {
    memcpy(data, value.Data(), value.size);
  }
  return S_OK;
}

HRESULT CopyNameOut(const wchar_t* source, wchar_t* name, uint32_t* length) {
  size_t needed = wcslen(source) + 1;
  uint32_t capacity = *length;
  *length = static_cast<uint32_t>(needed);
  if (capacity < needed) {
    return E_MORE_DATA;
  }
  wmemcpy(name, source, needed);
  return S_OK;
}

HRESULT BuildSubKeyCache(WQRegRoot* root, const wchar_t* keyXPath, WQRegNameCache* cache) {
  cache->Clear();
  WideText xpath;
  HRESULT hr = WQSTR_FormatAlloc(xpath.Put(), L"%ls/%ls", keyXPath, L"regkey");
  if (FAILED(hr)) {
    return hr;
  }
  NodeList found;
  hr = root->doc->SelectNodes(xpath.Get(), &found.nodes, &found.count);
  if (hr == E_NOTFOUND) {
    return E_FILE_NOT_FOUND;
  }
  if (FAILED(hr)) {
    return hr;
  }
  cache->names = static_cast<wchar_t**>(calloc(found.count, sizeof(wchar_t*)));
  if (cache->names == nullptr) {
    return E_OUTOFMEMORY;
  }
  for (uint32_t i = found.count; i-- > 0;) {
    wchar_t* name = nullptr;
    hr = found.nodes[i]->GetAttribute(L"name", &name);
    if (hr == E_NOTFOUND) {
      continue;  // a key without a name cannot be reached
    }
    if (FAILED(hr)) {
      cache->Clear();
      return hr;
    }
    cache->names[cache->count++] = name;
  }
  if (cache->count == 0) {
    cache->Clear();
    return E_FILE_NOT_FOUND;
  }
  cache->built = true;
  return S_OK;
}

HRESULT BuildValueCache(WQRegRoot* root, const wchar_t* keyXPath, WQRegValueCache* cache) {
  cache->Clear();
  WideText xpath;
  HRESULT hr = ValueElementsXPath(keyXPath, nullptr, xpath.Put());
  if (FAILED(hr)) {
    return hr;
  }
  NodeList found;
  hr = root->doc->SelectNodes(xpath.Get(), &found.nodes, &found.count);
  if (hr == E_NOTFOUND) {
    return E_NO_MORE_ITEMS;
  }
  if (FAILED(hr)) {
    return hr;
  }
  cache->values = new (std::nothrow) WQRegValue[found.count];
  if (cache->values == nullptr) {
    return E_OUTOFMEMORY;
  }
  for (uint32_t i = found.count; i-- > 0;) {
    hr = RegStoreReadValueElement(found.nodes[i], &cache->values[cache->count]);
    if (FAILED(hr)) {
      cache->Clear();
      return hr;
    }
    ++cache->count;
  }
  cache->built = true;
  return S_OK;
}

}  // namespace

HRESULT RegBuildKeyXPath(const wchar_t* keyPath, wchar_t** out) {
  WQStringBuffer buffer;
  WQSTRBUF_Init(&buffer);
  HRESULT hr = WQSTRBUF_Append(&buffer, kRootXPath);
  const wchar_t* p = keyPath;
  if (*p == L'/') {
    ++p;
  }
  while (SUCCEEDED(hr) && *p != L'\0') {
    const wchar_t* end = wcschr(p, L'/');
    size_t length = end != nullptr ? static_cast<size_t>(end - p) : wcslen(p);
    if (length == 0) {
      hr = E_BAD_PATHNAME;
      break;
    }
    WideText element;
    hr = WQSTR_FormatAlloc(element.Put(), L"%.*ls", static_cast<int>(length), p);
    if (SUCCEEDED(hr)) {
      hr = CheckName(element.Get());
    }
    WideText literal;
    if (SUCCEEDED(hr)) {
      hr = WQXML_QuoteXPathLiteral(element.Get(), literal.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = WQSTRBUF_AppendFormat(&buffer, L"/%ls[@%ls=%ls]", L"regkey", L"name", literal.Get());
    }
    if (end == nullptr) {
      break;
    }
    p = end + 1;
    if (*p == L'\0') {
      hr = E_BAD_PATHNAME;  // a '/' at the end
    }
  }
  if (FAILED(hr)) {
    WQSTRBUF_Free(&buffer);
    return hr;
  }
  *out = WQSTRBUF_Detach(&buffer);
  return S_OK;
}

HRESULT RegStoreMakeKeyRecord(uint64_t handle, const wchar_t* subPath, uint32_t access, bool lock,
                         WQRegKeyRecord** out) {
  WQRegRoot* root = nullptr;
  WQRegKeyRecord* parent = nullptr;
  HRESULT hr = RegResolve(handle, &root, &parent);
  if (FAILED(hr)) {
    return hr;
  }
  hr = RegLoadRoot(root, lock);
  if (FAILED(hr)) {
    return hr;
  }
  auto* record = new (std::nothrow) WQRegKeyRecord();
  if (record == nullptr) {
    return E_OUTOFMEMORY;
  }
  record->root = root;
  record->access = access;
  hr = JoinKeyPath(parent != nullptr ? parent->keyPath : L"", subPath, &record->keyPath);
  if (SUCCEEDED(hr)) {
    hr = RegBuildKeyXPath(record->keyPath, &record->xpath);
  }
  if (FAILED(hr)) {
    RegStoreFreeKeyRecord(record);
    return hr;
  }
  *out = record;
  return S_OK;
}

HRESULT RegStoreReadValueElement(iWQXmlNode* element, WQRegValue* value) {
  WideText kind;
  HRESULT hr = element->GetName(kind.Put());
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t type = 0;
  for (const ValueKind& k : kValueKinds) {
    if (wcscmp(k.element, kind.Get()) == 0) {
      type = k.type;
    }
  }
  if (type == 0) {
    return E_INVALID_DATA;
  }
  WQRegValue result;
  hr = element->GetAttribute(L"name", &result.name);
  if (hr == E_NOTFOUND) {
    return E_INVALID_DATA;
  }
  result.type = type;
  if (SUCCEEDED(hr)) {
    switch (type) {
      case REG_SZ:
        hr = element->GetText(&result.text);
        result.size = SUCCEEDED(hr) ? static_cast<uint32_t>((wcslen(result.text) + 1) * sizeof(wchar_t)) : 0;
        break;
      case REG_DWORD: {
        int32_t number = 0;
        hr = element->GetInt(&number);
        result.number = static_cast<uint32_t>(number);
        result.size = 4;
        break;
      }
      case REG_QWORD:
        hr = element->GetUInt64(&result.number);
        result.size = 8;
        break;
      default: {
        WideText text;
        hr = element->GetText(text.Put());
        if (SUCCEEDED(hr) && text.Get()[0] == L'\0') {
          // A value of no bytes is stored as an empty element.
          result.bytes = WQBSTR_AllocBytes(nullptr, 0);
          hr = result.bytes != nullptr ? S_OK : E_OUTOFMEMORY;
        } else if (SUCCEEDED(hr)) {
          hr = element->GetBinary(&result.bytes);
        }
        result.size = WQBSTR_ByteLen(result.bytes);
        break;
      }
    }
  }
  if (FAILED(hr)) {
    RegFreeValue(&result);
    return hr;
  }
  *value = result;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Store operations.

HRESULT RegStoreOpenKey(uint64_t parent, const wchar_t* subPath, uint32_t access, uint64_t* out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  WQLockGuard guard(RegMutex());
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  WQRegRoot* root = nullptr;
  WQRegKeyRecord* parentRecord = nullptr;
  HRESULT hr = RegResolve(parent, &root, &parentRecord);
  if (FAILED(hr)) {
    return hr;
  }
  if (parentRecord != nullptr && (access & ~Widen(parentRecord->access)) != 0) {
    return E_DENIED;
  }
  WQRegKeyRecord* record = nullptr;
  hr = RegStoreMakeKeyRecord(parent, subPath, access, true, &record);
  if (SUCCEEDED(hr)) {
    hr = RegStoreKeyExists(record);
  }
  if (SUCCEEDED(hr)) {
    hr = RegRegisterRecord(record, out);
  }
  if (FAILED(hr)) {
    RegStoreFreeKeyRecord(record);
  }
  return hr;
}

HRESULT RegStoreOpenUserRoot(uint32_t access, uint64_t* out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  WQLockGuard guard(RegMutex());
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  WQRegKeyRecord* record = nullptr;
  HRESULT hr = RegStoreMakeKeyRecord(WQREG_HKEY_USER, nullptr, access, true, &record);
  if (SUCCEEDED(hr)) {
    hr = RegRegisterRecord(record, out);
    if (FAILED(hr)) {
      RegStoreFreeKeyRecord(record);
    }
  }
  return hr;
}

HRESULT RegStoreCloseKey(uint64_t handle) {
  if (handle <= WQREG_HKEY_LAST_PREDEFINED) {
    return S_OK;  // predefined handles are never freed
  }
  WQLockGuard guard(RegMutex());
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  return RegCloseRecord(handle);
}

HRESULT RegStoreCreateKeyLevel(uint64_t parent, const wchar_t* name, uint32_t access, uint64_t* out) {
  if (name == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  if (name[wcsspn(name, L"/")] == L'\0') {
    return E_BAD_PATHNAME;  // no name after the last '/'
  }
  return RegRunEdit(parent, [&](WQRegRoot* root, WQRegKeyRecord* parentRecord) -> HRESULT {
    if (parentRecord != nullptr && (access & ~Widen(parentRecord->access)) != 0) {
      return E_DENIED;
    }
    WQRegKeyRecord* record = nullptr;
    HRESULT hr = RegStoreMakeKeyRecord(parent, name, access, false, &record);
    if (FAILED(hr)) {
      return hr;
    }
    // A key already there changes nothing: the file is not written again.
    const bool add = FAILED(RegStoreKeyExists(record));
    if (add) {
      const wchar_t* slash = wcsrchr(record->keyPath, L'/');
      const wchar_t* leaf = slash != nullptr ? slash + 1 : L"";
      WideText parentPath;
      WideText parentXPath;
      WQComPtr<iWQXmlNode> parentElement;
      hr = *leaf == L'\0' ? E_BAD_PATHNAME : S_OK;
      if (SUCCEEDED(hr)) {
        hr = WQSTR_FormatAlloc(parentPath.Put(), L"%.*ls", static_cast<int>(slash - record->keyPath),
                               record->keyPath);
      }
      if (SUCCEEDED(hr)) {
        hr = RegBuildKeyXPath(parentPath.Get(), parentXPath.Put());
      }
      if (SUCCEEDED(hr)) {
        hr = root->doc->SelectNode(parentXPath.Get(), parentElement.Put());
        if (hr == E_NOTFOUND && parentPath.Get()[0] == L'\0' &&
            root->doc->GetRoot(parentElement.Put()) == E_NOTFOUND) {
          // A document without root element gets its registry element.
          hr = WQXML_CreateElement(L"registry", parentElement.Put());
          if (SUCCEEDED(hr)) {
            hr = root->doc->SetRoot(parentElement.Get());
          }
        } else if (hr == E_NOTFOUND) {
          hr = E_FILE_NOT_FOUND;
        }
      }
      if (SUCCEEDED(hr)) {
        hr = WQXML_AddChildElement(parentElement.Get(), L"regkey", L"name", leaf, nullptr, nullptr);
      }
    }
    if (SUCCEEDED(hr) && add) {
      hr = RegStoreSaveRoot(root);
    }
    if (SUCCEEDED(hr)) {
      hr = RegRegisterRecord(record, out);
    }
    if (FAILED(hr)) {
      RegStoreFreeKeyRecord(record);
    }
    return hr;
  });
}

HRESULT RegStoreDeleteKey(uint64_t parent, const wchar_t* subPath) {
  return RegRunEdit(parent, [&](WQRegRoot* root, WQRegKeyRecord*) -> HRESULT {
    WQRegKeyRecord* record = nullptr;
    HRESULT hr = RegStoreMakeKeyRecord(parent, subPath, WQREG_DELETE, false, &record);
    if (FAILED(hr)) {
      return hr;
    }
    // Removing a root's element would leave a file without registry.
    hr = record->keyPath[0] == L'\0' ? E_INVALIDARG : root->doc->RemoveNodes(record->xpath);
    if (SUCCEEDED(hr)) {
      hr = RegStoreSaveRoot(root);
    }
    RegStoreFreeKeyRecord(record);
    return hr;
  });
}

HRESULT RegStoreDeleteValue(uint64_t key, const wchar_t* name) {
  HRESULT hr = CheckName(name);
  if (FAILED(hr)) {
    return hr;
  }
  return RegRunEdit(key, [&](WQRegRoot* root, WQRegKeyRecord* record) -> HRESULT {
    if (record != nullptr && (record->access & KEY_SET_VALUE) == 0) {
      return E_DENIED;
    }
    WideText xpath;
    HRESULT result = ValueElementsXPath(KeyXPath(record), name, xpath.Put());
    if (FAILED(result)) {
      return result;
    }
    result = root->doc->RemoveNodes(xpath.Get());
    if (FAILED(result) && result != E_NOTFOUND) {
      return result;
    }
    return RegStoreSaveRoot(root);
  });
}

HRESULT RegStoreSetValue(uint64_t key, const wchar_t* name, uint32_t type, const void* data, uint32_t size) {
  const wchar_t* elementName = ElementOfType(type);
  if (elementName == nullptr || FAILED(CheckName(name))) {
    return E_INVALIDARG;
  }
  bool dataOk = type == REG_SZ       ? data != nullptr
                : type == REG_BINARY ? data != nullptr || size == 0
                : type == REG_DWORD  ? data != nullptr && size >= 4
                                     : data != nullptr && size >= 8;
  if (!dataOk) {
    return E_INVALIDARG;
  }
  return RegRunEdit(key, [&](WQRegRoot* root, WQRegKeyRecord* record) -> HRESULT {
    if (record != nullptr && (record->access & KEY_SET_VALUE) == 0) {
      return E_DENIED;
    }
    TreeLookup lookup;
    HRESULT hr = lookup.SetKeyPath(record != nullptr ? record->keyPath : L"");
    char* utf8Element = nullptr;
    char* utf8Name = nullptr;
    if (SUCCEEDED(hr)) {
      hr = WQXML_ToUtf8(elementName, &utf8Element);
    }
    if (SUCCEEDED(hr)) {
      hr = WQXML_ToUtf8(name, &utf8Name);
    }
    CWQXmlDoc* object = WQXML_DocObject(root->doc);
    xmlDoc* tree = object != nullptr ? object->Document() : nullptr;
    xmlNode* found = SUCCEEDED(hr) ? lookup.Find(tree, utf8Element, utf8Name) : nullptr;
    free(utf8Element);
    free(utf8Name);
    if (FAILED(hr)) {
      return hr;
    }
    WQComPtr<iWQXmlNode> element;
    hr = found != nullptr ? WQXML_WrapNode(found, element.Put()) : E_NOTFOUND;
    bool isNew = hr == E_NOTFOUND;
    if (isNew) {
      hr = WQXML_CreateElement(elementName, element.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = element->SetAttribute(L"name", name);
    }
    if (SUCCEEDED(hr)) {
      switch (type) {
        case REG_SZ:
          hr = element->SetText(static_cast<const wchar_t*>(data));
          break;
        case REG_DWORD: {
          uint32_t number;
          memcpy(&number, data, 4);
          hr = element->SetInt(static_cast<int32_t>(number));
          break;
        }
        case REG_QWORD: {
          uint64_t number;
          memcpy(&number, data, 8);
          hr = element->SetUInt64(number);
          break;
        }
        default:
          if (size == 0) {
            hr = element->SetText(L"");
          } else {
            WQBstr bytes = WQBSTR_AllocBytes(data, size);
            hr = bytes != nullptr ? element->SetBinary(bytes) : E_OUTOFMEMORY;
            WQBSTR_Free(bytes);
          }
          break;
      }
    }
    if (SUCCEEDED(hr) && isNew) {
      WQComPtr<iWQXmlNode> keyElement;
      xmlNode* key = lookup.Find(tree, nullptr, nullptr);
      hr = key != nullptr ? WQXML_WrapNode(key, keyElement.Put()) : E_FILE_NOT_FOUND;
      if (SUCCEEDED(hr)) {
        hr = keyElement->AppendChild(element.Get());
      }
    }
    if (SUCCEEDED(hr)) {
      hr = RegStoreSaveRoot(root);
    }
    return hr;
  });
}

HRESULT RegStoreQueryValue(uint64_t key, const wchar_t* name, uint32_t* type, void* data, uint32_t* size) {
  if (data != nullptr && size == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = CheckName(name);
  if (FAILED(hr)) {
    return hr;
  }
  WQLockGuard guard(RegMutex());
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  WQRegRoot* root = nullptr;
  WQRegKeyRecord* record = nullptr;
  hr = RegResolve(key, &root, &record);
  if (FAILED(hr)) {
    return hr;
  }
  if (record != nullptr && (Widen(record->access) & KEY_QUERY_VALUE) == 0) {
    return E_DENIED;
  }
  hr = record != nullptr ? EnsureDocument(root) : RegLoadRoot(root, true);
  if (FAILED(hr)) {
    return hr;
  }
  WQRegValue value;
  hr = FindValue(root, KeyXPath(record), name, &value);
  if (SUCCEEDED(hr)) {
    hr = CopyValueOut(value, type, data, size);
    RegFreeValue(&value);
  }
  return hr;
}

namespace {

// The key's enumeration state, after the checks every enumeration makes.
template <class Cache, class Build>
HRESULT Enumerate(uint64_t key, uint32_t index, uint32_t right, Cache WQRegKeyRecord::*recordCache,
                  Cache WQRegRoot::*rootCache, Build&& build, Cache** out) {
  WQRegRoot* root = nullptr;
  WQRegKeyRecord* record = nullptr;
  HRESULT hr = RegResolve(key, &root, &record);
  if (FAILED(hr)) {
    return hr;
  }
  if (record != nullptr && (Widen(record->access) & right) == 0) {
    return E_DENIED;
  }
  Cache* cache = record != nullptr ? &(record->*recordCache) : &(root->*rootCache);
  if (index == 0) {
    hr = record != nullptr ? EnsureDocument(root) : RegLoadRoot(root, true);
    if (SUCCEEDED(hr)) {
      hr = build(root, KeyXPath(record), cache);
    }
    if (FAILED(hr)) {
      cache->Clear();
      return hr;
    }
  } else if (!cache->built) {
    return E_INVALIDARG;
  }
  if (index >= cache->count) {
    return E_NO_MORE_ITEMS;
  }
  *out = cache;
  return S_OK;
}

}  // namespace

HRESULT RegStoreEnumKey(uint64_t key, uint32_t index, wchar_t* name, uint32_t* length) {
  if (name == nullptr || length == nullptr) {
    return E_INVALIDARG;
  }
  WQLockGuard guard(RegMutex());
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  WQRegNameCache* cache = nullptr;
  HRESULT hr = Enumerate(key, index, KEY_ENUMERATE_SUB_KEYS, &WQRegKeyRecord::subKeys, &WQRegRoot::subKeys,
                         BuildSubKeyCache, &cache);
  return SUCCEEDED(hr) ? CopyNameOut(cache->names[index], name, length) : hr;
}

HRESULT RegStoreEnumValue(uint64_t key, uint32_t index, wchar_t* name, uint32_t* length, uint32_t* type,
                          void* data, uint32_t* size) {
  if (name == nullptr || length == nullptr || (data != nullptr && size == nullptr)) {
    return E_INVALIDARG;
  }
  WQLockGuard guard(RegMutex());
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  WQRegValueCache* cache = nullptr;
  HRESULT hr = Enumerate(key, index, KEY_QUERY_VALUE, &WQRegKeyRecord::values, &WQRegRoot::values,
                         BuildValueCache, &cache);
  if (FAILED(hr)) {
    return hr;
  }
  const WQRegValue& value = cache->values[index];
  hr = CopyNameOut(value.name, name, length);
  return SUCCEEDED(hr) ? CopyValueOut(value, type, data, size) : hr;
}
