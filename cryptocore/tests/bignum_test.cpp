// Multi-precision integers: the documented edge cases, then every operation
// against GMP on random operands of random sizes.
#include <gmp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bignum/montgomery.h"
#include "bignum/montgomery_ifma.h"
#include "bignum/montgomery_kernels.h"
#include "cryptocore/bignum.h"

namespace bignum_test {

namespace {

struct BnDeleter {
  void operator()(WQCC_BigNum* x) const { WQCC_BnFree(nullptr, x); }
};
using Bn = std::unique_ptr<WQCC_BigNum, BnDeleter>;

Bn Make(uint32_t bits) { return Bn(WQCC_BnCreate(nullptr, bits)); }

// A number of the given capacity holding the hex value.
Bn FromHex(const std::string& hex, uint32_t capBits = 0) {
  std::vector<uint8_t> bytes;
  std::string h = hex.size() % 2 ? "0" + hex : hex;
  for (size_t i = 0; i < h.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  }
  Bn x = Make(capBits != 0 ? capBits : static_cast<uint32_t>(bytes.size() * 8 + 32));
  EXPECT_EQ(WQCC_OK, WQCC_BnLoadBytes(x.get(), bytes.data(), static_cast<uint32_t>(bytes.size())));
  return x;
}

Bn Word(uint32_t w, uint32_t capBits = 64) {
  Bn x = Make(capBits);
  WQCC_BnSetWord(x.get(), w);
  return x;
}

// ---- GMP bridge ---------------------------------------------------------------

struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
};

void ToMpz(const WQCC_BigNum* x, mpz_t out) { mpz_import(out, x->length, -1, sizeof(uint32_t), 0, 0, x->words); }

// Checks normalisation and the value.
::testing::AssertionResult SameValue(const WQCC_BigNum* x, const mpz_t expected) {
  if (x->length > x->capacity) {
    return ::testing::AssertionFailure() << "length above capacity";
  }
  if (x->length > 0 && x->words[x->length - 1] == 0) {
    return ::testing::AssertionFailure() << "not normalised";
  }
  Mpz got;
  ToMpz(x, got.v);
  if (mpz_cmp(got.v, expected) != 0) {
    char* g = mpz_get_str(nullptr, 16, got.v);
    char* e = mpz_get_str(nullptr, 16, expected);
    auto failure = ::testing::AssertionFailure() << "got " << g << "\nwant " << e;
    free(g);
    free(e);
    return failure;
  }
  return ::testing::AssertionSuccess();
}

// Random operands with the shapes that break carry and estimate logic:
// uniform words, all-ones runs, sparse words and a top word of 1.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  uint32_t WordOf(int shape) {
    switch (shape) {
      case 1:
        return Below(4) == 0 ? 0xFFFFFFFEu : 0xFFFFFFFFu;
      case 2:
        return Below(3) == 0 ? static_cast<uint32_t>(rng_()) : 0;
      default:
        return static_cast<uint32_t>(rng_());
    }
  }
  // A number of exactly `words` significant words (0 gives zero).
  Bn Number(uint32_t words, uint32_t spareWords = 0) {
    Bn x = Make(32 * (words + spareWords));
    int shape = static_cast<int>(Below(4));
    for (uint32_t i = 0; i < words; ++i) {
      x->words[i] = WordOf(shape);
    }
    if (words > 0) {
      uint32_t top = WordOf(shape);
      if (Below(5) == 0) {
        top = 1;
      }
      x->words[words - 1] = top == 0 ? 1 : top;
    }
    x->length = words;
    return x;
  }
  uint32_t Size(uint32_t maxWords) {
    // Mostly small sizes, sometimes large ones.
    return Below(4) == 0 ? Below(maxWords + 1) : Below(12);
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// ---- documented edge cases --------------------------------------------------------

TEST(BigNumEdges, LoadAndStoreBytes) {
  Bn x = Make(64);
  const uint8_t none[1] = {0};
  EXPECT_EQ(WQCC_OK, WQCC_BnLoadBytes(x.get(), none, 0));
  EXPECT_EQ(0u, x->length);
  const uint8_t zeros[5] = {0, 0, 0, 0, 0};
  EXPECT_EQ(WQCC_OK, WQCC_BnLoadBytes(x.get(), zeros, 5));
  EXPECT_EQ(0u, x->length);
  const uint8_t one[3] = {0, 0, 1};
  EXPECT_EQ(WQCC_OK, WQCC_BnLoadBytes(x.get(), one, 3));
  ASSERT_EQ(1u, x->length);
  EXPECT_EQ(1u, x->words[0]);
  // Five significant bytes need two words: the top word takes one byte.
  const uint8_t five[6] = {0, 0x12, 0x34, 0x56, 0x78, 0x9A};
  EXPECT_EQ(WQCC_OK, WQCC_BnLoadBytes(x.get(), five, 6));
  ASSERT_EQ(2u, x->length);
  EXPECT_EQ(0x3456789Au, x->words[0]);
  EXPECT_EQ(0x12u, x->words[1]);
  Bn small = Make(32);
  EXPECT_EQ(WQCC_OVER, WQCC_BnLoadBytes(small.get(), five, 6));

  uint8_t out[4] = {9, 9, 9, 9};
  Bn zero = Make(32);
  WQCC_BnSetZero(zero.get());
  EXPECT_EQ(WQCC_OK, WQCC_BnStoreBytes(zero.get(), out, 4));
  EXPECT_EQ(0, memcmp(out, "\0\0\0\0", 4));
  Bn big = FromHex("010000");
  uint8_t two[2] = {7, 7};
  EXPECT_EQ(WQCC_OVER, WQCC_BnStoreBytes(big.get(), two, 2));
  EXPECT_EQ(7, two[0]);  // untouched on failure
  uint8_t padded[6];
  EXPECT_EQ(WQCC_OK, WQCC_BnStoreBytes(x.get(), padded, 6));
  EXPECT_EQ(0, memcmp(padded, five, 6));

  Bn from(WQCC_BnFromBytes(nullptr, five, 6));
  ASSERT_TRUE(from);
  EXPECT_EQ(2u, from->capacity);
  EXPECT_EQ(2u, from->length);
}

TEST(BigNumEdges, CompareQueriesAndWords) {
  Bn a = FromHex("0100000000");  // two words
  Bn b = FromHex("FFFFFFFF");
  EXPECT_EQ(1, WQCC_BnCompare(a.get(), b.get()));
  EXPECT_EQ(-1, WQCC_BnCompare(b.get(), a.get()));
  EXPECT_EQ(0, WQCC_BnCompare(a.get(), a.get()));
  EXPECT_EQ(1, WQCC_BnCompareWord(a.get(), 0xFFFFFFFF));
  EXPECT_EQ(0, WQCC_BnCompareWord(b.get(), 0xFFFFFFFF));
  EXPECT_EQ(33u, WQCC_BnBitLength(a.get()));
  EXPECT_EQ(64u, WQCC_BnUsedBits(a.get()));
  EXPECT_EQ(1, WQCC_BnTestBit(a.get(), 32));
  EXPECT_EQ(0, WQCC_BnTestBit(a.get(), 31));
  EXPECT_EQ(0, WQCC_BnTestBit(a.get(), 5000));
  uint32_t w = 7;
  EXPECT_EQ(WQCC_OVER, WQCC_BnGetWord(a.get(), &w));
  EXPECT_EQ(WQCC_OK, WQCC_BnGetWord(b.get(), &w));
  EXPECT_EQ(0xFFFFFFFFu, w);
  Bn empty = Make(0);
  EXPECT_EQ(WQCC_OVER, WQCC_BnSetWord(empty.get(), 5));
  EXPECT_EQ(0u, WQCC_BnCapacityBits(empty.get()));

  Bn dst = Make(32);
  EXPECT_EQ(WQCC_OVER, WQCC_BnCopy(dst.get(), a.get()));
  EXPECT_EQ(WQCC_OK, WQCC_BnCopy(dst.get(), b.get()));
}

TEST(BigNumEdges, SmallWordArithmetic) {
  Bn x = FromHex("0100000000");
  EXPECT_EQ(WQCC_OK, WQCC_BnSubWord(x.get(), 1));
  ASSERT_EQ(1u, x->length);
  EXPECT_EQ(0xFFFFFFFFu, x->words[0]);
  EXPECT_EQ(WQCC_ARG, WQCC_BnSubWord(x.get(), 0x10000));
  EXPECT_EQ(WQCC_ARG, WQCC_BnAddWord(x.get(), 0x10000));
  Bn small = Word(3);
  EXPECT_EQ(WQCC_OVER, WQCC_BnSubWord(small.get(), 4));
  EXPECT_EQ(3u, small->words[0]);
  // A carry that needs a word beyond the capacity is refused, x unchanged.
  Bn full = FromHex("FFFFFFFF", 32);
  EXPECT_EQ(WQCC_OVER, WQCC_BnAddWord(full.get(), 1));
  EXPECT_EQ(0xFFFFFFFFu, full->words[0]);
  EXPECT_EQ(WQCC_OVER, WQCC_BnShiftLeft1(full.get(), 0));
  Bn zero = Make(32);
  EXPECT_EQ(WQCC_OK, WQCC_BnShiftLeft1(zero.get(), 1));
  EXPECT_EQ(1u, zero->length);
  EXPECT_EQ(WQCC_OK, WQCC_BnAddWord(zero.get(), 0xFFFF));
  EXPECT_EQ(0x10000u, zero->words[0]);
}

TEST(BigNumEdges, SquareLengthFollowsTopWord) {
  Bn a = FromHex("FFFF" "FFFFFFFF");  // top word 0xFFFF, n = 2
  Bn r3 = Make(96);
  EXPECT_EQ(WQCC_OK, WQCC_BnSquare(a.get(), r3.get()));
  EXPECT_EQ(3u, r3->length);
  Bn b = FromHex("10000" "00000000");  // top word 0x10000
  EXPECT_EQ(WQCC_OVER, WQCC_BnSquare(b.get(), r3.get()));
  Bn r4 = Make(128);
  EXPECT_EQ(WQCC_OK, WQCC_BnSquare(b.get(), r4.get()));
  EXPECT_EQ(4u, r4->length);
}

TEST(BigNumEdges, MultiplyCapacity) {
  Bn a = FromHex("FFFFFFFF" "FFFFFFFF");
  Bn r = Make(96);  // la + lb - 1 words, but the product needs 4
  EXPECT_EQ(WQCC_OVER, WQCC_BnMul(a.get(), a.get(), r.get()));
  Bn b = FromHex("1" "00000001");
  Bn c = FromHex("1" "00000000");
  EXPECT_EQ(WQCC_OK, WQCC_BnMul(b.get(), c.get(), r.get()));  // 2^64 + 2^32: 3 words
  EXPECT_EQ(3u, r->length);
  Bn zero = Make(32);
  EXPECT_EQ(WQCC_OK, WQCC_BnMul(zero.get(), a.get(), r.get()));
  EXPECT_EQ(0u, r->length);
}

TEST(BigNumEdges, Division) {
  std::vector<uint32_t> scratch(16);
  Bn a = Word(5);
  Bn d = Word(9);
  Bn q = Word(77);
  Bn r = Make(64);
  EXPECT_EQ(WQCC_OK, WQCC_BnDivMod(a.get(), d.get(), scratch.data(), q.get(), r.get()));
  EXPECT_EQ(0u, q->length);
  EXPECT_EQ(0, WQCC_BnCompare(r.get(), a.get()));
  Bn zero = Make(32);
  EXPECT_EQ(WQCC_DIV0, WQCC_BnDivMod(a.get(), zero.get(), scratch.data(), q.get(), r.get()));
  // One-word divisor, quotient digits 1 and 2.
  Bn digits = FromHex("80000001" "00000005");  // 0x80000000 * (2^32 + 2) + 5
  Bn div = Word(0x80000000);
  EXPECT_EQ(WQCC_OK, WQCC_BnDivMod(digits.get(), div.get(), scratch.data(), q.get(), r.get()));
  ASSERT_EQ(2u, q->length);
  EXPECT_EQ(1u, q->words[1]);
  EXPECT_EQ(2u, q->words[0]);
  EXPECT_EQ(5u, r->words[0]);
  Bn a2 = FromHex("FFFFFFFF");
  Bn d2 = Word(0x7FFFFFFF);
  EXPECT_EQ(WQCC_OK, WQCC_BnDivMod(a2.get(), d2.get(), scratch.data(), q.get(), r.get()));
  EXPECT_EQ(2u, q->words[0]);
  EXPECT_EQ(1u, r->words[0]);
  // A quotient that needs more words than q has is refused.
  Bn bigA = FromHex("123456789ABCDEF0123456789");
  Bn tiny = Make(32);
  EXPECT_EQ(WQCC_OVER, WQCC_BnDivMod(bigA.get(), Word(3).get(), scratch.data(), tiny.get(), nullptr));
  // r may be a.
  Mpz want;
  mpz_set_str(want.v, "123456789ABCDEF0123456789", 16);
  mpz_mod_ui(want.v, want.v, 1000);
  EXPECT_EQ(WQCC_OK, WQCC_BnDivMod(bigA.get(), Word(1000).get(), scratch.data(), nullptr, bigA.get()));
  EXPECT_TRUE(SameValue(bigA.get(), want.v));
}

TEST(BigNumEdges, GcdAndModDiv) {
  Bn g = Make(64);
  EXPECT_EQ(WQCC_OK, WQCC_BnGcd(nullptr, Word(12).get(), Word(18).get(), g.get()));
  EXPECT_EQ(0, WQCC_BnCompareWord(g.get(), 6));
  EXPECT_EQ(WQCC_OK, WQCC_BnGcd(nullptr, Word(35).get(), Word(64).get(), g.get()));
  EXPECT_EQ(0, WQCC_BnCompareWord(g.get(), 1));
  EXPECT_EQ(WQCC_ARG, WQCC_BnGcd(nullptr, Make(32).get(), Word(64).get(), g.get()));

  Bn r = Make(64);
  Bn k = Make(64);
  EXPECT_EQ(WQCC_OK, WQCC_BnModDiv(nullptr, Word(1).get(), Word(3).get(), Word(7).get(), r.get(), k.get()));
  EXPECT_EQ(0, WQCC_BnCompareWord(r.get(), 5));
  EXPECT_EQ(0, WQCC_BnCompareWord(k.get(), 2));
  EXPECT_EQ(WQCC_DIV0, WQCC_BnModDiv(nullptr, Word(2).get(), Make(32).get(), Word(7).get(), r.get(), nullptr));
  EXPECT_EQ(WQCC_NODIV, WQCC_BnModDiv(nullptr, Word(1).get(), Word(4).get(), Word(8).get(), r.get(), nullptr));
  EXPECT_EQ(WQCC_ARG, WQCC_BnModDiv(nullptr, Word(7).get(), Word(3).get(), Word(7).get(), r.get(), nullptr));
  EXPECT_EQ(WQCC_OK, WQCC_BnModDiv(nullptr, Make(32).get(), Word(3).get(), Word(7).get(), r.get(), k.get()));
  EXPECT_EQ(0u, r->length);
  EXPECT_EQ(0u, k->length);
}

TEST(BigNumEdges, ModExpArguments) {
  Bn m = Word(1000003);
  Bn r = Make(64);
  WQCC_BigNum* out = nullptr;
  EXPECT_EQ(WQCC_ARG, WQCC_BnModExpAlloc(nullptr, Word(5).get(), Make(32).get(), m.get(), &out));
  EXPECT_EQ(WQCC_ARG, WQCC_BnModExpAlloc(nullptr, Word(1000003).get(), Word(3).get(), m.get(), &out));
  EXPECT_EQ(nullptr, out);
  // A 66-bit exponent (the window) agrees with square-and-multiply of its parts.
  Bn e66 = FromHex("2" "00000000" "00000003");  // 2^65 + 3
  ASSERT_EQ(WQCC_OK, WQCC_BnModExpAlloc(nullptr, Word(12345).get(), e66.get(), m.get(), &out));
  Bn got(out);
  Mpz b, e, mm, want;
  mpz_set_ui(b.v, 12345);
  mpz_set_ui(mm.v, 1000003);
  mpz_ui_pow_ui(e.v, 2, 65);
  mpz_add_ui(e.v, e.v, 3);
  mpz_powm(want.v, b.v, e.v, mm.v);
  EXPECT_TRUE(SameValue(got.get(), want.v));
  // Modulus 1 gives zero.
  EXPECT_EQ(WQCC_OK, WQCC_BnModExp(nullptr, Make(32).get(), Word(3).get(), Word(1).get(), nullptr, nullptr, r.get()));
  EXPECT_EQ(0u, r->length);
}

// ---- differential tests against GMP ----------------------------------------------

constexpr int kRounds = 400;

TEST(BigNumVsGmp, BytesShiftsAndCompare) {
  Gen gen(0x5EED0001);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Bn a = gen.Number(gen.Size(40), gen.Below(3));
    Bn b = gen.Number(gen.Size(40));
    Mpz ma, mb, want;
    ToMpz(a.get(), ma.v);
    ToMpz(b.get(), mb.v);

    int cmp = mpz_cmp(ma.v, mb.v);
    EXPECT_EQ(cmp < 0 ? -1 : (cmp > 0 ? 1 : 0), WQCC_BnCompare(a.get(), b.get()));
    EXPECT_EQ(mpz_sizeinbase(ma.v, 2) * (mpz_sgn(ma.v) != 0), WQCC_BnBitLength(a.get()));

    // Bytes round trip with extra leading zeros.
    uint32_t nbytes = (WQCC_BnBitLength(a.get()) + 7) / 8 + gen.Below(5);
    std::vector<uint8_t> bytes(nbytes + 1);
    ASSERT_EQ(WQCC_OK, WQCC_BnStoreBytes(a.get(), bytes.data(), nbytes));
    Bn back(WQCC_BnFromBytes(nullptr, bytes.data(), nbytes));
    EXPECT_TRUE(SameValue(back.get(), ma.v));
    if (nbytes > 0 && WQCC_BnBitLength(a.get()) > 0) {
      uint32_t need = (WQCC_BnBitLength(a.get()) + 7) / 8;
      EXPECT_EQ(WQCC_OVER, WQCC_BnStoreBytes(a.get(), bytes.data(), need - 1));
    }

    uint32_t n = gen.Below(100);
    Bn left = Make(32 * (a->length + n / 32 + 1));
    ASSERT_EQ(WQCC_OK, WQCC_BnShiftLeft(a.get(), n, left.get()));
    mpz_mul_2exp(want.v, ma.v, n);
    EXPECT_TRUE(SameValue(left.get(), want.v));
    // In place, then back.
    ASSERT_EQ(WQCC_OK, WQCC_BnShiftRight(left.get(), n, left.get()));
    EXPECT_TRUE(SameValue(left.get(), ma.v));
    Bn right = Make(32 * a->length);
    ASSERT_EQ(WQCC_OK, WQCC_BnShiftRight(a.get(), n, right.get()));
    mpz_fdiv_q_2exp(want.v, ma.v, n);
    EXPECT_TRUE(SameValue(right.get(), want.v));
    if (mpz_sgn(ma.v) != 0) {
      Bn tight = Make(32 * a->length);
      uint32_t needBits = WQCC_BnBitLength(a.get()) + n;
      EXPECT_EQ((needBits + 31) / 32 > a->length ? WQCC_OVER : WQCC_OK,
                WQCC_BnShiftLeft(a.get(), n, tight.get()));
    }
    Bn dup;
    WQCC_BigNum* d = nullptr;
    ASSERT_EQ(WQCC_OK, WQCC_BnDuplicate(nullptr, a.get(), &d));
    dup.reset(d);
    EXPECT_EQ(a->capacity, dup->capacity);
    EXPECT_TRUE(SameValue(dup.get(), ma.v));
    Bn s1 = Make(32 * (a->length + 1));
    WQCC_BnCopy(s1.get(), a.get());
    uint32_t bit = gen.Below(2);
    ASSERT_EQ(WQCC_OK, WQCC_BnShiftLeft1(s1.get(), bit));
    mpz_mul_2exp(want.v, ma.v, 1);
    mpz_add_ui(want.v, want.v, bit);
    EXPECT_TRUE(SameValue(s1.get(), want.v));
  }
}

