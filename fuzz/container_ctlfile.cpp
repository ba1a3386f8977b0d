// The control-file body reader on any deciphered body: what it accepts and
// can write again must read back into a new object that writes the same
// bytes.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "container/wqencfile.h"
#include "foundation/wqresult.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0xFFFFFFFFu) {
    return 0;
  }
  // The first byte plays the head's version byte.
  WQComPtr<iEncryptedFile> file;
  Check(SUCCEEDED(WQYFS_CreateEncryptedFile(file.Put())));
  if (FAILED(WQYFS_LoadControlFileBody(file.Get(), data + 1, static_cast<uint32_t>(size - 1), data[0]))) {
    Check(file->PeekKey() == nullptr);
    return 0;
  }
  Check(file->GetKind() == data[0] && file->GetCompressionLevel() <= 9);
  uint8_t* body = nullptr;
  uint32_t n = 0;
  const HRESULT hr = WQYFS_EncodeControlFileBody(file.Get(), &body, &n);
  if (FAILED(hr)) {
    Check(hr == E_WQ_WQKI_WRAPPINGS_EMPTY || hr == E_OUTOFMEMORY || hr == E_INVALIDARG);
    return 0;
  }
  WQComPtr<iEncryptedFile> copy;
  Check(SUCCEEDED(WQYFS_CreateEncryptedFile(copy.Put())));
  Check(SUCCEEDED(WQYFS_LoadControlFileBody(copy.Get(), body, n, data[0])));
  uint8_t* again = nullptr;
  uint32_t againSize = 0;
  Check(SUCCEEDED(WQYFS_EncodeControlFileBody(copy.Get(), &again, &againSize)));
  Check(againSize == n && memcmp(again, body, n) == 0);
  explicit_bzero(body, n);
  free(body);
  free(again);
  return 0;
}
