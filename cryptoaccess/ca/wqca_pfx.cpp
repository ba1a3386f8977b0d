/*
 * Acts as the callback object that a PKCS #12 reader drives while it decodes a key file. The entry
 * points store the password key and the collect flag, then start the reader, which calls back to
 * have the MAC checked and contents and key bags decrypted. Every derivation in those callbacks is
 * charged to one shared round budget before the provider does the work. Collected keys gather in a
 * list during the decode and are paired with the file's certificates afterwards, while the reader
 * is still open.
 */
#include "ca/wqca_pfx.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cryptoaccess/wqcacertchecks.h"
#include "cryptocore/algids.h"
#include "cryptocore/kdf.h"
#include "cryptocore/wqcc.h"
#include "foundation/rtc.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqstring.h"
#include "foundation/wqtrace.h"
#include "pki/certapi.h"
#include "pki/pkiblob.h"

namespace {

constexpr uint32_t kRsaPublic = 0x41000007;
constexpr uint32_t kRsaPrivate = 0x42000007;
constexpr uint32_t kPbeIvLength = 8;

// With tracing off nothing is formatted, but the caller has still evaluated the arguments, so they
// must be valid either way.
void Trace(const wchar_t* format, ...) {
  if (!WQTRACE_IsDiagnosticTraceOpen()) {
    return;
  }
  va_list args;
  va_start(args, format);
  WQTRACE_VPrintfLine(WQTRACE_GetDiagnosticTrace(), WQTRACE_LEVEL_PLAIN, format, args);
  va_end(args);
}

// A view, not a copy: the pointer lives no longer than the string, and its length must be taken in
// bytes.
const uint8_t* Bytes(const WQBstr b) { return reinterpret_cast<const uint8_t*>(b); }

void WipeFree(uint8_t* buffer, uint32_t length) {
  if (buffer != nullptr) {
    WQCC_WipeAndVerify(buffer, length);
    free(buffer);
  }
}

void WipeFreeBstr(WQBstr b) {
  if (b != nullptr) {
    WQCC_WipeAndVerify(b, WQBSTR_ByteLen(b));
    WQBSTR_Free(b);
  }
}

constexpr uint32_t kKdfDigestLength = 20;

}  // namespace

// Also used on half-built keys, so fields may still be null or 0 here. Code that takes over a core
// key handle must set the field to 0, or the handle is destroyed with the record.
void WQPfx_DestroyKey(WQPfxKey* key) {
  if (key == nullptr) {
    return;
  }
  WQBSTR_Free(key->modulus);
  WQBSTR_Free(key->publicExponent);
  WipeFreeBstr(key->privateExponent);
  if (key->provider != nullptr && key->provider->DestroyKey != nullptr) {
    if (key->privateKey != 0) {
      (void)key->provider->DestroyKey(key->privateKey);
    }
    if (key->publicKey != 0) {
      (void)key->provider->DestroyKey(key->publicKey);
    }
  }
  WQBSTR_Free(key->certificate);
  WQBSTR_Free(key->subjectName);
  delete key;
}

HRESULT CWQCA_Pfx::Create(const WQCryptoProviderTable* provider, uint32_t signOnly, CWQCA_Pfx** out) {
  if (out == nullptr || provider == nullptr) {
    return E_INVALIDARG;
  }
  auto* pfx = new (std::nothrow) CWQCA_Pfx();
  if (pfx == nullptr) {
    return E_OUTOFMEMORY;
  }
  pfx->m_provider = provider;
  pfx->m_signOnly = signOnly;
  pfx->AddRef();
  *out = pfx;
  return S_OK;
}

// The key records die here, so pointers handed out by GetKeys must not be used after the last
// reference is gone.
CWQCA_Pfx::~CWQCA_Pfx() {
  EndDecode();
  for (uint64_t i = 0; i < m_keyCount; ++i) {
    WQPfx_DestroyKey(m_keys[i]);
  }
  free(m_keys);
  for (uint32_t i = 0; i < m_certificateCount; ++i) {
    WQBSTR_Free(m_certificates[i]);
  }
  free(m_certificates);
}

