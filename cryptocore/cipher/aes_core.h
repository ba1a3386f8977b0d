// AES key object and the code paths behind the AES descriptors. The key
// object is the same for every path: both schedules are FIPS 197 round keys
// as bytes (the decryption schedule that of the equivalent inverse cipher),
// each round key in the slot that the slot tables give for its round.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/cpu.h"

struct WQCC_AesKey {
  uint8_t keyLength;  // 16, 24 or 32
  uint8_t rounds;     // keyLength / 4 + 6
  uint8_t* enc;       // 16-byte aligned, rounds + 1 slots of 16 bytes
  uint8_t* dec;       // directly after enc, same layout
};

namespace wqcc {

extern const uint8_t kAesEncSlot[15];
extern const uint8_t kAesDecSlot[15];

inline const uint8_t* AesEncRoundKey(const WQCC_AesKey* k, unsigned round) {
  return k->enc + 16u * kAesEncSlot[round];
}
inline const uint8_t* AesDecRoundKey(const WQCC_AesKey* k, unsigned round) {
  return k->dec + 16u * kAesDecSlot[round];
}

// Bytes one key object of this length needs, alignment slack included.
size_t AesKeyObjectSize(unsigned keyLength);
// Lays out a key object in `block` (of AesKeyObjectSize bytes) and schedules
// the key; keyLength must be 16, 24 or 32.
WQCC_AesKey* AesKeyInit(void* block, const uint8_t* key, unsigned keyLength);

// The FIPS 197 forward S-box (also the substitution of other ciphers here).
extern const uint8_t kAesSbox[256];
extern const uint8_t kAesInvSbox[256];

void AesEncryptPortable(const WQCC_AesKey* k, const uint8_t in[16], uint8_t out[16]);
void AesDecryptPortable(const WQCC_AesKey* k, const uint8_t in[16], uint8_t out[16]);

// Multi-block operations of one hardware path. Every function allows
// in == out (exactly the same buffer); partial overlaps are not supported.
struct AesBulk {
  void (*encrypt1)(const WQCC_AesKey* k, const uint8_t* in, uint8_t* out);
  void (*decrypt1)(const WQCC_AesKey* k, const uint8_t* in, uint8_t* out);
  void (*ecbEncrypt)(const WQCC_AesKey* k, const uint8_t* in, uint8_t* out, size_t blocks);
  void (*ecbDecrypt)(const WQCC_AesKey* k, const uint8_t* in, uint8_t* out, size_t blocks);
  // iv holds the chaining block on entry and the last ciphertext block on return.
  void (*cbcEncrypt)(const WQCC_AesKey* k, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks);
  void (*cbcDecrypt)(const WQCC_AesKey* k, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks);
  // tweak holds T on entry and T after the last block (already advanced).
  void (*xtsEncrypt)(const WQCC_AesKey* k, uint8_t tweak[16], const uint8_t* in, uint8_t* out, size_t blocks);
  void (*xtsDecrypt)(const WQCC_AesKey* k, uint8_t tweak[16], const uint8_t* in, uint8_t* out, size_t blocks);
  // Counter mode over the last four bytes of ctr as a big-endian counter
  // modulo 2^32; ctr is advanced by `blocks`.
  void (*ctr32)(const WQCC_AesKey* k, uint8_t ctr[16], const uint8_t* in, uint8_t* out, size_t blocks);
};

extern const AesBulk kAesBulkAesNi;
// The serial AES-NI operations, shared by both hardware tables.
void AesNiEncrypt1(const WQCC_AesKey* k, const uint8_t* in, uint8_t* out);
void AesNiDecrypt1(const WQCC_AesKey* k, const uint8_t* in, uint8_t* out);
void AesNiCbcEncrypt(const WQCC_AesKey* k, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks);
extern const AesBulk kAesBulkVaes;

// The hardware operations of the path in use, or nothing on the portable path.
const AesBulk* AesBulkCurrent();

}  // namespace wqcc
