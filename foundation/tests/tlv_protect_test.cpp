// Protected records: the cipher against a model built on OpenSSL's AES,
// records enciphered by that model and read here, the key setting's text,
// the registration of the cipher table, and the key file under
// /etc/korvo, which is only ever read inside the test sandbox.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cryptocore/tlvcipher.h"
#include "foundation/wqtlv.h"
#include "testenv.h"

namespace tlv_protect_test {

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Model: CBC over the full blocks and the tail XORed with the encryption of
// the last ciphertext block (or of the IV), from OpenSSL's AES-128 block.

Bytes AesBlock(bool encrypt, const Bytes& key, const uint8_t* in) {
  // ECB over a single block is the bare AES block operation, from which ModelCrypt builds its
  // chaining itself.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // EVP_CipherUpdate may write up to one block more than its input, so there is room for 32 bytes
  // and the result is cut to 16 at the end.
  Bytes out(32);
  int n = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  // With padding on, decryption would hold back the last full block until a final call, which is
  // not made here, and the output would stay zero.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in, 16);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  return out;
}

// The output is as long as the input: 20 bytes are one CBC block and a 4-byte tail, while 5 bytes
// are only a tail. prev holds the last ciphertext block, or the IV while there has been none, in
// both directions.
Bytes ModelCrypt(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
  Bytes out(in.size());
  Bytes prev = iv;
  size_t i = 0;
  for (; i + 16 <= in.size(); i += 16) {
    if (encrypt) {
      uint8_t x[16];
      for (int k = 0; k < 16; ++k) {
        x[k] = in[i + k] ^ prev[k];
      }
      // The fresh ciphertext block is both the output and the chaining value for the next block.
      prev = AesBlock(true, key, x);
      memcpy(&out[i], prev.data(), 16);
    } else {
      const Bytes d = AesBlock(false, key, &in[i]);
      for (int k = 0; k < 16; ++k) {
        out[i + k] = d[k] ^ prev[k];
      }
      // Decryption chains on the ciphertext it read, not on the plaintext it produced. Input and
      // output are separate buffers, so the ciphertext is still intact here.
      prev.assign(in.begin() + i, in.begin() + i + 16);
    }
  }
  if (i < in.size()) {
    // The tail uses the encrypting direction of AES even when deciphering, because XOR with the
    // same stream undoes itself.
    const Bytes stream = AesBlock(true, key, prev.data());
    for (size_t k = 0; i + k < in.size(); ++k) {
      out[i + k] = in[i + k] ^ stream[k];
    }
  }
  return out;
}

// Each byte takes the low 8 bits of one draw and advances the caller's generator, so adding or
// reordering calls changes all data drawn after them.
Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) {
    x = static_cast<uint8_t>(rng());
  }
  return b;
}

std::string Hex(const Bytes& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += kDigits[x >> 4];
    s += kDigits[x & 15];
  }
  return s;
}

// Reverses Hex, two digits to a byte. An odd last digit is ignored, and a pair that does not start
// like a number makes std::stoi throw.
Bytes FromHex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return b;
}

uint32_t Len(const Bytes& b) { return static_cast<uint32_t>(b.size()); }

// The record of the format's example: u32 5 under 0x8001, "ab" under 0x8002,
// laid out by hand.
const Bytes kRecord = {0x80, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05,
                       0x80, 0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x04, 0x61, 0x00, 0x62, 0x00};
// WQTLV_Create is given no row count; the table ends with an all-zero row.
const WQTlvSchemaRow kSchema[] = {
    {0x8001, 0, WQTLV_TYPE_UINT32, 1, 1},
    {0x8002, 0, WQTLV_TYPE_STRING, 0, 3},
    {0, 0, 0, 0, 0},
};

