// Deterministic random bit generators: the NIST CAVP subset, OpenSSL's
// generators on random inputs, the start-up vectors, request limits, the
// error state and the continuous test, memory failures and wiping, and the
// hash-chained "Light" generator.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "cavp.h"
#include "crypto_test_util.h"
#include "cryptocore/cipher.h"
#include "cryptocore/random.h"
#include "random/random_internal.h"
#include "testenv.h"

namespace drbg_test {

namespace {

using cctest::Bytes;
using cctest::Hex;
using cctest::PtrOrNull;

// ---------------------------------------------------------------------------
// A generator under test, made from a CAVP section name or a kind.

struct Maker {
  std::string label;
  // Only instantiation needs the algorithm, so it is a closure that carries it. The later calls
  // work from the state alone and can be plain function pointers. The inputs are entropy, nonce
  // and personalisation, in that order.
  std::function<WQCC_Status(uint32_t flags, const Bytes& e, const Bytes& n, const Bytes& p, void** state)>
      instantiate;
  void (*uninstantiate)(void*);
  // Takes the entropy and its length, then the additional input and its length.
  WQCC_Status (*reseed)(void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t);
  // Takes the additional input and its length, then the number of bytes wanted and the output
  // buffer.
  WQCC_Status (*generate)(void*, const uint8_t*, uint32_t, uint32_t, uint8_t*);
};

uint32_t U32(size_t n) { return static_cast<uint32_t>(n); }

// seedlen is in bytes. The closure captures id and seedlen by value, so the Maker can outlive this
// call.
Maker HashMaker(uint32_t id, uint32_t seedlen) {
  return {"Hash_DRBG", [=](uint32_t flags, const Bytes& e, const Bytes& n, const Bytes& p, void** s) {
            return WQCC_HashDrbgInstantiate(nullptr, WQCC_GetHashDescriptor(id), seedlen, flags, PtrOrNull(e),
                                            U32(e.size()), PtrOrNull(n), U32(n.size()), PtrOrNull(p), U32(p.size()), s);
          },
          WQCC_HashDrbgUninstantiate, WQCC_HashDrbgReseed, WQCC_HashDrbgGenerate};
}

Maker HmacMaker(uint32_t id) {
  return {"HMAC_DRBG", [=](uint32_t flags, const Bytes& e, const Bytes& n, const Bytes& p, void** s) {
            return WQCC_HmacDrbgInstantiate(nullptr, id, WQCC_GetHashDescriptor(id), flags, PtrOrNull(e),
                                            U32(e.size()), PtrOrNull(n), U32(n.size()), PtrOrNull(p), U32(p.size()), s);
          },
          WQCC_HmacDrbgUninstantiate, WQCC_HmacDrbgReseed, WQCC_HmacDrbgGenerate};
}

// keyLength is in bytes. The other two makers hand flags on whole, whereas here only the lowest
// bit goes through, the one that turns on the continuous test.
Maker CtrMaker(uint32_t keyLength, bool df) {
  return {"CTR_DRBG", [=](uint32_t flags, const Bytes& e, const Bytes& n, const Bytes& p, void** s) {
            return WQCC_CtrDrbgInstantiate(nullptr, &WQCC_AesCipherDescriptor, keyLength, df ? 1 : 0, flags & 1,
                                           PtrOrNull(e), U32(e.size()), PtrOrNull(n), U32(n.size()), PtrOrNull(p),
                                           U32(p.size()), s);
          },
          WQCC_CtrDrbgUninstantiate, WQCC_CtrDrbgReseed, WQCC_CtrDrbgGenerate};
}

// Returns false and leaves *out alone for a section it does not know. The caller asserts on that,
// so a new section in a data file fails the test and is not skipped.
bool MakerForSection(const std::string& name, Maker* out) {
  // Each entry holds the algorithm and its seed length in bytes. SP 800-90A gives 440 bits for
  // SHA-1 and SHA-256 and 888 bits for SHA-512, which are 55 and 111 bytes.
  static const std::map<std::string, std::pair<uint32_t, uint32_t>> kHashes = {
      {"SHA-1", {WQCC_ALG_SHA1, 55}}, {"SHA-256", {WQCC_ALG_SHA256, 55}}, {"SHA-512", {WQCC_ALG_SHA512, 111}}};
  if (auto it = kHashes.find(name); it != kHashes.end()) {
    *out = HashMaker(it->second.first, it->second.second);
    return true;
  }
  // The three characters after "AES-" are the key size in bits, so "AES-256 use df" gives 256 / 8
  // = 32 bytes with the derivation function on. A name without "use df" turns it off.
  if (name.rfind("AES-", 0) == 0) {
    *out = CtrMaker(static_cast<uint32_t>(std::stoi(name.substr(4, 3))) / 8, name.find("use df") != std::string::npos);
    return true;
  }
  return false;
}

// Runs one CAVP record and returns the second output.
Bytes RunRecord(const Maker& m, const vyrtest::cavp::Record& r, uint32_t flags) {
  // field returns references, so the fallback for a missing field must be a variable that lives as
  // long as the function.
  const Bytes empty;
  // nth picks one of several fields with the same name, since a record lists AdditionalInput and
  // EntropyInputPR once per generate call. An absent field reads as empty.
  auto field = [&](const char* name, size_t nth = 0) -> const Bytes& {
    const Bytes* v = r.Get(name, nth);
    return v != nullptr ? *v : empty;
  };
  void* s = nullptr;
  EXPECT_EQ(m.instantiate(flags, field("EntropyInput"), field("Nonce"), field("PersonalizationString"), &s), WQCC_OK);
  if (s == nullptr) {
    return {};
  }
  // The request is as long as the expected output, so the record itself sets the size.
  const size_t n = field("ReturnedBits").size();
  Bytes out(n);
  if (r.Has("EntropyInputReseed")) {
    EXPECT_EQ(m.reseed(s, PtrOrNull(field("EntropyInputReseed")), U32(field("EntropyInputReseed").size()),
                       PtrOrNull(field("AdditionalInputReseed")), U32(field("AdditionalInputReseed").size())),
              WQCC_OK);
  }
  // Both calls write to the same buffer, so the second output replaces the first. The records give
  // only that second one as ReturnedBits.
  for (size_t i = 0; i < 2; ++i) {
    const Bytes& add = field("AdditionalInput", i);
    if (r.Has("EntropyInputPR")) {
      const Bytes& pr = field("EntropyInputPR", i);
      // With prediction resistance the fresh entropy and the additional input both go into the
      // reseed, and generate then gets no additional input. Passing it again would mix it in twice
      // and give other bytes.
      EXPECT_EQ(m.reseed(s, PtrOrNull(pr), U32(pr.size()), PtrOrNull(add), U32(add.size())), WQCC_OK);
      EXPECT_EQ(m.generate(s, nullptr, 0, U32(n), out.data()), WQCC_OK);
    } else {
      EXPECT_EQ(m.generate(s, PtrOrNull(add), U32(add.size()), U32(n), out.data()), WQCC_OK);
    }
  }
  m.uninstantiate(s);
  return out;
}

class CavpTest : public testing::TestWithParam<const char*> {};

TEST_P(CavpTest, ReproducesEveryRecord) {
  std::vector<vyrtest::cavp::Section> sections;
  ASSERT_TRUE(vyrtest::cavp::Load(vyrtest::SourceDir() + "/cryptocore/tests/data/drbg/" + GetParam(), &sections));
  // The HMAC file names its sections after hashes, just as the Hash_DRBG file does, so only the
  // file name tells which generator a section belongs to.
  const bool hmac = std::string(GetParam()).rfind("hmac", 0) == 0;
  size_t records = 0;
  for (const auto& section : sections) {
    Maker m;
    if (hmac) {
      const std::map<std::string, uint32_t> ids = {
          {"SHA-1", WQCC_ALG_SHA1}, {"SHA-256", WQCC_ALG_SHA256}, {"SHA-512", WQCC_ALG_SHA512}};
      ASSERT_TRUE(ids.count(section.name)) << section.name;
      m = HmacMaker(ids.at(section.name));
    } else {
      ASSERT_TRUE(MakerForSection(section.name, &m)) << section.name;
    }
    for (const auto& r : section.records) {
      SCOPED_TRACE(r.Describe(section.name));
      ++records;
      const Bytes* want = r.Get("ReturnedBits");
      // Stops here when the field is missing, because want is dereferenced below.
      ASSERT_NE(want, nullptr);
      EXPECT_EQ(cctest::ToHex(RunRecord(m, r, 0)), cctest::ToHex(*want));
      // Priming the continuous test uses a copy of V in Hash_DRBG only, so
      // there the second output stays the standard one.
      if (std::string(GetParam()) == "hash_drbg.rsp") {
        EXPECT_EQ(cctest::ToHex(RunRecord(m, r, 1)), cctest::ToHex(*want));
      }
    }
  }
  // Guards against a data file that parses to nothing or nearly nothing, which would otherwise
  // pass without comparing any output.
  EXPECT_GE(records, 5u);
}

INSTANTIATE_TEST_SUITE_P(Files, CavpTest, testing::Values("hash_drbg.rsp", "hmac_drbg.rsp", "ctr_drbg.rsp"));

TEST(CavpReader, RejectsMalformedLines) {
  std::vector<vyrtest::cavp::Section> s;
  std::string error;
  // "[SHA-1]" opens a section, "[A = 1]" adds a parameter to it and "COUNT = 0" starts a record.
  // The three X lines are all kept in order, the empty one included, so index 2 is the byte ff.
  EXPECT_TRUE(vyrtest::cavp::Parse("# c\n[SHA-1]\n[A = 1]\n\nCOUNT = 0\nX = 0a\nX =\nX = ff\n", &s, &error));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].params.at("A"), "1");
  ASSERT_EQ(s[0].records.size(), 1u);
  EXPECT_EQ(s[0].records[0].Count("X"), 3u);
  EXPECT_EQ(*s[0].records[0].Get("X", 2), Bytes{0xff});
  // In turn: a digit that is not hexadecimal, an unclosed bracket, a field before any section or
  // record, a line without an equals sign, and a record outside any section.
  for (const char* bad : {"[SHA-1]\nCOUNT = 0\nX = 0g\n", "[SHA-1\n", "X = 00\n", "[S]\nCOUNT = 0\njunk\n",
                          "COUNT = 0\n"}) {
    EXPECT_FALSE(vyrtest::cavp::Parse(bad, &s, &error)) << bad;
  }
}