TEST(BigNumVsGmp, AddSubAndSmallWords) {
  Gen gen(0x5EED0002);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Bn a = gen.Number(gen.Size(40), 1);
    Bn b = gen.Number(gen.Size(40), 1);
    Mpz ma, mb, want;
    ToMpz(a.get(), ma.v);
    ToMpz(b.get(), mb.v);

    uint32_t longer = a->length > b->length ? a->length : b->length;
    Bn sum = Make(32 * (longer + 1));
    ASSERT_EQ(WQCC_OK, WQCC_BnAdd(a.get(), b.get(), sum.get()));
    mpz_add(want.v, ma.v, mb.v);
    EXPECT_TRUE(SameValue(sum.get(), want.v));
    // Exactly the longer length: refused when the sum carries out, untouched.
    Bn tight = Make(32 * longer);
    WQCC_BnSetZero(tight.get());
    bool carries = mpz_sizeinbase(want.v, 2) > 32 * longer && mpz_sgn(want.v) != 0;
    EXPECT_EQ(carries ? WQCC_OVER : WQCC_OK, WQCC_BnAdd(a.get(), b.get(), tight.get()));
    // In place: a = a + b (a has one spare word).
    Bn acopy = Make(32 * (longer + 1));
    WQCC_BnCopy(acopy.get(), a.get());
    ASSERT_EQ(WQCC_OK, WQCC_BnAdd(acopy.get(), b.get(), acopy.get()));
    EXPECT_TRUE(SameValue(acopy.get(), want.v));

    // Subtract the smaller from the larger.
    bool aBig = mpz_cmp(ma.v, mb.v) >= 0;
    Bn x = Make(32 * (longer + 1));
    WQCC_BnCopy(x.get(), aBig ? a.get() : b.get());
    ASSERT_EQ(WQCC_OK, WQCC_BnSub(x.get(), aBig ? b.get() : a.get()));
    mpz_sub(want.v, aBig ? ma.v : mb.v, aBig ? mb.v : ma.v);
    EXPECT_TRUE(SameValue(x.get(), want.v));
    if (mpz_cmp(ma.v, mb.v) != 0) {
      Bn y = Make(32 * (longer + 1));
      WQCC_BnCopy(y.get(), aBig ? b.get() : a.get());
      EXPECT_EQ(WQCC_OVER, WQCC_BnSub(y.get(), aBig ? a.get() : b.get()));
    }

    uint32_t w = gen.Below(0x10000);
    Bn aw = Make(32 * (a->length + 1));
    WQCC_BnCopy(aw.get(), a.get());
    ASSERT_EQ(WQCC_OK, WQCC_BnAddWord(aw.get(), w));
    mpz_add_ui(want.v, ma.v, w);
    EXPECT_TRUE(SameValue(aw.get(), want.v));
    ASSERT_EQ(WQCC_OK, WQCC_BnSubWord(aw.get(), w));
    EXPECT_TRUE(SameValue(aw.get(), ma.v));
  }
}

