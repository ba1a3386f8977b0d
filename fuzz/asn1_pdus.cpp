// Every PDU of the ASN.1 control table: the first two bytes name the PDU
// (big-endian), the rest is the DER input. Whatever decodes must encode back
// to the same bytes, since the decoder accepts DER only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "asn1/asnrt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  static ASN1RT_Context* ctx = [] {
    auto* c = static_cast<ASN1RT_Context*>(calloc(1, ASN1RT_ContextSize()));
    ASN1RT_InitContext(c, g_WQASN_ControlTable);
    ASN1RT_LinkBerDerCodec(c);
    return c;
  }();
  int pdu = (data[0] << 8) | data[1];
  if (ASN1RT_PduValueSize(g_WQASN_ControlTable, pdu) == 0) {
    return 0;
  }
  void* value = nullptr;
  if (ASN1RT_Decode(ctx, &pdu, data + 2, size - 2, &value) != 0) {
    if (value != nullptr) {
      abort();  // a failed decode hands nothing out
    }
    return 0;
  }
  ASN1RT_Buffer out{};
  if (ASN1RT_Encode(ctx, pdu, value, &out) != 0 || out.length != size - 2 ||
      memcmp(out.bytes, data + 2, size - 2) != 0) {
    abort();
  }
  ASN1RT_FreeBuffer(ctx, out.bytes);
  ASN1RT_FreePdu(ctx, pdu, value);
  return 0;
}
