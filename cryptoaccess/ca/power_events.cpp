// The power-event listener of a crypto access object and its handler.
#include <cstring>
#include <mutex>

#include "ca/wqca_object.h"
#include "cryptoaccess/wqcapower.h"
#include "foundation/wqevent.h"

namespace {

std::mutex g_sourceLock;
char g_busName[WQPOWER_MAX_NAME + 1] = {};    // guarded; empty: WQCA_POWER_SENDER
char g_interface[WQPOWER_MAX_NAME + 1] = {};  // guarded; empty: WQCA_POWER_INTERFACE

}  // namespace

HRESULT WQCA_SetPowerEventSource(const char* busName, const char* interfaceName) {
  if ((busName != nullptr && !WQPOWER_IsBusName(busName)) ||
      (interfaceName != nullptr && !WQPOWER_IsInterfaceName(interfaceName))) {
    return E_INVALIDARG;
  }
  std::lock_guard<std::mutex> guard(g_sourceLock);
  strcpy(g_busName, busName != nullptr ? busName : "");
  strcpy(g_interface, interfaceName != nullptr ? interfaceName : "");
  return S_OK;
}

HRESULT WQCA_StartPowerListener(WQCAPowerHandler handler, void* owner, _PowerEvtListenerThread** listener) {
  if (listener == nullptr) {
    return E_INVALIDARG;
  }
  char busName[WQPOWER_MAX_NAME + 1];
  char interfaceName[WQPOWER_MAX_NAME + 1];
  {
    std::lock_guard<std::mutex> guard(g_sourceLock);
    strcpy(busName, g_busName[0] != '\0' ? g_busName : WQCA_POWER_SENDER);
    strcpy(interfaceName, g_interface[0] != '\0' ? g_interface : WQCA_POWER_INTERFACE);
  }
  return WQPOWER_StartListenerFrom(handler, owner, interfaceName, busName, listener);
}

void WQCA_SignalPowerListener(_PowerEvtListenerThread* listener) {
  if (listener != nullptr) {
    WQSYNC_SetEvent(listener->m_listenerStop);
  }
}

void WQCA_StopPowerListener(_PowerEvtListenerThread* listener) {
  if (listener == nullptr) {
    return;
  }
  WQSYNC_SetEvent(listener->m_listenerStop);
  // The caller holds no lock the handler needs, so the thread ends: wait
  // until it has, then free it; the owner outlives every handler call.
  while (listener->IsRunning() && listener->Stop(5000, 0) != S_OK) {
  }
  listener->Dispose();
}

void CWQCA::OnPowerEvent(void* owner, uint64_t code) {
  auto* object = static_cast<CWQCA*>(owner);
  if (object == nullptr) {
    return;
  }
  if (code == WQPOWER_EVENT_HIBERNATE || code == 6) {
    (void)static_cast<IWQCA*>(object)->ReleaseKeyGroup(WQCA_RELEASE_POWER);
  } else if (code == WQPOWER_EVENT_THAW) {
    (void)static_cast<IWQCA*>(object)->RefreshTokens();
  }
}