TEST(BigNumVsGmp, MultiplyAndSquare) {
  Gen gen(0x5EED0003);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Bn a = gen.Number(gen.Size(70));
    Bn b = gen.Number(gen.Size(70));
    Mpz ma, mb, want;
    ToMpz(a.get(), ma.v);
    ToMpz(b.get(), mb.v);
    mpz_mul(want.v, ma.v, mb.v);
    Bn r = Make(32 * (a->length + b->length));
    ASSERT_EQ(WQCC_OK, WQCC_BnMul(a.get(), b.get(), r.get()));
    EXPECT_TRUE(SameValue(r.get(), want.v));
    if (a->length > 0 && b->length > 0) {
      // One word short: accepted exactly when the product fits.
      Bn s = Make(32 * (a->length + b->length - 1));
      bool fits = mpz_sizeinbase(want.v, 2) <= 32 * (a->length + b->length - 1);
      WQCC_Status st = WQCC_BnMul(a.get(), b.get(), s.get());
      EXPECT_EQ(fits ? WQCC_OK : WQCC_OVER, st);
      if (st == WQCC_OK) {
        EXPECT_TRUE(SameValue(s.get(), want.v));
      }
    }
    mpz_mul(want.v, ma.v, ma.v);
    Bn sq = Make(32 * 2 * a->length);
    ASSERT_EQ(WQCC_OK, WQCC_BnSquare(a.get(), sq.get()));
    EXPECT_TRUE(SameValue(sq.get(), want.v));
  }
}

