// The modes of operation: published vectors, the behaviour at the edges
// (lengths, padding, tampering), argument errors with the output left
// alone, in-place operation, and the same results on every CPU path.
#include <cstring>

#include "cipher_test_util.h"
#include "modes/keywrap_core.h"

namespace modes_test {

namespace {

using cctest::Bytes;
using cctest::CipherKey;
using cctest::Hex;
using cctest::ToHex;

// Fixture for the TEST_P cases below. It adds nothing to cctest::CpuPathTest, but gives the suite
// its own name, which the instantiation at the end of the file refers to. Cases written with plain
// TEST do not use it and run once.
class Modes : public cctest::CpuPathTest {};

// RFC 3962 appendix B: AES-128 CBC with ciphertext stealing, zero IV.
TEST_P(Modes, Rfc3962CiphertextStealing) {
  struct Case {
    const char* plain;
    const char* cipher;
  };
  // The stolen tail can be read off the vectors. For the 17-byte message the output is one full
  // block and then the single byte 97, which is the first byte of the CBC block 97687268... that
  // the longer messages show in full. The 32-byte message has its two CBC blocks in swapped order,
  // so whole blocks are exchanged too.
  const Case cases[] = {
      {"I would like the ", "c6353568f2bf8cb4d8a580362da7ff7f97"},
      {"I would like the General Gau's ", "fc00783e0efdb2c1d445d4c8eff7ed2297687268d6ecccc0c07b25e25ecfe5"},
      {"I would like the General Gau's C",
       "39312523a78662d5be7fcbcc98ebf5a897687268d6ecccc0c07b25e25ecfe584"},
      {"I would like the General Gau's Chicken, please,",
       "97687268d6ecccc0c07b25e25ecfe584b3fffd940c16a18c1b5549d2f838029e39312523a78662d5be7fcbcc98ebf5"},
      {"I would like the General Gau's Chicken, please, ",
       "97687268d6ecccc0c07b25e25ecfe5849dad8bbb96c4cdc03bc103e1a194bbd839312523a78662d5be7fcbcc98ebf5a8"},
      {"I would like the General Gau's Chicken, please, and wonton soup.",
       "97687268d6ecccc0c07b25e25ecfe58439312523a78662d5be7fcbcc98ebf5a84807efe836ee89a526730dbc2f7bc840"
       "9dad8bbb96c4cdc03bc103e1a194bbd8"},
  };
  CipherKey key(&WQCC_AesCipherDescriptor, Hex("636869636b656e207465726979616b69"));
  const Bytes iv(16, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const Bytes plain = cctest::Str(c.plain);
    const auto n = static_cast<uint32_t>(plain.size());
    Bytes out(n);
    // The output length is passed separately and equals the input length, since stealing adds no
    // padding: 17 bytes in, 17 bytes out.
    ASSERT_EQ(WQCC_CtsEncrypt(&WQCC_AesCipherDescriptor, key.get(), plain.data(), n, iv.data(), 16, out.data(), n),
              WQCC_OK);
    EXPECT_EQ(ToHex(out), c.cipher);
    Bytes back(n);
    // Encryption went through the descriptor and decryption goes through the algorithm id, so one
    // round trip covers both ways of naming the cipher and shows that they agree.
    ASSERT_EQ(WQCC_CtsDecryptById(WQCC_ALG_AES, key.get(), out.data(), n, iv.data(), 16, back.data(), n), WQCC_OK);
    EXPECT_EQ(back, plain);
  }
}

// IEEE 1619 vectors 2, 3 and 15 (the last with stealing).
TEST_P(Modes, Ieee1619Xts) {
  struct Case {
    const char* key1;
    const char* key2;
    // Number of the data unit. It is encrypted with key2 to form the starting tweak, so the same
    // plaintext under another unit gives another ciphertext.
    uint64_t unit;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"11111111111111111111111111111111", "22222222222222222222222222222222", 0x3333333333,
       "4444444444444444444444444444444444444444444444444444444444444444",
       "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0"},
      {"fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0", "22222222222222222222222222222222", 0x3333333333,
       "4444444444444444444444444444444444444444444444444444444444444444",
       "af85336b597afc1a900b2eb21ec949d292df4c047e0b21532186a5971a227a89"},
      {"fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0", "bfbebdbcbbbab9b8b7b6b5b4b3b2b1b0", 0x123456789a,
       "000102030405060708090a0b0c0d0e0f10", "6c1625db4671522d3d7599601de7ca09ed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    CipherKey dataKey(&WQCC_AesCipherDescriptor, Hex(c.key1));
    CipherKey tweakKey(&WQCC_AesCipherDescriptor, Hex(c.key2));
    const Bytes plain = Hex(c.plain);
    const auto n = static_cast<uint32_t>(plain.size());
    Bytes out(n);
    ASSERT_EQ(WQCC_XtsEncrypt(&WQCC_AesCipherDescriptor, dataKey.get(), tweakKey.get(), c.unit, plain.data(),
                              out.data(), n),
              WQCC_OK);
    EXPECT_EQ(ToHex(out), c.cipher);
    // Input and output are the same buffer here, so the decryption is also checked in place. This
    // has to follow the ciphertext comparison above, because it overwrites that ciphertext with
    // the plaintext.
    ASSERT_EQ(WQCC_XtsDecrypt(&WQCC_AesCipherDescriptor, dataKey.get(), tweakKey.get(), c.unit, out.data(),
                              out.data(), n),
              WQCC_OK);
    EXPECT_EQ(out, plain);
  }
}

TEST_P(Modes, XtsStealingAndTweakBlock) {
  // The seed is fixed, so every run and every CPU path works on the same keys and message, and a
  // failure can be repeated.
  std::mt19937_64 rng(21);
  CipherKey dataKey(&WQCC_AesCipherDescriptor, cctest::RandomBytes(rng, 16));
  CipherKey tweakKey(&WQCC_AesCipherDescriptor, cctest::RandomBytes(rng, 16));
  const Bytes plain = cctest::RandomBytes(rng, 17);
  Bytes c16(16), c17(17), again(17);
  ASSERT_EQ(WQCC_XtsEncrypt(&WQCC_AesCipherDescriptor, dataKey.get(), tweakKey.get(), 1, plain.data(), c16.data(),
                            16),
            WQCC_OK);
  // Unit 1 encrypts the tweak block 01 00 .. 00; 16 bytes need no stealing.
  Bytes t(16, 0);
  // The unit number is stored with its lowest byte first, so unit 1 sets byte 0 and leaves the
  // other fifteen at zero.
  t[0] = 1;
  WQCC_AesEncryptBlock(tweakKey.get(), t.data(), t.data(), 0);
  Bytes x(16);
  cctest::Bytes p16(plain.begin(), plain.begin() + 16);
  // The expected block is built by hand from the raw cipher as E(P xor T) xor T, where T is the
  // encrypted tweak block. The first block uses T as it is; the multiplication that XTS applies to
  // the tweak only matters from the second block on.
  for (int i = 0; i < 16; ++i) {
    x[i] = p16[i] ^ t[i];
  }
  WQCC_AesEncryptBlock(dataKey.get(), x.data(), x.data(), 0);
  for (int i = 0; i < 16; ++i) {
    x[i] ^= t[i];
  }
  EXPECT_EQ(c16, x);
  // 17 bytes: the tail takes the first byte of the first block's ciphertext.
  ASSERT_EQ(WQCC_XtsEncrypt(&WQCC_AesCipherDescriptor, dataKey.get(), tweakKey.get(), 1, plain.data(), c17.data(),
                            17),
            WQCC_OK);
  // With 17 bytes the first 16 are encrypted exactly as above, giving c16. Its byte 0 becomes
  // output byte 16, and the last plaintext byte takes its place before that block is encrypted
  // again under the next tweak. Only this one byte can therefore be compared with c16; the first
  // 16 bytes of c17 differ in origin.
  EXPECT_EQ(c17[16], c16[0]);
  // The same call is repeated with the same key objects. Equal output shows that nothing left in
  // the keys by earlier calls changes the result.
  ASSERT_EQ(WQCC_XtsEncrypt(&WQCC_AesCipherDescriptor, dataKey.get(), tweakKey.get(), 1, plain.data(), again.data(),
                            17),
            WQCC_OK);
  EXPECT_EQ(again, c17);
  Bytes untouched(15, 0xEE);
  // Stealing needs one full block to borrow from, so 15 bytes is the longest length that must be
  // refused, and the 0xEE fill shows that the output is not touched.
  EXPECT_EQ(WQCC_XtsEncrypt(&WQCC_AesCipherDescriptor, dataKey.get(), tweakKey.get(), 1, plain.data(),
                            untouched.data(), 15),
            WQCC_ARG);
  EXPECT_EQ(untouched, Bytes(15, 0xEE));
}

TEST_P(Modes, CbcPaddingRoundTripAndBadPadding) {
  CipherKey key(&WQCC_AesCipherDescriptor, Hex("000102030405060708090a0b0c0d0e0f"));
  const Bytes iv = Hex("0f0e0d0c0b0a09080706050403020100");
  // Exactly one block, the case where padding adds the most: 16 bytes of message plus 16 of
  // padding make 32.
  const Bytes plain(16, 0x61);
  Bytes out(32);
  // This argument works both ways: the capacity goes in and the length written comes back. It must
  // be set again before each call that should see a particular capacity.
  uint32_t n = 32;
  ASSERT_EQ(WQCC_CbcPadEncrypt(&WQCC_AesCipherDescriptor, key.get(), plain.data(), 16, iv.data(), 16, out.data(), &n),
            WQCC_OK);
  EXPECT_EQ(n, 32u);
  // The last block held sixteen bytes of value 16 before encryption.
  Bytes raw(32);
  // Plain CBC decryption does not strip padding, so it lets the test look at the padding bytes
  // themselves.
  ASSERT_EQ(WQCC_CbcDecrypt(&WQCC_AesCipherDescriptor, key.get(), out.data(), 32, iv.data(), 16, raw.data(), 32),
            WQCC_OK);
  EXPECT_EQ(Bytes(raw.begin() + 16, raw.end()), Bytes(16, 16));
  Bytes back(32);
  n = 32;
  ASSERT_EQ(WQCC_CbcPadDecryptById(WQCC_ALG_AES, key.get(), out.data(), 32, iv.data(), 16, back.data(), &n),
            WQCC_OK);
  // The padded decryption lowers the value from the capacity of 32 to the message length of 16.
  // The rest of the buffer is not compared.
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 16), plain);

