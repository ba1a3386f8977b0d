// Modes of operation over the cipher descriptors (wqcc.h, cipher.h): ECB,
// CBC, CBC with PKCS#7 padding, CBC-stream, CBC with ciphertext stealing,
// the RC4 stream, key wrap with padding (RFC 5649), XTS and GCM.
//
// All functions are one-shot over whole buffers and return core status
// words: 0 success, 5 a bad argument, 6 bad data, 1 (unwrap) an output
// buffer that is too small, 2 no memory, or the status a block operation
// returned. Arguments are checked before the output is touched; in and out
// may be the same buffer. The ...ById forms look the descriptor up with
// WQCC_GetCipherDescriptor and return 5 when that fails.
#pragma once

#include "cryptocore/wqcc.h"

// ECB and CBC: input a non-zero multiple of the block size, output of the
// same length. CBC encryption of a partial block gives 6, decryption 5.
WQCC_Status WQCC_EcbEncrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                            uint8_t* out, uint32_t outLength);
WQCC_Status WQCC_EcbDecrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                            uint8_t* out, uint32_t outLength);
WQCC_Status WQCC_EcbEncryptById(uint32_t id, void* key, const uint8_t* in, uint32_t inLength, uint8_t* out,
                                uint32_t outLength);
WQCC_Status WQCC_EcbDecryptById(uint32_t id, void* key, const uint8_t* in, uint32_t inLength, uint8_t* out,
                                uint32_t outLength);

#define WQCC_DECLARE_IV_MODE(Name)                                                                         \
  WQCC_Status WQCC_##Name(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,    \
                          const uint8_t* iv, uint32_t ivLength, uint8_t* out, uint32_t outLength);         \
  WQCC_Status WQCC_##Name##ById(uint32_t id, void* key, const uint8_t* in, uint32_t inLength,              \
                                const uint8_t* iv, uint32_t ivLength, uint8_t* out, uint32_t outLength);

WQCC_DECLARE_IV_MODE(CbcEncrypt)
WQCC_DECLARE_IV_MODE(CbcDecrypt)
// CBC-stream: full blocks as CBC, a final partial block XORed with the
// encryption of the last ciphertext block (or of the IV); no padding.
WQCC_DECLARE_IV_MODE(CbcStreamEncrypt)
WQCC_DECLARE_IV_MODE(CbcStreamDecrypt)
// CBC with ciphertext stealing (CS3: the last two blocks always swapped);
// a message shorter than one block is XORed with the encryption of the IV.
WQCC_DECLARE_IV_MODE(CtsEncrypt)
WQCC_DECLARE_IV_MODE(CtsDecrypt)

#undef WQCC_DECLARE_IV_MODE

// CBC with PKCS#7 padding. *outLength holds the capacity on entry (for
// encryption exactly (n / b + 1) x b) and the bytes written on success.
WQCC_Status WQCC_CbcPadEncrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                               const uint8_t* iv, uint32_t ivLength, uint8_t* out, uint32_t* outLength);
WQCC_Status WQCC_CbcPadDecrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                               const uint8_t* iv, uint32_t ivLength, uint8_t* out, uint32_t* outLength);
WQCC_Status WQCC_CbcPadEncryptById(uint32_t id, void* key, const uint8_t* in, uint32_t inLength,
                                   const uint8_t* iv, uint32_t ivLength, uint8_t* out, uint32_t* outLength);
WQCC_Status WQCC_CbcPadDecryptById(uint32_t id, void* key, const uint8_t* in, uint32_t inLength,
                                   const uint8_t* iv, uint32_t ivLength, uint8_t* out, uint32_t* outLength);

// The RC4 stream (only the RC4 descriptor, or id 6, is accepted).
WQCC_Status WQCC_StreamEncrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                               uint8_t* out, uint32_t outLength);
WQCC_Status WQCC_StreamDecrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                               uint8_t* out, uint32_t outLength);
WQCC_Status WQCC_StreamEncryptById(uint32_t id, void* key, const uint8_t* in, uint32_t inLength, uint8_t* out,
                                   uint32_t outLength);
WQCC_Status WQCC_StreamDecryptById(uint32_t id, void* key, const uint8_t* in, uint32_t inLength, uint8_t* out,
                                   uint32_t outLength);

// Key wrap with padding (RFC 5649) over a 16-byte block cipher.
// *outLength: capacity on entry, bytes written on success.
uint32_t WQCC_KwpWrappedLength(uint32_t inLength);  // 0 for 0 or >= 2^32 - 8
WQCC_Status WQCC_KwpWrap(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t inLength,
                         uint8_t* out, uint32_t* outLength);
WQCC_Status WQCC_KwpUnwrap(const WQCC_Allocator* allocator, const WQCC_CipherDesc* desc, void* key,
                           const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength);

// XTS over one data unit of at least 16 bytes; the tweak is the unit number
// in little-endian order, encrypted with the tweak key.
WQCC_Status WQCC_XtsEncrypt(const WQCC_CipherDesc* desc, void* dataKey, void* tweakKey, uint64_t unit,
                            const uint8_t* in, uint8_t* out, uint32_t length);
WQCC_Status WQCC_XtsDecrypt(const WQCC_CipherDesc* desc, void* dataKey, void* tweakKey, uint64_t unit,
                            const uint8_t* in, uint8_t* out, uint32_t length);

// GCM with a 12-byte IV and a 16-byte tag. Decryption checks the tag before
// it writes anything: a mismatch gives 6 and leaves the output untouched.
WQCC_Status WQCC_GcmEncrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t length,
                            const uint8_t* aad, uint32_t aadLength, const uint8_t* iv, uint32_t ivLength,
                            uint8_t* out, uint8_t* tag, uint32_t tagLength);
WQCC_Status WQCC_GcmDecrypt(const WQCC_CipherDesc* desc, void* key, const uint8_t* in, uint32_t length,
                            const uint8_t* tag, uint32_t tagLength, const uint8_t* aad, uint32_t aadLength,
                            const uint8_t* iv, uint32_t ivLength, uint8_t* out);
