// Stream objects: an engine stream, a plain file and a block of memory.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

#include "cfstorage/cfapi.h"
#include "cfstorage/cfobjects.h"
#include "foundation/wqfs.h"

namespace {

// Gives three kinds of storage the same IStream face, so callers can read, write, seek and copy
// without knowing what lies behind. A factory function at the end creates each object and fills it
// once, through Take, Open or Init, before the caller gets its interface; the destructor later
// gives back what the object owns. The engine and file streams forward to their handle and share
// one chunked copy loop, while the memory stream works on its block directly. The file wiper is
// the one piece of state shared between objects.
constexpr uint64_t kChunk = 0x100000;

// Looked up when a file stream is destroyed, not when it is opened, so a change also reaches
// streams that are already open.
std::atomic<WQSTG_WipeFileFn> g_wipe{nullptr};

// Stat hands this copy to its caller in pwcsName, so it must be released with free, not delete[].
// The count n includes the terminator: "ab" takes 3 wide characters. Returns null when memory runs
// out.
wchar_t* MallocCopy(const wchar_t* s) {
  size_t n = wcslen(s) + 1;
  auto* p = static_cast<wchar_t*>(malloc(n * sizeof(wchar_t)));
  if (p != nullptr) {
    wmemcpy(p, s, n);
  }
  return p;
}

// Copies up to count bytes from read(...) into dest in 1 MiB pieces. A
// destination that takes fewer bytes than it was given is a write fault:
// the caller would otherwise lose the rest unseen.
template <class ReadFn>
HRESULT CopyInChunks(ReadFn read, IStream* dest, uint64_t count, uint64_t* readOut, uint64_t* writtenOut) {
  if (dest == nullptr) {
    return STG_E_INVALIDPARAMETER;
  }
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kChunk]);
  if (!buf) {
    return E_OUTOFMEMORY;
  }
  // The two totals part ways only on a short write: if 100 bytes were read and 60 taken, read
  // grows by 100 and written by 60. A piece whose Write fails outright counts in neither, although
  // the source has already moved past it.
  uint64_t totalRead = 0;
  uint64_t totalWritten = 0;
  HRESULT hr = S_OK;
  while (totalRead < count) {
    // The minimum is at most 0x100000, so the cast to 32 bits loses nothing. A count of 0x280000
    // is asked for as 0x100000, 0x100000 and 0x80000.
    uint32_t chunk = static_cast<uint32_t>(std::min(count - totalRead, kChunk));
    uint32_t got = 0;
    hr = read(buf.get(), chunk, &got);
    if (FAILED(hr)) {
      break;
    }
    if (got > 0) {
      uint32_t put = 0;
      hr = dest->Write(buf.get(), got, &put);
      if (FAILED(hr)) {
        break;
      }
      totalWritten += put;
      if (put < got) {
        totalRead += got;
        hr = STG_E_WRITEFAULT;
        break;
      }
    }
    totalRead += got;
    // A short read is taken as the end of the source. This lets a caller pass a count far larger
    // than the stream to copy all that is left.
    if (got < chunk) {
      break;
    }
  }
  if (readOut != nullptr) {
    *readOut = totalRead;
  }
  if (writtenOut != nullptr) {
    *writtenOut = totalWritten;
  }
  return WQSTG_MapResult(hr);
}

// ---------------------------------------------------------------------------

class CCFStream : public CWQInternalComRootTpl<CCFStream>, public IStream, public IWQCFSTREAMMAPPING {
 public:
  using Interfaces = WQInterfaces<CCFStream, ISequentialStream, IStream, IWQCFSTREAMMAPPING>;
  ~CCFStream() override {
    if (handle_ != nullptr) {
      WQCFB_CloseStream(handle_);
    }
  }
  // Hands the handle over to this object, whose destructor closes it. A handle taken earlier is
  // not closed here, so call this once per object.
  void Take(StreamHandle* h) { handle_ = h; }