  // An empty message is not padded to a block.
  n = 16;
  // The capacity of 16 is what a full block of padding would take, so the refusal is due to the
  // empty message and not to a lack of room.
  EXPECT_EQ(WQCC_CbcPadEncrypt(&WQCC_AesCipherDescriptor, key.get(), plain.data(), 0, iv.data(), 16, out.data(), &n),
            WQCC_ARG);

  // Bad last blocks: crafted plaintext blocks, encrypted with plain CBC.
  const char* badLastBlocks[] = {
      "6161616161616161616161616161610",   // ends in 0 (written below with the 0)
      "61616161616161616161616161616111",  // 0x11 > 16
      "61616161616161616161616161610303",  // one of three padding bytes differs
      "10101010101010101010101010101011",  // whole block of padding, last byte differs
      "0f101010101010101010101010101010",  // whole block of padding, first byte differs
  };
  for (const char* hex : badLastBlocks) {
    std::string h = hex;
    // The 31-digit entry is extended to fifteen bytes 61 and a final 00. A last byte of 0 would
    // mean no padding at all, which is invalid because padding is between one byte and a whole
    // block.
    if (h.size() == 31) {
      h += "0";
      h[30] = '0';
    }
    SCOPED_TRACE(h);
    Bytes block = Hex(h);
    // Guards the table itself: an entry of the wrong length would otherwise fail for a reason
    // unrelated to padding.
    ASSERT_EQ(block.size(), 16u);
    Bytes ct(16);
    // Encrypting with unpadded CBC under the same key and IV makes the crafted block the exact
    // plaintext that the padded decryption will see.
    ASSERT_EQ(WQCC_CbcEncrypt(&WQCC_AesCipherDescriptor, key.get(), block.data(), 16, iv.data(), 16, ct.data(), 16),
              WQCC_OK);
    Bytes dst(16, 0xEE);
    uint32_t cap = 16;
    // Each bad block must give WQCC_DATA, with neither the buffer nor the capacity changed. The
    // caller then learns nothing about the decrypted bytes or the claimed padding length from the
    // outputs.
    EXPECT_EQ(WQCC_CbcPadDecrypt(&WQCC_AesCipherDescriptor, key.get(), ct.data(), 16, iv.data(), 16, dst.data(), &cap),
              WQCC_DATA);
    EXPECT_EQ(dst, Bytes(16, 0xEE));
    EXPECT_EQ(cap, 16u);
  }
}

