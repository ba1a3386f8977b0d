// Helpers of the token tests: a SoftHSM2 token store in a folder of the
// test's own (its configuration through SOFTHSM2_CONF), tokens filled with
// softhsm2-util, pkcs11-tool and OpenSSL-made keys and certificates, and
// the knobs of our fake PKCS#11 library.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cryptoaccess/wqp11types.h"
#include "testenv.h"

namespace p11test {

inline constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr const wchar_t* kSoftHsmW = L"/usr/lib/softhsm/libsofthsm2.so";
inline constexpr const char* kUserPin = "123456";
inline constexpr const char* kSoPin = "12345678";

inline std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

inline std::string FakePath(const std::string& name) { return std::string(VYR_FAKE_P11_DIR) + "/" + name + ".so"; }

// The knobs of the fake library (see fakep11/fake_p11.cpp).
enum Knob : int {
  kInitializeResult = 0,
  kRandomResult = 1,
  kSlotListResult = 2,
  kCloseSessionResult = 3,
  kFinalizeCalls = 4,
  kInitializeCalls = 5,
  kOpenSessions = 6,
  kLastTemplateCount = 7,
  kLastParameterLength = 8,
  kLastTemplateValue = 9,
  kLoggedIn = 10,
  kSlotListCalls = 11,
  kOpenSessionResult = 12,
  kTokenFlags = 13,
};

// Holds the fake library loaded, so the wrapper's load finds the same
// instance and the test reaches its knobs.
class Fake {
 public:
  explicit Fake(const std::string& name) : path_(FakePath(name)) {
    handle_ = dlopen(path_.c_str(), RTLD_NOW);
    EXPECT_NE(handle_, nullptr) << dlerror();
    if (handle_ != nullptr) {
      set_ = reinterpret_cast<void (*)(int, CK_ULONG)>(dlsym(handle_, "fake_p11_set"));
      get_ = reinterpret_cast<CK_ULONG (*)(int)>(dlsym(handle_, "fake_p11_get"));
      for (int knob = 0; knob <= kTokenFlags; ++knob) {
        set_(knob, 0);
      }
    }
  }
  ~Fake() {
    if (handle_ != nullptr) {
      dlclose(handle_);
    }
  }
  Fake(const Fake&) = delete;
  Fake& operator=(const Fake&) = delete;
  void Set(Knob knob, CK_ULONG value) { set_(knob, value); }
  CK_ULONG Get(Knob knob) { return get_(knob); }
  std::wstring WPath() const { return Wide(path_); }

 private:
  std::string path_;
  void* handle_ = nullptr;
  void (*set_)(int, CK_ULONG) = nullptr;
  CK_ULONG (*get_)(int) = nullptr;
};

// A token store of the test's own. SoftHSM2 reads its configuration when
// the library is initialised, so each test's store is the one it sees.
class SoftHsm {
 public:
  SoftHsm() {
    vyrtest::WriteFile(dir_ / "softhsm2.conf",
                       "directories.tokendir = " + (dir_ / "tokens") + "\nobjectstore.backend = file\nlog.level = ERROR\n",
                       0600);
    std::string tokens = dir_ / "tokens";
    EXPECT_EQ(mkdir(tokens.c_str(), 0700), 0);
    setenv("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str(), 1);
  }
  ~SoftHsm() { unsetenv("SOFTHSM2_CONF"); }
  SoftHsm(const SoftHsm&) = delete;
  SoftHsm& operator=(const SoftHsm&) = delete;

  const vyrtest::TempDir& Dir() const { return dir_; }

  vyrtest::ProcessResult Run(const std::vector<std::string>& argv) {
    return vyrtest::RunProcess(argv, "", {"SOFTHSM2_CONF=" + (dir_ / "softhsm2.conf")});
  }

  // A new token in the first free slot.
  void InitToken(const std::string& label, const std::string& pin = kUserPin) {
    auto r = Run({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", kSoPin, "--pin", pin});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // An OpenSSL-made RSA key (PKCS#8 PEM) and a self-signed certificate
  // (DER) for it, with the given key usage; returns the certificate path.
  std::string MakeKeyAndCert(const std::string& name, const std::string& keyUsage = "keyEncipherment",
                             const std::string& days = "365") {
    const std::string key = dir_ / (name + ".key");
    const std::string cert = dir_ / (name + ".der");
    auto r = vyrtest::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-outform",
                                  "DER", "-out", cert, "-days", days, "-subj", "/CN=" + name, "-addext",
                                  "keyUsage=critical," + keyUsage, "-addext", "basicConstraints=critical,CA:FALSE"});
    EXPECT_EQ(r.status, 0) << r.err;
    return cert;
  }

  // Imports the key and certificate made by MakeKeyAndCert under the id.
  void Import(const std::string& label, const std::string& name, const std::string& id,
              const std::string& pin = kUserPin, bool withCert = true) {
    auto r = Run({"softhsm2-util", "--import", dir_ / (name + ".key"), "--token", label, "--label", name, "--id", id,
                  "--pin", pin});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (withCert) {
      r = Run({"pkcs11-tool", "--module", kSoftHsm, "--token-label", label, "--login", "--pin", pin,
               "--write-object", dir_ / (name + ".der"), "--type", "cert", "--id", id, "--label", name});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
  }

 private:
  vyrtest::TempDir dir_;
};

}  // namespace p11test
