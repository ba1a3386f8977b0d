// RSA key objects, the raw operation and the paddings: Wycheproof vectors,
// the RSA Laboratories OAEP and PSS examples, strict unpadding fixtures
// (including a forged e = 3 signature) and the fast path against the plain
// exponentiation.
#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "crypto_test_util.h"
#include "rsa_test_util.h"
#include "testenv.h"

namespace rsa_test {

namespace {

using rsatest::Bytes;
using rsatest::Hex;
using rsatest::Key;
namespace wp = vyrtest::wycheproof;

std::string DataFile(const std::string& name) {
  return vyrtest::SourceDir() + "/cryptocore/tests/data/" + name;
}

// "name = hex" entries, a line that starts with a word and no '=' opens a
// new block; indented lines continue the previous value.
struct Block {
  // The line that opened the block, or an empty string for entries that come before the first
  // title.
  std::string title;
  // Decoded bytes by field name. They are filled in when the block ends, since a value may still
  // grow by continuation lines until then.
  std::map<std::string, Bytes> values;
};

// Collects the hex text of the current block in a side map and decodes it into the last block when
// a title line or the end of the file closes it. A file that can't be opened is reported as a
// failed expectation and yields no blocks.
std::vector<Block> ReadBlocks(const std::string& path) {
  std::vector<Block> blocks;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::string line;
  std::string field;
  std::map<std::string, std::string> text;
  // Writes to blocks.back(), so it must run before the next block is pushed; otherwise the entries
  // would land under the wrong title. With no block yet there is nothing to store, and the text is
  // just cleared.
  auto flush = [&]() {
    if (!blocks.empty()) {
      for (auto& [name, hex] : text) {
        blocks.back().values[name] = Hex(hex);
      }
    }
    text.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    // This test comes before the search for " = ", so an indented line always extends the previous
    // value. It is appended with its leading spaces, which Hex has to skip.
    if (line[0] == ' ') {
      text[field] += line;
      continue;
    }
    // The separator is three characters with its spaces. In "n = 0a" it is found at 1, so the
    // field is "n" and the value starts at index 4.
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) {
      flush();
      blocks.push_back(Block{line, {}});
      continue;
    }
    if (blocks.empty()) {
      blocks.push_back(Block{"", {}});
    }
    field = line.substr(0, eq);
    // Assignment rather than appending: a name repeated within one block replaces the earlier
    // value.
    text[field] = line.substr(eq + 3);
  }
  // The last block has no following title to close it, so its entries are stored here.
  flush();
  return blocks;
}

// Works on a copy of the map so that operator[] can be used on a const block: a field the block
// lacks becomes an empty value instead of an exception. The initialisers follow the member order
// of Components.
rsatest::Components ComponentsOf(const Block& b) {
  auto v = b.values;
  return rsatest::Components{v["n"], v["e"], v["d"], v["p"], v["q"], v["dp"], v["dq"], v["qinv"]};
}

// The raw operation takes no lengths, so in must hold k bytes and the result always has k. A
// refusal fails the expectation but still returns the buffer; tests that expect a refusal call the
// WQCC function directly.
Bytes PublicOp(const WQCC_RsaKey* key, const Bytes& in) {
  Bytes out(key->k);
  EXPECT_EQ(WQCC_OK, WQCC_RsaPublicOp(key, in.data(), out.data()));
  return out;
}

// Counterpart of PublicOp for a private key, with the same demand on the length of in. Applied to
// the output of PublicOp for the same key pair it gives the original block back.
Bytes PrivateOp(const WQCC_RsaKey* key, const Bytes& in) {
  Bytes out(key->k);
  EXPECT_EQ(WQCC_OK, WQCC_RsaPrivateOp(key, in.data(), out.data()));
  return out;
}

// Left-pads to k bytes (Wycheproof drops leading zeros of small values).
Bytes PadTo(const Bytes& b, size_t k) {
  // Input that already has k bytes or more is returned unchanged, never cut, so an overlong value
  // still shows up in a comparison.
  if (b.size() >= k) {
    return b;
  }
  Bytes out(k - b.size(), 0);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// ---- RSA Laboratories examples --------------------------------------------------------

TEST(RsaLabsVectors, OaepEncryptAndDecrypt) {
  // The vector file mixes keys, OAEP cases and PSS cases. A key block replaces the current keys
  // and the cases after it use them, so the order of blocks in the file matters.
  std::vector<Block> blocks = ReadBlocks(DataFile("pkcs1_oaep_pss_vectors.txt"));
  // OAEP draws a random seed. The replay generator hands out the bytes queued below instead, which
  // makes the ciphertext reproducible and comparable with the published one.
  rsatest::GeneratorScope generators(nullptr, &rsatest::kReplayGenerator);
  const WQCC_HashDesc* sha1 = WQCC_GetHashDescriptor(WQCC_ALG_SHA1);
  Key pub, crt, plain;
  int cases = 0;
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.title);
    // rfind with position 0 can only match at the start, so this is a prefix test.
    if (b.title.rfind("key oaep", 0) == 0) {
      rsatest::Components c = ComponentsOf(b);
      pub = rsatest::PublicKey(c.n, c.e);
      crt = rsatest::Import(WQCC_RSA_IMPORT_PRIVATE, rsatest::PrivateBlob(c));
      plain = rsatest::PlainPrivateKey(c.n, c.d);
      ASSERT_NE(nullptr, crt->fast->p) << "the consistent primes give the fast path";
      continue;
    }
    if (b.title.rfind("oaep ", 0) != 0) {
      continue;
    }
    ++cases;
    const Bytes& msg = b.values.at("msg");
    // Queued anew for each case, right before the encryption that consumes it.
    rsatest::ReplayQueue() = b.values.at("seed");
    Bytes ct(pub->k);
    ASSERT_EQ(WQCC_OK, WQCC_OaepEncrypt(nullptr, sha1, nullptr, 0, pub.get(), msg.data(), uint32_t(msg.size()),
                                        ct.data(), uint32_t(ct.size())));
    EXPECT_EQ(rsatest::ToHex(b.values.at("ct")), rsatest::ToHex(ct));
    // Decrypts once with the key that has the primes and once with the key made from n and d
    // alone, so both ways of doing the private operation are covered.
    for (const Key* key : {&crt, &plain}) {
      Bytes out(pub->k);
      // In and out parameter: the room in the buffer on entry, the length of the message on
      // return.
      uint32_t length = uint32_t(out.size());
      ASSERT_EQ(WQCC_OK, WQCC_OaepDecrypt(nullptr, sha1, nullptr, 0, key->get(), ct.data(), uint32_t(ct.size()),
                                          out.data(), &length));
      out.resize(length);
      EXPECT_EQ(msg, out);
    }
  }
  // Without the count, a file whose titles no longer match the prefixes would pass with nothing
  // tested.
  EXPECT_EQ(6, cases);
}

// The salt of each vector is passed in explicitly, so the encoding is deterministic and needs no
// replaced generator. Signing is split into its two steps, encoding and raw private operation, and
// verification into raw public operation and decoding.
TEST(RsaLabsVectors, PssSignAndVerify) {
  std::vector<Block> blocks = ReadBlocks(DataFile("pkcs1_oaep_pss_vectors.txt"));
  const WQCC_HashDesc* sha1 = WQCC_GetHashDescriptor(WQCC_ALG_SHA1);
  Key pub, crt, plain;
  int cases = 0;
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.title);
    if (b.title.rfind("key pss", 0) == 0) {
      rsatest::Components c = ComponentsOf(b);
      pub = rsatest::PublicKey(c.n, c.e);
      crt = rsatest::Import(WQCC_RSA_IMPORT_PRIVATE, rsatest::PrivateBlob(c));
      plain = rsatest::PlainPrivateKey(c.n, c.d);
      continue;
    }
    if (b.title.rfind("pss ", 0) != 0) {
      continue;
    }
    ++cases;
    Bytes mHash = rsatest::Digest(sha1, b.values.at("msg"));
    const Bytes& salt = b.values.at("salt");
    Bytes em(pub->k);
    ASSERT_EQ(WQCC_OK, WQCC_PssEncode(nullptr, mHash.data(), uint32_t(mHash.size()), sha1, salt.data(),
                                      uint32_t(salt.size()), em.data(), uint32_t(em.size())));
    EXPECT_EQ(rsatest::ToHex(b.values.at("sig")), rsatest::ToHex(PrivateOp(crt.get(), em)));
    EXPECT_EQ(rsatest::ToHex(b.values.at("sig")), rsatest::ToHex(PrivateOp(plain.get(), em)));
    Bytes block = PublicOp(pub.get(), b.values.at("sig"));
    // Room for more than the salts in use; PssVerify sets saltLength to the real length, and the
    // buffer is cut to that before the comparison.
    Bytes recovered(64);
    uint32_t saltLength = uint32_t(recovered.size());
    ASSERT_EQ(WQCC_OK, WQCC_PssVerify(nullptr, block.data(), uint32_t(block.size()), mHash.data(),
                                      uint32_t(mHash.size()), sha1, recovered.data(), &saltLength));
    recovered.resize(saltLength);
    EXPECT_EQ(salt, recovered);
  }
  EXPECT_EQ(6, cases);
}

