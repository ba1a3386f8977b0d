// The wrapper objects over outside input: the first byte picks the object
// (and the PDU factory table behind names), the rest is the DER input.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "asn1/asnalgid.h"
#include "asn1/asnname.h"
#include "asn1/asnrsa.h"
#include "asn1/asnstrings.h"

namespace {

iWQPdu* Make(uint8_t which, CWQOut* out) {
  switch (which % 12) {
    case 0: return new CPKIXName(out);
    case 1: return new CPKIXRdn(out);
    case 2: return new CPKIXAlgorithmIdentifier(out);
    case 3: return new CP1AlgorithmIdentifier(out);
    case 4: return new CP1RSAPublicKey(out);
    case 5: return new CP1RSAPrivateKey(out);
    case 6: return new CBaseStringDS3(out);
    case 7: return new CBaseStringDS4(out);
    case 8: return new CBaseStringTabChar(out);
    case 9: return new CBaseStringIA5(out);
    case 10: return new CP9FriendlyName(out);
    default: return new CP9LocalKeyId(out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  static CWQOut_Traces sink;
  WQPduFactoryRow* tables[] = {g_WQASN_CertificateTable, g_WQASN_CrlTable, g_WQASN_Pkcs12Table};
  CWQAsnCodec codec;
  if (FAILED(codec.Init(g_WQASN_ControlTable, tables[(data[0] / 12) % 3], 0))) {
    return 0;
  }
  std::unique_ptr<iWQPdu> obj(Make(data[0], &sink));
  HRESULT hr = obj->DecodeBytes(&codec, data + 1, static_cast<uint32_t>(size - 1), 1);
  if (hr == S_OK) {
    // What decoded can be written back or refuses cleanly.
    unsigned char* bytes = nullptr;
    int32_t length = 0;
    if (SUCCEEDED(obj->EncodeToBuffer(&codec, &bytes, &length))) {
      codec.FreeBuffer(bytes);
    }
  }
  obj.reset();
  codec.Term();
  return 0;
}
