// The crypto access bridge: every operation of IWQCA to IWQCA4 handed to the
// inner object under the bridge's own recursive lock.
#include <new>

#include "cryptoaccess/wqcabridge.h"
#include "foundation/rtc.h"
#include "foundation/wqlock.h"

namespace {

// IWQCA and IWQCA4 both name a FindKeyById and a GetKeyId with one
// signature: the adapters give each its own overrider.
struct CWQCABridge_Registry : public virtual IWQCA {
  // Final, so that CWQCABridge can override the registry variant only through the renamed hook. A
  // plain FindKeyById in that class would match the functions of both interfaces and could not
  // tell which one was called.
  HRESULT FindKeyById(const uint8_t* keyId, uint64_t* handle) final { return RegistryFindKeyById(keyId, handle); }
  HRESULT GetKeyId(uint64_t handle, uint8_t keyId[16]) final { return RegistryGetKeyId(handle, keyId); }
  // Implemented by CWQCABridge, which sends it to the inner IWQCA.
  virtual HRESULT RegistryFindKeyById(const uint8_t* keyId, uint64_t* handle) = 0;
  virtual HRESULT RegistryGetKeyId(uint64_t handle, uint8_t keyId[16]) = 0;
};
struct CWQCABridge_CoreKeyIds : public virtual IWQCA4 {
  // The same redirection for the IWQCA4 side: a call through an IWQCA4 pointer ends in the Core
  // hooks, one through an IWQCA pointer in the Registry hooks.
  HRESULT FindKeyById(const uint8_t* keyId, uint64_t* key) final { return CoreFindKeyById(keyId, key); }
  HRESULT GetKeyId(uint64_t key, uint8_t keyId[16]) final { return CoreGetKeyId(key, keyId); }
  virtual HRESULT CoreFindKeyById(const uint8_t* keyId, uint64_t* key) = 0;
  virtual HRESULT CoreGetKeyId(uint64_t key, uint8_t keyId[16]) = 0;
};

// Drops one counted reference and leaves the pointer null, so a repeated call does nothing.
template <class I>
void ReleaseAndClear(I*& p) {
  if (p != nullptr) {
    I* held = p;
    // Cleared before Release, because Release may run a destructor that calls back into the
    // bridge; such a call then finds null and not a dying object.
    p = nullptr;
    held->Release();
  }
}

}  // namespace

