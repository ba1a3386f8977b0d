// Certificate decoding as the certificate API does it (certificate table),
// then writing back what decoded and reading every extension.
#include <cstddef>
#include <cstdint>

#include "asn1/asncert.h"
#include "asn1/asnextvalues.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CWQOut_Traces sink;
  CWQAsnCodec codec;
  if (FAILED(codec.Init(g_WQASN_ControlTable, g_WQASN_CertificateTable, 0))) {
    return 0;
  }
  {
    CPKIXSignedCertificate cert(&sink);
    HRESULT hr = cert.DecodeBytes(&codec, data, static_cast<uint32_t>(size), 1);
    if (hr == S_OK) {
      const CWQPduList<CPKIXExtension>& list = cert.tbsCertificate.extensions.extensions;
      for (uint32_t i = 0; i < list.Count(); i++) {
        if (list.At(i)->extnValue == nullptr || list.At(i)->extnValue->GetAppType() !=
                                                    list.At(i)->extnAppType) {
          __builtin_trap();  // every decoded extension has its value object
        }
      }
      unsigned char* bytes = nullptr;
      int32_t length = 0;
      if (SUCCEEDED(cert.EncodeToBuffer(&codec, &bytes, &length))) {
        codec.FreeBuffer(bytes);
      }
    } else if (FAILED(hr) && (cert.tbsEncoding.length != 0 || cert.m_raw != nullptr)) {
      __builtin_trap();  // a rejected certificate keeps no exact bytes
    }
  }
  codec.Term();
  return 0;
}
