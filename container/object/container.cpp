// The open container: one compound file whose control property set holds
// the control file, the catalogue and their seals, with one encrypted
// stream per entry, an optional watermark set and, for format kind 3, a
// seal over the whole file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "cfstorage/cfengine.h"
#include "cfstorage/cfobjects.h"
#include "container/wqbinseal.h"
#include "container/wqcfseal.h"
#include "container/wqseal.h"
#include "container/wqyfs.h"
#include "container/wqyfscat.h"
#include "container/wqyfsseals.h"
#include "container/wqyfsstream.h"
#include "cryptoaccess/wqca.h"
#include "cryptoaccess/wqcaprovider.h"
#include "cryptocore/provider.h"
#include "cryptocore/wqcc.h"
#include "foundation/wqbytes.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqfile.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtrace.h"
#include "object/file_lock.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"

namespace {

constexpr uint32_t kPolicyVyrMaskItemName = 167;
constexpr uint32_t kTechnicalNoExtensionForContainerFakeNames = 41;
constexpr uint32_t kModeRead = 0x10;
constexpr uint32_t kModeReadWrite = 0x12;
// The digest that ties the catalogue's changes to the catalogue (SHA-256),
// and the size of changes always allowed before it is written whole.
constexpr uint32_t kChangesHash = 9;
constexpr uint64_t kChangesFloor = 256 * 1024;
constexpr uint32_t kChangesHead = 4097;
constexpr uint32_t kMaxChangesMac = 64;  // one digest long
constexpr uint32_t kVerifyPiece = 16384;

IWQCA* g_cryptoAccess = nullptr;
bool g_ignoreSeals = false;

struct Bstr {
  WQBstr p = nullptr;
  Bstr() = default;
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { WQBSTR_Free(p); }
  uint32_t size() const { return SizeOf(p); }
  static uint32_t SizeOf(const WQBstr b) { return b == nullptr ? 0 : WQBSTR_ByteLen(b); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(p); }
};

// Hands out one more reference to an object the container holds; missing
// when it has none.
template <class I>
HRESULT HandOut(I* object, I** out, HRESULT missing) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = object;
  if (object == nullptr) {
    return missing;
  }
  object->AddRef();
  return S_OK;
}

bool SameBytes(const WQBstr a, const WQBstr b) {
  const uint32_t la = a == nullptr ? 0 : WQBSTR_ByteLen(a);
  const uint32_t lb = b == nullptr ? 0 : WQBSTR_ByteLen(b);
  return la == lb && (la == 0 || memcmp(a, b, la) == 0);
}

void ClearVariant(PROPVARIANT* v) {
  switch (v->vt) {
    case VT_BSTR:
      WQBSTR_Free(v->bstrVal);
      break;
    case VT_BLOB:
      free(v->blob.pBlobData);
      break;
    case VT_STREAM:
      if (v->pStream != nullptr) {
        v->pStream->Release();
      }
      break;
    default:
      break;
  }
  memset(v, 0, sizeof(*v));
}

PROPSPEC ByName(const wchar_t* name) {
  PROPSPEC s{};
  s.ulKind = PRSPEC_LPWSTR;
  s.lpwstr = name;
  return s;
}

PROPSPEC ById(uint32_t id) {
  PROPSPEC s{};
  s.ulKind = PRSPEC_PROPID;
  s.propid = id;
  return s;
}

