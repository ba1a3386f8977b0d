// A self-signed certificate checked against its own key: a flipped bit in
// its key or name shows here before an access is made for it.
#include <cstring>

#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "pki/certapi.h"
#include "pki/wqtrust.h"
#include "trust/trust_engine.h"

namespace {

constexpr uint32_t kMaxExponentBytes = 8;
constexpr uint32_t kMaxModulusBytes = 16384 / 8 + 1;  // a sign byte may lead

struct Blob {
  WQBstr b = nullptr;
  ~Blob() { WQBSTR_Free(b); }
};

bool SameBytes(WQBstr a, WQBstr b) {
  const uint32_t n = WQBSTR_ByteLen(a);
  return a != nullptr && b != nullptr && n == WQBSTR_ByteLen(b) && memcmp(a, b, n) == 0;
}

}  // namespace

HRESULT WQPKI_CheckSelfSignature(iCertApi* certificate) {
  if (certificate == nullptr) {
    return E_INVALIDARG;
  }
  Blob subject, issuer;
  if (FAILED(certificate->GetSubjectDer(&subject.b)) || FAILED(certificate->GetIssuerDer(&issuer.b)) ||
      !SameBytes(subject.b, issuer.b)) {
    return S_FALSE;
  }
  // A name that its issuer shares with it, but another key.
  Blob authority, own;
  if (certificate->GetAuthorityKeyId(&authority.b) == S_OK && WQBSTR_ByteLen(authority.b) != 0 &&
      certificate->GetSubjectKeyId(&own.b) == S_OK && !SameBytes(authority.b, own.b)) {
    return S_FALSE;
  }
  Blob modulus, exponent, signature, tbs;
  int32_t kind = 0, hashId = 0;
  if (FAILED(certificate->GetRsaPublicKey(&modulus.b, &exponent.b)) ||
      FAILED(certificate->GetSignatureScheme(&kind, &hashId)) || kind != 1) {
    return S_FALSE;
  }
  // Keys beyond any real size are left to the checks of the key itself: a
  // huge exponent or modulus would only make this check slow.
  if (WQBSTR_ByteLen(exponent.b) > kMaxExponentBytes || WQBSTR_ByteLen(modulus.b) > kMaxModulusBytes) {
    return S_FALSE;
  }
  HRESULT hr = certificate->GetSignature(&signature.b);
  if (SUCCEEDED(hr)) {
    hr = certificate->GetSignedPart(&tbs.b);
  }
  if (FAILED(hr)) {
    return hr;
  }
  hr = pki::VerifyRsaSignature(hashId, modulus.b, exponent.b, signature.b, tbs.b);
  return hr == E_INVALIDARG ? S_FALSE : hr;
}