TEST(BigNumVsGmp, DivisionAndRemainder) {
  Gen gen(0x5EED0004);
  for (int round = 0; round < 3 * kRounds; ++round) {
    SCOPED_TRACE(round);
    uint32_t ld = 1 + gen.Size(40);
    Bn d = gen.Number(ld);
    Bn a = gen.Number(gen.Below(3) == 0 ? gen.Size(80) : ld + gen.Size(40));
    Mpz ma, md, wq, wr;
    ToMpz(a.get(), ma.v);
    ToMpz(d.get(), md.v);
    mpz_fdiv_qr(wq.v, wr.v, ma.v, md.v);
    std::vector<uint32_t> scratch(a->length + 1);
    Bn q = Make(32 * (a->length + 1));
    Bn r = Make(32 * ld);
    ASSERT_EQ(WQCC_OK, WQCC_BnDivMod(a.get(), d.get(), scratch.data(), q.get(), r.get()));
    EXPECT_TRUE(SameValue(q.get(), wq.v));
    EXPECT_TRUE(SameValue(r.get(), wr.v));
    Bn r2 = Make(32 * ld);
    ASSERT_EQ(WQCC_OK, WQCC_BnModAlloc(nullptr, a.get(), d.get(), r2.get()));
    EXPECT_TRUE(SameValue(r2.get(), wr.v));
    ASSERT_EQ(WQCC_OK, WQCC_BnDivModAlloc(nullptr, a.get(), d.get(), q.get(), nullptr));
    EXPECT_TRUE(SameValue(q.get(), wq.v));
  }
}