// Loads a deciphered body and checks the example's values.
void ExpectExampleRecord(const Bytes& body) {
  WQTlvContext* r = nullptr;
  // A failure here leaves only this helper, and the calling test goes on.
  ASSERT_EQ(WQTLV_Create(WQTLV_MODE_READER, kSchema, nullptr, nullptr, &r), S_OK);
  EXPECT_EQ(WQTLV_Load(r, body.data(), Len(body)), S_OK);
  uint32_t u = 0;
  const wchar_t* s = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(WQTLV_GetUInt32(r, 0x8001, 1, &u), S_OK);
  EXPECT_EQ(u, 5u);
  EXPECT_EQ(WQTLV_GetString(r, 0x8002, 1, &s, &n), S_OK);
  // Only a pointer to the string was handed out and nothing here frees it, so it is compared
  // before the reader is destroyed.
  EXPECT_STREQ(s, L"ab");
  WQTLV_Destroy(r);
}

// The registered cipher belongs to no object, so a test that registers another table, or none,
// would change what later tests see. SetUp and TearDown both put the real cipher in place.
class Protection : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher()), S_OK); }
  void TearDown() override { WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher()); }
};

// ---------------------------------------------------------------------------
// The cipher with a key in hand

TEST_F(Protection, MatchesTheModelInBothDirectionsForEveryTailLength) {
  std::mt19937 rng(20106);
  std::vector<size_t> lengths;
  // Lengths 1 to 70 cover every tail from 0 to 15 bytes behind none to several full blocks. The
  // longer ones add many blocks, such as 65539 = 4096 * 16 + 3.
  for (size_t n = 1; n <= 70; ++n) {
    lengths.push_back(n);
  }
  lengths.insert(lengths.end(), {255, 256, 4096 + 5, 65536 + 3});
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    const Bytes key = RandomBytes(rng, 16);
    const Bytes iv = RandomBytes(rng, 16);
    const Bytes plain = RandomBytes(rng, n);
    // The calls work in place, so the plaintext is kept apart for the comparisons.
    Bytes data = plain;
    // A round trip alone would also pass if both directions shared a mistake, so each direction is
    // compared with the model.
    ASSERT_EQ(WQPROT_EncryptWithKey(key.data(), 16, iv.data(), 16, data.data(), Len(data)), S_OK);
    EXPECT_EQ(data, ModelCrypt(true, key, iv, plain));
    // Bytes enciphered by the model, deciphered here.
    Bytes peer = ModelCrypt(true, key, iv, plain);
    ASSERT_EQ(WQPROT_DecryptWithKey(key.data(), 16, iv.data(), 16, peer.data(), Len(peer)), S_OK);
    EXPECT_EQ(peer, plain);
    // And the other way round: the model deciphers what we wrote.
    EXPECT_EQ(ModelCrypt(false, key, iv, data), plain);
  }
}

// Uses OpenSSL's CBC directly instead of ModelCrypt, so the mode does not rest on the model alone.
// The 20 bytes split into one block and a 4-byte tail.
TEST_F(Protection, FullBlocksAreCbcAndTailsUseTheLastCiphertextBlockOrTheIv) {
  std::mt19937 rng(7);
  const Bytes key = RandomBytes(rng, 16);
  const Bytes iv = RandomBytes(rng, 16);
  const Bytes plain = RandomBytes(rng, 20);
  Bytes data = plain;
  ASSERT_EQ(WQPROT_EncryptWithKey(key.data(), 16, iv.data(), 16, data.data(), 20), S_OK);
  // First block: OpenSSL's own AES-128-CBC.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes cbc(32);
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, cbc.data(), &n, plain.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 16), Bytes(cbc.begin(), cbc.begin() + 16));
  // data now begins with the ciphertext block, whose encryption is the stream for the tail.
  const Bytes stream = AesBlock(true, key, data.data());
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(data[16 + k], plain[16 + k] ^ stream[k]);
  }
  // Five bytes: XOR with the encryption of the IV.
  Bytes five(plain.begin(), plain.begin() + 5);
  ASSERT_EQ(WQPROT_EncryptWithKey(key.data(), 16, iv.data(), 16, five.data(), 5), S_OK);
  const Bytes ivStream = AesBlock(true, key, iv.data());
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(five[k], plain[k] ^ ivStream[k]);
  }
}

