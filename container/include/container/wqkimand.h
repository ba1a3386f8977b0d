// Mandatory accesses: the access files and certificate files a list policy
// names, each with the digest the file must have, made accesses of a
// container's control file.
#pragma once

#include <cstdint>

#include "access/wqenckey.h"
#include "access/wqwrap.h"
#include "cryptoaccess/wqca.h"
#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

// The accesses of a control file differ from what the mandatory list asks.
inline constexpr HRESULT E_WQ_WQKI_MANDATORY_NOT_MATCHING = static_cast<HRESULT>(0x807A0272u);

// Applies every item of the list policy at policyIndex: S_OK when some item
// was applied, S_FALSE when none was; the first failure stops the run.
// SOS-only items are skipped unless allowSosOnly is set.
HRESULT WQKI_MAND_ApplyMandatoryPolicy(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                       uint32_t policyIndex, uint32_t allowSosOnly);
// S_OK for equal digests, else E_WQ_WQKI_MANDATORY_HASH_CHECK_FAILED.
HRESULT WQKI_MAND_CompareDigests(uint32_t hashKind, const WQBstr expected, const WQBstr computed);
// 1 when the option text parses and its "noaccesslist" is absent or empty.
int32_t WQKI_MAND_AllowsAccessList(const wchar_t* options);

// Decides per item of the list whether it applies (non-zero) from its
// "target", "text" and "id" properties (NULL when absent) and its access
// flags.
using WQKI_MAND_Filter = uint32_t (*)(void* context, const wchar_t* target, const wchar_t* text, const wchar_t* id,
                                      uint32_t accessFlags);

inline constexpr IID IID_iWQKI_MAND_Manager = WQIID_Second(0x00000026);

// The mandatory list loaded once, filtered, compared with a control file's
// accesses and applied to them. Every call holds the manager's lock.
struct iWQKI_MAND_Manager : public virtual IUnknown {
  static constexpr IID kIid = IID_iWQKI_MAND_Manager;
  // Forgets the loaded list.
  virtual HRESULT Reset() = 0;  // 5
  // The list policy to read; resets.
  virtual HRESULT SetPolicy(int32_t policyIndex) = 0;  // 6
  // filter NULL: every item applies.
  virtual HRESULT SetFilter(WQKI_MAND_Filter filter, void* context) = 0;  // 7
  // S_OK when the accesses are exactly the mandatory ones,
  // E_WQ_WQKI_MANDATORY_NOT_MATCHING when one is missing or different or
  // (unless the list keeps existing accesses) the number of mandatory
  // accesses differs; expected (optional) gets the number the list stands for.
  virtual HRESULT Check(iCtlWrappings* wrappings, int32_t* expected) = 0;  // 8
  // S_FALSE when Check finds nothing to do; otherwise brings the accesses
  // into line: S_OK or the last failure.
  virtual HRESULT Apply(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key) = 0;  // 9
};

// A new manager (no policy chosen) asked for iid.
HRESULT WQKI_MAND_CreateManager(REFIID iid, void** out);
// A manager for one Apply with that policy and filter.
HRESULT WQKI_MAND_ApplyPolicyWithManager(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                         int32_t policyIndex, WQKI_MAND_Filter filter, void* context);
