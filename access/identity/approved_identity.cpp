// The approved user identity.
#include <cstdlib>
#include <cstring>

#include "access/wqidentity.h"
#include "foundation/wqbytes.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"

namespace {

// Holds one approval, made of a user identity, a certificate, a time and a list of signers, and
// turns it into TLV bytes and back. Encode writes the identity through its own Encode and each
// signer through a second writer, and nests the results as records; Decode takes them apart in the
// same order. The object holds a reference to the identity and owns its copies of the certificate
// and the signer data until Clear gives them up. An identity must come from InitNew, Decode or
// SetIdentity before Encode can work.
enum : uint16_t {
  kTagVersion = 0x8101,
  kTagTime = 0x8102,
  kTagCertificate = 0x8103,
  kTagIdentity = 0x8104,
  kTagSigner = 0x8105,
  kTagFirst = 0x8106,
  kTagSecond = 0x8107,
  kTagData = 0x8108,
};

constexpr WQTlvSchemaRow kApprovalSchema[] = {
    {kTagVersion, 0, WQTLV_TYPE_UINT32, 1, 1},  {kTagTime, 0, WQTLV_TYPE_BLOB, 0, 1},
    {kTagCertificate, 0, WQTLV_TYPE_BLOB, 1, 1}, {kTagIdentity, 0, WQTLV_TYPE_RECORD, 1, 1},
    {kTagSigner, 0, WQTLV_TYPE_RECORD, 1, 65535}, {0, 0, 0, 0, 0},
};
// A signer is a small TLV message of its own inside a kTagSigner record, which is why Encode and
// Decode each hold two contexts.
constexpr WQTlvSchemaRow kSignerSchema[] = {
    {kTagFirst, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagSecond, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagData, 0, WQTLV_TYPE_BLOB, 1, 1},
    {0, 0, 0, 0, 0},
};

// Destroys the context when the scope ends, so the early returns need no cleanup. A copied Tlv
// would destroy the same context twice.
struct Tlv {
  WQTlvContext* p = nullptr;
  ~Tlv() { WQTLV_Destroy(p); }
};

// Owns data. The array is moved with realloc and memmove, so the struct must stay trivially
// copyable.
struct WQApprovalSigner {
  uint32_t first;
  uint32_t second;
  WQBstr data;
};

class CApprovedUserIdentity : public CWQInternalComRootTpl<CApprovedUserIdentity>,
                              public virtual iWQApprovedUserIdentity {
 public:
  using Interfaces = WQInterfaces<CApprovedUserIdentity, iWQApprovedUserIdentity>;

  ~CApprovedUserIdentity() override { Clear(); }

  HRESULT InitNew() override {
    Clear();
    return WQACC_CreateUserIdentity(&identity_);
  }

  // Removes signers from the end, so no entry has to be moved, and reaches a count of zero before
  // the array is freed. The pointers are set to null because InitNew, Decode and the destructor
  // may call this on an object already cleared.
  void Clear() override {
    version_ = 1;
    if (identity_ != nullptr) {
      identity_->Release();
      identity_ = nullptr;
    }
    WQBSTR_Free(certificate_);
    certificate_ = nullptr;
    while (signerCount_ != 0) {
      RemoveSigner(signerCount_ - 1);
    }
    free(signers_);
    signers_ = nullptr;
  }

  HRESULT Encode(WQBstr* out) override {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    *out = nullptr;
    if (identity_ == nullptr) {
      return E_INVALIDARG;
    }
    // The reader refuses an approval without a certificate or with a signer
    // without data.
    if (WQBSTR_ByteLen(certificate_) == 0) {
      return E_INVALID_DATA;
    }
    Tlv w;
    Tlv signer;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_WRITER, kApprovalSchema, nullptr, nullptr, &w.p);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Create(WQTLV_MODE_WRITER, kSignerSchema, nullptr, nullptr, &signer.p);
    }
    if (SUCCEEDED(hr)) {
      // The constant goes out, not version_; Decode turns down other numbers.
      hr = WQTLV_PutUInt32(w.p, kTagVersion, 1);
    }
    if (SUCCEEDED(hr)) {
      uint8_t time[8];
      // Lowest byte first, to match ReadU64LE in Decode: 0x0102 is written as 02 01 and then six
      // zero bytes.
      for (int i = 0; i < 8; ++i) {
        time[i] = static_cast<uint8_t>(time_ >> (8 * i));
      }
      hr = WQTLV_PutBlob(w.p, kTagTime, time, sizeof time);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutBlob(w.p, kTagCertificate, certificate_, WQBSTR_ByteLen(certificate_));
    }
    WQBstr identity = nullptr;
    if (SUCCEEDED(hr)) {
      hr = identity_->Encode(&identity);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutRecord(w.p, kTagIdentity, identity, WQBSTR_ByteLen(identity));
    }
    WQBSTR_Free(identity);
    // One signer writer serves the whole loop. Its finished bytes go into w first, then
    // WQTLV_Reset readies it for the next signer. A signer without data stops the loop with
    // E_INVALID_DATA, and out stays null.
    for (uint32_t i = 0; SUCCEEDED(hr) && i < signerCount_; ++i) {
      const WQApprovalSigner& s = signers_[i];
      hr = WQBSTR_ByteLen(s.data) != 0 ? WQTLV_PutUInt32(signer.p, kTagFirst, s.first) : E_INVALID_DATA;
      if (SUCCEEDED(hr)) {
        hr = WQTLV_PutUInt32(signer.p, kTagSecond, s.second);
      }
      if (SUCCEEDED(hr)) {
        hr = WQTLV_PutBlob(signer.p, kTagData, s.data, WQBSTR_ByteLen(s.data));
      }
      const uint8_t* bytes = nullptr;
      uint32_t length = 0;
      if (SUCCEEDED(hr)) {
        hr = WQTLV_Finish(signer.p, &bytes, &length);
      }
      if (SUCCEEDED(hr)) {
        hr = WQTLV_PutRecord(w.p, kTagSigner, bytes, length);
      }
      WQTLV_Reset(signer.p);
    }
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Finish(w.p, &bytes, &length);
    }
    if (SUCCEEDED(hr)) {
      *out = WQBSTR_AllocBytes(bytes, length);
      hr = *out != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    return hr;
  }

  // Clears the object first, so after a failure the old content is gone and the fields read so far
  // remain set.
  HRESULT Decode(const uint8_t* bytes, uint32_t size) override {
    Clear();
    Tlv r;
    Tlv signer;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_READER, kApprovalSchema, nullptr, nullptr, &r.p);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Create(WQTLV_MODE_READER, kSignerSchema, nullptr, nullptr, &signer.p);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Load(r.p, bytes, size);
    }
    if (FAILED(hr)) {
      return hr;
    }
    uint32_t version = 0;
    // An absent or unreadable version is bad data; a readable one other than 1 has its own error
    // code, so callers can tell the two apart.
    if (FAILED(WQTLV_GetUInt32(r.p, kTagVersion, 1, &version))) {
      return E_INVALID_DATA;
    }
    if (version != 1) {
      return E_WQACC_APPROVAL_VERSION;
    }
    version_ = version;
    const uint8_t* value = nullptr;
    uint32_t length = 0;
    // The time may be absent, but when present it must be exactly eight bytes long.
    hr = WQTLV_GetBlob(r.p, kTagTime, 1, &value, &length);
    if (SUCCEEDED(hr)) {
      WQByteReader reader(value, length);
      uint64_t time = 0;
      if (length != 8 || !reader.ReadU64LE(&time)) {
        return E_INVALID_DATA;
      }
      time_ = time;
    } else if (hr != E_NOTFOUND) {
      return hr;
    }
    hr = WQTLV_GetBlob(r.p, kTagCertificate, 1, &value, &length);
    if (FAILED(hr)) {
      return hr;
    }
    if (length == 0) {
      return E_INVALID_DATA;
    }
    certificate_ = WQBSTR_AllocBytes(value, length);
    if (certificate_ == nullptr) {
      return E_OUTOFMEMORY;
    }
    if (FAILED(WQTLV_GetRecord(r.p, kTagIdentity, 1, &value, &length))) {
      return E_INVALID_DATA;
    }
    hr = WQACC_CreateUserIdentity(&identity_);
    if (SUCCEEDED(hr)) {
      hr = identity_->Decode(value, length);
    }
    // Records are counted from 1, and E_NOTFOUND is the normal end of the list. An empty record is
    // passed over. The return after the loop is reached only with an error, which may also come
    // from the identity.
    for (uint32_t n = 1; SUCCEEDED(hr); ++n) {
      hr = WQTLV_GetRecord(r.p, kTagSigner, n, &value, &length);
      if (hr == E_NOTFOUND) {
        return S_OK;
      }
      if (SUCCEEDED(hr) && length != 0) {
        hr = ReadSigner(signer.p, value, length);
      }
    }
    return hr;
  }

  // These getters lend what the object holds, with no added reference and no copy. Do not keep the
  // identity or certificate pointer past a Clear, a Decode or the matching setter.
  iWQUserIdentity* GetIdentity() override { return identity_; }
  uint32_t GetVersion() override { return version_; }
  const WQFileTime* GetTime() override { return &time_; }
  WQBstr GetCertificate() override { return certificate_; }

  void SetIdentity(iWQUserIdentity* identity) override {
    if (identity == nullptr) {
      return;
    }
    // Taking the new reference before giving up the old one keeps the object alive when the same
    // identity is set again.
    identity->AddRef();
    if (identity_ != nullptr) {
      identity_->Release();
    }
    identity_ = identity;
  }
  void SetVersion(uint32_t version) override { version_ = version; }
  void SetTime(const WQFileTime* time) override {
    if (time != nullptr) {
      time_ = *time;
    }
  }
  HRESULT SetCertificate(const WQBstr certificate) override {
    WQBSTR_Free(certificate_);
    certificate_ = nullptr;
    if (certificate == nullptr) {
      return S_OK;
    }
    certificate_ = WQBSTR_AllocBytes(certificate, WQBSTR_ByteLen(certificate));
    return certificate_ != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  uint32_t GetSignerCount() override { return signerCount_; }
  WQBstr GetSignerData(uint32_t index) override {
    return index < signerCount_ ? signers_[index].data : nullptr;
  }
  // The outputs come as second, then first, the reverse of AddSigner. Both have the same type, so
  // the compiler will not catch a swap. An index past the end gives zeros.
  void GetSignerValues(uint32_t index, uint32_t* second, uint32_t* first) override {
    const bool present = index < signerCount_;
    if (second != nullptr) {
      *second = present ? signers_[index].second : 0;
    }
    if (first != nullptr) {
      *first = present ? signers_[index].first : 0;
    }
  }
  HRESULT RemoveSigner(uint32_t index) override {
    if (index >= signerCount_) {
      return E_NOTFOUND;
    }
    WQBSTR_Free(signers_[index].data);
    // Closes the gap: removing index 0 of 3 moves two entries, removing the last one moves none.
    // The array itself does not shrink.
    memmove(&signers_[index], &signers_[index + 1], (signerCount_ - index - 1) * sizeof(WQApprovalSigner));
    --signerCount_;
    return S_OK;
  }
  HRESULT AddSigner(const uint8_t* data, uint32_t length, uint32_t first, uint32_t second) override {
    if (data == nullptr && length != 0) {
      return E_INVALIDARG;
    }
    // The copy is made before the array grows, so a failure at either step leaves the list as it
    // was.
    WQBstr copy = WQBSTR_AllocBytes(data, length);
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    auto* grown = static_cast<WQApprovalSigner*>(realloc(signers_, (signerCount_ + 1) * sizeof(WQApprovalSigner)));
    if (grown == nullptr) {
      WQBSTR_Free(copy);
      return E_OUTOFMEMORY;
    }
    signers_ = grown;
    signers_[signerCount_++] = WQApprovalSigner{first, second, copy};
    return S_OK;
  }

 private:
  HRESULT ReadSigner(WQTlvContext* reader, const uint8_t* bytes, uint32_t length) {
    HRESULT hr = WQTLV_Load(reader, bytes, length);
    if (FAILED(hr)) {
      return hr;
    }
    uint32_t first = 0;
    uint32_t second = 0;
    if (FAILED(WQTLV_GetUInt32(reader, kTagFirst, 1, &first)) ||
        FAILED(WQTLV_GetUInt32(reader, kTagSecond, 1, &second))) {
      return E_INVALID_DATA;
    }
    const uint8_t* data = nullptr;
    uint32_t dataLength = 0;
    hr = WQTLV_GetBlob(reader, kTagData, 1, &data, &dataLength);
    if (FAILED(hr)) {
      return hr;
    }
    if (dataLength == 0) {
      return E_INVALID_DATA;
    }
    return AddSigner(data, dataLength, first, second);
  }

  iWQUserIdentity* identity_ = nullptr;
  uint32_t version_ = 1;
  WQFileTime time_ = 0;
  WQBstr certificate_ = nullptr;
  WQApprovalSigner* signers_ = nullptr;
  uint32_t signerCount_ = 0;
};

}  // namespace

HRESULT WQACC_CreateApprovedUserIdentity(iWQApprovedUserIdentity** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CApprovedUserIdentity::CreateInstance(IID_iWQApprovedUserIdentity, reinterpret_cast<void**>(out));
}
