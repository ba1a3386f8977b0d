// PKCS #12 decoding as the key-file reader does it (PKCS #12 table): the
// PFX, and the same bytes as the SafeContents a decryption would give.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "asn1/asnpkcs12.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CWQOut_Traces sink;
  CWQAsnCodec codec;
  if (FAILED(codec.Init(g_WQASN_ControlTable, g_WQASN_Pkcs12Table, 0))) {
    return 0;
  }
  {
    CP12Pfx pfx(&sink);
    if (FAILED(pfx.DecodeBytes(&codec, data, static_cast<uint32_t>(size), 1)) &&
        (pfx.authSafe.content != nullptr || pfx.hasMacData != 0)) {
      __builtin_trap();  // a failed decode leaves an empty object
    }
    iWQPdu* contents = nullptr;
    if (SUCCEEDED(codec.CreateByPdu(245, &sink, &contents, nullptr))) {
      std::unique_ptr<iWQPdu> owner(contents);
      contents->DecodeBytes(&codec, data, static_cast<uint32_t>(size), 1);
    }
  }
  codec.Term();
  return 0;
}