TEST_F(Protection, RecordEncipheredByTheModelIsReadHere) {
  const Bytes key = FromHex("000102030405060708090a0b0c0d0e0f");
  const Bytes iv = FromHex("f0e0d0c0b0a090807060504030201000");
  Bytes body = ModelCrypt(true, key, iv, kRecord);
  // Makes sure the model changed the record; otherwise the equality after deciphering would prove
  // nothing.
  ASSERT_NE(body, kRecord);
  ASSERT_EQ(WQPROT_DecryptWithKey(key.data(), 16, iv.data(), 16, body.data(), Len(body)), S_OK);
  EXPECT_EQ(body, kRecord);
  ExpectExampleRecord(body);
}

// A wrong IV length gives E_INTERNAL, while a missing pointer or a wrong key length gives
// E_INVALIDARG. Length 0 succeeds even without a data pointer.
TEST_F(Protection, ArgumentsAreCheckedBeforeAnythingIsTouched) {
  const Bytes key(16, 1);
  const Bytes iv(16, 2);
  Bytes data(20, 3);
  const Bytes before = data;
  struct Case {
    const char* name;
    const uint8_t* key;
    uint32_t keyLength;
    const uint8_t* iv;
    uint32_t ivLength;
    uint8_t* data;
    uint32_t length;
    HRESULT expected;
  } cases[] = {
      {"IV of 15 bytes", key.data(), 16, iv.data(), 15, data.data(), 20, E_INTERNAL},
      {"IV of 17 bytes", key.data(), 16, iv.data(), 17, data.data(), 20, E_INTERNAL},
      {"IV of 0 bytes", key.data(), 16, iv.data(), 0, data.data(), 20, E_INTERNAL},
      {"no IV", key.data(), 16, nullptr, 16, data.data(), 20, E_INVALIDARG},
      {"no data", key.data(), 16, iv.data(), 16, nullptr, 20, E_INVALIDARG},
      {"key of 24 bytes", key.data(), 24, iv.data(), 16, data.data(), 20, E_INVALIDARG},
      {"no key", nullptr, 16, iv.data(), 16, data.data(), 20, E_INVALIDARG},
      {"length 0", key.data(), 16, iv.data(), 16, data.data(), 0, S_OK},
      {"length 0 without data", key.data(), 16, iv.data(), 16, nullptr, 0, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WQPROT_EncryptWithKey(c.key, c.keyLength, c.iv, c.ivLength, c.data, c.length), c.expected);
    EXPECT_EQ(WQPROT_DecryptWithKey(c.key, c.keyLength, c.iv, c.ivLength, c.data, c.length), c.expected);
    // No row may change the buffer, the successful ones of length 0 included, which is why all
    // rows can share it.
    EXPECT_EQ(data, before);
  }
  // The setting-based operations check the same before reading any key.
  uint8_t ivBuffer[16] = {};
  // Whether a key file exists depends on the machine, so these codes can only be relied on because
  // they are decided before any key is looked up.
  EXPECT_EQ(WQPROT_DecryptInPlace(iv.data(), 15, data.data(), 20), E_INTERNAL);
  EXPECT_EQ(WQPROT_EncryptWithIV(iv.data(), 17, data.data(), 20), E_INTERNAL);
  EXPECT_EQ(WQPROT_EncryptInPlace(ivBuffer, 8, data.data(), 20), E_INTERNAL);
  EXPECT_EQ(WQPROT_EncryptInPlace(nullptr, 16, data.data(), 20), E_INVALIDARG);
  EXPECT_EQ(WQPROT_DecryptInPlace(iv.data(), 16, nullptr, 20), E_INVALIDARG);
  EXPECT_EQ(WQPROT_DecryptInPlace(iv.data(), 16, data.data(), 0), S_OK);
  EXPECT_EQ(data, before);
}

