// The access-file layer reaching a web store over a real HTTP stack: an
// access file that vyrcmd cm wrote is uploaded into the local HTTPS store
// server, the resolver finds it by name through the web-store location in
// the access-file folder policy, copies it into the cache folder, and it
// opens with its password; when the test stops the server, the cached copy
// answers and the host hears once that the store cannot be reached. A
// server that names a file "../x.yaf" gets no file outside the cache.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "access/wqaccfile.h"
#include "access/wqaccfolders.h"
#include "access/wqaccresolve.h"
#include "access/wqaccsync.h"
#include "access/wqaccweb.h"
#include "access/wqafloader.h"
#include "access/wqenckey.h"
#include "access/wqunwrap.h"
#include "access/wqwrap.h"
#include "cryptoaccess/wqca.h"
#include "cryptocore/tlvcipher.h"
#include "foundation/wqreg.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"
#include "msgcatalog.h"
#include "policy/policies.h"
#include "policy/policyoverrides.h"
#include "support/curl_request.h"
#include "support/oauth_server.h"
#include "support/web_env.h"
#include "support/web_helpers.h"
#include "testenv.h"
#include "web/wqwebstore.h"

namespace web_store_resolve_test {

namespace {

using webtest::FormValue;
using webtest::Utf8;
using webtest::Wide;

constexpr const char* kPassword = "Str0ng-Pass#2026";

// Global because the callback that fills it is a lambda without captures, converted to a plain
// function pointer; SetUp empties it for each test.
std::vector<std::pair<std::wstring, HRESULT>> g_unreachable;

// Plays the user's browser in the sign-in: it requests the given URL and hands back the code and
// state that the server put into its redirect. Both are fresh wcsdup copies, which pass to the
// caller.
HRESULT Browser(const wchar_t* url, const wchar_t*, const wchar_t*, const wchar_t*, void*, uint32_t, uint32_t,
                wchar_t** code, wchar_t** returnedState, int32_t*) {
  WQComPtr<iWQHttpRequest> request;
  HRESULT hr = WQWEB_CreateHttpRequest(request.Put());
  if (FAILED(hr)) {
    return hr;
  }
  request->Get(url, nullptr, nullptr);
  const std::string location = webtest::ReplyLocation(request.Get());
  // Takes what follows the question mark. Without one, find returns npos and adding 1 wraps to 0,
  // so the whole text is searched.
  const std::string query = location.substr(location.find('?') + 1);
  *code = wcsdup(Wide(FormValue(query, "code")).c_str());
  *returnedState = wcsdup(Wide(FormValue(query, "state")).c_str());
  return S_OK;
}

void SetSetting(const wchar_t* name, const std::wstring& value) {
  WQRegKey key;
  WQREG_KeyInit(&key);
  ASSERT_EQ(WQREG_CreateKey(&key, WQREG_HKEY_MACHINE_PRODUCT, WQWEB_WEBSTORE_SETTINGS_KEY, KEY_ALL_ACCESS), S_OK);
  ASSERT_EQ(WQREG_SetString(&key, name, value.c_str()), S_OK);
  WQREG_KeyRelease(&key);
}

// Joins a local HTTPS store server, folder policies that point at it and a temporary directory, so
// that resolving a name runs through the real request, policy and cache code.
class WebStoreResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    // Everything below takes its addresses or its certificate from the server, so SetUp ends here
    // when it is not running.
    ASSERT_TRUE(server_.Running());
    webtest::InstallCurlRequests(server_.CaFile());
    WQWEB_SetSignInCallbacks(&Browser, nullptr, nullptr, nullptr, nullptr);
    SetSetting(L"HostSuffix", L".0.0.1");
    // Holds no %ls, so the tenant plays no part in the sign-in address.
    SetSetting(L"AuthorityTemplate", server_.WideBase() + L"/oauth2");
    SetSetting(L"RedirectUri", L"http://localhost:8400/cb");
    SetSetting(L"ClientId", L"store-client");
    location_ = server_.WideBase() + L"/sites/af/Shared%20Documents/store";