TEST_P(Modes, CbcPadDecryptCapacityRules) {
  CipherKey key(&WQCC_DesCipherDescriptor, Hex("0123456789abcdeffedcba987654321089abcdef01234567"));
  const Bytes iv = Hex("1122334455667788");
  // Thirteen bytes with an 8-byte block pad to 16, so the plaintext is followed by three bytes of
  // value 3.
  const Bytes plain = cctest::Str("thirteen byte");
  Bytes ct(16);
  uint32_t n = 16;
  ASSERT_EQ(WQCC_CbcPadEncryptById(WQCC_ALG_DES, key.get(), plain.data(), 13, iv.data(), 8, ct.data(), &n), WQCC_OK);
  ASSERT_EQ(n, 16u);
  // Exactly the plaintext length fits; one byte less does not, and the
  // input may not exceed the capacity by more than a block.
  Bytes out(13);
  uint32_t cap = 13;
  ASSERT_EQ(WQCC_CbcPadDecrypt(&WQCC_DesCipherDescriptor, key.get(), ct.data(), 16, iv.data(), 8, out.data(), &cap),
            WQCC_OK);
  EXPECT_EQ(cap, 13u);
  EXPECT_EQ(out, plain);
  // The ciphertext of 16 exceeds 12 by only 4, less than a block, so the lengths alone do not rule
  // this out. It fails because the message turns out to be 13 bytes long.
  cap = 12;
  EXPECT_EQ(WQCC_CbcPadDecrypt(&WQCC_DesCipherDescriptor, key.get(), ct.data(), 16, iv.data(), 8, out.data(), &cap),
            WQCC_ARG);
  // Here 16 exceeds 7 by 9, more than the block of 8. Padding can remove at most 8 bytes, so no
  // valid message could fit.
  cap = 7;
  EXPECT_EQ(WQCC_CbcPadDecrypt(&WQCC_DesCipherDescriptor, key.get(), ct.data(), 16, iv.data(), 8, out.data(), &cap),
            WQCC_ARG);
  // Encryption wants exactly the padded length.
  for (uint32_t wrong : {8u, 15u, 17u, 24u}) {
    // The only accepted value is 16. The list has one block too few, one byte either side, and one
    // block too many, so a larger capacity is refused as well. The value is set in each pass
    // because the call may write to it.
    n = wrong;
    EXPECT_EQ(WQCC_CbcPadEncrypt(&WQCC_DesCipherDescriptor, key.get(), plain.data(), 13, iv.data(), 8, ct.data(), &n),
              WQCC_ARG)
        << wrong;
  }
}

TEST_P(Modes, CbcStreamAndShortMessages) {
  std::mt19937_64 rng(22);
  CipherKey key(&WQCC_AesCipherDescriptor, cctest::RandomBytes(rng, 32));
  const Bytes iv = cctest::RandomBytes(rng, 16);
  // Twenty bytes are one AES block plus a tail of four, so both halves of the mode are used.
  const Bytes plain = cctest::RandomBytes(rng, 20);
  Bytes out(20);
  ASSERT_EQ(WQCC_CbcStreamEncrypt(&WQCC_AesCipherDescriptor, key.get(), plain.data(), 20, iv.data(), 16, out.data(),
                                  20),
            WQCC_OK);
  Bytes first(16);
  ASSERT_EQ(WQCC_CbcEncrypt(&WQCC_AesCipherDescriptor, key.get(), plain.data(), 16, iv.data(), 16, first.data(), 16),
            WQCC_OK);
  // The whole blocks must be ordinary CBC, which gives the last ciphertext block needed to work
  // out the tail.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), first);
  Bytes k(16);
  // The tail is XORed with the encryption of the last full ciphertext block. For 20 bytes, output
  // bytes 16 to 19 are the plaintext bytes XOR the first four bytes of E(first).
  WQCC_AesEncryptBlock(key.get(), first.data(), k.data(), 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out[16 + i], plain[16 + i] ^ k[i]);
  }
  Bytes back(20);
  ASSERT_EQ(WQCC_CbcStreamDecryptById(WQCC_ALG_AES, key.get(), out.data(), 20, iv.data(), 16, back.data(), 20),
            WQCC_OK);
  EXPECT_EQ(back, plain);

  // Five bytes: CBC-stream and CTS both give input XOR E(IV).
  Bytes s5(5), c5(5);
  ASSERT_EQ(WQCC_CbcStreamEncrypt(&WQCC_AesCipherDescriptor, key.get(), plain.data(), 5, iv.data(), 16, s5.data(), 5),
            WQCC_OK);
  ASSERT_EQ(WQCC_CtsEncrypt(&WQCC_AesCipherDescriptor, key.get(), plain.data(), 5, iv.data(), 16, c5.data(), 5),
            WQCC_OK);
  EXPECT_EQ(s5, c5);
  Bytes eiv(16);
  WQCC_AesEncryptBlock(key.get(), iv.data(), eiv.data(), 0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(s5[i], plain[i] ^ eiv[i]);
  }
}

TEST_P(Modes, CtsOfWholeBlocks) {
  std::mt19937_64 rng(23);
  CipherKey key(&WQCC_AriaCipherDescriptor, cctest::RandomBytes(rng, 16));
  const Bytes iv = cctest::RandomBytes(rng, 16);
  const Bytes plain = cctest::RandomBytes(rng, 32);
  Bytes cbc(32), cts(32);
  ASSERT_EQ(WQCC_CbcEncrypt(&WQCC_AriaCipherDescriptor, key.get(), plain.data(), 32, iv.data(), 16, cbc.data(), 32),
            WQCC_OK);
  ASSERT_EQ(WQCC_CtsEncrypt(&WQCC_AriaCipherDescriptor, key.get(), plain.data(), 32, iv.data(), 16, cts.data(), 32),
            WQCC_OK);
  // Whole blocks are ordinary CBC with the last two exchanged, so the second CBC block comes first
  // and the first one second.
  EXPECT_EQ(Bytes(cts.begin(), cts.begin() + 16), Bytes(cbc.begin() + 16, cbc.end()));
  EXPECT_EQ(Bytes(cts.begin() + 16, cts.end()), Bytes(cbc.begin(), cbc.begin() + 16));
  // A single block has no partner to exchange with and stays as CBC gives it. The first block of
  // the earlier 32-byte CBC output serves as reference, since a CBC block depends only on the IV
  // and the plaintext up to it.
  ASSERT_EQ(WQCC_CtsEncrypt(&WQCC_AriaCipherDescriptor, key.get(), plain.data(), 16, iv.data(), 16, cts.data(), 16),
            WQCC_OK);
  EXPECT_EQ(Bytes(cts.begin(), cts.begin() + 16), Bytes(cbc.begin(), cbc.begin() + 16));
}

