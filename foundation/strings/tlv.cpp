// Tagged binary records: writer, indexing reader and record measurement.
// Every read of record bytes goes through WQByteReader.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "foundation/rtc.h"
#include "foundation/wqbytes.h"
#include "foundation/wqtlv.h"
#include "strings/secure_wipe.h"
#include "strings/utf_codec.h"

namespace {

constexpr size_t kWriterStep = 16384;
constexpr uint32_t kIndexStep = 100;
constexpr int32_t kNoRow = -1;

struct IndexEntry {
  uint16_t tag;
  uint8_t type;
  int32_t row;  // kNoRow for a tag outside the schema
  HRESULT status;
  uint32_t length;
  const uint8_t* value;  // inside the caller's bytes
  wchar_t* text;         // type 4 converted on first request
  uint32_t textChars;
};

}  // namespace

struct WQTlvContext {
  uint32_t mode;
  WQAllocFunc alloc;
  WQFreeFunc free;
  const WQTlvSchemaRow* schema;
  uint32_t rowCount;
  uint32_t* counters;
  // Writer
  uint8_t* buffer;
  size_t bufferSize;
  size_t used;
  // Reader
  IndexEntry* index;
  uint32_t indexCount;
  uint32_t indexCapacity;
  bool loaded;
  HRESULT loadStatus;
};

