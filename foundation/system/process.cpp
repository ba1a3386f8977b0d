#include "foundation/wqproc.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqguid.h"
#include "foundation/wqstring.h"
#include "system/errno_result.h"
#include "system/spawn.h"

namespace {

// Name of a user id from the password database in the locale's code set;
// false when there is no entry.
bool PasswordName(uid_t uid, std::string* name) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 4096;
  for (;;) {
    std::string buffer(size, '\0');
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && size < (1u << 20)) {
      size *= 2;
      continue;
    }
    if (rc != 0 || found == nullptr) {
      return false;
    }
    *name = entry.pw_name;
    return true;
  }
}

WQBstr LocaleToBstr(const char* text) {
  wchar_t* wide = nullptr;
  if (FAILED(WQSTR_LocaleToWide(text, &wide))) {
    return nullptr;
  }
  WQBstr counted = WQBSTR_Alloc(wide);
  free(wide);
  return counted;
}

}  // namespace

HRESULT WQSYS_GetEffectiveUserName(WQBstr* name) {
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  std::string narrow;
  if (!PasswordName(geteuid(), &narrow)) {
    return E_NOTFOUND;
  }
  *name = LocaleToBstr(narrow.c_str());
  return S_OK;
}

HRESULT WQSYS_GetUserName(WQBstr* name) { return WQSYS_GetEffectiveUserName(name); }

HRESULT WQSYS_GetHostName(wchar_t** name) {
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  char narrow[257] = {};
  if (gethostname(narrow, 256) != 0) {
    return WQSYS_LastErrnoResult();
  }
  wchar_t wide[256];
  HRESULT hr = WQSTR_LocaleToWideBuffer(narrow, wide, 256);
  if (FAILED(hr)) {
    return hr;
  }
  return WQSTR_Duplicate(wide, name);
}

HRESULT WQSYS_GetMachineName(wchar_t** name) { return WQSYS_GetHostName(name); }

uint32_t WQPROC_GetProcessId() { return static_cast<uint32_t>(getpid()); }

HRESULT WQPROC_IsRootUser(int* isRoot) {
  if (isRoot != nullptr) {
    *isRoot = getuid() == 0 ? 1 : 0;
  }
  return S_OK;
}

wchar_t* WQPROC_GetProcessName(uint32_t pid) {
  std::string line;
  // Our own name is the kernel's to tell: no lister to start, no /proc.
  char own[17] = {};
  if (pid == static_cast<uint32_t>(getpid()) && prctl(PR_GET_NAME, own) == 0) {
    line = own;
  } else if (FAILED(WQSYS_RunFirstLine({"ps", "-o", "comm=", "-p", std::to_string(pid)}, 4095, &line))) {
    return nullptr;
  }
  if (line.empty()) {
    return nullptr;
  }
  wchar_t* wide = nullptr;
  if (FAILED(WQSTR_Utf8ToWide(line.c_str(), &wide))) {
    return nullptr;
  }
  return wide;
}

HRESULT WQPROC_GetProcessUserName(uint32_t pid, wchar_t** name, WQBstr* nameBstr) {
  WQBstr counted = nullptr;
  HRESULT hr = WQSYS_GetEffectiveUserName(&counted);
  if (FAILED(hr)) {
    return hr;
  }
  if (name != nullptr) {
    hr = WQSTR_Duplicate(counted, name);
    if (FAILED(hr)) {
      WQBSTR_Free(counted);
      return hr;
    }
  }
  if (nameBstr != nullptr) {
    *nameBstr = counted;
  } else {
    WQBSTR_Free(counted);
  }
  return S_OK;
}

uint32_t WQPROC_GetSessionId() {
  pid_t sid = getsid(getpid());
  return sid < 0 ? 0 : static_cast<uint32_t>(sid);
}

WQBstr WQPROC_GetProcessOwner(uint32_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%u/status", pid);
  FILE* file = fopen(path, "re");
  if (file == nullptr) {
    return nullptr;
  }
  char* line = nullptr;
  size_t size = 0;
  long uid = -1;
  while (getline(&line, &size, file) > 0) {
    if (strncmp(line, "Uid:", 4) == 0) {
      const char* tab = strchr(line, '\t');
      if (tab != nullptr && isdigit(static_cast<unsigned char>(tab[1]))) {
        uid = strtol(tab + 1, nullptr, 10);
      }
      break;
    }
  }
  free(line);
  fclose(file);
  std::string name;
  if (uid <= 0 || !PasswordName(static_cast<uid_t>(uid), &name)) {
    return nullptr;
  }
  return LocaleToBstr(name.c_str());
}

