// The crypto access object: construction, the interface map, the
// factories, the start and stop, the parent object and the notification
// operations.
#include <cstdlib>
#include <cstring>
#include <new>

#include "ca/wqca_object.h"
#include "cryptoaccess/wqp11.h"
#include "cryptoaccess/wqcapower.h"
#include "cryptoaccess/wqcaprovider.h"
#include "foundation/rtc.h"
#include "foundation/wqproc.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "policy/producthooks.h"

namespace {

// Folds success codes above zero into S_OK, so S_FALSE (1) comes back as 0, while negative failure
// codes pass through unchanged.
HRESULT Clamp(HRESULT hr) { return hr > 0 ? S_OK : hr; }

// The member is nulled before Release runs, so code that Release calls back into finds null
// instead of a pointer that is being given up. A null pointer is left alone, which makes repeated
// calls harmless.
template <class I>
void ReleaseAndClear(I*& p) {
  if (p != nullptr) {
    I* held = p;
    p = nullptr;
    held->Release();
  }
}

}  // namespace

// The object number starts as the process session id and stays so until InitializeWithNumber
// succeeds with another one.
CWQCA::CWQCA() : m_objectNumber(WQPROC_GetSessionId()) {}

CWQCA::~CWQCA() {
  // An owner that drops its last reference without uninitialising gets the
  // same orderly release: token keys log out, sessions close, the provider
  // start, parent and event sources are given back.
  if (m_initialized != 0) {
    (void)CWQCA::Uninitialize();
  }
  // An owner that never uninitialised leaves a listener whose handler
  // would reach this object after it is gone.
  WQCA_StopPowerListener(m_powerListener);
  m_powerListener = nullptr;
  ReleaseAndClear(m_trust);
  ReleaseAndClear(m_sso);
  ReleaseAndClear(m_containerKeyStore);
  // Uninitialize leaves the key container, the lockout tracker, the trust object and the SSO
  // object in place for a later start, so this destructor is where they are given up.
  if (m_keyContainer != nullptr) {
    WQCA_ContainerDestroy(m_keyContainer);
    m_keyContainer = nullptr;
  }
  delete m_lockoutTracker;
  m_lockoutTracker = nullptr;
  // Records and sessions still here were never handed to Uninitialize.
  for (auto& entry : m_sessions) {
    DestroySession(entry.second);
  }
  // Each record leaves the registry before it is destroyed: destroying a
  // token key walks the registry for the token's other keys.
  while (!m_keys.empty()) {
    // The loop restarts from begin() each time, because destroying one record may touch other
    // entries and an iterator kept across that call could be stale.
    WQCAKeyRecord* record = m_keys.begin()->second;
    m_keys.erase(m_keys.begin());
    record->releasing = 0;
    DestroyKeyRecord(record, WQCA_RELEASE_ORDINARY);
  }
  // The token collection goes last, after the key records have been destroyed, matching
  // Uninitialize, which also releases the keys before the collection.
  ReleaseAndClear(m_tokenCollection);
}

// Accepts each entry by returning 1, whatever its name or value.
int32_t CWQCA::AcceptTokenPolicyEntry(const wchar_t* name, const wchar_t* value) {
  (void)name;
  (void)value;
  return 1;
}

// --- start and stop ---------------------------------------------------------------------

HRESULT CWQCA::Initialize() {
  // The alternative provider is chosen only when its device is present; otherwise the software
  // provider is used.
  const uint32_t flags = WQCA_AlternativeDevicePresent() != 0 ? WQCA_INIT_ALTERNATIVE : WQCA_INIT_SOFTWARE;
  return Clamp(InitializeWithFlags(flags));
}

HRESULT CWQCA::Initialize(uint32_t flags) { return Clamp(InitializeWithFlags(flags)); }

