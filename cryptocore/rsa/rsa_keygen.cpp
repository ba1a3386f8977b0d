// RSA key generation: prime search over a 210-wheel with a small-prime gcd
// sieve, a base-2 Fermat test and Miller-Rabin rounds, then the size,
// distance, private-exponent and pairwise checks. Every random byte comes
// from the caller's callback, so a seeded generator makes the pair a
// function of the seed, the size and the exponent.
#include <cstring>

#include "bignum/montgomery.h"
#include "cryptocore/rsa.h"
#include "rsa/rsa_random.h"
#include "foundation/rtc.h"

namespace {

// Gaps between the residues mod 210 that are prime to 210, from 209.
constexpr uint8_t kWheelGaps[48] = {2, 10, 2, 4, 2, 4, 6, 2, 6, 4, 2, 4, 6, 6, 2, 6, 4, 2, 6, 4, 6, 8, 4, 2,
                                    4, 2, 4, 8, 6, 4, 6, 2, 4, 6, 2, 6, 6, 4, 2, 4, 6, 2, 6, 4, 2, 4, 2, 10};

// The product of the 38 primes from 11 to 181.
constexpr uint8_t kSmallPrimeProduct[30] = {0x16, 0x98, 0x6C, 0x5D, 0x7F, 0x4E, 0x5C, 0x8C, 0xE3, 0x81,
                                            0x4D, 0xDF, 0x2A, 0x35, 0x2B, 0x2E, 0x24, 0x6F, 0x8E, 0x7F,
                                            0x8A, 0x11, 0x34, 0x8B, 0x48, 0x50, 0xA4, 0xD4, 0xDE, 0x4F};

constexpr uint32_t kMillerRabinRounds = 10;

// Numbers and byte buffers of one generation: everything is secret and is
// wiped when the scope ends.
class Scope {
 public:
  explicit Scope(const WQCC_Allocator* ctx) : ctx_(ctx) {}
  ~Scope() {
    for (int i = 0; i < numbers_; ++i) {
      WQCC_BnFreeSecret(ctx_, number_[i]);
    }
    for (int i = 0; i < buffers_; ++i) {
      WQCC_WipeAndVerify(buffer_[i], bufferLength_[i]);
      WQCC_Free(ctx_, buffer_[i]);
    }
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  WQCC_BigNum* Number(uint32_t bits) {
    WQCC_BigNum* x = numbers_ < kMax ? WQCC_BnCreate(ctx_, bits) : nullptr;
    if (x != nullptr) {
      number_[numbers_++] = x;
    }
    return x;
  }
  uint8_t* Bytes(uint32_t length) {
    auto* p = buffers_ < kMax ? static_cast<uint8_t*>(WQCC_Alloc(ctx_, length == 0 ? 1 : length)) : nullptr;
    if (p != nullptr) {
      buffer_[buffers_] = p;
      bufferLength_[buffers_++] = length;
    }
    return p;
  }

 private:
  static constexpr int kMax = 24;
  const WQCC_Allocator* ctx_;
  WQCC_BigNum* number_[kMax] = {};
  int numbers_ = 0;
  uint8_t* buffer_[kMax] = {};
  uint32_t bufferLength_[kMax] = {};
  int buffers_ = 0;
};

uint32_t ModSmall(const WQCC_BigNum* x, uint32_t m) {
  uint64_t r = 0;
  for (uint32_t i = x->length; i-- > 0;) {
    r = ((r << 32) | x->words[i]) % m;
  }
  return static_cast<uint32_t>(r);
}

// x (a secret) into exactly length bytes.
WQCC_Status Store(const WQCC_BigNum* x, uint8_t* out, uint32_t length) {
  if (out == nullptr) {
    return WQCC_OK;
  }
  return WQCC_BnStoreBytes(x, out, length);
}

// A random number of `bytes` bytes whose first byte has its top bit set.
WQCC_Status DrawTopBitSet(WQCC_RandomCallback random, void* state, uint8_t* buffer, uint32_t bytes,
                          WQCC_BigNum* out) {
  do {
    WQCC_Status st = random(state, buffer, bytes);
    if (st != WQCC_OK) {
      return st;
    }
  } while ((buffer[0] & 0x80) == 0);
  return WQCC_BnLoadBytes(out, buffer, bytes);
}

}  // namespace

WQCC_Status WQCC_RsaWheelStart(WQCC_BigNum* c, uint32_t* gapIndex) {
  WQRTC_CHECK(c != nullptr && gapIndex != nullptr);
  if (c == nullptr || gapIndex == nullptr) {
    return WQCC_ARG;
  }
  uint32_t rho = ModSmall(c, 210);
  uint32_t residue = 0;
  for (uint32_t i = 1; i <= 48; ++i) {
    residue += kWheelGaps[i - 1];
    if (residue - 1 >= rho) {
      WQCC_Status st = residue - 1 - rho == 0 ? WQCC_OK : WQCC_BnAddWord(c, residue - 1 - rho);
      if (st == WQCC_OK) {
        *gapIndex = i % 48;
      }
      return st;
    }
  }
  return WQCC_ARG;  // not reached: R[48] = 209
}

WQCC_Status WQCC_RsaFermatBase2(const WQCC_Allocator* ctx, const WQCC_BigNum* c, WQCC_BigNum* cMinus1) {
  WQRTC_CHECK(c != nullptr && cMinus1 != nullptr);
  if (c == nullptr || cMinus1 == nullptr) {
    return WQCC_ARG;
  }
  WQCC_Status st = WQCC_BnCopy(cMinus1, c);
  if (st == WQCC_OK) {
    st = WQCC_BnSubWord(cMinus1, 1);
  }
  if (st != WQCC_OK) {
    return st;
  }
  if (WQCC_BnCompareWord(c, 3) <= 0) {
    return WQCC_BnCompareWord(c, 2) >= 0 ? WQCC_OK : WQCC_ARG;  // 2 and 3 are prime
  }
  Scope s(ctx);
  WQCC_BigNum* two = s.Number(32);
  if (two == nullptr) {
    return WQCC_MEM;
  }
  WQCC_BnSetWord(two, 2);
  WQCC_BigNum* y = nullptr;
  st = WQCC_BnModExpAlloc(ctx, two, cMinus1, c, &y);
  if (st != WQCC_OK) {
    return st;
  }
  bool passes = WQCC_BnCompareWord(y, 1) == 0;
  WQCC_BnFreeSecret(ctx, y);
  return passes ? WQCC_OK : WQCC_ARG;
}

WQCC_Status WQCC_RsaMillerRabin(const WQCC_Allocator* ctx, WQCC_RandomCallback random, void* randomState,
                                const WQCC_BigNum* c, const WQCC_BigNum* cMinus1, uint32_t rounds) {
  WQRTC_CHECK(random != nullptr && c != nullptr && cMinus1 != nullptr);
  if (random == nullptr || c == nullptr || cMinus1 == nullptr) {
    return WQCC_ARG;
  }
  uint32_t cBits = WQCC_BnBitLength(c);
  if (cBits <= 1) {
    return WQCC_DATA;
  }
  if ((c->words[0] & 1) == 0) {
    return WQCC_BnCompareWord(c, 2) == 0 ? WQCC_OK : WQCC_ARG;
  }
  if (WQCC_BnCompareWord(c, 3) == 0) {
    return WQCC_OK;  // no base 1 < b < 3 other than 2, which 3 passes
  }
  Scope s(ctx);
  uint32_t bits = 32 * c->length;
  uint32_t drawBytes = (cBits + 7) / 8;
  WQCC_BigNum* r = s.Number(bits);
  WQCC_BigNum* b = s.Number(8 * drawBytes);
  WQCC_BigNum* y = s.Number(bits);
  WQCC_BigNum* two = s.Number(32);
  uint8_t* buffer = s.Bytes(drawBytes);
  wqbn::MontContext* mont = nullptr;
  if (!r || !b || !y || !two || !buffer) {
    return WQCC_MEM;
  }
  WQCC_Status st = wqbn::MontCreate(ctx, c, &mont);
  if (st != WQCC_OK) {
    return st;
  }
  // c - 1 = 2^shift r with r odd
  uint32_t shift = 0;
  while (WQCC_BnTestBit(cMinus1, shift) == 0) {
    ++shift;
  }
  WQCC_BnShiftRight(cMinus1, shift, r);
  WQCC_BnSetWord(two, 2);
  for (uint32_t round = 0; round < rounds && st == WQCC_OK; ++round) {
    do {
      st = random(randomState, buffer, drawBytes);
      if (st == WQCC_OK) {
        st = WQCC_BnLoadBytes(b, buffer, drawBytes);
      }
      if (st == WQCC_OK) {
        st = WQCC_BnModAlloc(ctx, b, c, b);
      }
    } while (st == WQCC_OK && WQCC_BnCompareWord(b, 1) <= 0);
    if (st == WQCC_OK) {
      st = wqbn::MontExp(mont, b, r, y);
    }
    if (st != WQCC_OK || WQCC_BnCompareWord(y, 1) == 0) {
      continue;
    }
    uint32_t squarings = 0;
    while (WQCC_BnCompare(y, cMinus1) != 0) {
      if (squarings + 1 >= shift) {
        st = WQCC_ARG;  // composite
        break;
      }
      st = wqbn::MontExp(mont, y, two, y);
      ++squarings;
      if (st != WQCC_OK) {
        break;
      }
      if (WQCC_BnCompareWord(y, 1) == 0) {
        st = WQCC_ARG;  // composite
        break;
      }
    }
  }
  wqbn::MontFree(mont);
  return st;
}

WQCC_Status WQCC_RsaFindPrime(const WQCC_Allocator* ctx, WQCC_RandomCallback random, void* randomState,
                              WQCC_BigNum* c, const WQCC_BigNum* e, WQCC_BigNum* cMinus1) {
  WQRTC_CHECK(random != nullptr && c != nullptr && e != nullptr && cMinus1 != nullptr);
  if (random == nullptr || c == nullptr || e == nullptr || cMinus1 == nullptr) {
    return WQCC_ARG;
  }
  if (WQCC_BnCompareWord(e, 1) <= 0 || (e->words[0] & 1) == 0) {
    return WQCC_ARG;
  }
  Scope s(ctx);
  WQCC_BigNum* product = s.Number(8 * sizeof(kSmallPrimeProduct));
  WQCC_BigNum* g = s.Number(32 * (c->capacity > e->length ? c->capacity : e->length));
  if (product == nullptr || g == nullptr) {
    return WQCC_MEM;
  }
  WQCC_BnLoadBytes(product, kSmallPrimeProduct, sizeof(kSmallPrimeProduct));
  uint32_t gap = 0;
  WQCC_Status st = WQCC_RsaWheelStart(c, &gap);
  while (st == WQCC_OK) {
    st = WQCC_BnGcd(ctx, product, c, g);
    if (st != WQCC_OK) {
      return st;
    }
    if (WQCC_BnCompareWord(g, 1) == 0) {
      st = WQCC_RsaFermatBase2(ctx, c, cMinus1);
      if (st == WQCC_OK) {
        st = WQCC_RsaMillerRabin(ctx, random, randomState, c, cMinus1, kMillerRabinRounds);
      }
      if (st == WQCC_OK) {
        st = WQCC_BnGcd(ctx, cMinus1, e, g);
        if (st == WQCC_OK && WQCC_BnCompareWord(g, 1) == 0) {
          return WQCC_OK;
        }
      }
      if (st != WQCC_OK && st != WQCC_ARG) {
        return st;
      }
    }
    st = WQCC_BnAddWord(c, kWheelGaps[gap]);
    gap = (gap + 1) % 48;
  }
  return st;
}

namespace {

WQCC_Status ModExpBytes(const WQCC_Allocator* ctx, const uint8_t* in, uint32_t inLength, const uint8_t* exponent,
                        uint32_t exponentLength, const uint8_t* modulus, uint32_t modulusLength, uint8_t* out,
                        uint32_t outLength, bool secret) {
  WQRTC_CHECK(in != nullptr && exponent != nullptr && modulus != nullptr && out != nullptr);
  if (in == nullptr || exponent == nullptr || modulus == nullptr || out == nullptr) {
    return WQCC_ARG;
  }
  WQCC_BigNum* x = WQCC_BnFromBytes(ctx, in, inLength);
  WQCC_BigNum* e = WQCC_BnFromBytes(ctx, exponent, exponentLength);
  WQCC_BigNum* m = WQCC_BnFromBytes(ctx, modulus, modulusLength);
  WQCC_BigNum* y = nullptr;
  WQCC_Status st = WQCC_MEM;
  if (x != nullptr && e != nullptr && m != nullptr) {
    st = secret ? wqbn::ModExpSecretAlloc(ctx, x, e, m, &y) : WQCC_BnModExpAlloc(ctx, x, e, m, &y);
    if (st == WQCC_OK) {
      st = WQCC_BnStoreBytes(y, out, outLength);
    }
  }
  WQCC_BnFreeSecret(ctx, x);
  WQCC_BnFreeSecret(ctx, e);
  WQCC_BnFree(ctx, m);
  WQCC_BnFreeSecret(ctx, y);
  return st;
}

}  // namespace

WQCC_Status WQCC_RsaModExpBytes(const WQCC_Allocator* ctx, const uint8_t* in, uint32_t inLength,
                                const uint8_t* exponent, uint32_t exponentLength, const uint8_t* modulus,
                                uint32_t modulusLength, uint8_t* out, uint32_t outLength) {
  return ModExpBytes(ctx, in, inLength, exponent, exponentLength, modulus, modulusLength, out, outLength, false);
}

WQCC_Status WQCC_RsaGenerateCore(const WQCC_Allocator* ctx, WQCC_RandomCallback random, void* randomState,
                                 uint32_t bits, const uint8_t* publicExponent, uint32_t publicExponentLength,
                                 uint8_t* n, uint32_t nLength, uint8_t* d, uint32_t dLength, uint8_t* p,
                                 uint32_t pLength, uint8_t* q, uint32_t qLength, uint8_t* dp, uint32_t dpLength,
                                 uint8_t* dq, uint32_t dqLength, uint8_t* qinv, uint32_t qinvLength) {
  WQRTC_CHECK(random != nullptr && publicExponent != nullptr && n != nullptr && d != nullptr);
  if (random == nullptr || publicExponent == nullptr || n == nullptr || d == nullptr) {
    return WQCC_ARG;
  }
  if (bits < 32 || bits > 32768 || bits % 16 != 0 || nLength < bits / 8 || dLength < bits / 8) {
    return WQCC_ARG;
  }
  Scope s(ctx);
  const uint32_t k = bits / 8;
  const uint32_t half = bits / 16;  // bytes of each starting value
  WQCC_BigNum* e = s.Number(8 * publicExponentLength);
  if (e == nullptr) {
    return WQCC_MEM;
  }
  WQCC_BnLoadBytes(e, publicExponent, publicExponentLength);
  uint32_t eBits = WQCC_BnBitLength(e);
  if ((eBits > 0 && (e->words[0] & 1) == 0) || eBits < 2 || eBits > bits - 7) {
    return WQCC_ARG;
  }
  const uint32_t halfBits = 8 * half;
  WQCC_BigNum* pp = s.Number(halfBits);
  WQCC_BigNum* qq = s.Number(halfBits);
  WQCC_BigNum* pm1 = s.Number(halfBits);
  WQCC_BigNum* qm1 = s.Number(halfBits);
  WQCC_BigNum* nn = s.Number(bits + 32);
  WQCC_BigNum* phi = s.Number(bits + 32);
  WQCC_BigNum* dd = s.Number(bits + 32);
  WQCC_BigNum* diff = s.Number(halfBits);
  WQCC_BigNum* crt = s.Number(halfBits + 32);
  uint8_t* draw = s.Bytes(half);
  uint8_t* message = s.Bytes(k);
  uint8_t* nBytes = s.Bytes(k);
  uint8_t* dBytes = s.Bytes(k);
  uint8_t* check = s.Bytes(k);
  if (!pp || !qq || !pm1 || !qm1 || !nn || !phi || !dd || !diff || !crt || !draw || !message || !nBytes ||
      !dBytes || !check) {
    return WQCC_MEM;
  }
  WQCC_BigNum* one = s.Number(32);
  if (one == nullptr) {
    return WQCC_MEM;
  }
  WQCC_BnSetWord(one, 1);
  const uint32_t minDistance = bits > 400 ? bits / 2 - 100 : bits / 4;

  while (true) {
    // Starting values whose product has exactly the wanted size.
    WQCC_Status st = DrawTopBitSet(random, randomState, draw, half, pp);
    if (st == WQCC_OK) st = DrawTopBitSet(random, randomState, draw, half, qq);
    if (st == WQCC_OK) st = WQCC_BnMul(pp, qq, nn);
    if (st != WQCC_OK) {
      return st;
    }
    if (WQCC_BnBitLength(nn) != bits) {
      continue;
    }
    st = WQCC_RsaFindPrime(ctx, random, randomState, pp, e, pm1);
    if (st == WQCC_OK) st = WQCC_RsaFindPrime(ctx, random, randomState, qq, e, qm1);
    if (st == WQCC_OK) st = WQCC_BnMul(pp, qq, nn);
    if (st != WQCC_OK) {
      return st;
    }
    if (WQCC_BnBitLength(nn) != bits) {
      continue;
    }
    if (WQCC_BnCompare(pp, qq) < 0) {
      WQCC_BigNum* t = pp;
      pp = qq;
      qq = t;
      t = pm1;
      pm1 = qm1;
      qm1 = t;
    }
    WQCC_BnCopy(diff, pp);
    WQCC_BnSub(diff, qq);
    if (WQCC_BnBitLength(diff) < minDistance) {
      continue;
    }
    // d = e^-1 mod (p - 1)(q - 1)
    st = WQCC_BnMul(pm1, qm1, phi);
    if (st == WQCC_OK) st = WQCC_BnModDiv(ctx, one, e, phi, dd, nullptr);
    if (st != WQCC_OK) {
      return st;
    }
    if (WQCC_BnBitLength(dd) <= bits / 2) {
      continue;
    }
    // Pairwise test: (m^e)^d = m.
    st = random(randomState, message, k);
    if (st != WQCC_OK) {
      return st;
    }
    message[0] &= 0x7F;
    WQCC_BnStoreBytes(nn, nBytes, k);
    WQCC_BnStoreBytes(dd, dBytes, k);
    st = WQCC_RsaModExpBytes(ctx, message, k, publicExponent, publicExponentLength, nBytes, k, check, k);
    if (st == WQCC_OK) st = ModExpBytes(ctx, check, k, dBytes, k, nBytes, k, check, k, true);
    if (st != WQCC_OK) {
      return st;
    }
    if (memcmp(check, message, k) != 0) {
      continue;
    }
    break;
  }
  WQCC_Status st = Store(nn, n, nLength);
  if (st == WQCC_OK) st = Store(dd, d, dLength);
  if (st == WQCC_OK) st = Store(pp, p, pLength);
  if (st == WQCC_OK) st = Store(qq, q, qLength);
  if (st == WQCC_OK && qinv != nullptr) {
    st = WQCC_BnModDiv(ctx, one, qq, pp, crt, nullptr);
    if (st == WQCC_OK) st = Store(crt, qinv, qinvLength);
  }
  if (st == WQCC_OK && dp != nullptr) {
    st = WQCC_BnModAlloc(ctx, dd, pm1, crt);
    if (st == WQCC_OK) st = Store(crt, dp, dpLength);
  }
  if (st == WQCC_OK && dq != nullptr) {
    st = WQCC_BnModAlloc(ctx, dd, qm1, crt);
    if (st == WQCC_OK) st = Store(crt, dq, dqLength);
  }
  return st;
}

// ---- key objects ----------------------------------------------------------------

namespace {

struct GenBuffers {
  const WQCC_Allocator* ctx;
  uint32_t k;
  uint32_t half;
  uint8_t* mem = nullptr;
  uint32_t size = 0;
  uint8_t *n = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
  uint8_t *dp = nullptr, *dq = nullptr, *qinv = nullptr;

