// The file store: header, sector reads and writes on the medium, and
// creating and opening a compound file.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "engine/engine.h"
#include "foundation/wqbytes.h"
#include "foundation/wqdiag.h"
#include "foundation/wqresult.h"
#include "foundation/wqtime.h"
#include "foundation/wqtrace.h"

namespace cfengine {

using namespace cfformat;

int (*g_commitSync)(int fd) = fdatasync;

namespace {

std::atomic<bool> g_repairAtOpen{true};

}  // namespace

int FileDescriptorOf(const MediumDescriptor* d, void* handle) {
  if (d == nullptr || wcscmp(d->name, L"FILE") != 0) {
    return -1;
  }
  return WQCFM_FileDescriptor(handle);
}

void SetRepairAtOpen(bool enabled) { g_repairAtOpen.store(enabled, std::memory_order_relaxed); }

SectorBuf NewBuf(uint32_t size) {
  SectorBuf b(new (std::nothrow) uint8_t[size]);
  if (b) {
    memset(b.get(), 0, size);
  }
  return b;
}

SectorBuf CopyBuf(const uint8_t* from, uint32_t size) {
  SectorBuf b(new (std::nothrow) uint8_t[size]);
  if (b) {
    memcpy(b.get(), from, size);
  }
  return b;
}

HRESULT Now(WQFileTime* t) { return WQTIME_GetSystemTimeAsFileTime(t); }

uint32_t HeaderU32(const FileStore* fs, uint32_t offset) { return GetU32(fs->header + offset); }

HRESULT SetHeaderU32(FileStore* fs, uint32_t offset, uint32_t value) {
  PutU32(fs->header + offset, value);
  fs->headerDirty = true;
  return S_OK;  // written by the operation's commit
}

HRESULT SyncMedium(FileStore* fs) {
  const int fd = FileDescriptorOf(fs->medium.desc, fs->medium.handle);
  if (fd >= 0 && g_commitSync(fd) != 0) {
    return WriteResult(WQHR_FromErrno(errno), 0, 1);
  }
  fs->settled = true;
  fs->unsynced = false;
  return S_OK;
}

namespace {
uint32_t ZerosLeftAhead(FileStore* fs);
}  // namespace

// The writer before us may have left its last header unsynced, and the
// header before that one still names the sectors the last one freed, which
// our tables show free. One sync makes that last header the disk's before
// anything of ours can land on those sectors.
HRESULT BeforeWrite(FileStore* fs, uint64_t offset, uint64_t n, bool takeRoomLeft) {
  if (fs->abandoned) {
    return CF_E_READONLY;
  }
  // Kept sectors lie inside the file as it was opened, which no cut of the
  // zeros written ahead reaches: a write is all that changes them.
  ForgetKeptSectors(fs, offset, n);
  if (!fs->settled) {
    HRESULT hr = SyncMedium(fs);
    if (FAILED(hr)) {
      return hr;
    }
    // Zeroed free sectors the file ends in are room a writer killed before
    // its close left ahead: this session gives them back with its own. Not
    // after a raw write first: its writer read the file as it is (a seal's
    // digest), and a cut at the close would change what it vouched for.
    if (takeRoomLeft) {
      fs->medium.zeroedFrom = ZerosLeftAhead(fs);
    }
  }
  fs->unsynced = true;
  return S_OK;
}

namespace {

uint64_t SlotOffset(const FileStore* fs, uint32_t sector) {
  return (uint64_t{sector} + 1) * fs->sectorSize;
}

HRESULT CheckMedium(const FileStore* fs) {
  return fs->medium.handle == nullptr || fs->medium.desc == nullptr ? E_UNEXPECTED : S_OK;
}

}  // namespace

// A write the file system refused for want of room says so: the caller
// reports a full disk, not a damaged medium.
HRESULT WriteResult(HRESULT hr, uint32_t put, uint32_t want) {
  if (SUCCEEDED(hr) && put == want) {
    return S_OK;
  }
  for (const int err : {ENOSPC, EDQUOT, EFBIG}) {
    if (hr == WQHR_FromErrno(err)) {
      return E_DISK_FULL;
    }
  }
  return CF_E_WRITE;
}

namespace {

void NoteWritten(FileStore* fs, uint32_t lastSector) {
  uint64_t need = uint64_t{lastSector} + 2;
  if (need > fs->medium.slotCount) {
    fs->medium.slotCount = need > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(need);
  }
}

}  // namespace

namespace {

// want bytes from skip on in the count sectors from sector on.
HRESULT ReadSpan(FileStore* fs, uint32_t sector, uint32_t count, uint32_t skip, uint32_t want, uint8_t* buf) {
  HRESULT hr = CheckMedium(fs);
  if (FAILED(hr)) {
    return hr;
  }
  if (fs->medium.desc->ReadAt == nullptr) {
    return E_FAIL;
  }
  if (uint64_t{sector} + count >= fs->medium.slotCount) {
    return CF_E_SECTOR_RANGE;
  }
  uint32_t got = 0;
  hr = fs->medium.desc->ReadAt(fs->medium.handle, buf, want, &got, SlotOffset(fs, sector) + skip);
  if (FAILED(hr)) {
    return CF_E_READ;
  }
  if (got == 0) {
    return CF_E_SECTOR_RANGE;
  }
  return got < want ? CF_E_CORRUPT : S_OK;
}

}  // namespace

HRESULT ReadSectorRun(FileStore* fs, uint32_t sector, uint32_t count, uint8_t* buf) {
  return ReadSpan(fs, sector, count, 0, count * fs->sectorSize, buf);
}

HRESULT ReadSectorPart(FileStore* fs, uint32_t sector, uint32_t offset, uint32_t length, uint8_t* buf) {
  if (uint64_t{offset} + length > fs->sectorSize) {
    return E_INVALIDARG;
  }
  return ReadSpan(fs, sector, 1, offset, length, buf);
}

HRESULT ReadSector(FileStore* fs, uint32_t sector, uint8_t* buf) { return ReadSectorRun(fs, sector, 1, buf); }

void DropDirectoryCopy(FileStore* fs) { fs->dirCopy = DirectoryCopy(); }

void ForgetKeptSectors(FileStore* fs, uint64_t offset, uint64_t n) {
  DirectoryCopy& c = fs->dirCopy;
  const uint64_t ss = fs->sectorSize;
  if (n == 0 || ss == 0 || (c.sectors.empty() && c.mini.empty())) {
    return;
  }
  // Sector s lies in slot s + 1.
  const uint64_t lo = offset / ss == 0 ? 0 : offset / ss - 1;
  const uint64_t hi = (offset + n + ss - 1) / ss - 1;  // past the last
  const auto first = std::lower_bound(c.sectors.begin(), c.sectors.end(), lo);
  const auto last = std::lower_bound(first, c.sectors.end(), hi);
  c.at.erase(c.at.begin() + (first - c.sectors.begin()), c.at.begin() + (last - c.sectors.begin()));
  c.sectors.erase(first, last);
  const size_t held = c.mini.size();
  std::erase_if(c.mini, [&](const auto& kept) { return kept.first >= lo && kept.first < hi; });
  c.miniBytes -= (held - c.mini.size()) * ss;
}

HRESULT ReadMediumAt(FileStore* fs, void* buffer, uint32_t count, uint64_t offset, uint32_t* got) {
  *got = 0;
  const DirectoryCopy& c = fs->dirCopy;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const uint64_t ss = fs->sectorSize;
  uint32_t done = 0;
  while (done < count) {
    const uint64_t at = offset + done;
    // The first kept sector that ends after at: what lies before it comes
    // from the medium, in one read.
    const uint64_t sector = at / ss;  // the slot; sector numbers start one slot in
    auto it = c.sectors.empty() || sector == 0
                  ? c.sectors.begin()
                  : std::lower_bound(c.sectors.begin(), c.sectors.end(), sector - 1);
    uint64_t keptFrom = it == c.sectors.end() ? UINT64_MAX : (uint64_t{*it} + 1) * ss;
    if (keptFrom > at) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count - done, keptFrom - at));
      uint32_t read = 0;
      if (FAILED(fs->medium.desc->ReadAt(fs->medium.handle, out + done, n, &read, at))) {
        return CF_E_READ;
      }
      done += read;
      if (read < n) {
        break;  // the end of the medium
      }
      continue;
    }
    const uint64_t skip = at - keptFrom;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count - done, ss - skip));
    memcpy(out + done, c.bytes.data() + c.at[it - c.sectors.begin()] + skip, n);
    done += n;
  }
  *got = done;
  return S_OK;
}