TEST_P(Modes, Rfc5649KeyWrap) {
  CipherKey kek(&WQCC_AesCipherDescriptor, Hex("5840df6e29b02af1ab493b705bf16ea1ae8338f4dcc176a8"));
  struct Case {
    const char* key;
    const char* wrapped;
  };
  const Case cases[] = {
      {"c37b7e6492584340bed12207808941155068f738", "138bdeaa9b8fa7fc61f97742e72248ee5ae6ae5360d1ae6a5f54f373fa543b6a"},
      {"466f7250617369", "afbeb0f07dfbf5419200f2ccb50bb24f"},
  };
  // The first key has 20 bytes, padded to 24, plus 8 bytes of header: 32 wrapped. The second has
  // 7, padded to 8, which makes 16 and so takes the single-block form.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Bytes k = Hex(c.key);
    const auto n = static_cast<uint32_t>(k.size());
    const uint32_t expectedLength = WQCC_KwpWrappedLength(n);
    Bytes out(64);
    // Wrapping accepts a capacity larger than needed and returns the length used, unlike the
    // padded CBC encryption, which wants the exact length.
    uint32_t cap = 64;
    ASSERT_EQ(WQCC_KwpWrap(&WQCC_AesCipherDescriptor, kek.get(), k.data(), n, out.data(), &cap), WQCC_OK);
    EXPECT_EQ(cap, expectedLength);
    EXPECT_EQ(ToHex(out.data(), cap), c.wrapped);

    const Bytes wrapped = Hex(c.wrapped);
    const auto m = static_cast<uint32_t>(wrapped.size());
    Bytes back(64);
    cap = n;
    // The first argument is the allocator; null is accepted. The capacity is exactly the key
    // length, not the padded length, so a 20-byte key must unwrap into 20 bytes although 24 were
    // wrapped.
    ASSERT_EQ(WQCC_KwpUnwrap(nullptr, &WQCC_AesCipherDescriptor, kek.get(), wrapped.data(), m, back.data(), &cap),
              WQCC_OK);
    EXPECT_EQ(cap, n);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + n), k);
    // One byte short of room: status 1 and nothing written.
    Bytes small(64, 0xEE);
    cap = n - 1;
    EXPECT_EQ(WQCC_KwpUnwrap(nullptr, &WQCC_AesCipherDescriptor, kek.get(), wrapped.data(), m, small.data(), &cap),
              WQCC_OVER);
    EXPECT_EQ(small, Bytes(64, 0xEE));
    // Any changed byte is caught.
    for (uint32_t i = 0; i < m; ++i) {
      Bytes tampered = wrapped;
      tampered[i] ^= 0x40;
      // The capacity goes back to 64 so that room cannot be the reason for the refusal. Left at n
      // - 1, the call could report WQCC_OVER and hide whether the change was noticed.
      cap = 64;
      EXPECT_EQ(WQCC_KwpUnwrap(nullptr, &WQCC_AesCipherDescriptor, kek.get(), tampered.data(), m, small.data(), &cap),
                WQCC_DATA)
          << i;
      // The buffer is never refilled between the passes, so a write by an earlier failing call
      // would show here too.
      EXPECT_EQ(small, Bytes(64, 0xEE));
    }
  }
}

TEST_P(Modes, KeyWrapLengthsAndSingleBlock) {
  struct Case {
    uint32_t in;
    uint32_t wrapped;
  };
  // Lengths whose padded form would not fit 32 bits give 0 as well.
  const Case lengths[] = {{0, 0},          {1, 16},         {8, 16},         {9, 24},
                          {20, 32},        {32, 40},        {0xFFFFFFF0u, 0xFFFFFFF8u},
                          {0xFFFFFFF1u, 0}, {0xFFFFFFF7u, 0}, {0xFFFFFFF8u, 0}, {0xFFFFFFFFu, 0}};
  // The length is rounded up to a multiple of 8 and 8 is added: 9 becomes 16 and then 24. For
  // 0xFFFFFFF0 the result is 0xFFFFFFF8, still in range. 0xFFFFFFF1 rounds up to 0xFFFFFFF8, and
  // adding 8 would reach 2^32, so the answer is 0, the same as for an empty key.
  for (const auto& c : lengths) {
    EXPECT_EQ(WQCC_KwpWrappedLength(c.in), c.wrapped) << c.in;
  }
  CipherKey kek(&WQCC_SeedCipherDescriptor, Hex("000102030405060708090a0b0c0d0e0f"));
  const Bytes k = Hex("0011223344556677");
  Bytes out(16);
  uint32_t cap = 16;
  ASSERT_EQ(WQCC_KwpWrap(&WQCC_SeedCipherDescriptor, kek.get(), k.data(), 8, out.data(), &cap), WQCC_OK);
  // Eight bytes or fewer: one block encryption of A6 59 59 A6, length, key.
  Bytes block = Hex("a65959a6000000080011223344556677");
  // The expected value is encrypted in place with the raw block function, without the six rounds
  // used for longer keys. The header holds the fixed four bytes and then the key length 8, highest
  // byte first.
  WQCC_SeedEncryptBlock(kek.get(), block.data(), block.data(), 0);
  EXPECT_EQ(out, block);
  Bytes untouched(16, 0xEE);
  // One byte less than the 16 needed. Wrapping reports a short buffer as WQCC_ARG, while
  // unwrapping reports it as WQCC_OVER.
  cap = 15;
  EXPECT_EQ(WQCC_KwpWrap(&WQCC_SeedCipherDescriptor, kek.get(), k.data(), 8, untouched.data(), &cap), WQCC_ARG);
  EXPECT_EQ(untouched, Bytes(16, 0xEE));
  cap = 16;
  EXPECT_EQ(WQCC_KwpWrap(&WQCC_SeedCipherDescriptor, kek.get(), k.data(), 0, untouched.data(), &cap), WQCC_ARG);
  CipherKey des(&WQCC_DesCipherDescriptor, Hex("0123456789abcdef"));
  // The wrap works on 16-byte blocks made of two 8-byte halves, so a cipher with 8-byte blocks is
  // refused in both directions.
  EXPECT_EQ(WQCC_KwpWrap(&WQCC_DesCipherDescriptor, des.get(), k.data(), 8, untouched.data(), &cap), WQCC_ARG);
  EXPECT_EQ(WQCC_KwpUnwrap(nullptr, &WQCC_DesCipherDescriptor, des.get(), out.data(), 16, untouched.data(), &cap),
            WQCC_ARG);
  // A wrapped key has at least 16 bytes and a multiple of 8. Zero and 8 are too short; 15, 17 and
  // 20 are not multiples. The buffer holds only 16 bytes, so 17 and 20 have to be refused from the
  // length alone, before the input is read.
  for (uint32_t bad : {0u, 8u, 15u, 17u, 20u}) {
    EXPECT_EQ(WQCC_KwpUnwrap(nullptr, &WQCC_SeedCipherDescriptor, kek.get(), out.data(), bad, untouched.data(), &cap),
              WQCC_DATA)
        << bad;
  }
  EXPECT_EQ(untouched, Bytes(16, 0xEE));
  // With this setting the unwrap reports WQCC_MEM, and after the plain Reset the same call
  // succeeds. Even the single-block form therefore takes working memory from the allocator it is
  // given.
  cctest::CountingAllocator::Reset(0);
  EXPECT_EQ(WQCC_KwpUnwrap(cctest::CountingAllocator::Get(), &WQCC_SeedCipherDescriptor, kek.get(), out.data(), 16,
                           untouched.data(), &cap),
            WQCC_MEM);
  cctest::CountingAllocator::Reset();
  ASSERT_EQ(WQCC_KwpUnwrap(cctest::CountingAllocator::Get(), &WQCC_SeedCipherDescriptor, kek.get(), out.data(), 16,
                           untouched.data(), &cap),
            WQCC_OK);
  // Checked after the successful unwrap: whatever was allocated during the call must have been
  // given back by the time it returns.
  EXPECT_EQ(cctest::CountingAllocator::live, 0);
  EXPECT_EQ(Bytes(untouched.begin(), untouched.begin() + 8), k);
}

