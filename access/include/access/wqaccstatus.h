// Read-only questions about the accesses of a collection: does it hold an
// administrator access, and are enough privileged accesses present.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

struct iCtlWrappings;

// One privileged access is required and none is usable / more than one is
// required and too few are usable.
inline constexpr HRESULT E_WQ_WQKI_ADMIN_ACCESS_REQUIRED = static_cast<HRESULT>(0x807A0268u);
inline constexpr HRESULT E_WQ_WQKI_ADMIN_ACCESSES_REQUIRED = static_cast<HRESULT>(0x807A0269u);

// 1 when some password or certificate access has the administrator flag, or
// some indirect access lacks flag 0x80; else 0 (also when an access cannot
// be read).
int32_t WQACC_HasFlaggedAccess(iCtlWrappings* wrappings);
// The required count is 1, or the integer policy at policyIndex (0 counts
// as 1) when the index is not 0.
HRESULT WQACC_CheckRequiredAccessCount(iCtlWrappings* wrappings, uint32_t policyIndex);
// S_OK when at least required usable password and certificate accesses
// (those of the access files attached to indirect accesses included, each
// access once) are privileged, or when some are and all usable ones are.
HRESULT WQACC_CheckAccessCount(iCtlWrappings* wrappings, uint32_t required);

struct iCtlWrapping;
struct WQAccessFileVisit;

// The exact count does not match.
inline constexpr HRESULT E_WQ_WQKI_ACCESS_COUNT_MISMATCH = static_cast<HRESULT>(0x807A0284u);

// S_OK when exactly count accesses (those of attached access files
// included, each id once) have none of 0x04, 0x08, 0x10.
HRESULT WQACC_CheckExactAccessCount(iCtlWrappings* wrappings, uint32_t count);
// Over the collection's own accesses without 0x10; each out optional.
HRESULT WQACC_CountAccessesByKind(iCtlWrappings* wrappings, uint32_t* passwords, uint32_t* certificates,
                                  uint32_t* indirects, uint32_t* admins, uint32_t* recoveries,
                                  uint32_t* mandatories);
// Over the password and certificate accesses (attached access files
// included, not merged) without 0x10; with leaveOutMandatory those with
// 0x04 are left out of the first three numbers. Each out optional.
HRESULT WQACC_CountAccessDescriptions(iCtlWrappings* wrappings, uint32_t leaveOutMandatory, uint32_t* counted,
                                      uint32_t* admins, uint32_t* recoveries, uint32_t* mandatories);
// The access of the id in the collection or, depth first, in the access
// files attached to its indirect accesses; each file entered once.
HRESULT WQACC_FindAccessDeep(iCtlWrappings* wrappings, const uint8_t* id, iCtlWrapping** wrapping,
                             WQAccessFileVisit** visited);
HRESULT WQACC_FindAccessInTree(iCtlWrappings* wrappings, const uint8_t* id, iCtlWrapping** wrapping);
// kindMask: bits of eWQAccessType. An unreplaced access beats a replaced
// one; otherwise the later modification time wins, a tie keeps the first.
HRESULT WQACC_FindLatestAccess(iCtlWrappings* wrappings, uint32_t kindMask, uint32_t leaveOutMandatory,
                               iCtlWrapping** wrapping);
// The first access whose label is the current user's name (any case).
HRESULT WQACC_FindAccessForCurrentUser(iCtlWrappings* wrappings, uint32_t kindMask, uint32_t leaveOutMandatory,
                                       uint32_t passwordOnly, iCtlWrapping** wrapping);
// The accesses of a whose id b lacks, in a's order, one reference each; the
// caller releases them and frees the array. NULL and 0 when none.
HRESULT WQACC_ListMissingAccesses(iCtlWrappings* a, iCtlWrappings* b, iCtlWrapping*** missing, uint32_t* count);

struct WQAccessDescription;

// The report (malloc, freed with free()) of the accesses B has that A
// lacks, those A has that B lacks, and the administrator and recovery flags
// that differ; an empty string when nothing differs.
HRESULT WQACC_DescribeAccessChanges(iCtlWrappings* a, iCtlWrappings* b, wchar_t** report);
// The text (malloc) of one access: label, kind, id, flags, access-file name
// and times, one per line or joined on one line.
HRESULT WQACC_FormatAccessDescription(const WQAccessDescription* description, wchar_t** text, uint32_t oneLine);
// first + second in a new allocation (first freed); first unchanged when
// second is NULL or empty; NULL when memory runs out.
wchar_t* WQACC_AppendText(wchar_t* first, const wchar_t* second);
