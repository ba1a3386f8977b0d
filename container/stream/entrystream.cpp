// The entry stream: an IStream over the optional compression stream, which
// sits on this object's cipher layer, which reads and writes the raw stream
// in 512-byte units. Two unit checksums run beside it: one over the plain
// bytes as the caller sees them, one over the stored bytes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "container/wqseal.h"
#include "container/wqyfsstream.h"
#include "container/wqzlib.h"
#include "cryptocore/hash.h"
#include "cryptocore/wqcc.h"
#include "foundation/rtc.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

namespace {

constexpr uint32_t kUnit = WQYFS_UNIT_SIZE;
// Bytes the cipher layer works on per provider call: whole units, so the
// provider runs many units in one pass.
constexpr uint32_t kPiece = 256 * 1024;
constexpr uint32_t kSmallPiece = 8 * kUnit;

enum class Mode { kIdle, kWriting, kChecking };

uint64_t RoundDown(uint64_t v) { return v / kUnit * kUnit; }
uint64_t RoundUp(uint64_t v) { return (v + kUnit - 1) / kUnit * kUnit; }

// XOR of hash(unit number, 8 bytes little-endian || id || unit bytes) over
// the units of the counted data.
class UnitChecksum {
 public:
  HRESULT Init(const WQCC_HashDesc* hash, const uint8_t id[16], uint32_t tag) {
    hash_ = hash;
    tag_ = tag;
    memcpy(id_, id, 16);
    size_ = hash->digestSize();
    if (size_ == 0 || size_ > WQCC_MAX_DIGEST_SIZE) {
      return E_UNEXPECTED;
    }
    memset(digest_, 0, sizeof digest_);
    return S_OK;
  }

  Mode mode() const { return mode_; }
  bool complete() const { return complete_; }
  bool pending() const { return fill_ != 0; }
  uint64_t counted() const { return counted_; }
  void SetExpected(uint64_t n) { expected_ = n; }
  const uint8_t* digest() const { return digest_; }
  uint32_t size() const { return size_; }

  void Start(Mode mode) {
    if (mode_ == Mode::kIdle || (complete_ && counted_ == 0)) {
      fill_ = 0;
      memset(digest_, 0, sizeof digest_);
      complete_ = false;
      mode_ = mode;
    }
  }

  HRESULT FeedChecking(uint64_t at, const uint8_t* data, uint32_t n) {
    if (complete_ || mode_ != Mode::kChecking) {
      return S_OK;
    }
    if (at > counted_) {
      return E_INTERNAL;
    }
    if (n == 0 && counted_ == 0 && expected_ != 0) {
      complete_ = true;  // an empty stored stream where data was expected
      return S_OK;
    }
    HRESULT hr = AddFrom(at, data, n);
    if (SUCCEEDED(hr) && expected_ != 0 && counted_ >= expected_) {
      hr = Finish();
    }
    return hr;
  }

  HRESULT FeedWriting(uint64_t at, const uint8_t* data, uint32_t n) {
    if (complete_) {
      return S_OK;
    }
    if (mode_ == Mode::kChecking || at > counted_) {
      return E_INTERNAL;
    }
    return AddFrom(at, data, n);
  }

  HRESULT Finish() {
    if (mode_ == Mode::kIdle) {
      return S_OK;
    }
    if (fill_ != 0) {
      HRESULT hr = HashUnits(partial_, (counted_ - fill_) / kUnit, 1, fill_);
      if (FAILED(hr)) {
        return hr;
      }
      fill_ = 0;
    }
    complete_ = true;
    return S_OK;
  }

 private:
  // The bytes of [at, at + n) from the counted end on.
  HRESULT AddFrom(uint64_t at, const uint8_t* data, uint32_t n) {
    if (at + n <= counted_) {
      return S_OK;
    }
    uint64_t skip = counted_ - at;
    data += skip;
    uint64_t left = n - skip;
    if (fill_ != 0) {
      uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(kUnit - fill_, left));
      memcpy(partial_ + fill_, data, take);
      fill_ += take;
      counted_ += take;
      data += take;
      left -= take;
      if (fill_ == kUnit) {
        HRESULT hr = HashUnits(partial_, counted_ / kUnit - 1, 1, kUnit);
        if (FAILED(hr)) {
          return hr;
        }
        fill_ = 0;
      }
    }
    uint64_t whole = left / kUnit;
    if (whole != 0) {
      HRESULT hr = HashUnits(data, counted_ / kUnit, whole, kUnit);
      if (FAILED(hr)) {
        return hr;
      }
      counted_ += whole * kUnit;
      data += whole * kUnit;
      left -= whole * kUnit;
    }
    if (left != 0) {
      memcpy(partial_, data, left);
      fill_ = static_cast<uint32_t>(left);
      counted_ += left;
    }
    return S_OK;
  }

