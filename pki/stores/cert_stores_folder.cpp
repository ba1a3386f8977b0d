// The per-user folder of the certificate stores.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqstring.h"
#include "foundation/wqtext.h"
#include "pki/wqcertstores.h"

namespace {

wchar_t* g_certStoresPath = nullptr;

HRESULT ErrnoResult(int err) {
  HRESULT hr = WQHR_FromErrno(err);
  return hr == S_OK ? E_FAIL : hr;
}

// Opens folder `name` inside the folder `parent` (a descriptor), creating it
// with mode 0700 when absent. A symbolic link in its place is not followed.
// When running as root, a new folder is given to the owner of its parent.
HRESULT OpenOrCreateFolder(int parent, const char* name, int* out) {
  bool created = false;
  if (mkdirat(parent, name, 0700) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return ErrnoResult(errno);
  }
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return ErrnoResult(errno);
  }
  if (created && geteuid() == 0) {
    struct stat owner;
    if (fstat(parent, &owner) != 0 || fchown(fd, owner.st_uid, owner.st_gid) != 0) {
      HRESULT hr = ErrnoResult(errno);
      close(fd);
      return hr;
    }
  }
  *out = fd;
  return S_OK;
}

// Creates the last component of base (its parent must exist) and then
// base/leaf, both without following a symbolic link at either level.
HRESULT MakeStoreFolder(const std::string& base, const char* leaf) {
  std::string parent = base;
  while (parent.size() > 1 && parent.back() == '/') {
    parent.pop_back();
  }
  size_t slash = parent.rfind('/');
  std::string last = slash == std::string::npos ? parent : parent.substr(slash + 1);
  parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : parent.substr(0, slash));
  if (last.empty()) {
    return E_INVALIDARG;
  }

  int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) {
    return ErrnoResult(errno);
  }
  int baseFd = -1;
  HRESULT hr = OpenOrCreateFolder(parentFd, last.c_str(), &baseFd);
  close(parentFd);
  if (FAILED(hr)) {
    return hr;
  }
  int leafFd = -1;
  hr = OpenOrCreateFolder(baseFd, leaf, &leafFd);
  close(baseFd);
  if (SUCCEEDED(hr)) {
    close(leafFd);
  }
  return hr;
}

}  // namespace

HRESULT WQPKI_InitCertStores(const wchar_t* baseFolder, const wchar_t* editionId) {
  (void)editionId;
  if (baseFolder == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* base = nullptr;
  HRESULT hr = WQENV_ExpandVariables(baseFolder, &base);
  if (FAILED(hr)) {
    return hr;
  }
  wchar_t* path = nullptr;
  hr = WQSTR_JoinWithChar(base, L'/', L"certstores", &path);
  char* narrowBase = nullptr;
  if (SUCCEEDED(hr)) {
    hr = WQSTR_WideToLocale(base, &narrowBase);
  }
  if (SUCCEEDED(hr)) {
    hr = MakeStoreFolder(narrowBase, "certstores");
  }
  free(narrowBase);
  free(base);
  if (FAILED(hr)) {
    free(path);
    return hr;
  }
  free(g_certStoresPath);
  g_certStoresPath = path;
  return S_OK;
}

void WQPKI_FreeCertStoresPath() {
  free(g_certStoresPath);
  g_certStoresPath = nullptr;
}
