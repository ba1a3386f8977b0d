/*
 * Keeps an index of certificates as an XML tree: a certstore root, store elements below it and
 * certificate elements below those. An index is loaded from a file or built in memory, changed in
 * the tree, and written out only when a save is asked for. Lookups build XPath queries with quoted
 * literals, and selected certificate elements become objects that carry index data but no
 * certificate bytes. The issuer search normally uses a table of raw tree nodes instead, so a
 * change of the document must drop that table. The index folder and the DTD path are process-wide
 * settings under one lock.
 */
#include "pki/certstorexml.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <libxml/tree.h>

#include "cryptocore/hash.h"
#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqfile.h"
#include "foundation/wqstring.h"
#include "foundation/wqtext.h"
#include "foundation/wqxml.h"
#include "pki/asnobject.h"
#include "pki/certapi.h"
#include "pki/safestorage.h"
#include "stores/store_util.h"

namespace {

constexpr wchar_t kDefaultIndexFolder[] = L"/WQ/XML_CertStore";
constexpr wchar_t kDefaultDtdFile[] = L"/WQ/Traces/index.dtd";

// Both letters in the same order, so translate() folds ASCII capitals only.
constexpr wchar_t kCapitals[] = L"AZERTYUIOPQSDFGHJKLMWXCVBN";
constexpr wchar_t kSmall[] = L"azertyuiopqsdfghjklmwxcvbn";

// Guards both settings below. The getters return copies, so the lock is not held while a path is
// in use, and a change takes effect at the next call.
std::mutex g_settingsLock;
std::wstring g_indexFolder = kDefaultIndexFolder;
std::wstring g_dtdFile = kDefaultDtdFile;

std::wstring IndexFolder() {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  return g_indexFolder;
}

std::wstring DtdFile() {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  return g_dtdFile;
}

// The index's own file: <folder>/<name>.xml, the name one component.
HRESULT OwnFilePath(const wchar_t* name, std::wstring* path) {
  WQRTC_CHECK(name != nullptr);
  if (!pki::IsComponentName(name)) {
    return E_INVALIDARG;
  }
  std::wstring folder = IndexFolder();
  // Trailing slashes are dropped so that one separator stands before the name: "/idx//" and "my"
  // give "/idx/my.xml". The root folder keeps its slash and gives "/my.xml".
  while (folder.size() > 1 && folder.back() == L'/') {
    folder.pop_back();
  }
  *path = folder + (folder == L"/" ? L"" : L"/") + name + L".xml";
  return S_OK;
}

// An XPath string literal whose value is exactly text.
HRESULT Literal(const wchar_t* text, std::wstring* out) {
  // A null text stands for the empty text. Quoting keeps a quote mark inside a name part of the
  // value; pasted in raw, it would end the literal early and change the query.
  wchar_t* quoted = nullptr;
  HRESULT hr = WQXML_QuoteXPathLiteral(text != nullptr ? text : L"", &quoted);
  if (FAILED(hr)) {
    return hr;
  }
  *out = quoted;
  free(quoted);
  return S_OK;
}

// Base of the store queries: it selects by the exact store name, and callers append further steps
// such as /certificate.
HRESULT StorePath(const wchar_t* store, std::wstring* xpath) {
  std::wstring name;
  HRESULT hr = Literal(store, &name);
  if (SUCCEEDED(hr)) {
    *xpath = L"/certstore/store[@name=" + name + L"]";
  }
  return hr;
}

HRESULT ChildText(iWQXmlNode* element, const wchar_t* name, wchar_t** text) {
  WQComPtr<iWQXmlNode> child;
  HRESULT hr = element->FindChild(name, child.Put());
  return FAILED(hr) ? hr : child->GetText(text);
}

// When the child is missing, FindChild's own error comes back and *bytes is left untouched.
// ReadCertificate relies on both for its optional fields.
HRESULT ChildBinary(iWQXmlNode* element, const wchar_t* name, WQBstr* bytes) {
  WQComPtr<iWQXmlNode> child;
  HRESULT hr = element->FindChild(name, child.Put());
  return FAILED(hr) ? hr : child->GetBinary(bytes);
}

HRESULT ParseDecimal(const wchar_t* text, int32_t* value) {
  int parsed = 0;
  HRESULT hr = WQSTR_ParseInt(text, &parsed);
  if (SUCCEEDED(hr)) {
    *value = parsed;
  }
  return hr;
}

// A stored-certificate object from a certificate element of the index.
HRESULT ReadCertificate(iWQXmlNode* element, iAsnObject** out) {
  WQComPtr<iAsnObject> object;
  HRESULT hr = WQPKI_CreateAsnObject(object.Put());
  if (FAILED(hr)) {
    return hr;
  }
  // The steps below run only while the earlier ones succeeded. The children read here are all
  // required except aki and ski. The record starts zeroed so that the cleanup at the end can
  // follow a failure at any point.
  WQCertIndexInfo info;
  memset(&info, 0, sizeof(info));
  wchar_t* keyUsages = nullptr;
  wchar_t* fileName = nullptr;
  wchar_t* size = nullptr;
  hr = ChildText(element, L"subject_name", &info.subjectName);
  if (SUCCEEDED(hr)) {
    hr = ChildText(element, L"issuer_name", &info.issuerName);
  }
  if (SUCCEEDED(hr)) {
    hr = ChildText(element, L"keyusages", &keyUsages);
  }
  if (SUCCEEDED(hr)) {
    // FillCertificate writes the usage mask through a signed 32-bit cast, so it is parsed as
    // signed and cast back, which keeps the same bits even when the top one is set.
    int32_t mask = 0;
    hr = ParseDecimal(keyUsages, &mask);
    info.keyUsages = static_cast<uint32_t>(mask);
  }
  if (SUCCEEDED(hr)) {
    hr = ChildBinary(element, L"serialnumber", &info.serialNumber);
  }
  if (SUCCEEDED(hr)) {
    hr = ChildBinary(element, L"subject", &info.subjectDigest);
  }
  if (SUCCEEDED(hr)) {
    hr = ChildBinary(element, L"issuer", &info.issuerDigest);
  }
  if (SUCCEEDED(hr)) {
    WQComPtr<iWQXmlNode> validity;
    hr = element->FindChild(L"validity", validity.Put());
    if (SUCCEEDED(hr)) {
      hr = ChildBinary(validity.Get(), L"notbefore", &info.notBefore);
    }
    if (SUCCEEDED(hr)) {
      hr = ChildBinary(validity.Get(), L"notafter", &info.notAfter);
    }
  }
  // Both key ids are handled alike: absence is no error and leaves the field null, as the record
  // was zeroed.
  for (auto [name, slot] : {std::pair{L"aki", &info.authorityKeyId}, std::pair{L"ski", &info.subjectKeyId}}) {
    if (SUCCEEDED(hr)) {
      hr = ChildBinary(element, name, slot);
      if (hr == E_NOTFOUND) {
        hr = S_OK;
      }
    }
  }
  if (SUCCEEDED(hr)) {
    hr = object->SetIndexInfo(info);
  }
  if (SUCCEEDED(hr)) {
    hr = element->GetAttribute(L"filename", &fileName);
  }
  if (SUCCEEDED(hr)) {
    hr = object->SetFileName(fileName);
  }
  if (SUCCEEDED(hr)) {
    hr = element->GetAttribute(L"size", &size);
  }
  // The object gets no bytes, so its GetSize answers with this recorded value, which it does
  // because index information has been set.
  if (SUCCEEDED(hr)) {
    int32_t value = 0;
    hr = ParseDecimal(size, &value);
    if (SUCCEEDED(hr)) {
      object->SetSize(value);
    }
  }
  // SetIndexInfo and SetFileName keep copies of their own, so the local buffers are freed after a
  // success as well as after a failure.
  WQPKI_ClearIndexInfo(&info);
  free(keyUsages);
  free(fileName);
  free(size);
  if (FAILED(hr)) {
    return hr;
  }
  *out = object.Detach();
  return S_OK;
}

// Wide text as UTF-8, the form the tree holds; NULL is the empty text.
struct Utf8 {
  ~Utf8() { free(text); }
  // Meant for one call per object: a second would overwrite the pointer to the first text without
  // freeing it. Without a call, text stays null.
  HRESULT Set(const wchar_t* wide) { return WQUTF8_FromWide(wide != nullptr ? wide : L"", &text); }
  char* text = nullptr;
};

// Names and values are compared as an XPath step without prefix does:
// exact names, no namespace, an element's value being all its text.
bool IsElement(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && node->ns == nullptr && xmlStrEqual(node->name, BAD_CAST name);
}

std::string Value(xmlNode* node) {
  const xmlNode* only = node->children;
  if (only == nullptr) {
    return {};
  }
  // The common case, a single text node, is read directly. Anything else goes through
  // xmlNodeGetContent, which joins the text of all descendants: the text ab followed by a child
  // element holding cd has the value abcd.
  if (only->next == nullptr && only->type == XML_TEXT_NODE) {
    return only->content != nullptr ? reinterpret_cast<const char*>(only->content) : "";
  }
  xmlChar* content = xmlNodeGetContent(node);
  std::string value = content != nullptr ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return value;
}

bool ValueIs(xmlNode* node, const char* text) { return Value(node) == text; }

// An attribute keeps its value in child nodes, and xmlAttr begins with the same fields as xmlNode,
// so Value can read it through the cast. An absent attribute matches nothing, not even an empty
// text.
bool AttributeIs(xmlNode* element, const char* name, const char* text) {
  for (xmlAttr* a = element->properties; a != nullptr; a = a->next) {
    if (a->ns == nullptr && xmlStrEqual(a->name, BAD_CAST name)) {
      return ValueIs(reinterpret_cast<xmlNode*>(a), text);
    }
  }
  return false;
}

// Equality as XPath defines it for a set of nodes: one matching child is enough. With two ski
// children A and B, a search for either finds the element.
bool AnyChildValue(xmlNode* element, const char* name, const char* text) {
  for (xmlNode* c = element->children; c != nullptr; c = c->next) {
    if (IsElement(c, name) && ValueIs(c, text)) {
      return true;
    }
  }
  return false;
}

// Counterpart of the query step CA[@value="true"]. The comparison is exact, so TRUE or 1 does not
// count.
bool MarkedCa(xmlNode* certificate) {
  for (xmlNode* c = certificate->children; c != nullptr; c = c->next) {
    if (IsElement(c, "CA") && AttributeIs(c, "value", "true")) {
      return true;
    }
  }
  return false;
}

// A node object for a node of the tree, which keeps owning it.
HRESULT Wrap(xmlNode* node, iWQXmlNode** out) {
  // AttachNode belongs to the internal interface, so the object is made first and then asked for
  // that one. The caller's pointer is set only after the attach succeeded.
  WQComPtr<iWQXmlNode> object;
  WQComPtr<iWQNodeInternal> internal;
  HRESULT hr = WQXML_CreateNodeObject(IID_iWQXmlNode, object.PutVoid());
  if (SUCCEEDED(hr)) {
    hr = object.As(&internal);
  }
  if (SUCCEEDED(hr)) {
    hr = internal->AttachNode(node);
  }
  if (SUCCEEDED(hr)) {
    *out = object.Detach();
  }
  return hr;
}

// Subject and issuer names are digested alike. Where their DER forms are equal, the issuer value
// of a certificate is therefore the subject value of the one that issued it, which is what a
// search by subject digest builds on.
WQBstr Md5Blob(WQBstr bytes) {
  uint8_t digest[16];
  if (WQCC_Md5Digest(reinterpret_cast<const uint8_t*>(bytes), WQBSTR_ByteLen(bytes), digest) != WQCC_OK) {
    return nullptr;
  }
  return WQBSTR_AllocBytes(digest, sizeof(digest));
}

HRESULT AddDecimal(iWQXmlNode* parent, const wchar_t* name, int32_t value) {
  wchar_t* text = nullptr;
  HRESULT hr = WQSTR_IntToText(value, 10, &text);
  if (SUCCEEDED(hr)) {
    hr = WQXML_AddChildElement(parent, name, nullptr, nullptr, text, nullptr);
  }
  free(text);
  return hr;
}

// Eight bytes, least significant first, the same layout as in the record an object computes from a
// decoded certificate, so both sources give equal buffers. 0x0102 is stored as 02 01 and six zero
// bytes.
HRESULT AddTimeBlob(iWQXmlNode* parent, const wchar_t* name, WQFileTime time) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; i++) {
    bytes[i] = static_cast<uint8_t>(time >> (8 * i));
  }
  WQBstr blob = WQBSTR_AllocBytes(bytes, sizeof(bytes));
  if (blob == nullptr) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = WQXML_AddBinaryChildElement(parent, name, nullptr, nullptr, blob, nullptr);
  WQBSTR_Free(blob);
  return hr;
}

