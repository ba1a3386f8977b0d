// Web-store locations: which texts are web stores, how a location splits
// into tenant, site, library and folder, the site and drive replies of the
// discovery, the stored settings of each store and the tenant's sign-in
// back-off on the fake clock.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "auth/text_util.h"
#include "support/recording_request.h"
#include "support/scripted_request.h"
#include "support/web_env.h"
#include "support/web_helpers.h"
#include "foundation/wqreg.h"
#include "foundation/wqresult.h"
#include "web/wqcloudconn.h"
#include "web/wqwebstore.h"

namespace web_store_locations_test {

namespace {

using webtest::Take;

// Writes one string value under the machine-wide web-store settings, creating the key when it is
// missing. The ASSERTs in here leave only this helper, so a test that calls it goes on with the
// failure recorded.
void SetSetting(const wchar_t* name, const wchar_t* value) {
  WQRegKey key;
  WQREG_KeyInit(&key);
  ASSERT_EQ(WQREG_CreateKey(&key, WQREG_HKEY_MACHINE_PRODUCT, WQWEB_WEBSTORE_SETTINGS_KEY, KEY_ALL_ACCESS), S_OK);
  ASSERT_EQ(WQREG_SetString(&key, name, value), S_OK);
  WQREG_KeyRelease(&key);
}

// GoogleTest builds a new fixture for each test, and env_ is constructed before SetUp runs, so the
// host suffix is written into an environment that already exists. Tests that need other settings
// add them on top of this one.
class WebStoreLocations : public ::testing::Test {
 protected:
  void SetUp() override { SetSetting(L"HostSuffix", L".store.test"); }
  webtest::WebEnv env_;
};

TEST_F(WebStoreLocations, WhichTextsAreWebStores) {
  struct Case {
    const wchar_t* text;
    int32_t store;
  };
  // The scheme must be https and both scheme and host compare without case. A host made of the
  // bare suffix has no tenant and does not count, nor does a local path that merely contains such
  // a URL.
  for (const Case& c : {Case{L"https://team.store.test/sites/a/b", 1}, Case{L"HTTPS://TEAM.STORE.TEST/sites/a/b", 1},
                        Case{L"http://team.store.test/sites/a/b", 0}, Case{L"https://team.other.test/a", 0},
                        Case{L".store.test/sites/a/b", 0}, Case{L"/srv/af/https://x.store.test", 0},
                        Case{L"https://", 0}, Case{L"", 0}}) {
    EXPECT_EQ(WQWEB_IsWebStoreLocation(c.text), c.store) << webtest::Utf8(c.text);
  }
  // A null text is a plain no, so callers may ask before they have checked the pointer.
  EXPECT_EQ(WQWEB_IsWebStoreLocation(nullptr), 0);
  // Without the service's suffix nothing is a web store.
  SetSetting(L"HostSuffix", L"");
  EXPECT_EQ(WQWEB_IsWebStoreLocation(L"https://team.store.test/sites/a/b"), 0);
  iWQWebMetadataStorageBase* store = nullptr;
  // S_FALSE passes SUCCEEDED, so a caller has to look at the pointer or at the exact code to learn
  // that it got no store.
  EXPECT_EQ(WQWEB_GetWebStorage(L"https://team.store.test/sites/a/b", &store), S_FALSE);
  EXPECT_EQ(store, nullptr);
  iWQWebMetadataStorageAccessFiles* files = nullptr;
  EXPECT_EQ(WQWEB_GetWebAccessFiles(L"https://team.store.test/sites/a/b", &files), S_FALSE);
  // Starts as a failure code so that the S_FALSE checked below must have been written by the call.
  HRESULT code = E_FAIL;
  EXPECT_EQ(WQWEB_ConnectWebStorage(L"https://team.store.test/sites/a/b", 0, &code, &files, nullptr), 0);
  EXPECT_EQ(code, S_FALSE);
  // The function returns 0 in both cases and only the code tells them apart: S_FALSE for a
  // location that is no web store, E_BAD_PATHNAME for none at all.
  EXPECT_EQ(WQWEB_ConnectWebStorage(nullptr, 0, &code, nullptr, nullptr), 0);
  EXPECT_EQ(code, E_BAD_PATHNAME);
}

TEST_F(WebStoreLocations, ParsedLocations) {
  // The five strings are read only when the result is S_OK, which is why the refused rows can
  // leave them null.
  struct Case {
    const wchar_t* location;
    HRESULT result;
    const char* tenant;
    const char* site;
    const char* root;
    const char* library;
    const char* rest;
  };
  // In the first row the segment after "sites" is the site, the next one ends the library URL, and
  // what is left, "/af/2024", keeps its leading slash. The second row shows that segments before
  // "Sites" are dropped and the word is rebuilt in lower case. Escapes are decoded, so "My%20Site"
  // becomes "My Site", a trailing slash survives as the rest "/", and a port stays in both the
  // root and the library URL.
  const Case cases[] = {
      {L"https://team.store.test/sites/Docs/Shared/af/2024", S_OK, "team", "Docs", "https://team.store.test/",
       "https://team.store.test/sites/Docs/Shared", "/af/2024"},
      {L"https://team.store.test/x/Sites/Docs/Shared", S_OK, "team", "Docs", "https://team.store.test/",
       "https://team.store.test/sites/Docs/Shared", ""},
      {L"https://team.store.test/sites/My%20Site/Lib/", S_OK, "team", "My Site", "https://team.store.test/",
       "https://team.store.test/sites/My Site/Lib", "/"},
      {L"https://team.store.test:8443/sites/a/b", S_OK, "team", "a", "https://team.store.test:8443/",
       "https://team.store.test:8443/sites/a/b", ""},
      {L"https://team.store.test/sites/a", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr, nullptr},
      {L"https://team.store.test/a/b/sites", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr, nullptr},
      {L"https://team.store.test/sites//b", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr, nullptr},
      {L"http://team.store.test/sites/a/b", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr, nullptr},
      {L"https://.store.test/sites/a/b", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr, nullptr},
      {L"https://team.other.test/sites/a/b", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr, nullptr},
      {L"https://team.store.test", E_BAD_PATHNAME, nullptr, nullptr, nullptr, nullptr, nullptr},
      // Host names compare without case, as WQWEB_IsWebStoreLocation reads
      // them; the site root keeps the configured suffix.
      {L"HTTPS://TEAM.STORE.TEST/sites/a/b", S_OK, "TEAM", "a", "https://TEAM.store.test/",
       "https://TEAM.store.test/sites/a/b", ""},
      {L"https://team.Store.Test/sites/a/b", S_OK, "team", "a", "https://team.store.test/",
       "https://team.store.test/sites/a/b", ""},
      // Labels of DNS names only: letters, digits and inner hyphens.
      {L"https://x-1.team.store.test/sites/a/b", S_OK, "x-1.team", "a", "https://x-1.team.store.test/",
       "https://x-1.team.store.test/sites/a/b", ""},
      {L"https://-.store.test/sites/a/b", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr, nullptr},
      {L"https://-team.store.test/sites/a/b", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr, nullptr},
      {L"https://team-.store.test/sites/a/b", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr, nullptr},
      {L"https://a.-b.store.test/sites/a/b", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr, nullptr},
      // The decoded location is well-formed UTF-8 or refused: an overlong
      // '.' or '/', a surrogate, a code point above U+10FFFF, a cut or a
      // stray byte would read as another host or path.
      {L"https://team%C0%AEstore.test/sites/a/b", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr, nullptr},
      {L"https://team.store.test/sites%C0%AFa/b", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr, nullptr},
      {L"https://team.store.test/sites%E0%80%AFa/b", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr, nullptr},
      {L"https://team.store.test/sites/%ED%A0%80/b", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr, nullptr},
      {L"https://team.store.test/sites/%F4%90%80%80/b", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr, nullptr},
      {L"https://team.store.test/sites/a%C3/b", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr, nullptr},
      {L"https://team.store.test/sites/a%80/b", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr, nullptr},
      {L"https://team.store.test/sites/a%FE/b", E_INVALID_DATA, nullptr, nullptr, nullptr, nullptr, nullptr},
      {L"https://team.store.test/sites/%C3%A9t%C3%A9/%F0%9F%93%81", S_OK, "team", "\u00e9t\u00e9",
       "https://team.store.test/", "https://team.store.test/sites/\u00e9t\u00e9/\U0001F4C1", ""},
  };
  for (const Case& c : cases) {
    WQWebStoreLocation where;
    // An ASSERT rather than an EXPECT, because with an unexpected result the strings of the
    // location must not be read below.
    ASSERT_EQ(WQWEB_ParseWebStoreLocation(c.location, &where), c.result) << webtest::Utf8(c.location);
    if (c.result == S_OK) {
      EXPECT_EQ(webtest::Utf8(where.tenant), c.tenant);
      EXPECT_EQ(webtest::Utf8(where.site), c.site);
      EXPECT_EQ(webtest::Utf8(where.siteRoot), c.root);
      EXPECT_EQ(webtest::Utf8(where.libraryUrl), c.library);
      EXPECT_EQ(webtest::Utf8(where.rest), c.rest);
      // The strings of a parsed location belong to the caller and are released together, and only
      // after a parse that succeeded.
      WQWEB_FreeWebStoreLocation(&where);
    }
  }
  // A label holds 1 to 63 characters.
  for (const size_t n : {size_t{1}, size_t{63}, size_t{64}, size_t{300}}) {
    // The long label stands in front of a second one, so the tenant has two labels. For n = 63 it
    // is 63 letters followed by ".b", and the limit applies to each label rather than to the
    // tenant as a whole.
    const std::wstring location = L"https://" + std::wstring(n, L'a') + L".b.store.test/sites/a/b";
    WQWebStoreLocation where;
    const HRESULT hr = WQWEB_ParseWebStoreLocation(location.c_str(), &where);
    // 1 and 63 are the two ends of the permitted range, 64 is the first length beyond it, and 300
    // shows that a much longer label is refused in the same way.
    EXPECT_EQ(hr, n <= 63 ? S_OK : E_INVALID_DATA) << n;
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(webtest::Utf8(where.tenant), std::string(n, 'a') + ".b");
      WQWEB_FreeWebStoreLocation(&where);
    }
  }
}

// The host libcurl, the transport of the tests, connects to for a URL, with
// its port; false when it refuses the URL.
bool CurlHost(const std::string& url, std::string* host, std::string* port) {
  // The URL is split by libcurl's own parser, so the answer does not depend on the parser under
  // test.
  CURLU* parsed = curl_url();
  char* h = nullptr;
  char* p = nullptr;
  // The chain stops at the first step that fails, leaving the later pointers null.
  // CURLU_DEFAULT_PORT makes an https URL without a port yield 443, where the query would
  // otherwise fail for want of one.
  const bool ok = parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK;
  // The results are copied into the strings before the buffers are freed, and the outputs stay
  // untouched when libcurl refuses the URL.
  if (ok) {
    *host = h;
    *port = p;
  }
  // Cleanup runs on both outcomes; the libcurl functions used here accept null, so a handle or
  // string that was never made needs no test.
  curl_free(h);
  curl_free(p);
  curl_url_cleanup(parsed);
  return ok;
}

// Compares the tail without case and asks for at least one character before it: "a.store.test"
// ends with ".store.test", while ".store.test" alone does not, as a host without a tenant is no
// match.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() > tail.size() && strcasecmp(text.c_str() + text.size() - tail.size(), tail.c_str()) == 0;
}

