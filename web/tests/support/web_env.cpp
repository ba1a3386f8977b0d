#include "support/web_env.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "auth/web_clock.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqreg.h"
#include "foundation/wqtime.h"
#include "msgcatalog.h"

namespace webtest {
namespace {

uint64_t g_nowSeconds = 1700000000;
uint64_t g_bootMs = 1699990000000;
std::deque<SignInAnswer> g_answers;
std::vector<SignInCall> g_calls;

HRESULT FakeNow(WQFileTime* now) { return WQTIME_UnixToFileTime(g_nowSeconds, now); }

HRESULT FakeBoot(uint64_t* bootMs) {
  *bootMs = g_bootMs;
  return S_OK;
}

wchar_t* DupAnswer(const std::wstring& s) { return wcsdup(s.c_str()); }

HRESULT Answer(SignInCall call, wchar_t** code, wchar_t** returnedState) {
  g_calls.push_back(call);
  if (g_answers.empty()) {
    ADD_FAILURE() << "a sign-in nobody expected";
    return E_FAIL;
  }
  SignInAnswer answer = g_answers.front();
  g_answers.pop_front();
  if (FAILED(answer.result)) {
    return answer.result;
  }
  if (!answer.code.empty()) {
    *code = DupAnswer(answer.code);
  }
  if (answer.state == SignInAnswer::kEcho) {
    *returnedState = DupAnswer(call.state);
  } else if (answer.state == SignInAnswer::kOther) {
    *returnedState = DupAnswer(L"forged" + call.state.substr(0, 8));
  }
  return answer.result;
}

std::wstring Text(const wchar_t* s) { return s != nullptr ? s : L""; }

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

void SetNow(uint64_t unixSeconds) { g_nowSeconds = unixSeconds; }
void Advance(uint64_t seconds) { g_nowSeconds += seconds; }
uint64_t NowSeconds() { return g_nowSeconds; }
void SetBoot(uint64_t bootMs) { g_bootMs = bootMs; }

void QueueSignIn(const SignInAnswer& answer) { g_answers.push_back(answer); }
const std::vector<SignInCall>& SignInCalls() { return g_calls; }

HRESULT ScriptedSignIn(const wchar_t* url, const wchar_t* prompt, const wchar_t* state, const wchar_t* userAgent,
                       void*, uint32_t, uint32_t ssoFlag, wchar_t** code, wchar_t** returnedState, int32_t*) {
  SignInCall call;
  call.url = Text(url);
  call.prompt = Text(prompt);
  call.state = Text(state);
  call.userAgent = Text(userAgent);
  call.ssoFlag = ssoFlag;
  return Answer(call, code, returnedState);
}

HRESULT ScriptedShareSignIn(const wchar_t* link, const wchar_t* url, const wchar_t* prompt, const wchar_t* state,
                            const wchar_t* userAgent, uint32_t ssoFlag, wchar_t** code, wchar_t** returnedState,
                            void*) {
  SignInCall call;
  call.invitationLink = Text(link);
  call.url = Text(url);
  call.prompt = Text(prompt);
  call.state = Text(state);
  call.userAgent = Text(userAgent);
  call.ssoFlag = ssoFlag;
  return Answer(call, code, returnedState);
}

std::string FormValue(const std::string& form, const std::string& name, bool* present) {
  if (present != nullptr) {
    *present = false;
  }
  size_t start = 0;
  while (start <= form.size()) {
    size_t end = form.find('&', start);
    if (end == std::string::npos) {
      end = form.size();
    }
    const std::string pair = form.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      if (present != nullptr) {
        *present = true;
      }
      return eq == std::string::npos ? "" : Unescape(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return "";
}

std::string ReplyLocation(iWQHttpRequest* request) {
  WQWEB_HttpHeader* headers = nullptr;
  uint32_t count = 0;
  request->GetResponseHeaders(&headers, &count);
  std::string location;
  for (uint32_t i = 0; i < count; ++i) {
    if (wcscasecmp(headers[i].name, L"Location") == 0) {
      location = Utf8(headers[i].value);
    }
    free(headers[i].name);
    free(headers[i].value);
  }
  free(headers);
  return location;
}

std::string Utf8(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    const uint32_t u = static_cast<uint32_t>(c);
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (u >> 18));
      out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string QueryOf(const std::wstring& url) {
  const size_t q = url.find(L'?');
  return q == std::wstring::npos ? "" : Utf8(url.substr(q + 1));
}

WebEnv::WebEnv() {
  const std::wstring machine = Wide(dir_ / "machine.xml");
  const std::wstring user = Wide(dir_ / "user.xml");
  const std::wstring users = Wide(dir_ / "users.xml");
  EXPECT_EQ(WQREG_SetFilePaths(machine.c_str(), user.c_str(), users.c_str()), S_OK);
  g_nowSeconds = 1700000000;
  g_bootMs = 1699990000000;
  g_answers.clear();
  g_calls.clear();
  wqweb::SetClocks(&FakeNow, &FakeBoot);
  WQWEB_SetHttpRequestFactory(nullptr);
  WQWEB_ResetSignInCallbacks();
}

WebEnv::~WebEnv() {
  EXPECT_TRUE(g_answers.empty()) << g_answers.size() << " sign-in answers were not used";
  g_answers.clear();
  WQWEB_SetHttpRequestFactory(nullptr);
  WQWEB_ResetSignInCallbacks();
  wqweb::SetClocks(nullptr, nullptr);
  WQREG_SetFilePaths(nullptr, nullptr, nullptr);
}

void WebEnv::ReloadRegistry() {
  const std::wstring machine = Wide(dir_ / "machine.xml");
  const std::wstring user = Wide(dir_ / "user.xml");
  const std::wstring users = Wide(dir_ / "users.xml");
  WQREG_SetFilePaths(nullptr, nullptr, nullptr);
  ASSERT_EQ(WQREG_SetFilePaths(machine.c_str(), user.c_str(), users.c_str()), S_OK);
}

void OpenEnglishCatalogue() {
  static bool opened = false;
  if (!opened) {
    const std::string catalogue = vyrtest::BuiltEnglishCatalogue();
    ASSERT_EQ(WQRES_OpenCatalog(L"/tmp", Wide(catalogue).c_str(), nullptr, 0), S_OK);
    opened = true;
  }
}

}  // namespace webtest

namespace {

int RunInSandbox() {
  const char* source = getenv("VYR_SOURCE_DIR");
  if (source == nullptr) {
    fprintf(stderr, "VYR_SOURCE_DIR is not set; run the test through ctest\n");
    return 2;
  }
  char folder[] = "/tmp/vyrweb.XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    perror("mkdtemp");
    return 2;
  }
  const std::string etc = std::string(folder) + "/etc";
  mkdir(etc.c_str(), 0755);
  unsigned char key[16];
  std::ifstream random("/dev/urandom", std::ios::binary);
  random.read(reinterpret_cast<char*>(key), sizeof key);
  std::string hex;
  for (unsigned char b : key) {
    static const char kDigits[] = "0123456789ABCDEF";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  std::ofstream(etc + "/secret-protection.key") << hex << "\n";
  // Access files kept in web stores need the record-protection key too.
  random.read(reinterpret_cast<char*>(key), sizeof key);
  std::string recordHex;
  for (unsigned char b : key) {
    static const char kDigits[] = "0123456789ABCDEF";
    recordHex += kDigits[b >> 4];
    recordHex += kDigits[b & 15];
  }
  std::ofstream(etc + "/record-protection.key") << recordHex << "\n";
  setenv("VYR_WEB_SANDBOX", "1", 1);

  const std::string sandbox = std::string(source) + "/tests/support/sandbox";
  std::vector<std::string> args = {sandbox, "--etc", etc, "--"};
  // Run as root, the sandbox keeps the real user ids, so that a test can
  // give a folder to another user.
  if (geteuid() == 0) {
    args.insert(args.begin() + 1, "--users");
  }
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
    if (getenv("VYR_WEB_SANDBOX") == nullptr) {
      fflush(nullptr);
      _exit(RunInSandbox());
    }
  }
} g_reRun;

}  // namespace
