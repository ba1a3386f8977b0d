// The catalogue of an encrypted container: its entries (files and folders)
// by 16-byte id, with parent, names, sizes, times and the MACs over each
// file's checksums; encoded as one tagged record. Every file entry's data is
// a stream of the root storage named after the entry id.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "access/wqenckey.h"
#include "cfstorage/stginterfaces.h"
#include "foundation/wqcom.h"
#include "foundation/wqresult.h"
#include "foundation/wqtypes.h"

inline constexpr IID IID_iYFSCat = WQIID_Main(0x0000AF02);

// Policies read by the catalogue.
inline constexpr uint32_t kWQPolicyVyrFormatVersion = 227;

// Most entries a catalogue holds: its record keeps one element per entry.
inline constexpr uint32_t WQYFS_MAX_ENTRIES = 65535;

// ListChildren flags.
inline constexpr uint32_t WQYFS_LIST_FOLDERS = 0x01;
inline constexpr uint32_t WQYFS_LIST_FILES = 0x10;

// Catalogue texts: the base of fake file and folder names.
inline constexpr uint32_t WQYFS_TEXT_FAKE_FILE = 0x00110109;
inline constexpr uint32_t WQYFS_TEXT_FAKE_FOLDER = 0x0011010A;

struct WQYfsEntryInfo {
  uint8_t id[16];
  wchar_t* storedName;  // malloc'd; NULL when none
  WQBstr plainName;     // counted wide string or NULL
  WQBstr maskedName;    // counted bytes or NULL
  uint32_t folder;
  uint64_t size;
  WQFileTime creationTime;
  WQFileTime lastWriteTime;
  WQFileTime lastAccessTime;
  uint8_t parentId[16];
  uint64_t subFolderCount;
};

// Frees what the record holds (not the record).
void WQYFS_ClearEntryInfo(WQYfsEntryInfo* info);
// Frees an array from ListChildren with its records.
void WQYFS_FreeEntryInfoList(WQYfsEntryInfo** list, uint32_t count);

// What the catalogue and the entry streams ask of the container that holds
// them. The container object implements it.
struct iYFSEntryHost : public virtual IUnknown {
  virtual int32_t IsReadOnly() = 0;
  // The catalogue, with a reference; E_NOTFOUND when there is none yet.
  virtual HRESULT GetCatalog(struct iYFSCat** out) = 0;
  // From the control file: compression level 0..9, control kind, and the
  // content key (with a reference) whose key blob gives the entry IVs.
  virtual HRESULT GetCompressionLevel(uint32_t* level) = 0;
  virtual uint32_t GetControlKind() = 0;
  virtual HRESULT GetContentKey(iEncryptionKey** out) = 0;
  // Data units of 512 bytes under the container key (crypto provider
  // entries 16 and 17 with the key's mechanism and handle).
  virtual HRESULT EncryptEntryBlock(uint64_t firstUnit, uint32_t unitSize, const uint8_t* iv, uint32_t ivLength,
                                    const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength) = 0;
  virtual HRESULT DecryptEntryBlock(uint64_t firstUnit, uint32_t unitSize, const uint8_t* iv, uint32_t ivLength,
                                    const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength) = 0;
  // Compares the MAC of an entry's checksum with the catalogue's; a mismatch
  // marks the container's seal broken and gives 0x807B1238.
  virtual HRESULT VerifyEntryMac(const uint8_t id[16], uint32_t checksumKind, const uint8_t* checksum,
                                 uint32_t length) = 0;
};

// A catalogue record read a piece at a time, so that it need not be in
// memory whole: Size() bytes, read in order from the first, and again from
// the first after Rewind.
struct iYFSRecordSource {
  virtual uint32_t Size() = 0;
  // The next length bytes.
  virtual HRESULT Read(uint8_t* buffer, uint32_t length) = 0;
  virtual HRESULT Rewind() = 0;
  // The most bytes a reader asks for at once where it can choose.
  virtual uint32_t PieceSize() = 0;

 protected:
  ~iYFSRecordSource() = default;
};

