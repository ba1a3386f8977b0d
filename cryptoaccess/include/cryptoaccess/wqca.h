// The crypto access service: one object per owner that starts the crypto
// core with the random generator the policies name, keeps keys under 64-bit
// key handles and encrypts, digests, signs and verifies for its callers,
// reached through the IWQCA interface family.
//
// Buffers and texts cross these interfaces as counted strings (WQBstr);
// what an operation hands out belongs to the caller. Key handles of the
// registry carry a series in their top 16 bits; crypto-core key handles are
// the core's own values.
#pragma once

#include <cstdint>

#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

// Forward declarations suffice, since this header uses these types only through pointers; code
// that creates or reads one needs its full definition.
struct WQAccessDescription;
struct WQCATokenInfo;
struct WQCATokenLibraryInfo;
struct WQCAKeyDescription;
struct IWQCASP;
struct iP12Api;

// Key-handle series.
inline constexpr uint64_t WQCA_SERIES_CORE = 0xB001000000000000ull;
// The series shows in the top 16 bits alone: 0xB002000000000005 >> 48 gives 0xB002, a token key,
// and the lower 48 bits are left for the individual key.
inline constexpr uint64_t WQCA_SERIES_TOKEN = 0xB002000000000000ull;
inline constexpr uint64_t WQCA_SERIES_CONTAINER = 0xB003000000000000ull;

// Initialisation flags.
enum : uint32_t {
  // Single bits, so they combine by OR: software with sign-only is 0x02 | 0x04 = 0x06. A new flag
  // must not reuse a taken bit.
  WQCA_INIT_ALTERNATIVE = 0x01,
  WQCA_INIT_SOFTWARE = 0x02,
  WQCA_INIT_SIGN_ONLY = 0x04,
  WQCA_INIT_TOKEN_OPTION = 0x08,
  WQCA_INIT_UNWRAP_OPTION = 0x10,
  WQCA_INIT_DEFER_TOKENS = 0x40,
};

// Password checks are locked out.
inline constexpr HRESULT E_WQCA_PASSWORD_LOCKED_OUT = static_cast<HRESULT>(0x807A0159u);

// Power-event release group and reasons of a key release.
inline constexpr uint32_t WQCA_RELEASE_ORDINARY = 0;
inline constexpr uint32_t WQCA_RELEASE_POWER = 8;
// As a bit pattern 12 is 8 + 4, so a test with & 8 matches this value as well as the power one;
// telling the two apart takes a comparison for equality.
inline constexpr uint32_t WQCA_RELEASE_TIMER = 12;

// The public description of a key.
struct WQCAKeyInfo {
  uint64_t handle;
  uint32_t keyClass;  // 1 secret key, 2 key pair
  uint32_t kind;      // 1 crypto core, 2 token, 3 platform container
  // Not interchangeable with kind, though both are small numbers: 2 means a token in kind but a
  // key file or imported pair here, and a token is 3.
  uint32_t origin;    // 1 password key, 2 key file or imported pair, 3 token, 4 platform container
  uint32_t fromSingleSignOn;
  // The strings belong to the record. Copying the struct copies only the pointers, so no more than
  // one of the copies may be passed to WQCA_ClearKeyInfo.
  WQBstr label;
  WQBstr sourceName;
  uint8_t keyId[16];
  WQFileTime created;
  WQFileTime lastUse;
  WQBstr certificate;
  int32_t certStatus;
  WQFileTime notBefore;
  WQFileTime notAfter;
};

// Frees the strings of one record and zeroes it; NULL is ignored.
void WQCA_ClearKeyInfo(WQCAKeyInfo* info);
// Clears count records and frees the array (malloc); NULL or 0 does nothing.
void WQCA_FreeKeyInfoArray(WQCAKeyInfo* array, uint32_t count);

// ---------------------------------------------------------------------------
// Interface ids.

