// The power-event listener: a thread that watches the D-Bus system bus for
// the product's "Hibernate" and "Thaw" signals and reports each to its
// owner through a callback (event codes 4 and 7). It only reads signals.
// The message-bus library is opened by the first listener: without it a
// listener's thread ends at once with E_NOT_SUPPORTED, which is said once
// on stderr, and everything else goes on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/wqthread.h"

// The hibernate interface whose signals are read, unless the owner names
// another.
inline constexpr const char* WQPOWER_DEFAULT_INTERFACE = "com.korvo.hibernate";

// The longest interface or bus name, in bytes.
constexpr size_t WQPOWER_MAX_NAME = 255;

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
  // bus or when the subscription is refused, E_NOT_SUPPORTED without the
  // message-bus library.
  HRESULT Run() override;

  // Manual-reset, made by WQPOWER_StartListener before the start.
  WQEvent* m_listenerStop = nullptr;

 private:
  WQPowerEventCallback m_callback;
  void* m_owner;
  char m_interface[WQPOWER_MAX_NAME + 1];
  char m_sender[WQPOWER_MAX_NAME + 1];
};

// Whether name is a D-Bus interface name ("org.example.Power": two or more
// elements of letters, digits and '_', none beginning with a digit), or a
// bus name (the same with '-' allowed too, or a unique name such as ":1.42":
// ':' then those characters, each dot followed by one), of at most
// WQPOWER_MAX_NAME bytes: as the bus library checks them.
bool WQPOWER_IsInterfaceName(const char* name);
bool WQPOWER_IsBusName(const char* name);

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

// The file of the message-bus library that the next listener opens (NULL:
// the system's libdbus-1.so.3); the library is opened again then. Tests use
// it to see a listener without the library.
void WQPOWER_SetBusLibrary(const char* file);
