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

// Storage modes used here.
inline constexpr uint32_t STGM_READ = 0x0;
inline constexpr uint32_t STGM_WRITE = 0x1;
inline constexpr uint32_t STGM_READWRITE = 0x2;
inline constexpr uint32_t STGM_CREATE = 0x1000;
inline constexpr uint32_t LOCK_EXCLUSIVE = 2;

// Storage codes.
inline constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001u);
inline constexpr HRESULT STG_E_INVALIDHANDLE = static_cast<HRESULT>(0x80030006u);
inline constexpr HRESULT STG_E_SHAREVIOLATION = static_cast<HRESULT>(0x80030020u);
inline constexpr HRESULT STG_E_WRITEFAULT = static_cast<HRESULT>(0x8003001Du);
inline constexpr HRESULT STG_E_MEDIUMFULL = static_cast<HRESULT>(0x80030070u);
inline constexpr HRESULT STG_E_FILEALREADYEXISTS = static_cast<HRESULT>(0x80030050u);
inline constexpr HRESULT STG_E_INVALIDPARAMETER = static_cast<HRESULT>(0x80030057u);
inline constexpr HRESULT STG_E_INVALIDNAME = static_cast<HRESULT>(0x800300FCu);
inline constexpr HRESULT STG_E_DOCFILECORRUPT = static_cast<HRESULT>(0x80030109u);

// What callers of the storage objects see of a result: success becomes
// S_OK; engine codes and the two sharing and access codes become storage
// codes with the same low word; everything else passes.
inline HRESULT WQSTG_MapResult(HRESULT hr) {
  if (SUCCEEDED(hr)) {
    return S_OK;
  }
  uint32_t u = static_cast<uint32_t>(hr);
  if ((u & 0xFFFF0000u) == 0x80540000u || u == 0x80070005u || u == 0x80070020u) {
    return static_cast<HRESULT>(0x80030000u | (u & 0xFFFFu));
  }
  return hr;
}

inline constexpr IID IID_IStorage = {0x0000000B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IEnumSTATSTG = {0x0000000D, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct IEnumSTATSTG : public virtual IUnknown {
  static constexpr IID kIid = IID_IEnumSTATSTG;
  virtual HRESULT Next(uint32_t count, STATSTG* records, uint32_t* fetched) = 0;
  virtual HRESULT Skip(uint32_t count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumSTATSTG** out) = 0;
};

struct IStorage : public virtual IUnknown {
  static constexpr IID kIid = IID_IStorage;
  virtual HRESULT CreateStream(const wchar_t* name, uint32_t mode, uint32_t reserved1, uint32_t reserved2,
                               IStream** out) = 0;
  virtual HRESULT OpenStream(const wchar_t* name, void* reserved1, uint32_t mode, uint32_t reserved2,
                             IStream** out) = 0;
  virtual HRESULT CreateStorage(const wchar_t* name, uint32_t mode, uint32_t reserved1, uint32_t reserved2,
                                IStorage** out) = 0;
  virtual HRESULT OpenStorage(const wchar_t* name, IStorage* priority, uint32_t mode, wchar_t** exclude,
                              uint32_t reserved, IStorage** out) = 0;
  virtual HRESULT CopyTo(uint32_t excludeCount, const IID* excludeIds, wchar_t** excludeNames, IStorage* dest) = 0;
  virtual HRESULT MoveElementTo(const wchar_t* name, IStorage* dest, const wchar_t* newName, uint32_t flags) = 0;
  virtual HRESULT Commit(uint32_t flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT EnumElements(uint32_t reserved1, void* reserved2, uint32_t reserved3, IEnumSTATSTG** out) = 0;
  virtual HRESULT DestroyElement(const wchar_t* name) = 0;
  virtual HRESULT RenameElement(const wchar_t* oldName, const wchar_t* newName) = 0;
  virtual HRESULT SetElementTimes(const wchar_t* name, const WQFileTime* creation, const WQFileTime* access,
                                  const WQFileTime* modification) = 0;
  virtual HRESULT SetClass(const CLSID& classId) = 0;
  virtual HRESULT SetStateBits(uint32_t bits, uint32_t mask) = 0;
  virtual HRESULT Stat(STATSTG* record, uint32_t flags) = 0;
};

// This system's own interfaces of compound files.
// What GetStorageInfo of IWQCFSEQUENTIALSTORAGE tells.
struct WQCFStorageInfo {
  uint64_t mediumSize;
  uint32_t sectorSize;
  uint32_t miniStreamCutoff;
};

struct IWQCFSEQUENTIALSTORAGE : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Second(0xF0000100);
  virtual HRESULT BeginSequential(int32_t forWriting) = 0;
  virtual HRESULT EndSequential() = 0;
  virtual HRESULT GetStorageInfo(WQCFStorageInfo* info) = 0;
  virtual HRESULT ReadAt(void* buffer, uint32_t size, uint64_t offset, uint32_t* done) = 0;
  virtual HRESULT WriteAt(const void* data, uint32_t size, uint64_t offset, uint32_t* done) = 0;
  // What was written, changes and raw writes, reaches the disk.
  virtual HRESULT Sync() = 0;
};

struct IWQCFSTREAMMAPPING : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Second(0xF0000101);
  virtual HRESULT GetContiguousRange(uint64_t position, uint64_t* mediumOffset, uint64_t* length) = 0;
};

struct IWQCFRESIZE : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Second(0xF0000102);
  virtual HRESULT Flush(int32_t light) = 0;
};