inline constexpr IID IID_IWQCA = WQIID_Main(0x00000050);
// The numbers do not follow the interface names: IWQCA2 has 0x186 and IWQCA4 has 0x01. Callers ask
// for an interface by these values, so changing one cuts them off.
inline constexpr IID IID_IWQCA2 = WQIID_Main(0x00000186);
inline constexpr IID IID_IWQCA3 = WQIID_Main(0x00000245);
inline constexpr IID IID_IWQCA3_EFI = WQIID_Main(0x00000FE3);
inline constexpr IID IID_IWQCA4 = WQIID_Main(0x00000001);
inline constexpr IID IID_IWQCA5 = WQIID_Main(0x00000046);
// The one id in this list built with WQIID_Second, so its number must not be compared with the
// WQIID_Main numbers around it.
inline constexpr IID IID_IWQCA5_MOB = WQIID_Second(0x00000043);
inline constexpr IID IID_IWQCA6 = WQIID_Main(0x00000047);
inline constexpr IID IID_IWQCA7 = WQIID_Main(0x0000004C);
inline constexpr IID IID_IWQCA8 = WQIID_Main(0x0000004E);
inline constexpr IID IID_IWQCA9 = WQIID_Main(0x00000051);
inline constexpr IID IID_IWQCA10 = WQIID_Main(0x00000052);
inline constexpr IID IID_IWQCA11 = WQIID_Main(0x00000053);
inline constexpr IID IID_IWQCA12 = WQIID_Main(0x00000055);
inline constexpr IID IID_IWQCA13 = WQIID_Main(0x0000010A);
inline constexpr IID IID_IWQCAN2 = WQIID_Main(0x00000286);
inline constexpr IID IID_IWQCANR = WQIID_Main(0x00000073);
inline constexpr IID IID_IWQCANR2 = WQIID_Main(0x0000004D);
inline constexpr IID IID_IWQCANR3 = WQIID_Main(0x00000054);
inline constexpr IID IID_iWQCALocalApi = WQIID_Main(0x00000061);
// The second notification-sink id that Advise accepts.
inline constexpr IID IID_WQCASink74 = WQIID_Main(0x00000074);

// ---------------------------------------------------------------------------
// The interfaces. Slot numbers count from 5 (after IUnknown and the two
// destructor slots).

