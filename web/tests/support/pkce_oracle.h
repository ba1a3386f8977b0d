// The S256 code challenge of a verifier, computed with OpenSSL: what a
// token endpoint checks.
#pragma once

#include <openssl/sha.h>

#include <string>

namespace webtest {

// Packs each three bytes into 24 bits and writes them as four characters of six bits. Missing
// bytes count as zero and their characters are left out, with no "=" padding: the single byte 0xFF
// gives "_w".
inline std::string Base64Url(const unsigned char* bytes, size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t v = static_cast<uint32_t>(bytes[i]) << 16 | (i + 1 < n ? bytes[i + 1] << 8 : 0) |
                       (i + 2 < n ? bytes[i + 2] : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (i + 1 < n) out += kAlphabet[(v >> 6) & 63];
    if (i + 2 < n) out += kAlphabet[v & 63];
  }
  return out;
}

// The 32-byte digest gives 43 characters: ten full groups make 40, the last two bytes three more.
inline std::string S256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return Base64Url(digest, sizeof digest);
}

}  // namespace webtest
