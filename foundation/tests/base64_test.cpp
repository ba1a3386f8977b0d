// Base64: encoder, streaming decoder with its error count, PEM reader and the
// counted-string forms; checked against Python's base64 module.
#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/wqguid.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "testenv.h"

namespace base64_test {

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string Hex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string Encode(const Bytes& b, int alphabet) {
  std::string out(WQB64_EncodedLength(b.size()) + 4, '#');
  size_t n = WQB64_EncodeEx(b.data(), b.size(), alphabet, out.data());
  EXPECT_EQ(n, WQB64_EncodedLength(b.size()));
  EXPECT_EQ(out.substr(n), "####") << "wrote past its length";
  return out.substr(0, n);
}

struct Decoded {
  Bytes bytes;
  uint32_t errors;
};

// Decodes into a buffer of exactly the documented size, surrounded by guard
// bytes, so the sanitizer build catches any write past it.
Decoded Decode(const std::string& text, size_t (*fn)(const char*, size_t, uint8_t*, uint32_t*)) {
  std::vector<uint8_t> out(WQB64_DecodedCapacity(text.size()));
  std::vector<char> copy(text.begin(), text.end());
  uint32_t errors = 12345;
  size_t n = fn(copy.data(), copy.size(), out.data(), &errors);
  EXPECT_LE(n, out.size());
  return {Bytes(out.begin(), out.begin() + static_cast<long>(n)), errors};
}

TEST(Base64Encode, SmallInputs) {
  struct Case {
    Bytes in;
    int alphabet;
    const char* out;
  } cases[] = {
      {B(""), eWQB64_Standard, ""},
      {B("a"), eWQB64_Standard, "YQ=="},
      {B("ab"), eWQB64_Standard, "YWI="},
      {B("abc"), eWQB64_Standard, "YWJj"},
      {B("abcd"), eWQB64_Standard, "YWJjZA=="},
      {{0xFB, 0xFF}, eWQB64_Url, "-_8="},
      {{0xFB, 0xFF}, eWQB64_Standard, "+/8="},
      {{0x00, 0x00, 0x00}, eWQB64_Standard, "AAAA"},
      {{0xFF, 0xFF, 0xFF}, eWQB64_Url, "____"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.in, c.alphabet), c.out);
  }
  char out[8];
  EXPECT_EQ(WQB64_Encode(reinterpret_cast<const uint8_t*>("abc"), 3, out), 4u);
  EXPECT_EQ(std::string(out, 4), "YWJj");
  EXPECT_EQ(WQB64_EncodeUrl(reinterpret_cast<const uint8_t*>("\xFB\xFF"), 2, out), 4u);
  EXPECT_EQ(std::string(out, 4), "-_8=");
}

TEST(Base64Decode, BytesAndErrorCounts) {
  struct Case {
    const char* text;
    bool url;
    const char* hex;
    uint32_t errors;
  } cases[] = {
      {"", false, "", 0},
      {"YWJj", false, "616263", 0},
      {"YWI=", false, "6162", 0},
      {"YQ==", false, "61", 0},
      {"YWI", false, "6162", 1},        // padding missing
      {"YQ", false, "61", 1},
      {"YQ=", false, "61", 1},          // second '=' missing
      {"Y", false, "60", 1},            // a lone character still gives a byte
      {"Y W J j", false, "616263", 3},  // blanks are skipped but counted
      {"YWJj\nYWJj", false, "616263616263", 1},
      {"YQ==YQ==", false, "6161", 0},
      {"=YWJj", false, "616263", 1},    // '=' where a group starts
      {"Y=WJj", false, "616263", 1},    // '=' as a second character
      {"YW=I", false, "6162", 2},       // not the second '=': third character again
      {"YW=*I", false, "6162", 3},      // a stranger there counts twice
      {"-_8=", true, "fbff", 0},
      {"-_8=", false, "f0", 4},         // URL digits are strangers to the standard table
      {"+/8=", true, "f0", 4},
      {"+/8=", false, "fbff", 0},
      {"\xC3\xA9YWJj", false, "616263", 2},
  };
  for (const Case& c : cases) {
    Decoded d = Decode(c.text, c.url ? WQB64_DecodeUrl : WQB64_Decode);
    EXPECT_EQ(Hex(d.bytes), c.hex) << c.text;
    EXPECT_EQ(d.errors, c.errors) << c.text;
  }
  // The error count is optional.
  uint8_t out[3];
  EXPECT_EQ(WQB64_Decode("YWJj", 4, out, nullptr), 3u);
}

