// Plain types that cross every interface of the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "foundation/wqresult.h"

// GUID in the Windows layout (Data1..3 in host order, Data4 as bytes).
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;

inline bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}

// Count of 100-ns intervals since 1601-01-01 UTC.
typedef uint64_t WQFileTime;

// Calendar record; all stored times are UTC.
struct WQSystemTime {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;  // 0 = Sunday
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};

// Counted string: points at the data; the u32 byte length sits just before
// it and four zero bytes follow it. Allocate and free only through WQBSTR_*.
typedef wchar_t* WQBstr;
