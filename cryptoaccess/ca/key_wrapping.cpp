// Wrapping a crypto-core secret key under a password-derived key, an RSA
// public key or another core key, and unwrapping it again.
#include <cstdlib>
#include <cstring>

#include "ca/wqca_object.h"
#include "cryptocore/algids.h"
#include "cryptocore/wqcc.h"
#include "foundation/rtc.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"

namespace {

// The methods below use it on the parent's answers, so a caller sees either S_OK or a failure.
HRESULT Clamp(HRESULT hr) { return hr > 0 ? S_OK : hr; }
uint8_t* Bytes(const WQBstr b) { return reinterpret_cast<uint8_t*>(b); }
uint32_t Length(const WQBstr b) { return WQBSTR_ByteLen(b); }

WQFileTime Now() {
  WQFileTime now = 0;
  (void)WQTIME_GetSystemTimeAsFileTime(&now);
  return now;
}

constexpr uint32_t kRsaPublic = 0x41000007;
constexpr uint32_t kMacKeyType = 0x2400000A;
constexpr uint32_t kKeyWrapMode = 0x3;

}  // namespace

// S_FALSE: not here (the parent is asked); a failure for a record of the
// wrong form or one being released.
HRESULT CWQCA::FindUsableRecord(uint64_t handle, uint32_t form, WQCAKeyRecord** record) {
  if (!PassesAcceptance(handle)) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  WQCAKeyRecord* found = FindRecord(handle);
  if (found == nullptr) {
    // S_FALSE is returned only when a parent exists, so callers may use m_parent after it without
    // a test of their own.
    return m_parent != nullptr ? S_FALSE : E_WQ_INVALID_KEY_HANDLE;
  }
  // The caller names the form it needs: 0 for a password key, 1 for a key pair. A handle of the
  // other form is refused as invalid, so the right member of the record is used.
  if (found->form != form || found->releasing != 0) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  *record = found;
  return S_OK;
}

// Renews the time of last use and hands the key to the timer again. It is called only after an
// operation has succeeded, so failed attempts do not count as use.
void CWQCA::NoteKeyUse(WQCAKeyRecord* record) {
  record->lastUse = Now();
  (void)WQCA_KeyTimerAddKey(m_keyTimer, record->handle);
}

// Derives a temporary key and its IV from the password key, the salt and the iteration count, and
// wraps the core key under it. The output does not carry these inputs, so the caller must keep
// scheme, salt, iterations and cipher for UnwrapKeyWithPassword.
HRESULT CWQCA::WrapKeyWithPassword(uint64_t key, uint64_t passwordKey, uint32_t scheme, const WQBstr salt,
                                   uint32_t iterations, uint32_t cipherId, WQBstr* wrapped) {
  WQLockGuard guard(Locker());
  WQRTC_CHECK(m_signOnly == 0);
  if (wrapped == nullptr) {
    return E_INVALIDARG;
  }
  WQCAKeyRecord* record = nullptr;
  HRESULT hr = FindUsableRecord(passwordKey, 0, &record);
  if (hr == S_FALSE) {
    return Clamp(m_parent->WrapKeyWithPassword(key, passwordKey, scheme, salt, iterations, cipherId, wrapped));
  }
  if (FAILED(hr)) {
    return hr;
  }
  if (m_provider.DeriveKeyFromPassword == nullptr) {
    return E_NOT_INITIALIZED;
  }
  uint32_t derivation = 0;
  uint32_t mechanism = 0;
  uint32_t type = 0;
  uint32_t length = 0;
  // The chain stops at the first failure, and hr then holds that call's code.
  if (FAILED(hr = WQALG_ToCryptoHashScheme(scheme, &derivation)) ||
      FAILED(hr = WQALG_ToCryptoCipherMechanism(cipherId, &mechanism)) ||
      FAILED(hr = m_provider.GetKeyType(key, &type)) || FAILED(hr = m_provider.GetKeyLength(key, &length))) {
    return hr;
  }
  uint32_t outLength = m_provider.GetOutputLength(mechanism, length);
  WQBstr out = WQBSTR_AllocBytes(nullptr, outLength);
  if (out == nullptr) {
    return E_OUTOFMEMORY;
  }
  const uint32_t ivLength = GetMechanismIvLength(mechanism);
  uint8_t iv[64] = {};
  uint32_t baseType = 0;
  uint32_t baseLength = 0;
  WQCC_KeyHandle wrapping = 0;
  // The IV must fit the 64-byte buffer, or nothing is derived. The temporary key takes its type
  // and length from the key being wrapped, not from the cipher.
  hr = ivLength <= sizeof iv ? WQALG_NormalizeKeyType(type, length, &baseType, &baseLength) : E_INTERNAL;
  if (SUCCEEDED(hr)) {
    hr = m_provider.DeriveKeyFromPassword(derivation, record->secretKey, Bytes(salt), Length(salt), iterations,
                                          baseType, baseLength, &wrapping, ivLength != 0 ? iv : nullptr, ivLength);
  }
  if (SUCCEEDED(hr)) {
    hr = m_provider.WrapKey(mechanism, wrapping, key, 0, ivLength != 0 ? iv : nullptr, ivLength, Bytes(out),
                            &outLength);
  }
  // Destroyed after success and failure alike, since the derived key can be made again from the
  // same inputs.
  if (wrapping != 0) {
    (void)m_provider.DestroyKey(wrapping);
  }
  // The IV comes from the same derivation as the key, so it is not left on the stack.
  WQCC_Wipe(iv, sizeof iv);
  if (FAILED(hr)) {
    WQBSTR_Free(out);
    return hr;
  }
  NoteKeyUse(record);
  *wrapped = out;
  return S_OK;
}

