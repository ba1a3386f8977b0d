// MKV128: its tables against slow field arithmetic, the key-schedule
// properties, and its outputs against the independent model in
// mkv128_model.py.
#include <sstream>

#include "cipher/aes_core.h"
#include "cipher/mkv128_core.h"
#include "cipher_test_util.h"
#include "testenv.h"

namespace mkv128_test {

namespace {

using cctest::Bytes;
using cctest::CipherKey;
using cctest::Hex;
using cctest::ToHex;

// Shift-and-add multiplication modulo x^8 + x^4 + x^3 + x + 1.
uint8_t SlowMul(uint8_t a, uint8_t b) {
  // Works from the top bit of b downwards. r stays below 0x100 between steps, so one XOR with
  // 0x11B after the shift is enough to reduce it. For 0x80 times 2, bit 1 sets r to 0x80, then bit
  // 0 shifts it to 0x100 and the reduction leaves 0x1B.
  unsigned r = 0;
  for (int bit = 7; bit >= 0; --bit) {
    r <<= 1;
    if (r & 0x100) {
      r ^= 0x11B;
    }
    if ((b >> bit) & 1) {
      r ^= a;
    }
  }
  return static_cast<uint8_t>(r);
}

// Finds the field inverse by trying every y, then applies the affine map with constant 0x63. Zero
// has no inverse; the loop is skipped and inv stays 0, giving 0x63. For x = 1 the inverse is 1,
// the map sets bits 0 to 4 (0x1F), and the result is 0x7C.
uint8_t SlowSbox(uint8_t x) {
  uint8_t inv = 0;
  for (unsigned y = 1; y < 256 && x != 0; ++y) {
    if (SlowMul(x, static_cast<uint8_t>(y)) == 1) {
      inv = static_cast<uint8_t>(y);
    }
  }
  uint8_t s = 0x63;
  for (int i = 0; i < 8; ++i) {
    const int bit = ((inv >> i) ^ (inv >> ((i + 4) % 8)) ^ (inv >> ((i + 5) % 8)) ^ (inv >> ((i + 6) % 8)) ^
                     (inv >> ((i + 7) % 8))) & 1;
    s ^= static_cast<uint8_t>(bit << i);
  }
  return s;
}

TEST(Mkv128Tables, MatrixTimesInverseIsIdentity) {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      uint8_t sum = 0;
      for (int k = 0; k < 4; ++k) {
        // Addition in this field is XOR, so the dot product of row and column accumulates without
        // carries.
        sum ^= SlowMul(wqcc::kMkvL[i][k], wqcc::kMkvLInv[k][j]);
      }
      EXPECT_EQ(sum, i == j ? 1 : 0) << i << "," << j;
    }
  }
}

TEST(Mkv128Tables, AllTenFollowFromSubstitutionMatrixAndField) {
  uint8_t sbox[256];
  uint8_t inv[256];
  for (unsigned x = 0; x < 256; ++x) {
    sbox[x] = SlowSbox(static_cast<uint8_t>(x));
    // Every entry of inv gets written only because the substitution is a permutation.
    inv[sbox[x]] = static_cast<uint8_t>(x);
  }
  // The substitution is the FIPS 197 S-box.
  EXPECT_EQ(ToHex(sbox, 256), ToHex(wqcc::kAesSbox, 256));
  for (unsigned x = 0; x < 256; ++x) {
    SCOPED_TRACE(x);
    for (unsigned k = 0; k < 4; ++k) {
      uint32_t m = 0;
      uint32_t im = 0;
      // Entry x of table k is column k of the matrix scaled by the substituted byte, with row 0 in
      // the most significant byte. Tables 0 to 3 use the forward matrix and S-box, 5 to 8 the
      // inverse ones; 4 and 9 hold the bare substitutions in the top byte.
      for (unsigned i = 0; i < 4; ++i) {
        m = (m << 8) | SlowMul(wqcc::kMkvL[i][k], sbox[x]);
        im = (im << 8) | SlowMul(wqcc::kMkvLInv[i][k], inv[x]);
      }
      EXPECT_EQ(wqcc::kMkvTables[k][x], m) << "T" << k;
      EXPECT_EQ(wqcc::kMkvTables[5 + k][x], im) << "T" << 5 + k;
    }
    EXPECT_EQ(wqcc::kMkvTables[4][x], uint32_t{sbox[x]} << 24);
    EXPECT_EQ(wqcc::kMkvTables[9][x], uint32_t{inv[x]} << 24);
  }
}