// A long run goes out in pieces. One large write makes the page cache hold
// that part of the file in large pages, and every later write of a single
// sector there (the directory, the tables) then pays for the whole page.
// Pieces end on multiples of their size in the file: a piece that straddles
// such a boundary is held in small pages, which read back at half the speed.
// A head or tail shorter than a page joins the piece beside it.
constexpr uint32_t kWritePiece = 256 * 1024;
constexpr uint32_t kShortPiece = 4096;

namespace {

// One write of the medium, as WriteResult tells it; *put is what went out.
HRESULT PutAt(FileStore* fs, const void* data, uint32_t n, uint64_t offset, uint32_t* put) {
  const HRESULT hr = fs->medium.desc->WriteAt(fs->medium.handle, data, n, put, offset);
  return WriteResult(hr, *put, n);
}

// The bytes of count sectors from sector on, in the pieces described above:
// put(at, n) writes n of them from the at-th on and says how that went.
template <typename Put>
HRESULT WriteInPieces(FileStore* fs, uint32_t sector, uint32_t count, Put put) {
  HRESULT hr = CheckMedium(fs);
  if (FAILED(hr)) {
    return hr;
  }
  if (fs->medium.desc->WriteAt == nullptr) {
    return E_FAIL;
  }
  const uint32_t want = count * fs->sectorSize;
  if (FAILED(hr = BeforeWrite(fs, SlotOffset(fs, sector), want))) {
    return hr;
  }
  const uint64_t piece = std::max(fs->sectorSize, kWritePiece);
  const uint64_t base = SlotOffset(fs, sector);
  for (uint32_t at = 0; at < want;) {
    const uint64_t left = want - at;
    uint64_t n = piece - (base + at) % piece;
    if (n < kShortPiece) {
      n += piece;
    }
    if (n >= left || left - n < kShortPiece) {
      n = left;
    }
    if (FAILED(hr = put(at, static_cast<uint32_t>(n), base + at))) {
      return hr;
    }
    at += static_cast<uint32_t>(n);
  }
  NoteWritten(fs, sector + count - 1);
  return S_OK;
}

// A write past the end of a file makes the file system find blocks and
// change the file's size, and the commit's sync writes those beside its
// data: on ext4 that made such a sync take half as long again. A file that
// grows is therefore given zeroed sectors ahead, as far as its FAT already
// covers them (free there), written in the pieces of a run; later commits
// land on blocks the file has. The room ahead is at most half what the file
// holds (the zeros stay a part of its growth) or 16 KiB, enough for the
// tables and directory of a commit in a small file, and ends at the latest
// on the next 1 MiB. DropUnusedZeros cuts what no sector took; the session zeros
// no place twice: after a cut the file grows plainly until it passes the
// zeros it had.
constexpr uint64_t kZeroAhead = 1024 * 1024;
constexpr uint64_t kLeastAhead = 16 * 1024;

// Zeros from the file's end towards the next kZeroAhead and at least to
// need slots; false when the medium is no file, the zeros would cover a
// place zeroed before, or they did not all go out (the file is then set
// back to its end).
bool ZeroAhead(FileStore* fs, uint64_t need) {
  if (FileDescriptorOf(fs->medium.desc, fs->medium.handle) < 0 || fs->copy || fs->medium.desc->SetSize == nullptr) {
    return false;
  }
  const uint64_t size = fs->sectorSize;
  const uint32_t end = fs->medium.slotCount;
  if (end < fs->medium.zeroedTo) {
    return false;
  }
  const uint64_t covered = uint64_t{HeaderU32(fs, kHdrFatSectorCount)} * fs->perSector + 1;
  const uint64_t from = std::max<uint64_t>(end, need);
  const uint64_t boundary = (from * size + kZeroAhead - 1) / kZeroAhead * kZeroAhead / size;
  const uint64_t target = std::max(need, std::min({boundary, covered, from + std::max(from / 2, kLeastAhead / size)}));
  if (target <= end) {
    return need <= end;
  }
  if (target > 0xFFFFFFFFu) {
    return false;
  }
  static const uint8_t zeros[kWritePiece + kShortPiece] = {};
  const auto put = [&](uint32_t, uint32_t n, uint64_t offset) {
    uint32_t done = 0;
    return PutAt(fs, zeros, n, offset, &done);
  };
  const HRESULT hr = WriteInPieces(fs, end - 1, static_cast<uint32_t>(target - end), put);
  if (FAILED(hr)) {
    (void)fs->medium.desc->SetSize(fs->medium.handle, uint64_t{end} * size);
    return false;
  }
  fs->medium.zeroedFrom = std::min(fs->medium.zeroedFrom, end);
  fs->medium.zeroedTo = static_cast<uint32_t>(target);
  return true;
}

}  // namespace