// ---------------------------------------------------------------------------
// Registration and the cipher's failures, through a scripted table

struct Script {
  // The cipher table holds plain function pointers with no context argument, so the scripted
  // results and the counters are static. Call Reset before each scripted run, or counts carry over
  // from the one before.
  static inline uint32_t createStatus = 0;
  static inline uint32_t cryptStatus = 0;
  static inline HRESULT randomResult = S_OK;
  static inline int created = 0;
  static inline int freed = 0;
  static inline int cryptCalls = 0;
  // Its address serves as the key handle, and Free and Crypt check that exactly this pointer comes
  // back.
  static int token;

  static uint32_t Create(const uint8_t*, uint32_t, void** k) {
    // A refused creation sets no handle and is not counted, so freeing after it would show as
    // freed being larger than created.
    if (createStatus != 0) {
      return createStatus;
    }
    ++created;
    *k = &token;
    return 0;
  }
  static void Free(void* k) {
    EXPECT_EQ(k, &token);
    ++freed;
  }
  // Leaves the data as it is and only reports the scripted status. It stands in the table for both
  // directions, so cryptCalls counts encryption and decryption together.
  static uint32_t Crypt(void* k, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint8_t*) {
    EXPECT_EQ(k, &token);
    ++cryptCalls;
    return cryptStatus;
  }
  static HRESULT Random(uint8_t* out, uint32_t length) {
    // The buffer is filled only on success; the fixed pattern lets a test recognise bytes that
    // came from here.
    if (SUCCEEDED(randomResult)) {
      memset(out, 0xA5, length);
    }
    return randomResult;
  }
  static void Reset() {
    createStatus = cryptStatus = 0;
    randomResult = S_OK;
    created = freed = cryptCalls = 0;
  }
};
// Declared without inline in the struct, unlike its neighbours, so it needs this definition.
int Script::token = 0;

const WQTlvRecordCipher kScripted = {Script::Create, Script::Free, Script::Crypt, Script::Crypt, Script::Random};

// Status 2 becomes E_OUTOFMEMORY only when creating the key; from the cipher itself the same 2
// gives E_INTERNAL. A key that was created is freed once even if the cipher then fails, and one
// that was not is never freed.
TEST_F(Protection, CipherFailuresMapToTheirCodesAndTheKeyObjectIsAlwaysFreed) {
  ASSERT_EQ(WQTLV_SetRecordCipher(&kScripted), S_OK);
  const Bytes key(16, 1);
  const Bytes iv(16, 2);
  Bytes data(20, 3);
  struct Case {
    const char* name;
    uint32_t create;
    uint32_t crypt;
    HRESULT expected;
    int freed;
  } cases[] = {
      {"success", 0, 0, S_OK, 1},
      {"no memory for the key", 2, 0, E_OUTOFMEMORY, 0},
      {"key length refused", 7, 0, E_INTERNAL, 0},
      {"bad argument to the key", 5, 0, E_INTERNAL, 0},
      {"cipher failure", 0, 5, E_INTERNAL, 1},
      {"cipher out of memory", 0, 2, E_INTERNAL, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool encrypt : {true, false}) {
      Script::Reset();
      Script::createStatus = c.create;
      Script::cryptStatus = c.crypt;
      const HRESULT hr = encrypt ? WQPROT_EncryptWithKey(key.data(), 16, iv.data(), 16, data.data(), 20)
                                 : WQPROT_DecryptWithKey(key.data(), 16, iv.data(), 16, data.data(), 20);
      EXPECT_EQ(hr, c.expected);
      EXPECT_EQ(Script::freed, c.freed);
      EXPECT_EQ(Script::created, Script::freed);
    }
  }
  // The generator's failure comes back from EncryptInPlace as it is.
  Script::Reset();
  // E_OUTOFMEMORY must come back whether or not this machine has a key file, so the IV has to be
  // drawn before the key is looked up.
  Script::randomResult = E_OUTOFMEMORY;
  uint8_t ivBuffer[16] = {};
  EXPECT_EQ(WQPROT_EncryptInPlace(ivBuffer, 16, data.data(), 20), E_OUTOFMEMORY);
  EXPECT_EQ(Script::cryptCalls, 0);
  // Length 0 fills the IV and needs no key.
  Script::Reset();
  EXPECT_EQ(WQPROT_EncryptInPlace(ivBuffer, 16, nullptr, 0), S_OK);
  // First and last byte together show that the whole IV was filled by the table's generator.
  EXPECT_EQ(ivBuffer[0], 0xA5);
  EXPECT_EQ(ivBuffer[15], 0xA5);
  EXPECT_EQ(Script::created, 0);
}

