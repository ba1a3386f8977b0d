// Internal pieces of the self tests: their constant vectors and the hook
// through which tests corrupt one expected value.
#pragma once

#include <cstdint>

#include "cryptocore/wqcc.h"

namespace wqcc {

enum class SelfTestGroup { kCipher, kDigest, kHmac, kRsaSignature, kGenerator };

// Flips mask in byte `byte` of the index-th expected value that the group
// compares during a run (counted from 0 over the whole group).
struct SelfTestFault {
  SelfTestGroup group;
  uint32_t index;
  uint32_t byte;
  uint8_t mask;
};
// Test hook; null clears it.
void SetSelfTestFaultForTests(const SelfTestFault* fault);

// The FIPS 180-4 messages and digests, the FIPS 198 HMAC sample and the
// RSA-PSS signature vector.
struct DigestVectors {
  const uint8_t* expected[3];  // 64 bytes each, digest-size bytes compared
};
extern const uint8_t* const kDigestMessages[3];
extern const uint32_t kDigestMessageLengths[3];
extern const DigestVectors kSha1Vectors;
extern const DigestVectors kSha256Vectors;
extern const DigestVectors kSha512Vectors;

struct HmacVector {
  uint32_t hashId;
  const uint8_t* key;
  uint64_t keyLength;
  const uint8_t* data;
  uint64_t dataLength;
  const uint8_t* mac;
  uint64_t macLength;
};
extern const HmacVector kHmacVectors[3];

struct RsaSignatureVector {
  const uint8_t* modulus;  // 256 bytes
  const uint8_t* publicExponent;
  uint32_t publicExponentLength;
  const uint8_t* privateExponent;  // 256 bytes
  const uint8_t* message;
  uint32_t messageLength;
  const uint8_t* salt;
  uint32_t saltLength;
  const uint8_t* signature;  // 256 bytes
};
extern const RsaSignatureVector kRsaSignatureVector;

}  // namespace wqcc