// ---- Wycheproof ------------------------------------------------------------------------

const char* const kOaepFiles[] = {"rsa_oaep_2048_sha1_mgf1sha1_test.json", "rsa_oaep_2048_sha256_mgf1sha256_test.json",
                                  "rsa_oaep_3072_sha256_mgf1sha256_test.json",
                                  "rsa_oaep_4096_sha512_mgf1sha512_test.json"};

// Checks the verdict of each vector with both kinds of private key, then encrypts the valid,
// non-empty messages again and decrypts the result. Only success or failure is compared for the
// vectors, not which error status an invalid one gets.
TEST(RsaWycheproof, OaepDecrypt) {
  // Used by the encryptions further down; decrypting the vectors draws no padding.
  rsatest::GeneratorScope generators(nullptr, &rsatest::kStreamGenerator);
  for (const char* name : kOaepFiles) {
    SCOPED_TRACE(name);
    wp::File file;
    ASSERT_TRUE(wp::Load(name, &file));
    for (const wp::Group& group : file.groups) {
      // The OAEP calls take a single hash descriptor for the label and for the mask generation, so
      // vectors that mix two hashes could not be expressed.
      ASSERT_EQ(group.Str("sha"), group.Str("mgfSha"));
      const WQCC_HashDesc* hash = rsatest::HashByName(group.Str("sha"));
      ASSERT_NE(nullptr, hash);
      rsatest::Components c = rsatest::FromJson(*group.Get("privateKey"));
      Key crt = rsatest::Import(WQCC_RSA_IMPORT_PRIVATE, rsatest::PrivateBlob(c));
      Key plain = rsatest::PlainPrivateKey(c.n, c.d);
      Key pub = rsatest::PublicKey(c.n, c.e);
      // If the import had dropped the primes, both keys in the loop below would take the plain
      // route and the comparison would lose its point.
      ASSERT_NE(nullptr, crt->fast->p);
      for (const wp::Test& test : group.tests) {
        SCOPED_TRACE(test.Describe());
        Bytes ct = test.Bytes("ct");
        Bytes label = test.Bytes("label");
        Bytes msg = test.Bytes("msg");
        for (const Key* key : {&crt, &plain}) {
          Bytes out(crt->k);
          uint32_t length = uint32_t(out.size());
          WQCC_Status st = WQCC_OaepDecrypt(nullptr, hash, label.data(), uint32_t(label.size()), key->get(),
                                            ct.data(), uint32_t(ct.size()), out.data(), &length);
          EXPECT_EQ(test.expectValid(), st == WQCC_OK) << "status " << st;
          // The output is examined only on success; after a refusal neither the length nor the
          // content of out is relied upon.
          if (st == WQCC_OK) {
            out.resize(length);
            EXPECT_EQ(msg, out);
          }
        }
        if (test.expectValid() && !msg.empty()) {
          // Our own encryption of the message decrypts to it as well.
          Bytes mine(pub->k);
          ASSERT_EQ(WQCC_OK, WQCC_OaepEncrypt(nullptr, hash, label.data(), uint32_t(label.size()), pub.get(),
                                              msg.data(), uint32_t(msg.size()), mine.data(), uint32_t(mine.size())));
          Bytes out(crt->k);
          uint32_t length = uint32_t(out.size());
          ASSERT_EQ(WQCC_OK, WQCC_OaepDecrypt(nullptr, hash, label.data(), uint32_t(label.size()), crt.get(),
                                              mine.data(), uint32_t(mine.size()), out.data(), &length));
          out.resize(length);
          EXPECT_EQ(msg, out);
        }
      }
    }
  }
}

TEST(RsaWycheproof, Pkcs1Decrypt) {
  wp::File file;
  ASSERT_TRUE(wp::Load("rsa_pkcs1_2048_test.json", &file));
  for (const wp::Group& group : file.groups) {
    rsatest::Components c = rsatest::FromJson(*group.Get("privateKey"));
    Key crt = rsatest::Import(WQCC_RSA_IMPORT_PRIVATE, rsatest::PrivateBlob(c));
    for (const wp::Test& test : group.tests) {
      SCOPED_TRACE(test.Describe());
      Bytes ct = test.Bytes("ct");
      // k bytes of room fit whatever message a block can carry, so a refusal can't come from a
      // buffer that is too small.
      Bytes out(crt->k);
      uint32_t length = uint32_t(out.size());
      // Every ciphertext goes in as given: one of any length but k is refused.
      WQCC_Status st = WQCC_Pkcs1V15Unpad(nullptr, 2, crt.get(), ct.empty() ? out.data() : ct.data(),
                                          uint32_t(ct.size()), out.data(), &length);
      EXPECT_EQ(test.expectValid(), st == WQCC_OK) << "status " << st;
      // An overlong ciphertext must be refused for its length, not for what its first k bytes
      // happen to decode to, hence the check for this particular status.
      if (ct.size() > crt->k) {
        EXPECT_EQ(WQCC_OVER, st);
      }
      if (st == WQCC_OK) {
        out.resize(length);
        EXPECT_EQ(test.Bytes("msg"), out);
      }
    }
  }
}

const char* const kPssFiles[] = {"rsa_pss_2048_sha1_mgf1_20_test.json", "rsa_pss_2048_sha256_mgf1_32_test.json",
                                 "rsa_pss_4096_sha512_mgf1_64_test.json"};

// Applies the raw public operation to the signature and lets PssVerify recover the salt length,
// which must then equal the group's sLen. A signature counts as accepted only if all of these
// steps succeed.
TEST(RsaWycheproof, PssVerify) {
  for (const char* name : kPssFiles) {
    SCOPED_TRACE(name);
    wp::File file;
    ASSERT_TRUE(wp::Load(name, &file));
    for (const wp::Group& group : file.groups) {
      ASSERT_EQ(group.Str("sha"), group.Str("mgfSha"));
      const WQCC_HashDesc* hash = rsatest::HashByName(group.Str("sha"));
      ASSERT_NE(nullptr, hash);
      Key pub = rsatest::Import(WQCC_RSA_IMPORT_PUBLIC, group.Bytes("publicKeyAsn"));
      uint32_t sLen = uint32_t(group.Int("sLen"));
      for (const wp::Test& test : group.tests) {
        SCOPED_TRACE(test.Describe());
        Bytes sig = test.Bytes("sig");
        Bytes mHash = rsatest::Digest(hash, test.Bytes("msg"));
        bool ok = false;
        // The raw operation is given no length, so a signature of another size has to be rejected
        // here, before the call would read k bytes from it.
        if (sig.size() == pub->k) {
          Bytes block(pub->k);
          // Called directly instead of through PublicOp, because invalid vectors may be refused
          // here, for example a value not below the modulus, and that is a correct rejection
          // rather than a test failure.
          if (WQCC_RsaPublicOp(pub.get(), sig.data(), block.data()) == WQCC_OK) {
            // With no salt buffer PssVerify still reports the length it found. It isn't told which
            // length to expect, so the comparison with sLen belongs to the verdict.
            uint32_t saltLength = 0;
            ok = WQCC_PssVerify(nullptr, block.data(), uint32_t(block.size()), mHash.data(),
                                uint32_t(mHash.size()), hash, nullptr, &saltLength) == WQCC_OK &&
                 saltLength == sLen;
          }
        }
        EXPECT_EQ(test.expectValid(), ok);
      }
    }
  }
}

