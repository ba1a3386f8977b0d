// The four digests: published vectors, piecewise feeding, the padding
// boundaries, the byte-count carry and the entry contracts, on the
// hardware and the portable path.
#include <cstring>

#include <openssl/md5.h>
#include <openssl/sha.h>

#include "crypto_test_util.h"

namespace hash_test {

namespace {

using cctest::Bytes;
using cctest::Hex;
using cctest::Str;
using cctest::ToHex;

// 56 bytes is the shortest message whose padding needs a second 64-byte block: 56 + 1 marker byte
// + 8 length bytes = 65. In SHA-512's 128-byte block it still fits, as 56 + 1 + 16 = 73.
const std::string kMsg56 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

struct KnownDigest {
  uint32_t id;
  std::string message;
  // Lets a long message be stored as a short unit, such as one million times "a". Repeated builds
  // the full text from it.
  size_t repeat;
  const char* digest;
};

const KnownDigest kKnown[] = {
    // RFC 1321 appendix A.5
    {WQCC_ALG_MD5, "", 1, "d41d8cd98f00b204e9800998ecf8427e"},
    {WQCC_ALG_MD5, "a", 1, "0cc175b9c0f1b6a831c399e269772661"},
    {WQCC_ALG_MD5, "abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
    {WQCC_ALG_MD5, "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
    {WQCC_ALG_MD5, "abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b"},
    {WQCC_ALG_MD5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {WQCC_ALG_MD5, "1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a"},
    {WQCC_ALG_MD5, kMsg56, 1, "8215ef0796a20bcaaae116d3876c664a"},
    // FIPS 180-4 examples
    {WQCC_ALG_SHA1, "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {WQCC_ALG_SHA1, "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {WQCC_ALG_SHA1, kMsg56, 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {WQCC_ALG_SHA1, "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {WQCC_ALG_SHA256, "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {WQCC_ALG_SHA256, "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {WQCC_ALG_SHA256, kMsg56, 1, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {WQCC_ALG_SHA256, "a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {WQCC_ALG_SHA512, "", 1,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b9"
     "31bd47417a81a538327af927da3e"},
    {WQCC_ALG_SHA512, "abc", 1,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d"
     "4423643ce80e2a9ac94fa54ca49f"},
    {WQCC_ALG_SHA512, kMsg56, 1,
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad"
     "85c7a71dd70354ec631238ca3445"},
    {WQCC_ALG_SHA512, "a", 1000000,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb00"
     "9c5c2c49aa2e4eadb217ad8cc09b"},
};

Bytes Repeated(const KnownDigest& k) {
  Bytes m;
  for (size_t i = 0; i < k.repeat; ++i) {
    m.insert(m.end(), k.message.begin(), k.message.end());
  }
  return m;
}

// Feeds data through create/update/final in pieces of the given sizes
// (cycled), with a zero-length null update between pieces.
Bytes Piecewise(const WQCC_HashDesc* h, const Bytes& data, const std::vector<size_t>& pieces) {
  void* ctx = nullptr;
  EXPECT_EQ(h->create(nullptr, &ctx), WQCC_OK);
  size_t pos = 0;
  // The loop ends on the position and not on the piece index, so the sizes may repeat as often as
  // needed. The list must not be empty, and a list of zeros would never finish. Empty data skips
  // the loop and leaves just create and final.
  for (size_t i = 0; pos < data.size(); ++i) {
    // The last piece is cut to what is left. With sizes 1, 63 and 64, 80 bytes are fed as 1, 63
    // and 16.
    size_t n = std::min(pieces[i % pieces.size()], data.size() - pos);
    EXPECT_EQ(h->update(ctx, data.data() + pos, static_cast<uint32_t>(n)), WQCC_OK);
    EXPECT_EQ(h->update(ctx, nullptr, 0), WQCC_OK);
    pos += n;
  }
  Bytes out(h->digestSize());
  // final also gives up the context, so nothing is freed here and ctx must not be used afterwards.
  EXPECT_EQ(h->final(nullptr, ctx, out.data()), WQCC_OK);
  return out;
}

using DigestTest = cctest::HashPathTest;
// Instantiates the suite for both implementations, so a TEST_P below has to hold whichever block
// functions are in use.
CCTEST_BOTH_PATHS(DigestTest);

TEST_P(DigestTest, PublishedVectors) {
  for (const auto& k : kKnown) {
    SCOPED_TRACE(std::string(WQCC_AlgorithmText(k.id)) + " of " + std::to_string(k.repeat) + " x '" +
                 k.message + "'");
    const WQCC_HashDesc* h = WQCC_GetHashDescriptor(k.id);
    ASSERT_NE(h, nullptr);
    Bytes m = Repeated(k);
    EXPECT_EQ(ToHex(cctest::OurDigest(k.id, m)), k.digest);
    // These sizes walk the buffer through its cases for 64-byte blocks: 1 + 63 fills a block in
    // two steps, 64 is a whole block with nothing buffered, 65 leaves one byte over, and 200 tops
    // that up and carries several blocks at once.
    EXPECT_EQ(ToHex(Piecewise(h, m, {1, 63, 64, 65, 200})), k.digest);
  }
}

TEST_P(DigestTest, PiecesGiveTheOneShotDigest) {
  std::mt19937_64 rng(7);
  Bytes data = cctest::RandomBytes(rng, 3000);
  // 55 and 56 lie on either side of the padding limit of a 64-byte block, and 63 to 129 lie around
  // the ends of 64-byte and 128-byte blocks. The pair 1000 and 1 alternates long runs with a
  // single buffered byte.
  const std::vector<std::vector<size_t>> splits = {{1},  {3, 5, 7}, {55},  {56},  {63},
                                                   {64}, {127},     {128}, {129}, {1000, 1}};
  for (const auto& hc : cctest::AllHashes()) {
    SCOPED_TRACE(hc.name);
    const WQCC_HashDesc* h = WQCC_GetHashDescriptor(hc.id);
    Bytes whole = cctest::OurDigest(hc.id, data);
    // Checking the one-shot digest against OpenSSL first means that the piecewise comparisons
    // below rest on an independent value.
    EXPECT_EQ(whole, cctest::OpenSslDigest(hc.md(), data));
    for (const auto& s : splits) {
      EXPECT_EQ(Piecewise(h, data, s), whole) << "first piece " << s[0];
    }
  }
}

// Lengths around the one-block and two-block padding cases.
TEST_P(DigestTest, PaddingBoundaries) {
  std::mt19937_64 rng(11);
  Bytes data = cctest::RandomBytes(rng, 400);
  for (const auto& hc : cctest::AllHashes()) {
    SCOPED_TRACE(hc.name);
    const size_t b = hc.block;
    // For the digests with 64-byte blocks, b - 9 = 55 is the longest message that ends in one
    // block, as 55 + 1 marker byte + 8 length bytes = 64. At b - 8 = 56 a second block is needed.
    // The values around 2 * b repeat this one block later. The longest length is 256, for SHA-512,
    // so 400 random bytes are enough.
    const size_t lengths[] = {b - 9, b - 8, b - 7, b - 1, b, b + 1, 2 * b - 9, 2 * b - 8, 2 * b - 1, 2 * b};
    for (size_t n : lengths) {
      Bytes m(data.begin(), data.begin() + n);
      EXPECT_EQ(cctest::OurDigest(hc.id, m), cctest::OpenSslDigest(hc.md(), m)) << "length " << n;
    }
  }
}

// The two-word byte counts carry from the low into the high word and the
// padding encodes the carried bit length. Both sides start from the same
// chaining values and a count just below 2^32 bytes (OpenSSL's low-level
// contexts count bits in Nl and Nh), then absorb across the wrap.
TEST_P(DigestTest, ByteCountCarriesIntoTheHighWord) {
  std::mt19937_64 rng(9);
  // 30 bytes stay below the wrap (the bit length takes the low word's top
  // bits), 100 bytes cross it.
  for (size_t tailLength : {30, 100}) {
    SCOPED_TRACE(tailLength);
    const Bytes tail = cctest::RandomBytes(rng, tailLength);
    // The start value is 64 bytes short of 2^32. Adding 30 gives 0xFFFFFFDE with no carry, while
    // adding 100 wraps the low word to 36 and raises the high word to 1.
    const uint32_t high = tailLength > 64 ? 1 : 0;
    const uint64_t startBytes = 0xFFFFFFC0u;  // block aligned, nothing buffered
    // In bits the start is 0x7FFFFFE00, already wider than one word. It splits into 0xFFFFFE00 for
    // Nl and 7 for Nh.
    const uint64_t startBits = startBytes * 8;
    // Eight words are enough for the widest of the three states. MD5 takes the first four and
    // SHA-1 the first five.
    uint32_t chain[8];
    for (auto& w : chain) {
      w = static_cast<uint32_t>(rng());
    }
    uint8_t ours[32], theirs[32];

    wqcc::Md5Context m;
    wqcc::Md5Init(&m);
    // Init runs first to set up the rest of the context. Then the state and the low count are
    // replaced, as if 0xFFFFFFC0 bytes had already been absorbed.
    memcpy(m.state, chain, sizeof(m.state));
    m.countLow = static_cast<uint32_t>(startBytes);
    wqcc::Md5Absorb(&m, tail.data(), tail.size());
    // Read between Absorb and Finish, so a wrong carry shows up by itself and not just as a digest
    // mismatch.
    EXPECT_EQ(m.countHigh, high);
    wqcc::Md5Finish(&m, ours);
    MD5_CTX rm;
    MD5_Init(&rm);
    // OpenSSL's MD5 context has four named words and no array, so they are set one by one. Its
    // buffer is empty after MD5_Init, which fits a start on a block boundary.
    rm.A = chain[0], rm.B = chain[1], rm.C = chain[2], rm.D = chain[3];
    rm.Nl = static_cast<uint32_t>(startBits), rm.Nh = static_cast<uint32_t>(startBits >> 32);
    MD5_Update(&rm, tail.data(), tail.size());
    MD5_Final(theirs, &rm);
    EXPECT_EQ(ToHex(ours, 16), ToHex(theirs, 16)) << "MD5";

    wqcc::Sha1Context s1;
    wqcc::Sha1Init(&s1);
    memcpy(s1.state, chain, sizeof(s1.state));
    s1.countLow = static_cast<uint32_t>(startBytes);
    wqcc::Sha1Absorb(&s1, tail.data(), tail.size());
    EXPECT_EQ(s1.countHigh, high);
    wqcc::Sha1Finish(&s1, ours);
    SHA_CTX r1;
    SHA1_Init(&r1);
    // SHA-1's state is five named words here, filled from the same random chain as our context.
    r1.h0 = chain[0], r1.h1 = chain[1], r1.h2 = chain[2], r1.h3 = chain[3], r1.h4 = chain[4];
    r1.Nl = static_cast<uint32_t>(startBits), r1.Nh = static_cast<uint32_t>(startBits >> 32);
    SHA1_Update(&r1, tail.data(), tail.size());
    SHA1_Final(theirs, &r1);
    EXPECT_EQ(ToHex(ours, 20), ToHex(theirs, 20)) << "SHA-1";

    wqcc::Sha256Context s2;
    wqcc::Sha256Init(&s2);
    memcpy(s2.state, chain, sizeof(s2.state));
    s2.countLow = static_cast<uint32_t>(startBytes);
    wqcc::Sha256Absorb(&s2, tail.data(), tail.size());
    EXPECT_EQ(s2.countHigh, high);
    wqcc::Sha256Finish(&s2, ours);
    SHA256_CTX r2;
    SHA256_Init(&r2);
    // SHA256_CTX keeps its state as an array of eight 32-bit words, so the whole chain can be
    // copied at once.
    memcpy(r2.h, chain, sizeof(r2.h));
    r2.Nl = static_cast<uint32_t>(startBits), r2.Nh = static_cast<uint32_t>(startBits >> 32);
    SHA256_Update(&r2, tail.data(), tail.size());
    SHA256_Final(theirs, &r2);
    EXPECT_EQ(ToHex(ours, 32), ToHex(theirs, 32)) << "SHA-256";
  }
}

// Each message of a batch digests as head || body alone would, whatever
// the lengths, an odd count and heads or bodies of no bytes.
TEST_P(DigestTest, BatchesDigestEachMessage) {
  std::mt19937_64 rng(13);
  // Together with the body lengths these cover joins inside a block and at its edge. A head of 24
  // and a body of 488 make 512 bytes, a whole number of blocks for both block sizes, while a head
  // of 64 with no body is one full block for three of the digests.
  const uint32_t headLengths[] = {0, 1, 24, 55, 64};
  const uint32_t bodyLengths[] = {0, 1, 31, 488, 512, 2100};
  for (const auto& hc : cctest::AllHashes()) {
    const WQCC_HashDesc* h = WQCC_GetHashDescriptor(hc.id);
    for (uint32_t hl : headLengths) {
      for (uint32_t bl : bodyLengths) {
        SCOPED_TRACE(std::string(hc.name) + " head " + std::to_string(hl) + " body " + std::to_string(bl));
        // Two groups of sixteen, then the rest in twos and one alone.
        constexpr uint32_t kCount = 37;
        std::vector<Bytes> head(kCount), body(kCount);
        std::vector<const uint8_t*> headPtr(kCount), bodyPtr(kCount);
        for (uint32_t i = 0; i < kCount; ++i) {
          head[i] = cctest::RandomBytes(rng, hl);
          body[i] = cctest::RandomBytes(rng, bl);
          headPtr[i] = cctest::PtrOrNull(head[i]);
          bodyPtr[i] = cctest::PtrOrNull(body[i]);
        }
        // One byte more than the digests need. It holds a marker that has to survive, which shows
        // that the last digest ends where it should.
        Bytes out(kCount * hc.digest + 1, 0xEE);
        ASSERT_EQ(WQCC_DigestMessages(h, headPtr.data(), hl, bodyPtr.data(), bl, kCount, out.data()), WQCC_OK);
        for (uint32_t i = 0; i < kCount; ++i) {
          // The reference joins head and body into one buffer and has OpenSSL digest it, so it
          // shares no code with the batch path.
          Bytes whole = head[i];
          whole.insert(whole.end(), body[i].begin(), body[i].end());
          // Digests lie one after another in message order, hc.digest bytes apart, whatever the
          // grouping inside the batch.
          EXPECT_EQ(ToHex(out.data() + i * hc.digest, hc.digest), ToHex(cctest::OpenSslDigest(hc.md(), whole)))
              << "message " << i;
        }
        EXPECT_EQ(out.back(), 0xEE) << "wrote past the last digest";
      }
    }
  }
}

TEST(DigestBatches, ArgumentChecks) {
  const WQCC_HashDesc* h = WQCC_GetHashDescriptor(WQCC_ALG_SHA256);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  const uint8_t* one[1] = {bytes};
  const uint8_t* missing[1] = {nullptr};
  uint8_t out[32];
  EXPECT_EQ(WQCC_DigestMessages(nullptr, one, 4, one, 4, 1, out), WQCC_ARG);
  EXPECT_EQ(WQCC_DigestMessages(h, one, 4, one, 4, 1, nullptr), WQCC_ARG);
  EXPECT_EQ(WQCC_DigestMessages(h, nullptr, 4, one, 4, 1, out), WQCC_ARG);
  // The array is present but its one entry is null. With a nonzero length the entries are checked
  // as well as the array pointer.
  EXPECT_EQ(WQCC_DigestMessages(h, one, 4, missing, 4, 1, out), WQCC_ARG);
  // A batch of no messages succeeds even without an output buffer, since nothing would be written.
  EXPECT_EQ(WQCC_DigestMessages(h, one, 4, one, 4, 0, nullptr), WQCC_OK);
  // No head at all: the bodies alone.
  ASSERT_EQ(WQCC_DigestMessages(h, nullptr, 0, one, 4, 1, out), WQCC_OK);
  EXPECT_EQ(ToHex(out, 32), ToHex(cctest::OpenSslDigest(EVP_sha256(), Bytes(bytes, bytes + 4))));
}

TEST(DigestPaths, HardwarePathFollowsTheCpuAndTheHook) {
  // The hook overrides the CPU, so all three accelerations have to report off even on a machine
  // that has the instructions.
  wqcc::ForcePortableHashes(true);
  EXPECT_FALSE(wqcc::HashAccelerationActive());
  EXPECT_FALSE(wqcc::Sha512AccelerationActive());
  EXPECT_FALSE(wqcc::Sha256LanesActive());
  // Also puts the setting back. It outlives this test, and leaving it on would move later tests to
  // the portable code unnoticed.
  wqcc::ForcePortableHashes(false);
  EXPECT_EQ(wqcc::HashAccelerationActive(), wqcc::CpuHasShaNi());
  EXPECT_EQ(wqcc::Sha256LanesActive(), wqcc::CpuHasAvx512Bw());
  // SHA-512 has two accelerated versions and counts as active when the CPU supports either one.
  EXPECT_EQ(wqcc::Sha512AccelerationActive(), wqcc::CpuHasAvx2Bmi2() || wqcc::CpuHasAvx512VlBmi2());
  if (!wqcc::CpuHasShaNi() || !wqcc::CpuHasAvx2Bmi2()) {
    GTEST_LOG_(INFO)
        << "this CPU lacks SHA extensions or AVX2/BMI2; some accelerated runs use the portable code";
  }
}

// The hardware and portable block functions agree block for block,
// from chaining values that are not the initial ones.
TEST(DigestPaths, BlockFunctionsAgree) {
  std::mt19937_64 rng(3);
  const std::pair<bool, wqcc::Block64Fn> sha512[] = {{wqcc::CpuHasAvx2Bmi2(), wqcc::Sha512BlocksAvx2},
                                                     {wqcc::CpuHasAvx512VlBmi2(), wqcc::Sha512BlocksAvx512}};
  for (const auto& [available, blocksFn] : sha512) {
    // The functions are called directly and do not check the CPU themselves here. Without this
    // test they could stop the process with an illegal instruction.
    if (!available) {
      continue;
    }
    for (size_t blocks : {1, 2, 3, 9}) {
      Bytes data = cctest::RandomBytes(rng, 128 * blocks);
      uint64_t a[8], b[8];
      for (auto& w : a) {
        w = rng();
      }
      // Both versions update the chaining values in place, so each needs its own copy of the same
      // start.
      memcpy(b, a, sizeof(a));
      blocksFn(a, data.data(), blocks);
      wqcc::Sha512BlocksPortable(b, data.data(), blocks);
      EXPECT_EQ(0, memcmp(a, b, sizeof(a))) << "SHA-512, " << blocks << " blocks";
    }
  }
  // Sixteen lanes at once: each lane as the portable function alone.
  if (wqcc::CpuHasAvx512Bw()) {
    for (size_t blocks : {1, 2, 9}) {
      std::vector<Bytes> lanes(16);
      const uint8_t* rows[16];
      // The sixteen-lane function takes its state word by word, with the lanes side by side: word
      // i of lane l is state[i][l]. The portable function wants the eight words of one lane
      // together, so expected is laid out the other way round.
      uint32_t state[8][16];
      uint32_t expected[16][8];
      for (size_t l = 0; l < 16; ++l) {
        lanes[l] = cctest::RandomBytes(rng, 64 * blocks);
        rows[l] = lanes[l].data();
        for (size_t i = 0; i < 8; ++i) {
          state[i][l] = expected[l][i] = static_cast<uint32_t>(rng());
        }
        // Works out the reference for this lane in place, from the same random start that was just
        // stored in both arrays.
        wqcc::Sha256BlocksPortable(expected[l], rows[l], blocks);
      }
      wqcc::Sha256BlocksAvx512X16(state, rows, blocks);
      for (size_t l = 0; l < 16; ++l) {
        for (size_t i = 0; i < 8; ++i) {
          EXPECT_EQ(state[i][l], expected[l][i]) << "lane " << l << " word " << i << ", " << blocks << " blocks";
        }
      }
    }
  }
  // Everything from here on needs the SHA extensions. The AVX comparisons stand earlier so that
  // they still run on a CPU without them.
  if (!wqcc::CpuHasShaNi()) {
    GTEST_SKIP() << "no SHA extensions on this CPU";
  }
  // Both sides of small and odd counts are covered, so a loop that handles several blocks at a
  // time would also show errors in its remainder.
  for (size_t blocks : {1, 2, 3, 8, 17}) {
    Bytes data = cctest::RandomBytes(rng, 64 * blocks);
    uint32_t a[8], b[8];
    for (auto& w : a) {
      w = static_cast<uint32_t>(rng());
    }
    memcpy(b, a, sizeof(a));
    wqcc::Sha256BlocksShaNi(a, data.data(), blocks);
    wqcc::Sha256BlocksPortable(b, data.data(), blocks);
    EXPECT_EQ(0, memcmp(a, b, sizeof(a))) << "SHA-256, " << blocks << " blocks";
    // SHA-1 starts from the SHA-256 result left in a. Any value will do, as long as both sides
    // begin with the same one.
    memcpy(b, a, sizeof(a));
    wqcc::Sha1BlocksShaNi(a, data.data(), blocks);
    wqcc::Sha1BlocksPortable(b, data.data(), blocks);
    // 20 bytes are the five words of the SHA-1 state. The other three words are not part of its
    // result.
    EXPECT_EQ(0, memcmp(a, b, 20)) << "SHA-1, " << blocks << " blocks";
  }
  // Two lanes at once: each lane as the portable function alone, from
  // chaining values of its own.
  const std::pair<wqcc::Block32Fn, void (*)(uint32_t*, const uint8_t*, uint32_t*, const uint8_t*, size_t)> twos[] =
      {{wqcc::Sha256BlocksPortable, wqcc::Sha256BlocksShaNiX2}, {wqcc::Sha1BlocksPortable, wqcc::Sha1BlocksShaNiX2}};
  for (const auto& [single, pair] : twos) {
    for (size_t blocks : {1, 2, 9}) {
      Bytes x = cctest::RandomBytes(rng, 64 * blocks);
      Bytes y = cctest::RandomBytes(rng, 64 * blocks);
      // a and b are the two lanes run together. ra and rb start equal to them and go through the
      // single function one at a time.
      uint32_t a[8], b[8], ra[8], rb[8];
      for (size_t i = 0; i < 8; ++i) {
        a[i] = ra[i] = static_cast<uint32_t>(rng());
        b[i] = rb[i] = static_cast<uint32_t>(rng());
      }
      // The lanes have different data and different chaining values, so mixing them up or swapping
      // them would change the result.
      pair(a, x.data(), b, y.data(), blocks);
      single(ra, x.data(), blocks);
      single(rb, y.data(), blocks);
      // SHA-1 has a state of five words, so for it the comparison stops at 20 bytes and the random
      // words after them are left out.
      const size_t words = single == wqcc::Sha1BlocksPortable ? 5 : 8;
      EXPECT_EQ(0, memcmp(a, ra, 4 * words)) << words << "-word lane A, " << blocks << " blocks";
      EXPECT_EQ(0, memcmp(b, rb, 4 * words)) << words << "-word lane B, " << blocks << " blocks";
    }
  }
}

TEST(DigestEntries, SizesAndDescriptors) {
  struct Row {
    uint32_t id;
    uint32_t (*block)();
    uint32_t (*digest)();
    uint32_t blockSize, digestSize;
  };
  const Row rows[] = {
      {WQCC_ALG_MD5, WQCC_Md5BlockSize, WQCC_Md5DigestSize, 64, 16},
      {WQCC_ALG_SHA1, WQCC_Sha1BlockSize, WQCC_Sha1DigestSize, 64, 20},
      {WQCC_ALG_SHA256, WQCC_Sha256BlockSize, WQCC_Sha256DigestSize, 64, 32},
      {WQCC_ALG_SHA512, WQCC_Sha512BlockSize, WQCC_Sha512DigestSize, 128, 64},
  };
  for (const auto& r : rows) {
    const WQCC_HashDesc* h = WQCC_GetHashDescriptor(r.id);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->kind, WQCC_KIND_HASH);
    // The descriptor has to hold the exported function itself, which is checked by address. The
    // values are checked by calling it.
    EXPECT_EQ(h->blockSize, r.block);
    EXPECT_EQ(h->digestSize, r.digest);
    EXPECT_EQ(r.block(), r.blockSize);
    EXPECT_EQ(r.digest(), r.digestSize);
  }
  // Ids outside the four digests give a null descriptor. Values with high bits set are included,
  // so an id has to match as a whole.
  for (uint32_t id : {0u, 3u, 4u, 5u, 6u, 7u, 8u, 10u, 12u, 13u, 20u, 24u, 0x10009u, 0xFFFFFFFFu}) {
    EXPECT_EQ(WQCC_GetHashDescriptor(id), nullptr) << id;
  }
}

TEST(DigestEntries, ArgumentChecks) {
  for (const auto& hc : cctest::AllHashes()) {
    SCOPED_TRACE(hc.name);
    const WQCC_HashDesc* h = WQCC_GetHashDescriptor(hc.id);
    uint8_t out[64];
    void* ctx = nullptr;
    EXPECT_EQ(h->create(nullptr, nullptr), WQCC_ARG);
    EXPECT_EQ(h->update(nullptr, out, 1), WQCC_ARG);
    EXPECT_EQ(h->final(nullptr, nullptr, out), WQCC_ARG);
    EXPECT_EQ(h->digest(out, 1, nullptr), WQCC_ARG);
    // Null data is refused when a length comes with it. The next call shows that null with length
    // 0 is the valid way to digest nothing.
    EXPECT_EQ(h->digest(nullptr, 1, out), WQCC_ARG);
    EXPECT_EQ(h->digest(nullptr, 0, out), WQCC_OK);
    EXPECT_EQ(ToHex(out, hc.digest), ToHex(cctest::OpenSslDigest(hc.md(), {})));

    ASSERT_EQ(h->create(nullptr, &ctx), WQCC_OK);
    // The refused update must leave the context usable. The final digest equals that of "abc"
    // alone, so the five claimed bytes were not counted either.
    EXPECT_EQ(h->update(ctx, nullptr, 5), WQCC_ARG);  // refused, nothing absorbed
    EXPECT_EQ(h->update(ctx, reinterpret_cast<const uint8_t*>("abc"), 3), WQCC_OK);
    EXPECT_EQ(h->final(nullptr, ctx, out), WQCC_OK);
    EXPECT_EQ(ToHex(out, hc.digest), ToHex(cctest::OpenSslDigest(hc.md(), Str("abc"))));
  }
}

// Contexts come from and go back to the caller's allocator context, also
// when final abandons them; a failing allocator gives status 2.
TEST(DigestEntries, AllocatorContext) {
  using A = cctest::CountingAllocator;
  for (const auto& hc : cctest::AllHashes()) {
    SCOPED_TRACE(hc.name);
    const WQCC_HashDesc* h = WQCC_GetHashDescriptor(hc.id);
    A::Reset();
    void* ctx = nullptr;
    ASSERT_EQ(h->create(A::Get(), &ctx), WQCC_OK);
    EXPECT_EQ(A::live, 1);
    // A null output abandons the digest. final still succeeds and returns the memory, so this is
    // how a caller drops a context without wanting the result.
    EXPECT_EQ(h->final(A::Get(), ctx, nullptr), WQCC_OK);
    EXPECT_EQ(A::live, 0);

    uint8_t out[64];
    ASSERT_EQ(h->create(A::Get(), &ctx), WQCC_OK);
    EXPECT_EQ(h->final(A::Get(), ctx, out), WQCC_OK);
    EXPECT_EQ(A::live, 0);

    // From here the allocator hands out nothing, so create has to fail.
    A::Reset(0);
    // A made-up pointer that is never followed. Finding it unchanged shows that create does not
    // write its output when the allocation fails.
    void* untouched = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(h->create(A::Get(), &untouched), WQCC_MEM);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
  }
  // The allocator's settings are static, so they are put back and the failing state does not reach
  // later tests.
  A::Reset();
}

// Gives the number of bytes that final has to clear for each digest. The rest of the arena is
// never part of a context and keeps its fill pattern.
size_t ContextSize(uint32_t id) {
  switch (id) {
    case WQCC_ALG_MD5:
      return sizeof(wqcc::Md5Context);
    case WQCC_ALG_SHA1:
      return sizeof(wqcc::Sha1Context);
    case WQCC_ALG_SHA256:
      return sizeof(wqcc::Sha256Context);
    default:
      return sizeof(wqcc::Sha512Context);
  }
}

TEST(DigestEntries, FinalZeroesTheContext) {
  // A context that stays allocated (an allocator that does not free)
  // shows what final left in it.
  static uint8_t arena[512];
  // The arena is static, so the lambdas need no capture and convert to plain function pointers.
  // All requests get the same memory, which allows one context at a time, and a request above 512
  // bytes gets null.
  static const WQCC_Allocator keep = {[](size_t n) -> void* { return n <= sizeof(arena) ? arena : nullptr; },
                                      [](void*) {}};
  for (const auto& hc : cctest::AllHashes()) {
    SCOPED_TRACE(hc.name);
    const WQCC_HashDesc* h = WQCC_GetHashDescriptor(hc.id);
    // The context has to be cleared both when a digest is produced and when it is abandoned.
    for (bool withOut : {true, false}) {
      // Fills the arena with a nonzero pattern, so a zero found later has been written and was not
      // there from the start.
      memset(arena, 0xA5, sizeof(arena));
      void* ctx = nullptr;
      ASSERT_EQ(h->create(&keep, &ctx), WQCC_OK);
      // 11 bytes are less than a block, so the text is still in the context's buffer when final is
      // called and would be seen there if it were not cleared.
      ASSERT_EQ(h->update(ctx, reinterpret_cast<const uint8_t*>("secret data"), 11), WQCC_OK);
      uint8_t out[64];
      ASSERT_EQ(h->final(&keep, ctx, withOut ? out : nullptr), WQCC_OK);
      const size_t size = ContextSize(hc.id);
      for (size_t i = 0; i < size; ++i) {
        // Stops at the first byte left over, so one missed field does not produce a message for
        // each of its bytes.
        ASSERT_EQ(arena[i], 0) << "byte " << i << (withOut ? " after final" : " after abandon");
      }
    }
  }
}

TEST(DigestEntries, BigEndianPacking) {
  const uint32_t w32[2] = {0x01020304, 0xA0B0C0D0};
  const uint64_t w64[2] = {0x0102030405060708ull, 0xF0E0D0C0B0A09080ull};
  uint8_t b[16];
  // The middle argument counts bytes and not words: 8 covers both 32-bit values.
  WQCC_PutBe32Words(w32, 8, b);
  // The most significant byte comes first, so 0x01020304 is stored as 01 02 03 04 whatever the
  // byte order of the machine.
  EXPECT_EQ(ToHex(b, 8), "01020304a0b0c0d0");
  uint32_t r32[2] = {};
  // Reading back has to restore the original words, which checks the unpacking against bytes
  // already compared with a fixed text.
  WQCC_GetBe32Words(b, 8, r32);
  EXPECT_EQ(r32[0], w32[0]);
  EXPECT_EQ(r32[1], w32[1]);
  // Again a byte count: 16 for two 64-bit words, which fills the buffer exactly.
  WQCC_PutBe64Words(w64, 16, b);
  EXPECT_EQ(ToHex(b, 16), "0102030405060708f0e0d0c0b0a09080");
  uint64_t r64[2] = {};
  WQCC_GetBe64Words(b, 16, r64);
  EXPECT_EQ(r64[0], w64[0]);
  EXPECT_EQ(r64[1], w64[1]);
}

}  // namespace

}  // namespace hash_test