// A record whole in memory as a source, read where the reader chooses in
// pieces of at most piece bytes.
class WQYfsBytesSource : public iYFSRecordSource {
 public:
  WQYfsBytesSource(const uint8_t* bytes, uint32_t size, uint32_t piece = 64 * 1024)
      : bytes_(bytes), size_(size), piece_(piece) {}
  virtual ~WQYfsBytesSource() = default;
  uint32_t Size() override { return size_; }
  HRESULT Read(uint8_t* buffer, uint32_t length) override {
    if (length > size_ - at_) {
      return E_INVALID_DATA;
    }
    if (length != 0) {
      memcpy(buffer, bytes_ + at_, length);
    }
    at_ += length;
    return S_OK;
  }
  HRESULT Rewind() override {
    at_ = 0;
    return S_OK;
  }
  uint32_t PieceSize() override { return piece_; }
  uint32_t Position() const { return at_; }

 private:
  const uint8_t* bytes_;
  uint32_t size_;
  uint32_t piece_;
  uint32_t at_ = 0;
};

// The record Encode gives, handed out a piece at a time (see
// iYFSCat::EncodeInPieces).
struct iYFSRecordPieces {
  virtual ~iYFSRecordPieces() = default;
  // Up to size next bytes; fewer only at the record's end.
  virtual HRESULT Read(uint8_t* buffer, uint32_t size, uint32_t* got) = 0;
  // Back to the record's first byte.
  virtual void Rewind() = 0;
};

struct iYFSCat : public virtual IUnknown {
  static constexpr IID kIid = IID_iYFSCat;
  virtual HRESULT GetVersion(uint32_t* formatVersion, uint32_t* checksumKind) = 0;  // 5
  virtual uint32_t GetEntryMacVersion() = 0;  // 6
  // S_OK for a new entry, S_FALSE when it took the place of one of the same
  // name and kind (replacedId then names it).
  virtual HRESULT AddEntry(const wchar_t* name, const uint8_t parentId[16], uint32_t folder, const uint64_t* size,
                           const WQFileTime* creation, const WQFileTime* lastWrite, const WQFileTime* lastAccess,
                           uint32_t failIfExists, uint8_t newId[16], uint8_t replacedId[16]) = 0;  // 7
  virtual HRESULT RemoveEntry(const uint8_t id[16]) = 0;  // 8
  virtual HRESULT MoveEntry(const uint8_t id[16], const uint8_t* newParentId, const wchar_t* newName) = 0;  // 9
  virtual HRESULT GetEntryInfo(const uint8_t id[16], WQYfsEntryInfo* info) = 0;  // 10
  virtual HRESULT GetEntryBlobs(const uint8_t id[16], WQBstr* firstMac, WQBstr* secondMac) = 0;  // 11
  virtual HRESULT SetEntrySize(const uint8_t id[16], uint64_t size) = 0;  // 12
  virtual HRESULT SetEntryBlobs(const uint8_t id[16], uint64_t macKey, const WQBstr plainChecksum,
                                const WQBstr storedChecksum) = 0;  // 13
  virtual HRESULT SetEntryTimes(const uint8_t id[16], const WQFileTime* creation, const WQFileTime* lastWrite,
                                const WQFileTime* lastAccess) = 0;  // 14
  virtual HRESULT GetEntryCount(uint32_t* count) = 0;  // 15
  virtual HRESULT GetEntryGuidAt(uint32_t index, uint8_t id[16]) = 0;  // 16
  virtual HRESULT ListChildren(uint32_t flags, const uint8_t* parentId, WQYfsEntryInfo*** list,
                               uint32_t* count) = 0;  // 17
  virtual HRESULT FindChild(const wchar_t* name, const uint8_t parentId[16], uint8_t id[16]) = 0;  // 18
  virtual HRESULT FindEntryByPathEx(const wchar_t* path, uint8_t id[16]) = 0;  // 19
  virtual uint32_t GetNameMasking() = 0;  // 20
  virtual uint32_t GetNoExtensionForFakeNames() = 0;  // 21
  virtual void SetNameMasking(uint32_t on) = 0;  // 22
  virtual void SetNoExtensionForFakeNames(uint32_t on) = 0;  // 23