// Holds up to four counted pointers to one inner object, one per interface version, and passes
// calls through Forward under the inherited lock. The base for the lock is private, so users of
// the bridge cannot take it. The class has no reference counting of its own; CVYRCABridge adds
// that.
class CWQCABridge : private CLockerMutex,
                    public virtual CWQCABridge_Registry,
                    public virtual IWQCA2,
                    public virtual IWQCA3,
                    public virtual CWQCABridge_CoreKeyIds {
 public:
  // A new bridge has no inner object, so forwarded calls give E_UNEXPECTED until SetParent
  // supplies one.
  CWQCABridge() = default;
  // Takes no lock: by the time the destructor runs, no other thread may still be calling.
  ~CWQCABridge() override { DropInner(); }

  // --- the three operations of its own ---
  HRESULT Initialize() override { return S_OK; }
  // The inner object is released but not told to uninitialize, and key handles it gave out are not
  // released one by one.
  HRESULT Uninitialize() override;
  HRESULT SetParent(IWQCA* parent) override;

  // --- IWQCA ---
  HRESULT EnumKeys(WQCAKeyInfo** keys, uint32_t* count) override;
  HRESULT GetKeyInfo(uint64_t handle, WQCAKeyInfo* info) override;
  HRESULT FindKeys(const WQAccessDescription* criteria, uint32_t count, WQCAKeyInfo* out) override;
  HRESULT UnwrapKeyWithPrivateKey(uint64_t keyPair, uint32_t rsaScheme, const WQBstr wrapped, uint32_t algorithmId, uint32_t keyLength, uint64_t containerContext, uint64_t* key) override;
  HRESULT UnwrapKeyWithPassword(uint64_t passwordKey, uint32_t scheme, const WQBstr salt, uint32_t iterations, uint32_t cipherId, const WQBstr wrapped, uint32_t algorithmId, uint32_t keyLength, uint64_t* key) override;
  HRESULT AddKeyByHandle(const WQBstr label, uint64_t key, uint32_t listed, uint32_t scheme, const WQBstr verifier, const WQBstr salt, uint32_t iterations, const uint8_t* keyId, uint64_t* handle) override;
  HRESULT AddPasswordKey(const WQBstr label, const WQBstr password, uint32_t listed, uint32_t scheme, const WQBstr verifier, const WQBstr salt, uint32_t iterations, const uint8_t* keyId, uint64_t* handle) override;
  HRESULT NotImplemented(void* first, void* second) override;
  HRESULT LoadKeyFileForPrivateUse(const WQBstr path, const WQBstr password, uint64_t** handles, uint32_t* count) override;
  HRESULT LoadKeyFile(const WQBstr path, void* reserved, const WQBstr password, uint64_t** handles, uint32_t* count, WQBstr** certificates, WQBstr** names) override;
  HRESULT GetTokenSlots(uint64_t** slots, uint32_t* count) override;
  HRESULT GetTokens(WQCATokenInfo** tokens, uint32_t* count) override;
  HRESULT GetTokenInfo(uint64_t slot, WQCATokenInfo* info) override;
  HRESULT LoginToken(uint64_t slot, const WQBstr pin) override;
  HRESULT LoadTokenKeysForPrivateUse(uint64_t slot, uint64_t** handles, uint32_t* count) override;
  HRESULT LoadTokenKeys(uint64_t slot, uint64_t** handles, uint32_t* count, WQBstr** certificates, WQBstr** names) override;
  HRESULT GetContainerKeys(void** keys, uint32_t* count) override;
  HRESULT AddContainerKey(const wchar_t* container, void* ignored1, void* ignored2, const WQBstr label, const uint8_t* keyId, const WQBstr certificate, uint64_t* handle) override;
  HRESULT ImportEncryptedRsaKey(uint32_t algorithmId, const WQBstr iv, uint64_t decryptionKey, const WQBstr encrypted, uint64_t* handle) override;
  HRESULT ReleaseKey(uint64_t handle) override;
  HRESULT ReleaseKeyGroup(uint32_t group) override;
  // Overrides the hook of CWQCABridge_Registry; callers reach it as IWQCA::GetKeyId.
  HRESULT RegistryGetKeyId(uint64_t handle, uint8_t keyId[16]) override;
  HRESULT GetKeyLabel(uint64_t handle, WQBstr* label) override;
  HRESULT DigestText(const WQBstr text, uint8_t digest[16]) override;
  HRESULT ComputeKeyId(const WQBstr modulus, const WQBstr exponent, uint8_t keyId[16]) override;
  HRESULT GenerateSecretKey(uint32_t algorithmId, uint32_t keyLength, uint64_t* key) override;
  HRESULT GenerateRsaKeyPair(uint32_t bits, const WQBstr exponent, uint32_t cipherId, const WQBstr iv, uint64_t encryptionKey, WQBstr* publicKey, WQBstr* encryptedPrivateKey, uint8_t* keyId) override;
  HRESULT DeriveBytesFromPassword(uint64_t handle, uint32_t scheme, const WQBstr salt, uint32_t iterations, uint32_t length, WQBstr* out) override;
  HRESULT VerifyPassword(uint64_t handle, uint32_t scheme, const WQBstr salt, uint32_t iterations, const WQBstr verifier) override;
  HRESULT WrapKeyWithPassword(uint64_t key, uint64_t passwordKey, uint32_t scheme, const WQBstr salt, uint32_t iterations, uint32_t cipherId, WQBstr* wrapped) override;
  HRESULT WrapKeyWithPublicKey(uint64_t key, uint64_t keyPair, uint32_t rsaScheme, WQBstr* wrapped) override;
  HRESULT WrapKeyWithRawPublicKey(uint64_t key, uint32_t rsaScheme, const WQBstr modulus, const WQBstr exponent, WQBstr* wrapped) override;
  HRESULT GenerateRandom(uint32_t length, WQBstr* out) override;
  HRESULT FindKeysAmong(const WQAccessDescription* criteria, uint32_t count, const uint64_t* handles, uint32_t handleCount, WQCAKeyInfo* out) override;
  HRESULT GetTokenLibraries(WQCATokenLibraryInfo** libraries, uint32_t* count) override;
  HRESULT Encrypt(uint64_t key, uint32_t algorithmId, const WQBstr data, WQBstr* iv, WQBstr* out) override;
  HRESULT Decrypt(uint64_t key, uint32_t algorithmId, const WQBstr data, const WQBstr iv, WQBstr* out) override;
  HRESULT CheckKeyFilePassword(const WQBstr path, void* reserved, const WQBstr password, WQBstr** certificates, uint32_t* count) override;
  HRESULT ComputeKeyProof(uint64_t key, const WQBstr modulus, const WQBstr exponent, uint32_t scheme, WQBstr* challenge, WQBstr* proof) override;
  HRESULT VerifyKeyProof(uint64_t key, const WQBstr modulus, const WQBstr exponent, uint32_t scheme, const WQBstr challenge, const WQBstr proof) override;
  HRESULT FindKeysEx(const WQAccessDescription* criteria, uint32_t count, const uint64_t* handles, uint32_t handleCount, uint32_t noLogin, uint32_t reserved, WQCAKeyInfo* out) override;
  HRESULT GetKeyTrust(uint64_t handle, uint32_t* status, WQBstr* text) override;
  HRESULT DuplicateCoreKey(uint64_t key, uint64_t* copy) override;
  HRESULT RefreshTokens() override;
  HRESULT QuerySsoInterface(IWQCASP** sso) override;
  HRESULT CheckTokenKeyPresent(uint64_t handle, uint32_t release) override;
  HRESULT RegistryFindKeyById(const uint8_t* keyId, uint64_t* handle) override;
  HRESULT SetKeyReleaseMask(uint64_t handle, uint32_t mask) override;
  HRESULT DeriveKeyFromPassword(uint64_t handle, uint32_t scheme, const WQBstr salt, uint32_t iterations, uint32_t ivCipherId, uint32_t algorithmId, uint32_t keyLength, WQBstr* iv, uint64_t* key) override;
  // --- IWQCA2 ---
  HRESULT Initialize(uint32_t flags) override;
  HRESULT FindKeysFull(const WQAccessDescription* criteria, uint32_t count, const uint64_t* handles, uint32_t handleCount, uint32_t flags, uint32_t reserved, WQCAKeyInfo* out) override;
  HRESULT CloseSession(int64_t session) override;
  HRESULT SignInit(uint32_t scheme, uint32_t hashId, uint64_t handle, int64_t* session) override;
  HRESULT SignUpdate(int64_t session, const WQBstr data) override;
  HRESULT SignFinal(int64_t session, WQBstr* signature) override;
  HRESULT VerifyInit(uint32_t scheme, uint32_t hashId, const WQBstr modulus, const WQBstr exponent, const WQBstr signature, int64_t* session) override;
  HRESULT VerifyUpdate(int64_t session, const WQBstr data) override;
  HRESULT VerifyFinal(int64_t session) override;
  HRESULT CheckKeyLength(uint32_t algorithmId, uint32_t bits, uint32_t* usableBits, uint32_t* ivLength) override;
  // --- IWQCA3 ---
  HRESULT GetTokenObjectHandle(uint64_t handle, uint64_t* slot) override;
  HRESULT GetContainerKeyInfo(uint64_t handle, WQCAKeyDescription* description) override;
  HRESULT GenerateKeyWithIv(uint32_t algorithmId, uint32_t keyLength, const uint8_t* keyId, uint64_t* key, WQBstr* iv) override;
  // --- IWQCA4 ---
  HRESULT SetKeyId(uint64_t key, const uint8_t* keyId) override;
  // Overrides the hook of CWQCABridge_CoreKeyIds; callers reach it as IWQCA4::FindKeyById.
  HRESULT CoreFindKeyById(const uint8_t* keyId, uint64_t* key) override;
  HRESULT CoreGetKeyId(uint64_t key, uint8_t keyId[16]) override;

 private:
  // Releases the four references, the base interface last. SetParent and Uninitialize call it with
  // the lock taken, so that no forwarded call on another thread loses its inner object halfway.
  void DropInner() {
    ReleaseAndClear(m_inner2);
    ReleaseAndClear(m_inner3);
    ReleaseAndClear(m_inner4);
    ReleaseAndClear(m_inner);
  }
  // One forwarded call: E_UNEXPECTED without the inner interface, success
  // codes of the inner object as S_OK.
  template <class I, class Call>
  HRESULT Forward(I* const& inner, Call&& call) {
    // The lock comes before the look at inner. The parameter is a reference to the member, so the
    // pointer is read only after the lock is held; passed by value it would be read earlier, and a
    // SetParent on another thread could release the object in between.
    WQLockGuard guard(*static_cast<CLockerMutex*>(this));
    if (FAILED(guard.Result())) {
      return guard.Result();
    }
    // Reached before SetParent, after Uninitialize, or when the inner object lacks the interface
    // version that the operation belongs to. The caller's output arguments are left as they were.
    if (inner == nullptr) {
      return E_UNEXPECTED;
    }
    // The lock stays held for the whole inner call, so calls from several threads run one after
    // another and a slow one delays the rest. Being recursive, it lets the inner object call back
    // into the bridge on the same thread.
    const HRESULT hr = call(inner);
    // A positive code such as S_FALSE becomes S_OK, so callers of the bridge cannot tell different
    // kinds of success apart. Failure codes pass unchanged.
    return FAILED(hr) ? hr : S_OK;
  }

  // Counted by the AddRef in SetParent. While it is null, the three pointers below are null too.
  IWQCA* m_inner = nullptr;
  // This and the next two come from QueryInterface, each with a reference of its own. Null means
  // that the inner object does not offer that version.
  IWQCA2* m_inner2 = nullptr;
  IWQCA3* m_inner3 = nullptr;
  IWQCA4* m_inner4 = nullptr;
};

