// Token libraries: the wrapper of one PKCS#11 library (iP11Wrapper) and the
// collection that joins several behind global slot, session and object
// handles (iP11Collection). Every PKCS#11 method takes the standard
// function's parameters in its order and returns a result code; library
// results arrive as 0x8079xxxx codes.
#pragma once

#include <cstdint>

#include "cryptoaccess/wqp11types.h"
#include "foundation/wqcom.h"

// A client names this identifier in QueryInterface to reach a single library. It has to stay
// distinct from the collection's, since the two interfaces begin with different methods and a
// pointer taken for the wrong one would call the wrong places.
inline constexpr IID IID_iP11Wrapper = WQIID_Main(0x00000056);
// WQP11_CreateCollection and WQP11_GetSharedCollection both ask for the object under this
// identifier, so what lands in their out parameter is an iP11Collection pointer. That is what
// makes their cast to void** correct.
inline constexpr IID IID_iP11Collection = WQIID_Main(0x00000057);

// A library refuses to load when its function list is older than 2.0.
inline constexpr HRESULT E_WQP11_LIBRARY_TOO_OLD = static_cast<HRESULT>(0x807A0008u);

// CKR_OK gives S_OK; any other value v (its low 32 bits, signed) gives
// 0x80790000 + (|v| AND 0xFFFF).
HRESULT WQP11_ResultFromCkr(CK_RV rv);

// The PKCS#11 methods shared by the wrapper and the collection, in the
// order of the wrapper's interface from GetSlotList on.
#define WQP11_METHODS(PURE)                                                                                       \
  virtual HRESULT GetInfo(CK_INFO_PTR info) PURE;                                                                 \
  virtual HRESULT GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) PURE;              \
  virtual HRESULT GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) PURE;                                       \
  virtual HRESULT GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) PURE;                                     \
  virtual HRESULT WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) PURE;               \
  virtual HRESULT GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) PURE;         \
  virtual HRESULT GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) PURE;     \
  virtual HRESULT InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label) PURE;   \
  virtual HRESULT InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) PURE;                  \
  virtual HRESULT SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin, \
                         CK_ULONG newLen) PURE;                                                                   \
  virtual HRESULT OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,         \
                              CK_SESSION_HANDLE_PTR session) PURE;                                                \
  virtual HRESULT CloseSession(CK_SESSION_HANDLE session) PURE;                                                   \
  virtual HRESULT CloseAllSessions(CK_SLOT_ID slot) PURE;                                                         \
  virtual HRESULT GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) PURE;                       \
  virtual HRESULT GetOperationState(CK_SESSION_HANDLE session, CK_BYTE_PTR state, CK_ULONG_PTR stateLen) PURE;    \
  virtual HRESULT SetOperationState(CK_SESSION_HANDLE session, CK_BYTE_PTR state, CK_ULONG stateLen,              \
                                    CK_OBJECT_HANDLE encryptionKey, CK_OBJECT_HANDLE authenticationKey) PURE;     \
  virtual HRESULT Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) PURE; \
  virtual HRESULT Logout(CK_SESSION_HANDLE session) PURE;                                                         \
  virtual HRESULT CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count,                 \
                               CK_OBJECT_HANDLE_PTR object) PURE;                                                 \
  virtual HRESULT CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,          \
                             CK_ULONG count, CK_OBJECT_HANDLE_PTR copy) PURE;                                     \
  virtual HRESULT DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) PURE;                         \
  virtual HRESULT GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) PURE;      \
  virtual HRESULT GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,   \
                                    CK_ULONG count) PURE;                                                         \
  virtual HRESULT SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,   \
                                    CK_ULONG count) PURE;                                                         \
  virtual HRESULT FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count) PURE;        \
  virtual HRESULT FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxCount,         \
                              CK_ULONG_PTR count) PURE;                                                           \
  virtual HRESULT FindObjectsFinal(CK_SESSION_HANDLE session) PURE;                                               \
  virtual HRESULT EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) PURE;  \
  virtual HRESULT Encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR out,         \
                          CK_ULONG_PTR outLen) PURE;                                                              \
  virtual HRESULT EncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen, CK_BYTE_PTR out,   \
                                CK_ULONG_PTR outLen) PURE;                                                        \
  virtual HRESULT EncryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLen) PURE;             \
  virtual HRESULT DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) PURE;  \
  virtual HRESULT Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR out,         \
                          CK_ULONG_PTR outLen) PURE;                                                              \
  virtual HRESULT DecryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen, CK_BYTE_PTR out,   \
                                CK_ULONG_PTR outLen) PURE;                                                        \
  virtual HRESULT DecryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLen) PURE;             \
  virtual HRESULT DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) PURE;                         \
  virtual HRESULT Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR out,          \
                         CK_ULONG_PTR outLen) PURE;                                                               \
  virtual HRESULT DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen) PURE;               \
  virtual HRESULT DigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) PURE;                                \
  virtual HRESULT DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLen) PURE;              \
  virtual HRESULT SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) PURE;     \
  virtual HRESULT Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,      \
                       CK_ULONG_PTR signatureLen) PURE;                                                           \
  virtual HRESULT SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen) PURE;                 \
  virtual HRESULT SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLen) PURE;    \
  virtual HRESULT VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) PURE;   \
  virtual HRESULT Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,    \
                         CK_ULONG signatureLen) PURE;                                                             \
  virtual HRESULT VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen) PURE;               \
  virtual HRESULT VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLen) PURE;      \
  virtual HRESULT WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrappingKey,    \
                          CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped, CK_ULONG_PTR wrappedLen) PURE;               \
  virtual HRESULT UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrappingKey, \
                            CK_BYTE_PTR wrapped, CK_ULONG wrappedLen, CK_ATTRIBUTE_PTR templ, CK_ULONG count,     \
                            CK_OBJECT_HANDLE_PTR key) PURE;                                                       \
  virtual HRESULT GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR templ,      \
                              CK_ULONG count, CK_OBJECT_HANDLE_PTR key) PURE;                                     \
  virtual HRESULT GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,                          \
                                  CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,                          \
                                  CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,                        \
                                  CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) PURE;          \
  virtual HRESULT SeedRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG seedLen) PURE;                 \
  virtual HRESULT GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG length) PURE;               \
  virtual HRESULT CancelFunction(CK_SESSION_HANDLE session) PURE;                                                 \
  virtual HRESULT DigestEncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen,              \
                                      CK_BYTE_PTR out, CK_ULONG_PTR outLen) PURE;                                 \
  virtual HRESULT DecryptDigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen,              \
                                      CK_BYTE_PTR out, CK_ULONG_PTR outLen) PURE;                                 \
  virtual HRESULT DecryptVerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen,              \
                                      CK_BYTE_PTR out, CK_ULONG_PTR outLen) PURE;                                 \
  virtual HRESULT DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE baseKey,      \
                            CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) PURE;               \
  virtual HRESULT GetFunctionStatus(CK_SESSION_HANDLE session) PURE;                                              \
  virtual HRESULT SignEncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLen,                \
                                    CK_BYTE_PTR out, CK_ULONG_PTR outLen) PURE;                                   \
  virtual HRESULT SignRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)    \
      PURE;                                                                                                       \
  virtual HRESULT SignRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen,                      \
                              CK_BYTE_PTR signature, CK_ULONG_PTR signatureLen) PURE;                             \
  virtual HRESULT VerifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)  \
      PURE;                                                                                                       \
  virtual HRESULT VerifyRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLen,          \
                                CK_BYTE_PTR data, CK_ULONG_PTR dataLen) PURE;

