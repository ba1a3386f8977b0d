// Encryption, digests, HMAC, signature and verification sessions and the
// key proof of the crypto access object, all through its provider table.
#include <cstdlib>
#include <cstring>

#include "ca/wqca_object.h"
#include "cryptoaccess/wqp11.h"
#include "cryptocore/algids.h"
#include "cryptocore/symmetric.h"
#include "cryptocore/wqcc.h"
#include "foundation/rtc.h"
#include "foundation/wqstring.h"

namespace {

// Positive results such as S_FALSE (1) become S_OK, while negative failure codes pass through
// unchanged, so callers that compare with S_OK see one success value.
HRESULT Clamp(HRESULT hr) { return hr > 0 ? S_OK : hr; }

// A view into the string's own memory, not a copy, so it must not outlive b.
const uint8_t* Bytes(const WQBstr b) { return reinterpret_cast<const uint8_t*>(b); }
uint32_t Length(const WQBstr b) { return WQBSTR_ByteLen(b); }

// A new counted buffer of length bytes (copied from source when given).
WQBstr NewBuffer(const uint8_t* source, uint32_t length) { return WQBSTR_AllocBytes(source, length); }

// Clears the buffer before giving it back to the heap. The length has to cover the whole
// allocation, because free() leaves old contents behind. Null is accepted, so cleanup paths can
// call it for buffers that were never allocated.
void WipeFree(uint8_t* p, uint32_t length) {
  if (p != nullptr) {
    WQCC_Wipe(p, length);
    free(p);
  }
}

constexpr uint32_t kRsaPublic = 0x41000007;
// ComputeKeyProof and VerifyKeyProof both refuse any scheme other than this one.
constexpr uint32_t kProofScheme = 160;
constexpr uint32_t kDataUnit = 512;

}  // namespace

// Mechanisms with bit 0x80000 set use an IV of one cipher block. For example, 0x280003 has that
// bit and gets the block size, 0x01000003 lacks it but has 0x100 in its upper half and gets 8, and
// 0x400003 matches neither and gets 0.
uint32_t CWQCA::GetMechanismIvLength(uint32_t mechanism) {
  if ((mechanism & 0x80000u) != 0) {
    return WQCC_GetBlockSize(mechanism);
  }
  return (mechanism >> 16) == 0x100 ? 8 : 0;
}

// Fills a counted buffer with length raw bytes. *out is nulled before the provider is looked at,
// so later failures leave it null, and on success the caller owns the buffer.
HRESULT CWQCA::GenerateRandom(uint32_t length, WQBstr* out) {
  WQLockGuard guard(Locker());
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  if (m_provider.GenerateRandom == nullptr) {
    return E_WQCC_NO_GENERATOR;
  }
  WQBstr buffer = NewBuffer(nullptr, length);
  if (buffer == nullptr) {
    return E_OUTOFMEMORY;
  }
  const HRESULT hr = m_provider.GenerateRandom(reinterpret_cast<uint8_t*>(buffer), length);
  if (FAILED(hr)) {
    WQBSTR_Free(buffer);
    return hr;
  }
  *out = buffer;
  return S_OK;
}

// Needs an object that is not in sign-only mode. Empty text is rejected rather than hashed, and
// digest must have room for 16 bytes.
HRESULT CWQCA::DigestText(const WQBstr text, uint8_t digest[16]) {
  WQLockGuard guard(Locker());
  WQRTC_CHECK(m_signOnly == 0);
  if (text == nullptr || text[0] == L'\0' || digest == nullptr) {
    return E_INVALIDARG;
  }
  WQACC_Md5OfText(text, digest);
  return S_OK;
}

HRESULT CWQCA::ComputeKeyId(const WQBstr modulus, const WQBstr exponent, uint8_t keyId[16]) {
  WQLockGuard guard(Locker());
  if (Length(modulus) == 0 || Length(exponent) == 0 || keyId == nullptr) {
    return E_INVALIDARG;
  }
  WQACC_Md5OfTwoBlobs(modulus, exponent, keyId);
  return S_OK;
}

