#include "asn1/asnpkcs8.h"

// ---- CP8PrivateKeyInfo -----------------------------------------------------------

CP8PrivateKeyInfo::CP8PrivateKeyInfo(CWQOut* out)
    : CWQDecodeOnlyTpl(out),
      version(0),
      privateKeyAlgorithm(out),
      hasAttributes(0),
      rsaKeyDecoded(0),
      rsaPrivateKey(out) {
  privateKeyBytes.Init();
}

CP8PrivateKeyInfo::~CP8PrivateKeyInfo() { Clear(); }

HRESULT CP8PrivateKeyInfo::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_PrivateKeyInfo*>(value);
  hasAttributes = (v->bitMask & WQA_PrivateKeyInfo_attributes_present) ? 1 : 0;
  version = WQASN_StoredVersion(v->version);
  HRESULT hr = privateKeyAlgorithm.DecodePdu(codec, &v->privateKeyAlgorithm, 1);
  if (SUCCEEDED(hr) && privateKeyAlgorithm.algorithmId == WQASN_ALG_RSA) {
    // An empty key gives S_FALSE: decoded, and empty.
    WQAsnPduBlob key{CP1RSAPrivateKey::kPdu, v->privateKey.length, v->privateKey.bytes, nullptr};
    hr = rsaPrivateKey.DecodePdu(codec, &key, 1);
    if (SUCCEEDED(hr)) {
      rsaKeyDecoded = 1;
    }
  } else if (SUCCEEDED(hr)) {
    hr = privateKeyBytes.Assign(v->privateKey.bytes, v->privateKey.length);
  }
  if (FAILED(hr)) {
    Clear();
    return hr;
  }
  return S_OK;
}

void CP8PrivateKeyInfo::Clear() {
  version = 0;
  hasAttributes = 0;
  rsaKeyDecoded = 0;
  privateKeyAlgorithm.Clear();
  rsaPrivateKey.Clear();
  // The raw copy of the key is as secret as the key.
  rsaPrivateKey.DropRaw();
  privateKeyBytes.Clear();
}

// ---- CP8EncryptedPrivateKeyInfo --------------------------------------------------

CP8EncryptedPrivateKeyInfo::CP8EncryptedPrivateKeyInfo(CWQOut* out)
    : CWQDecodeOnlyTpl(out), encryptionAlgorithm(out), keyDecrypted(0), privateKeyInfo(out) {
  encryptedData.Init();
}

CP8EncryptedPrivateKeyInfo::~CP8EncryptedPrivateKeyInfo() { Clear(); }

HRESULT CP8EncryptedPrivateKeyInfo::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_EncryptedPrivateKeyInfo*>(value);
  HRESULT hr = encryptedData.Assign(v->encryptedData.bytes, v->encryptedData.length);
  if (SUCCEEDED(hr)) {
    hr = encryptionAlgorithm.DecodePdu(codec, &v->encryptionAlgorithm, 1);
  }
  if (FAILED(hr)) {
    Clear();
    return hr;
  }
  return S_OK;
}

void CP8EncryptedPrivateKeyInfo::Clear() {
  encryptedData.Clear();
  encryptionAlgorithm.Clear();
  keyDecrypted = 0;
  privateKeyInfo.Clear();
  // What the reader decrypted into the key object is wiped with it.
  privateKeyInfo.DropRaw();
}

// ---- CP5PbeParameters ------------------------------------------------------------

CP5PbeParameters::CP5PbeParameters(CWQOut* out) : CWQDecodeOnlyTpl(out), iterations(0) {
  salt.Init();
}

CP5PbeParameters::~CP5PbeParameters() { Clear(); }

HRESULT CP5PbeParameters::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<const WQA_PBEParameter*>(value);
  iterations = v->iterationCount;
  if (FAILED(salt.Assign(v->salt.bytes, v->salt.length))) {
    Clear();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CP5PbeParameters::Clear() {
  iterations = 0;
  salt.Clear();
}
