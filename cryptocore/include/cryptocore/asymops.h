// RSA key creation, encryption, decryption and key wrapping on key
// handles, and the Diffie-Hellman agreement entries.
//
// RSA mechanisms: (variant << 16) | 7 with the variants 0 raw (encryption
// only), 1 PKCS#1 v1.5, 2 OAEP-SHA-1, 3 OAEP-SHA-512, 4 OAEP-SHA-256 (empty
// label). Diffie-Hellman mechanisms: (0x100 << 16) | 19. k is the RSA key's
// modulus length in bytes.
#pragma once

#include <cstdint>

#include "cryptocore/keys.h"

// An RSA key of the type (0x41000007 public, 0x42000007 private, whose
// exponent is then the private one) from big-endian modulus and exponent.
HRESULT WQCC_CreateRsaKey(uint32_t type, const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                          uint32_t exponentLength, WQCC_KeyHandle* key);
// A secret or password key of the type and length from an RSA-wrapped
// value.
HRESULT WQCC_RsaUnwrapKey(uint32_t mechanism, WQCC_KeyHandle privateKey, const uint8_t* wrapped,
                          uint32_t wrappedLength, uint32_t type, uint32_t keyLength, WQCC_KeyHandle* key);
// The secret or password key's value encrypted under the public key into
// exactly k bytes (outLength must be at least k).
HRESULT WQCC_RsaWrapKey(uint32_t mechanism, WQCC_KeyHandle publicKey, WQCC_KeyHandle key, uint8_t* out,
                        uint32_t outLength);
// k bytes; raw RSA takes exactly k bytes of data below the modulus; v1.5
// takes the caller's block type (0, 1 or 2).
HRESULT WQCC_RsaEncrypt(uint32_t mechanism, WQCC_KeyHandle publicKey, uint32_t blockType, const uint8_t* data,
                        uint32_t dataLength, uint8_t* out, uint32_t outLength);
// *outLength: at least k on entry, the message length on return.
HRESULT WQCC_RsaDecrypt(uint32_t mechanism, WQCC_KeyHandle privateKey, uint32_t blockType, const uint8_t* in,
                        uint32_t inLength, uint8_t* out, uint32_t* outLength);

// The byte length of the key's group (the agreed secret's length).
HRESULT WQCC_DhGetAgreementLength(uint32_t mechanism, const void* reserved, uint32_t reservedLength,
                                  WQCC_KeyHandle key, uint32_t* length);
// A fresh key pair in the peer's group: its public value (exactly the
// group's length) to ephemeral, the agreed secret as a new key of type
// 0x2000000A.
HRESULT WQCC_DhAgreeEphemeral(uint32_t mechanism, const void* reserved, uint32_t reservedLength,
                              WQCC_KeyHandle peerPublicKey, WQCC_KeyHandle* secret, uint8_t* ephemeral,
                              uint32_t ephemeralLength);
// The secret agreed between the own private key and a peer's public value.
HRESULT WQCC_DhAgree(uint32_t mechanism, const void* reserved, uint32_t reservedLength,
                     WQCC_KeyHandle privateKey, const uint8_t* peerValue, uint32_t peerLength,
                     WQCC_KeyHandle* secret);
