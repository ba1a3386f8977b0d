// The compound-file format in one place: sector values, header and directory
// entry layout, and the engine's result codes. Everything the engine reads
// from a medium is checked against these before it is used.
#pragma once

#include <cstdint>

#include "foundation/wqresult.h"

namespace cfformat {

// Sector numbers.
inline constexpr uint32_t kMaxRegSect = 0xFFFFFFF9u;  // highest real sector number
inline constexpr uint32_t kDifSect = 0xFFFFFFFCu;
inline constexpr uint32_t kFatSect = 0xFFFFFFFDu;
inline constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;
inline constexpr uint32_t kFreeSect = 0xFFFFFFFFu;
inline constexpr uint32_t kNoStream = 0xFFFFFFFFu;
// In memory only: no sector is loaded.
inline constexpr uint32_t kNotLoaded = 0xFFFFFFFBu;

// A value met inside a chain that is neither a sector nor its end.
constexpr bool IsCorruptLink(uint32_t v) { return v >= 0xFFFFFFFAu && v <= 0xFFFFFFFDu; }

// Header (slot 0, 512 bytes).
inline constexpr uint32_t kHeaderSize = 512;
inline constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
inline constexpr uint8_t kExtendedSignatureLast = 0xE2;
inline constexpr uint32_t kHdrSignature = 0x00;
inline constexpr uint32_t kHdrClassId = 0x08;
inline constexpr uint32_t kHdrMinorVersion = 0x18;
inline constexpr uint32_t kHdrMajorVersion = 0x1A;
inline constexpr uint32_t kHdrByteOrder = 0x1C;
inline constexpr uint32_t kHdrSectorShift = 0x1E;
inline constexpr uint32_t kHdrMiniSectorShift = 0x20;
inline constexpr uint32_t kHdrDirSectorCount = 0x28;
inline constexpr uint32_t kHdrFatSectorCount = 0x2C;
inline constexpr uint32_t kHdrFirstDirSector = 0x30;
inline constexpr uint32_t kHdrTransaction = 0x34;
inline constexpr uint32_t kHdrMiniCutoff = 0x38;
inline constexpr uint32_t kHdrFirstMiniFatSector = 0x3C;
inline constexpr uint32_t kHdrMiniFatSectorCount = 0x40;
inline constexpr uint32_t kHdrFirstDifatSector = 0x44;
inline constexpr uint32_t kHdrDifatSectorCount = 0x48;
inline constexpr uint32_t kHdrDifat = 0x4C;
inline constexpr uint32_t kHeaderDifatSlots = 109;

inline constexpr uint16_t kMinorVersion = 0x003E;
inline constexpr uint16_t kByteOrder = 0xFFFE;
inline constexpr uint16_t kMiniSectorShift = 6;
inline constexpr uint32_t kMiniStreamCutoff = 4096;

// The only two layouts we accept: version 3 with 512-byte sectors and
// version 4 with 4096-byte sectors.
struct Layout {
  uint16_t majorVersion;
  uint16_t sectorShift;
};
inline constexpr Layout kLayouts[] = {{3, 9}, {4, 12}};

// Directory entry (128 bytes).
inline constexpr uint32_t kEntrySize = 128;
inline constexpr uint32_t kEntName = 0x00;
inline constexpr uint32_t kEntNameBytes = 64;
inline constexpr uint32_t kEntMaxNameUnits = 31;
inline constexpr uint32_t kEntNameLength = 0x40;
inline constexpr uint32_t kEntType = 0x42;
inline constexpr uint32_t kEntColour = 0x43;
inline constexpr uint32_t kEntLeft = 0x44;
inline constexpr uint32_t kEntRight = 0x48;
inline constexpr uint32_t kEntChild = 0x4C;
inline constexpr uint32_t kEntClassId = 0x50;
inline constexpr uint32_t kEntStateBits = 0x60;
inline constexpr uint32_t kEntCreationTime = 0x64;
inline constexpr uint32_t kEntModificationTime = 0x6C;
inline constexpr uint32_t kEntStartSector = 0x74;
inline constexpr uint32_t kEntSize = 0x78;

// Directory entry of the extended variant (576 bytes): a 512-byte name field
// of up to 255 units, then the standard entry's fields in the same order, 448
// bytes further on. A directory sector holds one entry per 1024 bytes.
inline constexpr uint32_t kXEntShift = 448;
inline constexpr uint32_t kXEntrySize = kEntrySize + kXEntShift;
inline constexpr uint32_t kXEntBytesPerEntry = 1024;
inline constexpr uint32_t kXEntName = 0x00;
inline constexpr uint32_t kXEntNameBytes = 512;
inline constexpr uint32_t kXEntMaxNameUnits = 255;
inline constexpr uint32_t kXEntNameLength = kEntNameLength + kXEntShift;
inline constexpr uint32_t kXEntType = kEntType + kXEntShift;
inline constexpr uint32_t kXEntColour = kEntColour + kXEntShift;
inline constexpr uint32_t kXEntLeft = kEntLeft + kXEntShift;
inline constexpr uint32_t kXEntRight = kEntRight + kXEntShift;
inline constexpr uint32_t kXEntChild = kEntChild + kXEntShift;
inline constexpr uint32_t kXEntClassId = kEntClassId + kXEntShift;
inline constexpr uint32_t kXEntStateBits = kEntStateBits + kXEntShift;
inline constexpr uint32_t kXEntCreationTime = kEntCreationTime + kXEntShift;
inline constexpr uint32_t kXEntModificationTime = kEntModificationTime + kXEntShift;
inline constexpr uint32_t kXEntStartSector = kEntStartSector + kXEntShift;
inline constexpr uint32_t kXEntSize = kEntSize + kXEntShift;

// Entry types.
inline constexpr uint8_t kTypeFree = 0;
inline constexpr uint8_t kTypeStorage = 1;
inline constexpr uint8_t kTypeStream = 2;
inline constexpr uint8_t kTypeRoot = 5;

// Entry colours.
inline constexpr uint8_t kColourRed = 0;
inline constexpr uint8_t kColourBlack = 1;

inline constexpr char16_t kRootName[] = u"Root Entry";

// Sector kinds passed with every sector write.
enum SectorKind : uint32_t {
  kKindHeader = 1,
  kKindDifat = 2,
  kKindFat = 3,
  kKindMiniFat = 4,
  kKindDirectory = 5,
  kKindStream = 6,
  kKindFree = 7,
};

// File store flags.
inline constexpr uint32_t kFlagReadOnly = 0x01;
inline constexpr uint32_t kFlagBigSectors = 0x02;
inline constexpr uint32_t kFlagNoCompaction = 0x10;
inline constexpr uint32_t kFlagExtended = 0x20;
inline constexpr uint32_t kFlagShareDelete = 0x40;
inline constexpr uint32_t kFlagClosePending = 0x10000000;
inline constexpr uint32_t kOpenModeMask = 0x51;
// Open mode: a read of the whole file follows the open (a seal's check), so
// the directory the open reads is kept for it (see DirectoryCopy).
inline constexpr uint32_t kOpenKeepDirectory = 0x100;

// Create flags.
inline constexpr uint32_t kCreateBigSectors = 0x02;
inline constexpr uint32_t kCreateExtended = 0x20;

// Element open flags.
inline constexpr uint32_t kOpenCreate = 0x04;
inline constexpr uint32_t kOpenForce = 0x20000000;
inline constexpr uint32_t kHandleFlagMask = 0x41;

}  // namespace cfformat