HRESULT WriteSectorRun(FileStore* fs, uint32_t sector, uint32_t count, const uint8_t* buf) {
  const uint32_t end = fs->medium.slotCount;
  const HRESULT hr = WriteInPieces(fs, sector, count, [&](uint32_t at, uint32_t n, uint64_t offset) {
    uint32_t put = 0;
    return PutAt(fs, buf + at, n, offset, &put);
  });
  if (SUCCEEDED(hr) && fs->medium.slotCount > end) {
    (void)ZeroAhead(fs, 0);  // only a gain: on a full disk the run is written
  }
  return hr;
}

bool GathersWrites(const FileStore* fs) { return fs->medium.desc == WQCFM_FileMedium(); }

HRESULT WriteSectorsGathered(FileStore* fs, uint32_t sector, uint32_t count, const uint8_t* const* bufs) {
  if (count > kMaxGathered || !GathersWrites(fs)) {
    return E_FAIL;
  }
  const int fd = WQCFM_FileDescriptor(fs->medium.handle);
  const uint32_t size = fs->sectorSize;
  const uint32_t end = fs->medium.slotCount;
  const HRESULT hr = WriteInPieces(fs, sector, count, [&](uint32_t at, uint32_t n, uint64_t offset) {
    // Pieces hold whole sectors: their ends are multiples of the sector size.
    iovec parts[kMaxGathered];
    const uint32_t first = at / size;
    const uint32_t sectors = n / size;
    for (uint32_t i = 0; i < sectors; ++i) {
      parts[i].iov_base = const_cast<uint8_t*>(bufs[first + i]);
      parts[i].iov_len = size;
    }
    ssize_t put = pwritev64(fd, parts, static_cast<int>(sectors), static_cast<off64_t>(offset));
    if (put < 0 && errno != EINTR) {
      return WriteResult(WQHR_FromErrno(errno), 0, n);
    }
    // A short write (or a signal before any byte) leaves the rest to the
    // medium's own writer, which retries as it does for every write.
    uint64_t done = put > 0 ? static_cast<uint64_t>(put) : 0;
    while (done < n) {
      const uint32_t i = static_cast<uint32_t>(done / size);
      const uint32_t within = static_cast<uint32_t>(done % size);
      uint32_t wrote = 0;
      const HRESULT w = PutAt(fs, bufs[first + i] + within, size - within, offset + done, &wrote);
      if (FAILED(w)) {
        return w;
      }
      done += wrote;
    }
    return S_OK;
  });
  if (SUCCEEDED(hr) && fs->medium.slotCount > end) {
    (void)ZeroAhead(fs, 0);
  }
  return hr;
}