// The class that actually gets created: it joins the forwarding of CWQCABridge with reference
// counting and interface lookup. Its interface map names IWQCA.
class CVYRCABridge final : public virtual CWQCABridge, public virtual CWQInternalComRootTpl<CVYRCABridge> {
 public:
  using Interfaces = WQInterfaces<CVYRCABridge, IWQCA>;
  HRESULT InternalQueryInterface(REFIID iid, void** out) override {
    // A null interface id is answered here with the IWQCA pointer, before the map is searched.
    // Other requests, and a null out, go to the base class.
    if (out != nullptr && WQIID_IsNull(iid)) {
      *out = static_cast<IWQCA*>(this);
      return S_OK;
    }
    return CWQInternalComRootTpl<CVYRCABridge>::InternalQueryInterface(iid, out);
  }
};

HRESULT CWQCABridge::Uninitialize() {
  WQLockGuard guard(*static_cast<CLockerMutex*>(this));
  // With the lock held, this waits for calls still running on other threads. Later forwarded calls
  // get E_UNEXPECTED, and SetParent can attach an object again.
  DropInner();
  return S_OK;
}

// Replaces the inner object. The caller must hold its own reference to parent during the call,
// since the old one is released first and may be the same object.
HRESULT CWQCABridge::SetParent(IWQCA* parent) {
  WQLockGuard guard(*static_cast<CLockerMutex*>(this));
  DropInner();
  // A null parent just detaches the bridge, which counts as success.
  if (parent == nullptr) {
    return S_OK;
  }
  // The members are raw pointers, so this reference is taken by hand; DropInner gives it back.
  parent->AddRef();
  m_inner = parent;
  // A missing newer interface is no error here. The parent is still accepted, and just the
  // operations of that version fail later with E_UNEXPECTED. The pointer is reset by hand so that
  // a failed query leaves nothing in it that DropInner would release.
  if (FAILED(parent->QueryInterface(IID_IWQCA2, reinterpret_cast<void**>(&m_inner2)))) {
    m_inner2 = nullptr;
  }
  if (FAILED(parent->QueryInterface(IID_IWQCA3, reinterpret_cast<void**>(&m_inner3)))) {
    m_inner3 = nullptr;
  }
  if (FAILED(parent->QueryInterface(IID_IWQCA4, reinterpret_cast<void**>(&m_inner4)))) {
    m_inner4 = nullptr;
  }
  return S_OK;
}