  // For the container object only.
  // The host is not counted: it owns the catalogue.
  virtual HRESULT Attach(iYFSEntryHost* host, IUnknown* cryptoAccess) = 0;
  virtual HRESULT SetContainerKey(iEncryptionKey* key) = 0;
  virtual HRESULT Encode(WQBstr* record) = 0;
  // With repair, entries and the root storage's streams are reconciled.
  virtual HRESULT LoadRecord(const WQBstr record, IStorage* root, uint32_t repair, uint32_t* writeBack) = 0;
  // The entries changed since the record was last encoded whole, as change
  // items (NULL when nothing changed); they count as written afterwards.
  // An item is a byte 1, a u32 little-endian length and an entry element's
  // record (the entry as it now is), or a byte 2 and a 16-byte id (the
  // entry is gone).
  virtual HRESULT TakeChanges(WQBstr* items) = 0;
  // LoadRecord with change items applied after the record and before any
  // repair; applied items ask for write-back. Items that do not parse end
  // the list there.
  virtual HRESULT LoadRecordWithChanges(const WQBstr record, const uint8_t* items, uint32_t length, IStorage* root,
                                        uint32_t repair, uint32_t* writeBack) = 0;
  // The repair of a load on its own, after a load without it (so that the
  // caller can free the record first); writeBack is 1 when it changed the
  // catalogue.
  virtual HRESULT Reconcile(IStorage* root, uint32_t* writeBack) = 0;
  // The records ListChildren gives, handed to visit one at a time (each
  // valid during its call) rather than all at once; a failure of visit ends
  // the walk with it.
  virtual HRESULT VisitChildren(uint32_t flags, const uint8_t* parentId,
                                HRESULT (*visit)(void* context, const WQYfsEntryInfo* info), void* context) = 0;
  // LoadRecord without repair over a record read a piece at a time; the
  // first pass reads it from its first byte to its last, a second (after a
  // Rewind) only for a record whose head follows its first entry.
  virtual HRESULT LoadRecordFrom(iYFSRecordSource* record, uint32_t* writeBack) = 0;
  // Change items over the record just loaded, as LoadRecordWithChanges
  // applies them; writeBack becomes 1 when there were any.
  virtual HRESULT ApplyChangeItems(const uint8_t* items, uint32_t length, uint32_t* writeBack) = 0;
  // The bytes Encode would give, without the record whole in memory. The
  // catalogue stays locked to other threads while out holds them; reading
  // them to the end counts the changes as written, as Encode does.
  virtual HRESULT EncodeInPieces(std::unique_ptr<iYFSRecordPieces>* out) = 0;
};

HRESULT WQYFS_CreateCatalog(iYFSCat** out);
// The entry the catalogue's last RemoveEntry took out, back in its folder
// at its place, when nothing has taken its id or its folder since.
HRESULT WQYFS_RestoreRemovedEntry(iYFSCat* catalog, const uint8_t id[16]);
// The size the catalogue holds for the entry (GetEntryInfo's size, without
// the copies of its names).
HRESULT WQYFS_GetEntrySize(iYFSCat* catalog, const uint8_t id[16], uint64_t* size);

// The 30 upper-case hexadecimal digits of the id's first 15 bytes (malloc'd).
HRESULT WQYFS_GetEntryStreamName(const uint8_t id[16], wchar_t** name);
// A name of exactly 30 characters back to an id; more than 30 characters:
// E_INVALIDARG; fewer, or a character that is not a hexadecimal digit:
// E_INVALID_DATA.
HRESULT WQYFS_ParseEntryStreamName(const wchar_t* name, uint8_t id[16]);
// MAC of the 16-byte id followed by the checksum bytes.
HRESULT WQYFS_ComputeEntryMac(IUnknown* cryptoAccess, const uint8_t id[16], uint64_t macKey, uint32_t checksumKind,
                              const uint8_t* bytes, uint32_t length, WQBstr* mac);
