// Key files: a PKCS #12 file and its password turned into registered
// software keys, and key-file password checks. The password becomes a
// crypto-core password key at once; the reader is driven through CWQCA_Pfx.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ca/wqca_object.h"
#include "ca/wqca_pfx.h"
#include "cryptoaccess/wqcacertchecks.h"
#include "cryptocore/algids.h"
#include "cryptocore/wqcc.h"
#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "foundation/wqtrace.h"
#include "pki/certapi.h"
#include "pki/rsakeyapi.h"

namespace {

// The message is formatted only while the diagnostic trace is open, but the arguments are
// evaluated either way, so they must be valid at each call. The variadic call checks no types,
// which is why callers cast 64-bit counts and HRESULTs to uint32_t for %u and %X.
void Trace(const wchar_t* format, ...) {
  if (!WQTRACE_IsDiagnosticTraceOpen()) {
    return;
  }
  va_list args;
  va_start(args, format);
  WQTRACE_VPrintfLine(WQTRACE_GetDiagnosticTrace(), WQTRACE_LEVEL_PLAIN, format, args);
  va_end(args);
}

const wchar_t* Flag(uint32_t value) { return value != 0 ? L"true" : L"false"; }

WQFileTime Now() {
  WQFileTime now = 0;
  (void)WQTIME_GetSystemTimeAsFileTime(&now);
  return now;
}

// Copies by byte length, so binary data with embedded zeros, such as a certificate, survives
// whole. Null comes back both for a null source and for a failed allocation; a caller that must
// tell them apart has to test the source too.
WQBstr CopyBytes(const WQBstr b) { return b != nullptr ? WQBSTR_AllocBytes(b, WQBSTR_ByteLen(b)) : nullptr; }

// Lengths are compared first so that memcmp cannot read past the shorter string. Two nulls do not
// count as equal, so a record without a certificate never matches a key from a file.
bool SameBytes(const WQBstr a, const WQBstr b) {
  return a != nullptr && b != nullptr && WQBSTR_ByteLen(a) == WQBSTR_ByteLen(b) &&
         memcmp(a, b, WQBSTR_ByteLen(a)) == 0;
}

// Frees the strings and then the array, which must come from the malloc family. count is the
// number of slots to visit, not the number filled.
void FreeBstrArray(WQBstr* array, uint32_t count) {
  if (array == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    WQBSTR_Free(array[i]);
  }
  free(array);
}

// The password as a crypto-core password key for the length of one call;
// the UTF-16 copy is wiped as soon as the key is made.
class PasswordKey {
 public:
  explicit PasswordKey(const WQCryptoProviderTable& provider) : provider_(provider) {}
  ~PasswordKey() {
    // A zero handle means that no key was made, so there is nothing to destroy.
    if (key_ != 0 && provider_.DestroyKey != nullptr) {
      (void)provider_.DestroyKey(key_);
    }
  }
  PasswordKey(const PasswordKey&) = delete;
  PasswordKey& operator=(const PasswordKey&) = delete;

  // Meant to be called once per object: a second call would overwrite key_ and lose the first
  // handle. A null password is refused here, while an empty one goes on to the provider.
  HRESULT Make(const WQBstr password) {
    if (password == nullptr) {
      return E_INVALIDARG;
    }
    if (provider_.CreatePasswordKey == nullptr) {
      return E_NOT_INITIALIZED;
    }
    uint16_t* units = nullptr;
    uint32_t count = 0;
    HRESULT hr = WQSTR_WideToUtf16(password, &units, &count);
    if (FAILED(hr)) {
      return hr;
    }
    hr = provider_.CreatePasswordKey(units, count, &key_);
    // Runs before hr is looked at, so the copy is wiped when key creation fails as well. count is
    // in 16-bit units, hence the doubling: 8 units are 16 bytes.
    WQCC_Wipe(units, static_cast<size_t>(count) * 2);
    free(units);
    return hr;
  }
  // Lends the handle without giving it up; it is valid only while this object lives, and is 0
  // until Make succeeds.
  uint64_t get() const { return key_; }