namespace {

void* Allocate(const WQTlvContext* tlv, size_t size) { return tlv->alloc(size != 0 ? size : 1); }

// Record bytes may carry secrets (bodies before encipherment), so what the
// object frees is wiped first.
void Release(const WQTlvContext* tlv, void* block, size_t size) {
  if (block != nullptr) {
    WQWipe(block, size);
    tlv->free(block);
  }
}

void ClearCounters(WQTlvContext* tlv) { memset(tlv->counters, 0, sizeof(uint32_t) * (tlv->rowCount + 1)); }

void ClearIndex(WQTlvContext* tlv) {
  for (uint32_t i = 0; i < tlv->indexCount; ++i) {
    IndexEntry& e = tlv->index[i];
    Release(tlv, e.text, sizeof(wchar_t) * (size_t{e.textChars} + 1));
  }
  if (tlv->index != nullptr) {
    tlv->free(tlv->index);
  }
  tlv->index = nullptr;
  tlv->indexCount = 0;
  tlv->indexCapacity = 0;
}

// Only the first `used` bytes of a writer's buffer were ever written: the
// rest of a whole step is wiped for nothing at every reset.
void ClearAll(WQTlvContext* tlv) {
  Release(tlv, tlv->buffer, tlv->used);
  tlv->buffer = nullptr;
  tlv->bufferSize = 0;
  tlv->used = 0;
  ClearIndex(tlv);
  ClearCounters(tlv);
  tlv->loaded = false;
  tlv->loadStatus = S_OK;
}

int32_t FindRow(const WQTlvContext* tlv, uint16_t tag) {
  const uint16_t critical = static_cast<uint16_t>(tag | WQTLV_TAG_CRITICAL);
  for (uint32_t i = 0; i < tlv->rowCount; ++i) {
    if (tlv->schema[i].tag == tag || tlv->schema[i].tag == critical) {
      return static_cast<int32_t>(i);
    }
  }
  return kNoRow;
}

bool TagAnswers(uint16_t elementTag, uint16_t asked) {
  return elementTag == asked || static_cast<uint16_t>(elementTag | WQTLV_TAG_CRITICAL) == asked;
}

HRESULT CheckMinimums(const WQTlvContext* tlv) {
  for (uint32_t i = 0; i < tlv->rowCount; ++i) {
    if (tlv->counters[i] < tlv->schema[i].minimum) {
      return E_WQTLV_TOO_FEW;
    }
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// Writer

HRESULT CheckWriter(const WQTlvContext* tlv) {
  WQRTC_CHECK(tlv != nullptr);
  if (tlv == nullptr) {
    return E_INVALIDARG;
  }
  return tlv->mode == WQTLV_MODE_WRITER ? S_OK : E_UNEXPECTED;
}

// Room for one more element of length bytes; grows in whole steps, keeping
// the bytes written so far.
HRESULT MakeRoom(WQTlvContext* tlv, uint64_t length) {
  const uint64_t need = length + WQTLV_HEADER_SIZE;
  if (tlv->used + need > UINT32_MAX) {
    return E_OUTOFMEMORY;  // the record length would not fit its u32
  }
  if (tlv->bufferSize - tlv->used >= need) {
    return S_OK;
  }
  const size_t grown = tlv->bufferSize + static_cast<size_t>((need + kWriterStep - 1) / kWriterStep * kWriterStep);
  uint8_t* block = static_cast<uint8_t*>(Allocate(tlv, grown));
  if (block == nullptr) {
    return E_OUTOFMEMORY;
  }
  if (tlv->used != 0) {
    memcpy(block, tlv->buffer, tlv->used);
  }
  Release(tlv, tlv->buffer, tlv->used);
  tlv->buffer = block;
  tlv->bufferSize = grown;
  return S_OK;
}

// Checks a put and, when it may go ahead, appends the header and hands out
// where the value goes. Nothing changes on failure.
HRESULT BeginElement(WQTlvContext* tlv, uint16_t tag, uint32_t type, uint64_t length, uint8_t** value) {
  const int32_t row = FindRow(tlv, tag);
  if (row == kNoRow) {
    return E_WQTLV_TAG_NOT_IN_SCHEMA;
  }
  const WQTlvSchemaRow& r = tlv->schema[row];
  if (r.type != type) {
    return E_WQTLV_WRONG_TYPE;
  }
  if (tlv->counters[row] + 1 > r.maximum) {
    return E_WQTLV_TOO_MANY;
  }
  HRESULT hr = MakeRoom(tlv, length);
  if (FAILED(hr)) {
    return hr;
  }
  ++tlv->counters[row];
  uint8_t* at = tlv->buffer + tlv->used;
  WQBYTES_PutU16BE(at, tag);
  at[2] = static_cast<uint8_t>(type);
  at[3] = 0;
  WQBYTES_PutU32BE(at + 4, static_cast<uint32_t>(length));
  tlv->used += WQTLV_HEADER_SIZE + length;
  *value = at + WQTLV_HEADER_SIZE;
  return S_OK;
}

HRESULT PutBytes(WQTlvContext* tlv, uint16_t tag, uint32_t type, const void* bytes, uint32_t length) {
  HRESULT hr = CheckWriter(tlv);
  if (FAILED(hr)) {
    return hr;
  }
  WQRTC_CHECK(bytes != nullptr || length == 0);
  if (bytes == nullptr && length != 0) {
    return E_INVALIDARG;
  }
  uint8_t* value = nullptr;
  hr = BeginElement(tlv, tag, type, length, &value);
  if (SUCCEEDED(hr) && length != 0) {
    memcpy(value, bytes, length);
  }
  return hr;
}

// ---------------------------------------------------------------------------
// Reader

HRESULT AddIndexEntry(WQTlvContext* tlv, const IndexEntry& entry) {
  if (tlv->indexCount == tlv->indexCapacity) {
    // Doubling keeps a record of many elements linear to index.
    const uint64_t capacity = uint64_t{tlv->indexCapacity} + std::max<uint32_t>(kIndexStep, tlv->indexCapacity);
    const uint64_t bytes = capacity * sizeof(IndexEntry);
    if (capacity > UINT32_MAX || bytes > SIZE_MAX) {
      return E_OUTOFMEMORY;
    }
    IndexEntry* grown = static_cast<IndexEntry*>(Allocate(tlv, static_cast<size_t>(bytes)));
    if (grown == nullptr) {
      return E_OUTOFMEMORY;
    }
    if (tlv->indexCount != 0) {
      memcpy(grown, tlv->index, sizeof(IndexEntry) * tlv->indexCount);
    }
    tlv->free(tlv->index);
    tlv->index = grown;
    tlv->indexCapacity = static_cast<uint32_t>(capacity);
  }
  tlv->index[tlv->indexCount++] = entry;
  return S_OK;
}

// The walk of WQTLV_Load; the caller stores the result as the load status.
HRESULT IndexRecord(WQTlvContext* tlv, const uint8_t* bytes, uint32_t length) {
  WQByteReader reader(bytes, length);
  HRESULT first = S_OK;
  while (reader.Remaining() >= WQTLV_HEADER_SIZE) {
    IndexEntry e{};
    uint8_t zero = 0;
    reader.ReadU16BE(&e.tag);
    reader.ReadU8(&e.type);
    reader.ReadU8(&zero);  // not checked
    reader.ReadU32BE(&e.length);
    e.row = FindRow(tlv, e.tag);
    e.status = S_OK;
    if (e.row == kNoRow) {
      if (e.tag & WQTLV_TAG_CRITICAL) {
        e.status = E_WQTLV_UNKNOWN_CRITICAL;
      }
    } else {
      const WQTlvSchemaRow& r = tlv->schema[e.row];
      ++tlv->counters[e.row];
      if (e.type != r.type) {
        e.status = E_WQTLV_WRONG_TYPE;
      } else if (tlv->counters[e.row] > r.maximum) {
        e.status = E_WQTLV_TOO_MANY;
      }
    }
    if (!reader.ReadBytes(e.length, &e.value)) {
      return E_INVALID_DATA;  // the value would pass the end of the record
    }
    HRESULT hr = AddIndexEntry(tlv, e);
    if (FAILED(hr)) {
      return hr;
    }
    if (FAILED(e.status) && SUCCEEDED(first)) {
      first = e.status;
    }
    if (reader.Empty()) {
      return FAILED(first) ? first : CheckMinimums(tlv);
    }
  }
  return E_INVALID_DATA;  // 1 to 7 bytes that cannot hold an element
}

// The n-th element of tag, checked against the type asked for.
HRESULT FindElement(WQTlvContext* tlv, uint16_t tag, uint32_t n, uint32_t type, IndexEntry** found) {
  if (tlv->mode != WQTLV_MODE_READER || !tlv->loaded) {
    return E_UNEXPECTED;
  }
  if (FAILED(tlv->loadStatus)) {
    return tlv->loadStatus;
  }
  uint32_t seen = 0;
  for (uint32_t i = 0; i < tlv->indexCount; ++i) {
    IndexEntry& e = tlv->index[i];
    if (TagAnswers(e.tag, tag) && ++seen == n) {
      if (e.type != type) {
        return E_WQTLV_WRONG_TYPE;
      }
      *found = &e;
      return S_OK;
    }
  }
  return E_NOTFOUND;
}

// A fixed-size value: the element must hold exactly size bytes.
HRESULT FindFixed(WQTlvContext* tlv, uint16_t tag, uint32_t n, uint32_t type, uint32_t size,
                  const uint8_t** value) {
  IndexEntry* e = nullptr;
  HRESULT hr = FindElement(tlv, tag, n, type, &e);
  if (FAILED(hr)) {
    return hr;
  }
  if (e->length != size) {
    return E_INVALID_DATA;
  }
  *value = e->value;
  return S_OK;
}

HRESULT ConvertText(WQTlvContext* tlv, IndexEntry* e) {
  if (e->length % 2 != 0) {
    return E_INVALIDARG;
  }
  const uint32_t units = e->length / 2;
  uint32_t count = 0;
  for (uint32_t pos = 0; pos < units; ++count) {
    uint32_t cp = 0;
    if (FAILED(wq::utf::DecodeUtf16(e->value, units, &pos, &cp))) {
      return E_INVALIDARG;
    }
  }
  wchar_t* text = static_cast<wchar_t*>(Allocate(tlv, sizeof(wchar_t) * (size_t{count} + 1)));
  if (text == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint32_t pos = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t cp = 0;
    wq::utf::DecodeUtf16(e->value, units, &pos, &cp);
    text[i] = static_cast<wchar_t>(cp);
  }
  text[count] = L'\0';
  e->text = text;
  e->textChars = count;  // the allocation's size, for the wipe
  return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------

bool WQTLV_IsValidType(uint32_t type) { return type >= WQTLV_TYPE_BOOL && type <= WQTLV_TYPE_UINT64; }

HRESULT WQTLV_Create(uint32_t mode, const WQTlvSchemaRow* schema, WQAllocFunc allocFn, WQFreeFunc freeFn,
                     WQTlvContext** out) {
  WQRTC_CHECK(schema != nullptr && out != nullptr);
  if ((mode != WQTLV_MODE_WRITER && mode != WQTLV_MODE_READER) || schema == nullptr || out == nullptr ||
      (allocFn == nullptr) != (freeFn == nullptr)) {
    return E_INVALIDARG;
  }
  if (allocFn == nullptr) {
    allocFn = malloc;
    freeFn = free;
  }
  uint32_t rows = 0;
  while (schema[rows].tag != 0) {
    ++rows;
  }
  WQTlvContext* tlv = static_cast<WQTlvContext*>(allocFn(sizeof(WQTlvContext)));
  if (tlv == nullptr) {
    return E_OUTOFMEMORY;
  }
  *tlv = WQTlvContext{};
  tlv->mode = mode;
  tlv->alloc = allocFn;
  tlv->free = freeFn;
  tlv->schema = schema;
  tlv->rowCount = rows;
  tlv->counters = static_cast<uint32_t*>(allocFn(sizeof(uint32_t) * (size_t{rows} + 1)));
  if (tlv->counters == nullptr) {
    freeFn(tlv);
    return E_OUTOFMEMORY;
  }
  ClearCounters(tlv);
  tlv->loadStatus = S_OK;
  *out = tlv;
  return S_OK;
}

HRESULT WQTLV_Reset(WQTlvContext* tlv) {
  WQRTC_CHECK(tlv != nullptr);
  if (tlv == nullptr) {
    return E_INVALIDARG;
  }
  ClearAll(tlv);
  return S_OK;
}

void WQTLV_Destroy(WQTlvContext* tlv) {
  if (tlv == nullptr) {
    return;
  }
  ClearAll(tlv);
  WQFreeFunc freeFn = tlv->free;
  freeFn(tlv->counters);
  freeFn(tlv);
}

HRESULT WQTLV_PutBool(WQTlvContext* tlv, uint16_t tag, int value) {
  const uint8_t byte = value != 0 ? 1 : 0;
  return PutBytes(tlv, tag, WQTLV_TYPE_BOOL, &byte, 1);
}

HRESULT WQTLV_PutUInt32(WQTlvContext* tlv, uint16_t tag, uint32_t value) {
  uint8_t bytes[4];
  WQBYTES_PutU32BE(bytes, value);
  return PutBytes(tlv, tag, WQTLV_TYPE_UINT32, bytes, sizeof(bytes));
}

HRESULT WQTLV_PutUInt64(WQTlvContext* tlv, uint16_t tag, uint64_t value) {
  uint8_t bytes[8];
  WQBYTES_PutU64BE(bytes, value);
  return PutBytes(tlv, tag, WQTLV_TYPE_UINT64, bytes, sizeof(bytes));
}

HRESULT WQTLV_PutGuid(WQTlvContext* tlv, uint16_t tag, const void* bytes16) {
  HRESULT hr = CheckWriter(tlv);
  if (FAILED(hr)) {
    return hr;
  }
  WQRTC_CHECK(bytes16 != nullptr);
  if (bytes16 == nullptr) {
    return E_INVALIDARG;
  }
  return PutBytes(tlv, tag, WQTLV_TYPE_GUID, bytes16, 16);
}

HRESULT WQTLV_PutString(WQTlvContext* tlv, uint16_t tag, const wchar_t* text, uint32_t chars) {
  HRESULT hr = CheckWriter(tlv);
  if (FAILED(hr)) {
    return hr;
  }
  WQRTC_CHECK(text != nullptr || chars == 0);
  if (text == nullptr && chars != 0) {
    return E_INVALIDARG;
  }
  uint64_t units = 0;
  for (uint32_t i = 0; i < chars; ++i) {
    const uint32_t cp = static_cast<uint32_t>(text[i]);
    if (cp > wq::utf::kMaxUnicode || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return E_INVALIDARG;  // no UTF-16 form
    }
    units += wq::utf::Utf16Length(cp);
  }
  if (units * 2 > UINT32_MAX) {
    return E_OUTOFMEMORY;
  }
  uint8_t* value = nullptr;
  hr = BeginElement(tlv, tag, WQTLV_TYPE_STRING, units * 2, &value);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t at = 0;
  for (uint32_t i = 0; i < chars; ++i) {
    const uint32_t cp = static_cast<uint32_t>(text[i]);
    uint16_t pair[2];
    wq::utf::EncodeUtf16(cp, pair, 0);
    const uint32_t n = wq::utf::Utf16Length(cp);
    for (uint32_t k = 0; k < n; ++k, ++at) {
      value[2 * at] = static_cast<uint8_t>(pair[k]);  // little-endian on every host
      value[2 * at + 1] = static_cast<uint8_t>(pair[k] >> 8);
    }
  }
  return S_OK;
}

HRESULT WQTLV_PutBlob(WQTlvContext* tlv, uint16_t tag, const void* bytes, uint32_t length) {
  return PutBytes(tlv, tag, WQTLV_TYPE_BLOB, bytes, length);
}

HRESULT WQTLV_PutRecord(WQTlvContext* tlv, uint16_t tag, const void* bytes, uint32_t length) {
  return PutBytes(tlv, tag, WQTLV_TYPE_RECORD, bytes, length);
}

HRESULT WQTLV_Finish(WQTlvContext* tlv, const uint8_t** record, uint32_t* length) {
  HRESULT hr = CheckWriter(tlv);
  if (FAILED(hr)) {
    return hr;
  }
  WQRTC_CHECK(record != nullptr && length != nullptr);
  if (record == nullptr || length == nullptr) {
    return E_INVALIDARG;
  }
  hr = CheckMinimums(tlv);
  if (FAILED(hr)) {
    return hr;
  }
  *record = tlv->used != 0 ? tlv->buffer : nullptr;
  *length = static_cast<uint32_t>(tlv->used);
  return S_OK;
}

HRESULT WQTLV_Load(WQTlvContext* tlv, const void* record, uint32_t length) {
  WQRTC_CHECK(tlv != nullptr);
  if (tlv == nullptr) {
    return E_INVALIDARG;
  }
  if (tlv->mode != WQTLV_MODE_READER) {
    return E_UNEXPECTED;
  }
  ClearAll(tlv);
  tlv->loaded = true;
  WQRTC_CHECK(record != nullptr && length != 0);
  if (record == nullptr || length == 0) {
    tlv->loadStatus = E_INVALIDARG;
  } else {
    tlv->loadStatus = IndexRecord(tlv, static_cast<const uint8_t*>(record), length);
  }
  return tlv->loadStatus;
}

HRESULT WQTLV_GetBool(WQTlvContext* tlv, uint16_t tag, uint32_t n, int* value) {
  WQRTC_CHECK(tlv != nullptr && value != nullptr);
  if (tlv == nullptr || value == nullptr) {
    return E_INVALIDARG;
  }
  const uint8_t* v = nullptr;
  HRESULT hr = FindFixed(tlv, tag, n, WQTLV_TYPE_BOOL, 1, &v);
  if (SUCCEEDED(hr)) {
    *value = v[0];
  }
  return hr;
}

HRESULT WQTLV_GetUInt32(WQTlvContext* tlv, uint16_t tag, uint32_t n, uint32_t* value) {
  WQRTC_CHECK(tlv != nullptr && value != nullptr);
  if (tlv == nullptr || value == nullptr) {
    return E_INVALIDARG;
  }
  const uint8_t* v = nullptr;
  HRESULT hr = FindFixed(tlv, tag, n, WQTLV_TYPE_UINT32, 4, &v);
  if (SUCCEEDED(hr)) {
    WQByteReader(v, 4).ReadU32BE(value);
  }
  return hr;
}

HRESULT WQTLV_GetUInt64(WQTlvContext* tlv, uint16_t tag, uint32_t n, uint64_t* value) {
  WQRTC_CHECK(tlv != nullptr && value != nullptr);
  if (tlv == nullptr || value == nullptr) {
    return E_INVALIDARG;
  }
  const uint8_t* v = nullptr;
  HRESULT hr = FindFixed(tlv, tag, n, WQTLV_TYPE_UINT64, 8, &v);
  if (SUCCEEDED(hr)) {
    WQByteReader(v, 8).ReadU64BE(value);
  }
  return hr;
}

HRESULT WQTLV_GetGuid(WQTlvContext* tlv, uint16_t tag, uint32_t n, void* bytes16) {
  WQRTC_CHECK(tlv != nullptr && bytes16 != nullptr);
  if (tlv == nullptr || bytes16 == nullptr) {
    return E_INVALIDARG;
  }
  const uint8_t* v = nullptr;
  HRESULT hr = FindFixed(tlv, tag, n, WQTLV_TYPE_GUID, 16, &v);
  if (SUCCEEDED(hr)) {
    WQByteReader(v, 16).CopyBytes(16, bytes16);
  }
  return hr;
}

HRESULT WQTLV_GetString(WQTlvContext* tlv, uint16_t tag, uint32_t n, const wchar_t** text, uint32_t* chars) {
  WQRTC_CHECK(tlv != nullptr && text != nullptr && chars != nullptr);
  if (tlv == nullptr || text == nullptr || chars == nullptr) {
    return E_INVALIDARG;
  }
  IndexEntry* e = nullptr;
  HRESULT hr = FindElement(tlv, tag, n, WQTLV_TYPE_STRING, &e);
  if (SUCCEEDED(hr) && e->text == nullptr) {
    hr = ConvertText(tlv, e);
  }
  if (FAILED(hr)) {
    return hr;
  }
  *text = e->text;
  *chars = static_cast<uint32_t>(wcslen(e->text));
  return S_OK;
}

HRESULT WQTLV_GetBlob(WQTlvContext* tlv, uint16_t tag, uint32_t n, const uint8_t** bytes, uint32_t* length) {
  WQRTC_CHECK(tlv != nullptr && bytes != nullptr && length != nullptr);
  if (tlv == nullptr || bytes == nullptr || length == nullptr) {
    return E_INVALIDARG;
  }
  IndexEntry* e = nullptr;
  HRESULT hr = FindElement(tlv, tag, n, WQTLV_TYPE_BLOB, &e);
  if (SUCCEEDED(hr)) {
    *bytes = e->value;
    *length = e->length;
  }
  return hr;
}

HRESULT WQTLV_GetRecord(WQTlvContext* tlv, uint16_t tag, uint32_t n, const uint8_t** bytes, uint32_t* length) {
  WQRTC_CHECK(tlv != nullptr && bytes != nullptr && length != nullptr);
  if (tlv == nullptr || bytes == nullptr || length == nullptr) {
    return E_INVALIDARG;
  }
  IndexEntry* e = nullptr;
  HRESULT hr = FindElement(tlv, tag, n, WQTLV_TYPE_RECORD, &e);
  if (SUCCEEDED(hr)) {
    *bytes = e->value;
    *length = e->length;
  }
  return hr;
}

HRESULT WQTLV_MeasureRecord(WQTlvContext* tlv, const void* bytes, uint32_t length, uint32_t* valueOffset,
                            uint32_t* valueLength) {
  WQRTC_CHECK(tlv != nullptr && bytes != nullptr && length != 0 && valueOffset != nullptr &&
              valueLength != nullptr);
  if (tlv == nullptr || bytes == nullptr || length == 0 || valueOffset == nullptr || valueLength == nullptr) {
    return E_INVALIDARG;
  }
  if (tlv->mode != WQTLV_MODE_READER) {
    return E_UNEXPECTED;
  }
  ClearAll(tlv);
  const uint8_t* start = static_cast<const uint8_t*>(bytes);
  WQByteReader reader(start, length);
  bool accepted = false;
  uint32_t offset = 0;
  uint32_t size = 0;
  while (reader.Remaining() >= WQTLV_HEADER_SIZE) {
    uint16_t tag = 0;
    uint8_t type = 0;
    uint8_t zero = 0;
    uint32_t l = 0;
    reader.ReadU16BE(&tag);
    reader.ReadU8(&type);
    reader.ReadU8(&zero);
    reader.ReadU32BE(&l);
    if (!WQTLV_IsValidType(type)) {
      break;
    }
    const int32_t row = FindRow(tlv, tag);
    if (row != kNoRow) {
      if (tlv->schema[row].type != type || tlv->counters[row] + 1 > tlv->schema[row].maximum) {
        break;
      }
    } else if (tag & WQTLV_TAG_CRITICAL) {
      break;
    }
    const uint8_t* value = nullptr;
    if (!reader.ReadBytes(l, &value)) {
      break;
    }
    if (row != kNoRow) {
      ++tlv->counters[row];
    }
    accepted = true;
    offset = static_cast<uint32_t>(value - start);
    size = l;
    if (reader.Empty()) {
      break;
    }
  }
  if (!accepted) {
    return E_INVALID_DATA;
  }
  *valueOffset = offset;
  *valueLength = size;
  return S_OK;
}
