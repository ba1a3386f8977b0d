// The records of the token operations of the crypto access object: a token
// present in a slot, and a loaded token library. Slots are named by the
// global slot handles of the object's PKCS#11 collection.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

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
// Frees the strings of count library records and the array; nothing for
// NULL or 0.
void WQCA_FreeTokenDescArray(WQCATokenLibraryInfo* array, uint32_t count);
// The same for the record of GetTokenLibraryInfo.
void WQCA_FreeTokenSlotArray(WQCATokenLibraryInfo* array, uint32_t count);
