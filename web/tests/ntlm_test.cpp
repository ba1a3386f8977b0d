// NTLM: credentials from the caller, the host's callback and the process
// cache; what is stored, and the cache's four hours on the fake clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "directory/wqcred.h"
#include "freed_secret_watch.h"
#include "foundation/wqlock.h"
#include "foundation/wqwebcache.h"
#include "support/web_env.h"
#include "support/web_helpers.h"
#include "web/wqwebauth.h"

namespace ntlm_test {

namespace {

using webtest::Make;
using webtest::Take;

// Shared state between a test and the Credentials callback: the first fields record what the
// callback was handed, the rest script its answer. It outlives a test, so a test that uses it
// first assigns a fresh CallbackScript.
struct CallbackScript {
  int calls = 0;
  std::wstring seenUser, seenPassword, seenServer, seenDomain;
  uint32_t proposeSystemUser = 0;
  // What it answers.
  const wchar_t* user = L"bob";
  // A non-ASCII letter, a space, & and = are in here so that a lossy conversion or a delimiter
  // mix-up on the way to the registry and back would show.
  const wchar_t* password = L"p\u00e4ss word&=";
  const wchar_t* server = L"https://host:8080/sites%2Fa";
  const wchar_t* domain = L"CORP";
  HRESULT result = S_OK;
} g_callback;

// Slots hold malloc strings owned by the caller, so free and wcsdup match. The old string goes
// first, so value must not point into *slot.
void Replace(wchar_t** slot, const wchar_t* value) {
  free(*slot);
  *slot = value != nullptr ? wcsdup(value) : nullptr;
}

// Records its input before anything else because Replace frees the strings it was handed. With a
// failing result it returns before it touches a slot, so the caller's values stay as they were.
HRESULT Credentials(wchar_t** user, wchar_t** password, wchar_t** server, wchar_t** domain, uint32_t* port,
                    uint32_t*, int32_t* saveAccess, void*, uint32_t propose, uint32_t, uint32_t) {
  ++g_callback.calls;
  g_callback.seenUser = *user != nullptr ? *user : L"";
  g_callback.seenPassword = *password != nullptr ? *password : L"";
  g_callback.seenServer = *server != nullptr ? *server : L"";
  g_callback.seenDomain = *domain != nullptr ? *domain : L"";
  g_callback.proposeSystemUser = propose;
  if (FAILED(g_callback.result)) {
    return g_callback.result;
  }
  Replace(user, g_callback.user);
  Replace(password, g_callback.password);
  Replace(server, g_callback.server);
  Replace(domain, g_callback.domain);
  *port = 8080;
  *saveAccess = 1;
  return S_OK;
}

// Uses EXPECT because ASSERT returns without a value and so can't stand in a function that returns
// one. The port is 443 here, which lets a test tell it from the default 80 and from the callback's
// 8080.
WQComPtr<iWQWebAuthNTLM> Ntlm(const wchar_t* base, const wchar_t* path) {
  auto ntlm = Make<iWQWebAuthNTLM>(&WQWEB_CreateNTLMWebAuth);
  EXPECT_EQ(ntlm->Configure(base, path, L"aux", nullptr, 443, 1, nullptr), S_OK);
  return ntlm;
}

// Another interface of the same object: Refresh, SaveConfig, GetId and the save access flag are
// reached through it, logins and passwords through iWQWebAuthNTLM.
WQComPtr<iWQWebAuth> AsAuth(iWQWebAuthNTLM* ntlm) {
  WQComPtr<iWQWebAuth> auth;
  EXPECT_EQ(WQComPtr<iWQWebAuthNTLM>::Share(ntlm).As(&auth), S_OK);
  return auth;
}

TEST(Ntlm, UnconfiguredAndBasics) {
  webtest::WebEnv env;
  auto ntlm = Make<iWQWebAuthNTLM>(&WQWEB_CreateNTLMWebAuth);
  // Before Configure the setters, Refresh and GetCredentials refuse to work, while the plain
  // getters below already answer with defaults: port 80 and save access 1.
  EXPECT_EQ(ntlm->SetLogin(L"x"), E_NOT_INITIALIZED);
  EXPECT_EQ(ntlm->SetPassword(L"x"), E_NOT_INITIALIZED);
  EXPECT_EQ(ntlm->SetProposeSystemUser(1), E_NOT_INITIALIZED);
  EXPECT_EQ(AsAuth(ntlm.Get())->Refresh(), E_NOT_INITIALIZED);
  EXPECT_EQ(ntlm->GetCredentials(1, nullptr, nullptr), E_NOT_INITIALIZED);
  uint32_t port = 0;
  ASSERT_EQ(ntlm->GetServerPort(&port), S_OK);
  EXPECT_EQ(port, 80u);
  int32_t saveAccess = 0;
  ASSERT_EQ(AsAuth(ntlm.Get())->GetSaveAccess(&saveAccess), S_OK);
  EXPECT_EQ(saveAccess, 1);

  // Both parts of the server given: the password is not stored.
  auto both = Ntlm(L"https://host", L"/sites/a");
  ASSERT_EQ(AsAuth(both.Get())->GetSaveAccess(&saveAccess), S_OK);
  EXPECT_EQ(saveAccess, 0);
  // Configure works once per object; a second call is refused and the first server stays, as the
  // URL read next shows.
  EXPECT_EQ(both->Configure(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr), E_ALREADY_INITIALIZED);
  wchar_t* url = nullptr;
  ASSERT_EQ(both->GetServerUrl(&url), S_OK);
  EXPECT_EQ(Take(url), L"https://host/sites/a");
  ASSERT_EQ(both->SetLogin(L"bob"), S_OK);
  ASSERT_EQ(both->SetPassword(L"secret-1"), S_OK);
  // Starts as junk so that nullptr must have been written by the getter. The password is set at
  // this point, but with save access 0 there is no protected form of it.
  WQBstr blob = reinterpret_cast<WQBstr>(1);
  ASSERT_EQ(both->GetProtectedPassword(&blob), S_OK);
  EXPECT_EQ(blob, nullptr);
  ASSERT_EQ(AsAuth(both.Get())->SaveConfig(), S_OK);
  GUID id{};
  ASSERT_EQ(AsAuth(both.Get())->GetId(&id), S_OK);
  // The value has to be missing, not just empty, hence the check on the error code. The rest of
  // the configuration, such as ServerUrl, is still written.
  HRESULT hr = S_OK;
  webtest::StoredBytes(id, L"TokenAccess", &hr);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(webtest::StoredString(id, L"ServerUrl"), "https://host/sites/a");
  EXPECT_EQ(AsAuth(both.Get())->AuthorizeRequest(nullptr, L"x"), S_OK);

  // With the path left out, save access stays at 1; only a complete server, as in the object
  // above, turned it off.
  auto half = Ntlm(L"https://host", nullptr);
  ASSERT_EQ(AsAuth(half.Get())->GetSaveAccess(&saveAccess), S_OK);
  EXPECT_EQ(saveAccess, 1);
  // Without any credential callback a question cannot be asked.
  EXPECT_EQ(half->GetCredentials(1, nullptr, nullptr), E_INTERNAL);
}

TEST(Ntlm, CredentialsFromTheCallbackAreStoredProtected) {
  webtest::WebEnv env;
  g_callback = CallbackScript();
  WQWEB_SetSignInCallbacks(nullptr, nullptr, &Credentials, nullptr, nullptr);
  auto ntlm = Ntlm(L"https://host:8080", nullptr);
  ASSERT_EQ(ntlm->SetProposeSystemUser(1), S_OK);
  wchar_t* user = nullptr;
  wchar_t* password = nullptr;
  // The 0 means the question isn't forced. The callback runs all the same, because neither a login
  // nor a password is known yet.
  ASSERT_EQ(ntlm->GetCredentials(0, &user, &password), S_OK);
  EXPECT_EQ(Take(user), L"bob");
  EXPECT_EQ(Take(password), L"p\u00e4ss word&=");
  EXPECT_EQ(g_callback.calls, 1);
  // Only the base was configured, so that is what the callback sees. Its answer then replaces the
  // server, which is why a path exists afterwards.
  EXPECT_EQ(g_callback.seenServer, L"https://host:8080");
  EXPECT_FALSE(g_callback.seenUser.empty()) << "the process's user is proposed";
  EXPECT_EQ(g_callback.proposeSystemUser, 1u);
  wchar_t* text = nullptr;
  ASSERT_EQ(ntlm->GetServerPath(&text), S_OK);
  EXPECT_EQ(Take(text), L"/sites/a");  // the returned URL is percent-decoded
  ASSERT_EQ(ntlm->GetDomain(&text), S_OK);
  EXPECT_EQ(Take(text), L"CORP");

  // Known credentials: asked only when forced.
  ASSERT_EQ(ntlm->GetCredentials(0, nullptr, nullptr), S_OK);
  EXPECT_EQ(g_callback.calls, 1);
  // A forced question hands the known password to the callback, so a host can show it as the
  // proposal.
  ASSERT_EQ(ntlm->GetCredentials(1, nullptr, nullptr), S_OK);
  EXPECT_EQ(g_callback.calls, 2);
  EXPECT_EQ(g_callback.seenPassword, L"p\u00e4ss word&=");

  // No SaveConfig was called: GetCredentials stored the result itself, since the callback left
  // save access at 1.
  GUID id{};
  ASSERT_EQ(AsAuth(ntlm.Get())->GetId(&id), S_OK);
  const std::string blob = webtest::StoredBytes(id, L"TokenAccess");
  EXPECT_EQ(blob.substr(0, 4), "_wq_");
  // The protected form is 20 bytes longer than the password and isn't padded. The 11 characters
  // here take 44 bytes where wchar_t has four, so the blob has 64.
  EXPECT_EQ(blob.size(), 4 + 16 + wcslen(L"p\u00e4ss word&=") * sizeof(wchar_t));
  // The callback's port wins over the 443 given to Configure.
  EXPECT_EQ(webtest::StoredNumber(id, L"ServerPort"), 8080u);

  env.ReloadRegistry();
  WQComPtr<iWQWebAuth> loaded;
  // Rebuilt from the id alone, so the password, login and server checked below must come from the
  // stored values.
  ASSERT_EQ(WQWEB_CreateWebAuthFromConfig(id, loaded.Put()), S_OK);
  WQComPtr<iWQWebAuthNTLM> again;
  ASSERT_EQ(loaded.As(&again), S_OK);
  ASSERT_EQ(again->GetPassword(&text), S_OK);
  EXPECT_EQ(Take(text), L"p\u00e4ss word&=");
  ASSERT_EQ(again->GetLogin(&text), S_OK);
  EXPECT_EQ(Take(text), L"bob");
  ASSERT_EQ(again->GetServerBase(&text), S_OK);
  EXPECT_EQ(Take(text), L"https://host:8080");

  // The callback's own error code comes back unchanged. The question must be forced, or the loaded
  // credentials would answer it without a call.
  g_callback.result = E_CANCEL;
  EXPECT_EQ(again->GetCredentials(1, nullptr, nullptr), E_CANCEL);
}

TEST(Ntlm, StoredConfigurationsOfOtherShapes) {
  webtest::WebEnv env;
  // Without ServerPort the port loads as 0, not 80.
  const GUID plain = webtest::Guid(7);
  webtest::WriteConfig(plain, 1, nullptr);
  WQRegKey key;
  WQREG_KeyInit(&key);
  ASSERT_EQ(WQREG_OpenKey(&key, WQREG_HKEY_USER_PRODUCT, webtest::ConfigPath(plain).c_str(), KEY_ALL_ACCESS), S_OK);
  ASSERT_EQ(WQREG_SetString(&key, L"ServerUrl", L"https://host:8080/sites/a"), S_OK);
  WQREG_KeyRelease(&key);
  WQComPtr<iWQWebAuth> loaded;
  ASSERT_EQ(WQWEB_CreateWebAuthFromConfig(plain, loaded.Put()), S_OK);
  WQComPtr<iWQWebAuthNTLM> ntlm;
  ASSERT_EQ(loaded.As(&ntlm), S_OK);
  // Starts at 99 so that the 0 must come from the getter.
  uint32_t port = 99;
  ASSERT_EQ(ntlm->GetServerPort(&port), S_OK);
  EXPECT_EQ(port, 0u);
  wchar_t* text = nullptr;
  ASSERT_EQ(ntlm->GetServerBase(&text), S_OK);
  EXPECT_EQ(Take(text), L"https://host:8080");
  ASSERT_EQ(ntlm->GetServerPath(&text), S_OK);
  EXPECT_EQ(Take(text), L"/sites/a");

  // Without ServerUrl: the code of HTTP status 404.
  webtest::WriteConfig(webtest::Guid(8), 1, L"bob");
  // The decimal digits of the status stand in the low hex digits, so 404 gives 0x80770404.
  EXPECT_EQ(WQWEB_CreateWebAuthFromConfig(webtest::Guid(8), loaded.Put()), static_cast<HRESULT>(0x80770404u));
  // A stored password that cannot be opened makes the load fail.
  webtest::WriteConfig(webtest::Guid(9), 1, L"bob");
  WQREG_KeyInit(&key);
  ASSERT_EQ(WQREG_OpenKey(&key, WQREG_HKEY_USER_PRODUCT, webtest::ConfigPath(webtest::Guid(9)).c_str(),
                          KEY_ALL_ACCESS),
            S_OK);
  // A valid URL is needed here, or the load would stop with the code for a missing ServerUrl and
  // never get to the password.
  ASSERT_EQ(WQREG_SetString(&key, L"ServerUrl", L"https://h"), S_OK);
  // These seven bytes lack the _wq_ that protected passwords begin with, and are shorter than the
  // 20 bytes such a blob has beyond its password.
  ASSERT_EQ(WQREG_SetBinary(&key, L"TokenAccess", "garbage", 7), S_OK);
  WQREG_KeyRelease(&key);
  EXPECT_EQ(WQWEB_CreateWebAuthFromConfig(webtest::Guid(9), loaded.Put()), E_INVALID_DATA);
}

TEST(Ntlm, CacheSharesPasswordsForFourHours) {
  webtest::WebEnv env;
  // The objects in this test have different paths on purpose: an entry is found by server base and
  // user name, and the path plays no part.
  auto first = Ntlm(L"https://cache.example", L"/x");
  ASSERT_EQ(first->SetLogin(L"carol"), S_OK);
  ASSERT_EQ(first->SetPassword(L"shared-pw"), S_OK);

  auto second = Ntlm(L"https://cache.example", L"/y");
  ASSERT_EQ(second->SetLogin(L"carol"), S_OK);
  // This object was never given a password; Refresh fetches it from the cache.
  ASSERT_EQ(AsAuth(second.Get())->Refresh(), S_OK);
  wchar_t* text = nullptr;
  ASSERT_EQ(second->GetPassword(&text), S_OK);
  EXPECT_EQ(Take(text), L"shared-pw");

  auto otherUser = Ntlm(L"https://cache.example", L"/y");
  ASSERT_EQ(otherUser->SetLogin(L"Carol"), S_OK);  // user names compare exactly
  // A miss is no error: Refresh still returns S_OK and the password simply stays null.
  ASSERT_EQ(AsAuth(otherUser.Get())->Refresh(), S_OK);
  // The pointer still has the value of the string read before, so it is reset before the check for
  // null.
  text = nullptr;
  ASSERT_EQ(otherUser->GetPassword(&text), S_OK);
  EXPECT_EQ(text, nullptr);

  // The limit is inclusive: at 14400 seconds the entry is found, at 14401 it is gone. The third
  // object's read at 14400 doesn't extend its life.
  webtest::Advance(4 * 3600);  // exactly four hours: still there
  auto third = Ntlm(L"https://cache.example", L"/z");
  ASSERT_EQ(third->SetLogin(L"carol"), S_OK);
  ASSERT_EQ(AsAuth(third.Get())->Refresh(), S_OK);
  ASSERT_EQ(third->GetPassword(&text), S_OK);
  EXPECT_EQ(Take(text), L"shared-pw");
  webtest::Advance(1);  // past four hours: dropped
  auto late = Ntlm(L"https://cache.example", L"/z");
  ASSERT_EQ(late->SetLogin(L"carol"), S_OK);
  ASSERT_EQ(AsAuth(late.Get())->Refresh(), S_OK);
  text = nullptr;
  ASSERT_EQ(late->GetPassword(&text), S_OK);
  EXPECT_EQ(text, nullptr);
}

TEST(Ntlm, WhatTheNextSaveKeepsOfAStoredPassword) {
  webtest::WebEnv env;
  // Each change is made to an object that has been saved once. A null in loaded means that the
  // second save must leave no TokenAccess behind.
  struct Case {
    const char* what;
    std::function<void(iWQWebAuthNTLM*)> change;
    const wchar_t* loaded;  // the password a later load brings back
  } cases[] = {
      {"password cleared", [](iWQWebAuthNTLM* n) { ASSERT_EQ(n->SetPassword(nullptr), S_OK); }, nullptr},
      {"protected form dropped, password still known",
       [](iWQWebAuthNTLM* n) { ASSERT_EQ(n->SetProtectedPassword(nullptr), S_OK); }, L"old-pw"},
      {"another password", [](iWQWebAuthNTLM* n) { ASSERT_EQ(n->SetPassword(L"new-pw"), S_OK); }, L"new-pw"},
      {"no longer to be kept", [](iWQWebAuthNTLM* n) { ASSERT_EQ(AsAuth(n)->SetSaveAccess(0), S_OK); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one server and user, and so one cache entry. The last line of the loop
    // clears it, or a case that expects no password could find the previous one.
    auto ntlm = Ntlm(L"https://keep.example", nullptr);
    ASSERT_EQ(ntlm->SetLogin(L"dave"), S_OK);
    ASSERT_EQ(ntlm->SetPassword(L"old-pw"), S_OK);
    auto auth = AsAuth(ntlm.Get());
    ASSERT_EQ(auth->SaveConfig(), S_OK);
    GUID id{};
    ASSERT_EQ(auth->GetId(&id), S_OK);
    // Makes sure the first save did store a password; otherwise finding none after the second
    // would prove nothing.
    ASSERT_FALSE(webtest::StoredBytes(id, L"TokenAccess").empty());
    // Dropping only the protected form still ends with old-pw stored, so the save builds that form
    // again from the known password.
    c.change(ntlm.Get());
    ASSERT_EQ(auth->SaveConfig(), S_OK);
    EXPECT_EQ(webtest::StoredBytes(id, L"TokenAccess").empty(), c.loaded == nullptr);

    env.ReloadRegistry();
    WQComPtr<iWQWebAuth> loaded;
    ASSERT_EQ(WQWEB_CreateWebAuthFromConfig(id, loaded.Put()), S_OK);
    WQComPtr<iWQWebAuthNTLM> again;
    ASSERT_EQ(loaded.As(&again), S_OK);
    wchar_t* text = nullptr;
    ASSERT_EQ(again->GetPassword(&text), S_OK);
    // Null becomes the same marker on both sides, so an expected absence compares equal and no
    // null pointer is turned into a string.
    EXPECT_EQ(text != nullptr ? Take(text) : L"(none)", c.loaded != nullptr ? c.loaded : L"(none)");
    ASSERT_EQ(ntlm->SetPassword(nullptr), S_OK);  // no entry left in the cache for the next case
  }
}

// The entries of the process-wide cache the foundation made before main.
std::vector<std::wstring> CachedUsersOf(const wchar_t* server) {
  std::vector<std::wstring> users;
  _WebAuthCache* cache = WQWEB_GetAuthCache();
  // Held for the whole walk, since the links and m_count agree only while no other thread changes
  // the list.
  WQLockGuard guard(*cache);
  uint32_t count = 0;
  for (const WQWebAuthCacheEntry* e = cache->m_first; e != nullptr; e = e->next) {
    ++count;
    if (wcscmp(e->server, server) == 0) {
      // Copies the name, so the result stays valid after the lock is released and the entry is
      // gone.
      users.emplace_back(e->user);
    }
  }
  // Counts the entries of all servers, not just the matching ones, because m_count covers the
  // whole list.
  EXPECT_EQ(count, cache->m_count);
  return users;
}

TEST(Ntlm, PasswordsLiveInTheOneProcessCache) {
  webtest::WebEnv env;
  const wchar_t* server = L"https://one-cache.example";
  auto ntlm = Ntlm(server, L"/p");
  ASSERT_EQ(ntlm->SetLogin(L"erin"), S_OK);
  ASSERT_EQ(ntlm->SetPassword(L"erin-pw"), S_OK);
  // SetPassword alone made the entry, without a save, and under the base without /p.
  EXPECT_EQ(CachedUsersOf(server), std::vector<std::wstring>{L"erin"});
  WQBstr found = nullptr;
  ASSERT_EQ(WQWEB_LookupCredential(server, L"erin", &found), S_OK);
  WQBstr plain = nullptr;
  ASSERT_EQ(WQCRED_UnprotectSecret(found, &plain), S_OK);
  // The secret's length is kept in bytes, so it is divided by the character size: erin-pw is 7
  // characters. Reading by length needs no terminator.
  EXPECT_EQ(std::wstring(plain, WQBSTR_ByteLen(plain) / sizeof(wchar_t)), L"erin-pw");
  // Both strings belong to the caller, and both hold secret material, so they go back through
  // WQCRED_FreeSecret rather than WQBSTR_Free.
  WQCRED_FreeSecret(plain);
  WQCRED_FreeSecret(found);

  // Put through the web entry points, seen by an object's refresh.
  ASSERT_EQ(WQWEB_PutCredential(server, L"frank", nullptr), E_NOTFOUND);
  WQBstr secret = WQBSTR_AllocBytes(L"frank-pw", 8 * sizeof(wchar_t));
  WQBstr blob = nullptr;
  ASSERT_EQ(WQCRED_ProtectSecret(secret, &blob), S_OK);
  ASSERT_EQ(WQWEB_PutCredential(server, L"frank", blob), S_OK);
  // New entries go to the front of the list, so frank comes before erin. The comparison depends on
  // that order.
  EXPECT_EQ(CachedUsersOf(server), (std::vector<std::wstring>{L"frank", L"erin"}));
  auto other = Ntlm(server, L"/q");
  ASSERT_EQ(other->SetLogin(L"frank"), S_OK);
  ASSERT_EQ(AsAuth(other.Get())->Refresh(), S_OK);
  wchar_t* text = nullptr;
  ASSERT_EQ(other->GetPassword(&text), S_OK);
  EXPECT_EQ(Take(text), L"frank-pw");

  // Clearing an object's password removes its own entry, and frank's on the same server stays.
  ASSERT_EQ(ntlm->SetPassword(nullptr), S_OK);
  EXPECT_EQ(CachedUsersOf(server), std::vector<std::wstring>{L"frank"});
  webtest::Advance(4 * 3600 + 1);
  // Needed before the look at the list, because CachedUsersOf only walks it and drops nothing
  // itself. The names match no entry, so what disappears has expired.
  WQWEB_RemoveCredential(L"none", L"none");  // any operation drops what expired
  EXPECT_TRUE(CachedUsersOf(server).empty());
  WQCRED_FreeSecret(blob);
  WQCRED_FreeSecret(secret);
}

// Writes a shorter password over the one it is handed, in place.
HRESULT ShortenInPlace(wchar_t**, wchar_t** password, wchar_t**, wchar_t**, uint32_t*, uint32_t*, int32_t*, void*,
                       uint32_t, uint32_t, uint32_t) {
  // Fails when no password is handed in, so the test stops at GetCredentials instead of passing
  // without having tried anything.
  if (*password == nullptr) {
    return E_FAIL;
  }
  // The buffer must hold at least six characters. Here it holds 21: the terminator lands on the
  // hyphen at index 5 and LONGTAIL-SECRET stays in memory from index 6 on.
  wcscpy(*password, L"short");
  return S_OK;
}

TEST(Ntlm, APasswordShortenedInPlaceLeavesNoTailBehind) {
  if (!vyrtest::FreedSecretWatch::Available()) {
    GTEST_SKIP() << "needs the sanitizer's free hook";
  }
  webtest::WebEnv env;
  auto ntlm = Ntlm(L"https://tail.example", nullptr);
  ASSERT_EQ(ntlm->SetLogin(L"gina"), S_OK);
  ASSERT_EQ(ntlm->SetPassword(L"short-LONGTAIL-SECRET"), S_OK);
  // Set on the object itself; no credential callback is registered for the host in this test.
  ASSERT_EQ(ntlm->SetCredentialCallback(&ShortenInPlace), S_OK);
  {
    // The scope limits the watch to this one call, so strings freed by the setup or by later
    // checks don't count.
    vyrtest::FreedSecretWatch watch("LONGTAIL-SECRET");
    ASSERT_TRUE(watch.Installed());
    ASSERT_EQ(ntlm->GetCredentials(1, nullptr, nullptr), S_OK);
    // Clearing a buffer by its current string length would stop after short and free the tail
    // intact. Zero finds means the former length was cleared as well.
    EXPECT_EQ(watch.Found(), 0);
  }
  wchar_t* text = nullptr;
  ASSERT_EQ(ntlm->GetPassword(&text), S_OK);
  EXPECT_EQ(Take(text), L"short");
  ASSERT_EQ(ntlm->SetPassword(nullptr), S_OK);
}

TEST(Ntlm, CacheOperations) {
  webtest::WebEnv env;
  // Two raw bytes, not a wide string. It serves as input for the protection and, further down, as
  // a second secret that differs from blob.
  WQBstr plain = WQBSTR_AllocBytes("pw", 2);
  WQBstr blob = nullptr;
  ASSERT_EQ(WQCRED_ProtectSecret(plain, &blob), S_OK);
  WQBstr out = nullptr;
  // The error codes differ by argument: a null server counts as not found, a null out pointer as
  // an invalid argument.
  EXPECT_EQ(WQWEB_PutCredential(nullptr, L"u", blob), E_NOTFOUND);
  EXPECT_EQ(WQWEB_LookupCredential(L"s", L"u", nullptr), E_INVALIDARG);
  EXPECT_EQ(WQWEB_LookupCredential(L"s", L"u", &out), E_NOTFOUND);
  ASSERT_EQ(WQWEB_PutCredential(L"s", L"u", blob), S_OK);
  // The same secret again does not renew the entry.
  webtest::Advance(3 * 3600);
  // Put at 0 and again at 10800 seconds; the lookup at 14401 finds nothing because the age still
  // counts from 0.
  ASSERT_EQ(WQWEB_PutCredential(L"s", L"u", blob), S_OK);
  webtest::Advance(3600 + 1);
  EXPECT_EQ(WQWEB_LookupCredential(L"s", L"u", &out), E_NOTFOUND);
  // Another secret does.
  ASSERT_EQ(WQWEB_PutCredential(L"s", L"u", blob), S_OK);
  webtest::Advance(3 * 3600);
  // Here the secret changes at 10800, so the age counts from there: at the lookup the entry is
  // 3601 seconds old. The value isn't protected and comes back byte for byte, so the cache stores
  // what it is given without checking its form.
  ASSERT_EQ(WQWEB_PutCredential(L"s", L"u", plain), S_OK);
  webtest::Advance(3600 + 1);
  ASSERT_EQ(WQWEB_LookupCredential(L"s", L"u", &out), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), WQBSTR_ByteLen(out)), "pw");
  WQCRED_FreeSecret(out);
  WQWEB_RemoveCredential(L"s", L"u");
  EXPECT_EQ(WQWEB_LookupCredential(L"s", L"u", &out), E_NOTFOUND);
  // Null names must simply be tolerated; there is no result to check.
  WQWEB_RemoveCredential(nullptr, nullptr);

  // Many threads at once.
  std::vector<std::thread> threads;
  // Eight threads share three names, so they collide on the same entries: threads 0, 3 and 6 all
  // use user0.
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. All threads read the same blob,
    // which is why it is freed only after the joins.
    threads.emplace_back([t, blob] {
      const std::wstring user = L"user" + std::to_wstring(t % 3);
      for (int i = 0; i < 200; ++i) {
        WQWEB_PutCredential(L"srv", user.c_str(), blob);
        WQBstr copy = nullptr;
        // Not finding the entry is normal here, as another thread may have removed it since the
        // put. A copy that was found belongs to this thread and stays valid after such a removal.
        if (WQWEB_LookupCredential(L"srv", user.c_str(), &copy) == S_OK) {
          WQCRED_FreeSecret(copy);
        }
        // Removes at i = 0, 50, 100 and 150, so that entries come and go while other threads look
        // them up.
        if (i % 50 == 0) {
          WQWEB_RemoveCredential(L"srv", user.c_str());
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  WQCRED_FreeSecret(blob);
  WQCRED_FreeSecret(plain);
}

}  // namespace

}  // namespace ntlm_test
