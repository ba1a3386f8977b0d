// The indirect access: the content key wrapped for the RSA key of another
// access file, which it names by file name.
#include "foundation/rtc.h"
#include "wrappings/wrapping_util.h"

namespace {

using namespace wqwrap;

// Holds one indirect access record in memory and converts it to and from tagged binary data.
// SetFromRecord and Decode fill record_, the getters hand out copies of its strings, and Encode
// writes it back out with the same schema and flag mask that Read uses. Up to WQACC_ATTACHED_MAX
// COM objects can be attached beside the record; they are not encoded, and loading a new record
// drops them. Encode refuses a record that lacks a required string or blob, so a new object must
// be filled before it is encoded.
enum : uint16_t {
  kTagRsaScheme = 32892,
  kTagAccessFileKey = 128,
  kTagAccessFileName = 32895,
};

// PutFlags and ReadFlags both get this mask, so a change here affects writing and reading
// together. WQACC_FLAG_NO_ADMIN_INSIDE is left out because Encode and Read carry it separately
// under kTagFlag80.
constexpr uint32_t kCompatibleFlags = WQACC_FLAG_08 | WQACC_FLAG_MANDATORY | WQACC_FLAG_SOS_ONLY;

// Writer and reader share this table, so a tag used in Encode or Read needs a row here.
// WQTLV_Create receives no row count, which is why the all-zero row must stay last.
constexpr WQTlvSchemaRow kSchema[] = {
    {kTagLabel, 0, WQTLV_TYPE_STRING, 1, 1},
    {kTagId, 0, WQTLV_TYPE_GUID, 1, 1},
    {kTagMandatory, 0, WQTLV_TYPE_BOOL, 0, 1},
    {kTagFlag08, 0, WQTLV_TYPE_BOOL, 0, 1},
    {kTagFlags, 0, WQTLV_TYPE_UINT32, 0, 1},
    {kTagAccessFileName, 0, WQTLV_TYPE_STRING, 1, 1},
    {kTagWrappedKey, 0, WQTLV_TYPE_BLOB, 1, 1},
    {kTagRsaScheme, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagAccessFileKey, 0, WQTLV_TYPE_BLOB, 1, 1},
    {kTagProofKind, 0, WQTLV_TYPE_UINT32, 0, 1},
    {kTagProofChallenge, 0, WQTLV_TYPE_BLOB, 0, 1},
    {kTagProofValue, 0, WQTLV_TYPE_BLOB, 0, 1},
    {kTagCreated, 0, WQTLV_TYPE_BLOB, 0, 1},
    {kTagModified, 0, WQTLV_TYPE_BLOB, 0, 1},
    {kTagFlag80, 0, WQTLV_TYPE_BOOL, 0, 1},
    {kTagSosOnly, 0, WQTLV_TYPE_BOOL, 0, 1},
    {kTagExtensions, 0, WQTLV_TYPE_RECORD, 0, 1},
    {0, 0, 0, 0, 0},
};

// The stored name, or its last part when the whole is refused.
HRESULT AcceptStoredName(const wchar_t* text, uint32_t chars, WQBstr* name) {
  if (chars == 0) {
    return E_INVALID_DATA;
  }
  // Zero keeps the whole name. The loop below runs only when the whole name is refused, and leaves
  // start just past the last slash or backslash. For "dir\a.b" (7 characters) the backslash is at
  // index 3, so start becomes 4 and the 3 characters "a.b" are checked again.
  uint32_t start = 0;
  if (FAILED(WQACC_CheckAccessFileName(text, chars))) {
    for (uint32_t i = 0; i < chars; ++i) {
      if (text[i] == L'/' || text[i] == L'\\') {
        start = i + 1;
      }
    }
    // Without a separator this repeats the check on the whole name and yields its error code. A
    // name ending in a separator leaves zero characters to check.
    HRESULT hr = WQACC_CheckAccessFileName(text + start, chars - start);
    // A bad name here comes from the stored data and not from a caller's argument, so it is
    // reported as invalid data. Other failures pass through unchanged.
    if (hr == E_INVALID_NAME) {
      return E_INVALID_DATA;
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  *name = WQBSTR_AllocLen(text + start, chars - start);
  return *name != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Each non-null slot of attached_ owns one COM reference, which the destructor, Decode and a
// successful name check in SetFromRecord give up.
class CWrappingInd : public CWQInternalComRootTpl<CWrappingInd>,
                     public CWrappingCommon<CWrappingInd, WQIndAccessRecord>,
                     public virtual iCtlWrappingInd {
 public:
  using Interfaces = WQInterfaces<CWrappingInd, iCtlWrapping, iCtlWrappingInd, iCtlEncoderDecoder, iCtlObject,
                                  iCtlExtensions>;

  ~CWrappingInd() override { ReleaseAttached(); }

  uint32_t GetType() override { return WQACC_TYPE_INDIRECT; }
  // This answer and IsAdmin are fixed and ignore the bits in record_.flags, which SetFlags stores
  // without masking.
  int32_t IsRecovery() override { return 0; }
  int32_t IsAdmin() override { return 0; }
  uint32_t GetFlags() override { return record_.flags; }
  void SetFlags(uint32_t flags) override { record_.flags = flags; }
  int32_t IsFlag80() override { return (record_.flags & WQACC_FLAG_NO_ADMIN_INSIDE) != 0 ? 1 : 0; }
  HRESULT GetCreationTime(WQFileTime* time) override { return Put(time, record_.creationTime); }
  HRESULT GetModificationTime(WQFileTime* time) override { return Put(time, record_.modificationTime); }

  void SetAttached(uint32_t index, IUnknown* object) override {
    WQRTC_CHECK(index >= 1 && index <= WQACC_ATTACHED_MAX);
    // The range is tested again so that a bad index cannot reach the array even if execution
    // continues after the check. Indexes are 1-based: index 1 is attached_[0].
    if (index < 1 || index > WQACC_ATTACHED_MAX) {
      return;
    }
    // The new reference is taken before the old one is released. If the same object is set again,
    // releasing first could destroy it while it is still needed.
    if (object != nullptr) {
      object->AddRef();
    }
    IUnknown* old = attached_[index - 1];
    attached_[index - 1] = object;
    if (old != nullptr) {
      old->Release();
    }
  }
  IUnknown* GetAttached(uint32_t index) override {
    WQRTC_CHECK(index >= 1 && index <= WQACC_ATTACHED_MAX);
    if (index < 1 || index > WQACC_ATTACHED_MAX) {
      return nullptr;
    }
    IUnknown* object = attached_[index - 1];
    // The caller receives its own reference and must release it; the slot keeps its own.
    if (object != nullptr) {
      object->AddRef();
    }
    return object;
  }

  HRESULT GetKeyParams(uint32_t* proofKind, WQBstr* proofChallenge, WQBstr* proofValue) override {
    WQBstr challenge = nullptr;
    WQBstr value = nullptr;
    // Both copies are made into locals before any output is written, so running out of memory
    // leaves the caller's variables untouched. Each output is optional, and a null pointer skips
    // its copy.
    if ((proofChallenge != nullptr && !CopyBstr(record_.proofChallenge, &challenge)) ||
        (proofValue != nullptr && !CopyBstr(record_.proofValue, &value))) {
      WQBSTR_Free(challenge);
      return E_OUTOFMEMORY;
    }
    if (proofChallenge != nullptr) {
      *proofChallenge = challenge;
    }
    if (proofValue != nullptr) {
      *proofValue = value;
    }
    if (proofKind != nullptr) {
      *proofKind = record_.proofKind;
    }
    return S_OK;
  }

  HRESULT GetRsaScheme(uint32_t* scheme) override { return Put(scheme, record_.rsaScheme); }

  HRESULT SetFromRecord(const WQIndAccessRecord* record) override {
    if (record == nullptr) {
      return E_POINTER;
    }
    // A record without a file name is accepted here, although Encode will refuse it until
    // SetAccessFileName supplies one. The check comes before ReleaseAttached so that a bad name
    // leaves both the record and the attached objects as they were.
    if (record->accessFileName != nullptr) {
      HRESULT hr = WQACC_CheckAccessFileName(record->accessFileName, WQBSTR_Len(record->accessFileName));
      if (FAILED(hr)) {
        return hr;
      }
    }
    ReleaseAttached();
    return ReplaceRecord(record);
  }

  HRESULT GetRecord(WQIndAccessRecord* record) override {
    if (record == nullptr) {
      return E_POINTER;
    }
    // The destination is overwritten without freeing what it held, so the caller should pass a
    // record that owns no strings. The copies then belong to the caller.
    return WQACC_CopyIndAccessRecord(record, &record_);
  }

  HRESULT GetAccessFileName(WQBstr* name) override { return CopyOut(record_.accessFileName, name); }

  HRESULT SetAccessFileName(const WQBstr name) override {
    HRESULT hr = WQACC_CheckAccessFileName(name, WQBSTR_Len(name));
    if (FAILED(hr)) {
      return hr;
    }
    WQBSTR_Free(record_.accessFileName);
    // Clearing the field keeps the record from pointing at freed memory while the copy is made.
    record_.accessFileName = nullptr;
    return CopyBstr(name, &record_.accessFileName) ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT GetAccessFileKey(WQBstr* key) override { return CopyOut(record_.accessFileKey, key); }

  HRESULT Encode(uint8_t** bytes, uint32_t* size) override {
    if (bytes == nullptr || size == nullptr) {
      return E_POINTER;
    }
    const WQIndAccessRecord& r = record_;
    // The proof fields matter only when proofKind is not 0. With proofKind 1 and an empty
    // challenge the record is refused; with proofKind 0 the same record passes and no proof tags
    // are written.
    if (WQBSTR_Len(r.label) == 0 || WQBSTR_ByteLen(r.wrappedKey) == 0 || WQBSTR_ByteLen(r.accessFileKey) == 0 ||
        WQBSTR_Len(r.accessFileName) == 0 ||
        (r.proofKind != 0 && (WQBSTR_ByteLen(r.proofValue) == 0 || WQBSTR_ByteLen(r.proofChallenge) == 0))) {
      return E_INVALID_DATA;
    }
    Tlv w;
    // From here each step runs only if the previous ones succeeded, so hr keeps the first error
    // and the output is not produced from a partial record.
    HRESULT hr = WQTLV_Create(WQTLV_MODE_WRITER, kSchema, nullptr, nullptr, &w.p);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutString(w.p, kTagLabel, r.label, WQBSTR_Len(r.label));
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutGuid(w.p, kTagId, r.id);
    }
    if (SUCCEEDED(hr)) {
      hr = PutFlags(w.p, r.flags, kCompatibleFlags);
    }
    if (SUCCEEDED(hr)) {
      hr = PutBytes(w.p, kTagWrappedKey, r.wrappedKey);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutUInt32(w.p, kTagRsaScheme, r.rsaScheme);
    }
    if (SUCCEEDED(hr)) {
      hr = PutBytes(w.p, kTagAccessFileKey, r.accessFileKey);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutString(w.p, kTagAccessFileName, r.accessFileName, WQBSTR_Len(r.accessFileName));
    }
    // The tag is written only when the bit is set. Read accepts its absence.
    if (SUCCEEDED(hr) && (r.flags & WQACC_FLAG_NO_ADMIN_INSIDE) != 0) {
      hr = WQTLV_PutBool(w.p, kTagFlag80, 1);
    }
    if (SUCCEEDED(hr) && r.proofKind != 0) {
      hr = WQTLV_PutUInt32(w.p, kTagProofKind, r.proofKind);
      if (SUCCEEDED(hr)) {
        hr = PutBytes(w.p, kTagProofValue, r.proofValue);
      }
      if (SUCCEEDED(hr)) {
        hr = PutBytes(w.p, kTagProofChallenge, r.proofChallenge);
      }
    }
    if (SUCCEEDED(hr)) {
      hr = PutTimes(w.p, r.creationTime, r.modificationTime);
    }
    if (SUCCEEDED(hr)) {
      hr = PutExtensions(w.p, this);
    }
    if (SUCCEEDED(hr)) {
      hr = FinishCopy(w.p, bytes, size);
    }
    return hr;
  }

  HRESULT Decode(const uint8_t* bytes, uint32_t size) override {
    ReleaseAttached();
    ClearState();
    HRESULT hr = Read(bytes, size);
    // Read fills record_ field by field, so a failure halfway would otherwise leave a mix of
    // decoded and empty fields.
    if (FAILED(hr)) {
      ClearState();
    }
    return hr;
  }

 private:
  template <class V>
  static HRESULT Put(V* out, V value) {
    if (out == nullptr) {
      return E_POINTER;
    }
    *out = value;
    return S_OK;
  }

  void ReleaseAttached() {
    for (IUnknown*& object : attached_) {
      if (object != nullptr) {
        // The slot is emptied before Release, so code that runs during the release and looks at
        // the slot does not find the departing object.
        IUnknown* old = object;
        object = nullptr;
        old->Release();
      }
    }
  }

  HRESULT Read(const uint8_t* bytes, uint32_t size) {
    WQIndAccessRecord& r = record_;
    Tlv reader;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_READER, kSchema, nullptr, nullptr, &reader.p);
    WQTlvContext* t = reader.p;
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Load(t, bytes, size);
    }
    if (SUCCEEDED(hr)) {
      hr = ReadLabel(t, &r.label);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetGuid(t, kTagId, 1, r.id);
    }
    if (SUCCEEDED(hr)) {
      hr = ReadFlags(t, kCompatibleFlags, &r.flags);
    }
    if (SUCCEEDED(hr)) {
      hr = ReadRequiredBytes(t, kTagWrappedKey, &r.wrappedKey);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetUInt32(t, kTagRsaScheme, 1, &r.rsaScheme);
    }
    if (SUCCEEDED(hr)) {
      hr = ReadRequiredBytes(t, kTagAccessFileKey, &r.accessFileKey);
    }
    if (SUCCEEDED(hr)) {
      hr = ReadProof(t, &r.proofKind, &r.proofChallenge, &r.proofValue);
    }
    if (SUCCEEDED(hr)) {
      const wchar_t* text = nullptr;
      uint32_t chars = 0;
      hr = WQTLV_GetString(t, kTagAccessFileName, 1, &text, &chars);
      if (SUCCEEDED(hr)) {
        hr = AcceptStoredName(text, chars, &r.accessFileName);
      }
    }
    if (SUCCEEDED(hr)) {
      int value = 0;
      // The tag, when present, overrides whatever ReadFlags put in this bit: true sets it and
      // false clears it. When it is absent, the bit stays as ReadFlags left it, and E_NOTFOUND
      // must become S_OK or the remaining steps would be skipped.
      hr = WQTLV_GetBool(t, kTagFlag80, 1, &value);
      if (SUCCEEDED(hr)) {
        r.flags = value != 0 ? (r.flags | WQACC_FLAG_NO_ADMIN_INSIDE) : (r.flags & ~WQACC_FLAG_NO_ADMIN_INSIDE);
      } else if (hr == E_NOTFOUND) {
        hr = S_OK;
      }
    }
    if (SUCCEEDED(hr)) {
      hr = ReadTimes(t, &r.creationTime, &r.modificationTime);
    }
    if (SUCCEEDED(hr)) {
      hr = ReadExtensions(t, this);
    }
    // Any success code other than S_OK is reduced to S_OK for the caller.
    return FAILED(hr) ? hr : S_OK;
  }

  IUnknown* attached_[WQACC_ATTACHED_MAX] = {};
};

}  // namespace

HRESULT WQACC_CreateWrappingInd(iCtlWrappingInd** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWrappingInd::CreateInstance(IID_iCtlWrappingInd, reinterpret_cast<void**>(out));
}
