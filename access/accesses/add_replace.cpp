// Adding, replacing and changing the accesses of a content key. Every
// cryptographic step goes through the crypto access object.
#include <cstdlib>
#include <cstring>

#include "access/wqaccadd.h"
#include "access/wqaccalg.h"
#include "access/wqaccfile.h"
#include "access/wqcertgrace.h"
#include "access/wqctl.h"
#include "access/wqenckey.h"
#include "access/wqwrap.h"
#include "cryptoaccess/wqca.h"
#include "foundation/rtc.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "pki/certapi.h"
#include "pki/rsakeyapi.h"
#include "policy/policies.h"

namespace {

// Owns one string and frees it at the end of the scope, so early returns need no cleanup. It
// cannot be copied, because two owners would free the same string.
class Bstr {
 public:
  Bstr() = default;
  ~Bstr() { WQBSTR_Free(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  WQBstr get() const { return b_; }
  // Frees the held string before handing out its address, so the object can be filled again
  // without a leak. A pointer taken earlier with get() is dead after this call.
  WQBstr* put() {
    WQBSTR_Free(b_);
    b_ = nullptr;
    return &b_;
  }

 private:
  WQBstr b_ = nullptr;
};

WQFileTime Now() {
  WQFileTime now = 0;
  WQTIME_GetSystemTimeAsFileTime(&now);
  return now;
}

// Folds success codes such as S_FALSE into S_OK and passes failures on unchanged, so callers of
// the public functions may compare with S_OK.
HRESULT Positive(HRESULT hr) { return SUCCEEDED(hr) ? S_OK : hr; }

// Caller errors of every adding operation.
HRESULT CheckCommon(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key) {
  // The null tests come first, so HasHandle is reached only on a real key. The later wrapping and
  // proof steps pass GetHandle() on without testing it again.
  const bool ok = ca != nullptr && wrappings != nullptr && key != nullptr && key->HasHandle() != 0;
  WQRTC_CHECK(ok);
  return ok ? S_OK : E_INVALIDARG;
}

// A new wrapping of the kind filled from the record, not yet added.
template <class Interface, class Record>
HRESULT MakeWrapping(iCtlWrappings* wrappings, uint32_t type, const Record* record, WQComPtr<iCtlWrapping>* made) {
  // Creates the wrapping, asks it for the interface of its kind and copies the record in. After a
  // failure *made may already hold an unfilled wrapping, so the result code decides whether it can
  // be used.
  HRESULT hr = wrappings->CreateWrapping(type, made->Put());
  WQComPtr<Interface> kind;
  if (SUCCEEDED(hr)) {
    hr = (*made)->QueryInterface(Interface::kIid, kind.PutVoid());
  }
  if (SUCCEEDED(hr)) {
    hr = kind->SetFromRecord(record);
  }
  return hr;
}

// Makes the wrapping and adds it in one go, for operations that have no old access to retire in
// between.
template <class Interface, class Record>
HRESULT Append(iCtlWrappings* wrappings, uint32_t type, const Record* record) {
  WQComPtr<iCtlWrapping> made;
  HRESULT hr = MakeWrapping<Interface>(wrappings, type, record, &made);
  return SUCCEEDED(hr) ? wrappings->Add(made.Get()) : hr;
}

// The new access of an adding or replacing operation, made in full before
// anything in the collection changes; checkFree refuses an id in use.
HRESULT MakePassword(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const WQBstr label,
                     uint64_t passwordKey, const WQBstr password, uint64_t platformPassword, uint32_t flags,
                     uint8_t* id, bool checkFree, WQComPtr<iCtlWrapping>* made);
HRESULT MakeCertificate(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const WQBstr modulus,
                        const WQBstr exponent, const WQBstr certificate, const WQBstr label, uint32_t flags,
                        uint8_t* id, bool checkFree, WQComPtr<iCtlWrapping>* made);

// The already-exists code of the kind of access with the id, other than
// the one at position except (0: none); S_OK when there is none.
HRESULT CheckIdFreeExcept(iCtlWrappings* wrappings, const uint8_t* id, uint32_t except) {
  // Positions start at 1, which is why 0 can stand for no exception. The scan is done by hand
  // instead of with FindById, because the access being replaced may carry the same id as the new
  // one and must not count as a clash.
  const uint32_t count = wrappings->GetCount();
  for (uint32_t position = 1; position <= count; ++position) {
    if (position == except) {
      continue;
    }
    WQComPtr<iCtlWrapping> w;
    uint8_t other[16];
    HRESULT hr = wrappings->GetItem(position, w.Put());
    if (SUCCEEDED(hr)) {
      hr = w->GetId(other);
    }
    // An access that cannot be read ends the scan with its failure. Skipping it could report an id
    // as free that is in use.
    if (FAILED(hr)) {
      return hr;
    }
    if (memcmp(other, id, 16) == 0) {
      switch (w->GetType()) {
        case WQACC_TYPE_PASSWORD:
          return E_WQ_WQKI_PWD_ACCESS_ALREADY_EXISTS;
        case WQACC_TYPE_CERTIFICATE:
          return E_WQ_WQKI_RSA_ACCESS_ALREADY_EXISTS;
        case WQACC_TYPE_INDIRECT:
          return E_WQ_WQKI_IND_ACCESS_ALREADY_EXISTS;
        default:
          return E_INTERNAL;
      }
    }
  }
  return S_OK;
}

// Modulus and exponent of a DER RSAPublicKey.
HRESULT PublicKeyNumbers(const WQBstr publicKey, WQBstr* modulus, WQBstr* exponent) {
  // Decodes the key with a fresh RSA object and returns both numbers as strings that the caller
  // owns and frees.
  WQComPtr<iP1RsaKeyApi> rsa;
  HRESULT hr = CP1RsaKeyApi::CreateInstance(rsa.Put());
  if (SUCCEEDED(hr)) {
    hr = rsa->DecodePublicKey(publicKey);
  }
  return SUCCEEDED(hr) ? rsa->GetPublicKey(modulus, exponent) : hr;
}

// A certificate that may wrap content keys: its key numbers and, when
// asked, its subject name as label.
HRESULT UsableCertificate(const WQBstr certificate, WQBstr* modulus, WQBstr* exponent, WQBstr* subject) {
  if (certificate == nullptr) {
    return E_INVALIDARG;
  }
  WQComPtr<iCertApi> cert;
  HRESULT hr = CCertApi::CreateInstance(cert.Put());
  WQBstr attached = certificate;  // the object keeps the variable's address
  if (SUCCEEDED(hr)) {
    hr = cert->Attach(&attached);
  }
  if (SUCCEEDED(hr)) {
    hr = cert->Decode();
  }
  uint32_t usable = 0;
  if (SUCCEEDED(hr)) {
    // Two answers come back here: a failed result means that the check itself could not be done,
    // while a zero in usable means that it was done and the certificate was refused. The second
    // case gets its own code below.
    hr = WQACC_CheckCertForWrapping(cert.Get(), 0, &usable);
  }
  if (FAILED(hr)) {
    return hr;
  }
  if (usable == 0) {
    return E_WQ_KEY_CANNOT_WRAP;
  }
  // If the subject name fails after this, modulus and exponent are already set. The callers hold
  // them in Bstr objects, so they are freed there.
  hr = cert->GetRsaPublicKey(modulus, exponent);
  if (SUCCEEDED(hr) && subject != nullptr) {
    hr = cert->GetSubjectName(subject);
  }
  return hr;
}

// MD5 of the UTF-16 form of a text, as the crypto access object's
// DigestText gives it.
HRESULT DigestOfText(const WQBstr text, uint8_t id[16]) {
  uint16_t* units = nullptr;
  uint32_t count = 0;
  HRESULT hr = WQACC_PasswordToUtf16(text, &units, &count);
  if (FAILED(hr)) {
    return hr;
  }
  uint8_t* digest = nullptr;
  uint32_t size = 0;
  // The hash takes bytes and count is in 16-bit units, hence the doubling: the eight units of
  // "Mail OLD" are hashed as 16 bytes. No terminator is counted in by this code.
  hr = WQACC_HashBuffer(1, reinterpret_cast<const uint8_t*>(units), count * 2, &digest, &size);
  free(units);
  if (SUCCEEDED(hr)) {
    // Access ids are fixed at 16 bytes, so a digest of another size is refused before the copy.
    hr = size == 16 ? S_OK : E_UNEXPECTED;
    if (SUCCEEDED(hr)) {
      memcpy(id, digest, 16);
    }
  }
  free(digest);
  return hr;
}

// Label followed by " OLD".
HRESULT OldLabel(WQBstr* label) {
  WQBstr renamed = nullptr;
  // "Mail" becomes "Mail OLD", and a missing label becomes just " OLD".
  HRESULT hr = WQBSTR_Format(&renamed, L"%ls%ls", *label != nullptr ? *label : L"", L" OLD");
  if (SUCCEEDED(hr)) {
    // The old text is freed only once the new one exists, so after a failed format the record
    // still owns a valid label.
    WQBSTR_Free(*label);
    *label = renamed;
  }
  return hr;
}

// A key handle that an operation registered itself and releases at its end.
class OwnedKey {
 public:
  // The crypto access object is borrowed and has to outlive this one, since the destructor calls
  // it.
  explicit OwnedKey(IWQCA* ca) : ca_(ca) {}
  // A handle of 0 means that nothing was registered, or that the handle was passed on by detach(),
  // and nothing is released then.
  ~OwnedKey() {
    if (handle_ != 0) {
      ca_->ReleaseKey(handle_);
    }
  }
  OwnedKey(const OwnedKey&) = delete;
  OwnedKey& operator=(const OwnedKey&) = delete;
  uint64_t* put() { return &handle_; }
  uint64_t get() const { return handle_; }
  // Gives the handle away: the destructor no longer releases it, and whoever receives it has to.
  uint64_t detach() {
    const uint64_t h = handle_;
    handle_ = 0;
    return h;
  }

 private:
  IWQCA* ca_;
  uint64_t handle_ = 0;
};

// The password key of a password source: a caller's handle as it is, else a
// key registered here from the password or the platform object.
HRESULT PasswordKey(IWQCA* ca, const WQBstr label, uint64_t given, const WQBstr password, uint64_t platform,
                    const uint8_t* id, OwnedKey* owned, uint64_t* handle) {
  HRESULT hr = S_OK;
  // A handle from the caller is never put into owned, so it stays registered when the operation
  // ends.
  if (given != 0) {
    *handle = given;
    return S_OK;
  }
  // The password wins when both sources are given. The platform object is looked at only without a
  // password, and having neither is a caller error.
  if (password != nullptr) {
    hr = ca->AddPasswordKey(label, password, 1, 0, nullptr, nullptr, 0, id, owned->put());
  } else if (platform != 0) {
    hr = ca->AddKeyByHandle(label, platform, 1, 0, nullptr, nullptr, 0, id, owned->put());
  } else {
    hr = E_INVALIDARG;
  }
  *handle = owned->get();
  return hr;
}

// Keeps the old access as a replaced one, or removes it.
HRESULT RetireOld(iCtlWrappings* wrappings, iCtlWrapping* old, uint32_t position, const uint8_t* oldId,
                  const uint8_t* newId, uint32_t options, bool compareIds) {
  // The old access is kept only when the option asks for it, no access replaced by it is still
  // there, and, where ids are compared, the new id differs. Example: A was replaced by B and kept
  // with a link to B. When C replaces B, the link from A is found, so B is removed instead of kept
  // and the chain does not grow.
  const bool keep = (options & WQACC_KEEP_REPLACED) != 0 && (!compareIds || memcmp(oldId, newId, 16) != 0) &&
                    WQACC_HasReplacementOf(wrappings, oldId) == 0;
  // Marking leaves a certificate access's id as it is, so keeping it beside a new access with the
  // same id would give two equal ids. A password access gets a new id with its " OLD" label, which
  // is why the password callers switch the comparison off.
  return keep ? WQACC_MarkAccessReplaced(old, newId) : wrappings->Remove(position);
}

// The old access of a replace operation.
struct OldAccess {
  // The position goes to CheckIdFreeExcept and Remove later, so nothing may be added to or removed
  // from the collection between FindOld and SwapIn.
  WQComPtr<iCtlWrapping> wrapping;
  uint32_t position = 0;
  uint32_t flags = 0;
  uint8_t id[16] = {};
};

// The caller picks the code for an access of the wrong kind, because the certificate and password
// operations report it differently. An id that is not found gives the code of FindById.
HRESULT FindOld(iCtlWrappings* wrappings, const uint8_t* id, uint32_t kind, HRESULT wrongKind, OldAccess* old) {
  if (wrappings == nullptr || id == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = wrappings->FindById(id, old->wrapping.Put(), &old->position);
  if (FAILED(hr)) {
    return hr;
  }
  if (old->wrapping->GetType() != kind) {
    return wrongKind;
  }
  // The flags are noted because the new access inherits them.
  old->flags = old->wrapping->GetFlags();
  memcpy(old->id, id, 16);
  return S_OK;
}

// A key pair's certificate access or a password key's password access with
// the old access's flags.
enum class KeyKind { kPassword, kRsa, kOther };

// Class 2 counts as a key pair whatever its origin. Class 1 counts as a password key only with
// origin 1, so class 1 with origin 2 gives kOther, which the replace operations answer with
// E_UNEXPECTED.
KeyKind KindOf(const WQCAKeyInfo& info) {
  if (info.keyClass == 2) {
    return KeyKind::kRsa;
  }
  return info.keyClass == 1 && info.origin == 1 ? KeyKind::kPassword : KeyKind::kOther;
}

HRESULT MakeCertificateOfKey(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const WQCAKeyInfo& info,
                             uint32_t flags, uint8_t* id, WQComPtr<iCtlWrapping>* made) {
  Bstr modulus, exponent;
  // The key numbers are taken from the certificate in the key's information. A key pair without a
  // certificate therefore ends here with E_INVALIDARG, before anything is wrapped.
  HRESULT hr = UsableCertificate(info.certificate, modulus.put(), exponent.put(), nullptr);
  if (SUCCEEDED(hr)) {
    // The free-id check is switched off, because SwapIn makes it later with the old access left
    // out. The label is the key's own, not the certificate's subject name.
    hr = MakeCertificate(ca, wrappings, key, modulus.get(), exponent.get(), info.certificate, info.label, flags, id,
                         false, made);
  }
  return hr;
}

// The replaced access leaves (or stays as a replaced one) only once the new
// one is made and its id is known to be free.
HRESULT SwapIn(iCtlWrappings* wrappings, const OldAccess& old, iCtlWrapping* made, const uint8_t* newId,
               const uint8_t* markId, uint32_t options, bool compareIds) {
  // The old access's position is left out of the check. Replacing a certificate by another one for
  // the same key pair gives the same id, and that must pass: RetireOld then removes the old access
  // and the new one takes over the id.
  HRESULT hr = CheckIdFreeExcept(wrappings, newId, old.position);
  if (SUCCEEDED(hr)) {
    // newId is the id that has to be free, while markId is the one written into the old access as
    // its link. The check comes before this step because a removed access cannot be brought back
    // from here.
    hr = RetireOld(wrappings, old.wrapping.Get(), old.position, old.id, markId, options, compareIds);
  }
  return SUCCEEDED(hr) ? wrappings->Add(made) : hr;
}

// Holds the information of one key and clears it at the end of the scope. Its label and
// certificate are passed on without a copy, so the object must live until the new access is made.
class KeyInfo {
 public:
  // Zeroed because the destructor clears the structure on all paths, including those where
  // GetKeyInfo failed or was not reached.
  KeyInfo() { memset(&info_, 0, sizeof info_); }
  ~KeyInfo() { WQCA_ClearKeyInfo(&info_); }
  KeyInfo(const KeyInfo&) = delete;
  KeyInfo& operator=(const KeyInfo&) = delete;
  WQCAKeyInfo* operator->() { return &info_; }
  WQCAKeyInfo& get() { return info_; }

 private:
  WQCAKeyInfo info_;
};

// Steps of a password change after the new password key and the access's
// (possibly relabelled) record are known.
HRESULT Rewrap(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, iCtlWrapping* wrapping,
               WQPwdAccessRecord* record, const uint8_t* oldId, uint64_t passwordKey, uint32_t options) {
  // The new derivation first: nothing changes when it fails.
  const uint32_t saltLength = WQBSTR_ByteLen(record->verifierSalt);
  // Lengths, mechanisms and iteration counts come from the existing record, not from the policy.
  // An access with 8-byte verifier salts gets new 8-byte salts even if the policy now says 16.
  const uint32_t verifierLength = WQBSTR_ByteLen(record->verifier);
  WQBstr verifierSalt = nullptr;
  WQBstr wrapSalt = nullptr;
  HRESULT hr = ca->GenerateRandom(saltLength, &verifierSalt);
  if (SUCCEEDED(hr)) {
    // Each old value is wiped and freed only when its successor exists. The record thus owns
    // exactly one valid string per field throughout, and the caller can free it after a failure at
    // any step.
    WQACC_WipeFreeBstr(record->verifierSalt);
    record->verifierSalt = verifierSalt;
    // The wrapping gets a salt of its own, so verifier and wrapping key do not come from the same
    // derivation input. Its length follows the verifier salt.
    hr = ca->GenerateRandom(saltLength, &wrapSalt);
  }
  if (SUCCEEDED(hr)) {
    WQACC_WipeFreeBstr(record->wrapSalt);
    record->wrapSalt = wrapSalt;
    WQBstr verifier = nullptr;
    hr = ca->DeriveBytesFromPassword(passwordKey, record->verifierMechanism, record->verifierSalt,
                                     record->verifierIterations, verifierLength, &verifier);
    if (SUCCEEDED(hr)) {
      WQACC_WipeFreeBstr(record->verifier);
      record->verifier = verifier;
    }
  }
  if (SUCCEEDED(hr)) {
    WQBstr wrapped = nullptr;
    // Wraps the same content key again under the new password key. The content key itself does not
    // change, so the other accesses stay valid.
    hr = ca->WrapKeyWithPassword(key->GetHandle(), passwordKey, record->wrapMechanism, record->wrapSalt,
                                 record->wrapIterations, record->keyType, &wrapped);
    if (SUCCEEDED(hr)) {
      WQACC_WipeFreeBstr(record->wrappedKey);
      record->wrappedKey = wrapped;
    }
  }
  // Up to here only the caller's record was changed. The access and the collection are as before,
  // so leaving now needs no undoing.
  if (FAILED(hr)) {
    return hr;
  }
  // The clone has to be taken before SetFromRecord below, while the access still holds the
  // verifier and wrapped key of the old password. A change that keeps the label links the clone to
  // the unchanged id, so the next such change finds that link and makes no second clone.
  if ((options & WQACC_KEEP_REPLACED) != 0 && WQACC_HasReplacementOf(wrappings, oldId) == 0) {
    WQComPtr<iCtlObject> object;
    WQComPtr<iCtlObject> copy;
    WQComPtr<iCtlWrapping> clone;
    hr = wrapping->QueryInterface(IID_iCtlObject, object.PutVoid());
    if (SUCCEEDED(hr)) {
      hr = object->Clone(copy.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = copy->QueryInterface(IID_iCtlWrapping, clone.PutVoid());
    }
    if (SUCCEEDED(hr)) {
      // The clone is linked to the id the access will have after the change, which differs from
      // the old id when the record was relabelled.
      hr = WQACC_MarkAccessReplaced(clone.Get(), record->id);
    }
    uint8_t cloneId[16];
    if (SUCCEEDED(hr)) {
      // Marking has changed the clone's label and with it its id, so the id is read back for the
      // check below.
      hr = clone->GetId(cloneId);
    }
    if (FAILED(hr)) {
      return hr;
    }
    // A replaced access under that id already: the clone is dropped.
    if (WQACC_CheckAccessIdFree(wrappings, cloneId) == S_OK) {
      hr = wrappings->Add(clone.Get());
      if (FAILED(hr)) {
        return hr;
      }
    }
  }
  // The creation time stays, since this is still the same access with another password.
  record->modificationTime = Now();
  record->flags &= ~static_cast<uint32_t>(WQACC_FLAG_MARKED);
  WQComPtr<iCtlWrappingPwd> pwd;
  hr = wrapping->QueryInterface(IID_iCtlWrappingPwd, pwd.PutVoid());
  if (SUCCEEDED(hr)) {
    // The access is rewritten in place and keeps its position in the collection, unlike a
    // replacement, which adds a new one.
    hr = pwd->SetFromRecord(record);
  }
  return Positive(hr);
}

// The callers pass a zeroed record and free it with WQACC_FreePwdAccessRecord on all paths, also
// when reading failed.
HRESULT ReadPwdRecord(iCtlWrapping* wrapping, WQPwdAccessRecord* record) {
  WQComPtr<iCtlWrappingPwd> pwd;
  HRESULT hr = wrapping->QueryInterface(IID_iCtlWrappingPwd, pwd.PutVoid());
  return SUCCEEDED(hr) ? pwd->GetRecord(record) : hr;
}

// Relabels a password record after its password key: label and id.
HRESULT TakeKeyLabel(IWQCA* ca, uint64_t passwordKey, WQPwdAccessRecord* record) {
  // The id of a password access is the digest of its label, so the two have to change together. An
  // access "Mail" given a key labelled "Work" is found under the digest of "Work" afterwards.
  WQBstr label = nullptr;
  HRESULT hr = ca->GetKeyLabel(passwordKey, &label);
  if (FAILED(hr)) {
    return hr;
  }
  WQBSTR_Free(record->label);
  // From here the record owns the label, and the digest below only reads it.
  record->label = label;
  return ca->DigestText(label, record->id);
}

}  // namespace

// --- supporting --------------------------------------------------------------

void WQACC_GetPasswordAccessParams(uint32_t* wrapMechanism, uint32_t* verifierMechanism, uint32_t* saltLength,
                                   uint32_t* iterations, uint32_t* verifierLength) {
  // Any of the outputs may be null, and the policies behind an output that is not wanted are not
  // read.
  if (wrapMechanism != nullptr || verifierMechanism != nullptr) {
    // The policy value 3 gives the pair 12 and 22. Any other value, an unset or unknown one
    // included, gives 13 and 23.
    const bool sha256 = WQPOL_GetInt(kWQPolicyHashAlgorithm) == 3;
    if (wrapMechanism != nullptr) {
      *wrapMechanism = sha256 ? 12 : 13;
    }
    if (verifierMechanism != nullptr) {
      *verifierMechanism = sha256 ? 22 : 23;
    }
  }
  if (saltLength != nullptr) {
    // Values from 1 to 256 are taken as they are and anything else falls back to 8, so both 0 and
    // 300 give 8.
    const int32_t v = WQPOL_GetInt(kWQPolicyPBxSaltLen);
    *saltLength = v >= 1 && v <= 256 ? static_cast<uint32_t>(v) : 8;
  }
  if (iterations != nullptr) {
    // This function returns no error, so a count that cannot be worked out comes back as 0.
    // MakePassword passes null here and asks for the counts itself, which lets it report that
    // failure.
    uint32_t wrap = 0;
    *iterations = SUCCEEDED(WQACC_PasswordIterationCounts(WQPOL_GetInt(kWQPolicyPBxIterationCount), &wrap, nullptr))
                      ? wrap
                      : 0;
  }
  if (verifierLength != nullptr) {
    // Lengths from 3 to 32 are accepted and others become 4, so 2 and 33 both give 4.
    const int32_t v = WQPOL_GetInt(kWQPolicyPBxVectorLen);
    *verifierLength = v >= 3 && v <= 32 ? static_cast<uint32_t>(v) : 4;
  }
}

HRESULT WQACC_GetRsaSchemeFromPolicy(uint32_t* scheme) {
  if (scheme == nullptr) {
    return E_INVALIDARG;
  }
  // Policy values 0, 2 and 3 give the schemes 1, 3 and 4. Others, 1 among them, are refused
  // instead of replaced by a default, and *scheme is then left untouched.
  switch (WQPOL_GetInt(kWQPolicyRSAES)) {
    case 0:
      *scheme = 1;
      return S_OK;
    case 2:
      *scheme = 3;
      return S_OK;
    case 3:
      *scheme = 4;
      return S_OK;
    default:
      return E_WQ_WQKI_RSAES_UNSUPPORTED;
  }
}

HRESULT WQACC_CheckAccessIdFree(iCtlWrappings* wrappings, const uint8_t* id) {
  if (wrappings == nullptr || id == nullptr) {
    return E_INVALIDARG;
  }
  WQComPtr<iCtlWrapping> found;
  HRESULT hr = wrappings->FindById(id, found.Put(), nullptr);
  // Not finding the id is the good outcome here. Other failures are passed on, so an unreadable
  // collection does not pass for a free id.
  if (hr == E_NOTFOUND) {
    return S_OK;
  }
  if (FAILED(hr)) {
    return hr;
  }
  // The kind of the access found decides the code, not the kind being added. A caller adding a
  // certificate can thus get the password code.
  switch (found->GetType()) {
    case WQACC_TYPE_PASSWORD:
      return E_WQ_WQKI_PWD_ACCESS_ALREADY_EXISTS;
    case WQACC_TYPE_CERTIFICATE:
      return E_WQ_WQKI_RSA_ACCESS_ALREADY_EXISTS;
    case WQACC_TYPE_INDIRECT:
      return E_WQ_WQKI_IND_ACCESS_ALREADY_EXISTS;
    default:
      return E_INTERNAL;
  }
}

// Gives 1 when a kept access links to the id, that is, when the access with this id once took
// another's place. RetireOld and Rewrap use it to keep no more than one generation.
uint32_t WQACC_HasReplacementOf(iCtlWrappings* wrappings, const uint8_t* id) {
  if (wrappings == nullptr || id == nullptr) {
    return 0;
  }
  const uint32_t count = wrappings->GetCount();
  for (uint32_t position = 1; position <= count; ++position) {
    WQComPtr<iCtlWrapping> wrapping;
    // A failed read ends the search with 0, the same answer as for no match.
    if (FAILED(wrappings->GetItem(position, wrapping.Put()))) {
      return 0;
    }
    uint8_t linked[16];
    // The order matters: the linked id is asked for only when the access is marked as replaced,
    // and linked is compared only once GetLinkedId has filled it.
    if ((wrapping->GetFlags() & WQACC_FLAG_REPLACED) != 0 && SUCCEEDED(wrapping->GetLinkedId(linked)) &&
        memcmp(linked, id, 16) == 0) {
      return 1;
    }
  }
  return 0;
}

// Reads the access's record, sets flag, link, time and label, and writes it back as a whole. If a
// step fails, the write is not reached. Accesses other than certificate and password ones are
// refused.
HRESULT WQACC_MarkAccessReplaced(iCtlWrapping* wrapping, const uint8_t* newId) {
  if (wrapping == nullptr || newId == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = S_OK;
  switch (wrapping->GetType()) {
    case WQACC_TYPE_CERTIFICATE: {
      WQComPtr<iCtlWrappingRSA> rsa;
      WQRsaAccessRecord record = {};
      hr = wrapping->QueryInterface(IID_iCtlWrappingRSA, rsa.PutVoid());
      if (SUCCEEDED(hr)) {
        hr = rsa->GetRecord(&record);
      }
      if (SUCCEEDED(hr)) {
        record.flags |= WQACC_FLAG_REPLACED;
        record.hasLinkedId = 1;
        // The link points forward, to the access that takes over. The record's own id is left
        // alone, since it comes from the key numbers and not from the label.
        memcpy(record.linkedId, newId, 16);
        record.modificationTime = Now();
        hr = OldLabel(&record.label);
      }
      if (SUCCEEDED(hr)) {
        hr = rsa->SetFromRecord(&record);
      }
      // Runs after failures as well. The record was zeroed at the start, so fields that were never
      // filled are null.
      WQACC_FreeRsaAccessRecord(&record);
      break;
    }
    case WQACC_TYPE_PASSWORD: {
      WQComPtr<iCtlWrappingPwd> pwd;
      WQPwdAccessRecord record = {};
      hr = wrapping->QueryInterface(IID_iCtlWrappingPwd, pwd.PutVoid());
      if (SUCCEEDED(hr)) {
        hr = pwd->GetRecord(&record);
      }
      if (SUCCEEDED(hr)) {
        record.flags |= WQACC_FLAG_REPLACED;
        record.hasLinkedId = 1;
        memcpy(record.linkedId, newId, 16);
        record.modificationTime = Now();
        hr = OldLabel(&record.label);
      }
      if (SUCCEEDED(hr)) {
        // A password id is the digest of the label, so it must follow the new " OLD" label. This
        // also gives up the old id, and a new access with the original label can take it.
        hr = DigestOfText(record.label, record.id);
      }
      if (SUCCEEDED(hr)) {
        hr = pwd->SetFromRecord(&record);
      }
      WQACC_FreePwdAccessRecord(&record);
      break;
    }
    default:
      return E_INVALIDARG;
  }
  return Positive(hr);
}

// --- adding ------------------------------------------------------------------

namespace {

HRESULT MakePassword(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const WQBstr label,
                     uint64_t passwordKey, const WQBstr password, uint64_t platformPassword, uint32_t flags,
                     uint8_t* id, bool checkFree, WQComPtr<iCtlWrapping>* made) {
  HRESULT hr = CheckCommon(ca, wrappings, key);
  // The label is required because the id is computed from it.
  if (FAILED(hr) || label == nullptr) {
    return FAILED(hr) ? hr : E_INVALIDARG;
  }
  WQPwdAccessRecord record = {};
  record.creationTime = Now();
  record.modificationTime = record.creationTime;
  uint32_t wrapMechanism = 0, verifierMechanism = 0, saltLength = 0, verifierLength = 0;
  // The iteration count is left out here and fetched by the next call, which yields the counts for
  // wrapping and verifier together with a usable error.
  WQACC_GetPasswordAccessParams(&wrapMechanism, &verifierMechanism, &saltLength, nullptr, &verifierLength);
  uint32_t iterations = 0, verifierIterations = 0;
  hr = WQACC_PasswordIterationCounts(WQPOL_GetInt(kWQPolicyPBxIterationCount), &iterations, &verifierIterations);
  record.label = label;  // borrowed
  if (SUCCEEDED(hr)) {
    hr = ca->DigestText(label, record.id);
  }
  // Adding asks for this check and stops before any key is registered. Replacing leaves it to
  // SwapIn, which knows which access to ignore.
  if (SUCCEEDED(hr) && checkFree) {
    hr = WQACC_CheckAccessIdFree(wrappings, record.id);
  }
  if (SUCCEEDED(hr)) {
    hr = ca->GenerateRandom(saltLength, &record.verifierSalt);
  }
  if (SUCCEEDED(hr)) {
    hr = ca->GenerateRandom(saltLength, &record.wrapSalt);
  }
  // Stays empty when the caller supplied a handle. A key registered from the password or the
  // platform object is released when this function returns, whatever the result.
  OwnedKey owned(ca);
  uint64_t handle = 0;
  if (SUCCEEDED(hr)) {
    hr = PasswordKey(ca, label, passwordKey, password, platformPassword, record.id, &owned, &handle);
  }
  if (SUCCEEDED(hr)) {
    record.verifierMechanism = verifierMechanism;
    record.verifierIterations = verifierIterations;
    // Verifier and wrapping use the same password key but separate salts and iteration counts. All
    // of these go into the record, because a later password change reads them from there.
    hr = ca->DeriveBytesFromPassword(handle, verifierMechanism, record.verifierSalt, verifierIterations,
                                     verifierLength, &record.verifier);
  }
  // Any failure to find a padded CBC mechanism for the key's algorithm is reported with this one
  // code.
  if (SUCCEEDED(hr) && FAILED(WQALG_GetPaddedCbcMechanism(key->GetAlgorithm(), &record.keyType))) {
    hr = E_WQ_CRYPTO_MECH_INVALID;
  }
  if (SUCCEEDED(hr)) {
    record.wrapMechanism = wrapMechanism;
    record.wrapIterations = iterations;
    hr = ca->WrapKeyWithPassword(key->GetHandle(), handle, wrapMechanism, record.wrapSalt, iterations,
                                 record.keyType, &record.wrappedKey);
  }
  if (SUCCEEDED(hr)) {
    record.flags = flags;
    hr = MakeWrapping<iCtlWrappingPwd>(wrappings, WQACC_TYPE_PASSWORD, &record, made);
  }
  // The id is handed out only on success, so a caller's buffer is not touched by a failed call.
  if (SUCCEEDED(hr) && id != nullptr) {
    memcpy(id, record.id, 16);
  }
  // The label belongs to the caller and must leave the record before it is freed, or the caller's
  // string would be freed with it.
  record.label = nullptr;
  WQACC_FreePwdAccessRecord(&record);
  return Positive(hr);
}

HRESULT MakeCertificate(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const WQBstr modulus,
                        const WQBstr exponent, const WQBstr certificate, const WQBstr label, uint32_t flags,
                        uint8_t* id, bool checkFree, WQComPtr<iCtlWrapping>* made) {
  HRESULT hr = CheckCommon(ca, wrappings, key);
  // Certificate and label may be null, while both key numbers are needed for the id, the wrapping
  // and the proof.
  if (FAILED(hr) || modulus == nullptr || exponent == nullptr) {
    return FAILED(hr) ? hr : E_INVALIDARG;
  }
  WQRsaAccessRecord record = {};
  record.creationTime = Now();
  record.modificationTime = record.creationTime;
  record.label = label;  // borrowed
  record.flags = flags;
  hr = WQACC_GetRsaSchemeFromPolicy(&record.rsaScheme);
  record.certificate = certificate;  // borrowed
  record.proofKind = WQACC_PROOF_KIND;
  if (SUCCEEDED(hr)) {
    // The id depends on the key numbers alone. Two certificates for the same key pair give the
    // same id, and adding the second one is refused when checkFree is set.
    hr = ca->ComputeKeyId(modulus, exponent, record.id);
  }
  if (SUCCEEDED(hr) && checkFree) {
    hr = WQACC_CheckAccessIdFree(wrappings, record.id);
  }
  if (SUCCEEDED(hr)) {
    hr = ca->WrapKeyWithRawPublicKey(key->GetHandle(), record.rsaScheme, modulus, exponent, &record.wrappedKey);
  }
  if (SUCCEEDED(hr)) {
    // The proof ties the content key to this public key. It is of the kind that AddFromDescription
    // can verify when an access is re-created.
    hr = ca->ComputeKeyProof(key->GetHandle(), modulus, exponent, WQACC_PROOF_KIND, &record.proofChallenge,
                             &record.proofValue);
  }
  if (SUCCEEDED(hr)) {
    hr = MakeWrapping<iCtlWrappingRSA>(wrappings, WQACC_TYPE_CERTIFICATE, &record, made);
  }
  if (SUCCEEDED(hr) && id != nullptr) {
    memcpy(id, record.id, 16);
  }
  // Both borrowed strings are taken out before the record is freed, because they still belong to
  // the caller.
  record.label = nullptr;
  record.certificate = nullptr;
  WQACC_FreeRsaAccessRecord(&record);
  return Positive(hr);
}

}  // namespace

HRESULT WQACC_AddPasswordAccess(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const WQBstr label,
                                uint64_t passwordKey, const WQBstr password, uint64_t platformPassword,
                                uint32_t flags, uint8_t* id) {
  WQComPtr<iCtlWrapping> made;
  uint8_t madeId[16];
  HRESULT hr =
      MakePassword(ca, wrappings, key, label, passwordKey, password, platformPassword, flags, madeId, true, &made);
  // The access is complete before the collection is touched, so a failure above leaves the
  // collection as it was.
  if (SUCCEEDED(hr)) {
    hr = wrappings->Add(made.Get());
  }
  // The id reaches the caller only after the access was added, so a filled id belongs to an access
  // in the collection.
  if (SUCCEEDED(hr) && id != nullptr) {
    memcpy(id, madeId, 16);
  }
  return Positive(hr);
}

HRESULT WQACC_AddCertificateAccess(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const WQBstr modulus,
                                   const WQBstr exponent, const WQBstr certificate, const WQBstr label,
                                   uint32_t flags, uint8_t* id) {
  // Same order as for passwords: check the id, make the access in full, add it, then report the
  // id.
  WQComPtr<iCtlWrapping> made;
  uint8_t madeId[16];
  HRESULT hr =
      MakeCertificate(ca, wrappings, key, modulus, exponent, certificate, label, flags, madeId, true, &made);
  if (SUCCEEDED(hr)) {
    hr = wrappings->Add(made.Get());
  }
  if (SUCCEEDED(hr) && id != nullptr) {
    memcpy(id, madeId, 16);
  }
  return Positive(hr);
}

HRESULT WQACC_AddAccessFileAccess(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, iAccessFile* accessFile,
                                  const WQBstr name, uint32_t flags, uint8_t* id, iAccessFile* reference) {
  if (accessFile == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t version = 0;
  HRESULT hr = accessFile->GetKeyVersion(&version);
  // An access file without a key version is treated as version 0, which fits any content key.
  // Other failures stop the operation.
  if (hr == E_NOTFOUND) {
    version = 0;
  } else if (FAILED(hr)) {
    return hr;
  }
  if (reference != nullptr) {
    hr = WQACC_CompareAccessFiles(accessFile, reference);
    if (FAILED(hr)) {
      return hr;
    }
    // The comparison tells its result through the success code: S_OK means that both files match,
    // and another success code means that they differ. Testing with SUCCEEDED here would refuse
    // every access file that has a reference.
    if (hr == S_OK) {
      return E_WQ_WQKI_ACCFILE_IS_REFERENCE;
    }
  }
  Bstr label, publicKey;
  hr = accessFile->GetLabel(label.put());
  if (SUCCEEDED(hr)) {
    hr = accessFile->GetPublicKey(publicKey.put());
  }
  if (SUCCEEDED(hr)) {
    hr = WQACC_AddAccessFileAccessFromKey(ca, wrappings, key, publicKey.get(), label.get(), name, flags, version, id);
  }
  return Positive(hr);
}

HRESULT WQACC_AddAccessFileAccessFromKey(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                                         const WQBstr publicKey, const WQBstr label, const WQBstr name,
                                         uint32_t flags, uint32_t keyVersion, uint8_t* id) {
  HRESULT hr = CheckCommon(ca, wrappings, key);
  if (FAILED(hr) || publicKey == nullptr) {
    return FAILED(hr) ? hr : E_INVALIDARG;
  }
  uint32_t contentVersion = 0;
  hr = key->GetVersion(&contentVersion);
  // A content key without a version counts as 0 for the rule below.
  if (hr == E_NOTFOUND) {
    contentVersion = 0;
  } else if (FAILED(hr)) {
    return hr;
  }
  // A versioned access file key needs a content key that has a version too. File 3 with content 0
  // is refused, while 0 with 0, 0 with 5 and 3 with 5 pass; the two numbers need not be equal.
  if (keyVersion != 0 && contentVersion == 0) {
    return E_WQ_WQKI_KEY_VERSION_MISMATCH;
  }
  Bstr modulus, exponent;
  hr = PublicKeyNumbers(publicKey, modulus.put(), exponent.put());
  // Zeroed before the steps that can fail, since the record is freed at the end whichever of them
  // failed.
  WQIndAccessRecord record = {};
  if (SUCCEEDED(hr)) {
    hr = ca->ComputeKeyId(modulus.get(), exponent.get(), record.id);
  }
  if (SUCCEEDED(hr)) {
    // The id comes from the access file's public key, so the same access file cannot be added
    // twice, not even under another name or label.
    hr = WQACC_CheckAccessIdFree(wrappings, record.id);
  }
  record.creationTime = Now();
  record.modificationTime = record.creationTime;
  record.label = label;             // borrowed
  record.accessFileKey = publicKey;  // borrowed
  record.accessFileName = name;     // borrowed
  record.flags = flags;
  record.proofKind = WQACC_PROOF_KIND;
  if (SUCCEEDED(hr)) {
    hr = WQACC_GetRsaSchemeFromPolicy(&record.rsaScheme);
  }
  if (SUCCEEDED(hr)) {
    hr = ca->WrapKeyWithRawPublicKey(key->GetHandle(), record.rsaScheme, modulus.get(), exponent.get(),
                                     &record.wrappedKey);
  }
  if (SUCCEEDED(hr)) {
    hr = ca->ComputeKeyProof(key->GetHandle(), modulus.get(), exponent.get(), WQACC_PROOF_KIND,
                             &record.proofChallenge, &record.proofValue);
  }
  if (SUCCEEDED(hr)) {
    hr = Append<iCtlWrappingInd>(wrappings, WQACC_TYPE_INDIRECT, &record);
  }
  if (SUCCEEDED(hr) && id != nullptr) {
    memcpy(id, record.id, 16);
  }
  // The three borrowed strings are taken out, and what is left for the free call was allocated
  // here: wrapped key, challenge and proof.
  record.label = nullptr;
  record.accessFileKey = nullptr;
  record.accessFileName = nullptr;
  WQACC_FreeIndAccessRecord(&record);
  return Positive(hr);
}

namespace {

// Shared steps of re-creating a certificate or indirect access.
HRESULT AddFromDescription(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                           const WQAccessDescription* description, iEncryptionKey* other, uint32_t kind) {
  HRESULT hr = CheckCommon(ca, wrappings, key);
  if (FAILED(hr)) {
    return hr;
  }
  // The description must be of the kind that the calling function stands for, and a certificate
  // access cannot be re-created without certificate bytes.
  if (description == nullptr || description->kind != kind ||
      (kind == WQACC_TYPE_CERTIFICATE && WQBSTR_ByteLen(description->certificate) == 0)) {
    return E_INVALIDARG;
  }
  Bstr modulus, exponent;
  uint8_t id[16] = {};
  if (kind == WQACC_TYPE_CERTIFICATE) {
    hr = UsableCertificate(description->certificate, modulus.put(), exponent.put(), nullptr);
  } else {
    // For an access file the id is checked at once, before the proof. For a certificate it is
    // checked after the proof, so a description that fails both tests gives a different error for
    // each kind.
    hr = PublicKeyNumbers(description->accessFileKey, modulus.put(), exponent.put());
    if (SUCCEEDED(hr)) {
      hr = ca->ComputeKeyId(modulus.get(), exponent.get(), id);
    }
    if (SUCCEEDED(hr)) {
      hr = WQACC_CheckAccessIdFree(wrappings, id);
    }
  }
  if (FAILED(hr)) {
    return hr;
  }
  // The other key is optional. With it, the description's stored proof is verified against that
  // key before the current content key is wrapped; without it, the proof values are not looked at.
  if (other != nullptr && other->HasHandle() != 0) {
    if (description->checkKind == WQACC_PROOF_KIND) {
      hr = ca->VerifyKeyProof(other->GetHandle(), modulus.get(), exponent.get(), WQACC_PROOF_KIND,
                              description->checkSalt, description->checkValue);
      if (FAILED(hr)) {
        return hr;
      }
    } else if (description->checkKind != 0) {
      // A check kind of 0 means that the description carries no proof and goes through. A kind
      // that is neither 0 nor the known one is refused, because it cannot be verified.
      return E_WQ_CRYPTO_MECH_INVALID;
    }
  }
  uint32_t scheme = 0;
  // The scheme follows the current policy, so a re-created access may use another one than the
  // access it was described from.
  hr = WQACC_GetRsaSchemeFromPolicy(&scheme);
  if (SUCCEEDED(hr) && kind == WQACC_TYPE_CERTIFICATE) {
    hr = ca->ComputeKeyId(modulus.get(), exponent.get(), id);
    if (SUCCEEDED(hr)) {
      hr = WQACC_CheckAccessIdFree(wrappings, id);
    }
  }
  Bstr wrapped, challenge, proof;
  if (SUCCEEDED(hr)) {
    // The wrapping and the proof below are made anew for the current content key. From the
    // description come the public key, label, flags and times.
    hr = ca->WrapKeyWithRawPublicKey(key->GetHandle(), scheme, modulus.get(), exponent.get(), wrapped.put());
  }
  if (SUCCEEDED(hr)) {
    hr = ca->ComputeKeyProof(key->GetHandle(), modulus.get(), exponent.get(), WQACC_PROOF_KIND, challenge.put(),
                             proof.put());
  }
  if (FAILED(hr)) {
    return hr;
  }
  // The records borrow every buffer; nothing of them is freed here.
  if (kind == WQACC_TYPE_CERTIFICATE) {
    WQRsaAccessRecord record = {};
    record.label = description->label;
    memcpy(record.id, id, 16);
    record.flags = description->flags;
    record.wrappedKey = wrapped.get();
    record.rsaScheme = scheme;
    record.certificate = description->certificate;
    // Both times are taken over from the description, so a re-created access does not look newly
    // made.
    record.creationTime = description->creationTime;
    record.modificationTime = description->modificationTime;
    record.proofKind = WQACC_PROOF_KIND;
    record.proofChallenge = challenge.get();
    record.proofValue = proof.get();
    // The borrowed buffers have to live until this returns. The three Bstr objects are declared
    // outside the branch for that reason.
    hr = Append<iCtlWrappingRSA>(wrappings, WQACC_TYPE_CERTIFICATE, &record);
  } else {
    WQIndAccessRecord record = {};
    record.label = description->label;
    memcpy(record.id, id, 16);
    record.flags = description->flags;
    record.wrappedKey = wrapped.get();
    record.rsaScheme = scheme;
    record.accessFileKey = description->accessFileKey;
    record.accessFileName = description->accessFileName;
    record.creationTime = description->creationTime;
    record.modificationTime = description->modificationTime;
    record.proofKind = WQACC_PROOF_KIND;
    record.proofChallenge = challenge.get();
    record.proofValue = proof.get();
    hr = Append<iCtlWrappingInd>(wrappings, WQACC_TYPE_INDIRECT, &record);
  }
  return Positive(hr);
}

}  // namespace

HRESULT WQACC_AddCertificateAccessFromDescription(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                                                  const WQAccessDescription* description, iEncryptionKey* other) {
  return AddFromDescription(ca, wrappings, key, description, other, WQACC_TYPE_CERTIFICATE);
}

HRESULT WQACC_AddAccessFileAccessFromDescription(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                                                 const WQAccessDescription* description, iEncryptionKey* other) {
  return AddFromDescription(ca, wrappings, key, description, other, WQACC_TYPE_INDIRECT);
}

HRESULT WQACC_AddPasswordAccessFromDescription(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                                               const WQAccessDescription* description) {
  if (ca == nullptr || description == nullptr) {
    return E_INVALIDARG;
  }
  uint64_t handle = 0;
  // A description holds no password, so this works only while a password key with the access's id
  // is still registered. Otherwise the lookup's failure is returned.
  HRESULT hr = ca->FindKeyById(description->id, &handle);
  if (SUCCEEDED(hr)) {
    // The key is passed as a handle, so it stays registered afterwards. The access gets its id
    // from the label and new times, unlike the other two kinds, which keep the described times.
    hr = WQACC_AddPasswordAccess(ca, wrappings, key, description->label, handle, nullptr, 0, description->flags,
                                 nullptr);
  }
  return Positive(hr);
}

// --- replacing -------------------------------------------------------------------

HRESULT WQACC_ReplaceCertificateAccess(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                                       const uint8_t* oldId, uint64_t newKey, uint32_t options) {
  // Tested here because GetKeyInfo is called before CheckCommon, which runs inside the functions
  // that make the new access.
  if (ca == nullptr) {
    return E_INVALIDARG;
  }
  KeyInfo info;
  HRESULT hr = ca->GetKeyInfo(newKey, &info.get());
  OldAccess old;
  if (SUCCEEDED(hr)) {
    // The old access is looked up before the new one is made, as its flags go into the new one.
    hr = FindOld(wrappings, oldId, WQACC_TYPE_CERTIFICATE, E_INVALIDARG, &old);
  }
  WQComPtr<iCtlWrapping> made;
  uint8_t newId[16] = {};
  if (SUCCEEDED(hr)) {
    switch (KindOf(info.get())) {
      case KeyKind::kPassword:
        hr = MakePassword(ca, wrappings, key, info->label, newKey, nullptr, 0, old.flags, newId, false, &made);
        break;
      case KeyKind::kRsa:
        hr = MakeCertificateOfKey(ca, wrappings, key, info.get(), old.flags, newId, &made);
        break;
      default:
        // No access is made for such a key, and the failure keeps SwapIn from retiring the old
        // one.
        hr = E_UNEXPECTED;
    }
  }
  if (SUCCEEDED(hr)) {
    // The link in a kept old access is the key's id as GetKeyInfo reports it, and that id is also
    // compared with the old one.
    hr = SwapIn(wrappings, old, made.Get(), newId, info->keyId, options, true);
  }
  return Positive(hr);
}

namespace {

// The certificate forms: the new access comes from a certificate.
HRESULT ReplaceWithCertificate(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const uint8_t* oldId,
                               const WQBstr certificate, uint32_t options, uint32_t oldKind, HRESULT wrongKind) {
  if (ca == nullptr) {
    return E_INVALIDARG;
  }
  OldAccess old;
  HRESULT hr = FindOld(wrappings, oldId, oldKind, wrongKind, &old);
  Bstr modulus, exponent, subject;
  if (SUCCEEDED(hr)) {
    // No label comes from the caller in this form, so the certificate's subject name becomes the
    // label.
    hr = UsableCertificate(certificate, modulus.put(), exponent.put(), subject.put());
  }
  WQComPtr<iCtlWrapping> made;
  uint8_t newId[16] = {};
  if (SUCCEEDED(hr)) {
    hr = MakeCertificate(ca, wrappings, key, modulus.get(), exponent.get(), certificate, subject.get(), old.flags,
                         newId, false, &made);
  }
  if (SUCCEEDED(hr)) {
    // The ids are compared only when the old access is a certificate access, since that one would
    // keep its id when marked as replaced. A password access moves to the id of its " OLD" label.
    hr = SwapIn(wrappings, old, made.Get(), newId, newId, options, oldKind == WQACC_TYPE_CERTIFICATE);
  }
  return Positive(hr);
}

// The password forms with a key handle: a password key changes the password
// in place, a key pair gives a certificate access.
HRESULT ReplacePassword(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const WQBstr oldLabel,
                        const uint8_t* oldId, uint64_t newKey, uint32_t options) {
  if (ca == nullptr) {
    return E_INVALIDARG;
  }
  KeyInfo info;
  HRESULT hr = ca->GetKeyInfo(newKey, &info.get());
  uint8_t id[16] = {};
  if (SUCCEEDED(hr)) {
    // The label takes precedence and is turned into the id by its digest. The id is used only
    // without a label, and having neither is a caller error.
    hr = oldLabel != nullptr ? ca->DigestText(oldLabel, id) : (oldId != nullptr ? S_OK : E_INVALIDARG);
    if (SUCCEEDED(hr) && oldLabel == nullptr) {
      memcpy(id, oldId, 16);
    }
  }
  OldAccess old;
  if (SUCCEEDED(hr)) {
    // Done for the password route as well, although that looks the access up again: an access of
    // the wrong kind is reported as E_UNEXPECTED here, where the change functions would give
    // E_INVALIDARG.
    hr = FindOld(wrappings, id, WQACC_TYPE_PASSWORD, E_UNEXPECTED, &old);
  }
  if (FAILED(hr)) {
    return hr;
  }
  switch (KindOf(info.get())) {
    case KeyKind::kPassword:
      // Both routes hand over the key by handle, so the changed access takes the label and id of
      // the new key.
      hr = oldLabel != nullptr
               ? WQACC_ChangePasswordAccess(ca, wrappings, key, oldLabel, newKey, nullptr, 0, options, nullptr)
               : WQACC_ChangePasswordAccessById(ca, wrappings, key, id, newKey, options);
      break;
    case KeyKind::kRsa: {
      WQComPtr<iCtlWrapping> made;
      uint8_t newId[16] = {};
      hr = MakeCertificateOfKey(ca, wrappings, key, info.get(), old.flags, newId, &made);
      if (SUCCEEDED(hr)) {
        // The kept password access gets another id with its new label, so equal ids need not be
        // ruled out.
        hr = SwapIn(wrappings, old, made.Get(), newId, info->keyId, options, false);
      }
      break;
    }
    default:
      hr = E_UNEXPECTED;
  }
  return Positive(hr);
}

}  // namespace

HRESULT WQACC_ReplaceCertificateAccessWithCertificate(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                                                      const uint8_t* oldId, const WQBstr certificate,
                                                      uint32_t options) {
  // Differs from the password form below in the kind of the old access and in the code for a wrong
  // kind.
  return ReplaceWithCertificate(ca, wrappings, key, oldId, certificate, options, WQACC_TYPE_CERTIFICATE,
                                E_INVALIDARG);
}

HRESULT WQACC_ReplacePasswordAccessWithCertificate(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                                                   const uint8_t* oldId, const WQBstr certificate,
                                                   uint32_t options) {
  return ReplaceWithCertificate(ca, wrappings, key, oldId, certificate, options, WQACC_TYPE_PASSWORD,
                                E_UNEXPECTED);
}

HRESULT WQACC_ReplacePasswordAccess(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                                    const WQBstr oldLabel, uint64_t newKey, uint32_t options) {
  if (oldLabel == nullptr) {
    return E_INVALIDARG;
  }
  // Exactly one of label and id is passed on, and ReplacePassword tells the two forms apart by the
  // null label.
  return ReplacePassword(ca, wrappings, key, oldLabel, nullptr, newKey, options);
}

HRESULT WQACC_ReplacePasswordAccessById(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                                        const uint8_t* oldId, uint64_t newKey, uint32_t options) {
  if (oldId == nullptr) {
    return E_INVALIDARG;
  }
  return ReplacePassword(ca, wrappings, key, nullptr, oldId, newKey, options);
}

// --- changing ------------------------------------------------------------------

HRESULT WQACC_ChangePasswordAccess(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const WQBstr label,
                                   uint64_t passwordKey, const WQBstr password, uint64_t platformPassword,
                                   uint32_t options, uint64_t* passwordKeyOut) {
  HRESULT hr = CheckCommon(ca, wrappings, key);
  if (FAILED(hr) || label == nullptr) {
    return FAILED(hr) ? hr : E_INVALIDARG;
  }
  uint8_t id[16] = {};
  // The access is found through its label's digest. This value stays the old id, while the one in
  // the record may change below.
  hr = ca->DigestText(label, id);
  OldAccess old;
  if (SUCCEEDED(hr)) {
    hr = FindOld(wrappings, id, WQACC_TYPE_PASSWORD, E_INVALIDARG, &old);
  }
  WQPwdAccessRecord record = {};
  if (SUCCEEDED(hr)) {
    hr = ReadPwdRecord(old.wrapping.Get(), &record);
  }
  OwnedKey owned(ca);
  uint64_t handle = 0;
  if (SUCCEEDED(hr)) {
    if (passwordKey != 0) {
      handle = passwordKey;
      // With a key handle the access is renamed after the key. With a password or platform object
      // it keeps its label and id, and a temporary key is registered under them.
      hr = TakeKeyLabel(ca, passwordKey, &record);
    } else {
      hr = PasswordKey(ca, label, 0, password, platformPassword, record.id, &owned, &handle);
    }
  }
  if (SUCCEEDED(hr)) {
    // Gets both the old id and the record, whose id may be new already: the old one serves to look
    // for an earlier kept access, the new one becomes the link.
    hr = Rewrap(ca, wrappings, key, old.wrapping.Get(), &record, id, handle, options);
  }
  if (SUCCEEDED(hr) && passwordKeyOut != nullptr) {
    *passwordKeyOut = handle;
    // The key stays registered because the caller now has its handle and must release it. When no
    // handle is asked for, the destructor releases a key registered here; a handle passed in by
    // the caller is not affected either way.
    owned.detach();
  }
  WQACC_FreePwdAccessRecord(&record);
  return Positive(hr);
}

HRESULT WQACC_ChangePasswordAccessById(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                                       const uint8_t* oldId, uint64_t passwordKey, uint32_t options) {
  HRESULT hr = CheckCommon(ca, wrappings, key);
  // This form takes no password, so a key handle is required.
  if (FAILED(hr) || oldId == nullptr || passwordKey == 0) {
    return FAILED(hr) ? hr : E_INVALIDARG;
  }
  OldAccess old;
  hr = FindOld(wrappings, oldId, WQACC_TYPE_PASSWORD, E_INVALIDARG, &old);
  WQPwdAccessRecord record = {};
  if (SUCCEEDED(hr)) {
    hr = ReadPwdRecord(old.wrapping.Get(), &record);
  }
  if (SUCCEEDED(hr)) {
    // The access is found by its old id but takes the label and id of the key, so the caller's id
    // may no longer find it afterwards.
    hr = TakeKeyLabel(ca, passwordKey, &record);
  }
  if (SUCCEEDED(hr)) {
    // Uses the copy of the old id made by FindOld, since the record already carries the new one.
    hr = Rewrap(ca, wrappings, key, old.wrapping.Get(), &record, old.id, passwordKey, options);
  }
  WQACC_FreePwdAccessRecord(&record);
  return Positive(hr);
}