// Turns the shared list into pure virtual declarations. The ending is an argument of the list so
// that both interfaces and the implementing class take names, order and parameters from one place
// and can't drift apart.
#define WQP11_PURE = 0
// The ending for a class that implements the list. With override, the compiler rejects a method
// whose signature no longer matches the interface. CP11Coll passes the keyword itself, to the same
// effect.
#define WQP11_OVERRIDE override

// One PKCS#11 library, loaded from its path.
struct iP11Wrapper : public virtual IUnknown {
  // The identifier is held inside the type as well, so that template code which knows just the
  // interface type can find it.
  static constexpr IID kIid = IID_iP11Wrapper;
  // The trailing numbers give each method's place in the interface. Compiled callers depend on
  // that place, so a method must not be moved or inserted between others. The path has to be known
  // before Initialize, because that is the step which loads the library.
  virtual HRESULT SetLibraryPath(const wchar_t* path, uint32_t keepAlive) = 0;  // 5
  virtual HRESULT GetLibraryPath(wchar_t** path) = 0;                           // 6
  // The collection passes null for args. When this fails during the collection's own Initialize,
  // the library merely contributes no slots; when it fails in AddLibrary on a collection already
  // started, the adding fails with the same code.
  virtual HRESULT Initialize(CK_VOID_PTR args) = 0;                             // 7
  // The collection calls this with null once it has deleted its own handles for the library, and
  // just while it is marked as initialized. Its callers there ignore the result, so a library that
  // fails to stop doesn't keep the others from being stopped.
  virtual HRESULT Finalize(CK_VOID_PTR reserved) = 0;                           // 8
  // The list holds 65 methods, so the last one is 9 + 65 - 1 = 73. Encrypt, the 29th, is number 37
  // here and 39 in the collection, where the list starts at 11. Slot ids and handles at this level
  // are the library's own numbers, which may coincide between two libraries.
  WQP11_METHODS(WQP11_PURE)                                                     // 9 to 73
};

