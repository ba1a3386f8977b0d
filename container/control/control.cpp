// The container's control object: its control file and the accesses that
// wrap the container key.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <strings.h>

#include "access/wqaccadd.h"
#include "access/wqaccfile.h"
#include "access/wqaccresolve.h"
#include "access/wqaccwalk.h"
#include "access/wqcertgrace.h"
#include "pki/certapi.h"
#include "pki/pkiblob.h"
#include "access/wqpwdquality.h"
#include "access/wqunwrap.h"
#include "container/wqyfsservices.h"
#include "container/wqseal.h"
#include "container/wqyfs.h"
#include "cryptoaccess/wqca.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "container/wqkimand.h"
#include "container/wqyfsopt.h"
#include "foundation/wqreg.h"
#include "foundation/wqsys.h"
#include "object/kept_read.h"
#include "policy/policies.h"
#include "policy/producthooks.h"

namespace {

// The first id selects the rules for rating a new password, the second the format of new control
// files and the third the identifier text stored in their properties.
constexpr uint32_t kPolicyVyrPwdMinimalQuality = 98;
constexpr uint32_t kPolicyVyrFormatVersion = 227;
constexpr uint32_t kPolicyPoliciesId = 2;
constexpr int32_t kRatingStrong = 3;
constexpr HRESULT kWeakPassword = static_cast<HRESULT>(0x807A005Au);

// A counted copy of a password, wiped before it is freed.
struct Secret {
  // The length comes from the string's own count, so characters after an embedded null are wiped
  // as well. The wipe uses explicit_bzero because an ordinary memset just before a free may be
  // optimised away.
  WQBstr p = nullptr;
  ~Secret() {
    if (p != nullptr) {
      explicit_bzero(p, WQBSTR_ByteLen(p));
      WQBSTR_Free(p);
    }
  }
};

struct Bstr {
  // Its member is passed directly as an output argument, so strings received from calls are freed
  // on every return path.
  WQBstr p = nullptr;
  ~Bstr() { WQBSTR_Free(p); }
};

// Labels are stored as UTF-16: a lone surrogate or a code point past U+10FFFF
// has no form there and would only fail when the container is saved.
bool StorableText(const wchar_t* text) {
  // The text must not be null. Each wchar_t is treated as a whole code point, so 0x1F600 is
  // accepted while 0xD83D on its own is refused.
  for (; *text != L'\0'; ++text) {
    const auto cp = static_cast<uint32_t>(*text);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
  }
  return true;
}

// Holds a container's control file and manages the accesses that wrap the container key.
// LoadControlFile or CreateControlFile supplies file_, and the unwrap methods then collect
// candidate accesses, find a key that opens one, unwrap the container key and check the seals.
// Methods that change accesses go through WriteGuard first, so they work only on an unlocked,
// writable container. What the unlock found and whether a broken seal was acknowledged stay in the
// object for later calls.
class CYfsCtl : public CWQInternalComRootTpl<CYfsCtl>, public virtual iYFSCtl {
 public:
  using Interfaces = WQInterfaces<CYfsCtl, iYFSCtl>;

  // Releases the crypto access and the folder text, which this object owns. The container pointer
  // is not released, since no reference was taken on it.
  ~CYfsCtl() override {
    if (ca_ != nullptr) {
      ca_->Release();
    }
    WQBSTR_Free(folder_);
  }

  // The container is kept as a plain pointer and has to outlive this object. A null cryptoAccess
  // is accepted; the methods that depend on ca_ then report an error.
  HRESULT Initialize(iYFS* container, IUnknown* cryptoAccess, const wchar_t* path) {
    container_ = container;
    if (cryptoAccess != nullptr) {
      HRESULT hr = cryptoAccess->QueryInterface(IWQCA::kIid, reinterpret_cast<void**>(&ca_));
      if (FAILED(hr)) {
        return hr;
      }
    }
    // Keeps the directory in which the container lies: "/data/box" gives "/data". A path without a
    // slash leaves folder_ null, and no search beside the container takes place.
    const wchar_t* slash = path != nullptr ? wcsrchr(path, L'/') : nullptr;
    if (slash != nullptr) {
      folder_ = WQBSTR_AllocLen(path, static_cast<uint32_t>(slash - path));
      if (folder_ == nullptr) {
        return E_OUTOFMEMORY;
      }
    }
    return S_OK;
  }

  // The control file held before is dropped first, so a failed load does not bring it back. The
  // key is fetched only if the caller asks for it.
  HRESULT LoadControlFile(const uint8_t* image, uint32_t length, iEncryptionKey** key) {
    file_.Reset();
    HRESULT hr = WQYFS_CreateEncryptedFile(file_.Put());
    if (SUCCEEDED(hr)) {
      hr = file_->LoadFromBuffer(image, length);
    }
    if (SUCCEEDED(hr) && key != nullptr) {
      hr = file_->GetKey(key);
    }
    return hr;
  }

