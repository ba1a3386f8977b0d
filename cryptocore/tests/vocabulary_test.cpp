// The crypto core's vocabulary: texts of status words, algorithms, key
// types and mechanisms; the descriptor lookups; the allocator fallback,
// wiping and byte swapping; generator instances; registration slots.
#include <cstring>
#include <set>
#include <thread>

#include "algo/registry.h"
#include "crypto_test_util.h"
#include "cryptocore/kdf.h"

namespace vocabulary_test {

namespace {

// The position in the array is the status value itself, so a new status has to be added at its own
// number and the loop bound raised with it.
TEST(Texts, StatusWords) {
  const char* names[] = {"OK", "OVER", "MEM", "DIV0", "NODIV", "ARG", "DATA", "KEYLEN", "SELFTEST_FAIL"};
  for (uint32_t s = 0; s < 9; ++s) {
    EXPECT_STREQ(WQCC_StatusText(s), names[s]);
  }
  // 9 is the first value past the named ones. The number is printed as a signed 32-bit value, so
  // 0xFFFFFFFF reads as -1 in the check below.
  EXPECT_STREQ(WQCC_StatusText(9), "UNKNOWN WQ RET (9)");
  EXPECT_STREQ(WQCC_StatusText(0xFFFFFFFFu), "UNKNOWN WQ RET (-1)");
}

TEST(Texts, Algorithms) {
  const std::pair<uint32_t, const char*> known[] = {
      {1, "MD5"},      {2, "SHA1"},     {3, "AES"},    {4, "DES"},     {5, "RC2"},      {6, "RC4"},
      {7, "RSA"},      {8, "SYMEXT"},   {9, "SHA256"}, {11, "SHA512"}, {12, "SYMINT1"}, {13, "SYMINT2"},
      {14, "SYMINT3"}, {15, "SYMINT4"}, {16, "SEED"},  {17, "ARIA"},   {18, "MKV128"},  {19, "DH"},
  };
  for (const auto& k : known) {
    EXPECT_STREQ(WQCC_AlgorithmText(k.first), k.second);
  }
  // Having no text is not the same as having no descriptor: id 10 has a key descriptor, 20 a MAC
  // and 21 to 24 a KDF in the lookup tests below, yet all of them read as unknown here.
  for (uint32_t id : {0u, 10u, 20u, 21u, 22u, 23u, 24u, 25u}) {
    EXPECT_EQ(std::string(WQCC_AlgorithmText(id)), "UNKNOWN WQ ALGO (" + std::to_string(id) + ")");
  }
  EXPECT_STREQ(WQCC_AlgorithmText(0x80000000u), "UNKNOWN WQ ALGO (-2147483648)");
}

TEST(Texts, KeyTypes) {
  // The low part of a key type is the algorithm id and the high bits its form: 0x20000003 is id 3
  // as a single secret key, and adding 0x08000000 gives 0x28000003, the double form. RSA, id 7,
  // appears as 0x41000007 and 0x42000007 for its public and private halves.
  const std::pair<uint32_t, const char*> known[] = {
      {0x10000000, "PWD"},
      {0x20000000, "SYM"},
      {0x20000003, "AES"},
      {0x20000004, "DES"},
      {0x20000005, "RC2"},
      {0x20000006, "RC4"},
      {0x20000008, "SYMEXT"},
      {0x2000000C, "SYMINT1"},
      {0x2000000F, "SYMINT4"},
      {0x20000010, "SEED"},
      {0x20000011, "ARIA"},
      {0x20000012, "MKV128"},
      {0x2400000A, "HMAC"},
      {0x28000003, "AES_DOUBLE"},
      {0x28000008, "SYMEXT_DOUBLE"},
      {0x2800000C, "SYMINT1_DOUBLE"},
      {0x2800000F, "SYMINT4_DOUBLE"},
      {0x28000010, "SEED_DOUBLE"},
      {0x28000011, "ARIA_DOUBLE"},
      {0x28000012, "MKV128_DOUBLE"},
      {0x40000000, "ASYM"},
      {0x41000007, "RSA_PUB"},
      {0x41000013, "DH_PUB"},
      {0x42000007, "RSA_PRIV"},
      {0x42000013, "DH_PRIV"},
  };
  for (const auto& k : known) {
    EXPECT_STREQ(WQCC_KeyTypeText(k.first), k.second) << std::hex << k.first;
  }
  // Both words are built from known parts in a pairing that has no name: id 10 is named only with
  // the extra 0x04000000 of HMAC, and DES has no double form.
  EXPECT_STREQ(WQCC_KeyTypeText(0x2000000A), "UNKNOWN key type (0x2000000A)");
  EXPECT_STREQ(WQCC_KeyTypeText(0x28000004), "UNKNOWN key type (0x28000004)");
  EXPECT_STREQ(WQCC_KeyTypeText(0), "UNKNOWN key type (0x0)");
}

TEST(Texts, Mechanisms) {
  // The upper 16 bits hold the variant and the lower 16 the algorithm id, and the text depends on
  // the pair. Variant 3 reads as PBKDF2 with SHA1, KWP with SYMEXT and PKCS1V2|SHA512 with RSA, so
  // a variant cannot be named without looking at its algorithm.
  const std::pair<uint32_t, const char*> known[] = {
      {0x00000013, "DH"},
      {0x00000009, "SHA256"},
      {0x00010001, "MD5|PBA"},
      {0x00010007, "RSA|PKCS1V15"},
      {0x00020007, "RSA|PKCS1V2|SHA1"},
      {0x0002000B, "SHA512|PBE"},
      {0x00030002, "SHA1|PBKDF2"},
      {0x00030008, "SYMEXT|KWP"},
      {0x00030007, "RSA|PKCS1V2|SHA512"},
      {0x00040004, "DES|ECB"},
      {0x00040007, "RSA|PKCS1V2|SHA256"},
      {0x00050007, "RSA|PKCS1V2|PSS"},
      {0x00060007, "RSA|PKCS1V2|PSS(NoSalt)"},
      {0x0007000C, "SYMINT1|GCM"},
      {0x00080005, "RC2|CBC"},
      {0x00180003, "AES|CBC|PAD"},
      {0x00200006, "RC4|STREAM"},
      {0x00280011, "ARIA|CBC|STREAM"},
      {0x0040000B, "SHA512|HMAC"},
      {0x00400010, "SEED|XTS"},
      {0x00410009, "SHA256|PBA|HMAC"},
      {0x00880011, "ARIA|CBC|CTS"},
      {0x01000010, "SEED|XTS_WRAP"},
  };
  for (const auto& k : known) {
    EXPECT_STREQ(WQCC_MechanismText(k.first), k.second) << std::hex << k.first;
  }
  // Most of these join a variant and an algorithm that are each known elsewhere but do not belong
  // together, such as CBC with RC4 (0x00080006) or STREAM with AES (0x00200003).
  const uint32_t unknown[] = {0x00040012, 0x00580003, 0x00000008, 0x0000000C, 0x00400001, 0x00030001,
                              0x00080006, 0x00200003, 0x02000015, 0x00880004, 0x00000014, 0x00000000};
  for (uint32_t m : unknown) {
    char expected[64];
    snprintf(expected, sizeof(expected), "UNKNOWN mechanism (0x%X)", m);
    EXPECT_STREQ(WQCC_MechanismText(m), expected);
  }
}

// Exactly 118 mechanism words have a text of their own.
TEST(Texts, MechanismCount) {
  // Tries 18 variants with 31 ids, 558 words in all. A mechanism that gains or loses its text
  // changes the count, and one with a variant outside this list needs that variant added here to
  // be counted.
  int named = 0;
  std::set<std::string> texts;
  const uint32_t variants[] = {0x0,  0x1,  0x2,  0x3,  0x4,  0x5,  0x6,  0x7,   0x8,
                               0x18, 0x20, 0x28, 0x40, 0x41, 0x58, 0x88, 0x100, 0x200};
  for (uint32_t v : variants) {
    for (uint32_t a = 0; a <= 30; ++a) {
      // Copied into a string because the text of an unknown word lives in a buffer that the next
      // unknown word overwrites.
      std::string t = WQCC_MechanismText(WQCC_Mechanism(v, a));
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      if (t.rfind("UNKNOWN", 0) != 0) {
        ++named;
        texts.insert(t);
      }
    }
  }
  EXPECT_EQ(named, 118);
  // As many distinct texts as named words means that no two mechanisms share a text.
  EXPECT_EQ(texts.size(), 118u);
}

TEST(Texts, UnknownValuesUseAPerThreadBuffer) {
  // Keeps the bare pointer on purpose: it points into this thread's buffer, and the checks below
  // watch what later calls do to it.
  const char* mine = WQCC_StatusText(100);
  std::string other;
  // The worker copies its text into a string, since its own buffer does not outlive the thread.
  // The join makes the string ready to read here.
  std::thread t([&] { other = WQCC_StatusText(200); });
  t.join();
  EXPECT_STREQ(mine, "UNKNOWN WQ RET (100)");
  EXPECT_EQ(other, "UNKNOWN WQ RET (200)");
  WQCC_StatusText(101);
  EXPECT_STREQ(mine, "UNKNOWN WQ RET (101)");  // the next unknown value overwrites it
}

TEST(Words, KeyTypesAndMechanisms) {
  EXPECT_EQ(WQCC_MechAlgorithm(0x00180003), 3u);
  // The algorithm part is the full low 16 bits: 0x0200FFFF gives 0xFFFF with nothing of the
  // variant mixed in.
  EXPECT_EQ(WQCC_MechAlgorithm(0x0200FFFF), 0xFFFFu);
  EXPECT_EQ(WQCC_MechVariant(0x00880011), 0x88u);
  EXPECT_EQ(WQCC_Mechanism(WQCC_VAR_CBC_PAD, WQCC_ALG_AES), 0x00180003u);
  // These five variants all contain bit 0x8, for example 0x58 = 0x40 + 0x10 + 0x8, while none of
  // the five in the next loop does. That is what lets one mask pick out the whole family.
  for (uint32_t v : {0x8u, 0x18u, 0x28u, 0x88u, 0x58u}) {
    EXPECT_NE(WQCC_Mechanism(v, 3) & WQCC_MECH_IV_CBC_FAMILY, 0u) << v;
  }
  for (uint32_t v : {0x3u, 0x4u, 0x7u, 0x40u, 0x100u}) {
    EXPECT_EQ(WQCC_Mechanism(v, 3) & WQCC_MECH_IV_CBC_FAMILY, 0u) << v;
  }
  EXPECT_TRUE(WQCC_IsSingleSecretKeyType(WQCC_KEYTYPE_AES));
  EXPECT_TRUE(WQCC_IsSingleSecretKeyType(WQCC_KEYTYPE_HMAC));
  EXPECT_FALSE(WQCC_IsSingleSecretKeyType(WQCC_KEYTYPE_AES_DOUBLE));
  EXPECT_FALSE(WQCC_IsSingleSecretKeyType(WQCC_KEYTYPE_PWD));
  EXPECT_TRUE(WQCC_IsDoubleKeyType(WQCC_KEYTYPE_AES_DOUBLE));
  // The word has the double bit 0x08000000 but not the 0x20000000 of a secret key, so the double
  // bit alone must not be enough.
  EXPECT_FALSE(WQCC_IsDoubleKeyType(0x08000003));
}

// ---------------------------------------------------------------------------
// Lookups

TEST(Lookups, RefusedAndUnknownIds) {
  const WQCC_CipherDesc* c = nullptr;
  const WQCC_KeyDesc* k = nullptr;
  // 0x10003 has the AES id in its low 16 bits. It must be refused, which shows that the whole word
  // is compared and not a shortened one.
  for (uint32_t id : {0u, 1u, 2u, 7u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 19u, 20u, 24u, 25u, 0x10003u}) {
    EXPECT_EQ(WQCC_GetCipherDescriptor(id, &c), E_WQ_CRYPTO_MECH_INVALID) << id;
  }
  // Id 10 is left out because it has a key descriptor without having a cipher; 0x1000A checks that
  // its low bits alone do not find it.
  for (uint32_t id : {0u, 1u, 2u, 7u, 9u, 11u, 12u, 13u, 14u, 15u, 19u, 20u, 24u, 0x1000Au}) {
    EXPECT_EQ(WQCC_GetKeyDescriptor(id, &k), E_WQ_CRYPTO_MECH_INVALID) << id;
  }
  // The ids used here do have descriptors, so the error can only come from the missing out
  // pointer.
  EXPECT_EQ(WQCC_GetCipherDescriptor(3, nullptr), E_INVALIDARG);
  EXPECT_EQ(WQCC_GetKeyDescriptor(10, nullptr), E_INVALIDARG);
  ASSERT_EQ(WQCC_GetKeyDescriptor(WQCC_ALG_HMAC, &k), S_OK);
  EXPECT_EQ(k->create, WQCC_MacKeyCreate);
  // These lookups return the descriptor itself and signal an unknown id with null, unlike the
  // cipher and key lookups, which return an HRESULT and use an out parameter.
  for (uint32_t id : {0u, 1u, 3u, 8u, 18u, 20u}) {
    EXPECT_EQ(WQCC_GetAsymCipherDescriptor(id), nullptr) << id;
    EXPECT_EQ(WQCC_GetAsymKeyDescriptor(id), nullptr) << id;
    EXPECT_EQ(WQCC_GetAgreementDescriptor(id), nullptr) << id;
    EXPECT_EQ(WQCC_GetAgreementDescriptorAlt(id), nullptr) << id;
  }
}

// Which lookups answer for which id (the extension cipher unregistered).
TEST(Lookups, AnswerForEveryId) {
  struct Row {
    uint32_t id;
    bool hash, cipher, key, asymCipher, asymKey, agreement, mac, kdf;
  };
  // Id 8 has no row, so it is expected to answer nowhere. This holds only while the extension slot
  // is empty, and a test that fills the slot has to empty it again.
  const Row rows[] = {
      {1, true, false, false, false, false, false, false, false},
      {2, true, false, false, false, false, false, false, false},
      {3, false, true, true, false, false, false, false, false},
      {4, false, true, true, false, false, false, false, false},
      {5, false, true, true, false, false, false, false, false},
      {6, false, true, true, false, false, false, false, false},
      {7, false, false, false, true, true, false, false, false},
      {9, true, false, false, false, false, false, false, false},
      {10, false, false, true, false, false, false, false, false},
      {11, true, false, false, false, false, false, false, false},
      {16, false, true, true, false, false, false, false, false},
      {17, false, true, true, false, false, false, false, false},
      {18, false, true, true, false, false, false, false, false},
      {19, false, false, false, false, true, true, false, false},
      {20, false, false, false, false, false, false, true, false},
      {21, false, false, false, false, false, false, false, true},
      {22, false, false, false, false, false, false, false, true},
      {23, false, false, false, false, false, false, false, true},
      {24, false, false, false, false, false, false, false, true},
  };
  for (uint32_t id = 0; id < 64; ++id) {
    // An id without a row keeps this all-false default, so the ids in the gaps and those from 25
    // to 63 are checked to be refused by every lookup.
    Row expected = {id, false, false, false, false, false, false, false, false};
    for (const auto& r : rows) {
      if (r.id == id) {
        expected = r;
      }
    }
    SCOPED_TRACE(id);
    const WQCC_CipherDesc* c = nullptr;
    const WQCC_KeyDesc* k = nullptr;
    EXPECT_EQ(WQCC_GetHashDescriptor(id) != nullptr, expected.hash);
    EXPECT_EQ(WQCC_GetCipherDescriptor(id, &c) == S_OK, expected.cipher);
    EXPECT_EQ(WQCC_GetKeyDescriptor(id, &k) == S_OK, expected.key);
    EXPECT_EQ(WQCC_GetAsymCipherDescriptor(id) != nullptr, expected.asymCipher);
    EXPECT_EQ(WQCC_GetAsymKeyDescriptor(id) != nullptr, expected.asymKey);
    EXPECT_EQ(WQCC_GetAgreementDescriptor(id) != nullptr, expected.agreement);
    // Both agreement lookups are held to the same column: they answer for id 19 and for no other.
    EXPECT_EQ(WQCC_GetAgreementDescriptorAlt(id) != nullptr, expected.agreement);
    EXPECT_EQ(WQCC_GetMacDescriptor(id) != nullptr, expected.mac);
    EXPECT_EQ(WQCC_GetKdfDescriptor(id) != nullptr, expected.kdf);
  }
  const WQCC_CipherDesc* rc4 = nullptr;
  ASSERT_EQ(WQCC_GetCipherDescriptor(WQCC_ALG_RC4, &rc4), S_OK);
  // RC4 is found through the same lookup as the block ciphers, so callers have to tell them apart
  // by the kind field.
  EXPECT_EQ(rc4->kind, WQCC_KIND_STREAM_CIPHER);
}

// Every id that has a descriptor hands out records of the right kind.
TEST(Lookups, KindsOfWhatIsFound) {
  for (uint32_t id = 0; id < 40; ++id) {
    if (const WQCC_HashDesc* h = WQCC_GetHashDescriptor(id)) {
      EXPECT_EQ(h->kind, WQCC_KIND_HASH) << id;
    }
    const WQCC_CipherDesc* c = nullptr;
    if (WQCC_GetCipherDescriptor(id, &c) == S_OK) {
      EXPECT_TRUE(c->kind == WQCC_KIND_BLOCK_CIPHER || c->kind == WQCC_KIND_STREAM_CIPHER) << id;
      const WQCC_KeyDesc* k = nullptr;
      // A cipher id must also work as a key id and lead to the very key descriptor the cipher
      // points to. Otherwise a key made through one lookup would not fit the cipher found through
      // the other.
      ASSERT_EQ(WQCC_GetKeyDescriptor(id, &k), S_OK) << id;
      EXPECT_EQ(k, c->keyDesc) << id;
    }
    const WQCC_KeyDesc* k = nullptr;
    if (WQCC_GetKeyDescriptor(id, &k) == S_OK) {
      EXPECT_EQ(k->kind, WQCC_KIND_KEY) << id;
    }
    if (const WQCC_AsymCipherDesc* a = WQCC_GetAsymCipherDescriptor(id)) {
      EXPECT_EQ(a->kind, WQCC_KIND_ASYM_CIPHER) << id;
      // The same pairing rule for asymmetric ciphers. It is not required the other way round: id
      // 19 has an asymmetric key but no asymmetric cipher.
      EXPECT_EQ(a->keyDesc, WQCC_GetAsymKeyDescriptor(id)) << id;
    }
    if (const WQCC_AsymKeyDesc* a = WQCC_GetAsymKeyDescriptor(id)) {
      EXPECT_EQ(a->kind, WQCC_KIND_ASYM_KEY) << id;
    }
    if (const WQCC_AgreementDesc* a = WQCC_GetAgreementDescriptor(id)) {
      EXPECT_EQ(a->kind, WQCC_KIND_AGREEMENT) << id;
    }
    if (const WQCC_MacDesc* m = WQCC_GetMacDescriptor(id)) {
      EXPECT_EQ(m->kind, WQCC_KIND_MAC) << id;
      EXPECT_EQ(id, WQCC_ALG_MAC);
    }
    if (const WQCC_KdfDesc* d = WQCC_GetKdfDescriptor(id)) {
      EXPECT_EQ(d->kind, WQCC_KIND_KDF) << id;
      EXPECT_TRUE(id >= 21 && id <= 24) << id;
    }
  }
}

// A stand-in for a module's cipher, to exercise the extension slot.
uint32_t EightBytes() { return 8; }
// Serves as both block functions of the fake cipher. It leaves the output alone, which is enough
// because the slot test compares addresses and does not encipher.
WQCC_Status NoBlock(void*, const uint8_t*, uint8_t*, uint32_t) { return WQCC_OK; }
const WQCC_KeyDesc kFakeKey = {WQCC_KIND_KEY, nullptr, nullptr, nullptr, nullptr};
// Points to kFakeKey so that the key lookup for the extension id can be checked to follow the
// registered cipher's own key descriptor.
const WQCC_CipherDesc kFakeCipher = {
    WQCC_KIND_BLOCK_CIPHER, 0, &kFakeKey, EightBytes, NoBlock, NoBlock, nullptr};

TEST(Lookups, ExternalCipherSlot) {
  const WQCC_CipherDesc* c = nullptr;
  const WQCC_KeyDesc* k = nullptr;
  // The test needs an empty slot at the start.
  EXPECT_EQ(WQCC_GetCipherDescriptor(WQCC_ALG_SYMEXT, &c), E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(WQCC_GetKeyDescriptor(WQCC_ALG_SYMEXT, &k), E_WQ_CRYPTO_MECH_INVALID);
  // Only the SYMEXT id may be registered. AES and id 12 are refused, and the lookup after them
  // confirms that a refused call leaves the slot empty.
  EXPECT_EQ(WQCC_SetExternalCipher(WQCC_ALG_AES, &kFakeCipher), WQCC_ARG);
  EXPECT_EQ(WQCC_SetExternalCipher(12, &kFakeCipher), WQCC_ARG);
  EXPECT_EQ(WQCC_GetCipherDescriptor(WQCC_ALG_SYMEXT, &c), E_WQ_CRYPTO_MECH_INVALID);
  ASSERT_EQ(WQCC_SetExternalCipher(WQCC_ALG_SYMEXT, &kFakeCipher), WQCC_OK);
  ASSERT_EQ(WQCC_GetCipherDescriptor(WQCC_ALG_SYMEXT, &c), S_OK);
  // The lookup returns the registered address, not a copy, so a descriptor has to stay alive for
  // as long as it is registered.
  EXPECT_EQ(c, &kFakeCipher);
  ASSERT_EQ(WQCC_GetKeyDescriptor(WQCC_ALG_SYMEXT, &k), S_OK);
  EXPECT_EQ(k, &kFakeKey);
  // Null empties the slot for both lookups. It also restores the state that AnswerForEveryId
  // expects for id 8.
  ASSERT_EQ(WQCC_SetExternalCipher(WQCC_ALG_SYMEXT, nullptr), WQCC_OK);
  EXPECT_EQ(WQCC_GetCipherDescriptor(WQCC_ALG_SYMEXT, &c), E_WQ_CRYPTO_MECH_INVALID);
  EXPECT_EQ(WQCC_GetKeyDescriptor(WQCC_ALG_SYMEXT, &k), E_WQ_CRYPTO_MECH_INVALID);
}

TEST(Lookups, HardwareAesRequirement) {
  EXPECT_EQ(WQCC_HasAesInstructions(), 0);
  // Starts at 7 so that a state left alone can be told from one set to 0. Asking to enable returns
  // 3 and leaves the 7; asking to disable returns 0 and writes 0.
  int state = 7;
  EXPECT_EQ(WQCC_EnableAesInstructions(1, &state), 3);
  EXPECT_EQ(state, 7);
  EXPECT_EQ(WQCC_EnableAesInstructions(0, &state), 0);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(WQCC_EnableAesInstructions(0, nullptr), 0);

  const WQCC_CipherDesc* c = nullptr;
  const WQCC_KeyDesc* k = nullptr;
  // The results before the restriction are recorded and compared later, so the test checks the
  // change and not a fixed answer.
  const HRESULT aesBefore = WQCC_GetCipherDescriptor(WQCC_ALG_AES, &c);
  const HRESULT desBefore = WQCC_GetCipherDescriptor(WQCC_ALG_DES, &c);
  // The restriction applies to the whole process until it is cleared. The checks up to the
  // clearing call use EXPECT, which carries on after a failure; an ASSERT would return early and
  // leave AES refused for later tests.
  WQCC_SetAesSoftwareRestriction();
  EXPECT_EQ(WQCC_GetCipherDescriptor(WQCC_ALG_AES, &c), E_WQ_CRYPTO_NO_AESNI_INSTRUCTIONS_SET);
  EXPECT_EQ(WQCC_GetKeyDescriptor(WQCC_ALG_AES, &k), E_WQ_CRYPTO_NO_AESNI_INSTRUCTIONS_SET);
  // Other algorithms answer as before.
  EXPECT_EQ(WQCC_GetCipherDescriptor(WQCC_ALG_DES, &c), desBefore);
  EXPECT_EQ(WQCC_GetKeyDescriptor(WQCC_ALG_HMAC, &k), S_OK);
  wqcc::ClearAesRequirementForTests();
  EXPECT_EQ(WQCC_GetCipherDescriptor(WQCC_ALG_AES, &c), aesBefore);
}

// ---------------------------------------------------------------------------
// Memory and bytes

TEST(Memory, AllocatorFallback) {
  using A = cctest::CountingAllocator;
  A::Reset();
  void* p = WQCC_Alloc(A::Get(), 10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(A::live, 1);
  WQCC_Free(A::Get(), p);
  EXPECT_EQ(A::live, 0);
  // A missing context or a missing entry means the process heap.
  const WQCC_Allocator noEntries = {nullptr, nullptr};
  // The cast gives both list elements the same type, without which the loop's list could not be
  // deduced. The same context goes to allocation and release, so both fall back to the process
  // heap together.
  for (const WQCC_Allocator* a : {static_cast<const WQCC_Allocator*>(nullptr), &noEntries}) {
    void* q = WQCC_Alloc(a, 10);
    ASSERT_NE(q, nullptr);
    WQCC_Free(a, q);
  }
  // Each entry falls back on its own: the block comes from the counting allocator, but WQCC_Free
  // with this context would hand it to the process heap. It is therefore released with A::Free
  // directly.
  const WQCC_Allocator onlyAlloc = {A::Alloc, nullptr};
  void* r = WQCC_Alloc(&onlyAlloc, 5);
  EXPECT_EQ(A::live, 1);
  A::Free(r);
  A::Reset();
  void* s = WQCC_DefaultAlloc(3);
  ASSERT_NE(s, nullptr);
  WQCC_DefaultFree(s);
}

TEST(Memory, Wiping) {
  // The lengths lie below, at and above 8 bytes and include zero, so a wipe that works in larger
  // steps is also tested on its remainder.
  for (size_t n : {0u, 1u, 7u, 8u, 13u, 64u, 1000u}) {
    // One guard byte stands on each side of the wiped range, which begins at offset 1. A wipe that
    // starts early or runs over changes a guard.
    std::vector<uint8_t> b(n + 2, 0xEE);
    WQCC_Wipe(b.data() + 1, n);
    EXPECT_EQ(b.front(), 0xEE);
    EXPECT_EQ(b.back(), 0xEE);
    for (size_t i = 1; i <= n; ++i) {
      ASSERT_EQ(b[i], 0) << n;
    }
    // Refilled with another value, so the second function cannot pass on the zeros left by the
    // first.
    std::fill(b.begin(), b.end(), 0x5A);
    WQCC_WipeAndVerify(b.data() + 1, n);
    EXPECT_EQ(b.front(), 0x5A);
    EXPECT_EQ(b.back(), 0x5A);
    for (size_t i = 1; i <= n; ++i) {
      ASSERT_EQ(b[i], 0) << n;
    }
  }
  // A null pointer is accepted when the length is zero.
  WQCC_Wipe(nullptr, 0);
  WQCC_WipeAndVerify(nullptr, 0);
}

TEST(Memory, SwapBytes16) {
  const uint8_t le[] = {'a', 0, 'b', 0, 0x34, 0x12, 0, 0};
  uint8_t be[8] = {};
  // The count is in 16-bit units, not bytes: 4 units are 8 bytes. The pair 34 12 comes out as 12
  // 34.
  WQCC_SwapBytes16(le, 4, be);
  EXPECT_EQ(cctest::ToHex(be, 8), "0061006212340000");
  uint8_t same[8];
  memcpy(same, le, 8);
  // Source and destination may be the same buffer, so both bytes of a unit must be read before
  // either is written.
  WQCC_SwapBytes16(same, 4, same);
  EXPECT_EQ(cctest::ToHex(same, 8), "0061006212340000");
  uint8_t untouched[2] = {9, 9};
  WQCC_SwapBytes16(le, 0, untouched);
  EXPECT_EQ(untouched[0], 9);
}

// ---------------------------------------------------------------------------
// Generator instances over a recording stand-in descriptor

struct FakeState {
  // Kept because uninstantiating receives only the state and must free it through the allocator it
  // came from.
  const WQCC_Allocator* allocator;
  uint32_t flags;
  size_t entropyLength, nonceLength, personalizationLength;
  int reseeds;
  uint8_t next;
};
// Counted outside the state, which is already freed when the test looks.
int g_uninstantiated = 0;

WQCC_Status FakeInstantiate(const WQCC_Allocator* a, uint32_t flags, const uint8_t*, uint32_t entropyLength,
                            const uint8_t* nonce, uint32_t nonceLength, const uint8_t*, uint32_t persLength,
                            void** state) {
  // Refuses before allocating, so this failure leaves no state behind. CreateFailures uses flags
  // of 2 to get here.
  if (flags >= 2) {
    return WQCC_ARG;
  }
  // WQCC_GeneratorCreate takes no nonce, so the descriptor must be given a null one; the lifecycle
  // test checks that its length is 0.
  EXPECT_EQ(nonce, nullptr);
  auto* s = static_cast<FakeState*>(WQCC_Alloc(a, sizeof(FakeState)));
  if (s == nullptr) {
    return WQCC_MEM;
  }
  *s = {a, flags, entropyLength, nonceLength, persLength, 0, 1};
  *state = s;
  return WQCC_OK;
}
void FakeUninstantiate(void* state) {
  ++g_uninstantiated;
  auto* s = static_cast<FakeState*>(state);
  WQCC_Free(s->allocator, s);
}
WQCC_Status FakeReseed(void* state, const uint8_t*, uint32_t, const uint8_t*, uint32_t) {
  ++static_cast<FakeState*>(state)->reseeds;
  return WQCC_OK;
}
WQCC_Status FakeGenerate(void* state, const uint8_t*, uint32_t, uint32_t count, uint8_t* out) {
  auto* s = static_cast<FakeState*>(state);
  for (uint32_t i = 0; i < count; ++i) {
    // The counter starts at 1 and runs on between calls, so the first three bytes are 1, 2 and 3.
    out[i] = s->next++;
  }
  return WQCC_OK;
}
const WQCC_GeneratorDesc kFakeGenerator = {"FAKE",     FakeInstantiate, FakeUninstantiate,
                                           FakeReseed, FakeGenerate,    nullptr};

TEST(Generators, InstanceLifecycle) {
  using A = cctest::CountingAllocator;
  A::Reset();
  // The counter is shared by all tests here, so it is set back before being compared with 1.
  g_uninstantiated = 0;
  const uint8_t entropy[5] = {}, pers[3] = {};
  WQCC_Generator* g = nullptr;
  ASSERT_EQ(WQCC_GeneratorCreate(&kFakeGenerator, A::Get(), 1, entropy, 5, pers, 3, &g), WQCC_OK);
  EXPECT_EQ(A::live, 2);  // the instance and the state
  EXPECT_EQ(WQCC_GeneratorGetDescriptor(g), &kFakeGenerator);
  EXPECT_STREQ(WQCC_GeneratorGetName(g), "FAKE");
  EXPECT_EQ(WQCC_GeneratorGetAllocator(g), A::Get());
  // Looks straight into the instance to see what reached the descriptor. The pointer is good only
  // until WQCC_GeneratorFree.
  const auto* s = static_cast<const FakeState*>(g->state);
  EXPECT_EQ(s->flags, 1u);
  EXPECT_EQ(s->entropyLength, 5u);
  EXPECT_EQ(s->nonceLength, 0u);
  EXPECT_EQ(s->personalizationLength, 3u);
  EXPECT_EQ(WQCC_GeneratorReseed(g, entropy, 5, nullptr, 0), WQCC_OK);
  EXPECT_EQ(s->reseeds, 1);
  uint8_t out[3];
  ASSERT_EQ(WQCC_GeneratorGenerate(g, nullptr, 0, 3, out), WQCC_OK);
  EXPECT_EQ(out[2], 3);
  WQCC_GeneratorFree(g);
  // Freeing the instance must uninstantiate the state exactly once and also release the instance
  // record, which brings the live count from 2 to 0.
  EXPECT_EQ(g_uninstantiated, 1);
  EXPECT_EQ(A::live, 0);
  WQCC_GeneratorFree(nullptr);

  // Without an instance the getters answer null, while reseeding and generating report WQCC_ARG.
  EXPECT_EQ(WQCC_GeneratorGetDescriptor(nullptr), nullptr);
  EXPECT_EQ(WQCC_GeneratorGetName(nullptr), nullptr);
  EXPECT_EQ(WQCC_GeneratorGetAllocator(nullptr), nullptr);
  EXPECT_EQ(WQCC_GeneratorReseed(nullptr, entropy, 5, nullptr, 0), WQCC_ARG);
  EXPECT_EQ(WQCC_GeneratorGenerate(nullptr, nullptr, 0, 3, out), WQCC_ARG);
}

TEST(Generators, CreateFailures) {
  using A = cctest::CountingAllocator;
  // A marker that is compared but never dereferenced. The last check finds it unchanged, so no
  // failing call here writes to the out parameter.
  WQCC_Generator* g = reinterpret_cast<WQCC_Generator*>(0x1);
  EXPECT_EQ(WQCC_GeneratorCreate(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, &g), WQCC_ARG);
  WQCC_GeneratorDesc noInstantiate = kFakeGenerator;
  // A descriptor that cannot instantiate is refused like a missing one.
  noInstantiate.instantiate = nullptr;
  EXPECT_EQ(WQCC_GeneratorCreate(&noInstantiate, nullptr, 0, nullptr, 0, nullptr, 0, &g), WQCC_ARG);
  A::Reset(0);
  EXPECT_EQ(WQCC_GeneratorCreate(&kFakeGenerator, A::Get(), 0, nullptr, 0, nullptr, 0, &g), WQCC_MEM);
  // The descriptor's own failure is returned and the record released.
  A::Reset(1);
  // Here the instance record is allocated and the state is not, so FakeInstantiate returns
  // WQCC_MEM and the record has to be released again.
  EXPECT_EQ(WQCC_GeneratorCreate(&kFakeGenerator, A::Get(), 0, nullptr, 0, nullptr, 0, &g), WQCC_MEM);
  EXPECT_EQ(A::live, 0);
  A::Reset();
  // Now memory is available and the flags are refused, which shows that the descriptor's own
  // status is passed on and not replaced by a fixed one.
  EXPECT_EQ(WQCC_GeneratorCreate(&kFakeGenerator, A::Get(), 2, nullptr, 0, nullptr, 0, &g), WQCC_ARG);
  EXPECT_EQ(A::live, 0);
  EXPECT_EQ(g, reinterpret_cast<WQCC_Generator*>(0x1));
  A::Reset();
}

TEST(Generators, ExternalGeneratorSlot) {
  EXPECT_EQ(WQCC_GetExternalGenerator(), nullptr);
  WQCC_SetExternalGenerator(&kFakeGenerator);
  EXPECT_EQ(WQCC_GetExternalGenerator(), &kFakeGenerator);
  // Registering null empties the slot, so the kept pointer does not remain for later tests.
  WQCC_SetExternalGenerator(nullptr);
  EXPECT_EQ(WQCC_GetExternalGenerator(), nullptr);
}

}  // namespace

}  // namespace vocabulary_test
