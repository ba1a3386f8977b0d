/*
 * Serves the committed corpus to the tests: expected.txt is parsed once into a table keyed by
 * entry and key, and the value lookups read that table, while raw files come straight from disk.
 * The remaining helpers convert between bytes, counted buffers, hex text, wide text and dates. An
 * empty file or a value count other than one is reported as a non-fatal failure, so the caller
 * goes on with what is returned.
 */
#include "support/pkicorpus.h"

#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "foundation/wqconv.h"
#include "foundation/wqstring.h"
#include "testenv.h"

namespace pkitest {
namespace {

using Table = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;

struct Loaded {
  Table values;
  std::vector<std::string> certificates;
};

const Loaded& Load() {
  static const Loaded loaded = [] {
    Loaded l;
    std::ifstream in(Path("expected.txt"));
    std::string line;
    while (std::getline(in, line)) {
      // Only the first two tabs split the line, so a value may hold tabs itself; a line with fewer
      // than two is skipped.
      size_t a = line.find('\t');
      size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
      if (b == std::string::npos) {
        continue;
      }
      std::string entry = line.substr(0, a);
      std::string key = line.substr(a + 1, b - a - 1);
      l.values[{entry, key}].push_back(line.substr(b + 1));
      if (key == "version") {
        l.certificates.push_back(entry);
      }
    }
    return l;
  }();
  // Stands outside the initialiser, so each test that looks something up fails, not just the first
  // one.
  EXPECT_FALSE(loaded.values.empty()) << "expected.txt not read";
  return loaded;
}

}  // namespace

std::string Path(const std::string& name) {
  return vyrtest::SourceDir() + "/pki/tests/data/" + name;
}

Bytes File(const std::string& name) {
  std::string data = vyrtest::ReadFile(Path(name));
  EXPECT_FALSE(data.empty()) << "missing corpus file " << name;
  return Bytes(data.begin(), data.end());
}

std::vector<std::string> Expected(const std::string& entry, const std::string& key) {
  auto it = Load().values.find({entry, key});
  return it == Load().values.end() ? std::vector<std::string>{} : it->second;
}

std::string Expect(const std::string& entry, const std::string& key) {
  std::vector<std::string> v = Expected(entry, key);
  EXPECT_EQ(v.size(), 1u) << entry << " " << key;
  return v.empty() ? std::string() : v[0];
}

bool HasExpected(const std::string& entry, const std::string& key) {
  return !Expected(entry, key).empty();
}

std::vector<std::string> CertificateEntries() { return Load().certificates; }

Blob::Blob(const Bytes& bytes)
    : b_(WQBSTR_AllocBytes(bytes.data(), static_cast<uint32_t>(bytes.size()))) {}

Blob::~Blob() { Reset(); }

void Blob::Reset() {
  WQBSTR_Free(b_);
  b_ = nullptr;
}

Bytes ToBytes(WQBstr blob) {
  auto* p = reinterpret_cast<const unsigned char*>(blob);
  return Bytes(p, p + WQBSTR_ByteLen(blob));
}

std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

std::string Hex(WQBstr blob) { return Hex(ToBytes(blob)); }

Bytes FromHex(const std::string& hex) {
  Bytes out;
  // An odd last digit is dropped: ABC gives the single byte 0xAB. A pair such as zz makes stoul
  // throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string Narrow(const wchar_t* text) {
  if (text == nullptr) {
    return {};
  }
  uint8_t* utf8 = nullptr;
  uint32_t n = 0;
  if (FAILED(WQUNI_WcsToUtf8(text, static_cast<uint32_t>(wcslen(text)), &utf8, &n))) {
    return "<not UTF-8>";
  }
  std::string s(reinterpret_cast<char*>(utf8), n);
  WQUNI_Free(utf8);
  return s;
}

WQFileTime FileTimeOf(const std::string& iso) {
  std::tm tm{};
  // strptime stops at the end of the format, so a trailing Z is left unread; timegm then takes the
  // fields as UTC.
  EXPECT_NE(strptime(iso.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << iso;
  int64_t seconds = timegm(&tm);
  // 11644473600 is the number of seconds from 1601 to 1970, so 1970-01-01 00:00:00 gives
  // 116444736000000000.
  return static_cast<WQFileTime>((seconds + 11644473600LL) * 10000000LL);
}

}  // namespace pkitest