// Holds the lock over both the start and the change of number, so no other holder of the lock sees
// a started object with the old number. InitializeWithFlags takes the same lock again on this
// thread, so the lock has to allow nested entry.
HRESULT CWQCA::InitializeWithNumber(uint32_t number, uint32_t extraFlags) {
  const uint32_t probe = WQCA_AlternativeDevicePresent() != 0 ? WQCA_INIT_ALTERNATIVE : WQCA_INIT_SOFTWARE;
  WQLockGuard guard(Locker());
  // The probed provider bit is added to the caller's flags. Since InitializeWithFlags tests the
  // software bit first, a caller passing WQCA_INIT_SOFTWARE gets software even when the probe
  // picked the alternative.
  const HRESULT hr = InitializeWithFlags(extraFlags | probe);
  if (SUCCEEDED(hr)) {
    m_objectNumber = number;
  }
  return Clamp(hr);
}

// Brings the object up in steps and returns at the first one that fails. Pieces already built stay
// in their members, and the null and flag tests before the later steps keep another attempt from
// building them twice.
HRESULT CWQCA::InitializeWithFlags(uint32_t flags) {
  WQLockGuard guard(Locker());
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  // A second start would make a second listener, tracker and stub set
  // while the first ones still run.
  if (m_initialized != 0) {
    return E_ALREADY_INITIALIZED;
  }
  m_initFlags = flags;
  HRESULT hr;
  // Software wins when both provider bits are set, and flags with neither bit are refused with
  // E_INVALIDARG.
  if ((flags & WQCA_INIT_SOFTWARE) != 0) {
    hr = WQCC_InitProviderTable(&m_provider);
  } else if ((flags & WQCA_INIT_ALTERNATIVE) != 0) {
    hr = WQCA_SetUpAlternativeProvider(&m_provider);
  } else {
    hr = E_INVALIDARG;
  }
  if (FAILED(hr)) {
    return hr;
  }
  m_signOnly = (flags & WQCA_INIT_SIGN_ONLY) != 0 ? 1 : 0;
  // A container that is already there comes from an earlier start, since Uninitialize does not
  // destroy it.
  if (m_keyContainer == nullptr) {
    hr = WQCA_ContainerCreate(&m_keyContainer);
    if (FAILED(hr)) {
      return hr;
    }
    // The container keeps a bare pointer to this object and takes no reference, so it must not
    // outlive the object; the destructor destroys it.
    WQCA_ContainerSetCallback(
        m_keyContainer, [](void* owner) { return static_cast<CWQCA*>(owner)->OnKeyContainerEvent(); }, this);
  }
  if (m_lockoutTracker == nullptr) {
    m_lockoutTracker = new (std::nothrow) CWQPasswordFailureTracker();
    if (m_lockoutTracker == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  if (m_eventSource == nullptr) {
    hr = WQCA_EventSourceCreate(&m_eventSource);
    if (SUCCEEDED(hr)) {
      hr = WQCA_EventSourceInit(m_eventSource);
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  m_tokensDeferred = (flags & WQCA_INIT_DEFER_TOKENS) != 0 ? 1 : 0;
  // Loading can be put off by the caller's flag or by IsLateTokenInit. With the flag clear and a
  // nonzero answer here, m_tokensDeferred still becomes 1 and LoadTokenLibraries is not called.
  if (IsLateTokenInit() != 0) {
    m_tokensDeferred = 1;
  } else if (m_tokensDeferred == 0 && m_tokenCollection == nullptr) {
    hr = LoadTokenLibraries();
    if (FAILED(hr)) {
      return hr;
    }
  }
  // One start per object: its Uninitialize releases it, also after a
  // later step failed.
  if (m_providerStarted == 0) {
    hr = WQCA_StartProvider(&m_provider);
    if (FAILED(hr)) {
      return hr;  // a failed start holds nothing
    }
    m_providerStarted = 1;
  }
  // E_NOTIMPL is tolerated, so a class without a trust object can still start, with m_trust left
  // null. Other failures stop the start.
  if (m_trust == nullptr) {
    hr = CreateTrustObject(&m_trust, 1);
    if (FAILED(hr) && hr != E_NOTIMPL) {
      return hr;
    }
  }
  if (m_sso == nullptr) {
    hr = WQCA_CreateSsoObject(&m_sso);
    if (FAILED(hr)) {
      return hr;
    }
  }
  (void)m_sso->Initialize(WQIID_NULL, 0);
  // The listener thread calls back with a bare pointer to this object, which is why both
  // Uninitialize and the destructor stop it.
  if (m_powerListener == nullptr) {
    hr = WQCA_StartPowerListener(&CWQCA::OnPowerEvent, this, &m_powerListener);
    if (FAILED(hr)) {
      return hr;
    }
  }
  m_keepContainerKeys = KeepsContainerKeys();
  if (m_tokenEvents == nullptr) {
    hr = WQCA_TokenEventsCreate(this, &m_tokenEvents);
    if (FAILED(hr)) {
      return hr;
    }
  }
  // Set last, so after a failed step the object does not count as started and Initialize may be
  // called again without E_ALREADY_INITIALIZED.
  m_initialized = 1;
  return S_OK;
}

// Takes the object down under the lock, then does outside it the two things that could block or
// run foreign code: waiting for the listener and dropping the last parent reference held here.
// Results of the single steps are ignored, and the answer is S_OK.
HRESULT CWQCA::Uninitialize() {
  _PowerEvtListenerThread* listener = nullptr;
  IWQCANR3* parentNotify = nullptr;
  {
    WQLockGuard guard(Locker());
    m_uninitializing = 1;
    // Token events are deleted before the keys and the token collection they could concern are
    // torn down.
    WQCA_TokenEventsDelete(m_tokenEvents);
    m_tokenEvents = nullptr;
    // Keys go while the token collection and the provider start are still held. The loop takes the
    // first key each time and ends only because a release removes its key from m_keys.
    while (!m_keys.empty()) {
      (void)ReleaseKeyWithReason(static_cast<uint64_t>(m_keys.begin()->first), WQCA_RELEASE_ORDINARY);
    }
    if (m_sso != nullptr) {
      (void)m_sso->Uninitialize();
    }
    ReleaseAndClear(m_tokenCollection);
    // Only a start this object made is released: a second Uninitialize
    // must not stop the core under other objects.
    if (m_provider.ReleaseProvider != nullptr && m_providerStarted != 0) {
      // The flag is cleared before the call, so this object's single start cannot be given back
      // twice.
      m_providerStarted = 0;
      m_provider.ReleaseProvider();
    }
    // These two are further interfaces of the same object as m_parent, each with its own
    // reference.
    ReleaseAndClear(m_parent2);
    ReleaseAndClear(m_parent3);
    if (m_parent != nullptr) {
      // The subscription is withdrawn before the parent is uninitialised. The reference gained
      // here is kept until the lock has been given back, so releasing m_parent below cannot
      // destroy the parent under our lock.
      if (SUCCEEDED(m_parent->QueryInterface(IID_IWQCANR3, reinterpret_cast<void**>(&parentNotify)))) {
        (void)parentNotify->Unadvise(m_parentCookie);
      }
      (void)m_parent->Uninitialize();
      ReleaseAndClear(m_parent);
    }
    // From here on Advise and the other subscription calls answer E_NOT_INITIALIZED until a new
    // start creates another source.
    if (m_eventSource != nullptr) {
      WQCA_EventSourceStop(m_eventSource);
      WQCA_EventSourceDestroy(m_eventSource);
      m_eventSource = nullptr;
    }
    // The listener is told to stop here, but waited for only after the
    // lock is given back: a handler call may be waiting for it.
    listener = m_powerListener;
    m_powerListener = nullptr;
    WQCA_SignalPowerListener(listener);
    WQCA_KeyTimerFree(m_keyTimer);
    m_keyTimer = nullptr;
    // As with the keys, the loop relies on CloseSession removing the entry it is given.
    while (!m_sessions.empty()) {
      (void)CloseSession(m_sessions.begin()->first);
    }
    m_initialized = 0;
    m_uninitializing = 0;
  }
  WQCA_StopPowerListener(listener);
  if (parentNotify != nullptr) {
    parentNotify->Release();
  }
  return S_OK;
}

// --- parent -------------------------------------------------------------------------------

HRESULT CWQCA::SetParent(IWQCA* parent) {
  WQLockGuard guard(Locker());
  ReleaseAndClear(m_parent2);
  ReleaseAndClear(m_parent3);
  if (m_parent != nullptr) {
    (void)m_parent->Uninitialize();
    ReleaseAndClear(m_parent);
  }
  if (parent == nullptr) {
    return S_OK;
  }
  parent->AddRef();
  m_parent = parent;
  // IWQCA2 and IWQCA3 are optional on a parent; a null member records that it lacks the interface.
  if (FAILED(parent->QueryInterface(IID_IWQCA2, reinterpret_cast<void**>(&m_parent2)))) {
    m_parent2 = nullptr;
  }
  if (FAILED(parent->QueryInterface(IID_IWQCA3, reinterpret_cast<void**>(&m_parent3)))) {
    m_parent3 = nullptr;
  }
  // Subscribes this object to the parent's key events, which then arrive at OnKeyAdded and
  // OnKeyRemoved.
  IWQCANR3* notify = nullptr;
  if (SUCCEEDED(parent->QueryInterface(IID_IWQCANR3, reinterpret_cast<void**>(&notify)))) {
    IUnknown* self = nullptr;
    HRESULT hr = QueryOwnInterface(IID_IUnknown, reinterpret_cast<void**>(&self));
    if (FAILED(hr)) {
      notify->Release();
      return hr;
    }
    uint32_t count = 0;
    uint64_t* handles = nullptr;
    (void)notify->AdviseWithKeys(self, IID_IWQCAN2, &m_parentCookie, &count, &handles);
    // Keys the parent already held raise no event of their own, so each is announced to our sinks
    // here. With two handles returned, two key-added calls follow.
    if (m_eventSource != nullptr) {
      for (uint32_t i = 0; i < count; ++i) {
        (void)WQCA_EventSourceKeyAdded(m_eventSource, handles[i]);
      }
    }
    // The caller owns the array and frees it with free, matching the malloc in AdviseWithKeys. It
    // is null when the parent had no keys, which free accepts.
    free(handles);
    self->Release();
    notify->Release();
  }
  IWQCA12* loading = nullptr;
  if (SUCCEEDED(parent->QueryInterface(IID_IWQCA12, reinterpret_cast<void**>(&loading)))) {
    (void)loading->DisableTokenLibraryLoading();
    loading->Release();
  }
  return S_OK;
}

// --- notifications ------------------------------------------------------------------------

HRESULT CWQCA::Advise(IUnknown* sink, REFIID sinkId, uint32_t* cookie) {
  if (sink == nullptr || cookie == nullptr) {
    return E_INVALIDARG;
  }
  if (m_eventSource == nullptr) {
    return E_NOT_INITIALIZED;
  }
  const bool first = WQIID_Equal(sinkId, IID_WQCASink74);
  if (!first && !WQIID_Equal(sinkId, IID_IWQCAN2)) {
    return E_INVALIDARG;
  }
  // The answer is an interface of the sink's own kind; the reference it
  // carries is the sink object's, so it goes back through the sink.
  void* answer = nullptr;
  HRESULT hr = sink->QueryInterface(sinkId, &answer);
  if (FAILED(hr)) {
    return hr;
  }
  hr = first ? WQCA_EventSourceAdviseA(m_eventSource, sink, sinkId, cookie)
             : WQCA_EventSourceAdviseB(m_eventSource, sink, sinkId, cookie);
  sink->Release();
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CWQCA::UnadviseAll() {
  if (m_eventSource == nullptr) {
    return E_NOT_INITIALIZED;
  }
  return Clamp(WQCA_EventSourceUnadviseAll(m_eventSource));
}

HRESULT CWQCA::QueryAdvise(const IID* id, uint32_t* value) {
  if (id == nullptr || value == nullptr) {
    return E_INVALIDARG;
  }
  if (m_eventSource == nullptr) {
    return E_NOT_INITIALIZED;
  }
  return Clamp(WQCA_EventSourceQuery(m_eventSource, id, value));
}

// Subscribes and lists the existing keys under one lock, so an event delivered through OnKeyAdded
// cannot fall between the two. Without a handles pointer it is a plain Advise. The caller frees
// the array; with no keys it gets null and a count of 0.
HRESULT CWQCA::AdviseWithKeys(IUnknown* sink, REFIID sinkId, uint32_t* cookie, uint32_t* count,
                              uint64_t** handles) {
  WQLockGuard guard(Locker());
  HRESULT hr = Advise(sink, sinkId, cookie);
  if (FAILED(hr) || handles == nullptr) {
    return hr;
  }
  *handles = nullptr;
  uint32_t own = 0;
  uint64_t* ownHandles = nullptr;
  hr = EnumKeyHandlesWorker(&own, &ownHandles);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t inherited = 0;
  uint64_t* parentHandles = nullptr;
  IWQCA12* parent = nullptr;
  if (m_parent != nullptr && SUCCEEDED(m_parent->QueryInterface(IID_IWQCA12, reinterpret_cast<void**>(&parent)))) {
    // A parent that cannot list its keys counts as having none; the call still succeeds with our
    // own.
    if (FAILED(parent->EnumKeyHandles(&inherited, &parentHandles))) {
      inherited = 0;
    }
    parent->Release();
  }
  // Own handles come first, then the parent's. With own = 2 and inherited = 3 the array holds 5,
  // and the parent's start at index 2.
  const uint32_t total = own + inherited;
  if (count != nullptr) {
    *count = 0;
  }
  if (total != 0) {
    auto* joined = static_cast<uint64_t*>(malloc(total * sizeof(uint64_t)));
    if (joined == nullptr) {
      hr = E_OUTOFMEMORY;
    } else {
      if (own != 0) {
        memcpy(joined, ownHandles, own * sizeof(uint64_t));
      }
      if (inherited != 0) {
        memcpy(joined + own, parentHandles, inherited * sizeof(uint64_t));
      }
      *handles = joined;
      if (count != nullptr) {
        *count = total;
      }
    }
  }
  free(ownHandles);
  free(parentHandles);
  return hr;
}

// The event source's answer is dropped, so an unknown cookie also gives S_OK.
HRESULT CWQCA::Unadvise(uint32_t cookie) {
  WQLockGuard guard(Locker());
  if (m_eventSource == nullptr) {
    return E_NOT_INITIALIZED;
  }
  (void)WQCA_EventSourceUnadvise(m_eventSource, cookie);
  return S_OK;
}

HRESULT CWQCA::Unadvise2(uint32_t cookie) { return Unadvise(cookie); }

// Unlike AdviseWithKeys, this lists only the object's own keys, without the parent's. The count is
// written only when handles are asked for too.
HRESULT CWQCA::QueryAdviseWithKeys(const IID* id, uint32_t* value, uint32_t* count, uint64_t** handles) {
  WQLockGuard guard(Locker());
  if (id == nullptr || value == nullptr) {
    return E_INVALIDARG;
  }
  if (m_eventSource == nullptr) {
    return E_NOT_INITIALIZED;
  }
  HRESULT hr = WQCA_EventSourceQuery(m_eventSource, id, value);
  if (FAILED(hr)) {
    return hr;
  }
  if (handles != nullptr) {
    uint32_t n = 0;
    hr = EnumKeyHandlesWorker(&n, handles);
    if (count != nullptr) {
      *count = n;
    }
  }
  return Clamp(hr);
}

// Passes a parent's new key on to our own sinks. The handle is not entered in m_keys, so
// Uninitialize does not release it.
HRESULT CWQCA::OnKeyAdded(uint64_t handle) {
  WQLockGuard guard(Locker());
  if (m_eventSource != nullptr) {
    (void)WQCA_EventSourceKeyAdded(m_eventSource, handle);
  }
  return S_OK;
}

// The notification carries no reason, so the sinks are told of an ordinary release.
HRESULT CWQCA::OnKeyRemoved(uint64_t handle) {
  WQLockGuard guard(Locker());
  if (m_eventSource != nullptr) {
    (void)WQCA_EventSourceKeyRemoved(m_eventSource, handle, WQCA_RELEASE_ORDINARY);
  }
  return S_OK;
}

HRESULT CWQCA::DisableTokenLibraryLoading() {
  WQLockGuard guard(Locker());
  m_tokenReloadDisabled = 1;
  return S_OK;
}

// --- small operations ---------------------------------------------------------------------

HRESULT CWQCA::QuerySsoInterface(IWQCASP** sso) {
  if (sso == nullptr) {
    return E_INVALIDARG;
  }
  if (m_sso == nullptr) {
    *sso = nullptr;
    return S_FALSE;
  }
  return Clamp(m_sso->QueryInterface(IID_IWQCASP, reinterpret_cast<void**>(sso)));
}

HRESULT CWQCA::GetCapability(uint32_t* capability) {
  if (capability == nullptr) {
    return E_INVALIDARG;
  }
  *capability = 1;
  return S_OK;
}

HRESULT CWQCA::Reserved5() { return E_NOTIMPL; }
HRESULT CWQCA::Reserved7() { return E_NOTIMPL; }

// Arguments are checked first, so only a call with two non-null pointers reaches the failed check
// and E_NOTIMPL.
HRESULT CWQCA::NotImplemented(void* first, void* second) {
  if (first == nullptr || second == nullptr) {
    return E_INVALIDARG;
  }
  WQRTC_CHECK(false);
  return E_NOTIMPL;
}

// --- the final class and the factories ------------------------------------------------------

HRESULT CVYRCA::InternalQueryInterface(REFIID iid, void** out) {
  if (out != nullptr && WQIID_IsNull(iid)) {
    *out = static_cast<IWQCA*>(this);
    return S_OK;
  }
  return CWQInternalComRootTpl<CVYRCA>::InternalQueryInterface(iid, out);
}

// InitializeWithFlags passes 1 for privateUse, which becomes WQTRUST_CREATE_PRIVATE_USE here; zero
// passes no flag.
HRESULT CVYRCA::CreateTrustObject(iWQTrust** out, uint32_t privateUse) {
  return Clamp(WQPKI_CreateTrust(out, privateUse != 0 ? WQTRUST_CREATE_PRIVATE_USE : 0, kWQCAPolicyRestrictCertEku));
}

HRESULT CVYRCA::ApplyTrustPolicies(iWQTrust* trust, uint32_t option) {
  (void)option;
  return WQPKI_ApplyTrustCertificatePolicies(trust);
}

// A nonzero policy value makes InitializeWithFlags defer the token libraries even when the caller
// did not ask for it.
int32_t CVYRCA::IsLateTokenInit() { return WQPOL_GetTechnicalValue(L"LateP11Init", 1); }

// The current user must be listed, or the list say "*" or "all".
int32_t CVYRCA::IsRecoveryAccessAllowed() { return WQAPP_IsRecoveryAccessAllowed(nullptr); }

namespace {

// Shared by the two factories below, which differ only in that the second folds positive success
// codes into S_OK.
HRESULT Create(IWQCA** out) {
  WQRTC_CHECK(out != nullptr);
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CVYRCA::CreateInstance(IID_IWQCA, reinterpret_cast<void**>(out));
}

}  // namespace

HRESULT WQCA_CreateCryptoAccess(IWQCA** out) { return Create(out); }

HRESULT WQCA_CreateCryptoAccessClamped(IWQCA** out) { return Clamp(Create(out)); }

HRESULT WQCA_CreateCryptoAccessInstance(IWQCA** out) {
  WQRTC_CHECK(out != nullptr);
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  // The fill step has nothing to set up and just reports success, so the object is handed out as
  // constructed; the caller still has to call Initialize.
  return Clamp(CVYRCA::CreateInstanceFilled(IID_IWQCA, reinterpret_cast<void**>(out),
                                            [](CVYRCA*) { return S_OK; }));
}