TEST(Base64Decode, PiecesGiveTheSameResultAsTheWhole) {
  const std::string text = "TWFu IGlz\nIGRpc3Rpbmd1aXNoZWQ=x=YQ";
  Decoded whole = Decode(text, WQB64_Decode);
  for (size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
    for (size_t cut2 = cut1; cut2 <= text.size(); cut2 += 3) {
      WQB64Decoder d;
      WQB64_DecoderInit(&d);
      Bytes out(text.size() + 8);
      size_t n = WQB64_DecodeStep(&d, text.data(), cut1, out.data());
      n += WQB64_DecodeStep(&d, text.data() + cut1, cut2 - cut1, out.data() + n);
      n += WQB64_DecodeStep(&d, text.data() + cut2, text.size() - cut2, out.data() + n);
      n += WQB64_DecoderFinish(&d, out.data() + n);
      out.resize(n);
      ASSERT_EQ(Hex(out), Hex(whole.bytes)) << cut1 << " " << cut2;
      ASSERT_EQ(WQB64_DecoderErrors(&d), whole.errors);
    }
  }
}

TEST(Base64Decode, FinishFlushesAndResets) {
  WQB64Decoder d;
  WQB64_DecoderInit(&d);
  uint8_t out[8];
  EXPECT_EQ(WQB64_DecodeStep(&d, "YWJ", 3, out), 0u);
  EXPECT_EQ(WQB64_DecoderFinish(&d, out), 2u);
  EXPECT_EQ(WQB64_DecoderErrors(&d), 1u);
  EXPECT_EQ(WQB64_DecoderFinish(&d, out), 0u);  // nothing pending any more
  EXPECT_EQ(WQB64_DecoderErrors(&d), 1u);
  EXPECT_EQ(WQB64_DecodeStepUrl(&d, "-_8=", 4, out), 2u);
  EXPECT_EQ(out[0], 0xFB);
  EXPECT_EQ(out[1], 0xFF);
}

struct PemCase {
  const char* name;
  std::string text;
  std::string bytes;
  uint32_t errors;
};