// ---------------------------------------------------------------------------
// OpenSSL's generators on random inputs (lengths, personalisation, reseeds,
// prediction resistance, partial blocks).

struct OsslDrbg {
  // The TEST-RAND source, which hands out the bytes set by SetEntropy and so makes the generator
  // below it repeatable.
  EVP_RAND_CTX* parent = nullptr;
  // The generator under comparison, which draws its entropy and nonce from parent.
  EVP_RAND_CTX* ctx = nullptr;
  // The child goes first because it draws from the parent. Either pointer may still be null if
  // OpenOssl stopped early, which OpenSSL's free functions accept.
  ~OsslDrbg() {
    EVP_RAND_CTX_free(ctx);
    EVP_RAND_CTX_free(parent);
  }
  // Has to run before each instantiation, reseed or prediction-resistant request of ctx, since
  // that is when the source is read. An assertion that fails here only leaves this method, and the
  // caller goes on.
  void SetEntropy(const Bytes& entropy, const Bytes& nonce) {
    // Room for entropy, an optional nonce and the end marker.
    OSSL_PARAM p[3];
    int n = 0;
    p[n++] = OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, const_cast<uint8_t*>(entropy.data()),
                                               entropy.size());
    if (!nonce.empty()) {
      p[n++] = OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE, const_cast<uint8_t*>(nonce.data()),
                                                 nonce.size());
    }
    p[n] = OSSL_PARAM_construct_end();
    ASSERT_EQ(EVP_RAND_CTX_set_params(parent, p), 1);
  }
};

struct Kind {
  const char* name;
  Maker ours;
  const char* mechanism;  // OpenSSL's name
  const char* digestOrCipher;
  // Passed to OpenSSL for CTR-DRBG only. For the hash and HMAC kinds the 1 merely makes the test
  // draw a nonce.
  int df;
  uint32_t seedlen;  // the exact entropy length without df, else 0
};

// StartUpVectorsAgreeWithOpenSsl picks the first five entries by index, so new kinds belong at the
// end. The 48 in the last entry is the seed length without derivation function: a 32-byte key plus
// a 16-byte block.
std::vector<Kind> DifferentialKinds() {
  return {
      {"HashSha256", HashMaker(WQCC_ALG_SHA256, 55), "HASH-DRBG", "SHA256", 1, 0},
      {"HashSha512", HashMaker(WQCC_ALG_SHA512, 111), "HASH-DRBG", "SHA512", 1, 0},
      {"HmacSha256", HmacMaker(WQCC_ALG_SHA256), "HMAC-DRBG", "SHA256", 1, 0},
      {"HmacSha512", HmacMaker(WQCC_ALG_SHA512), "HMAC-DRBG", "SHA512", 1, 0},
      {"CtrAes256Df", CtrMaker(32, true), "CTR-DRBG", "AES-256-CTR", 1, 0},
      {"CtrAes128Df", CtrMaker(16, true), "CTR-DRBG", "AES-128-CTR", 1, 0},
      {"CtrAes256NoDf", CtrMaker(32, false), "CTR-DRBG", "AES-256-CTR", 0, 48},
  };
}

// Builds the source, seeds it, then creates and instantiates the generator on top of it. It
// returns void so that it can use ASSERT, and a failure only ends this function, so callers must
// test HasFatalFailure before they use d.
void OpenOssl(const Kind& k, const Bytes& entropy, const Bytes& nonce, const Bytes& pers, int pr, OsslDrbg* d) {
  EVP_RAND* test = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
  ASSERT_NE(test, nullptr);
  d->parent = EVP_RAND_CTX_new(test, nullptr);
  // The context holds its own reference to the algorithm, so the fetched one can be released at
  // once.
  EVP_RAND_free(test);
  // A generator refuses a source weaker than itself. This value lies well above the 256 bits the
  // strongest of them claims.
  unsigned int strength = 1024;
  OSSL_PARAM sp[2] = {OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength), OSSL_PARAM_construct_end()};
  ASSERT_EQ(EVP_RAND_CTX_set_params(d->parent, sp), 1);
  // The source must hold its bytes before the generator is instantiated below, because that step
  // reads them.
  d->SetEntropy(entropy, nonce);
  ASSERT_EQ(EVP_RAND_instantiate(d->parent, strength, 0, nullptr, 0, nullptr), 1);
  EVP_RAND* mech = EVP_RAND_fetch(nullptr, k.mechanism, nullptr);
  ASSERT_NE(mech, nullptr);
  d->ctx = EVP_RAND_CTX_new(mech, d->parent);
  EVP_RAND_free(mech);
  // At most three slots are used: the cipher or digest, then either the derivation-function switch
  // or the MAC name, then the end marker.
  OSSL_PARAM p[4];
  int n = 0;
  int df = k.df;
  const bool ctr = std::string(k.mechanism) == "CTR-DRBG";
  p[n++] = OSSL_PARAM_construct_utf8_string(ctr ? OSSL_DRBG_PARAM_CIPHER : OSSL_DRBG_PARAM_DIGEST,
                                            const_cast<char*>(k.digestOrCipher), 0);
  if (ctr) {
    p[n++] = OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &df);
  }
  if (std::string(k.mechanism) == "HMAC-DRBG") {
    p[n++] = OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC, const_cast<char*>("HMAC"), 0);
  }
  p[n] = OSSL_PARAM_construct_end();
  ASSERT_EQ(EVP_RAND_CTX_set_params(d->ctx, p), 1);
  // A null personalisation would make OpenSSL use a string of its own.
  static const uint8_t kNone = 0;
  // The pointer to kNone goes with length zero, so no byte of it is read.
  ASSERT_EQ(EVP_RAND_instantiate(d->ctx, 0, pr, pers.empty() ? &kNone : pers.data(), pers.size(), nullptr), 1);
}