TEST(BigNumVsGmp, GcdAndModularDivision) {
  Gen gen(0x5EED0005);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Bn a = gen.Number(1 + gen.Size(30));
    Bn b = gen.Number(1 + gen.Size(30));
    Mpz ma, mb, want;
    ToMpz(a.get(), ma.v);
    ToMpz(b.get(), mb.v);
    mpz_gcd(want.v, ma.v, mb.v);
    Bn g = Make(32 * 31);
    ASSERT_EQ(WQCC_OK, WQCC_BnGcd(nullptr, a.get(), b.get(), g.get()));
    EXPECT_TRUE(SameValue(g.get(), want.v));

    // r = x / y mod m for x, y below m.
    Bn m = gen.Number(1 + gen.Size(30));
    if (WQCC_BnCompareWord(m.get(), 2) < 0) {
      continue;
    }
    Mpz mm, mx, my, inv, wr, wk;
    ToMpz(m.get(), mm.v);
    Bn x = gen.Number(m->length);
    Bn y = gen.Number(m->length);
    ToMpz(x.get(), mx.v);
    ToMpz(y.get(), my.v);
    mpz_mod(mx.v, mx.v, mm.v);
    mpz_mod(my.v, my.v, mm.v);
    Bn xs = Make(32 * m->length);
    Bn ys = Make(32 * m->length);
    ASSERT_EQ(WQCC_OK, WQCC_BnModAlloc(nullptr, x.get(), m.get(), xs.get()));
    ASSERT_EQ(WQCC_OK, WQCC_BnModAlloc(nullptr, y.get(), m.get(), ys.get()));
    Bn r = Make(32 * m->length);
    Bn k = Make(32 * (m->length + 1));
    WQCC_Status st = WQCC_BnModDiv(nullptr, xs.get(), ys.get(), m.get(), r.get(), k.get());
    if (mpz_sgn(mx.v) == 0) {
      EXPECT_EQ(WQCC_OK, st);
      EXPECT_EQ(0u, r->length);
    } else if (mpz_sgn(my.v) == 0) {
      EXPECT_EQ(WQCC_DIV0, st);
    } else if (mpz_invert(inv.v, my.v, mm.v) == 0) {
      EXPECT_EQ(WQCC_NODIV, st);
    } else {
      ASSERT_EQ(WQCC_OK, st);
      mpz_mul(wr.v, mx.v, inv.v);
      mpz_mod(wr.v, wr.v, mm.v);
      EXPECT_TRUE(SameValue(r.get(), wr.v));
      mpz_mul(wk.v, my.v, wr.v);
      mpz_fdiv_q(wk.v, wk.v, mm.v);
      EXPECT_TRUE(SameValue(k.get(), wk.v));
    }
  }
}

// Every Montgomery engine this CPU has: portable limbs, MULX/ADX limbs and
// AVX-512 IFMA digits.
class EngineVsGmp : public ::testing::TestWithParam<wqbn::MontPath> {
 protected:
  void SetUp() override {
    if (!wqbn::SetMontPathForTesting(GetParam())) {
      GTEST_SKIP() << "this CPU lacks the path";
    }
  }
  void TearDown() override { wqbn::SetMontPathForTesting(wqbn::BestMontPath()); }
};

