// Helpers shared by the PKI API objects: the one mapping of codec errors,
// copies of decoded bytes into counted buffers, and wiping frees.
#pragma once

#include <cstdint>

#include "asn1/asncodec.h"
#include "asn1/asnvalues.h"
#include "foundation/wqout.h"
#include "foundation/wqstring.h"
#include "foundation/wqtypes.h"

namespace pki {

// Codec errors (facility 0x78) become E_WQASN_INVALID_FILE; positive
// results S_OK; anything else stays.
HRESULT MapAsnResult(HRESULT hr);

// The bytes of a counted byte buffer; its variable may hold NULL (empty).
inline const unsigned char* BlobBytes(WQBstr blob) {
  return reinterpret_cast<const unsigned char*>(blob);
}

// New counted byte buffer with a copy of the bytes; NULL when out of memory
// or when the length does not fit a counted buffer.
WQBstr CopyBytes(const void* bytes, uint64_t length);
inline WQBstr CopyBytes(const WQAsnBytes& b) { return CopyBytes(b.bytes, b.length); }
// The same from the first non-zero byte on (an integer's magnitude).
WQBstr CopyMagnitude(const WQAsnBytes& b);

// Wipes a counted buffer over its stored length, then frees it; NULL is
// ignored.
void WipeFree(WQBstr blob);

// Sets up a codec for the system's ASN.1 definitions with a factory table;
// the failure is mapped.
HRESULT InitCodec(CWQAsnCodec* codec, WQPduFactoryRow* table);

// Decodes the blob as object obj in a temporary codec without filling it:
// the Probe of every API object. An empty blob succeeds.
template <class Obj>
HRESULT ProbeAs(WQPduFactoryRow* table, WQBstr blob) {
  uint32_t length = WQBSTR_ByteLen(blob);
  if (length == 0) {
    return S_OK;
  }
  CWQAsnCodec codec;
  HRESULT hr = InitCodec(&codec, table);
  if (SUCCEEDED(hr)) {
    CWQOut_Traces sink;
    Obj probe(&sink);
    hr = MapAsnResult(probe.DecodeBytes(&codec, BlobBytes(blob), length, 0));
    probe.Clear();
  }
  codec.Term();
  return hr;
}

}  // namespace pki