bool SectorOnMedium(const FileStore* fs, uint32_t sector) { return uint64_t{sector} + 2 <= fs->medium.slotCount; }

HRESULT WriteSectorPart(FileStore* fs, uint32_t sector, uint32_t offset, uint32_t length, const uint8_t* data) {
  HRESULT hr = CheckMedium(fs);
  if (FAILED(hr)) {
    return hr;
  }
  if (fs->medium.desc->WriteAt == nullptr || !SectorOnMedium(fs, sector) || offset > fs->sectorSize ||
      length > fs->sectorSize - offset) {
    return E_FAIL;
  }
  if (FAILED(hr = BeforeWrite(fs, SlotOffset(fs, sector) + offset, length))) {
    return hr;
  }
  uint32_t put = 0;
  return PutAt(fs, data, length, SlotOffset(fs, sector) + offset, &put);
}

HRESULT WriteSector(FileStore* fs, uint32_t sector, const uint8_t* buf, uint32_t kind) {
  if (kind != kKindHeader) {
    return WriteSectorRun(fs, sector, 1, buf);
  }
  HRESULT hr = CheckMedium(fs);
  if (FAILED(hr)) {
    return hr;
  }
  if (fs->medium.desc->WriteAt == nullptr) {
    return E_FAIL;
  }
  if (FAILED(hr = BeforeWrite(fs, 0, kHeaderSize))) {
    return hr;
  }
  uint32_t put = 0;
  return PutAt(fs, buf, kHeaderSize, 0, &put);
}

