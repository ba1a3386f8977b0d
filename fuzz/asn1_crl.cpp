// CRL decoding as the CRL API does it (CRL table).
#include <cstddef>
#include <cstdint>

#include "asn1/asncrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CWQOut_Traces sink;
  CWQAsnCodec codec;
  if (FAILED(codec.Init(g_WQASN_ControlTable, g_WQASN_CrlTable, 0))) {
    return 0;
  }
  {
    CPKIXCertificateList crl(&sink);
    HRESULT hr = crl.DecodeBytes(&codec, data, static_cast<uint32_t>(size), 1);
    if (FAILED(hr) && (crl.tbsEncoding.length != 0 || crl.tbsCertList.issuerEncoding.length != 0 ||
                       crl.m_raw != nullptr)) {
      __builtin_trap();  // a rejected list keeps no exact bytes
    }
  }
  codec.Term();
  return 0;
}
