// Algorithm choices and names of the access layer, and its digests: the
// content key's algorithm from the policies, display names from the message
// catalogue, the hashes by the accesses' hash ids (1 MD5, 2 SHA-1,
// 3 SHA-256, 4 SHA-512) and the record release functions. The numeric
// tables themselves live in the crypto core (cryptocore/algids.h).
#pragma once

#include <cstdint>

#include "cryptocore/algids.h"
#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

// Policies read here.
inline constexpr uint32_t kWQPolicyEncryptionAlgorithm = 56;
inline constexpr uint32_t kWQPolicyEncryptionKeySize = 57;
inline constexpr uint32_t kWQPolicyHashAlgorithm = 58;
inline constexpr uint32_t kWQPolicyEnableCTSMode = 71;
inline constexpr uint32_t kWQPolicyEnableCTSModeForVyr = 72;
inline constexpr uint32_t kWQPolicySignatureMechanism = 77;

// Options of the two selections.
enum : uint32_t {
  WQALG_SELECT_PADDED_CBC = 1,  // access files: the padded-CBC id whatever the mode
  WQALG_SELECT_FOR_VYR = 2,     // the mode policy of the product's own files
  WQALG_SELECT_GCM = 4,
};

// The content key's algorithm id, key size in bytes, key algorithm and IV
// length from EncryptionAlgorithm, EncryptionKeySize and the mode policy;
// the size is checked by the crypto access object (asked for IWQCA2). Each
// out may be NULL. Options other than 2 and 4: E_INVALIDARG.
HRESULT WQALG_SelectContentKeyAlgorithm(IUnknown* cryptoAccess, uint32_t options, uint32_t* algorithmId,
                                        uint32_t* keySize, uint32_t* keyAlgorithm, uint32_t* ivLength);
// The same for an access file's own key: options 0 to 7, not 4 with 1.
HRESULT WQALG_SelectAccessFileKeyAlgorithm(IUnknown* cryptoAccess, uint32_t options, uint32_t* algorithmId,
                                           uint32_t* keySize, uint32_t* keyAlgorithm, uint32_t* ivLength);
// SignatureMechanism 1 -> signature kind 1 (PKCS#1 v1.5), 2 -> 5 (PSS).
HRESULT WQALG_GetSignatureScheme(uint32_t* kind);

// Display names from the message catalogue (set 11) as new counted copies.
HRESULT WQALG_GetAlgorithmName(uint32_t id, WQBstr* name);
HRESULT WQALG_GetHashName(uint32_t hashId, WQBstr* name);
// The catalogue message of each (exposed for the catalogue's own check).
uint32_t WQALG_AlgorithmNameMessage(uint32_t id);
uint32_t WQALG_HashNameMessage(uint32_t hashId);

// ---------------------------------------------------------------------------
// Digests.

// The digest of length bytes in a new malloc block (free with free());
// E_WQ_CRYPTO_MECH_INVALID for a hash id outside 1 to 4.
HRESULT WQACC_HashBuffer(uint32_t hashId, const uint8_t* bytes, uint32_t length, uint8_t** digest,
                         uint32_t* size);
// The id the HashAlgorithm policy holds, checked to be 1 to 4.
HRESULT WQACC_GetPolicyHashId(uint32_t* hashId);
// WQACC_HashBuffer with the HashAlgorithm policy's id, which is handed out.
HRESULT WQACC_HashWithPolicyAlgorithm(const uint8_t* bytes, uint32_t length, uint8_t** digest, uint32_t* size,
                                      uint32_t* hashId);
// The digest of a whole file of any size, read in pieces of fixed size. A
// regular file that changes size while it is read gives E_READ_FAULT; open
// and read failures give the file layer's codes.
HRESULT WQACC_HashFile(uint32_t hashId, const wchar_t* path, uint8_t** digest, uint32_t* size);
// The digests of a whole file by up to four hash ids from one reading of it,
// so every digest is of the same bytes; digests[i] (free with free()) and
// sizes[i] belong to hashIds[i]. On failure nothing is handed out.
HRESULT WQACC_HashFileEach(const uint32_t* hashIds, uint32_t count, const wchar_t* path, uint8_t** digests,
                           uint32_t* sizes);
// The digest of a then b, each without its leading zero bytes, in a new
// counted buffer.
HRESULT WQACC_DigestOfTwoNumbers(uint32_t hashId, const uint8_t* a, uint32_t aLength, const uint8_t* b,
                                 uint32_t bLength, WQBstr* digest);
// The password (with its terminator) as a new UTF-16LE buffer (malloc);
// units counts without the terminator.
HRESULT WQACC_PasswordToUtf16(const WQBstr password, uint16_t** utf16, uint32_t* units);

// The marker text whose digest names the SOS key.
inline constexpr const wchar_t* WQACC_SOS_MARKER = L"VyrSOS!";
// 1 when the crypto access object holds the SOS key, else 0.
int32_t WQACC_IsSosKeyLoaded(IUnknown* cryptoAccess);