// The root of a file on disk gives up what no commit took and hands out a
// storage opened afresh on the file (see WQCFB_AbandonChanges).
struct IWQCFABANDON : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Second(0xF0000105);
  virtual HRESULT AbandonChanges(IStorage** fresh) = 0;
};

// Changes between BeginBatch and EndBatch reach the file together at
// EndBatch (see BeginBatch in cfengine.h).
struct IWQCFBATCH : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Second(0xF0000103);
  virtual HRESULT BeginBatch() = 0;
  virtual HRESULT EndBatch() = 0;
};

// A storage's children checked against the names a caller expects there:
// found[i] is 1 when names->Name(i) is a child's name, else 0, and each
// child that none of them is goes to others->Other. A walk of the children
// reads every entry; the names the caller knows cost no read here. S_FALSE,
// found untouched, when the storage can answer only by a walk.
struct WQCFNameList {
  // The i-th name, valid until the next call.
  virtual const wchar_t* Name(uint32_t i) = 0;
  virtual HRESULT Other(const wchar_t* name, uint32_t type) = 0;

 protected:
  ~WQCFNameList() = default;
};
struct IWQCFCHILDMATCH : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Second(0xF0000104);
  virtual HRESULT MatchChildren(uint32_t count, WQCFNameList* names, uint8_t* found) = 0;
};

// Bytes handed over a piece at a time, in order, rather than from one
// buffer: a value of many megabytes need not be whole in memory to be
// written.
struct WQCFContentSource {
  // The next count bytes into buffer.
  virtual HRESULT Fill(void* buffer, uint32_t count) = 0;

 protected:
  ~WQCFContentSource() = default;
};

// Values of a property storage read straight into the caller's memory:
// ReadMultiple hands each value out in memory of its own, which for a large
// VT_BLOB is one more copy of it.
struct PROPSPEC;
struct PROPVARIANT;
struct IWQCFBLOBVALUES : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Second(0xF0000120);
  // The value's type and size in bytes; S_FALSE when ReadMultiple would
  // give nothing for it.
  virtual HRESULT StatValue(const PROPSPEC* spec, uint32_t* type, uint32_t* size) = 0;
  // A VT_BLOB value into buffer, size being exactly its size.
  virtual HRESULT ReadBlob(const PROPSPEC* spec, void* buffer, uint32_t size) = 0;
  // size bytes of a VT_BLOB value from offset on, all inside the value.
  virtual HRESULT ReadBlobPart(const PROPSPEC* spec, uint32_t offset, void* buffer, uint32_t size) = 0;
  // WriteMultiple where a VT_BLOB value k with cbSize bytes and no
  // pBlobData takes them from sources[k] as the set is written.
  virtual HRESULT WriteMultipleFrom(uint32_t count, const PROPSPEC* specs, const PROPVARIANT* values,
                                    WQCFContentSource* const* sources, uint32_t firstId) = 0;
};

