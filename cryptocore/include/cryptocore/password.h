// Password keys and password-based derivation. A password enters the core
// once as a key object (type 0x10000000) holding its little-endian UTF-16
// text and a terminating zero unit, and is used by handle afterwards: the
// PKCS#12 derivation hashes it as big-endian UTF-16, PBKDF2 as UTF-8, both
// with the terminator.
//
// Mechanisms: (variant << 16) | hash id (1 MD5, 2 SHA-1, 9 SHA-256,
// 11 SHA-512) with the variants 1 PKCS#12 MAC-key derivation (PBA), 2
// PKCS#12 key and IV derivation (PBE), 3 PBKDF2, 0x41 PKCS#12 integrity MAC.
#pragma once

#include <cstdint>

#include "cryptocore/keys.h"

// units 16-bit units of text (no text when 0); the key's length is
// 2 x units + 2.
HRESULT WQCC_CreatePasswordKey(const uint16_t* text, uint32_t units, WQCC_KeyHandle* password);

// PBA, PBE (the PKCS#12 derivation with diversifier 3 or 1) or PBKDF2.
HRESULT WQCC_DeriveBytesFromPassword(uint32_t mechanism, WQCC_KeyHandle password, const uint8_t* salt,
                                     uint32_t saltLength, uint32_t iterations, uint8_t* out, uint32_t outLength);

// The PKCS#12 integrity MAC: HMAC keyed by the digest-size MAC key the
// PKCS#12 derivation gives with diversifier 3. macLength must be the
// hash's digest size.
HRESULT WQCC_PasswordMac(uint32_t mechanism, WQCC_KeyHandle password, const uint8_t* salt, uint32_t saltLength,
                         uint32_t iterations, const uint8_t* data, uint32_t dataLength, uint8_t* mac,
                         uint32_t macLength);

// A secret key of a single-length type and, with ivLength (the cipher's
// block size), an IV: PBE derives the key with diversifier 1 and the IV
// with diversifier 2; PBKDF2 derives keyLength + ivLength bytes at once.
HRESULT WQCC_DeriveKeyFromPassword(uint32_t mechanism, WQCC_KeyHandle password, const uint8_t* salt,
                                   uint32_t saltLength, uint32_t iterations, uint32_t keyType, uint32_t keyLength,
                                   WQCC_KeyHandle* key, uint8_t* iv, uint32_t ivLength);