// May be called repeatedly, since both fields are reset to null. The reader is released before the
// content attached to it is freed.
void CWQCA_Pfx::EndDecode() {
  if (m_reader != nullptr) {
    m_reader->Release();
    m_reader = nullptr;
  }
  WQBSTR_Free(m_content);
  m_content = nullptr;
}

HRESULT CWQCA_Pfx::SetPassword(const wchar_t*) { return E_NOTIMPL; }

// Iteration counts come from the file: 0, a count above the shared cap and a
// file whose derivations together would run too long are refused before any
// work, with the count as the failure's subject.
HRESULT CWQCA_Pfx::ChargeIterations(int64_t iterations, uint32_t blocks) {
  // The wide signed parameter keeps a negative 32-bit count negative, so it fails the lower bound
  // instead of turning into a huge number.
  if (iterations < 1 || iterations > WQPFX_MAX_ITERATIONS) {
    Trace(L"[PFX] Iteration count %lld refused (at most %u)", static_cast<long long>(iterations),
          WQPFX_MAX_ITERATIONS);
    WQERR_SetFailureSubjectRes(E_WQASN_INVALID_ALGORITHM_PARAMS, 0x6031F, static_cast<long long>(iterations),
                               WQPFX_MAX_ITERATIONS);
    return E_WQASN_INVALID_ALGORITHM_PARAMS;
  }
  const uint64_t rounds = static_cast<uint64_t>(iterations) * blocks;
  // Compares with what is left instead of adding first. The subtraction cannot wrap, because
  // m_roundsSpent only grows below, after this test. With a cap of 6N, a MAC (N), a two-block key
  // with IV (3N) and a one-block key with IV (2N) just fit; one round more is refused.
  if (rounds > WQPFX_MAX_FILE_ROUNDS - m_roundsSpent) {
    Trace(L"[PFX] Iteration count %lld refused: the file's derivations exceed %llu rounds",
          static_cast<long long>(iterations), static_cast<unsigned long long>(WQPFX_MAX_FILE_ROUNDS));
    WQERR_SetFailureSubjectRes(E_WQASN_INVALID_ALGORITHM_PARAMS, 0x60320, static_cast<long long>(iterations),
                               static_cast<unsigned long long>(WQPFX_MAX_FILE_ROUNDS));
    return E_WQASN_INVALID_ALGORITHM_PARAMS;
  }
  // Charged before the derivation runs and not given back if that fails.
  m_roundsSpent += rounds;
  return S_OK;
}

HRESULT CWQCA_Pfx::OnComplete(HRESULT result) { return result; }

// Recomputes the MAC over data with the password key and compares it with the stored one. A
// mismatch is reported as a wrong password, while a provider failure keeps its own code.
HRESULT CWQCA_Pfx::VerifyMac(uint32_t mechanism, WQBstr salt, int32_t iterations, WQBstr expected,
                             const uint8_t* data, int32_t length) {
  if (expected == nullptr || data == nullptr || length <= 0) {
    return E_INVALIDARG;
  }
  if (m_provider->PasswordMac == nullptr) {
    return E_NOT_INITIALIZED;
  }
  HRESULT charged = ChargeIterations(iterations, 1);
  if (FAILED(charged)) {
    return charged;
  }
  const uint32_t macLength = WQBSTR_ByteLen(expected);
  auto* mac = static_cast<uint8_t*>(malloc(macLength != 0 ? macLength : 1));
  if (mac == nullptr) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = m_provider->PasswordMac(mechanism, m_passwordKey, Bytes(salt), WQBSTR_ByteLen(salt),
                                       static_cast<uint32_t>(iterations), data, static_cast<uint32_t>(length), mac,
                                       macLength);
  if (SUCCEEDED(hr)) {
    hr = memcmp(mac, Bytes(expected), macLength) == 0 ? S_OK : E_WQ_WRONG_KEYFILE_PASSWORD;
  }
  WipeFree(mac, macLength);
  return hr;
}

