// A server's reply (arbitrary bytes) searched for echoed secrets, as the
// refusal traces search it. The first byte gives the length of a secret
// taken from the input's head; a reply that holds that secret as it is
// must be found.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth/echo_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const size_t n = data[0] % 48;
  if (size < 1 + n) {
    return 0;
  }
  const std::string secret(reinterpret_cast<const char*>(data + 1), n);
  const uint8_t* body = data + 1 + n;
  const size_t length = size - 1 - n;
  wqweb::SecretList secrets;
  if (!secret.empty()) {
    secrets.emplace_back(secret.begin(), secret.end());
  }
  secrets.emplace_back("Bearer fixed/token+1=");
  const bool found = wqweb::EchoesSecret(body, length, secrets);
  // Blanks are dropped before the search, so only a secret without any is
  // sure to be found as written.
  const std::string text(reinterpret_cast<const char*>(body), length);
  if (!secret.empty() && secret.find_first_of(" \t\r\n\f\v") == std::string::npos &&
      text.find(secret) != std::string::npos && !found) {
    abort();
  }
  return 0;
}