  // count units from first, each `length` bytes long (only a single unit
  // may be short). The units go to the crypto core a batch at a time, so it
  // can hash several side by side.
  HRESULT HashUnits(const uint8_t* data, uint64_t first, uint64_t count, uint32_t length) {
    constexpr uint32_t kBatch = 32;
    constexpr uint32_t kHead = 24;  // unit number and entry id
    uint8_t heads[kBatch][kHead];
    const uint8_t* headPtr[kBatch];
    const uint8_t* bodyPtr[kBatch];
    uint8_t digests[kBatch * WQCC_MAX_DIGEST_SIZE];
    for (uint32_t i = 0; i < kBatch; ++i) {
      memcpy(heads[i] + 8, id_, 16);
      headPtr[i] = heads[i];
    }
    for (uint64_t done = 0; done < count;) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kBatch, count - done));
      for (uint32_t i = 0; i < n; ++i) {
        const uint64_t u = first + done + i;
        for (int b = 0; b < 8; ++b) {
          heads[i][b] = static_cast<uint8_t>(u >> (8 * b));
        }
        bodyPtr[i] = data + (done + i) * kUnit;
      }
      if (WQCC_DigestMessages(hash_, headPtr, kHead, bodyPtr, length, n, digests) != WQCC_OK) {
        return E_FAIL;
      }
      for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t k = 0; k < size_; ++k) {
          digest_[k] ^= digests[i * size_ + k];
        }
      }
      done += n;
    }
    return S_OK;
  }

  const WQCC_HashDesc* hash_ = nullptr;
  uint32_t tag_ = 0;
  uint8_t id_[16] = {};
  uint8_t partial_[kUnit] = {};
  uint32_t fill_ = 0;
  uint32_t size_ = 0;
  uint8_t digest_[WQCC_MAX_DIGEST_SIZE] = {};
  bool complete_ = false;
  Mode mode_ = Mode::kIdle;
  uint64_t counted_ = 0;
  uint64_t expected_ = 0;
};

class CYfsStream;

// The cipher layer is its own interface on the same object: its Read, Write
// and Seek share the IStream methods' signatures.
class CipherLayer : public virtual iWQStreamLight {
 public:
  explicit CipherLayer(CYfsStream* owner) : owner_(owner) {}
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT Read(void* buffer, uint32_t size, uint32_t* count) override;
  HRESULT Write(const void* buffer, uint32_t size, uint32_t* count) override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) override;

 private:
  CYfsStream* owner_;
};

class CYfsStream : public CWQInternalComRootTpl<CYfsStream>, public IStream, public iYFSStreamInfo {
 public:
  using Interfaces = WQInterfaces<CYfsStream, IStream, ISequentialStream, iYFSStreamInfo>;

  CYfsStream() : cipher_(this) {}

  ~CYfsStream() override {
    Close();
    WipePlain();
  }

  // A thread keeps the block of its last stream for its next one: an entry
  // a stream, and a fresh block each time is carved from the heap's end
  // once what it gave back is cut up by other blocks. The block is wiped as
  // the stream goes, kept or not: its unit buffers and the plain checksum's
  // partial unit held the entry's plain bytes.
  static void* operator new(size_t size, const std::nothrow_t&) noexcept {
    if (size == sizeof(CYfsStream) && !threadEnding_ && kept_.block != nullptr) {
      return std::exchange(kept_.block, nullptr);
    }
    return ::operator new(size, std::nothrow);
  }
  static void operator delete(void* block, size_t size) noexcept {
    WQCC_Wipe(block, size);
    if (size == sizeof(CYfsStream) && !threadEnding_ && kept_.block == nullptr) {
      kept_.block = block;
      return;
    }
    ::operator delete(block);
  }
  // A constructor that throws (none does) gives its block back.
  static void operator delete(void* block, const std::nothrow_t&) noexcept { ::operator delete(block); }