TEST_F(WebStoreLocations, HostileLocationsNeverLeadOffTheService) {
  // Each location is either refused or gives a site root and library on
  // which libcurl connects to the tenant's host under the suffix.
  const wchar_t* refused[] = {
      L"https://evil.example?.store.test/sites/team/lib",
      L"https://evil.example#.store.test/sites/team/lib",
      L"https://evil.example%3F.store.test/sites/team/lib",
      L"https://evil.example%23.store.test/sites/team/lib",
      L"https://evil.example%3f.store.test/sites/team/lib",
      L"https://evil.example?x=.store.test/sites/team/lib",
      L"https://evil.example/.store.test/sites/team/lib",
      L"https://evil.example%2F.store.test/sites/team/lib",
      L"https://evil.example\\.store.test/sites/team/lib",
      L"https://evil.example%5C.store.test/sites/team/lib",
      L"https://evil.example@team.store.test/sites/team/lib",
      L"https://team.store.test@evil.example/sites/team/lib",
      L"https://team.store.test%40evil.example/sites/team/lib",
      L"https://evil.example:1.store.test/sites/team/lib",
      L"https://evil.example%20.store.test/sites/team/lib",
      L"https://evil.example%09.store.test/sites/team/lib",
      L"https://evil.example%00.store.test/sites/team/lib",
      L"https://evil.example;.store.test/sites/team/lib",
      L"https://evil.example%2C.store.test/sites/team/lib",
      L"https://[::1].store.test/sites/team/lib",
      L"https://team.store.test.evil.example/sites/team/lib",
      L"https://team..store.test/sites/team/lib",
      L"https://.team.store.test/sites/team/lib",
      L"https://te%C4%B1m.store.test/sites/team/lib",
      L"https://te\u0131m.store.test/sites/team/lib",
      L"https://team.store.test:84443est:8443/sites/team/lib",
      L"https://team.store.test:84443/sites/team/lib",
      L"https://team.store.test:8443x/sites/team/lib",
      L"https://team.store.test:0/sites/team/lib",
      L"https://team.store.test:/sites/team/lib",
  };
  // EXPECT keeps the loop going, so one run names every location that was wrongly accepted.
  for (const wchar_t* location : refused) {
    WQWebStoreLocation where;
    EXPECT_TRUE(FAILED(WQWEB_ParseWebStoreLocation(location, &where))) << webtest::Utf8(location);
  }
  // Many more built from hostile pieces, held against libcurl whatever the
  // parser decides.
  const char* const breaks[] = {"?", "#", "%3F", "%23", "/", "%2F", "\\", "@", "%40", ":", ":8443", "%3A",
                                " ", "%20", "%00", ";", ",", "[", "]", "%5B", "", ".", "..", "-", "_", "%2E"};
  // Each head is joined to a break, a tail and a path. Some heads could be a tenant and others are
  // foreign names or addresses, so the same break is tried on both sides of what the parser may
  // accept.
  const char* const heads[] = {"evil.example", "team", "127.0.0.1", "[::1]", "a.b-c"};
  // One tail continues past the suffix into a foreign name, so a search for the suffix somewhere
  // in the host would not be enough; the upper-case tail covers the comparison without case.
  const char* const tails[] = {".store.test", ".store.test:8443", ".store.test.evil.example", ".STORE.TEST"};
  // The loops build 5 heads x 26 breaks x 4 tails x 3 paths = 1560 locations, and total counts
  // them as they are made.
  size_t accepted = 0, total = 0;
  for (const char* head : heads) {
    for (const char* cut : breaks) {
      for (const char* tail : tails) {
        for (const char* path : {"/sites/team/lib", "?/sites/team/lib", "#/sites/a/b"}) {
          const std::string location = std::string("https://") + head + cut + tail + path;
          ++total;
          WQWebStoreLocation where;
          // A refusal is a fine answer here and needs no check; only accepted locations have to
          // prove where they lead.
          if (FAILED(WQWEB_ParseWebStoreLocation(webtest::Wide(location).c_str(), &where))) {
            continue;
          }
          ++accepted;
          const std::string root = webtest::Utf8(where.siteRoot);
          // The parser rebuilds the host as tenant plus configured suffix. "team" with an empty
          // break and ".STORE.TEST" must therefore lead to "team.store.test", whatever the case of
          // the input.
          const std::string want = webtest::Utf8(where.tenant) + ".store.test";
          // Besides the two URLs the parser returns, this tries one composed the way the discovery
          // does it. The root ends in a slash, so the path is appended without one.
          for (const std::string& url : {root, webtest::Utf8(where.libraryUrl), root + "_api/v2.0/sites/x"}) {
            std::string host, port;
            // Ends the test at once when libcurl refuses the URL, since host would then be empty
            // and the two checks below would say nothing useful.
            ASSERT_TRUE(CurlHost(url, &host, &port)) << location << " -> " << url;
            EXPECT_TRUE(EndsWith(host, ".store.test")) << location << " -> " << url << " reaches " << host;
            // Stricter than the suffix check above: the whole host must be the tenant the parser
            // reported, so one tenant's location cannot lead to another tenant's host.
            EXPECT_EQ(strcasecmp(host.c_str(), want.c_str()), 0) << location << " -> " << host;
          }
          WQWEB_FreeWebStoreLocation(&where);
        }
      }
    }
  }
  // Guards the loop against proving nothing. A parser that refused everything would pass it
  // without one comparison, and one that accepted everything would make the refusals above
  // meaningless.
  EXPECT_GT(accepted, 0u);
  EXPECT_LT(accepted, total);
}

