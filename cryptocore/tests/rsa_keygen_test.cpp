// RSA key generation: parameter checks, the prime-search steps, Wycheproof
// primality cases, the properties of generated keys checked with GMP,
// reproducibility from a seed, and the key blobs checked by OpenSSL.
#include <gmp.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

#include "rsa_test_util.h"
#include "testenv.h"

namespace rsa_keygen_test {

namespace {

using rsatest::Bytes;
using rsatest::Key;
namespace wp = vyrtest::wycheproof;

// The null first argument matches the one passed to every creation in these tests, so a number is
// released the same way it was allocated.
struct BnDeleter {
  void operator()(WQCC_BigNum* x) const { WQCC_BnFree(nullptr, x); }
};
using Bn = std::unique_ptr<WQCC_BigNum, BnDeleter>;

Bn FromBytes(const Bytes& b) { return Bn(WQCC_BnFromBytes(nullptr, b.data(), uint32_t(b.size()))); }

// For numbers that a call changes in place, as the prime search does. The room is set by bits and
// not by the length of b, so a two-byte value such as 1000 can still grow while it is stepped
// upward.
Bn WithCapacity(const Bytes& b, uint32_t bits) {
  Bn x(WQCC_BnCreate(nullptr, bits));
  EXPECT_EQ(WQCC_OK, WQCC_BnLoadBytes(x.get(), b.data(), uint32_t(b.size())));
  return x;
}

// Gives the shortest big-endian form, so results compare directly with Word. 1013 has 10 bits, (10
// + 7) / 8 = 2 bytes, 03 F5.
Bytes ToBytes(const WQCC_BigNum* x) {
  Bytes out((WQCC_BnBitLength(x) + 7) / 8);
  EXPECT_EQ(WQCC_OK, WQCC_BnStoreBytes(x, out.data(), uint32_t(out.size())));
  return out;
}

// Writes all eight bytes, most significant first, then drops the leading zeros: 1013 becomes 03
// F5.
Bytes Word(uint64_t v) {
  Bytes out;
  for (int s = 56; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
  return rsatest::StripZeros(out);
}

// 65537, most significant byte first. Calls that pass this exponent with a literal length of 3
// depend on its size.
const Bytes kF4 = {0x01, 0x00, 0x01};

// A generated key and its parts.
struct Generated {
  // Kept rather than asserted, so that the parameter test can compare refusals as well as
  // successes.
  WQCC_Status status;
  // Fixed-width fields: N/8 bytes for n and d, N/16 for the others. A value shorter than its field
  // has leading zeros, which must be stripped before comparing it with a number of minimal length.
  Bytes n, d, p, q, dp, dq, qinv;
};

// Opens a new stream on every call, so the same seed replays the same random bytes from the start.
// The reproducibility test rests on this.
Generated Generate(const std::string& seed, uint32_t bits, const Bytes& e = kF4) {
  rsatest::Stream stream(seed);
  // Exact for the sizes that are accepted here. A refused size may round down, as 31 bits gives k
  // = 3 and k / 2 = 1, but then no key is expected in the buffers.
  uint32_t k = bits / 8;
  Generated g{WQCC_OK, Bytes(k), Bytes(k), Bytes(k / 2), Bytes(k / 2), Bytes(k / 2), Bytes(k / 2), Bytes(k / 2)};
  g.status = WQCC_RsaGenerateCore(nullptr, rsatest::Stream::Callback, &stream, bits, e.data(), uint32_t(e.size()),
                                  g.n.data(), k, g.d.data(), k, g.p.data(), k / 2, g.q.data(), k / 2, g.dp.data(),
                                  k / 2, g.dq.data(), k / 2, g.qinv.data(), k / 2);
  return g;
}

struct Mpz {
  mpz_t v;
  explicit Mpz(const Bytes& b) {
    mpz_init(v);
    // Arguments after the count: most significant word first, words of one byte, native byte
    // order, no unused bits. This is the byte order of the generated fields.
    mpz_import(v, b.size(), 1, 1, 0, 0, b.data());
  }
  Mpz() { mpz_init(v); }
  ~Mpz() { mpz_clear(v); }
};

// ---- parameters -----------------------------------------------------------------------

TEST(RsaKeyGeneration, RefusesBadParameters) {
  struct Case {
    uint32_t bits;
    Bytes e;
    WQCC_Status want;
  };
  // Sizes 16 and 31 lie below the smallest accepted one, 32; 40 is a multiple of 8 but not of 16;
  // 32784 is 32768 + 16. The two long exponents are odd, so only their length separates them: for
  // 64 bits the limit is 64 - 7 = 57 bits.
  const Case cases[] = {
      {16, kF4, WQCC_ARG},          {31, kF4, WQCC_ARG},         {40, kF4, WQCC_ARG},
      {32784, kF4, WQCC_ARG},       {1024, {0x01, 0x00, 0x00}, WQCC_ARG},  // even
      {1024, {0x01}, WQCC_ARG},     {64, Word((1ull << 57) + 1) /* 58 bits */, WQCC_ARG},
      {64, Word((1ull << 56) + 1) /* 57 bits = N - 7 */, WQCC_OK}, {32, kF4, WQCC_OK},
      {64, {0x03}, WQCC_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, e " << rsatest::ToHex(c.e));
    EXPECT_EQ(c.want, Generate("parameters", c.bits, c.e).status);
  }
  // Output buffers for n and d must hold N/8 bytes.
  rsatest::Stream stream("short");
  // 512 bits need 64 bytes. Only n is a byte short, so the refusal can't come from d.
  Bytes n(63), d(64);
  EXPECT_EQ(WQCC_ARG, WQCC_RsaGenerateCore(nullptr, rsatest::Stream::Callback, &stream, 512, kF4.data(), 3, n.data(),
                                           63, d.data(), 64, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                           0));
  // The largest size passes the checks: a generator failing at its first
  // draw proves the checks let it through.
  auto failing = [](void*, uint8_t*, uint32_t) -> WQCC_Status { return 77; };
  Bytes big(4096);
  // n and d can share one buffer because the call ends before there is a key. Getting 77 back, and
  // not a status of the core, shows that the generator's own error is passed up unchanged.
  EXPECT_EQ(77u, WQCC_RsaGenerateCore(nullptr, failing, nullptr, 32768, kF4.data(), 3, big.data(), 4096,
                                      big.data(), 4096, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0));
}

// ---- prime search steps -------------------------------------------------------------------

TEST(RsaPrimeSearch, WheelStart) {
  // A fixed seed, so each run tests the same 300 values.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300; ++i) {
    // Leaves 56 bits, so stepping up to the next residue can't outgrow 64 bits.
    uint64_t v = rng() >> 8;
    if (i == 0) v = 209 + 210 * 1000;  // on the wheel's last residue
    if (i == 1) v = 210 * 77;          // a multiple of 210
    Bn c = WithCapacity(Word(v), 64);
    uint32_t gap = 99;
    ASSERT_EQ(WQCC_OK, WQCC_RsaWheelStart(c.get(), &gap));
    // The expected start is found by plain stepping, without the wheel, so the two methods check
    // each other. A value already prime to 210 stays as it is.
    uint64_t want = v;
    while (want % 2 == 0 || want % 3 == 0 || want % 5 == 0 || want % 7 == 0) ++want;
    EXPECT_EQ(Word(want), ToBytes(c.get())) << v;
    // Index 0 belongs to residue 209, whose gap of 2 leads to 211, residue 1 of the next turn.
    // Index 1 belongs to residue 1, whose gap of 10 leads to 11. The multiple of 210 moves up by
    // one and so lands on index 1.
    if (i == 0) {
      EXPECT_EQ(0u, gap);
    }
    if (i == 1) {
      EXPECT_EQ(1u, gap);
    }
    // The gap that follows leads to the next residue prime to 210.
    const uint32_t gaps[48] = {2, 10, 2, 4, 2, 4, 6, 2, 6, 4, 2, 4, 6, 6, 2, 6, 4, 2, 6, 4, 6, 8, 4, 2,
                               4, 2, 4, 8, 6, 4, 6, 2, 4, 6, 2, 6, 6, 4, 2, 4, 6, 2, 6, 4, 2, 4, 2, 10};
    // Starts one above want, which is itself prime to 210 and would end the loop at once. The
    // table holds one full turn: 48 gaps that add up to 210.
    uint64_t next = want + 1;
    while (next % 2 == 0 || next % 3 == 0 || next % 5 == 0 || next % 7 == 0) ++next;
    EXPECT_EQ(next - want, gaps[gap]) << v;
  }
}

// Fermat to base 2, then Miller-Rabin: the primality test of the search.
bool ProbablyPrime(const Bytes& value, rsatest::Stream* stream) {
  Bn c = FromBytes(value);
  // 0 and 1 are sorted out first because Miller-Rabin answers 1 with WQCC_DATA, which the status
  // check below would report as an error.
  if (WQCC_BnCompareWord(c.get(), 2) < 0) return false;
  // Takes c - 1, with one 32-bit word to spare. The Fermat step fills it and Miller-Rabin reads
  // it, so the two calls must keep this order.
  Bn cm1(WQCC_BnCreate(nullptr, 32 * (c->length + 1)));
  WQCC_Status st = WQCC_RsaFermatBase2(nullptr, c.get(), cm1.get());
  if (st == WQCC_OK) {
    st = WQCC_RsaMillerRabin(nullptr, rsatest::Stream::Callback, stream, c.get(), cm1.get(), 10);
  }
  // WQCC_ARG is the verdict "composite". Any other failure is an error of the arithmetic or the
  // generator and must not pass for a verdict.
  EXPECT_TRUE(st == WQCC_OK || st == WQCC_ARG) << "status " << st;
  return st == WQCC_OK;
}

TEST(RsaPrimeSearch, WycheproofPrimality) {
  wp::File file;
  ASSERT_TRUE(wp::Load("primality_test.json", &file));
  rsatest::Stream stream("primality");
  for (const wp::Group& group : file.groups) {
    for (const wp::Test& test : group.tests) {
      SCOPED_TRACE(test.Describe());
      Bytes value = test.Bytes("value");
      // The file encodes signed numbers, so a set top bit means a negative one. Read as plain
      // bytes it would turn into some large positive number and be judged as that.
      if (!value.empty() && (value[0] & 0x80) != 0) {
        EXPECT_TRUE(test.acceptable() || test.expectInvalid());  // negative numbers
        continue;
      }
      EXPECT_EQ(test.expectValid(), ProbablyPrime(value, &stream));
    }
  }
}

TEST(RsaPrimeSearch, MillerRabinCatchesFermatLiars) {
  rsatest::Stream stream("liars");
  // 341 = 11 * 31 and 561, 1105, 1729 (Carmichael) pass base-2 Fermat.
  for (uint64_t liar : {341ull, 561ull, 1105ull, 1729ull, 2465ull, 2821ull, 6601ull}) {
    Bn c = FromBytes(Word(liar));
    Bn cm1(WQCC_BnCreate(nullptr, 64));
    // For 341: 2^10 = 1024 = 3 * 341 + 1, so 2^340 = (2^10)^34 leaves 1, just as it would for a
    // prime. Only the random bases of Miller-Rabin expose such numbers.
    EXPECT_EQ(WQCC_OK, WQCC_RsaFermatBase2(nullptr, c.get(), cm1.get())) << liar;
    EXPECT_EQ(WQCC_ARG, WQCC_RsaMillerRabin(nullptr, rsatest::Stream::Callback, &stream, c.get(), cm1.get(), 10))
        << liar;
  }
  Bn one = FromBytes(Word(1));
  Bn zero(WQCC_BnCreate(nullptr, 32));
  // 1 has its own status, distinct from the WQCC_ARG that composites get. The second number is c -
  // 1, here 0.
  EXPECT_EQ(WQCC_DATA, WQCC_RsaMillerRabin(nullptr, rsatest::Stream::Callback, &stream, one.get(), zero.get(), 10));
  // The search refuses even exponents and e = 1.
  Bn c = WithCapacity(Word(1000), 64);
  Bn cm1(WQCC_BnCreate(nullptr, 64));
  for (uint64_t e : {1ull, 4ull}) {
    Bn ee = FromBytes(Word(e));
    // c is used again by the search below, which counts on these refusals leaving it at 1000.
    EXPECT_EQ(WQCC_ARG, WQCC_RsaFindPrime(nullptr, rsatest::Stream::Callback, &stream, c.get(), ee.get(), cm1.get()));
  }
  // From 1000 with e = 3 the search ends at the first prime p with
  // gcd(p - 1, 3) = 1 at or above 1000.
  Bn e3 = FromBytes(Word(3));
  // On the way, 1003 = 17 * 59 and 1007 = 19 * 53 fall out as composite. 1012 = 3 * 337 + 1 is
  // prime to 3, so e has an inverse modulo p - 1, which the private exponent needs.
  ASSERT_EQ(WQCC_OK, WQCC_RsaFindPrime(nullptr, rsatest::Stream::Callback, &stream, c.get(), e3.get(), cm1.get()));
  EXPECT_EQ(Word(1013), ToBytes(c.get()));  // 1009 is prime but 1008 is a multiple of 3
  EXPECT_EQ(Word(1012), ToBytes(cm1.get()));
}

// ---- generated keys ---------------------------------------------------------------------

void CheckKey(const Generated& g, uint32_t bits, const Bytes& e) {
  // A failed assertion leaves only this helper; the calling test goes on. The fields are not worth
  // reading without a key.
  ASSERT_EQ(WQCC_OK, g.status);
  // t and u are scratch values that each step overwrites, so the lines below can't be reordered
  // freely.
  Mpz n(g.n), d(g.d), p(g.p), q(g.q), dp(g.dp), dq(g.dq), qinv(g.qinv), ee(e), t, u;
  // In base 2 the size is exact, so this demands that the top bit of n is set.
  EXPECT_EQ(bits, mpz_sizeinbase(n.v, 2));
  mpz_mul(t.v, p.v, q.v);
  EXPECT_EQ(0, mpz_cmp(t.v, n.v));
  EXPECT_GT(mpz_cmp(p.v, q.v), 0);
  // GMP returns 0 for a composite, 1 for a probable prime and 2 for a certain one.
  EXPECT_GT(mpz_probab_prime_p(p.v, 30), 0);
  EXPECT_GT(mpz_probab_prime_p(q.v, 30), 0);
  mpz_sub(t.v, p.v, q.v);
  // Primes close together make n easy to factor. For 512 bits the difference must have at least
  // 256 - 100 = 156 bits; for 32 bits, where subtracting 100 is impossible, at least 8.
  EXPECT_GE(mpz_sizeinbase(t.v, 2), bits > 400 ? bits / 2 - 100 : bits / 4);
  EXPECT_GT(mpz_sizeinbase(d.v, 2), bits / 2);
  // d = e^-1 mod (p - 1)(q - 1)
  mpz_sub_ui(t.v, p.v, 1);
  mpz_sub_ui(u.v, q.v, 1);
  // The full product is used, not the least common multiple. Both p - 1 and q - 1 are even, so a d
  // reduced by the multiple would also work as a key but could fail the comparison below.
  mpz_mul(t.v, t.v, u.v);
  mpz_invert(u.v, ee.v, t.v);
  EXPECT_EQ(0, mpz_cmp(u.v, d.v));
  // Sets t again, since it held the product. dp and dq are d reduced by each prime less one.
  mpz_sub_ui(t.v, p.v, 1);
  mpz_mod(u.v, d.v, t.v);
  EXPECT_EQ(0, mpz_cmp(u.v, dp.v));
  mpz_sub_ui(t.v, q.v, 1);
  mpz_mod(u.v, d.v, t.v);
  EXPECT_EQ(0, mpz_cmp(u.v, dq.v));
  mpz_invert(u.v, q.v, p.v);
  EXPECT_EQ(0, mpz_cmp(u.v, qinv.v));
}

TEST(RsaKeyGeneration, KeysHaveTheirProperties) {
  // 32 is the smallest accepted size. The list lies on both sides of the 400 bits at which
  // CheckKey changes its bound on the distance of the primes.
  for (uint32_t bits : {32u, 48u, 512u, 1024u}) {
    SCOPED_TRACE(bits);
    CheckKey(Generate("properties", bits), bits, kF4);
  }
  CheckKey(Generate("small exponent", 512, {0x03}), 512, {0x03});
}

TEST(RsaKeyGeneration, SameSeedSameKey) {
  Generated a = Generate("seed one", 512);
  Generated b = Generate("seed one", 512);
  Generated c = Generate("seed two", 512);
  ASSERT_EQ(WQCC_OK, a.status);
  EXPECT_EQ(a.n, b.n);
  EXPECT_EQ(a.d, b.d);
  EXPECT_NE(a.n, c.n);
}

TEST(RsaKeyGeneration, SeededKeyPairs) {
  rsatest::GeneratorScope generators(&rsatest::kStreamGenerator, nullptr);
  Bytes seed(64, 0x5C);
  Bytes n1(64), d1(64), n2(64), d2(64), p(32);
  // The buffers fit 512 bits, so the seed, one byte under the 64 accepted next, is the only thing
  // to refuse.
  EXPECT_EQ(WQCC_ARG, WQCC_RsaGenerateKeyPair(nullptr, seed.data(), 63, 512, kF4.data(), 3, n1.data(), 64,
                                              d1.data(), 64, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                              0));
  ASSERT_EQ(WQCC_OK, WQCC_RsaGenerateKeyPair(nullptr, seed.data(), 64, 512, kF4.data(), 3, n1.data(), 64, d1.data(),
                                             64, p.data(), 32, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0));
  // Leaves out p, which the first call asked for. Equal results therefore also show that the
  // choice of outputs has no effect on the key.
  ASSERT_EQ(WQCC_OK, WQCC_RsaGenerateKeyPair(nullptr, seed.data(), 64, 512, kF4.data(), 3, n2.data(), 64, d2.data(),
                                             64, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0));
  EXPECT_EQ(n1, n2);
  EXPECT_EQ(d1, d2);
  Mpz n(n1), pp(p);
  EXPECT_TRUE(mpz_divisible_p(n.v, pp.v));
  // Changes a single bit of the last byte, 5C to 5D, to show that the seed counts to its very end.
  seed[63] ^= 1;
  ASSERT_EQ(WQCC_OK, WQCC_RsaGenerateKeyPair(nullptr, seed.data(), 64, 512, kF4.data(), 3, n2.data(), 64, d2.data(),
                                             64, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0));
  EXPECT_NE(n1, n2);
  // n must fill its buffer exactly: a larger buffer is left-padded.
  Bytes wide(70);
  // The same flip again restores 5C, so n1 is once more the expected modulus.
  seed[63] ^= 1;
  ASSERT_EQ(WQCC_OK, WQCC_RsaGenerateKeyPair(nullptr, seed.data(), 64, 512, kF4.data(), 3, wide.data(), 70,
                                             d2.data(), 64, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0));
  // 70 - 64 = 6 bytes of padding in front of the modulus.
  EXPECT_EQ(Bytes(6, 0), Bytes(wide.begin(), wide.begin() + 6));
  EXPECT_EQ(n1, Bytes(wide.begin() + 6, wide.end()));
}

// The built-in HASH_SHA512 generator: a pair is a function of seed, size
// and exponent, the one an independent model of the whole procedure gives.
TEST(RsaKeyGeneration, SeededPairsMatchTheModel) {
  struct Case {
    uint8_t seedByte;
    uint32_t seedLength;
    uint32_t bits;
    Bytes e;
  };
  const Case cases[] = {{0x5C, 64, 1024, kF4}, {0xA7, 100, 512, {0x03}}, {0x01, 64, 2048, kF4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    Bytes seed(c.seedLength);
    // Neighbouring bytes differ, so taking the seed in a wrong order would show. The sum wraps at
    // 256: from 0x5C, byte 13 is 92 + 169 = 261, stored as 5.
    for (uint32_t i = 0; i < c.seedLength; ++i) seed[i] = uint8_t(c.seedByte + 13 * i);
    const uint32_t k = c.bits / 8;
    Generated g{WQCC_OK, Bytes(k), Bytes(k), Bytes(k / 2), Bytes(k / 2), Bytes(k / 2), Bytes(k / 2), Bytes(k / 2)};
    ASSERT_EQ(WQCC_OK, WQCC_RsaGenerateKeyPair(nullptr, seed.data(), c.seedLength, c.bits, c.e.data(),
                                               uint32_t(c.e.size()), g.n.data(), k, g.d.data(), k, g.p.data(), k / 2,
                                               g.q.data(), k / 2, g.dp.data(), k / 2, g.dq.data(), k / 2,
                                               g.qinv.data(), k / 2));
    // The model gets seed, size and exponent as text and prints one name=hex line for each part of
    // the key.
    vyrtest::ProcessResult model =
        vyrtest::RunProcess({"/usr/bin/python3", vyrtest::SourceDir() + "/cryptocore/tests/rsa_keygen_model.py",
                             rsatest::ToHex(seed), std::to_string(c.bits), rsatest::ToHex(c.e)});
    ASSERT_EQ(0, model.status) << model.err;
    std::map<std::string, Bytes> want;
    std::istringstream lines(model.out);
    for (std::string line; std::getline(lines, line);) {
      size_t eq = line.find('=');
      want[line.substr(0, eq)] = rsatest::Hex(line.substr(eq + 1));
    }
    // A name the model did not print yields an empty value from the map, so it shows up as a
    // mismatch. Zeros are stripped because the fields have a fixed width.
    EXPECT_EQ(want["n"], rsatest::StripZeros(g.n));
    EXPECT_EQ(want["d"], rsatest::StripZeros(g.d));
    EXPECT_EQ(want["p"], rsatest::StripZeros(g.p));
    EXPECT_EQ(want["q"], rsatest::StripZeros(g.q));
    EXPECT_EQ(want["dp"], rsatest::StripZeros(g.dp));
    EXPECT_EQ(want["dq"], rsatest::StripZeros(g.dq));
    EXPECT_EQ(want["qinv"], rsatest::StripZeros(g.qinv));
    CheckKey(g, c.bits, c.e);
    // The same seed again: the same pair.
    Bytes n2(k), d2(k);
    ASSERT_EQ(WQCC_OK, WQCC_RsaGenerateKeyPair(nullptr, seed.data(), c.seedLength, c.bits, c.e.data(),
                                               uint32_t(c.e.size()), n2.data(), k, d2.data(), k, nullptr, 0, nullptr,
                                               0, nullptr, 0, nullptr, 0, nullptr, 0));
    EXPECT_EQ(g.n, n2);
    EXPECT_EQ(g.d, d2);
    // OpenSSL accepts the pair.
    vyrtest::TempDir dir;
    // The parts go in the order of a PKCS #1 private key: n, e, d, p, q, dp, dq, qinv.
    Bytes blob = rsatest::PrivateBlob({g.n, c.e, g.d, g.p, g.q, g.dp, g.dq, g.qinv});
    vyrtest::WriteFile(dir / "key.der", std::string(blob.begin(), blob.end()), 0600);
    vyrtest::ProcessResult check =
        vyrtest::RunProcess({"openssl", "rsa", "-inform", "DER", "-in", dir / "key.der", "-check", "-noout"});
    EXPECT_EQ(0, check.status) << check.err;
    EXPECT_NE(std::string::npos, check.out.find("RSA key ok")) << check.out;
  }
}

// ---- key objects and OpenSSL --------------------------------------------------------------

Bytes ExportBlob(const WQCC_RsaKey* key) {
  // Asks for the length first, then exports into a buffer of exactly that size.
  uint32_t length = 0;
  EXPECT_EQ(WQCC_OK, WQCC_RsaBlobLength(key, nullptr, &length));
  Bytes blob(length);
  EXPECT_EQ(WQCC_OK, WQCC_RsaExportBlob(key, nullptr, blob.data(), length));
  return blob;
}

TEST(RsaKeyGeneration, BlobsAreWhatOpenSslWrites) {
  rsatest::Stream stream("openssl");
  for (uint32_t bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    WQCC_RsaGenParams params{bits, kF4.data(), 3};
    void* pubRaw = nullptr;
    void* privRaw = nullptr;
    ASSERT_EQ(WQCC_OK, WQCC_RsaGenerate(nullptr, rsatest::Stream::Callback, &stream, &params, &pubRaw, &privRaw));
    // Both raw pointers are wrapped before the next assertion that could leave the test, so the
    // keys are released on every path from here.
    Key pub(static_cast<WQCC_RsaKey*>(pubRaw));
    Key priv(static_cast<WQCC_RsaKey*>(privRaw));
    EXPECT_NE(nullptr, priv->fast->p) << "a generated private key takes the fast path";
    Bytes privBlob = ExportBlob(priv.get());
    Bytes pubBlob = ExportBlob(pub.get());

    vyrtest::TempDir dir;
    vyrtest::WriteFile(dir / "priv.der", std::string(privBlob.begin(), privBlob.end()), 0600);
    vyrtest::WriteFile(dir / "pub.der", std::string(pubBlob.begin(), pubBlob.end()));
    vyrtest::ProcessResult check =
        vyrtest::RunProcess({"openssl", "rsa", "-inform", "DER", "-in", dir / "priv.der", "-check", "-noout"});
    EXPECT_EQ(0, check.status) << check.err;
    EXPECT_NE(std::string::npos, check.out.find("RSA key ok")) << check.out;
    // DER allows one encoding per value, so OpenSSL's own output must match byte for byte. The
    // -traditional option keeps it in PKCS #1 form; newer releases would otherwise write PKCS #8.
    vyrtest::ProcessResult again = vyrtest::RunProcess(
        {"openssl", "rsa", "-inform", "DER", "-in", dir / "priv.der", "-outform", "DER", "-traditional", "-out",
         dir / "again.der"});
    ASSERT_EQ(0, again.status) << again.err;
    EXPECT_EQ(std::string(privBlob.begin(), privBlob.end()), vyrtest::ReadFile(dir / "again.der"));
    // The RSAPublicKey options select the bare PKCS #1 form on both sides, instead of the default
    // wrapper that also names the algorithm.
    vyrtest::ProcessResult pubAgain =
        vyrtest::RunProcess({"openssl", "rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", dir / "pub.der",
                             "-RSAPublicKey_out", "-outform", "DER", "-out", dir / "pub2.der"});
    ASSERT_EQ(0, pubAgain.status) << pubAgain.err;
    EXPECT_EQ(std::string(pubBlob.begin(), pubBlob.end()), vyrtest::ReadFile(dir / "pub2.der"));
    // OpenSSL's public half of our private key is our public key.
    vyrtest::ProcessResult pubOf =
        vyrtest::RunProcess({"openssl", "rsa", "-inform", "DER", "-in", dir / "priv.der", "-RSAPublicKey_out",
                             "-outform", "DER", "-out", dir / "pub3.der"});
    ASSERT_EQ(0, pubOf.status) << pubOf.err;
    EXPECT_EQ(std::string(pubBlob.begin(), pubBlob.end()), vyrtest::ReadFile(dir / "pub3.der"));

    // And the pair works: a private operation undone by the public one.
    Bytes m(priv->k, 0x21);
    // The operand must be below n. It is: m starts with 0x21, whose top bit is clear, while n
    // fills all k bytes with its top bit set.
    Bytes s(priv->k), back(priv->k);
    ASSERT_EQ(WQCC_OK, WQCC_RsaPrivateOp(priv.get(), m.data(), s.data()));
    ASSERT_EQ(WQCC_OK, WQCC_RsaPublicOp(pub.get(), s.data(), back.data()));
    EXPECT_EQ(m, back);

    // A pair like this one: same size and exponent.
    void* pub2 = nullptr;
    void* priv2 = nullptr;
    // Takes size and exponent from the public key. The stream has moved on since the first pair,
    // so the modulus comes out different.
    ASSERT_EQ(WQCC_OK, WQCC_RsaGenerateLike(nullptr, rsatest::Stream::Callback, &stream, nullptr, pub.get(), &pub2,
                                            &priv2));
    Key likePub(static_cast<WQCC_RsaKey*>(pub2));
    Key likePriv(static_cast<WQCC_RsaKey*>(priv2));
    EXPECT_EQ(priv->k, likePub->k);
    EXPECT_NE(ToBytes(pub->modulus), ToBytes(likePub->modulus));
    EXPECT_EQ(ToBytes(pub->exponent), ToBytes(likePub->exponent));
  }
  // A template without a blob cannot give its exponent.
  Bytes n(128, 0xC3), e = kF4;
  WQCC_RsaComponents comp{n.data(), 128, e.data(), 3};
  // The record is the raw bytes of the struct and holds pointers into n and e, so both arrays must
  // still exist when it is imported.
  Bytes record(reinterpret_cast<uint8_t*>(&comp), reinterpret_cast<uint8_t*>(&comp) + sizeof(comp));
  Key bare = rsatest::Import(WQCC_RSA_IMPORT_COMPONENTS, record);
  void* a = nullptr;
  void* b = nullptr;
  EXPECT_EQ(WQCC_ARG, WQCC_RsaGenerateLike(nullptr, rsatest::Stream::Callback, &stream, nullptr, bare.get(), &a, &b));
}

}  // namespace

}  // namespace rsa_keygen_test
