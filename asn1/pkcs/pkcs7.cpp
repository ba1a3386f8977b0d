#include "asn1/asnpkcs7.h"

#include "asn1/asnstrings.h"

// ---- CP7ContentInfo --------------------------------------------------------------

CP7ContentInfo::CP7ContentInfo(CWQOut* out)
    : CWQDecodeOnlyTpl(out), hasContent(0), contentAppType(0), content(nullptr) {
  contentBytes.Init();
  contentType.Init();
}

CP7ContentInfo::~CP7ContentInfo() {
  Clear();
  contentType.Free();
}

HRESULT CP7ContentInfo::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<const WQA_PKCS_7_ContentInfo*>(value);
  HRESULT hr = contentType.AssignOss(codec, &v->contentType);
  if (SUCCEEDED(hr) && (v->bitMask & WQA_content_present) == 0) {
    contentAppType = codec->AppTypeOfOid(contentType);
    return S_OK;
  }
  if (SUCCEEDED(hr)) {
    hasContent = 1;
    hr = contentBytes.Assign(v->content.bytes, v->content.length);
  }
  if (SUCCEEDED(hr)) {
    hr = codec->CreateByOid(contentType, m_out, &content, &contentAppType);
    if (hr == E_NOTIMPL) {
      return S_OK;  // a type without object stays as bytes
    }
  }
  if (SUCCEEDED(hr)) {
    hr = content->DecodeBytes(codec, v->content.bytes, v->content.length, 1);
  }
  if (FAILED(hr)) {
    Clear();
    return hr;
  }
  return S_OK;
}

void CP7ContentInfo::Clear() {
  hasContent = 0;
  contentBytes.Clear();
  contentType.Clear();
  contentAppType = 0;
  delete content;
  content = nullptr;
}

// ---- CP7Data ---------------------------------------------------------------------

CP7Data::CP7Data(CWQOut* out)
    : CWQDecodeOnlyTpl(out), innerDecoded(0), innerAppType(0), innerObject(nullptr) {
  data.Init();
}

CP7Data::~CP7Data() { Clear(); }

HRESULT CP7Data::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<const WQA_Data*>(value);
  if (FAILED(data.Assign(v->bytes, v->length))) {
    Clear();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CP7Data::ClearInner() {
  innerDecoded = 0;
  innerAppType = 0;
  delete innerObject;
  innerObject = nullptr;
}

void CP7Data::Clear() {
  data.Clear();
  ClearInner();
}

// ---- CP7SignedData ---------------------------------------------------------------

CP7SignedData::CP7SignedData(CWQOut* out) : CWQDecodeOnlyTpl(out), version(0), contentInfo(out) {}

CP7SignedData::~CP7SignedData() { Clear(); }

HRESULT CP7SignedData::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_SignedData*>(value);
  version = v->version + 1;
  HRESULT hr = contentInfo.DecodePdu(codec, &v->contentInfo, 1);
  if (SUCCEEDED(hr) && (v->bitMask & WQA_certificates_present)) {
    // Each element is kept as its complete encoding, whichever kind of
    // certificate it is.
    for (auto* e = v->certificates; e != nullptr && SUCCEEDED(hr); e = e->next) {
      WQAsnBytes element;
      element.Init();
      hr = element.Assign(e->value.bytes, e->value.length);
      if (SUCCEEDED(hr)) {
        hr = certificates.Append(element);
        if (FAILED(hr)) {
          element.Clear();
        }
      }
    }
  }
  if (FAILED(hr)) {
    Clear();
    return hr;
  }
  return S_OK;
}

void CP7SignedData::Clear() {
  version = 0;
  contentInfo.Clear();
  certificates.Clear();
}

// ---- CP7DigestInfo ---------------------------------------------------------------

CP7DigestInfo::CP7DigestInfo(CWQOut* out) : CWQDecodeOnlyTpl(out), digestAlgorithm(out) {
  digest.Init();
}

CP7DigestInfo::~CP7DigestInfo() { Clear(); }

HRESULT CP7DigestInfo::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_PKCS_7_DigestInfo*>(value);
  HRESULT hr = digest.Assign(v->digest.bytes, v->digest.length);
  if (SUCCEEDED(hr)) {
    hr = digestAlgorithm.FromOss(codec, &v->digestAlgorithm);
  }
  if (FAILED(hr)) {
    Clear();
    return hr;
  }
  return S_OK;
}

void CP7DigestInfo::Clear() {
  digestAlgorithm.Clear();
  digest.Clear();
}

// ---- CP7EncryptedContentInfo -----------------------------------------------------

CP7EncryptedContentInfo::CP7EncryptedContentInfo(CWQOut* out)
    : CWQDecodeOnlyTpl(out),
      hasEncryptedContent(0),
      contentEncryptionAlgorithm(out),
      contentDecrypted(0),
      decryptedAppType(0),
      decryptedObject(nullptr) {
  encryptedContent.Init();
  decryptedContent.Init();
}

CP7EncryptedContentInfo::~CP7EncryptedContentInfo() { Clear(); }

HRESULT CP7EncryptedContentInfo::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_PKCS_7_EncryptedContentInfo*>(value);
  HRESULT hr = S_OK;
  if (v->bitMask & WQA_encryptedContent_present) {
    hasEncryptedContent = 1;
    hr = encryptedContent.Assign(v->encryptedContent.bytes, v->encryptedContent.length);
  }
  if (SUCCEEDED(hr)) {
    hr = contentEncryptionAlgorithm.FromOss(codec, &v->contentEncryptionAlgorithm);
  }
  if (FAILED(hr)) {
    Clear();
    return hr;
  }
  return S_OK;
}

void CP7EncryptedContentInfo::Clear() {
  hasEncryptedContent = 0;
  encryptedContent.Clear();
  contentEncryptionAlgorithm.Clear();
  contentDecrypted = 0;
  decryptedContent.Clear();
  decryptedAppType = 0;
  delete decryptedObject;
  decryptedObject = nullptr;
}

// ---- CP7EncryptedData ------------------------------------------------------------

CP7EncryptedData::CP7EncryptedData(CWQOut* out)
    : CWQDecodeOnlyTpl(out), version(0), encryptedContentInfo(out) {}

CP7EncryptedData::~CP7EncryptedData() { Clear(); }

HRESULT CP7EncryptedData::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_PKCS_7_EncryptedData*>(value);
  version = v->version + 1;
  // An empty encoding leaves the member empty (S_FALSE).
  HRESULT hr = encryptedContentInfo.DecodePdu(codec, &v->encryptedContentInfo, 1);
  if (FAILED(hr)) {
    Clear();
    return hr;
  }
  return S_OK;
}

void CP7EncryptedData::Clear() {
  version = 0;
  encryptedContentInfo.Clear();
}