TEST_F(WebStoreLocations, SiteAndDriveReplies) {
  struct Site {
    const char* reply;
    HRESULT result;
    const char* id;
  };
  // The id is a list in which the host comes first and the web id last; the site id is all that
  // lies between the first and the last comma. "h,a,b,c" therefore gives "a,b", while "h,a" has no
  // middle part and is refused. A missing id, a number in its place and a reply that is not JSON
  // end in the same error.
  for (const Site& c : {Site{R"({"id":"team.store.test,s-1,w-2"})", S_OK, "s-1"},
                        Site{R"({"id":"h,a,b,c"})", S_OK, "a,b"}, Site{R"({"id":"h,a"})", E_INVALID_DATA, ""},
                        Site{R"({"name":"x"})", E_INVALID_DATA, ""}, Site{R"({"id":7})", E_INVALID_DATA, ""},
                        Site{"<html>", E_INVALID_DATA, ""}}) {
    // Null at the start, and the refused rows expect it to read as empty afterwards, so a failed
    // parse may not leave a partial id behind.
    wchar_t* id = nullptr;
    EXPECT_EQ(WQWEB_ParseSiteId(c.reply, static_cast<uint32_t>(strlen(c.reply)), &id), c.result) << c.reply;
    EXPECT_EQ(webtest::Utf8(Take(id)), c.id);
  }
  // Holds a plain space, as the parser returns library URLs decoded, while the replies below may
  // write the same address with %20.
  const wchar_t* library = L"https://team.store.test/sites/My Site/Lib";
  struct Drive {
    const char* reply;
    HRESULT result;
    const char* id;
  };
  // In the first row d1 is another library and d2 matches although its host, its path case and its
  // %20 differ from the wanted URL. A list without a match is E_NOTFOUND; a reply without "value",
  // or whose entry lacks its id or webUrl, is E_INVALID_DATA, so callers can tell an absent
  // library from a malformed answer.
  for (const Drive& c :
       {Drive{R"({"value":[{"id":"d1","webUrl":"https://team.store.test/sites/My%20Site/Other"},)"
              R"({"id":"d2","webUrl":"https://TEAM.store.test/sites/my%20site/lib"},{"id":"d3","webUrl":"x"}]})",
              S_OK, "d2"},
        Drive{R"({"value":[{"id":"d1","webUrl":"https://team.store.test/sites/a/b"}]})", E_NOTFOUND, ""},
        Drive{R"({"value":[{"id":"d1"}]})", E_INVALID_DATA, ""}, Drive{R"({"drives":[]})", E_INVALID_DATA, ""},
        Drive{R"({"value":[{"webUrl":"https://team.store.test/sites/My Site/Lib"}]})", E_INVALID_DATA, ""}}) {
    wchar_t* id = nullptr;
    EXPECT_EQ(WQWEB_FindDriveIdByUrl(c.reply, static_cast<uint32_t>(strlen(c.reply)), library, &id), c.result)
        << c.reply;
    EXPECT_EQ(webtest::Utf8(Take(id)), c.id);
  }
}

TEST_F(WebStoreLocations, StoredSettingsByLocationFolderAndTenant) {
  const wchar_t* location = L"https://team.store.test/sites/a/Lib/af";
  const wchar_t* folder = L"https://team.store.test/_api/v2.0/drives/d1/items/F1";
  GUID id = webtest::Guid(5);
  // Before anything is saved the lookup reports E_NOTFOUND, and it takes null for outputs the
  // caller does not want.
  EXPECT_EQ(WQWEB_FindWebStoreConfig(location, nullptr, &id, nullptr, nullptr), E_NOTFOUND);
  WQComPtr<iWQWebAuth> auth;
  ASSERT_EQ(WQWEB_CreateOAuth2WebAuth(auth.Put()), S_OK);
  // The tenant is required, because lookups without a location go by it.
  EXPECT_EQ(WQWEB_SaveWebStoreConfig(location, auth.Get(), nullptr, folder), E_INVALIDARG);
  ASSERT_EQ(WQWEB_SaveWebStoreConfig(location, auth.Get(), L"team", folder), S_OK);
  ASSERT_EQ(WQWEB_BeginTenantSignIn(L"team"), S_OK);  // a timer beside the stores
  ASSERT_EQ(WQWEB_SaveWebStoreConfig(location, auth.Get(), L"team", folder), S_OK);  // the same sub-key again
  env_.ReloadRegistry();

  struct Case {
    const wchar_t* location;
    const wchar_t* tenant;
    HRESULT result;
  };
  // A request URL beneath the stored folder must find the same settings as the folder itself.
  const std::wstring below = std::wstring(folder) + L"/children";
  // A lookup by location matches the saved location or anything below the stored folder, without
  // case. The library above the saved location is not enough. With a null location the tenant
  // decides, also without case.
  for (const Case& c : {Case{location, nullptr, S_OK}, Case{L"HTTPS://TEAM.store.test/sites/a/Lib/af", nullptr, S_OK},
                        Case{below.c_str(), nullptr, S_OK}, Case{L"https://team.store.test/sites/a/Lib", nullptr,
                                                                 E_NOTFOUND},
                        Case{nullptr, L"TEAM", S_OK}, Case{nullptr, L"other", E_NOTFOUND}}) {
    wchar_t* stored = nullptr;
    wchar_t* tenant = nullptr;
    // Preset so that the null check below can pass only if the call wrote to it.
    GUID found = webtest::Guid(9);
    EXPECT_EQ(WQWEB_FindWebStoreConfig(c.location, c.tenant, &found, &stored, &tenant), c.result)
        << webtest::Utf8(c.location != nullptr ? c.location : c.tenant);
    if (c.result == S_OK) {
      EXPECT_EQ(Take(stored), folder);
      EXPECT_EQ(Take(tenant), L"team");
      EXPECT_TRUE(WQIID_IsNull(found));  // the object was never saved
    }
  }
  WQRegKey stores;
  WQREG_KeyInit(&stores);
  ASSERT_EQ(WQREG_OpenKey(&stores, WQREG_HKEY_USER_PRODUCT, WQWEB_WEBSTORE_KEY, KEY_READ), S_OK);
  wchar_t* name = nullptr;
  uint32_t count = 0;
  // The registry has no count to ask for, so the sub-keys are enumerated from index 0 until a call
  // fails; count is then the number found. Each name is allocated for the caller and freed at
  // once.
  for (; SUCCEEDED(WQREG_EnumSubKey(&stores, count, &name)); ++count) {
    free(name);
  }
  WQREG_KeyRelease(&stores);
  // Saving the same location twice must reuse its sub-key, and the sign-in stamps live in one
  // sub-key of their own; a second store entry would make this 3.
  EXPECT_EQ(count, 2u) << "one store and the timers";
}

TEST_F(WebStoreLocations, SignInBackOffOnTheFakeClock) {
  struct Step {
    int64_t advance;  // seconds before the attempt
    HRESULT result;
  };
  ASSERT_EQ(WQWEB_BeginTenantSignIn(L"team"), S_OK);
  // The first attempt stamps the tenant at second 0. Attempts at 0 and 299 are held back, the one
  // at 300 goes through and stamps again, so 10 seconds later the next is refused. That 300
  // succeeds also shows that a refused attempt does not renew the stamp; otherwise the one at 299
  // would have pushed the wait on.
  for (const Step& s : {Step{0, E_CANCEL}, Step{299, E_CANCEL}, Step{1, S_OK}, Step{10, E_CANCEL}}) {
    webtest::Advance(static_cast<uint64_t>(s.advance));
    EXPECT_EQ(WQWEB_BeginTenantSignIn(L"team"), s.result) << s.advance;
  }
  EXPECT_EQ(WQWEB_BeginTenantSignIn(L"other"), S_OK) << "each tenant has its own stamp";
  // After a sign-in that went through there is no wait.
  WQWEB_EndTenantSignIn(L"team");
  // This attempt stamps the tenant once more, which is the stamp that the clock change below puts
  // 3600 seconds into the future.
  EXPECT_EQ(WQWEB_BeginTenantSignIn(L"team"), S_OK);
  // A stamp in the future (the clock was set back) holds nothing up.
  webtest::SetNow(webtest::NowSeconds() - 3600);
  // Without this rule a clock set back by an hour would keep the tenant out for that hour plus the
  // normal wait.
  EXPECT_EQ(WQWEB_BeginTenantSignIn(L"team"), S_OK);
}

TEST_F(WebStoreLocations, WithoutARequestObjectTheSignInBacksOff) {
  // As in vyrcmd: nothing installs a request object.
  const wchar_t* location = L"https://team.store.test/sites/a/b";
  iWQWebMetadataStorageBase* store = nullptr;
  // The first call gets as far as needing a request object and fails for want of one, but it
  // leaves its stamp. The second is stopped by that stamp, so a program that keeps asking does not
  // repeat the attempt.
  EXPECT_EQ(WQWEB_GetWebStorage(location, &store), E_NOTIMPL);
  EXPECT_EQ(WQWEB_GetWebStorage(location, &store), E_CANCEL);
  // One second past the 300 of the back-off, so the next call reaches the missing request object
  // again instead of being held back.
  webtest::Advance(301);
  HRESULT code = S_OK;
  // The same failure seen through the connecting call, which returns 0 and passes the reason on in
  // code.
  EXPECT_EQ(WQWEB_ConnectWebStorage(location, 0, &code, nullptr, nullptr), 0);
  EXPECT_EQ(code, E_NOTIMPL);
  EXPECT_EQ(store, nullptr);
}

// Keeps the requests alive after the code under test has let go of them, so that their recorded
// time-outs can still be read.
std::vector<WQComPtr<webtest::RecordingRequest>> g_requests;

// The factory the sign-in uses for its requests. It notes each request in the list in order of
// creation, so the front element is the first one made after the list was cleared.
HRESULT NewRecordingRequest(iWQHttpRequest** out) {
  WQComPtr<iWQHttpRequest> request;
  HRESULT hr = webtest::RecordingRequest::CreateInstance(iWQHttpRequest::kIid, request.PutVoid());
  if (SUCCEEDED(hr)) {
    // The list takes its share before Detach hands the other reference to the caller. The cast is
    // needed because creation yields only the interface, which does not show the recorded
    // time-outs.
    g_requests.push_back(WQComPtr<webtest::RecordingRequest>::Share(
        dynamic_cast<webtest::RecordingRequest*>(request.Get())));
    *out = request.Detach();
  }
  return hr;
}

TEST_F(WebStoreLocations, TheSignInIsHeldToTheConnectionsTimeOut) {
  SetSetting(L"AuthorityTemplate", L"https://login.store.test/%ls/oauth2");
  SetSetting(L"ClientId", L"client");
  WQWEB_SetHttpRequestFactory(&NewRecordingRequest);
  WQWEB_SetSignInCallbacks(&webtest::ScriptedSignIn, nullptr, nullptr, nullptr, nullptr);
  struct Case {
    const wchar_t* location;
    uint32_t timeoutMs;
    uint32_t expected;  // 0: none set
  };
  // A time-out of 5000 is raised to 12000, 20000 is above that floor and passes unchanged, and 0
  // sets none at all. Every row has its own tenant, as the back-off would hold up a second attempt
  // for the same one.
  for (const Case& c : {Case{L"https://a.store.test/sites/s/l", 5000, 12000},
                        Case{L"https://b.store.test/sites/s/l", 20000, 20000},
                        Case{L"https://c.store.test/sites/s/l", 0, 0}}) {
    g_requests.clear();
    // The sign-in is made to end as cancelled, so the connection stops early and only the request
    // made for it has to be looked at.
    webtest::QueueSignIn({E_CANCEL, L""});
    HRESULT code = S_OK;
    EXPECT_EQ(WQWEB_ConnectWebStorage(c.location, c.timeoutMs, &code, nullptr, nullptr), 0);
    EXPECT_EQ(code, E_CANCEL);
    ASSERT_FALSE(g_requests.empty());
    // Compares the whole list, so a time-out set twice, or set at all in the row with 0, fails the
    // test.
    const std::vector<uint32_t> expected = c.expected != 0 ? std::vector<uint32_t>{c.expected} : std::vector<uint32_t>{};
    EXPECT_EQ(g_requests.front()->timeouts, expected) << c.timeoutMs;
  }
  // E_CANCEL is also what the back-off returns, so the results above could come from an attempt
  // that never started. Three recorded sign-ins show that each row really got there.
  ASSERT_EQ(webtest::SignInCalls().size(), 3u);
  EXPECT_NE(webtest::SignInCalls()[0].url.find(L"https://login.store.test/a/oauth2/authorize"), std::wstring::npos)
      << webtest::Utf8(webtest::SignInCalls()[0].url);
  // The list is global and would otherwise hold the last request beyond the end of the test.
  g_requests.clear();
}

TEST_F(WebStoreLocations, ServerIdsStayOnePathSegmentOfTheDiscovery) {
  // Ids the server names in the site, drive and item replies go into the
  // next URLs as one path segment each, whatever they hold.
  SetSetting(L"AuthorityTemplate", L"https://login.store.test/%ls/oauth2");
  SetSetting(L"ClientId", L"client");
  WQWEB_SetSignInCallbacks(&webtest::ScriptedSignIn, nullptr, nullptr, nullptr, nullptr);
  // Each id is paired with the form it must take in a URL. The rows cover separators, query and
  // fragment marks, blanks, ids that already look escaped, and the dot names.
  struct Case {
    const char* tenant;
    const char* siteId;  // what the site reply holds between host and web id
    const char* siteSegment;
    const char* driveId;
    const char* driveSegment;
    const char* itemId;
    const char* itemSegment;
  };
  const Case cases[] = {
      {"a", "s/1", "s%2f1", "d/../x", "d%2f..%2fx", "i/root:", "i%2froot%3a"},
      {"b", "s?q=1", "s%3fq=1", "d#f", "d%23f", "i?x#y", "i%3fx%23y"},
      {"c", "s%2F", "s%252F", "d 1", "d%201", "i%20", "i%2520"},
      {"d", "..", "%2e%2e", "..", "%2e%2e", ".", "%2e"},
  };
  // Row a follows the site id "s/1" into ".../sites/s%2f1/drives", where the slash no longer
  // splits the path. In row c the percent sign itself is escaped, "s%2F" to "s%252F", so decoding
  // once gives the server's id back rather than a slash.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tenant);
    const std::wstring tenant = webtest::Wide(c.tenant);
    const std::wstring host = L"https://" + tenant + L".store.test";
    const std::wstring api = host + L"/_api/v2.0/";
    webtest::Script script;
    script.ExpectPost(L"https://login.store.test/" + tenant + L"/oauth2/token",
                      R"({"token_type":"Bearer","access_token":"AT","refresh_token":"RT","expires_in":3600})");
    webtest::Exchange site;
    site.method = "GET";
    site.url = api + L"sites/root:/sites/Docs";
    // For row a the id reads "a.store.test,s/1,w-1", from which the discovery has to take "s/1".
    site.body = std::string(R"({"id":")") + c.tenant + ".store.test," + c.siteId + R"(,w-1"})";
    // Copies the method from the site exchange; only the URL and the reply differ.
    webtest::Exchange drives = site;
    drives.url = api + L"sites/" + webtest::Wide(c.siteSegment) + L"/drives";
    drives.body = std::string(R"({"value":[{"id":")") + c.driveId + R"(","webUrl":"https://)" + c.tenant +
                  R"(.store.test/sites/Docs/Shared"}]})";
    webtest::Exchange item = site;
    // The part of the location after the library, "/af", is addressed by path from the drive's
    // root, with the drive id of the previous reply in front.
    item.url = api + L"drives/" + webtest::Wide(c.driveSegment) + L"/root:/af";
    item.body = std::string(R"({"id":")") + c.itemId + R"(","name":"af","folder":{"childCount":0},)"
                R"("parentReference":{"driveId":"D","id":"P","path":"/drive/root:"}})";
    // Queued in the order of the discovery: site, its drives, then the folder item, each URL built
    // from an id in the reply before it.
    script.Expect(site).Expect(drives).Expect(item);
    webtest::QueueSignIn({S_OK, L"code"});
    WQComPtr<iWQCloudFile> file;
    WQComPtr<iWQHttpRequest> request;
    WQComPtr<iWQWebAuth> auth;
    wchar_t* folder = nullptr;
    ASSERT_EQ(WQWEB_OpenWebStoreSession((host + L"/sites/Docs/Shared/af").c_str(), file.Put(), request.Put(),
                                        auth.Put(), &folder),
              S_OK);
    // The folder URL is made of the drive id found in the drive list and the item's own id. The
    // item reply names another drive, "D", as its parent, which must not turn up here.
    EXPECT_EQ(Take(folder), api + L"drives/" + webtest::Wide(c.driveSegment) + L"/items/" +
                                webtest::Wide(c.itemSegment));
    EXPECT_EQ(script.Remaining(), 0u);
  }
}

// A new sign-in of the tenant (token tok) and the discovery of the library
// "Docs/Shared" at origin, every request after the token signed with it.
void ExpectSignInAndDiscovery(webtest::Script* script, const std::string& tenant, const std::wstring& origin,
                              const std::string& token, const std::string& siteReply = R"({"id":"h,S,W"})") {
  // The token request comes first because the discovery's own requests need the token it returns.
  script->ExpectPost(L"https://login.store.test/" + webtest::Wide(tenant) + L"/oauth2/token",
                     R"({"token_type":"Bearer","access_token":")" + token +
                         R"(","refresh_token":"RT","expires_in":3600})");
  const std::wstring api = origin + L"/_api/v2.0/";
  const std::wstring bearer = L"Bearer " + webtest::Wide(token);
  webtest::Exchange site;
  site.method = "GET";
  site.url = api + L"sites/root:/sites/Docs";
  site.body = siteReply;
  // Captures the expected header by value, since the check runs after this function has returned.
  // The two exchanges copied from this one inherit it.
  site.check = [bearer](const webtest::SentRequest& sent) { EXPECT_EQ(sent.Header(L"Authorization"), bearer); };
  webtest::Exchange drives = site;
  // The "S" comes from the default site reply "h,S,W"; a caller passing its own reply must keep
  // that site id or the request will not match.
  drives.url = api + L"sites/S/drives";
  drives.body = R"({"value":[{"id":"D","webUrl":")" + webtest::Utf8(origin) + R"(/sites/Docs/Shared"}]})";
  webtest::Exchange item = site;
  item.url = api + L"drives/D/root:/af";
  item.body = R"({"id":"I","name":"af","folder":{"childCount":0},)"
              R"("parentReference":{"driveId":"D","id":"P","path":"/drive/root:"}})";
  script->Expect(site).Expect(drives).Expect(item);
  // Queues exactly one interactive sign-in, so a test needs one call of this helper for each
  // sign-in it expects.
  webtest::QueueSignIn({S_OK, L"code"});
}

