// Key lookup by access: which registered key (or the parent's, or one of a
// single-sign-on password or a platform container) opens one of the
// accesses a caller holds; and the keys of platform containers.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "ca/wqca_object.h"
#include "cryptoaccess/wqcaaccess.h"
#include "cryptoaccess/wqcacertchecks.h"
#include "foundation/rtc.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "policy/policies.h"

namespace {

// The constants from here to 13 are the policy numbers passed to WQPOL_GetBool. A non-zero answer
// turns the matching way of access off.
constexpr uint32_t kPolicyDisablePasswordAccess = 9;
constexpr uint32_t kPolicyDisablePasswordAccessForVyr = 10;
constexpr uint32_t kPolicyDisableKeyFileAccess = 11;
constexpr uint32_t kPolicyDisableTokenAccess = 12;
constexpr uint32_t kPolicyDisableCspAccess = 13;

// Search flags.
constexpr uint32_t kNoLogin = 0x01;
// Without this bit, AccessAllowed turns down every criterion that carries kRestricted, whatever
// key would fit it.
constexpr uint32_t kRestrictedToo = 0x02;
// Limits the registered keys to those with origin 4 and skips the single-sign-on stage. The bit is
// passed on to m_parent2, but FindKeysEx has no parameter for it, so a parent reached through
// m_parent is asked without it.
constexpr uint32_t kContainersOnly = 0x04;
// Either bit is enough, because the test is (flags & kForVyr) != 0: 0x08 alone and 0x10 alone both
// select policy 10 instead of policy 9 for passwords.
constexpr uint32_t kForVyr = 0x08 | 0x10;

// Access flags.
constexpr uint32_t kRecovery = 0x01;
// This bit is read from a criterion's flags, not from the search flags, where 0x10 is part of
// kForVyr. The two sets of flags must not be mixed.
constexpr uint32_t kPolicyExempt = 0x10;
constexpr uint32_t kRestricted = 0x40;

// Turns success codes above zero, such as S_FALSE, into S_OK, so that callers may compare with
// S_OK. Failures are negative and pass unchanged.
HRESULT Clamp(HRESULT hr) { return hr > 0 ? S_OK : hr; }

// Copies by byte length, so zero bytes inside a certificate survive. A null source gives null, so
// callers must compare source and copy to tell a missing value from a failed allocation.
WQBstr CopyBytes(const WQBstr source) {
  return source != nullptr ? WQBSTR_AllocBytes(source, WQBSTR_ByteLen(source)) : nullptr;
}

// Policy answers read once at the start of a search, so that all its stages decide by the same
// values.
struct Policies {
  bool passwordOff;
  bool keyFileOff;
  bool tokenOff;
  bool cspOff;
  bool recoveryAllowed;
};

// Tests 5 and 6 of a criterion: the recovery right and restricted accesses.
bool AccessAllowed(const WQAccessDescription& c, const Policies& p, uint32_t flags) {
  if ((c.flags & kRecovery) != 0 && !p.recoveryAllowed) {
    return false;
  }
  // Both tests must pass. With c.flags 0x41 the criterion needs the recovery right from the test
  // above and also kRestrictedToo in the search flags.
  return (c.flags & kRestricted) == 0 || (flags & kRestrictedToo) != 0;
}

}  // namespace

// The two names are freed for kinds 1 and 2 alone, so whoever fills a description must set kind
// before a cleanup can be needed. The zeroing at the end leaves kind 0 and no stale pointers
// behind.
void WQCA_ClearKeyDescription(WQCAKeyDescription* description) {
  if (description == nullptr) {
    return;
  }
  if (description->kind == 1 || description->kind == 2) {
    WQBSTR_Free(description->name);
    WQBSTR_Free(description->secondName);
  }
  WQBSTR_Free(description->label);
  WQBSTR_Free(description->certificate);
  memset(description, 0, sizeof(*description));
}

// The array itself goes back through free, so it has to come from malloc or one of its relatives,
// not from new.
void WQCA_FreeKeyDescriptionArray(WQCAKeyDescription* array, uint32_t count) {
  if (array == nullptr || count == 0) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    WQCA_ClearKeyDescription(&array[i]);
  }
  free(array);
}

