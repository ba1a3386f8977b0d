// One stream of the access-file cache embedded in a container, read from any
// bytes: it is accepted only when its layout holds exactly (a name of n
// UTF-16 units with its zero unit, d data bytes, 10 + 2n + d bytes in all),
// and then the name and data handed out are the ones recorded.
#include <cstdint>
#include <cstring>

#include "access/wqacccache.h"
#include "cfstorage/cfobjects.h"
#include "container/wqyfsservices.h"
#include "foundation/wqstring.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

uint32_t U32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    WQYFS_RegisterServices();
    return true;
  }();
  Check(registered);
  if (size > (1u << 20)) {
    return 0;
  }
  WQComPtr<IStream> stream;
  Check(SUCCEEDED(WQSTG_CreateStreamOnMemory(const_cast<uint8_t*>(data), size, 0, stream.Put())));
  WQBstr name = nullptr, bytes = nullptr;
  void* opaque = static_cast<IUnknown*>(stream.Get());
  const HRESULT hr = WQACC_ReadContainerCacheStream(opaque, size, &name, &bytes);
  if (FAILED(hr)) {
    Check(name == nullptr && bytes == nullptr);
    return 0;
  }
  Check(size >= 10);
  const uint32_t n = U32(data);
  Check(n != 0 && size >= 10 + 2ull * n);
  const uint32_t d = U32(data + 6 + 2ull * n);
  Check(d != 0 && size == 10 + 2ull * n + d);
  Check(data[4 + 2 * n] == 0 && data[5 + 2 * n] == 0);
  Check(WQBSTR_ByteLen(bytes) == d && memcmp(bytes, data + 10 + 2 * n, d) == 0);
  Check(name != nullptr && WQBSTR_Len(name) != 0 && WQBSTR_Len(name) <= n);
  WQBSTR_Free(name);
  WQBSTR_Free(bytes);
  return 0;
}