TEST_F(WebStoreLocations, AStoredSignInServesOnlyItsOwnOrigin) {
  SetSetting(L"AuthorityTemplate", L"https://login.store.test/%ls/oauth2");
  SetSetting(L"ClientId", L"client");
  WQWEB_SetSignInCallbacks(&webtest::ScriptedSignIn, nullptr, nullptr, nullptr, nullptr);
  webtest::Script script;
  ExpectSignInAndDiscovery(&script, "team", L"https://team.store.test", "AT1");
  // Another port of the tenant's host is another site: it signs in anew
  // rather than getting the first site's token.
  ExpectSignInAndDiscovery(&script, "team", L"https://team.store.test:8443", "AT2");
  for (const wchar_t* location :
       {L"https://team.store.test/sites/Docs/Shared/af", L"https://team.store.test:8443/sites/Docs/Shared/af"}) {
    WQComPtr<iWQWebAuth> auth;
    wchar_t* folder = nullptr;
    ASSERT_EQ(WQWEB_OpenWebStoreSession(location, nullptr, nullptr, auth.Put(), &folder), S_OK)
        << webtest::Utf8(location);
    // The folder URL is allocated for the caller.
    free(folder);
  }
  EXPECT_EQ(script.Remaining(), 0u);
  // One sign-in for each origin, although both share host name and tenant and differ only in the
  // port.
  EXPECT_EQ(webtest::SignInCalls().size(), 2u);
  // A third location on the first site takes its stored sign-in again.
  webtest::Exchange site;
  site.method = "GET";
  site.url = L"https://team.store.test/_api/v2.0/sites/root:/sites/Other";
  site.body = R"({"id":"h,S2,W"})";
  // The token of the first site must be used again, not the newer one that belongs to port 8443.
  site.check = [](const webtest::SentRequest& sent) { EXPECT_EQ(sent.Header(L"Authorization"), L"Bearer AT1"); };
  webtest::Exchange drives = site;
  drives.url = L"https://team.store.test/_api/v2.0/sites/S2/drives";
  // An empty list ends the discovery with E_NOTFOUND after two requests, which is enough to see
  // which token they carry.
  drives.body = R"({"value":[]})";
  script.Expect(site).Expect(drives);
  EXPECT_EQ(WQWEB_OpenWebStoreSession(L"https://team.store.test/sites/Other/Lib", nullptr, nullptr, nullptr, nullptr),
            E_NOTFOUND);
  // Still two, so the third location was served without another sign-in.
  EXPECT_EQ(webtest::SignInCalls().size(), 2u);
}