// --- the search ------------------------------------------------------------------------------

HRESULT CWQCA::FindKeys(const WQAccessDescription* criteria, uint32_t count, WQCAKeyInfo* out) {
  WQRTC_CHECK(m_signOnly == 0);
  return Clamp(FindKeysWorker(criteria, count, nullptr, 0, kNoLogin, out));
}

HRESULT CWQCA::FindKeysAmong(const WQAccessDescription* criteria, uint32_t count, const uint64_t* handles,
                             uint32_t handleCount, WQCAKeyInfo* out) {
  WQRTC_CHECK(m_signOnly == 0);
  return Clamp(FindKeysWorker(criteria, count, handles, handleCount, kNoLogin, out));
}

// A login is possible only if noLogin is 0 and the object was not initialised with
// WQCA_INIT_UNWRAP_OPTION. In the other cases the worker gets kNoLogin.
HRESULT CWQCA::FindKeysEx(const WQAccessDescription* criteria, uint32_t count, const uint64_t* handles,
                          uint32_t handleCount, uint32_t noLogin, uint32_t reserved, WQCAKeyInfo* out) {
  (void)reserved;
  WQRTC_CHECK(m_signOnly == 0);
  const uint32_t flags = noLogin != 0 ? kNoLogin : ((m_initFlags & WQCA_INIT_UNWRAP_OPTION) != 0 ? kNoLogin : 0);
  return Clamp(FindKeysWorker(criteria, count, handles, handleCount, flags, out));
}

// Passes the search flags through as they are, which is how a child object hands its own flags to
// m_parent2. Unlike its siblings it does not check m_signOnly.
HRESULT CWQCA::FindKeysFull(const WQAccessDescription* criteria, uint32_t count, const uint64_t* handles,
                            uint32_t handleCount, uint32_t flags, uint32_t reserved, WQCAKeyInfo* out) {
  (void)reserved;
  return Clamp(FindKeysWorker(criteria, count, handles, handleCount, flags, out));
}

