// A plausibility check of an RSA public key read from a file that carries no
// integrity check of its own: damage to the stored key must not make us wrap
// a content key for a key nobody holds.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

// Smallest and largest modulus sizes, in bits, that a key may have.
inline constexpr uint32_t WQACC_MIN_RSA_BITS = 1024;
inline constexpr uint32_t WQACC_MAX_RSA_BITS = 16384;
// Key sizes are whole multiples of this (1024, 1536, 2048, 3072, 4096 ...).
inline constexpr uint32_t WQACC_RSA_BITS_UNIT = 256;
// Trial division of the modulus by every prime below this bound.
inline constexpr uint32_t WQACC_SMALL_FACTOR_BOUND = 4096;

// S_OK when the big-endian modulus and exponent (leading zero bytes allowed)
// look like a real key: a modulus with its top bit set, of a size in range
// and in whole units, odd, without a prime factor below the bound; an odd
// public exponent of at least 3 and at most 64 bits.
// E_INVALID_DATA otherwise.
HRESULT WQACC_CheckRsaPublicKeyShape(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                                     uint32_t exponentLength);

// The same for a PKCS#1 RSAPublicKey in DER; E_INVALID_DATA also when it
// does not decode.
HRESULT WQACC_CheckRsaPublicKeyDer(WQBstr der);

// The key id of a PKCS#1 RSAPublicKey in DER: MD5 of its modulus bytes
// followed by its exponent bytes, as access ids are made. E_INVALID_DATA
// when it does not decode.
HRESULT WQACC_RsaKeyIdOfDer(WQBstr der, uint8_t id[16]);
