// What every web test program shares. Each program re-runs itself inside
// tests/support/sandbox with its own /etc/korvo holding a fresh
// secret-protection key, before main. WebEnv gives a test its own registry
// files, a fake clock and scripted sign-in answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/wqtypes.h"
#include "testenv.h"
#include "web/wqhttp.h"

namespace webtest {

// The fake clocks: seconds since 1970 and the boot time in milliseconds.
void SetNow(uint64_t unixSeconds);
void Advance(uint64_t seconds);
uint64_t NowSeconds();
void SetBoot(uint64_t bootMs);

// How the scripted sign-in answers.
struct SignInAnswer {
  HRESULT result = S_OK;
  std::wstring code;            // empty: no code
  enum State { kEcho, kOther, kNone } state = kEcho;
};

// What the scripted sign-in was shown.
struct SignInCall {
  std::wstring invitationLink;  // share sign-in only
  std::wstring url;
  std::wstring prompt;
  std::wstring state;
  std::wstring userAgent;
  uint32_t ssoFlag = 0;
};

// Answers are used in turn; with none left a sign-in fails the test.
void QueueSignIn(const SignInAnswer& answer);
const std::vector<SignInCall>& SignInCalls();
// The callbacks that take the queued answers.
HRESULT ScriptedSignIn(const wchar_t* url, const wchar_t* prompt, const wchar_t* state, const wchar_t* userAgent,
                       void* reserved, uint32_t loginFlag, uint32_t ssoFlag, wchar_t** code, wchar_t** returnedState,
                       int32_t* unused);
HRESULT ScriptedShareSignIn(const wchar_t* link, const wchar_t* url, const wchar_t* prompt, const wchar_t* state,
                            const wchar_t* userAgent, uint32_t ssoFlag, wchar_t** code, wchar_t** returnedState,
                            void* reserved);

// A query or form value decoded by the test's own reader.
std::string FormValue(const std::string& form, const std::string& name, bool* present = nullptr);
std::string Utf8(const std::wstring& text);
std::wstring Wide(const std::string& text);
// The Location header of request's last reply; empty when it has none.
std::string ReplyLocation(iWQHttpRequest* request);
// The parameters of an authorize URL's query.
std::string QueryOf(const std::wstring& url);

// A test's registry files in a temporary folder, a fresh fake clock, no
// hooks installed; everything is put back when it goes.
class WebEnv {
 public:
  WebEnv();
  ~WebEnv();
  const vyrtest::TempDir& dir() const { return dir_; }
  std::string UserRegistryPath() const { return dir_ / "user.xml"; }
  // Reads the user registry file again from disk, as a new process would.
  void ReloadRegistry();

 private:
  vyrtest::TempDir dir_;
};

// The built English catalogue, opened once per process.
void OpenEnglishCatalogue();

}  // namespace webtest