// The pattern for the forwarders that follow: the lambda captures the arguments by reference,
// which is sound because Forward runs it before returning. Arrays and counts are written by the
// inner object straight into the caller's variables, so its rules for releasing them apply.
HRESULT CWQCABridge::EnumKeys(WQCAKeyInfo** keys, uint32_t* count) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->EnumKeys(keys, count); });
}

HRESULT CWQCABridge::GetKeyInfo(uint64_t handle, WQCAKeyInfo* info) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->GetKeyInfo(handle, info); });
}

HRESULT CWQCABridge::FindKeys(const WQAccessDescription* criteria, uint32_t count, WQCAKeyInfo* out) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->FindKeys(criteria, count, out); });
}

HRESULT CWQCABridge::UnwrapKeyWithPrivateKey(uint64_t keyPair, uint32_t rsaScheme, const WQBstr wrapped, uint32_t algorithmId, uint32_t keyLength, uint64_t containerContext, uint64_t* key) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->UnwrapKeyWithPrivateKey(keyPair, rsaScheme, wrapped, algorithmId, keyLength, containerContext, key); });
}

// Neighbours such as iterations and cipherId have the same type, so the compiler would not notice
// if they were swapped. The order here has to follow the interface declaration exactly.
HRESULT CWQCABridge::UnwrapKeyWithPassword(uint64_t passwordKey, uint32_t scheme, const WQBstr salt, uint32_t iterations, uint32_t cipherId, const WQBstr wrapped, uint32_t algorithmId, uint32_t keyLength, uint64_t* key) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->UnwrapKeyWithPassword(passwordKey, scheme, salt, iterations, cipherId, wrapped, algorithmId, keyLength, key); });
}