// Derives a core key from the password key, decrypts into a new malloc buffer and destroys the
// core key again. On success the caller owns the buffer and must wipe and free it; on failure the
// outputs are not written.
HRESULT CWQCA_Pfx::DecryptPbe(const WQP12PbeParams* params, const uint8_t* data, uint32_t length, uint8_t** plain,
                              uint32_t* plainLength) {
  if (params == nullptr || data == nullptr || length == 0 || plain == nullptr || plainLength == nullptr) {
    return E_INVALIDARG;
  }
  if (m_provider->DeriveKeyFromPassword == nullptr || m_provider->Decrypt == nullptr ||
      m_provider->DestroyKey == nullptr) {
    return E_NOT_INITIALIZED;
  }
  const uint32_t algorithm = params->cipherMechanism & 0xFFFFu;
  const uint8_t* iv = nullptr;
  uint32_t ivLength = 0;
  uint8_t derivedIv[kPbeIvLength] = {};
  bool deriveIv = false;
  // The upper half of the KDF mechanism decides where the IV comes from: 3 takes it from the
  // parameters, 2 derives it together with the key for algorithms 4 and 5. Algorithm 6 under 2
  // runs with a null IV of length 0.
  switch (params->kdfMechanism >> 16) {
    case 3:
      iv = Bytes(params->iv);
      ivLength = WQBSTR_ByteLen(params->iv);
      break;
    case 2:
      if (algorithm == 4 || algorithm == 5) {
        deriveIv = true;
        iv = derivedIv;
        ivLength = kPbeIvLength;
      } else if (algorithm != 6) {
        return E_WQASN_UNSUPPORTED_ALGORITHM;
      }
      break;
    default:
      return E_WQASN_UNSUPPORTED_ALGORITHM;
  }
  // Rounds up to whole blocks: 24 bytes give 43 / 20 = 2, 16 bytes give 35 / 20 = 1. A derived IV
  // adds a block, so the 24-byte key then costs 3 rounds per iteration. A zero key length still
  // counts as one block.
  const uint32_t keyBlocks = (params->keyLength + kKdfDigestLength - 1) / kKdfDigestLength;
  HRESULT hr = ChargeIterations(params->iterations, (keyBlocks != 0 ? keyBlocks : 1) + (deriveIv ? 1 : 0));
  if (FAILED(hr)) {
    return hr;
  }
  WQCC_KeyHandle key = 0;
  hr = m_provider->DeriveKeyFromPassword(
      params->kdfMechanism, m_passwordKey, Bytes(params->salt), WQBSTR_ByteLen(params->salt), params->iterations,
      algorithm | 0x20000000u, params->keyLength, &key, deriveIv ? derivedIv : nullptr, deriveIv ? kPbeIvLength : 0);
  if (FAILED(hr)) {
    WQCC_Wipe(derivedIv, sizeof derivedIv);
    return hr;
  }
  auto* out = static_cast<uint8_t*>(malloc(length));
  uint32_t outLength = length;
  if (out == nullptr) {
    hr = E_OUTOFMEMORY;
  } else {
    hr = m_provider->Decrypt(params->cipherMechanism, key, iv, ivLength, data, length, out, &outLength);
    // A reported length beyond the buffer would make callers read past its end, so it becomes an
    // internal error.
    if (SUCCEEDED(hr) && outLength > length) {
      hr = E_INTERNAL;
    }
  }
  if (SUCCEEDED(hr)) {
    *plain = out;
    *plainLength = outLength;
    hr = S_OK;
  } else {
    // The whole buffer: a failed decryption may have written past what it reports.
    WipeFree(out, length);
  }
  (void)m_provider->DestroyKey(key);
  WQCC_Wipe(derivedIv, sizeof derivedIv);
  return hr;
}

// Adapts the reader's signed lengths to DecryptPbe. The cast back to int32_t cannot overflow,
// because DecryptPbe refuses a plaintext longer than the ciphertext, whose length was a positive
// int32_t.
HRESULT CWQCA_Pfx::DecryptContent(const WQP12PbeParams* params, const uint8_t* encrypted, int32_t length,
                                  uint8_t** plain, int32_t* plainLength) {
  if (length <= 0 || plain == nullptr || plainLength == nullptr) {
    return E_INVALIDARG;
  }
  uint8_t* out = nullptr;
  uint32_t outLength = 0;
  HRESULT hr = DecryptPbe(params, encrypted, static_cast<uint32_t>(length), &out, &outLength);
  if (FAILED(hr)) {
    return hr;
  }
  *plain = out;
  *plainLength = static_cast<int32_t>(outLength);
  return S_OK;
}

