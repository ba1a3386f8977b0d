// PKCS #8 decoding: a plain key as the key API reads it (empty table), and
// an encrypted key as a PKCS #12 shrouded key bag holds it (PKCS #12 table).
#include <cstddef>
#include <cstdint>

#include "asn1/asnpkcs8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CWQOut_Traces sink;
  CWQAsnCodec plain;
  CWQAsnCodec pkcs12;
  if (SUCCEEDED(plain.Init(g_WQASN_ControlTable, g_WQASN_EmptyTable, 0))) {
    CP8PrivateKeyInfo key(&sink);
    if (FAILED(key.DecodeBytes(&plain, data, static_cast<uint32_t>(size), 1)) &&
        (key.rsaKeyDecoded != 0 || key.privateKeyBytes.length != 0)) {
      __builtin_trap();
    }
  }
  plain.Term();
  if (SUCCEEDED(pkcs12.Init(g_WQASN_ControlTable, g_WQASN_Pkcs12Table, 0))) {
    CP8EncryptedPrivateKeyInfo key(&sink);
    key.DecodeBytes(&pkcs12, data, static_cast<uint32_t>(size), 1);
  }
  pkcs12.Term();
  return 0;
}