TEST_F(Protection, WithoutARegisteredCipherEveryOperationSaysNotInitialized) {
  const Bytes key(16, 1);
  const Bytes iv(16, 2);
  Bytes data(20, 3);
  uint8_t ivBuffer[16] = {};
  // TearDown registers the real cipher again for the tests that follow.
  ASSERT_EQ(WQTLV_SetRecordCipher(nullptr), S_OK);
  EXPECT_EQ(WQTLV_GetRecordCipher(), nullptr);
  EXPECT_EQ(WQPROT_EncryptWithKey(key.data(), 16, iv.data(), 16, data.data(), 20), E_NOT_INITIALIZED);
  EXPECT_EQ(WQPROT_DecryptWithKey(key.data(), 16, iv.data(), 16, data.data(), 20), E_NOT_INITIALIZED);
  // The missing cipher is reported ahead of a missing key file, so the result does not depend on
  // the machine.
  EXPECT_EQ(WQPROT_DecryptInPlace(iv.data(), 16, data.data(), 20), E_NOT_INITIALIZED);
  EXPECT_EQ(WQPROT_EncryptWithIV(iv.data(), 16, data.data(), 20), E_NOT_INITIALIZED);
  EXPECT_EQ(WQPROT_EncryptInPlace(ivBuffer, 16, data.data(), 20), E_NOT_INITIALIZED);
  EXPECT_EQ(data, Bytes(20, 3));

  // A table with a hole is refused and the previous registration stays.
  WQTlvRecordCipher holed = kScripted;
  // A copy that is complete except for one entry, so the refusal can only come from that entry.
  holed.randomBytes = nullptr;
  EXPECT_EQ(WQTLV_SetRecordCipher(&holed), E_INVALIDARG);
  // The registration before the refused call was none, so it must still be none.
  EXPECT_EQ(WQTLV_GetRecordCipher(), nullptr);
}

// ---------------------------------------------------------------------------
// The key setting's text

