// The crypto access object: CWQCA with its key registry, sessions and
// platform stubs, and the final class CVYRCA with its IUnknown.
#pragma once

#include <cstdint>
#include <map>

#include "cryptoaccess/wqca.h"
#include "cryptoaccess/wqcalockout.h"
#include "cryptoaccess/wqcastubs.h"
#include "cryptocore/provider.h"
#include "foundation/wqlock.h"
#include "foundation/wqpower.h"
#include "pki/wqtrust.h"

// Declares an object that keeps cryptographic keys behind 64-bit handles and offers wrapping,
// signing, password and trust operations on them. Loaders for passwords, key files, tokens and
// platform containers build a WQCAKeyRecord and register it in m_keys; later calls name the key by
// its handle and work on the record found there. Signing and verifying run as init, update and
// final calls, tied together by an entry in m_sessions. CWQCA holds this state and the shared
// logic, and asks pure virtual hooks for the decisions that vary; CVYRCA answers them and adds the
// COM identity. Initialize comes before use, and Uninitialize ends it.
struct WQCATokenEvents;
struct iP11Collection;
struct WQPolicyListItem;

// One registered key.
struct WQCAKeyRecord {
  // Read this before trustResult: a fresh record is in state 0 and already holds E_FAIL, so that
  // failure code alone does not mean an evaluation took place.
  uint32_t trustState = 0;  // 0 not evaluated, 1 running, 2 evaluated, 3 settled without evaluation
  WQFileTime trustTime = 0;
  HRESULT trustResult = E_FAIL;
  // Raw interface pointer, like containerKey below a raw pointer: copying the struct duplicates
  // the address without taking a reference, so records are passed around by pointer and should not
  // be copied casually.
  iWQTrustResult* trustResultObject = nullptr;
  uint32_t trustCookie = 0;
  // Handle under which the record is registered. It is 0 in a newly built record, because the
  // number is assigned by RegisterKeyRecord and not by the loader.
  uint64_t handle = 0;
  uint8_t keyId[16] = {};
  WQBstr label = nullptr;
  WQBstr certificate = nullptr;
  WQFileTime created = 0;
  WQFileTime lastUse = 0;
  WQBstr sourceName = nullptr;
  uint32_t fromSingleSignOn = 0;
  // Tells which core key fields matter: secretKey for form 0, privateKey and publicKey for form 1.
  // The default is 0, so a loader of key pairs has to set it.
  uint32_t form = 0;    // 0 secret key, 1 key pair
  uint32_t kind = 1;    // 1 crypto core, 2 token, 3 platform container
  // Separate from kind, which says where the key operations run. A password key and an imported
  // pair are both kind 1 but have origins 1 and 2. The default 0 is none of the listed origins, so
  // the builder of a record must fill it in.
  uint32_t origin = 0;  // 1 password key, 2 key file or imported pair, 3 token, 4 platform container
  uint64_t secretKey = 0;
  uint64_t privateKey = 0;
  uint64_t publicKey = 0;
  // These three values belong together and identify a key that stays on a token. IsTokenKeyUsable
  // takes them in this order; all are uint64_t, so the compiler does not notice a swap.
  uint64_t tokenSession = 0;
  uint64_t tokenPrivateKey = 0;
  uint64_t token = 0;
  WQCAContainerKey* containerKey = nullptr;
  int32_t certStatus = 0;
  // The end of validity is stored before its start here, while CheckKeyCertificate and
  // RegisterContainerKey take notBefore first. Both have the same type, so assign them by name and
  // avoid positional initialization.
  WQFileTime notAfter = 0;
  WQFileTime notBefore = 0;
  uint32_t listed = 0;
  // All 32 bits are set by default, so an AND with any nonzero mask is nonzero until the value is
  // narrowed.
  uint32_t releaseMask = 0xFFFFFFFFu;
  uint32_t releasing = 0;
};

// An open signature (kind 1) or verification (kind 2) session.
struct WQCASessionRecord {
  // Must be looked at before first and second, whose meaning changes with it. For kind 1 the core
  // session is in second; for kind 2 it is in first, and second is a key that has to be freed with
  // the session. The default 0 is neither kind.
  uint32_t kind = 0;
  int64_t first = 0;    // signature: key handle; verification: core session
  uint64_t second = 0;  // signature: core session; verification: core public key (owned)
  void* containerSession = nullptr;
};

