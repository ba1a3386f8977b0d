// The content key object.
#include <cstring>

#include "access/wqaccalg.h"
#include "access/wqctl.h"
#include "access/wqenckey.h"
#include "cryptoaccess/wqca.h"
#include "foundation/wqguid.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

namespace {

// An IV of only 'Z' bytes (or none) marks a key of version 1.
bool IsVersionOneIv(const uint8_t* iv, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    if (iv[i] != 0x5A) {
      return false;
    }
  }
  return true;
}

// Holds a content key's id, algorithm data, IV and version, plus a service handle kept as a plain
// number, 0 meaning none. The destructor frees the IV but does not touch the handle, so the owner
// must call ReleaseHandle with the service, or move the handle out with DetachHandle, before
// dropping the last reference.
class CEncKey : public CWQInternalComRootTpl<CEncKey>, public virtual iEncryptionKey {
 public:
  using Interfaces = WQInterfaces<CEncKey, iEncryptionKey>;

  ~CEncKey() override { WQBSTR_Free(iv_); }

  const uint8_t* GetIdPtr() override { return id_; }
  uint32_t GetAlgorithm() override { return algorithm_; }
  uint32_t GetCoreMechanism() override { return coreMechanism_; }
  uint32_t GetKeyAlgorithm() override { return keyAlgorithm_; }
  uint32_t GetCoreKeyType() override { return coreKeyType_; }
  uint32_t GetKeySize() override { return keySize_; }

  HRESULT GetIv(WQBstr* iv) override {
    if (iv == nullptr) {
      return E_POINTER;
    }
    *iv = nullptr;
    if (iv_ != nullptr) {
      *iv = WQBSTR_AllocBytes(iv_, WQBSTR_ByteLen(iv_));
      if (*iv == nullptr) {
        return E_OUTOFMEMORY;
      }
    }
    return S_OK;
  }
  // Points into the object and goes stale with the next SetIv, SetIvBytes or generation. GetIv
  // gives a copy that outlives them.
  WQBstr GetIvPtr() override { return iv_; }
  uint32_t GetIvSize() override { return WQBSTR_ByteLen(iv_); }
  WQBstr GetIvBuffer() override { return iv_; }
  uint64_t GetHandle() override { return handle_; }
  uint64_t GetHandleValue() override { return handle_; }

  // NULL asks for a fresh random id. If none can be drawn, the old id stays.
  HRESULT SetId(const uint8_t* id) override {
    if (id != nullptr) {
      memcpy(id_, id, 16);
      return S_OK;
    }
    GUID random;
    HRESULT hr = WQGUID_CreateRandom(&random);
    if (SUCCEEDED(hr)) {
      memcpy(id_, &random, 16);
    }
    return hr;
  }

  // Succeeds even for an unknown id, so callers have to test the derived fields for 0. The key
  // type is looked up from the key algorithm found one step earlier, which fixes the order of the
  // lookups.
  HRESULT SetAlgorithm(uint32_t algorithmId) override {
    algorithm_ = algorithmId;
    coreMechanism_ = 0;
    keyAlgorithm_ = 0;
    coreKeyType_ = 0;
    if (algorithmId == 0) {
      return S_OK;
    }
    // Each step that does not know the id leaves its field 0.
    if (FAILED(WQALG_ToCryptoKeyMechanism(algorithmId, &coreMechanism_))) {
      coreMechanism_ = 0;
    }
    if (FAILED(WQALG_GetKeyAlgorithm(algorithmId, &keyAlgorithm_))) {
      keyAlgorithm_ = 0;
    }
    if (keyAlgorithm_ != 0 && FAILED(WQALG_ToCryptoKeyType(keyAlgorithm_, &coreKeyType_))) {
      coreKeyType_ = 0;
    }
    return S_OK;
  }

  HRESULT SetKeySize(uint32_t size) override {
    keySize_ = size;
    return S_OK;
  }

  HRESULT SetIv(const WQBstr iv) override {
    return iv == nullptr ? StoreIv(nullptr, 0, true) : StoreIv(reinterpret_cast<const uint8_t*>(iv), WQBSTR_ByteLen(iv), false);
  }

  // Clearing, here or through SetIv with NULL, drops the IV but leaves the recorded version alone.
  // Storing bytes derives the version anew.
  HRESULT SetIvBytes(const uint8_t* bytes, uint32_t length) override {
    if (bytes == nullptr || length == 0) {
      WQBSTR_Free(iv_);
      iv_ = nullptr;
      return S_OK;
    }
    return StoreIv(bytes, length, false);
  }

