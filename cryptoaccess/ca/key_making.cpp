// Random secret keys, the RSA key pair of an access file, password keys and
// what is derived from them, all through the object's provider table.
#include <cstdlib>
#include <cstring>

#include "ca/wqca_object.h"
#include "cryptocore/algids.h"
#include "cryptocore/rsa.h"
#include "cryptocore/wqcc.h"
#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "pki/rsakeyapi.h"

namespace {

// Maps positive success codes to S_OK and is used on answers from the parent. This matters because
// S_FALSE has a meaning of its own in FindPasswordRecord.
HRESULT Clamp(HRESULT hr) { return hr > 0 ? S_OK : hr; }
uint8_t* Bytes(const WQBstr b) { return reinterpret_cast<uint8_t*>(b); }
uint32_t Length(const WQBstr b) { return WQBSTR_ByteLen(b); }

WQFileTime Now() {
  WQFileTime now = 0;
  (void)WQTIME_GetSystemTimeAsFileTime(&now);
  return now;
}

// Frees a counted buffer that held secret bytes.
void WipeFreeBstr(WQBstr b) {
  // Null is accepted, so cleanup code can pass buffers that were never allocated. The wipe covers
  // the whole byte length and must come before the free.
  if (b != nullptr) {
    WQCC_WipeAndVerify(b, Length(b));
    WQBSTR_Free(b);
  }
}

// Which key types carry an IV: the block size of their cipher's CBC mode.
struct IvRow {
  uint32_t keyType;
  // With 0 the IV length is 0 and the provider is not asked.
  uint32_t cbcMechanism;  // 0: a double-length type without IV
};
// A type must be listed here even if it has no IV. GetKeyTypeIvLength answers
// E_WQ_CRYPTO_KEYTYPE_INVALID for an unlisted type, and GenerateKeyCommon and CheckKeyLength then
// refuse it.
constexpr IvRow kIvRows[] = {
    {0x20000003, 0x80003}, {0x20000004, 0x80004}, {0x20000008, 0x80008}, {0x20000010, 0x80010},
    {0x20000011, 0x80011}, {0x20000012, 0x80012}, {0x28000003, 0},       {0x28000008, 0},
    {0x28000010, 0},       {0x28000011, 0},       {0x28000012, 0},
};

// Passed straight to the provider by GenerateMacKey. It is not in kIvRows, so it would be refused
// on any path that asks for an IV length.
constexpr uint32_t kMacKeyType = 0x2400000A;

}  // namespace

HRESULT CWQCA::GetKeyTypeIvLength(uint32_t keyType, uint32_t* ivLength) const {
  for (const IvRow& row : kIvRows) {
    if (row.keyType == keyType) {
      *ivLength = row.cbcMechanism == 0 || m_provider.GetBlockSize == nullptr
                      ? 0
                      : m_provider.GetBlockSize(row.cbcMechanism);
      return S_OK;
    }
  }
  return E_WQ_CRYPTO_KEYTYPE_INVALID;
}

// --- random secret keys ----------------------------------------------------------------

HRESULT CWQCA::GenerateSecretKey(uint32_t algorithmId, uint32_t keyLength, uint64_t* key) {
  WQLockGuard guard(Locker());
  WQRTC_CHECK(m_signOnly == 0);
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t type = 0;
  HRESULT hr = WQALG_ToCryptoKeyType(algorithmId, &type);
  if (FAILED(hr)) {
    return hr;
  }
  if (m_provider.GenerateKey == nullptr) {
    return E_NOT_INITIALIZED;
  }
  // The handle goes into a local first, so the caller's key stays as it was when generation fails.
  WQCC_KeyHandle made = 0;
  hr = m_provider.GenerateKey(type, keyLength, &made);
  if (FAILED(hr)) {
    return hr;
  }
  *key = made;
  return S_OK;
}