struct IWQCA : public virtual IUnknown {
  // The interfaces below each carry their id as kIid, a static member that takes up no slot. A
  // method's slot follows from its place in the struct, so inserting, removing or swapping
  // declarations breaks callers compiled with the previous order.
  static constexpr IID kIid = IID_IWQCA;
  virtual HRESULT Initialize() = 0;                                                             // 5
  virtual HRESULT Uninitialize() = 0;                                                           // 6
  // The caller owns the result. WQCA_FreeKeyInfoArray takes this same array and count, and frees
  // the strings of each record with it.
  virtual HRESULT EnumKeys(WQCAKeyInfo** keys, uint32_t* count) = 0;                            // 7
  // Fills a record that the caller provides, so clean up with WQCA_ClearKeyInfo;
  // WQCA_FreeKeyInfoArray would try to free the record's own memory as well.
  virtual HRESULT GetKeyInfo(uint64_t handle, WQCAKeyInfo* info) = 0;                           // 8
  // count is the sole length that goes with criteria and out; nothing else tells the callee how
  // much room out has.
  virtual HRESULT FindKeys(const WQAccessDescription* criteria, uint32_t count, WQCAKeyInfo* out) = 0;  // 9
  // WrapKeyWithPublicKey returns only the wrapped string, so the caller must itself remember the
  // RSA scheme, the algorithm and the key length in order to unwrap here.
  virtual HRESULT UnwrapKeyWithPrivateKey(uint64_t keyPair, uint32_t rsaScheme, const WQBstr wrapped,
                                          uint32_t algorithmId, uint32_t keyLength, uint64_t containerContext,
                                          uint64_t* key) = 0;  // 10
  virtual HRESULT UnwrapKeyWithPassword(uint64_t passwordKey, uint32_t scheme, const WQBstr salt,
                                        uint32_t iterations, uint32_t cipherId, const WQBstr wrapped,
                                        uint32_t algorithmId, uint32_t keyLength, uint64_t* key) = 0;  // 11
  // A key goes in and a handle comes out, both as plain uint64_t, so the compiler does not notice
  // a core handle used where a registry handle is wanted.
  virtual HRESULT AddKeyByHandle(const WQBstr label, uint64_t key, uint32_t listed, uint32_t scheme,
                                 const WQBstr verifier, const WQBstr salt, uint32_t iterations,
                                 const uint8_t* keyId, uint64_t* handle) = 0;  // 12
  // Has the parameters of AddKeyByHandle except for the second, which is the password text in
  // place of an existing key.
  virtual HRESULT AddPasswordKey(const WQBstr label, const WQBstr password, uint32_t listed, uint32_t scheme,
                                 const WQBstr verifier, const WQBstr salt, uint32_t iterations,
                                 const uint8_t* keyId, uint64_t* handle) = 0;  // 13
  // Holds slot 14. Without it LoadKeyFileForPrivateUse would move from 15 to 14, and every later
  // method would move with it.
  virtual HRESULT NotImplemented(void* first, void* second) = 0;                                 // 14
  virtual HRESULT LoadKeyFileForPrivateUse(const WQBstr path, const WQBstr password, uint64_t** handles,
                                           uint32_t* count) = 0;  // 15
  // One count covers the three arrays handles, certificates and names, so they are to be read in
  // parallel, and the caller has all three to free. LoadTokenKeys returns the same shape.
  virtual HRESULT LoadKeyFile(const WQBstr path, void* reserved, const WQBstr password, uint64_t** handles,
                              uint32_t* count, WQBstr** certificates, WQBstr** names) = 0;  // 16
  virtual HRESULT GetTokenSlots(uint64_t** slots, uint32_t* count) = 0;                          // 17
  virtual HRESULT GetTokens(WQCATokenInfo** tokens, uint32_t* count) = 0;                        // 18
  virtual HRESULT GetTokenInfo(uint64_t slot, WQCATokenInfo* info) = 0;                          // 19
  virtual HRESULT LoginToken(uint64_t slot, const WQBstr pin) = 0;                               // 20
  virtual HRESULT LoadTokenKeysForPrivateUse(uint64_t slot, uint64_t** handles, uint32_t* count) = 0;  // 21
  virtual HRESULT LoadTokenKeys(uint64_t slot, uint64_t** handles, uint32_t* count, WQBstr** certificates,
                                WQBstr** names) = 0;  // 22
  // The signature does not tell the element type, so nothing checks the caller's cast from void*.
  virtual HRESULT GetContainerKeys(void** keys, uint32_t* count) = 0;                            // 23
  // The two ignored arguments still have to be passed, since label and the rest are found by
  // position.
  virtual HRESULT AddContainerKey(const wchar_t* container, void* ignored1, void* ignored2, const WQBstr label,
                                  const uint8_t* keyId, const WQBstr certificate, uint64_t* handle) = 0;  // 24
  // The RSA key comes in encrypted and its decryption key is a handle. IWQCA5_MOB::ImportKeyPair
  // differs: it takes the private key as a string with no decryption key beside it.
  virtual HRESULT ImportEncryptedRsaKey(uint32_t algorithmId, const WQBstr iv, uint64_t decryptionKey,
                                        const WQBstr encrypted, uint64_t* handle) = 0;  // 25
  virtual HRESULT ReleaseKey(uint64_t handle) = 0;                                               // 26
  virtual HRESULT ReleaseKeyGroup(uint32_t group) = 0;                                           // 27
  // As a parameter, keyId[16] is only a pointer. The compiler does not check its size, so the
  // caller must see to 16 writable bytes.
  virtual HRESULT GetKeyId(uint64_t handle, uint8_t keyId[16]) = 0;                              // 28
  virtual HRESULT GetKeyLabel(uint64_t handle, WQBstr* label) = 0;                               // 29
  virtual HRESULT DigestText(const WQBstr text, uint8_t digest[16]) = 0;                         // 30
  // Modulus and exponent have the same type, so swapping them compiles without a warning.
  virtual HRESULT ComputeKeyId(const WQBstr modulus, const WQBstr exponent, uint8_t keyId[16]) = 0;  // 31
  virtual HRESULT GenerateSecretKey(uint32_t algorithmId, uint32_t keyLength, uint64_t* key) = 0;  // 32
  // The private half is handed out only in encrypted form. Keep the cipher id, IV and encryption
  // key, as ImportEncryptedRsaKey asks for all three to take the key back in.
  virtual HRESULT GenerateRsaKeyPair(uint32_t bits, const WQBstr exponent, uint32_t cipherId, const WQBstr iv,
                                     uint64_t encryptionKey, WQBstr* publicKey, WQBstr* encryptedPrivateKey,
                                     uint8_t* keyId) = 0;  // 33
  // Gives the derived bytes to the caller as a string, whereas DeriveKeyFromPassword in the last
  // slot returns a key handle.
  virtual HRESULT DeriveBytesFromPassword(uint64_t handle, uint32_t scheme, const WQBstr salt, uint32_t iterations,
                                          uint32_t length, WQBstr* out) = 0;  // 34
  // The verdict comes in the result code alone, so the caller must test it. Scheme, salt and
  // iterations have to be those the verifier was made with.
  virtual HRESULT VerifyPassword(uint64_t handle, uint32_t scheme, const WQBstr salt, uint32_t iterations,
                                 const WQBstr verifier) = 0;  // 35
  // Only the wrapped string comes back. Scheme, salt, iterations and cipher must be kept next to
  // it, because UnwrapKeyWithPassword asks for them again, together with the key's algorithm and
  // length.
  virtual HRESULT WrapKeyWithPassword(uint64_t key, uint64_t passwordKey, uint32_t scheme, const WQBstr salt,
                                      uint32_t iterations, uint32_t cipherId, WQBstr* wrapped) = 0;  // 36
  virtual HRESULT WrapKeyWithPublicKey(uint64_t key, uint64_t keyPair, uint32_t rsaScheme, WQBstr* wrapped) = 0;  // 37
  // Takes the public key as modulus and exponent, so no handle of a key pair is needed as in
  // WrapKeyWithPublicKey.
  virtual HRESULT WrapKeyWithRawPublicKey(uint64_t key, uint32_t rsaScheme, const WQBstr modulus,
                                          const WQBstr exponent, WQBstr* wrapped) = 0;  // 38
  virtual HRESULT GenerateRandom(uint32_t length, WQBstr* out) = 0;                              // 39
  // FindKeys with a list of handles added. count goes with criteria and handleCount with handles;
  // both are uint32_t, so a mix-up compiles.
  virtual HRESULT FindKeysAmong(const WQAccessDescription* criteria, uint32_t count, const uint64_t* handles,
                                uint32_t handleCount, WQCAKeyInfo* out) = 0;  // 40
  virtual HRESULT SetParent(IWQCA* parent) = 0;                                                  // 41
  virtual HRESULT GetTokenLibraries(WQCATokenLibraryInfo** libraries, uint32_t* count) = 0;      // 42
  // iv is passed by address, so the call can hand one back. It has to be kept with the output,
  // because Decrypt takes it as an input.
  virtual HRESULT Encrypt(uint64_t key, uint32_t algorithmId, const WQBstr data, WQBstr* iv, WQBstr* out) = 0;  // 43
  virtual HRESULT Decrypt(uint64_t key, uint32_t algorithmId, const WQBstr data, const WQBstr iv, WQBstr* out) = 0;  // 44
  // Hands out certificates but no key handles, unlike LoadKeyFile.
  virtual HRESULT CheckKeyFilePassword(const WQBstr path, void* reserved, const WQBstr password,
                                       WQBstr** certificates, uint32_t* count) = 0;  // 45
  // Both the challenge and the proof are outputs. VerifyKeyProof needs the two together, along
  // with the same modulus, exponent and scheme.
  virtual HRESULT ComputeKeyProof(uint64_t key, const WQBstr modulus, const WQBstr exponent, uint32_t scheme,
                                  WQBstr* challenge, WQBstr* proof) = 0;  // 46
  virtual HRESULT VerifyKeyProof(uint64_t key, const WQBstr modulus, const WQBstr exponent, uint32_t scheme,
                                 const WQBstr challenge, const WQBstr proof) = 0;  // 47
  // Extends FindKeysAmong by two numbers before out. IWQCA2::FindKeysFull has the same list again,
  // but with flags in the place of noLogin.
  virtual HRESULT FindKeysEx(const WQAccessDescription* criteria, uint32_t count, const uint64_t* handles,
                             uint32_t handleCount, uint32_t noLogin, uint32_t reserved, WQCAKeyInfo* out) = 0;  // 48
  virtual HRESULT GetKeyTrust(uint64_t handle, uint32_t* status, WQBstr* text) = 0;              // 49
  virtual HRESULT DuplicateCoreKey(uint64_t key, uint64_t* copy) = 0;                            // 50
  virtual HRESULT RefreshTokens() = 0;                                                           // 51
  virtual HRESULT QuerySsoInterface(IWQCASP** sso) = 0;                                          // 52
  virtual HRESULT CheckTokenKeyPresent(uint64_t handle, uint32_t release) = 0;                   // 53
  virtual HRESULT FindKeyById(const uint8_t* keyId, uint64_t* handle) = 0;                       // 54
  virtual HRESULT SetKeyReleaseMask(uint64_t handle, uint32_t mask) = 0;                         // 55
  virtual HRESULT DeriveKeyFromPassword(uint64_t handle, uint32_t scheme, const WQBstr salt, uint32_t iterations,
                                        uint32_t ivCipherId, uint32_t algorithmId, uint32_t keyLength, WQBstr* iv,
                                        uint64_t* key) = 0;  // 56
};