// Exponents of every path: short public ones, base 2, long ones through the
// window; odd and even moduli.
TEST_P(EngineVsGmp, ModularExponentiation) {
  Gen gen(0x5EED0006);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Bn m = gen.Number(1 + gen.Size(64));
    if (gen.Below(4) != 0) {
      m->words[0] |= 1;
    }
    if (WQCC_BnCompareWord(m.get(), 2) < 0) {
      continue;
    }
    Mpz mm, mx, me, want;
    ToMpz(m.get(), mm.v);
    Bn xr = gen.Number(m->length);
    Bn x = Make(32 * m->length);
    ASSERT_EQ(WQCC_OK, WQCC_BnModAlloc(nullptr, xr.get(), m.get(), x.get()));
    if (gen.Below(5) == 0 && WQCC_BnCompareWord(m.get(), 2) > 0) {
      WQCC_BnSetWord(x.get(), 2);
    }
    ToMpz(x.get(), mx.v);
    uint32_t ewords = gen.Below(3) == 0 ? 1 + gen.Below(3) : 1 + gen.Size(64);
    Bn e = gen.Number(ewords);
    ToMpz(e.get(), me.v);
    mpz_powm(want.v, mx.v, me.v, mm.v);

    WQCC_BigNum* out = nullptr;
    ASSERT_EQ(WQCC_OK, WQCC_BnModExpAlloc(nullptr, x.get(), e.get(), m.get(), &out));
    Bn got(out);
    EXPECT_TRUE(SameValue(got.get(), want.v));
    // The caller-buffer form, r = x in place.
    Bn product = Make(64 * m->length + 32);
    std::vector<uint32_t> scratch(2 * m->length + 1);
    ASSERT_EQ(WQCC_OK, WQCC_BnModExp(nullptr, x.get(), e.get(), m.get(), product.get(), scratch.data(), x.get()));
    EXPECT_TRUE(SameValue(x.get(), want.v));
  }
}

// The constant-time walk and the public walk give the same values.
TEST_P(EngineVsGmp, SecretExponentModeAgrees) {
  Gen gen(0x5EED0007);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    Bn m = gen.Number(1 + gen.Size(40));
    m->words[0] |= 1;
    if (WQCC_BnCompareWord(m.get(), 2) < 0) {
      continue;
    }
    Bn xr = gen.Number(m->length);
    Bn x = Make(32 * m->length);
    ASSERT_EQ(WQCC_OK, WQCC_BnModAlloc(nullptr, xr.get(), m.get(), x.get()));
    Bn e = gen.Number(1 + gen.Below(3));
    Mpz mm, mx, me, want;
    ToMpz(m.get(), mm.v);
    ToMpz(x.get(), mx.v);
    ToMpz(e.get(), me.v);
    mpz_powm(want.v, mx.v, me.v, mm.v);
    wqbn::MontContext* mont = nullptr;
    ASSERT_EQ(WQCC_OK, wqbn::MontCreate(nullptr, m.get(), &mont));
    Bn r = Make(32 * m->length);
    ASSERT_EQ(WQCC_OK, wqbn::MontExp(mont, x.get(), e.get(), r.get(), wqbn::ExpMode::kSecret));
    EXPECT_TRUE(SameValue(r.get(), want.v));
    wqbn::MontFree(mont);
  }
}

// Moduli whose lengths sit at the edges of the digit sizes (52-bit digits
// need two spare bits), with bases and exponents at their extremes.
TEST_P(EngineVsGmp, LengthEdges) {
  Gen gen(0x5EED0009);
  const uint32_t lengths[] = {33, 50, 51, 52, 53, 64, 102, 103, 104, 105, 510, 511, 1038, 1039, 1040, 1041,
                              1024, 2046, 2047, 2048, 2079, 2080, 3072, 4096};
  for (uint32_t bits : lengths) {
    SCOPED_TRACE(bits);
    uint32_t words = (bits + 31) / 32;
    Bn m = gen.Number(words);
    uint32_t topBits = bits - 32 * (words - 1);
    m->words[words - 1] = (m->words[words - 1] | (1u << (topBits - 1))) & (topBits == 32 ? ~0u : (1u << topBits) - 1);
    m->words[0] |= 1;
    Mpz mm;
    ToMpz(m.get(), mm.v);
    ASSERT_EQ(bits, mpz_sizeinbase(mm.v, 2));
    std::vector<Bn> bases;
    bases.push_back(Make(32));                     // 0
    bases.push_back(Word(1));
    bases.push_back(Word(2));
    Bn mMinus1 = Make(32 * words);
    WQCC_BnCopy(mMinus1.get(), m.get());
    WQCC_BnSubWord(mMinus1.get(), 1);
    bases.push_back(std::move(mMinus1));
    Bn random = gen.Number(words);
    Bn reduced = Make(32 * words);
    ASSERT_EQ(WQCC_OK, WQCC_BnModAlloc(nullptr, random.get(), m.get(), reduced.get()));
    bases.push_back(std::move(reduced));
    std::vector<Bn> exponents;
    exponents.push_back(Word(1));
    exponents.push_back(Word(65537));
    Bn ones = Make(32 * (words + 1));
    for (uint32_t i = 0; i <= words; ++i) ones->words[i] = 0xFFFFFFFFu;
    ones->length = words + 1;
    exponents.push_back(std::move(ones));
    exponents.push_back(gen.Number(words));
    for (const Bn& x : bases) {
      for (const Bn& e : exponents) {
        Mpz mx, me, want;
        ToMpz(x.get(), mx.v);
        ToMpz(e.get(), me.v);
        mpz_powm(want.v, mx.v, me.v, mm.v);
        WQCC_BigNum* out = nullptr;
        ASSERT_EQ(WQCC_OK, WQCC_BnModExpAlloc(nullptr, x.get(), e.get(), m.get(), &out));
        Bn got(out);
        EXPECT_TRUE(SameValue(got.get(), want.v));
      }
    }
  }
}

