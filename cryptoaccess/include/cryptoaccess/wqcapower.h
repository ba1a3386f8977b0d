// The power-event listener of a crypto access object: a thread over the
// foundation's D-Bus listener that reports "Hibernate" (4) and "Thaw" (7)
// of the product's hibernate interface to its owner.
#pragma once

#include <cstdint>

#include "foundation/wqpower.h"

// Settings of the product: the interface whose signals count and the
// well-known bus name whose owner alone may send them.
inline constexpr const char* WQCA_POWER_INTERFACE = "com.korvo.hibernate";
inline constexpr const char* WQCA_POWER_SENDER = "com.korvo.PowerEvents";

// Replaces the two settings for the listeners started afterwards (NULL
// restores a default). E_INVALIDARG for a name D-Bus would refuse.
HRESULT WQCA_SetPowerEventSource(const char* busName, const char* interfaceName);

// Called on the listener thread with the owner and the event code.
typedef WQPowerEventCallback WQCAPowerHandler;

// Creates and starts a listener; nothing is handed out on failure.
HRESULT WQCA_StartPowerListener(WQCAPowerHandler handler, void* owner, _PowerEvtListenerThread** listener);
// Signals the listener's stop without waiting; NULL does nothing.
void WQCA_SignalPowerListener(_PowerEvtListenerThread* listener);
// Waits for the listener's thread to end and frees it; NULL does nothing.
// Never called with a lock the handler may need.
void WQCA_StopPowerListener(_PowerEvtListenerThread* listener);