// Takes ownership of key only on success; after a failure the caller still has to destroy it.
HRESULT CWQCA_Pfx::AppendKey(WQPfxKey* key) {
  // Kept in a separate variable, because a failed realloc returns null and leaves the old list
  // valid, which m_keys must still point to.
  auto* grown = static_cast<WQPfxKey**>(realloc(m_keys, (m_keyCount + 1) * sizeof(WQPfxKey*)));
  if (grown == nullptr) {
    return E_OUTOFMEMORY;
  }
  m_keys = grown;
  m_keys[m_keyCount++] = key;
  return S_OK;
}

// Builds a key record from one encrypted key bag. The outputs stay null and 0 even on success, so
// the reader gets no plaintext back from this call.
HRESULT CWQCA_Pfx::DecryptKey(const WQP12PbeParams* params, const WQP12BagAttributes*, WQBstr encrypted,
                              int32_t length, uint8_t** plain, int32_t* plainLength) {
  if (plain == nullptr || plainLength == nullptr) {
    return E_INVALIDARG;
  }
  *plain = nullptr;
  *plainLength = 0;
  if (m_collectKeys == 0) {
    return S_OK;
  }
  // The reader made by Decode is needed to take the key apart. VerifyPassword does not set
  // m_reader, but it turns collecting off and so returns above.
  if (length <= 0 || m_reader == nullptr) {
    return E_INVALIDARG;
  }
  uint8_t* info = nullptr;
  uint32_t infoLength = 0;
  HRESULT hr = DecryptPbe(params, Bytes(encrypted), static_cast<uint32_t>(length), &info, &infoLength);
  if (FAILED(hr)) {
    return hr;
  }
  auto* key = new (std::nothrow) WQPfxKey();
  if (key == nullptr) {
    WipeFree(info, infoLength);
    return E_OUTOFMEMORY;
  }
  // Set before the first step that can fail, since WQPfx_DestroyKey needs the table to destroy
  // core keys.
  key->provider = m_provider;
  hr = m_reader->GetRsaKeyParts(info, infoLength, &key->modulus, &key->publicExponent, &key->privateExponent);
  WipeFree(info, infoLength);
  if (SUCCEEDED(hr)) {
    hr = m_provider->CreateRsaKey != nullptr ? S_OK : E_NOT_INITIALIZED;
  }
  if (SUCCEEDED(hr)) {
    hr = m_provider->CreateRsaKey(kRsaPublic, Bytes(key->modulus), WQBSTR_ByteLen(key->modulus),
                                  Bytes(key->publicExponent), WQBSTR_ByteLen(key->publicExponent), &key->publicKey);
  }
  if (SUCCEEDED(hr)) {
    hr = m_provider->CreateRsaKey(kRsaPrivate, Bytes(key->modulus), WQBSTR_ByteLen(key->modulus),
                                  Bytes(key->privateExponent), WQBSTR_ByteLen(key->privateExponent),
                                  &key->privateKey);
  }
  if (SUCCEEDED(hr)) {
    // MatchCertificates hashes a certificate's modulus and exponent in this same order; a
    // different order on either side would leave every pair unmatched.
    WQACC_Md5OfTwoBlobs(key->modulus, key->publicExponent, key->keyId);
    hr = AppendKey(key);
  }
  // Appending is the last step that can fail, so a key destroyed here is not in the list and the
  // destructor does not free it again.
  if (FAILED(hr)) {
    WQPfx_DestroyKey(key);
    return hr;
  }
  Trace(L"[PFX] New private key found (count: %u)", static_cast<uint32_t>(m_keyCount));
  return S_OK;
}

// Reads the file into m_content and attaches it to a new reader.
HRESULT CWQCA_Pfx::Decode(const wchar_t* path) {
  uint32_t type = 0;
  HRESULT hr = WQPKI_DetectPkiFile(path, &type, &m_content);
  if (FAILED(hr)) {
    return hr;
  }
  // Content already read stays in m_content on this return; LoadKeys and ReadCertificates free it
  // through EndDecode whatever the result.
  if (type != WQPKI_BLOB_P12_DER && type != WQPKI_BLOB_P12_BASE64) {
    return E_WQ_KEYFILE_NOT_KEYFILE;
  }
  hr = CP12Api::CreateInstance(&m_reader);
  if (SUCCEEDED(hr)) {
    hr = m_reader->Attach(&m_content);
  }
  if (SUCCEEDED(hr)) {
    // The callbacks run inside this call, so m_passwordKey and m_collectKeys must be set before.
    hr = m_reader->Decode(this, nullptr);
  }
  return hr;
}

