// What the three kinds of wrapping share: their common state and the
// iCtlWrapping operations over it, and the pieces of the stored form that
// are written and read alike.
#pragma once

#include <cstdint>
#include <cstring>

#include "access/wqctl.h"
#include "access/wqwrap.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"

namespace wqwrap {

// Stored tags shared by the kinds.
enum : uint16_t {
  kTagLabel = 32881,
  kTagId = 32882,
  kTagRecovery = 32883,
  kTagAdmin = 32894,
  kTagMandatory = 32897,
  kTagFlag08 = 32898,
  kTagSosOnly = 32912,
  kTagFlags = 131,
  kTagWrappedKey = 32884,
  kTagCreated = 132,
  kTagModified = 133,
  kTagFlag80 = 134,
  kTagProofKind = 135,
  kTagProofValue = 136,
  kTagProofChallenge = 137,
  kTagExtensions = 2,
  kTagLinkedId = 145,
};

// A copy of source (NULL stays NULL); false when out of memory.
bool CopyBstr(const WQBstr source, WQBstr* target);
// The text copied into a new counted string (NULL clears).
HRESULT ReplaceBstr(WQBstr* target, const wchar_t* text);

// Owns one codec object.
struct Tlv {
  WQTlvContext* p = nullptr;
  Tlv() = default;
  Tlv(const Tlv&) = delete;
  Tlv& operator=(const Tlv&) = delete;
  ~Tlv() { WQTLV_Destroy(p); }
};

// Writing: each returns the first failure.
HRESULT PutBytes(WQTlvContext* w, uint16_t tag, const WQBstr bytes);
HRESULT PutTime(WQTlvContext* w, uint16_t tag, WQFileTime time);
// Compatibility bools in their fixed order, for the flags the kind marks
// (a mask of WQACC_FLAG_*), then the whole flags when not 0.
HRESULT PutFlags(WQTlvContext* w, uint32_t flags, uint32_t compatible);
// Times as stored: the creation time unless unrecorded, the modification
// time unless equal to it.
HRESULT PutTimes(WQTlvContext* w, WQFileTime created, WQFileTime modified);
HRESULT PutExtensions(WQTlvContext* w, CWQCtlExtensionsBase* map);
// Hands out a malloc copy of the finished record.
HRESULT FinishCopy(WQTlvContext* w, uint8_t** bytes, uint32_t* size);

// Reading.
HRESULT ReadLabel(WQTlvContext* r, WQBstr* label);
// A copy of a byte string that must not be empty (E_INVALID_DATA).
HRESULT ReadRequiredBytes(WQTlvContext* r, uint16_t tag, WQBstr* bytes);
// The flags from 131, or from the compatibility bools the mask names.
HRESULT ReadFlags(WQTlvContext* r, uint32_t compatible, uint32_t* flags);
HRESULT ReadTimes(WQTlvContext* r, WQFileTime* created, WQFileTime* modified);
HRESULT ReadExtensions(WQTlvContext* r, CWQCtlExtensionsBase* map);
// Proof kind with its two strings when present (kind 0 otherwise).
HRESULT ReadProof(WQTlvContext* r, uint32_t* kind, WQBstr* challenge, WQBstr* value);

// Record copies by kind, so the common code can be written once.
inline HRESULT CopyRecord(WQPwdAccessRecord* d, const WQPwdAccessRecord* s) { return WQACC_CopyPwdAccessRecord(d, s); }
inline HRESULT CopyRecord(WQRsaAccessRecord* d, const WQRsaAccessRecord* s) { return WQACC_CopyRsaAccessRecord(d, s); }
inline HRESULT CopyRecord(WQIndAccessRecord* d, const WQIndAccessRecord* s) { return WQACC_CopyIndAccessRecord(d, s); }
inline void FreeRecord(WQPwdAccessRecord* r) { WQACC_FreePwdAccessRecord(r); }
inline void FreeRecord(WQRsaAccessRecord* r) { WQACC_FreeRsaAccessRecord(r); }
inline void FreeRecord(WQIndAccessRecord* r) { WQACC_FreeIndAccessRecord(r); }

// Fills the kind's own fields of a description; false when out of memory.
bool DescribeKind(const WQPwdAccessRecord& r, WQAccessDescription* d);
bool DescribeKind(const WQRsaAccessRecord& r, WQAccessDescription* d);
bool DescribeKind(const WQIndAccessRecord& r, WQAccessDescription* d);

// The common state and operations. T is the final class (a COM root of its
// own), Record its parameter record.
template <class T, class Record>
class CWrappingCommon : public virtual iCtlWrapping,
                        public virtual iCtlEncoderDecoder,
                        public virtual iCtlObject,
                        public CWQCtlExtensionsBase {
 public:
  static constexpr bool kHasLinkedId = requires(Record r) { r.hasLinkedId; };

  CWrappingCommon() { memset(&record_, 0, sizeof record_); }
  ~CWrappingCommon() override {
    FreeRecord(&record_);
    WQBSTR_Free(source_);
  }

  HRESULT GetDescription(WQAccessDescription* description) override {
    if (description == nullptr) {
      return E_POINTER;
    }
    WQAccessDescription d;
    memset(&d, 0, sizeof d);
    d.kind = GetType();
    memcpy(d.id, record_.id, 16);
    d.flags = record_.flags;
    d.sourceKind = sourceKind_;
    d.creationTime = record_.creationTime;
    d.modificationTime = record_.modificationTime;
    bool ok = CopyBstr(record_.label, &d.label);
    ok = CopyBstr(source_, &d.sourcePath) && ok;
    ok = DescribeKind(record_, &d) && ok;
    if (!ok) {
      WQACC_ClearAccessRecord(&d);
      return E_OUTOFMEMORY;
    }
    *description = d;
    return S_OK;
  }

  HRESULT GetLabel(WQBstr* label) override {
    if (label == nullptr) {
      return E_POINTER;
    }
    *label = nullptr;
    if (record_.label == nullptr || !CopyBstr(record_.label, label)) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  const wchar_t* GetLabelPtr() override { return record_.label; }
  HRESULT GetId(uint8_t* id) override {
    if (id == nullptr) {
      return E_POINTER;
    }
    memcpy(id, record_.id, 16);
    return S_OK;
  }
  int32_t IsRecovery() override { return (record_.flags & WQACC_FLAG_RECOVERY) != 0 ? 1 : 0; }
  int32_t IsAdmin() override { return (record_.flags & WQACC_FLAG_ADMIN) != 0 ? 1 : 0; }
  int32_t IsFlag08() override { return (record_.flags & WQACC_FLAG_08) != 0 ? 1 : 0; }
  int32_t IsFlag04() override { return (record_.flags & WQACC_FLAG_MANDATORY) != 0 ? 1 : 0; }
  HRESULT GetWrappedKey(WQBstr* wrappedKey) override { return CopyOut(record_.wrappedKey, wrappedKey); }

  HRESULT SetSource(const wchar_t* path, uint32_t kind) override {
    HRESULT hr = ReplaceBstr(&source_, path);
    if (SUCCEEDED(hr)) {
      sourceKind_ = kind;
    }
    return hr;
  }
  HRESULT GetSource(WQBstr* path, uint32_t* kind) override {
    if (path != nullptr && source_ != nullptr && !CopyBstr(source_, path)) {
      return E_OUTOFMEMORY;
    }
    if (kind != nullptr) {
      *kind = sourceKind_;
    }
    return S_OK;
  }

  HRESULT GetLinkedId(uint8_t* id) override {
    if constexpr (kHasLinkedId) {
      if (id == nullptr) {
        return E_POINTER;
      }
      if (record_.hasLinkedId == 0) {
        return E_NOTFOUND;
      }
      memcpy(id, record_.linkedId, 16);
      return S_OK;
    } else {
      return E_NOTFOUND;
    }
  }
  void SetLinkedId(const uint8_t* id) override {
    if constexpr (kHasLinkedId) {
      if (id != nullptr) {
        memcpy(record_.linkedId, id, 16);
        record_.hasLinkedId = 1;
      }
    }
  }

  HRESULT Clone(iCtlObject** out) override {
    if (out == nullptr) {
      return E_POINTER;
    }
    *out = nullptr;
    return T::CreateInstanceFilled(IID_iCtlObject, reinterpret_cast<void**>(out), [this](T* copy) {
      HRESULT hr = copy->SetFromRecord(&record_);
      if (SUCCEEDED(hr)) {
        hr = copy->SetSource(source_, sourceKind_);
      }
      if (SUCCEEDED(hr)) {
        hr = CopyTo(static_cast<iCtlExtensions*>(copy));
      }
      return hr;
    });
  }

 protected:
  static HRESULT CopyOut(const WQBstr value, WQBstr* out) {
    if (out == nullptr) {
      return E_POINTER;
    }
    return CopyBstr(value, out) ? S_OK : E_OUTOFMEMORY;
  }

  // Back to the empty state of a new wrapping.
  void ClearState() {
    FreeRecord(&record_);
    Clear();
    WQBSTR_Free(source_);
    source_ = nullptr;
    sourceKind_ = 0;
  }

  // SetFromRecord of every kind.
  HRESULT ReplaceRecord(const Record* record) {
    if (record == nullptr) {
      return E_POINTER;
    }
    Record copy;
    HRESULT hr = CopyRecord(&copy, record);
    ClearState();
    if (FAILED(hr)) {
      return hr;
    }
    record_ = copy;
    return S_OK;
  }

  Record record_;
  WQBstr source_ = nullptr;
  uint32_t sourceKind_ = 0;
};

}  // namespace wqwrap
