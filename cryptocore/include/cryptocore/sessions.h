// Hash, signature and verification sessions, and the one-shot HMAC on a
// key handle. A session is opened, fed any number of times and closed by
// its final operation (whatever its outcome) or by an abort; its number is
// unknown from then on.
//
// Signature mechanisms: (variant << 16) | 7 with the variants 1 PKCS#1 v1.5
// (DigestInfo), 5 PSS with a digest-size salt, 6 PSS without salt; the hash
// is named apart by its id (1 MD5, 2 SHA-1, 9 SHA-256, 11 SHA-512).
#pragma once

#include <cstdint>

#include "cryptocore/keys.h"

typedef uint64_t WQCC_SessionId;

HRESULT WQCC_HashInit(uint32_t hashId, WQCC_SessionId* session);
// A zero length is refused.
HRESULT WQCC_HashUpdate(WQCC_SessionId session, const uint8_t* data, uint32_t length);
// length must be the digest size.
HRESULT WQCC_HashFinal(WQCC_SessionId session, uint8_t* digest, uint32_t length);

HRESULT WQCC_SignInit(uint32_t mechanism, uint32_t hashId, WQCC_KeyHandle privateKey, WQCC_SessionId* session);
HRESULT WQCC_SignUpdate(WQCC_SessionId session, const uint8_t* data, uint32_t length);
// k signature bytes (signatureLength at least k); with a digest buffer of
// the digest size, the digest too.
HRESULT WQCC_SignFinal(WQCC_SessionId session, uint8_t* signature, uint32_t signatureLength, uint8_t* digest,
                       uint32_t digestLength);

HRESULT WQCC_VerifyInit(uint32_t mechanism, uint32_t hashId, WQCC_KeyHandle publicKey, const uint8_t* signature,
                        uint32_t signatureLength, WQCC_SessionId* session);
HRESULT WQCC_VerifyUpdate(WQCC_SessionId session, const uint8_t* data, uint32_t length);
// 0 when the signature verifies, E_WQ_CRYPTO_VERIFY_SIGN_FAILED when not.
HRESULT WQCC_VerifyFinal(WQCC_SessionId session, uint8_t* digest, uint32_t digestLength);

HRESULT WQCC_AbortSession(WQCC_SessionId session);

// HMAC-SHA-1, -SHA-256 or -SHA-512 ((0x40 << 16) | hash id) keyed with a
// secret key's value; out holds the digest size.
HRESULT WQCC_HmacCompute(WQCC_KeyHandle key, uint32_t mechanism, const uint8_t* data, uint32_t length,
                         uint8_t* out);

// The number of session kinds (3).
HRESULT WQCC_GetSessionKindCount(uint32_t* count);
