// Key files as the crypto access object reads them: the MAC check and the
// decryptions through its own password-key callback, the keys collected and
// paired with their certificates (LoadKeyFile, from a file), and a caller's
// reader opened with the password (OpenKeyFile). Every handle handed out
// must be a registered key.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cryptoaccess/wqca.h"
#include "foundation/wqstring.h"
#include "pki/p12api.h"

namespace {

struct Setup {
  IWQCA* ca = nullptr;
  iWQCALocalApi* local = nullptr;
  std::wstring path;
  int fd = -1;
  Setup() {
    char name[] = "/tmp/fuzz_ca_key_file_XXXXXX";
    fd = mkstemp(name);
    path.assign(name, name + sizeof(name) - 1);
    if (fd < 0 || FAILED(WQCA_CreateCryptoAccess(&ca)) || FAILED(ca->Initialize()) ||
        FAILED(ca->QueryInterface(IID_iWQCALocalApi, reinterpret_cast<void**>(&local)))) {
      abort();
    }
    unlink(name);  // reached through /proc/self/fd from here on
    path = L"/proc/self/fd/" + std::to_wstring(fd);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size > 1 << 16) {
    return 0;
  }
  if (ftruncate(setup.fd, 0) != 0 || pwrite(setup.fd, data, size, 0) != static_cast<ssize_t>(size)) {
    abort();
  }
  WQBstr path = WQBSTR_Alloc(setup.path.c_str());
  WQBstr password = WQBSTR_Alloc(L"vyr-secret");
  uint64_t* handles = nullptr;
  uint32_t count = 0;
  WQBstr* certificates = nullptr;
  WQBstr* names = nullptr;
  if (SUCCEEDED(setup.ca->LoadKeyFile(path, nullptr, password, &handles, &count, &certificates, &names))) {
    for (uint32_t i = 0; i < count; ++i) {
      WQCAKeyInfo info{};
      if (FAILED(setup.ca->GetKeyInfo(handles[i], &info)) || certificates[i] == nullptr) {
        __builtin_trap();
      }
      WQCA_ClearKeyInfo(&info);
      setup.ca->ReleaseKey(handles[i]);
      WQBSTR_Free(certificates[i]);
      WQBSTR_Free(names[i]);
    }
    free(handles);
    free(certificates);
    free(names);
  }
  WQBstr blob = WQBSTR_AllocBytes(data, static_cast<uint32_t>(size));
  iP12Api* reader = nullptr;
  if (blob != nullptr && SUCCEEDED(CP12Api::CreateInstance(&reader))) {
    reader->Attach(&blob);
    if (SUCCEEDED(setup.local->OpenKeyFile(reader, nullptr, password))) {
      WQBstr* list = nullptr;
      uint32_t n = 0;
      if (SUCCEEDED(reader->GetCertificates(&list, &n))) {
        for (uint32_t i = 0; i < n; ++i) {
          WQBSTR_Free(list[i]);
        }
        free(list);
      }
    }
    reader->Release();
  }
  WQBSTR_Free(blob);
  WQBSTR_Free(password);
  WQBSTR_Free(path);
  return 0;
}