  HRESULT Read(void* buffer, uint32_t count, uint32_t* done) override {
    if (handle_ == nullptr) {
      return E_UNEXPECTED;
    }
    return WQSTG_MapResult(WQCFB_ReadStream(handle_, buffer, count, done));
  }
  HRESULT Write(const void* data, uint32_t count, uint32_t* done) override {
    if (handle_ == nullptr) {
      return E_UNEXPECTED;
    }
    uint32_t local = 0;
    return WQSTG_MapResult(WQCFB_WriteStream(handle_, data, count, done != nullptr ? done : &local));
  }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) override {
    if (handle_ == nullptr) {
      return E_UNEXPECTED;
    }
    return WQSTG_MapResult(WQCFB_SeekStream(handle_, offset, origin, position));
  }
  HRESULT SetSize(uint64_t size) override {
    if (handle_ == nullptr) {
      return E_UNEXPECTED;
    }
    return WQSTG_MapResult(WQCFB_SetStreamSize(handle_, size));
  }
  HRESULT CopyTo(IStream* dest, uint64_t count, uint64_t* read, uint64_t* written) override {
    return CopyInChunks(
        [this](void* b, uint32_t n, uint32_t* got) {
          return handle_ == nullptr ? E_UNEXPECTED : WQCFB_ReadStream(handle_, b, n, got);
        },
        dest, count, read, written);
  }
  HRESULT Commit(uint32_t) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG* record, uint32_t flags) override {
    if (record == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    if (handle_ == nullptr) {
      return E_UNEXPECTED;
    }
    ElementInfo info;
    HRESULT hr = WQCFB_StatStream(handle_, &info);
    if (FAILED(hr)) {
      return WQSTG_MapResult(hr);
    }
    wchar_t* name = nullptr;
    // The name is allocated before the record is touched, so running out of memory leaves the
    // caller's record as it was.
    if ((flags & STATFLAG_NONAME) == 0) {
      name = MallocCopy(info.name);
      if (name == nullptr) {
        return E_OUTOFMEMORY;
      }
    }
    memset(record, 0, sizeof *record);
    record->pwcsName = name;
    record->type = info.type;
    record->cbSize = info.size;
    record->mtime = info.modificationTime;
    record->ctime = info.creationTime;
    record->atime = info.modificationTime;
    record->grfMode = STGM_READWRITE;
    record->grfLocksSupported = LOCK_EXCLUSIVE;
    memcpy(&record->clsid, info.classId, 16);
    return S_OK;
  }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }

  // Engine codes pass unchanged: the seal compares them itself.
  HRESULT GetContiguousRange(uint64_t position, uint64_t* offset, uint64_t* length) override {
    if (offset == nullptr || length == nullptr) {
      // Answers in the engine's own CF_E_ codes, unlike the other methods, because the caller
      // compares those.
      return CF_E_INVALIDARG;
    }
    return WQCFB_MapStreamRange(handle_, position, offset, length);
  }

 private:
  StreamHandle* handle_ = nullptr;
};

// ---------------------------------------------------------------------------

class CFileStream : public CWQInternalComRootTpl<CFileStream>, public IStream {
 public:
  using Interfaces = WQInterfaces<CFileStream, ISequentialStream, IStream>;
  ~CFileStream() override {
    // A null handle means Open did not succeed, and then nothing is deleted either: a file that
    // was already there when a create-new open failed stays. The handle is closed before the
    // removal so that this stream does not hold the file open itself.
    if (handle_ != nullptr) {
      desc_->Close(handle_);
      if (deleteOnRelease_ != 0 && path_) {
        WQFS_SetFileAttributes(path_.get(), 0x80);
        WQSTG_WipeFileFn wipe = g_wipe.load();
        // A wiper that succeeds has the last word on the file. The plain delete runs only when no
        // wiper is set or the wiper fails.
        if (wipe == nullptr || FAILED(wipe(path_.get()))) {
          WQFS_DeleteFile(path_.get());
        }
      }
    }
  }

