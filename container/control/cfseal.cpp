// The compound-file seal: placing its stream, digesting the file block by
// block with the seal area masked, and writing and checking the record.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "container/wqcfseal.h"
#include "container/wqseal.h"
#include "cryptocore/wqcc.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "foundation/wqtlv.h"
#include "policy/policies.h"

namespace {

// Tags 0x8010 to 0x8013 sit in the outer record and 0x8020 to 0x8023 in the settings record nested
// under kTagSettings. Encode and Decode must use the same tags, because files already sealed carry
// them.
constexpr uint16_t kTagVersion = 0x8010;
constexpr uint16_t kTagTime = 0x8011;
constexpr uint16_t kTagSettings = 0x8012;
constexpr uint16_t kTagBinary = 0x8013;
constexpr uint16_t kTagDigestKind = 0x8020;
constexpr uint16_t kTagOne = 0x8021;
constexpr uint16_t kTagBlockSize = 0x8022;
constexpr uint16_t kTagTwo = 0x8023;

// An all-zero row ends each schema. The rows of this record are all required, since Encode writes
// the four of them on every call.
constexpr WQTlvSchemaRow kRecord[] = {
    {kTagVersion, 0, WQTLV_TYPE_UINT32, 1, 1},  {kTagTime, 0, WQTLV_TYPE_BLOB, 1, 1},
    {kTagSettings, 0, WQTLV_TYPE_RECORD, 1, 1}, {kTagBinary, 0, WQTLV_TYPE_RECORD, 1, 1},
    {0, 0, 0, 0, 0},
};
// The digest kind is the one row that starts its last pair with 0 instead of 1: Encode leaves it
// out when mode_ is 0, so a reader has to accept settings without it.
constexpr WQTlvSchemaRow kSettings[] = {
    {kTagDigestKind, 0, WQTLV_TYPE_UINT32, 0, 1}, {kTagOne, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagBlockSize, 0, WQTLV_TYPE_UINT32, 1, 1},  {kTagTwo, 0, WQTLV_TYPE_UINT32, 1, 1},
    {0, 0, 0, 0, 0},
};

// Temporary names that Place tries in turn. A stream gets its real name only after its data is
// found to lie in one range.
constexpr const wchar_t* kSlots[] = {L"KORVO_CFSTG_1", L"KORVO_CFSTG_2", L"KORVO_CFSTG_3"};
// Upper limit for one read in Digests, so that a large block size taken from a file does not
// decide how much memory the buffer needs.
constexpr uint32_t kMaxPiece = 1u << 20;
// Besides being what OpenStream gives for an absent stream, Write assigns this value itself to
// steer into its creation branch.
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80030002u);

struct TlvDeleter {
  void operator()(WQTlvContext* t) const { WQTLV_Destroy(t); }
};
using Tlv = std::unique_ptr<WQTlvContext, TlvDeleter>;

// The context is handed to out even when creation fails, so whatever was made is destroyed
// together with the holder.
HRESULT NewTlv(uint32_t mode, const WQTlvSchemaRow* schema, Tlv* out) {
  WQTlvContext* t = nullptr;
  HRESULT hr = WQTLV_Create(mode, schema, nullptr, nullptr, &t);
  out->reset(t);
  return hr;
}

// Maps digest kind 3 to hash id 9 and kind 4 to hash id 11. The result 0 means an unsupported
// kind, and Digests and Decode test for it before they use the id.
uint32_t CoreHash(uint32_t digestKind) { return digestKind == 3 ? 9 : digestKind == 4 ? 11 : 0; }

// Seals a compound file with a record kept in a stream of that same file. Init comes first; then
// Write or Verify finds the stream, digests the file block by block with the record's bytes
// masked, and passes the digest list to seal_. Between calls the object keeps the stream's size,
// the masked length and the settings, and placed_ tells whether those sizes can be relied on. The
// mode fixed by Init decides which pair of public methods is accepted and whether the digest kind
// is stored.
class CWQCFSTGSeal : public CWQInternalComRootTpl<CWQCFSTGSeal>, public virtual iWQCFSTGSeal {
 public:
  using Interfaces = WQInterfaces<CWQCFSTGSeal, iWQCFSTGSeal>;