 private:
  // A reference, not a copy: the provider table must outlive this object, because the destructor
  // still calls through it.
  const WQCryptoProviderTable& provider_;
  WQCC_KeyHandle key_ = 0;
};

// Holds the one reference of a CWQCA_Pfx.
class PfxHold {
 public:
  PfxHold() = default;
  ~PfxHold() {
    if (pfx_ != nullptr) {
      pfx_->Release();
    }
  }
  PfxHold(const PfxHold&) = delete;
  PfxHold& operator=(const PfxHold&) = delete;
  // For the output argument of CWQCA_Pfx::Create, once per holder. A pointer already held would be
  // overwritten without being released.
  CWQCA_Pfx** put() { return &pfx_; }
  CWQCA_Pfx* operator->() const { return pfx_; }

 private:
  CWQCA_Pfx* pfx_ = nullptr;
};

// A key-pair record of a key file or an imported pair, without its core
// keys; the copies of name, certificate and path are its own.
HRESULT NewPairRecord(const uint8_t keyId[16], const WQBstr subjectName, const WQBstr certificate,
                      const wchar_t* path, HRESULT usage, WQFileTime notBefore, WQFileTime notAfter,
                      WQCAKeyRecord** out) {
  // If this allocation fails, *out is left untouched, so callers start with a null record pointer
  // and can still tell that there is nothing to clean up.
  auto* record = new (std::nothrow) WQCAKeyRecord();
  if (record == nullptr) {
    return E_OUTOFMEMORY;
  }
  record->trustResult = E_FAIL;
  memcpy(record->keyId, keyId, sizeof record->keyId);
  record->created = record->lastUse = Now();
  record->form = 1;
  record->kind = 1;
  record->origin = 2;
  record->certStatus = usage;
  record->notAfter = notAfter;
  record->notBefore = notBefore;
  record->listed = 1;
  record->releaseMask = 0xFFFFFFFFu;
  // subjectName, certificate and path may each be null and then leave their field null; an
  // encrypted import passes null for all three.
  record->label = CopyBytes(subjectName);
  record->certificate = CopyBytes(certificate);
  record->sourceName = path != nullptr ? WQBSTR_Alloc(path) : nullptr;
  *out = record;
  // A null copy is an error only where its source was not null. The record is already in *out at
  // this point, so after E_OUTOFMEMORY the caller holds a partly filled record and has to destroy
  // it.
  if ((subjectName != nullptr && record->label == nullptr) ||
      (certificate != nullptr && record->certificate == nullptr) ||
      (path != nullptr && record->sourceName == nullptr)) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace

HRESULT CWQCA::LoadKeyFileForPrivateUse(const WQBstr path, const WQBstr password, uint64_t** handles,
                                        uint32_t* count) {
  // The guard stays held while LoadKeysFromKeyFile takes the same lock again, so the lock must
  // allow re-entry by its owning thread.
  WQLockGuard guard(Locker());
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  // Declared after the guard, so the password key is destroyed before the lock is released, and
  // only after the load has returned.
  PasswordKey key(m_provider);
  const HRESULT hr = key.Make(password);
  if (FAILED(hr)) {
    return hr;
  }
  // With null for certificates and names, the shared loader neither allocates nor fills those two
  // arrays.
  return LoadKeysFromKeyFile(path, key.get(), 1, handles, count, nullptr, nullptr);
}

HRESULT CWQCA::LoadKeyFile(const WQBstr path, void* reserved, const WQBstr password, uint64_t** handles,
                           uint32_t* count, WQBstr** certificates, WQBstr** names) {
  WQLockGuard guard(Locker());
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  if (reserved != nullptr) {
    return E_NOTIMPL;
  }
  PasswordKey key(m_provider);
  const HRESULT hr = key.Make(password);
  if (FAILED(hr)) {
    return hr;
  }
  return LoadKeysFromKeyFile(path, key.get(), 0, handles, count, certificates, names);
}

// Shared by both load methods. It reads the file through CWQCA_Pfx, then takes each key through
// the certificate, usage and trust checks, and ends with either an existing record's handle or a
// new record. A key that fails a check is skipped; hr turns into a failure only for errors that
// stop the whole load.
HRESULT CWQCA::LoadKeysFromKeyFile(const WQBstr path, uint64_t passwordKey, uint32_t forPrivateUse,
                                   uint64_t** handles, uint32_t* count, WQBstr** certificates, WQBstr** names) {
  Trace(L"[WQCA Key-file] >>> Keys loading from key-file started (file <%ls>, sign only: %ls, for private key use: "
        L"%ls)",
        path != nullptr ? path : L"", Flag(m_signOnly), Flag(forPrivateUse));
  WQRTC_CHECK(passwordKey != 0);
  WQLockGuard guard(Locker());
  PfxHold pfx;
  WQPfxKey** keys = nullptr;
  uint64_t keyCount = 0;
  uint64_t* handleArray = nullptr;
  WQBstr* certificateArray = nullptr;
  WQBstr* nameArray = nullptr;
  WQBstr* fileCertificates = nullptr;
  uint32_t fileCertificateCount = 0;
  uint32_t k = 0;
  HRESULT status = S_OK;
  const WQCACertChecks* checks = WQCA_GetCertChecks();

  HRESULT hr = CWQCA_Pfx::Create(&m_provider, m_signOnly, pfx.put());
  // Asked before the file is read, so during a lockout the password is not tried at all.
  if (SUCCEEDED(hr) && m_lockoutTracker != nullptr) {
    hr = m_lockoutTracker->IsLockedOut();
  }
  if (SUCCEEDED(hr)) {
    hr = pfx->LoadKeys(path, passwordKey);
    // Only a wrong password is recorded; other failures, such as a file that cannot be parsed, do
    // not add to the count.
    if (hr == E_WQ_WRONG_KEYFILE_PASSWORD && m_lockoutTracker != nullptr) {
      (void)m_lockoutTracker->RecordFailure(2, path);
    }
  }
  if (SUCCEEDED(hr)) {
    hr = pfx->GetKeys(&keys, &keyCount);
  }
  if (SUCCEEDED(hr)) {
    Trace(L"[WQCA Key-file] Keys count get: %u", static_cast<uint32_t>(keyCount));
    // calloc may return null for zero elements, which the check below would take for lack of
    // memory. A file with no keys therefore still gets one slot.
    const size_t slots = keyCount != 0 ? static_cast<size_t>(keyCount) : 1;
    // calloc leaves unused slots null, which lets the cleanup walk all keyCount slots however many
    // were filled.
    handleArray = static_cast<uint64_t*>(calloc(slots, sizeof(uint64_t)));
    if (certificates != nullptr) {
      certificateArray = static_cast<WQBstr*>(calloc(slots, sizeof(WQBstr)));
    }
    if (names != nullptr) {
      nameArray = static_cast<WQBstr*>(calloc(slots, sizeof(WQBstr)));
    }
    if (handleArray == nullptr || (certificates != nullptr && certificateArray == nullptr) ||
        (names != nullptr && nameArray == nullptr)) {
      hr = E_OUTOFMEMORY;
    }
  }
  // A failure here is ignored: the certificates only serve as additional input to the trust check,
  // which then gets the initial null and 0 if nothing was delivered.
  if (SUCCEEDED(hr)) {
    (void)pfx->GetCertificates(&fileCertificates, &fileCertificateCount);
    Trace(L"[WQCA Key-file] Certificates count get: %u", fileCertificateCount);
  }
  // i walks the keys of the file and k counts the accepted ones, so the results have no gaps. With
  // three keys of which the second has no certificate, keys 0 and 2 land in slots 0 and 1 and the
  // count is 2.
  for (uint64_t i = 0; SUCCEEDED(hr) && i < keyCount; ++i) {
    WQPfxKey* key = keys[i];
    const auto index = static_cast<uint32_t>(i);
    if (key->certificate == nullptr) {
      Trace(L"[WQCA Key-file] Key-file <%ls>: key[%u] without cert: rejected", path, index);
      continue;
    }
    uint32_t usable = 0;
    // The check answers in two ways: a failed result ends the whole load, while success with
    // usable still 0 drops only this key. The sign-only mode of the object decides which rule
    // applies.
    const HRESULT r = m_signOnly != 0
                          ? checks->applyGracePeriodForSignature(key->usageResult, forPrivateUse, nullptr,
                                                                 &key->notAfter, &usable)
                          : checks->applyGracePeriod(key->usageResult, forPrivateUse, nullptr, &key->notAfter,
                                                     &usable);
    if (FAILED(r)) {
      hr = r;
      break;
    }
    key->usageResult = r;
    // Kept as the final result of the load even if this key is dropped further down. It is a
    // success code, so the caller still receives its handles.
    if (r == S_WQASN_CERT_NOT_VALID_ANYMORE) {
      status = r;
    }
    if (usable == 0) {
      Trace(L"[WQCA Key-file] Key-file <%ls>: key[%u] with bad cert usage (0x%08X): rejected", path, index,
            static_cast<uint32_t>(key->usageResult));
      continue;
    }
    // A live record with the same key id and the same certificate bytes is shared instead of
    // duplicated, so loading a file again while its keys are registered returns the existing
    // handles. Such a key skips the trust check, and its core keys stay with the reader's entry.
    WQCAKeyRecord* reused = nullptr;
    for (const auto& [handle, record] : m_keys) {
      if (record->releasing == 0 && record->form == 1 && record->origin == 2 &&
          memcmp(record->keyId, key->keyId, sizeof record->keyId) == 0 &&
          SameBytes(record->certificate, key->certificate)) {
        reused = record;
        break;
      }
    }
    uint64_t handle = 0;
    if (reused != nullptr) {
      handle = reused->handle;
    } else {
      const HRESULT t = CheckCertificateTrust(key->certificate, fileCertificates, fileCertificateCount, 0,
                                              forPrivateUse);
      // An untrusted certificate costs only this key, so hr is left alone. E_WQTRUST_CERT_ERROR
      // also becomes a warning status, replacing any expiry status noted earlier; other trust
      // failures show up only in the trace.
      if (FAILED(t)) {
        key->usageResult = t;
        if (t == E_WQTRUST_CERT_ERROR) {
          status = S_WQTRUST_CERT_WARNING;
        }
        Trace(L"[WQCA Key-file] Key-file <%ls>: key[%u] with bad cert trust (0x%08X): rejected", path, index,
              static_cast<uint32_t>(t));
        continue;
      }
      WQCAKeyRecord* record = nullptr;
      hr = NewPairRecord(key->keyId, key->subjectName, key->certificate, path, key->usageResult, key->notBefore,
                         key->notAfter, &record);
      if (SUCCEEDED(hr)) {
        // The core keys move to the record, and the reader's entry is zeroed so that two owners
        // never hold the same handle. This comes before registration, so if that fails the record
        // already carries the keys when it is destroyed.
        record->privateKey = key->privateKey;
        record->publicKey = key->publicKey;
        key->privateKey = 0;
        key->publicKey = 0;
        hr = RegisterKeyRecord(record, WQCA_SERIES_CORE, &handle);
      }
      if (FAILED(hr)) {
        DestroyKeyRecord(record, WQCA_RELEASE_ORDINARY);
        break;
      }
      (void)StartKeyTrust(record);
    }
    // The certificate was checked for null above, so a null copy can only mean lack of memory. The
    // copy goes into slot k at once, though k has not advanced yet.
    if (certificateArray != nullptr && (certificateArray[k] = CopyBytes(key->certificate)) == nullptr) {
      hr = E_OUTOFMEMORY;
    }
    // A key without a subject name is accepted and leaves a null entry in its slot, so callers
    // have to expect null names.
    if (nameArray != nullptr && key->subjectName != nullptr &&
        (nameArray[k] = CopyBytes(key->subjectName)) == nullptr) {
      hr = E_OUTOFMEMORY;
    }
    // k advances only once both copies exist, which keeps the three arrays in step: entry n of
    // each belongs to the same key.
    if (SUCCEEDED(hr)) {
      handleArray[k++] = handle;
      if (reused != nullptr) {
        (void)WQCA_KeyTimerAddKey(m_keyTimer, handle);
      }
    }
  }
  // Refused keys do not fail the load: a file without a usable key loads
  // none, with the status of what was tolerated or refused on the way.
  if (SUCCEEDED(hr)) {
    Trace(L"[WQCA Key-file] %u usable keys found in key-file (file <%ls>)", k, path);
    if (count != nullptr) {
      *count = k;
    }
    // Ownership passes to the caller, and the local pointer is cleared so that the cleanup below
    // does not free the array. With k at 0 the caller gets null and the empty array is freed here.
    // On failure none of the outputs is written.
    if (handles != nullptr) {
      *handles = k != 0 ? handleArray : nullptr;
      if (k != 0) {
        handleArray = nullptr;
      }
    }
    if (certificates != nullptr) {
      *certificates = k != 0 ? certificateArray : nullptr;
      if (k != 0) {
        certificateArray = nullptr;
      }
    }
    if (names != nullptr) {
      *names = k != 0 ? nameArray : nullptr;
      if (k != 0) {
        nameArray = nullptr;
      }
    }
    // Replaces S_OK with the remembered status. For example, one expired but tolerated key and one
    // good key give a count of 2 and S_WQASN_CERT_NOT_VALID_ANYMORE.
    hr = status;
  }
  Trace(L"[WQCA Key-file] <<< Keys loading from key-file finished (result 0x%X)", static_cast<uint32_t>(hr));
  free(handleArray);
  // Walks keyCount slots rather than k, because a failed name copy leaves a certificate in slot k
  // that was never counted.
  FreeBstrArray(certificateArray, static_cast<uint32_t>(keyCount));
  FreeBstrArray(nameArray, static_cast<uint32_t>(keyCount));
  // Frees only the array of pointers; the WQPfxKey entries are not freed here.
  free(keys);
  FreeBstrArray(fileCertificates, fileCertificateCount);
  return hr;
}

// Tests the password by reading the certificates out of the file, which go straight to the caller;
// no key is registered. Lockout is handled as in the load path, so wrong passwords given here and
// there reach the same tracker.
HRESULT CWQCA::CheckKeyFilePassword(const WQBstr path, void* reserved, const WQBstr password, WQBstr** certificates,
                                    uint32_t* count) {
  WQLockGuard guard(Locker());
  if (path == nullptr || certificates == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  if (reserved != nullptr) {
    return E_NOTIMPL;
  }
  PasswordKey key(m_provider);
  HRESULT hr = key.Make(password);
  PfxHold pfx;
  if (SUCCEEDED(hr)) {
    hr = CWQCA_Pfx::Create(&m_provider, m_signOnly, pfx.put());
  }
  if (SUCCEEDED(hr) && m_lockoutTracker != nullptr) {
    hr = m_lockoutTracker->IsLockedOut();
  }
  if (SUCCEEDED(hr)) {
    hr = pfx->ReadCertificates(path, key.get(), certificates, count);
    if (hr == E_WQ_WRONG_KEYFILE_PASSWORD && m_lockoutTracker != nullptr) {
      (void)m_lockoutTracker->RecordFailure(2, path);
    }
  }
  return hr;
}

// Checks the password against a reader supplied by the caller instead of a path. The CWQCA_Pfx
// made for it lasts only for this call, no key is registered, and the outcome is just the HRESULT.
HRESULT CWQCA::OpenKeyFile(iP12Api* reader, void* reserved, const WQBstr password) {
  WQLockGuard guard(Locker());
  if (reserved != nullptr) {
    return E_NOTIMPL;
  }
  if (reader == nullptr) {
    return E_INVALIDARG;
  }
  PasswordKey key(m_provider);
  HRESULT hr = key.Make(password);
  PfxHold pfx;
  if (SUCCEEDED(hr)) {
    hr = CWQCA_Pfx::Create(&m_provider, m_signOnly, pfx.put());
  }
  if (SUCCEEDED(hr)) {
    hr = pfx->VerifyPassword(reader, key.get());
  }
  return hr;
}

// --- key pairs from outside material ----------------------------------------------------

namespace {

void WipeFreeBstr(WQBstr b) {
  if (b != nullptr) {
    // The length is read from the string itself, so the wipe has to come before the free.
    WQCC_WipeAndVerify(b, WQBSTR_ByteLen(b));
    WQBSTR_Free(b);
  }
}

const uint8_t* Bytes(const WQBstr b) { return reinterpret_cast<const uint8_t*>(b); }

// Modulus and exponents of an RSA key; the private exponent is wiped when
// it goes.
struct RsaParts {
  WQBstr modulus = nullptr;
  WQBstr publicExponent = nullptr;
  WQBstr privateExponent = nullptr;
  ~RsaParts() {
    WQBSTR_Free(modulus);
    WQBSTR_Free(publicExponent);
    WipeFreeBstr(privateExponent);
  }
};

// The private then the public core key of parts into record.
HRESULT MakeCoreKeys(const WQCryptoProviderTable& provider, const RsaParts& parts, WQCAKeyRecord* record) {
  // The two keys go into the record one after the other. If the second call fails, the private key
  // is already there, so the caller must destroy the record on failure.
  if (provider.CreateRsaKey == nullptr) {
    return E_NOT_INITIALIZED;
  }
  HRESULT hr = provider.CreateRsaKey(0x42000007, Bytes(parts.modulus), WQBSTR_ByteLen(parts.modulus),
                                     Bytes(parts.privateExponent), WQBSTR_ByteLen(parts.privateExponent),
                                     &record->privateKey);
  if (SUCCEEDED(hr)) {
    hr = provider.CreateRsaKey(0x41000007, Bytes(parts.modulus), WQBSTR_ByteLen(parts.modulus),
                               Bytes(parts.publicExponent), WQBSTR_ByteLen(parts.publicExponent), &record->publicKey);
  }
  return hr;
}

}  // namespace

HRESULT CWQCA::ImportEncryptedRsaKey(uint32_t algorithmId, const WQBstr iv, uint64_t decryptionKey,
                                     const WQBstr encrypted, uint64_t* handle) {
  // This import is meant only for an object that is not in sign-only mode.
  WQRTC_CHECK(m_signOnly == 0);
  WQLockGuard guard(Locker());
  if (encrypted == nullptr || handle == nullptr || decryptionKey == 0) {
    return E_INVALIDARG;
  }
  uint32_t mechanism = 0;
  HRESULT hr = WQALG_ToCryptoCipherMechanism(algorithmId, &mechanism);
  if (FAILED(hr)) {
    return hr;
  }
  if (m_provider.Decrypt == nullptr) {
    return E_NOT_INITIALIZED;
  }
  const uint32_t length = WQBSTR_ByteLen(encrypted);
  // The buffer is as long as the ciphertext, on the footing that decryption does not make the data
  // longer. The early returns above and just below all come before any plaintext exists; from the
  // Decrypt call on, each path runs to the wipe at the end.
  WQBstr plain = WQBSTR_AllocBytes(nullptr, length);
  if (plain == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint32_t plainLength = length;
  // An iv of zero length is handed over as a null pointer.
  hr = m_provider.Decrypt(mechanism, decryptionKey, WQBSTR_ByteLen(iv) != 0 ? Bytes(iv) : nullptr,
                          WQBSTR_ByteLen(iv), Bytes(encrypted), length,
                          reinterpret_cast<uint8_t*>(plain), &plainLength);
  // A reported length beyond the buffer cannot be true, and must be caught before the length is
  // used for anything.
  if (SUCCEEDED(hr) && plainLength > length) {
    hr = E_INTERNAL;
  }
  // The decoder gets only the string and so depends on its stored length, which must not include
  // leftover bytes. If 1232 encrypted bytes give 1217 plain ones, a 1217-byte copy replaces the
  // buffer and the longer one is wiped. If the copy fails, plain is null and the final wipe skips
  // it.
  if (SUCCEEDED(hr) && plainLength < length) {
    WQBstr exact = WQBSTR_AllocBytes(plain, plainLength);
    WipeFreeBstr(plain);
    plain = exact;
    hr = plain != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  iP1RsaKeyApi* rsa = nullptr;
  RsaParts parts;
  if (SUCCEEDED(hr)) {
    hr = CP1RsaKeyApi::CreateInstance(&rsa);
  }
  if (SUCCEEDED(hr)) {
    hr = rsa->DecodePrivateKey(plain);
  }
  if (SUCCEEDED(hr)) {
    hr = rsa->GetPrivateKey(&parts.modulus, &parts.publicExponent, &parts.privateExponent, nullptr, nullptr, nullptr,
                            nullptr, nullptr);
  }
  WQCAKeyRecord* record = nullptr;
  if (SUCCEEDED(hr)) {
    uint8_t keyId[16] = {};
    // The key id is a digest of the modulus and public exponent, so the same pair gets the same id
    // whichever way it is imported.
    WQACC_Md5OfTwoBlobs(parts.modulus, parts.publicExponent, keyId);
    // There is no certificate, so the record has no name, S_FALSE as its usage status and zero for
    // both validity times.
    hr = NewPairRecord(keyId, nullptr, nullptr, nullptr, S_FALSE, 0, 0, &record);
  }
  if (SUCCEEDED(hr)) {
    record->listed = 0;
    hr = MakeCoreKeys(m_provider, parts, record);
  }
  if (SUCCEEDED(hr)) {
    hr = RegisterKeyRecord(record, WQCA_SERIES_CORE, handle);
  }
  if (FAILED(hr)) {
    // record is still null if an earlier step failed, so DestroyKeyRecord has to accept null.
    DestroyKeyRecord(record, WQCA_RELEASE_ORDINARY);
  }
  if (rsa != nullptr) {
    rsa->Release();
  }
  WipeFreeBstr(plain);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CWQCA::ImportKeyPair(const WQBstr privateKey, const WQBstr certificate, int32_t forPrivateUse,
                             uint64_t* handle) {
  if (privateKey == nullptr || certificate == nullptr || handle == nullptr) {
    return E_INVALIDARG;
  }
  WQLockGuard guard(Locker());
  // The callers' buffers stay theirs: the objects below read copies.
  WQBstr keyCopy = WQBSTR_AllocBytes(privateKey, WQBSTR_ByteLen(privateKey));
  WQBstr certificateCopy = WQBSTR_AllocBytes(certificate, WQBSTR_ByteLen(certificate));
  HRESULT hr = keyCopy != nullptr && certificateCopy != nullptr ? S_OK : E_OUTOFMEMORY;
  iP8Api* p8 = nullptr;
  iCertApi* cert = nullptr;
  RsaParts parts;
  WQCAKeyRecord* record = nullptr;
  WQBstr subjectName = nullptr;
  uint8_t keyId[16] = {};
  if (SUCCEEDED(hr)) {
    hr = CP8Api::CreateInstance(&p8);
  }
  // Each step assigns hr inside the condition, so the first failure stops the chain and its code
  // is the one reported.
  if (SUCCEEDED(hr) && SUCCEEDED(hr = p8->Attach(&keyCopy)) && SUCCEEDED(hr = p8->Decode())) {
    hr = p8->GetRsaKey(&parts.modulus, &parts.publicExponent, &parts.privateExponent, nullptr, nullptr, nullptr,
                       nullptr, nullptr);
  }
  if (SUCCEEDED(hr)) {
    WQACC_Md5OfTwoBlobs(parts.modulus, parts.publicExponent, keyId);
    hr = CCertApi::CreateInstance(&cert);
  }
  if (SUCCEEDED(hr) && SUCCEEDED(hr = cert->Attach(&certificateCopy))) {
    hr = cert->Decode();
  }
  uint32_t usable = 0;
  HRESULT usage = S_OK;
  if (SUCCEEDED(hr)) {
    const WQCACertChecks* checks = WQCA_GetCertChecks();
    // usage is kept apart from hr because a success code other than S_OK carries information: it
    // is stored in the record's certStatus, while hr takes over failures only.
    usage = m_signOnly != 0 ? checks->checkForSignature(cert, static_cast<uint32_t>(forPrivateUse), &usable)
                            : checks->checkForWrapping(cert, static_cast<uint32_t>(forPrivateUse), &usable);
    hr = FAILED(usage) ? usage : S_OK;
  }
  if (SUCCEEDED(hr) && usable == 0) {
    hr = m_signOnly != 0 ? E_WQ_KEY_CANNOT_SIGN : E_WQ_KEY_CANNOT_WRAP;
  }
  // Proves that certificate and private key belong together: the id is computed again from the
  // certificate's public key and all 16 bytes must match the one from the private key.
  if (SUCCEEDED(hr)) {
    WQBstr modulus = nullptr;
    WQBstr exponent = nullptr;
    hr = cert->GetRsaPublicKey(&modulus, &exponent);
    uint8_t certificateKeyId[16] = {};
    WQACC_Md5OfTwoBlobs(modulus, exponent, certificateKeyId);
    WQBSTR_Free(modulus);
    WQBSTR_Free(exponent);
    // A certificate of another key.
    if (SUCCEEDED(hr) && memcmp(certificateKeyId, keyId, sizeof keyId) != 0) {
      hr = E_INVALIDARG;
    }
  }
  WQFileTime notBefore = 0;
  WQFileTime notAfter = 0;
  if (SUCCEEDED(hr) && SUCCEEDED(hr = cert->GetSubjectName(&subjectName))) {
    hr = cert->GetValidity(&notBefore, &notAfter);
  }
  if (SUCCEEDED(hr)) {
    // The caller's certificate is used because the copy was given to cert through Attach. No
    // further certificates are available for the check, and unlike in a key file a trust failure
    // ends the import.
    hr = CheckCertificateTrust(certificate, nullptr, 0, 0, static_cast<uint32_t>(forPrivateUse));
    hr = FAILED(hr) ? hr : S_OK;
  }
  if (SUCCEEDED(hr)) {
    hr = NewPairRecord(keyId, subjectName, certificate, nullptr, usage, notBefore, notAfter, &record);
  }
  if (SUCCEEDED(hr)) {
    hr = MakeCoreKeys(m_provider, parts, record);
  }
  // The handle is collected in a local first, so the caller's variable changes only after full
  // success.
  uint64_t made = 0;
  if (SUCCEEDED(hr)) {
    hr = RegisterKeyRecord(record, WQCA_SERIES_CORE, &made);
  }
  if (SUCCEEDED(hr)) {
    (void)StartKeyTrust(record);
    *handle = made;
  } else {
    // Also reached with a null record when a step before NewPairRecord failed.
    DestroyKeyRecord(record, WQCA_RELEASE_ORDINARY);
  }
  if (cert != nullptr) {
    cert->Release();
  }
  if (p8 != nullptr) {
    p8->Release();
  }
  WQBSTR_Free(subjectName);
  // Covers what is left of the private key copy after success and failure alike; the private
  // exponent in parts is wiped by its destructor on return.
  WipeFreeBstr(keyCopy);
  WQBSTR_Free(certificateCopy);
  // Success codes are reduced to S_OK, so a usage warning is visible only in the record and not in
  // the return value.
  return FAILED(hr) ? hr : S_OK;
}