  // Builds the new control file in a local variable and moves it to file_ only when every step has
  // succeeded, so a failure leaves the current one in place.
  HRESULT CreateControlFile(iEncryptionKey** out) {
    if (ca_ == nullptr) {
      return E_UNEXPECTED;
    }
    int32_t kind = WQPOL_GetInt(kPolicyVyrFormatVersion);
    // Only kinds 0 to 2 are accepted from the policy. A value such as 5 is replaced by the
    // policy's default.
    if (kind < 0 || kind > 2) {
      kind = WQPOL_GetDefault(kPolicyVyrFormatVersion);
    }
    WQComPtr<iEncryptedFile> file;
    HRESULT hr = WQYFS_CreateEncryptedFile(file.Put());
    if (SUCCEEDED(hr)) {
      hr = file->Init(static_cast<uint32_t>(kind));
    }
    WQComPtr<iCtlWrappings> wrappings;
    WQComPtr<iEncryptionKey> key;
    if (SUCCEEDED(hr)) {
      hr = file->GetWrappings(wrappings.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = file->GetKey(key.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = FillProperties(file.Get());
    }
    // Containers are the product's own files: their cipher mode follows the
    // product's own mode policy.
    if (SUCCEEDED(hr)) {
      // The key has to exist before the mandatory policy is applied, because that step receives it
      // along with the list of wrappings.
      hr = key->Generate(ca_, 1);
    }
    if (SUCCEEDED(hr)) {
      // New containers never take SOS-only accesses.
      hr = WQKI_MAND_ApplyMandatoryPolicy(ca_, wrappings.Get(), key.Get(), WQAPP_GetMandatoryMembersPolicy(), 0);
    }
    // Kinds 0 and 1 go without a MAC key; only kind 2 gets one here.
    if (SUCCEEDED(hr) && file->GetKind() > 1) {
      hr = file->CreateMacKey(ca_);
    }
    if (FAILED(hr)) {
      // Letting go of the key object is not relied on to free its handle in the crypto access, so
      // the handle is released explicitly.
      if (key) {
        key->ReleaseHandle(ca_);
      }
      return hr;
    }
    file_ = file;
    if (out != nullptr) {
      *out = key.Get();
      (*out)->AddRef();
    }
    return S_OK;
  }

  HRESULT EncodeControlFile(WQBstr* image) {
    return file_ ? file_->Encode(image) : E_UNEXPECTED;
  }

  // Adds an access after checking the label and rating the password. The counted password copy is
  // held in a Secret, so each later return wipes it.
  HRESULT AddPasswordAccess(const wchar_t* label, const wchar_t* password, uint8_t id[16]) override {
    HRESULT hr = WriteGuard();
    if (FAILED(hr)) {
      return hr;
    }
    if (label == nullptr || password == nullptr || !StorableText(label)) {
      return E_INVALIDARG;
    }
    Bstr l;
    Secret p;
    l.p = WQBSTR_Alloc(label);
    p.p = WQBSTR_Alloc(password);
    if (l.p == nullptr || p.p == nullptr) {
      return E_OUTOFMEMORY;
    }
    WQPasswordRules* rules = WQPWD_LoadRules(kPolicyVyrPwdMinimalQuality, 0);
    if (rules == nullptr) {
      return E_OUTOFMEMORY;
    }
    int32_t rating = 0;
    // The rules are freed right after the rating and before its result is examined, so a failed
    // rating does not leak them.
    hr = WQPWD_RatePassword(password, static_cast<uint32_t>(wcslen(password)), rules, &rating);
    WQPWD_FreeRules(rules);
    if (FAILED(hr)) {
      return hr;
    }
    // Only strong passwords guard a container.
    if (rating != kRatingStrong) {
      return kWeakPassword;
    }
    WQComPtr<iCtlWrappings> wrappings;
    WQComPtr<iEncryptionKey> key;
    hr = Parts(&wrappings, &key);
    if (SUCCEEDED(hr)) {
      hr = WQACC_AddPasswordAccess(ca_, wrappings.Get(), key.Get(), l.p, 0, p.p, 0, 0, id);
    }
    // Other success codes are reduced to S_OK, as in the other methods that change the accesses.
    return SUCCEEDED(hr) ? S_OK : hr;
  }

  // Takes a certificate in DER or Base64 form, checks that its key may wrap, and adds an access
  // for it. The keyId output is optional.
  HRESULT AddCertificateAccess(const WQBstr certificate, uint8_t* keyId) override {
    HRESULT hr = WriteGuard();
    if (FAILED(hr)) {
      return hr;
    }
    if (certificate == nullptr) {
      return E_INVALIDARG;
    }
    WQComPtr<iCtlWrappings> wrappings;
    WQComPtr<iEncryptionKey> key;
    hr = Parts(&wrappings, &key);
    if (FAILED(hr)) {
      return hr;
    }
    uint32_t type = 0;
    Bstr decoded;
    hr = WQPKI_DetectPkiBlob(certificate, &type, &decoded.p);
    if (FAILED(hr)) {
      return hr;
    }
    // Detection also knows other kinds of blob; everything except these two certificate forms is
    // refused.
    if (type != WQPKI_BLOB_CERT_DER && type != WQPKI_BLOB_CERT_BASE64) {
      return E_WQ_UNKNOWN_ASN_FILE_FORMAT;
    }
    // When detection produced a decoded copy, that one is parsed; otherwise the input itself is
    // used. The variable only borrows the string, which stays with its owner.
    WQBstr der = decoded.p != nullptr ? decoded.p : certificate;
    WQComPtr<iCertApi> cert;
    hr = CCertApi::CreateInstance(cert.Put());
    if (SUCCEEDED(hr)) {
      hr = cert->SetData(&der);
    }
    if (SUCCEEDED(hr)) {
      hr = cert->Decode();
    }
    Bstr modulus, exponent, subject;
    if (SUCCEEDED(hr)) {
      hr = cert->GetRsaPublicKey(&modulus.p, &exponent.p);
    }
    uint32_t usable = 0;
    if (SUCCEEDED(hr)) {
      hr = WQACC_CheckCertForWrapping(cert.Get(), 0, &usable);
    }
    // The check can succeed and still report that the key is unusable, so that answer is turned
    // into an error before an access is added.
    if (SUCCEEDED(hr) && usable == 0) {
      hr = E_WQ_KEY_CANNOT_WRAP;
    }
    if (SUCCEEDED(hr)) {
      hr = cert->GetSubjectName(&subject.p);
    }
    if (SUCCEEDED(hr)) {
      hr = WQACC_AddCertificateAccess(ca_, wrappings.Get(), key.Get(), modulus.p, exponent.p, certificate,
                                      subject.p, 0, nullptr);
    }
    if (SUCCEEDED(hr) && keyId != nullptr) {
      hr = ca_->ComputeKeyId(modulus.p, exponent.p, keyId);
    }
    return SUCCEEDED(hr) ? S_OK : hr;
  }

  // Resolves the access file by name, also in the container's folder when that is known, and adds
  // an access for it. The fileId output is optional.
  HRESULT AddAccessFileAccess(const wchar_t* name, uint8_t* fileId) override {
    HRESULT hr = WriteGuard();
    if (FAILED(hr)) {
      return hr;
    }
    if (name == nullptr) {
      return E_INVALIDARG;
    }
    WQComPtr<iCtlWrappings> wrappings;
    WQComPtr<iEncryptionKey> key;
    hr = Parts(&wrappings, &key);
    WQComPtr<iAccessFile> file;
    Bstr path;
    if (SUCCEEDED(hr)) {
      hr = WQACC_ResolveAccessFile(name, nullptr, 0, nullptr, folder_, folder_ != nullptr ? 1 : 0, file.Put(), &path.p);
    }
    if (FAILED(hr)) {
      return hr;
    }
    const wchar_t* slash = path.p != nullptr ? wcsrchr(path.p, L'/') : nullptr;
    Bstr fileName;
    // Stores only the last part of the path: "/data/keys/a" becomes "a". The access is then not
    // tied to one directory, and ListCandidates can look for the file beside the container or
    // inside it.
    fileName.p = WQBSTR_Alloc(slash != nullptr ? slash + 1 : (path.p != nullptr ? path.p : name));
    if (fileName.p == nullptr) {
      return E_OUTOFMEMORY;
    }
    hr = WQACC_AddAccessFileAccess(ca_, wrappings.Get(), key.Get(), file.Get(), fileName.p, 0, nullptr, nullptr);
    if (SUCCEEDED(hr) && fileId != nullptr) {
      hr = file->GetId(fileId);
    }
    return SUCCEEDED(hr) ? S_OK : hr;
  }

  // The id is turned into a position and the entry is removed by that position, so nothing may
  // change the list between the two calls.
  HRESULT RemoveAccess(const uint8_t id[16]) override {
    HRESULT hr = WriteGuard();
    if (FAILED(hr)) {
      return hr;
    }
    WQComPtr<iCtlWrappings> wrappings;
    hr = Wrappings(&wrappings);
    uint32_t position = 0;
    if (SUCCEEDED(hr)) {
      hr = wrappings->FindById(id, nullptr, &position);
    }
    if (SUCCEEDED(hr)) {
      hr = wrappings->Remove(position);
    }
    return SUCCEEDED(hr) ? S_OK : hr;
  }

  // Returns the ids as one block of 16 bytes each, allocated with malloc and owned by the caller.
  // With no accesses the result is S_OK, a null pointer and a count of 0.
  HRESULT ListAccesses(uint8_t** ids, uint32_t* count) override {
    if (ids == nullptr || count == nullptr) {
      return E_POINTER;
    }
    *ids = nullptr;
    *count = 0;
    WQComPtr<iCtlWrappings> wrappings;
    HRESULT hr = Wrappings(&wrappings);
    WQAccessDescription* records = nullptr;
    uint32_t n = 0;
    if (SUCCEEDED(hr)) {
      hr = wrappings->GetDescriptions(&records, &n);
    }
    if (FAILED(hr) || n == 0) {
      WQACC_FreeAccessRecords(records, n);
      return FAILED(hr) ? hr : S_OK;
    }
    // The count is widened before the multiplication: 0x10000000 entries times 16 would wrap to 0
    // in 32 bits.
    auto* out = static_cast<uint8_t*>(malloc(size_t{n} * 16));
    if (out == nullptr) {
      WQACC_FreeAccessRecords(records, n);
      return E_OUTOFMEMORY;
    }
    for (uint32_t i = 0; i < n; ++i) {
      memcpy(out + size_t{i} * 16, records[i].id, 16);
    }
    WQACC_FreeAccessRecords(records, n);
    *ids = out;
    *count = n;
    return S_OK;
  }

  // Reading needs only a loaded control file, so unlike the changing methods this one does not
  // call WriteGuard.
  HRESULT GetAccessDescription(const uint8_t id[16], WQAccessDescription* description) override {
    WQComPtr<iCtlWrappings> wrappings;
    HRESULT hr = Wrappings(&wrappings);
    WQComPtr<iCtlWrapping> wrapping;
    if (SUCCEEDED(hr)) {
      hr = wrappings->FindById(id, wrapping.Put(), nullptr);
    }
    return SUCCEEDED(hr) ? wrapping->GetDescription(description) : hr;
  }

  // Gives the caller a copy to edit apart from the control file. Such edits take effect only when
  // the list is handed back through SetWrappings.
  HRESULT CloneWrappings(iCtlWrappings** out) override {
    if (out == nullptr) {
      return E_POINTER;
    }
    *out = nullptr;
    WQComPtr<iCtlWrappings> wrappings;
    HRESULT hr = Wrappings(&wrappings);
    WQComPtr<iCtlObject> object;
    if (SUCCEEDED(hr)) {
      hr = wrappings->QueryInterface(IID_iCtlObject, object.PutVoid());
    }
    WQComPtr<iCtlObject> copy;
    if (SUCCEEDED(hr)) {
      hr = object->Clone(copy.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = copy->QueryInterface(IID_iCtlWrappings, reinterpret_cast<void**>(out));
    }
    return hr;
  }

  // Replacing the accesses is a change like any other: it needs an unlocked,
  // writable container.
  HRESULT SetWrappings(iCtlWrappings* wrappings) override {
    HRESULT hr = WriteGuard();
    if (FAILED(hr)) {
      return hr;
    }
    return file_->SetWrappings(wrappings);
  }

  HRESULT GetContainerKey(iEncryptionKey** out) override {
    return file_ ? file_->GetKey(out) : E_UNEXPECTED;
  }

  // Returns S_OK with a null pointer when no control file is loaded, so callers have to test the
  // pointer too. A returned file carries a reference for the caller.
  HRESULT GetControlFile(iEncryptedFile** out) override {
    if (out == nullptr) {
      return E_POINTER;
    }
    *out = file_.Get();
    if (*out != nullptr) {
      (*out)->AddRef();
    }
    return S_OK;
  }

  // Both outputs are optional. Until an unlock has been recorded, the id is all zeros and the
  // privileged value is 0.
  HRESULT GetUnlockInfo(uint8_t* id, uint32_t* privileged) override {
    if (id != nullptr) {
      memcpy(id, unlockId_, 16);
    }
    if (privileged != nullptr) {
      *privileged = privileged_;
    }
    return S_OK;
  }

  uint32_t GetControlKind() override { return file_ ? file_->GetKind() : 0; }

  HRESULT CheckSeals(void*, uint32_t flags) override {
    // The check has many exits, so it is kept in a separate method and the clean-up below runs
    // after each of them.
    const HRESULT hr = CheckSealsOnce(flags);
    // The open kept the directory it read for the whole-file seal's read:
    // checked or not, that read is over.
    if (container_ != nullptr) {
      yfskept::EndKeptRead(container_->GetRootStorage());
    }
    return hr;
  }

 private:
  // Returns S_FALSE when there is nothing to check, that is without a container, without a seal or
  // while still locked. A first broken result under the acknowledging flag still fails but sets
  // acknowledged_, and the next call then lets the control seals decide.
  HRESULT CheckSealsOnce(uint32_t flags) {
    if (container_ == nullptr || !container_->IsSealed() || !container_->IsUnlocked()) {
      return S_FALSE;
    }
    // A seal already known to be broken is not verified again. Otherwise the container seal is
    // checked when there is one, and the control seals when there is not.
    if (!container_->IsSealBroken()) {
      HRESULT hr = container_->HasContainerSeal() ? container_->VerifyContainerSeal()
                                                  : container_->VerifyControlSeals();
      if (SUCCEEDED(hr)) {
        return S_OK;
      }
      // Only a mismatch counts as a broken seal that can be acknowledged. Other errors, such as a
      // failed read, go back to the caller unchanged.
      if (hr != E_YFS_SEAL_MISMATCH) {
        return hr;
      }
    }
    if (acknowledged_ != 0) {
      // What the broken seal no longer vouches for, the control data's own
      // seals still must, before the catalogue is loaded and repaired.
      return container_->VerifyControlSeals();
    }
    if ((flags & WQYFS_SEAL_ACKNOWLEDGE) != 0) {
      acknowledged_ = 1;
      return E_YFS_SEAL_MISMATCH;
    }
    // No host here can let the user accept a broken seal.
    return E_YFS_SEAL_MISMATCH;
  }

 public:
  // Relabels an access by reading its record, replacing the label and storing the record again.
  // Only password and certificate accesses can be changed this way.
  HRESULT SetAccessLabel(const uint8_t id[16], const wchar_t* label, uint8_t* newId) override {
    HRESULT hr = WriteGuard();
    if (FAILED(hr)) {
      return hr;
    }
    if (label == nullptr || !StorableText(label)) {
      return E_INVALIDARG;
    }
    WQComPtr<iCtlWrappings> wrappings;
    hr = Wrappings(&wrappings);
    WQComPtr<iCtlWrapping> wrapping;
    if (SUCCEEDED(hr)) {
      hr = wrappings->FindById(id, wrapping.Put(), nullptr);
    }
    if (FAILED(hr)) {
      return hr;
    }
    // The access's id after the change (a password access's id follows its
    // label); handed out only when every step succeeded.
    uint8_t result[16] = {};
    const uint32_t type = wrapping->GetType();
    if (type == WQACC_TYPE_PASSWORD) {
      WQComPtr<iCtlWrappingPwd> pwd;
      hr = wrapping->QueryInterface(IID_iCtlWrappingPwd, pwd.PutVoid());
      WQPwdAccessRecord record{};
      if (SUCCEEDED(hr)) {
        hr = pwd->GetRecord(&record);
      }
      if (SUCCEEDED(hr)) {
        // The old label is freed and the new one takes its place in the record, so the final call
        // that frees the record releases the new label too.
        WQBSTR_Free(record.label);
        record.label = WQBSTR_Alloc(label);
        hr = record.label == nullptr ? E_OUTOFMEMORY
             : ca_ == nullptr        ? E_UNEXPECTED
                                     : ca_->DigestText(record.label, record.id);
      }
      if (SUCCEEDED(hr) && SUCCEEDED(hr = pwd->SetFromRecord(&record))) {
        memcpy(result, record.id, 16);
      }
      WQACC_FreePwdAccessRecord(&record);
    } else if (type == WQACC_TYPE_CERTIFICATE) {
      WQComPtr<iCtlWrappingRSA> rsa;
      hr = wrapping->QueryInterface(IID_iCtlWrappingRSA, rsa.PutVoid());
      WQRsaAccessRecord record{};
      if (SUCCEEDED(hr)) {
        hr = rsa->GetRecord(&record);
      }
      // A certificate access keeps its id, since only the label in its record is replaced.
      if (SUCCEEDED(hr)) {
        WQBSTR_Free(record.label);
        record.label = WQBSTR_Alloc(label);
        hr = record.label == nullptr ? E_OUTOFMEMORY : rsa->SetFromRecord(&record);
      }
      if (SUCCEEDED(hr)) {
        memcpy(result, record.id, 16);
      }
      WQACC_FreeRsaAccessRecord(&record);
    } else {
      return E_DENIED;
    }
    if (SUCCEEDED(hr)) {
      // The changed list is given back to the control file, and newId is filled only after that
      // has succeeded.
      hr = file_->SetWrappings(wrappings.Get());
    }
    if (SUCCEEDED(hr) && newId != nullptr) {
      memcpy(newId, result, 16);
    }
    return SUCCEEDED(hr) ? S_OK : hr;
  }

  // Stores the id, a type marker and the text. GetLink reports a link only if it finds this same
  // marker.
  HRESULT SetLink(const wchar_t* text, const uint8_t id[16]) override {
    HRESULT hr = WriteGuard();
    if (FAILED(hr)) {
      return hr;
    }
    WQComPtr<iEncryptedFileProperties> props;
    hr = file_->GetProperties(props.Put());
    if (SUCCEEDED(hr)) {
      hr = props->SetLinkId(id);
    }
    if (SUCCEEDED(hr)) {
      hr = props->SetLinkType(reinterpret_cast<const uint8_t*>(&WQYFS_LINK_TYPE));
    }
    if (SUCCEEDED(hr)) {
      hr = props->SetLinkText(text);
    }
    return hr;
  }

  // All outputs are optional. When there is no link of the expected type, the method returns S_OK
  // and present stays 0.
  HRESULT GetLink(uint32_t* present, wchar_t** text, uint8_t* id) override {
    if (present != nullptr) {
      *present = 0;
    }
    if (!file_) {
      return E_UNEXPECTED;
    }
    WQComPtr<iEncryptedFileProperties> props;
    HRESULT hr = file_->GetProperties(props.Put());
    if (FAILED(hr) || !props) {
      return hr;
    }
    uint8_t* type = nullptr;
    hr = props->GetLinkType(&type);
    // The bytes are compared only after an exact S_OK, so another success code cannot lead to
    // reading a type that was not delivered.
    const bool ours = hr == S_OK && memcmp(type, &WQYFS_LINK_TYPE, 16) == 0;
    free(type);
    if (FAILED(hr) || !ours) {
      return FAILED(hr) ? hr : S_OK;
    }
    wchar_t* linkText = nullptr;
    uint8_t* linkId = nullptr;
    const HRESULT textHr = props->GetLinkText(&linkText);
    const HRESULT idHr = props->GetLinkId(&linkId);
    // Both parts are needed for a link to count as present. If one of them reports a success other
    // than S_OK, present stays 0 and no output is filled.
    if (textHr == S_OK && idHr == S_OK) {
      if (present != nullptr) {
        *present = 1;
      }
      if (text != nullptr) {
        *text = linkText;
        // The text now belongs to the caller. Clearing the pointer turns the free below into a
        // no-op for it.
        linkText = nullptr;
      }
      if (id != nullptr) {
        memcpy(id, linkId, 16);
      }
    }
    free(linkText);
    free(linkId);
    return FAILED(textHr) ? textHr : FAILED(idHr) ? idHr : S_OK;
  }

  // Turns the label and password into a temporary key and tries only that key on the candidates.
  // An already unlocked container gives S_FALSE without any check of the password.
  HRESULT UnwrapWithPassword(const WQBstr label, const WQBstr password) {
    if (ca_ == nullptr || !file_ || label == nullptr || password == nullptr) {
      return E_INVALIDARG;
    }
    if (container_->IsUnlocked()) {
      return S_FALSE;
    }
    uint8_t keyId[16];
    HRESULT hr = ca_->DigestText(label, keyId);
    if (FAILED(hr)) {
      return hr;
    }
    Candidates candidates;
    // The candidates are collected before the password key is made, so a container without usable
    // accesses fails with no key left to release.
    hr = ListCandidates(&candidates);
    if (FAILED(hr)) {
      return hr;
    }
    uint64_t passwordKey = 0;
    hr = ca_->AddPasswordKey(label, password, 1, 0, nullptr, nullptr, 0, keyId, &passwordKey);
    if (SUCCEEDED(hr)) {
      // Passing this single handle limits the search to the entered password; other keys already
      // loaded cannot unlock the container here.
      hr = UnwrapWithFound(candidates, &passwordKey, 1, 9);
    }
    // The password key is not kept once the container key is unwrapped.
    if (passwordKey != 0) {
      ca_->ReleaseKey(passwordKey);
    }
    return hr;
  }

  // Works like the password variant with the private keys of a key file. The password may be null,
  // and it is passed on unchanged.
  HRESULT UnwrapWithKeyFile(const WQBstr path, const WQBstr password) {
    if (ca_ == nullptr || !file_ || path == nullptr) {
      return E_INVALIDARG;
    }
    if (container_->IsUnlocked()) {
      return S_FALSE;
    }
    Candidates candidates;
    HRESULT hr = ListCandidates(&candidates);
    if (FAILED(hr)) {
      return hr;
    }
    uint64_t* handles = nullptr;
    uint32_t count = 0;
    hr = ca_->LoadKeyFileForPrivateUse(path, password, &handles, &count);
    if (SUCCEEDED(hr)) {
      // A file that loads but holds no keys must not reach the search, because an empty handle
      // list there means that any loaded key may be used.
      hr = count == 0 ? E_WQ_ACCESSKEY_NOTFOUND : UnwrapWithFound(candidates, handles, count, 9);
    }
    // All keys loaded from the file are released whether or not one of them opened the container.
    for (uint32_t i = 0; i < count; ++i) {
      ca_->ReleaseKey(handles[i]);
    }
    free(handles);
    return hr;
  }

  // Unlocks from now on report a broken seal under the acknowledging flag.
  void AcknowledgeOnUnlock(uint32_t on) { acknowledgeOnUnlock_ = on != 0 ? 1 : 0; }
  bool IsBrokenSealAccepted() const { return acknowledged_ != 0; }

  // Unlocks with whatever keys the crypto access already holds. The flags are passed on to the
  // seal check, so a caller can acknowledge a broken seal through them.
  HRESULT UnwrapWithLoadedKeys(uint32_t flags) {
    // Callers may not set this bit. UnwrapWithFound passes the same value itself when it unwraps
    // the key.
    if ((flags & 0x10000000u) != 0) {
      return E_INVALIDARG;
    }
    if (ca_ == nullptr || !file_) {
      return E_UNEXPECTED;
    }
    if (container_->IsUnlocked()) {
      // An unlocked container still has its seals checked, and a failure drops the key handles.
      // S_FALSE tells the caller that no unwrapping was needed.
      HRESULT hr = CheckSeals(nullptr, flags);
      if (FAILED(hr)) {
        container_->DropKeyHandles();
        return hr;
      }
      return S_FALSE;
    }
    Candidates candidates;
    HRESULT hr = ListCandidates(&candidates);
    return SUCCEEDED(hr) ? UnwrapWithFound(candidates, nullptr, 0, 0, flags) : hr;
  }

 private:
  // Fills in the product code, which is required, and the policies id and watermark, which are
  // left out when they are not configured.
  static HRESULT FillProperties(iEncryptedFile* file) {
    WQComPtr<iEncryptedFileProperties> props;
    HRESULT hr = file->GetProperties(props.Put());
    if (SUCCEEDED(hr)) {
      hr = props->SetProductCode(WQPROD_GetProductCode());
    }
    wchar_t* policies = WQPOL_GetString(kPolicyPoliciesId, 0);
    if (SUCCEEDED(hr) && policies != nullptr && policies[0] != L'\0') {
      hr = props->SetPoliciesId(policies);
    }
    free(policies);
    wchar_t* watermark = nullptr;
    // A failed registry read leaves hr as it was, so a user without a watermark setting still gets
    // a control file.
    if (SUCCEEDED(hr) &&
        SUCCEEDED(WQREG_ReadStringAt(WQREG_HKEY_USER_PRODUCT, WQOPT_USER_KEY, L"Watermark", &watermark))) {
      hr = props->SetWatermarkPath(watermark);
    }
    free(watermark);
    if (SUCCEEDED(hr)) {
      WQContainerOptions options;
      WQOPT_InitContainerOptions(&options);
      WQOPT_ReadContainerOptions(&options);
      if (options.watermarkFileForced != 0) {
        hr = props->SetWatermarkForced(1);
      }
      WQOPT_FreeContainerOptions(&options);
    }
    return hr;
  }

  // Keeps the descriptions together with the wrappings list they were taken from, so the unwrap
  // works on the same list that was searched. The records are freed with the object.
  struct Candidates {
    WQAccessDescription* records = nullptr;
    uint32_t count = 0;
    WQComPtr<iCtlWrappings> wrappings;
    ~Candidates() { WQACC_FreeAccessRecords(records, count); }
  };

  // The accesses a loaded key may open: those of the control file and of
  // the access files its indirect accesses name, looked for also beside the
  // container and inside it.
  HRESULT ListCandidates(Candidates* out) {
    HRESULT hr = Wrappings(&out->wrappings);
    // Three entries for at most two places: the last stays zeroed and ends the list, since the
    // preload call gets no count.
    WQAccessFileSource places[3] = {};
    uint32_t n = 0;
    if (folder_ != nullptr) {
      places[n++] = {eWQAFSource_Folder, folder_, 0, nullptr, nullptr};
    }
    // The access layer takes a storage in the form the cache services hand
    // out, not a bare interface pointer.
    void* root = container_ != nullptr ? WQYFS_AccessCacheStorage(container_->GetRootStorage()) : nullptr;
    if (root != nullptr) {
      places[n++] = {eWQAFSource_ContainerStorage, root, eWQResolve_NoCacheUpdate, nullptr, nullptr};
    }
    if (SUCCEEDED(hr)) {
      // The preload has to come before the enumeration, so that accesses inside the named access
      // files are found as well.
      hr = WQACC_PreloadIndirectAccessFiles(out->wrappings.Get(), nullptr, 0, places, eWQAFSource_List);
    }
    if (SUCCEEDED(hr)) {
      hr = WQACC_EnumerateAccesses(out->wrappings.Get(), WQACC_TYPE_PASSWORD | WQACC_TYPE_CERTIFICATE, 1,
                                   &out->records, &out->count);
    }
    // An empty result becomes an error here, so the callers never start a search without
    // candidates.
    if (SUCCEEDED(hr) && out->count == 0) {
      hr = E_WQ_ACCESSKEY_NOTFOUND;
    }
    return hr;
  }

  // Finds a loaded key among the given handles (any when none) that opens a
  // candidate, unwraps the container key with it, records the unlock and
  // checks the seals.
  HRESULT UnwrapWithFound(const Candidates& candidates, const uint64_t* handles, uint32_t handleCount,
                          uint32_t searchFlags, uint32_t sealFlags = 0) {
    WQCAKeyInfo found{};
    WQComPtr<IWQCA2> ca2;
    // The newer interface is preferred because it accepts the search flags. The older call in the
    // other branch has no parameter for them.
    HRESULT hr = ca_->QueryInterface(IWQCA2::kIid, ca2.PutVoid());
    if (SUCCEEDED(hr)) {
      hr = ca2->FindKeysFull(candidates.records, candidates.count, handles, handleCount, searchFlags, 0, &found);
    } else {
      hr = ca_->FindKeysAmong(candidates.records, candidates.count, handles, handleCount, &found);
    }
    // A search that succeeds with handle 0 has found no match, so it is turned into an error
    // before the unwrap.
    if (SUCCEEDED(hr) && found.handle == 0) {
      hr = E_WQ_ACCESSKEY_NOTFOUND;
    }
    WQComPtr<iEncryptionKey> key;
    if (SUCCEEDED(hr)) {
      hr = file_->GetKey(key.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = WQACC_UnwrapKey(ca_, candidates.wrappings.Get(), key.Get(), found.keyId, found.handle, 0, 0x10000000u,
                           nullptr);
    }
    if (SUCCEEDED(hr)) {
      // The unlock is recorded before the seals are checked, so the id and privilege remain
      // readable when that check fails and the key handles are dropped.
      RecordUnlock(candidates, found.keyId);
      hr = CheckSeals(nullptr, sealFlags | (acknowledgeOnUnlock_ != 0 ? WQYFS_SEAL_ACKNOWLEDGE : 0));
      if (FAILED(hr)) {
        container_->DropKeyHandles();
      }
    }
    // Reached on every path after the search, so the key details found there do not outlive the
    // call.
    WQCA_ClearKeyInfo(&found);
    return SUCCEEDED(hr) ? S_OK : hr;
  }

  // The first candidate with the matching id decides the privilege. An admin access counts at
  // once, while a recovery access counts only if the application allows it. Without a match the
  // value stays 0.
  void RecordUnlock(const Candidates& candidates, const uint8_t keyId[16]) {
    privileged_ = 0;
    for (uint32_t i = 0; i < candidates.count; ++i) {
      const WQAccessDescription& d = candidates.records[i];
      if (memcmp(d.id, keyId, 16) == 0) {
        privileged_ = (d.flags & WQACC_FLAG_ADMIN) != 0 ||
                              ((d.flags & WQACC_FLAG_RECOVERY) != 0 && WQAPP_IsRecoveryAccessAllowed(nullptr) != 0)
                          ? 1
                          : 0;
        break;
      }
    }
    memcpy(unlockId_, keyId, 16);
  }

  // Every method that changes the control data calls this first. It also proves that container_
  // and file_ are not null, so those methods can use both without further tests.
  HRESULT WriteGuard() {
    if (container_ == nullptr || !file_ || !container_->IsUnlocked() || container_->IsReadOnly()) {
      return E_DENIED;
    }
    return S_OK;
  }
  // A success with a null list is turned into E_UNEXPECTED, so callers may use the list whenever
  // this succeeds.
  HRESULT Wrappings(WQComPtr<iCtlWrappings>* out) {
    if (!file_) {
      return E_UNEXPECTED;
    }
    HRESULT hr = file_->GetWrappings(out->Put());
    return SUCCEEDED(hr) && out->Get() == nullptr ? E_UNEXPECTED : hr;
  }
  // Takes the list from the control file and the key from the container. container_ is not tested
  // here, so callers must have passed WriteGuard.
  HRESULT Parts(WQComPtr<iCtlWrappings>* wrappings, WQComPtr<iEncryptionKey>* key) {
    HRESULT hr = Wrappings(wrappings);
    if (SUCCEEDED(hr)) {
      hr = container_->GetContainerKey(key->Put());
    }
    return hr;
  }

  iYFS* container_ = nullptr;
  WQComPtr<iEncryptedFile> file_;
  IWQCA* ca_ = nullptr;
  WQBstr folder_ = nullptr;
  uint8_t unlockId_[16] = {};
  uint32_t privileged_ = 0;
  // Set by CheckSealsOnce and never cleared in this class, so an acknowledgement lasts as long as
  // the object.
  uint32_t acknowledged_ = 0;
  uint32_t acknowledgeOnUnlock_ = 0;
};

}  // namespace

// Creates and initialises the object; out is cleared first and filled with a counted reference
// only if both steps succeed.
HRESULT WQYFS_CreateControl(iYFS* container, IUnknown* cryptoAccess, const wchar_t* path, iYFSCtl** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  WQComPtr<iYFSCtl> ctl;
  HRESULT hr = CYfsCtl::CreateInstance(IID_iYFSCtl, ctl.PutVoid());
  if (SUCCEEDED(hr)) {
    // The interface is a virtual base of the class, and a static_cast cannot go from a virtual
    // base down to the class, so dynamic_cast is used here and in the functions below.
    hr = dynamic_cast<CYfsCtl*>(ctl.Get())->Initialize(container, cryptoAccess, path);
  }
  if (SUCCEEDED(hr)) {
    *out = ctl.Get();
    (*out)->AddRef();
  }
  return hr;
}

// A null pointer or a control object of another class makes the cast give null, which is answered
// with E_INVALIDARG. The other functions that return a result code follow the same rule.
HRESULT WQYFS_LoadControlFile(iYFSCtl* control, const uint8_t* image, uint32_t length, iEncryptionKey** key) {
  auto* c = dynamic_cast<CYfsCtl*>(control);
  return c == nullptr ? E_INVALIDARG : c->LoadControlFile(image, length, key);
}

HRESULT WQYFS_UnwrapWithPassword(iYFSCtl* control, const WQBstr label, const WQBstr password) {
  auto* c = dynamic_cast<CYfsCtl*>(control);
  return c == nullptr ? E_INVALIDARG : c->UnwrapWithPassword(label, password);
}

HRESULT WQYFS_UnwrapWithKeyFile(iYFSCtl* control, const WQBstr path, const WQBstr password) {
  auto* c = dynamic_cast<CYfsCtl*>(control);
  return c == nullptr ? E_INVALIDARG : c->UnwrapWithKeyFile(path, password);
}

HRESULT WQYFS_UnwrapWithLoadedKeys(iYFSCtl* control, uint32_t flags) {
  auto* c = dynamic_cast<CYfsCtl*>(control);
  return c == nullptr ? E_INVALIDARG : c->UnwrapWithLoadedKeys(flags);
}

// Affects later unwraps only: any of the three ways to unlock then checks the seals with the
// acknowledging flag added.
HRESULT WQYFS_AcknowledgeSealOnUnlock(iYFSCtl* control, uint32_t on) {
  auto* c = dynamic_cast<CYfsCtl*>(control);
  if (c == nullptr) {
    return E_INVALIDARG;
  }
  c->AcknowledgeOnUnlock(on);
  return S_OK;
}

// Has no way to report an error, so null or a foreign object simply gives false.
bool WQYFS_IsBrokenSealAccepted(iYFSCtl* control) {
  auto* c = dynamic_cast<CYfsCtl*>(control);
  return c != nullptr && c->IsBrokenSealAccepted();
}

// On success the new key is returned with a reference the caller must release; key may be null if
// it is not wanted.
HRESULT WQYFS_CreateControlFile(iYFSCtl* control, iEncryptionKey** key) {
  auto* c = dynamic_cast<CYfsCtl*>(control);
  return c == nullptr ? E_INVALIDARG : c->CreateControlFile(key);
}

// Gives E_UNEXPECTED as long as no control file has been loaded or created.
HRESULT WQYFS_EncodeControlFile(iYFSCtl* control, WQBstr* image) {
  auto* c = dynamic_cast<CYfsCtl*>(control);
  return c == nullptr ? E_INVALIDARG : c->EncodeControlFile(image);
}