// The test vectors of the GCM specification, test cases 1 to 4 (AES-128).
TEST_P(Modes, GcmSpecificationVectors) {
  struct Case {
    const char* key;
    const char* iv;
    const char* plain;
    const char* aad;
    const char* cipher;
    const char* tag;
  };
  const Case cases[] = {
      {"00000000000000000000000000000000", "000000000000000000000000", "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
       "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
       "ba637b391aafd255",
       "",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
       "3d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
       "ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
       "3d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    CipherKey key(&WQCC_AesCipherDescriptor, Hex(c.key));
    const Bytes plain = Hex(c.plain);
    const Bytes aad = Hex(c.aad);
    const Bytes iv = Hex(c.iv);
    const auto n = static_cast<uint32_t>(plain.size());
    // One byte more than the message, so that data() points to real storage even for the first
    // vector, whose plaintext is empty.
    Bytes out(n + 1);
    Bytes tag(16);
    ASSERT_EQ(WQCC_GcmEncrypt(&WQCC_AesCipherDescriptor, key.get(), cctest::PtrOrNull(plain), n,
                              cctest::PtrOrNull(aad), static_cast<uint32_t>(aad.size()), iv.data(), 12, out.data(),
                              tag.data(), 16),
              WQCC_OK);
    EXPECT_EQ(ToHex(out.data(), n), c.cipher);
    EXPECT_EQ(ToHex(tag), c.tag);
    Bytes back(n + 1);
    ASSERT_EQ(WQCC_GcmDecrypt(&WQCC_AesCipherDescriptor, key.get(), out.data(), n, tag.data(), 16,
                              cctest::PtrOrNull(aad), static_cast<uint32_t>(aad.size()), iv.data(), 12, back.data()),
              WQCC_OK);
    EXPECT_EQ(ToHex(back.data(), n), c.plain);
    // Every single flipped tag bit is refused and nothing is written.
    for (int bit = 0; bit < 128; ++bit) {
      Bytes bad = tag;
      // Bit 13, for example, is mask 0x20 in byte 1. Starting from a fresh copy of the tag keeps
      // it to one flipped bit per pass.
      bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      Bytes dst(n + 1, 0xEE);
      ASSERT_EQ(WQCC_GcmDecrypt(&WQCC_AesCipherDescriptor, key.get(), out.data(), n, bad.data(), 16,
                                cctest::PtrOrNull(aad), static_cast<uint32_t>(aad.size()), iv.data(), 12, dst.data()),
                WQCC_DATA);
      // The comparison includes the spare byte, so it also means something when the message is
      // empty.
      ASSERT_EQ(dst, Bytes(n + 1, 0xEE));
    }
  }
}

TEST_P(Modes, GcmArgumentRules) {
  CipherKey key(&WQCC_AesCipherDescriptor, Hex("00000000000000000000000000000000"));
  const Bytes iv(16, 0);
  const Bytes data(32, 1);
  Bytes out(32, 0xEE);
  Bytes tag(16, 0xEE);
  const WQCC_CipherDesc* aes = &WQCC_AesCipherDescriptor;
  // Each refused encryption here departs from a valid call in one respect. In order: an IV length
  // other than 12, a short tag, additional data of length 4 with a null pointer, null plaintext
  // with a length, a null IV, a null tag, and a cipher that is not a block cipher.
  EXPECT_EQ(WQCC_GcmEncrypt(aes, key.get(), data.data(), 32, nullptr, 0, iv.data(), 16, out.data(), tag.data(), 16),
            WQCC_ARG);
  EXPECT_EQ(WQCC_GcmEncrypt(aes, key.get(), data.data(), 32, nullptr, 0, iv.data(), 12, out.data(), tag.data(), 8),
            WQCC_ARG);
  EXPECT_EQ(WQCC_GcmEncrypt(aes, key.get(), data.data(), 32, nullptr, 4, iv.data(), 12, out.data(), tag.data(), 16),
            WQCC_ARG);
  EXPECT_EQ(WQCC_GcmEncrypt(aes, key.get(), nullptr, 32, nullptr, 0, iv.data(), 12, out.data(), tag.data(), 16),
            WQCC_ARG);
  EXPECT_EQ(WQCC_GcmEncrypt(aes, key.get(), data.data(), 32, nullptr, 0, nullptr, 12, out.data(), tag.data(), 16),
            WQCC_ARG);
  EXPECT_EQ(WQCC_GcmEncrypt(aes, key.get(), data.data(), 32, nullptr, 0, iv.data(), 12, out.data(), nullptr, 16),
            WQCC_ARG);
  EXPECT_EQ(WQCC_GcmEncrypt(&WQCC_Rc4CipherDescriptor, key.get(), data.data(), 32, nullptr, 0, iv.data(), 12,
                            out.data(), tag.data(), 16),
            WQCC_ARG);
  CipherKey des(&WQCC_DesCipherDescriptor, Hex("0123456789abcdef"));
  // GCM needs 16-byte blocks. Decrypting with an 8-byte block cipher gives WQCC_DATA, not the
  // WQCC_ARG seen in the encrypting calls, so callers cannot expect one status for both
  // directions.
  EXPECT_EQ(WQCC_GcmDecrypt(&WQCC_DesCipherDescriptor, des.get(), data.data(), 32, tag.data(), 16, nullptr, 0,
                            iv.data(), 12, out.data()),
            WQCC_DATA);
  EXPECT_EQ(out, Bytes(32, 0xEE));
  EXPECT_EQ(tag, Bytes(16, 0xEE));
  // Empty plaintext and additional data still give a tag, without buffers.
  ASSERT_EQ(WQCC_GcmEncrypt(aes, key.get(), nullptr, 0, nullptr, 0, iv.data(), 12, nullptr, tag.data(), 16), WQCC_OK);
  EXPECT_EQ(ToHex(tag), "58e2fccefa7e3061367f1d57a4e7455a");
}

TEST_P(Modes, LengthRulesOfTheChainingModes) {
  CipherKey key(&WQCC_AesCipherDescriptor, Hex("000102030405060708090a0b0c0d0e0f"));
  const WQCC_CipherDesc* aes = &WQCC_AesCipherDescriptor;
  const Bytes iv(16, 0);
  const Bytes in(64, 7);
  Bytes out(64, 0xEE);
  void* k = key.get();
  // CBC: a partial block is bad data when encrypting, a bad argument when decrypting.
  EXPECT_EQ(WQCC_CbcEncrypt(aes, k, in.data(), 20, iv.data(), 16, out.data(), 20), WQCC_DATA);
  EXPECT_EQ(WQCC_CbcDecrypt(aes, k, in.data(), 20, iv.data(), 16, out.data(), 20), WQCC_ARG);
  // From here on each call breaks one rule: output length equal to input length, IV length equal
  // to the block size, a message that is not empty, and an IV that is not null.
  EXPECT_EQ(WQCC_CbcEncrypt(aes, k, in.data(), 32, iv.data(), 16, out.data(), 48), WQCC_ARG);
  EXPECT_EQ(WQCC_CbcEncrypt(aes, k, in.data(), 32, iv.data(), 8, out.data(), 32), WQCC_ARG);
  EXPECT_EQ(WQCC_CbcEncrypt(aes, k, in.data(), 0, iv.data(), 16, out.data(), 0), WQCC_ARG);
  EXPECT_EQ(WQCC_CbcEncrypt(aes, k, in.data(), 16, nullptr, 16, out.data(), 16), WQCC_ARG);
  // ECB reports a partial block as WQCC_ARG when encrypting, where CBC encryption gives WQCC_DATA
  // for the same length.
  EXPECT_EQ(WQCC_EcbEncrypt(aes, k, in.data(), 20, out.data(), 20), WQCC_ARG);
  EXPECT_EQ(WQCC_EcbDecrypt(aes, k, in.data(), 32, out.data(), 16), WQCC_ARG);
  EXPECT_EQ(WQCC_EcbEncrypt(nullptr, k, in.data(), 32, out.data(), 32), WQCC_ARG);
  // Even one byte of extra room is refused: the output length must match the input exactly, not
  // merely be large enough.
  EXPECT_EQ(WQCC_CbcStreamEncrypt(aes, k, in.data(), 20, iv.data(), 16, out.data(), 21), WQCC_ARG);
  EXPECT_EQ(WQCC_CtsDecrypt(aes, k, in.data(), 20, iv.data(), 15, out.data(), 20), WQCC_ARG);
  // A stream descriptor is not a block cipher, and unknown ids are refused.
  CipherKey rc4(&WQCC_Rc4CipherDescriptor, Hex("0102030405"));
  EXPECT_EQ(WQCC_EcbEncrypt(&WQCC_Rc4CipherDescriptor, rc4.get(), in.data(), 16, out.data(), 16), WQCC_ARG);
  EXPECT_EQ(WQCC_CbcEncryptById(WQCC_ALG_RC4, rc4.get(), in.data(), 16, iv.data(), 16, out.data(), 16), WQCC_ARG);
  EXPECT_EQ(WQCC_EcbEncryptById(12, k, in.data(), 16, out.data(), 16), WQCC_ARG);
  EXPECT_EQ(WQCC_EcbEncryptById(WQCC_ALG_SYMEXT, k, in.data(), 16, out.data(), 16), WQCC_ARG);
  // All the refused calls share one output buffer, so a single comparison at the end shows that
  // none of them wrote to it.
  EXPECT_EQ(out, Bytes(64, 0xEE));
}

TEST_P(Modes, Rc4StreamMode) {
  CipherKey key(&WQCC_Rc4CipherDescriptor, Hex("0102030405"));
  // Zeros XOR the keystream give the keystream itself, so the expected text below is the first 32
  // keystream bytes for this key.
  const Bytes zeros(32, 0);
  Bytes out(32);
  ASSERT_EQ(WQCC_StreamEncryptById(WQCC_ALG_RC4, key.get(), zeros.data(), 32, out.data(), 32), WQCC_OK);
  EXPECT_EQ(ToHex(out), "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919");
  // The second call with the same key object gets the zeros back, so it started the keystream from
  // the beginning again. If the first call had advanced the key, bytes 32 to 63 of the keystream
  // would have been applied instead.
  ASSERT_EQ(WQCC_StreamDecrypt(&WQCC_Rc4CipherDescriptor, key.get(), out.data(), 32, out.data(), 32), WQCC_OK);
  EXPECT_EQ(out, zeros);
  Bytes untouched(32, 0xEE);
  // The key object still belongs to RC4, so the refusal has to come from the kind of cipher,
  // before the key is used as an AES key.
  EXPECT_EQ(WQCC_StreamEncryptById(WQCC_ALG_AES, key.get(), zeros.data(), 32, untouched.data(), 32), WQCC_ARG);
  EXPECT_EQ(WQCC_StreamEncrypt(&WQCC_AesCipherDescriptor, key.get(), zeros.data(), 32, untouched.data(), 32),
            WQCC_ARG);
  EXPECT_EQ(WQCC_StreamEncrypt(&WQCC_Rc4CipherDescriptor, key.get(), zeros.data(), 32, untouched.data(), 31),
            WQCC_ARG);
  EXPECT_EQ(WQCC_StreamDecrypt(&WQCC_Rc4CipherDescriptor, key.get(), zeros.data(), 0, untouched.data(), 0), WQCC_ARG);
  EXPECT_EQ(untouched, Bytes(32, 0xEE));
}

// Every mode over every block cipher gives the same result in place as into
// a separate buffer, and decrypts back, for lengths around the batch sizes
// of the hardware paths.
TEST_P(Modes, InPlaceMatchesSeparateBuffers) {
  std::mt19937_64 rng(24);
  const WQCC_CipherDesc* ciphers[] = {&WQCC_AesCipherDescriptor,  &WQCC_DesCipherDescriptor,
                                      &WQCC_Rc2CipherDescriptor,  &WQCC_SeedCipherDescriptor,
                                      &WQCC_AriaCipherDescriptor, &WQCC_Mkv128CipherDescriptor};
  using IvMode = WQCC_Status (*)(const WQCC_CipherDesc*, void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t,
                                 uint8_t*, uint32_t);
  // The chaining modes share one signature, so a table can drive them. wholeBlocks marks a mode
  // that refuses a partial last block.
  struct Pair {
    const char* name;
    IvMode enc;
    IvMode dec;
    bool wholeBlocks;
  };
  const Pair modes[] = {{"CBC", WQCC_CbcEncrypt, WQCC_CbcDecrypt, true},
                        {"CBC-stream", WQCC_CbcStreamEncrypt, WQCC_CbcStreamDecrypt, false},
                        {"CTS", WQCC_CtsEncrypt, WQCC_CtsDecrypt, false}};
  for (const WQCC_CipherDesc* desc : ciphers) {
    const uint32_t b = desc->blockSize();
    CipherKey key(desc, cctest::RandomBytes(rng, 16));
    CipherKey tweak(desc, cctest::RandomBytes(rng, 16));
    const Bytes iv = cctest::RandomBytes(rng, b);
    // Block counts on both sides of 8 and 16, plus 33, which leaves a remainder after larger
    // batches. Each is tried with no tail, the shortest tail and the longest: 7 blocks of 16 with
    // 15 extra bytes make 127.
    for (uint32_t blocks : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 33u}) {
      for (uint32_t extra : {0u, 1u, b - 1}) {
        const uint32_t n = blocks * b + extra;
        SCOPED_TRACE(testing::Message() << "block " << b << " length " << n);
        const Bytes plain = cctest::RandomBytes(rng, n);
        for (const auto& m : modes) {
          if (m.wholeBlocks && extra != 0) {
            continue;
          }
          SCOPED_TRACE(m.name);
          Bytes apart(n), inPlace = plain;
          ASSERT_EQ(m.enc(desc, key.get(), plain.data(), n, iv.data(), b, apart.data(), n), WQCC_OK);
          ASSERT_EQ(m.enc(desc, key.get(), inPlace.data(), n, iv.data(), b, inPlace.data(), n), WQCC_OK);
          EXPECT_EQ(inPlace, apart);
          Bytes back(n);
          ASSERT_EQ(m.dec(desc, key.get(), apart.data(), n, iv.data(), b, back.data(), n), WQCC_OK);
          // Decrypting in place is the delicate direction: each block is XORed with the previous
          // ciphertext block, which the output would already have overwritten unless the mode kept
          // a copy.
          ASSERT_EQ(m.dec(desc, key.get(), inPlace.data(), n, iv.data(), b, inPlace.data(), n), WQCC_OK);
          EXPECT_EQ(back, plain);
          EXPECT_EQ(inPlace, plain);
        }
        if (extra == 0) {
          Bytes apart(n), inPlace = plain;
          ASSERT_EQ(WQCC_EcbEncrypt(desc, key.get(), plain.data(), n, apart.data(), n), WQCC_OK);
          ASSERT_EQ(WQCC_EcbEncrypt(desc, key.get(), inPlace.data(), n, inPlace.data(), n), WQCC_OK);
          EXPECT_EQ(inPlace, apart);
          ASSERT_EQ(WQCC_EcbDecrypt(desc, key.get(), inPlace.data(), n, inPlace.data(), n), WQCC_OK);
          EXPECT_EQ(inPlace, plain);
        }
        // Padding: the buffer holds the padded length, the message sits at its start.
        Bytes padded(n + b);
        // Padding always adds at least one byte, so the length goes to the next multiple above n:
        // with 16-byte blocks 16, 17 and 31 all give 32. The encryption accepts only this exact
        // value.
        uint32_t cap = (n / b + 1) * b;
        Bytes inPlace(cap);
        memcpy(inPlace.data(), plain.data(), n);
        ASSERT_EQ(WQCC_CbcPadEncrypt(desc, key.get(), plain.data(), n, iv.data(), b, padded.data(), &cap), WQCC_OK);
        uint32_t cap2 = cap;
        ASSERT_EQ(WQCC_CbcPadEncrypt(desc, key.get(), inPlace.data(), n, iv.data(), b, inPlace.data(), &cap2), WQCC_OK);
        EXPECT_EQ(inPlace, Bytes(padded.begin(), padded.begin() + cap));
        // The capacity passed in is still the padded length left by the encryption, and the call
        // replaces it with n. Only the first n bytes are compared afterwards, as the bytes behind
        // the message are not part of the result.
        ASSERT_EQ(WQCC_CbcPadDecrypt(desc, key.get(), inPlace.data(), cap, iv.data(), b, inPlace.data(), &cap2),
                  WQCC_OK);
        EXPECT_EQ(cap2, n);
        EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + n), plain);
        // XTS and GCM are defined for 16-byte blocks only, and XTS also needs one full block. DES
        // and RC2 therefore skip this part. The length n serves as the unit number as well, which
        // varies the tweak between passes.
        if (b == 16 && n >= 16) {
          Bytes xApart(n), xInPlace = plain;
          ASSERT_EQ(WQCC_XtsEncrypt(desc, key.get(), tweak.get(), n, plain.data(), xApart.data(), n), WQCC_OK);
          ASSERT_EQ(WQCC_XtsEncrypt(desc, key.get(), tweak.get(), n, xInPlace.data(), xInPlace.data(), n), WQCC_OK);
          EXPECT_EQ(xInPlace, xApart);
          ASSERT_EQ(WQCC_XtsDecrypt(desc, key.get(), tweak.get(), n, xInPlace.data(), xInPlace.data(), n), WQCC_OK);
          EXPECT_EQ(xInPlace, plain);
          Bytes g = plain;
          Bytes tag(16);
          const Bytes gcmIv = cctest::RandomBytes(rng, 12);
          // The first five bytes of the CBC IV stand in as additional data, a length that does not
          // fill a block. The tag covers the ciphertext, so in place each block has to be
          // encrypted before it is hashed; decryption needs the hash taken before the block is
          // overwritten.
          ASSERT_EQ(WQCC_GcmEncrypt(desc, key.get(), g.data(), n, iv.data(), 5, gcmIv.data(), 12, g.data(), tag.data(),
                                    16),
                    WQCC_OK);
          ASSERT_EQ(WQCC_GcmDecrypt(desc, key.get(), g.data(), n, tag.data(), 16, iv.data(), 5, gcmIv.data(), 12,
                                    g.data()),
                    WQCC_OK);
          EXPECT_EQ(g, plain);
        }
      }
    }
  }
}