// The caller passes either an IV in *iv or a null *iv to have one generated. A generated IV is
// handed over only when the whole call succeeds, and the caller then owns both it and *out.
HRESULT CWQCA::Encrypt(uint64_t key, uint32_t algorithmId, const WQBstr data, WQBstr* iv, WQBstr* out) {
  WQRTC_CHECK(m_signOnly == 0);
  if (data == nullptr || iv == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t mechanism = 0;
  HRESULT hr = WQALG_ToCryptoKeyMechanism(algorithmId, &mechanism);
  if (FAILED(hr)) {
    return hr;
  }
  if (m_provider.Encrypt == nullptr) {
    return E_NOT_INITIALIZED;
  }
  uint32_t outLength = m_provider.GetOutputLength(mechanism, Length(data));
  // malloc(0) may return null, so one byte is requested instead and null can only mean that memory
  // ran out.
  auto* scratch = static_cast<uint8_t*>(malloc(outLength != 0 ? outLength : 1));
  if (scratch == nullptr) {
    return E_OUTOFMEMORY;
  }
  WQBstr generated = nullptr;
  uint8_t* ivBytes = reinterpret_cast<uint8_t*>(*iv);
  uint32_t ivLength = Length(*iv);
  uint32_t generate = 0;
  // The new buffer stays in generated rather than in *iv until the ciphertext exists, so a failure
  // leaves *iv null. generate = 1 asks the provider to fill it.
  if (*iv == nullptr) {
    ivLength = GetMechanismIvLength(mechanism);
    generated = NewBuffer(nullptr, ivLength);
    if (generated == nullptr) {
      free(scratch);
      return E_OUTOFMEMORY;
    }
    ivBytes = reinterpret_cast<uint8_t*>(generated);
    generate = 1;
  }
  // A mechanism without an IV gets a null pointer with length 0. outLength goes in as the capacity
  // of scratch and comes back as the number of bytes written.
  hr = m_provider.Encrypt(mechanism, key, generate, ivLength != 0 ? ivBytes : nullptr, ivLength, Bytes(data),
                          Length(data), scratch, &outLength);
  if (SUCCEEDED(hr)) {
    *out = NewBuffer(scratch, outLength);
    if (*out == nullptr) {
      hr = E_OUTOFMEMORY;
    } else if (generated != nullptr) {
      *iv = generated;
      generated = nullptr;
    }
  }
  // This frees the IV only on failure, since a successful handover has already set generated to
  // null.
  WQBSTR_Free(generated);
  // The size is computed again because the provider may have lowered outLength, and the wipe has
  // to cover everything that was allocated.
  WipeFree(scratch, m_provider.GetOutputLength(mechanism, Length(data)));
  return Clamp(hr);
}

// Unlike Encrypt, this needs a non-null iv in every case. For a mechanism without an IV an empty
// string will do, as its zero length turns into a null pointer for the provider.
HRESULT CWQCA::Decrypt(uint64_t key, uint32_t algorithmId, const WQBstr data, const WQBstr iv, WQBstr* out) {
  WQRTC_CHECK(m_signOnly == 0);
  if (data == nullptr || iv == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t mechanism = 0;
  HRESULT hr = WQALG_ToCryptoKeyMechanism(algorithmId, &mechanism);
  if (FAILED(hr)) {
    return hr;
  }
  if (m_provider.Decrypt == nullptr) {
    return E_NOT_INITIALIZED;
  }
  // Kept apart from outLength, which the provider overwrites, so that the final wipe still covers
  // the whole scratch buffer holding plaintext.
  const uint32_t capacity = m_provider.GetOutputLength(mechanism, Length(data));
  auto* scratch = static_cast<uint8_t*>(malloc(capacity != 0 ? capacity : 1));
  if (scratch == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint32_t outLength = capacity;
  hr = m_provider.Decrypt(mechanism, key, Length(iv) != 0 ? Bytes(iv) : nullptr, Length(iv), Bytes(data),
                          Length(data), scratch, &outLength);
  if (SUCCEEDED(hr)) {
    *out = NewBuffer(scratch, outLength);
    if (*out == nullptr) {
      hr = E_OUTOFMEMORY;
    }
  }
  WipeFree(scratch, capacity);
  return Clamp(hr);
}

HRESULT CWQCA::ComputeHmac(uint64_t key, uint32_t macId, const WQBstr data, WQBstr* out) {
  WQLockGuard guard(Locker());
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t mechanism = 0;
  HRESULT hr = WQALG_ToCryptoMacId(macId, &mechanism);
  if (FAILED(hr)) {
    return hr;
  }
  // The low 16 bits of the MAC mechanism name the underlying hash. Its digest size fixes the
  // output length, which matters because HmacCompute is given no buffer size.
  const WQCC_HashDesc* hash = WQCC_GetHashDescriptor(mechanism & 0xFFFF);
  if (hash == nullptr) {
    return E_FAIL;
  }
  if (m_provider.HmacCompute == nullptr) {
    return E_NOT_INITIALIZED;
  }
  WQBstr buffer = NewBuffer(nullptr, hash->digestSize());
  if (buffer == nullptr) {
    return E_OUTOFMEMORY;
  }
  hr = m_provider.HmacCompute(key, mechanism, Bytes(data), Length(data), reinterpret_cast<uint8_t*>(buffer));
  if (FAILED(hr)) {
    WQBSTR_Free(buffer);
    return hr;
  }
  *out = buffer;
  return S_OK;
}

// --- signature and verification sessions ----------------------------------------------

void CWQCA::DestroySession(WQCASessionRecord* session) {
  // The two number fields change meaning with kind. For signing (1), first is the key handle and
  // second the core session; for verification (2), first is the core session and second the public
  // key made for it. Hence the kind test, without which a core session id would be passed to
  // DestroyKey. The core session is not ended here, so callers must finish or abort it first.
  if (session == nullptr) {
    return;
  }
  if (session->kind == 2 && session->second != 0 && m_provider.DestroyKey != nullptr) {
    (void)m_provider.DestroyKey(session->second);
  }
  delete session;
}

// Starts signing with a stored key, and only on a sign-only object. The caller gets a number
// rather than a pointer, so a stale number simply fails the lookup in SignUpdate, SignFinal or
// CloseSession.
HRESULT CWQCA::SignInit(uint32_t scheme, uint32_t hashId, uint64_t handle, int64_t* session) {
  WQLockGuard guard(Locker());
  if (session == nullptr) {
    return E_INVALIDARG;
  }
  if (m_signOnly == 0) {
    return E_UNEXPECTED;
  }
  auto* made = new (std::nothrow) WQCASessionRecord{1, static_cast<int64_t>(handle), 0, nullptr};
  if (made == nullptr) {
    return E_OUTOFMEMORY;
  }
  WQCAKeyRecord* record = FindRecord(handle);
  HRESULT hr = S_OK;
  if (record == nullptr || record->releasing != 0) {
    hr = E_WQ_INVALID_KEY_HANDLE;
  } else if (record->form != 1) {
    // The record's kind decides who signs: 1 uses the provider with a private key, 2 the token, 3
    // the key container. SignUpdate, SignFinal and CloseSession branch on the same values, so a
    // new kind has to be added in all four.
    hr = E_WQ_KEY_CANNOT_SIGN;
  } else if (record->kind == 1) {
    uint32_t mechanism = 0;
    uint32_t hash = 0;
    hr = WQALG_ToCryptoRsaEncScheme(scheme, &mechanism, nullptr, nullptr, nullptr);
    if (SUCCEEDED(hr)) {
      hr = WQALG_ToCryptoHashId(hashId, &hash);
    }
    if (SUCCEEDED(hr)) {
      WQCC_SessionId core = 0;
      hr = m_provider.SignInit(mechanism, hash, record->privateKey, &core);
      made->second = core;
    }
  } else if (record->kind == 2) {
    hr = TokenSignInit(record, scheme, hashId);
  } else if (record->kind == 3) {
    hr = WQCA_ContainerKeySignInit(record->containerKey, scheme, &made->containerSession);
  } else {
    WQRTC_CHECK(false);
    hr = E_UNEXPECTED;
  }
  if (FAILED(hr)) {
    DestroySession(made);
    return hr;
  }
  const int64_t number = static_cast<int64_t>(++m_sessionCounter);
  // emplace can throw when memory runs out. The map does not hold made at that point, so it has to
  // be released here, and the exception is turned into an HRESULT.
  try {
    m_sessions.emplace(number, made);
  } catch (...) {
    (void)m_provider.AbortSession(made->second);
    DestroySession(made);
    return E_OUTOFMEMORY;
  }
  (void)WQCA_KeyTimerAddKey(m_keyTimer, handle);
  *session = number;
  return S_OK;
}

HRESULT CWQCA::SignUpdate(int64_t session, const WQBstr data) {
  WQLockGuard guard(Locker());
  if (data == nullptr) {
    return E_INVALIDARG;
  }
  if (m_signOnly == 0) {
    return E_UNEXPECTED;
  }
  auto found = m_sessions.find(session);
  if (found == m_sessions.end()) {
    return E_WQ_INVALID_WQCA_OP_HANDLE;
  }
  WQCASessionRecord* s = found->second;
  if (s->kind != 1) {
    return E_UNEXPECTED;
  }
  // The session stores the key's handle, not a pointer to its record, so the key is looked up on
  // each call and one released since SignInit is noticed here.
  WQCAKeyRecord* record = FindRecord(static_cast<uint64_t>(s->first));
  if (record == nullptr || record->releasing != 0) {
    return E_WQ_INVALID_KEY_HANDLE;
  }
  HRESULT hr;
  if (record->kind == 1) {
    hr = m_provider.SignUpdate(s->second, Bytes(data), Length(data));
  } else if (record->kind == 2) {
    // Token signing state belongs to the key record, through tokenSession, and not to this session
    // record.
    hr = m_tokenCollection != nullptr
             ? m_tokenCollection->SignUpdate(record->tokenSession, const_cast<CK_BYTE*>(Bytes(data)), Length(data))
             : E_NOTFOUND;
  } else if (record->kind == 3) {
    hr = WQCA_ContainerKeySignUpdate(record->containerKey);
  } else {
    WQRTC_CHECK(false);
    hr = E_UNEXPECTED;
  }
  // Each successful use adds the key to the timer again. The result is ignored so that a timer
  // problem does not fail the signing.
  if (SUCCEEDED(hr)) {
    (void)WQCA_KeyTimerAddKey(m_keyTimer, record->handle);
  }
  return Clamp(hr);
}

HRESULT CWQCA::SignFinal(int64_t session, WQBstr* signature) {
  WQLockGuard guard(Locker());
  if (signature == nullptr) {
    return E_INVALIDARG;
  }
  if (m_signOnly == 0) {
    return E_UNEXPECTED;
  }
  auto found = m_sessions.find(session);
  if (found == m_sessions.end()) {
    return E_WQ_INVALID_WQCA_OP_HANDLE;
  }
  WQCASessionRecord* s = found->second;
  if (s->kind != 1) {
    return E_UNEXPECTED;
  }
  // The map holds plain pointers, so s stays valid after the erase and must be destroyed below.
  // The number is dead from here on, so after a failure the caller has to begin again with
  // SignInit.
  m_sessions.erase(found);
  // From here the session ends, whatever the outcome.
  WQCAKeyRecord* record = FindRecord(static_cast<uint64_t>(s->first));
  HRESULT hr;
  if (record == nullptr || record->releasing != 0) {
    (void)m_provider.AbortSession(s->second);
    hr = E_WQ_INVALID_KEY_HANDLE;
  } else if (record->kind == 1) {
    // An RSA signature is as long as the key, so a 256-byte modulus gives a 256-byte buffer.
    uint32_t size = 0;
    hr = m_provider.GetKeyLength(record->privateKey, &size);
    WQBstr buffer = nullptr;
    if (SUCCEEDED(hr)) {
      buffer = NewBuffer(nullptr, size);
      hr = buffer != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    // If the length query or the allocation failed, SignFinal never runs, so the core session must
    // be aborted instead.
    if (SUCCEEDED(hr)) {
      hr = m_provider.SignFinal(s->second, reinterpret_cast<uint8_t*>(buffer), size, nullptr, 0);
    } else {
      (void)m_provider.AbortSession(s->second);
    }
    if (SUCCEEDED(hr)) {
      *signature = buffer;
      buffer = nullptr;
    }
    // After success buffer is null because the caller owns the signature; after a failure this
    // releases it.
    WQBSTR_Free(buffer);
  } else if (record->kind == 2) {
    hr = TokenSignFinal(record, signature);
  } else if (record->kind == 3) {
    hr = WQCA_ContainerKeySignFinal(record->containerKey, s->containerSession, signature);
  } else {
    WQRTC_CHECK(false);
    hr = E_UNEXPECTED;
  }
  if (SUCCEEDED(hr)) {
    (void)WQCA_KeyTimerAddKey(m_keyTimer, static_cast<uint64_t>(s->first));
  }
  DestroySession(s);
  return Clamp(hr);
}

// Unlike the signing calls, verification does not look at m_signOnly. The key comes from the
// caller as modulus and exponent, and the signature is supplied now rather than in VerifyFinal.
// The hash test is a range check, so it depends on the ids from SHA1 to SHA512 being in order.
HRESULT CWQCA::VerifyInit(uint32_t scheme, uint32_t hashId, const WQBstr modulus, const WQBstr exponent,
                          const WQBstr signature, int64_t* session) {
  WQLockGuard guard(Locker());
  if (modulus == nullptr || exponent == nullptr || signature == nullptr || session == nullptr ||
      (scheme != WQALG_RSA_PKCS1 && scheme != WQALG_RSA_PSS) || hashId < WQALG_HASH_SHA1 ||
      hashId > WQALG_HASH_SHA512) {
    return E_INVALIDARG;
  }
  if (m_provider.VerifyInit == nullptr) {
    return E_NOT_INITIALIZED;
  }
  uint32_t mechanism = 0;
  uint32_t hash = 0;
  HRESULT hr = WQALG_ToCryptoRsaEncScheme(scheme, &mechanism, nullptr, nullptr, nullptr);
  if (SUCCEEDED(hr)) {
    hr = WQALG_ToCryptoHashId(hashId, &hash);
  }
  if (FAILED(hr)) {
    return hr;
  }
  auto* made = new (std::nothrow) WQCASessionRecord{2, 0, 0, nullptr};
  if (made == nullptr) {
    return E_OUTOFMEMORY;
  }
  WQCC_KeyHandle publicKey = 0;
  hr = m_provider.CreateRsaKey(kRsaPublic, Bytes(modulus), Length(modulus), Bytes(exponent), Length(exponent),
                               &publicKey);
  // Stored before hr is tested, so that DestroySession also releases the public key when
  // VerifyInit fails. It starts at 0, which DestroySession takes to mean no key.
  made->second = publicKey;
  if (SUCCEEDED(hr)) {
    WQCC_SessionId core = 0;
    hr = m_provider.VerifyInit(mechanism, hash, publicKey, Bytes(signature), Length(signature), &core);
    made->first = static_cast<int64_t>(core);
  }
  if (FAILED(hr)) {
    DestroySession(made);
    return hr;
  }
  const int64_t number = static_cast<int64_t>(++m_sessionCounter);
  try {
    m_sessions.emplace(number, made);
  } catch (...) {
    (void)m_provider.AbortSession(static_cast<WQCC_SessionId>(made->first));
    DestroySession(made);
    return E_OUTOFMEMORY;
  }
  *session = number;
  return S_OK;
}

HRESULT CWQCA::VerifyUpdate(int64_t session, const WQBstr data) {
  WQLockGuard guard(Locker());
  if (data == nullptr) {
    return E_INVALIDARG;
  }
  auto found = m_sessions.find(session);
  if (found == m_sessions.end()) {
    return E_WQ_INVALID_WQCA_OP_HANDLE;
  }
  if (found->second->kind != 2) {
    return E_UNEXPECTED;
  }
  return Clamp(m_provider.VerifyUpdate(static_cast<WQCC_SessionId>(found->second->first), Bytes(data), Length(data)));
}

HRESULT CWQCA::VerifyFinal(int64_t session) {
  WQLockGuard guard(Locker());
  auto found = m_sessions.find(session);
  if (found == m_sessions.end()) {
    return E_WQ_INVALID_WQCA_OP_HANDLE;
  }
  WQCASessionRecord* s = found->second;
  if (s->kind != 2) {
    return E_UNEXPECTED;
  }
  m_sessions.erase(found);
  // The signature was given to VerifyInit, so none is passed here. The core session finishes
  // before DestroySession releases the public key it was set up with, and the session is gone
  // whether or not the signature matched.
  const HRESULT hr = m_provider.VerifyFinal(static_cast<WQCC_SessionId>(s->first), nullptr, 0);
  DestroySession(s);
  return Clamp(hr);
}

// Drops a session without producing a result. Where an error is returned, the session stays in the
// map and its number remains valid.
HRESULT CWQCA::CloseSession(int64_t session) {
  WQLockGuard guard(Locker());
  auto found = m_sessions.find(session);
  if (found == m_sessions.end()) {
    return E_WQ_INVALID_WQCA_OP_HANDLE;
  }
  WQCASessionRecord* s = found->second;
  if (s->kind == 1) {
    WQCAKeyRecord* record = FindRecord(static_cast<uint64_t>(s->first));
    if (record == nullptr || record->releasing != 0) {
      // A missing key is normally an error, but during shutdown the session must still go away, so
      // it is closed without its key.
      if (Uninitializing()) {
        // The keys went first; the core session still has to be closed.
        (void)m_provider.AbortSession(s->second);
        m_sessions.erase(found);
        DestroySession(s);
        return S_OK;
      }
      return E_WQ_INVALID_KEY_HANDLE;
    }
    if (record->kind == 1) {
      (void)m_provider.AbortSession(s->second);
    } else if (record->kind == 3) {
      // The container is asked before anything is removed, so the caller can try again after a
      // failure.
      const HRESULT hr = WQCA_ContainerKeyCloseSession(record->containerKey);
      if (FAILED(hr)) {
        return hr;
      }
    }
  } else if (s->kind == 2) {
    (void)m_provider.AbortSession(static_cast<WQCC_SessionId>(s->first));
  } else {
    WQRTC_CHECK(false);
  }
  m_sessions.erase(found);
  DestroySession(s);
  return S_OK;
}

// --- key proof ----------------------------------------------------------------------------

HRESULT CWQCA::KeyProof(uint64_t key, const WQBstr modulus, const WQBstr exponent, const uint8_t* challenge,
                        uint32_t length, uint8_t** proof) {
  *proof = nullptr;
  // With K as the symmetric key and n as the modulus length, the proof is E_K(RSA(E_K(first n - 11
  // challenge bytes))). For n = 256, 245 bytes are encrypted into a, RSA turns them into 256 bytes
  // in b, and a second pass gives 256 bytes in p. VerifyKeyProof repeats the calculation and
  // compares bytes, so each step has to give the same output for the same input.
  uint32_t type = 0;
  HRESULT hr = m_provider.GetKeyType(key, &type);
  if (FAILED(hr)) {
    return hr;
  }
  const uint32_t cipher = type & 0xFFFF;
  const bool cipherKnown = cipher == 3 || cipher == 4 || cipher == 8 || cipher == 16 || cipher == 17 || cipher == 18;
  // The top byte of the key type picks the path and the low 16 bits the cipher. Type 0x20000003 is
  // single and uses mechanism 0x280003; type 0x28000010 is dbl and uses 0x400010. Cipher 4 is
  // accepted for single only.
  const bool single = (type & 0xFF000000u) == 0x20000000u && cipherKnown;
  const bool dbl = (type & 0xFF000000u) == 0x28000000u && cipher != 4 && cipherKnown;
  if (!single && !dbl) {
    return E_WQ_CRYPTO_KEYTYPE_INVALID;
  }
  // E_K keeps the length of its input.
  auto encrypt = [&](const uint8_t* in, uint32_t n, uint8_t* out) -> HRESULT {
    if (single) {
      const uint32_t mechanism = 0x28u << 16 | cipher;
      // The IV is the same on each call, which keeps the result repeatable for the verifying side.
      uint8_t iv[16] = {};
      uint32_t outLength = n;
      HRESULT r = m_provider.Encrypt(mechanism, key, 0, iv, m_provider.GetBlockSize(mechanism), in, n, out, &outLength);
      // The buffers and the later steps assume equal lengths, so a provider that returns any other
      // size counts as a failure.
      if (SUCCEEDED(r) && outLength != n) {
        r = E_FAIL;
      }
      return r;
    }
    return m_provider.EncryptDataUnits(0x40u << 16 | cipher, key, 0, kDataUnit, nullptr, 0, in, n, out, n);
  };
  const uint32_t n = length;
  // Lengths are unsigned: n = 11 would leave nothing to encrypt, and n = 10 would make n - 11 wrap
  // to 4294967295.
  if (n <= 11) {
    return E_INVALIDARG;
  }
  auto* a = static_cast<uint8_t*>(malloc(n));
  auto* b = static_cast<uint8_t*>(malloc(n));
  auto* p = static_cast<uint8_t*>(malloc(n));
  WQCC_KeyHandle publicKey = 0;
  // If one allocation fails, hr skips the remaining steps and the shared cleanup below frees
  // whichever buffers exist.
  if (a == nullptr || b == nullptr || p == nullptr) {
    hr = E_OUTOFMEMORY;
  } else {
    hr = encrypt(challenge, n - 11, a);
  }
  if (SUCCEEDED(hr)) {
    hr = m_provider.CreateRsaKey(kRsaPublic, Bytes(modulus), Length(modulus), Bytes(exponent), Length(exponent),
                                 &publicKey);
  }
  uint32_t keyLength = 0;
  if (SUCCEEDED(hr)) {
    hr = m_provider.GetKeyLength(publicKey, &keyLength);
  }
  // RsaEncrypt is told to write n bytes into b, so the key's real length must equal the length the
  // caller derived from the modulus string.
  if (SUCCEEDED(hr) && keyLength != n) {
    hr = E_INVALIDARG;
  }
  if (SUCCEEDED(hr)) {
    hr = m_provider.RsaEncrypt(0x10007, publicKey, 1, a, n - 11, b, n);
  }
  if (SUCCEEDED(hr)) {
    hr = encrypt(b, n, p);
  }
  // The public key serves this one call, so it is destroyed on success and failure alike.
  if (publicKey != 0) {
    (void)m_provider.DestroyKey(publicKey);
  }
  WipeFree(a, n);
  WipeFree(b, n);
  // On success p passes to the caller, who must release it with WipeFree and length n.
  if (FAILED(hr)) {
    WipeFree(p, n);
    return hr;
  }
  *proof = p;
  return S_OK;
}

HRESULT CWQCA::ComputeKeyProof(uint64_t key, const WQBstr modulus, const WQBstr exponent, uint32_t scheme,
                               WQBstr* challenge, WQBstr* proof) {
  WQLockGuard guard(Locker());
  WQRTC_CHECK(m_signOnly == 0);
  if (challenge == nullptr || proof == nullptr || Length(modulus) == 0 || Length(exponent) == 0) {
    return E_INVALIDARG;
  }
  if (scheme != kProofScheme) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  if (m_provider.GetKeyType == nullptr) {
    return E_NOT_INITIALIZED;
  }
  // Makes a bad key handle fail before any random bytes are drawn. KeyProof reads the type again
  // for its own use.
  uint32_t type = 0;
  HRESULT hr = m_provider.GetKeyType(key, &type);
  if (FAILED(hr)) {
    return hr;
  }
  const uint32_t n = Length(modulus);
  WQBstr seed = nullptr;
  // GenerateRandom takes Locker() again while this method holds it, so the lock has to allow
  // re-entry by the same thread.
  hr = GenerateRandom(16, &seed);
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr c = NewBuffer(nullptr, n);
  if (c == nullptr) {
    WQBSTR_Free(seed);
    return E_OUTOFMEMORY;
  }
  auto* cb = reinterpret_cast<uint8_t*>(c);
  // The challenge must be as long as the modulus, so the 16 random bytes are repeated to fill it:
  // with n = 256 they appear 16 times, and byte 16 equals byte 0.
  for (uint32_t i = 0; i < n; ++i) {
    cb[i] = Bytes(seed)[i % 16];
  }
  WQBSTR_Free(seed);
  uint8_t* p = nullptr;
  hr = KeyProof(key, modulus, exponent, cb, n, &p);
  if (FAILED(hr)) {
    WQBSTR_Free(c);
    return hr;
  }
  WQBstr pb = NewBuffer(p, n);
  // p is released before pb is tested, so both outcomes free it. The two outputs are set only once
  // both buffers exist.
  WipeFree(p, n);
  if (pb == nullptr) {
    WQBSTR_Free(c);
    return E_OUTOFMEMORY;
  }
  *challenge = c;
  *proof = pb;
  return S_OK;
}

HRESULT CWQCA::VerifyKeyProof(uint64_t key, const WQBstr modulus, const WQBstr exponent, uint32_t scheme,
                              const WQBstr challenge, const WQBstr proof) {
  WQLockGuard guard(Locker());
  WQRTC_CHECK(m_signOnly == 0);
  if (Length(challenge) == 0 || Length(proof) == 0 || Length(modulus) == 0 || Length(exponent) == 0) {
    return E_INVALIDARG;
  }
  if (scheme != kProofScheme) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  const uint32_t n = Length(modulus);
  // KeyProof reads the challenge and the loop below reads the proof by n, so both must have
  // exactly the modulus length.
  if (Length(challenge) != n || Length(proof) != n) {
    return E_INVALIDARG;
  }
  if (m_provider.GetKeyType == nullptr) {
    return E_NOT_INITIALIZED;
  }
  uint8_t* expected = nullptr;
  HRESULT hr = KeyProof(key, modulus, exponent, Bytes(challenge), n, &expected);
  if (FAILED(hr)) {
    return hr;
  }
  // Differences are collected with OR over all n bytes instead of stopping at the first mismatch,
  // so the loop's length does not depend on where the proofs differ. For example, 0x5A against
  // 0x5B gives 0x01, and no later byte can clear that bit.
  uint8_t difference = 0;
  for (uint32_t i = 0; i < n; ++i) {
    difference |= static_cast<uint8_t>(expected[i] ^ Bytes(proof)[i]);
  }
  WipeFree(expected, n);
  return difference == 0 ? S_OK : E_WQ_CHECK_VECTOR_FAILED;
}
