// Every directory test program runs inside tests/support/sandbox, with its
// own /etc/korvo holding a fresh secret-protection key: the process re-runs
// itself there before main. These give the key and the folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dirtest {

using Bytes = std::vector<uint8_t>;

// The protection key of the setting, as written into the key file.
Bytes ProtectionKey();
// The key file inside the sandbox (/etc/korvo/secret-protection.key).
std::string ProtectionKeyPath();

Bytes FromHex(const std::string& hex);
std::string Hex(const Bytes& bytes);

}  // namespace dirtest
