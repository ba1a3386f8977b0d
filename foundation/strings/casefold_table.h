// Simple case-folding table (generated into casefold_table.cpp).
#pragma once

#include <cstdint>

struct WQCaseFoldEntry {
  uint32_t codePoint;  // 0 ends a scan
  uint32_t folded;
};

// 256 buckets of 9 entries; a mapping of c sits at or after the start of
// bucket (c ^ c >> 8 ^ c >> 16) & 0xFF.
constexpr uint32_t kWQCaseFoldBucketSize = 9;
constexpr uint32_t kWQCaseFoldEntries = 256 * kWQCaseFoldBucketSize;

extern const WQCaseFoldEntry g_WQCaseFoldTable[kWQCaseFoldEntries];
