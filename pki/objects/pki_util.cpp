/*
 * Shared ground of the PKI objects: one mapping of codec errors, and copying and wiping of counted
 * buffers.
 */
#include "objects/pki_util.h"

#include "asn1/asnrt.h"
#include "cryptocore/wqcc.h"
#include "foundation/wqstring.h"

namespace pki {

HRESULT MapAsnResult(HRESULT hr) {
  if (WQASN_IsRuntimeError(hr)) {
    return E_WQASN_INVALID_FILE;
  }
  return SUCCEEDED(hr) ? S_OK : hr;
}

WQBstr CopyBytes(const void* bytes, uint64_t length) {
  if (length > UINT32_MAX - 16) {
    return nullptr;
  }
  return WQBSTR_AllocBytes(bytes, static_cast<uint32_t>(length));
}

// 00 80 01 becomes 80 01; a value of only zeros becomes an empty blob.
WQBstr CopyMagnitude(const WQAsnBytes& b) {
  uint64_t skip = 0;
  while (skip < b.length && b.bytes[skip] == 0) {
    skip++;
  }
  return CopyBytes(b.bytes + skip, b.length - skip);
}

void WipeFree(WQBstr blob) {
  if (blob != nullptr) {
    // Must precede the free, while the length can still be read from the buffer.
    WQCC_Wipe(blob, WQBSTR_ByteLen(blob));
    WQBSTR_Free(blob);
  }
}

HRESULT InitCodec(CWQAsnCodec* codec, WQPduFactoryRow* table) {
  return MapAsnResult(codec->Init(g_WQASN_ControlTable, table, 0));
}

}  // namespace pki