TEST(RecordKeyText, AcceptsExactlyThirtyTwoHexDigitsAndOneOptionalLineFeed) {
  const std::string digits = "00112233445566778899aabbccddeeff";
  const Bytes expected = FromHex(digits);
  // The text goes to the parser with an explicit size. The NUL case is built with its length of
  // 32, since a plain literal would end at the NUL. The blank before, the wrong digit, the NUL and
  // the 0x prefix all keep 32 characters, so the length alone cannot refuse them.
  struct Case {
    const char* name;
    std::string text;
    HRESULT result;
  } cases[] = {
      {"digits", digits, S_OK},
      {"digits and a line feed", digits + "\n", S_OK},
      {"upper case", "00112233445566778899AABBCCDDEEFF", S_OK},
      {"31 digits", digits.substr(1), E_WQ_CRYPTO_KEY_INVALID},
      {"33 digits", digits + "0", E_WQ_CRYPTO_KEY_INVALID},
      {"64 digits", digits + digits, E_WQ_CRYPTO_KEY_INVALID},
      {"carriage return", digits + "\r\n", E_WQ_CRYPTO_KEY_INVALID},
      {"two line feeds", digits + "\n\n", E_WQ_CRYPTO_KEY_INVALID},
      {"blank before", " " + digits.substr(1), E_WQ_CRYPTO_KEY_INVALID},
      {"blank after", digits + " ", E_WQ_CRYPTO_KEY_INVALID},
      {"not a digit", "0011223344556677889gaabbccddeeff", E_WQ_CRYPTO_KEY_INVALID},
      {"NUL inside", std::string("0011223344556677\0" "899aabbccddeeff", 32), E_WQ_CRYPTO_KEY_INVALID},
      {"0x prefix", "0x112233445566778899aabbccddeeff", E_WQ_CRYPTO_KEY_INVALID},
      {"empty", "", E_WQ_CRYPTO_KEY_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0xEE filling shows whether refused text wrote anything: the key buffer must stay
    // untouched unless the whole text is accepted.
    Bytes key(16, 0xEE);
    EXPECT_EQ(WQPROT_ParseRecordKey(c.text.data(), c.text.size(), key.data()), c.result);
    EXPECT_EQ(key, SUCCEEDED(c.result) ? expected : Bytes(16, 0xEE));
  }
  Bytes key(16);
  EXPECT_EQ(WQPROT_ParseRecordKey(nullptr, 32, key.data()), E_INVALIDARG);
}

// ---------------------------------------------------------------------------
// The key file. The checks run as a second copy of this program inside the
// sandbox, where the test's folder is /etc/korvo; outside it they are
// skipped.

bool InSandbox() { return getenv("VYR_TLV_SANDBOX") != nullptr; }

// readlink does not terminate the text, so the string is built from the returned length. A failure
// gives an empty path.
std::string SelfPath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// One sandbox for every case (starting one is slow): a script runs each
// SettingInSandbox test in turn, first putting that case's key file (or
// none) into the folder that is /etc/korvo inside, and keeps each output.
struct SandboxCase {
  std::string test;
  std::string keyFile;  // contents; empty for no file
};

// Writes one shell script for all cases, runs it once in the sandbox and then reads each case's
// output and exit code from the temporary folder. Each case starts the program anew, so no key
// state held in memory passes from one to the next.
void RunCasesInSandbox(const std::vector<SandboxCase>& cases, const std::vector<std::string>& env) {
  vyrtest::TempDir dir;
  const std::string etc = dir / "etc";
  ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
  std::string script = "set -u\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    // Removes the previous case's key first, so that a case without a file really finds none.
    script += "rm -f '" + etc + "/record-protection.key'\n";
    if (!cases[i].keyFile.empty()) {
      // Key files wait outside the etc folder under their case number, because all cases share the
      // one file name inside it.
      vyrtest::WriteFile(dir / ("key." + n), cases[i].keyFile, 0644);
      script += "cp '" + (dir / ("key." + n)) + "' '" + etc + "/record-protection.key'\n";
    }
    // The exit code goes into its own file and the script carries on after a failed case. The
    // script's own status therefore does not tell whether the tests passed.
    script += "'" + SelfPath() + "' --gtest_filter=SettingInSandbox." + cases[i].test + " >'" +
              (dir / ("out." + n)) + "' 2>&1\necho $? >'" + (dir / ("rc." + n)) + "'\n";
  }
  vyrtest::WriteFile(dir / "runner.sh", script, 0755);
  std::vector<std::string> fullEnv = env;
  // Makes InSandbox true in the started copies, which would otherwise skip their tests.
  fullEnv.push_back("VYR_TLV_SANDBOX=1");
  const vyrtest::ProcessResult r = vyrtest::RunSandboxed(etc, "", "", {"/bin/sh", dir / "runner.sh"}, "", fullEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].test);
    const std::string n = std::to_string(i);
    const std::string out = vyrtest::ReadFile(dir / ("out." + n));
    EXPECT_EQ(vyrtest::ReadFile(dir / ("rc." + n)), "0\n") << out;
    // An exit code of 0 is not enough, since gtest also returns it when the filter matches nothing
    // or the test is skipped. One passed test and no skipped one must be reported.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
  }
}

