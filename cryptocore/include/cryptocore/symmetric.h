// Symmetric operations on key handles: block-size and output-length
// queries, one-shot encryption and decryption by mechanism, GCM, the two
// data-unit families used for container content, and random key
// generation. Results are result codes (keys.h).
//
// Output lengths: encryption takes exactly WQCC_GetOutputLength bytes of
// room (decryption exactly the input length); the in/out length receives
// the bytes written. The IV-taking CBC family (variant bit 0x08) needs an
// IV of exactly one block, every other variant none.
#pragma once

#include <cstdint>

#include "cryptocore/keys.h"

// Block size of the mechanism's cipher; 0 when unknown or a stream cipher.
uint32_t WQCC_GetBlockSize(uint32_t mechanism);
// Output length of a one-shot encryption; 0 when not applicable.
uint32_t WQCC_GetOutputLength(uint32_t mechanism, uint32_t inputLength);

// With generateIv the IV buffer is filled with random bytes first.
HRESULT WQCC_Encrypt(uint32_t mechanism, WQCC_KeyHandle key, uint32_t generateIv, uint8_t* iv, uint32_t ivLength,
                     const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength);
HRESULT WQCC_Decrypt(uint32_t mechanism, WQCC_KeyHandle key, const uint8_t* iv, uint32_t ivLength,
                     const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength);

// GCM: an IV buffer of at least 12 bytes of which the first 12 are used; a
// 16-byte tag. A tag that does not match leaves the output untouched.
HRESULT WQCC_EncryptGcm(uint32_t mechanism, WQCC_KeyHandle key, uint32_t generateIv, uint8_t* iv,
                        uint32_t ivLength, const uint8_t* in, uint32_t inLength, const uint8_t* aad,
                        uint32_t aadLength, uint8_t* out, uint32_t* outLength, uint8_t* tag, uint32_t tagLength);
HRESULT WQCC_DecryptGcm(uint32_t mechanism, WQCC_KeyHandle key, const uint8_t* iv, uint32_t ivLength,
                        const uint8_t* in, uint32_t inLength, const uint8_t* aad, uint32_t aadLength,
                        const uint8_t* tag, uint32_t tagLength, uint8_t* out, uint32_t* outLength);

// Data units: the buffer is cut into units of unitSize bytes numbered from
// firstUnit. XTS takes a double-length key and the unit number as tweak;
// CBC, CBC-stream and CTS take as IV of unit u E_K(base IV with its first
// eight bytes XOR u little-endian). outLength must equal inLength.
HRESULT WQCC_EncryptDataUnits(uint32_t mechanism, WQCC_KeyHandle key, uint64_t firstUnit, uint32_t unitSize,
                              const uint8_t* iv, uint32_t ivLength, const uint8_t* in, uint32_t inLength,
                              uint8_t* out, uint32_t outLength);
HRESULT WQCC_DecryptDataUnits(uint32_t mechanism, WQCC_KeyHandle key, uint64_t firstUnit, uint32_t unitSize,
                              const uint8_t* iv, uint32_t ivLength, const uint8_t* in, uint32_t inLength,
                              uint8_t* out, uint32_t outLength);

// Data units with encrypted per-unit IVs (CBC, CBC-stream, CTS, and CTS
// with a short tail merged into the last full unit); the output receives
// exactly inLength bytes. The extra data keys the stream used when all data
// is shorter than one block.
HRESULT WQCC_EncryptDataUnitsEiv(uint32_t mechanism, WQCC_KeyHandle key, uint64_t firstUnit, uint32_t unitSize,
                                 const uint8_t* iv, uint32_t ivLength, const uint8_t* extra, uint32_t extraLength,
                                 const uint8_t* in, uint32_t inLength, uint8_t* out);
HRESULT WQCC_DecryptDataUnitsEiv(uint32_t mechanism, WQCC_KeyHandle key, uint64_t firstUnit, uint32_t unitSize,
                                 const uint8_t* iv, uint32_t ivLength, const uint8_t* extra, uint32_t extraLength,
                                 const uint8_t* in, uint32_t inLength, uint8_t* out);

// A random secret key; with an IV buffer, ivLength random IV bytes (drawn
// before the key); with a key-copy buffer (room for keyLength bytes), a
// copy of the key. The flag is not read. E_WQCC_NO_GENERATOR while no
// random layer runs.
HRESULT WQCC_GenerateKeyEx(uint32_t type, uint32_t keyLength, uint32_t flag, WQCC_KeyHandle* key, uint8_t* iv,
                           uint32_t ivLength, uint8_t* keyCopy);