// A cipher whose block operation fails after a number of calls, to show
// that a mode stops and passes the status on.
struct FailingCipher {
  // Shared by all calls because the block function has no other place for it. A test has to set it
  // before each mode call, as a failed call leaves it below zero and further calls go on failing.
  static inline int callsLeft = 0;
  static WQCC_Status Block(void* key, const uint8_t* in, uint8_t* out, uint32_t) {
    // The old value is tested and then lowered. With 2, the first two calls see 2 and 1 and
    // succeed, while the third sees 0 and fails.
    if (callsLeft-- <= 0) {
      return WQCC_KEYLEN;
    }
    return WQCC_AesEncryptBlock(key, in, out, 0);
  }
};
// Borrows the AES key descriptor and block size, so a key made for AES can be used with it. Both
// directions run the encrypting function; decrypted output would be meaningless, but the tests
// look only at the status there.
const WQCC_CipherDesc kFailing = {WQCC_KIND_BLOCK_CIPHER, 0, &WQCC_AesKeyDescriptor, WQCC_AesBlockSize,
                                  FailingCipher::Block, FailingCipher::Block, nullptr};

TEST(ModeFailures, BlockStatusStopsTheModeAndWrapLeavesNoKey) {
  CipherKey key(&WQCC_AesCipherDescriptor, Hex("000102030405060708090a0b0c0d0e0f"));
  const Bytes in(64, 0x42);
  const Bytes iv(16, 0);
  Bytes out(64, 0);
  FailingCipher::callsLeft = 2;
  EXPECT_EQ(WQCC_EcbEncrypt(&kFailing, key.get(), in.data(), 64, out.data(), 64), WQCC_KEYLEN);
  // Of four blocks two succeed and the third fails. The last 32 bytes keep their initial zeros, so
  // the mode neither wrote the failed block nor went on to the fourth.
  EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(32, 0));
  FailingCipher::callsLeft = 1;
  EXPECT_EQ(WQCC_CbcDecrypt(&kFailing, key.get(), in.data(), 64, iv.data(), 16, out.data(), 64), WQCC_KEYLEN);
  FailingCipher::callsLeft = 0;
  Bytes tag(16);
  // The temporary that holds the IV lives until the end of the full expression, so its pointer is
  // valid throughout the call.
  EXPECT_EQ(WQCC_GcmEncrypt(&kFailing, key.get(), in.data(), 64, nullptr, 0, Bytes(12).data(), 12, out.data(),
                            tag.data(), 16),
            WQCC_KEYLEN);
  // Key wrap: a failure after the key was copied out zeroes the output.
  Bytes wrapped(40, 0xEE);
  uint32_t cap = 40;
  // Wrapping 32 bytes takes 6 rounds over 4 halves of 8 bytes, 24 block calls. With 5 allowed, the
  // sixth fails in the second round, when the output already holds partly processed key material.
  FailingCipher::callsLeft = 5;
  EXPECT_EQ(WQCC_KwpWrap(&kFailing, key.get(), in.data(), 32, wrapped.data(), &cap), WQCC_KEYLEN);
  EXPECT_EQ(wrapped, Bytes(40, 0));
  EXPECT_EQ(cap, 40u);
}

