// Helpers for the cipher and mode tests: the CPU paths as a test parameter,
// key objects that free themselves, and OpenSSL's ciphers as an oracle.
#pragma once

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cipher/cpu.h"
#include "crypto_test_util.h"
#include "cryptocore/cipher.h"
#include "cryptocore/modes.h"

namespace cctest {

// Every path this CPU can run, portable first.
inline std::vector<wqcc::CpuPath> CpuPaths() {
  std::vector<wqcc::CpuPath> paths;
  for (int p = 0; p <= static_cast<int>(wqcc::BestCpuPath()); ++p) {
    paths.push_back(static_cast<wqcc::CpuPath>(p));
  }
  return paths;
}

inline std::string CpuPathName(const testing::TestParamInfo<wqcc::CpuPath>& info) {
  switch (info.param) {
    case wqcc::CpuPath::kPortable:
      return "Portable";
    case wqcc::CpuPath::kAesNi:
      return "AesNi";
    case wqcc::CpuPath::kVaes:
      return "Vaes";
  }
  return "Unknown";
}

class CpuPathTest : public testing::TestWithParam<wqcc::CpuPath> {
 protected:
  void SetUp() override { ASSERT_TRUE(wqcc::SetCpuPathForTesting(GetParam())); }
  void TearDown() override { wqcc::SetCpuPathForTesting(wqcc::BestCpuPath()); }
};

#define CCTEST_CPU_PATHS(Suite) \
  INSTANTIATE_TEST_SUITE_P(Paths, Suite, testing::ValuesIn(cctest::CpuPaths()), cctest::CpuPathName)

// A key object of a cipher descriptor, freed with it.
class CipherKey {
 public:
  CipherKey(const WQCC_CipherDesc* desc, const Bytes& key, const void* parameter = nullptr) : desc_(desc) {
    status_ = desc->keyDesc->create(nullptr, parameter, key.data(), static_cast<uint32_t>(key.size()), &obj_);
    EXPECT_EQ(status_, WQCC_OK) << "key of " << key.size() << " bytes";
  }
  ~CipherKey() { desc_->keyDesc->free(nullptr, obj_); }
  CipherKey(const CipherKey&) = delete;
  CipherKey& operator=(const CipherKey&) = delete;
  void* get() const { return obj_; }
  bool ok() const { return status_ == WQCC_OK; }

 private:
  const WQCC_CipherDesc* desc_;
  void* obj_ = nullptr;
  WQCC_Status status_ = WQCC_ARG;
};

// OpenSSL's default and legacy providers, loaded once and unloaded at exit.
inline void LoadOpenSslProviders() {
  struct Providers {
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    ~Providers() {
      OSSL_PROVIDER_unload(legacy);
      OSSL_PROVIDER_unload(base);
    }
  };
  static const Providers providers;
  ASSERT_NE(providers.legacy, nullptr) << "OpenSSL legacy provider";
}

// One-shot encryption or decryption with an OpenSSL cipher by name.
// rc2Bits sets RC2's effective key bits when non-zero.
inline Bytes OpenSslCrypt(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt,
                          bool padding = false, int rc2Bits = 0) {
  LoadOpenSslProviders();
  Bytes out(in.size() + 64);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EXPECT_NE(cipher, nullptr) << name;
  if (cipher == nullptr) {
    return {};
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0;
  int n2 = 0;
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1;
  if (ok && rc2Bits != 0) {
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, rc2Bits, nullptr) == 1;
  }
  ok = ok && EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), -1) == 1 &&
       EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) == 1 &&
       EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
       EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  EXPECT_TRUE(ok) << name;
  out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
  return out;
}

}  // namespace cctest
