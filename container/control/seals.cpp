// The seal set and its record.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "container/wqseal.h"
#include "container/wqyfsseals.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"

namespace {

// Save writes these tags, Load looks them up and kSchema lists them, so the three must change
// together. Renumbering a tag makes records already saved unreadable.
constexpr uint16_t kTagVersion = 0x8010;
constexpr uint16_t kTagDigestKind = 0x8011;
constexpr uint16_t kTagControlDigest = 0x8012;
constexpr uint16_t kTagControlMac = 0x8013;
constexpr uint16_t kTagCatalogDigest = 0x8014;
constexpr uint16_t kTagCatalogMac = 0x8015;
constexpr uint16_t kTagWatermarkDigest = 22;
constexpr uint16_t kTagWatermarkMac = 23;
// Save stamps this version. Load refuses only a higher one: with 1 here, a record marked 2 fails
// with E_YFS_SEAL_VERSION, while 1 and 0 pass.
constexpr uint32_t kVersion = 1;

// Reader and writer share this table. The watermark rows have 0 in the fourth column where the
// others have 1, in step with Load and Save treating those two blobs as optional. WQTLV_Create
// gets no row count, so the all-zero row must stay last.
constexpr WQTlvSchemaRow kSchema[] = {
    {kTagVersion, 0, WQTLV_TYPE_UINT32, 1, 1},        {kTagDigestKind, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagControlDigest, 0, WQTLV_TYPE_BLOB, 1, 1},    {kTagControlMac, 0, WQTLV_TYPE_BLOB, 1, 1},
    {kTagCatalogDigest, 0, WQTLV_TYPE_BLOB, 1, 1},    {kTagCatalogMac, 0, WQTLV_TYPE_BLOB, 1, 1},
    {kTagWatermarkDigest, 0, WQTLV_TYPE_BLOB, 0, 1},  {kTagWatermarkMac, 0, WQTLV_TYPE_BLOB, 0, 1},
    {0, 0, 0, 0, 0},
};

// Destroys the context on every return path of Load and Save. Don't copy it: both copies would
// destroy the same context.
struct Tlv {
  WQTlvContext* p = nullptr;
  ~Tlv() { WQTLV_Destroy(p); }
};

// Owns both strings but has no destructor, so the holder must call Clear, and a plain copy would
// share the pointers. Null means never set or loaded, which differs from an allocated string of
// length zero.
struct Pair {
  WQBstr digest = nullptr;
  WQBstr mac = nullptr;
  void Clear() {
    WQBSTR_Free(digest);
    WQBSTR_Free(mac);
    digest = nullptr;
    mac = nullptr;
  }
};

uint32_t Len(const WQBstr b) { return b == nullptr ? 0 : WQBSTR_ByteLen(b); }

// Holds three digest and MAC pairs (control file, catalogue, watermark) and the digest kind, and
// turns them into one tagged record and back. It only stores the values: nothing here computes or
// compares a digest. Setters copy their input in and getters hand out fresh copies, so no caller
// shares a string with the set.
class CSeals : public CWQInternalComRootTpl<CSeals>, public virtual iYFSSeals {
 public:
  using Interfaces = WQInterfaces<CSeals, iYFSSeals>;

  ~CSeals() override { Clear(); }