// Runs up to four stages and returns at the first key that fits. The lock is held throughout and
// RegisterContainerKey takes it again, so it must allow nested entry by the same thread.
HRESULT CWQCA::FindKeysWorker(const WQAccessDescription* criteria, uint32_t count, const uint64_t* handles,
                              uint32_t handleCount, uint32_t flags, WQCAKeyInfo* out) {
  WQLockGuard guard(Locker());
  WQRTC_CHECK(count != 0);
  if (criteria == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  Policies p{};
  p.passwordOff = WQPOL_GetBool((flags & kForVyr) != 0 ? kPolicyDisablePasswordAccessForVyr
                                                       : kPolicyDisablePasswordAccess) != 0;
  p.keyFileOff = WQPOL_GetBool(kPolicyDisableKeyFileAccess) != 0;
  p.tokenOff = WQPOL_GetBool(kPolicyDisableTokenAccess) != 0;
  p.cspOff = WQPOL_GetBool(kPolicyDisableCspAccess) != 0;
  p.recoveryAllowed = IsRecoveryAccessAllowed() != 0;
  const WQCACertChecks* checks = WQCA_GetCertChecks();
  // A null or empty list means no restriction, so all registered keys are candidates. It does not
  // mean that none are.
  const bool listGiven = handles != nullptr && handleCount > 0;
  auto listed = [&](uint64_t handle) {
    for (uint32_t i = 0; i < handleCount; ++i) {
      if (handles[i] == handle) {
        return true;
      }
    }
    return false;
  };

  // 1. Registered keys, in handle order.
  for (auto it = m_keys.begin(); it != m_keys.end();) {
    WQCAKeyRecord* r = it->second;
    if (r->releasing != 0 || r->form > 1 || (listGiven && !listed(r->handle))) {
      ++it;
      continue;
    }
    if (listGiven && r->form == 1 && r->kind == 3 && FAILED(WQCA_ContainerKeyIsUsable(r->containerKey, 1))) {
      (void)ReleaseKey(r->handle);  // its container is gone
      // Releasing a key can remove the entry that the iterator stands on, so the walk starts again
      // from the beginning. Keys already turned down are simply tested again.
      it = m_keys.begin();
      continue;
    }
    const bool passwordKey = r->form == 0 && r->origin == 1;
    // Keys form the outer loop and criteria the inner one, so key order decides. If the first key
    // fits criterion 2 and a later key fits criterion 0, the first key is returned.
    for (uint32_t i = 0; i < count; ++i) {
      const WQAccessDescription& c = criteria[i];
      // A criterion marked kPolicyExempt may still be opened by a password key while the policy
      // forbids passwords. The origin policies below have no such exemption.
      if (p.passwordOff && passwordKey && (c.flags & kPolicyExempt) == 0) {
        continue;
      }
      if (r->form == 1 && ((r->origin == 2 && p.keyFileOff) || (r->origin == 3 && p.tokenOff) ||
                           (r->origin == 4 && p.cspOff))) {
        continue;
      }
      if ((flags & kContainersOnly) != 0 && r->origin != 4) {
        continue;
      }
      if (memcmp(c.id, r->keyId, 16) != 0 || !AccessAllowed(c, p, flags)) {
        continue;
      }
      if (passwordKey) {
        // An equal id does not prove that the password is right, so the verifier decides. A
        // mismatch moves on to the next criterion, while any other failure ends the whole search.
        const HRESULT v = CheckPasswordVerifier(c.checkKind, c.checkValue, c.checkSalt, c.checkIterations, r);
        if (v == E_WQ_CHECK_VECTOR_FAILED) {
          continue;
        }
        if (FAILED(v)) {
          return v;
        }
      }
      if (r->form == 1) {
        uint32_t usable = 0;
        // The stored certificate status and end date are judged anew at each search, because a key
        // that was usable when registered may have expired since. With usable 0 the next criterion
        // is tried.
        const HRESULT g = checks->applyGracePeriod(r->certStatus, 1, nullptr, &r->notAfter, &usable);
        if (FAILED(g)) {
          return g;
        }
        if (usable == 0) {
          continue;
        }
      }
      return Clamp(GetKeyInfo(r->handle, out));
    }
    ++it;
  }

  // 2. The parent, which never logs in for us.
  if (m_parent != nullptr) {
    WQCAKeyInfo found{};
    // Any failure of the parent, not just a missing key, lets the search go on with the stages
    // below.
    const HRESULT hr = m_parent2 != nullptr
                           ? m_parent2->FindKeysFull(criteria, count, handles, handleCount, flags | kNoLogin, 0, &found)
                           : m_parent->FindKeysEx(criteria, count, handles, handleCount, 1, 0, &found);
    if (SUCCEEDED(hr)) {
      // Only the handle is kept from the parent's answer. The caller's result is filled by this
      // object's own GetKeyInfo, and the parent's copy is cleared on both paths.
      const uint64_t handle = found.handle;
      WQCA_ClearKeyInfo(&found);
      return Clamp(GetKeyInfo(handle, out));
    }
    WQCA_ClearKeyInfo(&found);
  }

  // 3. Passwords of the single sign-on.
  if (!p.passwordOff && m_sso != nullptr && (flags & kContainersOnly) == 0) {
    for (uint32_t i = 0; i < count; ++i) {
      const WQAccessDescription& c = criteria[i];
      if (c.kind != 1 || !AccessAllowed(c, p, flags)) {
        continue;
      }
      WQBstr password = nullptr;
      if (FAILED(m_sso->GetPassword(c.label, 0, &password)) || password == nullptr) {
        continue;
      }
      WQBstr user = nullptr;
      WQBstr domain = nullptr;
      WQBstr name = nullptr;
      HRESULT hr = S_OK;
      if (SUCCEEDED(m_sso->GetUserName(&user, &domain, 0)) && user != nullptr) {
        // User anna in domain LAB gives the name "anna (LAB)", and without a domain just "anna".
        // If no user name is available, name stays null and CreatePasswordKeyRecord uses the
        // label.
        hr = domain != nullptr ? WQBSTR_Format(&name, L"%ls (%ls)", user, domain) : WQBSTR_Format(&name, L"%ls", user);
      }
      WQCAKeyRecord* record = nullptr;
      if (SUCCEEDED(hr)) {
        // No verifier is passed, so the record is made without asking or informing the lockout
        // tracker. The check follows separately below, and a sign-on password that does not fit is
        // not counted as a failed attempt.
        hr = CreatePasswordKeyRecord(c.label, 0, password, name, 1, 0, nullptr, nullptr, 0, c.id, &record);
      }
      // The clear password is overwritten before its buffer is freed, and this happens whether or
      // not the record could be made.
      WQCC_Wipe(password, WQBSTR_ByteLen(password));
      WQBSTR_Free(password);
      WQBSTR_Free(user);
      WQBSTR_Free(domain);
      WQBSTR_Free(name);
      if (FAILED(hr)) {
        DestroyKeyRecord(record, WQCA_RELEASE_ORDINARY);
        return hr;
      }
      hr = CheckPasswordVerifier(c.checkKind, c.checkValue, c.checkSalt, c.checkIterations, record);
      if (hr == E_WQ_CHECK_VECTOR_FAILED) {
        DestroyKeyRecord(record, WQCA_RELEASE_ORDINARY);
        continue;
      }
      if (FAILED(hr)) {
        DestroyKeyRecord(record, WQCA_RELEASE_ORDINARY);
        return hr;
      }
      bool duplicate = false;
      // When the caller gave a list and one of its keys has the same source name, the new record
      // is dropped and the next criterion is tried. Without a list the loop does not run.
      for (uint32_t h = 0; listGiven && h < handleCount && !duplicate; ++h) {
        WQCAKeyInfo info{};
        if (SUCCEEDED(GetKeyInfo(handles[h], &info)) && info.sourceName != nullptr &&
            record->sourceName != nullptr && wcscmp(info.sourceName, record->sourceName) == 0) {
          duplicate = true;
        }
        WQCA_ClearKeyInfo(&info);
      }
      if (duplicate) {
        DestroyKeyRecord(record, WQCA_RELEASE_ORDINARY);
        continue;
      }
      uint64_t handle = 0;
      // Until registration succeeds the record belongs to this method and must be destroyed here
      // on failure. Afterwards it is reached through its handle.
      if (FAILED(hr = RegisterKeyRecord(record, WQCA_SERIES_CORE, &handle))) {
        DestroyKeyRecord(record, WQCA_RELEASE_ORDINARY);
        return hr;
      }
      return Clamp(GetKeyInfo(handle, out));
    }
  }

  if (p.cspOff) {
    return E_WQ_ACCESSKEY_NOTFOUND;
  }

  // 4. Platform containers that hold a criterion's certificate; with the
  // login step the containers are opened first.
  bool cancelled = false;
  // Opening containers may involve the user, so it is tried only if login is allowed and
  // passwords, key files and tokens are all off by policy. With tokens still permitted, for
  // example, only the first pass runs.
  const bool loginStep = (flags & kNoLogin) == 0 && p.passwordOff && p.keyFileOff && p.tokenOff;
  // The first pass takes a container that needs no opening. Only if all criteria fail there does
  // the second pass go through them again and open each candidate.
  for (int step = 0; step < (loginStep ? 2 : 1); ++step) {
    for (uint32_t i = 0; i < count; ++i) {
      const WQAccessDescription& c = criteria[i];
      if (c.certificate == nullptr || !AccessAllowed(c, p, flags)) {
        continue;
      }
      WQCAContainerKey** keys = nullptr;
      uint32_t n = 0;
      if (FAILED(WQCA_ContainerFindByCertificate(m_keyContainer, c.certificate, &keys, &n))) {
        continue;
      }
      HRESULT hr = S_OK;
      uint64_t handle = 0;
      // A handle of 0 stands for nothing registered yet. The loop ends with the first registered
      // key or the first registration error.
      for (uint32_t k = 0; k < n && handle == 0 && SUCCEEDED(hr); ++k) {
        if (IsContainerKeyLoaded(keys[k]) != 0) {
          continue;
        }
        if (step == 1) {
          const HRESULT opened = WQCA_ContainerKeyIsUsable(keys[k], 0);
          // A cancelled opening does not stop the search, since another container may still fit.
          // It is remembered, and E_CANCEL is returned only when nothing is found.
          cancelled = cancelled || opened == E_CANCEL;
          if (FAILED(opened)) {
            continue;
          }
        }
        WQBstr label = nullptr;
        WQFileTime notBefore = 0;
        WQFileTime notAfter = 0;
        // A certificate that fails the check leaves hr untouched, so the next key is tried. Only a
        // failed registration ends the search with an error.
        const HRESULT usage = CheckKeyCertificate(c.certificate, 1, &label, &notBefore, &notAfter, nullptr);
        if (SUCCEEDED(usage)) {
          hr = RegisterContainerKey(keys[k], c.id, keys[k]->name, label, c.certificate, usage, notBefore, notAfter,
                                    &handle);
        }
        WQBSTR_Free(label);
      }
      // The array can go even after a success, because the new record holds its own reference to
      // its container key.
      WQCA_FreeContainerKeyArray(keys, n);
      if (FAILED(hr)) {
        return hr;
      }
      if (handle != 0) {
        return Clamp(GetKeyInfo(handle, out));
      }
    }
  }
  return cancelled ? E_CANCEL : E_WQ_ACCESSKEY_NOTFOUND;
}

// --- platform-container keys ----------------------------------------------------------------

HRESULT CWQCA::RegisterContainerKey(WQCAContainerKey* container, const uint8_t* keyId, const wchar_t* name,
                                    const WQBstr label, const WQBstr certificate, HRESULT usage,
                                    WQFileTime notBefore, WQFileTime notAfter, uint64_t* handle) {
  WQLockGuard guard(Locker());
  WQRTC_CHECK(keyId != nullptr && handle != nullptr);
  if (keyId == nullptr || handle == nullptr) {
    return E_INVALIDARG;
  }
  auto* record = new (std::nothrow) WQCAKeyRecord();
  if (record == nullptr) {
    return E_OUTOFMEMORY;
  }
  // Trust starts as failed and is worked on by StartKeyTrust after registration, so an unfinished
  // check does not read as success.
  record->trustResult = E_FAIL;
  memcpy(record->keyId, keyId, 16);
  record->sourceName = name != nullptr ? WQBSTR_Alloc(name) : nullptr;
  record->label = CopyBytes(label);
  record->certificate = CopyBytes(certificate);
  record->form = 1;
  record->kind = 3;
  record->origin = 4;
  // The success code is stored unclamped, because the search later hands it to applyGracePeriod,
  // which needs the exact value.
  record->certStatus = usage;
  record->notBefore = notBefore;
  record->notAfter = notAfter;
  record->listed = 1;
  // A null copy is an error only where the source was not null. Name, label and certificate may
  // each be left out.
  if ((name != nullptr && record->sourceName == nullptr) || (label != nullptr && record->label == nullptr) ||
      (certificate != nullptr && record->certificate == nullptr)) {
    DestroyKeyRecord(record, WQCA_RELEASE_ORDINARY);
    return E_OUTOFMEMORY;
  }
  if (container != nullptr) {
    // Taken after the allocation checks, so the early error path has no reference to give back.
    // Callers free their key array after this call, so the record needs a reference of its own.
    WQCA_ContainerKeyAddRef(container);
    record->containerKey = container;
  }
  const HRESULT hr = RegisterKeyRecord(record, WQCA_SERIES_CONTAINER, handle);
  if (FAILED(hr)) {
    DestroyKeyRecord(record, WQCA_RELEASE_ORDINARY);
    return hr;
  }
  (void)StartKeyTrust(record);
  return S_OK;
}

// Registers a container by name alone, without a container key object. GetContainerKeyInfo
// therefore answers E_UNEXPECTED for such a handle.
HRESULT CWQCA::AddContainerKey(const wchar_t* container, void* ignored1, void* ignored2, const WQBstr label,
                               const uint8_t* keyId, const WQBstr certificate, uint64_t* handle) {
  (void)ignored1;
  (void)ignored2;
  WQLockGuard guard(Locker());
  if (keyId == nullptr || handle == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = WQCA_ContainerCheckAvailable(m_keyContainer);
  if (FAILED(hr)) {
    return hr;
  }
  WQFileTime notBefore = 0;
  WQFileTime notAfter = 0;
  const HRESULT usage = CheckKeyCertificate(certificate, 0, nullptr, &notBefore, &notAfter, nullptr);
  if (FAILED(usage)) {
    return usage;
  }
  return RegisterContainerKey(nullptr, keyId, container, label, certificate, usage, notBefore, notAfter, handle);
}

HRESULT CWQCA::LoadPlatformContainerKeys(uint64_t specification, void* first, void* second, uint32_t containerType,
                                         void* ignored) {
  (void)first;
  (void)second;
  (void)containerType;
  (void)ignored;
  WQLockGuard guard(Locker());
  // The store is fetched at the first call and kept in the object for later ones.
  if (m_containerKeyStore == nullptr) {
    const HRESULT hr = WQCA_GetContainerKeyStore(&m_containerKeyStore);
    if (FAILED(hr)) {
      return hr;
    }
  }
  WQCAContainerKey** keys = nullptr;
  uint32_t n = 0;
  HRESULT hr = WQCA_ContainerListProviderKeys(m_keyContainer, &m_provider, &keys, &n);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t registered = 0;
  for (uint32_t k = 0; k < n && SUCCEEDED(hr); ++k) {
    // Platform containers carry no certificate of their own on this
    // platform; there is nothing to check a key against.
    if (IsContainerKeyLoaded(keys[k]) != 0) {
      continue;
    }
    // A failed opening ends the loop and becomes the method's result, once the array is freed. On
    // success hr also serves as the certificate status of the new record.
    hr = m_containerKeyStore->OpenContainerKey(keys[k]->name, &specification);
    if (SUCCEEDED(hr)) {
      static const uint8_t kNoId[16] = {};
      uint64_t handle = 0;
      if (SUCCEEDED(RegisterContainerKey(keys[k], kNoId, keys[k]->name, nullptr, nullptr, hr, 0, 0, &handle))) {
        ++registered;
      } else {
        // The opening above is undone when no record took the key over. A failed registration does
        // not stop the loop.
        m_containerKeyStore->ReleaseContainerKey(keys[k], 0);
      }
    }
  }
  WQCA_FreeContainerKeyArray(keys, n);
  if (FAILED(hr)) {
    return hr;
  }
  // The count covers newly registered keys, so E_NOTFOUND also results when all listed keys were
  // loaded before.
  return registered != 0 ? S_OK : E_NOTFOUND;
}

HRESULT CWQCA::GetContainerKeyInfo(uint64_t handle, WQCAKeyDescription* description) {
  WQLockGuard guard(Locker());
  if (description == nullptr) {
    return E_INVALIDARG;
  }
  const WQCAKeyRecord* record = FindRecord(handle);
  if (record == nullptr) {
    // A handle unknown here may belong to the parent, so the question is passed on. The tests
    // below apply to this object's own records.
    return m_parent3 != nullptr ? Clamp(m_parent3->GetContainerKeyInfo(handle, description))
                                : E_WQ_INVALID_KEY_HANDLE;
  }
  if (record->kind != 3) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  if (record->releasing != 0) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  if (record->containerKey == nullptr) {
    return E_UNEXPECTED;
  }
  // Kinds 1 and 2 are the ones whose name WQCA_ClearKeyDescription frees, so another kind must not
  // get as far as the allocation below.
  const uint32_t type = record->containerKey->containerKind;
  if (type != 1 && type != 2) {
    WQRTC_CHECK(false);
    return E_NOT_INITIALIZED;
  }
  // Built in a local first, so that the caller's description stays unchanged when an allocation
  // fails.
  WQCAKeyDescription made{};
  made.kind = type;
  made.name = record->containerKey->name != nullptr ? WQBSTR_Alloc(record->containerKey->name) : nullptr;
  made.label = CopyBytes(record->label);
  made.certificate = CopyBytes(record->certificate);
  memcpy(made.keyId, record->keyId, 16);
  if ((record->containerKey->name != nullptr && made.name == nullptr) ||
      (record->label != nullptr && made.label == nullptr) ||
      (record->certificate != nullptr && made.certificate == nullptr)) {
    WQCA_ClearKeyDescription(&made);
    return E_OUTOFMEMORY;
  }
  *description = made;
  return S_OK;
}