HRESULT GrowMedium(FileStore* fs, uint32_t sector) {
  if (uint64_t{sector} + 1 < fs->medium.slotCount) {
    return S_FALSE;
  }
  if (fs->medium.desc->SetSize == nullptr) {
    return E_FAIL;
  }
  // Growth changes the file as a write does.
  HRESULT hr = BeforeWrite(fs, 0, 0);
  if (FAILED(hr)) {
    return hr;
  }
  if (!ZeroAhead(fs, uint64_t{sector} + 2)) {
    hr = fs->medium.desc->SetSize(fs->medium.handle, (uint64_t{sector} + 2) * fs->sectorSize);
    if (FAILED(hr)) {
      return WriteResult(hr, 0, 1);
    }
  }
  NoteWritten(fs, sector);
  return S_OK;
}

namespace {

// The first of the free slots the file ends in, from floor on. A free
// sector the last headers still name stays (it is held); one past what the
// FAT covers is room a killed writer's growth left.
uint32_t FreeTail(FileStore* fs, uint32_t floor) {
  const uint64_t covered = uint64_t{HeaderU32(fs, kHdrFatSectorCount)} * fs->perSector;
  uint32_t keep = fs->medium.slotCount;
  uint32_t next = 0;
  while (keep > floor && keep >= 2 &&
         (keep - 2 >= covered ||
          (SUCCEEDED(FatNext(fs, keep - 2, &next)) && next == kFreeSect && !IsHeld(fs, false, keep - 2)))) {
    --keep;
  }
  return keep;
}

// The first slot of the zeroed free sectors the file ends in, within the
// most one session zeroes ahead. Free sectors that held data stay: giving
// them back is the compaction's to decide.
uint32_t ZerosLeftAhead(FileStore* fs) {
  const uint32_t end = fs->medium.slotCount;
  const uint32_t most = static_cast<uint32_t>(kZeroAhead / fs->sectorSize);
  const uint32_t from = FreeTail(fs, end > most ? end - most : 0);
  if (from >= end) {
    return end;
  }
  const uint32_t size = fs->sectorSize;
  std::unique_ptr<uint8_t[]> tail(new (std::nothrow) uint8_t[uint64_t{end - from} * size]);
  if (!tail || FAILED(ReadSectorRun(fs, from - 1, end - from, tail.get()))) {
    return end;
  }
  uint32_t keep = end;
  while (keep > from && std::all_of(&tail[uint64_t{keep - 1 - from} * size], &tail[uint64_t{keep - from} * size],
                                    [](uint8_t b) { return b == 0; })) {
    --keep;
  }
  return keep;
}

}  // namespace

uint32_t UnusedZeros(FileStore* fs) {
  const uint32_t end = fs->medium.slotCount;
  return fs->medium.zeroedFrom >= end ? 0 : end - FreeTail(fs, fs->medium.zeroedFrom);
}

HRESULT GiveBackFreeTail(FileStore* fs) {
  // After this sync no header but the last names a sector: every free one
  // at the end is free for good.
  HRESULT hr = BeforeWrite(fs, 0, 0, false);
  if (FAILED(hr)) {
    return hr;
  }
  fs->medium.zeroedFrom = FreeTail(fs, 0);
  DropUnusedZeros(fs);
  return S_OK;
}

void DropUnusedZeros(FileStore* fs) {
  if (fs->abandoned) {
    return;  // the file is another store's now
  }
  const uint32_t cut = UnusedZeros(fs);
  const uint32_t keep = fs->medium.slotCount - cut;
  if (cut > 0 && SUCCEEDED(fs->medium.desc->SetSize(fs->medium.handle, uint64_t{keep} * fs->sectorSize))) {
    fs->medium.slotCount = keep;
    fs->unsynced = true;
  }
}

uint32_t MiniCutoff(const FileStore* fs) { return HeaderU32(fs, kHdrMiniCutoff); }