// Several libraries as one provider, with handles of its own.
struct iP11Collection : public virtual IUnknown {
  // Must name the same identifier that the factories request, or the object they create would not
  // answer for this interface.
  static constexpr IID kIid = IID_iP11Collection;
  // The collection takes its own reference on the wrapper and its own copy of the path, so the
  // caller still releases and frees what it holds. The path serves as the name for RemoveLibrary
  // and isn't handed to the wrapper. Before Initialize the library is just recorded; afterwards it
  // is started at once and its slots get handles.
  virtual HRESULT AddLibrary(iP11Wrapper* wrapper, const wchar_t* path) = 0;                             // 5
  // The path must equal the one given to AddLibrary character for character, including case. Only
  // the first match goes, so a path added twice takes two calls. Slot, session and object handles
  // of that library stop working; those of other libraries keep their numbers. No match gives
  // E_NOTFOUND.
  virtual HRESULT RemoveLibrary(const wchar_t* path) = 0;                                                // 6
  // The count is required, while either array may be declined with null. The caller frees each
  // path and the path array, and releases each wrapper and frees the wrapper array. An empty
  // collection gives S_OK, a count of 0 and null arrays.
  virtual HRESULT GetLibraries(wchar_t*** paths, iP11Wrapper*** wrappers, uint32_t* count) = 0;          // 7
  // Gives a reference that the caller must release. The wrapper expects the library's own slot id,
  // so the global slot number used to find it can't be passed on to its methods.
  virtual HRESULT GetSlotWrapper(CK_SLOT_ID slot, iP11Wrapper** wrapper) = 0;                            // 8
  // The args value isn't used: each library is started with null. The result is S_OK even when a
  // library fails to start, so a caller has to look at the slot list to learn what is available.
  virtual HRESULT Initialize(CK_VOID_PTR args) = 0;                                                      // 9
  // Makes every handle given out so far invalid but keeps the libraries in the collection. A later
  // Initialize starts them again, and their slots then come back under new numbers.
  virtual HRESULT Finalize() = 0;                                                                        // 10
  // Slot ids and handles here are the collection's numbers. They are looked up and replaced by the
  // library's own before a call, and new ones are replaced on the way back. An unknown slot gives
  // E_CKR_SLOT_ID_INVALID and an unknown session E_CKR_SESSION_HANDLE_INVALID. A method added to
  // the list also moves the three that follow it.
  WQP11_METHODS(WQP11_PURE)                                                                              // 11 to 75
  virtual HRESULT GetSlotSessionInfo(CK_SLOT_ID slot, CK_SESSION_INFO_PTR info) = 0;                     // 76
  // Takes the same path as Login, with the same results, so a login made through either one can be
  // ended by Logout or Logout2.
  virtual HRESULT Login2(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) = 0;  // 77
  // Ends the login exactly as Logout does.
  virtual HRESULT Logout2(CK_SESSION_HANDLE session) = 0;                                                // 78
};

// A wrapper of the library at path, with one reference; the library is
// loaded by its Initialize. Only absolute paths to files and folders that
// neither the group nor others may write are accepted (E_DENIED).
HRESULT WQP11_CreateWrapper(iP11Wrapper** out, const wchar_t* path, uint32_t keepAlive);
// A new, empty collection with one reference.
HRESULT WQP11_CreateCollection(iP11Collection** out);
// The process-wide collection (nothing in the product uses it).
HRESULT WQP11_CreateSharedCollection();
// Adds a reference that the caller must release. Until WQP11_CreateSharedCollection has succeeded,
// and again after WQP11_ReleaseSharedCollection, the answer is E_NOT_INITIALIZED; the collection
// isn't created on demand.
HRESULT WQP11_GetSharedCollection(iP11Collection** out);
// Gives up the process's own reference. Callers that still hold one from WQP11_GetSharedCollection
// can go on using the object, which ends with the last of them. A second call does nothing.
void WQP11_ReleaseSharedCollection();