// Keys collected before a failure stay in the list until the object is destroyed, so go by the
// result and not by the key count.
HRESULT CWQCA_Pfx::LoadKeys(const wchar_t* path, uint64_t passwordKey) {
  if (path == nullptr || passwordKey == 0) {
    return E_INVALIDARG;
  }
  WQRTC_CHECK(m_keyCount == 0);
  m_collectKeys = 1;
  m_passwordKey = passwordKey;
  Trace(L"[PFX] Decoding file <%ls>", path);
  HRESULT hr = Decode(path);
  if (hr == E_WQ_KEYFILE_NOT_KEYFILE) {
    Trace(L"[PFX] File <%ls> is not a P12 file", path);
  }
  if (SUCCEEDED(hr)) {
    // Waits for the whole decode, as a file may hold certificates and keys in any order, but must
    // precede EndDecode, as it reads from m_reader.
    hr = MatchCertificates(path);
  }
  if (FAILED(hr)) {
    Trace(L"[PFX] Loading object keys failed: 0x%08X", static_cast<uint32_t>(hr));
  }
  EndDecode();
  return FAILED(hr) ? hr : S_OK;
}

// Pairs certificates with collected keys by key id. A key without a match stays in the list with a
// null certificate, which is not an error.
HRESULT CWQCA_Pfx::MatchCertificates(const wchar_t* path) {
  WQComPtr<iCertApi> cert;
  HRESULT hr = CCertApi::CreateInstance(cert.Put());
  if (FAILED(hr)) {
    return hr;
  }
  Trace(L"[PFX] Loading certificates");
  hr = m_reader->GetCertificates(&m_certificates, &m_certificateCount);
  if (FAILED(hr)) {
    return hr;
  }
  // Set even when the count is 0, so GetCertificates can tell a file without certificates from one
  // that was not read.
  m_certificatesRead = 1;
  Trace(L"[PFX] Certificates count stored: %u", m_certificateCount);
  Trace(L"[PFX] Decoding certificates (count: %u)", m_certificateCount);
  const WQCACertChecks* checks = WQCA_GetCertChecks();
  for (uint32_t c = 0; c < m_certificateCount; ++c) {
    Trace(L"[PFX] Decoding certificate (index: %u)", c);
    if (FAILED(hr = cert->Attach(&m_certificates[c]))) {
      return hr;
    }
    HRESULT decoded = cert->Decode();
    if (FAILED(decoded)) {
      Trace(L"[PFX] Cannot decode certificate (index %u), error 0x%08X", c, static_cast<uint32_t>(decoded));
      continue;
    }
    WQBstr modulus = nullptr;
    WQBstr exponent = nullptr;
    if (FAILED(hr = cert->GetRsaPublicKey(&modulus, &exponent))) {
      return hr;
    }
    uint8_t keyId[16] = {};
    WQACC_Md5OfTwoBlobs(modulus, exponent, keyId);
    WQBSTR_Free(modulus);
    WQBSTR_Free(exponent);
    uint32_t usable = 0;
    const HRESULT g = m_signOnly != 0 ? checks->checkForSignature(cert.Get(), 0, &usable)
                                      : checks->checkForWrapping(cert.Get(), 0, &usable);
    if (FAILED(g)) {
      Trace(L"[PFX] Cannot use certificate (index %u), can wrap/sign: 0x%08X", c, static_cast<uint32_t>(g));
      return g;
    }
    // Has no early exit: if the file holds the same key twice, both records get the certificate.
    for (uint64_t i = 0; i < m_keyCount; ++i) {
      WQPfxKey* key = m_keys[i];
      // The first matching certificate is taken; a later one replaces it only if it checks as S_OK
      // and the present one did not. With results S_FALSE, S_OK, S_OK the second wins and the
      // third is passed over.
      if (memcmp(key->keyId, keyId, sizeof keyId) != 0 ||
          !(key->certificate == nullptr || (g == S_OK && key->usageResult != S_OK))) {
        continue;
      }
      WQBSTR_Free(key->certificate);
      WQBSTR_Free(key->subjectName);
      // Cleared at once, as a return below would otherwise leave a freed pointer for
      // WQPfx_DestroyKey to free again.
      key->subjectName = nullptr;
      key->certificate = WQBSTR_AllocBytes(m_certificates[c], WQBSTR_ByteLen(m_certificates[c]));
      if (key->certificate == nullptr) {
        return E_OUTOFMEMORY;
      }
      if (FAILED(hr = cert->GetSubjectName(&key->subjectName)) ||
          FAILED(hr = cert->GetValidity(&key->notBefore, &key->notAfter))) {
        return hr;
      }
      key->usageResult = g;
      Trace(L"[PFX] Key found for certificate (index %u, friendly name <%ls>)", c,
            key->subjectName != nullptr ? key->subjectName : L"");
    }
  }
  Trace(L"[PFX] %u keys found in file <%ls>", static_cast<uint32_t>(m_keyCount), path);
  return S_OK;
}