  int32_t HasHandle() override { return handle_ != 0 ? 1 : 0; }
  void SetHandle(uint64_t handle) override { handle_ = handle; }
  // Moves ownership: the source is zeroed so that its holder, such as PendingHandle in
  // GenerateKey, does not release the same key again.
  void TakeHandle(uint64_t* handle) override {
    if (handle != nullptr) {
      handle_ = *handle;
      *handle = 0;
    }
  }
  uint64_t DetachHandle() override {
    uint64_t h = handle_;
    handle_ = 0;
    return h;
  }
  void ReleaseHandle(IWQCA* cryptoAccess) override {
    if (cryptoAccess != nullptr && handle_ != 0) {
      cryptoAccess->ReleaseKey(handle_);
      handle_ = 0;
    }
  }
  // Puts another handle in place for a while, one level deep. With handle 5, pushing 9 returns 5
  // and makes 9 current; PopHandle then returns 9 and restores 5. Neither call releases a handle.
  uint64_t PushHandle(uint64_t handle) override {
    uint64_t previous = handle_;
    saved_ = handle_;
    handle_ = handle;
    pushed_ = 1;
    return previous;
  }
  // Without a preceding push this acts like DetachHandle: the current handle is returned and 0
  // remains.
  uint64_t PopHandle() override {
    uint64_t current = handle_;
    handle_ = pushed_ != 0 ? saved_ : 0;
    saved_ = 0;
    pushed_ = 0;
    return current;
  }
  int32_t IsHandlePushed() override { return pushed_ != 0 ? 1 : 0; }

  HRESULT Generate(IUnknown* cryptoAccess, uint32_t kind) override {
    return GenerateKey(cryptoAccess, kind, nullptr);
  }
  HRESULT GenerateWithValue(IUnknown* cryptoAccess, uint32_t kind, WQBstr* value) override {
    if (value == nullptr) {
      return E_POINTER;
    }
    *value = nullptr;
    return GenerateKey(cryptoAccess, kind, value);
  }

  HRESULT Duplicate(iEncryptionKey** out) override;

  // Compares id, algorithm and IV; key size, version and handle do not count. Two keys without an
  // IV match, one with and one without do not.
  int32_t Equals(iEncryptionKey* other) override {
    if (other == nullptr) {
      return 0;
    }
    if (memcmp(id_, other->GetIdPtr(), 16) != 0 || algorithm_ != other->GetAlgorithm()) {
      return 0;
    }
    const WQBstr theirs = other->GetIvPtr();
    if (iv_ == nullptr || theirs == nullptr) {
      return iv_ == nullptr && theirs == nullptr ? 1 : 0;
    }
    const uint32_t n = WQBSTR_ByteLen(iv_);
    return n == WQBSTR_ByteLen(theirs) && memcmp(iv_, theirs, n) == 0 ? 1 : 0;
  }

  HRESULT SetVersion(uint32_t version) override {
    version_ = version;
    hasVersion_ = 1;
    return S_OK;
  }
  // E_NOTFOUND tells "no version recorded" apart from a recorded version 0; the output is 0 in
  // both cases.
  HRESULT GetVersion(uint32_t* version) override {
    if (version == nullptr) {
      return E_POINTER;
    }
    if (hasVersion_ == 0) {
      *version = 0;
      return E_NOTFOUND;
    }
    *version = version_;
    return S_OK;
  }
  HRESULT ClearVersion() override {
    version_ = 0;
    hasVersion_ = 0;
    return S_OK;
  }

 private:
  // The old IV is freed before the new bytes are copied, so bytes must not point into iv_. If the
  // allocation fails, the key is left without an IV and the version is unchanged.
  HRESULT StoreIv(const uint8_t* bytes, uint32_t length, bool clear) {
    WQBSTR_Free(iv_);
    iv_ = nullptr;
    if (clear) {
      return S_OK;
    }
    iv_ = WQBSTR_AllocBytes(bytes, length);
    if (iv_ == nullptr) {
      return E_OUTOFMEMORY;
    }
    SetVersionFromIv();
    return S_OK;
  }

  void SetVersionFromIv() {
    const uint32_t n = WQBSTR_ByteLen(iv_);
    if (n != 0 && !IsVersionOneIv(reinterpret_cast<const uint8_t*>(iv_), n)) {
      // Any byte other than 'Z' means the IV says nothing about the version, so a version set
      // earlier is dropped. Whoever needs another version must call SetVersion after the IV is
      // stored.
      ClearVersion();
    } else {
      SetVersion(1);
    }
  }

  HRESULT GenerateKey(IUnknown* cryptoAccess, uint32_t kind, WQBstr* value);

  uint8_t id_[16] = {};
  uint32_t keySize_ = 0;
  uint32_t algorithm_ = 0;
  uint32_t coreMechanism_ = 0;
  uint32_t keyAlgorithm_ = 0;
  uint32_t coreKeyType_ = 0;
  WQBstr iv_ = nullptr;
  uint64_t handle_ = 0;
  // Meaningful only while pushed_ is 1.
  uint64_t saved_ = 0;
  uint32_t pushed_ = 0;
  uint32_t version_ = 0;
  uint32_t hasVersion_ = 0;
};

