// Platform services the crypto access object is written against that this
// platform does not have: key containers and their manager, password single
// sign-on, an event source for notification sinks, a key timer and token
// events. Each answers with a fixed result, so the object's paths run and
// find nothing.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

struct WQCryptoProviderTable;

inline constexpr IID IID_iCspCngMgr = WQIID_Main(0x00000068);
inline constexpr IID IID_IWQCASP = WQIID_Main(0x00000127);

// Password single sign-on.
struct IWQCASP : public virtual IUnknown {
  static constexpr IID kIid = IID_IWQCASP;
  virtual HRESULT Initialize(REFIID application, uint32_t flags) = 0;                 // 5
  virtual HRESULT Uninitialize() = 0;                                                 // 6
  virtual HRESULT GetUserName(WQBstr* name, WQBstr* domain, uint32_t flags) = 0;      // 7
  virtual HRESULT ReservedA() = 0;                                                    // 8
  virtual HRESULT ReservedB() = 0;                                                    // 9
  virtual HRESULT GetPassword(const WQBstr label, uint32_t flags, WQBstr* password) = 0;  // 10
};

struct WQCAContainerKey;

// Platform key-container manager.
struct iCspCngMgr : public virtual IUnknown {
  static constexpr IID kIid = IID_iCspCngMgr;
  virtual HRESULT OpenContainerKey(const wchar_t* container, const void* specification) = 0;  // 5
  virtual void ReleaseContainerKey(WQCAContainerKey* key, uint32_t keep) = 0;                // 6
};

// A platform-container key: reference counted, never made here.
struct WQCAContainerKey {
  std::atomic<int32_t> references{1};
  uint32_t containerKind = 0;  // 1 or 2
  wchar_t* name = nullptr;
};

struct WQCAKeyContainer;
struct WQCAEventSource;
struct WQCATokenEvents;
typedef uint32_t (*WQCAContainerCallback)(void* owner);

// Key-container object.
HRESULT WQCA_ContainerCreate(WQCAKeyContainer** container);
void WQCA_ContainerDestroy(WQCAKeyContainer* container);
void WQCA_ContainerSetCallback(WQCAKeyContainer* container, WQCAContainerCallback callback, void* owner);
HRESULT WQCA_ContainerFindByCertificate(WQCAKeyContainer* container, const WQBstr certificate,
                                        WQCAContainerKey*** keys, uint32_t* count);
HRESULT WQCA_ContainerListKeys(WQCAKeyContainer* container, void** keys, uint32_t* count, uint32_t signOnly,
                               uint32_t flags);
HRESULT WQCA_ContainerCheckAvailable(WQCAKeyContainer* container);
HRESULT WQCA_ContainerListProviderKeys(WQCAKeyContainer* container, const WQCryptoProviderTable* provider,
                                       WQCAContainerKey*** keys, uint32_t* count);
void WQCA_FreeContainerKeyArray(WQCAContainerKey** keys, uint32_t count);
void WQCA_ContainerKeyAddRef(WQCAContainerKey* key);
void WQCA_ContainerKeyRelease(WQCAContainerKey* key);
HRESULT WQCA_ContainerKeyIsUsable(WQCAContainerKey* key, uint32_t flag);
HRESULT WQCA_ContainerKeyUnwrap(WQCAContainerKey* key, const WQBstr wrapped, uint64_t* secret);
HRESULT WQCA_ContainerKeyDelete(WQCAContainerKey* key);
HRESULT WQCA_ContainerKeySetContext(WQCAContainerKey* key, uint64_t value);
HRESULT WQCA_ContainerKeySignInit(WQCAContainerKey* key, uint32_t scheme, void** session);
HRESULT WQCA_ContainerKeySignUpdate(WQCAContainerKey* key);
HRESULT WQCA_ContainerKeySignFinal(WQCAContainerKey* key, void* session, WQBstr* signature);
HRESULT WQCA_ContainerKeyCloseSession(WQCAContainerKey* key);
uint32_t WQCA_ContainerNoteKeyUse();

// The process's one manager: an existing one is shared, else a new one is
// made. The process-wide pointer holds no reference of its own.
HRESULT WQCA_GetContainerKeyStore(iCspCngMgr** out);
HRESULT WQCA_CreateContainerKeyStore(iCspCngMgr** out);

// Single sign-on object with one reference.
HRESULT WQCA_CreateSsoObject(IWQCASP** out);

// Event source.
HRESULT WQCA_EventSourceCreate(WQCAEventSource** source);
void WQCA_EventSourceDestroy(WQCAEventSource* source);
void WQCA_EventSourceStop(WQCAEventSource* source);
HRESULT WQCA_EventSourceInit(WQCAEventSource* source);
HRESULT WQCA_EventSourceAdviseA(WQCAEventSource* source, IUnknown* sink, REFIID sinkId, uint32_t* cookie);
HRESULT WQCA_EventSourceAdviseB(WQCAEventSource* source, IUnknown* sink, REFIID sinkId, uint32_t* cookie);
HRESULT WQCA_EventSourceQuery(WQCAEventSource* source, const IID* id, uint32_t* value);
HRESULT WQCA_EventSourceUnadvise(WQCAEventSource* source, uint32_t cookie);
HRESULT WQCA_EventSourceUnadviseAll(WQCAEventSource* source);
HRESULT WQCA_EventSourceKeyAdded(WQCAEventSource* source, uint64_t handle);
HRESULT WQCA_EventSourceKeyRemoved(WQCAEventSource* source, uint64_t handle, uint32_t reason);

// Key timer (never armed here) and token events.
typedef HRESULT (*WQCAKeyTimerCallback)(void* owner);
HRESULT WQCA_KeyTimerCreate(void* reserved, WQCAKeyTimerCallback callback, void* owner, void** timer);
void WQCA_KeyTimerFree(void* timer);
HRESULT WQCA_KeyTimerAddKey(void* timer, uint64_t handle);
HRESULT WQCA_KeyTimerRemoveKey(void* timer, uint64_t handle);
HRESULT WQCA_TokenEventsCreate(void* owner, WQCATokenEvents** events);
void WQCA_TokenEventsDelete(WQCATokenEvents* events);
HRESULT WQCA_TokenEventsKeyAdded(WQCATokenEvents* events, uint64_t handle);
HRESULT WQCA_TokenEventsKeyRemoved(WQCATokenEvents* events, uint64_t handle);