  bool Create() {
    size = 2 * k + 5 * half;
    mem = static_cast<uint8_t*>(WQCC_Alloc(ctx, size));
    if (mem == nullptr) {
      return false;
    }
    n = mem;
    d = n + k;
    p = d + k;
    q = p + half;
    dp = q + half;
    dq = dp + half;
    qinv = dq + half;
    return true;
  }
  ~GenBuffers() {
    if (mem != nullptr) {
      WQCC_WipeAndVerify(mem, size);
      WQCC_Free(ctx, mem);
    }
  }
};

// Measures, allocates and writes a blob; the caller wipes and frees it.
template <typename Writer>
WQCC_Status EncodeBlob(const WQCC_Allocator* ctx, Writer write, uint8_t** blob, uint32_t* size) {
  WQCC_Status st = write(nullptr, 0, size);
  if (st != WQCC_OK) {
    return st;
  }
  *blob = static_cast<uint8_t*>(WQCC_Alloc(ctx, *size));
  if (*blob == nullptr) {
    return WQCC_MEM;
  }
  return write(*blob, *size, size);
}

void FreeBlob(const WQCC_Allocator* ctx, uint8_t* blob, uint32_t size) {
  if (blob != nullptr) {
    WQCC_WipeAndVerify(blob, size);
    WQCC_Free(ctx, blob);
  }
}

}  // namespace

WQCC_Status WQCC_RsaGenerate(const WQCC_Allocator* ctx, WQCC_RandomCallback random, void* randomState,
                             const void* parameters, void** publicKey, void** privateKey) {
  WQRTC_CHECK(random != nullptr && parameters != nullptr && publicKey != nullptr && privateKey != nullptr);
  if (random == nullptr || parameters == nullptr || publicKey == nullptr || privateKey == nullptr) {
    return WQCC_ARG;
  }
  const auto* params = static_cast<const WQCC_RsaGenParams*>(parameters);
  uint32_t bits = params->bits;
  const uint8_t* e = params->publicExponent;
  uint32_t eLength = params->publicExponentLength;
  WQRTC_CHECK(e != nullptr);
  if (e == nullptr || eLength == 0 || bits < 32 || bits > 32768 || bits % 16 != 0) {
    return WQCC_ARG;
  }
  GenBuffers b{ctx, (bits + 7) / 8, ((bits + 7) / 8 + 1) / 2};
  if (!b.Create()) {
    return WQCC_MEM;
  }
  WQCC_Status st = WQCC_RsaGenerateCore(ctx, random, randomState, bits, e, eLength, b.n, b.k, b.d, b.k, b.p, b.half,
                                        b.q, b.half, b.dp, b.half, b.dq, b.half, b.qinv, b.half);
  if (st != WQCC_OK) {
    return st;
  }
  uint8_t* pub = nullptr;
  uint8_t* priv = nullptr;
  uint32_t pubSize = 0;
  uint32_t privSize = 0;
  st = EncodeBlob(
      ctx, [&](uint8_t* out, uint32_t length, uint32_t* size) {
        return WQCC_DerWriteRsaPublicKey(b.n, b.k, e, eLength, out, length, size);
      },
      &pub, &pubSize);
  if (st == WQCC_OK) {
    st = EncodeBlob(
        ctx, [&](uint8_t* out, uint32_t length, uint32_t* size) {
          return WQCC_DerWriteRsaPrivateKey(b.n, b.k, b.d, b.k, e, eLength, b.p, b.half, b.q, b.half, b.dp, b.half,
                                            b.dq, b.half, b.qinv, b.half, out, length, size);
        },
        &priv, &privSize);
  }
  WQCC_RsaKey* pubKey = nullptr;
  WQCC_RsaKey* privKey = nullptr;
  if (st == WQCC_OK) {
    st = WQCC_RsaKeyCreateFromBytes(ctx, b.n, b.k, e, eLength, 0, pub, pubSize, &pubKey);
  }
  if (st == WQCC_OK) {
    st = WQCC_RsaKeyCreateFromBytes(ctx, b.n, b.k, b.d, b.k, 1, priv, privSize, &privKey);
  }
  FreeBlob(ctx, pub, pubSize);
  FreeBlob(ctx, priv, privSize);
  if (st != WQCC_OK) {
    WQCC_RsaKeyFree(pubKey);
    WQCC_RsaKeyFree(privKey);
    return st;
  }
  *publicKey = pubKey;
  *privateKey = privKey;
  return WQCC_OK;
}

WQCC_Status WQCC_RsaGenerateLike(const WQCC_Allocator* ctx, WQCC_RandomCallback random, void* randomState,
                                 const void* reserved, const void* templateKey, void** publicKey,
                                 void** privateKey) {
  WQRTC_CHECK(templateKey != nullptr);
  if (templateKey == nullptr) {
    return WQCC_ARG;
  }
  const auto* t = static_cast<const WQCC_RsaKey*>(templateKey);
  WQRTC_CHECK(t->blob != nullptr);
  if (t->blob == nullptr) {
    return WQCC_ARG;
  }
  const uint8_t* e = nullptr;
  uint32_t eLength = 0;
  WQCC_Status st;
  if (t->isPrivate != 0) {
    WQCC_RsaPrivateParts parts;
    st = WQCC_DerReadRsaPrivateKey(t->blob, t->blobLength, &parts);
    e = parts.publicExponent;
    eLength = parts.publicExponentLength;
  } else {
    st = WQCC_DerReadRsaPublicKey(t->blob, t->blobLength, nullptr, nullptr, &e, &eLength);
  }
  if (st != WQCC_OK) {
    return st;
  }
  WQCC_RsaGenParams params{8 * t->k, e, eLength};
  return WQCC_RsaGenerate(ctx, random, randomState, &params, publicKey, privateKey);
}

// ---- seeded generation ----------------------------------------------------------

namespace {

WQCC_Status GeneratorCallback(void* state, uint8_t* out, uint32_t length) {
  WQRTC_CHECK(state != nullptr && out != nullptr);
  if (state == nullptr || out == nullptr) {
    return WQCC_ARG;
  }
  return WQCC_GeneratorGenerate(static_cast<WQCC_Generator*>(state), nullptr, 0, length, out);
}

constexpr uint8_t kPersonalization[8] = {'*', 'R', 'S', 'A', 'G', 'E', 'N', '*'};

}  // namespace

WQCC_Status WQCC_RsaGenerateKeyPair(const WQCC_Allocator* ctx, const uint8_t* seed, uint32_t seedLength,
                                    uint32_t bits, const uint8_t* publicExponent, uint32_t publicExponentLength,
                                    uint8_t* n, uint32_t nLength, uint8_t* d, uint32_t dLength, uint8_t* p,
                                    uint32_t pLength, uint8_t* q, uint32_t qLength, uint8_t* dp, uint32_t dpLength,
                                    uint8_t* dq, uint32_t dqLength, uint8_t* qinv, uint32_t qinvLength) {
  WQRTC_CHECK(seed != nullptr);
  if (seed == nullptr || seedLength < 64) {
    return WQCC_ARG;
  }
  WQCC_Generator* generator = nullptr;
  WQCC_Status st = WQCC_GeneratorCreate(wqrsa::KeyPairGeneratorDesc(), ctx, 0, seed, seedLength, kPersonalization,
                                        sizeof(kPersonalization), &generator);
  if (st != WQCC_OK) {
    return st;
  }
  st = WQCC_RsaGenerateCore(ctx, GeneratorCallback, generator, bits, publicExponent, publicExponentLength, n, nLength,
                            d, dLength, p, pLength, q, qLength, dp, dpLength, dq, dqLength, qinv, qinvLength);
  WQCC_GeneratorFree(generator);
  return st;
}
