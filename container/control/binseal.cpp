// The binary seal and its record.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "container/wqbinseal.h"
#include "container/wqseal.h"
#include "cryptocore/wqcc.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"

namespace {

// Computes a MAC over a caller's bytes, checks it later, and carries it as a tagged record. In a
// nonzero mode the object has a MAC key of its own, kept only in wrapped form and unwrapped under
// the caller's key for each computation; in mode zero the caller's key handle does the MAC
// directly. Sealing and verifying both end in Mac, which reads the algorithm and wrapped key that
// Init, SetMacAlgorithm or Decode left in the fields. The mode is not written to the record, so it
// has to be set before Decode as well as before sealing.
constexpr uint16_t kTagVersion = 0x8010;
constexpr uint16_t kTagKeyPart = 0x8011;
constexpr uint16_t kTagValuePart = 0x8012;
constexpr uint16_t kTagWrapped = 0x8020;
constexpr uint16_t kTagMechanism = 0x8021;
constexpr uint16_t kTagIv = 0x8022;
constexpr uint16_t kTagKeyId = 0x8023;
constexpr uint16_t kTagKeyLength = 0x8024;
constexpr uint16_t kTagWrappingId = 0x8025;
constexpr uint16_t kTagValue = 0x8030;
constexpr uint16_t kTagAlgorithm = 0x8031;

// The key part may be absent, because Encode writes none in mode zero; Decode checks for it itself
// in the other modes. The row of zeros closes the table.
constexpr WQTlvSchemaRow kOuter[] = {
    {kTagVersion, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagKeyPart, 0, WQTLV_TYPE_RECORD, 0, 1},
    {kTagValuePart, 0, WQTLV_TYPE_RECORD, 1, 1},
    {0, 0, 0, 0, 0},
};
// What Mac needs to unwrap the MAC key again, plus two identifiers: the MAC key's own, and that of
// the key that wrapped it, which DoVerify compares.
constexpr WQTlvSchemaRow kKeyPart[] = {
    {kTagWrapped, 0, WQTLV_TYPE_BLOB, 1, 1},    {kTagMechanism, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagIv, 0, WQTLV_TYPE_BLOB, 1, 1},         {kTagKeyLength, 0, WQTLV_TYPE_UINT32, 0, 1},
    {kTagKeyId, 0, WQTLV_TYPE_GUID, 1, 1},      {kTagWrappingId, 0, WQTLV_TYPE_GUID, 1, 1},
    {0, 0, 0, 0, 0},
};
// The algorithm is written only in a nonzero mode. In mode zero the record does not tell it, so
// the caller sets it with SetMacAlgorithm before verifying a decoded seal.
constexpr WQTlvSchemaRow kValuePart[] = {
    {kTagValue, 0, WQTLV_TYPE_BLOB, 1, 1},
    {kTagAlgorithm, 0, WQTLV_TYPE_UINT32, 0, 1},
    {0, 0, 0, 0, 0},
};

using Bytes = std::vector<uint8_t>;

// Destroys a context on each early return of Encode and Decode, which leave from many places.
struct TlvDeleter {
  void operator()(WQTlvContext* t) const { WQTLV_Destroy(t); }
};
using Tlv = std::unique_ptr<WQTlvContext, TlvDeleter>;

HRESULT NewTlv(uint32_t mode, const WQTlvSchemaRow* schema, Tlv* out) {
  WQTlvContext* t = nullptr;
  HRESULT hr = WQTLV_Create(mode, schema, nullptr, nullptr, &t);
  out->reset(t);
  return hr;
}

// A null string counts as zero bytes, so Vec turns it into an empty vector.
uint32_t Len(const WQBstr b) { return b == nullptr ? 0 : WQBSTR_ByteLen(b); }
Bytes Vec(const WQBstr b) {
  const auto* p = reinterpret_cast<const uint8_t*>(b);
  return Bytes(p, p + Len(b));
}

// Both interfaces work on the same fields: what Decode loads through one is what Verify checks
// through the other.
class CWQBinarySeal : public CWQInternalComRootTpl<CWQBinarySeal>,
                      public virtual iWQBinarySeal,
                      public virtual iCtlEncoderDecoder {
 public:
  using Interfaces = WQInterfaces<CWQBinarySeal, iWQBinarySeal, iCtlEncoderDecoder>;

  // Only whether mode is zero matters to the code here. Nonzero admits Init, Seal and Verify; zero
  // admits SealDirect and VerifyDirect; the wrong pair gets E_INVALIDARG.
  void SetKind(uint32_t mode) override { mode_ = mode; }

  // Makes a fresh MAC key and keeps its wrapping. A value already held stays as it is, though it
  // was made under the earlier key, so Seal has to run again before Verify can be expected to
  // match.
  HRESULT Init(IUnknown* ca, iEncryptionKey* key) override {
    if (mode_ == 0 || key == nullptr) {
      return E_INVALIDARG;
    }
    if (!key->HasHandle()) {
      return E_SEAL_NO_KEY_HANDLE;
    }
    // The old wrapping goes first: if creation fails, wrapped_ stays empty and the next Seal calls
    // Init again.
    hasKey_ = false;
    wrapped_.clear();
    iv_.clear();
    uint64_t macKey = 0;
    WQBstr wrapped = nullptr;
    WQBstr iv = nullptr;
    uint32_t mechanism = 0;
    uint8_t id[16];
    HRESULT hr = WQSEAL_CreateMacKey(ca, key, &macKey, &wrapped, &iv, &mechanism, id);
    if (FAILED(hr)) {
      return hr;
    }
    ReleaseKey(ca, macKey);  // only its wrapping is kept
    wrapped_ = Vec(wrapped);
    iv_ = Vec(iv);
    WQBSTR_Free(wrapped);
    WQBSTR_Free(iv);
    mechanism_ = mechanism;
    memcpy(keyId_, id, 16);
    // Remembers which key did the wrapping, so that DoVerify can turn away another key before
    // trying to unwrap.
    memcpy(wrappingId_, key->GetIdPtr(), 16);
    keyLength_ = key->GetKeySize();
    hasKey_ = true;
    return S_OK;
  }

  HRESULT Seal(IUnknown* ca, iEncryptionKey* key, const WQBstr data) override {
    return DoSeal(ca, key, data, true);
  }
  HRESULT SealDirect(IUnknown* ca, iEncryptionKey* key, const WQBstr data) override {
    return DoSeal(ca, key, data, false);
  }
  HRESULT Verify(IUnknown* ca, iEncryptionKey* key, const WQBstr data) override {
    return DoVerify(ca, key, data, true);
  }
  HRESULT VerifyDirect(IUnknown* ca, iEncryptionKey* key, const WQBstr data) override {
    return DoVerify(ca, key, data, false);
  }

  // The outcome of the last seal or verify that got past its argument checks: a match also after
  // sealing, none when the MAC could not be computed. Reset and Decode leave it unchanged.
  uint32_t GetState() override { return state_; }

  HRESULT Clone(iWQBinarySeal** out) override {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    const CWQBinarySeal* self = this;
    return CWQBinarySeal::CreateInstanceFilled(IID_iWQBinarySeal, reinterpret_cast<void**>(out),
                                               [self](CWQBinarySeal* copy) {
                                                 // The vector copies in CopyFrom can throw; the
                                                 // exception is turned into an HRESULT here so that
                                                 // it does not leave the callback.
                                                 try {
                                                   copy->CopyFrom(*self);
                                                 } catch (...) {
                                                   return E_OUTOFMEMORY;
                                                 }
                                                 return S_OK;
                                               });
  }

  // A decoded value of zero length counts as empty too, although hasValue_ is then true.
  int32_t IsEmpty() override { return !hasValue_ || value_.empty() ? 1 : 0; }

  // Takes 51, 52 and 53 only. The initial 0 means none chosen, and DoSeal refuses it. A value
  // already held is not recomputed.
  HRESULT SetMacAlgorithm(uint32_t id) override {
    if (id < 51 || id > 53) {
      return E_WQ_CRYPTO_MECH_INVALID;
    }
    algorithm_ = id;
    return S_OK;
  }

  HRESULT GetMacAlgorithm(uint32_t* id) override {
    if (id == nullptr) {
      return E_INVALIDARG;
    }
    *id = algorithm_;
    return S_OK;
  }

  // The length of the value held, or, before there is one, the digest size of the chosen
  // algorithm's hash, so a caller can learn the size ahead of sealing.
  HRESULT GetSealSize(uint32_t* size) override {
    if (size == nullptr) {
      return E_INVALIDARG;
    }
    if (hasValue_) {
      *size = static_cast<uint32_t>(value_.size());
      return S_OK;
    }
    // Maps the algorithm to a hash descriptor's number: 52 gives 9, for instance. 31 to 33 cannot
    // come from SetMacAlgorithm but can come from a decoded record. An algorithm not yet chosen
    // (0) ends as E_WQ_CRYPTO_MECH_INVALID.
    uint32_t core = algorithm_ == 31 || algorithm_ == 51   ? 2
                    : algorithm_ == 32 || algorithm_ == 52 ? 9
                    : algorithm_ == 33 || algorithm_ == 53 ? 11
                                                           : 0;
    if (core == 0) {
      return E_WQ_CRYPTO_MECH_INVALID;
    }
    const WQCC_HashDesc* hash = WQCC_GetHashDescriptor(core);
    if (hash == nullptr) {
      return E_FAIL;
    }
    *size = hash->digestSize();
    return S_OK;
  }

  // Puts zeros in place of the MAC, keeping its length, or creating it at the algorithm's digest
  // size if there was none. The key and algorithm stay, and a nonzero length still counts as a
  // value for IsEmpty and DoVerify.
  HRESULT Reset() override {
    if (hasValue_) {
      std::fill(value_.begin(), value_.end(), 0);
      return S_OK;
    }
    uint32_t size = 0;
    HRESULT hr = GetSealSize(&size);
    if (FAILED(hr)) {
      return hr;
    }
    value_.assign(size, 0);
    hasValue_ = true;
    return S_OK;
  }

  // --- iCtlEncoderDecoder ------------------------------------------------------

  HRESULT Encode(uint8_t** bytes, uint32_t* size) override {
    if (bytes == nullptr || size == nullptr) {
      return E_INVALIDARG;
    }
    *bytes = nullptr;
    *size = 0;
    // The inner records are finished before the outer one takes their bytes. All three contexts
    // live to the end of the method, so keyBytes and valueBytes are not left pointing into a
    // destroyed one.
    Tlv outer, key, value;
    HRESULT hr = NewTlv(WQTLV_MODE_WRITER, kOuter, &outer);
    if (SUCCEEDED(hr)) hr = NewTlv(WQTLV_MODE_WRITER, kKeyPart, &key);
    if (SUCCEEDED(hr)) hr = NewTlv(WQTLV_MODE_WRITER, kValuePart, &value);
    const uint8_t* keyBytes = nullptr;
    uint32_t keyLength = 0;
    if (SUCCEEDED(hr) && mode_ != 0) {
      hr = WQTLV_PutBlob(key.get(), kTagWrapped, wrapped_.data(), static_cast<uint32_t>(wrapped_.size()));
      if (SUCCEEDED(hr)) hr = WQTLV_PutUInt32(key.get(), kTagMechanism, mechanism_);
      if (SUCCEEDED(hr)) hr = WQTLV_PutBlob(key.get(), kTagIv, iv_.data(), static_cast<uint32_t>(iv_.size()));
      if (SUCCEEDED(hr)) hr = WQTLV_PutUInt32(key.get(), kTagKeyLength, keyLength_);
      if (SUCCEEDED(hr)) hr = WQTLV_PutGuid(key.get(), kTagKeyId, keyId_);
      if (SUCCEEDED(hr)) hr = WQTLV_PutGuid(key.get(), kTagWrappingId, wrappingId_);
      if (SUCCEEDED(hr)) hr = WQTLV_Finish(key.get(), &keyBytes, &keyLength);
    }
    // Written whether or not a value is held; an object not yet sealed puts zero bytes here.
    if (SUCCEEDED(hr)) hr = WQTLV_PutBlob(value.get(), kTagValue, value_.data(), static_cast<uint32_t>(value_.size()));
    if (SUCCEEDED(hr) && mode_ != 0) hr = WQTLV_PutUInt32(value.get(), kTagAlgorithm, algorithm_);
    const uint8_t* valueBytes = nullptr;
    uint32_t valueLength = 0;
    if (SUCCEEDED(hr)) hr = WQTLV_Finish(value.get(), &valueBytes, &valueLength);
    if (SUCCEEDED(hr)) hr = WQTLV_PutUInt32(outer.get(), kTagVersion, version_);
    if (SUCCEEDED(hr) && mode_ != 0) hr = WQTLV_PutRecord(outer.get(), kTagKeyPart, keyBytes, keyLength);
    if (SUCCEEDED(hr)) hr = WQTLV_PutRecord(outer.get(), kTagValuePart, valueBytes, valueLength);
    const uint8_t* all = nullptr;
    uint32_t length = 0;
    if (SUCCEEDED(hr)) hr = WQTLV_Finish(outer.get(), &all, &length);
    if (FAILED(hr)) {
      return hr;
    }
    *bytes = static_cast<uint8_t*>(malloc(length == 0 ? 1 : length));
    // One byte is asked for when the record is empty, since malloc(0) may return null; null here
    // therefore means out of memory. On success the block belongs to the caller.
    if (*bytes == nullptr) {
      return E_OUTOFMEMORY;
    }
    memcpy(*bytes, all, length);
    *size = length;
    return S_OK;
  }

  // Reads the outer record, then the key part if the mode is nonzero, then the value part. In mode
  // zero a key part is not looked at.
  HRESULT Decode(const uint8_t* bytes, uint32_t size) override {
    Tlv outer, key, value;
    HRESULT hr = NewTlv(WQTLV_MODE_READER, kOuter, &outer);
    if (SUCCEEDED(hr)) hr = NewTlv(WQTLV_MODE_READER, kKeyPart, &key);
    if (SUCCEEDED(hr)) hr = NewTlv(WQTLV_MODE_READER, kValuePart, &value);
    if (SUCCEEDED(hr)) hr = WQTLV_Load(outer.get(), bytes, size);
    uint32_t version = 0;
    if (SUCCEEDED(hr)) hr = WQTLV_GetUInt32(outer.get(), kTagVersion, 1, &version);
    if (FAILED(hr)) {
      return hr;
    }
    // Versions 0 and 1 are taken; 2 is refused before either part is read. The version read is
    // kept, and Encode writes it back.
    if (version > 1) {
      return E_VERSION;
    }
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    if (mode_ != 0) {
      hr = WQTLV_GetRecord(outer.get(), kTagKeyPart, 1, &p, &n);
      // The schema lets the key part be missing, so a nonzero mode reports its absence here as a
      // missing element.
      if (hr == E_NOTFOUND) {
        return E_WQTLV_TOO_FEW;
      }
      // Locals collect the fields so that the object's key changes only once all six have been
      // read.
      const uint8_t* w = nullptr;
      uint32_t wn = 0;
      const uint8_t* v = nullptr;
      uint32_t vn = 0;
      uint32_t mechanism = 0;
      uint32_t keyLength = 0;
      uint8_t keyId[16];
      uint8_t wrappingId[16];
      if (SUCCEEDED(hr)) hr = WQTLV_Load(key.get(), p, n);
      if (SUCCEEDED(hr)) hr = WQTLV_GetBlob(key.get(), kTagWrapped, 1, &w, &wn);
      if (SUCCEEDED(hr)) hr = WQTLV_GetUInt32(key.get(), kTagMechanism, 1, &mechanism);
      if (SUCCEEDED(hr)) hr = WQTLV_GetBlob(key.get(), kTagIv, 1, &v, &vn);
      if (SUCCEEDED(hr)) hr = WQTLV_GetUInt32(key.get(), kTagKeyLength, 1, &keyLength);
      if (SUCCEEDED(hr)) hr = WQTLV_GetGuid(key.get(), kTagKeyId, 1, keyId);
      if (SUCCEEDED(hr)) hr = WQTLV_GetGuid(key.get(), kTagWrappingId, 1, wrappingId);
      if (FAILED(hr)) {
        return hr;
      }
      wrapped_.assign(w, w + wn);
      iv_.assign(v, v + vn);
      mechanism_ = mechanism;
      keyLength_ = keyLength;
      memcpy(keyId_, keyId, 16);
      memcpy(wrappingId_, wrappingId, 16);
      hasKey_ = true;
    }
    hr = WQTLV_GetRecord(outer.get(), kTagValuePart, 1, &p, &n);
    if (SUCCEEDED(hr)) hr = WQTLV_Load(value.get(), p, n);
    if (SUCCEEDED(hr) && mode_ != 0) hr = WQTLV_GetUInt32(value.get(), kTagAlgorithm, 1, &algorithm_);
    const uint8_t* v = nullptr;
    uint32_t vn = 0;
    if (SUCCEEDED(hr)) hr = WQTLV_GetBlob(value.get(), kTagValue, 1, &v, &vn);
    if (FAILED(hr)) {
      return hr;
    }
    // Copied, because the contexts are destroyed on return.
    value_.assign(v, v + vn);
    hasValue_ = true;
    version_ = version;
    return S_OK;
  }

 private:
  // Lists each field by hand: a new field has to be added here or Clone will lose it. May throw
  // std::bad_alloc, which Clone catches.
  void CopyFrom(const CWQBinarySeal& o) {
    value_ = o.value_;
    hasValue_ = o.hasValue_;
    algorithm_ = o.algorithm_;
    state_ = o.state_;
    wrapped_ = o.wrapped_;
    iv_ = o.iv_;
    mechanism_ = o.mechanism_;
    keyLength_ = o.keyLength_;
    memcpy(keyId_, o.keyId_, 16);
    memcpy(wrappingId_, o.wrappingId_, 16);
    hasKey_ = o.hasKey_;
    version_ = o.version_;
    mode_ = o.mode_;
  }

  static void ReleaseKey(IUnknown* ca, uint64_t handle) { WQSEAL_ReleaseKey(ca, handle); }

  // The MAC of data: keyed with the seal's own key, unwrapped for the call.
  HRESULT Mac(IUnknown* ca, iEncryptionKey* key, const WQBstr data, bool keyed, Bytes* out) {
    // Without keyed, this stays the caller's own handle, which is used as it is and not released
    // below.
    uint64_t macKey = key->GetHandle();
    if (keyed) {
      WQBstr w = WQBSTR_AllocBytes(wrapped_.data(), static_cast<uint32_t>(wrapped_.size()));
      WQBstr v = WQBSTR_AllocBytes(iv_.data(), static_cast<uint32_t>(iv_.size()));
      HRESULT hr = w == nullptr || v == nullptr
                       ? E_OUTOFMEMORY
                       : WQSEAL_UnwrapMacKeyWithLength(ca, key, w, mechanism_, v, keyId_, keyLength_, &macKey);
      WQBSTR_Free(w);
      WQBSTR_Free(v);
      if (FAILED(hr)) {
        return hr;
      }
    }
    WQBstr mac = nullptr;
    HRESULT hr = WQSEAL_ComputeMac(ca, macKey, algorithm_, data, &mac);
    // Released before the result is looked at, so the unwrapped key does not outlive a failed
    // computation either.
    if (keyed) {
      WQSEAL_ReleaseKey(ca, macKey);
    }
    if (FAILED(hr)) {
      return hr;
    }
    *out = Vec(mac);
    WQBSTR_Free(mac);
    return S_OK;
  }

  HRESULT DoSeal(IUnknown* ca, iEncryptionKey* key, const WQBstr data, bool keyed) {
    // Keyed calls need a nonzero mode and direct calls mode zero; the comparison refuses both
    // mixed cases.
    if ((mode_ != 0) != keyed || data == nullptr || key == nullptr) {
      return E_INVALIDARG;
    }
    if (!key->HasHandle()) {
      return E_SEAL_NO_KEY_HANDLE;
    }
    if (algorithm_ == 0) {
      return E_INVALIDARG;
    }
    // Cleared first, so that a failure further down does not leave an earlier match showing.
    state_ = WQSEAL_STATE_NONE;
    HRESULT hr = S_OK;
    // Init runs only when there is no wrapped key yet; a key from Init, Decode or an earlier Seal
    // is used again.
    if (keyed && wrapped_.empty() && FAILED(hr = Init(ca, key))) {
      return hr;
    }
    Bytes mac;
    if (FAILED(hr = Mac(ca, key, data, keyed, &mac))) {
      return hr;
    }
    // Replaced only after Mac has succeeded: a failed seal keeps the earlier value.
    value_ = std::move(mac);
    hasValue_ = true;
    state_ = WQSEAL_STATE_MATCH;
    return S_OK;
  }

  HRESULT DoVerify(IUnknown* ca, iEncryptionKey* key, const WQBstr data, bool keyed) {
    if ((mode_ != 0) != keyed || data == nullptr || key == nullptr) {
      return E_INVALIDARG;
    }
    if (!key->HasHandle()) {
      return E_SEAL_NO_KEY_HANDLE;
    }
    if (!hasValue_ || value_.empty()) {
      state_ = WQSEAL_STATE_NO_VALUE;
      return E_SEAL_NOTHING_TO_VERIFY;
    }
    // A seal wrapped under another key is a mismatch at once, with no unwrapping tried. Direct
    // seals carry no wrapping identifier to compare.
    if (keyed && memcmp(wrappingId_, key->GetIdPtr(), 16) != 0) {
      state_ = WQSEAL_STATE_MISMATCH;
      return E_SEAL_MISMATCH;
    }
    state_ = WQSEAL_STATE_NONE;
    Bytes mac;
    HRESULT hr = Mac(ca, key, data, keyed, &mac);
    if (FAILED(hr)) {
      return hr;
    }
    // The lengths count as well: a value shorter than the computed MAC is a mismatch even if its
    // bytes agree.
    if (mac != value_) {
      state_ = WQSEAL_STATE_MISMATCH;
      return E_SEAL_MISMATCH;
    }
    state_ = WQSEAL_STATE_MATCH;
    return S_OK;
  }

  Bytes value_;
  // Kept apart from value_ being empty, since a decoded value may have no bytes.
  bool hasValue_ = false;
  uint32_t algorithm_ = 0;
  uint32_t state_ = WQSEAL_STATE_NONE;
  Bytes wrapped_;
  Bytes iv_;
  uint32_t mechanism_ = 0;
  uint32_t keyLength_ = 0;
  uint8_t keyId_[16] = {};
  uint8_t wrappingId_[16] = {};
  bool hasKey_ = false;
  uint32_t version_ = 1;
  uint32_t mode_ = 0;
};

}  // namespace

// The new object is in mode zero with no algorithm: SetMacAlgorithm comes before sealing, and
// SetKind too if the seal is to have its own key.
HRESULT WQYFS_CreateBinarySeal(iWQBinarySeal** out) {
  return CWQBinarySeal::CreateInstance(IID_iWQBinarySeal, reinterpret_cast<void**>(out));
}
