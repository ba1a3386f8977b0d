// Tagged records loaded against a schema, plain or protected. First byte:
// bit 0 set means the rest is a 16-byte IV and an enciphered body, which is
// deciphered with a fixed fuzzing key before loading. Every value of the
// schema is then fetched, nested records are loaded with their own schema,
// and the bytes are measured.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cryptocore/tlvcipher.h"
#include "foundation/wqtlv.h"

namespace {

// Only for fuzzing: the corpus's protected seeds are enciphered with it.
const uint8_t kFuzzKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

const WQTlvSchemaRow kInner[] = {
    {0x8001, 0, WQTLV_TYPE_UINT32, 1, 1},
    {0x8002, 0, WQTLV_TYPE_STRING, 0, 3},
    {0, 0, 0, 0, 0},
};

const WQTlvSchemaRow kOuter[] = {
    {0x8101, 0, WQTLV_TYPE_BOOL, 0, 2},   {0x8102, 0, WQTLV_TYPE_UINT32, 1, 3},
    {0x8103, 0, WQTLV_TYPE_GUID, 0, 1},   {0x0104, 0, WQTLV_TYPE_STRING, 0, 4},
    {0x8105, 0, WQTLV_TYPE_BLOB, 0, 2},   {0x8106, 0, WQTLV_TYPE_RECORD, 0, 3},
    {0x8107, 0, WQTLV_TYPE_UINT64, 0, 1}, {0, 0, 0, 0, 0},
};

void FetchAll(WQTlvContext* reader, const WQTlvSchemaRow* schema, WQTlvContext* nested) {
  for (const WQTlvSchemaRow* row = schema; row->tag != 0; ++row) {
    for (uint32_t n = 1; n <= row->maximum + 1u; ++n) {
      int b = 0;
      uint32_t u = 0;
      uint64_t q = 0;
      uint8_t g[16];
      const wchar_t* s = nullptr;
      uint32_t chars = 0;
      const uint8_t* p = nullptr;
      uint32_t len = 0;
      WQTLV_GetBool(reader, row->tag, n, &b);
      WQTLV_GetUInt32(reader, row->tag, n, &u);
      WQTLV_GetUInt64(reader, row->tag, n, &q);
      WQTLV_GetGuid(reader, row->tag, n, g);
      if (SUCCEEDED(WQTLV_GetString(reader, row->tag, n, &s, &chars))) {
        (void)s[chars];  // the text is NUL-terminated at its count
      }
      WQTLV_GetBlob(reader, row->tag, n, &p, &len);
      if (SUCCEEDED(WQTLV_GetRecord(reader, row->tag, n, &p, &len)) && nested != nullptr &&
          SUCCEEDED(WQTLV_Load(nested, p, len))) {
        FetchAll(nested, kInner, nullptr);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = SUCCEEDED(WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher()));
  if (size < 1 || !registered || size > UINT32_MAX) {
    return 0;
  }
  std::vector<uint8_t> body(data + 1, data + size);
  if (data[0] & 1) {
    if (body.size() < 16) {
      return 0;
    }
    uint8_t iv[16];
    memcpy(iv, body.data(), 16);
    body.erase(body.begin(), body.begin() + 16);
    if (FAILED(WQPROT_DecryptWithKey(kFuzzKey, 16, iv, 16, body.data(), static_cast<uint32_t>(body.size())))) {
      return 0;
    }
  }
  // An exact-size copy, so reading past the record is caught.
  uint8_t* record = body.empty() ? nullptr : new uint8_t[body.size()];
  if (record != nullptr) {
    memcpy(record, body.data(), body.size());
  }
  const uint32_t length = static_cast<uint32_t>(body.size());

  WQTlvContext* reader = nullptr;
  WQTlvContext* nested = nullptr;
  if (SUCCEEDED(WQTLV_Create(WQTLV_MODE_READER, kOuter, nullptr, nullptr, &reader)) &&
      SUCCEEDED(WQTLV_Create(WQTLV_MODE_READER, kInner, nullptr, nullptr, &nested))) {
    WQTLV_Load(reader, record, length);
    FetchAll(reader, kOuter, nested);
    uint32_t offset = 0;
    uint32_t last = 0;
    if (SUCCEEDED(WQTLV_MeasureRecord(reader, record, length, &offset, &last)) &&
        (uint64_t{offset} + last > length)) {
      __builtin_trap();  // a measured record never passes the bytes it came from
    }
  }
  WQTLV_Destroy(nested);
  WQTLV_Destroy(reader);
  delete[] record;
  return 0;
}
