// The local HTTPS authorization server of oauth_server.py, with a test CA
// and a server certificate for 127.0.0.1 made by openssl in a temporary
// folder. The server stops when the object goes.
#pragma once

#include <sys/types.h>

#include <string>

#include "testenv.h"

namespace webtest {

class OAuthServer {
 public:
  // script: a server of web/tests/support (oauth_server.py or one built on
  // it).
  explicit OAuthServer(const char* script = "oauth_server.py");
  ~OAuthServer();
  OAuthServer(const OAuthServer&) = delete;
  OAuthServer& operator=(const OAuthServer&) = delete;

  bool Running() const { return port_ != 0; }
  // "https://127.0.0.1:<port>"
  std::string Base() const;
  std::wstring WideBase() const;
  // The test CA the request objects trust.
  std::string CaFile() const { return dir_ / "ca.pem"; }
  // Stops the server and waits until it is gone; Base() stays what it was.
  void Stop();

 private:
  vyrtest::TempDir dir_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
};

}  // namespace webtest