HRESULT CWQCABridge::AddKeyByHandle(const WQBstr label, uint64_t key, uint32_t listed, uint32_t scheme, const WQBstr verifier, const WQBstr salt, uint32_t iterations, const uint8_t* keyId, uint64_t* handle) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->AddKeyByHandle(label, key, listed, scheme, verifier, salt, iterations, keyId, handle); });
}

HRESULT CWQCABridge::AddPasswordKey(const WQBstr label, const WQBstr password, uint32_t listed, uint32_t scheme, const WQBstr verifier, const WQBstr salt, uint32_t iterations, const uint8_t* keyId, uint64_t* handle) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->AddPasswordKey(label, password, listed, scheme, verifier, salt, iterations, keyId, handle); });
}

// Even this one is forwarded: the answer comes from the inner object, and without one the caller
// gets E_UNEXPECTED like everywhere else.
HRESULT CWQCABridge::NotImplemented(void* first, void* second) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->NotImplemented(first, second); });
}

HRESULT CWQCABridge::LoadKeyFileForPrivateUse(const WQBstr path, const WQBstr password, uint64_t** handles, uint32_t* count) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->LoadKeyFileForPrivateUse(path, password, handles, count); });
}

// The reserved pointer is handed on unchecked, which leaves its meaning to the inner object.
HRESULT CWQCABridge::LoadKeyFile(const WQBstr path, void* reserved, const WQBstr password, uint64_t** handles, uint32_t* count, WQBstr** certificates, WQBstr** names) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->LoadKeyFile(path, reserved, password, handles, count, certificates, names); });
}

HRESULT CWQCABridge::GetTokenSlots(uint64_t** slots, uint32_t* count) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->GetTokenSlots(slots, count); });
}

HRESULT CWQCABridge::GetTokens(WQCATokenInfo** tokens, uint32_t* count) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->GetTokens(tokens, count); });
}

HRESULT CWQCABridge::GetTokenInfo(uint64_t slot, WQCATokenInfo* info) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->GetTokenInfo(slot, info); });
}

// If the inner object takes long over a login, the other forwarded calls, and also SetParent and
// Uninitialize, wait for it on other threads.
HRESULT CWQCABridge::LoginToken(uint64_t slot, const WQBstr pin) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->LoginToken(slot, pin); });
}

HRESULT CWQCABridge::LoadTokenKeysForPrivateUse(uint64_t slot, uint64_t** handles, uint32_t* count) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->LoadTokenKeysForPrivateUse(slot, handles, count); });
}

HRESULT CWQCABridge::LoadTokenKeys(uint64_t slot, uint64_t** handles, uint32_t* count, WQBstr** certificates, WQBstr** names) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->LoadTokenKeys(slot, handles, count, certificates, names); });
}

HRESULT CWQCABridge::GetContainerKeys(void** keys, uint32_t* count) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->GetContainerKeys(keys, count); });
}

// The two ignored arguments are passed on as well, so the inner object sees the call just as it
// was made.
HRESULT CWQCABridge::AddContainerKey(const wchar_t* container, void* ignored1, void* ignored2, const WQBstr label, const uint8_t* keyId, const WQBstr certificate, uint64_t* handle) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->AddContainerKey(container, ignored1, ignored2, label, keyId, certificate, handle); });
}

HRESULT CWQCABridge::ImportEncryptedRsaKey(uint32_t algorithmId, const WQBstr iv, uint64_t decryptionKey, const WQBstr encrypted, uint64_t* handle) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->ImportEncryptedRsaKey(algorithmId, iv, decryptionKey, encrypted, handle); });
}

