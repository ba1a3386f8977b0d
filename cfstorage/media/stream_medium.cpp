// The "STREAM" medium: a caller's IStream; every handle holds one reference.
#include "cfstorage/cfmedium.h"
#include "cfstorage/stginterfaces.h"

namespace {

// Maps the medium calls onto a caller's IStream, with the stream pointer itself as the handle.
// StreamDuplicate takes a reference and StreamClose gives it back, so all handles to one stream
// share its single seek position. Positioned reads and writes borrow that position through
// AtOffset, and sizes and times come from the stream's Stat.
IStream* AsStream(void* handle) { return static_cast<IStream*>(handle); }

// Folds success codes such as S_FALSE into S_OK.
HRESULT Positive(HRESULT hr) { return SUCCEEDED(hr) ? S_OK : hr; }

HRESULT StreamDuplicate(void* handle, const void* argument, void** out) {
  if (handle == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  IStream* s = AsStream(handle);
  s->AddRef();
  *out = s;
  // The rewind moves the position for every other holder of this stream as well.
  return Positive(s->Seek(0, STREAM_SEEK_SET, nullptr));
}

void StreamClose(void* handle) {
  if (handle != nullptr) {
    AsStream(handle)->Release();
  }
}

HRESULT StreamRead(void* handle, void* buffer, uint32_t count, uint32_t* done) {
  return AsStream(handle)->Read(buffer, count, done);
}

HRESULT StreamWrite(void* handle, const void* data, uint32_t count, uint32_t* done) {
  return AsStream(handle)->Write(data, count, done);
}

// Saves the position, seeks to offset, runs op and seeks back: with the stream at 7, a 20-byte
// read at 100 leaves it at 7 again. The success code returned is that of the last Seek, not of op.
template <class Op>
HRESULT AtOffset(IStream* s, uint64_t offset, Op op) {
  uint64_t saved = 0;
  HRESULT hr = s->Seek(0, STREAM_SEEK_CUR, &saved);
  if (FAILED(hr)) {
    return hr;
  }
  hr = s->Seek(static_cast<int64_t>(offset), STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  hr = op();
  if (FAILED(hr)) {
    return hr;
  }
  return s->Seek(static_cast<int64_t>(saved), STREAM_SEEK_SET, nullptr);
}

HRESULT StreamReadAt(void* handle, void* buffer, uint32_t count, uint32_t* done, uint64_t offset) {
  IStream* s = AsStream(handle);
  return AtOffset(s, offset, [&] { return s->Read(buffer, count, done); });
}

HRESULT StreamWriteAt(void* handle, const void* data, uint32_t count, uint32_t* done, uint64_t offset) {
  IStream* s = AsStream(handle);
  return AtOffset(s, offset, [&] { return s->Write(data, count, done); });
}

HRESULT StreamSeek(void* handle, int64_t offset, uint64_t* position, uint32_t origin) {
  // Each origin other than 0 and 2 counts as the current position.
  uint32_t mapped = origin == 0 ? STREAM_SEEK_SET : origin == 2 ? STREAM_SEEK_END : STREAM_SEEK_CUR;
  return AsStream(handle)->Seek(offset, mapped, position);
}

HRESULT StreamSetSize(void* handle, uint64_t size) { return Positive(AsStream(handle)->SetSize(size)); }

HRESULT StreamStat(void* handle, uint32_t* attributes, WQFileTime* creation, WQFileTime* access,
                   WQFileTime* modification, uint64_t* size) {
  STATSTG st = {};
  HRESULT hr = AsStream(handle)->Stat(&st, STATFLAG_NONAME);
  if (FAILED(hr)) {
    return hr;
  }
  if (attributes != nullptr) {
    *attributes = 0;
  }
  if (creation != nullptr) {
    *creation = st.ctime;
  }
  if (access != nullptr) {
    *access = st.atime;
  }
  if (modification != nullptr) {
    *modification = st.mtime;
  }
  if (size != nullptr) {
    *size = st.cbSize;
  }
  return S_OK;
}

HRESULT StreamGetSize(void* handle, uint64_t* size) {
  // StreamStat skips the null outputs.
  return StreamStat(handle, nullptr, nullptr, nullptr, nullptr, size);
}

// The open slot is null: handles come from StreamDuplicate on an existing IStream.
constexpr MediumDescriptor kStreamMedium = {
    L"STREAM",   StreamDuplicate, nullptr,    StreamClose,   StreamRead,    StreamReadAt,
    StreamWrite, StreamWriteAt,   StreamSeek, StreamSetSize, StreamGetSize, StreamStat,
};

}  // namespace

const MediumDescriptor* WQCFM_StreamMedium() { return &kStreamMedium; }
