// The power-event listener: a thread that watches the D-Bus system bus for
// the product's "Hibernate" and "Thaw" signals and reports each to its
// owner through a callback (event codes 4 and 7). It only reads signals.
#pragma once

#include <cstdint>

#include "foundation/wqthread.h"

// The hibernate interface whose signals are read, unless the owner names
// another.
inline constexpr const char* WQPOWER_DEFAULT_INTERFACE = "com.korvo.hibernate";

constexpr uint64_t WQPOWER_EVENT_HIBERNATE = 4;
constexpr uint64_t WQPOWER_EVENT_THAW = 7;

// Called on the listener's thread, one call at a time, in arrival order.
typedef void (*WQPowerEventCallback)(void* owner, uint64_t eventCode);

class _PowerEvtListenerThread : public CWQThreadTpl<_PowerEvtListenerThread> {
 public:
  // interfaceName NULL: WQPOWER_DEFAULT_INTERFACE. The callback may be NULL.
  // senderName NULL: signals of any sender count; else only those sent by
  // the connection that owns that bus name when the signal is read.
  _PowerEvtListenerThread(WQPowerEventCallback callback, void* owner, const char* interfaceName,
                          const char* senderName = nullptr);
  ~_PowerEvtListenerThread() override;

  // Connects to the system bus, subscribes to the interface's signals and
  // reports them until the stop event is signalled (S_OK). E_FAIL without a
  // bus or when the subscription is refused.
  HRESULT Run() override;

  // Manual-reset, made by WQPOWER_StartListener before the start.
  WQEvent* m_listenerStop = nullptr;

 private:
  WQPowerEventCallback m_callback;
  void* m_owner;
  char m_interface[256];
  char m_sender[256];

  bool FromSender(void* connection, void* message) const;
};

// Creates and starts a listener. The interface name (NULL: the default) is
// a D-Bus interface name of at most 255 bytes.
HRESULT WQPOWER_StartListener(WQPowerEventCallback callback, void* owner, const char* interfaceName,
                              _PowerEvtListenerThread** listener);
// The same, accepting the signals only from the owner of the bus name
// senderName (NULL: from anyone), a D-Bus bus name of at most 255 bytes.
HRESULT WQPOWER_StartListenerFrom(WQPowerEventCallback callback, void* owner, const char* interfaceName,
                                  const char* senderName, _PowerEvtListenerThread** listener);
// Signals the stop, waits up to 5000 ms for the thread and frees the
// listener (or lets its thread free it when it has not ended yet). NULL is
// ignored.
void WQPOWER_StopListener(_PowerEvtListenerThread* listener);
