// Heap bytes a test's code holds, and where the sanitizer's allocation
// hooks count every block, the most it held between two points.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/wqcloud.h"

#include "heap_in_use.h"

namespace webtest {

// Heap bytes in use, and the most in use and the blocks allocated since
// Restart.
class HeapMeter {
 public:
  HeapMeter() {
#ifdef VYR_TEST_SANITIZER_HEAP
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
    hooks_ = installed;
#endif
  }
  static size_t InUse() { return vyrtest::HeapInUse(); }
  bool CountsPeaks() const { return hooks_; }
  void Restart() {
    current_.store(0);
    peak_.store(0);
    blocks_.store(0);
    counting_.store(true);
  }
  // The highest rise above the heap at Restart.
  int64_t Peak() {
    counting_.store(false);
    return peak_.load();
  }
  int64_t Blocks() {
    counting_.store(false);
    return blocks_.load();
  }

 private:
#ifdef VYR_TEST_SANITIZER_HEAP
  static void OnMalloc(const volatile void*, size_t size) {
    if (counting_.load()) {
      blocks_.fetch_add(1);
      const int64_t now = current_.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
      int64_t peak = peak_.load();
      while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
      }
    }
  }
  static void OnFree(const volatile void* block) {
    if (counting_.load() && block != nullptr && __sanitizer_get_ownership(const_cast<const void*>(block)) != 0) {
      current_.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(block))));
    }
  }
#endif
  static inline std::atomic<bool> counting_{false};
  static inline std::atomic<int64_t> current_{0};
  static inline std::atomic<int64_t> peak_{0};
  static inline std::atomic<int64_t> blocks_{0};
  bool hooks_ = false;
};

// A listing's completion that notes what the heap holds and, with a meter,
// its peak, before it takes the caller's copy of the records (the last
// record's path is kept to show the whole listing came).
struct MeasuredListing {
  HeapMeter* meter = nullptr;
  size_t base = 0;
  int64_t held = -1;
  int64_t peak = -1;
  uint32_t count = 0;
  std::wstring last;
  static HRESULT Measure(void* self, iWQCloudRequestResult* result) {
    auto* seen = static_cast<MeasuredListing*>(self);
    seen->held = static_cast<int64_t>(HeapMeter::InUse()) - static_cast<int64_t>(seen->base);
    if (seen->meter != nullptr) {
      seen->peak = seen->meter->Peak();
    }
    WQCloudItem** items = nullptr;
    const HRESULT hr = result->GetItems(&seen->count, &items);
    if (SUCCEEDED(hr) && seen->count != 0) {
      seen->last = items[seen->count - 1]->pathUrl;
    }
    WQCLOUD_FreeItems(items, seen->count);
    return hr;
  }
};

}  // namespace webtest
