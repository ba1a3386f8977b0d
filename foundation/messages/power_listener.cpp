// The D-Bus listener for the product's hibernate and thaw signals.
#include <dbus/dbus.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/wqpower.h"

_PowerEvtListenerThread::_PowerEvtListenerThread(WQPowerEventCallback callback, void* owner,
                                                 const char* interfaceName)
    : m_callback(callback), m_owner(owner) {
  snprintf(m_interface, sizeof m_interface, "%s", interfaceName != nullptr ? interfaceName : WQPOWER_DEFAULT_INTERFACE);
}

_PowerEvtListenerThread::~_PowerEvtListenerThread() { WQSYNC_CloseEvent(m_listenerStop); }

HRESULT _PowerEvtListenerThread::Run() {
  DBusError error;
  dbus_error_init(&error);
  // libdbus is entered with cancellation held off: an unwinding inside it
  // would leave its locks taken.
  WQNoCancelScope noCancel;
  // A connection of its own: listeners do not take each other's messages,
  // and a bus that goes away ends this thread, not the process.
  DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
  if (connection == nullptr) {
    dbus_error_free(&error);
    return E_FAIL;
  }
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  char rule[300];
  snprintf(rule, sizeof rule, "type='signal',interface='%s'", m_interface);
  dbus_bus_add_match(connection, rule, &error);
  dbus_connection_flush(connection);
  HRESULT result = S_OK;
  if (dbus_error_is_set(&error)) {
    result = E_FAIL;
  }
  while (SUCCEEDED(result)) {
    dbus_connection_read_write(connection, 0);
    DBusMessage* message = dbus_connection_pop_message(connection);
    if (message != nullptr) {
      uint64_t code = 0;
      if (dbus_message_is_signal(message, m_interface, "Hibernate")) {
        code = WQPOWER_EVENT_HIBERNATE;
      } else if (dbus_message_is_signal(message, m_interface, "Thaw")) {
        code = WQPOWER_EVENT_THAW;
      }
      dbus_message_unref(message);
      if (code != 0 && m_callback != nullptr) {
        m_callback(m_owner, code);
      }
      continue;
    }
    if (!dbus_connection_get_is_connected(connection)) {
      result = E_FAIL;  // the bus went away
      break;
    }
    HRESULT hr = WQSYNC_WaitEvent(m_listenerStop, 1000);
    if (hr == S_OK) {
      break;
    }
    if (hr != E_TIMEOUT) {
      result = hr;
    }
  }
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
  dbus_error_free(&error);
  return result;
}

HRESULT WQPOWER_StartListener(WQPowerEventCallback callback, void* owner, const char* interfaceName,
                              _PowerEvtListenerThread** listener) {
  if (listener == nullptr) {
    return E_INVALIDARG;
  }
  *listener = nullptr;
  if (interfaceName != nullptr && (!dbus_validate_interface(interfaceName, nullptr) || strlen(interfaceName) > 255)) {
    return E_INVALIDARG;
  }
  _PowerEvtListenerThread* made = new (std::nothrow) _PowerEvtListenerThread(callback, owner, interfaceName);
  if (made == nullptr) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = WQSYNC_CreateEvent(nullptr, 1, 0, nullptr, &made->m_listenerStop);
  if (SUCCEEDED(hr)) {
    hr = made->Start(0);
  }
  if (FAILED(hr)) {
    made->Dispose();
    return hr;
  }
  *listener = made;
  return S_OK;
}

void WQPOWER_StopListener(_PowerEvtListenerThread* listener) {
  if (listener == nullptr) {
    return;
  }
  WQSYNC_SetEvent(listener->m_listenerStop);
  listener->Stop(5000, 0);
  listener->Dispose();
}
