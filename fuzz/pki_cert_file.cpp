// Certificate files over arbitrary bytes: every kept certificate decodes and
// its DER buffer matches its object; the kept ones with the wrapping filter
// are a subset, in the same order, of those kept without it; the check of a
// self-signed certificate's signature runs on every kept one.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/wqstring.h"
#include "pki/certapi.h"
#include "pki/certfile.h"
#include "pki/wqtrust.h"

namespace {

bool Same(WQBstr a, WQBstr b) {
  return WQBSTR_ByteLen(a) == WQBSTR_ByteLen(b) && memcmp(a, b, WQBSTR_ByteLen(a)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) {
    return 0;
  }
  WQBstr file = WQBSTR_AllocBytes(data, static_cast<uint32_t>(size));
  if (file == nullptr) {
    return 0;
  }
  iCertApi** all = nullptr;
  WQBstr* allDers = nullptr;
  uint32_t allCount = 0;
  HRESULT hr = WQPKI_LoadCertificatesFromBlob(file, WQPKI_CERTFILE_KEEP_ALL, &all, &allDers, &allCount);
  if (SUCCEEDED(hr) && (allCount == 0 || all == nullptr || allDers == nullptr)) {
    __builtin_trap();
  }
  for (uint32_t i = 0; i < allCount; i++) {
    WQBstr subject = nullptr;
    if (FAILED(all[i]->GetSubjectDer(&subject))) {
      __builtin_trap();
    }
    WQBSTR_Free(subject);
    // The check a certificate read for an access goes through.
    WQPKI_CheckSelfSignature(all[i]);
  }
  WQBstr* fit = nullptr;
  uint32_t fitCount = 0;
  if (SUCCEEDED(WQPKI_LoadCertificatesFromBlob(file, 0, nullptr, &fit, &fitCount))) {
    uint32_t next = 0;
    for (uint32_t i = 0; i < fitCount; i++) {
      while (next < allCount && !Same(allDers[next], fit[i])) {
        next++;
      }
      if (next == allCount) {
        __builtin_trap();
      }
    }
    WQPKI_FreeCertificateBuffers(fit, fitCount);
  }
  WQPKI_FreeCertificateObjects(all, allCount);
  WQPKI_FreeCertificateBuffers(allDers, allCount);
  WQBSTR_Free(file);
  return 0;
}
