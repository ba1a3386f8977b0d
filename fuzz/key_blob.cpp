// The crypto core's key blobs: the first byte picks the reader or the
// import (RSA and Diffie-Hellman, blob kinds 1 to 3), the rest is the blob.
// A blob that imports is exported again and must give the same bytes where
// the key keeps its blob.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cryptocore/dh.h"
#include "cryptocore/rsa.h"

namespace {

void RsaImport(uint32_t kind, const uint8_t* data, uint32_t size) {
  WQCC_RsaImportFormat format{kind};
  void* key = nullptr;
  if (WQCC_RsaImport(nullptr, &format, data, size, &key) != WQCC_OK) {
    return;
  }
  uint32_t length = 0;
  if (WQCC_RsaBlobLength(key, nullptr, &length) == WQCC_OK) {
    std::vector<uint8_t> blob(length);
    WQCC_RsaExportBlob(key, nullptr, blob.data(), length);
    if (kind != WQCC_RSA_IMPORT_PUBLIC_OF_PRIVATE && (length != size || memcmp(blob.data(), data, size) != 0)) {
      abort();
    }
  }
  // A raw operation on a small value below any modulus.
  const WQCC_RsaKey* k = static_cast<const WQCC_RsaKey*>(key);
  if (k->k <= 512) {
    std::vector<uint8_t> in(k->k, 0), out(k->k);
    in[k->k - 1] = 2;
    WQCC_RsaPublicOp(key, in.data(), out.data());
  }
  WQCC_RsaKeyFree(key);
}

void DhImport(uint32_t kind, const uint8_t* data, uint32_t size) {
  WQCC_DhImportFormat format{kind};
  void* key = nullptr;
  if (WQCC_DhImport(nullptr, &format, data, size, &key) != WQCC_OK) {
    return;
  }
  uint32_t length = 0;
  if (WQCC_DhBlobLength(key, nullptr, &length) == WQCC_OK) {
    std::vector<uint8_t> blob(length);
    if (WQCC_DhExportBlob(key, nullptr, blob.data(), length) != WQCC_OK) {
      abort();
    }
  }
  WQCC_DhKeyFree(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) {
    return 0;
  }
  const uint8_t* blob = data + 1;
  uint32_t n = static_cast<uint32_t>(size - 1);
  switch (data[0] % 8) {
    case 0: {
      WQCC_RsaPrivateParts parts;
      WQCC_DerReadRsaPrivateKey(blob, n, &parts);
      const uint8_t *m = nullptr, *e = nullptr;
      uint32_t ml = 0, el = 0;
      WQCC_DerReadRsaPublicKey(blob, n, &m, &ml, &e, &el);
      uint32_t group = 0;
      const uint8_t *x = nullptr, *y = nullptr;
      uint32_t xl = 0, yl = 0;
      WQCC_DerReadDhPublicKey(blob, n, &group, &y, &yl);
      WQCC_DerReadDhPrivateKey(blob, n, &group, &x, &xl, &y, &yl);
      break;
    }
    case 1:
    case 2:
    case 3:
      RsaImport(data[0] % 8, blob, n);
      break;
    case 4:
    case 5:
    case 6:
      DhImport(data[0] % 8 - 3, blob, n);
      break;
    default: {
      uint32_t header = 0, value = 0, element = 0;
      WQCC_DerReadLength(blob, n, &header, &value);
      WQCC_DerReadSmallInteger(blob, n, &element, &value);
      break;
    }
  }
  return 0;
}
