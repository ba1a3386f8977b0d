// The committed openssl corpus of the pki tests (tests/data, made by
// make_corpus.sh) and what openssl read from it (expected.txt).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/wqtypes.h"

namespace pkitest {

using Bytes = std::vector<unsigned char>;

// A file of the corpus; fails the test when it is missing.
Bytes File(const std::string& name);
std::string Path(const std::string& name);

// The values openssl gave for a corpus entry and key, in file order.
std::vector<std::string> Expected(const std::string& entry, const std::string& key);
// The only value; fails the test when there is not exactly one.
std::string Expect(const std::string& entry, const std::string& key);
bool HasExpected(const std::string& entry, const std::string& key);
// Every certificate entry of the corpus (those with a version line).
std::vector<std::string> CertificateEntries();

// Counted buffers for the objects under test, freed on destruction.
class Blob {
 public:
  Blob() = default;
  explicit Blob(const Bytes& bytes);
  ~Blob();
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
  WQBstr* Var() { return &b_; }
  WQBstr Get() const { return b_; }
  void Reset();

 private:
  WQBstr b_ = nullptr;
};

Bytes ToBytes(WQBstr blob);
std::string Hex(const Bytes& bytes);
std::string Hex(WQBstr blob);
Bytes FromHex(const std::string& hex);
std::string Narrow(const wchar_t* text);
// "YYYY-MM-DD HH:MM:SSZ" as 100-ns units since 1601.
WQFileTime FileTimeOf(const std::string& iso);

}  // namespace pkitest