  HRESULT Open(const wchar_t* path, uint32_t mode, uint32_t attributes, int32_t createNew, int32_t deleteOnRelease) {
    (void)attributes;
    desc_ = WQCFM_FileMedium();
    if (desc_->Open == nullptr) {
      return STG_E_INVALIDFUNCTION;
    }
    deleteOnRelease_ = deleteOnRelease;
    mode_ = mode;
    // The stream keeps its own copy of the path, since Stat and the delete in the destructor need
    // it long after the caller's string may be gone.
    size_t n = wcslen(path) + 1;
    path_.reset(new (std::nothrow) wchar_t[n]);
    if (!path_) {
      return E_OUTOFMEMORY;
    }
    wmemcpy(path_.get(), path, n);
    uint32_t access = (mode & STGM_READWRITE) != 0 ? WQCFM_ACCESS_READ | WQCFM_ACCESS_WRITE
                      : (mode & STGM_WRITE) != 0   ? WQCFM_ACCESS_WRITE
                                                   : WQCFM_ACCESS_READ;
    uint32_t share = (mode & 0x30) != 0 ? 2 : 3;
    // STGM_CREATE wins over createNew: with both given, an existing file is replaced instead of
    // making the open fail.
    uint32_t disposition = (mode & STGM_CREATE) != 0 ? WQCFM_CREATE_ALWAYS
                           : createNew != 0          ? WQCFM_CREATE_NEW
                                                     : WQCFM_OPEN_EXISTING;
    void* h = nullptr;
    HRESULT hr = desc_->Open(path_.get(), access, share, disposition, 0, &h);
    if (FAILED(hr)) {
      return WQSTG_MapResult(hr);
    }
    // Set only after a successful open, as the other methods and the destructor take a non-null
    // handle to mean an open file.
    handle_ = h;
    return S_OK;
  }

  HRESULT Read(void* buffer, uint32_t count, uint32_t* done) override {
    if (buffer == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    HRESULT hr = Usable(desc_ != nullptr ? desc_->Read : nullptr);
    if (FAILED(hr)) {
      return hr;
    }
    uint32_t local = 0;
    return WQSTG_MapResult(desc_->Read(handle_, buffer, count, done != nullptr ? done : &local));
  }
  HRESULT Write(const void* data, uint32_t count, uint32_t* done) override {
    if (data == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    HRESULT hr = Usable(desc_ != nullptr ? desc_->Write : nullptr);
    if (FAILED(hr)) {
      return hr;
    }
    uint32_t local = 0;
    return WQSTG_MapResult(desc_->Write(handle_, data, count, done != nullptr ? done : &local));
  }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) override {
    HRESULT hr = Usable(desc_ != nullptr ? desc_->Seek : nullptr);
    if (FAILED(hr)) {
      return hr;
    }
    uint64_t local = 0;
    return WQSTG_MapResult(desc_->Seek(handle_, offset, position != nullptr ? position : &local, origin));
  }
  HRESULT SetSize(uint64_t size) override {
    HRESULT hr = Usable(desc_ != nullptr ? desc_->SetSize : nullptr);
    return FAILED(hr) ? hr : WQSTG_MapResult(desc_->SetSize(handle_, size));
  }
  HRESULT CopyTo(IStream* dest, uint64_t count, uint64_t* read, uint64_t* written) override {
    if (dest == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    HRESULT hr = Usable(desc_ != nullptr ? desc_->Read : nullptr);
    if (FAILED(hr)) {
      return hr;
    }
    return CopyInChunks([this](void* b, uint32_t n, uint32_t* got) { return desc_->Read(handle_, b, n, got); },
                        dest, count, read, written);
  }
  HRESULT Commit(uint32_t) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG* record, uint32_t flags) override {
    if (record == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    HRESULT hr = Usable(desc_ != nullptr ? desc_->Stat : nullptr);
    if (FAILED(hr)) {
      return hr;
    }
    uint64_t size = 0;
    WQFileTime c = 0;
    WQFileTime a = 0;
    WQFileTime m = 0;
    hr = desc_->Stat(handle_, nullptr, &c, &a, &m, &size);
    if (FAILED(hr)) {
      return WQSTG_MapResult(hr);
    }
    wchar_t* name = nullptr;
    if ((flags & STATFLAG_NONAME) == 0) {
      name = MallocCopy(path_.get());
      if (name == nullptr) {
        return E_OUTOFMEMORY;
      }
    }
    record->pwcsName = name;
    record->cbSize = size;
    record->mtime = m;
    record->ctime = c;
    record->atime = a;
    record->grfMode = mode_;
    return S_OK;
  }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }

 private:
  // Guards each call through the medium's function table. The handle is tested first, so a stream
  // that is not open reports STG_E_INVALIDHANDLE, and STG_E_INVALIDFUNCTION means an open medium
  // that lacks the operation. Callers pass null for fn while desc_ is unset, so desc_ is not used
  // before Open.
  template <class Fn>
  HRESULT Usable(Fn fn) const {
    if (handle_ == nullptr) {
      return STG_E_INVALIDHANDLE;
    }
    return fn == nullptr ? STG_E_INVALIDFUNCTION : S_OK;
  }

  void* handle_ = nullptr;
  const MediumDescriptor* desc_ = nullptr;
  std::unique_ptr<wchar_t[]> path_;
  int32_t deleteOnRelease_ = 0;
  uint32_t mode_ = 0;
};

// ---------------------------------------------------------------------------

// A block of memory. A caller's block is only read: the first change copies
// it into a block of the stream's own. Growth, by a write past the end or by
// SetSize, is filled with zeros, so no byte of the stream is ever left
// uninitialised and nothing is written outside the block.
class CMemoryStream : public CWQInternalComRootTpl<CMemoryStream>, public IStream {
 public:
  using Interfaces = WQInterfaces<CMemoryStream, ISequentialStream, IStream>;
  ~CMemoryStream() override {
    if (owns_ != 0) {
      free(block_);
    }
  }
  // With owns nonzero the block is later passed to free or realloc, so it must come from malloc or
  // its kin. With owns zero the caller must keep it alive until the stream has made its own copy
  // or is gone. A null block forces the size to 0, whatever size was passed.
  void Init(void* block, uint64_t size, int32_t owns, const uint8_t* classId) {
    block_ = static_cast<uint8_t*>(block);
    size_ = block == nullptr ? 0 : size;
    owns_ = owns;
    if (classId != nullptr) {
      memcpy(&classId_, classId, 16);
    }
  }

