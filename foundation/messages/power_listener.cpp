// The D-Bus listener for the product's hibernate and thaw signals.
#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/wqpower.h"
#include "messages/message_bus.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNameCharacter(char c, bool hyphen) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_' || (hyphen && c == '-');
}

// Two or more non-empty elements joined by dots; an element may not begin
// with a digit.
bool IsDottedName(const char* name, bool hyphen) {
  size_t dots = 0;
  size_t element = 0;  // characters of the current element so far
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '.') {
      if (element == 0) {
        return false;
      }
      ++dots;
      element = 0;
    } else if (!IsNameCharacter(*p, hyphen) || (element == 0 && IsDigit(*p))) {
      return false;
    } else {
      ++element;
    }
  }
  return dots > 0 && element > 0;
}

// What follows the colon of a unique name, as the bus library takes it:
// name characters in which every dot is followed by one ("", "1", ".1",
// "1.5"; not "1." or "1..5").
bool IsUniqueNameRest(const char* rest) {
  for (const char* p = rest; *p != '\0'; ++p) {
    if (!IsNameCharacter(*p == '.' ? p[1] : *p, true)) {
      return false;
    }
  }
  return true;
}

bool WithinNameLength(const char* name) { return strnlen(name, WQPOWER_MAX_NAME + 1) <= WQPOWER_MAX_NAME; }

// The match rule's sender only narrows what the bus routes to us: a signal
// addressed to our connection arrives whatever its sender. So the sender is
// compared with the name's owner at the moment the signal is read.
bool FromSender(const wqbus::Api& bus, const char* wanted, wqbus::Connection* connection,
                wqbus::Message* message) {
  if (wanted[0] == '\0') {
    return true;
  }
  const char* sender = bus.message_get_sender(message);
  if (sender == nullptr) {
    return false;
  }
  if (wanted[0] == ':') {
    return strcmp(sender, wanted) == 0;
  }
  wqbus::Message* call = bus.message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "GetNameOwner");
  if (call == nullptr) {
    return false;
  }
  const char* name = wanted;
  bool same = false;
  if (bus.message_append_args(call, wqbus::kTypeString, &name, wqbus::kTypeInvalid)) {
    wqbus::Error error;
    bus.error_init(&error);
    wqbus::Message* reply = bus.connection_send_with_reply_and_block(connection, call, 2000, &error);
    const char* owner = nullptr;
    if (reply != nullptr &&
        bus.message_get_args(reply, &error, wqbus::kTypeString, &owner, wqbus::kTypeInvalid)) {
      same = owner != nullptr && strcmp(owner, sender) == 0;
    }
    if (reply != nullptr) {
      bus.message_unref(reply);
    }
    bus.error_free(&error);
  }
  bus.message_unref(call);
  return same;
}

}  // namespace

bool WQPOWER_IsInterfaceName(const char* name) {
  return name != nullptr && WithinNameLength(name) && IsDottedName(name, false);
}

bool WQPOWER_IsBusName(const char* name) {
  if (name == nullptr || !WithinNameLength(name)) {
    return false;
  }
  // Unique names, which the bus hands out, begin with a colon.
  return name[0] == ':' ? IsUniqueNameRest(name + 1) : IsDottedName(name, true);
}

_PowerEvtListenerThread::_PowerEvtListenerThread(WQPowerEventCallback callback, void* owner,
                                                 const char* interfaceName, const char* senderName)
    : m_callback(callback), m_owner(owner) {
  snprintf(m_interface, sizeof m_interface, "%s", interfaceName != nullptr ? interfaceName : WQPOWER_DEFAULT_INTERFACE);
  snprintf(m_sender, sizeof m_sender, "%s", senderName != nullptr ? senderName : "");
}

_PowerEvtListenerThread::~_PowerEvtListenerThread() { WQSYNC_CloseEvent(m_listenerStop); }

HRESULT _PowerEvtListenerThread::Run() {
  // libdbus is entered with cancellation held off: an unwinding inside it
  // would leave its locks taken.
  WQNoCancelScope noCancel;
  const wqbus::Api* const bus = wqbus::Load();
  if (bus == nullptr) {
    return E_NOT_SUPPORTED;
  }
  wqbus::Error error;
  bus->error_init(&error);
  // A connection of its own: listeners do not take each other's messages,
  // and a bus that goes away ends this thread, not the process.
  wqbus::Connection* connection = bus->bus_get_private(wqbus::kSystemBus, &error);
  if (connection == nullptr) {
    bus->error_free(&error);
    return E_FAIL;
  }
  bus->connection_set_exit_on_disconnect(connection, 0);
  char rule[600];
  if (m_sender[0] != '\0') {
    snprintf(rule, sizeof rule, "type='signal',sender='%s',interface='%s'", m_sender, m_interface);
  } else {
    snprintf(rule, sizeof rule, "type='signal',interface='%s'", m_interface);
  }
  bus->bus_add_match(connection, rule, &error);
  bus->connection_flush(connection);
  HRESULT result = S_OK;
  if (bus->error_is_set(&error)) {
    result = E_FAIL;
  }
  while (SUCCEEDED(result)) {
    bus->connection_read_write(connection, 0);
    wqbus::Message* message = bus->connection_pop_message(connection);
    if (message != nullptr) {
      uint64_t code = 0;
      if (bus->message_is_signal(message, m_interface, "Hibernate")) {
        code = WQPOWER_EVENT_HIBERNATE;
      } else if (bus->message_is_signal(message, m_interface, "Thaw")) {
        code = WQPOWER_EVENT_THAW;
      }
      if (code != 0 && !FromSender(*bus, m_sender, connection, message)) {
        code = 0;
      }
      bus->message_unref(message);
      if (code != 0 && m_callback != nullptr) {
        m_callback(m_owner, code);
      }
      continue;
    }
    if (!bus->connection_get_is_connected(connection)) {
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
  bus->connection_close(connection);
  bus->connection_unref(connection);
  bus->error_free(&error);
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
  if (interfaceName != nullptr && !WQPOWER_IsInterfaceName(interfaceName)) {
    return E_INVALIDARG;
  }
  if (senderName != nullptr && !WQPOWER_IsBusName(senderName)) {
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