  HRESULT InternalQueryInterface(REFIID iid, void** out) override {
    if (out != nullptr && WQIID_Equal(iid, IID_iWQStreamLight)) {
      *out = static_cast<iWQStreamLight*>(&cipher_);
      return S_OK;
    }
    return CWQInternalComRootTpl<CYfsStream>::InternalQueryInterface(iid, out);
  }

  HRESULT Setup(uint32_t macVersion, iYFSEntryHost* host, IStream* raw, const uint8_t id[16], uint32_t kind) {
    macVersion_ = macVersion;
    host_ = host;
    host_->AddRef();
    raw_ = raw;
    raw_->AddRef();
    memcpy(id_, id, 16);
    kind_ = kind;
    uint32_t level = 0;
    HRESULT hr = host_->GetCompressionLevel(&level);
    if (FAILED(hr)) {
      return hr;
    }
    if (level != 0) {
      if (FAILED(hr = WQZLIB_CreateStream(&cipher_, 0, level, &layer_))) {
        return hr;
      }
      ownsLayer_ = true;
    } else {
      // Not counted: a reference to itself would keep an uncommitted stream
      // (and its container) alive for ever.
      layer_ = &cipher_;
      ownsLayer_ = false;
    }
    WQComPtr<iEncryptionKey> key;
    if (FAILED(hr = host_->GetContentKey(key.Put()))) {
      return hr;
    }
    const uint8_t* blob = reinterpret_cast<const uint8_t*>(key->GetIvPtr());
    uint32_t blobLength = key->GetIvPtr() != nullptr ? WQBSTR_ByteLen(key->GetIvPtr()) : 0;
    if (host_->GetControlKind() > 1) {
      iv_.resize(std::min<uint32_t>(blobLength, 16));
      for (size_t i = 0; i < iv_.size(); ++i) {
        iv_[i] = blob[i] ^ id_[i];
      }
    } else {
      iv_.assign(blob, blob + blobLength);
    }
    if (macVersion_ == 0) {
      return S_OK;
    }
    uint32_t coreId = kind == 2 ? 2 : kind == 3 ? 9 : kind == 4 ? 11 : 0;
    if (kind == 0) {
      return E_INTERNAL;
    }
    const WQCC_HashDesc* hash = coreId != 0 ? WQCC_GetHashDescriptor(coreId) : nullptr;
    if (hash == nullptr) {
      return E_WQ_CRYPTO_MECH_INVALID;
    }
    hash_ = hash;
    if (FAILED(hr = plain_.Init(hash, id_, 1)) || FAILED(hr = stored_.Init(hash, id_, 2))) {
      return hr;
    }
    WQComPtr<iYFSCat> cat;
    if (FAILED(hr = host_->GetCatalog(cat.Put()))) {
      return hr;
    }
    uint64_t size = 0;
    if (SUCCEEDED(WQYFS_GetEntrySize(cat.Get(), id_, &size))) {
      plain_.SetExpected(size);
    }
    if (macVersion_ == 2) {
      STATSTG st{};
      if (FAILED(hr = raw_->Stat(&st, STATFLAG_NONAME))) {
        return hr;
      }
      stored_.SetExpected(st.cbSize);
    }
    return S_OK;
  }

  // --- IStream -----------------------------------------------------------------

  HRESULT Read(void* buffer, uint32_t size, uint32_t* count) override {
    if (count != nullptr) {
      *count = 0;
    }
    if (layer_ == nullptr) {
      return E_UNEXPECTED;
    }
    if (macVersion_ == 1) {
      plain_.Start(Mode::kChecking);
    }
    uint32_t got = 0;
    HRESULT hr = layer_->Read(buffer, size, &got);
    if (hr == E_INVALID_DATA) {
      hr = E_YFS_SEAL_MISMATCH;  // compressed data that does not inflate
    }
    if (count != nullptr) {
      *count = got;
    }
    if (FAILED(hr)) {
      return hr;
    }
    if (macVersion_ == 1) {
      uint64_t before = plain_.counted();
      HRESULT f = plain_.FeedChecking(position_, static_cast<const uint8_t*>(buffer), got);
      if (FAILED(f)) {
        return f;
      }
      position_ += got;
      // Data that ends before the catalogue's size is data cut short: the
      // checksum of what is there is compared, and cannot match.
      if (got < size && !plain_.complete() && plain_.mode() == Mode::kChecking &&
          FAILED(f = plain_.Finish())) {
        return f;
      }
      if (plain_.counted() != before || plain_.complete()) {
        if (FAILED(f = Check())) {
          return f;
        }
      }
    } else {
      position_ += got;
    }
    return hr;
  }

