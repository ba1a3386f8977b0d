// Opens the message-bus client library on first use.
#include "messages/message_bus.h"

#include <dlfcn.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "foundation/wqpower.h"

namespace {

constexpr const char* kLibrary = "libdbus-1.so.3";

std::mutex g_lock;
std::string g_file = kLibrary;         // guarded
bool g_tried = false;                  // guarded
const wqbus::Api* g_api = nullptr;     // guarded
// Every table loaded, kept for the listeners still using one after a test
// named another file.
std::deque<wqbus::Api>* g_tables = new std::deque<wqbus::Api>;  // guarded

template <typename F>
bool Bind(void* library, const char* name, F* slot) {
  *slot = reinterpret_cast<F>(dlsym(library, name));
  return *slot != nullptr;
}

bool BindAll(void* library, wqbus::Api* api) {
  return Bind(library, "dbus_error_init", &api->error_init) && Bind(library, "dbus_error_free", &api->error_free) &&
         Bind(library, "dbus_error_is_set", &api->error_is_set) &&
         Bind(library, "dbus_bus_get_private", &api->bus_get_private) &&
         Bind(library, "dbus_bus_add_match", &api->bus_add_match) &&
         Bind(library, "dbus_connection_set_exit_on_disconnect", &api->connection_set_exit_on_disconnect) &&
         Bind(library, "dbus_connection_flush", &api->connection_flush) &&
         Bind(library, "dbus_connection_read_write", &api->connection_read_write) &&
         Bind(library, "dbus_connection_pop_message", &api->connection_pop_message) &&
         Bind(library, "dbus_connection_get_is_connected", &api->connection_get_is_connected) &&
         Bind(library, "dbus_connection_send_with_reply_and_block", &api->connection_send_with_reply_and_block) &&
         Bind(library, "dbus_connection_close", &api->connection_close) &&
         Bind(library, "dbus_connection_unref", &api->connection_unref) &&
         Bind(library, "dbus_message_new_method_call", &api->message_new_method_call) &&
         Bind(library, "dbus_message_append_args", &api->message_append_args) &&
         Bind(library, "dbus_message_get_args", &api->message_get_args) &&
         Bind(library, "dbus_message_is_signal", &api->message_is_signal) &&
         Bind(library, "dbus_message_get_sender", &api->message_get_sender) &&
         Bind(library, "dbus_message_unref", &api->message_unref);
}

}  // namespace

const wqbus::Api* wqbus::Load() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_tried) {
    return g_api;
  }
  g_tried = true;
  // Never closed: connections and the library's own threads may outlive
  // any one listener.
  void* library = dlopen(g_file.c_str(), RTLD_NOW | RTLD_LOCAL);
  Api api{};
  if (library != nullptr && BindAll(library, &api)) {
    g_tables->push_back(api);
    g_api = &g_tables->back();
    return g_api;
  }
  // The failure's message waits in a buffer of this thread, which may end
  // before it would be freed: read it, and ask again to free it.
  (void)dlerror();
  (void)dlerror();
  fprintf(stderr, "The message bus library (%s) cannot be loaded: hibernate and thaw signals are not followed.\n",
          g_file.c_str());
  return nullptr;
}

void WQPOWER_SetBusLibrary(const char* file) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_file = file != nullptr ? file : kLibrary;
  g_tried = false;
  g_api = nullptr;
}
