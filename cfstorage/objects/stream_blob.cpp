// Whole-stream reads and writes as counted buffers.
#include "cfstorage/wqstreamblob.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/wqstring.h"

namespace {

// Turns a whole stream into one length-counted byte buffer and back, starting each way from the
// stream's first byte. The reader collects pieces of kPiece bytes in a buffer that it replaces by
// a larger one as it goes, and hands the last one to the caller; the writer empties the stream,
// then writes the buffer in one call.
constexpr uint32_t kPiece = 16 * 1024;

}  // namespace

HRESULT WQSTREAM_ReadBlob(IStream* stream, WQBstr* out) {
  if (stream == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  HRESULT hr = stream->Seek(0, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kPiece]);
  if (!piece) {
    return E_OUTOFMEMORY;
  }
  WQBstr content = nullptr;
  for (;;) {
    uint32_t got = 0;
    const HRESULT read = stream->Read(piece.get(), kPiece, &got);
    if (got > kPiece) {
      got = kPiece;
    }
    if (got != 0) {
      const uint32_t old = WQBSTR_ByteLen(content);
      if (old > UINT32_MAX - got) {
        WQBSTR_Free(content);
        return E_OUTOFMEMORY;
      }
      // With 16384 bytes held and 100 just read, the new buffer has 16484. The old one must live
      // until its bytes are copied.
      WQBstr grown = WQBSTR_AllocBytes(nullptr, old + got);
      if (grown == nullptr) {
        WQBSTR_Free(content);
        return E_OUTOFMEMORY;
      }
      if (old != 0) {
        memcpy(grown, content, old);
      }
      memcpy(reinterpret_cast<uint8_t*>(grown) + old, piece.get(), got);
      WQBSTR_Free(content);
      content = grown;
    }
    if (read != S_OK || got < kPiece) {
      break;
    }
  }
  *out = content;
  return S_OK;
}

HRESULT WQSTREAM_WriteBlob(const WQBstr blob, IStream* stream) {
  if (stream == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = stream->Seek(0, STREAM_SEEK_SET, nullptr);
  if (SUCCEEDED(hr)) {
    hr = stream->SetSize(0);
  }
  if (FAILED(hr)) {
    return hr;
  }
  // An empty blob ends here, the stream already cut to zero bytes.
  const uint32_t length = WQBSTR_ByteLen(blob);
  if (length == 0) {
    return S_OK;
  }
  uint32_t written = 0;
  hr = stream->Write(blob, length, &written);
  if (FAILED(hr)) {
    return hr;
  }
  return written == length ? S_OK : E_FAIL;
}
