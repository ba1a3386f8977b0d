// The description of one access as the key searches of the crypto access
// object read it. The access layer above fills and owns these records; the
// record lives here so that the searches need nothing of that layer.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

// Flat description of one access of any kind; strings NULL where the kind
// has none. Cleared with WQACC_ClearAccessRecord (access layer).
struct WQAccessDescription {
  uint32_t kind;
  WQBstr label;
  uint8_t id[16];
  uint32_t flags;
  WQBstr sourcePath;
  uint32_t sourceKind;
  uint32_t checkKind;         // password: verifier mechanism; else key-proof kind
  WQBstr checkValue;          // verifier, or key-proof value
  WQBstr checkSalt;           // verifier salt, or key-proof challenge
  uint32_t checkIterations;   // verifier iterations; 0 for the other kinds
  WQBstr certificate;         // certificate accesses
  WQBstr accessFileName;      // indirect accesses
  WQBstr accessFileKey;       // indirect accesses
  WQFileTime creationTime;
  WQFileTime modificationTime;
};

// What GetContainerKeyInfo tells of a key of a platform container.
struct WQCAKeyDescription {
  uint32_t kind;  // the container's type, 1 or 2
  WQBstr name;
  WQBstr secondName;
  uint32_t value;  // type-1 containers only
  WQBstr label;
  WQBstr certificate;
  uint8_t keyId[16];
};

// Frees the strings of the record and zeroes it; NULL is ignored.
void WQCA_ClearKeyDescription(WQCAKeyDescription* description);
// Clears count records and frees the array; nothing for NULL or 0.
void WQCA_FreeKeyDescriptionArray(WQCAKeyDescription* array, uint32_t count);
