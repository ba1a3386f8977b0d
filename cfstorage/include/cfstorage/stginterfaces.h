// The published structured-storage stream interface and its records, over
// the system's COM-like object model (slots 0-2 IUnknown, 3-4 destructors).
#pragma once

#include <cstdint>

#include "foundation/wqcom.h"

// Element types of STATSTG.
inline constexpr uint32_t STGTY_STORAGE = 1;
inline constexpr uint32_t STGTY_STREAM = 2;

// Seek origins.
inline constexpr uint32_t STREAM_SEEK_SET = 0;
inline constexpr uint32_t STREAM_SEEK_CUR = 1;
inline constexpr uint32_t STREAM_SEEK_END = 2;

inline constexpr uint32_t STATFLAG_DEFAULT = 0;
inline constexpr uint32_t STATFLAG_NONAME = 1;

struct STATSTG {
  wchar_t* pwcsName;
  uint32_t type;
  uint64_t cbSize;
  WQFileTime mtime;
  WQFileTime ctime;
  WQFileTime atime;
  uint32_t grfMode;
  uint32_t grfLocksSupported;
  CLSID clsid;
  uint32_t grfStateBits;
  uint32_t reserved;
};

inline constexpr IID IID_ISequentialStream = {0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct ISequentialStream : public virtual IUnknown {
  static constexpr IID kIid = IID_ISequentialStream;
  virtual HRESULT Read(void* buffer, uint32_t count, uint32_t* done) = 0;
  virtual HRESULT Write(const void* data, uint32_t count, uint32_t* done) = 0;
};

struct IStream : public ISequentialStream {
  static constexpr IID kIid = IID_IStream;
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) = 0;
  virtual HRESULT SetSize(uint64_t size) = 0;
  virtual HRESULT CopyTo(IStream* target, uint64_t count, uint64_t* read, uint64_t* written) = 0;
  virtual HRESULT Commit(uint32_t flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT LockRegion(uint64_t offset, uint64_t count, uint32_t type) = 0;
  virtual HRESULT UnlockRegion(uint64_t offset, uint64_t count, uint32_t type) = 0;
  virtual HRESULT Stat(STATSTG* record, uint32_t flags) = 0;
  virtual HRESULT Clone(IStream** out) = 0;
};
