// The block and stream ciphers: published vectors on every CPU path, the
// descriptors' own known answers, key-length rules, argument errors, and
// that key material is wiped before it is freed.
#include <cstring>
#include <thread>

#include "cipher/aes_core.h"
#include "cipher_test_util.h"

namespace cipher_test {

namespace {

using cctest::Bytes;
using cctest::CipherKey;
using cctest::Hex;
using cctest::ToHex;

struct BlockVector {
  const char* name;
  const WQCC_CipherDesc* desc;
  const char* key;
  const char* plain;
  const char* cipher;
};

const BlockVector kBlockVectors[] = {
    // FIPS 197 appendix C.
    {"AES-128", &WQCC_AesCipherDescriptor, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"AES-192", &WQCC_AesCipherDescriptor, "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"AES-256", &WQCC_AesCipherDescriptor, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    // FIPS 197 appendix B.
    {"AES-128 B", &WQCC_AesCipherDescriptor, "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    // DES: worked example, "Now is t", NBS tables.
    {"DES 1", &WQCC_DesCipherDescriptor, "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    {"DES 2", &WQCC_DesCipherDescriptor, "0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
    {"DES 3", &WQCC_DesCipherDescriptor, "0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
    {"DES 4", &WQCC_DesCipherDescriptor, "0101010101010101", "95f8a5e5dd31d900", "8000000000000000"},
    // RFC 4269 appendix B.
    {"SEED 1", &WQCC_SeedCipherDescriptor, "00000000000000000000000000000000", "000102030405060708090a0b0c0d0e0f",
     "5ebac6e0054e166819aff1cc6d346cdb"},
    {"SEED 2", &WQCC_SeedCipherDescriptor, "000102030405060708090a0b0c0d0e0f", "00000000000000000000000000000000",
     "c11f22f20140505084483597e4370f43"},
    {"SEED 3", &WQCC_SeedCipherDescriptor, "4706480851e61be85d74bfb3fd956185", "83a2f8a288641fb9a4e9a5cc2f131c7d",
     "ee54d13ebcae706d226bc3142cd40d4a"},
    {"SEED 4", &WQCC_SeedCipherDescriptor, "28dbc3bc49ffd87dcfa509b11d422be7", "b41e6be2eba84a148e2eed84593c5ec7",
     "9b9b7bfcd1813cb95d0b3618f40f5122"},
    // RFC 5794 appendix A.
    {"ARIA-128", &WQCC_AriaCipherDescriptor, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "d718fbd6ab644c739da95f3be6451778"},
    {"ARIA-192", &WQCC_AriaCipherDescriptor, "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "26449c1805dbe7aa25a468ce263a9e79"},
    {"ARIA-256", &WQCC_AriaCipherDescriptor, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "f92bd7c79fb72e2f2b8f80c1972d24fc"},
};

class BlockVectors : public cctest::CpuPathTest {};

TEST_P(BlockVectors, EncryptAndDecryptInPlaceAndApart) {
  for (const auto& v : kBlockVectors) {
    SCOPED_TRACE(v.name);
    CipherKey key(v.desc, Hex(v.key));
    ASSERT_TRUE(key.ok());
    const Bytes plain = Hex(v.plain);
    Bytes out(plain.size());
    ASSERT_EQ(v.desc->encrypt(key.get(), plain.data(), out.data(), 0), WQCC_OK);
    EXPECT_EQ(ToHex(out), v.cipher);
    ASSERT_EQ(v.desc->decrypt(key.get(), out.data(), out.data(), 0), WQCC_OK);
    EXPECT_EQ(out, plain);
    ASSERT_EQ(v.desc->encrypt(key.get(), out.data(), out.data(), 0), WQCC_OK);
    EXPECT_EQ(ToHex(out), v.cipher);
  }
}
CCTEST_CPU_PATHS(BlockVectors);

// RFC 2268 section 5: key, effective bits, plaintext, ciphertext.
TEST(Rc2, Rfc2268Vectors) {
  struct Case {
    const char* key;
    uint32_t bits;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
      {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
      {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
      {"88", 64, "0000000000000000", "61a8a244adacccf0"},
      {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
      {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
      {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
      {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129, "0000000000000000",
       "5b78d3a43dfff1f1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    CipherKey key(&WQCC_Rc2CipherDescriptor, Hex(c.key), &c.bits);
    Bytes out(8);
    ASSERT_EQ(WQCC_Rc2EncryptBlock(key.get(), Hex(c.plain).data(), out.data(), 0), WQCC_OK);
    EXPECT_EQ(ToHex(out), c.cipher);
    ASSERT_EQ(WQCC_Rc2DecryptBlock(key.get(), out.data(), out.data(), 0), WQCC_OK);
    EXPECT_EQ(ToHex(out), c.plain);
  }
}

TEST(Rc2, EffectiveBitsDefaultToKeyLengthAndChangeTheCipher) {
  const Bytes k = Hex("88bca90e90875a7f0f79c384627bafb2");
  const uint32_t bits128 = 128;
  const uint32_t bits1024 = 1024;
  CipherKey byDefault(&WQCC_Rc2CipherDescriptor, k);
  CipherKey explicit128(&WQCC_Rc2CipherDescriptor, k, &bits128);
  CipherKey wide(&WQCC_Rc2CipherDescriptor, k, &bits1024);
  const Bytes plain(8, 0);
  Bytes a(8), b(8), c(8);
  WQCC_Rc2EncryptBlock(byDefault.get(), plain.data(), a.data(), 0);
  WQCC_Rc2EncryptBlock(explicit128.get(), plain.data(), b.data(), 0);
  WQCC_Rc2EncryptBlock(wide.get(), plain.data(), c.data(), 0);
  EXPECT_EQ(ToHex(a), "2269552ab0f85ca6");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(Rc2, RefusesEffectiveBitsOutsideTheRange) {
  const Bytes k(16, 0x5a);
  for (uint32_t bits : {0u, 1025u, 4096u}) {
    void* obj = nullptr;
    EXPECT_EQ(WQCC_Rc2KeyCreate(nullptr, &bits, k.data(), 16, &obj), WQCC_ARG) << bits;
    EXPECT_EQ(obj, nullptr);
  }
}

// RFC 6229: key stream bytes at offsets 0, 16 and 4096.
TEST(Rc4, Rfc6229KeyStreams) {
  struct Case {
    const char* key;
    const char* at0;
    const char* at16;
    const char* at4096;
  };
  const Case cases[] = {
      {"0102030405", "b2396305f03dc027ccc3524a0a1118a8", "6982944f18fc82d589c403a47a0d0919",
       "ff25b58995996707e51fbdf08b34d875"},
      {"01020304050607", "293f02d47f37c9b633f2af5285feb46b", "e620f1390d19bd84e2e0fd752031afc1",
       "e74b0b9731227fd37c0ec08a47ddd8b8"},
      {"0102030405060708", "97ab8a1bf0afb96132f2f67258da15a8", "8263efdb45c4a18684ef87e6b19e5b09",
       "3fb46e2c8f0f068edce8cdcd7dfc5862"},
      {"0102030405060708090a0b0c0d0e0f10", "9ac7cc9a609d1ef7b2932899cde41b97", "5248c4959014126a6e8a84f11d1a9e1c",
       "a36a4c301ae8ac13610ccbc12256cacc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    CipherKey key(&WQCC_Rc4CipherDescriptor, Hex(c.key));
    Bytes stream(4112, 0);
    ASSERT_EQ(WQCC_Rc4Encrypt(key.get(), stream.data(), stream.data(), 4112), WQCC_OK);
    EXPECT_EQ(ToHex(stream.data(), 16), c.at0);
    EXPECT_EQ(ToHex(stream.data() + 16, 16), c.at16);
    EXPECT_EQ(ToHex(stream.data() + 4096, 16), c.at4096);
  }
}

TEST(Rc4, EveryCallRestartsTheStreamAndThreadsShareAKey) {
  CipherKey key(&WQCC_Rc4CipherDescriptor, Hex("0102030405060708"));
  const Bytes zeros(4096, 0);
  Bytes expected(4096);
  ASSERT_EQ(WQCC_Rc4Encrypt(key.get(), zeros.data(), expected.data(), 4096), WQCC_OK);
  Bytes again(4096);
  ASSERT_EQ(WQCC_Rc4Decrypt(key.get(), zeros.data(), again.data(), 4096), WQCC_OK);
  EXPECT_EQ(again, expected);

  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Bytes out(4096);
      for (int i = 0; i < 200; ++i) {
        WQCC_Rc4Encrypt(key.get(), zeros.data(), out.data(), 4096);
        mismatches[t] += out != expected ? 1 : 0;
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(Des, TwoKeyAndDegenerateTripleDesMatchTheirDefinitions) {
  std::mt19937_64 rng(7);
  const Bytes k = cctest::RandomBytes(rng, 24);
  const Bytes k1(k.begin(), k.begin() + 8);
  const Bytes k12(k.begin(), k.begin() + 16);
  Bytes k121 = k12;
  k121.insert(k121.end(), k1.begin(), k1.end());
  Bytes k111 = k1;
  k111.insert(k111.end(), k1.begin(), k1.end());
  k111.insert(k111.end(), k1.begin(), k1.end());
  CipherKey single(&WQCC_DesCipherDescriptor, k1);
  CipherKey twoKey(&WQCC_DesCipherDescriptor, k12);
  CipherKey threeKey121(&WQCC_DesCipherDescriptor, k121);
  CipherKey threeKey111(&WQCC_DesCipherDescriptor, k111);
  CipherKey threeKey(&WQCC_DesCipherDescriptor, k);
  for (int i = 0; i < 16; ++i) {
    const Bytes p = cctest::RandomBytes(rng, 8);
    Bytes a(8), b(8), c(8), d(8), e(8);
    WQCC_DesEncryptBlock(twoKey.get(), p.data(), a.data(), 0);
    WQCC_DesEncryptBlock(threeKey121.get(), p.data(), b.data(), 0);
    WQCC_DesEncryptBlock(single.get(), p.data(), c.data(), 0);
    WQCC_DesEncryptBlock(threeKey111.get(), p.data(), d.data(), 0);
    WQCC_DesEncryptBlock(threeKey.get(), p.data(), e.data(), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(c, d);
    EXPECT_NE(e, a);
    WQCC_DesDecryptBlock(threeKey.get(), e.data(), e.data(), 0);
    EXPECT_EQ(e, p);
  }
  EXPECT_EQ(WQCC_DesKeyLength(twoKey.get()), 16u);
  EXPECT_EQ(WQCC_DesKeyLength(threeKey.get()), 24u);
}

TEST(Des, ParityBitsAreIgnored) {
  const Bytes k = Hex("133457799bbcdff1");
  Bytes flipped = k;
  for (auto& byte : flipped) {
    byte ^= 1;
  }
  CipherKey a(&WQCC_DesCipherDescriptor, k);
  CipherKey b(&WQCC_DesCipherDescriptor, flipped);
  const Bytes p = Hex("0123456789abcdef");
  Bytes ca(8), cb(8);
  WQCC_DesEncryptBlock(a.get(), p.data(), ca.data(), 0);
  WQCC_DesEncryptBlock(b.get(), p.data(), cb.data(), 0);
  EXPECT_EQ(ToHex(cb), "85e813540f0ab405");
  EXPECT_EQ(ca, cb);
}

const WQCC_CipherDesc* const kBlockCiphers[] = {&WQCC_AesCipherDescriptor,  &WQCC_DesCipherDescriptor,
                                                &WQCC_Rc2CipherDescriptor,  &WQCC_SeedCipherDescriptor,
                                                &WQCC_AriaCipherDescriptor, &WQCC_Mkv128CipherDescriptor};

class KnownAnswers : public cctest::CpuPathTest {};

// Each descriptor's own list, run as the power-up test runs it.
TEST_P(KnownAnswers, EveryListedVectorHolds) {
  for (const WQCC_CipherDesc* desc : kBlockCiphers) {
    ASSERT_NE(desc->kats, nullptr);
    int count = 0;
    for (const WQCC_CipherKat* v = desc->kats; v->keyLength != 0; ++v, ++count) {
      SCOPED_TRACE(testing::Message() << "descriptor " << desc << " vector " << count);
      void* key = nullptr;
      ASSERT_EQ(desc->keyDesc->create(nullptr, v->createParameter, v->key, v->keyLength, &key), WQCC_OK);
      const uint32_t b = desc->blockSize();
      Bytes out(b);
      ASSERT_EQ(desc->encrypt(key, v->plain, out.data(), 0), WQCC_OK);
      EXPECT_EQ(ToHex(out), ToHex(v->cipher, b));
      ASSERT_EQ(desc->decrypt(key, v->cipher, out.data(), 0), WQCC_OK);
      EXPECT_EQ(ToHex(out), ToHex(v->plain, b));
      desc->keyDesc->free(nullptr, key);
    }
    EXPECT_GT(count, 0);
  }
  EXPECT_EQ(WQCC_Rc4CipherDescriptor.kats, nullptr);
}
CCTEST_CPU_PATHS(KnownAnswers);

TEST(Descriptors, KindsBlockSizesAndKeyDescriptors) {
  struct Case {
    const WQCC_CipherDesc* desc;
    uint32_t kind;
    uint32_t block;
  };
  const Case cases[] = {
      {&WQCC_AesCipherDescriptor, WQCC_KIND_BLOCK_CIPHER, 16}, {&WQCC_DesCipherDescriptor, WQCC_KIND_BLOCK_CIPHER, 8},
      {&WQCC_Rc2CipherDescriptor, WQCC_KIND_BLOCK_CIPHER, 8},  {&WQCC_Rc4CipherDescriptor, WQCC_KIND_STREAM_CIPHER, 0},
      {&WQCC_SeedCipherDescriptor, WQCC_KIND_BLOCK_CIPHER, 16}, {&WQCC_AriaCipherDescriptor, WQCC_KIND_BLOCK_CIPHER, 16},
      {&WQCC_Mkv128CipherDescriptor, WQCC_KIND_BLOCK_CIPHER, 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.desc->kind, c.kind);
    EXPECT_EQ(c.desc->flags, 0u);
    EXPECT_EQ(c.desc->blockSize(), c.block);
    ASSERT_NE(c.desc->keyDesc, nullptr);
    EXPECT_EQ(c.desc->keyDesc->kind, static_cast<uint32_t>(WQCC_KIND_KEY));
  }
}

// Key lengths each cipher accepts: check and create agree, and the key
// length of the object is the one given.
TEST(KeyLengths, CheckAndCreateAgree) {
  struct Case {
    const WQCC_CipherDesc* desc;
    std::vector<uint32_t> accepted;
    std::vector<uint32_t> refused;
  };
  const Case cases[] = {
      {&WQCC_AesCipherDescriptor, {16, 24, 32}, {0, 8, 15, 17, 20, 31, 33, 64}},
      {&WQCC_DesCipherDescriptor, {8, 16, 24}, {0, 7, 9, 12, 23, 32}},
      {&WQCC_Rc2CipherDescriptor, {1, 5, 16, 128}, {0, 129, 256}},
      {&WQCC_Rc4CipherDescriptor, {1, 5, 16, 256}, {0, 257, 1000}},
      {&WQCC_SeedCipherDescriptor, {16}, {0, 15, 17, 24, 32}},
      {&WQCC_AriaCipherDescriptor, {16, 24, 32}, {0, 8, 20, 31, 48}},
      {&WQCC_Mkv128CipherDescriptor, {16, 24, 32}, {0, 8, 20, 31, 48}},
  };
  const Bytes material(1024, 0x3c);
  for (const auto& c : cases) {
    const WQCC_KeyDesc* kd = c.desc->keyDesc;
    for (uint32_t n : c.accepted) {
      SCOPED_TRACE(n);
      EXPECT_EQ(kd->check(n), WQCC_OK);
      void* obj = nullptr;
      ASSERT_EQ(kd->create(nullptr, nullptr, material.data(), n, &obj), WQCC_OK);
      EXPECT_EQ(kd->length(obj), n);
      kd->free(nullptr, obj);
    }
    for (uint32_t n : c.refused) {
      SCOPED_TRACE(n);
      EXPECT_EQ(kd->check(n), WQCC_KEYLEN);
      void* obj = reinterpret_cast<void*>(0x1);
      EXPECT_EQ(kd->create(nullptr, nullptr, material.data(), n, &obj), WQCC_KEYLEN);
      EXPECT_EQ(obj, reinterpret_cast<void*>(0x1));
    }
    // SEED keys are always 16 bytes, so its answer needs no object.
    EXPECT_EQ(kd->length(nullptr), c.desc == &WQCC_SeedCipherDescriptor ? 16u : 0u);
    kd->free(nullptr, nullptr);  // ignored
  }
}

TEST(Arguments, NullPointersAndFailedAllocations) {
  const WQCC_CipherDesc* all[] = {&WQCC_AesCipherDescriptor,  &WQCC_DesCipherDescriptor,
                                  &WQCC_Rc2CipherDescriptor,  &WQCC_Rc4CipherDescriptor,
                                  &WQCC_SeedCipherDescriptor, &WQCC_AriaCipherDescriptor,
                                  &WQCC_Mkv128CipherDescriptor};
  const Bytes material(32, 0x11);
  for (const WQCC_CipherDesc* desc : all) {
    const WQCC_KeyDesc* kd = desc->keyDesc;
    void* obj = nullptr;
    EXPECT_EQ(kd->create(nullptr, nullptr, nullptr, 16, &obj), WQCC_ARG);
    EXPECT_EQ(kd->create(nullptr, nullptr, material.data(), 16, nullptr), WQCC_ARG);

    cctest::CountingAllocator::Reset(0);
    obj = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(kd->create(cctest::CountingAllocator::Get(), nullptr, material.data(), 16, &obj), WQCC_MEM);
    EXPECT_EQ(obj, reinterpret_cast<void*>(0x1));
    cctest::CountingAllocator::Reset();
    ASSERT_EQ(kd->create(cctest::CountingAllocator::Get(), nullptr, material.data(), 16, &obj), WQCC_OK);
    EXPECT_EQ(cctest::CountingAllocator::live, 1);

    uint8_t block[16] = {};
    const uint32_t word = desc->kind == WQCC_KIND_STREAM_CIPHER ? 16 : 0;
    EXPECT_EQ(desc->encrypt(nullptr, block, block, word), WQCC_ARG);
    EXPECT_EQ(desc->encrypt(obj, nullptr, block, word), WQCC_ARG);
    EXPECT_EQ(desc->encrypt(obj, block, nullptr, word), WQCC_ARG);
    EXPECT_EQ(desc->decrypt(nullptr, block, block, word), WQCC_ARG);
    EXPECT_EQ(desc->decrypt(obj, nullptr, block, word), WQCC_ARG);
    EXPECT_EQ(desc->decrypt(obj, block, nullptr, word), WQCC_ARG);
    kd->free(cctest::CountingAllocator::Get(), obj);
    EXPECT_EQ(cctest::CountingAllocator::live, 0);
  }
}

// An allocator that keeps the freed block's bytes for inspection.
struct InspectingAllocator {
  static inline std::vector<uint8_t> lastFreed;
  static inline size_t lastSize = 0;
  static void* Alloc(size_t n) {
    lastSize = n;
    return malloc(n);
  }
  static void Free(void* p) {
    lastFreed.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + lastSize);
    free(p);
  }
};

TEST(Wiping, KeyMaterialIsGoneWhenTheObjectIsFreed) {
  const WQCC_Allocator alloc = {InspectingAllocator::Alloc, InspectingAllocator::Free};
  // Only the length words (and AES's schedule pointers) may stay.
  struct Case {
    const WQCC_CipherDesc* desc;
    size_t keptHead;
    size_t keptTail;
  };
  const Case cases[] = {
      {&WQCC_AesCipherDescriptor, sizeof(WQCC_AesKey), 0}, {&WQCC_DesCipherDescriptor, 8, 0},
      {&WQCC_Rc2CipherDescriptor, 0, 0},                   {&WQCC_Rc4CipherDescriptor, 0, 0},
      {&WQCC_SeedCipherDescriptor, 0, 0},                  {&WQCC_AriaCipherDescriptor, 8, 0},
      {&WQCC_Mkv128CipherDescriptor, 0, 8},
  };
  const Bytes material = Hex("a5c3f00f5aa53cc3a5c3f00f5aa53cc3a5c3f00f5aa53cc3");
  for (const auto& c : cases) {
    void* obj = nullptr;
    ASSERT_EQ(c.desc->keyDesc->create(&alloc, nullptr, material.data(), 16, &obj), WQCC_OK);
    c.desc->keyDesc->free(&alloc, obj);
    const Bytes& freed = InspectingAllocator::lastFreed;
    ASSERT_GT(freed.size(), c.keptHead + c.keptTail);
    const Bytes middle(freed.begin() + c.keptHead, freed.end() - c.keptTail);
    EXPECT_EQ(middle, Bytes(middle.size(), 0)) << "kind " << c.desc->kind << " block " << c.desc->blockSize();
  }
}

TEST(Aes, SlotTablesArePermutationsForEveryKeyLength) {
  for (const uint8_t* table : {wqcc::kAesEncSlot, wqcc::kAesDecSlot}) {
    for (unsigned rounds : {10u, 12u, 14u}) {
      std::vector<bool> seen(rounds + 1, false);
      for (unsigned r = 0; r <= rounds; ++r) {
        ASSERT_LE(table[r], rounds);
        EXPECT_FALSE(seen[table[r]]);
        seen[table[r]] = true;
      }
    }
    bool inOrder = true;
    for (unsigned r = 0; r < 15; ++r) {
      inOrder = inOrder && table[r] == r;
    }
    EXPECT_FALSE(inOrder);
  }
}

}  // namespace

}  // namespace cipher_test
