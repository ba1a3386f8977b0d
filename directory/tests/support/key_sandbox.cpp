#include "support/key_sandbox.h"
#include "testenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "directory/wqcred.h"

namespace dirtest {

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Bytes ProtectionKey() {
  const char* hex = getenv("VYR_DIRECTORY_KEY");
  return FromHex(hex != nullptr ? hex : "");
}

std::string ProtectionKeyPath() { return WQCRED_PROTECTION_KEY_FILE; }

}  // namespace dirtest

namespace {

int RunInSandbox() {
  const char* source = getenv("VYR_SOURCE_DIR");
  if (source == nullptr) {
    fprintf(stderr, "VYR_SOURCE_DIR is not set; run the test through ctest\n");
    return 2;
  }
  char folder[] = "/tmp/vyrdir.XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    perror("mkdtemp");
    return 2;
  }
  const std::string etc = std::string(folder) + "/etc";
  mkdir(etc.c_str(), 0755);
  dirtest::Bytes key(16);
  std::ifstream random("/dev/urandom", std::ios::binary);
  random.read(reinterpret_cast<char*>(key.data()), static_cast<std::streamsize>(key.size()));
  const std::string hex = dirtest::Hex(key);
  std::ofstream(etc + "/secret-protection.key") << hex << "\n";
  setenv("VYR_DIRECTORY_SANDBOX", "1", 1);
  setenv("VYR_DIRECTORY_KEY", hex.c_str(), 1);

  const std::string sandbox = std::string(source) + "/tests/support/sandbox";
  std::vector<std::string> args = {sandbox, "--etc", etc, "--"};
  for (const std::string& arg : vyrtest::SelfArguments()) {
    args.push_back(arg);
  }
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  int status = 2;
  const pid_t child = fork();
  if (child == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (child > 0 && waitpid(child, &status, 0) == child) {
    status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}

struct ReRunInSandbox {
  ReRunInSandbox() {
    if (getenv("VYR_DIRECTORY_SANDBOX") == nullptr) {
      fflush(nullptr);
      _exit(RunInSandbox());
    }
  }
} g_reRun;

}  // namespace
