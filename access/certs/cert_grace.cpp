// Grace periods for certificates past their end of validity.
#include "access/wqcertgrace.h"

#include "access/wqkeyshape.h"
#include "cryptoaccess/wqcacertchecks.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "pki/certapi.h"
#include "pki/wqtrust.h"
#include "policy/policies.h"

namespace {

// End of validity moved by the delay (signed days, wrapping like the
// unsigned 64-bit value it is).
WQFileTime GraceEnd(WQFileTime notAfter, int32_t delayDays) {
  // A delay of 30 puts the end 30 days later. A delay of -2 becomes a huge unsigned number, and
  // the addition wraps round to two days earlier.
  return notAfter + static_cast<uint64_t>(static_cast<int64_t>(delayDays)) * WQACC_FILETIME_DAY;
}

using UsageCheck = HRESULT (iCertApi::*)(int32_t, int32_t, int32_t*);

// Common part of the wrapping and signature checks: the certificate's own usage check comes first,
// and the grace period can then only turn its answer into a refusal.
HRESULT CheckWithGrace(iCertApi* certificate, uint32_t privateUse, uint32_t* usable, UsageCheck check) {
  if (certificate == nullptr || usable == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t allowed = 0;
  int32_t delay = 0;
  WQACC_GetCertGracePolicy(privateUse, &allowed, &delay);
  const int32_t relaxed = WQPOL_GetBool(kWQPolicyRelaxCertKeyUsage) != 0 ? 1 : 0;
  int32_t verdict = 1;
  // The first argument tells the certificate whether out-of-date use is allowed. The result is
  // kept in r because it is the answer returned when the grace period has not run out.
  const HRESULT r = (certificate->*check)(allowed != 0 ? 1 : 0, relaxed, &verdict);
  *usable = verdict != 0 ? 1 : 0;
  // Without permission for out-of-date certificates there is no grace period to measure, so the
  // certificate's answer stands.
  if (allowed == 0 || FAILED(r)) {
    return r;
  }
  WQFileTime notAfter = 0;
  HRESULT hr = certificate->GetValidity(nullptr, &notAfter);
  if (FAILED(hr)) {
    return hr;
  }
  WQFileTime now = 0;
  hr = WQTIME_GetSystemTimeAsFileTime(&now);
  if (FAILED(hr)) {
    return hr;
  }
  // With a delay of 0 the grace period ends with the validity itself.
  if (GraceEnd(notAfter, delay) < now) {
    *usable = 0;
    return S_WQASN_CERT_NOT_VALID_ANYMORE;
  }
  return r;
}

// Applies the grace period to the result of an earlier check. The return value tells whether the
// certificate has expired, and *usable whether it may be used all the same, so callers need both.
HRESULT ApplyGrace(HRESULT earlier, uint32_t privateUse, const WQFileTime* notAfter, uint32_t* usable,
                   bool zeroDelayUnlimited) {
  if (usable == nullptr) {
    return E_INVALIDARG;
  }
  // Only a good or an expired result is open to change. Other results, or a missing end date, pass
  // through, and then *usable is 1 for S_OK alone.
  if ((earlier != S_OK && earlier != S_WQASN_CERT_NOT_VALID_ANYMORE) || notAfter == nullptr) {
    *usable = earlier == S_OK ? 1 : 0;
    return earlier;
  }
  uint32_t allowed = 0;
  int32_t delay = 0;
  WQACC_GetCertGracePolicy(privateUse, &allowed, &delay);
  WQFileTime now = 0;
  const HRESULT hr = WQTIME_GetSystemTimeAsFileTime(&now);
  if (FAILED(hr)) {
    *usable = 1;
    return hr;
  }
  // A certificate whose end equals the current time still counts as valid.
  if (!(*notAfter < now)) {
    *usable = 1;
    return S_OK;
  }
  // For a certificate that ended 10 days ago, a delay of 30 gives usable 1 and a delay of 5 gives
  // 0. The code returned is the same in both cases.
  if (allowed == 0) {
    *usable = 0;
  } else if (zeroDelayUnlimited && delay == 0) {
    *usable = 1;
  } else {
    *usable = GraceEnd(*notAfter, delay) < now ? 0 : 1;
  }
  return S_WQASN_CERT_NOT_VALID_ANYMORE;
}

}  // namespace

// Private use has its own pair of policies, so the permission and the delay are always taken from
// the same pair. Either output may be null.
void WQACC_GetCertGracePolicy(uint32_t privateUse, uint32_t* allowed, int32_t* delayDays) {
  const uint32_t allowedIndex =
      privateUse != 0 ? kWQPolicyCanUseOutOfDateCertificatesForPrivUse : kWQPolicyCanUseOutOfDateCertificates;
  const uint32_t delayIndex =
      privateUse != 0 ? kWQPolicyOutOfDateCertificatesDelayForPrivUse : kWQPolicyOutOfDateCertificatesDelay;
  if (allowed != nullptr) {
    *allowed = WQPOL_GetBool(allowedIndex) != 0 ? 1 : 0;
  }
  if (delayDays != nullptr) {
    *delayDays = WQPOL_GetInt(delayIndex);
  }
}

HRESULT WQACC_CheckCertForWrapping(iCertApi* certificate, uint32_t privateUse, uint32_t* usable) {
  // A self-signed certificate vouches for its key only by its signature: one
  // that does not verify has been damaged, and its key may be nobody's.
  if (certificate != nullptr && usable != nullptr &&
      WQPKI_CheckSelfSignature(certificate) == E_WQ_CRYPTO_VERIFY_SIGN_FAILED) {
    *usable = 0;
    return E_WQ_CRYPTO_VERIFY_SIGN_FAILED;
  }
  // The key a content key is wrapped for must look like a real one, as an
  // access file's must: a certificate damaged in its key is refused like
  // one damaged in its signature.
  WQBstr modulus = nullptr, exponent = nullptr;
  if (certificate != nullptr && usable != nullptr && SUCCEEDED(certificate->GetRsaPublicKey(&modulus, &exponent)) &&
      FAILED(WQACC_CheckRsaPublicKeyShape(reinterpret_cast<const uint8_t*>(modulus), WQBSTR_ByteLen(modulus),
                                          reinterpret_cast<const uint8_t*>(exponent), WQBSTR_ByteLen(exponent)))) {
    // Both strings have to be released on this early return as well as on the normal path below.
    WQBSTR_Free(modulus);
    WQBSTR_Free(exponent);
    *usable = 0;
    return E_WQ_CRYPTO_VERIFY_SIGN_FAILED;
  }
  WQBSTR_Free(modulus);
  WQBSTR_Free(exponent);
  // Null arguments skip the two checks above and are refused in here.
  return CheckWithGrace(certificate, privateUse, usable, &iCertApi::CheckWrappingUsage);
}

HRESULT WQACC_CheckCertForSignature(iCertApi* certificate, uint32_t privateUse, uint32_t* usable) {
  return CheckWithGrace(certificate, privateUse, usable, &iCertApi::CheckSignatureUsage);
}

HRESULT WQACC_ApplyCertGracePeriod(HRESULT earlier, uint32_t privateUse, const void* /*reserved*/,
                                   const WQFileTime* notAfter, uint32_t* usable) {
  return ApplyGrace(earlier, privateUse, notAfter, usable, false);
}

// Differs from the plain variant in one case: with out-of-date use allowed, a delay of 0 means no
// limit instead of no extra days.
HRESULT WQACC_ApplyCertGracePeriodForSignature(HRESULT earlier, uint32_t privateUse, const void* /*reserved*/,
                                               const WQFileTime* notAfter, uint32_t* usable) {
  return ApplyGrace(earlier, privateUse, notAfter, usable, true);
}

const WQCACertChecks* WQACC_GetCertChecks() {
  // The entries are matched to the members by position. The first two functions have the same
  // signature, as do the last two, so swapping them would still compile. The table is static, so
  // the pointer stays valid and callers must not free it.
  static constexpr WQCACertChecks kChecks = {WQACC_CheckCertForWrapping, WQACC_CheckCertForSignature,
                                             WQACC_ApplyCertGracePeriod, WQACC_ApplyCertGracePeriodForSignature};
  return &kChecks;
}
