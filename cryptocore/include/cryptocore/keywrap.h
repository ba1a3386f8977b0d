// Key wrapping and unwrapping under symmetric keys, and the key operations
// that take their parameters as an attribute list: asymmetric key creation
// from key material, key-pair generation, generic derivation from a secret
// key, export of asymmetric key blobs and the wrapped-length query.
#pragma once

#include <cstdint>

#include "cryptocore/keys.h"

// Attribute kinds.
enum : uint32_t {
  WQCC_ATTR_SMALL = 1,  // a small number (the PKCS#12 diversifier)
  WQCC_ATTR_VALUE = 2,  // counts, sizes and algorithm ids
  WQCC_ATTR_BYTES = 3,  // a byte string
};

// Attribute ids.
enum : uint32_t {
  WQCC_ATTR_RSA_BITS = 1,             // value
  WQCC_ATTR_RSA_PUBLIC_EXPONENT = 2,  // bytes, big-endian
  WQCC_ATTR_MODULUS = 3,              // bytes, big-endian
  WQCC_ATTR_EXPONENT = 4,             // bytes, big-endian (public or private)
  WQCC_ATTR_RSA_PUBLIC_BLOB = 5,      // bytes
  WQCC_ATTR_RSA_PRIVATE_BLOB = 6,     // bytes
  WQCC_ATTR_DH_GROUP = 7,             // value, 15 to 18
  WQCC_ATTR_DH_PUBLIC_BLOB = 8,       // bytes
  WQCC_ATTR_DH_PRIVATE_BLOB = 9,      // bytes
  WQCC_ATTR_IV = 10,                  // bytes
  WQCC_ATTR_PBKDF2_HASH = 11,         // value
  WQCC_ATTR_PBKDF2_SALT = 12,         // bytes, optional
  WQCC_ATTR_PBKDF2_ITERATIONS = 13,   // value
  WQCC_ATTR_PKCS12_HASH = 14,         // value
  WQCC_ATTR_PKCS12_SALT = 15,         // bytes, optional
  WQCC_ATTR_PKCS12_ITERATIONS = 16,   // value
  WQCC_ATTR_PKCS12_DIVERSIFIER = 17,  // small
  WQCC_ATTR_HKDF_HASH = 18,           // value
  WQCC_ATTR_HKDF_SALT = 19,           // bytes, optional
  WQCC_ATTR_HKDF_INFO = 20,           // bytes, optional
};

struct WQCC_Attribute {
  uint32_t id;
  uint32_t kind;
  uint32_t value;        // kinds 1 and 2
  const uint8_t* bytes;  // kind 3
  uint32_t length;       // kind 3
};

// The first attribute with the id and the kind, else E_NOTFOUND.
HRESULT WQCC_AttrFindKind1(const WQCC_Attribute* attributes, uint32_t count, uint32_t id, uint32_t* value);
HRESULT WQCC_AttrFindKind2(const WQCC_Attribute* attributes, uint32_t count, uint32_t id, uint32_t* value);
HRESULT WQCC_AttrFindBytes(const WQCC_Attribute* attributes, uint32_t count, uint32_t id, const uint8_t** bytes,
                           uint32_t* length);

// Encrypts the key's value (or an asymmetric key's blob) under the
// wrapping key with ECB, CBC, CBC with padding, key wrap with padding
// (RFC 5649), CBC-stream, the RC4 stream or CTS. *outLength: capacity in,
// the wrapped length out.
HRESULT WQCC_WrapKey(uint32_t mechanism, WQCC_KeyHandle wrappingKey, WQCC_KeyHandle key, uint32_t generateIv,
                     uint8_t* iv, uint32_t ivLength, uint8_t* out, uint32_t* outLength);
// A key of the type from wrapped bytes; keyLength 0 takes any length.
// Asymmetric types take a wrapped private-key blob.
HRESULT WQCC_UnwrapKey(uint32_t mechanism, WQCC_KeyHandle wrappingKey, const uint8_t* wrapped,
                       uint32_t wrappedLength, const uint8_t* iv, uint32_t ivLength, uint32_t type,
                       uint32_t keyLength, WQCC_KeyHandle* key);

// An RSA or DH key of a public (0x41...) or private (0x42...) type from a
// blob attribute or, for RSA, from modulus and exponent.
HRESULT WQCC_ImportAsymKey(uint32_t type, const WQCC_Attribute* attributes, uint32_t count, WQCC_KeyHandle* key);
// A new RSA (7) or DH (19) key pair.
HRESULT WQCC_GenerateKeyPair(uint32_t algorithm, const WQCC_Attribute* attributes, uint32_t count,
                             WQCC_KeyHandle* publicKey, WQCC_KeyHandle* privateKey);
// A secret key derived from a base key of type 0x2000000A by the KDF that
// the mechanism (0x200 << 16 | KDF id) names.
HRESULT WQCC_DeriveKey(uint32_t mechanism, WQCC_KeyHandle baseKey, const WQCC_Attribute* attributes,
                       uint32_t count, uint32_t type, WQCC_KeyHandle* key, uint32_t keyLength);
HRESULT WQCC_GetExportLength(WQCC_KeyHandle key, const WQCC_Attribute* attributes, uint32_t count,
                             uint32_t* length);
HRESULT WQCC_ExportAsymKey(WQCC_KeyHandle key, const WQCC_Attribute* attributes, uint32_t count, uint8_t* out,
                           uint32_t* outLength);
HRESULT WQCC_GetWrappedLength(uint32_t mechanism, WQCC_KeyHandle key, uint32_t* length);

// The random callback handed to asymmetric generation: draws from the
// random-operations table; status 5 without a buffer, 6 when the draw fails
// or no table is set. (Named apart from the callback type of wqcc.h.)
WQCC_Status WQCC_ApiRandomCallback(void* context, uint8_t* buffer, uint32_t length);