// Works on the caller's reader, which is neither stored in m_reader nor released here.
HRESULT CWQCA_Pfx::VerifyPassword(iP12Api* reader, uint64_t passwordKey) {
  if (reader == nullptr || passwordKey == 0) {
    return E_INVALIDARG;
  }
  m_passwordKey = passwordKey;
  m_collectKeys = 0;
  const HRESULT hr = reader->Decode(this, nullptr);
  return FAILED(hr) ? hr : S_OK;
}

// Passes the reader's array straight to the caller and leaves m_certificates alone, so
// GetCertificates does not report what was read here.
HRESULT CWQCA_Pfx::ReadCertificates(const wchar_t* path, uint64_t passwordKey, WQBstr** certificates,
                                    uint32_t* count) {
  if (path == nullptr || passwordKey == 0 || certificates == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  m_passwordKey = passwordKey;
  m_collectKeys = 0;
  HRESULT hr = Decode(path);
  if (SUCCEEDED(hr)) {
    hr = m_reader->GetCertificates(certificates, count);
  }
  EndDecode();
  return FAILED(hr) ? hr : S_OK;
}

// The caller frees only the array; the records stay owned by this object. A call with keys null
// just asks for the count.
HRESULT CWQCA_Pfx::GetKeys(WQPfxKey*** keys, uint64_t* count) {
  if (count == nullptr) {
    return E_INVALIDARG;
  }
  *count = m_keyCount;
  if (keys == nullptr) {
    return S_OK;
  }
  *keys = nullptr;
  if (m_keyCount == 0) {
    return S_OK;
  }
  auto* array = static_cast<WQPfxKey**>(malloc(m_keyCount * sizeof(WQPfxKey*)));
  if (array == nullptr) {
    return E_OUTOFMEMORY;
  }
  memcpy(array, m_keys, m_keyCount * sizeof(WQPfxKey*));
  *keys = array;
  return S_OK;
}

HRESULT CWQCA_Pfx::GetCertificates(WQBstr** certificates, uint32_t* count) {
  if (count == nullptr) {
    return E_INVALIDARG;
  }
  if (m_certificatesRead == 0) {
    return E_UNEXPECTED;
  }
  *count = m_certificateCount;
  if (certificates == nullptr || m_certificateCount == 0) {
    if (certificates != nullptr) {
      *certificates = nullptr;
    }
    return S_OK;
  }
  auto* array = static_cast<WQBstr*>(calloc(m_certificateCount, sizeof(WQBstr)));
  if (array == nullptr) {
    return E_OUTOFMEMORY;
  }
  for (uint32_t i = 0; i < m_certificateCount; ++i) {
    array[i] = WQBSTR_AllocBytes(m_certificates[i], WQBSTR_ByteLen(m_certificates[i]));
    if (array[i] == nullptr) {
      // Entries before i hold copies and are freed; entry i is the failed null and later ones were
      // not filled.
      for (uint32_t j = 0; j < i; ++j) {
        WQBSTR_Free(array[j]);
      }
      free(array);
      return E_OUTOFMEMORY;
    }
  }
  *certificates = array;
  return S_OK;
}