TEST(Base64Pem, ArmourAndPlainLines) {
  const PemCase cases[] = {
      {"armour", "-----BEGIN CERTIFICATE-----\nYWJj\nZGVm\n-----END CERTIFICATE-----\n", "abcdef", 0},
      {"armour ends the body", "-----BEGIN X-----\nYWJj\n-----END X-----\nZGVm\n", "abc", 0},
      {"crlf and blanks", "  -----BEGIN X-----\r\n\tYWJj  \r\n ZGVm\r\n-----END X-----\r\n", "abcdef", 0},
      {"begin in any case", "-----begin x-----\nYWJj\n-----end x-----\nZGVm", "abc", 0},
      {"dash lines before begin", "--comment\n-----BEGIN X-----\nYWJj\n-----END X-----\nZGVm", "abc", 0},
      {"plain lines", "YWJj\nZGVm\n", "abcdef", 0},
      {"plain lines skip dashes", "YWJj\n-----BEGIN X-----\nZGVm\n-----END X-----\nZ2hp", "abcdefghi", 0},
      {"empty first line means plain", "\n-----BEGIN X-----\nYWJj\n-----END X-----\nZGVm", "abcdef", 0},
      {"only dash lines", "-----\n-- --\n", "", 0},
      {"empty", "", "", 0},
      {"last line without line feed", "YWJj\nZGU", "abcde", 1},
      {"blank inside a line", "-----BEGIN X-----\nYW Jj\n-----END X-----", "abc", 1},
      {"junk inside the armour is counted", "-----BEGIN X-----\nYW:Jj\n-----END X-----", "abc", 1},
  };
  for (const PemCase& c : cases) {
    Decoded d = Decode(c.text, WQB64_DecodePem);
    EXPECT_EQ(Hex(d.bytes), Hex(B(c.bytes))) << c.name;
    EXPECT_EQ(d.errors, c.errors) << c.name;
  }
  // In the URL alphabet a data line may begin with '-'; only the five dashes
  // of a boundary mark armour there.
  const PemCase urlCases[] = {
      {"url armour", "-----BEGIN X-----\n-_8=\n-----END X-----\nYWJj", "\xfb\xff", 0},
      {"url plain", "-_8=\n--8=\n", "\xfb\xff\xfb\xef", 0},
      {"url dash lines", "-----x\n-_8=\n----- y\nYWJj", "\xfb\xff" "abc", 0},
  };
  for (const PemCase& c : urlCases) {
    Decoded d = Decode(c.text, WQB64_DecodePemUrl);
    EXPECT_EQ(Hex(d.bytes), Hex(B(c.bytes))) << c.name;
    EXPECT_EQ(d.errors, c.errors) << c.name;
  }
}

// Python's base64 module as the peer: random inputs of every small length and
// a few large ones, encoded by both sides in both alphabets, its texts (with
// and without padding, and as 76-character PEM lines) decoded by ours.
TEST(Base64Peer, AgreesWithPythonBase64) {
  std::mt19937 rng(20240611);
  std::vector<Bytes> inputs;
  for (size_t len = 0; len < 70; ++len) {
    Bytes b(len);
    for (uint8_t& c : b) {
      c = static_cast<uint8_t>(rng());
    }
    inputs.push_back(b);
  }
  for (size_t len : {1000u, 4095u, 65536u}) {
    Bytes b(len);
    for (uint8_t& c : b) {
      c = static_cast<uint8_t>(rng());
    }
    inputs.push_back(b);
  }
  std::string input;
  for (const Bytes& b : inputs) {
    input += (b.empty() ? "-" : Hex(b)) + "\n";
  }
  const char* script =
      "import sys, base64\n"
      "for line in sys.stdin:\n"
      "    line = line.strip()\n"
      "    b = b'' if line == '-' else bytes.fromhex(line)\n"
      "    pem = base64.encodebytes(b).decode().replace('\\n', '|')\n"
      "    print(base64.b64encode(b).decode() or '-', base64.urlsafe_b64encode(b).decode() or '-',\n"
      "          pem or '-')\n";
  vyrtest::ProcessResult r = vyrtest::RunProcess({"/usr/bin/python3", "-c", script}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  for (const Bytes& b : inputs) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream fields(line);
    std::string standard, url, pem;
    fields >> standard >> url >> pem;
    for (std::string* s : {&standard, &url, &pem}) {
      if (*s == "-") {
        s->clear();
      }
    }
    for (char& c : pem) {
      if (c == '|') {
        c = '\n';
      }
    }
    EXPECT_EQ(Encode(b, eWQB64_Standard), standard);
    EXPECT_EQ(Encode(b, eWQB64_Url), url);

    Decoded d = Decode(standard, WQB64_Decode);
    EXPECT_EQ(Hex(d.bytes), Hex(b));
    EXPECT_EQ(d.errors, 0u);
    d = Decode(url, WQB64_DecodeUrl);
    EXPECT_EQ(Hex(d.bytes), Hex(b));
    EXPECT_EQ(d.errors, 0u);

    std::string unpadded = standard.substr(0, standard.find('='));
    d = Decode(unpadded, WQB64_Decode);
    EXPECT_EQ(Hex(d.bytes), Hex(b));
    EXPECT_EQ(d.errors, unpadded.size() == standard.size() ? 0u : 1u);

    std::string armoured = "-----BEGIN DATA-----\r\n" + pem + "-----END DATA-----\r\n";
    d = Decode(armoured, WQB64_DecodePem);
    EXPECT_EQ(Hex(d.bytes), Hex(b)) << b.size();
    EXPECT_EQ(d.errors, 0u);
    d = Decode(pem, WQB64_DecodePem);
    EXPECT_EQ(Hex(d.bytes), Hex(b));
    EXPECT_EQ(d.errors, 0u);
    // Line feeds fed to the plain decoder are strangers.
    d = Decode(pem, WQB64_Decode);
    EXPECT_EQ(Hex(d.bytes), Hex(b));
    EXPECT_EQ(d.errors, static_cast<uint32_t>(std::count(pem.begin(), pem.end(), '\n')));
  }
}