HRESULT WQPROC_GetImagePath(uint32_t pid, wchar_t** path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  char link[64];
  if (pid == 0) {
    snprintf(link, sizeof(link), "/proc/self/exe");
  } else {
    snprintf(link, sizeof(link), "/proc/%u/exe", pid);
  }
  char target[261];
  ssize_t n = readlink(link, target, 260);
  target[n > 0 ? n : 0] = '\0';
  return WQSTR_LocaleToWide(target, path);
}

HRESULT WQPROC_GetModuleFileName(const void* module, wchar_t** path) {
  if (module != nullptr) {
    return E_NOTIMPL;
  }
  return WQPROC_GetImagePath(0, path);
}

HRESULT WQPROC_GetSelfExePath(char** path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  for (size_t size = 128; size <= 65536; size += 128) {
    char* buffer = static_cast<char*>(malloc(size));
    if (buffer == nullptr) {
      return E_OUTOFMEMORY;
    }
    ssize_t n = readlink("/proc/self/exe", buffer, size);
    if (n < 0) {
      HRESULT hr = WQSYS_LastErrnoResult();
      free(buffer);
      return hr;
    }
    if (static_cast<size_t>(n) + 2 <= size) {
      buffer[n] = '\0';
      *path = buffer;
      return S_OK;
    }
    free(buffer);
  }
  return E_BAD_PATHNAME;
}

HRESULT WQPATH_GetCurrentDirectoryLocale(char** path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  char buffer[260];
  if (getcwd(buffer, sizeof(buffer)) == nullptr) {
    return WQSYS_LastErrnoResult();
  }
  char* copy = strdup(buffer);
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  *path = copy;
  return S_OK;
}

HRESULT WQPATH_GetCurrentDirectory(wchar_t** path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  char* narrow = nullptr;
  HRESULT hr = WQPATH_GetCurrentDirectoryLocale(&narrow);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQSTR_LocaleToWide(narrow, path);
  free(narrow);
  return hr;
}

HRESULT WQPROC_GetFileUsers(const wchar_t* path, int32_t* inUse, uint32_t** pids, uint32_t* count) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  char* narrow = nullptr;
  HRESULT hr = WQSTR_WideToLocale(path, &narrow);
  if (FAILED(hr)) {
    return hr;
  }
  std::string line;
  try {
    // A relative name that begins with '-' would be read as an option.
    std::string argument = narrow[0] == '-' ? std::string("./") + narrow : std::string(narrow);
    hr = WQSYS_RunFirstLine({"fuser", argument}, 4094, &line);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  free(narrow);
  if (FAILED(hr)) {
    return hr;
  }
  // The ids are the decimal numbers of the line, separated by white space.
  uint32_t* ids = nullptr;
  uint32_t n = 0;
  const char* at = line.c_str();
  while (*at != '\0') {
    while (*at != '\0' && !isdigit(static_cast<unsigned char>(*at))) {
      ++at;
    }
    if (*at == '\0') {
      break;
    }
    uint64_t value = 0;
    while (isdigit(static_cast<unsigned char>(*at))) {
      value = value * 10 + static_cast<uint64_t>(*at - '0');
      value = value > UINT32_MAX ? UINT32_MAX : value;
      ++at;
    }
    auto* grown = static_cast<uint32_t*>(realloc(ids, (n + 1) * sizeof(uint32_t)));
    if (grown == nullptr) {
      free(ids);
      return E_OUTOFMEMORY;
    }
    ids = grown;
    ids[n++] = static_cast<uint32_t>(value);
  }
  if (inUse != nullptr) {
    *inUse = n > 0 ? 1 : 0;
  }
  if (count != nullptr) {
    *count = n;
  }
  if (pids != nullptr) {
    *pids = ids;
  } else {
    free(ids);
  }
  return S_OK;
}

namespace {

std::mutex g_deviceFolderLock;
std::string g_deviceFolder = "/dev";  // guarded

}  // namespace

