// The entry stream: what callers read and write instead of an entry's raw
// stream. Data is compressed when the control file asks for it, encrypted in
// 512-byte units under the container key with an IV made from the entry id,
// and followed by running checksums of the plain and the stored bytes that
// the catalogue's entry MACs are made from and checked against.
#pragma once

#include <cstdint>

#include "cfstorage/stginterfaces.h"
#include "container/wqstreamlight.h"
#include "container/wqyfscat.h"

inline constexpr IID IID_iYFSStreamInfo = WQIID_Main(0x00001032);

// The result of seeking an entry stream from its end.
inline constexpr HRESULT E_YFS_SEEK_FROM_END = static_cast<HRESULT>(0x80070032u);

inline constexpr uint32_t WQYFS_UNIT_SIZE = 512;

struct iYFSStreamInfo : public virtual IUnknown {
  static constexpr IID kIid = IID_iYFSStreamInfo;
  // Each digest asked for: a copy, NULL while that checksum is not complete;
  // E_NOTFOUND when the stream keeps no checksums. kind may be NULL.
  virtual HRESULT GetStreamInfo(WQBstr* plainDigest, WQBstr* storedDigest, uint32_t* checksumKind) = 0;  // 5
};

// A stream over the raw stream of entry id. entryMacVersion 0 keeps no
// checksums; 1 checks the plain-data checksum on reads, 2 the stored-data
// one; both are made on writes when it is 1 or 2. The stream holds a
// reference to the host and to the raw stream until it is committed.
HRESULT WQYFS_CreateEntryStream(uint32_t entryMacVersion, iYFSEntryHost* host, IStream* raw, const uint8_t id[16],
                                uint32_t checksumKind, IStream** out);