  HRESULT Write(const void* buffer, uint32_t size, uint32_t* count) override {
    if (count != nullptr) {
      *count = 0;
    }
    if (layer_ == nullptr) {
      return E_UNEXPECTED;
    }
    if (hash_ != nullptr) {
      plain_.Start(Mode::kWriting);
    }
    uint32_t put = 0;
    HRESULT hr = layer_->Write(buffer, size, &put);
    if (hash_ != nullptr && put != 0) {
      HRESULT f = plain_.FeedWriting(position_, static_cast<const uint8_t*>(buffer), put);
      if (SUCCEEDED(hr) && FAILED(f)) {
        hr = f;
      }
    }
    position_ += put;
    if (count != nullptr) {
      *count = put;
    }
    return hr;
  }

  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override {
    if (layer_ == nullptr) {
      return E_UNEXPECTED;
    }
    if (origin == STREAM_SEEK_END) {
      return E_YFS_SEEK_FROM_END;
    }
    if (origin != STREAM_SEEK_SET && origin != STREAM_SEEK_CUR) {
      return E_INVALIDARG;
    }
    WQRTC_CHECK(offset == 0);
    int64_t target = origin == STREAM_SEEK_SET ? offset : static_cast<int64_t>(position_) + offset;
    if (target < 0) {
      return E_INVALIDARG;
    }
    if (hash_ != nullptr && target == 0 && (plain_.mode() == Mode::kWriting || macVersion_ == 1)) {
      HRESULT hr = plain_.Finish();
      if (FAILED(hr)) {
        return hr;
      }
    }
    // A rewind always reaches the layers, even from position 0: it is what
    // finishes a compressed stream and the stored-data checksum.
    if (static_cast<uint64_t>(target) != position_ || target == 0) {
      uint64_t at = 0;
      HRESULT hr = layer_->Seek(target, 0, &at);
      if (FAILED(hr)) {
        return hr;
      }
      position_ = at;
    }
    if (newPosition != nullptr) {
      *newPosition = position_;
    }
    return S_OK;
  }

  HRESULT SetSize(uint64_t) override { return E_NOTIMPL; }
  HRESULT CopyTo(IStream*, uint64_t, uint64_t*, uint64_t*) override { return E_NOTIMPL; }
  HRESULT Commit(uint32_t) override {
    if (layer_ == nullptr) {
      return E_UNEXPECTED;
    }
    Close();
    return S_OK;
  }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT LockRegion(uint64_t, uint64_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(uint64_t, uint64_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, uint32_t) override { return E_NOTIMPL; }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }

  // --- iYFSStreamInfo ----------------------------------------------------------

  HRESULT GetStreamInfo(WQBstr* plainDigest, WQBstr* storedDigest, uint32_t* checksumKind) override {
    if (checksumKind != nullptr) {
      *checksumKind = kind_;
    }
    if (hash_ == nullptr) {
      return E_NOTFOUND;
    }
    WQBstr a = nullptr;
    WQBstr b = nullptr;
    HRESULT hr = Digest(plain_, plainDigest != nullptr, &a);
    if (SUCCEEDED(hr)) {
      hr = Digest(stored_, storedDigest != nullptr, &b);
    }
    if (FAILED(hr)) {
      WQBSTR_Free(a);
      WQBSTR_Free(b);
      return hr;
    }
    if (plainDigest != nullptr) {
      *plainDigest = a;
    }
    if (storedDigest != nullptr) {
      *storedDigest = b;
    }
    return S_OK;
  }

  // --- the cipher layer --------------------------------------------------------

