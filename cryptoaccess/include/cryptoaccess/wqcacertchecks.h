// The certificate usage checks with their out-of-date grace policies that
// key loading applies. They belong to the access layer above this library,
// which installs its own at start-up; until then (and in programs without
// it) the built-in checks stand in: the certificate's own usage and
// validity check, and no grace delay for an expired certificate.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

struct iCertApi;

struct WQCACertChecks {
  // Usage and validity of a decoded certificate for key wrapping (or for
  // signature): S_OK, a positive S_WQASN_CERT_* code or a failure, with
  // *usable set.
  HRESULT (*checkForWrapping)(iCertApi* certificate, uint32_t privateUse, uint32_t* usable);
  HRESULT (*checkForSignature)(iCertApi* certificate, uint32_t privateUse, uint32_t* usable);
  // Applies the grace policy to an earlier check result and the end of
  // validity (NULL: none known); unused is not read.
  HRESULT (*applyGracePeriod)(HRESULT result, uint32_t privateUse, const void* unused, const WQFileTime* notAfter,
                              uint32_t* usable);
  HRESULT (*applyGracePeriodForSignature)(HRESULT result, uint32_t privateUse, const void* unused,
                                          const WQFileTime* notAfter, uint32_t* usable);
};

// Installs the checks (kept by address; NULL goes back to the built-in
// ones). E_INVALIDARG when an entry is missing.
HRESULT WQCA_SetCertChecks(const WQCACertChecks* checks);
// The checks in force, never NULL.
const WQCACertChecks* WQCA_GetCertChecks();