// Fills a new certificate element from the object's decoded certificate.
HRESULT FillCertificate(iAsnObject* object, iWQXmlNode* element, uint32_t options) {
  // The object needs a file name and real certificate bytes. One that was read back from an index
  // has no bytes, so GetData fails for it and so does this call.
  wchar_t* fileName = nullptr;
  HRESULT hr = object->GetFileName(&fileName);
  if (SUCCEEDED(hr)) {
    hr = element->SetAttribute(L"filename", fileName);
    free(fileName);
  }
  WQBstr data = nullptr;
  if (SUCCEEDED(hr)) {
    hr = object->GetData(&data);
  }
  if (SUCCEEDED(hr)) {
    wchar_t* size = nullptr;
    hr = WQSTR_IntToText(static_cast<int32_t>(WQBSTR_ByteLen(data)), 10, &size);
    if (SUCCEEDED(hr)) {
      hr = element->SetAttribute(L"size", size);
    }
    free(size);
  }
  WQBSTR_Free(data);
  // Lent by the object without a reference of its own, which is why it is not released here. It
  // stays usable because the caller keeps the object.
  iCertApi* cert = nullptr;
  if (SUCCEEDED(hr)) {
    hr = object->GetCertApi(&cert);
  }
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr subject = nullptr, issuer = nullptr, serial = nullptr, subjectDer = nullptr, issuerDer = nullptr;
  WQBstr subjectDigest = nullptr, issuerDigest = nullptr;
  uint32_t keyUsages = 0;
  int32_t cA = 0, pathLength = 0;
  hr = cert->GetSubjectName(&subject);
  if (SUCCEEDED(hr)) {
    hr = cert->GetIssuerName(&issuer);
  }
  if (SUCCEEDED(hr)) {
    hr = cert->GetSerialNumber(&serial);
  }
  if (SUCCEEDED(hr)) {
    hr = cert->GetKeyUsage(&keyUsages);
  }
  if (SUCCEEDED(hr)) {
    hr = cert->GetBasicConstraints(&cA, &pathLength);
  }
  if (SUCCEEDED(hr)) {
    // A certificate that is not a CA gets the element too, with the value false and no maxlength.
    // Searches must therefore test the value and not just the presence of CA.
    if (cA) {
      wchar_t* length = nullptr;
      hr = WQSTR_IntToText(pathLength, 10, &length);
      WQComPtr<iWQXmlNode> ca;
      if (SUCCEEDED(hr)) {
        hr = WQXML_AddChildElement(element, L"CA", L"value", L"true", nullptr, ca.Put());
      }
      if (SUCCEEDED(hr)) {
        hr = ca->SetAttribute(L"maxlength", length);
      }
      free(length);
    } else {
      hr = WQXML_AddChildElement(element, L"CA", L"value", L"false", nullptr, nullptr);
    }
  }
  if (SUCCEEDED(hr)) {
    hr = cert->GetSubjectDer(&subjectDer);
  }
  if (SUCCEEDED(hr)) {
    hr = cert->GetIssuerDer(&issuerDer);
  }
  if (SUCCEEDED(hr)) {
    subjectDigest = Md5Blob(subjectDer);
    issuerDigest = Md5Blob(issuerDer);
    hr = subjectDigest != nullptr && issuerDigest != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  if (SUCCEEDED(hr)) {
    hr = WQXML_AddChildElement(element, L"subject_name", nullptr, nullptr, subject != nullptr ? subject : L"",
                               nullptr);
  }
  if (SUCCEEDED(hr)) {
    hr = WQXML_AddChildElement(element, L"issuer_name", nullptr, nullptr, issuer != nullptr ? issuer : L"",
                               nullptr);
  }
  if (SUCCEEDED(hr)) {
    hr = WQXML_AddBinaryChildElement(element, L"serialnumber", nullptr, nullptr, serial, nullptr);
  }
  if (SUCCEEDED(hr)) {
    hr = AddDecimal(element, L"keyusages", static_cast<int32_t>(keyUsages));
  }
  if (SUCCEEDED(hr)) {
    hr = WQXML_AddBinaryChildElement(element, L"subject", nullptr, nullptr, subjectDigest, nullptr);
  }
  if (SUCCEEDED(hr)) {
    hr = WQXML_AddBinaryChildElement(element, L"issuer", nullptr, nullptr, issuerDigest, nullptr);
  }
  // All of these start out null, so the loop can follow a failure at any step above.
  for (WQBstr b : {subject, issuer, serial, subjectDer, issuerDer, subjectDigest, issuerDigest}) {
    WQBSTR_Free(b);
  }
  if (SUCCEEDED(hr) && (options & WQCSX_WITH_VALIDITY)) {
    WQFileTime notBefore = 0, notAfter = 0;
    WQComPtr<iWQXmlNode> validity;
    hr = cert->GetValidity(&notBefore, &notAfter);
    if (SUCCEEDED(hr)) {
      hr = WQXML_AddChildElement(element, L"validity", nullptr, nullptr, nullptr, validity.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = AddTimeBlob(validity.Get(), L"notbefore", notBefore);
    }
    if (SUCCEEDED(hr)) {
      hr = AddTimeBlob(validity.Get(), L"notafter", notAfter);
    }
  }
  // One row per optional key id: the option that asks for it, the getter and the element name. A
  // certificate without the id gets no element, which ReadCertificate accepts.
  struct {
    uint32_t option;
    HRESULT (iCertApi::*get)(WQBstr*);
    const wchar_t* name;
  } const kKeyIds[] = {{WQCSX_WITH_AKI, &iCertApi::GetAuthorityKeyId, L"aki"},
                       {WQCSX_WITH_SKI, &iCertApi::GetSubjectKeyId, L"ski"}};
  for (const auto& keyId : kKeyIds) {
    if (FAILED(hr) || !(options & keyId.option)) {
      continue;
    }
    WQBstr id = nullptr;
    hr = (cert->*keyId.get)(&id);
    if (hr == E_NOTFOUND) {
      hr = S_OK;
    }
    if (SUCCEEDED(hr) && id != nullptr) {
      hr = WQXML_AddBinaryChildElement(element, keyId.name, nullptr, nullptr, id, nullptr);
    }
    WQBSTR_Free(id);
  }
  return hr;
}

// Methods that work on the document return E_NOT_INITIALIZED until Open or Create has succeeded.
// Returned lists belong to the caller and are in document order. An empty result is S_OK with a
// null list and count 0, except in FindIssuerCertificates, which returns E_NOTFOUND.
class CCertStoreXML : public CWQInternalComRootTpl<CCertStoreXML>, public virtual iCertStoreXML {
 public:
  using Interfaces = WQInterfaces<CCertStoreXML, iCertStoreXML>;

  // An existing file is loaded unless WQCSX_OPEN_NEW is set; otherwise a new tree is made, and no
  // file is written before Save. The work is done on a local document, so a failure leaves an
  // index opened earlier in place.
  HRESULT Open(const wchar_t* name, uint32_t flags) override {
    std::wstring path;
    HRESULT hr = OwnFilePath(name, &path);
    if (FAILED(hr)) {
      return hr;
    }
    WQComPtr<iWQXmlDoc> doc;
    hr = WQXML_CreateDocument(doc.Put());
    if (FAILED(hr)) {
      return hr;
    }
    if ((flags & WQCSX_OPEN_NEW) || !WQFILE_Exists(path.c_str())) {
      hr = NewDocument(doc.Get(), name);
    } else {
      hr = doc->LoadFile(path.c_str());
    }
    if (SUCCEEDED(hr)) {
      hr = Keep(doc, name);
    }
    if (SUCCEEDED(hr)) {
      m_path = path;
    }
    return hr;
  }

  // Takes the index from memory, or starts a new one when index is null. No file stands behind it:
  // the path is cleared, so Save returns E_INVALIDARG and SaveToMemory is the way to get the
  // content out.
  HRESULT Create(const wchar_t* name, WQBstr index) override {
    WQRTC_CHECK(name != nullptr);
    if (name == nullptr) {
      return E_INVALIDARG;
    }
    WQComPtr<iWQXmlDoc> doc;
    HRESULT hr = WQXML_CreateDocument(doc.Put());
    if (SUCCEEDED(hr)) {
      hr = index != nullptr ? doc->LoadMemory(index) : NewDocument(doc.Get(), name);
    }
    if (SUCCEEDED(hr)) {
      hr = Keep(doc, name);
    }
    if (SUCCEEDED(hr)) {
      m_path.clear();
    }
    return hr;
  }

  HRESULT Save() override {
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    if (m_path.empty()) {
      return E_INVALIDARG;
    }
    HRESULT hr = m_doc->SaveFile(m_path.c_str());
    return hr > 0 ? S_OK : hr;
  }

  // Works on the file alone. If the same index is open in this object, its document stays in
  // memory and a later Save would write the file again.
  HRESULT DeleteFile(const wchar_t* name) override {
    std::wstring path;
    HRESULT hr = OwnFilePath(name, &path);
    if (FAILED(hr)) {
      return hr;
    }
    if (!WQFILE_Exists(path.c_str())) {
      return E_NOTFOUND;
    }
    hr = WQFILE_Delete(path.c_str());
    return hr == S_FALSE ? E_NOTFOUND : hr;
  }

  HRESULT SaveToMemory(WQBstr* index) override {
    WQRTC_CHECK(index != nullptr);
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    if (index == nullptr) {
      return E_POINTER;
    }
    return m_doc->SaveToMemory(index);
  }

  HRESULT Validate(uint32_t* valid) override {
    WQRTC_CHECK(valid != nullptr);
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    if (valid == nullptr) {
      return E_POINTER;
    }
    // The DTD path is fetched at each call, so a new setting also applies to an index already
    // open. The temporary string lives until the call has returned.
    return m_doc->ValidateDtdFile(DtdFile().c_str(), valid);
  }

  // Adds an empty store. If the name is taken, the result is E_EXISTS, or with WQCSX_STORE_REPLACE
  // the old store is first removed together with its certificates.
  HRESULT AddStore(const wchar_t* store, uint32_t flags) override {
    m_issuers.reset();
    WQRTC_CHECK(store != nullptr);
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    if (store == nullptr) {
      return E_INVALIDARG;
    }
    std::wstring xpath;
    HRESULT hr = StorePath(store, &xpath);
    if (FAILED(hr)) {
      return hr;
    }
    // Only the result code matters here: E_NOTFOUND means that the name is free.
    hr = m_doc->SelectNode(xpath.c_str(), nullptr);
    if (SUCCEEDED(hr)) {
      if (!(flags & WQCSX_STORE_REPLACE)) {
        return E_EXISTS;
      }
      hr = DeleteStore(store);
    } else if (hr == E_NOTFOUND) {
      hr = S_OK;
    }
    if (FAILED(hr)) {
      return hr;
    }
    return WQXML_AddChildElement(m_root.Get(), L"store", L"name", store, nullptr, nullptr);
  }

  HRESULT DeleteStore(const wchar_t* store) override {
    m_issuers.reset();
    WQRTC_CHECK(store != nullptr);
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    std::wstring xpath;
    HRESULT hr = StorePath(store, &xpath);
    return FAILED(hr) ? hr : Unlink(xpath);
  }

  HRESULT AddCertificate(iAsnObject* object, const wchar_t* store, uint32_t options) override {
    m_issuers.reset();
    WQRTC_CHECK(object != nullptr && store != nullptr);
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    if (object == nullptr || store == nullptr) {
      return E_INVALIDARG;
    }
    // Creates the store on demand. With flags 0 an existing store is not replaced, so E_EXISTS
    // just says that it is already there.
    HRESULT hr = AddStore(store, 0);
    if (FAILED(hr) && hr != E_EXISTS) {
      return hr;
    }
    std::wstring xpath;
    WQComPtr<iWQXmlNode> storeNode;
    hr = StorePath(store, &xpath);
    if (SUCCEEDED(hr)) {
      hr = m_doc->SelectNode(xpath.c_str(), storeNode.Put());
    }
    // The element is filled while still detached and joins the store as the last step, so a
    // failure in between leaves no half-written certificate in the index. A store created just
    // above does stay.
    WQComPtr<iWQXmlNode> element;
    if (SUCCEEDED(hr)) {
      hr = WQXML_CreateElement(L"certificate", element.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = FillCertificate(object, element.Get(), options);
    }
    if (SUCCEEDED(hr)) {
      hr = storeNode->AppendChild(element.Get());
    }
    return hr;
  }

  HRESULT DeleteCertificate(const wchar_t* store, const wchar_t* fileName) override {
    m_issuers.reset();
    WQRTC_CHECK(store != nullptr && fileName != nullptr);
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    std::wstring xpath, file;
    HRESULT hr = StorePath(store, &xpath);
    if (SUCCEEDED(hr)) {
      hr = Literal(fileName, &file);
    }
    return FAILED(hr) ? hr : Unlink(xpath + L"/certificate[@filename=" + file + L"]");
  }

  HRESULT StoresOfFile(const wchar_t* fileName, WQBstr** names, uint32_t* count) override {
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    std::wstring file;
    HRESULT hr = Literal(fileName, &file);
    // The last step climbs from the certificate to its store. A node set holds a node only once,
    // so a store with two entries for the file is listed once.
    return FAILED(hr) ? hr : SelectNames(L"/certstore/store/certificate[@filename=" + file + L"]/..", names, count);
  }

  HRESULT ListStores(WQBstr** names, uint32_t* count) override {
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    return SelectNames(L"/certstore/store", names, count);
  }

  HRESULT GetCertificates(const wchar_t* store, iAsnObject*** objects, uint32_t* count) override {
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    std::wstring xpath;
    HRESULT hr = StorePath(store, &xpath);
    return FAILED(hr) ? hr : SelectObjects(xpath + L"/certificate", objects, count);
  }

  HRESULT Search(const wchar_t* store, const wchar_t* text, int32_t matchCase, iAsnObject*** objects,
                 uint32_t* count) override {
    WQRTC_CHECK(text != nullptr);
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    std::wstring base = L"/certstore/store", needle, capitals, small;
    // Without a store name the base path covers the certificates of all stores.
    HRESULT hr = store != nullptr ? StorePath(store, &base) : S_OK;
    if (SUCCEEDED(hr)) {
      hr = Literal(text, &needle);
    }
    if (SUCCEEDED(hr)) {
      hr = Literal(kCapitals, &capitals);
    }
    if (SUCCEEDED(hr)) {
      hr = Literal(kSmall, &small);
    }
    if (FAILED(hr)) {
      return hr;
    }
    // Without matchCase both sides are folded to small letters: a search for "Root" meets the
    // subject "MY ROOT CA" as "root" in "my root ca". Characters outside the two tables are
    // compared as they stand. An empty text is contained in any name, so it selects all
    // certificates under the base path.
    std::wstring test;
    if (matchCase) {
      test = L"contains(subject_name, " + needle + L")";
    } else {
      test = L"contains(translate(subject_name, " + capitals + L", " + small + L"), translate(" + needle + L", " +
             capitals + L", " + small + L"))";
    }
    return SelectObjects(base + L"/certificate[" + test + L"]", objects, count);
  }

  // Matches part of the file name, not the whole: "12" finds "a12.cer". At most one object comes
  // back even when several match. No match is S_OK with a null object, so the caller has to test
  // the pointer.
  HRESULT FindByFileName(const wchar_t* store, const wchar_t* text, iAsnObject** object) override {
    WQRTC_CHECK(text != nullptr && object != nullptr);
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    if (object == nullptr) {
      return E_POINTER;
    }
    *object = nullptr;
    std::wstring base = L"/certstore/store", needle;
    HRESULT hr = store != nullptr ? StorePath(store, &base) : S_OK;
    if (SUCCEEDED(hr)) {
      hr = Literal(text, &needle);
    }
    if (FAILED(hr)) {
      return hr;
    }
    WQComPtr<iWQXmlNode> node;
    hr = m_doc->SelectNode((base + L"/certificate[contains(@filename, " + needle + L")]").c_str(), node.Put());
    if (hr == E_NOTFOUND) {
      return S_OK;
    }
    return FAILED(hr) ? hr : ReadCertificate(node.Get(), object);
  }

  HRESULT GetCACertificates(const wchar_t* store, iAsnObject*** objects, uint32_t* count) override {
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    std::wstring xpath;
    HRESULT hr = StorePath(store, &xpath);
    // The path goes down to CA for the test and back up again, because ReadCertificate needs the
    // certificate element.
    return FAILED(hr) ? hr : SelectObjects(xpath + L"/certificate/CA[@value=\"true\"]/..", objects, count);
  }

  // The certificates of the store with that subject digest (and subject key
  // id, when given) marked CA, in document order: what the query
  // store[@name=..]/certificate[subject=.. and ski=..]/CA[@value="true"]/..
  // selects, looked up by subject digest: the query, and any walk of the
  // whole index, grow with the store on every search of a chain.
  HRESULT FindIssuerCertificates(const wchar_t* store, const wchar_t* subjectDigest, const wchar_t* keyId,
                                 iAsnObject*** objects, uint32_t* count) override {
    WQRTC_CHECK(objects != nullptr && count != nullptr);
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    if (objects == nullptr || count == nullptr) {
      return E_POINTER;
    }
    *objects = nullptr;
    *count = 0;
    xmlNode* root = RootElement();
    // Entity references, which only a document type declaration allows,
    // take part in libxml2's equality test in a way of its own: such an
    // index (never one we wrote) is still searched by the query.
    if (root != nullptr && (root->doc->intSubset != nullptr || root->doc->extSubset != nullptr)) {
      return IssuersByQuery(store, subjectDigest, keyId, objects, count);
    }
    // The tree holds UTF-8, so the arguments are converted once and then compared as bytes. The
    // digest and the key id must be given in the text form that the index elements hold.
    Utf8 name, digest, id;
    HRESULT hr = name.Set(store);
    if (SUCCEEDED(hr)) {
      hr = digest.Set(subjectDigest);
    }
    if (SUCCEEDED(hr) && keyId != nullptr) {
      hr = id.Set(keyId);
    }
    if (FAILED(hr)) {
      return hr;
    }
    // Pointers borrowed from the tree; they are wrapped and read before this method returns, while
    // the document is unchanged.
    std::vector<xmlNode*> found;
    const IssuerTable& issuers = Issuers(root);
    auto candidates = issuers.find(digest.text);
    if (candidates != issuers.end()) {
      for (xmlNode* c : candidates->second) {
        // The table spans all stores, so the store name is checked here; the parent is the store
        // element, since Issuers records only children of one. Without a key id id.text is null,
        // and the order of the tests keeps it from being used.
        if (AttributeIs(c->parent, "name", name.text) && (keyId == nullptr || AnyChildValue(c, "ski", id.text))) {
          found.push_back(c);
        }
      }
    }
    if (found.empty()) {
      return E_NOTFOUND;
    }
    auto at = [&](uint32_t i, iWQXmlNode** node) { return Wrap(found[i], node); };
    return ReadObjects(static_cast<uint32_t>(found.size()), at, objects, count);
  }

 private:
  // Every certificate marked CA of a store, in document order, under the
  // value of each of its subject elements. Built by the first issuer search
  // and dropped by every change of the document.
  using IssuerTable = std::unordered_map<std::string, std::vector<xmlNode*>>;

  // Builds the table on first use and returns the same one until m_issuers is reset, which also
  // ends the life of the returned reference. A root that is null or not a certstore gives an empty
  // table.
  const IssuerTable& Issuers(xmlNode* root) {
    if (m_issuers) {
      return *m_issuers;
    }
    auto table = std::make_unique<IssuerTable>();
    for (xmlNode* s = root != nullptr && IsElement(root, "certstore") ? root->children : nullptr; s != nullptr;
         s = s->next) {
      for (xmlNode* c = IsElement(s, "store") ? s->children : nullptr; c != nullptr; c = c->next) {
        if (!IsElement(c, "certificate") || !MarkedCa(c)) {
          continue;
        }
        for (xmlNode* k = c->children; k != nullptr; k = k->next) {
          if (IsElement(k, "subject")) {
            std::vector<xmlNode*>& list = (*table)[Value(k)];
            // A certificate with two equal subject elements must be listed only once. Certificates
            // are visited one after another, so a repeat can only be the last entry, and comparing
            // with back() is enough.
            if (list.empty() || list.back() != c) {
              list.push_back(c);
            }
          }
        }
      }
    }
    m_issuers = std::move(table);
    return *m_issuers;
  }

  HRESULT IssuersByQuery(const wchar_t* store, const wchar_t* subjectDigest, const wchar_t* keyId,
                         iAsnObject*** objects, uint32_t* count) {
    std::wstring xpath, digest, id;
    HRESULT hr = StorePath(store, &xpath);
    if (SUCCEEDED(hr)) {
      hr = Literal(subjectDigest, &digest);
    }
    if (SUCCEEDED(hr) && keyId != nullptr) {
      hr = Literal(keyId, &id);
    }
    if (FAILED(hr)) {
      return hr;
    }
    // With a key id both values must match; without one the filter is on the subject digest alone,
    // as in the table lookup.
    std::wstring test = L"subject=" + digest + (keyId != nullptr ? L" and ski=" + id : L"");
    hr = SelectObjects(xpath + L"/certificate[" + test + L"]/CA[@value=\"true\"]/..", objects, count);
    // SelectObjects reports no match as success with count 0. It becomes E_NOTFOUND here so that
    // both ways of searching for issuers answer alike.
    if (SUCCEEDED(hr) && *count == 0) {
      return E_NOTFOUND;
    }
    return hr;
  }

  // Gives the document a certstore root that carries the name and has no stores. It is static
  // because the document is not a member yet: Open and Create pass it to Keep only after this has
  // succeeded.
  static HRESULT NewDocument(iWQXmlDoc* doc, const wchar_t* name) {
    HRESULT hr = doc->New();
    WQComPtr<iWQXmlNode> root;
    if (SUCCEEDED(hr)) {
      hr = WQXML_CreateElement(L"certstore", root.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = root->SetAttribute(L"name", name);
    }
    if (SUCCEEDED(hr)) {
      hr = doc->SetRoot(root.Get());
    }
    return hr;
  }

  // The root is fetched first, so a document without one is refused before any member changes. The
  // issuer table has to go with the old document, since its pointers lead into that tree.
  HRESULT Keep(WQComPtr<iWQXmlDoc>& doc, const wchar_t* name) {
    WQComPtr<iWQXmlNode> root;
    HRESULT hr = doc->GetRoot(root.Put());
    if (FAILED(hr)) {
      return hr;
    }
    m_issuers.reset();
    m_root = root;
    m_doc = doc;
    m_name = name;
    m_opened = true;
    return S_OK;
  }

  // Removes the one node that SelectNode returns, so when several match the others stay. When none
  // matches, the error from SelectNode is the result.
  HRESULT Unlink(const std::wstring& xpath) {
    WQComPtr<iWQXmlNode> node;
    HRESULT hr = m_doc->SelectNode(xpath.c_str(), node.Put());
    return FAILED(hr) ? hr : node->Unlink();
  }

  HRESULT SelectNames(const std::wstring& xpath, WQBstr** names, uint32_t* count) {
    WQRTC_CHECK(names != nullptr && count != nullptr);
    if (names == nullptr || count == nullptr) {
      return E_POINTER;
    }
    *names = nullptr;
    *count = 0;
    iWQXmlNode** nodes = nullptr;
    uint32_t n = 0;
    HRESULT hr = m_doc->SelectNodes(xpath.c_str(), &nodes, &n);
    if (hr == E_NOTFOUND) {
      return S_OK;
    }
    if (FAILED(hr)) {
      return hr;
    }
    auto* array = static_cast<WQBstr*>(calloc(n, sizeof(WQBstr)));
    hr = array != nullptr ? S_OK : E_OUTOFMEMORY;
    // The selection comes last node first.
    for (uint32_t i = 0; i < n && SUCCEEDED(hr); i++) {
      wchar_t* name = nullptr;
      // Reading from the end restores document order: with n = 3, i = 0 takes nodes[2] and i = 2
      // takes nodes[0].
      hr = nodes[n - 1 - i]->GetAttribute(L"name", &name);
      if (SUCCEEDED(hr)) {
        array[i] = WQBSTR_Alloc(name);
        hr = array[i] != nullptr ? S_OK : E_OUTOFMEMORY;
      }
      free(name);
    }
    // The selection holds a reference on each node, so all n are released even when the loop above
    // stopped early.
    for (uint32_t i = 0; i < n; i++) {
      nodes[i]->Release();
    }
    free(nodes);
    if (FAILED(hr)) {
      WQPKI_FreeItemNames(array, n);
      return hr;
    }
    *names = array;
    *count = n;
    return S_OK;
  }

  HRESULT SelectObjects(const std::wstring& xpath, iAsnObject*** objects, uint32_t* count) {
    WQRTC_CHECK(objects != nullptr && count != nullptr);
    if (objects == nullptr || count == nullptr) {
      return E_POINTER;
    }
    *objects = nullptr;
    *count = 0;
    iWQXmlNode** nodes = nullptr;
    uint32_t n = 0;
    HRESULT hr = m_doc->SelectNodes(xpath.c_str(), &nodes, &n);
    if (hr == E_NOTFOUND) {
      return S_OK;
    }
    if (FAILED(hr)) {
      return hr;
    }
    // The selection comes last node first.
    auto at = [&](uint32_t i, iWQXmlNode** node) {
      (*node = nodes[n - 1 - i])->AddRef();
      return S_OK;
    };
    // ReadObjects releases each node it is given, so the lambda adds a reference for it; the loop
    // below then gives back the selection's own.
    hr = ReadObjects(n, at, objects, count);
    for (uint32_t i = 0; i < n; i++) {
      nodes[i]->Release();
    }
    free(nodes);
    return hr;
  }

  // Objects from n certificate elements, nodeAt(i, &node) giving the i-th
  // with one reference.
  template <typename NodeAt>
  static HRESULT ReadObjects(uint32_t n, NodeAt nodeAt, iAsnObject*** objects, uint32_t* count) {
    // Callers should not pass n = 0: calloc may then return null, which would count as out of
    // memory. The issuer search returns earlier when it found nothing, and SelectObjects does so
    // on E_NOTFOUND.
    auto* array = static_cast<iAsnObject**>(calloc(n, sizeof(iAsnObject*)));
    HRESULT hr = array != nullptr ? S_OK : E_OUTOFMEMORY;
    for (uint32_t i = 0; i < n && SUCCEEDED(hr); i++) {
      WQComPtr<iWQXmlNode> node;
      hr = nodeAt(i, node.Put());
      if (SUCCEEDED(hr)) {
        hr = ReadCertificate(node.Get(), &array[i]);
      }
    }
    // One element that cannot be read fails the whole list. Slots not reached are still null from
    // calloc, and WQPKI_FreeObjects skips them.
    if (FAILED(hr)) {
      WQPKI_FreeObjects(array, n);
      return hr;
    }
    *objects = array;
    *count = n;
    return S_OK;
  }

  // The libxml2 node behind m_root, not a copy and not for the caller to free. Null means that it
  // could not be reached, which Issuers treats as an empty index.
  xmlNode* RootElement() {
    WQComPtr<iWQNodeInternal> internal;
    return SUCCEEDED(m_root.As(&internal)) ? internal->GetNode() : nullptr;
  }

  WQComPtr<iWQXmlDoc> m_doc;
  WQComPtr<iWQXmlNode> m_root;
  // Holds bare pointers into the tree of m_doc. A method that changes the document has to reset
  // this, or a later search could follow pointers to removed nodes and miss new ones.
  std::unique_ptr<IssuerTable> m_issuers;
  std::wstring m_name;
  // Empty for an index made by Create, which has no file to save to.
  std::wstring m_path;
  bool m_opened = false;
};

}  // namespace

HRESULT WQPKI_CreateCertStoreXML(iCertStoreXML** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWQInternalComRootTpl<CCertStoreXML>::CreateInstance(IID_iCertStoreXML, reinterpret_cast<void**>(out));
}

// Both paths must be absolute, and both are checked before either is stored, so a refused call
// changes nothing. Null restores the default for that setting. An index already open keeps the
// file path it was opened with.
HRESULT WQPKI_SetCertIndexLocations(const wchar_t* indexFolder, const wchar_t* dtdFile) {
  if ((indexFolder != nullptr && indexFolder[0] != L'/') || (dtdFile != nullptr && dtdFile[0] != L'/')) {
    return E_INVALIDARG;
  }
  std::lock_guard<std::mutex> lock(g_settingsLock);
  g_indexFolder = indexFolder != nullptr ? indexFolder : kDefaultIndexFolder;
  g_dtdFile = dtdFile != nullptr ? dtdFile : kDefaultDtdFile;
  return S_OK;
}

// Releases what the list methods return: one reference per object, then the array itself. Null
// entries, as a partly filled list has, are passed over.
void WQPKI_FreeObjects(iAsnObject** objects, uint32_t count) {
  if (objects == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; i++) {
    if (objects[i] != nullptr) {
      objects[i]->Release();
    }
  }
  free(objects);
}