  HRESULT LayerRead(void* buffer, uint32_t size, uint32_t* count) {
    if (count != nullptr) {
      *count = 0;
    }
    if (raw_ == nullptr) {
      return E_UNEXPECTED;
    }
    if (macVersion_ == 2) {
      stored_.Start(Mode::kChecking);
    }
    uint32_t got = 0;
    HRESULT hr = DecryptAt(stored_pos_, static_cast<uint8_t*>(buffer), size, &got, macVersion_ == 2);
    if (FAILED(hr)) {
      return hr;
    }
    stored_pos_ += got;
    uint64_t at = 0;
    if (FAILED(hr = raw_->Seek(static_cast<int64_t>(stored_pos_), STREAM_SEEK_SET, &at))) {
      return hr;
    }
    if (count != nullptr) {
      *count = got;
    }
    if (hash_ != nullptr && macVersion_ == 2 && FAILED(hr = Check())) {
      return hr;
    }
    return got < size ? S_FALSE : S_OK;
  }

  HRESULT LayerWrite(const void* buffer, uint32_t size, uint32_t* count) {
    if (count != nullptr) {
      *count = 0;
    }
    if (raw_ == nullptr) {
      return E_UNEXPECTED;
    }
    if (macVersion_ == 2) {
      stored_.Start(Mode::kWriting);
    }
    uint64_t end = 0;
    HRESULT hr = raw_->Seek(0, STREAM_SEEK_END, &end);
    if (FAILED(hr)) {
      return hr;
    }
    // A gap before the position is filled with encrypted zero bytes.
    uint64_t from = std::min(end, stored_pos_);
    uint64_t to = stored_pos_ + size;
    const uint8_t* data = static_cast<const uint8_t*>(buffer);
    uint64_t a = RoundDown(from);
    uint64_t last = std::max(to, std::min(RoundUp(to), end));  // the rest of the last unit stays
    while (a < last) {
      uint64_t b = std::min(a + kPiece, last);
      uint32_t n = static_cast<uint32_t>(b - a);
      if (FAILED(hr = PieceRoom(n))) {
        return hr;
      }
      uint8_t* p = plainAt_;
      // Old bytes of a unit the new ones share: the head before `from` and
      // the tail after `to`.
      if (a < from && a < end) {
        uint32_t got = 0;
        if (FAILED(hr = DecryptAt(a, p, static_cast<uint32_t>(std::min(from, end) - a), &got, false))) {
          return hr;
        }
      }
      if (to < b && to < end) {
        uint64_t t = RoundDown(to);
        uint32_t got = 0;
        uint8_t tail[kUnit];
        if (FAILED(hr = DecryptAt(t, tail, static_cast<uint32_t>(std::min<uint64_t>(t + kUnit, end) - t), &got,
                                  false))) {
          return hr;
        }
        memcpy(p + (to - a), tail + (to - t), static_cast<size_t>(std::min<uint64_t>(b, t + got) - to));
      }
      // Zeros of the gap, then the caller's bytes.
      uint64_t zeroFrom = std::max(a, from);
      uint64_t zeroTo = std::min(b, stored_pos_);
      if (zeroFrom < zeroTo) {
        memset(p + (zeroFrom - a), 0, static_cast<size_t>(zeroTo - zeroFrom));
      }
      uint64_t dataFrom = std::max(a, stored_pos_);
      uint64_t dataTo = std::min(b, to);
      if (dataFrom < dataTo) {
        memcpy(p + (dataFrom - a), data + (dataFrom - stored_pos_), static_cast<size_t>(dataTo - dataFrom));
      }
      if (FAILED(hr = host_->EncryptEntryBlock(a / kUnit, kUnit, iv_.data(), static_cast<uint32_t>(iv_.size()), p,
                                               n, storedAt_, n))) {
        return hr;
      }
      uint64_t at = 0;
      uint32_t put = 0;
      if (FAILED(hr = raw_->Seek(static_cast<int64_t>(a), STREAM_SEEK_SET, &at)) ||
          FAILED(hr = raw_->Write(storedAt_, n, &put))) {
        return hr;
      }
      if (put != n) {
        return E_WRITE_FAULT;
      }
      if (macVersion_ == 2 && FAILED(hr = stored_.FeedWriting(a, storedAt_, n))) {
        return hr;
      }
      a = b;
    }
    stored_pos_ = to;
    uint64_t at = 0;
    if (FAILED(hr = raw_->Seek(static_cast<int64_t>(stored_pos_), STREAM_SEEK_SET, &at))) {
      return hr;
    }
    if (count != nullptr) {
      *count = size;
    }
    return S_OK;
  }