namespace {

void BuildHeader(uint8_t* h, bool big, bool extended) {
  memset(h, 0, kHeaderSize);
  memcpy(h + kHdrSignature, kSignature, sizeof kSignature);
  if (extended) {
    h[kHdrSignature + 7] = kExtendedSignatureLast;
  }
  PutU16(h + kHdrMinorVersion, kMinorVersion);
  PutU16(h + kHdrMajorVersion, big ? 4 : 3);
  PutU16(h + kHdrByteOrder, kByteOrder);
  PutU16(h + kHdrSectorShift, big ? 12 : 9);
  PutU16(h + kHdrMiniSectorShift, kMiniSectorShift);
  PutU32(h + kHdrDirSectorCount, big ? 1 : 0);
  PutU32(h + kHdrFatSectorCount, 1);
  PutU32(h + kHdrFirstDirSector, 1);
  PutU32(h + kHdrMiniCutoff, kMiniStreamCutoff);
  PutU32(h + kHdrFirstMiniFatSector, kEndOfChain);
  PutU32(h + kHdrMiniFatSectorCount, 0);
  PutU32(h + kHdrFirstDifatSector, kEndOfChain);
  PutU32(h + kHdrDifatSectorCount, 0);
  PutU32(h + kHdrDifat, 0);
  for (uint32_t i = 1; i < kHeaderDifatSlots; ++i) {
    PutU32(h + kHdrDifat + 4 * i, kFreeSect);
  }
}

// Everything we accept: the signature, one of the two layouts, 64-byte mini
// sectors, the 4096-byte cutoff, a directory chain, and table counts that
// fit in the medium.
HRESULT CheckHeader(const uint8_t* h, uint64_t mediumSize, uint32_t* flags) {
  if (memcmp(h, kSignature, 7) != 0 || (h[7] != kSignature[7] && h[7] != kExtendedSignatureLast)) {
    return CF_E_BADHEADER;
  }
  if (h[7] == kExtendedSignatureLast) {
    *flags |= kFlagExtended;
  }
  uint16_t major = GetU16(h + kHdrMajorVersion);
  uint16_t shift = GetU16(h + kHdrSectorShift);
  bool known = false;
  for (const Layout& l : kLayouts) {
    known = known || (l.majorVersion == major && l.sectorShift == shift);
  }
  if (!known || GetU16(h + kHdrMiniSectorShift) != kMiniSectorShift ||
      GetU32(h + kHdrMiniCutoff) != kMiniStreamCutoff) {
    return CF_E_BADHEADER;
  }
  if (shift == 12) {
    *flags |= kFlagBigSectors;
  } else if ((*flags & kFlagExtended) != 0) {
    return CF_E_BADHEADER;  // a 512-byte sector has no room for a 576-byte entry
  }
  if (GetU32(h + kHdrFirstDirSector) > kMaxRegSect) {
    return CF_E_BADHEADER;
  }
  uint64_t slots = mediumSize >> shift;
  if (GetU32(h + kHdrFatSectorCount) > slots || GetU32(h + kHdrDifatSectorCount) > slots ||
      GetU32(h + kHdrMiniFatSectorCount) > slots) {
    return CF_E_BADHEADER;
  }
  return S_OK;
}

HRESULT CopyName(const wchar_t* name, std::unique_ptr<wchar_t[]>* out) {
  if (name == nullptr) {
    return S_OK;
  }
  size_t n = wcslen(name) + 1;
  out->reset(new (std::nothrow) wchar_t[n]);
  if (!*out) {
    return CF_E_NOMEMORY;
  }
  wmemcpy(out->get(), name, n);
  return S_OK;
}

}  // namespace

HRESULT NewRootHandle(FileStore* fs, StorageHandle** out);

