// The extension map's reader on any bytes: what it accepts must encode to a
// record that reads back to the same map.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "access/wqctl.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

class Owner : public CWQInternalComRootTpl<Owner>, public CWQCtlExtensionsBase {
 public:
  using Interfaces = WQInterfaces<Owner, iCtlExtensions>;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) {
    return 0;
  }
  WQComPtr<Owner> first(new Owner);
  first->AddRef();
  if (FAILED(first->DecodeExtensions(data, static_cast<uint32_t>(size)))) {
    return 0;
  }
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  Check(SUCCEEDED(first->EncodeExtensions(&bytes, &length)));
  if (length != 0) {
    WQComPtr<Owner> second(new Owner);
    second->AddRef();
    Check(SUCCEEDED(second->DecodeExtensions(bytes, length)));
    Check(second->GetCount() == first->GetCount());
    uint8_t* again = nullptr;
    uint32_t againLength = 0;
    Check(SUCCEEDED(second->EncodeExtensions(&again, &againLength)));
    Check(againLength == length && memcmp(again, bytes, length) == 0);
    free(again);
  }
  free(bytes);
  return 0;
}