// GoogleTest finds this overload by argument lookup. Without it a failing case would be printed as
// the raw bytes of the struct.
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class DifferentialTest : public testing::TestWithParam<Kind> {};

TEST_P(DifferentialTest, MatchesOpenSslOnRandomRuns) {
  const Kind& k = GetParam();
  // The name is mixed in so that each kind gets its own sequence. std::hash differs between
  // standard libraries, so a failing run repeats only with the same one, and for that reason the
  // inputs are put in the trace below.
  std::mt19937_64 rng(0x5eed0000u + k.seedlen + std::hash<std::string>()(k.name));
  // Both ends are included: pick(32, 64) can return 32 as well as 64.
  auto pick = [&](size_t lo, size_t hi) { return lo + rng() % (hi - lo + 1); };
  for (int run = 0; run < 24; ++run) {
    SCOPED_TRACE(run);
    // Runs 2, 5, 8 and so on use prediction resistance, eight of the 24.
    const int pr = run % 3 == 2;
    // Without the derivation function the entropy must be exactly seedlen, 48 bytes for AES-256.
    // With it any length from 32 to 64 is drawn.
    const size_t entropyLength = k.seedlen != 0 ? k.seedlen : pick(32, 64);
    Bytes entropy = cctest::RandomBytes(rng, entropyLength);
    Bytes nonce = k.df ? cctest::RandomBytes(rng, pick(16, 32)) : Bytes();
    // Without the derivation function inputs longer than seedlen are refused.
    const size_t maxInput = k.seedlen != 0 ? k.seedlen : 80;
    Bytes pers = cctest::RandomBytes(rng, run % 4 == 0 ? 0 : pick(1, maxInput));
    SCOPED_TRACE("entropy " + cctest::ToHex(entropy) + " nonce " + cctest::ToHex(nonce) + " pers " +
                 cctest::ToHex(pers));
    OsslDrbg theirs;
    OpenOssl(k, entropy, nonce, pers, pr, &theirs);
    // An ASSERT inside OpenOssl does not leave this test, so the check is made here before theirs
    // is used.
    if (HasFatalFailure()) {
      return;
    }
    void* ours = nullptr;
    ASSERT_EQ(k.ours.instantiate(0, entropy, nonce, pers, &ours), WQCC_OK);
    for (int step = 0; step < 5; ++step) {
      // Steps 0, 2 and 4 have no additional input. Steps 1 and 3 have 1 to 70 bytes, or 1 to 48
      // where seedlen sets the limit.
      Bytes add = cctest::RandomBytes(rng, step % 2 == 0 ? 0 : pick(1, std::min<size_t>(maxInput, 70)));
      // Reseeds in the middle of a run. Nothing is compared in this step, and a difference would
      // show in the outputs of steps 3 and 4.
      if (step == 2 && !pr) {
        Bytes fresh = cctest::RandomBytes(rng, entropyLength);
        // OpenSSL reseeds from its source (as well as from given entropy).
        theirs.SetEntropy(fresh, nonce);
        ASSERT_EQ(EVP_RAND_reseed(theirs.ctx, 0, nullptr, 0, PtrOrNull(add), add.size()), 1);
        ASSERT_EQ(k.ours.reseed(ours, fresh.data(), U32(fresh.size()), PtrOrNull(add), U32(add.size())), WQCC_OK);
        continue;
      }
      // Up to 700 bytes, seldom a multiple of the output block, so a generator that carried unused
      // bytes into the next request would drift from OpenSSL.
      const size_t count = pick(1, 700);
      Bytes a(count), b(count);
      if (pr) {
        // The request reseeds from the source first, with the additional input.
        Bytes fresh = cctest::RandomBytes(rng, entropyLength);
        theirs.SetEntropy(fresh, nonce);
        ASSERT_EQ(EVP_RAND_generate(theirs.ctx, a.data(), a.size(), 0, 1, PtrOrNull(add), add.size()), 1);
        // Our generators have no source of their own, so the prediction-resistant request is
        // spelled out as a reseed with the additional input and a generate without it.
        ASSERT_EQ(k.ours.reseed(ours, fresh.data(), U32(fresh.size()), PtrOrNull(add), U32(add.size())), WQCC_OK);
        ASSERT_EQ(k.ours.generate(ours, nullptr, 0, U32(count), b.data()), WQCC_OK);
      } else {
        ASSERT_EQ(EVP_RAND_generate(theirs.ctx, a.data(), a.size(), 0, 0, PtrOrNull(add), add.size()), 1);
        ASSERT_EQ(k.ours.generate(ours, PtrOrNull(add), U32(add.size()), U32(count), b.data()), WQCC_OK);
      }
      ASSERT_EQ(cctest::ToHex(b), cctest::ToHex(a)) << "step " << step << " count " << count;
    }
    k.ours.uninstantiate(ours);
  }
}

