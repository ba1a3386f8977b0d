// The platform services this platform lacks, each with its fixed answer.
#include <cstdlib>
#include <new>

#include "cryptoaccess/wqcastubs.h"
#include "foundation/rtc.h"
#include "foundation/wqlock.h"

// Holds the callback and its owner as plain pointers; destroying the container frees neither.
struct WQCAKeyContainer {
  WQCAContainerCallback callback = nullptr;
  void* owner = nullptr;
};
// Carries no state for the calls below; it gives each creator a handle of its own to destroy.
struct WQCAEventSource {
  int unused = 0;
};
struct WQCATokenEvents {
  void* owner = nullptr;
};

// When memory runs out the caller's pointer is set to null as well as E_OUTOFMEMORY being
// returned.
HRESULT WQCA_ContainerCreate(WQCAKeyContainer** container) {
  if (container == nullptr) {
    return E_INVALIDARG;
  }
  *container = new (std::nothrow) WQCAKeyContainer();
  return *container != nullptr ? S_OK : E_OUTOFMEMORY;
}

void WQCA_ContainerDestroy(WQCAKeyContainer* container) { delete container; }

void WQCA_ContainerSetCallback(WQCAKeyContainer* container, WQCAContainerCallback callback, void* owner) {
  if (container != nullptr) {
    container->callback = callback;
    container->owner = owner;
  }
}

HRESULT WQCA_ContainerFindByCertificate(WQCAKeyContainer*, const WQBstr, WQCAContainerKey***, uint32_t*) {
  return E_NOTFOUND;
}

