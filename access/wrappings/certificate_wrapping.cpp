// The certificate access, and the search for a renewed certificate's access.
#include "pki/certapi.h"
#include "pki/pkiblob.h"
#include "wrappings/wrapping_util.h"

namespace {

using namespace wqwrap;

// The same name can carry another number elsewhere: kTagCertificate is 32893 here, for the
// certificate bytes inside one access, while collection.cpp gives it 32866 for the record of a
// whole access. The unnamed namespaces keep the two apart.
enum : uint16_t {
  kTagRsaScheme = 32892,
  kTagOldMechanism = 32888,  // admitted and ignored
  kTagOldVerifier = 32889,   // admitted and ignored
  kTagCertificate = 32893,
};

// Encode hands this mask to PutFlags and Read hands the same one to ReadFlags, so a change here
// bears on both directions at once.
constexpr uint32_t kCompatibleFlags =
    WQACC_FLAG_RECOVERY | WQACC_FLAG_ADMIN | WQACC_FLAG_08 | WQACC_FLAG_MANDATORY | WQACC_FLAG_SOS_ONLY;

// Encode and Read both create their TLV context on this table. The rows ending in 1, 1 are the
// elements Read cannot do without: label, id, wrapped key, scheme and certificate. An element that
// Encode starts to write needs a row here too, ahead of the closing zero row.
constexpr WQTlvSchemaRow kSchema[] = {
    {kTagLabel, 0, WQTLV_TYPE_STRING, 1, 1},
    {kTagId, 0, WQTLV_TYPE_GUID, 1, 1},
    {kTagRecovery, 0, WQTLV_TYPE_BOOL, 0, 1},
    {kTagAdmin, 0, WQTLV_TYPE_BOOL, 0, 1},
    {kTagMandatory, 0, WQTLV_TYPE_BOOL, 0, 1},
    {kTagFlag08, 0, WQTLV_TYPE_BOOL, 0, 1},
    {kTagFlags, 0, WQTLV_TYPE_UINT32, 0, 1},
    {kTagWrappedKey, 0, WQTLV_TYPE_BLOB, 1, 1},
    {kTagRsaScheme, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagOldMechanism, 0, WQTLV_TYPE_UINT32, 0, 1},
    {kTagOldVerifier, 0, WQTLV_TYPE_BLOB, 0, 1},
    {kTagProofKind, 0, WQTLV_TYPE_UINT32, 0, 1},
    {kTagProofChallenge, 0, WQTLV_TYPE_BLOB, 0, 1},
    {kTagProofValue, 0, WQTLV_TYPE_BLOB, 0, 1},
    {kTagCertificate, 0, WQTLV_TYPE_BLOB, 1, 1},
    {kTagCreated, 0, WQTLV_TYPE_BLOB, 0, 1},
    {kTagModified, 0, WQTLV_TYPE_BLOB, 0, 1},
    {kTagSosOnly, 0, WQTLV_TYPE_BOOL, 0, 1},
    {kTagExtensions, 0, WQTLV_TYPE_RECORD, 0, 1},
    {kTagLinkedId, 0, WQTLV_TYPE_GUID, 0, 1},
    {0, 0, 0, 0, 0},
};

// One access whose state sits in the inherited record_. SetFromRecord and Decode fill it;
// GetRecord and Encode turn it back into a caller's record or into bytes.
class CWrappingRSA : public CWQInternalComRootTpl<CWrappingRSA>,
                     public CWrappingCommon<CWrappingRSA, WQRsaAccessRecord>,
                     public virtual iCtlWrappingRSA {
 public:
  using Interfaces = WQInterfaces<CWrappingRSA, iCtlWrapping, iCtlWrappingRSA, iCtlEncoderDecoder, iCtlObject,
                                  iCtlExtensions>;

  uint32_t GetType() override { return WQACC_TYPE_CERTIFICATE; }
  uint32_t GetFlags() override { return record_.flags; }
  // Changes the flags alone; the modification time in the record stays as it was.
  void SetFlags(uint32_t flags) override { record_.flags = flags; }
  HRESULT GetCreationTime(WQFileTime* time) override { return Put(time, record_.creationTime); }
  HRESULT GetModificationTime(WQFileTime* time) override { return Put(time, record_.modificationTime); }
  // This kind of access keeps no attached objects: setting one takes no reference, and GetAttached
  // answers null for every index.
  void SetAttached(uint32_t, IUnknown*) override {}
  IUnknown* GetAttached(uint32_t) override { return nullptr; }

  // Both copies go into locals before an output is written, so E_OUTOFMEMORY leaves all three
  // outputs untouched. Each output may be null, and no copy is made for one that was not asked
  // for.
  HRESULT GetKeyParams(uint32_t* proofKind, WQBstr* proofChallenge, WQBstr* proofValue) override {
    WQBstr challenge = nullptr;
    WQBstr value = nullptr;
    if ((proofChallenge != nullptr && !CopyBstr(record_.proofChallenge, &challenge)) ||
        (proofValue != nullptr && !CopyBstr(record_.proofValue, &value))) {
      // The value is copied second, so if its copy was tried at all it is the one that failed, and
      // the challenge is all there is to release.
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
  HRESULT GetCertificate(WQBstr* certificate) override { return CopyOut(record_.certificate, certificate); }
  HRESULT SetFromRecord(const WQRsaAccessRecord* record) override { return ReplaceRecord(record); }
  HRESULT GetRecord(WQRsaAccessRecord* record) override {
    if (record == nullptr) {
      return E_POINTER;
    }
    return WQACC_CopyRsaAccessRecord(record, &record_);
  }

  // hr is carried through the whole chain: after the first failure nothing more is written, and
  // that code is what the caller gets.
  HRESULT Encode(uint8_t** bytes, uint32_t* size) override {
    if (bytes == nullptr || size == nullptr) {
      return E_POINTER;
    }
    const WQRsaAccessRecord& r = record_;
    // Label, wrapped key and certificate must be present because the reader requires them. A proof
    // is all or nothing: with proofKind 0 the two blobs are not looked at, with proofKind 1 both
    // must be non-empty, or E_INVALID_DATA comes back before a writer is created.
    if (WQBSTR_Len(r.label) == 0 || WQBSTR_ByteLen(r.wrappedKey) == 0 || WQBSTR_ByteLen(r.certificate) == 0 ||
        (r.proofKind != 0 && (WQBSTR_ByteLen(r.proofValue) == 0 || WQBSTR_ByteLen(r.proofChallenge) == 0))) {
      return E_INVALID_DATA;
    }
    Tlv w;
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
    // Kind 0 stands for no proof, so none of the three elements is written even if the record
    // still holds blobs.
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
      hr = PutBytes(w.p, kTagCertificate, r.certificate);
    }
    if (SUCCEEDED(hr)) {
      hr = PutTimes(w.p, r.creationTime, r.modificationTime);
    }
    // The bytes of the linked id do not tell whether it is set; hasLinkedId does, and Read derives
    // it from whether the element was found.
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

  // Clearing first keeps fields of an earlier record from surviving where the new one lacks them.
  // Clearing again on failure is needed because Read fills record_ field by field and may stop
  // halfway.
  HRESULT Decode(const uint8_t* bytes, uint32_t size) override {
    ClearState();
    HRESULT hr = Read(bytes, size);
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

  HRESULT Read(const uint8_t* bytes, uint32_t size) {
    WQRsaAccessRecord& r = record_;
    Tlv reader;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_READER, kSchema, nullptr, nullptr, &reader.p);
    // A short name for the pointer held by reader. It has to be taken after WQTLV_Create, which is
    // what fills reader.p.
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
      hr = ReadRequiredBytes(t, kTagCertificate, &r.certificate);
    }
    if (SUCCEEDED(hr)) {
      hr = ReadProof(t, &r.proofKind, &r.proofChallenge, &r.proofValue);
    }
    if (SUCCEEDED(hr)) {
      hr = ReadTimes(t, &r.creationTime, &r.modificationTime);
    }
    if (SUCCEEDED(hr)) {
      // An absent linked id is no error. The flag must be set before hr is rewritten to S_OK, or a
      // missing id would count as present.
      hr = WQTLV_GetGuid(t, kTagLinkedId, 1, r.linkedId);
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

// A decoded certificate object over its own copy of the bytes.
HRESULT DecodeCertificate(const WQBstr bytes, WQComPtr<iCertApi>* certificate) {
  WQBstr data = bytes;
  HRESULT hr = CCertApi::CreateInstance(certificate->Put());
  if (SUCCEEDED(hr)) {
    hr = (*certificate)->SetData(&data);
  }
  if (SUCCEEDED(hr)) {
    hr = (*certificate)->Decode();
  }
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace

HRESULT WQACC_CreateWrappingRSA(iCtlWrappingRSA** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWrappingRSA::CreateInstance(IID_iCtlWrappingRSA, reinterpret_cast<void**>(out));
}

// Decodes the given certificate once, then walks the collection in order. Once the pointer checks
// have passed, *found stays null unless a match is returned, and E_NOTFOUND means the walk ended
// without one.
HRESULT WQACC_FindCertificateAccessBySubject(iCtlWrappings* wrappings, const WQBstr certificate,
                                             iCtlWrapping** found) {
  if (wrappings == nullptr || found == nullptr) {
    return E_POINTER;
  }
  *found = nullptr;
  WQComPtr<iCertApi> given;
  HRESULT hr = DecodeCertificate(certificate, &given);
  if (FAILED(hr)) {
    return hr;
  }
  const uint32_t count = wrappings->GetCount();
  // Positions in the collection start at 1, so the last valid one equals count.
  for (uint32_t position = 1; position <= count; ++position) {
    WQComPtr<iCtlWrapping> wrapping;
    hr = wrappings->GetItem(position, wrapping.Put());
    if (FAILED(hr)) {
      return hr;
    }
    WQComPtr<iCtlWrappingRSA> rsa;
    // The type test comes first and spares the other kinds an interface query; the query then
    // supplies GetCertificate.
    if (wrapping->GetType() != WQACC_TYPE_CERTIFICATE || FAILED(wrapping.As(&rsa))) {
      continue;
    }
    WQBstr stored = nullptr;
    // The loop owns the string it gets here, so each way out of the iteration below has to free
    // it.
    hr = rsa->GetCertificate(&stored);
    if (FAILED(hr)) {
      return hr;
    }
    if (stored == nullptr || WQPKI_BlobEqualsBytes(stored, certificate) == 0) {
      WQBSTR_Free(stored);
      continue;
    }
    WQComPtr<iCertApi> other;
    hr = DecodeCertificate(stored, &other);
    WQBSTR_Free(stored);
    int same = 0;
    if (SUCCEEDED(hr)) {
      hr = WQPKI_SameCertificateIdentity(given.Get(), other.Get(), &same);
    }
    // E_NOTFOUND from the decoding or from the comparison rules out this access alone. Any other
    // failure ends the whole search and is returned.
    if (hr == E_NOTFOUND) {
      continue;
    }
    if (FAILED(hr)) {
      return hr;
    }
    // The first match wins. Detach passes the reference taken by GetItem on to the caller, who
    // must release it.
    if (same != 0) {
      *found = wrapping.Detach();
      return S_OK;
    }
  }
  return E_NOTFOUND;
}
