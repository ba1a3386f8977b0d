// The compression stream reading any stored bytes, as an entry stream reads
// an entry's data: it ends with the data or with an error, never past its
// buffer; whatever inflates, zlib itself inflates the same.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "container/wqzlib.h"
#include "foundation/wqresult.h"

namespace {

class Bytes : public CWQInternalComRootTpl<Bytes>, public virtual iWQStreamLight {
 public:
  using Interfaces = WQInterfaces<Bytes, iWQStreamLight>;
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  HRESULT Read(void* buffer, uint32_t n, uint32_t* count) override {
    size_t k = std::min<size_t>(n, size - pos);
    memcpy(buffer, data + pos, k);
    pos += k;
    *count = static_cast<uint32_t>(k);
    return k < n ? S_FALSE : S_OK;
  }
  HRESULT Write(const void*, uint32_t, uint32_t*) override { return E_NOTIMPL; }
  HRESULT Seek(int64_t offset, uint32_t, uint64_t* position) override {
    pos = static_cast<size_t>(offset);
    if (position != nullptr) {
      *position = pos;
    }
    return S_OK;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WQComPtr<Bytes> inner(new Bytes);
  inner->AddRef();
  inner->data = data;
  inner->size = size;
  WQComPtr<iWQStreamLight> z;
  if (FAILED(WQZLIB_CreateStream(inner.Get(), 1, 6, z.Put()))) {
    __builtin_trap();
  }
  std::string out;
  char buf[4096];
  HRESULT hr = S_OK;
  while (hr == S_OK && out.size() < (8u << 20)) {
    uint32_t got = 0;
    hr = z->Read(buf, sizeof buf, &got);
    out.append(buf, got);
  }
  if (hr == S_FALSE && size != 0) {
    // What we accepted, zlib accepts with the same result.
    uLongf n = static_cast<uLongf>(out.size()) + 1;
    std::string check(n, '\0');
    z_stream zs{};
    inflateInit(&zs);
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = reinterpret_cast<Bytef*>(check.data());
    zs.avail_out = static_cast<uInt>(n);
    int r = inflate(&zs, Z_FINISH);
    inflateEnd(&zs);
    if (r != Z_STREAM_END || zs.total_out != out.size() || memcmp(check.data(), out.data(), out.size()) != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