// Property sets and the value types they hold.
inline constexpr uint32_t VT_I2 = 2;
inline constexpr uint32_t VT_BSTR = 8;
inline constexpr uint32_t VT_UI4 = 19;
inline constexpr uint32_t VT_BLOB = 65;
inline constexpr uint32_t VT_STREAM = 66;
inline constexpr uint32_t PRSPEC_LPWSTR = 0;
inline constexpr uint32_t PRSPEC_PROPID = 1;
inline constexpr uint32_t PROPSETFLAG_NONSIMPLE = 1;

struct PROPSPEC {
  uint32_t ulKind;
  union {
    uint32_t propid;
    const wchar_t* lpwstr;
  };
};

struct BLOB {
  uint32_t cbSize;
  uint8_t* pBlobData;
};

struct PROPVARIANT {
  uint16_t vt;
  uint16_t reserved1;
  uint16_t reserved2;
  uint16_t reserved3;
  union {
    int16_t iVal;
    uint32_t ulVal;
    wchar_t* bstrVal;
    BLOB blob;
    IStream* pStream;
  };
};

struct STATPROPSTG {
  wchar_t* lpwstrName;
  uint32_t propid;
  uint16_t vt;
};

inline constexpr IID IID_IPropertyStorage = {0x00000138, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IPropertySetStorage = {0x0000013A, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IEnumSTATPROPSTG = {0x00000139, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct IEnumSTATPROPSTG : public virtual IUnknown {
  static constexpr IID kIid = IID_IEnumSTATPROPSTG;
  virtual HRESULT Next(uint32_t count, STATPROPSTG* records, uint32_t* fetched) = 0;
  virtual HRESULT Skip(uint32_t count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumSTATPROPSTG** out) = 0;
};

struct IPropertyStorage : public virtual IUnknown {
  static constexpr IID kIid = IID_IPropertyStorage;
  virtual HRESULT ReadMultiple(uint32_t count, const PROPSPEC* specs, PROPVARIANT* values) = 0;
  virtual HRESULT WriteMultiple(uint32_t count, const PROPSPEC* specs, const PROPVARIANT* values,
                                uint32_t firstId) = 0;
  virtual HRESULT DeleteMultiple(uint32_t count, const PROPSPEC* specs) = 0;
  virtual HRESULT ReadPropertyNames(uint32_t count, const uint32_t* ids, wchar_t** names) = 0;
  virtual HRESULT WritePropertyNames(uint32_t count, const uint32_t* ids, const wchar_t* const* names) = 0;
  virtual HRESULT DeletePropertyNames(uint32_t count, const uint32_t* ids) = 0;
  virtual HRESULT Commit(uint32_t flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT Enum(IEnumSTATPROPSTG** out) = 0;
  virtual HRESULT SetTimes(const WQFileTime* creation, const WQFileTime* access, const WQFileTime* modification) = 0;
  virtual HRESULT SetClass(const CLSID& classId) = 0;
  virtual HRESULT Stat(void* record) = 0;
};

struct IPropertySetStorage : public virtual IUnknown {
  static constexpr IID kIid = IID_IPropertySetStorage;
  virtual HRESULT Create(const GUID& fmtid, const CLSID* classId, uint32_t flags, uint32_t mode,
                         IPropertyStorage** out) = 0;
  virtual HRESULT Open(const GUID& fmtid, uint32_t mode, IPropertyStorage** out) = 0;
  virtual HRESULT Delete(const GUID& fmtid) = 0;
  virtual HRESULT Enum(void** out) = 0;
};
