// Protected blobs: header, random IV, AES CBC-stream ciphertext of the
// secret. The system's key is a deployment setting read for each call.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cryptocore/cipher.h"
#include "cryptocore/modes.h"
#include "cryptocore/random.h"
#include "directory/wqcred.h"
#include "foundation/wqdiag.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"

namespace {

constexpr uint32_t kKeySize = 16;

// A null header counts as an empty one, so both directions can work with a plain length.
size_t HeaderLength(const char* header) { return header != nullptr ? strlen(header) : 0; }

// The AES key object; its schedule is wiped when freed.
class AesKey {
 public:
  ~AesKey() { WQCC_AesKeyFree(nullptr, object_); }
  // Call it once per object: a second call would overwrite object_ and lose the first key. The
  // result is false for a null key and for a length AES does not accept.
  bool Create(const uint8_t* key, uint32_t length) {
    return key != nullptr && WQCC_AesKeyCreate(nullptr, nullptr, key, length, &object_) == WQCC_OK;
  }
  void* Get() const { return object_; }

 private:
  void* object_ = nullptr;
};

// The key of the setting for one call, wiped on the way out.
class SettingKey {
 public:
  // The wipe runs on every return path, after a failed read too. explicit_bzero is used because a
  // plain memset of memory about to vanish may be optimised away.
  ~SettingKey() { explicit_bzero(key_, sizeof key_); }
  HRESULT Read() { return WQCRED_ReadProtectionKey(key_); }
  const uint8_t* Get() const { return key_; }

 private:
  uint8_t key_[kKeySize] = {};
};

HRESULT PositiveToOk(HRESULT hr) { return SUCCEEDED(hr) ? S_OK : hr; }

}  // namespace

