// Mandatory accesses named by a list policy: each item names an access and
// the SHA-256 or SHA-512 digest of the access file or certificate file that
// carries it (as `vyrcmd sh` prints it), with the role the access gets.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

// Digest kinds (the access layer's hash ids).
enum : uint32_t {
  WQACC_DIGEST_SHA256 = 3,
  WQACC_DIGEST_SHA512 = 4,
};

struct WQMandatoryAccess {
  wchar_t* name;          // the policy item's name (malloc)
  uint32_t digestKind;    // WQACC_DIGEST_*
  WQBstr digest;          // counted bytes
  uint32_t accessFlags;   // 0x04 always, with 0x01 recovery, 0x02 administrator, 0x40 SOS-only
  wchar_t* value;         // the item's whole property string (malloc)
  wchar_t* target;        // "target" property or NULL
  wchar_t* id;            // "id" property or NULL
};

struct WQMandatoryAccessList {
  WQMandatoryAccess** items;
  uint32_t count;
  uint32_t hasItems;             // the policy had at least one item, skipped ones included
  uint32_t sha1Refused;          // an item asked for a SHA-1 digest
  uint32_t neverRemoveExisting;  // any item had a true NeverRemoveExisting
};

// Reads the list policy at index into list (whose items must be empty).
// E_WQ_WQKI_MANDATORY_HASH_MISSING when an access item lacks an acceptable
// digest (sha1Refused tells a refused SHA-1 digest), E_OUTOFMEMORY, or the
// policy read's failure; every failure leaves no items.
HRESULT WQACC_ParseMandatoryAccessPolicy(WQMandatoryAccessList* list, uint32_t policyIndex);
// Whether the list's reader takes an item of that name and value: S_OK, or
// E_WQ_WQKI_MANDATORY_HASH_MISSING as it would refuse the whole list
// (*sha1Refused, when given, tells a refused SHA-1 digest). A "sha256" or
// "sha512" digest of another length than 32 or 64 bytes, which the reader
// takes but no file matches, is refused too.
HRESULT WQACC_CheckMandatoryAccessItem(const wchar_t* name, const wchar_t* value, uint32_t* sha1Refused);
// Frees the items and the array; items NULL and count 0 afterwards.
void WQACC_FreeMandatoryAccessList(WQMandatoryAccessList* list);
// A new zeroed header (calloc; free with free after WQACC_FreeMandatoryAccessList).
WQMandatoryAccessList* WQACC_NewMandatoryAccessHeader();

// A boolean property value: false when empty, "false" in any case, or
// beginning with '0', 'n' or 'N'; true otherwise.
bool WQACC_PolicyTextIsTrue(const wchar_t* value);