  HRESULT Read(void* buffer, uint32_t count, uint32_t* done) override {
    if (buffer == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    // Testing the position first keeps the unsigned subtraction from wrapping when a seek went
    // past the end. With size 10, position 8 and count 5, n is 2; at or past the end it is 0,
    // still with S_OK, so callers must look at the count.
    uint64_t n = position_ < size_ ? std::min<uint64_t>(count, size_ - position_) : 0;
    if (n > 0) {
      memcpy(buffer, block_ + position_, n);
      position_ += n;
    }
    if (done != nullptr) {
      *done = static_cast<uint32_t>(n);
    }
    return S_OK;
  }
  HRESULT Write(const void* data, uint32_t count, uint32_t* done) override {
    if (data == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    if (count > 0) {
      uint64_t end = position_ + count;
      // Unsigned addition wraps on overflow, so an end below the position means the range does not
      // fit in 64 bits.
      if (end < position_) {
        return STG_E_INVALIDPARAMETER;
      }
      // Taking the larger value keeps a write in the middle from cutting the tail. The call is
      // needed even when the size stays the same, since it replaces a caller's block by an own
      // copy before memcpy changes it. Size 10, position 20 and count 4 give size 24, with bytes
      // 10 to 19 zero.
      HRESULT hr = Resize(std::max(end, size_));
      if (FAILED(hr)) {
        return hr;
      }
      memcpy(block_ + position_, data, count);
      position_ = end;
    }
    if (done != nullptr) {
      *done = count;
    }
    return S_OK;
  }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) override {
    uint64_t base = 0;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = position_; break;
      case STREAM_SEEK_END: base = size_; break;
      default: return STG_E_INVALIDPARAMETER;
    }
    // A negative offset works through unsigned wraparound: from the end of 100 bytes, -10 gives
    // 90. A position past the end is accepted; Read then finds nothing and Write fills the gap.
    position_ = base + static_cast<uint64_t>(offset);
    if (position != nullptr) {
      *position = position_;
    }
    return S_OK;
  }
  HRESULT SetSize(uint64_t size) override {
    // Zero is handled apart because realloc or malloc may return null for it, which Resize would
    // take for lack of memory. The position is left alone, and owning a null block is fine, as
    // realloc on null acts like malloc.
    if (size == 0) {
      if (owns_ != 0) {
        free(block_);
      }
      block_ = nullptr;
      size_ = 0;
      owns_ = 1;
      return S_OK;
    }
    return Resize(size);
  }
  HRESULT CopyTo(IStream* dest, uint64_t count, uint64_t* read, uint64_t* written) override {
    if (dest == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    uint64_t copied = 0;
    uint64_t totalWritten = 0;
    HRESULT hr = S_OK;
    while (copied < count && copied < size_) {
      uint64_t chunk = std::min(count - copied, kChunk);
      // Bytes go straight from the block to dest, with no buffer between. With size 10, position 4
      // and count 100, left is 6: six bytes are written, and left being less than chunk ends the
      // loop.
      uint64_t left = position_ < size_ ? size_ - position_ : 0;
      uint64_t n = std::min(chunk, left);
      if (n > 0) {
        uint32_t put = 0;
        hr = dest->Write(block_ + position_, static_cast<uint32_t>(n), &put);
        if (FAILED(hr)) {
          break;
        }
        position_ += n;
        totalWritten += put;
        copied += n;
        if (put < n) {
          hr = STG_E_WRITEFAULT;
          break;
        }
      }
      if (left < chunk) {
        break;
      }
    }
    if (read != nullptr) {
      *read = copied;
    }
    if (written != nullptr) {
      *written = totalWritten;
    }
    return WQSTG_MapResult(hr);
  }
  HRESULT Commit(uint32_t) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG* record, uint32_t) override {
    if (record == nullptr) {
      return STG_E_INVALIDPARAMETER;
    }
    memset(record, 0, sizeof *record);
    record->type = STGTY_STREAM;
    record->cbSize = size_;
    record->clsid = classId_;
    return S_OK;
  }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }

