// Helpers of the access tests that work on real keys and files: owned
// counted strings, file bytes and the certificates under tests/data/certs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/wqstring.h"
#include "testenv.h"

namespace acctest {

using Bytes = std::vector<uint8_t>;

inline Bytes Vec(const WQBstr b) {
  const auto* p = reinterpret_cast<const uint8_t*>(b);
  return b == nullptr ? Bytes() : Bytes(p, p + WQBSTR_ByteLen(b));
}

class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const std::wstring& s) : b_(WQBSTR_Alloc(s.c_str())) {}
  explicit Bstr(const Bytes& b) : b_(WQBSTR_AllocBytes(b.data(), static_cast<uint32_t>(b.size()))) {}
  ~Bstr() { WQBSTR_Free(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  WQBstr get() const { return b_; }
  WQBstr* put() {
    WQBSTR_Free(b_);
    b_ = nullptr;
    return &b_;
  }

 private:
  WQBstr b_ = nullptr;
};

inline Bytes ReadBytes(const std::string& path) {
  const std::string s = vyrtest::ReadFile(path);
  return Bytes(s.begin(), s.end());
}

inline std::string CertPath(const std::string& name) { return vyrtest::SourceDir() + "/access/tests/data/certs/" + name; }

}  // namespace acctest