  // The policy chooses digest kind 3 or 4 and any other value is refused. The seal is assigned to
  // seal_ last, so after a failed first Init it stays null and Write and Verify answer
  // E_INVALIDARG.
  HRESULT Init(uint32_t mode, const wchar_t* streamName) override {
    if (streamName == nullptr) {
      return E_INVALIDARG;
    }
    WQComPtr<iWQBinarySeal> seal;
    HRESULT hr = WQYFS_CreateBinarySeal(seal.Put());
    if (FAILED(hr)) {
      return hr;
    }
    seal->SetKind(mode);
    int32_t kind = WQPOL_GetInt(kWQPolicyHashAlgorithmIndex);
    if (kind != 3 && kind != 4) {
      return E_WQ_CRYPTO_MECH_INVALID;
    }
    // The MAC algorithm is paired with the digest kind: 52 goes with kind 3 and 53 with kind 4.
    if (FAILED(hr = seal->SetMacAlgorithm(kind == 3 ? 52 : 53))) {
      return hr;
    }
    digestKind_ = static_cast<uint32_t>(kind);
    try {
      name_ = streamName;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    mode_ = mode;
    seal_ = seal;
    return S_OK;
  }

  HRESULT WriteSealKeyed(IStorage* root, IUnknown* ca, iEncryptionKey* key, WQCFSealProgress progress,
                         void* data) override {
    // The keyed methods need a nonzero mode and the plain ones need mode 0, so a seal made for one
    // way cannot be written or checked through the other.
    return mode_ == 0 ? E_INVALIDARG : Positive(Write(root, ca, key, progress, data));
  }
  HRESULT WriteSeal(IStorage* root, IUnknown* ca, iEncryptionKey* key, WQCFSealProgress progress,
                    void* data) override {
    return mode_ != 0 ? E_INVALIDARG : Positive(Write(root, ca, key, progress, data));
  }
  HRESULT VerifySealKeyed(IStorage* root, IUnknown* ca, iEncryptionKey* key, WQCFSealProgress progress,
                          void* data) override {
    return mode_ == 0 ? E_INVALIDARG : Positive(Verify(root, ca, key, progress, data));
  }
  HRESULT VerifySeal(IStorage* root, IUnknown* ca, iEncryptionKey* key, WQCFSealProgress progress,
                     void* data) override {
    return mode_ != 0 ? E_INVALIDARG : Positive(Verify(root, ca, key, progress, data));
  }

  HRESULT GetInfo(WQCFSealInfo* info) override {
    if (info == nullptr) {
      return E_INVALIDARG;
    }
    info->digestKind = digestKind_;
    // Before Init there is no seal object, and the state is then reported as 0.
    info->state = seal_ ? seal_->GetState() : 0;
    info->sealTime = sealTime_;
    return S_OK;
  }

  // A different algorithm can change the record's length. Once the stream is placed, the area is
  // measured again, because Digests masks areaLength_ bytes and PutRecord refuses a record that
  // does not fit them.
  HRESULT SetMacAlgorithm(uint32_t id) override {
    if (!seal_) {
      return E_UNEXPECTED;
    }
    uint32_t now = 0;
    seal_->GetMacAlgorithm(&now);
    if (now == id) {
      return S_OK;
    }
    HRESULT hr = seal_->SetMacAlgorithm(id);
    if (SUCCEEDED(hr) && placed_) {
      hr = Measure();
    }
    return hr;
  }

  // Accepts the same two kinds as Init. The area is measured again after a change because the kind
  // is part of the record when mode_ is nonzero.
  HRESULT SetDigestKind(uint32_t kind) override {
    if (kind == digestKind_) {
      return S_OK;
    }
    if (kind != 3 && kind != 4) {
      return E_WQ_CRYPTO_MECH_INVALID;
    }
    digestKind_ = kind;
    return placed_ ? Measure() : S_OK;
  }

 private:
  // Folds other success codes such as S_FALSE into S_OK, so callers of the public methods see
  // either S_OK or a failure.
  static HRESULT Positive(HRESULT hr) { return SUCCEEDED(hr) ? S_OK : hr; }

  // The seal area's length: the header and the record as the next write
  // makes it (the seal value at its final size).
  HRESULT Measure() {
    std::vector<uint8_t> record;
    HRESULT hr = Encode(true, &record);
    if (SUCCEEDED(hr)) {
      // The 8 bytes are the header that PutRecord writes before the record: a 4-byte version and a
      // 4-byte length.
      areaLength_ = 8 + static_cast<uint32_t>(record.size());
    }
    return hr;
  }

  // Builds the TLV record from the current settings, time and seal. With zeroValue it resets a
  // clone rather than seal_, so Measure can run without disturbing the live seal.
  HRESULT Encode(bool zeroValue, std::vector<uint8_t>* out) {
    WQComPtr<iWQBinarySeal> seal = seal_;
    HRESULT hr = S_OK;
    if (zeroValue) {
      if (FAILED(hr = seal_->Clone(seal.Put())) || FAILED(hr = seal->Reset())) {
        return hr;
      }
    }
    WQComPtr<iCtlEncoderDecoder> codec;
    if (FAILED(hr = seal.As(&codec))) {
      return hr;
    }
    // This buffer is released with free further down. From here on each step is chained through hr
    // instead of returning early, so the release is reached on failures too.
    uint8_t* binary = nullptr;
    uint32_t binaryLength = 0;
    if (FAILED(hr = codec->Encode(&binary, &binaryLength))) {
      return hr;
    }
    Tlv record, settings;
    hr = NewTlv(WQTLV_MODE_WRITER, kRecord, &record);
    if (SUCCEEDED(hr)) hr = NewTlv(WQTLV_MODE_WRITER, kSettings, &settings);
    // In mode 0 the kind is not stored, and Decode then goes on with the digestKind_ the object
    // already has.
    if (SUCCEEDED(hr) && mode_ != 0) hr = WQTLV_PutUInt32(settings.get(), kTagDigestKind, digestKind_);
    if (SUCCEEDED(hr)) hr = WQTLV_PutUInt32(settings.get(), kTagOne, 1);
    if (SUCCEEDED(hr)) hr = WQTLV_PutUInt32(settings.get(), kTagBlockSize, blockSize_);
    if (SUCCEEDED(hr)) hr = WQTLV_PutUInt32(settings.get(), kTagTwo, 2);
    const uint8_t* s = nullptr;
    uint32_t sn = 0;
    if (SUCCEEDED(hr)) hr = WQTLV_Finish(settings.get(), &s, &sn);
    uint8_t time[8];
    // The time is stored lowest byte first: 0x0102 becomes 02 01 followed by six zero bytes. Write
    // and Verify append the same form to the digest list.
    for (int i = 0; i < 8; ++i) {
      time[i] = static_cast<uint8_t>(sealTime_ >> (8 * i));
    }
    if (SUCCEEDED(hr)) hr = WQTLV_PutUInt32(record.get(), kTagVersion, 1);
    if (SUCCEEDED(hr)) hr = WQTLV_PutBlob(record.get(), kTagTime, time, 8);
    if (SUCCEEDED(hr)) hr = WQTLV_PutRecord(record.get(), kTagSettings, s, sn);
    if (SUCCEEDED(hr)) hr = WQTLV_PutRecord(record.get(), kTagBinary, binary, binaryLength);
    free(binary);
    const uint8_t* all = nullptr;
    uint32_t length = 0;
    if (SUCCEEDED(hr)) hr = WQTLV_Finish(record.get(), &all, &length);
    // The bytes are copied out here because the writer context is destroyed when the method
    // returns.
    if (SUCCEEDED(hr)) out->assign(all, all + length);
    return hr;
  }

  // Reads what Encode wrote. The values go into locals first, and digestKind_, blockSize_ and
  // sealTime_ change only after every check has passed.
  HRESULT Decode(const uint8_t* bytes, uint32_t length) {
    Tlv record, settings;
    HRESULT hr = NewTlv(WQTLV_MODE_READER, kRecord, &record);
    if (SUCCEEDED(hr)) hr = NewTlv(WQTLV_MODE_READER, kSettings, &settings);
    if (SUCCEEDED(hr)) hr = WQTLV_Load(record.get(), bytes, length);
    uint32_t version = 0;
    if (SUCCEEDED(hr)) hr = WQTLV_GetUInt32(record.get(), kTagVersion, 1, &version);
    if (FAILED(hr)) {
      return hr;
    }
    if (version > 1) {
      return E_VERSION;
    }
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    if (FAILED(hr = WQTLV_GetBlob(record.get(), kTagTime, 1, &p, &n))) {
      return hr;
    }
    if (n != 8) {
      return E_INVALID_DATA;
    }
    uint64_t time = 0;
    // Runs from the last byte to the first to undo the low-byte-first order: 02 01 and six zeros
    // give 0x0102 again.
    for (int i = 7; i >= 0; --i) {
      time = time << 8 | p[i];
    }
    if (FAILED(hr = WQTLV_GetRecord(record.get(), kTagSettings, 1, &p, &n)) ||
        FAILED(hr = WQTLV_Load(settings.get(), p, n))) {
      return hr;
    }
    // Starts from the object's own kind, which is the value kept in mode 0, where the record does
    // not supply one.
    uint32_t kind = digestKind_;
    uint32_t one = 0, two = 0, block = 0;
    if (mode_ != 0 && FAILED(hr = WQTLV_GetUInt32(settings.get(), kTagDigestKind, 1, &kind))) {
      return hr;
    }
    if (FAILED(hr = WQTLV_GetUInt32(settings.get(), kTagOne, 1, &one)) ||
        FAILED(hr = WQTLV_GetUInt32(settings.get(), kTagTwo, 1, &two)) ||
        FAILED(hr = WQTLV_GetUInt32(settings.get(), kTagBlockSize, 1, &block))) {
      return hr;
    }
    // A block size of 0 could cut no file into blocks.
    if (one != 1 || two != 2 || block == 0) {
      return E_VERSION;
    }
    if (FAILED(hr = WQTLV_GetRecord(record.get(), kTagBinary, 1, &p, &n))) {
      return hr;
    }
    WQComPtr<iCtlEncoderDecoder> codec;
    if (FAILED(hr = seal_.As(&codec)) || FAILED(hr = codec->Decode(p, n))) {
      return hr;
    }
    if (mode_ != 0 && CoreHash(kind) == 0) {
      return E_WQ_CRYPTO_MECH_INVALID;
    }
    digestKind_ = kind;
    blockSize_ = block;
    sealTime_ = time;
    return S_OK;
  }

  // Reads the header and the record from the start of the stream, lets Decode take over the
  // settings, and then records the sizes that Locate and Digests depend on.
  HRESULT Load(IStream* stream, const WQCFStorageInfo& info) {
    uint8_t head[8];
    uint32_t got = 0;
    uint64_t at = 0;
    HRESULT hr = stream->Seek(0, STREAM_SEEK_SET, &at);
    if (SUCCEEDED(hr)) hr = stream->Read(head, 8, &got);
    if (FAILED(hr)) {
      return hr;
    }
    if (got != 8) {
      return E_READ_FAULT;
    }
    // Both header numbers are stored lowest byte first. The bytes 01 00 00 00 20 01 00 00 mean
    // version 1 and a record of 288 bytes.
    uint32_t version = static_cast<uint32_t>(head[0]) | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
    uint32_t length = static_cast<uint32_t>(head[4]) | head[5] << 8 | head[6] << 16 | static_cast<uint32_t>(head[7]) << 24;
    // Create fills a new stream with zeros, so a zero header marks a stream whose seal was never
    // written. Write takes this result as a cue to make a first seal, while Verify returns it to
    // the caller.
    if (version == 0 || length == 0) {
      return E_SEAL_NOTHING_TO_VERIFY;
    }
    if (version != 1) {
      return E_VERSION;
    }
    STATSTG st{};
    if (FAILED(hr = stream->Stat(&st, STATFLAG_NONAME))) {
      return hr;
    }
    // Checked before the buffer is allocated, so a wrong length in the header cannot ask for more
    // memory than the stream is long.
    if (length > st.cbSize) {
      return E_READ_FAULT;
    }
    std::vector<uint8_t> record(length);
    if (FAILED(hr = stream->Read(record.data(), length, &got))) {
      return hr;
    }
    if (got != length) {
      return E_READ_FAULT;
    }
    if (FAILED(hr = Decode(record.data(), length))) {
      return hr;
    }
    // The same minimum that Create applies. With 512-byte sectors and a cutoff of 4096 it is 4608
    // bytes, which keeps the stream out of the mini stream, where compound files put streams
    // shorter than the cutoff.
    if (st.cbSize < uint64_t{info.sectorSize} + info.miniStreamCutoff) {
      return E_INVALID_DATA;
    }
    placed_ = true;
    streamSize_ = st.cbSize;
    // Taken from the stored length and not from Measure, so that verification masks the extent the
    // header on disk declares.
    areaLength_ = 8 + length;
    return S_OK;
  }

  // A new stream of size bytes in one contiguous range, under one of the slot
  // names first and renamed once it is.
  HRESULT Place(IStorage* root, uint64_t size) {
    // Slots to be removed at the end. They stay in the file while the loop runs, so the space of a
    // fragmented attempt remains occupied and the next slot has to be laid out elsewhere.
    std::vector<const wchar_t*> tried;
    const wchar_t* taken = nullptr;
    HRESULT hr = S_OK;
    for (const wchar_t* slot : kSlots) {
      IStream* s = nullptr;
      hr = root->CreateStream(slot, 0x12, 0, 0, &s);
      if (hr == STG_E_FILEALREADYEXISTS) {
        continue;  // not ours: left alone
      }
      tried.push_back(slot);
      if (FAILED(hr)) {
        continue;
      }
      uint64_t offset = 0, length = 0;
      WQComPtr<IWQCFSTREAMMAPPING> map;
      hr = s->SetSize(size);
      if (SUCCEEDED(hr)) hr = s->QueryInterface(IWQCFSTREAMMAPPING::kIid, map.PutVoid());
      if (SUCCEEDED(hr)) hr = map->GetContiguousRange(0, &offset, &length);
      s->Commit(0);
      s->Release();
      // The range is asked for from stream offset 0, so a length of at least size means that the
      // whole stream lies in one piece.
      if (SUCCEEDED(hr) && length >= size) {
        taken = slot;
        break;
      }
    }
    // If the rename fails, the loop below removes the chosen slot as well, and no temporary name
    // is left behind.
    hr = taken == nullptr ? E_SEAL_NOT_CONTIGUOUS : root->RenameElement(taken, name_.c_str());
    for (const wchar_t* slot : tried) {
      if (slot != taken || FAILED(hr)) {
        root->DestroyElement(slot);
      }
    }
    root->Commit(0);
    return hr;
  }

  // Measure has to run before Place, because the area's length helps to decide the stream's size.
  // With 512-byte sectors, a cutoff of 4096 and an area of 700 bytes, the size is 4608; only an
  // area above that would enlarge it.
  HRESULT Create(IStorage* root, const WQCFStorageInfo& info) {
    HRESULT hr = Measure();
    if (FAILED(hr)) {
      return hr;
    }
    uint64_t size = std::max<uint64_t>(uint64_t{info.sectorSize} + info.miniStreamCutoff, areaLength_);
    if (FAILED(hr = Place(root, size))) {
      return hr;
    }
    IStream* s = nullptr;
    if (SUCCEEDED(hr = root->OpenStream(name_.c_str(), nullptr, 0x12, 0, &s))) {
      // The zeros matter: if the process stops before PutRecord, Load finds version 0 and length 0
      // and knows that this stream holds no seal yet.
      std::vector<uint8_t> zeros(size);
      uint32_t put = 0;
      hr = s->Write(zeros.data(), static_cast<uint32_t>(size), &put);
      if (SUCCEEDED(hr) && put != size) {
        hr = E_WRITE_FAULT;
      }
      s->Release();
    }
    if (FAILED(hr)) {
      // By now the stream has its final name, so it is removed under that name and not under a
      // slot name.
      root->DestroyElement(name_.c_str());
      root->Commit(0);
      return hr;
    }
    placed_ = true;
    streamSize_ = size;
    return S_OK;
  }

  // Digests of every block of the file with the seal area read as 0xA5,
  // then 8 bytes for the seal time.
  HRESULT Digests(IWQCFSEQUENTIALSTORAGE* seq, uint64_t fileSize, uint64_t areaAt, WQCFSealProgress progress,
                  void* data, std::vector<uint8_t>* list) {
    const WQCC_HashDesc* hash = CoreHash(digestKind_) != 0 ? WQCC_GetHashDescriptor(CoreHash(digestKind_)) : nullptr;
    if (hash == nullptr) {
      return E_WQ_CRYPTO_MECH_INVALID;
    }
    uint32_t d = hash->digestSize();
    if (d == 0) {
      return E_UNEXPECTED;
    }
    // Rounds up so that a short last block counts too. A file of 10000 bytes with blocks of 4096
    // gives 3 blocks, and with 32-byte digests the list takes 3 * 32 + 8 = 104 bytes.
    uint64_t blocks = (fileSize + blockSize_ - 1) / blockSize_;
    uint64_t listSize = blocks * d + 8;
    // The callers pass the list's length on as a 32-bit number, so a longer list is refused here
    // before it could be cut short.
    if (blocks > UINT32_MAX || listSize > UINT32_MAX) {
      return E_TOO_SMALL;
    }
    // With blocks of 4096 and an area of 700 bytes, an area at 5120 fits, since 1024 + 700 is
    // 1724. At 8000 it would need 3904 + 700 = 4604 and is refused.
    if (areaAt % blockSize_ + areaLength_ > blockSize_) {
      return E_VERSION;  // the seal area crosses a block boundary
    }
    list->assign(listSize, 0);
    // An empty file makes piece 0. The buffer still gets one byte, and the loop runs over no
    // blocks.
    uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>({blockSize_, kMaxPiece, fileSize}));
    std::vector<uint8_t> buf(std::max<uint32_t>(piece, 1));
    for (uint64_t b = 0; b < blocks; ++b) {
      uint64_t start = b * blockSize_;
      uint64_t end = std::min(fileSize, start + blockSize_);
      if (progress != nullptr) {
        // Called before each block with the offset reached. A failing result ends the work and is
        // returned as it is, which is how E_CANCEL gets to Write.
        HRESULT r = progress(data, start, fileSize, blockSize_);
        if (FAILED(r)) {
          return r;
        }
      }
      void* ctx = nullptr;
      // Each block has its own hash context. Every exit after this point calls final on it, with
      // no output buffer when the block was not completed.
      if (hash->create(nullptr, &ctx) != WQCC_OK) {
        return E_FAIL;
      }
      for (uint64_t at = start; at < end;) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(piece, end - at));
        uint32_t got = 0;
        HRESULT hr = seq->ReadAt(buf.data(), n, at, &got);
        if (FAILED(hr) || got != n) {
          hash->final(nullptr, ctx, nullptr);
          return FAILED(hr) ? hr : E_READ_FAULT;
        }
        // Finds the part of this piece that belongs to the seal area. For a piece at 4096 of 4096
        // bytes and an area at 5120 of 700 bytes, buffer bytes 1024 to 1723 are overwritten.
        // Without the mask, writing the record would change the digest it is meant to confirm.
        uint64_t from = std::max(at, areaAt);
        uint64_t to = std::min(at + n, areaAt + areaLength_);
        if (from < to) {
          memset(buf.data() + (from - at), 0xA5, static_cast<size_t>(to - from));
        }
        if (hash->update(ctx, buf.data(), n) != WQCC_OK) {
          hash->final(nullptr, ctx, nullptr);
          return E_FAIL;
        }
        at += n;
      }
      if (hash->final(nullptr, ctx, list->data() + b * d) != WQCC_OK) {
        return E_FAIL;
      }
    }
    if (progress != nullptr) {
      // One last call reports the end of the file. A failure here still prevents the seal from
      // being made.
      HRESULT r = progress(data, fileSize, fileSize, blockSize_);
      if (FAILED(r)) {
        return r;
      }
    }
    return S_OK;
  }

  // A seal stream that holds no seal yet, measured as a new one: kept when
  // it is one range of at least the size a new one gets (S_OK), else S_FALSE
  // and it is to be made anew.
  HRESULT TakeUnsealed(IStream* stream, const WQCFStorageInfo& info, IUnknown* ca, iEncryptionKey* key) {
    // Init runs here for nonzero modes because Measure needs the seal as it will be written. Write
    // remembers this and does not run it a second time if the stream has to be made anew.
    HRESULT hr = mode_ != 0 ? seal_->Init(ca, key) : S_OK;
    if (SUCCEEDED(hr)) hr = Measure();
    STATSTG st{};
    if (SUCCEEDED(hr)) hr = stream->Stat(&st, STATFLAG_NONAME);
    if (FAILED(hr)) {
      return hr;
    }
    if (st.cbSize < std::max<uint64_t>(uint64_t{info.sectorSize} + info.miniStreamCutoff, areaLength_)) {
      return S_FALSE;
    }
    // Set before Locate is called, because Locate compares the range it finds with streamSize_.
    streamSize_ = st.cbSize;
    uint64_t at = 0;
    if (FAILED(Locate(stream, &at))) {
      return S_FALSE;
    }
    placed_ = true;
    return S_OK;
  }

  // Where the seal stream's data lies, checked to be one range.
  HRESULT Locate(IStream* stream, uint64_t* offset) {
    WQComPtr<IWQCFSTREAMMAPPING> map;
    uint64_t length = 0;
    HRESULT hr = stream->QueryInterface(IWQCFSTREAMMAPPING::kIid, map.PutVoid());
    if (SUCCEEDED(hr)) hr = map->GetContiguousRange(0, offset, &length);
    if (FAILED(hr)) {
      return hr;
    }
    return length >= streamSize_ ? S_OK : E_SEAL_NOT_CONTIGUOUS;
  }

  // Writes the header and the record straight to their file offset through the sequential
  // interface. The offset must be the one from Locate that Digests masked.
  HRESULT PutRecord(IWQCFSEQUENTIALSTORAGE* seq, uint64_t at) {
    std::vector<uint8_t> record;
    HRESULT hr = Encode(false, &record);
    if (FAILED(hr)) {
      return hr;
    }
    // A longer record would reach past the masked bytes and alter content that has already been
    // digested.
    if (8 + record.size() > areaLength_) {
      return E_UNEXPECTED;  // the area was measured for a shorter record
    }
    // The counterpart of the header parsing in Load: version 1, then the length lowest byte first,
    // so 288 is written as 20 01 00 00.
    std::vector<uint8_t> area(8);
    area[0] = 1;
    for (int i = 0; i < 4; ++i) {
      area[4 + i] = static_cast<uint8_t>(record.size() >> (8 * i));
    }
    area.insert(area.end(), record.begin(), record.end());
    uint32_t put = 0;
    hr = seq->WriteAt(area.data(), static_cast<uint32_t>(area.size()), at, &put);
    if (SUCCEEDED(hr) && put != area.size()) {
      hr = E_WRITE_FAULT;
    }
    // A seal written is on the disk with everything it vouches for: the file
    // is not left with a header the seal does not cover, nor with the seal
    // missing.
    return SUCCEEDED(hr) ? seq->Sync() : hr;
  }

  // Finds or creates the seal stream, digests the file, seals the list and writes the record. Once
  // BeginSequential has succeeded nothing returns early, because the stream has to be released and
  // EndSequential called on every path.
  HRESULT Write(IStorage* root, IUnknown* ca, iEncryptionKey* key, WQCFSealProgress progress, void* data) {
    if (root == nullptr || !seal_) {
      return E_INVALIDARG;
    }
    WQComPtr<IWQCFSEQUENTIALSTORAGE> seq;
    HRESULT hr = root->QueryInterface(IWQCFSEQUENTIALSTORAGE::kIid, seq.PutVoid());
    if (FAILED(hr) || FAILED(hr = seq->BeginSequential(1))) {
      return hr;
    }
    bool created = false;
    IStream* stream = nullptr;
    WQCFStorageInfo info{};
    hr = seq->GetStorageInfo(&info);
    if (SUCCEEDED(hr)) {
      hr = root->OpenStream(name_.c_str(), nullptr, 0x10, 0, &stream);
      bool initialised = false;
      if (SUCCEEDED(hr) && !placed_) {
        hr = Load(stream, info);
        if (hr == E_SEAL_NOTHING_TO_VERIFY) {
          // Its writer died between making the stream and sealing: the seal
          // it never wrote is written now, as a first one.
          initialised = true;
          hr = TakeUnsealed(stream, info, ca, key);
          if (hr == S_FALSE) {
            stream->Release();
            stream = nullptr;
            // The unusable stream is deleted and the result set to kFileNotFound, which sends
            // control into the creation branch below.
            hr = root->DestroyElement(name_.c_str());
            hr = FAILED(hr) ? hr : kFileNotFound;
          }
        }
      }
      if (hr == kFileNotFound) {
        hr = mode_ != 0 && !initialised ? seal_->Init(ca, key) : S_OK;
        if (SUCCEEDED(hr)) hr = Create(root, info);
        created = SUCCEEDED(hr);
        // Creating the stream can make the file longer, so the size is read again; Digests has to
        // cover the file as it is now.
        if (SUCCEEDED(hr)) hr = seq->GetStorageInfo(&info);
        if (SUCCEEDED(hr)) hr = root->OpenStream(name_.c_str(), nullptr, 0x10, 0, &stream);
      }
    }
    uint64_t at = 0;
    if (SUCCEEDED(hr)) hr = Locate(stream, &at);
    std::vector<uint8_t> list;
    if (SUCCEEDED(hr)) {
      hr = Digests(seq.Get(), info.mediumSize, at, progress, data, &list);
      if (hr == E_CANCEL) {
        // After a cancel the record is rewritten from a reset seal, and E_CANCEL is still returned
        // once that worked. A stream created during this call is deleted again below.
        HRESULT r = seal_->Reset();
        if (SUCCEEDED(r)) r = PutRecord(seq.Get(), at);
        hr = FAILED(r) ? r : E_CANCEL;
      } else if (SUCCEEDED(hr)) {
        WQFileTime now = 0;
        hr = WQTIME_GetSystemTimeAsFileTime(&now);
        sealTime_ = now;
        for (int i = 0; i < 8; ++i) {
          // The time goes into the last 8 bytes of the list, so the seal covers it together with
          // the block digests.
          list[list.size() - 8 + i] = static_cast<uint8_t>(sealTime_ >> (8 * i));
        }
        WQBstr b = WQBSTR_AllocBytes(list.data(), static_cast<uint32_t>(list.size()));
        if (SUCCEEDED(hr)) {
          hr = b == nullptr        ? E_OUTOFMEMORY
               : mode_ != 0        ? seal_->Seal(ca, key, b)
                                   : seal_->SealDirect(ca, key, b);
        }
        WQBSTR_Free(b);
        if (SUCCEEDED(hr)) hr = PutRecord(seq.Get(), at);
      }
    }
    if (stream != nullptr) {
      stream->Release();
    }
    // Only a stream made by this call is removed. Clearing placed_ makes the next Write look for
    // the stream from the start.
    if (created && FAILED(hr)) {
      root->DestroyElement(name_.c_str());
      root->Commit(0);
      placed_ = false;
    }
    seq->EndSequential();
    return hr;
  }

  // Takes the same path as Write but never creates a stream. Load runs before Digests, so the
  // block size, and in keyed modes the digest kind, come from the file's own record.
  HRESULT Verify(IStorage* root, IUnknown* ca, iEncryptionKey* key, WQCFSealProgress progress, void* data) {
    if (root == nullptr || !seal_) {
      return E_INVALIDARG;
    }
    WQComPtr<IWQCFSEQUENTIALSTORAGE> seq;
    HRESULT hr = root->QueryInterface(IWQCFSEQUENTIALSTORAGE::kIid, seq.PutVoid());
    if (FAILED(hr) || FAILED(hr = seq->BeginSequential(0))) {
      return hr;
    }
    WQCFStorageInfo info{};
    IStream* stream = nullptr;
    hr = seq->GetStorageInfo(&info);
    if (SUCCEEDED(hr)) {
      hr = root->OpenStream(name_.c_str(), nullptr, 0x10, 0, &stream);
      if (hr == kFileNotFound) {
        hr = E_SEAL_NOTHING_TO_VERIFY;
      }
    }
    if (SUCCEEDED(hr) && !placed_) hr = Load(stream, info);
    uint64_t at = 0;
    if (SUCCEEDED(hr)) hr = Locate(stream, &at);
    std::vector<uint8_t> list;
    if (SUCCEEDED(hr)) hr = Digests(seq.Get(), info.mediumSize, at, progress, data, &list);
    if (SUCCEEDED(hr)) {
      // Puts in the time that was read from the record, so an altered time leads to a different
      // list and the seal does not match.
      for (int i = 0; i < 8; ++i) {
        list[list.size() - 8 + i] = static_cast<uint8_t>(sealTime_ >> (8 * i));
      }
      WQBstr b = WQBSTR_AllocBytes(list.data(), static_cast<uint32_t>(list.size()));
      hr = b == nullptr ? E_OUTOFMEMORY : mode_ != 0 ? seal_->Verify(ca, key, b) : seal_->VerifyDirect(ca, key, b);
      WQBSTR_Free(b);
    }
    if (stream != nullptr) {
      stream->Release();
    }
    seq->EndSequential();
    return hr;
  }

  WQComPtr<iWQBinarySeal> seal_;
  uint64_t sealTime_ = 0;
  uint32_t digestKind_ = 3;
  uint32_t blockSize_ = WQCFSEAL_BLOCK_SIZE;
  // True once streamSize_ and areaLength_ describe a real stream. Later calls then skip Load and
  // use the sizes held here.
  bool placed_ = false;
  uint32_t mode_ = 0;
  uint32_t areaLength_ = 0;
  uint64_t streamSize_ = 0;
  std::wstring name_;
};

}  // namespace

// The new object has no seal and no stream name yet; Init has to be called before it can write or
// verify.
HRESULT WQYFS_CreateCFSTGSeal(iWQCFSTGSeal** out) {
  return CWQCFSTGSeal::CreateInstance(IID_iWQCFSTGSeal, reinterpret_cast<void**>(out));
}