// Both halves of a CRT operation in one walk: equal and unequal prime
// lengths (the latter take two walks), exponents of unequal lengths, and
// bases at the edges.
TEST_P(EngineVsGmp, PairedExponentiations) {
  Gen gen(0x5EED000A);
  const uint32_t sizes[][2] = {{1024, 1024}, {1024, 1000}, {1040, 1024}, {512, 1536}, {2048, 2048}, {61, 64}};
  for (const auto& bits : sizes) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::to_string(bits[0]) + "/" + std::to_string(bits[1]) + " round " + std::to_string(round));
      Bn m[2], x[2], e[2], out[2];
      Mpz want[2];
      wqbn::MontContext* mc[2] = {};
      for (int k = 0; k < 2; ++k) {
        const uint32_t words = (bits[k] + 31) / 32;
        m[k] = gen.Number(words);
        m[k]->words[words - 1] |= 1u << ((bits[k] - 1) % 32);
        m[k]->words[0] |= 1;
        Bn xr = gen.Number(words);
        x[k] = Make(32 * words);
        ASSERT_EQ(WQCC_OK, WQCC_BnModAlloc(nullptr, xr.get(), m[k].get(), x[k].get()));
        if (round == 1) {
          WQCC_BnCopy(x[k].get(), m[k].get());
          WQCC_BnSubWord(x[k].get(), 1);  // m - 1
        } else if (round == 2 && k == 0) {
          WQCC_BnSetZero(x[k].get());
        }
        e[k] = gen.Number(k == 0 ? words : 1 + words / 2);
        if (e[k]->length == 0) {
          e[k] = Word(3);
        }
        out[k] = Make(32 * words);
        Mpz mm, mx, me;
        ToMpz(m[k].get(), mm.v);
        ToMpz(x[k].get(), mx.v);
        ToMpz(e[k].get(), me.v);
        mpz_powm(want[k].v, mx.v, me.v, mm.v);
        ASSERT_EQ(WQCC_OK, wqbn::MontCreate(nullptr, m[k].get(), &mc[k]));
      }
      const wqbn::MontContext* const mcs[2] = {mc[0], mc[1]};
      const WQCC_BigNum* const xs[2] = {x[0].get(), x[1].get()};
      const WQCC_BigNum* const es[2] = {e[0].get(), e[1].get()};
      WQCC_BigNum* const outs[2] = {out[0].get(), out[1].get()};
      EXPECT_EQ(WQCC_OK, wqbn::MontExpSecretPair(mcs, xs, es, outs));
      EXPECT_TRUE(SameValue(out[0].get(), want[0].v));
      EXPECT_TRUE(SameValue(out[1].get(), want[1].v));
      // A result that cannot hold the modulus is refused.
      Bn small = Make(32);
      WQCC_BigNum* const shortOuts[2] = {out[0].get(), small.get()};
      EXPECT_EQ(WQCC_OVER, wqbn::MontExpSecretPair(mcs, xs, es, shortOuts));
      wqbn::MontFree(mc[0]);
      wqbn::MontFree(mc[1]);
    }
  }
}

// The private exponentiation by two primes over limbs, for primes of
// lengths a stored key never has but the code takes: one much longer than
// the other either way (x then spans several pieces of the shorter prime,
// and m2 may be longer than p) and unequal limb counts (two walks). The
// result must be below pq and agree with GMP's powers modulo each prime.
TEST_P(EngineVsGmp, ChineseRemainderExponentiation) {
  gmp_randstate_t rng;
  gmp_randinit_default(rng);
  gmp_randseed_ui(rng, 0x5EED000C);
  const unsigned kSizes[][2] = {{512, 1536}, {1536, 512}, {1000, 1048}, {1048, 1000}, {256, 260}};
  for (const auto& bits : kSizes) {
    SCOPED_TRACE(std::to_string(bits[0]) + "-bit p, " + std::to_string(bits[1]) + "-bit q");
    Mpz p, q, n, dp, dq, qinv, x, want, got;
    for (auto [v, b] : {std::pair{&p, bits[0]}, std::pair{&q, bits[1]}}) {
      mpz_urandomb(v->v, rng, b);
      mpz_setbit(v->v, b - 1);
      mpz_nextprime(v->v, v->v);
    }
    mpz_mul(n.v, p.v, q.v);
    mpz_urandomb(dp.v, rng, bits[0] - 1);
    mpz_urandomb(dq.v, rng, bits[1] - 1);
    mpz_add_ui(dp.v, dp.v, 1);
    mpz_add_ui(dq.v, dq.v, 1);
    ASSERT_NE(0, mpz_invert(qinv.v, q.v, p.v));
    auto number = [](const mpz_t v) {
      Bn b = Make(static_cast<uint32_t>(mpz_sizeinbase(v, 2)) + 32);
      size_t count = 0;
      mpz_export(b->words, &count, -1, sizeof(uint32_t), 0, 0, v);
      b->length = static_cast<uint32_t>(count);
      return b;
    };
    Bn pb = number(p.v), qb = number(q.v), dpb = number(dp.v), dqb = number(dq.v);
    wqbn::MontContext* mp = nullptr;
    wqbn::MontContext* mq = nullptr;
    ASSERT_EQ(WQCC_OK, wqbn::MontCreate(nullptr, pb.get(), &mp));
    ASSERT_EQ(WQCC_OK, wqbn::MontCreate(nullptr, qb.get(), &mq));
    std::vector<uint64_t> qinvLimbs(mp->limbs);
    mpz_export(qinvLimbs.data(), nullptr, -1, 8, 0, 0, qinv.v);
    const wqbn::CrtKey key{mp, mq, dpb.get(), dqb.get(), qinvLimbs.data()};
    const uint32_t xLimbs = static_cast<uint32_t>((mpz_sizeinbase(n.v, 2) + 63) / 64);
    for (int round = 0; round < 4; ++round) {
      if (round == 0) {
        mpz_sub_ui(x.v, n.v, 1);
      } else {
        mpz_urandomm(x.v, rng, n.v);
      }
      std::vector<uint64_t> xl(xLimbs), y(mp->limbs + mq->limbs);
      mpz_export(xl.data(), nullptr, -1, 8, 0, 0, x.v);
      ASSERT_EQ(WQCC_OK, wqbn::CrtExpSecret(key, xl.data(), xLimbs, y.data()));
      mpz_import(got.v, y.size(), -1, 8, 0, 0, y.data());
      EXPECT_LT(mpz_cmp(got.v, n.v), 0);
      for (auto [m, d] : {std::pair{&p, &dp}, std::pair{&q, &dq}}) {
        Mpz r;
        mpz_powm(want.v, x.v, d->v, m->v);
        mpz_mod(r.v, got.v, m->v);
        EXPECT_EQ(0, mpz_cmp(want.v, r.v)) << round;
      }
    }
    wqbn::MontFree(mp);
    wqbn::MontFree(mq);
  }
  gmp_randclear(rng);
}

