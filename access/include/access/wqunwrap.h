// Opening a content key: a credential (password, key file, token or an
// installed key) becomes candidate key handles of the crypto access object;
// the access each names is checked against the caller's mode and the
// policies and unwrapped, also through the access files that indirect
// accesses have attached. No state is kept between calls.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

struct IWQCA;
struct iCtlWrappings;
struct iEncryptionKey;

// Unwrap flags.
enum : uint32_t {
  WQACC_UNWRAP_SOS = 0x01000000,
  WQACC_UNWRAP_CHECK_ONLY = 0x02000000,
  WQACC_UNWRAP_ADMIN_ONLY = 0x04000000,
  WQACC_UNWRAP_CONTAINER = 0x10000000,
  WQACC_UNWRAP_CONTAINER2 = 0x20000000,
};

// Access files already entered during one call; ids go to the head.
struct WQAccessFileVisit {
  uint8_t id[16];
  WQAccessFileVisit* next;
};
// Frees every node; NULL is ignored.
void WQACC_FreeVisitList(WQAccessFileVisit* list);
// 1 when the list holds the id.
int32_t WQACC_VisitListHolds(const WQAccessFileVisit* list, const uint8_t* id);
// Puts a copy of the id at the head; E_OUTOFMEMORY leaves the list as it was.
HRESULT WQACC_VisitListAdd(WQAccessFileVisit** list, const uint8_t* id);

// One direct attempt with the candidate on the access of the id.
HRESULT WQACC_UnwrapWithAccess(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                               const uint8_t* accessId, uint64_t candidate, uint64_t option, uint32_t flags,
                               const wchar_t* user);
// The direct attempt, then the access files attached to indirect accesses.
// S_OK only when this call gave the content key its handle (or, in
// check-only mode, could have).
HRESULT WQACC_UnwrapKeyThroughAccessFiles(WQAccessFileVisit** visited, IWQCA* cryptoAccess,
                                          iCtlWrappings* wrappings, iEncryptionKey* key, const uint8_t* accessId,
                                          uint64_t candidate, uint64_t option, uint32_t flags,
                                          const wchar_t* user);
HRESULT WQACC_UnwrapKey(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                        const uint8_t* accessId, uint64_t candidate, uint64_t option, uint32_t flags,
                        const wchar_t* user);

// passwordKey (optional) receives the registered password key on success.
HRESULT WQACC_UnwrapWithPassword(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                 const WQBstr label, const WQBstr password, uint64_t platformPassword,
                                 uint32_t flags, uint64_t* passwordKey);
HRESULT WQACC_UnwrapWithKeyFile(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                const WQBstr path, const WQBstr password, uint64_t platformPassword,
                                uint32_t flags, uint64_t* keyHandle);
HRESULT WQACC_UnwrapWithToken(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key, uint64_t slot,
                              const WQBstr pin, uint32_t flags, uint64_t* keyHandle);
// keyId (16 bytes) and keyHandle optional.
HRESULT WQACC_UnwrapWithInstalledKey(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                     uint32_t flags, uint8_t* keyId, uint64_t* keyHandle);