// IWQCA and IWQCA4 both name a FindKeyById and a GetKeyId with one
// signature: the adapters give each its own overrider.
struct CWQCA_Registry : public virtual IWQCA {
  // Marked final so that CWQCA cannot override FindKeyById itself, which would put one body behind
  // both interfaces again. Inside CWQCA the plain name is ambiguous between the two adapters, so
  // call RegistryFindKeyById or CoreFindKeyById.
  HRESULT FindKeyById(const uint8_t* keyId, uint64_t* handle) final { return RegistryFindKeyById(keyId, handle); }
  HRESULT GetKeyId(uint64_t handle, uint8_t keyId[16]) final { return RegistryGetKeyId(handle, keyId); }
  virtual HRESULT RegistryFindKeyById(const uint8_t* keyId, uint64_t* handle) = 0;
  virtual HRESULT RegistryGetKeyId(uint64_t handle, uint8_t keyId[16]) = 0;
};
// The counterpart for IWQCA4. Its ids belong to core keys and not to registered handles, so the
// same 16 bytes may be known to one lookup and unknown to the other.
struct CWQCA_CoreKeyIds : public virtual IWQCA4 {
  HRESULT FindKeyById(const uint8_t* keyId, uint64_t* key) final { return CoreFindKeyById(keyId, key); }
  HRESULT GetKeyId(uint64_t key, uint8_t keyId[16]) final { return CoreGetKeyId(key, keyId); }
  virtual HRESULT CoreFindKeyById(const uint8_t* keyId, uint64_t* key) = 0;
  virtual HRESULT CoreGetKeyId(uint64_t key, uint8_t keyId[16]) = 0;
};

