// The records of the token operations of the crypto access object: a token
// present in a slot, and a loaded token library. Slots are named by the
// global slot handles of the object's PKCS#11 collection.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

struct IWQCA;
struct iP11Collection;

struct WQCATokenInfo {
  WQBstr label;
  uint64_t slot;
  uint32_t loggedIn;     // a user is logged in at the token
  uint32_t pinFinalTry;
  uint32_t pinCountLow;
  uint32_t pinPad;       // the token's protected path, or what the Tokens policy says
  WQBstr manufacturer;
  WQBstr serialNumber;
  uint32_t pinFlags;     // bit 0: the user PIN is locked
};

struct WQCATokenLibraryInfo {
  WQBstr path;
  WQBstr manufacturer;
  WQBstr description;
  WQBstr version;  // "major.minor"
};

// Frees the strings of one record and zeroes it; NULL is ignored.
void WQCA_ClearTokenInfo(WQCATokenInfo* info);
// Clears count records and frees the array; nothing for NULL or 0.
void WQCA_FreeTokenInfoArray(WQCATokenInfo* array, uint32_t count);
// Frees the four strings of one library record and zeroes it; NULL is
// ignored.
void WQCA_ClearTokenLibraryInfo(WQCATokenLibraryInfo* info);
// Frees the strings of count library records and the array; nothing for
// NULL or 0.
void WQCA_FreeTokenDescArray(WQCATokenLibraryInfo* array, uint32_t count);
// The same for the record of GetTokenLibraryInfo.
void WQCA_FreeTokenSlotArray(WQCATokenLibraryInfo* array, uint32_t count);

// The token operations over a PKCS#11 collection, shared by the crypto
// access object and callers that hold a collection of their own. Slots are
// the collection's global slot handles.
HRESULT WQCA_FillTokenInfo(iP11Collection* collection, uint64_t slot, WQCATokenInfo* info);
// The slots that hold a token; the array is the caller's (free()).
HRESULT WQCA_ListTokenSlots(iP11Collection* collection, uint64_t** slots, uint32_t* count);
// The tokens through exactly one of the object (its pinpad policy applies) or
// a collection; a slot whose token cannot be read is left out.
HRESULT WQCA_ListTokens(IWQCA* ca, iP11Collection* collection, WQCATokenInfo** records, uint32_t* count);
// The user stays logged in after the call: the library's wrapper keeps a
// session open. An empty PIN uses the token's protected path.
HRESULT WQCA_LoginToken(iP11Collection* collection, uint64_t slot, const WQBstr pin);
HRESULT WQCA_LogoutToken(iP11Collection* collection, uint64_t slot);
