// Stored configurations: objects made by stored type, found by login and
// listed; round trips through the registry file, also into a new process;
// protected values; session marks and the sign-in helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/wqguid.h"
#include "foundation/wqjson.h"
#include "policy/policies.h"
#include "support/scripted_request.h"
#include "support/web_env.h"
#include "support/web_helpers.h"
#include "testenv.h"
#include "web/wqwebauth.h"

namespace webauth_config_test {

namespace {

using webtest::Bstr;
using webtest::Guid;
using webtest::Make;
using webtest::Take;
using webtest::TakeBstr;

// A table of stored type numbers drives the factory: each row writes a configuration with that
// number, builds an object from it, and compares the result code and the type the object reports.
// Two lookups with nothing usable stored follow the loop.
TEST(WebAuthConfig, ObjectsByStoredType) {
  webtest::WebEnv env;
  // Success does not imply an object: a stored 0 gives S_OK with no object, while 16 and 32 are
  // refused with E_NOTIMPL and other numbers with E_INVALIDARG. The value 3 fails because it
  // equals none of the accepted numbers. 0x100000002 has 2 in its low 32 bits, so a factory that
  // cut the stored number to 32 bits would wrongly build a type 2 object.
  struct Case {
    int64_t stored;
    HRESULT hr;
    int32_t type;  // of the object made, 0 for none
  } cases[] = {
      {0, S_OK, 0},           {1, S_OK, 1},           {2, S_OK, 2},           {4, S_OK, 4},
      {8, S_OK, 8},           {16, E_NOTIMPL, 0},     {32, E_NOTIMPL, 0},     {-1, E_INVALIDARG, 0},
      {3, E_INVALIDARG, 0},   {0x100000002LL, E_INVALIDARG, 0},
  };
  uint32_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Every row gets an id of its own, so no case can pick up what an earlier one stored.
    const GUID id = Guid(n++);
    webtest::WriteConfig(id, c.stored, L"x");
    if (c.stored == 1) {
      // An NTLM configuration needs its server to load.
      WQRegKey key;
      WQREG_KeyInit(&key);
      ASSERT_EQ(WQREG_OpenKey(&key, WQREG_HKEY_USER_PRODUCT, webtest::ConfigPath(id).c_str(), KEY_ALL_ACCESS), S_OK);
      ASSERT_EQ(WQREG_SetString(&key, L"ServerUrl", L"https://ntlm.example/a"), S_OK);
      WQREG_KeyRelease(&key);
    }
    // Declared inside the loop so that it starts empty for each row; otherwise the check for no
    // object could see the previous row's.
    WQComPtr<iWQWebAuth> auth;
    ASSERT_EQ(WQWEB_CreateWebAuthFromConfig(id, auth.Put()), c.hr);
    if (c.type == 0) {
      EXPECT_FALSE(auth);
      continue;
    }
    ASSERT_TRUE(auth);
    int32_t type = 0;
    EXPECT_EQ(auth->GetAuthType(&type), S_OK);
    EXPECT_EQ(type, c.type);
    GUID loaded{};
    EXPECT_EQ(auth->GetId(&loaded), S_OK);
    EXPECT_TRUE(loaded == id);
  }
  WQComPtr<iWQWebAuth> none;
  // Nothing was written under this id, and the answer is the same E_NOTFOUND as for the key
  // without AuthType below.
  EXPECT_EQ(WQWEB_CreateWebAuthFromConfig(Guid(999), none.Put()), E_NOTFOUND);
  // A sub-key without AuthType.
  WQRegKey key;
  WQREG_KeyInit(&key);
  ASSERT_EQ(WQREG_CreateKey(&key, WQREG_HKEY_USER_PRODUCT, webtest::ConfigPath(Guid(998)).c_str(), KEY_ALL_ACCESS),
            S_OK);
  WQREG_KeyRelease(&key);
  EXPECT_EQ(WQWEB_CreateWebAuthFromConfig(Guid(998), none.Put()), E_NOTFOUND);
}

// Goes from an empty store to three configurations and a session mark, then deletes one. The order
// matters, because the counts and the first match depend on exactly what has been stored by then.
TEST(WebAuthConfig, FindByLoginAndList) {
  webtest::WebEnv env;
  // Both outputs start with junk values, so the checks prove that listing an empty store writes 0
  // and null itself rather than leaving them untouched.
  uint32_t count = 7;
  GUID* ids = reinterpret_cast<GUID*>(1);
  ASSERT_EQ(WQWEB_ListWebAuthConfigs(&ids, &count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ids, nullptr);
  WQComPtr<iWQWebAuth> found;
  EXPECT_EQ(WQWEB_FindWebAuthByLogin(L"ann@example.org", 0, found.Put()), E_NOTFOUND);

  // An NTLM configuration of the login comes first in key order.
  webtest::WriteConfig(Guid(1), 1, L"Ann@Example.org");
  WQRegKey key;
  WQREG_KeyInit(&key);
  ASSERT_EQ(WQREG_OpenKey(&key, WQREG_HKEY_USER_PRODUCT, webtest::ConfigPath(Guid(1)).c_str(), KEY_ALL_ACCESS), S_OK);
  ASSERT_EQ(WQREG_SetString(&key, L"ServerUrl", L"https://ntlm.example"), S_OK);
  WQREG_KeyRelease(&key);
  webtest::WriteConfig(Guid(2), 2, L"someone@example.org");
  webtest::WriteConfig(Guid(3), 2, L"ANN@example.ORG");
  // The session mark is stored beside the configurations and is listed under the all-zero GUID. It
  // is set here so that the listing below has to show it.
  EXPECT_EQ(WQWEB_StopAskingThisSession(L"https://login.example"), S_OK);

  // Login matching ignores case, and the type number narrows the search: with 2, Guid(1) is passed
  // over for its type and Guid(2) for its login, leaving Guid(3). With 0 any type will do, so the
  // first match in key order, Guid(1), is returned.
  ASSERT_EQ(WQWEB_FindWebAuthByLogin(L"ann@example.org", 2, found.Put()), S_OK);
  GUID id{};
  ASSERT_EQ(found->GetId(&id), S_OK);
  EXPECT_TRUE(id == Guid(3));
  ASSERT_EQ(WQWEB_FindWebAuthByLogin(L"ann@example.org", 0, found.Put()), S_OK);
  ASSERT_EQ(found->GetId(&id), S_OK);
  EXPECT_TRUE(id == Guid(1));
  EXPECT_EQ(WQWEB_FindWebAuthByLogin(L"ann@example.org", 8, found.Put()), E_NOTFOUND);
  EXPECT_EQ(WQWEB_FindWebAuthByLogin(nullptr, 0, found.Put()), E_INVALIDARG);

  ASSERT_EQ(WQWEB_ListWebAuthConfigs(&ids, &count), S_OK);
  ASSERT_EQ(count, 4u);  // three configurations and the session marks
  // The order of the list is not relied on. Each id is sorted into one of two tallies, and 1 + 3
  // accounts for all four entries.
  int zeros = 0;
  int known = 0;
  for (uint32_t i = 0; i < count; ++i) {
    zeros += ids[i] == GUID{} ? 1 : 0;
    known += (ids[i] == Guid(1) || ids[i] == Guid(2) || ids[i] == Guid(3)) ? 1 : 0;
  }
  // The caller owns the array and releases it with free.
  free(ids);
  EXPECT_EQ(zeros, 1);
  EXPECT_EQ(known, 3);

  int32_t exists = 0;
  EXPECT_EQ(WQWEB_WebAuthConfigExists(Guid(2), &exists), S_OK);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(WQWEB_DeleteWebAuthConfig(Guid(2)), S_OK);
  EXPECT_EQ(WQWEB_WebAuthConfigExists(Guid(2), &exists), S_OK);
  EXPECT_EQ(exists, 0);
  // Deleting is idempotent: a configuration that is already gone still gives S_OK, and so does the
  // all-zero id.
  EXPECT_EQ(WQWEB_DeleteWebAuthConfig(Guid(2)), S_OK);
  EXPECT_EQ(WQWEB_DeleteWebAuthConfig(GUID{}), S_OK);
}

// Bytes of a wide text as the program keeps it in memory.
std::string WideBytes(const std::wstring& text) {
  // The length leaves out the terminating null. Where wchar_t has 4 bytes, a text of 33 characters
  // gives 132 bytes.
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// Gives two digits per byte, high half first: 0x4A becomes "4A" or "4a". The loop variable is
// unsigned because a negative char would index outside the digit string.
std::string Hex(const std::string& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Nothing of the secret may be readable in the registry file.
void ExpectNotInFile(const std::string& file, const std::wstring& secret) {
  // The secret is searched for in five forms: as plain UTF-8 text, and as hex of both its wide and
  // its UTF-8 bytes, each in upper and lower case. A value written out as hex would slip past a
  // search for the plain text alone.
  const std::string ascii = webtest::Utf8(secret);
  EXPECT_EQ(file.find(ascii), std::string::npos) << "plain secret in the registry file";
  for (bool upper : {false, true}) {
    EXPECT_EQ(file.find(Hex(WideBytes(secret), upper)), std::string::npos) << "secret bytes in the registry file";
    EXPECT_EQ(file.find(Hex(ascii, upper)), std::string::npos);
  }
}

// Checks the layout of a protected value: a 4-byte "_wq_" prefix, 16 further bytes, and then
// exactly as many bytes as the plain text has, without a terminator. A 33-character token at 4
// bytes per character makes 4 + 16 + 132 = 152. The ASSERT leaves only this helper, so the calling
// test carries on after a failure.
void ExpectProtectedValue(const GUID& id, const wchar_t* name, size_t plainBytes) {
  HRESULT hr = E_FAIL;
  const std::string blob = webtest::StoredBytes(id, name, &hr);
  ASSERT_EQ(hr, S_OK) << webtest::Utf8(name);
  EXPECT_EQ(blob.substr(0, 4), "_wq_");
  EXPECT_EQ(blob.size(), 4 + 16 + plainBytes);
}

// Follows one configuration through its life: configure, save, inspect the raw registry values and
// the file, reload, supply the client again, read the tokens back, and finally save without them.
TEST(WebAuthConfig, OAuth2RoundTripKeepsTokensOnlyProtected) {
  webtest::WebEnv env;
  auto oauth = Make<iWQWebAuthOAuth2>(&WQWEB_CreateOAuth2WebAuth);
  WQBstr access = Bstr(L"Bearer eyJ0eXAi.access-token-text");
  WQBstr refresh = Bstr(L"0.refresh-token-text/+=");
  ASSERT_EQ(oauth->Configure(L"https://login.example/t", L"http://localhost/cb", L"client-1", L"client-secret-9",
                             L"agent", access, 1700003600000ull, refresh, L"Files.Read", L"https://files.example",
                             0, nullptr),
            S_OK);
  WQBSTR_Free(access);
  WQBSTR_Free(refresh);
  ASSERT_EQ(oauth->SetClientInfo(L"ann@example.org", L"Ann", nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(oauth->SaveConfig(), S_OK);
  GUID id{};
  ASSERT_EQ(oauth->GetId(&id), S_OK);
  // The object has a non-zero id once it is saved, and that id is the key for all the registry
  // reads that follow.
  ASSERT_FALSE(id == GUID{});

  EXPECT_EQ(webtest::StoredNumber(id, L"AuthType"), 2u);
  EXPECT_EQ(webtest::StoredString(id, L"AuthServerUrl"), "https://login.example/t");
  EXPECT_EQ(webtest::StoredString(id, L"Login"), "ann@example.org");
  EXPECT_EQ(webtest::StoredNumber(id, L"TokenExpiresIn"), 1700003600000ull);
  ExpectProtectedValue(id, L"TokenAccess", WideBytes(L"Bearer eyJ0eXAi.access-token-text").size());
  ExpectProtectedValue(id, L"TokenRefresh", WideBytes(L"0.refresh-token-text/+=").size());
  // Starts as success so that the failure expected below can only come from the read of
  // ClientSecret.
  HRESULT hr = S_OK;
  webtest::StoredBytes(id, L"ClientSecret", &hr);
  EXPECT_TRUE(FAILED(hr));

  const std::string file = vyrtest::ReadFile(env.UserRegistryPath());
  // The access token is listed without its "Bearer " prefix, so it is found even if it was stored
  // apart from that word. The client id is checked too, although it was only passed to Configure.
  for (const wchar_t* secret : {L"eyJ0eXAi.access-token-text", L"0.refresh-token-text/+=", L"client-secret-9",
                                L"client-1"}) {
    ExpectNotInFile(file, secret);
  }
  struct stat st;
  ASSERT_EQ(stat(env.UserRegistryPath().c_str(), &st), 0);
  // Only the owner may read or write the registry file; group and others get no access at all.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  env.ReloadRegistry();
  WQComPtr<iWQWebAuth> loaded;
  ASSERT_EQ(WQWEB_CreateWebAuthFromConfig(id, loaded.Put()), S_OK);
  WQComPtr<iWQWebAuthOAuth2> again;
  ASSERT_EQ(loaded.As(&again), S_OK);
  // Client id and secret are never stored: the object needs them again.
  EXPECT_EQ(loaded->Refresh(), E_NOT_INITIALIZED);
  EXPECT_EQ(again->Load(id), S_OK);  // not configured yet, so it may load again
  ASSERT_EQ(again->ConfigureClient(L"client-1", nullptr, nullptr, 0), S_OK);
  // ConfigureClient ends the phase in which loading is allowed. A caller therefore has to load
  // first and configure the client afterwards; in the other order Load is refused.
  EXPECT_EQ(again->Load(id), E_ALREADY_INITIALIZED);
  WQBstr gotAccess = nullptr;
  WQBstr gotRefresh = nullptr;
  uint64_t expiry = 0;
  ASSERT_EQ(again->GetTokens(&gotAccess, &expiry, &gotRefresh), S_OK);
  EXPECT_EQ(TakeBstr(gotAccess), L"Bearer eyJ0eXAi.access-token-text");
  EXPECT_EQ(TakeBstr(gotRefresh), L"0.refresh-token-text/+=");
  EXPECT_EQ(expiry, 1700003600000ull);
  wchar_t* server = nullptr;
  ASSERT_EQ(again->GetServerUrl(&server), S_OK);
  // This is the resource server given near the end of the Configure arguments, not the sign-in
  // server, which is stored as AuthServerUrl.
  EXPECT_EQ(Take(server), L"https://files.example");

  // Without SaveAccess the next save drops what the last one kept.
  ASSERT_EQ(again->SetSaveAccess(0), S_OK);
  ASSERT_EQ(again->SaveConfig(), S_OK);
  for (const wchar_t* name : {L"TokenAccess", L"TokenRefresh", L"TokenExpiresIn", L"TokenScope"}) {
    webtest::StoredBytes(id, name, &hr);
    EXPECT_TRUE(FAILED(hr)) << webtest::Utf8(name);
  }
  // Only the token values are dropped; the rest of the configuration stays stored.
  EXPECT_EQ(webtest::StoredString(id, L"Login"), "ann@example.org");
}

// The child half of the new-process round trip: runs only when the parent
// starts it, and checks what the parent stored.
TEST(WebAuthConfigChild, LoadsWhatAnotherProcessSaved) {
  // The variable acts as the switch: in an ordinary run it is not set and the test skips itself,
  // so it never touches a registry on its own.
  const char* folder = getenv("VYR_WEB_CHILD_DIR");
  if (folder == nullptr) {
    GTEST_SKIP() << "started only by WebAuthConfig.NewProcessReadsTheStoredConfigurations";
  }
  const std::wstring dir = webtest::Wide(folder);
  // Points this process at the parent's three files. It has to come before any configuration is
  // loaded, or the ids below would be looked up elsewhere.
  ASSERT_EQ(WQREG_SetFilePaths((dir + L"/machine.xml").c_str(), (dir + L"/user.xml").c_str(),
                               (dir + L"/users.xml").c_str()),
            S_OK);
  // The order is a contract with the parent: 0 is the OAuth2 configuration, 1 the NTLM one and 2
  // the MSShare one.
  GUID ids[3];
  for (int i = 0; i < 3; ++i) {
    const std::string name = "VYR_WEB_CHILD_ID" + std::to_string(i);
    ASSERT_EQ(WQGUID_FromText(webtest::Wide(getenv(name.c_str())).c_str(), &ids[i]), S_OK);
  }
  WQComPtr<iWQWebAuth> auth;
  ASSERT_EQ(WQWEB_CreateWebAuthFromConfig(ids[0], auth.Put()), S_OK);
  WQComPtr<iWQWebAuthOAuth2> oauth;
  ASSERT_EQ(auth.As(&oauth), S_OK);
  WQBstr access = nullptr;
  ASSERT_EQ(oauth->GetTokens(&access, nullptr, nullptr), S_OK);
  EXPECT_EQ(TakeBstr(access), L"Bearer child-access");

  ASSERT_EQ(WQWEB_CreateWebAuthFromConfig(ids[1], auth.Put()), S_OK);
  WQComPtr<iWQWebAuthNTLM> ntlm;
  ASSERT_EQ(auth.As(&ntlm), S_OK);
  wchar_t* text = nullptr;
  ASSERT_EQ(ntlm->GetPassword(&text), S_OK);
  // The space and the ampersand check that characters special to XML or to separators survive
  // storing.
  EXPECT_EQ(Take(text), L"pa ss&word");
  ASSERT_EQ(ntlm->GetServerPath(&text), S_OK);
  EXPECT_EQ(Take(text), L"/sites/a");

  // Found by login instead of by id, in another letter case than the parent stored and limited to
  // type 4.
  ASSERT_EQ(WQWEB_FindWebAuthByLogin(L"SHARE@example.org", 4, auth.Put()), S_OK);
  GUID id{};
  auth->GetId(&id);
  EXPECT_TRUE(id == ids[2]);
}

// Stores one configuration of each of three types, then runs this same test program again as a
// child that reads them from the files. Nothing can be shared through memory, so whatever the
// child sees must have been stored.
TEST(WebAuthConfig, NewProcessReadsTheStoredConfigurations) {
  webtest::WebEnv env;
  auto oauth = Make<iWQWebAuthOAuth2>(&WQWEB_CreateOAuth2WebAuth);
  WQBstr access = Bstr(L"Bearer child-access");
  ASSERT_EQ(oauth->Configure(L"https://login.example", L"http://localhost/cb", L"c", nullptr, nullptr, access, 0,
                             nullptr, nullptr, nullptr, 0, nullptr),
            S_OK);
  WQBSTR_Free(access);
  ASSERT_EQ(oauth->SaveConfig(), S_OK);

  auto ntlm = Make<iWQWebAuthNTLM>(&WQWEB_CreateNTLMWebAuth);
  ASSERT_EQ(ntlm->Configure(L"https://host:8080", nullptr, nullptr, L"CORP", 8080, 1, nullptr), S_OK);
  ASSERT_EQ(ntlm->SetLogin(L"bob"), S_OK);
  ASSERT_EQ(ntlm->SetPassword(L"pa ss&word"), S_OK);
  WQComPtr<iWQWebAuth> ntlmAuth;
  ASSERT_EQ(WQComPtr<iWQWebAuthNTLM>::Share(ntlm.Get()).As(&ntlmAuth), S_OK);
  // The path comes with the credentials the host's callback confirms.
  WQWEB_SetSignInCallbacks(nullptr, nullptr,
                           [](wchar_t**, wchar_t**, wchar_t** server, wchar_t**, uint32_t*, uint32_t*, int32_t*, void*,
                              uint32_t, uint32_t, uint32_t) -> HRESULT {
                             // The server text belongs to the C heap: the callback frees the old
                             // one and leaves a new malloc-based copy in its place. Assigning a
                             // literal instead would break a later free.
                             free(*server);
                             *server = wcsdup(L"https://host:8080/sites/a");
                             return S_OK;
                           },
                           nullptr, nullptr);
  wchar_t* user = nullptr;
  wchar_t* password = nullptr;
  // No SaveConfig is called on the NTLM object, yet the child reads its password and path from the
  // registry. The path first appears in the callback run by this call, so this step must stay
  // ahead of starting the child.
  ASSERT_EQ(ntlm->GetCredentials(1, &user, &password), S_OK);
  EXPECT_EQ(Take(user), L"bob");
  EXPECT_EQ(Take(password), L"pa ss&word");

  auto share = Make<iWQWebAuthOAuth2>(&WQWEB_CreateMSShareWebAuth);
  ASSERT_EQ(share->Configure(L"https://login.example", L"http://localhost/cb", L"c", nullptr, nullptr, nullptr, 0,
                             nullptr, nullptr, nullptr, 0, nullptr),
            S_OK);
  ASSERT_EQ(share->SetClientInfo(L"share@example.org", nullptr, nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(share->SaveConfig(), S_OK);

  GUID ids[3];
  ASSERT_EQ(oauth->GetId(&ids[0]), S_OK);
  ASSERT_EQ(ntlmAuth->GetId(&ids[1]), S_OK);
  ASSERT_EQ(share->GetId(&ids[2]), S_OK);
  std::vector<std::string> environment = {"VYR_WEB_CHILD_DIR=" + env.dir().path()};
  for (int i = 0; i < 3; ++i) {
    // The names built here, VYR_WEB_CHILD_ID0 to VYR_WEB_CHILD_ID2, must match those the child
    // puts together in its own loop.
    environment.push_back("VYR_WEB_CHILD_ID" + std::to_string(i) + "=" + webtest::Utf8(WQGUID_ToStaticText(&ids[i])));
  }
  // /proc/self/exe is the running test binary, and the filter limits the child to its one test.
  const vyrtest::ProcessResult child = vyrtest::RunProcess(
      {"/proc/self/exe", "--gtest_filter=WebAuthConfigChild.LoadsWhatAnotherProcessSaved"}, "", environment);
  EXPECT_EQ(child.status, 0) << child.out << child.err;
  // Exit status 0 is not enough, since a skipped test or a filter that matches nothing also ends
  // with 0. The summary line proves that the test really ran and passed.
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

// The writer half of the many-processes case: saves ten configurations.
TEST(WebAuthConfigChild, SavesTenConfigurations) {
  const char* folder = getenv("VYR_WEB_WRITER_DIR");
  if (folder == nullptr) {
    GTEST_SKIP() << "started only by WebAuthConfig.ProcessesSavingAtOnceLoseNothing";
  }
  const std::wstring dir = webtest::Wide(folder);
  ASSERT_EQ(WQREG_SetFilePaths((dir + L"/machine.xml").c_str(), (dir + L"/user.xml").c_str(),
                               (dir + L"/users.xml").c_str()),
            S_OK);
  const std::string writer = getenv("VYR_WEB_WRITER");
  for (int i = 0; i < 10; ++i) {
    auto token = Make<iWQWebAuthExternalToken>(&WQWEB_CreateExternalTokenWebAuth);
    // Each text is unique across all writers, such as token-2-7 for the eighth save of writer 2.
    // The parent counts these texts to detect a lost or overwritten configuration.
    const std::wstring text = webtest::Wide("token-" + writer + "-" + std::to_string(i));
    ASSERT_EQ(token->Configure(nullptr, L"X-Key", text.c_str()), S_OK);
    ASSERT_EQ(token->SaveConfig(), S_OK);
  }
}

// Four child processes save ten configurations each into the same registry files at the same time.
// All 40 must be there afterwards, each with its own token.
TEST(WebAuthConfig, ProcessesSavingAtOnceLoseNothing) {
  webtest::WebEnv env;
  std::vector<std::thread> writers;
  // Sized before the threads start, so that each thread writes only its own element and the vector
  // never moves. No lock is needed.
  std::vector<vyrtest::ProcessResult> results(4);
  for (int w = 0; w < 4; ++w) {
    // The index is captured by value because the loop changes it while the thread may still be
    // starting.
    writers.emplace_back([&, w] {
      results[w] = vyrtest::RunProcess({"/proc/self/exe", "--gtest_filter=WebAuthConfigChild.SavesTenConfigurations"},
                                       "",
                                       {"VYR_WEB_WRITER_DIR=" + env.dir().path(), "VYR_WEB_WRITER=" + std::to_string(w)});
    });
  }
  // All threads are joined before the first ASSERT. A failed ASSERT returns from the test, and
  // destroying a thread that is still joinable would end the whole program.
  for (auto& t : writers) {
    t.join();
  }
  for (const auto& r : results) {
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  }
  env.ReloadRegistry();
  GUID* ids = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(WQWEB_ListWebAuthConfigs(&ids, &count), S_OK);
  std::set<std::string> seen;
  for (uint32_t i = 0; i < count; ++i) {
    // A new script for every configuration keeps element 0 of the sent requests the one made in
    // this round.
    webtest::Script script;
    webtest::Exchange e;
    e.method = "GET";
    e.url = L"https://x/";
    script.Expect(e);
    WQComPtr<iWQWebAuth> auth;
    ASSERT_EQ(WQWEB_CreateWebAuthFromConfig(ids[i], auth.Put()), S_OK);
    WQComPtr<iWQHttpRequest> request;
    ASSERT_EQ(WQWEB_CreateHttpRequest(request.Put()), S_OK);
    // The token is read back indirectly: the object puts it into the X-Key header of a scripted
    // request, and the header that was sent goes into the set.
    ASSERT_EQ(auth->AuthorizeRequest(request.Get(), L"https://x/"), S_OK);
    request->Get(L"https://x/", nullptr, nullptr);
    seen.insert(webtest::Utf8(script.Sent()[0].Header(L"X-Key")));
  }
  free(ids);
  EXPECT_EQ(count, 40u);
  // Both numbers are needed: the count shows that 40 entries exist, and the set shows that no two
  // hold the same token. One save overwriting another's content would leave the count at 40 but
  // shrink the set.
  EXPECT_EQ(seen.size(), 40u);
}

// A mark silences the question for one server only and lasts until the boot time changes. For a
// null server the answer is to ask.
TEST(WebAuthConfig, SessionMarksLastOneBoot) {
  webtest::WebEnv env;
  const wchar_t* server = L"https://login.example/t";
  EXPECT_EQ(WQWEB_ShouldAskSignIn(server), 1);
  ASSERT_EQ(WQWEB_StopAskingThisSession(server), S_OK);
  EXPECT_EQ(WQWEB_ShouldAskSignIn(server), 0);
  EXPECT_EQ(WQWEB_ShouldAskSignIn(L"https://other.example"), 1);
  EXPECT_EQ(WQWEB_ShouldAskSignIn(nullptr), 1);
  webtest::SetBoot(1699999999000ull);  // a reboot
  // This call matters for the next step as well as for its answer: it is the one that meets the
  // outdated mark, before the boot time is set back to a lower value. A mark that was still stored
  // could then look valid again.
  EXPECT_EQ(WQWEB_ShouldAskSignIn(server), 1);
  webtest::SetBoot(1699990000000ull);  // the mark is gone, not merely stale
  EXPECT_EQ(WQWEB_ShouldAskSignIn(server), 1);
}

TEST(WebAuthHelpers, IdentityProviderErrorNumbers) {
  // The result is 0x80750000 plus the first numeric entry, if that fits in 16 bits: 50126 is
  // 0xC3CE and gives 0x8075C3CE. The larger 70008 and 700082 are not cut down but share the fixed
  // code 0x8075CF0D; masking would have turned 70008 (0x11178) into 0x1178. Entries that are not
  // numbers are skipped, so ["x", 7] gives 7.
  struct Case {
    const char* reply;
    HRESULT hr;
    uint32_t code;
  } cases[] = {
      {R"({"error_codes":[50126]})", S_OK, 0x8075C3CE},
      {R"({"error_codes":[65535]})", S_OK, 0x8075FFFF},
      {R"({"error_codes":[70008, 50126]})", S_OK, 0x8075CF0D},
      {R"({"error_codes":[4, 50126]})", S_OK, 0x80750004},
      {R"({"error_codes":[700082]})", S_OK, 0x8075CF0D},
      {R"({"error_codes":["x", 7]})", S_OK, 0x80750007},
      {R"({"error_codes":[]})", E_NOTFOUND, 0},
      {R"({"error":"invalid_grant"})", E_NOTFOUND, 0},
      {"not json", E_INVALID_DATA, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    HRESULT code = 0;
    EXPECT_EQ(WQWEB_GetAadErrorCodeFromText(c.reply, static_cast<uint32_t>(strlen(c.reply)), &code), c.hr);
    // The code is compared only on success, and as unsigned, because values from 0x80000000 up are
    // negative in an HRESULT.
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(static_cast<uint32_t>(code), c.code);
    }
  }
  EXPECT_EQ(WQWEB_GetAadErrorCode(nullptr, nullptr), E_INVALIDARG);
}

TEST(WebAuthHelpers, SignInPromptNamesLabelAndLogin) {
  // The prompt takes its words from the catalogue, so this has to come first; the check for
  // "[RESID" below rejects a text that still holds that marker.
  webtest::OpenEnglishCatalogue();
  wchar_t* text = nullptr;
  ASSERT_EQ(WQWEB_BuildSignInPrompt(nullptr, nullptr, &text), S_OK);
  const std::wstring bare = Take(text);
  EXPECT_FALSE(bare.empty());
  EXPECT_EQ(bare.find(L"[RESID"), std::wstring::npos);
  ASSERT_EQ(WQWEB_BuildSignInPrompt(L"ann@example.org", L"Ann (work)", &text), S_OK);
  const std::wstring both = Take(text);
  // Searching backwards from position 0 can match only at the start, so this tests that the longer
  // prompt begins with the bare one.
  EXPECT_EQ(both.rfind(bare, 0), 0u);
  EXPECT_NE(both.find(L"Ann (work)"), std::wstring::npos);
  EXPECT_LT(both.find(L"Ann (work)"), both.find(L"ann@example.org"));
  ASSERT_EQ(WQWEB_BuildSignInPrompt(L"ann@example.org", L"ann@example.org", &text), S_OK);
  const std::wstring same = Take(text);
  // The first and the last occurrence coincide, so a label equal to the login is not shown twice.
  EXPECT_EQ(same.find(L"ann@example.org"), same.rfind(L"ann@example.org"));
}

TEST(WebAuthHelpers, PolicySettingsOfThisProgram) {
  // Starts at 7 so that the 0 expected below must have been written by the call.
  int32_t use = 7;
  EXPECT_EQ(WQWEB_GetSsoSetting(WQWEB_SSO_ALL, &use), E_INVALIDARG);
  EXPECT_EQ(WQWEB_GetSsoSetting(WQWEB_SSO_AZURE_IDENTITY, &use), S_OK);
  EXPECT_EQ(use, 0);
  EXPECT_EQ(WQWEB_IsNoUIAuthenticationError(static_cast<HRESULT>(0x8075C44Eu)), 0);
  EXPECT_STREQ(WQWEB_WebAuthTypeName(eWQWebAuth_MSShare), "eWQWebAuth_MSShare");
  // Numbers without a name do not fail: they come back as text that shows the number with an
  // exclamation mark suffix, in hex for types and in decimal for targets.
  EXPECT_STREQ(WQWEB_WebAuthTypeName(3), "0x00000003 [!!!]");
  EXPECT_EQ(std::wstring(WQWEB_SsoTargetName(7)), L"7!!!");
}

// Makes a table entry whose texts are heap copies, or null where none is given, so the table can
// own them until it is freed.
WQPolicyListItem Pair(const wchar_t* first, const wchar_t* second) {
  return WQPolicyListItem{first != nullptr ? wcsdup(first) : nullptr, second != nullptr ? wcsdup(second) : nullptr, 1};
}

// Takes the table through its order of use: init, load, map and list, free. Mapping before the
// load is refused with E_NOT_INITIALIZED.
TEST(WebAuthHelpers, MailDomainAliases) {
  WQWEB_DomainAliasTable table;
  WQWEB_InitDomainAliasTable(&table);
  wchar_t* out = nullptr;
  EXPECT_EQ(WQWEB_MapMailDomainAlias(&table, L"a@b", &out), E_NOT_INITIALIZED);
  ASSERT_EQ(WQWEB_LoadDomainAliasTable(&table), S_OK);  // no policy in this program
  // Loading without a policy still marks the table as initialized, so an empty table answers
  // E_NOTFOUND instead of E_NOT_INITIALIZED.
  EXPECT_EQ(table.initialized, 1u);
  EXPECT_EQ(table.count, 0u);
  EXPECT_EQ(WQWEB_MapMailDomainAlias(&table, L"a@b", &out), E_NOTFOUND);
  EXPECT_EQ(WQWEB_MapMailDomainAlias(&table, L"no-at", &out), E_INVALIDARG);

  // The entries are filled in by hand after the load, which leaves the initialized flag set. The
  // count has to match the entries allocated here.
  table.pairs = static_cast<WQPolicyListItem*>(calloc(3, sizeof(WQPolicyListItem)));
  table.pairs[0] = Pair(L"old.example", L"new.example");
  table.pairs[1] = Pair(L"legacy.example", L"NEW.example");
  table.pairs[2] = Pair(L"broken.example", nullptr);
  table.count = 3;
  // The address is split at its last @, so "ann@x" is kept as the name. The domain is matched
  // without regard to case, and the new one is taken as the table spells it.
  ASSERT_EQ(WQWEB_MapMailDomainAlias(&table, L"ann@x@OLD.example", &out), S_OK);
  EXPECT_EQ(Take(out), L"ann@x@new.example");
  // A matching entry without a target domain is an error of the table, distinct from E_NOTFOUND
  // for no match.
  EXPECT_EQ(WQWEB_MapMailDomainAlias(&table, L"ann@broken.example", &out), E_INTERNAL);
  wchar_t** aliases = nullptr;
  uint32_t count = 9;
  // The reverse lookup: both entries whose target equals new.example, ignoring case, give an
  // alias, in table order. The entry with a null target is passed over without an error.
  ASSERT_EQ(WQWEB_ListMailDomainAliases(&table, L"ann@new.example", &aliases, &count), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(Take(aliases[0]), L"ann@old.example");
  EXPECT_EQ(Take(aliases[1]), L"ann@legacy.example");
  // The texts were taken over one by one above; the array that held them is a separate allocation.
  free(aliases);
  aliases = nullptr;
  // Finding no alias is a success with count 0 and a null array, unlike the mapping call, which
  // reports E_NOTFOUND.
  ASSERT_EQ(WQWEB_ListMailDomainAliases(&table, L"ann@elsewhere.example", &aliases, &count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(aliases, nullptr);
  WQWEB_FreeDomainAliasTable(&table);
}

}  // namespace

}  // namespace webauth_config_test
