#include "asn1/asnrsa.h"

namespace {

void PointAt(WQAsnOctets* octets, const WQAsnBytes& b) {
  octets->length = static_cast<uint32_t>(b.length);
  octets->bytes = b.bytes;
}

}  // namespace

// ---- CP1RSAPublicKey -----------------------------------------------------------

CP1RSAPublicKey::CP1RSAPublicKey(CWQOut* out) : CWQASNTpl(out) {
  modulus.Init();
  publicExponent.Init();
}

CP1RSAPublicKey::~CP1RSAPublicKey() { Clear(); }

HRESULT CP1RSAPublicKey::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<const WQA_PKCS_1_RSAPublicKey*>(value);
  HRESULT hr = modulus.Assign(v->modulus.bytes, v->modulus.length);
  if (SUCCEEDED(hr)) {
    hr = publicExponent.Assign(v->publicExponent.bytes, v->publicExponent.length);
  }
  if (FAILED(hr)) {
    Clear();
  }
  return hr;
}

HRESULT CP1RSAPublicKey::ToOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_PKCS_1_RSAPublicKey*>(value);
  *v = WQA_PKCS_1_RSAPublicKey{};
  PointAt(&v->modulus, modulus);
  PointAt(&v->publicExponent, publicExponent);
  return S_OK;
}

void CP1RSAPublicKey::Clear() {
  modulus.Clear();
  publicExponent.Clear();
}

// ---- CP1RSAPrivateKey ----------------------------------------------------------

CP1RSAPrivateKey::CP1RSAPrivateKey(CWQOut* out)
    : CWQASNTpl(out), version(0), hasOtherPrimeInfos(0) {
  for (WQAsnBytes* b : {&modulus, &publicExponent, &privateExponent, &prime1, &prime2, &exponent1,
                        &exponent2, &coefficient}) {
    b->Init();
  }
}

CP1RSAPrivateKey::~CP1RSAPrivateKey() { Clear(); }

HRESULT CP1RSAPrivateKey::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<const WQA_RSAPrivateKey*>(value);
  hasOtherPrimeInfos = (v->bitMask & WQA_otherPrimeInfos_present) ? 1 : 0;
  version = WQASN_StoredVersion(v->version);
  const WQAsnOctets* from[] = {&v->modulus, &v->publicExponent, &v->privateExponent, &v->prime1,
                               &v->prime2,  &v->exponent1,      &v->exponent2,       &v->coefficient};
  WQAsnBytes* to[] = {&modulus, &publicExponent, &privateExponent, &prime1,
                      &prime2,  &exponent1,      &exponent2,       &coefficient};
  for (size_t i = 0; i < 8; i++) {
    HRESULT hr = to[i]->Assign(from[i]->bytes, from[i]->length);
    if (FAILED(hr)) {
      Clear();
      return hr;
    }
  }
  return S_OK;
}

HRESULT CP1RSAPrivateKey::ToOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_RSAPrivateKey*>(value);
  *v = WQA_RSAPrivateKey{};  // otherPrimeInfos is never written
  v->version = version > 0 ? version - 1 : 0;
  PointAt(&v->modulus, modulus);
  PointAt(&v->publicExponent, publicExponent);
  PointAt(&v->privateExponent, privateExponent);
  PointAt(&v->prime1, prime1);
  PointAt(&v->prime2, prime2);
  PointAt(&v->exponent1, exponent1);
  PointAt(&v->exponent2, exponent2);
  PointAt(&v->coefficient, coefficient);
  return S_OK;
}

void CP1RSAPrivateKey::Clear() {
  version = 0;
  hasOtherPrimeInfos = 0;
  for (WQAsnBytes* b : {&modulus, &publicExponent, &privateExponent, &prime1, &prime2, &exponent1,
                        &exponent2, &coefficient}) {
    b->Clear();
  }
}