    // The folder policies, which the product fixes, are what this test sets.
    static std::vector<WQPolicyValueRow> rows = [] {
      // A static copy of the product's rows, built once per process, because the product's own
      // table must not change and the copy must outlive SetUp, whose policy set-up receives a
      // pointer to it.
      std::vector<WQPolicyValueRow> r(WQPOL_ProductValueRows(), WQPOL_ProductValueRows() + kWQPolicyRowCount);
      for (uint32_t index : {kWQPolicyPersonalAccessFileLocation, kWQPolicyAccessFilesLocation,
                             kWQPolicyAccessFilesCacheLocation, kWQPolicySynchronizePersonalAccessFile}) {
        // Clears the two flags on just these four rows so that the overrides set below can take
        // effect.
        r[index].flags &= ~(kWQPolicyFixed | kWQPolicyTechnical);
      }
      return r;
    }();
    ASSERT_EQ(WQPOL_Init(Wide(dir_ / "machine-policies.xml").c_str(), Wide(dir_ / "user-policies.xml").c_str(),
                         L"vyr_pro", WQPOL_ProductDefinitions(), rows.data(), kWQPolicyRowCount,
                         WQPOL_ProductTechnicalNames()),
              S_OK);
    // Has to come before the overrides are set; TearDown ends them again.
    ASSERT_EQ(WQPOL_BeginOverrides(), S_OK);
    ASSERT_EQ(mkdir((dir_ / "personal").c_str(), 0700), 0);
    ASSERT_EQ(WQPOL_SetOverrideString(kWQPolicyPersonalAccessFileLocation, Wide(dir_ / "personal").c_str()), S_OK);
    ASSERT_EQ(WQPOL_SetOverrideString(kWQPolicyAccessFilesLocation, location_.c_str()), S_OK);
    // The cache folder is only named and not created here, unlike the personal one, so it is up to
    // the resolver to make it.
    ASSERT_EQ(WQPOL_SetOverrideString(kWQPolicyAccessFilesCacheLocation, Wide(dir_ / "cache").c_str()), S_OK);
    ASSERT_EQ(WQPOL_SetOverrideBool(kWQPolicySynchronizePersonalAccessFile, 0), S_OK);
    ASSERT_EQ(WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher()), S_OK);
    g_unreachable.clear();
    WQWEB_RegisterWebStoreServices([](const wchar_t* location, HRESULT result) {
      g_unreachable.emplace_back(location, result);
    });
  }
  void TearDown() override {
    // Stops the background loader first, before the services, storage map and policies that its
    // work may use are taken away.
    EXPECT_EQ(CAFDelayedLoader::Instance()->Stop(10000, 0), S_OK);
    WQACC_SetWebStoreServices(nullptr);
    WQWEB_ClearStorageMap();
    WQPOL_EndOverrides();
    WQPOL_Term();
    webtest::InstallCurlRequests("");
  }

  // vyrcmd cm in a sandbox of its own with this installation's
  // record-protection key; the file it wrote.
  std::string CreateWithCm(const std::string& name) {
    // The directory names are fixed and mkdir fails on one that exists, so this can be called once
    // per test.
    const std::string etc = dir_ / "cm-etc", share = dir_ / "cm-share", home = dir_ / "cm-home";
    for (const std::string& d : {etc, share, share + "/vyr_pro", home}) {
      EXPECT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    }
    // The sandboxed vyrcmd has to work with the same record-protection key as this process, or the
    // file it writes could not be read here.
    vyrtest::WriteFile(etc + "/record-protection.key", vyrtest::ReadFile("/etc/korvo/record-protection.key"), 0600);
    vyrtest::WriteFile(share + "/vyr_pro/wqml0409.mdb", vyrtest::ReadFile(vyrtest::BuiltEnglishCatalogue()));
    const std::string out = dir_ / name;
    // The last argument carries the label "Helpdesk" and the password; Open below uses the same
    // label to find the password's wrapping.
    const vyrtest::ProcessResult r = vyrtest::RunSandboxed(
        etc, share, home,
        {vyrtest::VyrcmdPath(), "cm", "-q", "-f", out, "-l", "Team", "-p", std::string("Helpdesk;a;") + kPassword + ";N"},
        "", {"LANG=C.UTF-8"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return out;
  }

  // What one resolve gave; path, origin and file mean something only when result is a success.
  struct Resolved {
    HRESULT result;
    std::string path;
    uint32_t origin = 0;
    WQComPtr<iAccessFile> file;
  };
  static Resolved Resolve(const wchar_t* name, uint32_t flags) {
    Resolved r;
    WQBstr path = nullptr;
    r.result = WQACC_ResolveAccessFile(name, nullptr, flags, nullptr, nullptr, 0, r.file.Put(), &path);
    if (SUCCEEDED(r.result)) {
      r.path = path != nullptr ? Utf8(path) : "";
      WQBstr source = nullptr;
      EXPECT_EQ(r.file->GetSource(&source, &r.origin), S_OK);
      WQBSTR_Free(source);
    }
    // Freed on both outcomes; the text was copied into r.path before this.
    WQBSTR_Free(path);
    return r;
  }

  // S_OK when the password opens the file's content key.
  static HRESULT Open(iAccessFile* file, const wchar_t* password) {
    IWQCA* ca = nullptr;
    HRESULT hr = WQCA_CreateCryptoAccess(&ca);
    if (FAILED(hr)) {
      return hr;
    }
    hr = ca->Initialize();
    WQComPtr<iCtlWrappings> wrappings;
    if (SUCCEEDED(hr)) {
      hr = file->GetWrappings(wrappings.Put());
    }
    // The label must be the one CreateWithCm gave the password, so that only the password decides
    // the outcome.
    WQBstr label = WQBSTR_Alloc(L"Helpdesk"), secret = WQBSTR_Alloc(password);
    uint64_t handle = 0;
    if (SUCCEEDED(hr)) {
      hr = WQACC_UnwrapWithPassword(ca, wrappings.Get(), file->GetEncKeyPtr(), label, secret, 0, 0, &handle);
    }
    // Only the result matters to the callers, so the opened key is given back at once, while the
    // crypto access is still initialised.
    if (SUCCEEDED(hr)) {
      file->GetEncKeyPtr()->ReleaseHandle(ca);
    }
    WQBSTR_Free(label);
    WQBSTR_Free(secret);
    ca->Uninitialize();
    ca->Release();
    return hr;
  }

  // Members are built in this order and destroyed in reverse, so the environment exists before the
  // server and outlasts it.
  webtest::WebEnv env_;
  webtest::OAuthServer server_{"store_server.py"};
  vyrtest::TempDir dir_;
  std::wstring location_;
};

TEST_F(WebStoreResolve, AFileWrittenByCmIsFoundThroughTheStoreAndThenTheCache) {
  const std::string written = CreateWithCm("team.yaf");
  // CreateWithCm records its failures with EXPECT, which does not stop the caller; without this
  // the test would go on with a file that may not exist.
  ASSERT_FALSE(HasFailure());
  {
    WQComPtr<iWQWebMetadataStorageAccessFiles> files;
    ASSERT_EQ(WQWEB_GetWebAccessFiles(nullptr, files.Put()), S_OK) << "the first web store of the policy";
    ASSERT_EQ(files->UploadAccessFileFromPath(L"team.yaf", nullptr, Wide(written).c_str()), S_OK);
  }

  // Flags of 0 permit the cache update, which the byte comparison with the written file confirms
  // below.
  Resolved r = Resolve(L"team.yaf", 0);
  ASSERT_EQ(r.result, S_OK);
  EXPECT_EQ(r.origin, static_cast<uint32_t>(eWQAFOrigin_AccessFileFolder));
  EXPECT_EQ(r.path, Utf8(location_) + "/team.yaf");
  EXPECT_EQ(Open(r.file.Get(), Wide(kPassword).c_str()), S_OK);
  // Shows that Open depends on the password, so the success before it proves something.
  EXPECT_TRUE(FAILED(Open(r.file.Get(), L"not the password")));
  EXPECT_TRUE(vyrtest::ReadFile(dir_ / "cache/team.yaf") == vyrtest::ReadFile(written));
  EXPECT_TRUE(g_unreachable.empty());
  // The loaded file goes up again under another name, from its own image.
  {
    WQComPtr<iWQWebMetadataStorageAccessFiles> files;
    ASSERT_EQ(WQWEB_GetWebAccessFiles(location_.c_str(), files.Put()), S_OK);
    ASSERT_EQ(files->UploadAccessFile(L"copy.yaf", nullptr, r.file.Get()), S_OK);
  }
  // Resolved without touching the cache, so the content must come from the store and proves the
  // second upload.
  Resolved copy = Resolve(L"copy.yaf", eWQResolve_NoCacheUpdate);
  ASSERT_EQ(copy.result, S_OK);
  EXPECT_EQ(copy.origin, static_cast<uint32_t>(eWQAFOrigin_AccessFileFolder));
  EXPECT_EQ(Open(copy.file.Get(), Wide(kPassword).c_str()), S_OK);
  // A relative path: code that took the address for a file path would have made a directory
  // "https:" in the working directory.
  struct stat st{};
  EXPECT_NE(stat("https:", &st), 0) << "the address became a local folder";

  // The server goes: the cached copy answers, and the host hears of it once.
  server_.Stop();
  // Drops the connected storage, so the next resolve has to connect anew and meets the stopped
  // server.
  WQWEB_ClearStorageMap();
  // Two rounds, since the claim is that the second one uses the cache as well but does not report
  // the store again.
  for (int i = 0; i < 2; ++i) {
    r = Resolve(L"team.yaf", eWQResolve_NoDelayedLoad);
    ASSERT_EQ(r.result, S_OK);
    EXPECT_EQ(r.origin, static_cast<uint32_t>(eWQAFOrigin_CacheFolder));
    EXPECT_EQ(Open(r.file.Get(), Wide(kPassword).c_str()), S_OK);
  }
  ASSERT_EQ(g_unreachable.size(), 1u);
  EXPECT_EQ(g_unreachable[0].first, location_);
  EXPECT_TRUE(FAILED(g_unreachable[0].second));
}

TEST_F(WebStoreResolve, NamesFromTheServerStayInsideTheCacheFolder) {
  WQComPtr<iWQHttpRequest> admin;
  ASSERT_EQ(WQWEB_CreateHttpRequest(admin.Put()), S_OK);
  // The %2F is decoded from the query, so the server ends up listing names with real slashes and
  // parent steps in them.
  for (const wchar_t* name : {L"..%2Fescape.yaf", L"sub%2F..%2F..%2Fescape2.yaf"}) {
    const std::wstring url = server_.WideBase() + L"/admin/store/add?name=" + name;
    ASSERT_EQ(admin->Post(url.c_str(), "", 0, 0, nullptr), S_OK);
  }
  WQComPtr<iWQWebMetadataStorageAccessFilesStore> store;
  ASSERT_EQ(WQWEB_GetWebAccessFilesStore(location_.c_str(), store.Put()), S_OK);
  const std::string cache = dir_ / "store-cache";
  ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
  // The cache is a folder below the one just made. A name "../escape.yaf" joined to it unchanged
  // would land in store-cache, still inside the temporary directory, where the check below looks
  // for it.
  ASSERT_EQ(store->SetCacheFolder(Wide(cache + "/inner").c_str()), S_OK);
  wchar_t* folder = nullptr;
  wchar_t* description = nullptr;
  ASSERT_EQ(store->DownloadStore(1, &folder, &description), S_OK);
  free(folder);
  free(description);
  struct stat st{};
  EXPECT_NE(stat((cache + "/escape.yaf").c_str(), &st), 0);
  EXPECT_NE(stat((dir_ / "escape2.yaf").c_str(), &st), 0);
  WQComPtr<iWQWebMetadataStorageAccessFiles> files;
  ASSERT_EQ(store.As(&files), S_OK);
  // The local path here is the caller's own, so the name serves only to pick the file on the
  // server and has no say in where the content is written.
  EXPECT_EQ(files->DownloadAccessFile(L"../escape.yaf", Wide(dir_ / "plain.yaf").c_str()), S_OK)
      << "an odd name is still a name of the store";
  EXPECT_EQ(vyrtest::ReadFile(dir_ / "plain.yaf"), "from the server");
}

}  // namespace

}  // namespace web_store_resolve_test