HRESULT OpenFileStore(const wchar_t* name, void* medium, const MediumDescriptor* desc, uint32_t openMode,
                      StorageHandle** out) {
  if (medium == nullptr || desc == nullptr || out == nullptr) {
    return CF_E_INVALIDARG;
  }
  *out = nullptr;
  if (desc->Read == nullptr || desc->ReadAt == nullptr || desc->GetSize == nullptr) {
    return E_FAIL;
  }
  FileStore* fs = new (std::nothrow) FileStore();
  if (fs == nullptr) {
    return CF_E_NOMEMORY;
  }
  HRESULT hr = CopyName(name, &fs->medium.path);
  uint64_t size = 0;
  uint32_t got = 0;
  if (SUCCEEDED(hr)) {
    hr = desc->GetSize(medium, &size);
  }
  if (SUCCEEDED(hr)) {
    hr = FAILED(desc->ReadAt(medium, fs->header, kHeaderSize, &got, 0)) ? CF_E_READ
         : got < kHeaderSize                                           ? CF_E_BADHEADER
                                                                       : S_OK;
  }
  fs->flags = openMode & kOpenModeMask;
  if (SUCCEEDED(hr)) {
    hr = CheckHeader(fs->header, size, &fs->flags);
  }
  if (SUCCEEDED(hr)) {
    uint32_t shift = GetU16(fs->header + kHdrSectorShift);
    fs->sectorSize = 1u << shift;
    fs->miniSectorSize = 1u << kMiniSectorShift;
    fs->perSector = fs->sectorSize / 4;
    fs->extended = (fs->flags & kFlagExtended) != 0;
    fs->entriesPerSector = fs->sectorSize / (fs->extended ? kXEntBytesPerEntry : kEntrySize);
    fs->maxNameUnits = fs->extended ? kXEntMaxNameUnits : kEntMaxNameUnits;
    fs->medium.handle = medium;
    fs->medium.desc = desc;
    fs->medium.sectorSize = fs->sectorSize;
    uint64_t slots = size >> shift;
    fs->medium.slotCount = slots > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(slots);
    fs->baseSize = size;
    hr = LoadDirectoryChain(fs);
  }
  uint8_t* root = nullptr;
  if (SUCCEEDED(hr)) {
    hr = GetEntry(fs, 0, &root);
  }
  if (SUCCEEDED(hr) && (root[DiskAt(fs, kXEntType)] != kTypeRoot || !StreamSizeFits(fs, GetU64(root + DiskAt(fs, kXEntSize))))) {
    hr = CF_E_CORRUPT;
  }
  uint32_t rebuilt = 0;
  if (SUCCEEDED(hr) && g_repairAtOpen.load(std::memory_order_relaxed)) {
    fs->keepDirectory = (openMode & kOpenKeepDirectory) != 0;
    hr = RepairDirectoryTrees(fs, (fs->flags & kFlagReadOnly) == 0, &rebuilt);
    fs->keepDirectory = false;
  }
  if (SUCCEEDED(hr) && rebuilt > 0) {
    WQTRACE_PrintfLine(nullptr, WQTRACE_LEVEL_WARNING, L"%ls: %u damaged directory trees rebuilt",
                       name != nullptr ? name : L"compound file", rebuilt);
  }
  if (SUCCEEDED(hr)) {
    StreamInit(&fs->miniStream, fs, nullptr, 0, GetU64(root + DiskAt(fs, kXEntSize)));
    fs->miniStream.mini = false;
    fs->miniStream.unit = fs->sectorSize;
    hr = NewRootHandle(fs, out);
  }
  if (FAILED(hr)) {
    FreeFileStore(fs, false);
    return hr;
  }
  return S_OK;
}

HRESULT CreateFileStore(const wchar_t* name, void* medium, const MediumDescriptor* desc, uint32_t createFlags,
                        StorageHandle** out) {
  if (medium == nullptr || desc == nullptr || out == nullptr) {
    return CF_E_INVALIDARG;
  }
  *out = nullptr;
  if (desc->Seek == nullptr || desc->Write == nullptr) {
    return E_FAIL;
  }
  bool big = (createFlags & kCreateBigSectors) != 0;
  bool extended = (createFlags & kCreateExtended) != 0;
  if (extended && !big) {
    return CF_E_INVALIDARG;
  }
  uint32_t ss = big ? 4096 : 512;
  SectorBuf buf = NewBuf(ss);
  if (!buf) {
    return CF_E_NOMEMORY;
  }
  HRESULT hr = S_OK;
  if (desc->SetSize != nullptr) {
    hr = desc->SetSize(medium, 0);
  }
  if (SUCCEEDED(hr)) {
    hr = desc->Seek(medium, 0, nullptr, 0);
  }
  if (FAILED(hr)) {
    return hr;
  }
  auto writeSlot = [&]() -> HRESULT {
    uint32_t put = 0;
    HRESULT w = desc->Write(medium, buf.get(), ss, &put);
    return FAILED(w) || put != ss ? CF_E_WRITE : S_OK;
  };
  // The FAT and the root entry first, the header that names them last.
  memset(buf.get(), 0, ss);
  hr = desc->Seek(medium, ss, nullptr, 0);
  if (SUCCEEDED(hr)) {
    PutU32(buf.get(), kFatSect);
    PutU32(buf.get() + 4, kEndOfChain);
    for (uint32_t i = 2; i < ss / 4; ++i) {
      PutU32(buf.get() + 4 * i, kFreeSect);
    }
    hr = writeSlot();
  }
  if (SUCCEEDED(hr)) {
    memset(buf.get(), 0, ss);
    uint8_t root[kXEntrySize];
    BuildEntry(root, kRootName, kTypeRoot);
    NarrowEntry(extended, root, buf.get());
    hr = writeSlot();
  }
  const int fd = FileDescriptorOf(desc, medium);
  if (SUCCEEDED(hr) && fd >= 0 && g_commitSync(fd) != 0) {
    hr = CF_E_WRITE;
  }
  if (SUCCEEDED(hr)) {
    hr = desc->Seek(medium, 0, nullptr, 0);
  }
  if (SUCCEEDED(hr)) {
    memset(buf.get(), 0, ss);
    BuildHeader(buf.get(), big, extended);
    hr = writeSlot();
  }
  if (FAILED(hr)) {
    return hr;
  }
  hr = OpenFileStore(name, medium, desc, createFlags & kOpenModeMask, out);
  if (FAILED(hr)) {
    return hr;
  }
  // No header but our own names anything: nothing to settle, only the new
  // header to sync.
  (*out)->head.fs->settled = true;
  (*out)->head.fs->unsynced = true;
  return S_OK;
}