// The bridge keeps no list of handles. A handle means something only to the inner object that
// issued it, so it should be released before SetParent replaces that object.
HRESULT CWQCABridge::ReleaseKey(uint64_t handle) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->ReleaseKey(handle); });
}

HRESULT CWQCABridge::ReleaseKeyGroup(uint32_t group) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->ReleaseKeyGroup(group); });
}

// The IWQCA pointer selects the registry's GetKeyId. CoreGetKeyId makes the same-looking call
// through IWQCA4 and reaches the other one.
HRESULT CWQCABridge::RegistryGetKeyId(uint64_t handle, uint8_t keyId[16]) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->GetKeyId(handle, keyId); });
}

HRESULT CWQCABridge::GetKeyLabel(uint64_t handle, WQBstr* label) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->GetKeyLabel(handle, label); });
}

HRESULT CWQCABridge::DigestText(const WQBstr text, uint8_t digest[16]) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->DigestText(text, digest); });
}

// An array parameter is just a pointer in C++, so the 16 is not checked here; the caller has to
// supply that much room.
HRESULT CWQCABridge::ComputeKeyId(const WQBstr modulus, const WQBstr exponent, uint8_t keyId[16]) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->ComputeKeyId(modulus, exponent, keyId); });
}

HRESULT CWQCABridge::GenerateSecretKey(uint32_t algorithmId, uint32_t keyLength, uint64_t* key) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->GenerateSecretKey(algorithmId, keyLength, key); });
}

HRESULT CWQCABridge::GenerateRsaKeyPair(uint32_t bits, const WQBstr exponent, uint32_t cipherId, const WQBstr iv, uint64_t encryptionKey, WQBstr* publicKey, WQBstr* encryptedPrivateKey, uint8_t* keyId) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->GenerateRsaKeyPair(bits, exponent, cipherId, iv, encryptionKey, publicKey, encryptedPrivateKey, keyId); });
}

HRESULT CWQCABridge::DeriveBytesFromPassword(uint64_t handle, uint32_t scheme, const WQBstr salt, uint32_t iterations, uint32_t length, WQBstr* out) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->DeriveBytesFromPassword(handle, scheme, salt, iterations, length, out); });
}

// Since Forward folds positive codes into S_OK, a caller can recognise a rejected password only by
// a failure code.
HRESULT CWQCABridge::VerifyPassword(uint64_t handle, uint32_t scheme, const WQBstr salt, uint32_t iterations, const WQBstr verifier) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->VerifyPassword(handle, scheme, salt, iterations, verifier); });
}

HRESULT CWQCABridge::WrapKeyWithPassword(uint64_t key, uint64_t passwordKey, uint32_t scheme, const WQBstr salt, uint32_t iterations, uint32_t cipherId, WQBstr* wrapped) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->WrapKeyWithPassword(key, passwordKey, scheme, salt, iterations, cipherId, wrapped); });
}

HRESULT CWQCABridge::WrapKeyWithPublicKey(uint64_t key, uint64_t keyPair, uint32_t rsaScheme, WQBstr* wrapped) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->WrapKeyWithPublicKey(key, keyPair, rsaScheme, wrapped); });
}

HRESULT CWQCABridge::WrapKeyWithRawPublicKey(uint64_t key, uint32_t rsaScheme, const WQBstr modulus, const WQBstr exponent, WQBstr* wrapped) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->WrapKeyWithRawPublicKey(key, rsaScheme, modulus, exponent, wrapped); });
}

HRESULT CWQCABridge::GenerateRandom(uint32_t length, WQBstr* out) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->GenerateRandom(length, out); });
}

HRESULT CWQCABridge::FindKeysAmong(const WQAccessDescription* criteria, uint32_t count, const uint64_t* handles, uint32_t handleCount, WQCAKeyInfo* out) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->FindKeysAmong(criteria, count, handles, handleCount, out); });
}

HRESULT CWQCABridge::GetTokenLibraries(WQCATokenLibraryInfo** libraries, uint32_t* count) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->GetTokenLibraries(libraries, count); });
}

// Here iv is a pointer through which the inner object can give a value back, while Decrypt takes
// it as plain input. A caller needs to keep it together with the encrypted data.
HRESULT CWQCABridge::Encrypt(uint64_t key, uint32_t algorithmId, const WQBstr data, WQBstr* iv, WQBstr* out) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->Encrypt(key, algorithmId, data, iv, out); });
}