HRESULT WQSYS_SetDeviceFolder(const char* absoluteFolder) {
  if (absoluteFolder != nullptr && (absoluteFolder[0] != '/' || strlen(absoluteFolder) >= PATH_MAX)) {
    return E_INVALIDARG;
  }
  try {
    std::lock_guard<std::mutex> guard(g_deviceFolderLock);
    g_deviceFolder = absoluteFolder != nullptr ? absoluteFolder : "/dev";
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

int WQSYS_DeviceExists(const char* name) {
  if (name == nullptr || strchr(name, '/') != nullptr) {
    return 0;
  }
  std::string path;
  try {
    std::lock_guard<std::mutex> guard(g_deviceFolderLock);
    path = g_deviceFolder + "/" + name + "0";
  } catch (...) {
    return 0;
  }
  int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return 0;
  }
  close(fd);
  return 1;
}

wchar_t* WQGUID_ToNewText(const GUID* guid) {
  if (guid == nullptr) {
    return nullptr;
  }
  auto* text = static_cast<wchar_t*>(malloc((WQGUID_TEXT_LENGTH + 1) * sizeof(wchar_t)));
  if (text != nullptr && WQGUID_ToText(guid, text, WQGUID_TEXT_LENGTH + 1) == 0) {
    free(text);
    return nullptr;
  }
  return text;
}

WQBstr WQGUID_ToNewBstr(const GUID* guid) {
  wchar_t text[WQGUID_TEXT_LENGTH + 1];
  if (guid == nullptr || WQGUID_ToText(guid, text, WQGUID_TEXT_LENGTH + 1) == 0) {
    return nullptr;
  }
  return WQBSTR_AllocLen(text, static_cast<uint32_t>(WQGUID_TEXT_LENGTH));
}

HRESULT WQPROC_ImpersonateUser(void* token) { return S_OK; }

HRESULT WQPROC_RevertToSelf() { return S_OK; }

int WQSYS_IsNotInDomain() { return 0; }

// --- effective identity ---------------------------------------------------

namespace {

struct IdentitySwitch {
  std::mutex lock;  // held by the switching thread until it restores
  std::atomic<std::thread::id> holder;
  // Written only by the holder.
  uid_t savedUid = 0;
  gid_t savedGid = 0;
};

IdentitySwitch& Identity() {
  static IdentitySwitch* state = new IdentitySwitch;
  return *state;
}

}  // namespace

HRESULT WQPROC_SetEffectiveIds(uid_t uid, gid_t gid) {
  IdentitySwitch& state = Identity();
  if (state.holder.load() != std::this_thread::get_id()) {
    state.lock.lock();
    state.holder.store(std::this_thread::get_id());
    state.savedUid = geteuid();
    state.savedGid = getegid();
  }
  // A second switch before the restore keeps the ids saved by the first, so
  // the restore always returns to the ids from before both.
  // The group first, while a root process may still change it.
  if (gid != getegid() && setegid(gid) != 0) {
    return WQSYS_LastErrnoResult();
  }
  if (uid != geteuid() && seteuid(uid) != 0) {
    return WQSYS_LastErrnoResult();
  }
  return S_OK;
}

HRESULT WQPROC_BecomeOwnerOf(const wchar_t* path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  char* narrow = nullptr;
  HRESULT hr = WQSTR_WideToLocale(path, &narrow);
  if (FAILED(hr)) {
    return hr;
  }
  struct stat st;
  int rc = stat(narrow, &st);
  free(narrow);
  if (rc != 0) {
    return WQSYS_LastErrnoResult();
  }
  hr = WQPROC_SetEffectiveIds(st.st_uid, st.st_gid);
  return SUCCEEDED(hr) ? S_OK : hr;
}

void WQPROC_RestoreIds() {
  IdentitySwitch& state = Identity();
  if (state.holder.load() != std::this_thread::get_id()) {
    return;  // no switch of this thread to undo
  }
  // The user first: only once root again may the process set its group.
  // Failures are ignored, as the caller cannot act on them.
  if (geteuid() != state.savedUid && seteuid(state.savedUid) != 0) {
  }
  if (getegid() != state.savedGid && setegid(state.savedGid) != 0) {
  }
  state.holder.store(std::thread::id());
  state.lock.unlock();
}
