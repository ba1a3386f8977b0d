// Registry files with untrusted content: loaded, walked key by key and value
// by value, and edited once.
#include <stdio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/wqconv.h"
#include "foundation/wqreg.h"

namespace {

struct Scratch {
  std::string folder;
  std::string file;
  std::wstring wideFile;

  Scratch() {
    char pattern[] = "/tmp/fuzz_registry_XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      folder = pattern;
      file = folder + "/fuzz.registry";
      wideFile.assign(file.begin(), file.end());
    }
  }
  ~Scratch() {
    Clean();
    rmdir(folder.c_str());
  }
  void Clean() const {
    unlink(file.c_str());
    unlink((file + ".unreadable").c_str());
  }
};

Scratch& TheScratch() {
  static Scratch scratch;
  return scratch;
}

void WalkKey(uint64_t handle, int depth) {
  wchar_t name[WQREG_NAME_CHARS];
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t length = WQREG_NAME_CHARS;
    uint32_t type = 0;
    uint8_t data[64];
    uint32_t size = sizeof data;
    if (FAILED(RegStoreEnumValue(handle, i, name, &length, &type, data, &size))) {
      break;
    }
    size = 0;
    RegStoreQueryValue(handle, name, &type, nullptr, &size);
  }
  if (depth > 6) {
    return;
  }
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t length = WQREG_NAME_CHARS;
    if (FAILED(RegStoreEnumKey(handle, i, name, &length))) {
      break;
    }
    uint64_t child = 0;
    if (SUCCEEDED(RegStoreOpenKey(handle, name, KEY_READ, &child))) {
      WalkKey(child, depth + 1);
      RegStoreCloseKey(child);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Scratch& scratch = TheScratch();
  if (scratch.folder.empty() || size > 1 << 16) {
    return 0;
  }
  FILE* out = fopen(scratch.file.c_str(), "wb");
  if (out == nullptr) {
    return 0;
  }
  fwrite(data, 1, size, out);
  fclose(out);
  // A fresh root for every input.
  WQREG_SetFilePaths(nullptr, nullptr, nullptr);
  WQREG_SetFilePaths(scratch.wideFile.c_str(), nullptr, nullptr);
  WQREG_SetProductKeyPath(L"vyr_pro");
  WalkKey(WQREG_HKEY_MACHINE, 0);
  uint64_t product = 0;
  if (SUCCEEDED(RegStoreOpenKey(WQREG_HKEY_MACHINE, L"vyr_pro", KEY_READ, &product))) {
    WalkKey(product, 0);
    RegStoreCloseKey(product);
  }
  // Inputs that end in an odd byte are edited as well, which reads the file
  // again under the lock and writes it back.
  if (size > 0 && (data[size - 1] & 1) != 0) {
    WQREG_WriteDwordAt(WQREG_HKEY_MACHINE_PRODUCT, L"Fuzz", L"Value", 1);
  }
  scratch.Clean();
  return 0;
}
