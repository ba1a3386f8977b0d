// The password access.
#include "wrappings/wrapping_util.h"

namespace {

using namespace wqwrap;

// Holds one password access record in memory and converts it to and from tagged binary data. The
// record keeps two separate sets of mechanism, salt and iteration count, one for wrapping the key
// and one for the verifier. SetFromRecord or Decode fills record_, the getters return copies of
// its strings, and Encode writes it with the same schema and flag mask that Read uses. Decode
// clears the state before reading and again after a failure, so a failed load leaves no partial
// record behind.
enum : uint16_t {
  kTagWrapMechanism = 32885,
  kTagWrapSalt = 32886,
  kTagWrapIterations = 32887,
  kTagVerifierMechanism = 32888,
  kTagVerifier = 32889,
  kTagVerifierSalt = 32890,
  kTagVerifierIterations = 32891,
  kTagKeyType = 32892,
};

// Unlike the indirect access, this mask includes the recovery and admin bits, matching the two
// extra rows in the schema. PutFlags and ReadFlags must keep getting the same mask.
constexpr uint32_t kCompatibleFlags =
    WQACC_FLAG_RECOVERY | WQACC_FLAG_ADMIN | WQACC_FLAG_08 | WQACC_FLAG_MANDATORY | WQACC_FLAG_SOS_ONLY;

// Tag numbers have meaning only together with their schema: 32892 is the key type here but the RSA
// scheme in the indirect access. The all-zero row must stay last because WQTLV_Create gets no row
// count.
constexpr WQTlvSchemaRow kSchema[] = {
    {kTagLabel, 0, WQTLV_TYPE_STRING, 1, 1},
    {kTagId, 0, WQTLV_TYPE_GUID, 1, 1},
    {kTagRecovery, 0, WQTLV_TYPE_BOOL, 0, 1},
    {kTagAdmin, 0, WQTLV_TYPE_BOOL, 0, 1},
    {kTagMandatory, 0, WQTLV_TYPE_BOOL, 0, 1},
    {kTagFlag08, 0, WQTLV_TYPE_BOOL, 0, 1},
    {kTagFlags, 0, WQTLV_TYPE_UINT32, 0, 1},
    {kTagWrappedKey, 0, WQTLV_TYPE_BLOB, 1, 1},
    {kTagWrapMechanism, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagWrapSalt, 0, WQTLV_TYPE_BLOB, 1, 1},
    {kTagWrapIterations, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagVerifierMechanism, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagVerifierSalt, 0, WQTLV_TYPE_BLOB, 1, 1},
    {kTagVerifierIterations, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagVerifier, 0, WQTLV_TYPE_BLOB, 1, 1},
    {kTagKeyType, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagCreated, 0, WQTLV_TYPE_BLOB, 0, 1},
    {kTagModified, 0, WQTLV_TYPE_BLOB, 0, 1},
    {kTagSosOnly, 0, WQTLV_TYPE_BOOL, 0, 1},
    {kTagExtensions, 0, WQTLV_TYPE_RECORD, 0, 1},
    {kTagLinkedId, 0, WQTLV_TYPE_GUID, 0, 1},
    {0, 0, 0, 0, 0},
};

// The object has no storage for attached objects, so unlike the indirect access it needs no
// destructor to release them.
class CWrappingPwd : public CWQInternalComRootTpl<CWrappingPwd>,
                     public CWrappingCommon<CWrappingPwd, WQPwdAccessRecord>,
                     public virtual iCtlWrappingPwd {
 public:
  using Interfaces = WQInterfaces<CWrappingPwd, iCtlWrapping, iCtlWrappingPwd, iCtlEncoderDecoder, iCtlObject,
                                  iCtlExtensions>;

  uint32_t GetType() override { return WQACC_TYPE_PASSWORD; }
  uint32_t GetFlags() override { return record_.flags; }
  // The whole flag word is replaced without masking; bits outside kCompatibleFlags stay in memory,
  // and PutFlags is given the mask when the record is encoded.
  void SetFlags(uint32_t flags) override { record_.flags = flags; }
  HRESULT GetCreationTime(WQFileTime* time) override { return Put(time, record_.creationTime); }
  HRESULT GetModificationTime(WQFileTime* time) override { return Put(time, record_.modificationTime); }
  // The object is ignored and no reference is taken, so the caller's reference count is unaffected
  // and GetAttached returns null for every index.
  void SetAttached(uint32_t, IUnknown*) override {}
  IUnknown* GetAttached(uint32_t) override { return nullptr; }

  HRESULT GetKdfParams(uint32_t* wrapMechanism, WQBstr* wrapSalt, uint32_t* wrapIterations) override {
    // The salt is the only output that can fail, so it is copied first. On E_OUTOFMEMORY the salt
    // output is null and the two numbers have not been written.
    if (wrapSalt != nullptr && !CopyBstr(record_.wrapSalt, wrapSalt)) {
      return E_OUTOFMEMORY;
    }
    if (wrapMechanism != nullptr) {
      *wrapMechanism = record_.wrapMechanism;
    }
    if (wrapIterations != nullptr) {
      *wrapIterations = record_.wrapIterations;
    }
    return S_OK;
  }

  HRESULT GetKdfDetails(WQBstr* verifier, uint32_t* verifierMechanism, WQBstr* verifierSalt,
                        uint32_t* verifierIterations) override {
    WQBstr verifierCopy = nullptr;
    WQBstr saltCopy = nullptr;
    // Two copies can fail here, so both go into locals and the outputs are written only after both
    // succeed. If the verifier copy succeeds and the salt copy fails, the verifier copy must be
    // released here because the caller has not seen it.
    if ((verifier != nullptr && !CopyBstr(record_.verifier, &verifierCopy)) ||
        (verifierSalt != nullptr && !CopyBstr(record_.verifierSalt, &saltCopy))) {
      // The verifier is derived from the password, so its copy is wiped before the memory is
      // returned.
      WQACC_WipeFreeBstr(verifierCopy);
      return E_OUTOFMEMORY;
    }
    if (verifier != nullptr) {
      *verifier = verifierCopy;
    }
    if (verifierSalt != nullptr) {
      *verifierSalt = saltCopy;
    }
    if (verifierMechanism != nullptr) {
      *verifierMechanism = record_.verifierMechanism;
    }
    if (verifierIterations != nullptr) {
      *verifierIterations = record_.verifierIterations;
    }
    return S_OK;
  }

  HRESULT GetKeyType(uint32_t* keyType) override { return Put(keyType, record_.keyType); }
  HRESULT SetFromRecord(const WQPwdAccessRecord* record) override { return ReplaceRecord(record); }
  HRESULT GetRecord(WQPwdAccessRecord* record) override {
    if (record == nullptr) {
      return E_POINTER;
    }
    // The caller gets separate copies, including the wrapped key and verifier, and should release
    // them with WQACC_FreePwdAccessRecord so that they are wiped. The destination's earlier
    // contents are overwritten without being freed.
    return WQACC_CopyPwdAccessRecord(record, &record_);
  }

  HRESULT Encode(uint8_t** bytes, uint32_t* size) override {
    if (bytes == nullptr || size == nullptr) {
      return E_POINTER;
    }
    // What the reader would refuse is not written.
    const WQPwdAccessRecord& r = record_;
    // Only the strings and blobs are tested. Mechanisms, iteration counts and key type are written
    // as they stand, so a count of 0 passes this check.
    if (WQBSTR_Len(r.label) == 0 || WQBSTR_ByteLen(r.wrappedKey) == 0 || WQBSTR_ByteLen(r.wrapSalt) == 0 ||
        WQBSTR_ByteLen(r.verifier) == 0 || WQBSTR_ByteLen(r.verifierSalt) == 0) {
      return E_INVALID_DATA;
    }
    Tlv w;
    // Each later step depends on the success of those before it. The first error is therefore the
    // one returned, and FinishCopy hands out bytes only when every field was accepted.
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
      hr = WQTLV_PutUInt32(w.p, kTagWrapMechanism, r.wrapMechanism);
    }
    if (SUCCEEDED(hr)) {
      hr = PutBytes(w.p, kTagWrapSalt, r.wrapSalt);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutUInt32(w.p, kTagWrapIterations, r.wrapIterations);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutUInt32(w.p, kTagVerifierMechanism, r.verifierMechanism);
    }
    if (SUCCEEDED(hr)) {
      hr = PutBytes(w.p, kTagVerifier, r.verifier);
    }
    if (SUCCEEDED(hr)) {
      hr = PutBytes(w.p, kTagVerifierSalt, r.verifierSalt);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutUInt32(w.p, kTagVerifierIterations, r.verifierIterations);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutUInt32(w.p, kTagKeyType, r.keyType);
    }
    if (SUCCEEDED(hr)) {
      hr = PutTimes(w.p, r.creationTime, r.modificationTime);
    }
    // A separate marker decides whether the linked id exists, so no id value has to stand for
    // "none". When hasLinkedId is 0 the tag is omitted, whatever linkedId contains.
    if (SUCCEEDED(hr) && r.hasLinkedId != 0) {
      hr = WQTLV_PutGuid(w.p, kTagLinkedId, r.linkedId);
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
    // Read writes straight into record_, so the old strings must be dropped first; otherwise
    // fields absent from the new data could keep values from the old record.
    ClearState();
    HRESULT hr = Read(bytes, size);
    if (FAILED(hr)) {
      ClearState();
    }
    return hr;
  }

 private:
  // Used for plain values that are copied by assignment. Strings need CopyBstr instead, or the
  // caller would share a pointer with record_.
  template <class V>
  static HRESULT Put(V* out, V value) {
    if (out == nullptr) {
      return E_POINTER;
    }
    *out = value;
    return S_OK;
  }

  HRESULT Read(const uint8_t* bytes, uint32_t size) {
    WQPwdAccessRecord& r = record_;
    Tlv reader;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_READER, kSchema, nullptr, nullptr, &reader.p);
    WQTlvContext* t = reader.p;
    // Parsing must succeed before any tag is fetched. The steps after it follow the order of
    // Encode, apart from the optional linked id and extensions at the end, which are also read
    // last.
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
      hr = WQTLV_GetUInt32(t, kTagWrapMechanism, 1, &r.wrapMechanism);
    }
    if (SUCCEEDED(hr)) {
      hr = ReadRequiredBytes(t, kTagWrapSalt, &r.wrapSalt);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetUInt32(t, kTagWrapIterations, 1, &r.wrapIterations);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetUInt32(t, kTagVerifierMechanism, 1, &r.verifierMechanism);
    }
    if (SUCCEEDED(hr)) {
      hr = ReadRequiredBytes(t, kTagVerifier, &r.verifier);
    }
    if (SUCCEEDED(hr)) {
      hr = ReadRequiredBytes(t, kTagVerifierSalt, &r.verifierSalt);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetUInt32(t, kTagVerifierIterations, 1, &r.verifierIterations);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetUInt32(t, kTagKeyType, 1, &r.keyType);
    }
    if (SUCCEEDED(hr)) {
      hr = ReadTimes(t, &r.creationTime, &r.modificationTime);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetGuid(t, kTagLinkedId, 1, r.linkedId);
      // This must be set before E_NOTFOUND is turned into S_OK, or a missing id would be marked as
      // present. With the tag absent, hr is E_NOTFOUND, hasLinkedId becomes 0 and reading goes on;
      // any other error stays in hr and makes Decode clear the record.
      r.hasLinkedId = SUCCEEDED(hr) ? 1 : 0;
      if (hr == E_NOTFOUND) {
        hr = S_OK;
      }
    }
    if (SUCCEEDED(hr)) {
      hr = ReadExtensions(t, this);
    }
    return FAILED(hr) ? hr : S_OK;
  }
};

}  // namespace

HRESULT WQACC_CreateWrappingPwd(iCtlWrappingPwd** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  // The new object holds an empty record until SetFromRecord or Decode fills it, and Encode
  // refuses it before then.
  return CWrappingPwd::CreateInstance(IID_iCtlWrappingPwd, reinterpret_cast<void**>(out));
}