// Having no keys is a success with a null array and count 0, so a caller's loop simply runs zero
// times. WQCA_ContainerFindByCertificate, which looks for one certificate's keys, reports
// E_NOTFOUND instead.
HRESULT WQCA_ContainerListKeys(WQCAKeyContainer*, void** keys, uint32_t* count, uint32_t, uint32_t) {
  if (keys == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  *keys = nullptr;
  *count = 0;
  return S_OK;
}

HRESULT WQCA_ContainerCheckAvailable(WQCAKeyContainer*) { return E_NOTFOUND; }

HRESULT WQCA_ContainerListProviderKeys(WQCAKeyContainer*, const WQCryptoProviderTable*, WQCAContainerKey*** keys,
                                       uint32_t* count) {
  if (keys == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  *keys = nullptr;
  *count = 0;
  return S_OK;
}

// Drops one reference per entry, then frees the array itself, so the array must come from malloc.
// With count 3, three keys are released before the one free. The null array with count 0 from
// WQCA_ContainerListProviderKeys passes the check and returns early.
void WQCA_FreeContainerKeyArray(WQCAContainerKey** keys, uint32_t count) {
  WQRTC_CHECK(keys != nullptr || count == 0);
  if (keys == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    WQCA_ContainerKeyRelease(keys[i]);
  }
  free(keys);
}

void WQCA_ContainerKeyAddRef(WQCAContainerKey* key) {
  if (key != nullptr) {
    key->references.fetch_add(1);
  }
}

void WQCA_ContainerKeyRelease(WQCAContainerKey* key) {
  // fetch_sub returns the value before the subtraction: with two references, the first release
  // sees 2 and keeps the key, the second sees 1 and destroys it. The name must come from malloc
  // and the key from new, to match how they are freed.
  if (key != nullptr && key->references.fetch_sub(1) == 1) {
    free(key->name);
    delete key;
  }
}

// The key operations from here to WQCA_ContainerKeyCloseSession fail without writing their
// outputs, so callers must not read those afterwards.
HRESULT WQCA_ContainerKeyIsUsable(WQCAContainerKey*, uint32_t) { return E_NOTIMPL; }
HRESULT WQCA_ContainerKeyUnwrap(WQCAContainerKey*, const WQBstr, uint64_t*) { return E_NOTIMPL; }
HRESULT WQCA_ContainerKeyDelete(WQCAContainerKey*) { return E_NOTIMPL; }
HRESULT WQCA_ContainerKeySetContext(WQCAContainerKey*, uint64_t) { return E_NOTIMPL; }
HRESULT WQCA_ContainerKeySignInit(WQCAContainerKey*, uint32_t, void**) { return E_NOTIMPL; }
HRESULT WQCA_ContainerKeySignUpdate(WQCAContainerKey*) { return E_NOTIMPL; }
HRESULT WQCA_ContainerKeySignFinal(WQCAContainerKey*, void*, WQBstr*) { return E_NOTIMPL; }
HRESULT WQCA_ContainerKeyCloseSession(WQCAContainerKey*) { return E_NOTIMPL; }
uint32_t WQCA_ContainerNoteKeyUse() { return 0; }

// --- the key-container manager -------------------------------------------------------

namespace {

class CCspCngMgr;
// The manager that WQCA_GetContainerKeyStore shares. The pointer holds no reference, so the
// manager lives only as long as its users keep it; its destructor empties the slot.
std::atomic<CCspCngMgr*> g_manager{nullptr};

class CCspCngMgr : public CWQInternalComRootTpl<CCspCngMgr>, public virtual iCspCngMgr, private CLockerCriticalSection {
 public:
  using Interfaces = WQInterfaces<CCspCngMgr, iCspCngMgr>;
  ~CCspCngMgr() override {
    CCspCngMgr* self = this;
    // Clears the slot only if it still names this object: a manager made directly through
    // WQCA_CreateContainerKeyStore was not put there and must not evict the shared one. The
    // exchange overwrites its first argument on a mismatch, hence the local copy of this.
    g_manager.compare_exchange_strong(self, nullptr);
  }
  HRESULT InternalQueryInterface(REFIID iid, void** out) override {
    // IUnknown is answered with the manager's own interface.
    if (out != nullptr && WQIID_Equal(iid, IID_IUnknown)) {
      *out = static_cast<iCspCngMgr*>(this);
      return S_OK;
    }
    // Other interface ids, and a null out, are left to the base class.
    return CWQInternalComRootTpl<CCspCngMgr>::InternalQueryInterface(iid, out);
  }
  // No key is ever handed out here, so ReleaseContainerKey has nothing to drop.
  HRESULT OpenContainerKey(const wchar_t*, const void*) override { return E_NOTIMPL; }
  void ReleaseContainerKey(WQCAContainerKey*, uint32_t) override {}
};

// Initialize and Uninitialize succeed so that a caller's normal sequence runs through; the
// password lookup then answers E_NOTFOUND, which reads as no stored password rather than as a
// broken object.
class CSsoPwdWin : public CWQInternalComRootTpl<CSsoPwdWin>, public virtual IWQCASP {
 public:
  using Interfaces = WQInterfaces<CSsoPwdWin, IWQCASP>;
  HRESULT Initialize(REFIID, uint32_t) override { return S_OK; }
  HRESULT Uninitialize() override { return S_OK; }
  HRESULT GetUserName(WQBstr*, WQBstr*, uint32_t) override { return E_NOTIMPL; }
  HRESULT ReservedA() override { return E_NOTIMPL; }
  HRESULT ReservedB() override { return E_NOTIMPL; }
  HRESULT GetPassword(const WQBstr, uint32_t, WQBstr*) override { return E_NOTFOUND; }
};

}  // namespace

// Does not record the new manager in g_manager; only WQCA_GetContainerKeyStore does that.
HRESULT WQCA_CreateContainerKeyStore(iCspCngMgr** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CCspCngMgr::CreateInstance(IID_iCspCngMgr, reinterpret_cast<void**>(out));
}

HRESULT WQCA_GetContainerKeyStore(iCspCngMgr** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  CCspCngMgr* existing = g_manager.load();
  if (existing != nullptr) {
    const HRESULT hr = existing->QueryInterface(IID_iCspCngMgr, reinterpret_cast<void**>(out));
    // Folds positive success codes such as S_FALSE into S_OK; failures are negative and pass
    // unchanged.
    return hr > 0 ? S_OK : hr;
  }
  HRESULT hr = WQCA_CreateContainerKeyStore(out);
  if (SUCCEEDED(hr)) {
    // iCspCngMgr is a virtual base, from which static_cast cannot go down to the class, so
    // dynamic_cast is required. The only reference stays with the caller through out.
    g_manager.store(dynamic_cast<CCspCngMgr*>(*out));
  }
  return hr;
}

HRESULT WQCA_CreateSsoObject(IWQCASP** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  const HRESULT hr = CSsoPwdWin::CreateInstance(IID_IWQCASP, reinterpret_cast<void**>(out));
  return hr > 0 ? S_OK : hr;
}

// --- event source, key timer, token events ---------------------------------------------

HRESULT WQCA_EventSourceCreate(WQCAEventSource** source) {
  if (source == nullptr) {
    return E_INVALIDARG;
  }
  *source = new (std::nothrow) WQCAEventSource();
  return *source != nullptr ? S_OK : E_OUTOFMEMORY;
}
void WQCA_EventSourceDestroy(WQCAEventSource* source) { delete source; }
void WQCA_EventSourceStop(WQCAEventSource*) {}
HRESULT WQCA_EventSourceInit(WQCAEventSource*) { return S_OK; }

// Reports success with cookie 0; WQCA_EventSourceUnadvise accepts any cookie, so the usual advise
// and unadvise pairing works.
HRESULT WQCA_EventSourceAdviseA(WQCAEventSource*, IUnknown*, REFIID, uint32_t* cookie) {
  if (cookie != nullptr) {
    *cookie = 0;
  }
  return S_OK;
}
HRESULT WQCA_EventSourceAdviseB(WQCAEventSource*, IUnknown*, REFIID, uint32_t* cookie) {
  if (cookie != nullptr) {
    *cookie = 0;
  }
  return S_OK;
}
HRESULT WQCA_EventSourceQuery(WQCAEventSource*, const IID*, uint32_t* value) {
  if (value != nullptr) {
    *value = 0;
  }
  return S_OK;
}
HRESULT WQCA_EventSourceUnadvise(WQCAEventSource*, uint32_t) { return S_OK; }
HRESULT WQCA_EventSourceUnadviseAll(WQCAEventSource*) { return S_OK; }
HRESULT WQCA_EventSourceKeyAdded(WQCAEventSource*, uint64_t) { return S_OK; }
HRESULT WQCA_EventSourceKeyRemoved(WQCAEventSource*, uint64_t, uint32_t) { return S_OK; }

HRESULT WQCA_KeyTimerCreate(void*, WQCAKeyTimerCallback, void*, void** timer) {
  // Its address is the handle for every timer: non-null, so callers see a created timer, but the
  // same each time, so it cannot tell timers apart. It is static storage, which is why
  // WQCA_KeyTimerFree leaves it alone.
  static int dummy;
  if (timer == nullptr) {
    return E_INVALIDARG;
  }
  *timer = &dummy;
  return S_OK;
}
void WQCA_KeyTimerFree(void*) {}
HRESULT WQCA_KeyTimerAddKey(void*, uint64_t) { return S_OK; }
HRESULT WQCA_KeyTimerRemoveKey(void*, uint64_t) { return S_OK; }

HRESULT WQCA_TokenEventsCreate(void* owner, WQCATokenEvents** events) {
  if (events == nullptr) {
    return E_INVALIDARG;
  }
  // The caller must set its pointer to null beforehand, since this reads it. Unlike
  // WQCA_ContainerCreate, a failed allocation leaves that pointer as it was.
  WQRTC_CHECK(*events == nullptr);
  WQCATokenEvents* made = new (std::nothrow) WQCATokenEvents();
  if (made == nullptr) {
    return E_OUTOFMEMORY;
  }
  made->owner = owner;
  *events = made;
  return S_OK;
}
void WQCA_TokenEventsDelete(WQCATokenEvents* events) { delete events; }
HRESULT WQCA_TokenEventsKeyAdded(WQCATokenEvents*, uint64_t) { return S_OK; }
HRESULT WQCA_TokenEventsKeyRemoved(WQCATokenEvents*, uint64_t) { return S_OK; }