struct IWQCA2 : public virtual IUnknown {
  static constexpr IID kIid = IID_IWQCA2;
  // Takes a flags word, which IWQCA::Initialize has no parameter for. The two are separate
  // methods, each in slot 5 of its own interface.
  virtual HRESULT Initialize(uint32_t flags) = 0;                                                // 5
  virtual HRESULT FindKeysFull(const WQAccessDescription* criteria, uint32_t count, const uint64_t* handles,
                               uint32_t handleCount, uint32_t flags, uint32_t reserved, WQCAKeyInfo* out) = 0;  // 6
  virtual HRESULT CloseSession(int64_t session) = 0;                                             // 7
  // Signing goes in steps: this call yields the session, SignUpdate feeds data to it and SignFinal
  // returns the signature. The session is a signed 64-bit value of its own and not a key handle.
  virtual HRESULT SignInit(uint32_t scheme, uint32_t hashId, uint64_t handle, int64_t* session) = 0;  // 8
  virtual HRESULT SignUpdate(int64_t session, const WQBstr data) = 0;                            // 9
  virtual HRESULT SignFinal(int64_t session, WQBstr* signature) = 0;                             // 10
  // The signature is given at the start, so VerifyFinal needs no further input and reports through
  // its result code alone. The public key comes as modulus and exponent, not as a handle.
  virtual HRESULT VerifyInit(uint32_t scheme, uint32_t hashId, const WQBstr modulus, const WQBstr exponent,
                             const WQBstr signature, int64_t* session) = 0;  // 11
  virtual HRESULT VerifyUpdate(int64_t session, const WQBstr data) = 0;                          // 12
  virtual HRESULT VerifyFinal(int64_t session) = 0;                                              // 13
  virtual HRESULT CheckKeyLength(uint32_t algorithmId, uint32_t bits, uint32_t* usableBits, uint32_t* ivLength) = 0;  // 14
};