// Verification by encoding and comparing; unpadding strictly and comparing
// the message with the DigestInfo reaches the same verdict.
bool VerifyPkcs1(const WQCC_RsaKey* pub, const std::string& hashName, const Bytes& msg, const Bytes& sig,
                 bool* byUnpad) {
  // The DigestInfo is the hash's algorithm identifier followed by the digest. It is both the input
  // for the encoded comparison and the message that strict unpadding should return.
  Bytes di = rsatest::DigestInfo(hashName, rsatest::Digest(rsatest::HashByName(hashName), msg));
  bool encoded = WQCC_Pkcs1V15VerifyEncoded(nullptr, pub, sig.data(), uint32_t(sig.size()), di.data(),
                                            uint32_t(di.size())) == WQCC_OK;
  *byUnpad = false;
  Bytes out(pub->k);
  uint32_t length = uint32_t(out.size());
  // An empty signature skips the unpadding and leaves byUnpad false, which is the verdict it
  // should have.
  if (!sig.empty() &&
      WQCC_Pkcs1V15Unpad(nullptr, 1, pub, sig.data(), uint32_t(sig.size()), out.data(), &length) == WQCC_OK) {
    out.resize(length);
    *byUnpad = out == di;
  }
  return encoded;
}

// The two ways of verifying must agree on each vector, including those marked acceptable. For the
// acceptable ones the vector itself prescribes no result, so only the agreement is checked.
TEST(RsaWycheproof, Pkcs1SignatureVerify) {
  for (const char* name : {"rsa_signature_2048_sha256_test.json", "rsa_signature_3072_sha512_test.json",
                           "rsa_signature_4096_sha256_test.json"}) {
    SCOPED_TRACE(name);
    wp::File file;
    ASSERT_TRUE(wp::Load(name, &file));
    for (const wp::Group& group : file.groups) {
      Key pub = rsatest::Import(WQCC_RSA_IMPORT_PUBLIC, group.Bytes("publicKeyAsn"));
      for (const wp::Test& test : group.tests) {
        SCOPED_TRACE(test.Describe());
        bool byUnpad = false;
        bool ok = VerifyPkcs1(pub.get(), group.Str("sha"), test.Bytes("msg"), test.Bytes("sig"), &byUnpad);
        EXPECT_EQ(ok, byUnpad);
        if (!test.acceptable()) {
          EXPECT_EQ(test.expectValid(), ok);
        }
      }
    }
  }
}

// Type 1 padding is deterministic, so the generated signature can be compared byte for byte with
// the expected one.
TEST(RsaWycheproof, Pkcs1SignatureGenerate) {
  wp::File file;
  ASSERT_TRUE(wp::Load("rsa_pkcs1_2048_sig_gen_test.json", &file));
  int groups = 0;
  for (const wp::Group& group : file.groups) {
    std::string sha = group.Str("sha");
    if (rsatest::HashByName(sha) == nullptr) {
      continue;  // SHA-224 and SHA-384 are not among the core's hashes
    }
    ++groups;
    rsatest::Components c = rsatest::FromJson(*group.Get("privateKey"));
    Key priv = rsatest::PlainPrivateKey(c.n, c.d);
    for (const wp::Test& test : group.tests) {
      SCOPED_TRACE(test.Describe());
      Bytes di = rsatest::DigestInfo(sha, rsatest::Digest(rsatest::HashByName(sha), test.Bytes("msg")));
      Bytes sig(priv->k);
      // With a private key and block type 1 this call pads the DigestInfo and applies the private
      // operation in one go, so sig receives the finished signature.
      ASSERT_EQ(WQCC_OK, WQCC_Pkcs1V15Pad(nullptr, 1, priv.get(), di.data(), uint32_t(di.size()), sig.data(),
                                          uint32_t(sig.size())));
      // The expected value is brought to k bytes first, as a signature with leading zero bytes may
      // be stored without them.
      EXPECT_EQ(rsatest::ToHex(PadTo(test.Bytes("sig"), priv->k)), rsatest::ToHex(sig));
    }
  }
  // Groups with an unsupported hash are skipped above, so the test insists that at least one group
  // was really run.
  EXPECT_GT(groups, 0);
}

// ---- strict PKCS#1 v1.5 ------------------------------------------------------------------

TEST(RsaPkcs1Strict, ForgedExponentThreeSignaturesAreRefused) {
  // With e = 3 a cube can be made to match a chosen run of leading bytes while the rest is
  // arbitrary. A verifier that stops reading after the DigestInfo would accept such a block; both
  // verification routes have to refuse it.
  std::vector<Block> blocks = ReadBlocks(DataFile("forged_e3_signature.txt"));
  ASSERT_EQ(1u, blocks.size());
  auto& v = blocks[0].values;
  Key pub = rsatest::PublicKey(v["n"], v["e"]);
  for (const char* which : {"short_padding", "long_padding"}) {
    SCOPED_TRACE(which);
    const Bytes& sig = v[which];
    // The forgery really decodes to 00 01 FF.. 00 DigestInfo || garbage.
    Bytes block = PublicOp(pub.get(), sig);
    Bytes di = rsatest::DigestInfo("SHA-256", rsatest::Digest(rsatest::HashByName("SHA-256"), v["msg"]));
    // Guards the fixture: the right DigestInfo must be present in the decoded block. Otherwise the
    // refusal below could come from a plainly wrong signature and would prove nothing about
    // strictness.
    ASSERT_NE(std::search(block.begin(), block.end(), di.begin(), di.end()), block.end());
    // Starts as true so that the false expected below must have been written by VerifyPkcs1.
    bool byUnpad = true;
    EXPECT_FALSE(VerifyPkcs1(pub.get(), "SHA-256", v["msg"], sig, &byUnpad));
    EXPECT_FALSE(byUnpad);
  }
}

// A key whose raw operations let the tests build any block: ct = EM^e.
class Pkcs1Blocks : public ::testing::Test {
 protected:
  // Reads the vector file once for the whole suite. The first block must be a key with its private
  // values, and its modulus must have 128 bytes, as the tests below use that number directly.
  static void SetUpTestSuite() {
    std::vector<Block> blocks = ReadBlocks(DataFile("pkcs1_oaep_pss_vectors.txt"));
    c_ = ComponentsOf(blocks[0]);
  }
  // Builds new key objects for each test from the shared components, so no test sees a key that
  // another one has used.
  void SetUp() override {
    pub_ = rsatest::PublicKey(c_.n, c_.e);
    priv_ = rsatest::Import(WQCC_RSA_IMPORT_PRIVATE, rsatest::PrivateBlob(c_));
  }
  // 00 bt, the padding bytes, the separator (when sep), the data.
  Bytes MakeBlock(uint8_t bt, const Bytes& padding, bool sep, const Bytes& data) const {
    // The leading zero byte keeps the block below the modulus, whose own first byte is not zero,
    // so the raw public operation accepts it.
    Bytes em = {0x00, bt};
    em.insert(em.end(), padding.begin(), padding.end());
    if (sep) {
      em.push_back(0x00);
    }
    em.insert(em.end(), data.begin(), data.end());
    // The parts must add up to exactly k; a caller with a wrong padding or data length is caught
    // here and not by a puzzling status later.
    EXPECT_EQ(pub_->k, em.size());
    return em;
  }
  // Encrypts em as it stands, without adding padding, and lets the library decrypt and unpad it as
  // type bt. In this way the tests can present blocks that the library's own padding would never
  // build.
  WQCC_Status Unpad(uint32_t bt, const Bytes& em, Bytes* out, uint32_t room = 128) const {
    Bytes ct = PublicOp(pub_.get(), em);  // decrypts back to em under the private key
    out->assign(room, 0);
    uint32_t length = room;
    WQCC_Status st = WQCC_Pkcs1V15Unpad(nullptr, bt, priv_.get(), ct.data(), uint32_t(ct.size()), out->data(),
                                        &length);
    // On failure the output is emptied, so leftovers in the buffer can't be mistaken for a
    // message.
    out->resize(st == WQCC_OK ? length : 0);
    return st;
  }
  static rsatest::Components c_;
  Key pub_, priv_;
};
rsatest::Components Pkcs1Blocks::c_;

