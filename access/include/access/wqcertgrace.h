// Whether a certificate may still wrap content keys or sign: its own usage
// and validity verdict, with the policy's grace period after its end of
// validity. Two policy pairs exist, one for keys in private use (a key file
// or token the user opens for himself) and one for every other use.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

struct iCertApi;

inline constexpr uint32_t kWQPolicyCanUseOutOfDateCertificates = 32;
inline constexpr uint32_t kWQPolicyOutOfDateCertificatesDelay = 33;
inline constexpr uint32_t kWQPolicyRelaxCertKeyUsage = 36;
inline constexpr uint32_t kWQPolicyCanUseOutOfDateCertificatesForPrivUse = 44;
inline constexpr uint32_t kWQPolicyOutOfDateCertificatesDelayForPrivUse = 45;

// One day in 100-ns units.
inline constexpr uint64_t WQACC_FILETIME_DAY = 864000000000ull;

// The grace pair of the private-use or the general policies; each out may
// be NULL.
void WQACC_GetCertGracePolicy(uint32_t privateUse, uint32_t* allowed, int32_t* delayDays);

// The certificate's wrapping (signature) verdict; when the grace policy
// allows expired certificates the certificate's own time check is skipped
// and the end of validity plus the delay decides instead:
// S_WQASN_CERT_NOT_VALID_ANYMORE with usable 0 once that is past.
HRESULT WQACC_CheckCertForWrapping(iCertApi* certificate, uint32_t privateUse, uint32_t* usable);
HRESULT WQACC_CheckCertForSignature(iCertApi* certificate, uint32_t privateUse, uint32_t* usable);

// Applies the grace period to the result of an earlier validity check
// (S_OK or S_WQASN_CERT_NOT_VALID_ANYMORE; others pass through with usable
// 0). reserved is not used. The signature form takes a delay of 0 days as
// no limit.
HRESULT WQACC_ApplyCertGracePeriod(HRESULT earlier, uint32_t privateUse, const void* reserved,
                                   const WQFileTime* notAfter, uint32_t* usable);
HRESULT WQACC_ApplyCertGracePeriodForSignature(HRESULT earlier, uint32_t privateUse, const void* reserved,
                                               const WQFileTime* notAfter, uint32_t* usable);

// These checks as the crypto access object's table, which the program
// installs at start-up: WQCA_SetCertChecks(WQACC_GetCertChecks()).
struct WQCACertChecks;
const WQCACertChecks* WQACC_GetCertChecks();