// The interfaces are virtual bases, so an interface reached by several paths exists once in the
// object. A pointer to a virtual base cannot be turned back into a derived pointer with
// static_cast, which is why CWQCA reaches the final class through virtual hooks. The mutex base is
// private: outside callers cannot lock the object.
class CWQCA : private CLockerMutex,
              public virtual CWQCA_Registry,
              public virtual IWQCA2,
              public virtual IWQCA3,
              public virtual IWQCA3_EFI,
              public virtual CWQCA_CoreKeyIds,
              public virtual IWQCA5,
              public virtual IWQCA5_MOB,
              public virtual IWQCA6,
              public virtual IWQCA7,
              public virtual IWQCA8,
              public virtual IWQCA9,
              public virtual IWQCA10,
              public virtual IWQCA11,
              public virtual IWQCA12,
              public virtual IWQCA13,
              public virtual IWQCAN2,
              public virtual IWQCANR,
              public virtual IWQCANR2,
              public virtual IWQCANR3,
              public virtual iWQCALocalApi,
              public virtual iWQTrustResponse {
 public:
  // No hook may be called from here or from the destructor. The CVYRCA part does not exist yet, or
  // no longer exists, and a virtual call to a pure function at that point is undefined behaviour.
  CWQCA();
  ~CWQCA() override;

  // --- hooks of the final class ---
  virtual HRESULT QueryOwnInterface(REFIID iid, void** out) = 0;
  // Pairs with ApplyTrustPolicies: one hook supplies the trust object, the other configures the
  // one it is given, so creation has to come first.
  virtual HRESULT CreateTrustObject(iWQTrust** out, uint32_t privateUse) = 0;
  virtual HRESULT ApplyTrustPolicies(iWQTrust* trust, uint32_t option) = 0;
  virtual uint32_t OnKeyContainerEvent() = 0;
  virtual int32_t IsLateTokenInit() = 0;
  virtual uint32_t KeepsContainerKeys() = 0;
  virtual int32_t IsRecoveryAccessAllowed() = 0;
  // This hook and the next two each test the flags of an access request and answer 1 or 0. They
  // are separate questions, and more than one can be answered with 1 for the same flags.
  virtual int32_t IsPolicyExemptAccess(uint32_t flags) = 0;
  virtual int32_t IsRestrictedAccess(uint32_t flags) = 0;
  virtual int32_t IsRecoveryAccess(uint32_t flags) = 0;
  virtual HRESULT OnKeyTimer() = 0;
  // The one hook with a body in CWQCA. CVYRCA does not override it, so the base answer applies
  // there.
  virtual int32_t AcceptTokenPolicyEntry(const wchar_t* name, const wchar_t* value);

  // --- IWQCA ---
  HRESULT Initialize() override;
  HRESULT Uninitialize() override;
  HRESULT EnumKeys(WQCAKeyInfo** keys, uint32_t* count) override;
  HRESULT GetKeyInfo(uint64_t handle, WQCAKeyInfo* info) override;
  // Simplest of four search forms. FindKeysAmong adds a list of candidate handles, FindKeysEx a
  // noLogin switch, and FindKeysFull a flags word; FindKeysWorker does the search for them, so a
  // change in matching belongs there.
  HRESULT FindKeys(const WQAccessDescription* criteria, uint32_t count, WQCAKeyInfo* out) override;
  HRESULT UnwrapKeyWithPrivateKey(uint64_t keyPair, uint32_t rsaScheme, const WQBstr wrapped, uint32_t algorithmId,
                                  uint32_t keyLength, uint64_t containerContext, uint64_t* key) override;
  HRESULT UnwrapKeyWithPassword(uint64_t passwordKey, uint32_t scheme, const WQBstr salt, uint32_t iterations,
                                uint32_t cipherId, const WQBstr wrapped, uint32_t algorithmId, uint32_t keyLength,
                                uint64_t* key) override;
  // Turns a core key into a registered one: key goes in as a core key, and handle comes out as a
  // registry handle. Both are uint64_t, so passing one where the other is expected compiles
  // without a warning.
  HRESULT AddKeyByHandle(const WQBstr label, uint64_t key, uint32_t listed, uint32_t scheme, const WQBstr verifier,
                         const WQBstr salt, uint32_t iterations, const uint8_t* keyId, uint64_t* handle) override;
  HRESULT AddPasswordKey(const WQBstr label, const WQBstr password, uint32_t listed, uint32_t scheme,
                         const WQBstr verifier, const WQBstr salt, uint32_t iterations, const uint8_t* keyId,
                         uint64_t* handle) override;
  HRESULT NotImplemented(void* first, void* second) override;
  HRESULT LoadKeyFileForPrivateUse(const WQBstr path, const WQBstr password, uint64_t** handles,
                                   uint32_t* count) override;
  HRESULT LoadKeyFile(const WQBstr path, void* reserved, const WQBstr password, uint64_t** handles, uint32_t* count,
                      WQBstr** certificates, WQBstr** names) override;
  HRESULT GetTokenSlots(uint64_t** slots, uint32_t* count) override;
  HRESULT GetTokens(WQCATokenInfo** tokens, uint32_t* count) override;
  HRESULT GetTokenInfo(uint64_t slot, WQCATokenInfo* info) override;
  HRESULT LoginToken(uint64_t slot, const WQBstr pin) override;
  HRESULT LoadTokenKeysForPrivateUse(uint64_t slot, uint64_t** handles, uint32_t* count) override;
  HRESULT LoadTokenKeys(uint64_t slot, uint64_t** handles, uint32_t* count, WQBstr** certificates,
                        WQBstr** names) override;
  HRESULT GetContainerKeys(void** keys, uint32_t* count) override;
  HRESULT AddContainerKey(const wchar_t* container, void* ignored1, void* ignored2, const WQBstr label,
                          const uint8_t* keyId, const WQBstr certificate, uint64_t* handle) override;
  HRESULT ImportEncryptedRsaKey(uint32_t algorithmId, const WQBstr iv, uint64_t decryptionKey,
                                const WQBstr encrypted, uint64_t* handle) override;
  // Addresses a single key, while ReleaseKeyGroup takes a group value. ReleaseKeyWithReason is the
  // internal form that also carries a reason.
  HRESULT ReleaseKey(uint64_t handle) override;
  HRESULT ReleaseKeyGroup(uint32_t group) override;
  HRESULT GetKeyLabel(uint64_t handle, WQBstr* label) override;
  HRESULT DigestText(const WQBstr text, uint8_t digest[16]) override;
  HRESULT ComputeKeyId(const WQBstr modulus, const WQBstr exponent, uint8_t keyId[16]) override;
  HRESULT GenerateSecretKey(uint32_t algorithmId, uint32_t keyLength, uint64_t* key) override;
  HRESULT GenerateRsaKeyPair(uint32_t bits, const WQBstr exponent, uint32_t cipherId, const WQBstr iv,
                             uint64_t encryptionKey, WQBstr* publicKey, WQBstr* encryptedPrivateKey,
                             uint8_t* keyId) override;
  HRESULT DeriveBytesFromPassword(uint64_t handle, uint32_t scheme, const WQBstr salt, uint32_t iterations,
                                  uint32_t length, WQBstr* out) override;
  HRESULT VerifyPassword(uint64_t handle, uint32_t scheme, const WQBstr salt, uint32_t iterations,
                         const WQBstr verifier) override;
  HRESULT WrapKeyWithPassword(uint64_t key, uint64_t passwordKey, uint32_t scheme, const WQBstr salt,
                              uint32_t iterations, uint32_t cipherId, WQBstr* wrapped) override;
  HRESULT WrapKeyWithPublicKey(uint64_t key, uint64_t keyPair, uint32_t rsaScheme, WQBstr* wrapped) override;
  HRESULT WrapKeyWithRawPublicKey(uint64_t key, uint32_t rsaScheme, const WQBstr modulus, const WQBstr exponent,
                                  WQBstr* wrapped) override;
  HRESULT GenerateRandom(uint32_t length, WQBstr* out) override;
  HRESULT FindKeysAmong(const WQAccessDescription* criteria, uint32_t count, const uint64_t* handles,
                        uint32_t handleCount, WQCAKeyInfo* out) override;
  HRESULT SetParent(IWQCA* parent) override;
  HRESULT GetTokenLibraries(WQCATokenLibraryInfo** libraries, uint32_t* count) override;
  HRESULT Encrypt(uint64_t key, uint32_t algorithmId, const WQBstr data, WQBstr* iv, WQBstr* out) override;
  HRESULT Decrypt(uint64_t key, uint32_t algorithmId, const WQBstr data, const WQBstr iv, WQBstr* out) override;
  HRESULT CheckKeyFilePassword(const WQBstr path, void* reserved, const WQBstr password, WQBstr** certificates,
                               uint32_t* count) override;
  // Returns both the challenge and the proof, and VerifyKeyProof needs both back with the same
  // key, modulus, exponent and scheme. The private KeyProof takes the challenge as input, so one
  // calculation can serve both sides.
  HRESULT ComputeKeyProof(uint64_t key, const WQBstr modulus, const WQBstr exponent, uint32_t scheme,
                          WQBstr* challenge, WQBstr* proof) override;
  HRESULT VerifyKeyProof(uint64_t key, const WQBstr modulus, const WQBstr exponent, uint32_t scheme,
                         const WQBstr challenge, const WQBstr proof) override;
  HRESULT FindKeysEx(const WQAccessDescription* criteria, uint32_t count, const uint64_t* handles,
                     uint32_t handleCount, uint32_t noLogin, uint32_t reserved, WQCAKeyInfo* out) override;
  HRESULT GetKeyTrust(uint64_t handle, uint32_t* status, WQBstr* text) override;
  HRESULT DuplicateCoreKey(uint64_t key, uint64_t* copy) override;
  HRESULT RefreshTokens() override;
  HRESULT QuerySsoInterface(IWQCASP** sso) override;
  HRESULT CheckTokenKeyPresent(uint64_t handle, uint32_t release) override;
  HRESULT SetKeyReleaseMask(uint64_t handle, uint32_t mask) override;
  HRESULT DeriveKeyFromPassword(uint64_t handle, uint32_t scheme, const WQBstr salt, uint32_t iterations,
                                uint32_t ivCipherId, uint32_t algorithmId, uint32_t keyLength, WQBstr* iv,
                                uint64_t* key) override;
  HRESULT RegistryFindKeyById(const uint8_t* keyId, uint64_t* handle) override;
  HRESULT RegistryGetKeyId(uint64_t handle, uint8_t keyId[16]) override;

  // --- IWQCA2 ---
  HRESULT Initialize(uint32_t flags) override;
  HRESULT FindKeysFull(const WQAccessDescription* criteria, uint32_t count, const uint64_t* handles,
                       uint32_t handleCount, uint32_t flags, uint32_t reserved, WQCAKeyInfo* out) override;
  HRESULT CloseSession(int64_t session) override;
  // Opens a session that SignUpdate feeds and SignFinal turns into a signature. CloseSession is
  // the way out for a session that is not carried through to its final call.
  HRESULT SignInit(uint32_t scheme, uint32_t hashId, uint64_t handle, int64_t* session) override;
  HRESULT SignUpdate(int64_t session, const WQBstr data) override;
  HRESULT SignFinal(int64_t session, WQBstr* signature) override;
  // The expected signature is handed over here, at the start. VerifyFinal therefore takes nothing
  // but the session and reports the verdict through its HRESULT, which must not be ignored.
  HRESULT VerifyInit(uint32_t scheme, uint32_t hashId, const WQBstr modulus, const WQBstr exponent,
                     const WQBstr signature, int64_t* session) override;
  HRESULT VerifyUpdate(int64_t session, const WQBstr data) override;
  HRESULT VerifyFinal(int64_t session) override;
  HRESULT CheckKeyLength(uint32_t algorithmId, uint32_t bits, uint32_t* usableBits, uint32_t* ivLength) override;

  // --- IWQCA3, IWQCA3_EFI, IWQCA4 ---
  HRESULT GetTokenObjectHandle(uint64_t handle, uint64_t* slot) override;
  HRESULT GetContainerKeyInfo(uint64_t handle, WQCAKeyDescription* description) override;
  HRESULT GenerateKeyWithIv(uint32_t algorithmId, uint32_t keyLength, const uint8_t* keyId, uint64_t* key,
                            WQBstr* iv) override;
  HRESULT Reserved5() override;
  HRESULT SetKeyId(uint64_t key, const uint8_t* keyId) override;
  HRESULT CoreFindKeyById(const uint8_t* keyId, uint64_t* key) override;
  HRESULT CoreGetKeyId(uint64_t key, uint8_t keyId[16]) override;

  // --- IWQCA5 to IWQCA13 ---
  HRESULT GetCapability(uint32_t* capability) override;
  HRESULT ReloadTokenLibraries() override;
  HRESULT ImportKeyPair(const WQBstr privateKey, const WQBstr certificate, int32_t forPrivateUse,
                        uint64_t* handle) override;
  HRESULT GenerateKeyWithValue(uint32_t algorithmId, uint32_t keyLength, const uint8_t* keyId, uint64_t* key,
                               WQBstr* iv, WQBstr* value) override;
  HRESULT ImportKey(uint32_t algorithmId, const uint8_t* keyId, const WQBstr value, uint64_t* key) override;
  HRESULT GenerateMacKey(uint32_t flags, uint32_t keyLength, const uint8_t* keyId, uint64_t* key) override;
  HRESULT WrapKey(uint64_t wrappingKey, uint64_t key, uint32_t cipherId, WQBstr* wrapped, WQBstr* iv) override;
  HRESULT UnwrapKey(uint64_t unwrappingKey, uint32_t cipherId, const WQBstr wrapped, const WQBstr iv,
                    uint32_t keyLength, const uint8_t* keyId, uint64_t* key) override;
  HRESULT ComputeHmac(uint64_t key, uint32_t macId, const WQBstr data, WQBstr* out) override;
  HRESULT GenerateKeyWithValueEx(uint32_t algorithmId, uint32_t keyLength, const uint8_t* keyId,
                                 uint32_t alternative, uint64_t* key, WQBstr* iv, WQBstr* value) override;
  HRESULT InitializeWithNumber(uint32_t number, uint32_t extraFlags) override;
  HRESULT GetTokenCertificates(uint64_t slot, WQBstr** certificates, uint32_t* count) override;
  HRESULT Reserved7() override;
  HRESULT LoadPlatformContainerKeys(uint64_t specification, void* first, void* second, uint32_t containerType,
                                    void* ignored) override;
  HRESULT GetContainerKeysEx(uint32_t flags, void** keys, uint32_t* count) override;
  HRESULT DisableTokenLibraryLoading() override;
  HRESULT EnumKeyHandles(uint32_t* count, uint64_t** handles) override;
  HRESULT GetTokenLibraryInfo(uint32_t libraryId, WQCATokenLibraryInfo** info) override;

  // --- notifications ---
  HRESULT OnKeyAdded(uint64_t handle) override;
  HRESULT OnKeyRemoved(uint64_t handle) override;
  HRESULT Advise(IUnknown* sink, REFIID sinkId, uint32_t* cookie) override;
  HRESULT UnadviseAll() override;
  HRESULT QueryAdvise(const IID* id, uint32_t* value) override;
  // Returns the handles together with the cookie, so a new sink gets its starting list from the
  // same call that subscribes it.
  HRESULT AdviseWithKeys(IUnknown* sink, REFIID sinkId, uint32_t* cookie, uint32_t* count,
                         uint64_t** handles) override;
  HRESULT Unadvise(uint32_t cookie) override;
  HRESULT QueryAdviseWithKeys(const IID* id, uint32_t* value, uint32_t* count, uint64_t** handles) override;
  HRESULT Unadvise2(uint32_t cookie) override;
  HRESULT OpenKeyFile(iP12Api* reader, void* reserved, const WQBstr password) override;
  // The answer to an evaluation begun earlier arrives here, in a call of its own and not as the
  // return value of the starting call.
  HRESULT OnTrustResult(uint64_t callerValue, uint32_t requestNumber, iWQTrustResult* result) override;

  // --- inside the object ---
  HRESULT InitializeWithFlags(uint32_t flags);
  // Works on a key that is still registered and is named by handle. DestroyKeyRecord is the step
  // after that: it expects a record already out of the registry, otherwise m_keys would keep a
  // dangling pointer.
  HRESULT ReleaseKeyWithReason(uint64_t handle, uint32_t reason);
  // Frees a record that is not (or no longer) in the registry.
  void DestroyKeyRecord(WQCAKeyRecord* record, uint32_t reason);
  // Registers a record built by a loader under a new handle of the series;
  // the registry owns it from then on.
  HRESULT RegisterKeyRecord(WQCAKeyRecord* record, uint64_t series, uint64_t* handle);
  HRESULT EnumKeyHandlesWorker(uint32_t* count, uint64_t** handles);
  // Takes the record and not a handle, so the lookup is done by then. The evaluation may still be
  // running on return: trustState 1 marks that, and the result comes in through OnTrustResult.
  HRESULT StartKeyTrust(WQCAKeyRecord* record);
  HRESULT CheckCertificateTrust(const WQBstr certificate, const WQBstr* more, uint32_t moreCount, uint32_t unused,
                                uint32_t privateUse);
  // Key files: the worker behind LoadKeyFile and LoadKeyFileForPrivateUse.
  HRESULT LoadKeysFromKeyFile(const WQBstr path, uint64_t passwordKey, uint32_t forPrivateUse, uint64_t** handles,
                              uint32_t* count, WQBstr** certificates, WQBstr** names);
  // Usage, grace and trust check of a key's certificate; its result (S_OK or
  // a positive remark) or a failure.
  HRESULT CheckKeyCertificate(const WQBstr certificate, int32_t forPrivateUse, WQBstr* subjectName,
                              WQFileTime* notBefore, WQFileTime* notAfter, uint8_t* keyId);
  // 1 when a platform-container key of the description's kind and name is
  // registered, else 0.
  int32_t IsContainerKeyLoaded(const WQCAContainerKey* description);
  // Tokens: the collection of the configured libraries, the keys of a
  // token, the pinpad policy and the test whether a token key still works.
  HRESULT LoadTokenLibraries();
  HRESULT GetTokensPolicyList(WQPolicyListItem** items, uint32_t* count);
  HRESULT LoadKeysFromToken(uint64_t slot, uint32_t forPrivateUse, uint64_t** handles, uint32_t* count,
                            WQBstr** certificates, WQBstr** names);
  HRESULT ApplyPinpadPolicy(uint64_t slot, WQCATokenInfo* info);
  HRESULT IsTokenKeyUsable(uint64_t session, uint64_t privateKey, uint64_t token);
  // Key lookup by access: the search behind FindKeys and its sister forms,
  // and the registration of a platform-container key.
  HRESULT FindKeysWorker(const WQAccessDescription* criteria, uint32_t count, const uint64_t* handles,
                         uint32_t handleCount, uint32_t flags, WQCAKeyInfo* out);
  HRESULT RegisterContainerKey(WQCAContainerKey* container, const uint8_t* keyId, const wchar_t* name,
                               const WQBstr label, const WQBstr certificate, HRESULT usage, WQFileTime notBefore,
                               WQFileTime notAfter, uint64_t* handle);
  // The token branches of unwrapping and signing.
  HRESULT TokenUnwrap(const WQCAKeyRecord* record, uint32_t rsaScheme, uint32_t keyType, const WQBstr wrapped,
                      uint32_t keyLength, WQCC_KeyHandle* key);
  // Needs no session output, since the token session is already in the record. TokenSignFinal must
  // get the same record to finish the operation begun here.
  HRESULT TokenSignInit(const WQCAKeyRecord* record, uint32_t scheme, uint32_t hashId);
  HRESULT TokenSignFinal(const WQCAKeyRecord* record, WQBstr* signature);
  // Static so that it can serve as a plain callback; owner carries the object. Cast it back to
  // exactly the pointer type it was converted from, because with virtual bases a CWQCA pointer and
  // an interface pointer to the same object can hold different addresses.
  static void OnPowerEvent(void* owner, uint64_t code);
  static uint32_t GetMechanismIvLength(uint32_t mechanism);
  // IV length of a core key type: its cipher's block size, 0 for the
  // double-length types; E_WQ_CRYPTO_KEYTYPE_INVALID for any other type.
  HRESULT GetKeyTypeIvLength(uint32_t keyType, uint32_t* ivLength) const;
  // Works on a record, as CheckPasswordVerifier does, so the caller must have resolved the handle.
  // Scheme, salt and iterations have to match those used when a verifier was made, or the derived
  // bytes will differ.
  HRESULT DerivePasswordBytes(uint32_t scheme, const WQBstr salt, uint32_t iterations, const WQCAKeyRecord* record,
                              uint32_t length, WQBstr* out);
  HRESULT CheckPasswordVerifier(uint32_t scheme, const WQBstr verifier, const WQBstr salt, uint32_t iterations,
                                const WQCAKeyRecord* record);
  // Accepts a core key as well as a password, the inputs in which AddKeyByHandle and
  // AddPasswordKey differ. The record comes back through out and is not yet owned by the registry;
  // if it is never registered, it has to go to DestroyKeyRecord.
  HRESULT CreatePasswordKeyRecord(const WQBstr label, uint64_t coreKey, const WQBstr password,
                                  const WQBstr sourceName, uint32_t fromSingleSignOn, uint32_t scheme,
                                  const WQBstr verifier, const WQBstr salt, uint32_t iterations,
                                  const uint8_t* keyId, WQCAKeyRecord** out);

  // The password-failure tracker (NULL before Initialize).
  CWQPasswordFailureTracker* LockoutTracker() const { return m_lockoutTracker; }
  const WQCryptoProviderTable& Provider() const { return m_provider; }
  uint32_t ObjectNumber() const { return m_objectNumber; }

 protected:
  using CLockerMutex::Lock;
  using CLockerMutex::Unlock;
  // Gives derived classes the lock as a CLocker reference. They could not convert to it
  // themselves, because the mutex is a private base.
  CLocker& Locker() { return *this; }

 private:
  // Lookup with the parent fallback; NULL and the code when the handle is
  // not here (the caller then asks the parent when it has one).
  WQCAKeyRecord* FindRecord(uint64_t handle);
  // Tests bits 63, 61 and 60 of the handle; one of them is enough. For 0x1000000000000005 the
  // upper half is 0x10000000, the AND leaves 0x10000000 and the result is true. For
  // 0x4000000000000005 it is 0x40000000, which the mask drops, so the result is false. The lower
  // half has no influence.
  static bool PassesAcceptance(uint64_t handle) { return ((handle >> 32) & 0xB0000000u) != 0; }
  HRESULT FillKeyInfo(const WQCAKeyRecord& record, WQCAKeyInfo* info);
  // S_FALSE when the handle is not registered here.
  HRESULT FindPasswordRecord(uint64_t handle, WQCAKeyRecord** record);
  // The form argument uses the codes of WQCAKeyRecord, 0 for a secret key and 1 for a pair. When
  // calling FindPasswordRecord above, compare with S_OK: S_FALSE counts as success for SUCCEEDED,
  // although no record was found.
  HRESULT FindUsableRecord(uint64_t handle, uint32_t form, WQCAKeyRecord** record);
  void NoteKeyUse(WQCAKeyRecord* record);
  HRESULT RsaWrapUnder(uint64_t publicKey, uint64_t key, uint32_t mechanism, WQBstr* wrapped);
  // Has the parameters of GenerateKeyWithValueEx plus a variant, which makes it wide enough for
  // the narrower generating methods too.
  HRESULT GenerateKeyCommon(uint32_t algorithmId, uint32_t keyLength, const uint8_t* keyId, uint32_t variant,
                            uint32_t alternative, uint64_t* key, WQBstr* iv, WQBstr* value);
  void DestroySession(WQCASessionRecord* session);
  bool Uninitializing() const { return m_uninitializing != 0; }
  HRESULT KeyProof(uint64_t key, const WQBstr modulus, const WQBstr exponent, const uint8_t* challenge,
                   uint32_t length, uint8_t** proof);

  WQCryptoProviderTable m_provider{};
  // SetParent receives just an IWQCA. The two wider parent interfaces have fields of their own,
  // and all three start as null, so test the pointer you are about to call through and not one of
  // the others.
  IWQCA* m_parent = nullptr;
  IWQCA2* m_parent2 = nullptr;
  IWQCA3* m_parent3 = nullptr;
  uint32_t m_parentCookie = 0;
  iCspCngMgr* m_containerKeyStore = nullptr;
  WQCAKeyContainer* m_keyContainer = nullptr;
  iP11Collection* m_tokenCollection = nullptr;
  // Starts at 1 while m_tokenCollection is null: a fresh object is in the deferred state and has
  // no collection yet.
  uint32_t m_tokensDeferred = 1;
  iWQTrust* m_trust = nullptr;
  IWQCASP* m_sso = nullptr;
  uint32_t m_objectNumber = 0;
  // At 32 bits it fits into the lower half of a handle, the half that PassesAcceptance shifts out.
  uint32_t m_handleCounter = 0;
  uint64_t m_sessionCounter = 0;
  uint32_t m_initFlags = 0;
  uint32_t m_signOnly = 0;
  uint32_t m_keepContainerKeys = 0;
  // The map holds raw pointers, so erasing an entry frees nothing: take the record out, then pass
  // it to DestroyKeyRecord. The map key is signed, so a handle with bit 63 set becomes negative
  // and sorts before the others.
  std::map<int64_t, WQCAKeyRecord*> m_keys;
  // Owns its sessions in the same way; DestroySession frees what a removed entry points to.
  std::map<int64_t, WQCASessionRecord*> m_sessions;
  WQCAEventSource* m_eventSource = nullptr;
  _PowerEvtListenerThread* m_powerListener = nullptr;
  void* m_keyTimer = nullptr;
  uint32_t m_keyTimerPeriod = 0;
  WQCATokenEvents* m_tokenEvents = nullptr;
  uint32_t m_tokenReloadDisabled = 0;
  CWQPasswordFailureTracker* m_lockoutTracker = nullptr;
  // 1 from a successful Initialize to the next Uninitialize.
  uint32_t m_initialized = 0;
  // 1 while this object holds a start of the provider.
  uint32_t m_providerStarted = 0;
  // 1 while Uninitialize runs.
  uint32_t m_uninitializing = 0;
};