 private:
  // The block becomes exactly size bytes of the stream's own, the new bytes
  // zero; on failure nothing changes.
  HRESULT Resize(uint64_t size) {
    // Equal size alone is not enough to stop here: a block that belongs to the caller must still
    // be copied.
    if (size == size_ && owns_ != 0) {
      return S_OK;
    }
    if (size > SIZE_MAX) {
      return E_OUTOFMEMORY;
    }
    uint8_t* p = nullptr;
    if (owns_ != 0) {
      p = static_cast<uint8_t*>(realloc(block_, static_cast<size_t>(size)));
    } else {
      p = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
      if (p != nullptr && block_ != nullptr) {
        memcpy(p, block_, static_cast<size_t>(std::min(size, size_)));
      }
    }
    // A failed realloc leaves the old block valid, and no field has been changed yet, so the
    // stream stays usable.
    if (p == nullptr) {
      return E_OUTOFMEMORY;
    }
    if (size > size_) {
      // size_ still holds the old size here, which marks where the new bytes begin; it must not be
      // updated before this.
      memset(p + size_, 0, static_cast<size_t>(size - size_));
    }
    block_ = p;
    size_ = size;
    owns_ = 1;
    return S_OK;
  }

  uint8_t* block_ = nullptr;
  uint64_t size_ = 0;
  int32_t owns_ = 0;
  // May lie beyond size_, so code that reads the block has to compare the two first.
  uint64_t position_ = 0;
  CLSID classId_{};
};

}  // namespace

void WQSTG_SetFileWiper(WQSTG_WipeFileFn wipe) { g_wipe.store(wipe); }

// Takes over the handle whatever the outcome. The fill step clears the local handle once the
// object has it; if that step never ran, the handle is still set and is closed here.
HRESULT WQSTG_NewCFStream(StreamHandle* handle, IStream** out) {
  HRESULT hr = CCFStream::CreateInstanceFilled(IStream::kIid, reinterpret_cast<void**>(out), [&](CCFStream* s) {
    s->Take(handle);
    handle = nullptr;
    return S_OK;
  });
  if (handle != nullptr) {
    WQCFB_CloseStream(handle);
  }
  return hr;
}

HRESULT WQSTG_CreateStreamOnMemory(void* block, uint64_t size, int32_t owns, IStream** out, const uint8_t* classId) {
  if (out == nullptr) {
    return STG_E_INVALIDPARAMETER;
  }
  return WQSTG_MapResult(
      CMemoryStream::CreateInstanceFilled(IStream::kIid, reinterpret_cast<void**>(out), [&](CMemoryStream* s) {
        s->Init(block, size, owns, classId);
        return S_OK;
      }));
}

HRESULT WQSTG_CreateFileStream(const wchar_t* path, uint32_t mode, uint32_t attributes, int32_t createNew,
                               int32_t deleteOnRelease, uint32_t, IStream** out) {
  if (path == nullptr || out == nullptr) {
    return STG_E_INVALIDPARAMETER;
  }
  // The result of Open is the result of the fill step, so a file that cannot be opened is reported
  // by the creation itself.
  return CFileStream::CreateInstanceFilled(IStream::kIid, reinterpret_cast<void**>(out), [&](CFileStream* s) {
    return s->Open(path, mode, attributes, createNew, deleteOnRelease);
  });
}