namespace {

void CollectStreams(StorageHandle* s, std::vector<StreamState*>* out) {
  for (StreamHandle* h : s->streams) {
    out->push_back(&h->st);
  }
  for (StorageHandle* c : s->storages) {
    CollectStreams(c, out);
  }
}

// Copies the part of [offset, offset + n) that falls in the medium's sector
// into its cached copy.
void Patch(const FileStore* fs, uint32_t sector, uint8_t* buf, uint64_t offset, const uint8_t* data, uint32_t n) {
  if (buf == nullptr || sector > kMaxRegSect) {
    return;
  }
  uint64_t begin = (uint64_t{sector} + 1) * fs->sectorSize;
  uint64_t end = begin + fs->sectorSize;
  uint64_t from = std::max(begin, offset);
  uint64_t to = std::min(end, offset + n);
  if (from < to) {
    memcpy(buf + (from - begin), data + (from - offset), to - from);
  }
}

}  // namespace

HRESULT OpenStreamStates(FileStore* fs, std::vector<StreamState*>* out) {
  try {
    for (StorageHandle* r : fs->roots) {
      CollectStreams(r, out);
    }
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  return S_OK;
}

HRESULT FlushCachesForRawWrite(FileStore* fs) {
  std::vector<StreamState*> streams;
  HRESULT hr = OpenStreamStates(fs, &streams);
  for (StreamState* st : streams) {
    if (SUCCEEDED(hr) && !st->mini) {
      hr = StreamFlushCache(st);
    }
  }
  if (SUCCEEDED(hr)) {
    hr = StreamFlushCache(&fs->miniStream);
  }
  return SUCCEEDED(hr) ? Commit(fs) : hr;
}

HRESULT NoteRawWrite(FileStore* fs, uint64_t offset, const void* bytes, uint32_t n) {
  const uint8_t* data = static_cast<const uint8_t*>(bytes);
  fs->dir.ForgetAlone();  // read before the write
  if (offset < kHeaderSize) {
    memcpy(fs->header + offset, data, std::min<uint64_t>(n, kHeaderSize - offset));
  }
  PatchTables(fs, offset, data, n);
  Patch(fs, fs->miniStream.cacheSector, fs->miniStream.cacheBuf.get(), offset, data, n);
  std::vector<StreamState*> streams;
  HRESULT hr = OpenStreamStates(fs, &streams);
  if (FAILED(hr)) {
    return hr;
  }
  for (StreamState* st : streams) {
    if (st->mini) {
      StreamDropCache(st);  // its copy came through the mini stream's cache
    } else {
      Patch(fs, st->cacheSector, st->cacheBuf.get(), offset, data, n);
    }
  }
  uint64_t first = offset / fs->sectorSize;
  uint64_t last = (offset + n - 1) / fs->sectorSize;
  for (uint64_t slot = std::max<uint64_t>(first, 1); slot <= last; ++slot) {
    hr = RefreshDirectorySector(fs, static_cast<uint32_t>(slot - 1));
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

HRESULT CloseFileStore(FileStore* fs) {
  DropUnusedZeros(fs);
  // A copy under construction is synced by the compaction, before it takes
  // the file's name.
  const HRESULT hr = fs->unsynced && !fs->copy ? SyncMedium(fs) : S_OK;
  FreeFileStore(fs, true);
  return hr;
}

void FreeFileStore(FileStore* fs, bool closeMedium) {
  if (fs == nullptr) {
    return;
  }
  if (closeMedium && fs->medium.desc != nullptr && fs->medium.desc->Close != nullptr) {
    fs->medium.desc->Close(fs->medium.handle);
  }
  delete fs;
}

}  // namespace cfengine
