// The message-bus client library (libdbus-1), opened by the first power
// listener rather than linked: it and the libraries under it were a good
// part of the symbols the dynamic loader resolved at every start of
// vyrcmd. Only the few types and functions the listener uses are declared
// here, after the library's public interface.
#pragma once

#include <cstdint>

namespace wqbus {

// Opaque to us: only pointers pass through.
struct Connection;
struct Message;

typedef uint32_t Bool;

// The library's error record: its name and message, then fields of its own.
struct Error {
  const char* name;
  const char* message;
  unsigned int reserved1 : 1;
  unsigned int reserved2 : 1;
  unsigned int reserved3 : 1;
  unsigned int reserved4 : 1;
  unsigned int reserved5 : 1;
  void* reserved6;
};

constexpr int kSystemBus = 1;
// Argument type codes of the variadic argument lists.
constexpr int kTypeInvalid = 0;
constexpr int kTypeString = 's';

struct Api {
  void (*error_init)(Error* error);
  void (*error_free)(Error* error);
  Bool (*error_is_set)(const Error* error);
  Connection* (*bus_get_private)(int busType, Error* error);
  void (*bus_add_match)(Connection* connection, const char* rule, Error* error);
  void (*connection_set_exit_on_disconnect)(Connection* connection, Bool exitOnDisconnect);
  void (*connection_flush)(Connection* connection);
  Bool (*connection_read_write)(Connection* connection, int timeoutMs);
  Message* (*connection_pop_message)(Connection* connection);
  Bool (*connection_get_is_connected)(Connection* connection);
  Message* (*connection_send_with_reply_and_block)(Connection* connection, Message* message, int timeoutMs,
                                                    Error* error);
  void (*connection_close)(Connection* connection);
  void (*connection_unref)(Connection* connection);
  Message* (*message_new_method_call)(const char* destination, const char* path, const char* interfaceName,
                                      const char* method);
  Bool (*message_append_args)(Message* message, int firstType, ...);
  Bool (*message_get_args)(Message* message, Error* error, int firstType, ...);
  Bool (*message_is_signal)(Message* message, const char* interfaceName, const char* name);
  const char* (*message_get_sender)(Message* message);
  void (*message_unref)(Message* message);
};

// The table, loaded on the first call. Null when the library or one of its
// functions is missing, which is said once on stderr.
const Api* Load();

}  // namespace wqbus
