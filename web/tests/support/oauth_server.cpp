/*
 * Makes a throwaway certificate authority and a server certificate with openssl, then runs a
 * Python script as a child process that serves with them. Two pipes link the processes: the child
 * reports its port on standard output, and the parent's end of its standard input keeps it
 * running. The constructor returns only after the port line or a failure, and Stop ends the child
 * by closing that input.
 */
#include "support/oauth_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace webtest {
namespace {

// A failed command is recorded without ending the test, so the result tells the constructor to
// give up. argv needs at least two elements, as both are printed.
bool Run(const std::vector<std::string>& argv) {
  const vyrtest::ProcessResult r = vyrtest::RunProcess(argv);
  EXPECT_EQ(r.status, 0) << argv[0] << " " << argv[1] << ": " << r.err;
  return r.status == 0;
}

}  // namespace

// The steps build on each other: the third command signs the second's request with the first's
// key. An early return leaves port_ at 0, so Running() is false.
OAuthServer::OAuthServer(const char* script) {
  const std::string ca = dir_ / "ca.pem";
  const std::string caKey = dir_ / "ca.key";
  const std::string key = dir_ / "server.key";
  const std::string csr = dir_ / "server.csr";
  const std::string cert = dir_ / "server.pem";
  const std::string ext = dir_ / "ext.cnf";
  vyrtest::WriteFile(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  if (!Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            caKey, "-out", ca, "-days", "2", "-subj", "/CN=vyr web test CA"}) ||
      !Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
            "-out", csr, "-subj", "/CN=127.0.0.1"}) ||
      !Run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out", cert,
            "-days", "2", "-extfile", ext})) {
    return;
  }
  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  const std::string path = vyrtest::SourceDir() + "/web/tests/support/" + script;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // If the child kept this write end, its input would never end and Stop would wait forever.
    close(in[1]);
    close(out[0]);
    execl("/usr/bin/python3", "python3", path.c_str(), cert.c_str(), key.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  // With this copy still open, fgets would block rather than see end of file when the child dies
  // before printing.
  close(out[1]);
  stdinFd_ = in[1];
  FILE* reader = fdopen(out[0], "r");
  char line[64] = {0};
  // A line "PORT 8443" sets port_ to 8443.
  if (reader != nullptr && fgets(line, sizeof line, reader) != nullptr && sscanf(line, "PORT %d", &port_) == 1) {
    // listening
  } else {
    ADD_FAILURE() << "the test authorization server did not start";
    port_ = 0;
  }
  if (reader != nullptr) {
    fclose(reader);
  }
}

OAuthServer::~OAuthServer() { Stop(); }

void OAuthServer::Stop() {
  // Resetting both members makes a second call, such as the destructor's after an explicit Stop,
  // do nothing.
  if (stdinFd_ >= 0) {
    close(stdinFd_);  // the server stops at the end of its input
    stdinFd_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
}

std::string OAuthServer::Base() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::wstring OAuthServer::WideBase() const {
  const std::string base = Base();
  return std::wstring(base.begin(), base.end());
}

}  // namespace webtest