// Repeats the derivation of WrapKeyWithPassword and unwraps with the result. The new key is a core
// key owned by the caller, not a registry record.
HRESULT CWQCA::UnwrapKeyWithPassword(uint64_t passwordKey, uint32_t scheme, const WQBstr salt, uint32_t iterations,
                                     uint32_t cipherId, const WQBstr wrapped, uint32_t algorithmId,
                                     uint32_t keyLength, uint64_t* key) {
  WQLockGuard guard(Locker());
  WQRTC_CHECK(m_signOnly == 0);
  if (wrapped == nullptr || key == nullptr) {
    return E_INVALIDARG;
  }
  // Tested ahead of the algorithm arguments, so a refused handle is reported first.
  // FindUsableRecord repeats the test later.
  if (!PassesAcceptance(passwordKey)) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  uint32_t type = 0;
  uint32_t derivation = 0;
  uint32_t mechanism = 0;
  uint32_t baseType = 0;
  uint32_t baseLength = 0;
  HRESULT hr = S_OK;
  // The temporary key's type and length come from algorithmId and keyLength, so these must
  // describe the wrapped key as it was, or a different key is derived.
  if (FAILED(hr = WQALG_ToCryptoKeyType(algorithmId, &type)) ||
      FAILED(hr = WQALG_ToCryptoHashScheme(scheme, &derivation)) ||
      FAILED(hr = WQALG_ToCryptoCipherMechanism(cipherId, &mechanism)) ||
      FAILED(hr = WQALG_NormalizeKeyType(type, keyLength, &baseType, &baseLength))) {
    return hr;
  }
  WQCAKeyRecord* record = nullptr;
  hr = FindUsableRecord(passwordKey, 0, &record);
  if (hr == S_FALSE) {
    return Clamp(m_parent->UnwrapKeyWithPassword(passwordKey, scheme, salt, iterations, cipherId, wrapped,
                                                 algorithmId, keyLength, key));
  }
  if (FAILED(hr)) {
    return hr;
  }
  if (m_provider.DeriveKeyFromPassword == nullptr) {
    return E_NOT_INITIALIZED;
  }
  const uint32_t ivLength = GetMechanismIvLength(mechanism);
  uint8_t iv[64] = {};
  if (ivLength > sizeof iv) {
    return E_INTERNAL;
  }
  WQCC_KeyHandle unwrapping = 0;
  WQCC_KeyHandle made = 0;
  hr = m_provider.DeriveKeyFromPassword(derivation, record->secretKey, Bytes(salt), Length(salt), iterations,
                                        baseType, baseLength, &unwrapping, ivLength != 0 ? iv : nullptr, ivLength);
  if (SUCCEEDED(hr)) {
    hr = m_provider.UnwrapKey(mechanism, unwrapping, Bytes(wrapped), Length(wrapped), ivLength != 0 ? iv : nullptr,
                              ivLength, type, keyLength, &made);
  }
  if (unwrapping != 0) {
    (void)m_provider.DestroyKey(unwrapping);
  }
  WQCC_Wipe(iv, sizeof iv);
  if (FAILED(hr)) {
    return hr;
  }
  NoteKeyUse(record);
  *key = made;
  return S_OK;
}

// An RSA result is as long as the modulus, so the public key's length sizes the buffer: a 2048-bit
// key gives 256 bytes. The output is set only on success, and the caller frees it.
HRESULT CWQCA::RsaWrapUnder(uint64_t publicKey, uint64_t key, uint32_t mechanism, WQBstr* wrapped) {
  uint32_t n = 0;
  HRESULT hr = m_provider.GetKeyLength(publicKey, &n);
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr out = WQBSTR_AllocBytes(nullptr, n);
  if (out == nullptr) {
    return E_OUTOFMEMORY;
  }
  if (FAILED(hr = m_provider.RsaWrapKey(mechanism, publicKey, key, Bytes(out), n))) {
    WQBSTR_Free(out);
    return hr;
  }
  *wrapped = out;
  return S_OK;
}