  HRESULT LayerSeek(int64_t offset, uint32_t origin, uint64_t* position) {
    if (raw_ == nullptr) {
      return E_UNEXPECTED;
    }
    uint64_t at = 0;
    HRESULT hr = raw_->Seek(offset, origin, &at);
    if (FAILED(hr)) {
      return hr;
    }
    if (macVersion_ == 2 && at == 0 && origin == STREAM_SEEK_SET && FAILED(hr = stored_.Finish())) {
      return hr;
    }
    stored_pos_ = at;
    if (position != nullptr) {
      *position = at;
    }
    return S_OK;
  }

  uint32_t OuterAddRef() { return AddRef(); }
  uint32_t OuterRelease() { return Release(); }
  HRESULT OuterQueryInterface(REFIID iid, void** out) { return QueryInterface(iid, out); }

 private:
  // Makes the two piece buffers hold n bytes (n <= kPiece). A small entry's
  // stream takes small ones: two whole pieces for each would come from
  // memory the allocator gives back to the kernel at every entry's end, and
  // fault in again at the next.
  HRESULT PieceRoom(uint32_t n) {
    if (n <= pieceSize_) {
      return S_OK;
    }
    const uint32_t size = n <= kSmallPiece ? kSmallPiece : kPiece;
    WipePlain();
    plainBuf_.reset(new (std::nothrow) uint8_t[size]);
    storedBuf_.reset(new (std::nothrow) uint8_t[size]);
    if (!plainBuf_ || !storedBuf_) {
      plainBuf_.reset();
      storedBuf_.reset();
      plainAt_ = unitPlain_;
      storedAt_ = unitStored_;
      pieceSize_ = kUnit;
      return E_OUTOFMEMORY;
    }
    plainAt_ = plainBuf_.get();
    storedAt_ = storedBuf_.get();
    pieceSize_ = size;
    return S_OK;
  }

  // The entry's plain bytes go from the piece buffer before it is freed.
  void WipePlain() {
    if (plainBuf_) {
      WQCC_Wipe(plainBuf_.get(), pieceSize_);
    }
  }

