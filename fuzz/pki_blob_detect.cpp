// PKI blob detection over arbitrary bytes: DER probes of the PKCS #12,
// PKCS #7 and certificate objects, then the same on the base64 reading.
// The base64 types hand out DER that detects as the matching DER type. The
// certificates counted after a first PEM block are never more than the
// blocks after it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/wqstring.h"
#include "pki/pkiblob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) {
    return 0;
  }
  WQBstr blob = WQBSTR_AllocBytes(data, static_cast<uint32_t>(size));
  if (blob == nullptr) {
    return 0;
  }
  uint32_t type = 0;
  WQBstr decoded = nullptr;
  if (SUCCEEDED(WQPKI_DetectPkiBlob(blob, &type, &decoded))) {
    bool base64 = type != WQPKI_BLOB_UNKNOWN && type % 2 == 0;
    if (type > WQPKI_BLOB_CERT_BASE64 || base64 != (decoded != nullptr)) {
      __builtin_trap();
    }
    uint32_t again = 0;
    if (base64 && SUCCEEDED(WQPKI_DetectPkiBlob(decoded, &again, nullptr)) && again != type - 1) {
      __builtin_trap();
    }
  }
  uint32_t begins = 0;
  for (const uint8_t* at = data; at != nullptr && at < data + size;) {
    at = static_cast<const uint8_t*>(memmem(at, static_cast<size_t>(data + size - at), "-----BEGIN", 10));
    if (at != nullptr) {
      ++begins;
      ++at;
    }
  }
  const uint32_t rest = WQPKI_CountPemCertificatesAfterFirst(blob);
  if (rest != 0 && rest >= begins) {
    __builtin_trap();
  }
  WQBSTR_Free(decoded);
  WQBSTR_Free(blob);
  return 0;
}