// One VT_BLOB property: S_FALSE (and nothing) when absent.
HRESULT ReadBlob(IPropertyStorage* set, const PROPSPEC& spec, WQBstr* out) {
  *out = nullptr;
  PROPVARIANT v{};
  HRESULT hr = set->ReadMultiple(1, &spec, &v);
  if (hr != S_OK) {
    ClearVariant(&v);
    return hr;
  }
  if (v.vt != VT_BLOB) {
    ClearVariant(&v);
    return E_INVALID_DATA;
  }
  *out = WQBSTR_AllocBytes(v.blob.pBlobData, v.blob.cbSize);
  ClearVariant(&v);
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

PROPSPEC CatalogPart(uint32_t i) { return i == 0 ? ByName(L"_catalog") : ById(WQYFS_CATALOG_PART_BASE + i); }

// A digest taken as the bytes go by.
class Digest {
 public:
  Digest() = default;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  ~Digest() {
    if (context_ != nullptr) {
      hash_->final(nullptr, context_, nullptr);
    }
  }
  HRESULT Start(uint32_t coreHash) {
    if ((hash_ = WQCC_GetHashDescriptor(coreHash)) == nullptr) {
      return E_WQ_CRYPTO_MECH_INVALID;
    }
    return hash_->create(nullptr, &context_) == WQCC_OK ? S_OK : E_OUTOFMEMORY;
  }
  bool Started() const { return context_ != nullptr; }
  HRESULT Add(const uint8_t* bytes, uint32_t length) {
    return length == 0 || hash_->update(context_, bytes, length) == WQCC_OK ? S_OK : E_FAIL;
  }
  HRESULT Finish(std::vector<uint8_t>* out) {
    try {
      out->resize(hash_->digestSize());
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    void* context = context_;
    context_ = nullptr;
    return hash_->final(nullptr, context, out->data()) == WQCC_OK ? S_OK : E_FAIL;
  }

 private:
  const WQCC_HashDesc* hash_ = nullptr;
  void* context_ = nullptr;
};

// The catalogue's parts as stored: each part's size, up to the first part
// that is missing or cannot be read (which ends it).
struct CatalogParts {
  uint32_t count = 0;
  uint32_t sizes[WQYFS_CATALOG_MAX_PARTS] = {};
  uint64_t total = 0;
};

HRESULT StatCatalog(IWQCFBLOBVALUES* blobs, CatalogParts* out) {
  *out = CatalogParts();
  for (; out->count < WQYFS_CATALOG_MAX_PARTS; ++out->count) {
    uint32_t type = 0;
    PROPSPEC spec = CatalogPart(out->count);
    if (blobs->StatValue(&spec, &type, &out->sizes[out->count]) != S_OK) {
      break;
    }
    if (type != VT_BLOB) {
      return E_INVALID_DATA;
    }
    out->total += out->sizes[out->count];
    if (out->total > UINT32_MAX) {
      return E_INVALID_DATA;
    }
  }
  return S_OK;
}

// The stored catalogue record read from its parts a piece at a time; what
// the first pass reads is digested on the way.
class StoredRecord : public iYFSRecordSource {
 public:
  HRESULT Open(IStorage* root, uint32_t coreHash) {
    WQComPtr<IPropertySetStorage> sets;
    HRESULT hr = root->QueryInterface(IPropertySetStorage::kIid, sets.PutVoid());
    if (SUCCEEDED(hr)) {
      hr = sets->Open(WQYFS_FMTID_CONTROL, kModeRead, set_.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = set_->QueryInterface(IWQCFBLOBVALUES::kIid, blobs_.PutVoid());
    }
    if (SUCCEEDED(hr)) {
      hr = StatCatalog(blobs_.Get(), &parts_);
    }
    if (SUCCEEDED(hr) && coreHash != 0) {
      hr = digest_.Start(coreHash);
    }
    return hr;
  }
  bool Stored() const { return parts_.count != 0; }
  uint32_t Size() override { return static_cast<uint32_t>(parts_.total); }
  HRESULT Read(uint8_t* buffer, uint32_t length) override {
    if (length > parts_.total - at_) {
      return E_INVALID_DATA;
    }
    for (uint32_t done = 0; done < length;) {
      while (inPart_ == parts_.sizes[part_]) {
        ++part_;
        inPart_ = 0;
      }
      const uint32_t n = std::min(length - done, parts_.sizes[part_] - inPart_);
      PROPSPEC spec = CatalogPart(part_);
      HRESULT hr = blobs_->ReadBlobPart(&spec, inPart_, buffer + done, n);
      if (FAILED(hr)) {
        return hr;
      }
      done += n;
      inPart_ += n;
    }
    if (at_ == digested_ && digest_.Started()) {
      HRESULT hr = digest_.Add(buffer, length);
      if (FAILED(hr)) {
        return hr;
      }
      digested_ += length;
    }
    at_ += length;
    return S_OK;
  }
  HRESULT Rewind() override {
    at_ = 0;
    part_ = 0;
    inPart_ = 0;
    return S_OK;
  }
  uint32_t PieceSize() override { return kPiece; }
  // The digest of the whole record, once a pass has read all of it.
  HRESULT Finish(std::vector<uint8_t>* digest) {
    if (digested_ != parts_.total || !digest_.Started()) {
      return E_INTERNAL;
    }
    return digest_.Finish(digest);
  }
  // The digest read to the end from here.
  HRESULT DigestAll(std::vector<uint8_t>* digest) {
    std::vector<uint8_t> piece;
    try {
      piece.resize(static_cast<size_t>(std::min<uint64_t>(kPiece, parts_.total)));
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    while (at_ < parts_.total) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, parts_.total - at_));
      HRESULT hr = Read(piece.data(), n);
      if (FAILED(hr)) {
        return hr;
      }
    }
    return Finish(digest);
  }

 private:
  static constexpr uint32_t kPiece = 64 * 1024;
  WQComPtr<IPropertyStorage> set_;
  WQComPtr<IWQCFBLOBVALUES> blobs_;
  CatalogParts parts_;
  Digest digest_;
  uint64_t at_ = 0;
  uint64_t digested_ = 0;
  uint32_t part_ = 0;
  uint32_t inPart_ = 0;
};

// The catalogue record as the control set is written: sized and digested
// (for the changes that build on it and for its seal) before the set is
// written, then handed over as the set is written.
struct RecordOut : public WQCFContentSource {
  uint32_t size = 0;
  const uint8_t* bytes = nullptr;  // or from pieces
  std::vector<uint8_t> anchor;
  std::vector<uint8_t> sealDigest;

  HRESULT FromBytes(const uint8_t* data, uint32_t length, uint32_t sealHash) {
    bytes = data;
    size = length;
    HRESULT hr = Start(sealHash);
    if (SUCCEEDED(hr)) {
      hr = Add(data, length);
    }
    return SUCCEEDED(hr) ? Finish() : hr;
  }

  HRESULT FromCatalog(iYFSCat* cat, uint32_t sealHash) {
    HRESULT hr = cat->EncodeInPieces(&pieces_);
    if (SUCCEEDED(hr)) {
      hr = Start(sealHash);
    }
    std::vector<uint8_t> piece;
    try {
      piece.resize(kPiece);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    uint64_t total = 0;
    for (uint32_t got = kPiece; SUCCEEDED(hr) && got == kPiece; total += got) {
      if (SUCCEEDED(hr = pieces_->Read(piece.data(), kPiece, &got))) {
        hr = Add(piece.data(), got);
      }
    }
    if (SUCCEEDED(hr) && total > UINT32_MAX) {
      hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
      return hr;
    }
    size = static_cast<uint32_t>(total);
    pieces_->Rewind();
    return Finish();
  }

  // The second pass must give what the first did.
  HRESULT Fill(void* buffer, uint32_t count) override {
    uint32_t got = 0;
    HRESULT hr = pieces_ ? pieces_->Read(static_cast<uint8_t*>(buffer), count, &got) : E_UNEXPECTED;
    if (SUCCEEDED(hr) && got != count) {
      hr = E_INTERNAL;
    }
    filled_ += count;
    uint8_t more = 0;
    if (SUCCEEDED(hr) && filled_ == size && (FAILED(hr = pieces_->Read(&more, 1, &got)) || got != 0)) {
      hr = E_INTERNAL;
    }
    return hr;
  }

 private:
  static constexpr uint32_t kPiece = 64 * 1024;

  HRESULT Start(uint32_t sealHash) {
    HRESULT hr = anchorDigest_.Start(kChangesHash);
    if (SUCCEEDED(hr) && sealHash != 0 && sealHash != kChangesHash) {
      hr = sealDigest_.Start(sealHash);
    }
    sealSame_ = sealHash == kChangesHash;
    return hr;
  }
  HRESULT Add(const uint8_t* data, uint32_t length) {
    HRESULT hr = anchorDigest_.Add(data, length);
    if (SUCCEEDED(hr) && sealDigest_.Started()) {
      hr = sealDigest_.Add(data, length);
    }
    return hr;
  }
  HRESULT Finish() {
    HRESULT hr = anchorDigest_.Finish(&anchor);
    if (SUCCEEDED(hr) && sealDigest_.Started()) {
      hr = sealDigest_.Finish(&sealDigest);
    } else if (SUCCEEDED(hr) && sealSame_) {
      sealDigest = anchor;
    }
    return hr;
  }

  std::unique_ptr<iYFSRecordPieces> pieces_;
  Digest anchorDigest_;
  Digest sealDigest_;
  bool sealSame_ = false;
  uint64_t filled_ = 0;
};

struct StoredControl {
  Bstr control;
  Bstr seals;
  bool catalog = false;  // the file holds a catalogue record
};

// The control property set as stored, but for the catalogue, which is only
// looked at (it is read when the container is unlocked): STG_E_FILENOTFOUND
// when the file has none.
HRESULT ReadControlSet(IStorage* root, StoredControl* out) {
  WQComPtr<IPropertySetStorage> sets;
  HRESULT hr = root->QueryInterface(IPropertySetStorage::kIid, sets.PutVoid());
  WQComPtr<IPropertyStorage> set;
  if (SUCCEEDED(hr)) {
    hr = sets->Open(WQYFS_FMTID_CONTROL, kModeRead, set.Put());
  }
  WQComPtr<IWQCFBLOBVALUES> blobs;
  if (SUCCEEDED(hr)) {
    hr = set->QueryInterface(IWQCFBLOBVALUES::kIid, blobs.PutVoid());
  }
  if (FAILED(hr)) {
    return hr;
  }
  if (FAILED(hr = ReadBlob(set.Get(), ByName(L"_ctlfile"), &out->control.p))) {
    return hr;
  }
  CatalogParts parts;
  if (FAILED(hr = StatCatalog(blobs.Get(), &parts))) {
    return hr;
  }
  out->catalog = parts.count != 0;
  hr = ReadBlob(set.Get(), ByName(L"_seals"), &out->seals.p);
  return FAILED(hr) ? hr : S_OK;
}

uint32_t CoreHashOfDigestKind(uint32_t kind) {
  switch (kind) {
    case WQSEAL_DIGEST_SHA1:
      return 2;
    case WQSEAL_DIGEST_SHA256:
      return 9;
    case WQSEAL_DIGEST_SHA512:
      return 11;
    default:
      return 0;
  }
}

bool IsSealError(HRESULT hr) { return hr == E_SEAL_NO_KEY_HANDLE || hr == E_SEAL_NOTHING_TO_VERIFY || hr == E_SEAL_MISMATCH; }

// Anything at the path, a dangling link too.
bool PathTaken(const wchar_t* path) {
  char* narrow = nullptr;
  if (FAILED(WQSTR_WideToLocale(path, &narrow))) {
    return true;
  }
  struct stat64 st{};
  const bool taken = lstat64(narrow, &st) == 0 || errno != ENOENT;
  free(narrow);
  return taken;
}

class CYfs : public CWQInternalComRootTpl<CYfs>, public virtual iYFS, public virtual iYFSEntryHost {
 public:
  using Interfaces = WQInterfaces<CYfs, iYFS>;

  ~CYfs() override {
    free(path_);
    free(openText_);
    WQBSTR_Free(pendingControl_);
    WQBSTR_Free(pendingCatalog_);
    WQBSTR_Free(pendingSeals_);
    if (cat_) {
      // A catalogue someone still holds must not reach back into us.
      cat_->Attach(nullptr, nullptr);
      cat_.Reset();
    }
    ctl_.Reset();
    seals_.Reset();
    cfseal_.Reset();
    if (root_ != nullptr) {
      root_->Release();
    }
    if (key_) {
      key_->ReleaseHandle(ca_);
      key_.Reset();
    }
    if (macKey_ != 0 && ca_ != nullptr) {
      ca_->ReleaseKey(macKey_);
    }
    if (ca_ != nullptr) {
      ca_->Release();
    }
    // Only once the file is closed may another open have it.
    yfslock::Release(lockFd_);
  }

  void TakeLock(int fd) {
    lockFd_ = fd;
    roomLeft_ = 0;  // another file, perhaps on another file system
  }

  HRESULT Initialize(IStorage* root, uint32_t readOnly, const wchar_t* path, bool create, const wchar_t* openText) {
    if (root == nullptr || path == nullptr) {
      return E_INVALIDARG;
    }
    HRESULT hr = WQCC_InitProviderTable(&provider_);
    if (FAILED(hr)) {
      return hr;
    }
    WQComPtr<IUnknown> ca;
    if (FAILED(hr = WQYFS_GetCryptoAccess(ca.Put())) ||
        FAILED(hr = ca->QueryInterface(IWQCA::kIid, reinterpret_cast<void**>(&ca_)))) {
      return hr;
    }
    // Copied with the program's own allocator: vyrcmd exports no symbols,
    // so a sanitizer build cannot see libc's wcsdup allocations.
    if (FAILED(WQSTR_Duplicate(path, &path_)) ||
        (openText != nullptr && FAILED(WQSTR_Duplicate(openText, &openText_)))) {
      return E_OUTOFMEMORY;
    }
    root_ = root;
    root_->AddRef();
    readOnly_ = readOnly & 1;

    StoredControl stored;
    hr = ReadControlSet(root_, &stored);
    if (FAILED(hr) && hr != STG_E_FILENOTFOUND) {
      return hr;
    }
    // Read-only there is no way to make the file a container: a compound
    // file without control data is not one.
    if (stored.control.p == nullptr && readOnly_ != 0) {
      return E_YFS_CTL_FORMAT;
    }
    pendingControl_ = stored.control.p;
    catalogStored_ = stored.catalog;
    pendingSeals_ = stored.seals.p;
    stored.control.p = stored.seals.p = nullptr;

    if (FAILED(hr = WQYFS_CreateControl(this, ca_, path_, ctl_.Put()))) {
      return hr;
    }
    if (pendingControl_ != nullptr) {
      hr = WQYFS_LoadControlFile(ctl_.Get(), reinterpret_cast<uint8_t*>(pendingControl_),
                                 WQBSTR_ByteLen(pendingControl_), key_.Put());
      controlNew_ = 0;
    } else {
      hr = WQYFS_CreateControlFile(ctl_.Get(), key_.Put());
      controlNew_ = 1;
    }
    if (SUCCEEDED(hr)) {
      hr = SyncFormatKind(false);
    }
    if (SUCCEEDED(hr) && controlNew_ == 0) {
      hr = CheckClaimedProtection();
    }
    if (SUCCEEDED(hr) && create) {
      hr = LoadCatalog();
    }
    if (SUCCEEDED(hr)) {
      hr = WQYFS_CreateCFSTGSeal(cfseal_.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = cfseal_->Init(0, WQYFS_SEAL_STREAM);
    }
    return FAILED(hr) ? hr : S_OK;
  }

  // --- iYFS -------------------------------------------------------------------

  HRESULT GetCatalog(iYFSCat** out) override { return HandOut(cat_.Get(), out, E_NOTFOUND); }

  HRESULT GetControl(iYFSCtl** out) override { return HandOut(ctl_.Get(), out, E_NOTFOUND); }

  HRESULT SaveControlData() override { return SaveWhole(false); }

  // The control set with the catalogue written whole. Once the changes have
  // grown as large as the catalogue, the changes stream starts again where
  // it is; at other saves it goes (see DropChangesStream).
  HRESULT SaveWhole(bool changesGrew) {
    if (readOnly_ != 0) {
      return S_OK;
    }
    // A locked container has no catalogue to write (and nothing changed).
    if (!cat_ || !ctl_) {
      return E_UNEXPECTED;
    }
    uint64_t macKey = 0;
    HRESULT hr = seals_ ? GetMacKey(&macKey) : S_OK;
    Bstr control, watermark;
    if (SUCCEEDED(hr)) {
      hr = WQYFS_EncodeControlFile(ctl_.Get(), &control.p);
    }
    if (SUCCEEDED(hr)) {
      if (FAILED(GetWatermark(&watermark.p))) {
        watermark.p = nullptr;
      }
      hr = WriteControlSet(nullptr, control.p, watermark.p, macKey);
    }
    if (SUCCEEDED(hr)) {
      hr = changesGrew && changesOnFile_ && SUCCEEDED(RestartChangesStream()) ? S_OK : DropChangesStream();
    }
    return FAILED(hr) ? hr : S_OK;
  }

  HRESULT SaveEntryChanges() override {
    if (readOnly_ != 0) {
      return S_OK;
    }
    if (!cat_ || !ctl_) {
      return E_UNEXPECTED;
    }
    // Without a whole catalogue on the file to build on, it is written whole.
    if (!anchored_ || catalogWriteBack_ != 0) {
      return SaveControlData();
    }
    Bstr items;
    HRESULT hr = cat_->TakeChanges(&items.p);
    if (FAILED(hr) || items.p == nullptr) {
      return hr;
    }
    // Once the changes have grown as large as the catalogue, the catalogue
    // is written whole again: every byte of it is then paid for by as many
    // bytes of changes, and the bytes written per change stay flat.
    const uint64_t size = WQBSTR_ByteLen(items.p);
    if (changesBytes_ + size > std::max<uint64_t>(kChangesFloor, catalogBytes_)) {
      return SaveWhole(true);
    }
    hr = AppendChanges(items.p);
    if (FAILED(hr)) {
      // The items were handed over: unless they are on the file, the whole
      // catalogue goes, with the room it needs asked for again.
      roomLeft_ = 0;
      return SaveControlData();
    }
    return S_OK;
  }

  HRESULT UnlockWithPassword(const WQBstr label, const WQBstr password) override {
    if (IsUnlocked()) {
      return S_FALSE;
    }
    HRESULT hr = WQYFS_UnwrapWithPassword(ctl_.Get(), label, password);
    return FAILED(hr) ? hr : FinishUnlock();
  }

  HRESULT UnlockWithKeyFile(const WQBstr path, const WQBstr password) override {
    if (IsUnlocked()) {
      return S_FALSE;
    }
    HRESULT hr = WQYFS_UnwrapWithKeyFile(ctl_.Get(), path, password);
    return FAILED(hr) ? hr : FinishUnlock();
  }

  HRESULT UnlockWithLoadedKeys(uint32_t flags) override {
    if (!ctl_) {
      return E_UNEXPECTED;
    }
    // As the other unlocks: a second call would commit the first data of a
    // new container again, and its pending bytes are gone by then.
    if (IsUnlocked()) {
      return S_FALSE;
    }
    flags &= ~0x10000000u;
    if (controlNew_ != 0 || catalogNew_ != 0) {
      (void)SaveControlData();
      if (pendingControl_ == nullptr) {
        HRESULT hr = WQYFS_EncodeControlFile(ctl_.Get(), &pendingControl_);
        if (FAILED(hr)) {
          return hr;
        }
      }
    }
    HRESULT hr = WQYFS_UnwrapWithLoadedKeys(ctl_.Get(), flags);
    return FAILED(hr) ? hr : FinishUnlock();
  }

  HRESULT OpenEntryStream(const uint8_t id[16], IStream** out) override {
    if (out == nullptr || id == nullptr) {
      return E_INVALIDARG;
    }
    *out = nullptr;
    if (!IsUnlocked() || !cat_) {
      return E_DENIED;
    }
    // Each entry keeps being checked against its own MAC after the
    // container's seal broke (a writer that died, an entry changed): what a
    // read hands out is never wrong without saying so.
    const uint32_t version = IsSealed() ? cat_->GetEntryMacVersion() : 0;
    return EntryStream(id, readOnly_ != 0 ? kModeRead : kModeReadWrite, false, version, out);
  }

  HRESULT OpenRawEntryStream(const uint8_t id[16], IStream** out) override {
    if (out == nullptr || id == nullptr) {
      return E_INVALIDARG;
    }
    *out = nullptr;
    wchar_t* name = nullptr;
    HRESULT hr = WQYFS_GetEntryStreamName(id, &name);
    if (SUCCEEDED(hr)) {
      hr = root_->OpenStream(name, nullptr, readOnly_ != 0 ? kModeRead : kModeReadWrite, 0, out);
    }
    free(name);
    return hr;
  }

  HRESULT CreateEntryStream(const uint8_t id[16], IStream** out) override {
    if (out == nullptr || id == nullptr) {
      return E_INVALIDARG;
    }
    *out = nullptr;
    if (!IsUnlocked() || readOnly_ != 0 || !cat_) {
      return E_DENIED;
    }
    // The file changes from here on, also when the entry never completes:
    // the whole-file seal must be written again.
    modified_ = 1;
    return EntryStream(id, kModeReadWrite, true, cat_->GetEntryMacVersion(), out);
  }

  HRESULT DeleteEntryStream(const uint8_t id[16]) override {
    if (readOnly_ != 0) {
      return E_DENIED;
    }
    // An open stream keeps the file from being compacted. A compaction
    // copies the file whole: the room left is asked for again.
    LetGoOfChanges();
    roomLeft_ = 0;
    modified_ = 1;
    wchar_t* name = nullptr;
    HRESULT hr = WQYFS_GetEntryStreamName(id, &name);
    if (SUCCEEDED(hr)) {
      hr = root_->DestroyElement(name);
    }
    free(name);
    return hr;
  }

  HRESULT Flush(uint32_t light) override {
    if (readOnly_ != 0) {
      return E_DENIED;
    }
    WQComPtr<IWQCFRESIZE> resize;
    HRESULT hr = root_->QueryInterface(IWQCFRESIZE::kIid, resize.PutVoid());
    return FAILED(hr) ? hr : resize->Flush(static_cast<int32_t>(light));
  }

  void LetGoOfChanges() {
    if (changes_) {
      changesEnd_ = changesBytes_;
      changes_.Reset();
    }
  }

  HRESULT GetCryptoAccess(IUnknown** out) override { return HandOut<IUnknown>(ca_, out, E_NOT_INITIALIZED); }

  HRESULT GetContainerKey(iEncryptionKey** out) override { return HandOut(key_.Get(), out, E_NOT_INITIALIZED); }

  int32_t IsUnlocked() override { return key_ && key_->HasHandle() ? 1 : 0; }

  HRESULT OpenPropertySet(const GUID* formatId, IPropertyStorage** out) override {
    WQComPtr<IPropertySetStorage> sets;
    HRESULT hr = Sets(formatId, out, &sets);
    return FAILED(hr) ? hr : sets->Open(*formatId, kModeReadWrite, out);
  }

  HRESULT DeletePropertySet(const GUID* formatId) override {
    modified_ = 1;
    WQComPtr<IPropertySetStorage> sets;
    HRESULT hr = Sets(formatId, nullptr, &sets);
    return FAILED(hr) ? hr : sets->Delete(*formatId);
  }

  HRESULT CreatePropertySet(const GUID* formatId, const GUID* classId, IPropertyStorage** out) override {
    WQComPtr<IPropertySetStorage> sets;
    HRESULT hr = Sets(formatId, out, &sets);
    if (FAILED(hr)) {
      return hr;
    }
    modified_ = 1;
    WQComPtr<IPropertyStorage> old;
    if (SUCCEEDED(sets->Open(*formatId, kModeReadWrite, old.Put()))) {
      old.Reset();
      if (FAILED(hr = sets->Delete(*formatId))) {
        return hr;
      }
    }
    return sets->Create(*formatId, classId, PROPSETFLAG_NONSIMPLE, kModeReadWrite, out);
  }

  uint32_t GetControlKind() override { return ctl_ ? ctl_->GetControlKind() : 0; }

  HRESULT GetMacKey(uint64_t* key) override {
    if (key == nullptr) {
      return E_INVALIDARG;
    }
    *key = 0;
    if (!key_) {
      return E_NOT_INITIALIZED;
    }
    uint8_t id[16];
    if (macKey_ != 0) {
      if (SUCCEEDED(provider_.GetKeyId(macKey_, id))) {
        *key = macKey_;
        return S_OK;
      }
      macKey_ = 0;
    }
    WQComPtr<iEncryptedFile> file;
    HRESULT hr = ControlFile(&file);
    Bstr wrapped, iv;
    uint32_t mechanism = 0;
    uint32_t length = 0;
    if (SUCCEEDED(hr)) {
      hr = file->GetMacKeyInfo(&wrapped.p, &mechanism, &iv.p, id, &length);
    }
    if (FAILED(hr)) {
      return hr;
    }
    uint64_t found = 0;
    if (SUCCEEDED(provider_.FindKeyById(id, &found)) && found != 0) {
      macKey_ = *key = found;
      return S_OK;
    }
    if (!IsUnlocked()) {
      return E_UNEXPECTED;
    }
    hr = WQSEAL_UnwrapMacKeyWithLength(ca_, key_.Get(), wrapped.p, mechanism, iv.p, id, length, &found);
    if (FAILED(hr)) {
      return hr;
    }
    macKey_ = *key = found;
    return S_OK;
  }

  int32_t IsSealBroken() override { return sealBroken_ != 0 ? 1 : 0; }
  int32_t IsSealed() override { return GetControlKind() > 1 && !g_ignoreSeals ? 1 : 0; }

  HRESULT VerifyEntry(const wchar_t* folder, const wchar_t* name) override {
    if (!ctl_) {
      return E_NOT_INITIALIZED;
    }
    if (GetControlKind() < 2) {
      return E_YFS_CTL_KIND;
    }
    if (!cat_) {
      return E_NOTFOUND;
    }
    if (name == nullptr) {
      return E_INVALIDARG;
    }
    uint8_t parent[16] = {};
    HRESULT hr = folder != nullptr && folder[0] != L'\0' ? cat_->FindEntryByPathEx(folder, parent) : S_OK;
    uint8_t id[16];
    if (SUCCEEDED(hr)) {
      hr = cat_->FindChild(name, parent, id);
    }
    if (FAILED(hr)) {
      return hr;
    }
    WQYfsEntryInfo info{};
    hr = cat_->GetEntryInfo(id, &info);
    const bool isFolder = info.folder != 0;
    WQYFS_ClearEntryInfo(&info);
    if (FAILED(hr)) {
      return hr;
    }
    if (isFolder) {
      return STG_E_FILENOTFOUND;
    }
    WQComPtr<IStream> stream;
    if (FAILED(hr = EntryStream(id, kModeRead, false, cat_->GetEntryMacVersion(), stream.Put()))) {
      return hr;
    }
    if (FAILED(hr = stream->Seek(0, STREAM_SEEK_SET, nullptr))) {
      return hr;
    }
    auto* buffer = static_cast<uint8_t*>(malloc(kVerifyPiece));
    if (buffer == nullptr) {
      return E_OUTOFMEMORY;
    }
    for (;;) {
      uint32_t got = 0;
      hr = stream->Read(buffer, kVerifyPiece, &got);
      if (FAILED(hr) || got < kVerifyPiece) {
        break;
      }
    }
    free(buffer);
    if (FAILED(hr)) {
      return hr;
    }
    hr = stream->Seek(0, STREAM_SEEK_SET, nullptr);
    return FAILED(hr) ? hr : S_OK;
  }

  HRESULT VerifyControlSeals() override {
    if (!ctl_) {
      return E_NOT_INITIALIZED;
    }
    if (GetControlKind() < 2) {
      return E_YFS_CTL_KIND;
    }
    StoredControl stored;
    HRESULT hr = ReadControlSet(root_, &stored);
    if (FAILED(hr)) {
      return hr;
    }
    if (stored.seals.p == nullptr) {
      // A sealed container keeps its seals; without them nothing vouches
      // for the control data.
      sealBroken_ = 1;
      return E_YFS_SEAL_MISMATCH;
    }
    WQComPtr<iYFSSeals> seals;
    if (FAILED(hr = WQYFS_CreateSeals(seals.Put())) ||
        FAILED(hr = seals->Load(stored.seals.bytes(), stored.seals.size()))) {
      return hr;
    }
    Bstr controlMac, catalogMac, watermarkMac;
    if (FAILED(hr = seals->GetControlFileSeal(nullptr, &controlMac.p)) ||
        FAILED(hr = seals->GetCatalogSeal(nullptr, &catalogMac.p))) {
      return hr;
    }
    hr = seals->GetWatermarkSeal(nullptr, &watermarkMac.p);
    const bool watermarkSealed = SUCCEEDED(hr);
    if (FAILED(hr) && hr != E_NOTFOUND) {
      return hr;
    }
    uint64_t macKey = 0;
    if (FAILED(hr = GetMacKey(&macKey))) {
      return hr;
    }
    const uint32_t digestKind = seals->GetDigestKind();
    if (CoreHashOfDigestKind(digestKind) == 0) {
      return E_WQ_CRYPTO_MECH_INVALID;
    }
    Bstr controlNow, catalogNow, watermarkNow, digest;
    // The catalogue is digested as it is read, a piece at a time.
    StoredRecord catalog;
    std::vector<uint8_t> catalogDigest;
    if (FAILED(hr = BlobSeal(digestKind, stored.control.p, macKey, &digest.p, &controlNow.p)) ||
        FAILED(hr = catalog.Open(root_, CoreHashOfDigestKind(digestKind))) ||
        FAILED(hr = catalog.DigestAll(&catalogDigest)) ||
        FAILED(hr = DigestSeal(digestKind, catalogDigest, macKey, &digest.p, &catalogNow.p))) {
      return hr;
    }
    bool watermarkCompared = false;
    if (watermarkSealed) {
      Bstr image;
      hr = GetWatermark(&image.p);
      if (SUCCEEDED(hr)) {
        if (FAILED(hr = BlobSeal(digestKind, image.p, macKey, &digest.p, &watermarkNow.p))) {
          return hr;
        }
        watermarkCompared = true;
      } else if (hr != E_FILE_NOT_FOUND) {
        return hr;
      }
    }
    if (!SameBytes(controlNow.p, controlMac.p) || !SameBytes(catalogNow.p, catalogMac.p) ||
        (watermarkCompared && !SameBytes(watermarkNow.p, watermarkMac.p))) {
      sealBroken_ = 1;
      return E_YFS_SEAL_MISMATCH;
    }
    if (watermarkCompared) {
      watermarkVerified_ = 1;
    }
    return S_OK;
  }

  int32_t HasContainerSeal() override { return formatKind_ == 3 ? 1 : 0; }

  HRESULT VerifyContainerSeal() override {
    if (containerSealChecked_ != 0 || controlNew_ != 0 || catalogNew_ != 0) {
      return S_FALSE;
    }
    WQComPtr<iEncryptionKey> key;
    HRESULT hr = PrepareContainerSeal(&key);
    if (FAILED(hr)) {
      return hr;
    }
    hr = cfseal_->VerifySeal(root_, ca_, key.Get(), nullptr, nullptr);
    key->ReleaseHandle(ca_);
    if (SUCCEEDED(hr)) {
      containerSealChecked_ = 1;
      watermarkVerified_ = 1;
      return S_OK;
    }
    if (IsSealError(hr)) {
      sealBroken_ = 1;
      return E_YFS_SEAL_MISMATCH;
    }
    return hr;
  }

  HRESULT GetFormatKind(uint32_t* kind) override {
    if (kind != nullptr) {
      *kind = formatKind_;
    }
    return S_OK;
  }

  HRESULT WriteContainerSeal(WQCFSealProgress progress, void* context) override {
    WQComPtr<iEncryptionKey> key;
    HRESULT hr = PrepareContainerSeal(&key);
    if (FAILED(hr)) {
      return hr;
    }
    // The release of the file runs the same light flush as this one; what
    // it would still give back is given back before the seal is written,
    // and a seal the flush after it moved is written again.
    (void)Flush(1);
    hr = cfseal_->WriteSeal(root_, ca_, key.Get(), progress, context);
    const uint64_t sealed = MediumSize();
    if (SUCCEEDED(hr) && SUCCEEDED(Flush(1)) && MediumSize() != sealed) {
      hr = cfseal_->WriteSeal(root_, ca_, key.Get(), progress, context);
    }
    key->ReleaseHandle(ca_);
    if (SUCCEEDED(hr)) {
      modified_ = 0;
      return S_OK;
    }
    return IsSealError(hr) ? E_YFS_SEAL_MISMATCH : hr;
  }

  // A full disk stopped a commit half way: its writes landed in free
  // sectors the old seal covers, and the seal the file needs now cannot be
  // written while the store still holds what no commit took (writing it
  // commits that first, which needs room). Every acknowledged change was
  // committed, so the rest is given up and the seal is written through a
  // store opened afresh on the file; the old store writes nothing more.
  HRESULT SealCommitted(WQCFSealProgress progress, void* context) override {
    WQComPtr<iEncryptionKey> key;
    HRESULT hr = readOnly_ != 0 ? E_DENIED : PrepareContainerSeal(&key);
    if (FAILED(hr)) {
      return hr;
    }
    WQComPtr<IWQCFABANDON> abandon;
    WQComPtr<IStorage> fresh;
    hr = root_->QueryInterface(IWQCFABANDON::kIid, abandon.PutVoid());
    if (SUCCEEDED(hr)) hr = abandon->AbandonChanges(fresh.Put());
    if (SUCCEEDED(hr)) hr = cfseal_->WriteSeal(fresh.Get(), ca_, key.Get(), progress, context);
    key->ReleaseHandle(ca_);
    return IsSealError(hr) ? E_YFS_SEAL_MISMATCH : hr;
  }

  IStorage* GetRootStorage() override { return root_; }

  HRESULT GetWatermark(WQBstr* image) override {
    if (image == nullptr) {
      return E_INVALIDARG;
    }
    *image = nullptr;
    WQComPtr<IPropertyStorage> set;
    HRESULT hr = OpenPropertySet(&WQYFS_FMTID_WATERMARK, set.Put());
    if (hr == STG_E_FILENOTFOUND) {
      return E_FILE_NOT_FOUND;
    }
    if (FAILED(hr)) {
      return hr;
    }
    const PROPSPEC spec = ByName(L"_watermark");
    PROPVARIANT v{};
    hr = set->ReadMultiple(1, &spec, &v);
    if (hr != S_OK) {
      ClearVariant(&v);
      return FAILED(hr) ? hr : E_FILE_NOT_FOUND;
    }
    if (v.vt != VT_STREAM || v.pStream == nullptr) {
      ClearVariant(&v);
      return E_INVALID_DATA;
    }
    hr = ReadWholeStream(v.pStream, image);
    ClearVariant(&v);
    return hr;
  }

  HRESULT SetWatermark(const WQBstr image, const wchar_t* extension) override {
    {
      WQComPtr<IPropertyStorage> old;
      if (SUCCEEDED(OpenPropertySet(&WQYFS_FMTID_WATERMARK, old.Put()))) {
        old.Reset();
        HRESULT hr = DeletePropertySet(&WQYFS_FMTID_WATERMARK);
        if (FAILED(hr)) {
          return hr;
        }
      }
    }
    if (image == nullptr) {
      return S_OK;
    }
    WQComPtr<IPropertyStorage> set;
    HRESULT hr = CreatePropertySet(&WQYFS_FMTID_WATERMARK, &WQYFS_CLSID_WATERMARK, set.Put());
    if (FAILED(hr)) {
      return hr;
    }
    WQComPtr<IStream> bytes;
    if (FAILED(hr = WQSTG_CreateStreamOnMemory(image, WQBSTR_ByteLen(image), 0, bytes.Put()))) {
      return hr;
    }
    uint16_t* units = nullptr;
    uint32_t count = 0;
    if (FAILED(hr = WQSTR_WideToUtf16(extension != nullptr ? extension : L"", &units, &count))) {
      return hr;
    }
    Bstr ext;
    ext.p = WQBSTR_AllocBytes(units, count * 2);
    free(units);
    if (ext.p == nullptr) {
      return E_OUTOFMEMORY;
    }
    const PROPSPEC specs[2] = {ByName(L"_watermark"), ByName(L"_watermark.ext")};
    PROPVARIANT values[2] = {};
    values[0].vt = VT_STREAM;
    values[0].pStream = bytes.Get();
    values[1].vt = VT_BSTR;
    values[1].bstrVal = ext.p;
    hr = set->WriteMultiple(2, specs, values, 3);
    set.Reset();
    if (FAILED(hr)) {
      return hr;
    }
    (void)SaveControlData();
    watermarkVerified_ = 1;
    return S_OK;
  }

  int32_t IsWatermarkVerified() override { return watermarkVerified_ != 0 ? 1 : 0; }
  const wchar_t* GetOpenText() override { return openText_; }
  const wchar_t* GetPath() override { return path_; }
  int32_t IsReadOnly() override { return readOnly_ != 0 ? 1 : 0; }
  void SetReadOnly(uint32_t readOnly) override { readOnly_ = readOnly != 0 ? 1 : 0; }
  void SetModified() override { modified_ = 1; }
  int32_t NeedsSave() override { return modified_ != 0 || catalogNew_ != 0 || controlNew_ != 0 ? 1 : 0; }

  void DropKeyHandles() override {
    if (key_) {
      key_->ReleaseHandle(ca_);
    }
    if (cat_) {
      cat_->SetContainerKey(nullptr);
    }
  }

  // --- iYFSEntryHost ----------------------------------------------------------

  HRESULT GetCompressionLevel(uint32_t* level) override {
    if (level == nullptr) {
      return E_INVALIDARG;
    }
    WQComPtr<iEncryptedFile> file;
    HRESULT hr = ControlFile(&file);
    if (SUCCEEDED(hr)) {
      *level = file->GetCompressionLevel();
    }
    return hr;
  }

  HRESULT GetContentKey(iEncryptionKey** out) override { return GetContainerKey(out); }

  HRESULT EncryptEntryBlock(uint64_t firstUnit, uint32_t unitSize, const uint8_t* iv, uint32_t ivLength,
                            const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength) override {
    if (!key_) {
      return E_NOT_INITIALIZED;
    }
    HRESULT hr = provider_.EncryptDataUnits(key_->GetCoreMechanism(), key_->GetHandle(), firstUnit, unitSize, iv,
                                            ivLength, in, inLength, out, outLength);
    SpendRoom(inLength);  // encrypted to be written
    return FAILED(hr) ? hr : S_OK;
  }

  HRESULT DecryptEntryBlock(uint64_t firstUnit, uint32_t unitSize, const uint8_t* iv, uint32_t ivLength,
                            const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength) override {
    if (!key_) {
      return E_NOT_INITIALIZED;
    }
    HRESULT hr = provider_.DecryptDataUnits(key_->GetCoreMechanism(), key_->GetHandle(), firstUnit, unitSize, iv,
                                            ivLength, in, inLength, out, outLength);
    return FAILED(hr) ? hr : S_OK;
  }

  HRESULT VerifyEntryMac(const uint8_t id[16], uint32_t checksumKind, const uint8_t* checksum,
                         uint32_t length) override {
    if (!cat_) {
      return E_NOTFOUND;
    }
    const uint32_t version = cat_->GetEntryMacVersion();
    Bstr stored;
    HRESULT hr = cat_->GetEntryBlobs(id, version == 1 ? &stored.p : nullptr, version == 2 ? &stored.p : nullptr);
    if (FAILED(hr)) {
      return hr;
    }
    uint32_t kind = 0;
    if (FAILED(hr = cat_->GetVersion(nullptr, &kind))) {
      return hr;
    }
    if (kind != checksumKind) {
      return E_INTERNAL;
    }
    uint64_t macKey = 0;
    if (FAILED(hr = GetMacKey(&macKey))) {
      return hr;
    }
    Bstr mac;
    if (FAILED(hr = WQYFS_ComputeEntryMac(ca_, id, macKey, checksumKind, checksum, length, &mac.p))) {
      return hr;
    }
    if (!SameBytes(mac.p, stored.p)) {
      sealBroken_ = 1;
      return E_YFS_SEAL_MISMATCH;
    }
    return S_OK;
  }

 private:
  HRESULT ControlFile(WQComPtr<iEncryptedFile>* file) {
    if (!ctl_) {
      return E_NOT_INITIALIZED;
    }
    HRESULT hr = ctl_->GetControlFile(file->Put());
    return SUCCEEDED(hr) && file->Get() == nullptr ? E_NOT_INITIALIZED : hr;
  }

  HRESULT Sets(const GUID* formatId, IPropertyStorage** out, WQComPtr<IPropertySetStorage>* sets) {
    if (out != nullptr) {
      *out = nullptr;
    }
    if (formatId == nullptr) {
      return E_INVALIDARG;
    }
    return root_->QueryInterface(IPropertySetStorage::kIid, sets->PutVoid());
  }

  HRESULT EntryStream(const uint8_t id[16], uint32_t mode, bool create, uint32_t macVersion, IStream** out) {
    wchar_t* name = nullptr;
    HRESULT hr = WQYFS_GetEntryStreamName(id, &name);
    WQComPtr<IStream> raw;
    if (SUCCEEDED(hr)) {
      hr = create ? root_->CreateStream(name, mode, 0, 0, raw.Put()) : root_->OpenStream(name, nullptr, mode, 0, raw.Put());
    }
    free(name);
    uint32_t checksumKind = 0;
    if (SUCCEEDED(hr)) {
      hr = cat_->GetVersion(nullptr, &checksumKind);
    }
    if (SUCCEEDED(hr)) {
      hr = WQYFS_CreateEntryStream(macVersion, this, raw.Get(), id, checksumKind, out);
    }
    return FAILED(hr) ? hr : S_OK;
  }

  // The rest of an unlock: the catalogue and what was waiting to be stored.
  // A container whose catalogue cannot be loaded is locked again.
  HRESULT FinishUnlock() {
    HRESULT hr = LoadCatalog();
    if (FAILED(hr)) {
      DropKeyHandles();
      return hr;
    }
    hr = CommitPending();
    return FAILED(hr) ? hr : S_OK;
  }

  HRESULT LoadCatalog() {
    if (cat_) {
      return S_FALSE;
    }
    HRESULT hr = LoadCatalogParts();
    // Kept after a failure: an unlock that accepts a broken seal loads again.
    if (SUCCEEDED(hr)) {
      WQBSTR_Free(pendingSeals_);
      pendingSeals_ = nullptr;
    }
    return hr;
  }

  HRESULT LoadCatalogParts() {
    WQComPtr<iYFSCat> cat;
    HRESULT hr = WQYFS_CreateCatalog(cat.Put());
    if (SUCCEEDED(hr)) {
      hr = cat->Attach(this, ca_);
    }
    if (FAILED(hr)) {
      return hr;
    }
    if (catalogStored_) {
      // Read from the file a piece at a time, digested on the way: later
      // changes build on the record by its digest.
      uint32_t writeBack = 0;
      uint32_t changed = 0;
      StoredRecord record;
      std::vector<uint8_t> digest;
      std::vector<uint8_t> changes;
      hr = record.Open(root_, kChangesHash);
      if (SUCCEEDED(hr) && !record.Stored()) {
        hr = E_YFS_CTL_FORMAT;
      }
      if (SUCCEEDED(hr)) {
        hr = cat->LoadRecordFrom(&record, &writeBack);
      }
      if (SUCCEEDED(hr) && SUCCEEDED(hr = record.Finish(&digest))) {
        hr = Anchor(digest, record.Size());
      }
      if (SUCCEEDED(hr)) {
        hr = ReadChanges(&changes);
      }
      if (SUCCEEDED(hr)) {
        hr = cat->ApplyChangeItems(changes.data(), static_cast<uint32_t>(changes.size()), &changed);
      }
      if (FAILED(hr)) {
        cat->Attach(nullptr, nullptr);
        return hr;
      }
      catalogWriteBack_ = writeBack | changed;
      catalogNew_ = 0;
    } else {
      if (WQPOL_GetInt(kPolicyVyrMaskItemName) == 1) {
        cat->SetNameMasking(1);
        cat->SetNoExtensionForFakeNames(WQPOL_GetTechnicalFlag(kTechnicalNoExtensionForContainerFakeNames) != 0);
      } else {
        cat->SetNameMasking(0);
      }
      WQBSTR_Free(pendingCatalog_);
      pendingCatalog_ = nullptr;
      if (FAILED(hr = cat->Encode(&pendingCatalog_))) {
        cat->Attach(nullptr, nullptr);
        return hr;
      }
      catalogNew_ = 1;
    }
    WQComPtr<iYFSSeals> seals;
    if (pendingSeals_ != nullptr) {
      hr = WQYFS_CreateSeals(seals.Put());
      if (SUCCEEDED(hr)) {
        hr = seals->Load(reinterpret_cast<uint8_t*>(pendingSeals_), WQBSTR_ByteLen(pendingSeals_));
      }
    } else if (GetControlKind() > 1) {
      if (controlNew_ != 0) {
        hr = WQYFS_CreateSeals(seals.Put());
      } else {
        sealBroken_ = 1;
        hr = E_YFS_SEAL_MISMATCH;
      }
    }
    if (SUCCEEDED(hr)) {
      hr = cat->SetContainerKey(key_.Get());
    }
    if (FAILED(hr)) {
      cat->Attach(nullptr, nullptr);
      return hr;
    }
    cat_ = cat;
    seals_ = seals;
    hr = SyncFormatKind(true);
    // Entries and streams are reconciled only for a catalogue that passed
    // every check: a refused one removes no stream.
    if (SUCCEEDED(hr) && catalogNew_ == 0) {
      uint32_t repaired = 0;
      if (readOnly_ == 0 && SUCCEEDED(hr = cat->Reconcile(root_, &repaired)) && repaired != 0) {
        catalogWriteBack_ = 1;
      }
    }
    if (FAILED(hr)) {
      // Refused: a later unlock must not find it loaded.
      cat->Attach(nullptr, nullptr);
      cat_.Reset();
      seals_.Reset();
    }
    return hr;
  }

  // Kind and format kind sit in control data that every local user can
  // rewrite with the shared record key; lowered, they would switch seal and
  // MAC checks off. What the file's own streams show was there is required.
  HRESULT CheckClaimedProtection() {
    WQComPtr<IStream> seal;
    HRESULT hr = root_->OpenStream(WQYFS_SEAL_STREAM, nullptr, kModeRead, 0, seal.Put());
    if (FAILED(hr) && hr != STG_E_FILENOTFOUND) {
      return hr;
    }
    const bool sealedAsAWhole = SUCCEEDED(hr);
    if ((GetControlKind() < 2 && pendingSeals_ != nullptr) || (sealedAsAWhole && formatKind_ < 3)) {
      return Tampered();
    }
    return S_OK;
  }

  HRESULT Tampered() {
    sealBroken_ = 1;
    return E_YFS_SEAL_MISMATCH;
  }

  HRESULT SyncFormatKind(bool copy) {
    WQComPtr<iEncryptedFile> file;
    HRESULT hr = ControlFile(&file);
    if (FAILED(hr)) {
      return hr;
    }
    formatKind_ = file->GetFormatKind();
    if (copy && formatKind_ <= 2) {
      if (!cat_) {
        return E_INTERNAL;
      }
      const uint32_t version = cat_->GetEntryMacVersion();
      if (version > 2) {
        return E_YFS_CTL_KIND;
      }
      // Entry MACs in a control kind without a MAC key, or fewer of them
      // than the control data recorded: one of the two was rewritten.
      if (version < formatKind_ || (version > 0 && GetControlKind() < 2)) {
        return Tampered();
      }
      formatKind_ = version;
      file->SetFormatKind(version);
    }
    return S_OK;
  }

  HRESULT CommitPending() {
    if (readOnly_ != 0) {
      return S_OK;
    }
    uint64_t macKey = 0;
    bool haveMacKey = false;
    HRESULT hr = S_OK;
    if (catalogNew_ != 0 || controlNew_ != 0) {
      // A stored catalogue beside new control data is written as loaded.
      if ((pendingCatalog_ == nullptr && (catalogNew_ != 0 || !cat_)) || pendingControl_ == nullptr) {
        return E_INTERNAL;
      }
      if (seals_) {
        if (FAILED(hr = GetMacKey(&macKey))) {
          return hr;
        }
        haveMacKey = true;
      }
      Bstr watermark;
      if (FAILED(GetWatermark(&watermark.p))) {
        watermark.p = nullptr;
      }
      if (FAILED(hr = WriteControlSet(pendingCatalog_, pendingControl_, watermark.p, macKey))) {
        return hr;
      }
      WQBSTR_Free(pendingCatalog_);
      WQBSTR_Free(pendingControl_);
      pendingCatalog_ = pendingControl_ = nullptr;
      if (FAILED(hr = DropChangesStream())) {
        return hr;
      }
    }
    if (catalogWriteBack_ != 0) {
      if (seals_ && !haveMacKey && FAILED(hr = GetMacKey(&macKey))) {
        return hr;
      }
      Bstr control, watermark;
      if (FAILED(hr = WQYFS_EncodeControlFile(ctl_.Get(), &control.p))) {
        return hr;
      }
      if (FAILED(GetWatermark(&watermark.p))) {
        watermark.p = nullptr;
      }
      if (FAILED(hr = WriteControlSet(nullptr, control.p, watermark.p, macKey))) {
        return hr;
      }
      if (FAILED(hr = DropChangesStream()) || FAILED(hr = root_->Commit(0))) {
        return hr;
      }
      catalogWriteBack_ = 0;
    }
    return S_OK;
  }

  // Digest of a blob and the MAC of that digest.
  HRESULT BlobSeal(uint32_t digestKind, const WQBstr blob, uint64_t macKey, WQBstr* digest, WQBstr* mac) {
    WQBSTR_Free(*digest);
    *digest = nullptr;
    const WQCC_HashDesc* hash = WQCC_GetHashDescriptor(CoreHashOfDigestKind(digestKind));
    if (hash == nullptr) {
      return E_WQ_CRYPTO_MECH_INVALID;
    }
    *digest = WQBSTR_AllocBytes(nullptr, hash->digestSize());
    if (*digest == nullptr) {
      return E_OUTOFMEMORY;
    }
    static const uint8_t kNothing[1] = {};
    const uint8_t* data = blob != nullptr ? reinterpret_cast<const uint8_t*>(blob) : kNothing;
    if (hash->digest(data, blob != nullptr ? WQBSTR_ByteLen(blob) : 0, reinterpret_cast<uint8_t*>(*digest)) != 0) {
      return E_FAIL;
    }
    return WQSEAL_ComputeSealMac(ca_, macKey, digestKind, *digest, mac);
  }

  // The MAC of a digest already taken.
  HRESULT DigestSeal(uint32_t digestKind, const std::vector<uint8_t>& digest, uint64_t macKey, WQBstr* out,
                     WQBstr* mac) {
    WQBSTR_Free(*out);
    if ((*out = WQBSTR_AllocBytes(digest.data(), static_cast<uint32_t>(digest.size()))) == nullptr) {
      return E_OUTOFMEMORY;
    }
    return WQSEAL_ComputeSealMac(ca_, macKey, digestKind, *out, mac);
  }

  // The control set written whole: the catalogue given, or the loaded
  // catalogue's own record when there is none, which is never whole in
  // memory (sized and digested in a first pass, written in a second).
  HRESULT WriteControlSet(const WQBstr catalog, const WQBstr control, const WQBstr watermark, uint64_t macKey) {
    HRESULT hr = S_OK;
    const uint32_t digestKind = seals_ ? seals_->GetDigestKind() : 0;
    if (seals_ && CoreHashOfDigestKind(digestKind) == 0) {
      return E_WQ_CRYPTO_MECH_INVALID;
    }
    RecordOut record;
    if (catalog != nullptr) {
      hr = record.FromBytes(reinterpret_cast<const uint8_t*>(catalog), WQBSTR_ByteLen(catalog),
                            CoreHashOfDigestKind(digestKind));
    } else {
      hr = cat_ ? record.FromCatalog(cat_.Get(), CoreHashOfDigestKind(digestKind)) : E_INTERNAL;
    }
    if (FAILED(hr)) {
      return hr;
    }
    Bstr sealRecord;
    if (seals_) {
      Bstr cd, cm, kd, km, wd, wm;
      if (FAILED(hr = BlobSeal(digestKind, control, macKey, &cd.p, &cm.p)) ||
          FAILED(hr = DigestSeal(digestKind, record.sealDigest, macKey, &kd.p, &km.p)) ||
          (watermark != nullptr && FAILED(hr = BlobSeal(digestKind, watermark, macKey, &wd.p, &wm.p)))) {
        return hr;
      }
      if (FAILED(hr = seals_->SetControlFileSeal(cd.bytes(), cd.size(), cm.bytes(), cm.size())) ||
          FAILED(hr = seals_->SetCatalogSeal(kd.bytes(), kd.size(), km.bytes(), km.size())) ||
          (watermark != nullptr && FAILED(hr = seals_->SetWatermarkSeal(wd.bytes(), wd.size(), wm.bytes(), wm.size())))) {
        return hr;
      }
      uint8_t* bytes = nullptr;
      uint32_t length = 0;
      if (FAILED(hr = seals_->Save(&bytes, &length))) {
        return hr;
      }
      sealRecord.p = WQBSTR_AllocBytes(bytes != nullptr ? bytes : reinterpret_cast<const uint8_t*>(""), length);
      free(bytes);
      if (sealRecord.p == nullptr) {
        return E_OUTOFMEMORY;
      }
    }
    if (FAILED(hr = CheckRoomFor(uint64_t{Bstr::SizeOf(control)} + record.size + Bstr::SizeOf(sealRecord.p)))) {
      return hr;
    }
    WQComPtr<IPropertySetStorage> sets;
    if (FAILED(hr = root_->QueryInterface(IPropertySetStorage::kIid, sets.PutVoid()))) {
      return hr;
    }
    WQComPtr<IPropertyStorage> set;
    hr = sets->Open(WQYFS_FMTID_CONTROL, kModeReadWrite, set.Put());
    if (hr == STG_E_FILENOTFOUND) {
      hr = sets->Create(WQYFS_FMTID_CONTROL, &WQYFS_CLSID_CONTROL, 0, kModeReadWrite, set.Put());
    }
    if (FAILED(hr) || FAILED(hr = root_->Commit(10))) {
      return hr;
    }
    // The whole set is written at once: catalogue parts of an earlier
    // writer do not survive it.
    const PROPSPEC specs[3] = {ByName(L"_ctlfile"), ByName(L"_catalog"), ByName(L"_seals")};
    const WQBstr blobs[3] = {control, nullptr, sealRecord.p};
    PROPVARIANT values[3] = {};
    for (int i = 0; i < 3; ++i) {
      values[i].vt = VT_BLOB;
      values[i].blob.cbSize = Bstr::SizeOf(blobs[i]);
      values[i].blob.pBlobData = reinterpret_cast<uint8_t*>(blobs[i]);
    }
    values[1].blob.cbSize = record.size;
    values[1].blob.pBlobData = const_cast<uint8_t*>(record.bytes);
    WQCFContentSource* const sources[3] = {nullptr, &record, nullptr};
    WQComPtr<IWQCFBLOBVALUES> writer;
    if (FAILED(hr = set->QueryInterface(IWQCFBLOBVALUES::kIid, writer.PutVoid()))) {
      return hr;
    }
    const uint32_t count = seals_ ? 3 : 2;
    hr = writer->WriteMultipleFrom(count, specs, values, sources, count + 1);
    if (FAILED(hr)) {
      roomLeft_ = 0;
    }
    if (hr == STG_E_MEDIUMFULL) {
      return E_DISK_FULL;  // refused before a byte was written, as above
    }
    if (FAILED(hr) || FAILED(hr = set->Commit(10))) {
      return hr;
    }
    modified_ = 1;
    catalogStored_ = true;
    set.Reset();
    // The changes written down since the last whole catalogue are in this
    // one: they go (a crash before that leaves them naming the old one,
    // which makes them ignored).
    if (FAILED(hr = Anchor(record.anchor, record.size))) {
      return hr;
    }
    changes_.Reset();
    changesEnd_ = 0;
    changesBytes_ = 0;
    return S_OK;
  }

  // After WriteControlSet: the changes stream it made stale goes (its caller
  // frees the catalogue record first).
  HRESULT DropChangesStream() {
    roomLeft_ = 0;  // the destroy may copy the file whole
    HRESULT hr = S_OK;
    if (changesOnFile_) {
      hr = root_->DestroyElement(WQYFS_CHANGES_STREAM);
      if (FAILED(hr) && hr != STG_E_FILENOTFOUND) {
        return hr;
      }
      changesOnFile_ = false;
    }
    return S_OK;
  }

  // Within a session, the changes stream that grew as large as the catalogue
  // starts again from a head naming the catalogue just written, and keeps
  // its directory entry: made anew, it would take one in the directory's
  // last sector, which every later commit would then write beside the
  // sector of the entry it adds. (A save at the close still removes it: a
  // session's first change then needs new room, which a full disk refuses
  // before anything the container's seal covers has changed.)
  // The stream is emptied before its head is written again: the new head
  // then goes to new sectors, not over the old one where the catalogue the
  // disk still names would find it, and no state on the disk pairs a head
  // with records or a catalogue of another. The next append opens the
  // stream again at the head's end.
  HRESULT RestartChangesStream() {
    WQComPtr<IStream> stream;
    HRESULT hr = root_->OpenStream(WQYFS_CHANGES_STREAM, nullptr, kModeReadWrite, 0, stream.Put());
    if (FAILED(hr) || FAILED(hr = stream->SetSize(0)) ||
        FAILED(hr = stream->Seek(0, STREAM_SEEK_SET, nullptr))) {
      return hr;
    }
    uint8_t head[kChangesHead] = {};
    memcpy(head, WQYFS_CHANGES_MAGIC, sizeof WQYFS_CHANGES_MAGIC);
    memcpy(head + sizeof WQYFS_CHANGES_MAGIC, anchor_, sizeof anchor_);
    uint32_t put = 0;
    if (FAILED(hr = stream->Write(head, kChangesHead, &put)) || put != kChangesHead) {
      return FAILED(hr) ? hr : E_WRITE_FAULT;
    }
    changesBytes_ = kChangesHead;
    changesEnd_ = kChangesHead;
    return S_OK;
  }

  // The catalogue on the file is the one of this digest and size: later
  // changes build on it.
  HRESULT Anchor(const std::vector<uint8_t>& digest, uint64_t size) {
    if (digest.size() != sizeof anchor_) {
      return E_WQ_CRYPTO_MECH_INVALID;
    }
    memcpy(anchor_, digest.data(), sizeof anchor_);
    lastMac_.assign(anchor_, anchor_ + sizeof anchor_);
    catalogBytes_ = size;
    anchored_ = true;
    return S_OK;
  }

  // MAC of one record of changes, chained to the one before it; none for a
  // container without seals.
  HRESULT ChangesMac(const std::vector<uint8_t>& previous, const uint8_t* record, uint32_t length, Bstr* mac) {
    if (GetControlKind() < 2) {
      return S_OK;
    }
    uint64_t macKey = 0;
    WQComPtr<iEncryptedFile> file;
    HRESULT hr = GetMacKey(&macKey);
    if (SUCCEEDED(hr)) {
      hr = ControlFile(&file);
    }
    if (FAILED(hr)) {
      return hr;
    }
    if (length > UINT32_MAX - previous.size()) {
      return E_OUTOFMEMORY;
    }
    // The MAC before and the record, laid out once where the MAC reads them.
    WQBstr data = WQBSTR_AllocBytes(nullptr, static_cast<uint32_t>(previous.size()) + length);
    if (data == nullptr) {
      return E_OUTOFMEMORY;
    }
    uint8_t* at = reinterpret_cast<uint8_t*>(data);
    if (!previous.empty()) {
      memcpy(at, previous.data(), previous.size());
    }
    memcpy(at + previous.size(), record, length);
    hr = WQSEAL_ComputeSealMac(ca_, macKey, file->GetDigestKind(), data, &mac->p);
    WQBSTR_Free(data);
    return hr;
  }

  // One record at the end of the changes stream, made with its head when
  // this is the first since the catalogue was written whole. The record
  // goes in one write, which the file takes whole or not at all.
  HRESULT AppendChanges(const WQBstr items) {
    // As for the control set: without room for the record nothing is
    // written (a sealed container's last seal then still holds).
    HRESULT hr = CheckRoomFor(kChangesHead + uint64_t{WQBSTR_ByteLen(items)} + 256);
    if (FAILED(hr)) {
      return hr;
    }
    if (!changes_ && changesOnFile_ && changesEnd_ != 0) {
      // Let go for a destroy that may compact the file; it ends where it did.
      if (FAILED(hr = root_->OpenStream(WQYFS_CHANGES_STREAM, nullptr, kModeReadWrite, 0, changes_.Put())) ||
          FAILED(hr = changes_->Seek(static_cast<int64_t>(changesEnd_), STREAM_SEEK_SET, nullptr))) {
        changes_.Reset();
        changesEnd_ = 0;
        return hr;
      }
      changesEnd_ = 0;
    }
    if (!changes_) {
      if (changesOnFile_) {
        return E_UNEXPECTED;  // a stream left over that the load did not take in
      }
      if (FAILED(hr = root_->CreateStream(WQYFS_CHANGES_STREAM, kModeReadWrite, 0, 0, changes_.Put()))) {
        return hr;
      }
      changesOnFile_ = true;
      // The head is as long as the largest stream kept in mini sectors, so
      // the stream lives in regular sectors from its first write: appends
      // never move it.
      std::vector<uint8_t> head(kChangesHead, 0);
      memcpy(head.data(), WQYFS_CHANGES_MAGIC, sizeof WQYFS_CHANGES_MAGIC);
      memcpy(head.data() + sizeof WQYFS_CHANGES_MAGIC, anchor_, sizeof anchor_);
      uint32_t put = 0;
      if (FAILED(hr = changes_->Write(head.data(), kChangesHead, &put)) || put != kChangesHead) {
        changes_.Reset();
        changesEnd_ = 0;
        if (SUCCEEDED(root_->DestroyElement(WQYFS_CHANGES_STREAM))) {
          changesOnFile_ = false;
        }
        // Made and taken away again, the stream still moved the file's
        // directory and tables: the seal is written again.
        modified_ = 1;
        return FAILED(hr) ? hr : E_WRITE_FAULT;
      }
      changesBytes_ = kChangesHead;
    }
    const uint32_t length = WQBSTR_ByteLen(items);
    std::vector<uint8_t> record;
    Bstr mac;
    try {
      record.reserve(4 + size_t{length} + 4 + kMaxChangesMac);  // the MAC goes in without a move
      record.resize(4 + size_t{length});
      WQBYTES_PutU32LE(record.data(), length);
      memcpy(record.data() + 4, items, length);
      if (FAILED(hr = ChangesMac(lastMac_, record.data(), static_cast<uint32_t>(record.size()), &mac))) {
        changes_.Reset();
        changesEnd_ = 0;
        return hr;
      }
      const uint32_t macLength = mac.p != nullptr ? WQBSTR_ByteLen(mac.p) : 0;
      uint8_t n[4];
      WQBYTES_PutU32LE(n, macLength);
      record.insert(record.end(), n, n + 4);
      if (macLength != 0) {
        const uint8_t* m = reinterpret_cast<const uint8_t*>(mac.p);
        record.insert(record.end(), m, m + macLength);
        lastMac_.assign(m, m + macLength);
      }
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    uint32_t put = 0;
    if (FAILED(hr = changes_->Write(record.data(), static_cast<uint32_t>(record.size()), &put)) ||
        put != record.size()) {
      changes_.Reset();  // where the stream ends is no longer known
      changesEnd_ = 0;
      return FAILED(hr) ? hr : E_WRITE_FAULT;
    }
    changesBytes_ += record.size();
    modified_ = 1;
    return S_OK;
  }

  // The change items of the changes stream that build on the catalogue just
  // read: none when there is no stream or it names another catalogue (a
  // crash after that one was written). A record cut short ends them (a
  // crash while it was written). One whose MAC does not match, or longer
  // than any writer appends, breaks the seal; once the broken seal was
  // accepted, it and the records after it are left out with a warning.
  // Records are read one at a time: a damaged length costs no memory.
  HRESULT ReadChanges(std::vector<uint8_t>* items) {
    items->clear();
    WQComPtr<IStream> stream;
    HRESULT hr = root_->OpenStream(WQYFS_CHANGES_STREAM, nullptr, kModeRead, 0, stream.Put());
    if (hr == STG_E_FILENOTFOUND) {
      return S_OK;
    }
    if (FAILED(hr)) {
      return hr;
    }
    changesOnFile_ = true;
    uint8_t head[kChangesHead];
    bool whole = false;
    if (FAILED(hr = ReadWhole(stream.Get(), head, sizeof head, &whole))) {
      return hr;
    }
    if (!whole || memcmp(head, WQYFS_CHANGES_MAGIC, sizeof WQYFS_CHANGES_MAGIC) != 0 ||
        memcmp(head + sizeof WQYFS_CHANGES_MAGIC, anchor_, sizeof anchor_) != 0) {
      return S_OK;
    }
    // SaveEntryChanges writes the catalogue whole before the changes outgrow
    // this; a MAC is one digest long.
    const uint64_t maxRecord = std::max<uint64_t>(kChangesFloor, catalogBytes_);
    std::vector<uint8_t> previous(anchor_, anchor_ + sizeof anchor_);
    std::vector<uint8_t> record;
    uint8_t mac[kMaxChangesMac];
    const bool sealed = GetControlKind() >= 2;
    for (uint32_t number = 1;; ++number) {
      uint8_t n[4];
      if (FAILED(hr = ReadWhole(stream.Get(), n, 4, &whole)) || !whole) {
        return hr;
      }
      const uint32_t length = Le32(n);
      if (items->size() + uint64_t{length} > maxRecord) {
        // Nothing vouches for the rest without seals.
        return sealed ? BrokenChanges(number) : S_OK;
      }
      try {
        record.resize(4 + size_t{length});
      } catch (...) {
        return E_OUTOFMEMORY;
      }
      memcpy(record.data(), n, 4);
      if (FAILED(hr = ReadWhole(stream.Get(), record.data() + 4, length, &whole)) || !whole ||
          FAILED(hr = ReadWhole(stream.Get(), n, 4, &whole)) || !whole) {
        return hr;
      }
      const uint32_t macLength = Le32(n);
      if (macLength > kMaxChangesMac) {
        return sealed ? BrokenChanges(number) : S_OK;
      }
      if (FAILED(hr = ReadWhole(stream.Get(), mac, macLength, &whole)) || !whole) {
        return hr;
      }
      if (!sealed && macLength != 0) {
        return Tampered();  // MAC'd changes in a container the control data calls unsealed
      }
      if (sealed) {
        Bstr want;
        if (FAILED(hr = ChangesMac(previous, record.data(), 4 + length, &want))) {
          return hr;
        }
        if (want.p == nullptr || macLength != WQBSTR_ByteLen(want.p) || memcmp(mac, want.p, macLength) != 0) {
          return BrokenChanges(number);
        }
        previous.assign(mac, mac + macLength);
      }
      try {
        items->insert(items->end(), record.begin() + 4, record.end());
      } catch (...) {
        return E_OUTOFMEMORY;
      }
    }
  }

  // Changes from the given record on do not match their seal.
  HRESULT BrokenChanges(uint32_t number) {
    sealBroken_ = 1;
    if (!WQYFS_IsBrokenSealAccepted(ctl_.Get())) {
      return E_YFS_SEAL_MISMATCH;
    }
    WQTRACE_PrintfLine(nullptr, WQTRACE_LEVEL_WARNING,
                       L"%ls: the catalogue changes from record %u on are damaged and were left out", path_, number);
    return S_OK;
  }

  static uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }

  // Exactly length bytes, or whole = false when the stream ends before.
  static HRESULT ReadWhole(IStream* stream, uint8_t* out, uint32_t length, bool* whole) {
    *whole = false;
    uint32_t at = 0;
    while (at < length) {
      uint32_t got = 0;
      HRESULT hr = stream->Read(out + at, length - at, &got);
      if (FAILED(hr)) {
        return hr;
      }
      if (got == 0) {
        return S_OK;
      }
      at += got;
    }
    *whole = true;
    return S_OK;
  }

  // The control property set goes to new sectors before it replaces the
  // old ones, and a file system that fills up half-way would leave the
  // storage's tables changed around an unchanged set. Without room for the
  // whole set (and the storage's own records around it) nothing is written,
  // and E_DISK_FULL says so.
  // Where the last answer left far more room than a check needs, later
  // checks take it from what that answer less every check and entry byte
  // since; closer to full, the file system is asked each time.
  HRESULT CheckRoomFor(uint64_t bytes) {
    constexpr uint64_t kStorageSlack = 64 * 1024;
    constexpr uint64_t kTrustedRoom = uint64_t{256} << 20;
    const uint64_t need = kStorageSlack + bytes;
    if (roomLeft_ >= need + kTrustedRoom) {
      roomLeft_ -= need;
      return S_OK;
    }
    roomLeft_ = 0;
    struct statvfs64 fs{};
    // Asked through the lock's descriptor, the file system is the file's
    // own, with no path to convert and look up again for every entry.
    if ((lockFd_ < 0 || yfslock::g_freeSpaceOf(lockFd_, &fs) != 0) && FAILED(WQFILE_StatVfs(path_, &fs))) {
      return S_OK;  // no file system to ask (a storage in memory)
    }
    const uint64_t room = uint64_t{fs.f_bavail} * fs.f_frsize;
    if (room < need) {
      return E_DISK_FULL;
    }
    roomLeft_ = room - need;
    return S_OK;
  }

  void SpendRoom(uint64_t bytes) { roomLeft_ = roomLeft_ > bytes ? roomLeft_ - bytes : 0; }

  uint64_t MediumSize() {
    WQComPtr<IWQCFSEQUENTIALSTORAGE> sequential;
    WQCFStorageInfo info{};
    if (FAILED(root_->QueryInterface(IWQCFSEQUENTIALSTORAGE::kIid, sequential.PutVoid())) ||
        FAILED(sequential->GetStorageInfo(&info))) {
      return 0;
    }
    return info.mediumSize;
  }

  HRESULT ReadWholeStream(IStream* stream, WQBstr* out) {
    STATSTG st{};
    HRESULT hr = stream->Stat(&st, STATFLAG_NONAME);
    if (FAILED(hr)) {
      return hr;
    }
    if (st.cbSize > UINT32_MAX) {
      return E_INVALID_DATA;
    }
    if (FAILED(hr = stream->Seek(0, STREAM_SEEK_SET, nullptr))) {
      return hr;
    }
    const uint32_t size = static_cast<uint32_t>(st.cbSize);
    WQBstr b = WQBSTR_AllocBytes(nullptr, size);
    if (b == nullptr) {
      return E_OUTOFMEMORY;
    }
    uint32_t got = 0;
    hr = size != 0 ? stream->Read(b, size, &got) : S_OK;
    if (FAILED(hr) || got != size) {
      WQBSTR_Free(b);
      return FAILED(hr) ? hr : E_INVALID_DATA;
    }
    *out = b;
    return S_OK;
  }

  // A key holding a copy of the MAC key's handle, and the seal told the
  // control file's digest and MAC algorithm.
  HRESULT PrepareContainerSeal(WQComPtr<iEncryptionKey>* key) {
    if (!ctl_) {
      return E_NOT_INITIALIZED;
    }
    if (GetControlKind() < 2) {
      return E_YFS_CTL_KIND;
    }
    if (!cfseal_) {
      return E_NOT_INITIALIZED;
    }
    uint64_t macKey = 0;
    HRESULT hr = GetMacKey(&macKey);
    WQComPtr<iEncryptedFile> file;
    if (SUCCEEDED(hr)) {
      hr = ControlFile(&file);
    }
    uint64_t copy = 0;
    if (SUCCEEDED(hr)) {
      hr = WQACC_CreateEncKey(key->Put());
    }
    if (SUCCEEDED(hr)) {
      hr = ca_->DuplicateCoreKey(macKey, &copy);
    }
    if (FAILED(hr)) {
      return hr;
    }
    (*key)->SetHandle(copy);
    if (FAILED(hr = cfseal_->SetDigestKind(file->GetDigestKind())) ||
        FAILED(hr = cfseal_->SetMacAlgorithm(file->GetMacAlgorithm()))) {
      (*key)->ReleaseHandle(ca_);
      return hr;
    }
    return S_OK;
  }

  wchar_t* path_ = nullptr;
  wchar_t* openText_ = nullptr;
  IStorage* root_ = nullptr;
  uint32_t readOnly_ = 0;
  uint32_t controlNew_ = 0;
  WQBstr pendingControl_ = nullptr;
  uint32_t catalogNew_ = 0;
  // The file holds a catalogue record (read when the catalogue is loaded);
  // pendingCatalog_ is a new one not yet written.
  bool catalogStored_ = false;
  uint32_t catalogWriteBack_ = 0;
  WQBstr pendingCatalog_ = nullptr;
  WQBstr pendingSeals_ = nullptr;
  WQComPtr<iYFSCat> cat_;
  WQComPtr<iYFSCtl> ctl_;
  WQComPtr<iYFSSeals> seals_;
  WQComPtr<iWQCFSTGSeal> cfseal_;
  WQCryptoProviderTable provider_{};
  IWQCA* ca_ = nullptr;
  WQComPtr<iEncryptionKey> key_;
  uint64_t macKey_ = 0;
  uint32_t sealBroken_ = 0;
  uint32_t watermarkVerified_ = 0;
  uint32_t formatKind_ = 0;
  uint32_t containerSealChecked_ = 0;
  uint32_t modified_ = 0;
  int lockFd_ = -1;
  // Free bytes the last CheckRoomFor found, less what was written since; 0
  // when the file system must be asked again (a failed write, a destroy that
  // may copy the file whole).
  uint64_t roomLeft_ = 0;
  // The catalogue's changes since it was last written whole (see
  // SaveEntryChanges): the digest of that catalogue and its size, the MAC
  // the next record chains to, the stream while this object appends to it.
  bool anchored_ = false;
  uint8_t anchor_[32] = {};
  std::vector<uint8_t> lastMac_;
  uint64_t catalogBytes_ = 0;
  WQComPtr<IStream> changes_;
  uint64_t changesEnd_ = 0;  // where a stream let go of ends; 0: not let go of
  uint64_t changesBytes_ = 0;
  bool changesOnFile_ = false;
};

// The container takes over the file's lock (-1: none), also when it fails.
HRESULT NewContainer(IStorage* root, uint32_t readOnly, const wchar_t* path, bool create, const wchar_t* openText,
                     int lockFd, iYFS** out) {
  WQComPtr<iYFS> yfs;
  HRESULT hr = CYfs::CreateInstance(IID_iYFS, yfs.PutVoid());
  if (FAILED(hr)) {
    yfslock::Release(lockFd);
    return hr;
  }
  auto* object = dynamic_cast<CYfs*>(yfs.Get());
  object->TakeLock(lockFd);
  hr = object->Initialize(root, readOnly, path, create, openText);
  if (FAILED(hr)) {
    return hr;
  }
  *out = yfs.Get();
  (*out)->AddRef();
  return S_OK;
}

}  // namespace

HRESULT WQYFS_OpenContainerOnStorage(IStorage* root, const wchar_t* path, uint32_t readOnly, const wchar_t* openText,
                                     iYFS** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  return NewContainer(root, readOnly, path, false, openText, -1, out);
}

HRESULT WQYFS_OpenContainer(const wchar_t* path, uint32_t readOnly, void*, const wchar_t* openText, iYFS** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  // The lock is taken on one open and the storage opens the path again: a
  // compaction of another writer may rename a new file over the path in
  // between. The storage is kept only when the path still names the locked
  // file after it opened; otherwise the file changed hands, and the lock is
  // taken again on the file the path names now.
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    int lock = -1;
    HRESULT hr = yfslock::Acquire(path, (readOnly & 1) == 0, &lock);
    if (FAILED(hr)) {
      return hr;
    }
    WQComPtr<IStorage> root;
    const int32_t keep = (readOnly & WQYFS_OPEN_UNLOCK_FOLLOWS) != 0 ? cfformat::kOpenKeepDirectory : 0;
    hr = WQSTG_OpenStorageFile(path, ((readOnly & 1) != 0 ? 0x83 : 0x82) | keep, IID_IStorage, root.Put());
    if (FAILED(hr)) {
      yfslock::Release(lock);
    }
    if (hr == STG_E_ACCESSDENIED) {
      return E_DENIED;
    }
    if (hr == STG_E_FILENOTFOUND) {
      return E_FILE_NOT_FOUND;
    }
    if (FAILED(hr)) {
      return hr;
    }
    if (yfslock::StillNamed(path, lock)) {
      return NewContainer(root.Get(), readOnly & 1, path, false, openText, lock, out);
    }
    root.Reset();
    yfslock::Release(lock);
    if (attempt == kAttempts) {
      return E_SHARING_VIOLATION;
    }
  }
}

HRESULT WQYFS_CreateContainer(const wchar_t* path, void*, iYFS** out) {
  if (out == nullptr || path == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  int lock = -1;
  {
    WQComPtr<IStorage> fresh;
    const bool taken = PathTaken(path);
    HRESULT hr = WQSTG_CreateStorageFile(path, 0x0E, IID_IStorage, fresh.Put());
    if (FAILED(hr)) {
      // A file made before the failure (a full disk) is ours and useless;
      // one that was there before is left alone.
      if (!taken && PathTaken(path)) {
        WQFILE_Delete(path);
      }
      return hr;
    }
    // Held before anyone else could open the new file as a container.
    if (FAILED(hr = yfslock::Acquire(path, true, &lock))) {
      return hr;
    }
    (void)fresh->SetClass(CLSID_WQNewContainer);
  }
  WQComPtr<IStorage> root;
  HRESULT hr = WQSTG_OpenStorageFile(path, 0x82, IID_IStorage, root.Put());
  if (SUCCEEDED(hr)) {
    hr = NewContainer(root.Get(), 0, path, true, nullptr, lock, out);
  } else {
    yfslock::Release(lock);
  }
  if (FAILED(hr)) {
    root.Reset();
    WQFILE_Delete(path);
  }
  return hr;
}

namespace {

HRESULT Rewrite(const wchar_t* given, iWQCFSTGSeal* seal, iEncryptionKey* key, IUnknown* cryptoAccess,
                WQCFSealProgress progress, void* context) {
  // The file a link names is the one rewritten: a copy moved over the link
  // would replace the link and leave that file as it was.
  wchar_t* path = nullptr;
  int lock = -1;
  HRESULT hr = yfslock::Acquire(given, true, &lock);
  if (SUCCEEDED(hr)) {
    hr = WQPATH_GetFullPath(given, &path);
  }
  if (FAILED(hr)) {
    yfslock::Release(lock);
    free(path);
    return hr;
  }
  // The copy is made and renamed as a compaction's is: under a name nobody
  // can take in advance, private from the start, with the file's owner and
  // mode set on its descriptor; never where another user could swap it.
  WQSTGReplacement* replacement = nullptr;
  {
    WQComPtr<IStorage> source;
    WQComPtr<IWQCFSEQUENTIALSTORAGE> sequential;
    WQCFStorageInfo info{};
    hr = WQSTG_OpenStorageFile(path, 0x82, IID_IStorage, source.Put());
    if (SUCCEEDED(hr)) {
      hr = source->QueryInterface(IWQCFSEQUENTIALSTORAGE::kIid, sequential.PutVoid());
    }
    if (SUCCEEDED(hr)) {
      hr = sequential->GetStorageInfo(&info);
    }
    // A copy without a fresh seal would carry a seal that no longer fits
    // it, and the container would never open again.
    if (SUCCEEDED(hr) && seal == nullptr) {
      WQComPtr<IStream> stale;
      if (SUCCEEDED(source->OpenStream(WQYFS_SEAL_STREAM, nullptr, kModeRead, 0, stale.Put()))) {
        hr = E_YFS_CTL_KIND;
      }
    }
    WQComPtr<IStorage> copy;
    if (SUCCEEDED(hr)) {
      hr = WQSTG_CreateReplacement(lock, path, WQSTG_SectorSizeToCreateFlag(info.sectorSize), copy.Put(),
                                   &replacement);
    }
    if (SUCCEEDED(hr)) {
      hr = source->CopyTo(0, nullptr, nullptr, copy.Get());
    }
    if (SUCCEEDED(hr)) {
      hr = copy->Commit(10);
    }
    if (SUCCEEDED(hr) && seal != nullptr) {
      hr = seal->WriteSeal(copy.Get(), cryptoAccess, key, progress, context);
      if (IsSealError(hr)) {
        hr = E_YFS_SEAL_MISMATCH;
      }
    }
  }
  if (SUCCEEDED(hr)) {
    hr = WQSTG_PutReplacementInPlace(replacement);
  }
  WQSTG_DropReplacement(replacement);  // a copy that did not take the name goes
  yfslock::Release(lock);
  free(path);
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace

HRESULT WQYFS_RewriteContainerFile(const wchar_t* path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  return Rewrite(path, nullptr, nullptr, nullptr, nullptr, nullptr);
}

HRESULT WQYFS_RewriteSealedContainerFile(const wchar_t* path, iWQCFSTGSeal* seal, iEncryptionKey* key,
                                         IUnknown* cryptoAccess, WQCFSealProgress progress, void* context) {
  if (path == nullptr || seal == nullptr || key == nullptr || cryptoAccess == nullptr) {
    return E_INVALIDARG;
  }
  return Rewrite(path, seal, key, cryptoAccess, progress, context);
}

HRESULT WQYFS_GetCryptoAccess(IUnknown** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  if (g_cryptoAccess == nullptr) {
    IWQCA* ca = nullptr;
    HRESULT hr = WQCA_CreateCryptoAccess(&ca);
    if (FAILED(hr)) {
      return hr;
    }
    WQComPtr<IWQCA2> ca2;
    hr = ca->QueryInterface(IWQCA2::kIid, ca2.PutVoid());
    if (SUCCEEDED(hr)) {
      hr = ca2->Initialize(WQCA_INIT_SOFTWARE);
    }
    if (FAILED(hr)) {
      ca->Release();
      return hr;
    }
    g_cryptoAccess = ca;
  }
  g_cryptoAccess->AddRef();
  *out = g_cryptoAccess;
  return S_OK;
}

HRESULT WQYFS_StartCryptoAccess() {
  IUnknown* ca = nullptr;
  HRESULT hr = WQYFS_GetCryptoAccess(&ca);
  if (ca != nullptr) {
    ca->Release();
  }
  return hr;
}

void WQYFS_StopCryptoAccess() {
  if (g_cryptoAccess != nullptr) {
    g_cryptoAccess->Uninitialize();
    g_cryptoAccess->Release();
    g_cryptoAccess = nullptr;
  }
}

void WQYFS_IgnoreSeals() { g_ignoreSeals = true; }
void WQYFS_HonourSeals() { g_ignoreSeals = false; }