HRESULT CWQCA::WrapKeyWithPublicKey(uint64_t key, uint64_t keyPair, uint32_t rsaScheme, WQBstr* wrapped) {
  WQLockGuard guard(Locker());
  WQRTC_CHECK(m_signOnly == 0);
  if (wrapped == nullptr) {
    return E_INVALIDARG;
  }
  // The scheme is checked before the handle is looked up.
  uint32_t mechanism = 0;
  HRESULT hr = WQALG_ToCryptoRsaEncScheme(rsaScheme, &mechanism, nullptr, nullptr, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  WQCAKeyRecord* record = nullptr;
  hr = FindUsableRecord(keyPair, 1, &record);
  if (hr == S_FALSE) {
    return Clamp(m_parent->WrapKeyWithPublicKey(key, keyPair, rsaScheme, wrapped));
  }
  if (FAILED(hr)) {
    return hr;
  }
  // A key pair record may lack its public half, and then it cannot be used for wrapping.
  if (record->publicKey == 0) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  if (m_provider.RsaWrapKey == nullptr) {
    return E_NOT_INITIALIZED;
  }
  if (FAILED(hr = RsaWrapUnder(record->publicKey, key, mechanism, wrapped))) {
    return hr;
  }
  NoteKeyUse(record);
  return S_OK;
}

// Works from a bare modulus and exponent, so no registry record is involved: there is no
// acceptance test, no parent and no use to note.
HRESULT CWQCA::WrapKeyWithRawPublicKey(uint64_t key, uint32_t rsaScheme, const WQBstr modulus, const WQBstr exponent,
                                       WQBstr* wrapped) {
  WQLockGuard guard(Locker());
  WQRTC_CHECK(m_signOnly == 0);
  if (wrapped == nullptr || Length(modulus) == 0 || Length(exponent) == 0) {
    return E_INVALIDARG;
  }
  uint32_t mechanism = 0;
  HRESULT hr = WQALG_ToCryptoRsaEncScheme(rsaScheme, &mechanism, nullptr, nullptr, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  if (m_provider.CreateRsaKey == nullptr) {
    return E_NOT_INITIALIZED;
  }
  WQCC_KeyHandle publicKey = 0;
  if (FAILED(hr = m_provider.CreateRsaKey(kRsaPublic, Bytes(modulus), Length(modulus), Bytes(exponent),
                                          Length(exponent), &publicKey))) {
    return hr;
  }
  // The result is kept in hr so that the temporary public key is destroyed on either outcome
  // before returning.
  hr = RsaWrapUnder(publicKey, key, mechanism, wrapped);
  (void)m_provider.DestroyKey(publicKey);
  return hr;
}

// The private key is used where it lives: kind 1 in the crypto core, kind 2 on a token, kind 3 in
// the key container. In each case the unwrapped key comes back as a core key that the caller owns.
HRESULT CWQCA::UnwrapKeyWithPrivateKey(uint64_t keyPair, uint32_t rsaScheme, const WQBstr wrapped,
                                       uint32_t algorithmId, uint32_t keyLength, uint64_t containerContext,
                                       uint64_t* key) {
  WQLockGuard guard(Locker());
  WQRTC_CHECK(m_signOnly == 0);
  if (wrapped == nullptr || key == nullptr) {
    return E_INVALIDARG;
  }
  if (!PassesAcceptance(keyPair)) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  uint32_t type = 0;
  uint32_t mechanism = 0;
  HRESULT hr = WQALG_ToCryptoKeyType(algorithmId, &type);
  if (SUCCEEDED(hr)) {
    // Asked with its PKCS #11 mechanism whatever the key's kind: a scheme
    // without one (PSS) is refused here for every key alike.
    uint64_t pkcs11Mechanism = 0;
    hr = WQALG_ToCryptoRsaEncScheme(rsaScheme, &mechanism, &pkcs11Mechanism, nullptr, nullptr);
  }
  if (FAILED(hr)) {
    return hr;
  }
  WQCAKeyRecord* record = nullptr;
  hr = FindUsableRecord(keyPair, 1, &record);
  if (hr == S_FALSE) {
    return Clamp(m_parent->UnwrapKeyWithPrivateKey(keyPair, rsaScheme, wrapped, algorithmId, keyLength,
                                                   containerContext, key));
  }
  if (FAILED(hr)) {
    return hr;
  }
  WQCC_KeyHandle made = 0;
  switch (record->kind) {
    case 1:
      hr = m_provider.RsaUnwrapKey != nullptr
               ? m_provider.RsaUnwrapKey(mechanism, record->privateKey, Bytes(wrapped), Length(wrapped), type,
                                         keyLength, &made)
               : E_NOT_INITIALIZED;
      break;
    case 2:
      hr = TokenUnwrap(record, rsaScheme, type, wrapped, keyLength, &made);
      break;
    case 3:
      (void)WQCA_ContainerNoteKeyUse();
      (void)WQCA_ContainerKeySetContext(record->containerKey, containerContext);
      // The container gets neither mechanism, key type nor length, so for kind 3 those arguments
      // are checked above but do not shape the unwrapping.
      hr = WQCA_ContainerKeyUnwrap(record->containerKey, wrapped, &made);
      if (SUCCEEDED(hr)) {
        (void)WQCA_ContainerKeySetContext(record->containerKey, 0);
      }
      break;
    // A record of any other kind has no private key operation here.
    default:
      hr = E_INTERNAL;
      break;
  }
  if (FAILED(hr)) {
    return hr;
  }
  NoteKeyUse(record);
  *key = made;
  return S_OK;
}

// Both keys are core handles that go straight to the provider, with no registry lookup and no
// parent. The caller receives and frees two strings, the wrapped key and the IV.
HRESULT CWQCA::WrapKey(uint64_t wrappingKey, uint64_t key, uint32_t cipherId, WQBstr* wrapped, WQBstr* iv) {
  WQLockGuard guard(Locker());
  if (wrapped == nullptr || iv == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t mechanism = 0;
  uint32_t length = 0;
  HRESULT hr = WQALG_ToCryptoCipherMechanism(cipherId, &mechanism);
  if (FAILED(hr)) {
    return hr;
  }
  if (m_provider.WrapKey == nullptr) {
    return E_NOT_INITIALIZED;
  }
  if (FAILED(hr = m_provider.GetKeyLength(key, &length))) {
    return hr;
  }
  uint32_t outLength = m_provider.GetOutputLength(mechanism, length);
  const uint32_t ivLength = GetMechanismIvLength(mechanism);
  WQBstr out = WQBSTR_AllocBytes(nullptr, outLength);
  // Allocated even for a length of 0, so a mechanism without an IV returns an empty string while
  // the provider is given null.
  WQBstr ivOut = WQBSTR_AllocBytes(nullptr, ivLength);
  if (out == nullptr || ivOut == nullptr) {
    hr = E_OUTOFMEMORY;
  } else {
    // The IV buffer has no contents yet and is returned afterwards, so this call passes 1, where
    // WrapKeyWithPassword passes 0 along with an IV it has already derived.
    hr = m_provider.WrapKey(mechanism, wrappingKey, key, 1, ivLength != 0 ? Bytes(ivOut) : nullptr, ivLength,
                            Bytes(out), &outLength);
  }
  if (FAILED(hr)) {
    WQBSTR_Free(out);
    WQBSTR_Free(ivOut);
    return hr;
  }
  *wrapped = out;
  *iv = ivOut;
  return S_OK;
}

// The unwrapped key always gets the type kMacKeyType; the caller chooses only its length, which
// must not be 0, and its id.
HRESULT CWQCA::UnwrapKey(uint64_t unwrappingKey, uint32_t cipherId, const WQBstr wrapped, const WQBstr iv,
                         uint32_t keyLength, const uint8_t* keyId, uint64_t* key) {
  WQLockGuard guard(Locker());
  if (keyLength == 0 || key == nullptr || wrapped == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t mechanism = 0;
  HRESULT hr = WQALG_ToCryptoCipherMechanism(cipherId, &mechanism);
  if (FAILED(hr)) {
    return hr;
  }
  if (m_provider.UnwrapKey == nullptr) {
    return E_NOT_INITIALIZED;
  }
  const uint8_t* ivBytes = Length(iv) != 0 ? Bytes(iv) : nullptr;
  uint32_t ivLength = Length(iv);
  // The upper 16 bits of the mechanism hold the mode: a value of the form 0x0003xxxx shifts down
  // to 3 and matches. An IV given for such a mechanism is ignored.
  if ((mechanism >> 16) == kKeyWrapMode) {
    ivBytes = nullptr;  // key wrap carries its own check value
    ivLength = 0;
  }
  WQCC_KeyHandle made = 0;
  hr = m_provider.UnwrapKey(mechanism, unwrappingKey, Bytes(wrapped), Length(wrapped), ivBytes, ivLength,
                            kMacKeyType, keyLength, &made);
  // A key that cannot be given its id is destroyed instead of being handed out without one.
  if (SUCCEEDED(hr) && FAILED(hr = m_provider.SetKeyId(made, keyId))) {
    (void)m_provider.DestroyKey(made);
  }
  if (FAILED(hr)) {
    return hr;
  }
  *key = made;
  return S_OK;
}
