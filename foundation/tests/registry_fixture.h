// Shared set-up of the registry tests: three root files in a fresh folder,
// the product key "vyr_pro", and checks of the files the store writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "foundation/wqconv.h"
#include "foundation/wqreg.h"
#include "foundation/wqstring.h"
#include "testenv.h"

namespace regtest {

inline std::wstring Wide(const std::string& s) {
  wchar_t* w = nullptr;
  EXPECT_EQ(WQUTF8_ToWide(s.c_str(), &w), S_OK);
  std::wstring out = w != nullptr ? w : L"";
  free(w);
  return out;
}

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// xmllint must read every file the store writes.
inline void ExpectReadable(const std::string& path) {
  vyrtest::ProcessResult lint = vyrtest::RunProcess({"xmllint", "--noout", path});
  EXPECT_EQ(lint.status, 0) << path << ": " << lint.err;
}

// A key object that is released at the end of the scope.
class Key {
 public:
  Key() { WQREG_KeyInit(&key_); }
  ~Key() { WQREG_KeyRelease(&key_); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  WQRegKey* get() { return &key_; }
  uint64_t handle() const { return key_.handle; }

 private:
  WQRegKey key_;
};

inline std::wstring QueryString(WQRegKey* key, const wchar_t* name, HRESULT* result = nullptr) {
  wchar_t* value = nullptr;
  HRESULT hr = WQREG_QueryString(key, name, &value, nullptr);
  if (result != nullptr) {
    *result = hr;
  }
  std::wstring out = SUCCEEDED(hr) ? value : L"<failed>";
  free(value);
  return out;
}

// Counts the edits that wrote a file in a folder. inotify merges equal
// events that follow each other, so modifications are watched too: every
// write sits between two close events.
class WriteCounter {
 public:
  explicit WriteCounter(const std::string& folder) {
    fd_ = inotify_init1(IN_NONBLOCK);
    inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MODIFY);
  }
  ~WriteCounter() { close(fd_); }
  int Count(const std::string& name) {
    alignas(inotify_event) char buffer[8192];
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->len > 0 && name == event->name && (event->mask & IN_CLOSE_WRITE) != 0) {
          ++count_;
        }
        p += sizeof(inotify_event) + event->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = dir_ / "machine.registry";
    user_ = dir_ / "user.registry";
    users_ = dir_ / "users.registry";
    wideMachine_ = Wide(machine_);
    wideUser_ = Wide(user_);
    wideUsers_ = Wide(users_);
    ASSERT_EQ(WQREG_SetFileLocking(1), S_OK);
    ASSERT_EQ(WQREG_SetFilePaths(wideMachine_.c_str(), wideUser_.c_str(), wideUsers_.c_str()), S_OK);
    ASSERT_EQ(WQREG_SetProductKeyPath(L"vyr_pro"), S_OK);
  }

  void TearDown() override {
    for (const std::string& path : {machine_, user_, users_}) {
      if (Exists(path)) {
        ExpectReadable(path);
      }
    }
    WQREG_SetFilePaths(nullptr, nullptr, nullptr);
  }

  vyrtest::TempDir dir_;
  std::string machine_, user_, users_;
  std::wstring wideMachine_, wideUser_, wideUsers_;
};

}  // namespace regtest