// All zero is how id_ starts out, so GenerateKey reads it as "no id assigned yet".
bool IsZeroId(const uint8_t* id) {
  for (int i = 0; i < 16; ++i) {
    if (id[i] != 0) {
      return false;
    }
  }
  return true;
}

// A key handle that the service handed out and nobody has taken yet.
struct PendingHandle {
  // Borrowed without a reference: the service must outlive this object.
  IWQCA* ca = nullptr;
  uint64_t value = 0;
  ~PendingHandle() {
    if (value != 0 && ca != nullptr) {
      ca->ReleaseKey(value);
    }
  }
};

// Works on local copies and touches the members only once the service has delivered the key, so a
// failure up to that point leaves the object as it was.
HRESULT CEncKey::GenerateKey(IUnknown* cryptoAccess, uint32_t kind, WQBstr* value) {
  if (cryptoAccess == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t algorithmId = 0;
  uint32_t size = 0;
  uint32_t keyAlgorithm = 0;
  const uint32_t select = kind != 0 ? static_cast<uint32_t>(WQALG_SELECT_FOR_VYR) : 0u;
  HRESULT hr = WQALG_SelectContentKeyAlgorithm(cryptoAccess, select, &algorithmId, &size, &keyAlgorithm, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  uint8_t id[16];
  memcpy(id, id_, 16);
  // An id set beforehand is kept for a plain generation, but a key whose value is handed out gets
  // a new id each time.
  if (value != nullptr || IsZeroId(id)) {
    GUID random;
    hr = WQGUID_CreateRandom(&random);
    if (FAILED(hr)) {
      return hr;
    }
    memcpy(id, &random, 16);
  }
  WQComPtr<IWQCA> ca;
  cryptoAccess->QueryInterface(IWQCA::kIid, ca.PutVoid());
  // Declared after ca on purpose: locals are destroyed in reverse order, so the reference in ca is
  // still held when an untaken handle is released.
  PendingHandle handle;
  handle.ca = ca.Get();
  WQBstr iv = nullptr;
  WQBstr keyValue = nullptr;
  if (value == nullptr) {
    WQComPtr<IWQCA3> ca3;
    hr = cryptoAccess->QueryInterface(IWQCA3::kIid, ca3.PutVoid());
    if (SUCCEEDED(hr)) {
      hr = ca3->GenerateKeyWithIv(keyAlgorithm, size, id, &handle.value, &iv);
    }
  } else {
    WQComPtr<IWQCA6> ca6;
    hr = cryptoAccess->QueryInterface(IWQCA6::kIid, ca6.PutVoid());
    if (SUCCEEDED(hr)) {
      hr = ca6->GenerateKeyWithValue(keyAlgorithm, size, id, &handle.value, &iv, &keyValue);
    }
  }
  if (SUCCEEDED(hr)) {
    memcpy(id_, id, 16);
    TakeHandle(&handle.value);
    SetAlgorithm(algorithmId);
    SetKeySize(size);
    hr = SetIv(iv);
    // Needed when the service returns no IV: SetIv then only clears and leaves the version alone,
    // while this call records version 1.
    SetVersionFromIv();
  }
  WQBSTR_Free(iv);
  if (FAILED(hr)) {
    // The key value is secret, so it is wiped before it is freed; the caller's output stays NULL.
    WQACC_WipeFreeBstr(keyValue);
    return hr;
  }
  if (value != nullptr) {
    *value = keyValue;
  }
  return S_OK;
}

// The copy gets no handle: it describes the same key but cannot release or use the original's
// service key.
HRESULT CEncKey::Duplicate(iEncryptionKey** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  WQComPtr<iEncryptionKey> copy;
  HRESULT hr = WQACC_CreateEncKey(copy.Put());
  if (SUCCEEDED(hr)) {
    hr = copy->SetId(id_);
  }
  if (SUCCEEDED(hr)) {
    hr = copy->SetAlgorithm(algorithm_);
  }
  if (SUCCEEDED(hr)) {
    hr = copy->SetKeySize(keySize_);
  }
  if (SUCCEEDED(hr)) {
    hr = copy->SetIv(iv_);
  }
  // Has to follow SetIv, which derives the version itself. For a key with version 2 and a random
  // IV, SetIv clears the copy's version and this call puts the 2 back.
  if (SUCCEEDED(hr) && hasVersion_ != 0) {
    hr = copy->SetVersion(version_);
  }
  if (FAILED(hr)) {
    return hr;
  }
  *out = copy.Detach();
  return S_OK;
}

}  // namespace

HRESULT WQACC_CreateEncKey(iEncryptionKey** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CEncKey::CreateInstance(IID_iEncryptionKey, reinterpret_cast<void**>(out));
}