struct IWQCA3 : public virtual IUnknown {
  static constexpr IID kIid = IID_IWQCA3;
  virtual HRESULT GetTokenObjectHandle(uint64_t handle, uint64_t* slot) = 0;                     // 5
  virtual HRESULT GetContainerKeyInfo(uint64_t handle, WQCAKeyDescription* description) = 0;     // 6
  // keyId is an input here, given by the caller; the outputs are the key handle and the IV.
  virtual HRESULT GenerateKeyWithIv(uint32_t algorithmId, uint32_t keyLength, const uint8_t* keyId, uint64_t* key,
                                    WQBstr* iv) = 0;  // 7
};

struct IWQCA3_EFI : public virtual IUnknown {
  static constexpr IID kIid = IID_IWQCA3_EFI;
  virtual HRESULT Reserved5() = 0;  // 5
};

// Key ids of crypto-core keys.
struct IWQCA4 : public virtual IUnknown {
  // FindKeyById and GetKeyId have the same signatures as in IWQCA. In a class that derives
  // directly from both interfaces, one override serves both, so giving core keys their own
  // behaviour takes a separate base or object.
  static constexpr IID kIid = IID_IWQCA4;
  virtual HRESULT SetKeyId(uint64_t key, const uint8_t* keyId) = 0;   // 5
  virtual HRESULT FindKeyById(const uint8_t* keyId, uint64_t* key) = 0;  // 6
  virtual HRESULT GetKeyId(uint64_t key, uint8_t keyId[16]) = 0;      // 7
};

