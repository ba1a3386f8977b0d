// The per-user folder of the certificate stores and the store "cache" made
// at start-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqfilelock.h"
#include "foundation/wqstring.h"
#include "foundation/wqtext.h"
#include "pki/csresources.h"
#include "pki/safestorage.h"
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
  if (created) {
    struct stat owner;
    bool ok = fchmod(fd, 0700) == 0;
    if (ok && geteuid() == 0) {
      ok = fstat(parent, &owner) == 0 && fchown(fd, owner.st_uid, owner.st_gid) == 0;
    }
    if (!ok) {
      HRESULT hr = ErrnoResult(errno);
      close(fd);
      return hr;
    }
  }
  *out = fd;
  return S_OK;
}

// Creates base with its missing parents and then base/leaf. Existing
// ancestors above the first missing one are taken as they are; the folders
// made here, the base and the leaf are never reached through a link.
HRESULT MakeStoreFolder(const std::string& base, const char* leaf) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= base.size()) {
    size_t slash = base.find('/', start);
    std::string part = base.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string::npos) {
      break;
    }
    start = slash + 1;
  }
  if (parts.empty()) {
    return E_INVALIDARG;
  }
  std::string prefix = base[0] == '/' ? "/" : "";
  // The first part that does not exist yet, or the base itself.
  size_t first = parts.size() - 1;
  std::string walk = prefix;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    walk += (walk.empty() || walk.back() == '/' ? "" : "/") + parts[i];
    struct stat st;
    if (stat(walk.c_str(), &st) != 0) {
      first = i;
      break;
    }
  }
  std::string above = prefix;
  for (size_t i = 0; i < first; i++) {
    above += (above.empty() || above.back() == '/' ? "" : "/") + parts[i];
  }
  if (above.empty()) {
    above = ".";
  }
  int fd = open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return ErrnoResult(errno);
  }
  HRESULT hr = S_OK;
  for (size_t i = first; i < parts.size() && SUCCEEDED(hr); i++) {
    int next = -1;
    hr = OpenOrCreateFolder(fd, parts[i].c_str(), &next);
    close(fd);
    fd = next;
  }
  if (SUCCEEDED(hr)) {
    int leafFd = -1;
    hr = OpenOrCreateFolder(fd, leaf, &leafFd);
    if (SUCCEEDED(hr)) {
      close(leafFd);
    }
  }
  if (fd >= 0) {
    close(fd);
  }
  return hr;
}

// The store "cache" with its store "untrusted_pol", and its index written.
HRESULT PrepareCacheStore() {
  iCertStoreResources* resources = nullptr;
  HRESULT hr = WQPKI_CreateCertStoreResources(&resources);
  if (FAILED(hr)) {
    return hr;
  }
  hr = resources->Open(WQCSR_KIND_DIRECTORY);
  if (SUCCEEDED(hr)) {
    hr = resources->OpenCertStore(WQPKI_GetCacheStoreName());
    if (hr == E_NOTFOUND) {
      hr = resources->CreateCertStore(WQPKI_GetCacheStoreName(), 0);
    }
    if (hr > 0) {
      hr = E_UNEXPECTED;
    }
  }
  int32_t exists = 0;
  if (SUCCEEDED(hr)) {
    hr = resources->StoreExists(WQPKI_GetUntrustedPolicyStoreName(), &exists);
  }
  if (SUCCEEDED(hr) && !exists) {
    hr = resources->CreateStore(WQPKI_GetUntrustedPolicyStoreName(), 0);
  }
  if (SUCCEEDED(hr)) {
    hr = resources->CloseCertStore();
  }
  resources->Release();
  return hr > 0 ? S_OK : hr;
}

}  // namespace

HRESULT WQPKI_InitCertStores(const wchar_t* baseFolder, const wchar_t* editionId) {
  (void)editionId;
  if (baseFolder == nullptr || baseFolder[0] == L'\0') {
    return E_INVALIDARG;
  }
  size_t length = wcslen(baseFolder);
  wchar_t* joined = nullptr;
  HRESULT hr = WQSTR_FormatAlloc(&joined, L"%ls%ls%ls", baseFolder, baseFolder[length - 1] == L'/' ? L"" : L"/",
                                 L"certstores");
  if (FAILED(hr)) {
    return hr;
  }
  wchar_t* path = nullptr;
  hr = WQENV_ExpandVariables(joined, &path);
  free(joined);
  if (FAILED(hr)) {
    return hr;
  }
  char* narrow = nullptr;
  hr = WQSTR_WideToLocale(path, &narrow);
  if (SUCCEEDED(hr)) {
    std::string folder = narrow;
    size_t slash = folder.rfind('/');
    std::string base = slash == std::string::npos ? "." : folder.substr(0, slash);
    hr = MakeStoreFolder(base.empty() ? "/" : base, "certstores");
  }
  // Programs started together must not see each other's half-made store:
  // the store is prepared under an exclusive lock on the folder. Whoever may
  // read the folder may lock it, so the wait is bounded like every other.
  int lockFd = -1;
  if (SUCCEEDED(hr)) {
    lockFd = open(narrow, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    hr = lockFd < 0 ? ErrnoResult(errno) : WQFILE_LockWithin(lockFd, 1, path);
  }
  free(narrow);
  if (FAILED(hr)) {
    // Start-up fails here when the home folder cannot be written: say where.
    if (WQERR_PeekFailureSubject(hr) == nullptr) {
      WQERR_SetFailureSubject(hr, path);
    }
    if (lockFd >= 0) {
      close(lockFd);
    }
    free(path);
    return hr;
  }
  free(g_certStoresPath);
  g_certStoresPath = path;
  hr = PrepareCacheStore();
  close(lockFd);  // releases the lock
  return hr;
}

void WQPKI_FreeCertStoresPath() {
  free(g_certStoresPath);
  g_certStoresPath = nullptr;
}

const wchar_t* WQPKI_GetCertStoresPath() { return g_certStoresPath; }