TEST_F(WebStoreLocations, AStoredFolderOffTheServiceIsRefused) {
  SetSetting(L"AuthorityTemplate", L"https://login.store.test/%ls/oauth2");
  SetSetting(L"ClientId", L"client");
  WQWEB_SetSignInCallbacks(&webtest::ScriptedSignIn, nullptr, nullptr, nullptr, nullptr);
  const wchar_t* location = L"https://team.store.test/sites/Docs/Shared/af";
  webtest::Script script;
  ExpectSignInAndDiscovery(&script, "team", L"https://team.store.test", "AT");
  WQComPtr<iWQWebAuth> auth;
  // A normal session first, which supplies the sign-in object that the saves below store with each
  // altered folder.
  ASSERT_EQ(WQWEB_OpenWebStoreSession(location, nullptr, nullptr, auth.Put(), nullptr), S_OK);
  // A registry edited to name a folder whose URL reads as another host: the
  // connector would sign its requests to that host.
  for (const wchar_t* folder : {L"https://evil.example?.store.test/_api/v2.0/drives/D/items/I",
                                L"https://evil.example#.store.test/_api/v2.0/drives/D/items/I",
                                L"https://evil.example/.store.test/_api/v2.0/drives/D/items/I",
                                L"https://evil.example/_api/v2.0/drives/D/items/I",
                                L"http://team.store.test/_api/v2.0/drives/D/items/I",
                                L"http://team.store.test:443/_api/v2.0/drives/D/items/I"}) {
    // Saving under the same location replaces the stored folder, so each pass opens the session
    // with just the folder of that pass. The last two differ from a good one in the scheme alone;
    // port 443 does not make up for http.
    ASSERT_EQ(WQWEB_SaveWebStoreConfig(location, auth.Get(), L"team", folder), S_OK);
    WQComPtr<iWQCloudFile> file;
    EXPECT_EQ(WQWEB_OpenWebStoreSession(location, file.Put(), nullptr, nullptr, nullptr), E_INVALID_DATA)
        << webtest::Utf8(folder);
  }
  // The four are the token, site, drives and item requests of the first session. None of the six
  // refused opens sent anything, so no token left with them.
  EXPECT_EQ(script.Sent().size(), 4u);
}