// As the most derived class it constructs the virtual bases, CWQCA before the COM root. The COM
// root is therefore not yet built while the CWQCA constructor runs, and is already destroyed when
// the CWQCA destructor runs.
class CVYRCA final : public virtual CWQCA, public virtual CWQInternalComRootTpl<CVYRCA> {
 public:
  using Interfaces = WQInterfaces<CVYRCA, IWQCA, IWQCA2, IWQCA3, IWQCA4, IWQCA5, IWQCA6, IWQCA7, IWQCANR,
                                  iWQCALocalApi, iWQTrustResponse>;
  CVYRCA() = default;
  ~CVYRCA() override = default;

  // The Interfaces list above names ten interfaces, fewer than CWQCA inherits. Adding a base to
  // CWQCA does not add it to that list.
  HRESULT InternalQueryInterface(REFIID iid, void** out) override;

  // Gives code in CWQCA a way to the QueryInterface of this class, which CWQCA cannot name because
  // the COM root joins only here.
  HRESULT QueryOwnInterface(REFIID iid, void** out) override { return QueryInterface(iid, out); }
  HRESULT CreateTrustObject(iWQTrust** out, uint32_t privateUse) override;
  HRESULT ApplyTrustPolicies(iWQTrust* trust, uint32_t option) override;
  uint32_t OnKeyContainerEvent() override { return 0; }
  int32_t IsLateTokenInit() override;
  uint32_t KeepsContainerKeys() override { return 0; }
  int32_t IsRecoveryAccessAllowed() override;
  // The three access tests read separate bits of one flags word. For 0x50 this one and
  // IsRestrictedAccess return 1, since 0x10 and 0x40 are set, and IsRecoveryAccess returns 0
  // because 0x01 is clear.
  int32_t IsPolicyExemptAccess(uint32_t flags) override { return (flags & 0x10) != 0 ? 1 : 0; }
  int32_t IsRestrictedAccess(uint32_t flags) override { return (flags & 0x40) != 0 ? 1 : 0; }
  int32_t IsRecoveryAccess(uint32_t flags) override { return (flags & 0x01) != 0 ? 1 : 0; }
  // A failure code, so a caller that treats the result as an HRESULT sees that this class does no
  // timer work.
  HRESULT OnKeyTimer() override { return E_NOTIMPL; }
};

// Policy indexes read by the object.
inline constexpr uint32_t kWQCAPolicyUserKeyTrustControl = 35;
// An index and not a setting: changing the number would make the object read a different policy.
inline constexpr uint32_t kWQCAPolicyRestrictCertEku = 37;
inline constexpr uint32_t kWQCAPolicyDisableCertChainControl = 82;
