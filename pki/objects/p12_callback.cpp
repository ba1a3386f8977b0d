/*
 * Checks the integrity of a password-protected key file and undoes its encryption, under the PKCS
 * #12 rules with SHA-1. The password is kept between calls, so it has to be set before a MAC check
 * or a decryption; otherwise these work with the empty one. Each of them turns the password afresh
 * into big-endian bytes, derives its key material from those and the salt, and wipes both on the
 * way out. Encrypted contents and encrypted keys share one decryption routine.
 */
#include <cstdlib>
#include <cstring>

#include "cryptocore/kdf.h"
#include "cryptocore/modes.h"
#include "cryptocore/wqcc.h"
#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqstring.h"
#include "objects/pki_util.h"
#include "pki/p12api.h"

namespace {

constexpr uint32_t kMacLength = 20;
// The 8-byte block of DES and RC2, and so the length of their CBC initial vector. A cipher with
// another block size would need its own value.
constexpr uint32_t kIvLength = 8;

uint32_t SaltLength(WQBstr salt) { return WQBSTR_ByteLen(salt); }

// PKCS #12 derivation with SHA-1 over the big-endian password.
bool Derive(const uint8_t* password, uint32_t passwordLength, WQBstr salt, int32_t iterations,
            uint32_t diversifier, uint8_t* out, uint32_t outLength) {
  // A count read from the file below 1 would wrap into billions of rounds.
  if (iterations < 1) {
    return false;
  }
  // The diversifier makes the same password, salt and count give unrelated output for the MAC key,
  // the cipher key and the IV. Passing the wrong one raises no error, it just yields wrong bytes.
  WQCC_Pkcs12KdfParameters record{};
  return WQCC_Pkcs12KdfParams(pki::BlobBytes(salt), SaltLength(salt),
                              static_cast<uint32_t>(iterations), diversifier, WQCC_ALG_SHA1,
                              &record) == WQCC_OK &&
         WQCC_Pkcs12Kdf(nullptr, &record, password, passwordLength, out, outLength) == WQCC_OK;
}

// Gathers the differences of all n bytes before deciding, so the time taken does not tell where
// the first mismatch lies. An early return would lose that.
bool SameBytes(const uint8_t* a, const uint8_t* b, uint32_t n) {
  uint8_t difference = 0;
  for (uint32_t i = 0; i < n; i++) {
    difference |= static_cast<uint8_t>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// The big-endian password with its key material, wiped and freed on leaving.
struct PasswordHold {
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  // bytes is still null when PasswordBytes fails, so the early returns of the callers pass through
  // here without effect.
  ~PasswordHold() {
    if (bytes != nullptr) {
      WQCC_Wipe(bytes, length);
      WQUNI_Free(bytes);
    }
  }
};

}  // namespace

HRESULT _CP12ApiCallback::CreateInstance(iP12ApiCallback** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWQInternalComRootTpl<_CP12ApiCallback>::CreateInstance(IID_iP12ApiCallback,
                                                                 reinterpret_cast<void**>(out));
}

_CP12ApiCallback::~_CP12ApiCallback() { pki::WipeFree(m_password); }

HRESULT _CP12ApiCallback::SetPassword(const wchar_t* password) {
  // The copy is made before the old password is dropped, so running out of memory leaves the old
  // one in force. A null password is stored as the empty string.
  WQBstr copy = WQBSTR_Alloc(password != nullptr ? password : L"");
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  pki::WipeFree(m_password);
  m_password = copy;
  return S_OK;
}

// UTF-16 of the password and its terminator, big-endian. No password set
// counts as the empty one.
HRESULT _CP12ApiCallback::PasswordBytes(uint8_t** bytes, uint32_t* length) {
  const wchar_t* password = m_password != nullptr ? m_password : L"";
  uint32_t chars = m_password != nullptr ? WQBSTR_Len(m_password) : 0;
  uint16_t* units = nullptr;
  uint32_t unitBytes = 0;
  // The + 1 takes in the terminator, which PKCS #12 counts as part of the password. For "ab" three
  // characters go in and six bytes come out: 00 61 00 62 00 00. The empty password is thus two
  // zero bytes, not nothing.
  HRESULT hr = WQUNI_WcsToUtf16(password, (chars + 1) * sizeof(wchar_t), &units, &unitBytes);
  if (FAILED(hr)) {
    return hr;
  }
  WQCC_SwapBytes16(units, unitBytes / 2, units);
  *bytes = reinterpret_cast<uint8_t*>(units);
  *length = unitBytes;
  return S_OK;
}

// E_INVALID_DATA covers a digest other than SHA-1, a stored MAC that is not 20 bytes, missing data
// and a MAC that does not match, which is also how a wrong password shows. E_FAIL means that the
// derivation or the HMAC itself failed.
HRESULT _CP12ApiCallback::VerifyMac(uint32_t mechanism, WQBstr salt, int32_t iterations,
                                    WQBstr expected, const uint8_t* data, int32_t length) {
  if ((mechanism & 0xFFFF) != WQCC_ALG_SHA1 || WQBSTR_ByteLen(expected) != kMacLength) {
    return E_INVALID_DATA;
  }
  PasswordHold password;
  HRESULT hr = PasswordBytes(&password.bytes, &password.length);
  if (FAILED(hr)) {
    return hr;
  }
  uint8_t key[kMacLength];
  uint8_t mac[kMacLength];
  if (!Derive(password.bytes, password.length, salt, iterations, WQCC_PKCS12_ID_MAC, key,
              kMacLength)) {
    hr = E_FAIL;
  } else if (data == nullptr || length <= 0) {
    hr = E_INVALID_DATA;
  } else if (WQCC_HmacById(nullptr, WQCC_ALG_SHA1, key, kMacLength, data,
                           static_cast<uint32_t>(length), mac) != WQCC_OK) {
    hr = E_FAIL;
  } else {
    hr = SameBytes(mac, pki::BlobBytes(expected), kMacLength) ? S_OK : E_INVALID_DATA;
  }
  // Reached on each path after the derivation was tried, so neither the MAC key nor the computed
  // MAC stays on the stack.
  WQCC_Wipe(key, sizeof key);
  WQCC_Wipe(mac, sizeof mac);
  return hr;
}

HRESULT _CP12ApiCallback::Decrypt(const WQP12PbeParams* params, const uint8_t* encrypted,
                                  int32_t length, uint8_t** plain, int32_t* plainLength) {
  WQRTC_CHECK(params != nullptr && plain != nullptr && plainLength != nullptr);
  if (params == nullptr || plain == nullptr || plainLength == nullptr) {
    return E_INVALIDARG;
  }
  // The low 16 bits name the algorithm, the high ones the variant. The descriptor lookup and the
  // decrypt calls take the algorithm alone.
  const uint32_t algorithm = params->cipherMechanism & 0xFFFF;
  const WQCC_CipherDesc* cipher = nullptr;
  HRESULT hr = WQCC_GetCipherDescriptor(algorithm, &cipher);
  if (FAILED(hr)) {
    return hr;
  }
  PasswordHold password;
  hr = PasswordBytes(&password.bytes, &password.length);
  if (FAILED(hr)) {
    return hr;
  }
  const bool stream = algorithm == WQCC_ALG_RC4;
  const uint32_t ivLength = stream ? 0 : kIvLength;
  uint8_t key[32];
  uint8_t iv[kIvLength];
  void* keyObject = nullptr;
  uint8_t* out = nullptr;
  uint32_t outLength = 0;
  // The order matters: the key length is checked before Derive writes that many bytes into key. An
  // iteration count above INT32_MAX turns negative in the cast and is refused by Derive. RC4 takes
  // no IV, so that derivation is skipped for it.
  if (params->keyLength == 0 || params->keyLength > sizeof key || encrypted == nullptr ||
      length <= 0 ||
      !Derive(password.bytes, password.length, params->salt, static_cast<int32_t>(params->iterations),
              WQCC_PKCS12_ID_KEY, key, params->keyLength) ||
      (!stream && !Derive(password.bytes, password.length, params->salt,
                          static_cast<int32_t>(params->iterations), WQCC_PKCS12_ID_IV, iv,
                          kIvLength)) ||
      cipher->keyDesc->create(nullptr, nullptr, key, params->keyLength, &keyObject) != WQCC_OK) {
    hr = E_FAIL;
  } else if ((out = static_cast<uint8_t*>(malloc(static_cast<size_t>(length) + ivLength))) ==
             nullptr) {
    hr = E_OUTOFMEMORY;
  } else if (stream) {
    // A stream cipher gives as many bytes as it takes and has no padding to check, so success here
    // does not show that the password was right.
    outLength = static_cast<uint32_t>(length);
    hr = WQCC_StreamDecryptById(algorithm, keyObject, encrypted, outLength, out, outLength) ==
                 WQCC_OK
             ? S_OK
             : E_FAIL;
  } else {
    // Goes in as the capacity of out and comes back as the plain length. For 24 encrypted bytes it
    // starts at 32.
    outLength = static_cast<uint32_t>(length) + ivLength;
    hr = WQCC_CbcPadDecryptById(algorithm, keyObject, encrypted, static_cast<uint32_t>(length), iv,
                                ivLength, out, &outLength) == WQCC_OK
             ? S_OK
             : E_FAIL;
  }
  if (keyObject != nullptr) {
    cipher->keyDesc->free(nullptr, keyObject);
  }
  WQCC_Wipe(key, sizeof key);
  WQCC_Wipe(iv, sizeof iv);
  if (FAILED(hr)) {
    if (out != nullptr) {
      // Wipes the whole allocation instead of outLength bytes, as the decrypt call may have
      // changed outLength before it failed.
      WQCC_Wipe(out, static_cast<size_t>(length) + ivLength);
      free(out);
    }
    return hr;
  }
  *plain = out;
  *plainLength = static_cast<int32_t>(outLength);
  return S_OK;
}

HRESULT _CP12ApiCallback::DecryptContent(const WQP12PbeParams* params, const uint8_t* encrypted,
                                         int32_t length, uint8_t** plain, int32_t* plainLength) {
  return Decrypt(params, encrypted, length, plain, plainLength);
}

HRESULT _CP12ApiCallback::DecryptKey(const WQP12PbeParams* params,
                                     const WQP12BagAttributes* attributes, WQBstr encrypted,
                                     int32_t length, uint8_t** plain, int32_t* plainLength) {
  // length decides how much is read, not the size stored in the blob, so it must not exceed that
  // size.
  return Decrypt(params, pki::BlobBytes(encrypted), length, plain, plainLength);
}

HRESULT _CP12ApiCallback::OnComplete(HRESULT result) { return result; }