TEST(RecordKeySetting, KeyFileIsReadWhereverRecordsAreProtected) {
  vyrtest::TempDir dir;
  // Seeding with the process id gives a different key from run to run, so the sandboxed copy has
  // to take it from the key file to match.
  std::mt19937 rng(static_cast<uint32_t>(getpid()));
  const Bytes key = RandomBytes(rng, 16);
  // The peer: the model enciphers the example record behind its IV.
  const Bytes iv = RandomBytes(rng, 16);
  // The file is the 16-byte IV followed by the 24 enciphered bytes, 40 in all; KeyFromFile splits
  // it at the same place.
  Bytes stored = iv;
  const Bytes body = ModelCrypt(true, key, iv, kRecord);
  stored.insert(stored.end(), body.begin(), body.end());
  vyrtest::WriteFile(dir / "peer.bin", std::string(stored.begin(), stored.end()));
  RunCasesInSandbox(
      {
          {"NoKeyFile", ""},
          {"MalformedKeyFile", "00112233445566778899aabbccddeeff00112233\n"},
          {"KeyFromFile", Hex(key) + "\n"},
      },
      {"VYR_TLV_KEY=" + Hex(key), "VYR_TLV_PEER=" + (dir / "peer.bin")});
}

class SettingInSandbox : public Protection {
 protected:
  // Outside the sandbox the results would depend on the machine's own /etc/korvo. Skipping in
  // SetUp keeps the test body from running.
  void SetUp() override {
    if (!InSandbox()) {
      GTEST_SKIP() << "runs inside the sandbox only";
    }
    Protection::SetUp();
  }
};

TEST_F(SettingInSandbox, KeyFromFile) {
  const Bytes key = FromHex(getenv("VYR_TLV_KEY"));
  uint8_t read[16] = {};
  ASSERT_EQ(WQPROT_ReadRecordKey(read), S_OK);
  EXPECT_EQ(Bytes(read, read + 16), key);

  // The peer's record, deciphered with the key of the setting.
  const std::string stored = vyrtest::ReadFile(getenv("VYR_TLV_PEER"));
  // Guards the split below: with a short or missing file the iterators would run past the end.
  ASSERT_EQ(stored.size(), 16 + kRecord.size());
  Bytes iv(stored.begin(), stored.begin() + 16);
  Bytes body(stored.begin() + 16, stored.end());
  ASSERT_EQ(WQPROT_DecryptInPlace(iv.data(), 16, body.data(), Len(body)), S_OK);
  EXPECT_EQ(body, kRecord);
  ExpectExampleRecord(body);

  // Our own protected records: a fresh IV each time, the model agrees.
  Bytes plain(20);
  // The bytes run from 1 to 248 without wrapping, so all 20 differ and a misplaced one would show.
  for (size_t i = 0; i < plain.size(); ++i) {
    plain[i] = static_cast<uint8_t>(i * 13 + 1);
  }
  Bytes first = plain;
  Bytes second = plain;
  uint8_t iv1[16] = {};
  uint8_t iv2[16] = {};
  ASSERT_EQ(WQPROT_EncryptInPlace(iv1, 16, first.data(), Len(first)), S_OK);
  ASSERT_EQ(WQPROT_EncryptInPlace(iv2, 16, second.data(), Len(second)), S_OK);
  EXPECT_NE(Bytes(iv1, iv1 + 16), Bytes(iv2, iv2 + 16));
  // Key and plaintext are the same in both calls, so the ciphertexts can differ only through the
  // IV.
  EXPECT_NE(first, second);
  EXPECT_EQ(first, ModelCrypt(true, key, Bytes(iv1, iv1 + 16), plain));
  ASSERT_EQ(WQPROT_DecryptInPlace(iv1, 16, first.data(), Len(first)), S_OK);
  EXPECT_EQ(first, plain);
  Bytes third = plain;
  // Repeating the second call's IV must repeat its bytes: EncryptInPlace gives the same result as
  // EncryptWithIV with an IV it drew itself.
  ASSERT_EQ(WQPROT_EncryptWithIV(iv2, 16, third.data(), Len(third)), S_OK);
  EXPECT_EQ(third, second);
}

