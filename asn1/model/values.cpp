#include "asn1/asnvalues.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "asn1/asncodec.h"
#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqtime.h"

namespace {

void WipeFree(unsigned char* p, uint64_t n) {
  if (p != nullptr) {
    explicit_bzero(p, n);
    free(p);
  }
}

}  // namespace

// ---- WQAsnBytes ------------------------------------------------------------------

void WQAsnBytes::Init() {
  bytes = nullptr;
  length = 0;
}

HRESULT WQAsnBytes::Assign(const void* source, uint64_t n) {
  if (source == nullptr || n == 0) {
    Clear();
    return S_OK;
  }
  auto* copy = static_cast<unsigned char*>(malloc(n));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  memcpy(copy, source, n);  // before the old bytes go: source may be them
  WipeFree(bytes, length);
  bytes = copy;
  length = n;
  return S_OK;
}

HRESULT WQAsnBytes::Copy(const WQAsnBytes& other) { return Assign(other.bytes, other.length); }

void WQAsnBytes::Clear() {
  WipeFree(bytes, length);
  bytes = nullptr;
  length = 0;
}

void WQAsnBytes::Free() { WipeFree(bytes, length); }

// ---- WQAsnOid --------------------------------------------------------------------

void WQAsnOid::Init() {
  bytes = nullptr;
  length = 0;
  text = nullptr;
}

HRESULT WQAsnOid::Assign(CWQAsnCodec* codec, const void* source, uint64_t n) {
  WQAsnBytes b{bytes, length};
  HRESULT hr = b.Assign(source, n);
  if (FAILED(hr)) {
    return hr;
  }
  bytes = b.bytes;
  length = b.length;
  hr = UpdateText(codec);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT WQAsnOid::Copy(CWQAsnCodec* codec, const WQAsnOid& other) {
  return Assign(codec, other.bytes, other.length);
}

HRESULT WQAsnOid::AssignOss(CWQAsnCodec* codec, const WQAsnEncodedOid* oid) {
  WQRTC_CHECK(oid != nullptr);
  if (oid == nullptr) {
    return E_POINTER;
  }
  return Assign(codec, oid->bytes, oid->length);
}

HRESULT WQAsnOid::UpdateText(CWQAsnCodec* codec) {
  if (length > 0xFFFF) {
    return WQASN_RuntimeError(ASN1RT_E_TOO_LARGE);  // would not fit the 16-bit form
  }
  WQAsnEncodedOid oid{static_cast<uint16_t>(length), bytes};
  char* dotted = nullptr;
  HRESULT hr = codec->OidToDotted(&oid, &dotted);
  if (SUCCEEDED(hr)) {
    wchar_t* wide = nullptr;
    hr = WQSTR_LocaleToWide(dotted, &wide, nullptr);
    if (SUCCEEDED(hr)) {
      free(text);
      text = wide;
    }
  }
  ASN1RT_FreeBuffer(nullptr, dotted);  // runtime buffers need no context
  return hr;
}

int WQAsnOid::EqualsEncoded(const WQAsnEncodedOid* oid) const {
  WQRTC_CHECK(oid != nullptr);
  if (oid == nullptr || uint64_t{oid->length} != length) {
    return 0;
  }
  return length == 0 || memcmp(oid->bytes, bytes, length) == 0 ? 1 : 0;
}

int WQASN_EqualOssOids(const WQAsnEncodedOid* a, const WQAsnEncodedOid* b) {
  WQRTC_CHECK(a != nullptr && b != nullptr);
  if (a == nullptr || b == nullptr || a->length != b->length) {
    return 0;
  }
  return a->length == 0 || memcmp(a->bytes, b->bytes, a->length) == 0 ? 1 : 0;
}

void WQAsnOid::Clear() {
  Free();
  Init();
}

void WQAsnOid::Free() {
  free(text);
  WipeFree(bytes, length);
}

// ---- WQAsnTime -------------------------------------------------------------------

void WQAsnTime::Init() { Clear(); }

void WQAsnTime::Clear() {
  fileTime = 0;
  memset(&systemTime, 0, sizeof systemTime);
}

void WQAsnTime::Free() {}

HRESULT WQAsnTime::SetFromUtcTime(const WQAsnRtTime* record) { return SetFromOssTime(record, 1); }

HRESULT WQAsnTime::SetFromGeneralizedTime(const WQAsnRtTime* record) {
  return SetFromOssTime(record, 0);
}

HRESULT WQAsnTime::SetFromOssTime(const WQAsnRtTime* record, int isUtcTime) {
  WQRTC_CHECK(record != nullptr);
  if (record == nullptr) {
    return E_POINTER;
  }
  int year = record->year;
  if (isUtcTime == 1) {
    year += year < 50 ? 2000 : 1900;
  }
  if (year < 0 || record->month < 0 || record->day < 0 || record->hour < 0 ||
      record->minute < 0 || record->second < 0 || record->millisec < 0) {
    return E_INVALIDARG;
  }
  WQSystemTime st{};
  st.wYear = static_cast<uint16_t>(year);
  st.wMonth = static_cast<uint16_t>(record->month);
  st.wDay = static_cast<uint16_t>(record->day);
  st.wHour = static_cast<uint16_t>(record->hour);
  st.wMinute = static_cast<uint16_t>(record->minute);
  st.wSecond = static_cast<uint16_t>(record->second);
  st.wMilliseconds = static_cast<uint16_t>(record->millisec);
  WQFileTime count = 0;
  HRESULT hr = WQTIME_SystemTimeToFileTime(&st, &count);
  if (FAILED(hr)) {
    return hr;
  }
  if (record->utc == 0) {
    int64_t shift = int64_t{record->utcOffset} * 600000000;
    if ((shift > 0 && count < static_cast<uint64_t>(shift))) {
      return E_INVALIDARG;  // before the start of the count
    }
    count -= static_cast<uint64_t>(shift);
  }
  return SetFileTime(count);
}

HRESULT WQAsnTime::SetFileTime(WQFileTime count) {
  fileTime = count;
  WQTIME_FileTimeToSystemTime(&fileTime, &systemTime);
  return S_OK;
}

HRESULT WQAsnTime::ToOssTime(WQAsnRtTime* record, int* isUtcTime) const {
  WQRTC_CHECK(record != nullptr && isUtcTime != nullptr);
  if (record == nullptr || isUtcTime == nullptr) {
    return E_POINTER;
  }
  memset(record, 0, sizeof *record);
  int year = systemTime.wYear;
  record->month = static_cast<int16_t>(systemTime.wMonth);
  record->day = static_cast<int16_t>(systemTime.wDay);
  record->hour = static_cast<int16_t>(systemTime.wHour);
  record->minute = static_cast<int16_t>(systemTime.wMinute);
  record->second = static_cast<int16_t>(systemTime.wSecond);
  record->utc = 1;
  if (year >= 1950 && year <= 2049) {
    record->year = static_cast<int16_t>(year < 2000 ? year - 1900 : year - 2000);
    *isUtcTime = 1;
  } else {
    record->year = static_cast<int16_t>(year);
    *isUtcTime = 0;
  }
  return S_OK;
}
