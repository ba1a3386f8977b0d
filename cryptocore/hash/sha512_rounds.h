// SHA-512 round constants and the round, shared by the portable and the
// AVX2 block functions.
#pragma once

#include <cstdint>

#include "hash/hash_internal.h"

namespace wqcc {

alignas(64) inline constexpr uint64_t kSha512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// One round; the caller rotates the roles of the eight working words.
// kw is K[t] + W[t]. Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and this
// round's a ^ b is the next round's b ^ c: ab receives it, bc holds the
// one of the round before. The sum puts S1(e) last, off the longest path.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, kw, ab, bc)                                            \
  do {                                                                                              \
    uint64_t t1 = h + (kw) + (g ^ (e & (f ^ g))) + (Rotr64(e, 14) ^ Rotr64(e, 18) ^ Rotr64(e, 41)); \
    ab = a ^ b;                                                                                     \
    d += t1;                                                                                        \
    h = t1 + (Rotr64(a, 28) ^ Rotr64(a, 34) ^ Rotr64(a, 39)) + (b ^ (ab & bc));                     \
  } while (0)

// Two rounds with their K + W words; m0 and m1 carry the a ^ b values.
#define SHA512_PAIR(A, B, C, D, E, F, G, H, kw0, kw1) \
  SHA512_ROUND(A, B, C, D, E, F, G, H, kw0, m0, m1);  \
  SHA512_ROUND(H, A, B, C, D, E, F, G, kw1, m1, m0)

// Sixteen rounds from t on; w(j) gives W[t + j] (loaded or scheduled).
#define SHA512_SIXTEEN(t, w)                                                                   \
  SHA512_PAIR(a, b, c, d, e, f, g, h, kSha512K[(t) + 0] + w(0), kSha512K[(t) + 1] + w(1));     \
  SHA512_PAIR(g, h, a, b, c, d, e, f, kSha512K[(t) + 2] + w(2), kSha512K[(t) + 3] + w(3));     \
  SHA512_PAIR(e, f, g, h, a, b, c, d, kSha512K[(t) + 4] + w(4), kSha512K[(t) + 5] + w(5));     \
  SHA512_PAIR(c, d, e, f, g, h, a, b, kSha512K[(t) + 6] + w(6), kSha512K[(t) + 7] + w(7));     \
  SHA512_PAIR(a, b, c, d, e, f, g, h, kSha512K[(t) + 8] + w(8), kSha512K[(t) + 9] + w(9));     \
  SHA512_PAIR(g, h, a, b, c, d, e, f, kSha512K[(t) + 10] + w(10), kSha512K[(t) + 11] + w(11)); \
  SHA512_PAIR(e, f, g, h, a, b, c, d, kSha512K[(t) + 12] + w(12), kSha512K[(t) + 13] + w(13)); \
  SHA512_PAIR(c, d, e, f, g, h, a, b, kSha512K[(t) + 14] + w(14), kSha512K[(t) + 15] + w(15))

inline uint64_t Sha512SmallS0(uint64_t x) { return Rotr64(x, 1) ^ Rotr64(x, 8) ^ (x >> 7); }
inline uint64_t Sha512SmallS1(uint64_t x) { return Rotr64(x, 19) ^ Rotr64(x, 61) ^ (x >> 6); }

#define SHA512_LOADED(j) W[j]
#define SHA512_SCHEDULE(j) \
  (W[j] += Sha512SmallS1(W[((j) + 14) & 15]) + W[((j) + 9) & 15] + Sha512SmallS0(W[((j) + 1) & 15]))

}  // namespace wqcc
