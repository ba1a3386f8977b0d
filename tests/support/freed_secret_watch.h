// Sees the blocks a program frees while a watch lives: each one that still
// holds the watched secret, as narrow text or as wide characters, is
// counted. It rests on the sanitizer's free hook, which sees a block before
// it goes back; builds without it say so through Available().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define VYR_FREED_SECRET_WATCH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VYR_FREED_SECRET_WATCH 1
#endif
#endif
#if VYR_FREED_SECRET_WATCH
#include <sanitizer/allocator_interface.h>
#endif

namespace vyrtest {

class FreedSecretWatch {
 public:
  // secret: printable ASCII, at most kMax bytes; taken as a plain text so
  // that no heap copy of it is freed while the watch runs.
  explicit FreedSecretWatch(const char* secret) {
    const size_t size = strlen(secret);
    length_ = size < kMax ? size : kMax;
    memcpy(narrow_, secret, length_);
    for (size_t i = 0; i < length_; ++i) {
      const wchar_t c = static_cast<unsigned char>(secret[i]);
      memcpy(wide_ + i * sizeof(wchar_t), &c, sizeof(wchar_t));
    }
#if VYR_FREED_SECRET_WATCH
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
    installed_ = installed;
#endif
    Current().store(this);
  }
  ~FreedSecretWatch() { Current().store(nullptr); }
  FreedSecretWatch(const FreedSecretWatch&) = delete;
  FreedSecretWatch& operator=(const FreedSecretWatch&) = delete;

  static constexpr bool Available() {
#if VYR_FREED_SECRET_WATCH
    return true;
#else
    return false;
#endif
  }
  bool Installed() const { return installed_; }
  // Blocks freed so far that held the secret.
  int Found() const { return found_.load(); }

 private:
  static constexpr size_t kMax = 64;

  static std::atomic<FreedSecretWatch*>& Current() {
    static std::atomic<FreedSecretWatch*> current{nullptr};
    return current;
  }
#if VYR_FREED_SECRET_WATCH
  static void OnMalloc(const volatile void*, size_t) {}
  static void OnFree(const volatile void* pointer) {
    FreedSecretWatch* watch = Current().load();
    const void* block = const_cast<const void*>(pointer);
    if (watch == nullptr || block == nullptr || __sanitizer_get_ownership(block) == 0) {
      return;
    }
    const size_t size = __sanitizer_get_allocated_size(block);
    if (memmem(block, size, watch->narrow_, watch->length_) != nullptr ||
        memmem(block, size, watch->wide_, watch->length_ * sizeof(wchar_t)) != nullptr) {
      ++watch->found_;
    }
  }
#endif

  char narrow_[kMax] = {};
  char wide_[kMax * sizeof(wchar_t)] = {};
  size_t length_ = 0;
  bool installed_ = false;
  std::atomic<int> found_{0};
};

}  // namespace vyrtest
