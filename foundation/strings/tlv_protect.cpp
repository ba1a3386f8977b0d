// Protected record bodies: AES-128 in CBC-stream mode under the
// record-protection key. The key is a deployment setting read from its file
// for every call and wiped as soon as the call is done; the cipher itself
// is the crypto core's, registered by the program at start-up.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/rtc.h"
#include "foundation/wqdiag.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqtlv.h"
#include "strings/secure_wipe.h"

namespace {

std::atomic<const WQTlvRecordCipher*> g_cipher{nullptr};

// A fuzz or test program's own key instead of the setting; set before any
// thread uses protected records.
uint8_t g_overrideKey[WQPROT_KEY_SIZE];
std::atomic<bool> g_override{false};

// One more byte than the longest accepted text, to see that it is too long.
constexpr size_t kKeyTextRoom = 2 * WQPROT_KEY_SIZE + 2;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

HRESULT CheckArguments(const uint8_t* iv, uint32_t ivLength, const uint8_t* data, uint32_t length) {
  WQRTC_CHECK(iv != nullptr && (data != nullptr || length == 0));
  if (iv == nullptr || (data == nullptr && length != 0)) {
    return E_INVALIDARG;
  }
  WQRTC_CHECK(ivLength == WQPROT_BLOCK_SIZE);
  return ivLength == WQPROT_BLOCK_SIZE ? S_OK : E_INTERNAL;
}

const WQTlvRecordCipher* Cipher() { return g_cipher.load(std::memory_order_acquire); }

// One key object for the call, destroyed (schedule wiped) before returning.
HRESULT CryptInPlace(bool encrypt, const uint8_t* key, const uint8_t* iv, uint8_t* data, uint32_t length) {
  const WQTlvRecordCipher* cipher = Cipher();
  if (cipher == nullptr) {
    return E_NOT_INITIALIZED;
  }
  void* keyObject = nullptr;
  uint32_t status = cipher->keyCreate(key, WQPROT_KEY_SIZE, &keyObject);
  if (status != WQTLV_CIPHER_OK) {
    return status == WQTLV_CIPHER_NO_MEMORY ? E_OUTOFMEMORY : E_INTERNAL;
  }
  status = (encrypt ? cipher->encrypt : cipher->decrypt)(keyObject, data, length, iv, WQPROT_BLOCK_SIZE, data);
  cipher->keyFree(keyObject);
  return status == WQTLV_CIPHER_OK ? S_OK : E_INTERNAL;
}

// The same with the key of the setting.
HRESULT CryptWithSetting(bool encrypt, const uint8_t* iv, uint8_t* data, uint32_t length) {
  if (Cipher() == nullptr) {
    return E_NOT_INITIALIZED;
  }
  uint8_t key[WQPROT_KEY_SIZE];
  HRESULT hr = S_OK;
  if (g_override.load(std::memory_order_acquire)) {
    memcpy(key, g_overrideKey, sizeof(key));
  } else {
    hr = WQPROT_ReadRecordKey(key);
  }
  if (SUCCEEDED(hr)) {
    hr = CryptInPlace(encrypt, key, iv, data, length);
  }
  WQWipe(key, sizeof(key));
  return hr;
}

HRESULT CryptWithKey(bool encrypt, const uint8_t* key, uint32_t keyLength, const uint8_t* iv, uint32_t ivLength,
                     uint8_t* data, uint32_t length) {
  WQRTC_CHECK(key != nullptr && keyLength == WQPROT_KEY_SIZE);
  if (key == nullptr || keyLength != WQPROT_KEY_SIZE) {
    return E_INVALIDARG;
  }
  HRESULT hr = CheckArguments(iv, ivLength, data, length);
  if (FAILED(hr) || length == 0) {
    return hr;
  }
  return CryptInPlace(encrypt, key, iv, data, length);
}

}  // namespace

HRESULT WQTLV_SetRecordCipher(const WQTlvRecordCipher* cipher) {
  if (cipher != nullptr && (cipher->keyCreate == nullptr || cipher->keyFree == nullptr ||
                            cipher->encrypt == nullptr || cipher->decrypt == nullptr ||
                            cipher->randomBytes == nullptr)) {
    return E_INVALIDARG;
  }
  g_cipher.store(cipher, std::memory_order_release);
  return S_OK;
}

const WQTlvRecordCipher* WQTLV_GetRecordCipher() { return Cipher(); }

