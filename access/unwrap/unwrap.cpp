// Opening a content key with a credential, directly or through the access
// files attached to indirect accesses.
#include "access/wqunwrap.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "access/wqaccfile.h"
#include "access/wqaccwalk.h"
#include "access/wqctl.h"
#include "access/wqenckey.h"
#include "access/wqwrap.h"
#include "cryptoaccess/wqca.h"
#include "cryptoaccess/wqcatokens.h"
#include "foundation/rtc.h"
#include "foundation/wqcom.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "policy/policies.h"

namespace {

// Read through WQPOL_GetBool, like the three after it: a nonzero value refuses that kind of
// credential before any key is loaded.
constexpr uint32_t kPolicyDisablePasswordAccess = 9;
constexpr uint32_t kPolicyDisablePasswordAccessForVyr = 10;
constexpr uint32_t kPolicyDisableKeyFileAccess = 11;
constexpr uint32_t kPolicyDisableTokenAccess = 12;
// Unlike the four switches above, this one is asked per user, through WQPOL_IsUserListed.
constexpr uint32_t kPolicyRestrictAllowRecoveryAccess = 55;

// Codes worth telling the caller in place of a plain E_NOTFOUND. Despite the name they do not stop
// the search: ThroughAccessFiles goes on to the next access file and a later success still wins.
bool IsFinalCode(HRESULT hr) {
  return hr == E_WQ_WQKI_RECOVERY_ACCESS_DENIED || hr == E_WQ_WQKI_SOSONLY_ACCESS_DENIED ||
         hr == E_WQ_WQKI_ADMINONLY_ACCESS_DENIED || hr == E_WQ_CHECK_VECTOR_FAILED || hr == E_CANCEL;
}

// The code an attempt leaves as the one to report.
void UpdateReport(HRESULT* report, HRESULT hr) {
  // Other failures leave the report as it was, and a later reportable code replaces an earlier
  // one. With E_NOTFOUND stored, a file ending in E_CANCEL makes it E_CANCEL, and a next file
  // ending in E_NOTFOUND does not change it back.
  if (IsFinalCode(hr) || hr == E_FAIL) {
    *report = hr;
  }
}

// The id is tested for null and nothing else, so entry points pass whatever pointer they depend on
// in its place, such as a label or a path.
bool CallerArgsOk(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const void* id) {
  const bool ok = ca != nullptr && wrappings != nullptr && key != nullptr && id != nullptr;
  WQRTC_CHECK(ok);
  return ok;
}

// The access file an indirect access has attached, or none.
WQComPtr<iAccessFile> AttachedFile(iCtlWrapping* wrapping) {
  WQComPtr<iCtlObject> object;
  WQComPtr<iAccessFile> file;
  // Each failure on this way, a missing interface, nothing attached or an object of another kind,
  // leaves the result empty, which the caller takes as nothing to descend into.
  if (SUCCEEDED(wrapping->QueryInterface(IID_iCtlObject, object.PutVoid()))) {
    WQComPtr<IUnknown> attached(object->GetAttached(WQACC_ATTACHED_ACCESS_FILE));  // comes with a reference
    if (attached) {
      attached->QueryInterface(iAccessFile::kIid, file.PutVoid());
    }
  }
  return file;
}

// The candidate must fit the type of access: a private key handle for certificate and indirect
// accesses, a password key for password accesses. The option reaches the private key unwraps only.
// On success the caller owns the handle in opened.
HRESULT UnwrapByKind(IWQCA* ca, iCtlWrapping* wrapping, iEncryptionKey* key, uint32_t keyAlgorithm,
                     uint64_t candidate, uint64_t option, uint64_t* opened) {
  switch (wrapping->GetType()) {
    case WQACC_TYPE_CERTIFICATE: {
      WQComPtr<iCtlWrappingRSA> rsa;
      WQRsaAccessRecord r = {};
      HRESULT hr = wrapping->QueryInterface(IID_iCtlWrappingRSA, rsa.PutVoid());
      if (SUCCEEDED(hr)) {
        hr = rsa->GetRecord(&r);
      }
      if (SUCCEEDED(hr)) {
        hr = ca->UnwrapKeyWithPrivateKey(candidate, r.rsaScheme, r.wrappedKey, keyAlgorithm, key->GetKeySize(),
                                         option, opened);
      }
      // Runs on the failure paths too, which is why the record starts zeroed: if QueryInterface
      // fails, there is nothing in it to free.
      WQACC_FreeRsaAccessRecord(&r);
      return hr;
    }
    case WQACC_TYPE_INDIRECT: {
      WQComPtr<iCtlWrappingInd> ind;
      WQIndAccessRecord r = {};
      HRESULT hr = wrapping->QueryInterface(IID_iCtlWrappingInd, ind.PutVoid());
      if (SUCCEEDED(hr)) {
        hr = ind->GetRecord(&r);
      }
      if (SUCCEEDED(hr)) {
        hr = ca->UnwrapKeyWithPrivateKey(candidate, r.rsaScheme, r.wrappedKey, keyAlgorithm, key->GetKeySize(),
                                         option, opened);
      }
      WQACC_FreeIndAccessRecord(&r);
      return hr;
    }
    case WQACC_TYPE_PASSWORD: {
      WQComPtr<iCtlWrappingPwd> pwd;
      WQPwdAccessRecord r = {};
      HRESULT hr = wrapping->QueryInterface(IID_iCtlWrappingPwd, pwd.PutVoid());
      if (SUCCEEDED(hr)) {
        hr = pwd->GetRecord(&r);
      }
      if (SUCCEEDED(hr)) {
        // The verifier tells a wrong password apart before any unwrap.
        hr = ca->VerifyPassword(candidate, r.verifierMechanism, r.verifierSalt, r.verifierIterations, r.verifier);
      }
      if (SUCCEEDED(hr)) {
        // The key length and algorithm come from the content key, while the mechanism, salt,
        // iterations and key type come from the stored record and must be those used when
        // wrapping.
        hr = ca->UnwrapKeyWithPassword(candidate, r.wrapMechanism, r.wrapSalt, r.wrapIterations, r.keyType,
                                       r.wrappedKey, keyAlgorithm, key->GetKeySize(), opened);
      }
      WQACC_FreePwdAccessRecord(&r);
      return hr;
    }
    default:
      // Covers a type outside the three cases. During a search through access files this code is
      // not reportable and ends up as E_NOTFOUND.
      return E_INTERNAL;
  }
}

// One attempt; *gave tells whether the content key took a new handle.
HRESULT AttemptAccess(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const uint8_t* accessId,
                      uint64_t candidate, uint64_t option, uint32_t flags, const wchar_t* user, bool* gave) {
  *gave = false;
  const uint32_t keyAlgorithm = key->GetKeyAlgorithm();
  if (keyAlgorithm == 0) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  WQComPtr<iCtlWrapping> wrapping;
  // The id alone selects the access; the candidate is not compared with it here, so a pair that
  // does not belong together shows up only as a failed unwrap.
  HRESULT hr = wrappings->FindById(accessId, wrapping.Put(), nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  // The marks are checked before any cryptographic work. Indirect accesses are left out, since
  // ThroughAccessFiles applies its own test to their marks before entering the attached file.
  if (wrapping->GetType() != WQACC_TYPE_INDIRECT) {
    const uint32_t accessFlags = wrapping->GetFlags();
    if ((accessFlags & WQACC_FLAG_RECOVERY) != 0 &&
        WQPOL_IsUserListed(user, kPolicyRestrictAllowRecoveryAccess) == 0) {
      return E_WQ_WQKI_RECOVERY_ACCESS_DENIED;
    }
    if ((accessFlags & WQACC_FLAG_SOS_ONLY) != 0 && (flags & WQACC_UNWRAP_SOS) == 0) {
      return E_WQ_WQKI_SOSONLY_ACCESS_DENIED;
    }
    // Under admin-only, one of the two marks is enough: an access marked only as recovery passes
    // here, while one with neither mark is refused.
    if ((accessFlags & (WQACC_FLAG_RECOVERY | WQACC_FLAG_ADMIN)) == 0 && (flags & WQACC_UNWRAP_ADMIN_ONLY) != 0) {
      return E_WQ_WQKI_ADMINONLY_ACCESS_DENIED;
    }
  }
  uint64_t opened = 0;
  hr = UnwrapByKind(ca, wrapping.Get(), key, keyAlgorithm, candidate, option, &opened);
  if (FAILED(hr)) {
    return hr;
  }
  // A check proves that the key opens and then drops the result: the content key keeps its present
  // handle and gave stays false.
  if ((flags & WQACC_UNWRAP_CHECK_ONLY) != 0) {
    ca->ReleaseKey(opened);
    return S_OK;
  }
  // Tagging the new handle with the key's id is optional. Without IWQCA4, or if SetKeyId fails,
  // the unwrap still succeeds.
  WQComPtr<IWQCA4> ca4;
  if (SUCCEEDED(ca->QueryInterface(IID_IWQCA4, ca4.PutVoid()))) {
    ca4->SetKeyId(opened, key->GetIdPtr());
  }
  // The old handle has to go before the new one is stored, or nothing would refer to it any more.
  // From here the content key owns the opened handle.
  key->ReleaseHandle(ca);
  key->SetHandle(opened);
  *gave = true;
  return S_OK;
}

// Tries the credential directly, then by recursion through the attached access files. Say the
// content key is wrapped for file A, and A's key for password P. The direct attempt with P fails;
// the inner call opens A's key with P; that key decrypts A's private key, and the private key
// opens the content key.
HRESULT ThroughAccessFiles(WQAccessFileVisit** visited, IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key,
                           const uint8_t* accessId, uint64_t candidate, uint64_t option, uint32_t flags,
                           const wchar_t* user, bool* gave) {
  *gave = false;
  HRESULT r = AttemptAccess(ca, wrappings, key, accessId, candidate, option, flags, user, gave);
  if (SUCCEEDED(r)) {
    return S_OK;
  }
  // Narrows the first failure to a reportable code. An invalid key algorithm, for example, becomes
  // E_NOTFOUND here, which WQACC_UnwrapWithPassword then turns into its wrong-password code.
  HRESULT report = (IsFinalCode(r) || r == E_FAIL) ? r : E_NOTFOUND;
  // An access file's key must really open for its private key to be
  // imported, so the inner levels never run check-only; the private key
  // import then serves the check at this level.
  const uint32_t innerFlags = flags & ~WQACC_UNWRAP_CHECK_ONLY;
  const uint32_t count = wrappings->GetCount();
  // Items are numbered from 1, so the last index is count itself.
  for (uint32_t i = 1; i <= count; ++i) {
    WQComPtr<iCtlWrapping> wrapping;
    HRESULT hr = wrappings->GetItem(i, wrapping.Put());
    // A collection that cannot be read ends the whole search at once, whereas a failure inside one
    // access file only moves on to the next.
    if (FAILED(hr)) {
      return hr;
    }
    if (wrapping->GetType() != WQACC_TYPE_INDIRECT) {
      continue;
    }
    WQComPtr<iAccessFile> file = AttachedFile(wrapping.Get());
    if (!file) {
      continue;
    }
    const uint32_t accessFlags = wrapping->GetFlags();
    // This test comes before the file is marked as visited, so a file skipped here can still be
    // entered through another indirect access whose marks allow it.
    if (((flags & WQACC_UNWRAP_ADMIN_ONLY) != 0 && (accessFlags & WQACC_FLAG_NO_ADMIN_INSIDE) != 0) ||
        ((flags & WQACC_UNWRAP_SOS) == 0 && (accessFlags & WQACC_FLAG_SOS_ONLY) != 0)) {
      continue;
    }
    uint8_t fileId[16];
    // The file is marked before the descent and stays marked, so files that refer to each other
    // cannot recurse forever and no file is entered twice in one search. If the mark cannot be
    // stored the file is skipped, because entering it unmarked would lose that protection.
    if (FAILED(file->GetId(fileId)) || WQACC_VisitListHolds(*visited, fileId) ||
        FAILED(WQACC_VisitListAdd(visited, fileId))) {
      continue;
    }
    WQBstr iv = nullptr;
    WQBstr encrypted = nullptr;
    WQComPtr<iCtlWrappings> inner;
    WQComPtr<iEncryptionKey> innerKey;
    hr = file->GetEncryptedPrivateKey(&iv, &encrypted);
    if (SUCCEEDED(hr)) {
      hr = file->GetWrappings(inner.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = file->GetEncKey(innerKey.Put());
    }
    bool innerGave = false;
    if (SUCCEEDED(hr)) {
      // The same credential and user go down unchanged; only the flags differ. Success leaves an
      // opened handle in innerKey, which the import below needs.
      hr = ThroughAccessFiles(visited, ca, inner.Get(), innerKey.Get(), accessId, candidate, option, innerFlags,
                              user, &innerGave);
    }
    uint64_t privateKey = 0;
    if (SUCCEEDED(hr)) {
      hr = ca->ImportEncryptedRsaKey(innerKey->GetAlgorithm(), iv, innerKey->GetHandle(), encrypted, &privateKey);
      // The access file's key serves only this import.
      innerKey->ReleaseHandle(ca);
    }
    WQBSTR_Free(iv);
    WQACC_WipeFreeBstr(encrypted);
    if (SUCCEEDED(hr)) {
      uint8_t keyId[16];
      // The imported private key now plays the part of the credential, and its own id finds the
      // matching access at this level. A failure to read that id ends the search rather than
      // trying the next file.
      HRESULT idHr = ca->GetKeyId(privateKey, keyId);
      if (FAILED(idHr)) {
        ca->ReleaseKey(privateKey);
        return idHr;
      }
      // Uses the original flags, so a check-only request takes effect here and leaves the content
      // key untouched.
      hr = AttemptAccess(ca, wrappings, key, keyId, privateKey, option, flags, user, gave);
      // The private key is released whether or not it opened the content key, which by then holds
      // a separate handle.
      ca->ReleaseKey(privateKey);
      if (SUCCEEDED(hr)) {
        return S_OK;
      }
    }
    // Gathers a failure from any step for this file, from reading its parts to the final attempt.
    UpdateReport(&report, hr);
  }
  return report;
}

}  // namespace

void WQACC_FreeVisitList(WQAccessFileVisit* list) {
  while (list != nullptr) {
    // The link must be read before the node is freed. A null list is simply empty.
    WQAccessFileVisit* next = list->next;
    free(list);
    list = next;
  }
}

int32_t WQACC_VisitListHolds(const WQAccessFileVisit* list, const uint8_t* id) {
  for (; list != nullptr; list = list->next) {
    if (memcmp(list->id, id, 16) == 0) {
      return 1;
    }
  }
  return 0;
}

// Copies the 16 id bytes, so the caller may reuse its buffer, and puts the node at the head. On
// E_OUTOFMEMORY the list is unchanged. Nodes come from malloc and are freed by
// WQACC_FreeVisitList.
HRESULT WQACC_VisitListAdd(WQAccessFileVisit** list, const uint8_t* id) {
  auto* node = static_cast<WQAccessFileVisit*>(malloc(sizeof(WQAccessFileVisit)));
  if (node == nullptr) {
    return E_OUTOFMEMORY;
  }
  memcpy(node->id, id, 16);
  node->next = *list;
  *list = node;
  return S_OK;
}

// Makes one attempt on the given collection without entering access files, and returns the code of
// that attempt as it is, not narrowed to the reportable ones.
HRESULT WQACC_UnwrapWithAccess(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                               const uint8_t* accessId, uint64_t candidate, uint64_t option, uint32_t flags,
                               const wchar_t* user) {
  if (!CallerArgsOk(cryptoAccess, wrappings, key, accessId)) {
    return E_INVALIDARG;
  }
  bool gave = false;
  return AttemptAccess(cryptoAccess, wrappings, key, accessId, candidate, option, flags, user, &gave);
}

// The caller owns the list, which must start as null or as a valid list, and frees it after
// success and failure alike. Files already on it are skipped, so reusing a list for another
// credential would hide files from it.
HRESULT WQACC_UnwrapKeyThroughAccessFiles(WQAccessFileVisit** visited, IWQCA* cryptoAccess,
                                          iCtlWrappings* wrappings, iEncryptionKey* key, const uint8_t* accessId,
                                          uint64_t candidate, uint64_t option, uint32_t flags,
                                          const wchar_t* user) {
  if (!CallerArgsOk(cryptoAccess, wrappings, key, accessId) || visited == nullptr) {
    return E_INVALIDARG;
  }
  bool gave = false;
  return ThroughAccessFiles(visited, cryptoAccess, wrappings, key, accessId, candidate, option, flags, user, &gave);
}

HRESULT WQACC_UnwrapKey(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                        const uint8_t* accessId, uint64_t candidate, uint64_t option, uint32_t flags,
                        const wchar_t* user) {
  // A fresh list for each call lets every credential, such as each key in TryLoadedKeys, visit all
  // the access files anew.
  WQAccessFileVisit* visited = nullptr;
  HRESULT hr = WQACC_UnwrapKeyThroughAccessFiles(&visited, cryptoAccess, wrappings, key, accessId, candidate,
                                                 option, flags, user);
  WQACC_FreeVisitList(visited);
  return SUCCEEDED(hr) ? S_OK : hr;
}

namespace {

// Tries each loaded key in order; the first that opens the content key is
// handed out and the others stay loaded. None: all are released.
HRESULT TryLoadedKeys(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, uint64_t* handles, uint32_t count,
                      uint32_t flags, HRESULT noneOpened, uint64_t* keyHandle) {
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t keyId[16];
    HRESULT hr = ca->GetKeyId(handles[i], keyId);
    if (FAILED(hr)) {
      // Releases the whole array, including keys already tried, since the caller frees only the
      // array itself.
      for (uint32_t j = 0; j < count; ++j) {
        ca->ReleaseKey(handles[j]);
      }
      return hr;
    }
    // No user is named, so the recovery policy is asked with a null user. The code of a failed key
    // is dropped and the next one is tried.
    if (SUCCEEDED(WQACC_UnwrapKey(ca, wrappings, key, keyId, handles[i], 0, flags, nullptr))) {
      if (keyHandle != nullptr) {
        *keyHandle = handles[i];
      }
      return S_OK;
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    ca->ReleaseKey(handles[i]);
  }
  // Also the result when count is 0, as for a key file or token that yields no keys.
  return noneOpened;
}

// The password and certificate accesses of the collection and of the access
// files attached to it, merged, as the walk over accesses describes them:
// the marks of the indirect accesses on the way reach the accesses inside.
HRESULT GatherDescriptions(iCtlWrappings* wrappings, std::vector<WQAccessDescription>* out) {
  WQAccessDescription* records = nullptr;
  uint32_t count = 0;
  const HRESULT hr =
      WQACC_EnumerateAccesses(wrappings, WQACC_TYPE_PASSWORD | WQACC_TYPE_CERTIFICATE, 1, &records, &count);
  if (FAILED(hr)) {
    return hr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // A shallow copy: the vector now owns what the record points to. Zeroing the source keeps
    // WQACC_FreeAccessRecords from freeing the same data a second time.
    out->push_back(records[i]);
    memset(&records[i], 0, sizeof(records[i]));  // moved
  }
  WQACC_FreeAccessRecords(records, count);
  return S_OK;
}

void FreeDescriptions(std::vector<WQAccessDescription>* records) {
  for (WQAccessDescription& d : *records) {
    WQACC_ClearAccessRecord(&d);
  }
  records->clear();
}

}  // namespace

HRESULT WQACC_UnwrapWithPassword(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                 const WQBstr label, const WQBstr password, uint64_t platformPassword,
                                 uint32_t flags, uint64_t* passwordKey) {
  if (!CallerArgsOk(cryptoAccess, wrappings, key, label)) {
    return E_INVALIDARG;
  }
  // Either container flag switches to the separate policy for containers, so passwords can be
  // barred for one kind and allowed for the other.
  const uint32_t policy = (flags & (WQACC_UNWRAP_CONTAINER | WQACC_UNWRAP_CONTAINER2)) != 0
                              ? kPolicyDisablePasswordAccessForVyr
                              : kPolicyDisablePasswordAccess;
  uint64_t handle = 0;
  HRESULT hr = S_OK;
  if (WQPOL_GetBool(policy) != 0) {
    hr = E_WQ_WQKI_PWD_ACCESS_DENIED;
  }
  uint8_t id[16];
  if (SUCCEEDED(hr)) {
    // Password accesses are found by a digest of their label, so the label given here must yield
    // the same id as the stored access.
    hr = cryptoAccess->DigestText(label, id);
  }
  if (SUCCEEDED(hr)) {
    // A text password takes precedence; the platform password handle is used only when the text is
    // null. Both are registered under the label's id.
    hr = password != nullptr
             ? cryptoAccess->AddPasswordKey(label, password, 1, 0, nullptr, nullptr, 0, id, &handle)
             : cryptoAccess->AddKeyByHandle(label, platformPassword, 1, 0, nullptr, nullptr, 0, id, &handle);
  }
  if (SUCCEEDED(hr)) {
    hr = WQACC_UnwrapKey(cryptoAccess, wrappings, key, id, handle, 0, flags, nullptr);
    // Only a plain miss becomes the wrong-password code. Denials, E_CANCEL and E_FAIL reach the
    // caller unchanged.
    if (hr == E_NOTFOUND) {
      hr = E_WQ_WQKI_WRONG_PWD_ACCESS;
    }
  }
  if (SUCCEEDED(hr)) {
    if (passwordKey != nullptr) {
      *passwordKey = handle;
    }
    return S_OK;
  }
  // Zero means that no password key was added, as when policy refused the call or the digest
  // failed.
  if (handle != 0) {
    cryptoAccess->ReleaseKey(handle);
  }
  // A failure past the argument check also makes the content key give up its handle.
  key->ReleaseHandle(cryptoAccess);
  return hr;
}

HRESULT WQACC_UnwrapWithKeyFile(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                const WQBstr path, const WQBstr password, uint64_t platformPassword,
                                uint32_t flags, uint64_t* keyHandle) {
  if (!CallerArgsOk(cryptoAccess, wrappings, key, path)) {
    return E_INVALIDARG;
  }
  HRESULT hr = S_OK;
  uint64_t* handles = nullptr;
  uint32_t count = 0;
  if (WQPOL_GetBool(kPolicyDisableKeyFileAccess) != 0) {
    hr = E_WQ_WQKI_KEYFILE_ACCESS_DENIED;
  } else if (password == nullptr && platformPassword != 0) {
    hr = E_NOTIMPL;  // no platform password objects here
  } else {
    hr = cryptoAccess->LoadKeyFileForPrivateUse(path, password, &handles, &count);
  }
  if (SUCCEEDED(hr)) {
    hr = TryLoadedKeys(cryptoAccess, wrappings, key, handles, count, flags, E_WQ_WQKI_WRONG_KEYFILE_ACCESS,
                       keyHandle);
  }
  // Frees the array only; the keys were released or handed out by TryLoadedKeys. It is still null
  // if loading was never attempted, which free accepts.
  free(handles);
  if (FAILED(hr)) {
    key->ReleaseHandle(cryptoAccess);
  }
  return hr;
}

HRESULT WQACC_UnwrapWithToken(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key, uint64_t slot,
                              const WQBstr pin, uint32_t flags, uint64_t* keyHandle) {
  // A slot is a number with no invalid value known here, so its address fills the id argument and
  // passes the null test.
  if (!CallerArgsOk(cryptoAccess, wrappings, key, &slot)) {
    return E_INVALIDARG;
  }
  HRESULT hr = S_OK;
  uint64_t* handles = nullptr;
  uint32_t count = 0;
  WQCATokenInfo info = {};
  if (WQPOL_GetBool(kPolicyDisableTokenAccess) != 0) {
    hr = E_WQ_WQKI_TOKEN_ACCESS_DENIED;
  } else {
    hr = cryptoAccess->GetTokenInfo(slot, &info);
    // A token already logged in is used as it is, and the pin is then not looked at.
    if (SUCCEEDED(hr) && info.loggedIn == 0) {
      hr = cryptoAccess->LoginToken(slot, pin);
    }
    if (SUCCEEDED(hr)) {
      hr = cryptoAccess->LoadTokenKeysForPrivateUse(slot, &handles, &count);
    }
    WQCA_ClearTokenInfo(&info);
  }
  if (SUCCEEDED(hr)) {
    hr = TryLoadedKeys(cryptoAccess, wrappings, key, handles, count, flags, E_WQ_WQKI_WRONG_TOKEN_ACCESS,
                       keyHandle);
  }
  free(handles);
  if (FAILED(hr)) {
    key->ReleaseHandle(cryptoAccess);
  }
  return hr;
}

// Asks for installed keys that match the gathered descriptions, one at a time, until one opens the
// content key or the search itself fails. If handle 5 is found but does not open it, tried becomes
// {5}; the next search may give 7, and if that opens it the result is S_OK.
HRESULT WQACC_UnwrapWithInstalledKey(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                     uint32_t flags, uint8_t* keyId, uint64_t* keyHandle) {
  if (!CallerArgsOk(cryptoAccess, wrappings, key, wrappings)) {
    return E_INVALIDARG;
  }
  std::vector<WQAccessDescription> descriptions;
  HRESULT hr = GatherDescriptions(wrappings, &descriptions);
  if (SUCCEEDED(hr) && descriptions.empty()) {
    hr = E_WQ_ACCESSKEY_NOTFOUND;
  }
  if (FAILED(hr)) {
    FreeDescriptions(&descriptions);
    return hr;
  }
  // Bit 1 is set in every search and the flags add to it: CONTAINER with SOS gives 1 | 8 | 2 = 11.
  uint32_t mode = 1;
  mode |= (flags & WQACC_UNWRAP_CONTAINER) != 0 ? 8 : 0;
  mode |= (flags & WQACC_UNWRAP_CONTAINER2) != 0 ? 0x10 : 0;
  mode |= (flags & WQACC_UNWRAP_SOS) != 0 ? 2 : 0;
  WQComPtr<IWQCA2> ca2;
  // The result is not needed: without IWQCA2 the pointer stays empty and the loop uses
  // FindKeysAmong, which takes no mode.
  cryptoAccess->QueryInterface(IID_IWQCA2, ca2.PutVoid());
  std::vector<uint64_t> tried;
  const auto count = static_cast<uint32_t>(descriptions.size());
  for (;;) {
    WQCAKeyInfo info = {};
    const auto triedCount = static_cast<uint32_t>(tried.size());
    hr = ca2 ? ca2->FindKeysFull(descriptions.data(), count, tried.data(), triedCount, mode, 0, &info)
             : cryptoAccess->FindKeysAmong(descriptions.data(), count, tried.data(), triedCount, &info);
    // The way out when no further key is found; the search's own code becomes the result, not that
    // of the last failed unwrap.
    if (FAILED(hr)) {
      break;
    }
    const uint64_t handle = info.handle;
    uint8_t id[16];
    // The id must be copied out before the info is cleared, as it is used for the unwrap and for
    // the caller's keyId.
    memcpy(id, info.keyId, 16);
    WQCA_ClearKeyInfo(&info);
    if (SUCCEEDED(WQACC_UnwrapKey(cryptoAccess, wrappings, key, id, handle, 0, flags, nullptr))) {
      if (keyId != nullptr) {
        memcpy(keyId, id, 16);
      }
      if (keyHandle != nullptr) {
        *keyHandle = handle;
      }
      hr = S_OK;
      break;
    }
    try {
      // The next search has to be told of this handle, or it could return the same key again and
      // the loop might not end. That is why running out of memory stops the search.
      tried.push_back(handle);
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
      break;
    }
  }
  // Every way out of the loop leads here, so the descriptions are cleared after success and
  // failure alike.
  FreeDescriptions(&descriptions);
  return hr;
}