TEST_F(Pkcs1Blocks, UnpaddingChecksEveryRule) {
  const size_t k = 128;
  // One hand-made block and the verdict on it. The block type written and the type asked for are
  // separate fields, so that a mismatch between them can be tested too.
  struct Case {
    const char* what;
    // The type passed to the unpadding, which may differ from the type byte in the block.
    uint32_t checkAs;
    uint8_t bt;
    // Number of padding bytes; eight is the least that types 1 and 2 accept.
    size_t padding;
    uint8_t fill;
    bool separator;
    WQCC_Status want;
  };
  // The cases sit on both sides of each limit. The type 2 block checked as type 1 is filled with
  // 0xFF, so its type byte alone is wrong. A type 2 block with no separator reports WQCC_OVER,
  // while the other broken blocks report WQCC_DATA.
  const Case cases[] = {
      {"type 2, eight padding bytes", 2, 2, 8, 0x5A, true, WQCC_OK},
      {"type 2, seven padding bytes", 2, 2, 7, 0x5A, true, WQCC_DATA},
      {"type 2, no separator", 2, 2, k - 2, 0x5A, false, WQCC_OVER},
      {"type 2 block checked as type 1", 1, 2, 8, 0xFF, true, WQCC_DATA},
      {"type 1, eight 0xFF", 1, 1, 8, 0xFF, true, WQCC_OK},
      {"type 1, seven 0xFF", 1, 1, 7, 0xFF, true, WQCC_DATA},
      {"type 1, padding not 0xFF", 1, 1, 20, 0xFE, true, WQCC_DATA},
      {"type 1, separator last", 1, 1, k - 3, 0xFF, true, WQCC_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Whatever the header, padding and separator leave over is data. Eight padding bytes give 128
    // - 2 - 8 - 1 = 117; the separator-last case has 125 padding bytes and gives 0, so an empty
    // message is a valid result.
    size_t dataLength = k - 2 - c.padding - (c.separator ? 1 : 0);
    Bytes data(dataLength, 0x42);
    Bytes em = MakeBlock(c.bt, Bytes(c.padding, c.fill), c.separator, data);
    Bytes out;
    EXPECT_EQ(c.want, Unpad(c.checkAs, em, &out));
    if (c.want == WQCC_OK) {
      EXPECT_EQ(data, out);
    }
  }
  // A mix of 0xFF and other bytes in a type 1 block is refused as well.
  Bytes mixed(20, 0xFF);
  // The wrong byte sits in the middle, so checking just the first or last padding bytes would miss
  // it. With 20 padding bytes the data has 128 - 23 = 105 bytes.
  mixed[10] = 0x01;
  Bytes out;
  EXPECT_EQ(WQCC_DATA, Unpad(1, MakeBlock(1, mixed, true, Bytes(k - 23, 0x42)), &out));
  // A message longer than the caller's room.
  EXPECT_EQ(WQCC_OVER, Unpad(2, MakeBlock(2, Bytes(8, 0x11), true, Bytes(k - 11, 0x42)), &out, 50));
  // A ciphertext longer or shorter than k, even one whose first k bytes
  // are a good ciphertext.
  const Bytes ct = PublicOp(pub_.get(), MakeBlock(2, Bytes(8, 0x11), true, Bytes(k - 11, 0x42)));
  Bytes appended = ct;
  appended.push_back(0x00);
  // 129 and 127 bytes. The first one begins with a complete valid ciphertext, so it would decode
  // if the surplus byte were ignored.
  for (const Bytes& wrong : {appended, Bytes(ct.begin(), ct.end() - 1)}) {
    SCOPED_TRACE(wrong.size());
    Bytes room(k);
    uint32_t length = uint32_t(k);
    EXPECT_EQ(WQCC_OVER, WQCC_Pkcs1V15Unpad(nullptr, 2, priv_.get(), wrong.data(), uint32_t(wrong.size()),
                                            room.data(), &length));
    // A refusal for the ciphertext's length leaves the caller's length as it was.
    EXPECT_EQ(k, length);
  }
}

// Type 2 padding must not contain a zero, since the first zero ends it. The test makes sure that
// the generator delivers one within the padding and then looks at the block that was built.
TEST_F(Pkcs1Blocks, TypeTwoPaddingReplacesZeroBytes) {
  rsatest::GeneratorScope generators(nullptr, &rsatest::kStreamGenerator);
  // Where the generator's stream has its first zero byte: the padding must
  // be longer than that for the replacement to happen.
  void* state = nullptr;
  // Draws from a separate instance to see the bytes in advance. This works because each new
  // instance of the stream generator begins with the same bytes.
  rsatest::kStreamGenerator.instantiate(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, &state);
  Bytes stream(256);
  rsatest::kStreamGenerator.generate(state, nullptr, 0, 256, stream.data());
  rsatest::kStreamGenerator.uninstantiate(state);
  // The padding below is 110 bytes long, so a first zero before position 100 is certain to fall
  // into it. Beyond that position the padding may differ from the stream, which is why only the
  // bytes before it are compared at the end.
  size_t firstZero = std::find(stream.begin(), stream.end(), 0) - stream.begin();
  ASSERT_LT(firstZero, 100u);
  // 128 - 3 - 110 = 15 bytes of data, which forces 110 padding bytes. They fill positions 2 to
  // 111, the separator is at 112 and the data starts at 113.
  Bytes data(pub_->k - 3 - 110, 0x33);
  Bytes ct(pub_->k);
  ASSERT_EQ(WQCC_OK, WQCC_Pkcs1V15Pad(nullptr, 2, pub_.get(), data.data(), uint32_t(data.size()), ct.data(),
                                      uint32_t(ct.size())));
  Bytes em = PrivateOp(priv_.get(), ct);
  EXPECT_EQ(0x00, em[0]);
  EXPECT_EQ(0x02, em[1]);
  for (size_t j = 2; j < 112; ++j) {
    EXPECT_NE(0x00, em[j]) << j;
  }
  EXPECT_EQ(0x00, em[112]);
  EXPECT_EQ(data, Bytes(em.begin() + 113, em.end()));
  // The bytes before the first zero are the generator's own.
  EXPECT_EQ(Bytes(stream.begin(), stream.begin() + long(firstZero)), Bytes(em.begin() + 2, em.begin() + 2 + long(firstZero)));
}

// Two header bytes, at least eight padding bytes and the separator take 11 bytes, so a 128-byte
// key carries 117 bytes of data and refuses 118.
TEST_F(Pkcs1Blocks, PaddingLengthsAndTypeOne) {
  Bytes out(pub_->k);
  Bytes ok(pub_->k - 11, 0x42);
  Bytes tooLong(pub_->k - 10, 0x42);
  EXPECT_EQ(WQCC_OK, WQCC_Pkcs1V15Pad(nullptr, 1, priv_.get(), ok.data(), uint32_t(ok.size()), out.data(),
                                      uint32_t(out.size())));
  // The public operation undoes the private one and shows the block as it was built, with the
  // minimum of eight 0xFF bytes.
  EXPECT_EQ(MakeBlock(1, Bytes(8, 0xFF), true, ok), PublicOp(pub_.get(), out));
  EXPECT_EQ(WQCC_OVER, WQCC_Pkcs1V15Pad(nullptr, 1, priv_.get(), tooLong.data(), uint32_t(tooLong.size()),
                                        out.data(), uint32_t(out.size())));
  // The data would fit, but the output buffer is one byte shorter than the modulus.
  EXPECT_EQ(WQCC_OVER, WQCC_Pkcs1V15Pad(nullptr, 1, priv_.get(), ok.data(), uint32_t(ok.size()), out.data(),
                                        uint32_t(out.size() - 1)));
  // 3 is not a block type, which is an argument error and not a length error.
  EXPECT_EQ(WQCC_ARG, WQCC_Pkcs1V15Pad(nullptr, 3, priv_.get(), ok.data(), uint32_t(ok.size()), out.data(),
                                       uint32_t(out.size())));
}

// Type 0 pads with zeros: what it pads comes back exactly, and blocks it
// cannot tell apart are refused instead of returning padding as data.
TEST_F(Pkcs1Blocks, TypeZeroRoundTripsOrIsRefused) {
  const size_t k = 128;
  for (size_t length : {size_t{1}, size_t{20}, k - 11}) {
    SCOPED_TRACE(length);
    Bytes data(length, 0x42);
    // Type 0 has no separator: the data begins at the first non-zero byte, so its own first byte
    // must not be zero.
    data[0] = 0x01;
    Bytes ct(k);
    ASSERT_EQ(WQCC_OK, WQCC_Pkcs1V15Pad(nullptr, 0, pub_.get(), data.data(), uint32_t(data.size()), ct.data(),
                                        uint32_t(ct.size())));
    Bytes out(k);
    uint32_t room = uint32_t(k);
    ASSERT_EQ(WQCC_OK, WQCC_Pkcs1V15Unpad(nullptr, 0, priv_.get(), ct.data(), uint32_t(ct.size()), out.data(),
                                          &room));
    out.resize(room);
    EXPECT_EQ(data, out);
  }
  // Unpadding would take the leading zero for padding and return one byte instead of two, so the
  // padding refuses such data from the start.
  Bytes leadingZero = {0x00, 0x42};
  Bytes ct(k);
  EXPECT_EQ(WQCC_ARG, WQCC_Pkcs1V15Pad(nullptr, 0, pub_.get(), leadingZero.data(), 2, ct.data(),
                                       uint32_t(ct.size())));
  Bytes out;
  EXPECT_EQ(WQCC_DATA, Unpad(0, Bytes(k, 0x00), &out));  // all zeros
  Bytes shortPad(k, 0x00);
  // Data starting at index 10 would be 118 bytes long, one more than the 117 that the padding
  // accepts.
  shortPad[10] = 0x42;  // data would begin before the eleventh byte
  EXPECT_EQ(WQCC_DATA, Unpad(0, shortPad, &out));
  shortPad[10] = 0x00;
  // Index 11 is the earliest start allowed and gives exactly 117 bytes.
  shortPad[11] = 0x42;
  EXPECT_EQ(WQCC_OK, Unpad(0, shortPad, &out));
  EXPECT_EQ(Bytes(shortPad.begin() + 11, shortPad.end()), out);
}

// The work blocks of the paddings hold the message, the padded block, seeds,
// masks and salts: each goes back to the allocator wiped, also when an
// allocation on the way fails.
TEST_F(Pkcs1Blocks, WorkBlocksAreWipedAlsoAfterAFailedAllocation) {
  using A = cctest::WipeCheckingAllocator;
  const WQCC_HashDesc* sha256 = WQCC_GetHashDescriptor(WQCC_ALG_SHA256);
  const Bytes message = Hex("5ec7e7000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c");
  const Bytes mHash = rsatest::Digest(sha256, message);
  const uint32_t k = pub_->k;
  Bytes v15(k), oaep(k), pss(k);
  // Valid inputs for the decoding steps below. They are made beforehand without the checking
  // allocator, so that a failed allocation in a step can only come from the operation under test.
  ASSERT_EQ(WQCC_OK, WQCC_Pkcs1V15Pad(nullptr, 2, pub_.get(), message.data(), uint32_t(message.size()), v15.data(), k));
  ASSERT_EQ(WQCC_OK, WQCC_OaepEncrypt(nullptr, sha256, nullptr, 0, pub_.get(), message.data(),
                                      uint32_t(message.size()), oaep.data(), k));
  ASSERT_EQ(WQCC_OK, WQCC_PssEncode(nullptr, mHash.data(), 32, sha256, nullptr, 32, pss.data(), k));
  Bytes out(k);
  // Shared by the steps as in and out parameter. Each lambda assigns it in the call itself, since
  // an earlier attempt may have changed it; the assignment yields the variable, so its address can
  // be passed on.
  uint32_t length = 0;
  struct Step {
    const char* what;
    std::function<WQCC_Status(const WQCC_Allocator*)> run;
    // Set for the decoding steps whose output must equal the message once they succeed.
    bool givesMessage;
  };
  const Step steps[] = {
      {"v1.5 padding",
       [&](const WQCC_Allocator* a) {
         return WQCC_Pkcs1V15Pad(a, 2, pub_.get(), message.data(), uint32_t(message.size()), out.data(), k);
       },
       false},
      {"v1.5 unpadding",
       [&](const WQCC_Allocator* a) {
         return WQCC_Pkcs1V15Unpad(a, 2, priv_.get(), v15.data(), k, out.data(), &(length = k));
       },
       true},
      {"OAEP encryption",
       [&](const WQCC_Allocator* a) {
         return WQCC_OaepEncrypt(a, sha256, nullptr, 0, pub_.get(), message.data(), uint32_t(message.size()),
                                 out.data(), k);
       },
       false},
      {"OAEP decryption",
       [&](const WQCC_Allocator* a) {
         return WQCC_OaepDecrypt(a, sha256, nullptr, 0, priv_.get(), oaep.data(), k, out.data(), &(length = k));
       },
       true},
      {"PSS encoding with a drawn salt",
       [&](const WQCC_Allocator* a) {
         return WQCC_PssEncode(a, mHash.data(), 32, sha256, nullptr, 32, out.data(), k);
       },
       false},
      {"PSS verification",
       [&](const WQCC_Allocator* a) {
         return WQCC_PssVerify(a, pss.data(), k, mHash.data(), 32, sha256, nullptr, &(length = 0));
       },
       false},
      {"MGF1", [&](const WQCC_Allocator* a) { return WQCC_Mgf1(a, sha256, message.data(), 32, out.data(), 100); },
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Fail each allocation in turn until the whole operation succeeds.
    for (int fail = 0; fail < 64; ++fail) {
      // Starts a new count for each attempt. With fail = 0 the first allocation fails, with 1 the
      // second, and so on, until fail is past the last allocation and the operation goes through.
      A::Reset(fail);
      const WQCC_Status st = step.run(A::Get());
      // Checked before looking at the status, so failed and successful attempts alike must have
      // returned their blocks, and returned them wiped.
      EXPECT_TRUE(A::blocks.empty()) << "leak at failure " << fail;
      EXPECT_EQ(A::dirtyFrees, 0) << "unwiped block at failure " << fail;
      if (st == WQCC_OK) {
        // Success at fail = 0 would mean that the operation never asked the given allocator for
        // memory, and the checks above would have tested nothing.
        EXPECT_GT(fail, 0) << "no allocation from the caller's context";
        if (step.givesMessage) {
          EXPECT_EQ(message, Bytes(out.begin(), out.begin() + length));
        }
        break;
      }
      // An attempt that doesn't succeed must say so with the memory error and not, for example,
      // report bad data because it worked on an incomplete block.
      ASSERT_EQ(WQCC_MEM, st) << "failure " << fail;
    }
  }
  // The allocator's settings are static, so the failure injection is switched off again before
  // other tests run.
  A::Reset(-1);
}

// ---- PSS and MGF1 edges -----------------------------------------------------------------

TEST(RsaPss, EncodeVerifyAndTopBit) {
  rsatest::GeneratorScope generators(nullptr, &rsatest::kStreamGenerator);
  const WQCC_HashDesc* sha256 = WQCC_GetHashDescriptor(WQCC_ALG_SHA256);
  Bytes mHash = rsatest::Digest(sha256, Bytes{1, 2, 3});
  // The largest salt is what the digest and two fixed bytes leave of the block: 256 - 32 - 2 =
  // 222.
  for (uint32_t saltLength : {0u, 5u, 32u, 256u - 32u - 2u}) {
    SCOPED_TRACE(saltLength);
    Bytes em(256);
    ASSERT_EQ(WQCC_OK, WQCC_PssEncode(nullptr, mHash.data(), 32, sha256, nullptr, saltLength, em.data(), 256));
    // The encoding is one bit shorter than the modulus, 2047 bits here, so the top bit of the
    // first byte is zero and the value stays below a 2048-bit modulus.
    EXPECT_EQ(0, em[0] & 0x80);
    EXPECT_EQ(0xBC, em[255]);
    uint32_t got = 0;
    EXPECT_EQ(WQCC_OK, WQCC_PssVerify(nullptr, em.data(), 256, mHash.data(), 32, sha256, nullptr, &got));
    EXPECT_EQ(saltLength, got);
    Bytes small(1);
    uint32_t room = 1;
    // A one-byte buffer is too small for these salts. The call refuses and stores the length it
    // needs in room; the empty salt would fit and is left out.
    if (saltLength > 1) {
      EXPECT_EQ(WQCC_OVER, WQCC_PssVerify(nullptr, em.data(), 256, mHash.data(), 32, sha256, small.data(), &room));
      EXPECT_EQ(saltLength, room);
    }
    // Setting the bit above the encoded message's length is refused.
    Bytes top = em;
    top[0] |= 0x80;
    EXPECT_EQ(WQCC_DATA, WQCC_PssVerify(nullptr, top.data(), 256, mHash.data(), 32, sha256, nullptr, &got));
    Bytes bd = em;
    // 0xBC is the fixed last byte of a PSS block, and no other value is accepted there.
    bd[255] = 0xBD;
    EXPECT_EQ(WQCC_DATA, WQCC_PssVerify(nullptr, bd.data(), 256, mHash.data(), 32, sha256, nullptr, &got));
    Bytes otherHash = mHash;
    otherHash[0] ^= 1;
    EXPECT_EQ(WQCC_DATA, WQCC_PssVerify(nullptr, em.data(), 256, otherHash.data(), 32, sha256, nullptr, &got));
  }
  Bytes em(256);
  // A salt of 223 bytes, one more than the maximum used above.
  EXPECT_EQ(WQCC_OVER, WQCC_PssEncode(nullptr, mHash.data(), 32, sha256, nullptr, 256 - 32 - 1, em.data(), 256));
  // Without salt the encoding is deterministic; with salt it is not.
  Bytes a(256), b(256);
  WQCC_PssEncode(nullptr, mHash.data(), 32, sha256, nullptr, 0, a.data(), 256);
  WQCC_PssEncode(nullptr, mHash.data(), 32, sha256, nullptr, 0, b.data(), 256);
  EXPECT_EQ(a, b);
}

TEST(RsaMgf1, AgreesWithItsDefinition) {
  const WQCC_HashDesc* sha1 = WQCC_GetHashDescriptor(WQCC_ALG_SHA1);
  Bytes seed = {9, 8, 7};
  // Lengths around SHA-1's 20-byte digest: nothing, part of one block, exactly one, one byte into
  // the second, and 45, which takes three blocks cut from 60 bytes.
  for (uint32_t length : {0u, 1u, 20u, 21u, 45u}) {
    Bytes mask(length);
    ASSERT_EQ(WQCC_OK, WQCC_Mgf1(nullptr, sha1, seed.data(), 3, mask.data(), length));
    Bytes want;
    for (uint32_t counter = 0; want.size() < length; ++counter) {
      Bytes in = seed;
      // The counter is appended to the seed as four bytes, the most significant first; counter 1
      // gives 00 00 00 01.
      for (int s = 24; s >= 0; s -= 8) in.push_back(uint8_t(counter >> s));
      Bytes t = rsatest::Digest(sha1, in);
      want.insert(want.end(), t.begin(), t.end());
    }
    want.resize(length);
    EXPECT_EQ(want, mask) << length;
  }
}

TEST(RsaOaep, LengthLimits) {
  rsatest::GeneratorScope generators(nullptr, &rsatest::kStreamGenerator);
  wp::File file;
  ASSERT_TRUE(wp::Load("rsa_oaep_2048_sha256_mgf1sha256_test.json", &file));
  rsatest::Components c = rsatest::FromJson(*file.groups[0].Get("privateKey"));
  Key pub = rsatest::PublicKey(c.n, c.e);
  Key priv = rsatest::Import(WQCC_RSA_IMPORT_PRIVATE, rsatest::PrivateBlob(c));
  const WQCC_HashDesc* sha256 = WQCC_GetHashDescriptor(WQCC_ALG_SHA256);
  const WQCC_HashDesc* sha512 = WQCC_GetHashDescriptor(WQCC_ALG_SHA512);
  Bytes out(256);
  // OAEP needs two digests and two more bytes: 256 - 2 * 32 - 2 = 190, so 190 bytes just fit and
  // 191 do not.
  Bytes m190(190, 7), m191(191, 7);
  EXPECT_EQ(WQCC_OK, WQCC_OaepEncrypt(nullptr, sha256, nullptr, 0, pub.get(), m190.data(), 190, out.data(), 256));
  // This refusal must leave out alone, because the decryptions below still need the ciphertext of
  // the 190-byte message in it.
  EXPECT_EQ(WQCC_OVER, WQCC_OaepEncrypt(nullptr, sha256, nullptr, 0, pub.get(), m191.data(), 191, out.data(), 256));
  uint32_t room = 256;
  Bytes back(256);
  // One byte short of the modulus length, so the ciphertext is refused although the room for the
  // message is sufficient.
  EXPECT_EQ(WQCC_OVER, WQCC_OaepDecrypt(nullptr, sha256, nullptr, 0, priv.get(), out.data(), 255, back.data(), &room));
  room = 100;  // 190 bytes do not fit
  EXPECT_EQ(WQCC_OVER, WQCC_OaepDecrypt(nullptr, sha256, nullptr, 0, priv.get(), out.data(), 256, back.data(), &room));
  // A 128-byte key cannot carry SHA-512 OAEP at all.
  std::vector<Block> blocks = ReadBlocks(DataFile("pkcs1_oaep_pss_vectors.txt"));
  rsatest::Components small = ComponentsOf(blocks[0]);
  Key pub1024 = rsatest::PublicKey(small.n, small.e);
  Bytes one(1, 1);
  // 128 - 2 * 64 - 2 is negative, so even a single byte can't be carried. The calculation must not
  // wrap around to a huge limit in unsigned arithmetic. The output buffer has 256 bytes and is not
  // the reason for the refusal.
  EXPECT_EQ(WQCC_OVER, WQCC_OaepEncrypt(nullptr, sha512, nullptr, 0, pub1024.get(), one.data(), 1, out.data(), 256));
}

// The built-in padding generator (a fresh seeded "Light" instance per call):
// every call pads differently and every result decodes.
TEST(RsaOaep, BuiltInGeneratorRandomizes) {
  // No GeneratorScope is set up here, unlike in the tests with predictable padding, so the library
  // uses its own generator.
  std::vector<Block> blocks = ReadBlocks(DataFile("pkcs1_oaep_pss_vectors.txt"));
  rsatest::Components c = ComponentsOf(blocks[0]);
  Key pub = rsatest::PublicKey(c.n, c.e);
  Key priv = rsatest::Import(WQCC_RSA_IMPORT_PRIVATE, rsatest::PrivateBlob(c));
  const WQCC_HashDesc* sha1 = WQCC_GetHashDescriptor(WQCC_ALG_SHA1);
  Bytes msg = {1, 2, 3, 4, 5};
  std::vector<Bytes> seen;
  for (int i = 0; i < 3; ++i) {
    Bytes ct(128);
    ASSERT_EQ(WQCC_OK, WQCC_OaepEncrypt(nullptr, sha1, nullptr, 0, pub.get(), msg.data(), 5, ct.data(), 128));
    Bytes back(128);
    uint32_t length = 128;
    ASSERT_EQ(WQCC_OK, WQCC_OaepDecrypt(nullptr, sha1, nullptr, 0, priv.get(), ct.data(), 128, back.data(), &length));
    back.resize(length);
    EXPECT_EQ(msg, back);
    Bytes v15(128);
    ASSERT_EQ(WQCC_OK, WQCC_Pkcs1V15Pad(nullptr, 2, pub.get(), msg.data(), 5, v15.data(), 128));
    // Each new ciphertext is compared with those of the earlier rounds, of both paddings. A
    // generator that restarted from the same state on each call would repeat itself here.
    for (const Bytes& earlier : seen) {
      EXPECT_NE(earlier, ct);
      EXPECT_NE(earlier, v15);
    }
    seen.push_back(ct);
    seen.push_back(v15);
  }
  const WQCC_HashDesc* sha256 = WQCC_GetHashDescriptor(WQCC_ALG_SHA256);
  Bytes mHash = rsatest::Digest(sha256, msg);
  Bytes a(128), b(128);
  ASSERT_EQ(WQCC_OK, WQCC_PssEncode(nullptr, mHash.data(), 32, sha256, nullptr, 32, a.data(), 128));
  ASSERT_EQ(WQCC_OK, WQCC_PssEncode(nullptr, mHash.data(), 32, sha256, nullptr, 32, b.data(), 128));
  // Same digest and same salt length, so only the drawn salts can make the two encodings differ.
  EXPECT_NE(a, b);
  uint32_t saltLength = 0;
  EXPECT_EQ(WQCC_OK, WQCC_PssVerify(nullptr, b.data(), 128, mHash.data(), 32, sha256, nullptr, &saltLength));
  EXPECT_EQ(32u, saltLength);
}

// ---- key objects ------------------------------------------------------------------------

TEST(RsaKeys, CreationChecksAndBlobs) {
  std::vector<Block> blocks = ReadBlocks(DataFile("pkcs1_oaep_pss_vectors.txt"));
  rsatest::Components c = ComponentsOf(blocks[0]);
  WQCC_RsaKey* raw = nullptr;
  // The modulus must be given without leading zeros, as its byte length serves as the key's
  // length.
  Bytes lead = {0x00};
  lead.insert(lead.end(), c.n.begin(), c.n.end());
  EXPECT_EQ(WQCC_ARG, WQCC_RsaKeyCreateFromBytes(nullptr, lead.data(), uint32_t(lead.size()), c.e.data(),
                                                 uint32_t(c.e.size()), 0, nullptr, 0, &raw));
  // With exponent 1 the public operation would return its input unchanged, so such a key is
  // refused.
  Bytes one = {0x01};
  EXPECT_EQ(WQCC_ARG, WQCC_RsaKeyCreateFromBytes(nullptr, c.n.data(), uint32_t(c.n.size()), one.data(), 1, 0,
                                                 nullptr, 0, &raw));
  // Neither refused creation may have stored a key object.
  EXPECT_EQ(nullptr, raw);

  Bytes privBlob = rsatest::PrivateBlob(c);
  Key priv = rsatest::Import(WQCC_RSA_IMPORT_PRIVATE, privBlob);
  // The same private blob read for its public part only; the export below must then equal a blob
  // built from n and e.
  Key pubOfPriv = rsatest::Import(WQCC_RSA_IMPORT_PUBLIC_OF_PRIVATE, privBlob);
  EXPECT_EQ(1u, priv->isPrivate);
  EXPECT_EQ(0u, pubOfPriv->isPrivate);
  EXPECT_EQ(128u, WQCC_RsaModulusLength(priv.get()));
  uint32_t length = 0;
  ASSERT_EQ(WQCC_OK, WQCC_RsaBlobLength(pubOfPriv.get(), nullptr, &length));
  Bytes exported(length);
  // One byte less than the announced length is refused; the exact length then succeeds.
  EXPECT_EQ(WQCC_ARG, WQCC_RsaExportBlob(pubOfPriv.get(), nullptr, exported.data(), length - 1));
  ASSERT_EQ(WQCC_OK, WQCC_RsaExportBlob(pubOfPriv.get(), nullptr, exported.data(), length));
  EXPECT_EQ(rsatest::PublicBlob(c.n, c.e), exported);
  ASSERT_EQ(WQCC_OK, WQCC_RsaBlobLength(priv.get(), nullptr, &length));
  EXPECT_EQ(privBlob.size(), length);

  WQCC_RsaComponents comp{c.n.data(), uint32_t(c.n.size()), c.e.data(), uint32_t(c.e.size())};
  // This import format takes the bytes of the structure itself. They contain pointers into c, so c
  // must stay alive for the import, and a record one byte short is refused below.
  Bytes record(reinterpret_cast<uint8_t*>(&comp), reinterpret_cast<uint8_t*>(&comp) + sizeof(comp));
  Key fromParts = rsatest::Import(WQCC_RSA_IMPORT_COMPONENTS, record);
  // A key made from components can be used but has no blob form, so both the length query and the
  // export answer WQCC_DATA.
  EXPECT_EQ(WQCC_DATA, WQCC_RsaBlobLength(fromParts.get(), nullptr, &length));
  EXPECT_EQ(WQCC_DATA, WQCC_RsaExportBlob(fromParts.get(), nullptr, exported.data(), 10));
  WQCC_RsaImportFormat format{WQCC_RSA_IMPORT_COMPONENTS};
  void* k = nullptr;
  EXPECT_EQ(WQCC_ARG, WQCC_RsaImport(nullptr, &format, record.data(), uint32_t(record.size() - 1), &k));
  format.kind = 5;
  EXPECT_EQ(WQCC_ARG, WQCC_RsaImport(nullptr, &format, privBlob.data(), uint32_t(privBlob.size()), &k));

  // Input not below the modulus.
  Bytes big(128, 0xFF);
  Bytes out(128);
  EXPECT_EQ(WQCC_ARG, WQCC_RsaPublicOp(fromParts.get(), big.data(), out.data()));
  // The modulus itself is the smallest value that must be refused; the largest valid input is n -
  // 1.
  EXPECT_EQ(WQCC_ARG, WQCC_RsaPrivateOp(priv.get(), c.n.data(), out.data()));

  void* dup = nullptr;
  ASSERT_EQ(WQCC_OK, WQCC_RsaKeyDuplicate(nullptr, priv.get(), &dup));
  // The wrapper takes over the duplicate, so it is released separately from the key it was copied
  // from.
  Key duplicate(static_cast<WQCC_RsaKey*>(dup));
  Bytes m(128, 0x31);
  EXPECT_EQ(PrivateOp(priv.get(), m), PrivateOp(duplicate.get(), m));

  // Through the core's descriptor lookups.
  EXPECT_EQ(&WQCC_RsaCipherDescriptor, WQCC_GetAsymCipherDescriptor(WQCC_ALG_RSA));
  EXPECT_EQ(&WQCC_RsaKeyDescriptor, WQCC_GetAsymKeyDescriptor(WQCC_ALG_RSA));
}

// The Chinese-remainder path gives the plain exponentiation's results; a
// blob whose CRT values do not fit the key still gives correct results.
TEST(RsaKeys, FastPathMatchesPlainExponentiation) {
  std::vector<Block> blocks = ReadBlocks(DataFile("pkcs1_oaep_pss_vectors.txt"));
  rsatest::Components c = ComponentsOf(blocks[0]);
  Key crt = rsatest::Import(WQCC_RSA_IMPORT_PRIVATE, rsatest::PrivateBlob(c));
  ASSERT_NE(nullptr, crt->fast->p);
  rsatest::Components bad = c;
  // One flipped bit makes dp inconsistent with the key. The import has to notice this and leave
  // the primes unused, while n and d stay valid for the plain way.
  bad.dp.back() ^= 0x02;
  Key badCrt = rsatest::Import(WQCC_RSA_IMPORT_PRIVATE, rsatest::PrivateBlob(bad));
  EXPECT_EQ(nullptr, badCrt->fast->p) << "inconsistent CRT values are not used";
  rsatest::Components swapped = c;
  std::swap(swapped.p, swapped.q);  // qinv no longer fits
  Key swappedCrt = rsatest::Import(WQCC_RSA_IMPORT_PRIVATE, rsatest::PrivateBlob(swapped));
  EXPECT_EQ(nullptr, swappedCrt->fast->p);
  Key plain = rsatest::PlainPrivateKey(c.n, c.d);
  // A fault after loading (a flipped bit of q^-1 mod p) gives a wrong CRT
  // result; the check with e must catch it and answer the plain way.
  Key faulty = rsatest::Import(WQCC_RSA_IMPORT_PRIVATE, rsatest::PrivateBlob(c));
  ASSERT_NE(nullptr, faulty->fast->p);
  // The check of a fast result needs the public exponent; without it the damage done on the next
  // line could not be detected.
  ASSERT_NE(nullptr, faulty->fast->e);
  // Changed directly in the loaded key, because the import would have rejected the value as the
  // two cases above show.
  faulty->fast->qinv[0] ^= 0x10;
  // Counts how often the direct CRT calculation of the damaged key is wrong. It proves that the
  // correct results of PrivateOp come from the check and not from harmless damage.
  int wrongHalves = 0;

  mpz_t n, d, x, y;
  mpz_inits(n, d, x, y, nullptr);
  mpz_import(n, c.n.size(), 1, 1, 0, 0, c.n.data());
  mpz_import(d, c.d.size(), 1, 1, 0, 0, c.d.data());
  // A fixed seed, so a failure can be reproduced with the same inputs.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 40; ++i) {
    Bytes in(128);
    for (auto& b : in) b = uint8_t(rng());
    // Clearing the top bit keeps the input below the 1024-bit modulus, so the private operation
    // accepts it.
    in[0] &= 0x7F;
    if (i == 0) std::fill(in.begin(), in.end(), 0);
    if (i == 1) in = PadTo(c.p, 128);  // a multiple of p
    mpz_import(x, in.size(), 1, 1, 0, 0, in.data());
    mpz_powm(y, x, d, n);
    Bytes want(128);
    size_t count = 0;
    // Right-aligns the result, as mpz_export writes no leading zeros: a 127-byte value starts at
    // index 1. For zero mpz_sizeinbase still returns 1 while nothing is exported, so the factor
    // turns the offset into 0 and want stays all zeros.
    mpz_export(want.data() + 128 - (mpz_sizeinbase(y, 256) * (mpz_sgn(y) != 0)), &count, 1, 1, 0, 0, y);
    EXPECT_EQ(want, PrivateOp(crt.get(), in)) << i;
    EXPECT_EQ(want, PrivateOp(badCrt.get(), in)) << i;
    EXPECT_EQ(want, PrivateOp(swappedCrt.get(), in)) << i;
    EXPECT_EQ(want, PrivateOp(plain.get(), in)) << i;
    EXPECT_EQ(want, PrivateOp(faulty.get(), in)) << i;
    const uint32_t nl = faulty->fast->modulus->limbs;
    // CrtExp writes as many limbs as the two primes have together, so the result buffer is sized
    // by them and not by the modulus.
    std::vector<uint64_t> xLimbs(nl), yLimbs(faulty->fast->primeP->limbs + faulty->fast->primeQ->limbs);
    // Least significant limb first, eight bytes each. A small x fills fewer limbs, and the
    // zero-initialised vector supplies the rest.
    mpz_export(xLimbs.data(), nullptr, -1, 8, 0, 0, x);
    // Succeeds even for the damaged key: CrtExp only calculates, and the comparison with e happens
    // in the private operation around it.
    ASSERT_EQ(WQCC_OK, wqrsa::CrtExp(faulty.get(), xLimbs.data(), yLimbs.data()));
    mpz_import(x, yLimbs.size(), -1, 8, 0, 0, yLimbs.data());
    wrongHalves += mpz_cmp(x, y) != 0 ? 1 : 0;
  }
  // Not all 40 can be wrong: for the zero input both halves are zero, their difference is zero,
  // and the damaged inverse has nothing to multiply.
  EXPECT_GT(wrongHalves, 30) << "the damaged key must give wrong CRT results for the check to catch";
  mpz_clears(n, d, x, y, nullptr);
}

// The private operation by the primes against GMP: limb counts the paired
// walks take (4, 16, 24) and ones they do not (3, 17), p above and below q
// (so m2 may exceed p), results chosen at the edges of the recombination
// (both halves zero, m1 below and above m2 mod p, n - 1) and random ones.
// The stored form gives both primes half the modulus's bits. CrtExp is
// called directly as well, since the key's check of each result with e
// would hide a wrong one behind the plain exponentiation.
TEST(RsaKeys, ChineseRemainderResultsAgreeWithGmp) {
  // With 64-bit limbs, 1024 bits are 16 limbs, 1032 bits 17, 1536 bits 24, 256 bits 4 and 192 bits
  // 3.
  const struct {
    unsigned bits;  // of each prime
    bool pAboveQ;
  } kKeys[] = {{1024, true}, {1024, false}, {1032, true}, {1032, false}, {1536, false}, {256, false}, {192, true}};
  // Incremented for each key so that no two share their primes; fixed, so each run tests the same
  // keys.
  unsigned long seed = 0x5EED0100;
  gmp_randstate_t rng;
  gmp_randinit_default(rng);
  gmp_randseed_ui(rng, 0x5EED0101);
  mpz_t n, e, p, q, y, x, got;
  mpz_inits(n, e, p, q, y, x, got, nullptr);
  for (const auto& k : kKeys) {
    SCOPED_TRACE(std::to_string(k.bits) + "-bit primes, p " + (k.pAboveQ ? "above" : "below") + " q");
    rsatest::Components c = rsatest::GmpComponents(k.bits, k.bits, seed++, k.pAboveQ);
    Key key = rsatest::Import(WQCC_RSA_IMPORT_PRIVATE, rsatest::PrivateBlob(c));
    ASSERT_NE(nullptr, key);
    ASSERT_NE(nullptr, key->fast->p) << "the primes give the fast path";
    auto load = [](mpz_t v, const Bytes& b) { mpz_import(v, b.size(), 1, 1, 0, 0, b.data()); };
    load(n, c.n);
    load(e, c.e);
    load(p, c.p);
    load(q, c.q);
    const uint32_t nl = key->fast->modulus->limbs;
    // Can be more than the modulus has: two 1032-bit primes take 17 + 17 = 34 limbs, while their
    // 2064-bit product needs 33.
    const uint32_t yl = key->fast->primeP->limbs + key->fast->primeQ->limbs;
    // These are the wanted results y, not the inputs. The input is derived from each as y^e mod n,
    // so the private operation has to arrive at exactly the chosen edge of the recombination.
    const char* const kResults[] = {"0", "1", "n - 1", "m1 = 0, m2 = 1", "m1 = 1, m2 = 0", "p", "q",
                                    "random", "random", "random"};
    for (const char* which : kResults) {
      SCOPED_TRACE(which);
      const std::string w = which;
      if (w == "0" || w == "1") {
        mpz_set_ui(y, w == "0" ? 0 : 1);
      } else if (w == "n - 1") {
        mpz_sub_ui(y, n, 1);
      } else if (w == "m1 = 0, m2 = 1") {
        // The inverse is below q, so the product stays below n. With p = 7 and q = 5 the inverse
        // of 7 mod 5 is 3 and y = 21, which is 0 mod 7 and 1 mod 5. Here m1 - m2 is negative and
        // must be corrected by p.
        mpz_invert(y, p, q);
        mpz_mul(y, y, p);  // 0 mod p, 1 mod q
      } else if (w == "m1 = 1, m2 = 0") {
        // The mirror case: for p = 7 and q = 5 the inverse of 5 mod 7 is 3 and y = 15, which is 1
        // mod 7 and 0 mod 5, so the difference stays positive.
        mpz_invert(y, q, p);
        mpz_mul(y, y, q);
      } else if (w == "p" || w == "q") {
        // Multiples of one prime, not coprime to n. RSA still maps them back correctly, because n
        // is the product of two different primes.
        mpz_set(y, w == "p" ? p : q);
      } else {
        mpz_urandomm(y, rng, n);
      }
      mpz_powm(x, y, e, n);
      std::vector<uint64_t> xLimbs(nl), yLimbs(yl);
      mpz_export(xLimbs.data(), nullptr, -1, 8, 0, 0, x);
      ASSERT_EQ(WQCC_OK, wqrsa::CrtExp(key.get(), xLimbs.data(), yLimbs.data()));
      mpz_import(got, yl, -1, 8, 0, 0, yLimbs.data());
      // Compares the bare CRT result, before any check or fallback could replace it.
      EXPECT_EQ(0, mpz_cmp(got, y));
      // The same case through the public interface, which works on big-endian blocks of exactly k
      // bytes, so both numbers are padded to that length.
      EXPECT_EQ(PadTo(rsatest::MpzBytes(y), key->k), PrivateOp(key.get(), PadTo(rsatest::MpzBytes(x), key->k)));
    }
  }
  mpz_clears(n, e, p, q, y, x, got, nullptr);
  gmp_randclear(rng);
}

}  // namespace

}  // namespace rsa_test
