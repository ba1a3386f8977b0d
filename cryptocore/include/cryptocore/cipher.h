// Block and stream ciphers of the crypto core: AES, DES and triple DES, RC2,
// RC4, SEED, ARIA and MKV128. Generic code reaches them through
// WQCC_GetKeyDescriptor and WQCC_GetCipherDescriptor (wqcc.h); the named
// functions are the descriptors' entries.
//
// Create: status 5 for null key bytes or out pointer, 7 for a key length the
// cipher does not accept, 2 when the allocator returns nothing, else the
// scheduled key object is stored and 0 returned. Free ignores a null object
// and wipes the key material before releasing it. Key length: the stored
// length, 0 for a null object. Check: 0 or 7. Block operations: status 5
// for a null pointer, else 0; in and out may be the same block and the last
// word is ignored.
#pragma once

#include "cryptocore/wqcc.h"

#define WQCC_DECLARE_BLOCK_CIPHER(Name)                                                                   \
  WQCC_Status WQCC_##Name##KeyCreate(const WQCC_Allocator* allocator, const void* parameter,              \
                                     const uint8_t* key, uint32_t length, void** keyObject);              \
  void WQCC_##Name##KeyFree(const WQCC_Allocator* allocator, void* keyObject);                            \
  uint32_t WQCC_##Name##KeyLength(const void* keyObject);                                                 \
  WQCC_Status WQCC_##Name##CheckKeyLength(uint32_t length);                                               \
  uint32_t WQCC_##Name##BlockSize();                                                                      \
  WQCC_Status WQCC_##Name##EncryptBlock(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t word); \
  WQCC_Status WQCC_##Name##DecryptBlock(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t word); \
  extern const WQCC_KeyDesc WQCC_##Name##KeyDescriptor;                                                   \
  extern const WQCC_CipherDesc WQCC_##Name##CipherDescriptor;

// AES (FIPS 197): keys of 16, 24 or 32 bytes.
WQCC_DECLARE_BLOCK_CIPHER(Aes)
// DES: 8-byte keys; triple DES (EDE): 16-byte (K1 K2 K1) and 24-byte keys.
WQCC_DECLARE_BLOCK_CIPHER(Des)
// RC2 (RFC 2268): keys of 1 to 128 bytes. The create parameter, when given,
// points to the u32 effective key bits (1..1024); without it 8 x length.
WQCC_DECLARE_BLOCK_CIPHER(Rc2)
// SEED (RFC 4269): 16-byte keys.
WQCC_DECLARE_BLOCK_CIPHER(Seed)
// ARIA (RFC 5794): keys of 16, 24 or 32 bytes.
WQCC_DECLARE_BLOCK_CIPHER(Aria)
// MKV128, the system's own 128-bit cipher: keys of 16, 24 or 32 bytes.
WQCC_DECLARE_BLOCK_CIPHER(Mkv128)

#undef WQCC_DECLARE_BLOCK_CIPHER

// RC4: keys of 1 to 256 bytes. Encrypt and decrypt are the same operation;
// every call starts the key stream from its beginning and keeps its working
// state on its own stack, so one key object may serve several threads.
WQCC_Status WQCC_Rc4KeyCreate(const WQCC_Allocator* allocator, const void* parameter, const uint8_t* key,
                              uint32_t length, void** keyObject);
void WQCC_Rc4KeyFree(const WQCC_Allocator* allocator, void* keyObject);
uint32_t WQCC_Rc4KeyLength(const void* keyObject);
WQCC_Status WQCC_Rc4CheckKeyLength(uint32_t length);
uint32_t WQCC_Rc4BlockSize();  // 0
WQCC_Status WQCC_Rc4Encrypt(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t count);
WQCC_Status WQCC_Rc4Decrypt(void* keyObject, const uint8_t* in, uint8_t* out, uint32_t count);
extern const WQCC_KeyDesc WQCC_Rc4KeyDescriptor;
extern const WQCC_CipherDesc WQCC_Rc4CipherDescriptor;  // kind 3
