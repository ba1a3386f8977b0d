// The D-Bus listener for the product's hibernate and thaw signals.
#include <dbus/dbus.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/wqpower.h"

_PowerEvtListenerThread::_PowerEvtListenerThread(WQPowerEventCallback callback, void* owner,
                                                 const char* interfaceName, const char* senderName)
    : m_callback(callback), m_owner(owner) {
  snprintf(m_interface, sizeof m_interface, "%s", interfaceName != nullptr ? interfaceName : WQPOWER_DEFAULT_INTERFACE);
  snprintf(m_sender, sizeof m_sender, "%s", senderName != nullptr ? senderName : "");
}

// The match rule's sender only narrows what the bus routes to us: a signal
// addressed to our connection arrives whatever its sender. So the sender is
// compared with the name's owner at the moment the signal is read.
bool _PowerEvtListenerThread::FromSender(void* connectionPointer, void* messagePointer) const {
  if (m_sender[0] == '\0') {
    return true;
  }
  auto* connection = static_cast<DBusConnection*>(connectionPointer);
  const char* sender = dbus_message_get_sender(static_cast<DBusMessage*>(messagePointer));
  if (sender == nullptr) {
    return false;
  }
  if (m_sender[0] == ':') {
    return strcmp(sender, m_sender) == 0;
  }
  DBusMessage* call = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetNameOwner");
  if (call == nullptr) {
    return false;
  }
  const char* name = m_sender;
  bool same = false;
  if (dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, 2000, &error);
    const char* owner = nullptr;
    if (reply != nullptr && dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID)) {
      same = owner != nullptr && strcmp(owner, sender) == 0;
    }
    if (reply != nullptr) {
      dbus_message_unref(reply);
    }
    dbus_error_free(&error);
  }
  dbus_message_unref(call);
  return same;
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
  char rule[600];
  if (m_sender[0] != '\0') {
    snprintf(rule, sizeof rule, "type='signal',sender='%s',interface='%s'", m_sender, m_interface);
  } else {
    snprintf(rule, sizeof rule, "type='signal',interface='%s'", m_interface);
  }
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
      if (code != 0 && !FromSender(connection, message)) {
        code = 0;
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
  return WQPOWER_StartListenerFrom(callback, owner, interfaceName, nullptr, listener);
}

HRESULT WQPOWER_StartListenerFrom(WQPowerEventCallback callback, void* owner, const char* interfaceName,
                                  const char* senderName, _PowerEvtListenerThread** listener) {
  if (listener == nullptr) {
    return E_INVALIDARG;
  }
  *listener = nullptr;
  if (interfaceName != nullptr && (!dbus_validate_interface(interfaceName, nullptr) || strlen(interfaceName) > 255)) {
    return E_INVALIDARG;
  }
  if (senderName != nullptr && (!dbus_validate_bus_name(senderName, nullptr) || strlen(senderName) > 255)) {
    return E_INVALIDARG;
  }
  _PowerEvtListenerThread* made =
      new (std::nothrow) _PowerEvtListenerThread(callback, owner, interfaceName, senderName);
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
