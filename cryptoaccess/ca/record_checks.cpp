// Checks the key loaders share: the certificate of a key that comes with
// one, and whether a platform-container key is registered already. Callers
// hold the object lock.
#include <cstring>
#include <cwchar>

#include "ca/wqca_object.h"
#include "cryptoaccess/wqcacertchecks.h"
#include "cryptocore/algids.h"
#include "foundation/wqstring.h"
#include "pki/certapi.h"

// Takes a key's certificate through decoding, usage check, validity with grace period, and trust,
// and returns the first failure. keyId is the MD5 over modulus and exponent, the value the
// registry compares keys by. keyId and the two dates may be written although a later check fails;
// subjectName is set only on success. IsContainerKeyLoaded separately searches m_keys for a live
// container record of the same kind and name.
HRESULT CWQCA::CheckKeyCertificate(const WQBstr certificate, int32_t forPrivateUse, WQBstr* subjectName,
                                   WQFileTime* notBefore, WQFileTime* notAfter, uint8_t* keyId) {
  if (certificate == nullptr) {
    return E_INVALIDARG;
  }
  // The certificate object reads a copy: the caller's buffer stays as given.
  WQBstr copy = WQBSTR_AllocBytes(certificate, WQBSTR_ByteLen(certificate));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  const auto privateUse = static_cast<uint32_t>(forPrivateUse);
  WQComPtr<iCertApi> cert;
  WQBstr name = nullptr;
  HRESULT hr = CCertApi::CreateInstance(cert.Put());
  if (SUCCEEDED(hr) && SUCCEEDED(hr = cert->Attach(&copy))) {
    hr = cert->Decode();
  }
  if (SUCCEEDED(hr) && subjectName != nullptr) {
    hr = cert->GetSubjectName(&name);
  }
  if (SUCCEEDED(hr) && keyId != nullptr) {
    WQBstr modulus = nullptr;
    WQBstr exponent = nullptr;
    if (SUCCEEDED(hr = cert->GetRsaPublicKey(&modulus, &exponent))) {
      WQACC_Md5OfTwoBlobs(modulus, exponent, keyId);
    }
    WQBSTR_Free(modulus);
    WQBSTR_Free(exponent);
  }
  const WQCACertChecks* checks = WQCA_GetCertChecks();
  uint32_t usable = 0;
  HRESULT usage = S_OK;
  if (SUCCEEDED(hr)) {
    usage = m_signOnly != 0 ? checks->checkForSignature(cert.Get(), privateUse, &usable)
                            : checks->checkForWrapping(cert.Get(), privateUse, &usable);
    // A check can succeed and still report the certificate as not usable; that becomes E_FAIL so
    // that the steps below are skipped.
    hr = FAILED(usage) ? usage : (usable == 0 ? E_FAIL : S_OK);
  }
  WQFileTime from = 0;
  WQFileTime until = 0;
  HRESULT grace = S_OK;
  if (SUCCEEDED(hr) && SUCCEEDED(hr = cert->GetValidity(&from, &until))) {
    if (notBefore != nullptr) {
      *notBefore = from;
    }
    if (notAfter != nullptr) {
      *notAfter = until;
    }
    // The grace call gets the address of until after notAfter was written, so the caller receives
    // the certificate's own end date.
    grace = m_signOnly != 0 ? checks->applyGracePeriodForSignature(usage, privateUse, nullptr, &until, &usable)
                            : checks->applyGracePeriod(usage, privateUse, nullptr, &until, &usable);
    hr = FAILED(grace) ? grace : (usable == 0 ? E_FAIL : S_OK);
  }
  if (SUCCEEDED(hr)) {
    hr = CheckCertificateTrust(certificate, nullptr, 0, 0, privateUse);
  }
  if (SUCCEEDED(hr)) {
    if (subjectName != nullptr) {
      *subjectName = name;
      name = nullptr;
    }
    // Hands on a success code other than S_OK, so callers must test with SUCCEEDED and not compare
    // with S_OK.
    hr = grace;
  }
  WQBSTR_Free(name);
  // Dropped before copy is freed, because the object was attached to that buffer.
  cert.Reset();
  WQBSTR_Free(copy);
  return hr;
}

int32_t CWQCA::IsContainerKeyLoaded(const WQCAContainerKey* description) {
  if (description == nullptr || description->name == nullptr) {
    return 0;
  }
  for (const auto& [handle, record] : m_keys) {
    const WQCAContainerKey* key = record->containerKey;
    if (record->releasing == 0 && record->kind == 3 && key != nullptr &&
        key->containerKind == description->containerKind && key->name != nullptr &&
        wcscmp(key->name, description->name) == 0) {
      return 1;
    }
  }
  return 0;
}
