/*
 * Answers whether a certificate may be used for wrapping or for signatures, through a process-wide
 * table of four functions that can be replaced. The built-in table asks the certificate itself and
 * settles expiry against the system clock. WQCA_SetCertChecks stores the pointer and not a copy,
 * so a replacement table must outlive its use; null brings the built-in one back.
 */
#include <atomic>

#include "cryptoaccess/wqcacertchecks.h"
#include "foundation/wqtime.h"
#include "pki/certapi.h"

namespace {

HRESULT OwnCheck(iCertApi* certificate, bool signature, uint32_t* usable) {
  if (certificate == nullptr || usable == nullptr) {
    return E_INVALIDARG;
  }
  int32_t ok = 0;
  const HRESULT hr =
      signature ? certificate->CheckSignatureUsage(0, 0, &ok) : certificate->CheckWrappingUsage(0, 0, &ok);
  *usable = ok != 0 ? 1 : 0;
  return hr;
}

HRESULT BuiltInWrapping(iCertApi* certificate, uint32_t, uint32_t* usable) {
  return OwnCheck(certificate, false, usable);
}

HRESULT BuiltInSignature(iCertApi* certificate, uint32_t, uint32_t* usable) {
  return OwnCheck(certificate, true, usable);
}

// Without grace policies an expired certificate is never usable.
HRESULT BuiltInGrace(HRESULT result, uint32_t, const void*, const WQFileTime* notAfter, uint32_t* usable) {
  if (usable == nullptr) {
    return E_INVALIDARG;
  }
  // Just an expiry result is reconsidered here. Any other failure, or a missing end date, passes
  // through unchanged.
  if ((result != S_OK && result != S_WQASN_CERT_NOT_VALID_ANYMORE) || notAfter == nullptr) {
    *usable = result == S_OK ? 1 : 0;
    return result;
  }
  WQFileTime now = 0;
  const HRESULT hr = WQTIME_GetSystemTimeAsFileTime(&now);
  if (FAILED(hr)) {
    *usable = 1;
    return hr;
  }
  // The end date itself still counts as valid, and the expiry code then becomes S_OK.
  if (*notAfter >= now) {
    *usable = 1;
    return S_OK;
  }
  *usable = 0;
  return S_WQASN_CERT_NOT_VALID_ANYMORE;
}

constexpr WQCACertChecks kBuiltIn = {BuiltInWrapping, BuiltInSignature, BuiltInGrace, BuiltInGrace};

std::atomic<const WQCACertChecks*> g_checks{&kBuiltIn};

}  // namespace

HRESULT WQCA_SetCertChecks(const WQCACertChecks* checks) {
  if (checks != nullptr && (checks->checkForWrapping == nullptr || checks->checkForSignature == nullptr ||
                            checks->applyGracePeriod == nullptr || checks->applyGracePeriodForSignature == nullptr)) {
    return E_INVALIDARG;
  }
  // Release pairs with the acquire in WQCA_GetCertChecks, so a reader sees a fully filled table.
  g_checks.store(checks != nullptr ? checks : &kBuiltIn, std::memory_order_release);
  return S_OK;
}

const WQCACertChecks* WQCA_GetCertChecks() { return g_checks.load(std::memory_order_acquire); }
