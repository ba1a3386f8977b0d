#include "foundation/rtc.h"

#include <dlfcn.h>
#include <glib.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/wqconv.h"
#include "foundation/wqresult.h"
#include "seams.h"

std::atomic<bool> g_WQRTC_Checks{false};

namespace {

char kNoProduct[] = "(NoProduct)";

// Flags; written at start-up and shut-down (and by the force operations).
std::atomic<bool> g_reporting{false};
std::atomic<bool> g_globallyDisabled{false};
std::atomic<bool> g_forced{false};
std::atomic<bool> g_noPrompt{false};

// NULL until the configuration was read once; then the edition id in UTF-8
// or kNoProduct.
std::atomic<char*> g_productGroup{nullptr};

// The module the reporter's code was loaded from.
std::once_flag g_identifyOnce;
char* g_modulePath = nullptr;
uintptr_t g_moduleBase = 0;

// Ignored check ids: a list changed only by swapping its head, so a report
// on another thread can walk it without a lock.
struct IgnoredId {
  uint32_t id;
  IgnoredId* next;
};
std::atomic<IgnoredId*> g_ignored{nullptr};

// Settings, start-up values. The prompt program is never looked up in PATH.
const char* g_promptProgram = WQRTC_DEFAULT_PROMPT_PROGRAM;

constexpr char kSyslogIdent[] = "Korvo runtime check";
constexpr int kAnswerContinue = 11;
constexpr int kAnswerIgnore = 12;

void FreeList(IgnoredId* list) {
  while (list != nullptr) {
    IgnoredId* next = list->next;
    free(list);
    list = next;
  }
}

void PushIgnored(uint32_t id) {
  IgnoredId* node = static_cast<IgnoredId*>(malloc(sizeof(IgnoredId)));
  if (node == nullptr) {
    return;
  }
  node->id = id;
  node->next = g_ignored.load();
  while (!g_ignored.compare_exchange_weak(node->next, node)) {
  }
}

bool IsIgnored(uint32_t id) {
  for (IgnoredId* n = g_ignored.load(); n != nullptr; n = n->next) {
    if (n->id == id) {
      return true;
    }
  }
  return false;
}

void ReplaceProductGroup(char* group) {
  char* old = g_productGroup.exchange(group);
  if (old != nullptr && old != kNoProduct) {
    free(old);
  }
}

const char* ModuleFileName() {
  if (g_modulePath == nullptr) {
    return nullptr;
  }
  const char* slash = strrchr(g_modulePath, '/');
  return slash != nullptr ? slash + 1 : g_modulePath;
}

// h = h * 4001 + c * 67 over the module's file name from its last character
// back to the last '/'.
uint32_t ModuleNameHash() {
  uint32_t h = 0;
  if (g_modulePath == nullptr) {
    return h;
  }
  for (const char* p = g_modulePath + strlen(g_modulePath); p > g_modulePath && p[-1] != '/'; --p) {
    h = h * 4001u + static_cast<uint32_t>(static_cast<unsigned char>(p[-1])) * 67u;
  }
  return h;
}

int IniInteger(GKeyFile* kf, const char* group, const char* key) {
  GError* error = nullptr;
  int value = g_key_file_get_integer(kf, group, key, &error);
  if (error != nullptr) {
    g_error_free(error);
    return 0;
  }
  return value;
}

// A key of exactly eight hexadecimal digits with a value other than 0.
bool ParseCheckId(const char* key, uint32_t* id) {
  if (strlen(key) != 8) {
    return false;
  }
  uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    char c = key[i];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    v = v << 4 | d;
  }
  *id = v;
  return v != 0;
}

// Applies the ini file to the flags; returns with the key file still open.
void ApplyConfig(GKeyFile* kf, const char* group, bool firstRead) {
  if (firstRead) {
    if (IniInteger(kf, "Global", "TestPlatform") == 0) {
      return;
    }
    g_reporting = true;
    if (IniInteger(kf, "Global", "DisableRuntimeChecks") != 0) {
      g_globallyDisabled = true;
      g_WQRTC_Checks = false;
      return;
    }
  }
  if (!g_key_file_has_group(kf, group)) {
    WQRTC_IdentifyModule();
    g_WQRTC_Checks = true;
    return;
  }
  if (IniInteger(kf, group, "DisableRuntimeChecks") != 0) {
    g_WQRTC_Checks = false;
    return;
  }
  WQRTC_IdentifyModule();
  const char* module = ModuleFileName();
  if (module != nullptr && *module != '\0' && IniInteger(kf, group, module) != 0) {
    g_WQRTC_Checks = false;
    return;
  }
  g_WQRTC_Checks = true;
  IgnoredId* list = nullptr;
  gchar** keys = g_key_file_get_keys(kf, group, nullptr, nullptr);
  for (gchar** k = keys; k != nullptr && *k != nullptr; ++k) {
    uint32_t id = 0;
    if (!ParseCheckId(*k, &id)) {
      continue;
    }
    IgnoredId* node = static_cast<IgnoredId*>(malloc(sizeof(IgnoredId)));
    if (node == nullptr) {
      break;
    }
    node->id = id;
    node->next = list;
    list = node;
  }
  g_strfreev(keys);
  FreeList(g_ignored.exchange(list));
}

[[noreturn]] void DumpCore() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_CORE, &limit);
  }
  signal(SIGABRT, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGABRT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGABRT);
  abort();
}