const WQCC_Mkv128Key* Schedule(const CipherKey& key) { return static_cast<const WQCC_Mkv128Key*>(key.get()); }

TEST(Mkv128Schedule, ComplementedLongKeySharesTheFirstThirteenRoundKeys) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 8; ++trial) {
    const Bytes k16 = cctest::RandomBytes(rng, 16);
    Bytes k32 = k16;
    for (uint8_t b : k16) {
      k32.push_back(static_cast<uint8_t>(~b));
    }
    CipherKey a(&WQCC_Mkv128CipherDescriptor, k16);
    CipherKey b(&WQCC_Mkv128CipherDescriptor, k32);
    EXPECT_EQ(Schedule(a)->rounds, 6u);
    EXPECT_EQ(Schedule(b)->rounds, 8u);
    // Six rounds use 2 * 6 + 1 = 13 round keys, so this covers the short key's whole encryption
    // schedule. The long key's remaining keys are not compared.
    for (int r = 0; r < 13; ++r) {
      for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(Schedule(a)->enc[r][j], Schedule(b)->enc[r][j]) << r;
      }
    }
    // A different complement breaks the equality.
    k32[31] ^= 1;
    CipherKey c(&WQCC_Mkv128CipherDescriptor, k32);
    EXPECT_NE(ToHex(reinterpret_cast<const uint8_t*>(Schedule(a)->enc[1]), 16),
              ToHex(reinterpret_cast<const uint8_t*>(Schedule(c)->enc[1]), 16));
  }
}

TEST(Mkv128Schedule, EveryKeyByteReachesTheFirstTwoRoundKeys) {
  std::mt19937_64 rng(12);
  for (uint32_t length : {16u, 24u, 32u}) {
    const Bytes key = cctest::RandomBytes(rng, length);
    CipherKey base(&WQCC_Mkv128CipherDescriptor, key);
    for (uint32_t i = 0; i < length; ++i) {
      Bytes changed = key;
      // Flips a single bit, whose position moves with the byte index.
      changed[i] ^= static_cast<uint8_t>(1u << (i % 8));
      CipherKey other(&WQCC_Mkv128CipherDescriptor, changed);
      const auto* s = Schedule(base);
      const auto* t = Schedule(other);
      const bool differs = memcmp(s->enc[1], t->enc[1], 16) != 0 || memcmp(s->enc[2], t->enc[2], 16) != 0;
      EXPECT_TRUE(differs) << "length " << length << " byte " << i;
    }
  }
}

// Decryption keys keep the encryption index rather than running in reverse: even ones are plain
// copies, odd ones pass through the inverse matrix. The 24-byte key gives 7 rounds, so indices 0
// to 14 are checked.
TEST(Mkv128Schedule, OddDecryptionKeysAreTheInverseMatrixOfTheEncryptionKeys) {
  CipherKey key(&WQCC_Mkv128CipherDescriptor, Hex("000102030405060708090a0b0c0d0e0f1011121314151617"));
  const auto* s = Schedule(key);
  ASSERT_EQ(s->rounds, 7u);
  for (uint32_t i = 0; i <= 2 * s->rounds; ++i) {
    for (int j = 0; j < 4; ++j) {
      uint32_t expected = s->enc[i][j];
      if (i & 1) {
        expected = 0;
        for (int row = 0; row < 4; ++row) {
          uint8_t v = 0;
          for (int k = 0; k < 4; ++k) {
            // Byte 0 of a word is its most significant: k = 0 shifts by 24, k = 3 by 0.
            v ^= SlowMul(wqcc::kMkvLInv[row][k], static_cast<uint8_t>(s->enc[i][j] >> (24 - 8 * k)));
          }
          expected = (expected << 8) | v;
        }
      }
      EXPECT_EQ(s->dec[i][j], expected) << i << "," << j;
    }
  }
}