  // Replaces the whole set. The old seals go first, so even a refused record leaves none of them
  // behind. A failure part-way keeps the blobs read up to then, so the contents count only after
  // S_OK.
  HRESULT Load(const uint8_t* bytes, uint32_t length) override {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Clear();
    if (length == 0 || bytes == nullptr) {
      return E_INVALID_DATA;
    }
    Tlv t;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_READER, kSchema, nullptr, nullptr, &t.p);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Load(t.p, bytes, length);
    }
    uint32_t version = 0;
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetUInt32(t.p, kTagVersion, 1, &version);
    }
    if (SUCCEEDED(hr) && version > kVersion) {
      hr = E_YFS_SEAL_VERSION;
    }
    uint32_t kind = 0;
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetUInt32(t.p, kTagDigestKind, 1, &kind);
    }
    // The kind isn't stored, because Clear has already set kind_ to the single value accepted
    // here.
    if (SUCCEEDED(hr) && kind != WQSEAL_DIGEST_SHA256) {
      hr = E_YFS_SEAL_DIGEST_KIND;
    }
    if (SUCCEEDED(hr)) {
      hr = Read(t.p, kTagControlDigest, &control_.digest);
    }
    if (SUCCEEDED(hr)) {
      hr = Read(t.p, kTagControlMac, &control_.mac);
    }
    if (SUCCEEDED(hr)) {
      hr = Read(t.p, kTagCatalogDigest, &catalog_.digest);
    }
    if (SUCCEEDED(hr)) {
      hr = Read(t.p, kTagCatalogMac, &catalog_.mac);
    }
    if (SUCCEEDED(hr)) {
      hr = ReadOptional(t.p, kTagWatermarkDigest, &watermark_.digest);
    }
    if (SUCCEEDED(hr)) {
      hr = ReadOptional(t.p, kTagWatermarkMac, &watermark_.mac);
    }
    return SUCCEEDED(hr) ? S_OK : hr;
  }

  // On success the caller owns a malloc'd buffer and releases it with free. Both outputs are
  // zeroed first, so a failure leaves null and 0.
  HRESULT Save(uint8_t** bytes, uint32_t* length) override {
    if (bytes == nullptr || length == nullptr) {
      return E_POINTER;
    }
    *bytes = nullptr;
    *length = 0;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Tlv t;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_WRITER, kSchema, nullptr, nullptr, &t.p);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutUInt32(t.p, kTagVersion, kVersion);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutUInt32(t.p, kTagDigestKind, kind_);
    }
    // Blobs marked always are written even when null, then with length 0; the watermark blobs are
    // left out when null. A fresh set therefore saves two numbers and four empty blobs.
    const struct {
      uint16_t tag;
      WQBstr value;
      bool always;
    } blobs[] = {
        {kTagControlDigest, control_.digest, true}, {kTagControlMac, control_.mac, true},
        {kTagCatalogDigest, catalog_.digest, true}, {kTagCatalogMac, catalog_.mac, true},
        {kTagWatermarkDigest, watermark_.digest, false}, {kTagWatermarkMac, watermark_.mac, false},
    };
    for (const auto& b : blobs) {
      if (SUCCEEDED(hr) && (b.always || b.value != nullptr)) {
        hr = WQTLV_PutBlob(t.p, b.tag, b.value, Len(b.value));
      }
    }
    const uint8_t* record = nullptr;
    uint32_t n = 0;
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Finish(t.p, &record, &n);
    }
    if (FAILED(hr)) {
      return hr;
    }
    if (n != 0) {
      *bytes = static_cast<uint8_t*>(malloc(n));
      if (*bytes == nullptr) {
        return E_OUTOFMEMORY;
      }
      // Copied while t is still alive, so the caller's buffer doesn't depend on the context, which
      // is destroyed on return.
      memcpy(*bytes, record, n);
      *length = n;
    }
    return S_OK;
  }

  uint32_t GetDigestKind() override { return kind_; }
  void SetDigestKind(uint32_t kind) override { kind_ = kind; }

  HRESULT GetControlFileSeal(WQBstr* digest, WQBstr* mac) override { return Get(control_, true, digest, mac); }
  HRESULT SetControlFileSeal(const uint8_t* d, uint32_t dn, const uint8_t* m, uint32_t mn) override {
    return Set(&control_, d, dn, m, mn);
  }
  HRESULT GetCatalogSeal(WQBstr* digest, WQBstr* mac) override { return Get(catalog_, true, digest, mac); }
  HRESULT SetCatalogSeal(const uint8_t* d, uint32_t dn, const uint8_t* m, uint32_t mn) override {
    return Set(&catalog_, d, dn, m, mn);
  }
  // Both halves must be present, so a record that carried only one of them reads as having no
  // watermark. A seal set with zero lengths still counts as present, since its strings are
  // allocated.
  HRESULT GetWatermarkSeal(WQBstr* digest, WQBstr* mac) override {
    if (watermark_.digest == nullptr || watermark_.mac == nullptr) {
      return E_NOTFOUND;
    }
    return Get(watermark_, false, digest, mac);
  }
  HRESULT SetWatermarkSeal(const uint8_t* d, uint32_t dn, const uint8_t* m, uint32_t mn) override {
    return Set(&watermark_, d, dn, m, mn);
  }
  // Back to null rather than empty, which makes the next Save leave both tags out.
  void ClearWatermarkSeal() override { watermark_.Clear(); }

 private:
  void Clear() {
    kind_ = WQSEAL_DIGEST_SHA256;
    control_.Clear();
    catalog_.Clear();
    watermark_.Clear();
  }

  // Copies the blob out of the context, which doesn't outlive Load. *out is overwritten without
  // being freed, so it must be null on entry; Load ensures that by calling Clear first.
  static HRESULT Read(WQTlvContext* t, uint16_t tag, WQBstr* out) {
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    HRESULT hr = WQTLV_GetBlob(t, tag, 1, &p, &n);
    if (FAILED(hr)) {
      return hr;
    }
    *out = WQBSTR_AllocBytes(p, n);
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  static HRESULT ReadOptional(WQTlvContext* t, uint16_t tag, WQBstr* out) {
    HRESULT hr = Read(t, tag, out);
    // Only a missing tag is forgiven, and *out then stays null. Other errors still fail the load.
    return hr == E_NOTFOUND ? S_OK : hr;
  }

  // A missing blob comes back empty where empty stands for absent.
  static HRESULT Copy(const WQBstr source, bool emptyForMissing, WQBstr* out) {
    if (source == nullptr && !emptyForMissing) {
      *out = nullptr;
      return S_OK;
    }
    *out = WQBSTR_AllocBytes(source, Len(source));
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  // Either output may be null to skip that half. Both copies are made before an output is written,
  // so a failure changes neither. The caller frees what it receives.
  static HRESULT Get(const Pair& pair, bool emptyForMissing, WQBstr* digest, WQBstr* mac) {
    WQBstr d = nullptr;
    WQBstr m = nullptr;
    if ((digest != nullptr && FAILED(Copy(pair.digest, emptyForMissing, &d))) ||
        (mac != nullptr && FAILED(Copy(pair.mac, emptyForMissing, &m)))) {
      // Only d can hold a string here: if the second copy failed, m is still null.
      WQBSTR_Free(d);
      return E_OUTOFMEMORY;
    }
    if (digest != nullptr) {
      *digest = d;
    }
    if (mac != nullptr) {
      *mac = m;
    }
    return S_OK;
  }
  static HRESULT Set(Pair* pair, const uint8_t* d, uint32_t dn, const uint8_t* m, uint32_t mn) {
    if ((d == nullptr && dn != 0) || (m == nullptr && mn != 0)) {
      return E_INVALIDARG;
    }
    // Both copies are made before the pair is touched, so running out of memory keeps the old seal
    // whole. A null pointer with length 0 is accepted and gives an empty value.
    WQBstr dc = WQBSTR_AllocBytes(d, dn);
    WQBstr mc = WQBSTR_AllocBytes(m, mn);
    if (dc == nullptr || mc == nullptr) {
      WQBSTR_Free(dc);
      WQBSTR_Free(mc);
      return E_OUTOFMEMORY;
    }
    pair->Clear();
    pair->digest = dc;
    pair->mac = mc;
    return S_OK;
  }

  std::recursive_mutex lock_;
  uint32_t kind_ = WQSEAL_DIGEST_SHA256;
  Pair control_;
  Pair catalog_;
  Pair watermark_;
};

}  // namespace

// A new set starts with the SHA-256 kind and no seals. The caller owns the reference it receives.
HRESULT WQYFS_CreateSeals(iYFSSeals** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CSeals::CreateInstance(IID_iYFSSeals, reinterpret_cast<void**>(out));
}