TEST(Base64Bstr, EncodeAndDecodeCountedStrings) {
  std::mt19937 rng(7);
  for (uint32_t len = 1; len < 40; ++len) {
    Bytes b(len);
    for (uint8_t& c : b) {
      c = static_cast<uint8_t>(rng());
    }
    WQBstr bytes = WQBSTR_AllocBytes(b.data(), len);
    ASSERT_NE(bytes, nullptr);
    WQBstr text = nullptr;
    ASSERT_EQ(WQB64_EncodeBstr(bytes, &text), S_OK);
    std::string expected = Encode(b, eWQB64_Standard);
    EXPECT_EQ(WQBSTR_Len(text), expected.size());
    EXPECT_EQ(std::wstring(text), std::wstring(expected.begin(), expected.end()));
    WQBstr back = nullptr;
    ASSERT_EQ(WQB64_DecodeToBstr(text, &back), S_OK);
    ASSERT_EQ(WQBSTR_ByteLen(back), len);
    EXPECT_EQ(memcmp(back, b.data(), len), 0);
    WQBSTR_Free(bytes);
    WQBSTR_Free(text);
    WQBSTR_Free(back);
  }
  WQBstr empty = nullptr;
  ASSERT_EQ(WQB64_EncodeBstr(nullptr, &empty), S_OK);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(WQBSTR_ByteLen(empty), 0u);
  EXPECT_EQ(empty[0], L'\0');
  WQBSTR_Free(empty);
  EXPECT_EQ(WQB64_EncodeBstr(nullptr, nullptr), E_INVALIDARG);
}

TEST(Base64Bstr, DecodeRefusesFaultyTexts) {
  struct Case {
    const wchar_t* text;
    HRESULT hr;
  } cases[] = {
      {L"YWI", E_INVALID_DATA},       // padding missing
      {L"", E_INVALID_DATA},          // no byte
      {L"====", E_INVALID_DATA},
      {L"YW I=", E_INVALID_DATA},     // a blank counts
      {nullptr, E_INVALIDARG},
      // Not representable in the test's C locale: the conversion's own code.
      {L"YW\u00e9I=", static_cast<HRESULT>(0x80610054u)},
  };
  for (const Case& c : cases) {
    WQBstr out = reinterpret_cast<WQBstr>(0x1);
    EXPECT_EQ(WQB64_DecodeToBstr(c.text, &out), c.hr) << (c.text ? c.text : L"(null)");
    EXPECT_EQ(out, reinterpret_cast<WQBstr>(0x1)) << "out must stay unset";
  }
  WQBstr ok = nullptr;
  ASSERT_EQ(WQB64_DecodeToBstr(L"YWI=", &ok), S_OK);
  EXPECT_EQ(WQBSTR_ByteLen(ok), 2u);
  EXPECT_EQ(memcmp(ok, "ab", 2), 0);
  WQBSTR_Free(ok);
}

}  // namespace

}  // namespace base64_test
