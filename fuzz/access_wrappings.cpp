// The reader of a stored collection of accesses on any bytes: what it
// accepts must encode, and that encoding must read back and encode to the
// same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "access/wqwrap.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

// The stored form of a collection read from bytes; NULL when refused.
iCtlWrappings* Read(const uint8_t* data, uint32_t size) {
  iCtlWrappings* wrappings = nullptr;
  Check(SUCCEEDED(WQACC_CreateWrappings(&wrappings)));
  iCtlEncoderDecoder* coder = nullptr;
  Check(SUCCEEDED(wrappings->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&coder))));
  const HRESULT hr = coder->Decode(data, size);
  coder->Release();
  if (FAILED(hr)) {
    wrappings->Release();
    return nullptr;
  }
  return wrappings;
}

void Write(iCtlWrappings* wrappings, uint8_t** bytes, uint32_t* size) {
  iCtlEncoderDecoder* coder = nullptr;
  Check(SUCCEEDED(wrappings->QueryInterface(IID_iCtlEncoderDecoder, reinterpret_cast<void**>(&coder))));
  Check(SUCCEEDED(coder->Encode(bytes, size)));
  coder->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) {
    return 0;
  }
  iCtlWrappings* first = Read(data, static_cast<uint32_t>(size));
  if (first == nullptr) {
    return 0;
  }
  WQAccessDescription* records = nullptr;
  uint32_t count = 0;
  Check(SUCCEEDED(first->GetDescriptions(&records, &count)));
  WQACC_FreeAccessRecords(records, count);
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  Write(first, &bytes, &length);
  if (length != 0) {
    iCtlWrappings* second = Read(bytes, length);
    Check(second != nullptr);
    Check(second->GetCount() == first->GetCount());
    uint8_t* again = nullptr;
    uint32_t againLength = 0;
    Write(second, &again, &againLength);
    Check(againLength == length && memcmp(again, bytes, length) == 0);
    free(again);
    second->Release();
  }
  free(bytes);
  first->Release();
  return 0;
}
