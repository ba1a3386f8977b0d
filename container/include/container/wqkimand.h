// Mandatory accesses: the access files and certificate files a list policy
// names, each with the digest the file must have, made accesses of a
// container's control file.
#pragma once

#include <cstdint>

#include "access/wqenckey.h"
#include "access/wqwrap.h"
#include "cryptoaccess/wqca.h"
#include "foundation/wqtypes.h"

// Applies every item of the list policy at policyIndex: S_OK when some item
// was applied, S_FALSE when none was; the first failure stops the run.
// SOS-only items are skipped unless allowSosOnly is set.
HRESULT WQKI_MAND_ApplyMandatoryPolicy(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                       uint32_t policyIndex, uint32_t allowSosOnly);
// S_OK for equal digests, else E_WQ_WQKI_MANDATORY_HASH_CHECK_FAILED.
HRESULT WQKI_MAND_CompareDigests(uint32_t hashKind, const WQBstr expected, const WQBstr computed);
// 1 when the option text parses and its "noaccesslist" is absent or empty.
int32_t WQKI_MAND_AllowsAccessList(const wchar_t* options);