class Mkv128Blocks : public cctest::CpuPathTest {};

TEST_P(Mkv128Blocks, DecryptionInvertsEncryption) {
  std::mt19937_64 rng(13);
  for (uint32_t length : {16u, 24u, 32u}) {
    for (int trial = 0; trial < 50; ++trial) {
      CipherKey key(&WQCC_Mkv128CipherDescriptor, cctest::RandomBytes(rng, length));
      const Bytes plain = cctest::RandomBytes(rng, 16);
      Bytes block = plain;
      // Input and output are the same buffer, so this also covers in-place operation in both
      // directions.
      ASSERT_EQ(WQCC_Mkv128EncryptBlock(key.get(), block.data(), block.data(), 0), WQCC_OK);
      EXPECT_NE(block, plain);
      ASSERT_EQ(WQCC_Mkv128DecryptBlock(key.get(), block.data(), block.data(), 0), WQCC_OK);
      EXPECT_EQ(block, plain);
    }
  }
}
CCTEST_CPU_PATHS(Mkv128Blocks);

std::string Model(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", vyrtest::SourceDir() + "/cryptocore/tests/mkv128_model.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  const vyrtest::ProcessResult r = vyrtest::RunProcess(argv);
  // A non-fatal check, since ASSERT macros cannot be used in a function that returns a value. The
  // output is still returned, and callers compare it.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(Mkv128Model, KnownAnswersComeFromTheModel) {
  std::istringstream lines(Model({}));
  const WQCC_CipherKat* kat = WQCC_Mkv128CipherDescriptor.kats;
  int count = 0;
  uint32_t length = 0;
  std::string hex;
  while (lines >> length >> hex) {
    // The table ends with an entry of key length 0. Stopping here keeps extra model lines from
    // walking kat past that end.
    ASSERT_NE(kat->keyLength, 0u);
    EXPECT_EQ(kat->keyLength, length);
    EXPECT_EQ(ToHex(kat->cipher, 16), hex);
    EXPECT_EQ(ToHex(kat->plain, 16), "00112233445566778899aabbccddeeff");
    ++kat;
    ++count;
  }
  // Without the count, empty model output would skip the loop and compare nothing.
  EXPECT_EQ(count, 3);
  EXPECT_EQ(kat->keyLength, 0u);
}

TEST(Mkv128Model, RandomKeysAndBlocksAgreeWithTheModel) {
  std::mt19937_64 rng(14);
  std::vector<std::string> args;
  std::string expected;
  for (uint32_t length : {16u, 24u, 32u}) {
    for (int trial = 0; trial < 4; ++trial) {
      const Bytes k = cctest::RandomBytes(rng, length);
      const Bytes p = cctest::RandomBytes(rng, 16);
      CipherKey key(&WQCC_Mkv128CipherDescriptor, k);
      Bytes c(16);
      ASSERT_EQ(WQCC_Mkv128EncryptBlock(key.get(), p.data(), c.data(), 0), WQCC_OK);
      args.push_back(ToHex(k));
      args.push_back(ToHex(p));
      // Expected lines are gathered in argument order, one per key and block pair, so a single
      // model run checks all twelve.
      expected += ToHex(c) + "\n";
    }
  }
  EXPECT_EQ(Model(args), expected);
}

}  // namespace

}  // namespace mkv128_test