HRESULT WQPROT_SetRecordKeyOverride(const uint8_t* key, uint32_t length) {
  if (key == nullptr) {
    g_override.store(false, std::memory_order_release);
    WQWipe(g_overrideKey, sizeof(g_overrideKey));
    return S_OK;
  }
  if (length != WQPROT_KEY_SIZE) {
    return E_INVALIDARG;
  }
  memcpy(g_overrideKey, key, sizeof(g_overrideKey));
  g_override.store(true, std::memory_order_release);
  return S_OK;
}

HRESULT WQPROT_ParseRecordKey(const char* text, size_t length, uint8_t key[16]) {
  WQRTC_CHECK(text != nullptr && key != nullptr);
  if (text == nullptr || key == nullptr) {
    return E_INVALIDARG;
  }
  const size_t digits = 2 * WQPROT_KEY_SIZE;
  if (length != digits && !(length == digits + 1 && text[digits] == '\n')) {
    return E_WQ_CRYPTO_KEY_INVALID;
  }
  uint8_t value[WQPROT_KEY_SIZE];
  HRESULT hr = S_OK;
  for (size_t i = 0; i < WQPROT_KEY_SIZE; ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      hr = E_WQ_CRYPTO_KEY_INVALID;
      break;
    }
    value[i] = static_cast<uint8_t>(high << 4 | low);
  }
  if (SUCCEEDED(hr)) {
    memcpy(key, value, sizeof(value));
  }
  WQWipe(value, sizeof(value));
  return hr;
}

HRESULT WQPROT_ReadRecordKey(uint8_t key[16]) {
  WQRTC_CHECK(key != nullptr);
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  const int fd = open(WQPROT_RECORD_KEY_FILE, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    const HRESULT hr = WQHR_FromErrno(err);
    // The one message that reports this failure names the key file, and
    // what to do when it is missing.
    if (err == ENOENT) {
      WQERR_SetFailureSubjectRes(hr, 0x6031D, WQPROT_RECORD_KEY_FILE);
    } else {
      WQERR_SetFailureSubjectF(hr, L"%hs", WQPROT_RECORD_KEY_FILE);
    }
    return hr;
  }
  char text[kKeyTextRoom];
  size_t length = 0;
  HRESULT hr = S_OK;
  while (length < sizeof(text)) {
    const ssize_t got = read(fd, text + length, sizeof(text) - length);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      hr = WQHR_FromErrno(errno);
      break;
    }
    if (got == 0) {
      break;
    }
    length += static_cast<size_t>(got);
  }
  close(fd);
  if (SUCCEEDED(hr)) {
    hr = WQPROT_ParseRecordKey(text, length, key);
  }
  if (FAILED(hr)) {
    WQERR_SetFailureSubjectF(hr, L"%hs", WQPROT_RECORD_KEY_FILE);
  }
  WQWipe(text, sizeof(text));
  return hr;
}

HRESULT WQPROT_DecryptInPlace(const uint8_t* iv, uint32_t ivLength, uint8_t* data, uint32_t length) {
  HRESULT hr = CheckArguments(iv, ivLength, data, length);
  if (FAILED(hr) || length == 0) {
    return hr;
  }
  return CryptWithSetting(false, iv, data, length);
}

HRESULT WQPROT_EncryptInPlace(uint8_t* iv, uint32_t ivLength, uint8_t* data, uint32_t length) {
  HRESULT hr = CheckArguments(iv, ivLength, data, length);
  if (FAILED(hr)) {
    return hr;
  }
  const WQTlvRecordCipher* cipher = Cipher();
  if (cipher == nullptr) {
    return E_NOT_INITIALIZED;
  }
  hr = cipher->randomBytes(iv, WQPROT_BLOCK_SIZE);
  if (FAILED(hr) || length == 0) {
    return hr;
  }
  return CryptWithSetting(true, iv, data, length);
}

HRESULT WQPROT_EncryptWithIV(const uint8_t* iv, uint32_t ivLength, uint8_t* data, uint32_t length) {
  HRESULT hr = CheckArguments(iv, ivLength, data, length);
  if (FAILED(hr) || length == 0) {
    return hr;
  }
  return CryptWithSetting(true, iv, data, length);
}

HRESULT WQPROT_DecryptWithKey(const uint8_t* key, uint32_t keyLength, const uint8_t* iv, uint32_t ivLength,
                              uint8_t* data, uint32_t length) {
  return CryptWithKey(false, key, keyLength, iv, ivLength, data, length);
}

HRESULT WQPROT_EncryptWithKey(const uint8_t* key, uint32_t keyLength, const uint8_t* iv, uint32_t ivLength,
                              uint8_t* data, uint32_t length) {
  return CryptWithKey(true, key, keyLength, iv, ivLength, data, length);
}