// Engine result codes: facility 0x54, low word the Win32 error of the same
// meaning.
inline constexpr HRESULT CF_E_NOTFOUND = static_cast<HRESULT>(0x80540002u);
inline constexpr HRESULT CF_E_READONLY = static_cast<HRESULT>(0x80540005u);
inline constexpr HRESULT CF_E_BADHANDLE = static_cast<HRESULT>(0x80540006u);
inline constexpr HRESULT CF_E_NOMEMORY = static_cast<HRESULT>(0x80540008u);
inline constexpr HRESULT CF_E_NOMORE = static_cast<HRESULT>(0x80540012u);
inline constexpr HRESULT CF_E_SECTOR_RANGE = static_cast<HRESULT>(0x8054001Bu);
inline constexpr HRESULT CF_E_WRITE = static_cast<HRESULT>(0x8054001Du);
inline constexpr HRESULT CF_E_READ = static_cast<HRESULT>(0x8054001Eu);
inline constexpr HRESULT CF_E_SHARING = static_cast<HRESULT>(0x80540020u);
// The medium cannot grow to hold what was to be written; nothing was written.
inline constexpr HRESULT CF_E_MEDIUMFULL = static_cast<HRESULT>(0x80540070u);
inline constexpr HRESULT CF_E_EXISTS = static_cast<HRESULT>(0x80540050u);
inline constexpr HRESULT CF_E_INVALIDARG = static_cast<HRESULT>(0x80540057u);
inline constexpr HRESULT CF_E_NEGATIVE_SEEK = static_cast<HRESULT>(0x80540083u);
inline constexpr HRESULT CF_E_BADHEADER = static_cast<HRESULT>(0x805400FBu);
inline constexpr HRESULT CF_E_BADNAME = static_cast<HRESULT>(0x805400FCu);
inline constexpr HRESULT CF_E_BADTYPE = static_cast<HRESULT>(0x805400FDu);
inline constexpr HRESULT CF_E_CORRUPT = static_cast<HRESULT>(0x80540109u);
inline constexpr HRESULT CF_E_DOUBLECLAIM = static_cast<HRESULT>(0x80540112u);
inline constexpr HRESULT CF_E_RANGE = static_cast<HRESULT>(0x80540113u);
