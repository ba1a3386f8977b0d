// Lock-free scratch ring for short-lived diagnostic texts.
#include <atomic>

#include "foundation/wqdiag.h"

namespace {

alignas(8) char g_area[WQDIAG_SCRATCH_SIZE];
std::atomic<uint32_t> g_offset{0};

constexpr uint32_t RoundUp8(size_t n) { return static_cast<uint32_t>((n + 7) & ~size_t{7}); }

}  // namespace

char* WQDIAG_AllocScratch(size_t size) {
  if (size > WQDIAG_SCRATCH_SIZE) {
    return nullptr;
  }
  // An empty request still gets a place inside the area.
  uint32_t need = RoundUp8(size == 0 ? 1 : size);
  for (;;) {
    uint32_t old = g_offset.fetch_add(need, std::memory_order_relaxed);
    if (old <= WQDIAG_SCRATCH_SIZE && old + need <= WQDIAG_SCRATCH_SIZE) {
      return g_area + old;
    }
    // Past the end: wrap to the start, unless another thread moved the
    // offset in between; then take a fresh place.
    uint32_t expected = old + need;
    if (g_offset.compare_exchange_strong(expected, need, std::memory_order_relaxed)) {
      return g_area;
    }
  }
}

bool WQDIAG_ResizeScratch(char* buffer, size_t currentSize, size_t newSize) {
  if (buffer < g_area || buffer >= g_area + WQDIAG_SCRATCH_SIZE || currentSize > WQDIAG_SCRATCH_SIZE ||
      newSize > WQDIAG_SCRATCH_SIZE) {
    return false;
  }
  uint32_t start = static_cast<uint32_t>(buffer - g_area);
  // Room for the text and its NUL, in whole 8-byte steps.
  uint32_t end = start + static_cast<uint32_t>((newSize + 8) & ~size_t{7});
  if (end > WQDIAG_SCRATCH_SIZE) {
    return false;
  }
  // The block ends where its allocation rounded it, or where an earlier
  // resize put it.
  for (uint32_t current : {start + RoundUp8(currentSize), start + static_cast<uint32_t>((currentSize + 8) & ~size_t{7})}) {
    uint32_t expected = current;
    if (g_offset.compare_exchange_strong(expected, end, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}