INSTANTIATE_TEST_SUITE_P(Generators, DifferentialTest, testing::ValuesIn(DifferentialKinds()),
                         [](const testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// The named descriptors: their start-up vectors and their limits.

struct DescCase {
  // Points at a static descriptor, so copies of the case made by GoogleTest stay valid.
  const WQCC_GeneratorDesc* desc;
  const char* name;
  uint32_t outlen;  // output block
};

const DescCase kDrbgDescs[] = {
    {&WQCC_HashDrbgSha256Descriptor, "HASH_SHA256", 32}, {&WQCC_HashDrbgSha512Descriptor, "HASH_SHA512", 64},
    {&WQCC_HmacDrbgSha256Descriptor, "HMAC_SHA256", 32}, {&WQCC_HmacDrbgSha512Descriptor, "HMAC_SHA512", 64},
    {&WQCC_CtrDrbgAes256DfDescriptor, "CTR_AES256_DF", 16},
};

void PrintTo(const DescCase& c, std::ostream* os) { *os << c.name; }

class DescriptorTest : public testing::TestWithParam<DescCase> {};

TEST_P(DescriptorTest, StartUpVectorsAgreeWithOpenSsl) {
  const WQCC_GeneratorDesc* d = GetParam().desc;
  EXPECT_STREQ(d->name, GetParam().name);
  ASSERT_NE(d->kats, nullptr);
  // Ties each descriptor name to the OpenSSL set-up of the same algorithm through its index in
  // DifferentialKinds. An unknown name makes the at call below throw.
  const std::map<std::string, Kind> kinds = {
      {"HASH_SHA256", DifferentialKinds()[0]}, {"HASH_SHA512", DifferentialKinds()[1]},
      {"HMAC_SHA256", DifferentialKinds()[2]}, {"HMAC_SHA512", DifferentialKinds()[3]},
      {"CTR_AES256_DF", DifferentialKinds()[4]}};
  int count = 0;
  // The vectors are a list of pointers closed by a null one.
  for (const WQCC_GeneratorKat* const* p = d->kats; *p != nullptr; ++p, ++count) {
    const WQCC_GeneratorKat& v = **p;
    // The copies below read exactly 32, 16 and 32 bytes, so vectors of other lengths would need
    // those changed as well.
    EXPECT_EQ(v.entropyLength, 32u);
    EXPECT_EQ(v.nonceLength, 16u);
    EXPECT_EQ(v.personalizationLength, 32u);
    // Four output blocks in every case: 64 bytes for 16, 128 for 32 and 256 for 64.
    EXPECT_EQ(v.expectedLength, GetParam().outlen == 16 ? 64u : GetParam().outlen * 4);
    Bytes e(v.entropy, v.entropy + 32), n(v.nonce, v.nonce + 16), pers(v.personalization, v.personalization + 32);
    OsslDrbg theirs;
    OpenOssl(kinds.at(d->name), e, n, pers, 0, &theirs);
    ASSERT_FALSE(HasFatalFailure());
    // Replays the order a vector stands for: instantiate, reseed, then two generate calls. The
    // second call overwrites the first output, and only that second output is compared.
    theirs.SetEntropy(Bytes(v.reseedEntropy, v.reseedEntropy + v.reseedEntropyLength), n);
    ASSERT_EQ(EVP_RAND_reseed(theirs.ctx, 0, nullptr, 0, v.reseedAdditional, v.reseedAdditionalLength), 1);
    Bytes out(v.expectedLength);
    ASSERT_EQ(EVP_RAND_generate(theirs.ctx, out.data(), out.size(), 0, 0, v.additional1, v.additional1Length), 1);
    ASSERT_EQ(EVP_RAND_generate(theirs.ctx, out.data(), out.size(), 0, 0, v.additional2, v.additional2Length), 1);
    EXPECT_EQ(cctest::ToHex(out), cctest::ToHex(v.expected, v.expectedLength));
  }
  EXPECT_EQ(count, 2);
}

TEST_P(DescriptorTest, RequestLimitFlagsAndErrorState) {
  const WQCC_GeneratorDesc* d = GetParam().desc;
  const Bytes e(32, 0x11), n(16, 0x22);
  void* s = nullptr;
  // A flag bit other than the lowest is refused.
  EXPECT_EQ(d->instantiate(nullptr, 2, e.data(), 32, n.data(), 16, nullptr, 0, &s), WQCC_ARG);
  // A null pointer with a length of 5 is refused, while null with length zero is accepted, as the
  // personalisation in the next call shows.
  EXPECT_EQ(d->instantiate(nullptr, 0, nullptr, 5, n.data(), 16, nullptr, 0, &s), WQCC_ARG);
  ASSERT_EQ(d->instantiate(nullptr, 0, e.data(), 32, n.data(), 16, nullptr, 0, &s), WQCC_OK);
  Bytes big(65537);
  // 65536 bytes is the largest request SP 800-90A allows. The limit itself passes, and one byte
  // more is refused.
  EXPECT_EQ(d->generate(s, nullptr, 0, 65536, big.data()), WQCC_OK);
  EXPECT_EQ(d->generate(s, nullptr, 0, 65537, big.data()), WQCC_ARG);
  EXPECT_EQ(d->generate(s, nullptr, 0, 16, nullptr), WQCC_ARG);
  // A request for no bytes may come with a null output, unlike the one for 16 bytes above.
  EXPECT_EQ(d->generate(s, nullptr, 0, 0, nullptr), WQCC_OK);
  // Neither check put the generator into its error state.
  EXPECT_EQ(d->generate(s, nullptr, 0, 16, big.data()), WQCC_OK);
  // The reseed counter: exhausted past 2^31 - 1, renewed by a reseed.
  wqcc::SetReseedCounterForTests(s, INT32_MAX);
  // The counter stands at 2^31 - 1 and this request is still served. Counting it takes the value
  // past the signed range, so it reads as negative, and the next request is refused with
  // WQCC_OVER. That is not the error state: a reseed is accepted and sets the counter back to 1,
  // and one more request makes it 2.
  EXPECT_EQ(d->generate(s, nullptr, 0, 16, big.data()), WQCC_OK);
  EXPECT_LT(wqcc::GetReseedCounterForTests(s), 0);
  EXPECT_EQ(d->generate(s, nullptr, 0, 16, big.data()), WQCC_OVER);
  EXPECT_EQ(d->reseed(s, e.data(), 32, nullptr, 0), WQCC_OK);
  EXPECT_EQ(wqcc::GetReseedCounterForTests(s), 1);
  EXPECT_EQ(d->generate(s, nullptr, 0, 16, big.data()), WQCC_OK);
  EXPECT_EQ(wqcc::GetReseedCounterForTests(s), 2);
  d->uninstantiate(s);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, DescriptorTest, testing::ValuesIn(kDrbgDescs),
                         [](const testing::TestParamInfo<DescCase>& i) { return std::string(i.param.name); });

TEST(Descriptors, NamesAndLight) {
  EXPECT_STREQ(WQCC_LightDescriptor.name, "Light");
  EXPECT_EQ(WQCC_LightDescriptor.kats, nullptr);
}

// ---------------------------------------------------------------------------
// Continuous test: stand-in primitives whose output never changes make two
// equal blocks; the generator then stays in its error state.

uint32_t FakeBlock() { return 64; }
// Has to match the 32 bytes that FakeFinal and FakeDigest write.
uint32_t FakeDigestSize() { return 32; }
// One byte is enough: the digest keeps no state, but a context must exist to be handed round and
// released.
WQCC_Status FakeCreate(const WQCC_Allocator* a, void** ctx) {
  *ctx = WQCC_Alloc(a, 1);
  return *ctx != nullptr ? WQCC_OK : WQCC_MEM;
}
WQCC_Status FakeUpdate(void*, const uint8_t*, uint32_t) { return WQCC_OK; }
// Releases the context whether or not an output is wanted, so each FakeCreate is balanced by one
// call of this.
WQCC_Status FakeFinal(const WQCC_Allocator* a, void* ctx, uint8_t* out) {
  if (out != nullptr) {
    memset(out, 0x5a, 32);
  }
  WQCC_Free(a, ctx);
  return WQCC_OK;
}
WQCC_Status FakeDigest(const uint8_t*, uint32_t, uint8_t* out) {
  memset(out, 0x5a, 32);
  return WQCC_OK;
}
const WQCC_HashDesc kConstantHash = {WQCC_KIND_HASH, FakeBlock, FakeDigestSize, FakeCreate,
                                     FakeUpdate,     FakeFinal, FakeDigest};

uint32_t FakeCipherBlock() { return 16; }
// Fills one 16-byte block and ignores key, input and the last argument. The descriptor below uses
// it for both directions.
WQCC_Status ConstantEncrypt(void*, const uint8_t*, uint8_t* out, uint32_t) {
  memset(out, 0xa5, 16);
  return WQCC_OK;
}
// Key set-up still goes through the real AES key descriptor. Only the block function is replaced.
const WQCC_CipherDesc kConstantCipher = {WQCC_KIND_BLOCK_CIPHER, 0,           &WQCC_AesKeyDescriptor, FakeCipherBlock,
                                         ConstantEncrypt,        ConstantEncrypt, nullptr};

TEST(ContinuousTest, EqualBlocksEnterTheErrorState) {
  // Instantiation uses 32 of the 48 entropy bytes, and the reseed further down passes all of them.
  const Bytes e(48, 1), n(16, 2);
  struct Case {
    const char* name;
    std::function<WQCC_Status(uint32_t, void**)> make;
    void (*free)(void*);
    WQCC_Status (*reseed)(void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t);
    WQCC_Status (*generate)(void*, const uint8_t*, uint32_t, uint32_t, uint8_t*);
  };
  const Case cases[] = {
      {"hash",
       [&](uint32_t f, void** s) {
         return WQCC_HashDrbgInstantiate(nullptr, &kConstantHash, 55, f, e.data(), 32, n.data(), 16, nullptr, 0, s);
       },
       WQCC_HashDrbgUninstantiate, WQCC_HashDrbgReseed, WQCC_HashDrbgGenerate},
      {"hmac",
       [&](uint32_t f, void** s) {
         return WQCC_HmacDrbgInstantiate(nullptr, WQCC_ALG_SHA256, &kConstantHash, f, e.data(), 32, n.data(), 16,
                                         nullptr, 0, s);
       },
       WQCC_HmacDrbgUninstantiate, WQCC_HmacDrbgReseed, WQCC_HmacDrbgGenerate},
      {"ctr",
       [&](uint32_t f, void** s) {
         return WQCC_CtrDrbgInstantiate(nullptr, &kConstantCipher, 32, 1, f, e.data(), 32, n.data(), 16, nullptr, 0,
                                        s);
       },
       WQCC_CtrDrbgUninstantiate, WQCC_CtrDrbgReseed, WQCC_CtrDrbgGenerate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 40 bytes need two blocks of a 32-byte digest or three of a 16-byte cipher, so one request is
    // enough to produce a repeated block.
    uint8_t out[40];
    void* s = nullptr;
    ASSERT_EQ(c.make(0, &s), WQCC_OK);
    EXPECT_EQ(c.generate(s, nullptr, 0, sizeof(out), out), WQCC_OK);  // off: nothing watches
    c.free(s);
    // The same generator with the continuous test on. The repeated block fails the first request,
    // and after that generate, reseed and even a request for no bytes all return WQCC_DATA. Unlike
    // the used-up counter in RequestLimitFlagsAndErrorState, this state is not lifted by a reseed,
    // so the only step left is to free it.
    ASSERT_EQ(c.make(1, &s), WQCC_OK);
    EXPECT_EQ(c.generate(s, nullptr, 0, sizeof(out), out), WQCC_DATA);
    EXPECT_EQ(c.generate(s, nullptr, 0, sizeof(out), out), WQCC_DATA);
    EXPECT_EQ(c.reseed(s, e.data(), 48, nullptr, 0), WQCC_DATA);
    EXPECT_EQ(c.generate(s, nullptr, 0, 0, out), WQCC_DATA);
    c.free(s);
  }
}

// ---------------------------------------------------------------------------
// Arguments the general instantiations refuse.

uint32_t Block12() { return 12; }
uint32_t Block0() { return 0; }

TEST(Instantiate, RefusesBadGeometry) {
  const Bytes e(48, 1);
  void* s = nullptr;
  // Each bad descriptor is a copy of the real AES one with a single field changed, so the refusal
  // can only come from that field.
  WQCC_CipherDesc odd = WQCC_AesCipherDescriptor;
  odd.blockSize = Block12;
  WQCC_CipherDesc none = WQCC_AesCipherDescriptor;
  none.blockSize = Block0;
  WQCC_CipherDesc stream = WQCC_AesCipherDescriptor;
  stream.kind = WQCC_KIND_STREAM_CIPHER;
  // The rows cover bad descriptors, then key lengths of 40, 20 and 0 bytes, then entropy of 47 and
  // 32 bytes without the derivation function, where 32 + 16 = 48 is required, and last a null
  // cipher.
  const struct {
    const WQCC_CipherDesc* cipher;
    uint32_t keyLength;
    uint32_t df;
    uint32_t entropyLength;
  } ctr[] = {{&odd, 32, 1, 32},    {&none, 32, 1, 32},  {&stream, 32, 1, 32},
             {&WQCC_AesCipherDescriptor, 40, 1, 32}, {&WQCC_AesCipherDescriptor, 20, 1, 32},
             {&WQCC_AesCipherDescriptor, 0, 1, 32},  {&WQCC_AesCipherDescriptor, 32, 0, 47},
             {&WQCC_AesCipherDescriptor, 32, 0, 32}, {nullptr, 32, 1, 32}};
  for (const auto& c : ctr) {
    EXPECT_EQ(WQCC_CtrDrbgInstantiate(nullptr, c.cipher, c.keyLength, c.df, 0, e.data(), c.entropyLength, nullptr, 0,
                                      nullptr, 0, &s),
              WQCC_ARG)
        << c.keyLength << " " << c.df << " " << c.entropyLength;
  }
  // Without the derivation function the reseed entropy must be seedlen too;
  // refusing it does not enter the error state.
  ASSERT_EQ(WQCC_CtrDrbgInstantiate(nullptr, &WQCC_AesCipherDescriptor, 32, 0, 0, e.data(), 48, nullptr, 0, nullptr,
                                    0, &s),
            WQCC_OK);
  uint8_t out[16];
  EXPECT_EQ(WQCC_CtrDrbgReseed(s, e.data(), 47, nullptr, 0), WQCC_ARG);
  // The state was instantiated with the full 48 bytes and the refused reseed left it as it was, so
  // it still generates.
  EXPECT_EQ(WQCC_CtrDrbgGenerate(s, nullptr, 0, sizeof(out), out), WQCC_OK);
  WQCC_CtrDrbgUninstantiate(s);

  // Only the kind differs from a working SHA-256 descriptor, so both generators must check the
  // kind and not just the function pointers.
  WQCC_HashDesc notHash = *WQCC_GetHashDescriptor(WQCC_ALG_SHA256);
  notHash.kind = WQCC_KIND_MAC;
  EXPECT_EQ(WQCC_HashDrbgInstantiate(nullptr, &notHash, 55, 0, e.data(), 32, nullptr, 0, nullptr, 0, &s), WQCC_ARG);
  // A seed length of 63 is one byte short of the SHA-512 digest and is refused. A seed of exactly
  // one digest is accepted, as the 32-byte SHA-256 case in the HashDerivation test shows.
  EXPECT_EQ(WQCC_HashDrbgInstantiate(nullptr, WQCC_GetHashDescriptor(WQCC_ALG_SHA512), 63, 0, e.data(), 32, nullptr,
                                     0, nullptr, 0, &s),
            WQCC_ARG);
  EXPECT_EQ(WQCC_HmacDrbgInstantiate(nullptr, WQCC_ALG_SHA256, &notHash, 0, e.data(), 32, nullptr, 0, nullptr, 0, &s),
            WQCC_ARG);
  // Bit 0 is a valid flag, so it is the second bit in 3 that gets the call refused.
  EXPECT_EQ(WQCC_CtrDrbgAes256DfInstantiate(nullptr, 3, e.data(), 32, nullptr, 0, nullptr, 0, &s), WQCC_ARG);
}

// ---------------------------------------------------------------------------
// Memory: every allocation failure is reported with nothing left behind,
// and every block is wiped before it goes back.

const WQCC_GeneratorDesc* const kAllDescs[] = {
    &WQCC_HashDrbgSha256Descriptor, &WQCC_HashDrbgSha512Descriptor,  &WQCC_HmacDrbgSha256Descriptor,
    &WQCC_HmacDrbgSha512Descriptor, &WQCC_CtrDrbgAes256DfDescriptor, &WQCC_LightDescriptor};

TEST(Memory, EveryFailureIsCleanAndEveryBlockIsWiped) {
  using A = cctest::WipeCheckingAllocator;
  const Bytes e(32, 7), n(16, 8), p(32, 9), add(24, 10);
  for (const WQCC_GeneratorDesc* d : kAllDescs) {
    SCOPED_TRACE(d->name);
    // Find how many allocations a whole life needs, failing each one in turn.
    for (int fail = 0; fail < 64; ++fail) {
      // Starts the allocator afresh with the index of the allocation that shall fail, so each pass
      // stops the generator's life at a later point.
      A::Reset(fail);
      void* s = nullptr;
      // Flag 1 turns on the continuous test, so memory that only this mode needs is covered as
      // well.
      WQCC_Status st = d->instantiate(A::Get(), 1, e.data(), 32, n.data(), 16, p.data(), 32, &s);
      uint8_t out[100];
      if (st == WQCC_OK) {
        st = d->reseed(s, e.data(), 32, add.data(), U32(add.size()));
        if (st == WQCC_OK) {
          st = d->generate(s, add.data(), U32(add.size()), sizeof(out), out);
        }
        // Runs even when the reseed or generate failed, because the instantiated state still
        // belongs to the caller. After a failed instantiate there is nothing to release, and the
        // leak check below holds the callee to that.
        d->uninstantiate(s);
      }
      EXPECT_TRUE(A::blocks.empty()) << "leak at failure " << fail;
      EXPECT_EQ(A::dirtyFrees, 0) << "unwiped block at failure " << fail;
      // The first pass that succeeds has a failure index past the last allocation, so every one
      // has been tried. It cannot be pass 0, since a whole life allocates at least once.
      if (st == WQCC_OK) {
        EXPECT_GT(fail, 0);
        break;
      }
      EXPECT_EQ(st, WQCC_MEM) << "failure " << fail;
    }
  }
  // The allocator's state is static, so it is reset for whichever test uses it next.
  A::Reset(-1);
}

// The built-in digests hash on the stack: once instantiated, a Hash_DRBG
// over them reseeds and generates without its allocator, and gives the
// bytes of the same generator over a copy of the descriptor, which takes
// the allocate-per-hash road. Seed lengths past the stack room take the
// allocator for their copy of V and still agree.
TEST(Memory, HashGeneratorRunsWithoutAllocations) {
  using A = cctest::CountingAllocator;
  // The 48 entropy bytes are all used to instantiate. The reseeds take only the first 17.
  const Bytes e(48, 3), n(16, 4), p(20, 5), add(33, 6);
  struct Case {
    uint32_t id;
    uint32_t seedlen;
    uint32_t flags;
    // One round is a reseed and a generate. The table puts the edge between seed lengths of 128
    // bytes, which need no allocation, and 129, which need two per round.
    int allocationsPerRound;
  } cases[] = {
      {WQCC_ALG_SHA256, 55, 0, 0},  {WQCC_ALG_SHA256, 55, 1, 0},  {WQCC_ALG_SHA512, 111, 0, 0},
      {WQCC_ALG_SHA512, 111, 1, 0}, {WQCC_ALG_SHA512, 128, 1, 0}, {WQCC_ALG_SHA256, 129, 0, 2},
      {WQCC_ALG_SHA512, 200, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << "/" << c.seedlen << "/" << c.flags);
    const WQCC_HashDesc* builtIn = WQCC_GetHashDescriptor(c.id);
    const WQCC_HashDesc copy = *builtIn;
    Bytes outputs[2];
    // Road 0 uses the built-in descriptor and road 1 the copy. Their outputs are collected
    // separately and compared at the end.
    for (int road = 0; road < 2; ++road) {
      A::Reset();
      void* s = nullptr;
      ASSERT_EQ(WQCC_HashDrbgInstantiate(A::Get(), road == 0 ? builtIn : &copy, c.seedlen, c.flags, e.data(),
                                         U32(e.size()), n.data(), U32(n.size()), p.data(), U32(p.size()), &s),
                WQCC_OK);
      // Taken after instantiation, so that the allocations for the state itself do not count.
      const int afterStart = A::allocations;
      uint8_t out[100];
      for (uint32_t count : {16u, 100u, 1u}) {
        // The even counts 16 and 100 reseed with additional input and count 1 without. The
        // generate call below does the reverse, so both kinds of call are seen with and without
        // it.
        ASSERT_EQ(WQCC_HashDrbgReseed(s, e.data(), 17, add.data(), count % 2 == 0 ? U32(add.size()) : 0),
                  WQCC_OK);
        ASSERT_EQ(WQCC_HashDrbgGenerate(s, add.data(), count == 1 ? U32(add.size()) : 0, count, out), WQCC_OK);
        outputs[road].insert(outputs[road].end(), out, out + count);
      }
      if (road == 0) {
        EXPECT_EQ(A::allocations - afterStart, 3 * c.allocationsPerRound);
      } else {
        // The copy allocates for its hashes on top of any copies of V, so its number must be
        // higher and not merely different.
        EXPECT_GT(A::allocations - afterStart, 3 * c.allocationsPerRound);  // the hash contexts
      }
      WQCC_HashDrbgUninstantiate(s);
      EXPECT_EQ(A::live, 0);
    }
    EXPECT_EQ(cctest::ToHex(outputs[0]), cctest::ToHex(outputs[1]));
  }
  A::Reset();
}

// The derivation over SHA-256 lays its padded input out once and runs two
// counters side by side when it is short enough; a copy of the descriptor
// takes the general road. Lengths at the edges: one or two padded blocks,
// the last input that fits the paired room and the first that does not;
// seed lengths of one digest, a part digest, pairs and a pair plus one.
TEST(HashDerivation, PairedRoadAgreesWithTheGeneralOneAtItsEdges) {
  // With 18 bytes of personalisation the input is 5 + 32 + 18 = 55 bytes, and the 9 bytes SHA-256
  // padding needs at least make it one full 64-byte block. With 19 it takes two blocks. In the
  // same way 82 and 83 lie on either side of two blocks, 119 and 120 bytes, and 210 and 211 on
  // either side of four, 247 and 248 bytes.
  const struct {
    uint32_t seedlen;
    uint32_t persLength;  // the instantiation's input is 5 + 32 + this
  } cases[] = {
      {55, 0},  {55, 18}, {55, 19},  {55, 82},  {55, 83},  {55, 210}, {55, 211}, {55, 400},
      {32, 18}, {33, 19}, {64, 210}, {65, 211}, {97, 100}, {129, 0},  {250, 5},
  };
  const WQCC_HashDesc* builtIn = WQCC_GetHashDescriptor(WQCC_ALG_SHA256);
  const WQCC_HashDesc copy = *builtIn;
  std::mt19937_64 rng(0x9a1d);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "seedlen " << c.seedlen << " pers " << c.persLength);
    const Bytes e = cctest::RandomBytes(rng, 32), p = cctest::RandomBytes(rng, c.persLength);
    // Between 16 and 79 bytes, so the reseed derives from an input of another length than the
    // instantiation did.
    const Bytes fresh = cctest::RandomBytes(rng, 16 + c.persLength % 64);
    Bytes outputs[2];
    for (int road = 0; road < 2; ++road) {
      void* s = nullptr;
      ASSERT_EQ(WQCC_HashDrbgInstantiate(nullptr, road == 0 ? builtIn : &copy, c.seedlen, 0, e.data(),
                                         U32(e.size()), nullptr, 0, PtrOrNull(p), U32(p.size()), &s),
                WQCC_OK);
      // Longer than the seed and, with the seed lengths above, longer than one digest, so each
      // request needs several output blocks.
      Bytes out(c.seedlen + 7);
      // Step 0 shows the instantiated state, step 1 the state after a reseed, and step 2 the state
      // that the generate call before it left behind.
      for (int step = 0; step < 3; ++step) {
        if (step == 1) {
          ASSERT_EQ(WQCC_HashDrbgReseed(s, fresh.data(), U32(fresh.size()), PtrOrNull(p), U32(p.size())), WQCC_OK);
        }
        ASSERT_EQ(WQCC_HashDrbgGenerate(s, nullptr, 0, U32(out.size()), out.data()), WQCC_OK);
        outputs[road].insert(outputs[road].end(), out.begin(), out.end());
      }
      WQCC_HashDrbgUninstantiate(s);
    }
    EXPECT_EQ(cctest::ToHex(outputs[0]), cctest::ToHex(outputs[1]));
  }
}

// ---------------------------------------------------------------------------
// Byte-string arithmetic.

TEST(BigEndian, AddAndIncrement) {
  // Sums keep the size of the target and drop the carry out of its top byte: fffffffffe + 03 is
  // 10000000001, of which 0000000001 stays. Addends are aligned at the last byte, so 0102 +
  // ffff0101 adds only 0101 and gives 0203.
  const struct {
    const char* target;
    const char* addend;
    const char* sum;
  } cases[] = {
      {"0000", "01", "0001"},       {"00ff", "01", "0100"},         {"ffff", "0001", "0000"},
      {"0102", "ffff0101", "0203"},  // a longer addend contributes its low part
      {"12345678", "", "12345678"}, {"80000000000000", "80000000000000", "00000000000000"},
      {"fffffffffe", "03", "0000000001"},
  };
  for (const auto& c : cases) {
    Bytes t = Hex(c.target), a = Hex(c.addend);
    WQCC_AddBigEndian(t.data(), U32(t.size()), PtrOrNull(a), U32(a.size()));
    EXPECT_EQ(cctest::ToHex(t), c.sum) << c.target << "+" << c.addend;
  }
  // The increment works in place and wraps too: 12ffff carries through two bytes to 130000, and ff
  // becomes 00.
  for (const auto& [in, out] : std::vector<std::pair<const char*, const char*>>{
           {"00", "01"}, {"ff", "00"}, {"01ff", "0200"}, {"ffffff", "000000"}, {"12ffff", "130000"}}) {
    Bytes b = Hex(in);
    WQCC_IncrementBigEndian(b.data(), U32(b.size()));
    EXPECT_EQ(cctest::ToHex(b), out);
  }
}

// Sums of the lengths the generators add (seeds of 55 and 111 bytes, digests,
// a 4-byte counter) and lengths around a word, checked against OpenSSL's
// arithmetic modulo the target's size: carries that cross words, run
// through a whole target, and addends longer than the target.
TEST(BigEndian, LongSumsAgreeWithBignum) {
  const struct {
    uint32_t target;
    uint32_t addend;
  } lengths[] = {{111, 64}, {111, 111}, {111, 4}, {55, 55}, {55, 32}, {16, 9},
                 {9, 16},   {8, 8},     {7, 15},  {24, 0},  {120, 1}, {17, 17}};
  std::mt19937 random(84);
  for (const auto& l : lengths) {
    // Fill 0 is random. Fill 1 sets every byte of both numbers to ff. Fill 2 adds 1 to a target of
    // all ff, which must come out as zero.
    for (int fill = 0; fill < 3; ++fill) {
      Bytes t(l.target), a(l.addend);
      for (uint8_t& b : t) {
        b = fill == 0 ? static_cast<uint8_t>(random()) : 0xff;
      }
      for (uint8_t& b : a) {
        b = fill == 0 ? static_cast<uint8_t>(random()) : fill == 1 ? 0xff : 0x00;
      }
      if (fill == 2 && !a.empty()) {
        a.back() = 0x01;  // one carry through every byte of the target
      }
      BIGNUM* x = BN_bin2bn(t.data(), static_cast<int>(t.size()), nullptr);
      BIGNUM* y = BN_bin2bn(PtrOrNull(a), static_cast<int>(a.size()), nullptr);
      ASSERT_TRUE(x != nullptr && y != nullptr && BN_add(x, x, y) == 1);
      // Keeps the low 8 * target bits, which is the reduction modulo the target's size. With a
      // 9-byte target and a 16-byte addend this leaves 72 bits.
      BN_mask_bits(x, static_cast<int>(8 * l.target));  // fails, changing nothing, on a shorter sum
      Bytes want(l.target);
      // The padded form writes leading zeros up to the full size, so a small sum still compares
      // byte for byte.
      ASSERT_EQ(BN_bn2binpad(x, want.data(), static_cast<int>(want.size())), static_cast<int>(want.size()));
      BN_free(x);
      BN_free(y);
      // This overwrites t, so the expected sum has to be worked out before it.
      WQCC_AddBigEndian(t.data(), U32(t.size()), PtrOrNull(a), U32(a.size()));
      EXPECT_EQ(cctest::ToHex(t), cctest::ToHex(want)) << l.target << "+" << l.addend << " fill " << fill;
    }
  }
}

// ---------------------------------------------------------------------------
// "Light": the chain, written out with OpenSSL's SHA-512.

Bytes Sha512(const std::vector<Bytes>& pieces) {
  // The pieces are joined with no lengths or separators between them, so their order alone fixes
  // the digest.
  Bytes all;
  for (const Bytes& p : pieces) {
    all.insert(all.end(), p.begin(), p.end());
  }
  return cctest::OpenSslDigest(EVP_sha512(), all);
}

// Takes exactly seven characters and adds a zero byte, eight in all. A shorter text would be read
// past its end, which is why the labels are filled up with dashes.
Bytes Label(const char* text) {
  Bytes b(text, text + 7);
  b.push_back(0);
  return b;
}

struct LightModel {
  // a is the block that output is read from, and b is the chaining value. The first byte of b
  // doubles as the number of bytes of a not yet given out. It starts at zero, so an unmixed model
  // has to hash before its first output.
  Bytes a = Bytes(64, 0), b = Bytes(64, 0);
  void Mix(const Bytes& x, const Bytes& y) {
    // b is renewed first from the old a and b, and a is then hashed over the new b. Swapping the
    // two lines would give another chain.
    b = Sha512({Label("ONE----"), x, Label("TWO----"), a, b, Label("THREE--")});
    a = Sha512({y, Label("FOUR---"), a, b, Label("FIVE---")});
    // Set only after a was hashed, so that hash still sees the digest's own first byte. From here
    // on all 64 bytes of a are unread, and any left over from before the mix are gone.
    b[0] = 64;
  }
  Bytes Generate(const Bytes& add, size_t count) {
    Bytes out;
    // The count is kept in r and written back only at the end. A renewal inside the loop therefore
    // hashes b with the count the call began with, not the current one.
    uint32_t r = b[0];
    while (out.size() < count) {
      if (r == 0) {
        // The additional input enters only when a block is renewed. A request served wholly from
        // the bytes still in a ignores it.
        a = Sha512({add, Label("SIX----"), a, b, Label("SEVEN--")});
        r = 64;
      }
      const size_t take = std::min<size_t>(count - out.size(), r);
      // Reading goes forward through a: with r = 64 it starts at offset 0, and after 40 bytes r is
      // 24 and it goes on at offset 40.
      out.insert(out.end(), a.begin() + (64 - r), a.begin() + (64 - r) + take);
      r -= static_cast<uint32_t>(take);
    }
    b[0] = static_cast<uint8_t>(r);
    return out;
  }
};

TEST(Light, FollowsTheChain) {
  const Bytes entropy = Hex("00112233445566778899"), pers = cctest::Str("PSS_Salt"), nonce = Hex("abcdef");
  const Bytes add = Hex("0102030405");
  struct Case {
    bool entropy, nonce, pers;
  };
  for (const Case& c : {Case{false, false, false}, Case{true, false, false}, Case{false, false, true},
                        Case{true, true, true}, Case{false, true, false}}) {
    SCOPED_TRACE(std::to_string(c.entropy) + std::to_string(c.nonce) + std::to_string(c.pers));
    LightModel m;
    const Bytes noBytes;
    // Instantiation amounts to at most two mixes: entropy with personalisation if either is given,
    // then the nonce with personalisation again. With no input at all the state stays zero.
    if (c.entropy || c.pers) {
      m.Mix(c.entropy ? entropy : noBytes, c.pers ? pers : noBytes);
    }
    if (c.nonce) {
      m.Mix(nonce, c.pers ? pers : noBytes);
    }
    void* s = nullptr;
    ASSERT_EQ(WQCC_LightInstantiate(nullptr, 0, c.entropy ? entropy.data() : nullptr, c.entropy ? 10 : 0,
                                    c.nonce ? nonce.data() : nullptr, c.nonce ? 3 : 0,
                                    c.pers ? pers.data() : nullptr, c.pers ? 8 : 0, &s),
              WQCC_OK);
    // After a mix, 1 + 63 bytes use up the first block exactly, and 64 renew it and use it up
    // again. The request for 0 changes nothing. 130 bytes take two whole blocks and 2 bytes of a
    // third, leaving 62.
    for (size_t count : {1u, 63u, 64u, 0u, 130u}) {
      Bytes out(count);
      ASSERT_EQ(WQCC_LightGenerate(s, add.data(), U32(add.size()), U32(count), out.data()), WQCC_OK);
      EXPECT_EQ(cctest::ToHex(out), cctest::ToHex(m.Generate(add, count))) << count;
    }
    // The 62 unread bytes are dropped by this mix, so the 70 below are 64 from the new block and 6
    // from the next.
    ASSERT_EQ(WQCC_LightMix(s, entropy.data(), U32(entropy.size()), add.data(), U32(add.size())), WQCC_OK);
    m.Mix(entropy, add);
    Bytes out(70);
    ASSERT_EQ(WQCC_LightGenerate(s, nullptr, 0, 70, out.data()), WQCC_OK);
    EXPECT_EQ(cctest::ToHex(out), cctest::ToHex(m.Generate({}, 70)));
    WQCC_LightUninstantiate(s);
  }
}

TEST(Light, RegenerationHashesTheCountTheCallStartedWith) {
  const Bytes seed = Hex("5eed");
  auto fresh = [&]() {
    void* s = nullptr;
    EXPECT_EQ(WQCC_LightInstantiate(nullptr, 0, seed.data(), 2, nullptr, 0, nullptr, 0, &s), WQCC_OK);
    return s;
  };
  // Two instances with the same seed, one asked for 80 bytes at once and the other for 40 twice.
  // The first renews its block with the starting count 64 in b. The second begins its second call
  // with 24 bytes left and renews with 24 in b. So the first 64 bytes agree and the last 16 do
  // not.
  void* one = fresh();
  void* two = fresh();
  Bytes whole(80), first(40), second(40);
  ASSERT_EQ(WQCC_LightGenerate(one, nullptr, 0, 80, whole.data()), WQCC_OK);
  ASSERT_EQ(WQCC_LightGenerate(two, nullptr, 0, 40, first.data()), WQCC_OK);
  ASSERT_EQ(WQCC_LightGenerate(two, nullptr, 0, 40, second.data()), WQCC_OK);
  Bytes joined = first;
  joined.insert(joined.end(), second.begin(), second.end());
  EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + 64, joined.begin()));
  // Splitting a request therefore changes the bytes after a renewal, and callers who need
  // repeatable output must keep their request sizes.
  EXPECT_FALSE(std::equal(whole.begin() + 64, whole.end(), joined.begin() + 64));
  WQCC_LightUninstantiate(one);
  WQCC_LightUninstantiate(two);
  void* s = nullptr;
  // As with the other generators, a flag bit other than the lowest is refused.
  EXPECT_EQ(WQCC_LightInstantiate(nullptr, 2, nullptr, 0, nullptr, 0, nullptr, 0, &s), WQCC_ARG);
}