struct IWQCA5 : public virtual IUnknown {
  static constexpr IID kIid = IID_IWQCA5;
  virtual HRESULT GetCapability(uint32_t* capability) = 0;  // 5
  virtual HRESULT ReloadTokenLibraries() = 0;               // 6
};

struct IWQCA5_MOB : public virtual IUnknown {
  static constexpr IID kIid = IID_IWQCA5_MOB;
  virtual HRESULT ImportKeyPair(const WQBstr privateKey, const WQBstr certificate, int32_t forPrivateUse,
                                uint64_t* handle) = 0;  // 5
};

struct IWQCA6 : public virtual IUnknown {
  static constexpr IID kIid = IID_IWQCA6;
  // Besides the handle, the key's value comes out as a string that the caller owns. ImportKey
  // takes such a value, with the algorithm and key id given again.
  virtual HRESULT GenerateKeyWithValue(uint32_t algorithmId, uint32_t keyLength, const uint8_t* keyId, uint64_t* key,
                                       WQBstr* iv, WQBstr* value) = 0;  // 5
  virtual HRESULT ImportKey(uint32_t algorithmId, const uint8_t* keyId, const WQBstr value, uint64_t* key) = 0;  // 6
};

struct IWQCA7 : public virtual IUnknown {
  static constexpr IID kIid = IID_IWQCA7;
  virtual HRESULT GenerateMacKey(uint32_t flags, uint32_t keyLength, const uint8_t* keyId, uint64_t* key) = 0;  // 5
  // The outputs are wrapped first and then iv, the reverse of IWQCA::Encrypt. Both are WQBstr*, so
  // swapping them compiles. UnwrapKey needs both strings.
  virtual HRESULT WrapKey(uint64_t wrappingKey, uint64_t key, uint32_t cipherId, WQBstr* wrapped, WQBstr* iv) = 0;  // 6
  virtual HRESULT UnwrapKey(uint64_t unwrappingKey, uint32_t cipherId, const WQBstr wrapped, const WQBstr iv,
                            uint32_t keyLength, const uint8_t* keyId, uint64_t* key) = 0;  // 7
  virtual HRESULT ComputeHmac(uint64_t key, uint32_t macId, const WQBstr data, WQBstr* out) = 0;  // 8
};

struct IWQCA8 : public virtual IUnknown {
  static constexpr IID kIid = IID_IWQCA8;
  // Extends IWQCA6::GenerateKeyWithValue by alternative, which sits between keyId and the outputs
  // and not at the end.
  virtual HRESULT GenerateKeyWithValueEx(uint32_t algorithmId, uint32_t keyLength, const uint8_t* keyId,
                                         uint32_t alternative, uint64_t* key, WQBstr* iv, WQBstr* value) = 0;  // 5
};

struct IWQCA9 : public virtual IUnknown {
  static constexpr IID kIid = IID_IWQCA9;
  virtual HRESULT InitializeWithNumber(uint32_t number, uint32_t extraFlags) = 0;                // 5
  virtual HRESULT GetTokenCertificates(uint64_t slot, WQBstr** certificates, uint32_t* count) = 0;  // 6
  virtual HRESULT Reserved7() = 0;                                                               // 7
};

struct IWQCA10 : public virtual IUnknown {
  static constexpr IID kIid = IID_IWQCA10;
  virtual HRESULT LoadPlatformContainerKeys(uint64_t specification, void* first, void* second, uint32_t containerType,
                                            void* ignored) = 0;  // 5
};