HRESULT CWQCABridge::Decrypt(uint64_t key, uint32_t algorithmId, const WQBstr data, const WQBstr iv, WQBstr* out) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->Decrypt(key, algorithmId, data, iv, out); });
}

HRESULT CWQCABridge::CheckKeyFilePassword(const WQBstr path, void* reserved, const WQBstr password, WQBstr** certificates, uint32_t* count) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->CheckKeyFilePassword(path, reserved, password, certificates, count); });
}

// The challenge and proof filled in here are what VerifyKeyProof takes as inputs, along with the
// modulus, exponent and scheme.
HRESULT CWQCABridge::ComputeKeyProof(uint64_t key, const WQBstr modulus, const WQBstr exponent, uint32_t scheme, WQBstr* challenge, WQBstr* proof) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->ComputeKeyProof(key, modulus, exponent, scheme, challenge, proof); });
}

HRESULT CWQCABridge::VerifyKeyProof(uint64_t key, const WQBstr modulus, const WQBstr exponent, uint32_t scheme, const WQBstr challenge, const WQBstr proof) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->VerifyKeyProof(key, modulus, exponent, scheme, challenge, proof); });
}

// Belongs to IWQCA, so it also works with an inner object that lacks IWQCA2. FindKeysFull, which
// takes flags in place of noLogin, does not.
HRESULT CWQCABridge::FindKeysEx(const WQAccessDescription* criteria, uint32_t count, const uint64_t* handles, uint32_t handleCount, uint32_t noLogin, uint32_t reserved, WQCAKeyInfo* out) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->FindKeysEx(criteria, count, handles, handleCount, noLogin, reserved, out); });
}

HRESULT CWQCABridge::GetKeyTrust(uint64_t handle, uint32_t* status, WQBstr* text) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->GetKeyTrust(handle, status, text); });
}

HRESULT CWQCABridge::DuplicateCoreKey(uint64_t key, uint64_t* copy) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->DuplicateCoreKey(key, copy); });
}

HRESULT CWQCABridge::RefreshTokens() {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->RefreshTokens(); });
}

// The pointer comes back unwrapped. Calls made through it go directly to its object, outside the
// bridge's lock, and DropInner does not release it.
HRESULT CWQCABridge::QuerySsoInterface(IWQCASP** sso) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->QuerySsoInterface(sso); });
}

HRESULT CWQCABridge::CheckTokenKeyPresent(uint64_t handle, uint32_t release) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->CheckTokenKeyPresent(handle, release); });
}

HRESULT CWQCABridge::RegistryFindKeyById(const uint8_t* keyId, uint64_t* handle) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->FindKeyById(keyId, handle); });
}

HRESULT CWQCABridge::SetKeyReleaseMask(uint64_t handle, uint32_t mask) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->SetKeyReleaseMask(handle, mask); });
}

HRESULT CWQCABridge::DeriveKeyFromPassword(uint64_t handle, uint32_t scheme, const WQBstr salt, uint32_t iterations, uint32_t ivCipherId, uint32_t algorithmId, uint32_t keyLength, WQBstr* iv, uint64_t* key) {
  return Forward(m_inner, [&](IWQCA* inner) { return inner->DeriveKeyFromPassword(handle, scheme, salt, iterations, ivCipherId, algorithmId, keyLength, iv, key); });
}

// Unlike the Initialize without arguments, which returns S_OK on its own, this overload reaches
// the inner object. SetParent therefore has to come first.
HRESULT CWQCABridge::Initialize(uint32_t flags) {
  return Forward(m_inner2, [&](IWQCA2* inner) { return inner->Initialize(flags); });
}

HRESULT CWQCABridge::FindKeysFull(const WQAccessDescription* criteria, uint32_t count, const uint64_t* handles, uint32_t handleCount, uint32_t flags, uint32_t reserved, WQCAKeyInfo* out) {
  return Forward(m_inner2, [&](IWQCA2* inner) { return inner->FindKeysFull(criteria, count, handles, handleCount, flags, reserved, out); });
}

// Session numbers come from the inner object and are not recorded by the bridge, so sessions left
// open are not closed by Uninitialize or SetParent.
HRESULT CWQCABridge::CloseSession(int64_t session) {
  return Forward(m_inner2, [&](IWQCA2* inner) { return inner->CloseSession(session); });
}