// The RFC 3394 process alone, with its default integrity value.
TEST(KeyWrapProcess, Rfc3394Vectors) {
  struct Case {
    const char* kek;
    const char* key;
    const char* wrapped;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff0001020304050607",
       "031d33264e15d33268f24ec260743edce1c6c7ddee725a936ba814915c6762d2"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f",
       "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21"},
  };
  for (const auto& c : cases) {
    CipherKey kek(&WQCC_AesCipherDescriptor, Hex(c.kek));
    Bytes buffer = Hex("a6a6a6a6a6a6a6a6" + std::string(c.key));
    // Counts 8-byte units including the integrity value: a 16-byte key gives a 24-byte buffer and
    // 3 units. The process works in place, with the integrity value in the first unit.
    const auto s = static_cast<uint32_t>(buffer.size() / 8);
    ASSERT_EQ(wqcc::KeyWrapProcess(&WQCC_AesCipherDescriptor, kek.get(), buffer.data(), s), WQCC_OK);
    EXPECT_EQ(ToHex(buffer), c.wrapped);
    // Unwrapping puts the recovered integrity value back in the first eight bytes, where the
    // comparison below checks it together with the key.
    ASSERT_EQ(wqcc::KeyUnwrapProcess(&WQCC_AesCipherDescriptor, kek.get(), buffer.data(), s), WQCC_OK);
    EXPECT_EQ(ToHex(buffer), "a6a6a6a6a6a6a6a6" + std::string(c.key));
  }
}

// A TEST_P body only runs once its suite is instantiated, so without this line none of the Modes
// cases would be executed.
CCTEST_CPU_PATHS(Modes);

}  // namespace

}  // namespace modes_test
