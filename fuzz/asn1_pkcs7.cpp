// PKCS #7 decoding as the certificate-list API does it (PKCS #7 table).
#include <cstddef>
#include <cstdint>

#include "asn1/asnpkcs7.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CWQOut_Traces sink;
  CWQAsnCodec codec;
  if (FAILED(codec.Init(g_WQASN_ControlTable, g_WQASN_Pkcs7Table, 0))) {
    return 0;
  }
  {
    CP7ContentInfo info(&sink);
    HRESULT hr = info.DecodeBytes(&codec, data, static_cast<uint32_t>(size), 1);
    if (FAILED(hr) && (info.content != nullptr || info.contentBytes.length != 0)) {
      __builtin_trap();  // a failed decode leaves an empty object
    }
  }
  codec.Term();
  return 0;
}
