// Blob and file detection over the whole openssl corpus, base64 forms made
// by openssl (PEM armour, openssl base64) and bytes that are none of them.
#include <gtest/gtest.h>

#include "foundation/wqstring.h"
#include "pki/pkiblob.h"
#include "support/pkicorpus.h"
#include "testenv.h"

namespace pki_blob_test {

using namespace pkitest;

namespace {

// Widens char by char without decoding UTF-8, so only ASCII text comes out right.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// What one detection gave. The starting values are ones no test expects, so a result that was not
// written shows up as a failure.
struct Detected {
  HRESULT hr = E_FAIL;
  uint32_t type = 99;
  Bytes decoded;
  bool decodedNull = true;
};

// Runs the detector on a copy of the bytes and takes over its output as plain values, so the tests
// have nothing to free.
Detected Detect(const Bytes& bytes) {
  Blob b(bytes);
  Detected d;
  // A pointer that is not null, so that null afterwards proves the detector wrote it. Without this
  // a forgotten output would pass for "nothing decoded".
  WQBstr decoded = reinterpret_cast<WQBstr>(1);
  d.hr = WQPKI_DetectPkiBlob(b.Get(), &d.type, &decoded);
  d.decodedNull = decoded == nullptr;
  if (!d.decodedNull) {
    d.decoded = ToBytes(decoded);
    WQBSTR_Free(decoded);
  }
  return d;
}

}  // namespace

// Every certificate in DER and PEM, every list and every key file.
TEST(PkiBlob, EveryCorpusFileIsDetected) {
  for (const std::string& n : CertificateEntries()) {
    SCOPED_TRACE(n);
    Detected der = Detect(File(n + ".der"));
    EXPECT_EQ(der.hr, S_OK);
    EXPECT_EQ(der.type, WQPKI_BLOB_CERT_DER);
    // For DER input the caller already holds the bytes, so no decoded copy is handed out; only
    // base64 input yields one.
    EXPECT_TRUE(der.decodedNull);
    Detected pem = Detect(File(n + ".pem"));
    EXPECT_EQ(pem.type, WQPKI_BLOB_CERT_BASE64);
    EXPECT_EQ(pem.decoded, File(n + ".der"));
  }
  struct Row {
    const char* file;
    uint32_t type;
    const char* decodedFile;  // the DER the base64 text holds
  };
  // A null decodedFile means that the detector must hand out null, which holds for DER and for
  // unknown content alike. Bare RSA keys count as unknown even though they are well-formed DER.
  const Row rows[] = {
      {"p7_three.der", WQPKI_BLOB_P7_DER, nullptr},
      {"p7_one.der", WQPKI_BLOB_P7_DER, nullptr},
      {"p7_empty.der", WQPKI_BLOB_P7_DER, nullptr},
      {"p7_three.pem", WQPKI_BLOB_P7_BASE64, "p7_three.der"},
      {"p12_3des.b64", WQPKI_BLOB_P12_BASE64, "p12_3des.p12"},
      {"rsa_pkcs1.der", WQPKI_BLOB_UNKNOWN, nullptr},
      {"rsa_pkcs8.der", WQPKI_BLOB_UNKNOWN, nullptr},
      {"expected.txt", WQPKI_BLOB_UNKNOWN, nullptr},
      {"make_corpus.sh", WQPKI_BLOB_UNKNOWN, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    Detected d = Detect(File(r.file));
    EXPECT_EQ(d.hr, S_OK);
    EXPECT_EQ(d.type, r.type);
    EXPECT_EQ(d.decodedNull, r.decodedFile == nullptr);
    if (r.decodedFile != nullptr) {
      EXPECT_EQ(d.decoded, File(r.decodedFile));
    }
  }
  // Detection does not depend on whether the PKCS #12 reader can open the file: the PBES2 and
  // SHA-256 MAC files that the reader refuses are still reported as PKCS #12.
  for (const char* p12 : {"p12_rc4_128", "p12_rc4_40", "p12_3des", "p12_2des", "p12_rc2_128",
                          "p12_rc2_40", "p12_nomac", "p12_plaincerts", "p12_pbes2",
                          "p12_pbes2_sha1mac", "p12_pbes2certs", "p12_sha256mac", "p12_nokeys", "p12_utf8pass"}) {
    SCOPED_TRACE(p12);
    EXPECT_EQ(Detect(File(std::string(p12) + ".p12")).type, WQPKI_BLOB_P12_DER);
  }
}

TEST(PkiBlob, BytesThatAreNothing) {
  // Base64 without armour still counts; text with too many characters
  // outside the alphabet does not; decoded bytes of no known type give 0.
  std::string bare;
  // Two groups of four characters, valid base64 for six bytes. The text passes as base64, and it
  // is the decoded content that matches no known type.
  for (const std::string& line : {std::string("MIIB"), std::string("AAAA")}) {
    bare += line + "\n";
  }
  const std::vector<Bytes> nothing = {
      Bytes{},
      Bytes{0x30, 0x03, 0x02, 0x01, 0x01},
      Bytes(4096, 0xA5),
      Bytes{'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!', '?', '?'},
      Bytes(bare.begin(), bare.end()),
      // Only blanks and control characters: no base64 byte, no key file.
      Bytes{0x00, 0x03, 0x00},
      Bytes{' ', '\n', '\t', '\r', '\n'},
  };
  for (const Bytes& b : nothing) {
    Detected d = Detect(b);
    EXPECT_EQ(d.hr, S_OK);
    EXPECT_EQ(d.type, WQPKI_BLOB_UNKNOWN);
    // Holds for the base64 row too: decoded bytes of unknown type are not handed out.
    EXPECT_TRUE(d.decodedNull);
  }
  // The PEM text with its armour lines removed is still found.
  std::string pem = vyrtest::ReadFile(Path("plain.pem"));
  std::string body;
  // Copies line by line and drops those that start with five dashes. A last line without a line
  // end makes find return npos; substr then takes the rest and at jumps to the size, which ends
  // the loop.
  for (size_t at = 0; at < pem.size();) {
    size_t end = pem.find('\n', at);
    std::string line = pem.substr(at, end - at);
    if (line.compare(0, 5, "-----") != 0) {
      body += line + "\n";
    }
    at = end == std::string::npos ? pem.size() : end + 1;
  }
  Detected d = Detect(Bytes(body.begin(), body.end()));
  EXPECT_EQ(d.type, WQPKI_BLOB_CERT_BASE64);
  EXPECT_EQ(d.decoded, File("plain.der"));

  uint32_t type = 0;
  // The type pointer is required, while the blob and the decoded output may be null; a null blob
  // is simply of unknown type.
  EXPECT_EQ(WQPKI_DetectPkiBlob(nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(WQPKI_DetectPkiBlob(nullptr, &type, nullptr), S_OK);
  EXPECT_EQ(type, WQPKI_BLOB_UNKNOWN);
}

// Base64 text may carry characters outside the alphabet, up to half as
// many as the bytes it decodes to; one more and it is not base64.
TEST(PkiBlob, Base64WithStrayCharactersUpToHalfTheDecodedBytes) {
  const std::string pem = vyrtest::ReadFile(Path("plain.pem"));
  const Bytes der = File("plain.der");
  // Integer division keeps both cases right for odd sizes: with 801 decoded bytes, 400 strays are
  // within half and 401 are beyond it.
  const size_t half = der.size() / 2;
  for (const size_t stray : {half, half + 1}) {
    SCOPED_TRACE(stray);
    const size_t end = pem.find("-----END");
    ASSERT_NE(end, std::string::npos);
    // The strays go in before the END line, inside the armour, followed by a line end so that END
    // still starts its own line. The line ends of the PEM text must not count as strays, or the
    // case with exactly half would already fail.
    const std::string text = pem.substr(0, end) + std::string(stray, '!') + "\n" + pem.substr(end);
    Detected d = Detect(Bytes(text.begin(), text.end()));
    EXPECT_EQ(d.hr, S_OK);
    if (stray == half) {
      EXPECT_EQ(d.type, WQPKI_BLOB_CERT_BASE64);
      EXPECT_EQ(d.decoded, der);
    } else {
      EXPECT_EQ(d.type, WQPKI_BLOB_UNKNOWN);
      EXPECT_TRUE(d.decodedNull);
    }
  }
}

TEST(PkiBlob, Files) {
  vyrtest::TempDir dir;
  struct Row {
    std::string content;
    uint32_t type;
    // Unlike the blob call, the file call also hands out content that needed no decoding: DER and
    // unknown files come back as they are, base64 files as the DER they hold.
    std::string handedOut;
  };
  std::string der = vyrtest::ReadFile(Path("plain.der"));
  std::string p12 = vyrtest::ReadFile(Path("p12_rc2_40.p12"));
  std::string b64 = vyrtest::ReadFile(Path("p12_3des.b64"));
  const Row rows[] = {
      {der, WQPKI_BLOB_CERT_DER, der},
      {vyrtest::ReadFile(Path("plain.pem")), WQPKI_BLOB_CERT_BASE64, der},
      {p12, WQPKI_BLOB_P12_DER, p12},
      {b64, WQPKI_BLOB_P12_BASE64, vyrtest::ReadFile(Path("p12_3des.p12"))},
      {"not a key file", WQPKI_BLOB_UNKNOWN, "not a key file"},
      {"", WQPKI_BLOB_UNKNOWN, ""},
  };
  int i = 0;
  for (const Row& r : rows) {
    std::string path = dir / ("file" + std::to_string(i++));
    vyrtest::WriteFile(path, r.content);
    uint32_t type = 99;
    // Not null at the start, so the empty file proves that the call sets null itself.
    WQBstr content = reinterpret_cast<WQBstr>(1);
    ASSERT_EQ(WQPKI_DetectPkiFile(Wide(path).c_str(), &type, &content), S_OK);
    EXPECT_EQ(type, r.type);
    Bytes got = ToBytes(content);
    EXPECT_EQ(std::string(got.begin(), got.end()), r.handedOut);
    EXPECT_EQ(content == nullptr, r.content.empty());
    WQBSTR_Free(content);
    // The content output is optional; the type must be the same without it.
    EXPECT_EQ(WQPKI_DetectPkiFile(Wide(path).c_str(), &type, nullptr), S_OK);
    EXPECT_EQ(type, r.type);
  }
  uint32_t type = 99;
  EXPECT_EQ(WQPKI_DetectPkiFile(Wide(dir / "missing").c_str(), &type, nullptr), E_FILE_NOT_FOUND);
  // A file that cannot be found leaves the type as the caller set it.
  EXPECT_EQ(type, 99u);
}

// A PEM file of several certificates reads as its first; the rest counts
// the certificates in the blocks after it, nothing else.
TEST(PkiBlob, CertificatesAfterTheFirstPemBlock) {
  vyrtest::TempDir dir;
  const std::string plain = vyrtest::ReadFile(Path("plain.pem"));
  const std::string ca = vyrtest::ReadFile(Path("ca.pem"));
  const std::string leaf = vyrtest::ReadFile(Path("ca_leaf.pem"));
  const std::string list = vyrtest::ReadFile(Path("p7_three.pem"));
  // Both arms of the conditional have to convert to std::string, hence the one-character string
  // instead of the bare char.
  const auto crlf = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      out += c == '\n' ? "\r\n" : std::string(1, c);
    }
    return out;
  };
  // Puts two blanks before the first line and after every line end, so the BEGIN and END lines are
  // indented too: "a\nb\n" becomes "  a\n  b\n  ".
  const auto indented = [](const std::string& text) {
    std::string out = "  ";
    for (char c : text) {
      out += c;
      out += c == '\n' ? "  " : "";
    }
    return out;
  };
  // A block with its BEGIN line and base64 text but no END line; it must not be counted.
  const std::string cut = ca.substr(0, ca.find("-----END"));
  // The rest leaves out the first certificate, so three blocks give 2. A list block in between
  // adds nothing, and when a list comes first the rest is 0 although a certificate follows.
  const struct {
    const char* what;
    std::string content;
    uint32_t type;
    uint32_t rest;
  } rows[] = {
      {"one certificate", plain, WQPKI_BLOB_CERT_BASE64, 0},
      {"three certificates", plain + ca + leaf, WQPKI_BLOB_CERT_BASE64, 2},
      {"three with CRLF", crlf(plain + ca + leaf), WQPKI_BLOB_CERT_BASE64, 2},
      {"indented blocks", plain + indented(ca), WQPKI_BLOB_CERT_BASE64, 1},
      {"words between", plain + "issued by the test CA\n" + ca, WQPKI_BLOB_CERT_BASE64, 1},
      {"a list block is no certificate", plain + list + ca, WQPKI_BLOB_CERT_BASE64, 1},
      {"an unclosed block", plain + leaf + cut, WQPKI_BLOB_CERT_BASE64, 1},
      {"no line end at the end", plain + ca.substr(0, ca.size() - 1), WQPKI_BLOB_CERT_BASE64, 1},
      {"a list first", list + plain, WQPKI_BLOB_P7_BASE64, 0},
      {"DER", vyrtest::ReadFile(Path("plain.der")), WQPKI_BLOB_CERT_DER, 0},
  };
  int i = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = dir / ("file" + std::to_string(i++));
    vyrtest::WriteFile(path, r.content);
    uint32_t type = 99;
    uint32_t rest = 99;
    WQBstr content = nullptr;
    ASSERT_EQ(WQPKI_DetectPkiFileWithRest(Wide(path).c_str(), &type, &content, &rest), S_OK);
    EXPECT_EQ(type, r.type);
    EXPECT_EQ(rest, r.rest);
    // Every row of this type starts with plain.pem, so one expected file serves them all. The
    // content of the list and DER rows is not compared here.
    if (r.type == WQPKI_BLOB_CERT_BASE64) {
      // What is read is the first certificate alone.
      EXPECT_EQ(ToBytes(content), File("plain.der"));
    }
    WQBSTR_Free(content);
  }
  EXPECT_EQ(WQPKI_CountPemCertificatesAfterFirst(nullptr), 0u);
  uint32_t type = 99, rest = 99;
  EXPECT_EQ(WQPKI_DetectPkiFileWithRest(Wide(dir / "missing").c_str(), &type, nullptr, &rest), E_FILE_NOT_FOUND);
  // On failure the rest is set to 0 and does not keep the caller's 99, unlike the type in the
  // plain file call.
  EXPECT_EQ(rest, 0u);
}

// The comparison answers like memcmp, with 0 for equal. One extra zero byte at the end of either
// side is ignored, but two are not, nor is any other extra byte. Empty against a single zero
// counts as different, so the allowance needs some content before the zero.
TEST(PkiBlob, EqualBytesWithOneTrailingZero) {
  struct Row {
    Bytes a, b;
    int expected;
  };
  const Bytes abc = {'a', 'b', 'c'};
  const Row rows[] = {
      {abc, abc, 0},
      {abc, {'a', 'b', 'c', 0}, 0},
      {{'a', 'b', 'c', 0}, abc, 0},
      {abc, {'a', 'b', 'c', 0, 0}, 1},
      {abc, {'a', 'b', 'd'}, 1},
      {abc, {'a', 'b', 'c', 1}, 1},
      {{}, {0}, 1},
      {{}, {}, 0},
  };
  for (const Row& r : rows) {
    Blob a(r.a), b(r.b);
    EXPECT_EQ(WQPKI_BlobEqualsBytes(a.Get(), b.Get()), r.expected) << Hex(r.a) << " " << Hex(r.b);
  }
  // Two null blobs are equal.
  EXPECT_EQ(WQPKI_BlobEqualsBytes(nullptr, nullptr), 0);
}

}  // namespace pki_blob_test