  // Decrypts the stored bytes of [p, p + n) into out (fewer at the end of
  // the stream); with feed, what is read goes to the stored checksum.
  HRESULT DecryptAt(uint64_t p, uint8_t* out, uint32_t n, uint32_t* delivered, bool feed) {
    *delivered = 0;
    uint64_t b = RoundDown(p);
    uint64_t want = std::max(RoundUp(p + n), b + kUnit);
    uint64_t at = 0;
    HRESULT hr = raw_->Seek(static_cast<int64_t>(b), STREAM_SEEK_SET, &at);
    if (FAILED(hr)) {
      return hr;
    }
    while (b < want) {
      uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(kPiece, want - b));
      uint32_t got = 0;
      if (FAILED(hr = PieceRoom(piece)) || FAILED(hr = raw_->Read(storedAt_, piece, &got))) {
        return hr;
      }
      if (feed && FAILED(hr = stored_.FeedChecking(b, storedAt_, got))) {
        return hr;
      }
      // A piece wholly inside the caller's range is decrypted straight into
      // it; one that reaches outside goes through the piece buffer.
      const bool inside = b >= p && b + got <= p + n;
      uint8_t* plain = inside ? out + (b - p) : plainAt_;
      if (got != 0 &&
          FAILED(hr = host_->DecryptEntryBlock(b / kUnit, kUnit, iv_.data(), static_cast<uint32_t>(iv_.size()),
                                               storedAt_, got, plain, got))) {
        return hr;
      }
      uint64_t from = std::max(b, p);
      uint64_t to = std::min(b + got, p + n);
      if (from < to) {
        if (!inside) {
          memcpy(out + (from - p), plainAt_ + (from - b), static_cast<size_t>(to - from));
        }
        *delivered += static_cast<uint32_t>(to - from);
      }
      b += got;
      if (got < piece) {
        break;
      }
    }
    return S_OK;
  }

  HRESULT Digest(const UnitChecksum& c, bool wanted, WQBstr* out) {
    if (!wanted || !c.complete()) {
      return S_OK;
    }
    if (c.pending()) {
      return E_INTERNAL;
    }
    *out = WQBSTR_AllocBytes(c.digest(), c.size());
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
  }

  // The checksum the entry-MAC version names, once complete, against the
  // catalogue's MAC.
  HRESULT Check() {
    if (hash_ == nullptr || checked_) {
      return S_OK;
    }
    UnitChecksum& c = macVersion_ == 1 ? plain_ : stored_;
    if (!c.complete() || c.mode() != Mode::kChecking) {
      return S_OK;
    }
    checked_ = true;
    return host_->VerifyEntryMac(id_, kind_, c.digest(), c.size());
  }

  void Close() {
    if (layer_ != nullptr) {
      iWQStreamLight* layer = layer_;
      layer_ = nullptr;
      if (ownsLayer_) {
        layer->Release();  // a compression stream finishes into the cipher layer first
      }
    }
    if (raw_ != nullptr) {
      raw_->Release();
      raw_ = nullptr;
    }
    stored_pos_ = 0;
    if (host_ != nullptr) {
      host_->Release();
      host_ = nullptr;
    }
    if (hash_ != nullptr) {
      plain_.Finish();
    }
  }

  CipherLayer cipher_;
  uint32_t macVersion_ = 0;
  iYFSEntryHost* host_ = nullptr;
  iWQStreamLight* layer_ = nullptr;
  bool ownsLayer_ = false;
  IStream* raw_ = nullptr;
  uint64_t stored_pos_ = 0;
  std::vector<uint8_t> iv_;
  uint8_t id_[16] = {};
  uint32_t kind_ = 0;
  const WQCC_HashDesc* hash_ = nullptr;
  uint64_t position_ = 0;
  UnitChecksum plain_;
  UnitChecksum stored_;
  bool checked_ = false;
  std::unique_ptr<uint8_t[]> plainBuf_;
  std::unique_ptr<uint8_t[]> storedBuf_;
  // A write or read of one unit, all that a small entry has, is served from
  // the object itself: no allocation an entry.
  uint8_t unitPlain_[kUnit];
  uint8_t unitStored_[kUnit];
  uint8_t* plainAt_ = unitPlain_;
  uint8_t* storedAt_ = unitStored_;
  uint32_t pieceSize_ = kUnit;

  struct KeptBlock {
    void* block = nullptr;
    ~KeptBlock() {
      ::operator delete(block);
      threadEnding_ = true;
    }
  };
  static thread_local KeptBlock kept_;
  // Set as kept_ goes: a stream released later in the thread frees its block.
  static thread_local bool threadEnding_;
};

thread_local CYfsStream::KeptBlock CYfsStream::kept_;
thread_local bool CYfsStream::threadEnding_ = false;

HRESULT CipherLayer::QueryInterface(REFIID iid, void** out) { return owner_->OuterQueryInterface(iid, out); }
uint32_t CipherLayer::AddRef() { return owner_->OuterAddRef(); }
uint32_t CipherLayer::Release() { return owner_->OuterRelease(); }
HRESULT CipherLayer::Read(void* buffer, uint32_t size, uint32_t* count) { return owner_->LayerRead(buffer, size, count); }
HRESULT CipherLayer::Write(const void* buffer, uint32_t size, uint32_t* count) {
  return owner_->LayerWrite(buffer, size, count);
}
HRESULT CipherLayer::Seek(int64_t offset, uint32_t origin, uint64_t* position) {
  return owner_->LayerSeek(offset, origin, position);
}

}  // namespace

HRESULT WQYFS_CreateEntryStream(uint32_t entryMacVersion, iYFSEntryHost* host, IStream* raw, const uint8_t id[16],
                                uint32_t checksumKind, IStream** out) {
  if (out == nullptr || host == nullptr || raw == nullptr || id == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  return CYfsStream::CreateInstanceFilled(IID_IStream, reinterpret_cast<void**>(out), [&](CYfsStream* s) {
    return s->Setup(entryMacVersion, host, raw, id, checksumKind);
  });
}