// The discovery's replies are held to the reply limit as the connector's
// are: a site reply above it ends the discovery unparsed, one at it is read.
TEST_F(WebStoreLocations, DiscoveryRepliesAboveTheLimitAreRefused) {
  SetSetting(L"AuthorityTemplate", L"https://login.store.test/%ls/oauth2");
  SetSetting(L"ClientId", L"client");
  WQWEB_SetSignInCallbacks(&webtest::ScriptedSignIn, nullptr, nullptr, nullptr, nullptr);
  std::string site = R"({"id":"h,S,W")";
  // Pads with blanks to one byte below the limit, and the closing brace then makes it exactly the
  // limit. JSON allows blanks there, so the reply stays valid.
  site.resize(wqweb::kMaxParsedReply - 1, ' ');
  site += "}";
  {
    // Lives in a block of its own so that this script is gone before the next one is set up.
    webtest::Script script;
    ExpectSignInAndDiscovery(&script, "team", L"https://team.store.test", "AT", site);
    EXPECT_EQ(WQWEB_OpenWebStoreSession(L"https://team.store.test/sites/Docs/Shared/af", nullptr, nullptr, nullptr,
                                        nullptr),
              S_OK);
    EXPECT_EQ(script.Remaining(), 0u);
  }
  // Another tenant, so that neither the stored sign-in nor the settings of the first half are used
  // and the discovery runs from its start.
  webtest::Script script;
  script.ExpectPost(L"https://login.store.test/crew/oauth2/token",
                    R"({"token_type":"Bearer","access_token":"AT","refresh_token":"RT","expires_in":3600})");
  webtest::Exchange large;
  large.method = "GET";
  large.url = L"https://crew.store.test/_api/v2.0/sites/root:/sites/Docs";
  // One blank more puts the reply a single byte over the limit. It is still valid JSON with the
  // same id, so its size is the only reason to refuse it.
  large.body = site + " ";
  script.Expect(large);
  webtest::QueueSignIn({S_OK, L"code"});
  EXPECT_EQ(
      WQWEB_OpenWebStoreSession(L"https://crew.store.test/sites/Docs/Shared/af", nullptr, nullptr, nullptr, nullptr),
      E_INVALID_DATA);
  // The token and the large reply were both fetched, and the script holds no drives request
  // because the discovery must end there.
  EXPECT_EQ(script.Remaining(), 0u);
}

}  // namespace

}  // namespace web_store_locations_test