TEST(Light, SeededInstancesDrawFreshEntropy) {
  WQCC_Generator* a = nullptr;
  WQCC_Generator* b = nullptr;
  const Bytes pers = cctest::Str("PSS_Salt");
  // Both instances get the same personalisation, so a difference between their outputs can only
  // come from the entropy each one draws.
  ASSERT_EQ(WQCC_LightCreateSeeded(nullptr, pers.data(), U32(pers.size()), &a), WQCC_OK);
  ASSERT_EQ(WQCC_LightCreateSeeded(nullptr, pers.data(), U32(pers.size()), &b), WQCC_OK);
  EXPECT_STREQ(WQCC_GeneratorGetName(a), "Light");
  uint8_t x[32], y[32];
  ASSERT_EQ(WQCC_GeneratorGenerate(a, nullptr, 0, 32, x), WQCC_OK);
  ASSERT_EQ(WQCC_GeneratorGenerate(b, nullptr, 0, 32, y), WQCC_OK);
  EXPECT_NE(cctest::ToHex(x, 32), cctest::ToHex(y, 32));
  // Not the output of an instance that only saw the personalisation.
  void* plain = nullptr;
  // Same personalisation but no entropy, so this output is the same on each run. A seeded instance
  // that lost its entropy on the way would match it.
  ASSERT_EQ(WQCC_LightInstantiate(nullptr, 0, nullptr, 0, nullptr, 0, pers.data(), U32(pers.size()), &plain),
            WQCC_OK);
  ASSERT_EQ(WQCC_LightGenerate(plain, nullptr, 0, 32, y), WQCC_OK);
  EXPECT_NE(cctest::ToHex(x, 32), cctest::ToHex(y, 32));
  WQCC_LightUninstantiate(plain);
  WQCC_GeneratorFree(a);
  WQCC_GeneratorFree(b);

  // Without a working random source there is no padding generator.
  wqcc::SetEntropySourceForTests([](uint32_t, uint8_t*) -> HRESULT { return E_READ_FAULT; });
  WQCC_Generator* c = nullptr;
  // The failure of the source comes back as WQCC_DATA, and no half-made generator is handed out.
  EXPECT_EQ(WQCC_LightCreateSeeded(nullptr, nullptr, 0, &c), WQCC_DATA);
  EXPECT_EQ(c, nullptr);
  // The replaced source would outlast this test, so it is taken out again before later tests draw
  // entropy.
  wqcc::SetEntropySourceForTests(nullptr);
}

}  // namespace

}  // namespace drbg_test