// Offers Coredump, Continue and Ignore; the answer, or 0 when the program
// could not run or ended without one.
int AskTester(char* message) {
  char name[] = "Korvo runtime check";
  char center[] = "-center";
  char buttons[] = "-buttons";
  char choices[] = "Coredump:10,Continue:11,Ignore:12";
  char defaultFlag[] = "-default";
  char defaultButton[] = "Coredump";
  char* argv[] = {name, center, buttons, choices, defaultFlag, defaultButton, message, nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    for (int fd = 0; fd < 100; ++fd) {
      close(fd);
    }
    execv(g_promptProgram, argv);
    _exit(0);
  }
  if (pid < 0) {
    return 0;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return 0;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 0;
}

HRESULT ReplaceSetting(const char** setting, const char* fixed, const char* value, bool mustBeAbsolute) {
  if (value == nullptr || *value == '\0' || strlen(value) >= PATH_MAX || (mustBeAbsolute && value[0] != '/')) {
    return E_INVALIDARG;
  }
  char* copy = strdup(value);
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  const char* old = *setting;
  *setting = copy;
  if (old != fixed) {
    free(const_cast<char*>(old));
  }
  return S_OK;
}

// The product always reads WQRTC_CONFIG_FILE; only a test points it elsewhere.
const char* ConfigFile() {
  const char* other = wqseam::g_rtcConfigFile.load();
  return other != nullptr ? other : WQRTC_CONFIG_FILE;
}

}  // namespace

void LoadRuntimeCheckConfig(const wchar_t* editionId) {
  char* group = nullptr;
  if (editionId == nullptr || FAILED(WQUTF8_FromWide(editionId, &group))) {
    group = kNoProduct;
  }
  bool firstRead = g_productGroup.load() == nullptr;
  if (!firstRead) {
    if (!g_reporting || g_forced || g_globallyDisabled) {
      ReplaceProductGroup(group);
      return;
    }
    FreeList(g_ignored.exchange(nullptr));
  }
  GKeyFile* kf = g_key_file_new();
  if (g_key_file_load_from_file(kf, ConfigFile(), G_KEY_FILE_NONE, nullptr)) {
    ApplyConfig(kf, group, firstRead);
  }
  g_key_file_free(kf);
  ReplaceProductGroup(group);
}

void ReportRuntimeCheck(const void* location, const char* information) {
  if (g_productGroup.load() == nullptr) {
    LoadRuntimeCheckConfig(nullptr);
  }
  if (!g_reporting) {
    return;
  }
  bool badUse = information != nullptr || !g_WQRTC_Checks;
  WQRTC_IdentifyModule();
  uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(location) - g_moduleBase) + ModuleNameHash();
  if (IsIgnored(id)) {
    return;
  }
  static constexpr char kBadUse[] = "\n\nBad use";
  char message[1024];
  const char* group = g_productGroup.load();
  int n = snprintf(message, sizeof message,
                   "Location: %p\nProduct: %s\nModule: [pid=%u] %s\nCheckId: %08X\nInformation: <%s>",
                   reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(location) - g_moduleBase),
                   group != nullptr ? group : kNoProduct, static_cast<unsigned>(getpid()),
                   g_modulePath != nullptr ? g_modulePath : "", id, information != nullptr ? information : "");
  if (badUse && n >= 0) {
    // The tail stays even when a long information text filled the message.
    size_t at = static_cast<size_t>(n) < sizeof message - sizeof kBadUse ? static_cast<size_t>(n)
                                                                         : sizeof message - sizeof kBadUse;
    memcpy(message + at, kBadUse, sizeof kBadUse);
  }
  openlog(kSyslogIdent, LOG_PID | LOG_NDELAY, LOG_USER);
  syslog(LOG_ERR, "%s", message);
  if (g_noPrompt) {
    return;
  }
  int answer = AskTester(message);
  if (answer == kAnswerContinue) {
    return;
  }
  if (answer == kAnswerIgnore) {
    PushIgnored(id);
    return;
  }
  DumpCore();
}

__attribute__((noinline)) void WQRTC_CheckFailed(const char* information) {
  ReportRuntimeCheck(__builtin_return_address(0), information);
}

void WQRTC_IdentifyModule() {
  std::call_once(g_identifyOnce, [] {
    Dl_info info;
    // Without an answer the base stays 0 and locations are absolute.
    if (dladdr(reinterpret_cast<void*>(&WQRTC_IdentifyModule), &info) != 0 && info.dli_fname != nullptr) {
      g_modulePath = strdup(info.dli_fname);
      g_moduleBase = reinterpret_cast<uintptr_t>(info.dli_fbase);
    }
  });
}

void WQRTC_Term() { ReplaceProductGroup(kNoProduct); }

void WQRTC_ForceOn(bool noPrompt) {
  g_reporting = true;
  g_WQRTC_Checks = true;
  g_forced = true;
  g_noPrompt = noPrompt;
}

void WQRTC_ForceOff() {
  if (g_forced) {
    g_reporting = false;
    g_WQRTC_Checks = false;
  }
}

HRESULT WQRTC_SetPromptProgram(const char* absolutePath) {
  return ReplaceSetting(&g_promptProgram, WQRTC_DEFAULT_PROMPT_PROGRAM, absolutePath, true);
}