HRESULT ProtectSecretBlob(const uint8_t* plain, uint32_t length, const uint8_t* key, uint32_t keyLength,
                          const char* header, WQBstr* out) {
  if (out == nullptr || (plain == nullptr && length != 0)) {
    return E_INVALIDARG;
  }
  const size_t h = HeaderLength(header);
  if (h > UINT32_MAX - WQCRED_IV_SIZE - length) {
    return E_INVALIDARG;
  }
  uint8_t iv[WQCRED_IV_SIZE];
  // Drawn anew for each blob, so the same secret protected twice under one key gives different
  // ciphertext.
  HRESULT hr = WQCC_RandomBytes(nullptr, nullptr, 0, sizeof iv, iv);
  if (FAILED(hr)) {
    return hr;
  }
  AesKey aes;
  if (!aes.Create(key, keyLength)) {
    return E_FAIL;
  }
  const uint32_t total = static_cast<uint32_t>(h + WQCRED_IV_SIZE + length);
  WQBstr blob = WQBSTR_AllocBytes(nullptr, total);
  if (blob == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint8_t* bytes = reinterpret_cast<uint8_t*>(blob);
  if (h > 0) {
    memcpy(bytes, header, h);
  }
  // The IV is stored in clear behind the header, because opening needs it. With the header "_wq_"
  // and a 5-byte secret the blob is 4 + 16 + 5 = 25 bytes.
  memcpy(bytes + h, iv, sizeof iv);
  // An empty secret skips the cipher, and its blob is just header and IV. The out parameter is set
  // only after everything has succeeded.
  if (length > 0 && WQCC_CbcStreamEncrypt(&WQCC_AesCipherDescriptor, aes.Get(), plain, length, iv, sizeof iv,
                                          bytes + h + WQCRED_IV_SIZE, length) != WQCC_OK) {
    WQBSTR_Free(blob);
    return E_FAIL;
  }
  *out = blob;
  return S_OK;
}

HRESULT UnprotectSecretBlob(const uint8_t* blob, uint32_t length, const uint8_t* key, uint32_t keyLength,
                            const char* header, WQBstr* out) {
  if (out == nullptr || (blob == nullptr && length != 0)) {
    return E_INVALIDARG;
  }
  const size_t h = HeaderLength(header);
  // The length is tested first, so the header comparison cannot read past a short blob. With a
  // 4-byte header at least 20 bytes are needed.
  if (length < h + WQCRED_IV_SIZE || (h > 0 && memcmp(blob, header, h) != 0)) {
    return E_INVALID_DATA;
  }
  const uint32_t n = static_cast<uint32_t>(length - h - WQCRED_IV_SIZE);
  // An empty secret is returned before the key is used, so the key and its length play no part
  // here.
  if (n == 0) {
    WQBstr empty = WQBSTR_AllocBytes(nullptr, 0);
    if (empty == nullptr) {
      return E_OUTOFMEMORY;
    }
    *out = empty;
    return S_OK;
  }
  AesKey aes;
  if (!aes.Create(key, keyLength)) {
    return E_FAIL;
  }
  WQBstr plain = WQBSTR_AllocBytes(nullptr, n);
  if (plain == nullptr) {
    return E_OUTOFMEMORY;
  }
  if (WQCC_CbcStreamDecrypt(&WQCC_AesCipherDescriptor, aes.Get(), blob + h + WQCRED_IV_SIZE, n, blob + h,
                            WQCRED_IV_SIZE, reinterpret_cast<uint8_t*>(plain), n) != WQCC_OK) {
    // The buffer may already hold part of the secret, so it is wiped before it is freed.
    WQCRED_FreeSecret(plain);
    return E_FAIL;
  }
  *out = plain;
  return S_OK;
}

HRESULT WQCRED_ReadProtectionKey(uint8_t key[16]) {
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  const int fd = open(WQCRED_PROTECTION_KEY_FILE, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return WQHR_FromErrno(errno);
  }
  // One byte more than the longest accepted text shows a text too long.
  char text[2 * kKeySize + 2];
  size_t length = 0;
  HRESULT hr = S_OK;
  // A read may deliver less than asked for, so the loop goes on until end of file or a full
  // buffer. The accepted text has at most 33 bytes, 32 digits and a line feed, and the buffer
  // holds 34.
  while (length < sizeof text) {
    const ssize_t got = read(fd, text + length, sizeof text - length);
    // A read interrupted by a signal is repeated and not reported as a failure.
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
  // The read error has already been turned into hr, so closing cannot disturb errno before it is
  // used.
  close(fd);
  if (SUCCEEDED(hr)) {
    hr = WQPROT_ParseRecordKey(text, length, key);  // the same 32-digit form
  }
  // The digits are the key in another form, so they are wiped on the failure paths as well.
  explicit_bzero(text, sizeof text);
  return hr;
}

HRESULT WQCRED_ProtectBlob(WQBstr plain, WQBstr* out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  SettingKey key;
  // Reading the file on each call makes a changed key count from the next call on. Blobs made
  // under the earlier key then open to other bytes without an error.
  HRESULT hr = key.Read();
  if (FAILED(hr)) {
    return hr;
  }
  return ProtectSecretBlob(reinterpret_cast<const uint8_t*>(plain), WQBSTR_ByteLen(plain), key.Get(), kKeySize,
                           WQCRED_BLOB_HEADER, out);
}

HRESULT WQCRED_UnprotectBlob(WQBstr blob, WQBstr* out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  SettingKey key;
  // The key comes before any look at the blob, so a setting that cannot be read is reported even
  // when the blob is malformed.
  HRESULT hr = key.Read();
  if (FAILED(hr)) {
    return hr;
  }
  return UnprotectSecretBlob(reinterpret_cast<const uint8_t*>(blob), WQBSTR_ByteLen(blob), key.Get(), kKeySize,
                             WQCRED_BLOB_HEADER, out);
}

HRESULT WQCRED_ProtectSecret(WQBstr plain, WQBstr* out) { return PositiveToOk(WQCRED_ProtectBlob(plain, out)); }

HRESULT WQCRED_UnprotectSecret(WQBstr blob, WQBstr* out) { return PositiveToOk(WQCRED_UnprotectBlob(blob, out)); }

void WQCRED_FreeSecret(WQBstr secret) {
  if (secret != nullptr) {
    // Wipes the counted length, so zero characters inside the secret do not end it early. This
    // must come before the free, while the length can still be read.
    explicit_bzero(secret, WQBSTR_ByteLen(secret));
    WQBSTR_Free(secret);
  }
}