TEST_F(SettingInSandbox, NoKeyFile) {
  uint8_t key[16] = {};
  EXPECT_EQ(WQPROT_ReadRecordKey(key), E_FILE_NOT_FOUND);
  const Bytes iv(16, 2);
  Bytes data(20, 3);
  uint8_t ivBuffer[16] = {};
  EXPECT_EQ(WQPROT_DecryptInPlace(iv.data(), 16, data.data(), 20), E_FILE_NOT_FOUND);
  EXPECT_EQ(WQPROT_EncryptWithIV(iv.data(), 16, data.data(), 20), E_FILE_NOT_FOUND);
  EXPECT_EQ(WQPROT_EncryptInPlace(ivBuffer, 16, data.data(), 20), E_FILE_NOT_FOUND);
  // The missing key is noticed before the data is changed, so a caller still has its plaintext
  // after the error.
  EXPECT_EQ(data, Bytes(20, 3));
  // Nothing to decipher needs no key.
  EXPECT_EQ(WQPROT_DecryptInPlace(iv.data(), 16, data.data(), 0), S_OK);

  // A program's own key stands in for the missing setting until cleared;
  // the model agrees with what it enciphers.
  const Bytes own = FromHex("000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(WQPROT_SetRecordKeyOverride(own.data(), 15), E_INVALIDARG);
  ASSERT_EQ(WQPROT_SetRecordKeyOverride(own.data(), 16), S_OK);
  Bytes enciphered = data;
  EXPECT_EQ(WQPROT_EncryptWithIV(iv.data(), 16, enciphered.data(), 20), S_OK);
  EXPECT_EQ(enciphered, ModelCrypt(true, own, iv, data));
  EXPECT_EQ(WQPROT_DecryptInPlace(iv.data(), 16, enciphered.data(), 20), S_OK);
  EXPECT_EQ(enciphered, data);
  // The override is used by the encrypting and decrypting calls, while WQPROT_ReadRecordKey still
  // reports on the file alone.
  EXPECT_EQ(WQPROT_ReadRecordKey(key), E_FILE_NOT_FOUND) << "the setting itself is not changed";
  // A null key with length 0 clears the override, after which the missing file counts again.
  ASSERT_EQ(WQPROT_SetRecordKeyOverride(nullptr, 0), S_OK);
  EXPECT_EQ(WQPROT_DecryptInPlace(iv.data(), 16, enciphered.data(), 20), E_FILE_NOT_FOUND);
}

// A damaged file has its own code and is not treated like a missing one, and neither the key
// buffer nor the data is written.
TEST_F(SettingInSandbox, MalformedKeyFile) {
  uint8_t key[16] = {};
  EXPECT_EQ(WQPROT_ReadRecordKey(key), E_WQ_CRYPTO_KEY_INVALID);
  EXPECT_EQ(Bytes(key, key + 16), Bytes(16, 0));
  const Bytes iv(16, 2);
  Bytes data(20, 3);
  EXPECT_EQ(WQPROT_DecryptInPlace(iv.data(), 16, data.data(), 20), E_WQ_CRYPTO_KEY_INVALID);
  EXPECT_EQ(data, Bytes(20, 3));
}

}  // namespace

}  // namespace tlv_protect_test