std::string PathName(const ::testing::TestParamInfo<wqbn::MontPath>& info) {
  static const char* const kNames[] = {"Portable", "Mulx", "Ifma"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineVsGmp,
                         ::testing::Values(wqbn::MontPath::kPortable, wqbn::MontPath::kMulx, wqbn::MontPath::kIfma),
                         PathName);

// Carrying the IFMA engine's lanes gives the value a plain carry loop
// gives, also when a carry runs through lanes of all ones across registers
// and across 64 lanes.
TEST(BigNumVsGmp, IfmaLaneCarries) {
  if (!wqbn::IfmaSupported()) {
    GTEST_SKIP() << "no AVX-512 IFMA on this CPU";
  }
  constexpr uint64_t kMask = (uint64_t{1} << 52) - 1;
  std::mt19937_64 rng(0x5EED000B);
  for (uint32_t vecs : {1u, 2u, 3u, 8u, 9u, 20u}) {
    const uint32_t lanes = 8 * vecs;
    struct Case {
      const char* name;
      uint32_t start;  // first lane of a run of all-ones lanes, fed a carry
    };
    const Case cases[] = {{"random", 0}, {"run from lane 0", 0}, {"run across a register", 5},
                          {"run across 64 lanes", lanes > 64 ? 60u : 1u}, {"run to the top", lanes / 2}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(vecs) + " registers, " + c.name);
      std::vector<uint64_t> in(lanes);
      for (auto& v : in) v = rng() >> (1 + rng() % 12);
      if (std::string(c.name) != "random") {
        const uint32_t end = c.start + 9 < lanes - 1 ? c.start + 9 : lanes - 1;
        for (uint32_t k = c.start; k < lanes; ++k) in[k] = k < end ? kMask : rng() & kMask;
        if (c.start > 0) {
          in[c.start - 1] = kMask + 1;  // carries one
        } else {
          in[0] = kMask;
          in[1] = kMask + (uint64_t{1} << 52);  // one carry of its own into a run
        }
      }
      std::vector<uint64_t> want(lanes);
      uint64_t carry = 0;
      for (uint32_t k = 0; k < lanes; ++k) {
        uint64_t v = in[k] + carry;
        want[k] = v & kMask;
        carry = v >> 52;
      }
      std::vector<uint64_t> got = in;
      wqbn::IfmaCarryForTesting(got.data(), vecs);
      EXPECT_EQ(want, got);
    }
  }
}

// Every kernel a path may pick agrees with the generic portable one,
// including on operands next to the modulus.
TEST(BigNumVsGmp, MontgomeryKernelsAgree) {
  Gen gen(0x5EED0008);
  const wqbn::Kernels& portable = wqbn::PortableKernels();
  struct Pick {
    uint32_t n;
    const char* path;
    const wqbn::Kernels* kernels;
  };
  std::vector<Pick> picks;
  for (uint32_t n : {1u, 2u, 3u, 4u, 8u, 12u, 16u, 17u, 24u, 32u, 48u, 64u, 96u, 128u}) {
    if (wqbn::SetMontPathForTesting(wqbn::MontPath::kPortable)) {
      picks.push_back({n, "portable", &wqbn::KernelsFor(n)});
    }
    if (wqbn::SetMontPathForTesting(wqbn::MontPath::kMulx)) {
      picks.push_back({n, "mulx", &wqbn::KernelsFor(n)});
    }
  }
  wqbn::SetMontPathForTesting(wqbn::BestMontPath());
  for (const Pick& pick : picks) {
    const uint32_t n = pick.n;
    const wqbn::Kernels& fast = *pick.kernels;
    SCOPED_TRACE(std::to_string(n) + " limbs, " + pick.path);
    for (int round = 0; round < 50; ++round) {
      std::vector<uint64_t> m(n), a(n), b(n), r1(n), r2(n), s1(n), s2(n), t(3 * n + 1);
      for (auto& v : m) v = gen.rng()();
      m[0] |= 1;
      m[n - 1] |= round % 2 == 0 ? (1ull << 63) : 0;
      if (m[n - 1] == 0) m[n - 1] = 1;
      for (uint32_t i = 0; i < n; ++i) {
        a[i] = gen.rng()();
        b[i] = gen.rng()();
      }
      a[n - 1] %= m[n - 1];
      b[n - 1] %= m[n - 1];
      if (round % 5 == 0) {
        a = m;
        a[0] -= 1;  // m - 1
      }
      // A product may take one factor anywhere below R (a reduction of a
      // longer number does): all ones, or random limbs above m.
      const bool wide = round % 5 == 2 || round % 5 == 4;
      if (wide) {
        for (auto& v : a) v = round % 5 == 2 ? ~uint64_t{0} : gen.rng()() | (uint64_t{1} << 63);
      }
      uint64_t inv = m[0];
      for (int i = 0; i < 5; ++i) inv *= 2 - m[0] * inv;
      portable.mul(a.data(), b.data(), m.data(), 0 - inv, n, r1.data(), t.data());
      fast.mul(a.data(), b.data(), m.data(), 0 - inv, n, r2.data(), t.data());
      EXPECT_EQ(r1, r2);
      fast.mul(b.data(), a.data(), m.data(), 0 - inv, n, r2.data(), t.data());
      EXPECT_EQ(r1, r2) << "factors swapped";
      if (!wide) {
        portable.sqr(a.data(), m.data(), 0 - inv, n, s1.data(), t.data());
        fast.sqr(a.data(), m.data(), 0 - inv, n, s2.data(), t.data());
        EXPECT_EQ(s1, s2);
      }
      // And the portable product is a * b / R mod m.
      Mpz ma, mb, mm, rr, want, got;
      mpz_import(ma.v, n, -1, 8, 0, 0, a.data());
      mpz_import(mb.v, n, -1, 8, 0, 0, b.data());
      mpz_import(mm.v, n, -1, 8, 0, 0, m.data());
      mpz_import(got.v, n, -1, 8, 0, 0, r1.data());
      mpz_set_ui(rr.v, 1);
      mpz_mul_2exp(rr.v, rr.v, 64 * n);
      ASSERT_NE(0, mpz_invert(rr.v, rr.v, mm.v));
      mpz_mul(want.v, ma.v, mb.v);
      mpz_mul(want.v, want.v, rr.v);
      mpz_mod(want.v, want.v, mm.v);
      EXPECT_EQ(0, mpz_cmp(want.v, got.v));
    }
  }
}

}  // namespace

}  // namespace bignum_test