// Starts a session whose number then goes to SignUpdate and SignFinal. The lock covers one call at
// a time and not the whole session, so calls from other threads may fall between the steps.
HRESULT CWQCABridge::SignInit(uint32_t scheme, uint32_t hashId, uint64_t handle, int64_t* session) {
  return Forward(m_inner2, [&](IWQCA2* inner) { return inner->SignInit(scheme, hashId, handle, session); });
}

HRESULT CWQCABridge::SignUpdate(int64_t session, const WQBstr data) {
  return Forward(m_inner2, [&](IWQCA2* inner) { return inner->SignUpdate(session, data); });
}

HRESULT CWQCABridge::SignFinal(int64_t session, WQBstr* signature) {
  return Forward(m_inner2, [&](IWQCA2* inner) { return inner->SignFinal(session, signature); });
}

// The signature to compare with is given at the start, which is why VerifyFinal needs nothing but
// the session number.
HRESULT CWQCABridge::VerifyInit(uint32_t scheme, uint32_t hashId, const WQBstr modulus, const WQBstr exponent, const WQBstr signature, int64_t* session) {
  return Forward(m_inner2, [&](IWQCA2* inner) { return inner->VerifyInit(scheme, hashId, modulus, exponent, signature, session); });
}

HRESULT CWQCABridge::VerifyUpdate(int64_t session, const WQBstr data) {
  return Forward(m_inner2, [&](IWQCA2* inner) { return inner->VerifyUpdate(session, data); });
}

// The verdict is the return value alone, and after Forward it is either a failure code or S_OK.
HRESULT CWQCABridge::VerifyFinal(int64_t session) {
  return Forward(m_inner2, [&](IWQCA2* inner) { return inner->VerifyFinal(session); });
}

HRESULT CWQCABridge::CheckKeyLength(uint32_t algorithmId, uint32_t bits, uint32_t* usableBits, uint32_t* ivLength) {
  return Forward(m_inner2, [&](IWQCA2* inner) { return inner->CheckKeyLength(algorithmId, bits, usableBits, ivLength); });
}

// From here on the calls go through m_inner3, so they fail with E_UNEXPECTED when the inner object
// has no IWQCA3, even if the older operations work.
HRESULT CWQCABridge::GetTokenObjectHandle(uint64_t handle, uint64_t* slot) {
  return Forward(m_inner3, [&](IWQCA3* inner) { return inner->GetTokenObjectHandle(handle, slot); });
}

HRESULT CWQCABridge::GetContainerKeyInfo(uint64_t handle, WQCAKeyDescription* description) {
  return Forward(m_inner3, [&](IWQCA3* inner) { return inner->GetContainerKeyInfo(handle, description); });
}

HRESULT CWQCABridge::GenerateKeyWithIv(uint32_t algorithmId, uint32_t keyLength, const uint8_t* keyId, uint64_t* key, WQBstr* iv) {
  return Forward(m_inner3, [&](IWQCA3* inner) { return inner->GenerateKeyWithIv(algorithmId, keyLength, keyId, key, iv); });
}

// This and the two lookups below need IWQCA4 and do not fall back to the IWQCA functions of the
// same name, which belong to the registry side.
HRESULT CWQCABridge::SetKeyId(uint64_t key, const uint8_t* keyId) {
  return Forward(m_inner4, [&](IWQCA4* inner) { return inner->SetKeyId(key, keyId); });
}

HRESULT CWQCABridge::CoreFindKeyById(const uint8_t* keyId, uint64_t* key) {
  return Forward(m_inner4, [&](IWQCA4* inner) { return inner->FindKeyById(keyId, key); });
}

HRESULT CWQCABridge::CoreGetKeyId(uint64_t key, uint8_t keyId[16]) {
  return Forward(m_inner4, [&](IWQCA4* inner) { return inner->GetKeyId(key, keyId); });
}

// Makes an empty bridge and returns its IWQCA pointer. The caller still has to attach an inner
// object with SetParent before the forwarded operations can work.
HRESULT WQCA_CreateCryptoAccessBridge(IWQCA** out) {
  WQRTC_CHECK(out != nullptr);
  // Tested again after the check macro, so a null out gives an error code even where the macro
  // lets execution go on.
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CVYRCABridge::CreateInstance(IID_IWQCA, reinterpret_cast<void**>(out));
}

// A second entry point with the same behaviour: each call makes a separate bridge, not a shared
// one.
HRESULT WQCA_CreateCryptoAccessBridgeInstance(IWQCA** out) { return WQCA_CreateCryptoAccessBridge(out); }
