// A real slapd for the directory tests: a private configuration and mdb
// database in a fresh folder, plain LDAP on one loopback port and LDAPS on
// another with a test CA (the server's certificate names only the address
// 127.0.0.1), loaded with ldapadd. Users carry OpenSSL-made
// certificates (userCertificate;binary); one user's name holds filter
// metacharacters; certificates are readable by bound users only.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "testenv.h"

namespace dirtest {

class SlapdServer {
 public:
  // Starts slapd; failures are reported as test failures (check Running()).
  void Start();
  void Stop();
  ~SlapdServer() { Stop(); }
  bool Running() const { return pid_ > 0; }

  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  const std::string& folder() const { return dir_.path(); }
  std::string caFile() const { return dir_ / "ca.pem"; }

  // The DER certificates of a user (key: the user's short name) and the
  // PEM private key of each certificate, in the same order.
  const std::vector<std::string>& Certificates(const std::string& user) const { return certs_.at(user); }
  const std::vector<std::string>& KeyFiles(const std::string& user) const { return keys_.at(user); }

  static constexpr const char* kBase = "dc=example,dc=test";
  static constexpr const char* kBindDn = "cn=binder,ou=people,dc=example,dc=test";
  static constexpr const char* kBindPassword = "bind pass";
  // Searches of non-root users end after this many entries.
  static constexpr int kSizeLimit = 6;

 private:
  void MakeCertificates();
  std::string MakeUserCertificate(const std::string& user, const std::string& cn, int n);

  vyrtest::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int tlsPort_ = 0;
  std::map<std::string, std::vector<std::string>> certs_;
  std::map<std::string, std::vector<std::string>> keys_;
};

}  // namespace dirtest