// Buffers are allocated before the key is generated, so running out of memory cannot leave a key
// behind in the provider. The caller's outputs are written only after everything has succeeded.
HRESULT CWQCA::GenerateKeyCommon(uint32_t algorithmId, uint32_t keyLength, const uint8_t* keyId, uint32_t variant,
                                 uint32_t alternative, uint64_t* key, WQBstr* iv, WQBstr* value) {
  // variant 0: key and IV; 1: with the key bytes when asked; 2: the IV made even when not asked for.
  WQLockGuard guard(Locker());
  WQRTC_CHECK(m_signOnly == 0);
  if (variant != 0) {
    // In variants 1 and 2 keyLength also sizes the buffer for the key bytes, so zero is not
    // acceptable there. Variant 0 leaves the length to the provider.
    WQRTC_CHECK(keyLength != 0);
  }
  // The IV is a required output except in variant 2, where a missing pointer means that the caller
  // does not want to see it.
  if (key == nullptr || (variant != 2 && iv == nullptr)) {
    return E_INVALIDARG;
  }
  uint32_t type = 0;
  HRESULT hr = WQALG_ToCryptoKeyType(algorithmId, &type);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t ivLength = 0;
  if (FAILED(hr = GetKeyTypeIvLength(type, &ivLength))) {
    return hr;
  }
  if (m_provider.GenerateKeyIv == nullptr || m_provider.SetKeyId == nullptr) {
    return E_NOT_INITIALIZED;
  }
  WQBstr ivBuffer = nullptr;
  if (ivLength != 0) {
    ivBuffer = WQBSTR_AllocBytes(nullptr, ivLength);
    if (ivBuffer == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  WQBstr valueBuffer = nullptr;
  // The key bytes leave the provider only when the caller passed a place for them. Otherwise
  // valueBuffer stays null and the provider is given null.
  if (variant != 0 && value != nullptr) {
    valueBuffer = WQBSTR_AllocBytes(nullptr, keyLength);
    if (valueBuffer == nullptr) {
      WQBSTR_Free(ivBuffer);
      return E_OUTOFMEMORY;
    }
  }
  WQCC_KeyHandle made = 0;
  uint8_t* ivBytes = ivLength != 0 ? Bytes(ivBuffer) : nullptr;
  if (variant == 0) {
    hr = m_provider.GenerateKeyIv(type, keyLength, &made, ivBytes, ivLength);
  } else if (variant == 2 && alternative != 0) {
    // The arguments are the same as in the next branch. A non-zero alternative in variant 2
    // changes only which provider function is called.
    hr = m_provider.GenerateKeyIvValueNoFlag(type, keyLength, &made, ivBytes, ivLength,
                                             valueBuffer != nullptr ? Bytes(valueBuffer) : nullptr);
  } else {
    hr = m_provider.GenerateKeyIvValue(type, keyLength, &made, ivBytes, ivLength,
                                       valueBuffer != nullptr ? Bytes(valueBuffer) : nullptr);
  }
  if (SUCCEEDED(hr)) {
    // A key that could not be given its id is destroyed, since no handle to it is returned and it
    // would otherwise stay in the provider.
    hr = m_provider.SetKeyId(made, keyId);
    if (FAILED(hr)) {
      (void)m_provider.DestroyKey(made);
    }
  }
  if (FAILED(hr)) {
    // The IV is not secret and is simply freed, while the buffer for the key bytes is wiped first.
    WQBSTR_Free(ivBuffer);
    WipeFreeBstr(valueBuffer);
    return hr;
  }
  *key = made;
  // Ownership of the IV passes to the caller. For a key type without an IV the call succeeds and
  // *iv becomes null, so callers must accept that.
  if (iv != nullptr) {
    *iv = ivBuffer;
  } else {
    WQBSTR_Free(ivBuffer);
  }
  if (value != nullptr) {
    *value = valueBuffer;
  }
  return S_OK;
}

// Variant 0 gives no access to the key bytes, and the iv pointer is required.
HRESULT CWQCA::GenerateKeyWithIv(uint32_t algorithmId, uint32_t keyLength, const uint8_t* keyId, uint64_t* key,
                                 WQBstr* iv) {
  return GenerateKeyCommon(algorithmId, keyLength, keyId, 0, 0, key, iv, nullptr);
}

// The iv pointer is required, but value may be null if the key bytes are not wanted. The caller
// owns returned bytes and has to wipe them.
HRESULT CWQCA::GenerateKeyWithValue(uint32_t algorithmId, uint32_t keyLength, const uint8_t* keyId, uint64_t* key,
                                    WQBstr* iv, WQBstr* value) {
  return GenerateKeyCommon(algorithmId, keyLength, keyId, 1, 0, key, iv, value);
}

// Here iv may be null. An IV is still generated for types that have one, and is then freed.
HRESULT CWQCA::GenerateKeyWithValueEx(uint32_t algorithmId, uint32_t keyLength, const uint8_t* keyId,
                                      uint32_t alternative, uint64_t* key, WQBstr* iv, WQBstr* value) {
  return GenerateKeyCommon(algorithmId, keyLength, keyId, 2, alternative, key, iv, value);
}

// Works with one fixed key type and no IV. The flags are reserved, and anything but 0 is refused.
HRESULT CWQCA::GenerateMacKey(uint32_t flags, uint32_t keyLength, const uint8_t* keyId, uint64_t* key) {
  WQLockGuard guard(Locker());
  if (flags != 0 || key == nullptr) {
    return E_INVALIDARG;
  }
  if (m_provider.GenerateKey == nullptr || m_provider.SetKeyId == nullptr) {
    return E_NOT_INITIALIZED;
  }
  WQCC_KeyHandle made = 0;
  HRESULT hr = m_provider.GenerateKey(kMacKeyType, keyLength, &made);
  // The assignment inside the condition keeps the error of SetKeyId as the result, and the handle
  // made just before is destroyed.
  if (SUCCEEDED(hr) && FAILED(hr = m_provider.SetKeyId(made, keyId))) {
    (void)m_provider.DestroyKey(made);
  }
  if (FAILED(hr)) {
    return hr;
  }
  *key = made;
  return S_OK;
}

// The key length is the byte length of value, so the buffer must hold the exact key and nothing
// after it. The caller keeps ownership of value.
HRESULT CWQCA::ImportKey(uint32_t algorithmId, const uint8_t* keyId, const WQBstr value, uint64_t* key) {
  WQLockGuard guard(Locker());
  if (value == nullptr || key == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t type = 0;
  HRESULT hr = WQALG_ToCryptoKeyType(algorithmId, &type);
  if (FAILED(hr)) {
    return hr;
  }
  if (m_provider.ImportSecretKey == nullptr || m_provider.SetKeyId == nullptr) {
    return E_NOT_INITIALIZED;
  }
  WQCC_KeyHandle made = 0;
  hr = m_provider.ImportSecretKey(type, Bytes(value), Length(value), &made);
  if (SUCCEEDED(hr) && FAILED(hr = m_provider.SetKeyId(made, keyId))) {
    (void)m_provider.DestroyKey(made);
  }
  if (FAILED(hr)) {
    return hr;
  }
  *key = made;
  return S_OK;
}

HRESULT CWQCA::CheckKeyLength(uint32_t algorithmId, uint32_t bits, uint32_t* usableBits, uint32_t* ivLength) {
  if (usableBits == nullptr || ivLength == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t type = 0;
  HRESULT hr = WQALG_ToCryptoKeyType(algorithmId, &type);
  if (FAILED(hr)) {
    return hr;
  }
  if (m_provider.CheckKeyLength == nullptr) {
    return E_NOT_INITIALIZED;
  }
  // The provider counts in whole bytes, so spare bits are dropped. For 135 bits it is asked about
  // 16 bytes, and usableBits below becomes 128.
  if (FAILED(hr = m_provider.CheckKeyLength(type, bits / 8))) {
    return hr;
  }
  uint32_t iv = 0;
  if (FAILED(hr = GetKeyTypeIvLength(type, &iv))) {
    return hr;
  }
  *ivLength = iv;
  *usableBits = bits & ~7u;
  return S_OK;
}

// --- the RSA key pair of an access file -------------------------------------------------

HRESULT CWQCA::GenerateRsaKeyPair(uint32_t bits, const WQBstr exponent, uint32_t cipherId, const WQBstr iv,
                                  uint64_t encryptionKey, WQBstr* publicKey, WQBstr* encryptedPrivateKey,
                                  uint8_t* keyId) {
  WQLockGuard guard(Locker());
  WQRTC_CHECK(m_signOnly == 0);
  if (exponent == nullptr || publicKey == nullptr || encryptedPrivateKey == nullptr) {
    return E_INVALIDARG;
  }
  // Both sizes round up. 2048 bits give n = 256 and half = 128, while 2049 bits give n = 257 and
  // half = 129, so each prime still has room.
  const uint32_t n = (bits + 7) / 8;
  const uint32_t half = (n + 1) / 2;
  WQBstr seed = nullptr;
  // The generator is fed as many random bytes as the modulus has. The seed determines the key
  // pair, so it is wiped at the end like the private parts.
  HRESULT hr = GenerateRandom(n, &seed);
  if (FAILED(hr)) {
    return hr;
  }
  // modulus, private exponent, prime 1, prime 2, exponent 1, exponent 2, coefficient
  WQBstr parts[7] = {};
  const uint32_t sizes[7] = {n, n, half, half, half, half, half};
  // Stops at the first failed allocation. The array starts out all null, so the cleanup can go
  // through all seven entries in any case.
  for (uint32_t i = 0; i < 7 && SUCCEEDED(hr); ++i) {
    parts[i] = WQBSTR_AllocBytes(nullptr, sizes[i]);
    if (parts[i] == nullptr) {
      hr = E_OUTOFMEMORY;
    }
  }
  iP1RsaKeyApi* rsa = nullptr;
  WQBstr privateDer = nullptr;
  WQBstr publicDer = nullptr;
  WQBstr encrypted = nullptr;
  uint8_t id[16] = {};
  // From here on each step runs only while hr is a success, and no step returns early. All paths
  // therefore reach the one cleanup block that wipes the private parts.
  if (SUCCEEDED(hr) &&
      WQCC_RsaGenerateKeyPair(nullptr, Bytes(seed), n, bits, Bytes(exponent), Length(exponent), Bytes(parts[0]), n,
                              Bytes(parts[1]), n, Bytes(parts[2]), half, Bytes(parts[3]), half, Bytes(parts[4]),
                              half, Bytes(parts[5]), half, Bytes(parts[6]), half) != WQCC_OK) {
    hr = E_FAIL;
  }
  if (SUCCEEDED(hr)) {
    // The id is computed from the modulus and the public exponent, so it depends on nothing secret
    // and can be found again from the public key.
    WQACC_Md5OfTwoBlobs(parts[0], exponent, id);
    hr = CP1RsaKeyApi::CreateInstance(&rsa);
  }
  if (SUCCEEDED(hr)) {
    hr = rsa->SetPrivateKey(parts[0], exponent, parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]);
  }
  if (SUCCEEDED(hr)) {
    hr = rsa->EncodePrivateKey(&privateDer);
  }
  if (SUCCEEDED(hr)) {
    // The same object now encodes the public key. This comes after EncodePrivateKey, when the
    // private encoding is already held in privateDer.
    hr = rsa->SetPublicKey(parts[0], exponent);
  }
  if (SUCCEEDED(hr)) {
    hr = rsa->EncodePublicKey(&publicDer);
  }
  uint32_t mechanism = 0;
  if (SUCCEEDED(hr)) {
    hr = WQALG_ToCryptoCipherMechanism(cipherId, &mechanism);
  }
  if (SUCCEEDED(hr) && m_provider.Encrypt == nullptr) {
    hr = E_NOT_INITIALIZED;
  }
  if (SUCCEEDED(hr)) {
    // The provider states the room needed, because the encrypted text can be longer than the
    // encoding, for example through padding.
    uint32_t outLength = m_provider.GetOutputLength(mechanism, Length(privateDer));
    encrypted = WQBSTR_AllocBytes(nullptr, outLength);
    if (encrypted == nullptr) {
      hr = E_OUTOFMEMORY;
    } else {
      hr = m_provider.Encrypt(mechanism, encryptionKey, 0, Length(iv) != 0 ? Bytes(iv) : nullptr, Length(iv),
                              Bytes(privateDer), Length(privateDer), Bytes(encrypted), &outLength);
    }
  }
  if (SUCCEEDED(hr)) {
    *publicKey = publicDer;
    // The pointers are cleared as ownership passes to the caller. Otherwise the frees below would
    // release what the caller has just received.
    publicDer = nullptr;
    *encryptedPrivateKey = encrypted;
    encrypted = nullptr;
    if (keyId != nullptr) {
      memcpy(keyId, id, sizeof id);
    }
    // Drops any positive success code left by the provider, so that callers see plain S_OK.
    hr = S_OK;
  }
  WipeFreeBstr(seed);
  // The modulus is public and is freed without a wipe. The loop starts at 1 because the other six
  // parts are all secret.
  WQBSTR_Free(parts[0]);
  for (uint32_t i = 1; i < 7; ++i) {
    WipeFreeBstr(parts[i]);
  }
  WipeFreeBstr(privateDer);
  WQBSTR_Free(publicDer);
  WQBSTR_Free(encrypted);
  if (rsa != nullptr) {
    rsa->Release();
  }
  return hr;
}

// --- password keys -----------------------------------------------------------------------

HRESULT CWQCA::DerivePasswordBytes(uint32_t scheme, const WQBstr salt, uint32_t iterations,
                                   const WQCAKeyRecord* record, uint32_t length, WQBstr* out) {
  // The length is fixed by the caller and also sizes the result, so it must not be zero.
  WQRTC_CHECK(length != 0);
  if (record == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t mechanism = 0;
  HRESULT hr = WQALG_ToCryptoKeyOpHashScheme(scheme, &mechanism);
  if (FAILED(hr)) {
    return hr;
  }
  if (m_provider.DeriveBytesFromPassword == nullptr) {
    return E_NOT_INITIALIZED;
  }
  WQBstr buffer = WQBSTR_AllocBytes(nullptr, length);
  if (buffer == nullptr) {
    return E_OUTOFMEMORY;
  }
  // The record holds a provider handle, not the password text, so the derivation takes place
  // inside the provider. The same scheme, salt and iteration count are needed to get the same
  // bytes again.
  hr = m_provider.DeriveBytesFromPassword(mechanism, record->secretKey, Bytes(salt), Length(salt), iterations,
                                          Bytes(buffer), length);
  // The buffer may already hold part of the derived bytes, so it is wiped on failure too.
  if (FAILED(hr)) {
    WipeFreeBstr(buffer);
    return hr;
  }
  *out = buffer;
  return S_OK;
}

// Derives as many bytes as the verifier has and compares them, so a 16-byte verifier needs 16
// derived bytes. A wrong password gives E_WQ_CHECK_VECTOR_FAILED, which callers keep apart from
// real errors. The lockout tracker is left to the callers.
HRESULT CWQCA::CheckPasswordVerifier(uint32_t scheme, const WQBstr verifier, const WQBstr salt, uint32_t iterations,
                                     const WQCAKeyRecord* record) {
  if (verifier == nullptr) {
    return E_INVALIDARG;
  }
  WQRTC_CHECK(Length(verifier) != 0);
  // An empty verifier is refused, because a comparison over zero bytes would accept any password.
  if (Length(verifier) == 0) {
    return E_INVALIDARG;
  }
  WQBstr derived = nullptr;
  HRESULT hr = DerivePasswordBytes(scheme, salt, iterations, record, Length(verifier), &derived);
  if (FAILED(hr)) {
    return hr;
  }
  hr = memcmp(Bytes(derived), Bytes(verifier), Length(verifier)) == 0 ? S_OK : E_WQ_CHECK_VECTOR_FAILED;
  WipeFreeBstr(derived);
  return hr;
}

// Makes a record without registering it, so the caller must register or destroy it. It takes no
// lock itself: FindKeysWorker, AddPasswordKey and AddKeyByHandle hold the lock when they call it.
HRESULT CWQCA::CreatePasswordKeyRecord(const WQBstr label, uint64_t coreKey, const WQBstr password,
                                       const WQBstr sourceName, uint32_t fromSingleSignOn, uint32_t scheme,
                                       const WQBstr verifier, const WQBstr salt, uint32_t iterations,
                                       const uint8_t* keyId, WQCAKeyRecord** out) {
  auto* record = new (std::nothrow) WQCAKeyRecord();
  if (record == nullptr) {
    return E_OUTOFMEMORY;
  }
  record->trustResult = E_FAIL;
  record->listed = 1;
  record->releaseMask = 0xFFFFFFFFu;
  record->created = record->lastUse = Now();
  record->fromSingleSignOn = fromSingleSignOn;
  record->form = 0;
  record->kind = 1;
  record->origin = 1;
  HRESULT hr = S_OK;
  // The name is also what RecordFailure gets. At least one of sourceName and label must be given,
  // because a record without a name is not accepted.
  const WQBstr name = sourceName != nullptr ? sourceName : label;
  record->sourceName = name != nullptr ? WQBSTR_Alloc(name) : nullptr;
  if (record->sourceName == nullptr) {
    hr = E_OUTOFMEMORY;
  }
  if (SUCCEEDED(hr) && label != nullptr && (record->label = WQBSTR_Alloc(label)) == nullptr) {
    hr = E_OUTOFMEMORY;
  }
  if (SUCCEEDED(hr)) {
    // A given id takes precedence. Otherwise it is a digest of the label, so the same label leads
    // to the same id each time.
    if (keyId != nullptr) {
      memcpy(record->keyId, keyId, sizeof record->keyId);
    } else if (label != nullptr) {
      hr = DigestText(label, record->keyId);
    }
  }
  // An existing core key is turned down before the password is converted, so any non-zero coreKey
  // ends in an error and the record is destroyed below.
  if (SUCCEEDED(hr) && coreKey != 0) {
    WQRTC_CHECK(coreKey == 0);
    hr = E_NOTIMPL;
  }
  uint16_t* utf16 = nullptr;
  uint32_t units = 0;
  if (SUCCEEDED(hr)) {
    hr = WQSTR_WideToUtf16(password, &utf16, &units);
  }
  if (SUCCEEDED(hr)) {
    hr = m_provider.CreatePasswordKey != nullptr ? m_provider.CreatePasswordKey(utf16, units, &record->secretKey)
                                                 : E_NOT_INITIALIZED;
  }
  // Without a verifier the password is taken unchecked. With one, the lockout is asked first, so
  // that a locked-out caller does not learn whether the password was right.
  if (SUCCEEDED(hr) && verifier != nullptr) {
    hr = m_lockoutTracker != nullptr ? m_lockoutTracker->IsLockedOut() : S_OK;
    if (SUCCEEDED(hr)) {
      hr = CheckPasswordVerifier(scheme, verifier, salt, iterations, record);
      // Only a real mismatch counts as a failed attempt. Errors such as an unknown scheme say
      // nothing about the password and are not recorded.
      if (hr == E_WQ_CHECK_VECTOR_FAILED && m_lockoutTracker != nullptr) {
        (void)m_lockoutTracker->RecordFailure(record->origin, record->sourceName);
      }
    }
  }
  // Runs after success and failure alike, because the converted password must not stay in memory.
  // The length counts 16-bit units, so 8 units mean 16 bytes to wipe.
  if (utf16 != nullptr) {
    WQCC_Wipe(utf16, static_cast<size_t>(units) * 2);
    free(utf16);
  }
  if (FAILED(hr)) {
    DestroyKeyRecord(record, WQCA_RELEASE_ORDINARY);
    return hr;
  }
  *out = record;
  return S_OK;
}

// A wrong password is found while the record is being made, so it does not get a handle. This
// happens only if a verifier is given.
HRESULT CWQCA::AddPasswordKey(const WQBstr label, const WQBstr password, uint32_t listed, uint32_t scheme,
                              const WQBstr verifier, const WQBstr salt, uint32_t iterations, const uint8_t* keyId,
                              uint64_t* handle) {
  WQLockGuard guard(Locker());
  WQRTC_CHECK(m_signOnly == 0);
  if (password == nullptr) {
    return E_INVALIDARG;
  }
  WQCAKeyRecord* record = nullptr;
  HRESULT hr = CreatePasswordKeyRecord(label, 0, password, nullptr, 0, scheme, verifier, salt, iterations, keyId,
                                       &record);
  if (FAILED(hr)) {
    return hr;
  }
  // Replaces the value 1 set by CreatePasswordKeyRecord, and does so before registration makes the
  // record visible to others.
  record->listed = listed;
  if (FAILED(hr = RegisterKeyRecord(record, WQCA_SERIES_CORE, handle))) {
    DestroyKeyRecord(record, WQCA_RELEASE_ORDINARY);
  }
  return hr;
}

HRESULT CWQCA::AddKeyByHandle(const WQBstr label, uint64_t key, uint32_t listed, uint32_t scheme,
                              const WQBstr verifier, const WQBstr salt, uint32_t iterations, const uint8_t* keyId,
                              uint64_t* handle) {
  WQLockGuard guard(Locker());
  WQRTC_CHECK(m_signOnly == 0);
  // CreatePasswordKeyRecord reads 0 as no core key and would go on to convert the password, which
  // is null in the call below.
  if (key == 0) {
    return E_INVALIDARG;
  }
  WQCAKeyRecord* record = nullptr;
  HRESULT hr =
      CreatePasswordKeyRecord(label, key, nullptr, nullptr, 0, scheme, verifier, salt, iterations, keyId, &record);
  if (FAILED(hr)) {
    return hr;
  }
  // Not reached: an existing core key is never taken as a password key.
  record->listed = listed;
  if (FAILED(hr = RegisterKeyRecord(record, WQCA_SERIES_CORE, handle))) {
    DestroyKeyRecord(record, WQCA_RELEASE_ORDINARY);
  }
  return hr;
}

// Has three outcomes. S_FALSE counts as success for SUCCEEDED but leaves *record unset, so callers
// must test for it before they use the record.
HRESULT CWQCA::FindPasswordRecord(uint64_t handle, WQCAKeyRecord** record) {
  WQCAKeyRecord* found = FindRecord(handle);
  if (found == nullptr) {
    return S_FALSE;  // the parent may know it
  }
  // A record that exists here but is not a password key, or is being released, is an error. The
  // parent is not asked in that case.
  if (found->form != 0 || found->releasing != 0) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  *record = found;
  return S_OK;
}

HRESULT CWQCA::DeriveBytesFromPassword(uint64_t handle, uint32_t scheme, const WQBstr salt, uint32_t iterations,
                                       uint32_t length, WQBstr* out) {
  WQLockGuard guard(Locker());
  WQRTC_CHECK(m_signOnly == 0);
  WQCAKeyRecord* record = nullptr;
  HRESULT hr = FindPasswordRecord(handle, &record);
  if (hr == S_FALSE) {
    // The parent does the whole job with its own record and its own key timer.
    return m_parent != nullptr ? Clamp(m_parent->DeriveBytesFromPassword(handle, scheme, salt, iterations, length, out))
                               : E_WQ_INVALID_KEY_HANDLE;
  }
  if (FAILED(hr)) {
    return hr;
  }
  // The key is reported to the timer only after a successful derivation, so failed calls do not
  // count as use. A failure of the timer does not affect the result.
  if (SUCCEEDED(hr = DerivePasswordBytes(scheme, salt, iterations, record, length, out))) {
    (void)WQCA_KeyTimerAddKey(m_keyTimer, handle);
  }
  return hr;
}

HRESULT CWQCA::VerifyPassword(uint64_t handle, uint32_t scheme, const WQBstr salt, uint32_t iterations,
                              const WQBstr verifier) {
  WQLockGuard guard(Locker());
  WQRTC_CHECK(m_signOnly == 0);
  WQCAKeyRecord* record = nullptr;
  HRESULT hr = FindPasswordRecord(handle, &record);
  if (hr == S_FALSE) {
    // Passed on before the lockout test below, so this object's tracker neither blocks nor counts
    // attempts on a parent's key.
    return m_parent != nullptr ? Clamp(m_parent->VerifyPassword(handle, scheme, salt, iterations, verifier))
                               : E_WQ_INVALID_KEY_HANDLE;
  }
  if (FAILED(hr)) {
    return hr;
  }
  // Comes before the check, so during a lockout even the right password is refused, with the
  // tracker's own error code.
  if (m_lockoutTracker != nullptr && FAILED(hr = m_lockoutTracker->IsLockedOut())) {
    return hr;
  }
  // A mismatch is recorded under the record's origin and source name and then returned as it is.
  // Other failures are returned without being recorded.
  hr = CheckPasswordVerifier(scheme, verifier, salt, iterations, record);
  if (hr == E_WQ_CHECK_VECTOR_FAILED) {
    if (m_lockoutTracker != nullptr) {
      (void)m_lockoutTracker->RecordFailure(record->origin, record->sourceName);
    }
    return hr;
  }
  if (SUCCEEDED(hr)) {
    (void)WQCA_KeyTimerAddKey(m_keyTimer, handle);
  }
  return hr;
}

HRESULT CWQCA::DeriveKeyFromPassword(uint64_t handle, uint32_t scheme, const WQBstr salt, uint32_t iterations,
                                     uint32_t ivCipherId, uint32_t algorithmId, uint32_t keyLength, WQBstr* iv,
                                     uint64_t* key) {
  WQLockGuard guard(Locker());
  WQRTC_CHECK(m_signOnly == 0);
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  // Tested before the record is looked up, so a handle that is then passed on to the parent has to
  // pass here too.
  if (!PassesAcceptance(handle)) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  uint32_t type = 0;
  uint32_t mechanism = 0;
  HRESULT hr = WQALG_ToCryptoKeyType(algorithmId, &type);
  if (SUCCEEDED(hr)) {
    // This is a different translation from the WQALG_ToCryptoKeyOpHashScheme used in
    // DerivePasswordBytes, so the two mechanisms must not be exchanged, even for the same scheme
    // number.
    hr = WQALG_ToCryptoHashScheme(scheme, &mechanism);
  }
  if (FAILED(hr)) {
    return hr;
  }
  WQCAKeyRecord* record = nullptr;
  hr = FindPasswordRecord(handle, &record);
  if (hr == S_FALSE) {
    return m_parent != nullptr ? Clamp(m_parent->DeriveKeyFromPassword(handle, scheme, salt, iterations, ivCipherId,
                                                                       algorithmId, keyLength, iv, key))
                               : E_WQ_INVALID_KEY_HANDLE;
  }
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr ivBuffer = nullptr;
  uint32_t ivLength = 0;
  if (iv != nullptr) {
    uint32_t cipher = 0;
    // The id may name a cipher or a key mechanism, and the second reading is tried only if the
    // first fails. The error returned is that of the second attempt.
    if (FAILED(WQALG_ToCryptoCipherMechanism(ivCipherId, &cipher)) &&
        FAILED(hr = WQALG_ToCryptoKeyMechanism(ivCipherId, &cipher))) {
      return hr;
    }
    // The length may be 0. The provider then gets a null pointer, and the caller receives an empty
    // buffer instead of null.
    ivLength = GetMechanismIvLength(cipher);
    if ((ivBuffer = WQBSTR_AllocBytes(nullptr, ivLength)) == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  if (m_provider.DeriveKeyFromPassword == nullptr) {
    WQBSTR_Free(ivBuffer);
    return E_NOT_INITIALIZED;
  }
  WQCC_KeyHandle made = 0;
  // Key and IV come from one derivation over the same password, salt and iteration count, so both
  // can be made again later without storing either.
  hr = m_provider.DeriveKeyFromPassword(mechanism, record->secretKey, Bytes(salt), Length(salt), iterations, type,
                                        keyLength, &made, ivLength != 0 ? Bytes(ivBuffer) : nullptr, ivLength);
  if (FAILED(hr)) {
    WQBSTR_Free(ivBuffer);
    return hr;
  }
  // Updated after success only, so a failed derivation does not make the key look recently used.
  record->lastUse = Now();
  (void)WQCA_KeyTimerAddKey(m_keyTimer, handle);
  *key = made;
  // The caller becomes the owner of the IV buffer. Without an iv pointer none was allocated, so
  // there is nothing to free.
  if (iv != nullptr) {
    *iv = ivBuffer;
  }
  return S_OK;
}