struct IWQCA11 : public virtual IUnknown {
  static constexpr IID kIid = IID_IWQCA11;
  // GetContainerKeys with a flags word in front; the keys again come back untyped.
  virtual HRESULT GetContainerKeysEx(uint32_t flags, void** keys, uint32_t* count) = 0;  // 5
};

struct IWQCA12 : public virtual IUnknown {
  static constexpr IID kIid = IID_IWQCA12;
  virtual HRESULT DisableTokenLibraryLoading() = 0;                       // 5
  // count comes before the array here, the other way round from IWQCA::EnumKeys, and the entries
  // are bare handles, so there are no strings in them to free.
  virtual HRESULT EnumKeyHandles(uint32_t* count, uint64_t** handles) = 0;  // 6
};

struct IWQCA13 : public virtual IUnknown {
  static constexpr IID kIid = IID_IWQCA13;
  virtual HRESULT GetTokenLibraryInfo(uint32_t libraryId, WQCATokenLibraryInfo** info) = 0;  // 5
};

// Notification sink of key registrations.
struct IWQCAN2 : public virtual IUnknown {
  // Implemented by the listener. Its object goes to Advise as a plain IUnknown, with the sink id
  // saying which interface to use on it.
  static constexpr IID kIid = IID_IWQCAN2;
  virtual HRESULT OnKeyAdded(uint64_t handle) = 0;    // 5
  virtual HRESULT OnKeyRemoved(uint64_t handle) = 0;  // 6
};

struct IWQCANR : public virtual IUnknown {
  static constexpr IID kIid = IID_IWQCANR;
  // The cookie stands for this one registration. Dropping it singly takes IWQCANR3::Unadvise, as
  // this interface can only remove all sinks at once.
  virtual HRESULT Advise(IUnknown* sink, REFIID sinkId, uint32_t* cookie) = 0;  // 5
  virtual HRESULT UnadviseAll() = 0;                                           // 6
};

struct IWQCANR2 : public virtual IUnknown {
  // UnadviseAll has the same signature as in IWQCANR, so a class deriving directly from both
  // answers the two with one override.
  static constexpr IID kIid = IID_IWQCANR2;
  virtual HRESULT QueryAdvise(const IID* id, uint32_t* value) = 0;  // 5
  virtual HRESULT UnadviseAll() = 0;                                // 6
};

struct IWQCANR3 : public virtual IUnknown {
  static constexpr IID kIid = IID_IWQCANR3;
  // Returns key handles in the same call as the cookie, which gives the listener a list that
  // OnKeyAdded and OnKeyRemoved can then update. count is the length of handles.
  virtual HRESULT AdviseWithKeys(IUnknown* sink, REFIID sinkId, uint32_t* cookie, uint32_t* count,
                                 uint64_t** handles) = 0;  // 5
  virtual HRESULT Unadvise(uint32_t cookie) = 0;           // 6
  virtual HRESULT QueryAdviseWithKeys(const IID* id, uint32_t* value, uint32_t* count, uint64_t** handles) = 0;  // 7
  // Same parameter as Unadvise, but under its own name: it takes slot 8 and needs an
  // implementation of its own.
  virtual HRESULT Unadvise2(uint32_t cookie) = 0;          // 8
};

struct iWQCALocalApi : public virtual IUnknown {
  // The reader is supplied by the caller, which is why its certificates can still be taken from it
  // after the call.
  static constexpr IID kIid = IID_iWQCALocalApi;
  // Decodes the key file attached to reader with password (reserved must be
  // NULL); the reader's certificates can be read afterwards. No key is
  // registered.
  virtual HRESULT OpenKeyFile(iP12Api* reader, void* reserved, const WQBstr password) = 0;  // 5
};

// ---------------------------------------------------------------------------
// Factories: a new object with one reference to its IWQCA.

HRESULT WQCA_CreateCryptoAccess(IWQCA** out);
// The factories share one signature and give out IWQCA alone; the other interfaces are reached by
// QueryInterface with their kIid.
HRESULT WQCA_CreateCryptoAccessClamped(IWQCA** out);
HRESULT WQCA_CreateCryptoAccessInstance(IWQCA** out);
