// A connector attached to the scripted request object and a web-auth
// object with a fixed bearer token, with builders for the exchanges the
// operations make and a completion that keeps what it was handed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cloud/connector.h"
#include "foundation/wqstring.h"
#include "support/scripted_request.h"
#include "support/web_env.h"
#include "support/web_helpers.h"
#include "web/wqcloudconn.h"
#include "web/wqwebauth.h"

namespace webtest {

inline const wchar_t* const kCloudSite = L"https://contoso.example/sites/team";

inline std::wstring CloudApi() { return std::wstring(kCloudSite) + L"/_api/v2.0"; }

// Signs every request with "Bearer tok" (or the header set below); no
// token renewal.
class CloudTestAuth : public CWQInternalComRootTpl<CloudTestAuth>, public virtual iWQWebAuth {
 public:
  using Interfaces = WQInterfaces<CloudTestAuth, iWQWebAuth>;
  HRESULT Load(REFGUID) override { return E_NOTIMPL; }
  HRESULT GetAuthType(int32_t* type) override {
    *type = eWQWebAuth_OAuth2;
    return S_OK;
  }
  HRESULT AuthorizeRequest(iWQHttpRequest* request, const wchar_t*) override {
    return request->AddHeader(header, value);
  }
  HRESULT CheckResponse(iWQHttpRequest*, int32_t*, int32_t*) override { return S_OK; }
  HRESULT Refresh() override { return S_OK; }
  HRESULT GetId(GUID* id) override {
    *id = GUID{0xC10D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    return S_OK;
  }
  HRESULT SaveConfig() override { return S_OK; }
  HRESULT GetSaveAccess(int32_t*) override { return S_OK; }
  HRESULT SetSaveAccess(int32_t) override { return S_OK; }

  const wchar_t* header = L"Authorization";
  const wchar_t* value = L"Bearer tok";
};

inline Exchange Reply(const char* method, const std::wstring& url, const std::string& body, uint32_t status = 200) {
  Exchange e;
  e.method = method;
  e.url = url;
  e.body = body;
  e.status = status;
  return e;
}

// The form digest every changing request needs first (fetched once).
inline Exchange Digest() {
  return Reply("POST", std::wstring(kCloudSite) + L"/_api/contextinfo",
               R"({"FormDigestValue":"0xD","FormDigestTimeoutSeconds":1800})");
}

// An item reply: id and name in the drive "D" under the folder "P".
inline std::string ItemJson(const std::string& id, const std::string& name, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + name +
         R"(","parentReference":{"driveId":"D","id":"P","path":"/drives/D/root:/P"})" + extra + "}";
}

// What one completion call was handed.
struct Outcome {
  int calls = 0;
  int32_t kind = 0;
  std::vector<std::wstring> names;  // item names ("" for none)
  std::vector<WQCloudItem*> items;  // copies, freed with the outcome
  std::vector<WQCloudGrant*> grants;
  std::string data;
  bool hasData = false;

  Outcome() = default;
  Outcome(const Outcome&) = delete;
  Outcome& operator=(const Outcome&) = delete;
  ~Outcome() {
    for (WQCloudItem* item : items) {
      WQCLOUD_FreeItem(item);
    }
    for (WQCloudGrant* grant : grants) {
      WQCLOUD_FreeGrant(grant);
    }
  }

  static HRESULT Keep(void* self, iWQCloudRequestResult* result) {
    auto* out = static_cast<Outcome*>(self);
    ++out->calls;
    out->kind = result->GetStatus();
    uint32_t count = 0;
    WQCloudItem** items = nullptr;
    if (SUCCEEDED(result->GetItems(&count, &items))) {
      for (uint32_t i = 0; i < count; ++i) {
        out->names.push_back(items[i] != nullptr && items[i]->name != nullptr ? items[i]->name : L"");
        out->items.push_back(items[i]);
      }
      free(items);
    }
    WQCloudGrant** grants = nullptr;
    if (SUCCEEDED(result->GetGrants(&count, &grants))) {
      for (uint32_t i = 0; i < count; ++i) {
        out->grants.push_back(grants[i]);
      }
      free(grants);
    }
    WQBstr data = nullptr;
    if (SUCCEEDED(result->GetData(&data)) && data != nullptr) {
      out->hasData = true;
      out->data.assign(reinterpret_cast<const char*>(data), WQBSTR_ByteLen(data));
      WQBSTR_Free(data);
    }
    return S_OK;
  }
};

class CloudFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetNow(1700000000);
    ASSERT_EQ(CloudTestAuth::CreateInstance(iWQWebAuth::kIid, reinterpret_cast<void**>(auth_.Put())), S_OK);
    ASSERT_EQ(WQWEB_CreateHttpRequest(request_.Put()), S_OK);
    ASSERT_EQ(WQCLOUD_CreateConnector(drive_.Put()), S_OK);
    WQCloudAttachInfo info{auth_.Get(), request_.Get(), kCloudSite};
    ASSERT_EQ(drive_->Attach(&info), S_OK);
    ASSERT_EQ(drive_.As(&file_), S_OK);
    ASSERT_EQ(drive_.As(&share_), S_OK);
    ASSERT_EQ(drive_.As(&lock_), S_OK);
    void* self = nullptr;
    ASSERT_EQ(drive_->QueryInterface(WQIID_NULL, &self), S_OK);
    conn_ = static_cast<wqcloud::CAPIMSSPV2*>(self);
    drive_->Release();
    conn_->SetSleep([](uint32_t) {});
  }

  // The default drive id "D", asked once by operations that need it.
  void ExpectDrive() { script_.Expect(Reply("GET", CloudApi() + L"/drive", R"({"id":"D"})")); }

  WebEnv env_;
  Script script_;
  WQComPtr<iWQWebAuth> auth_;
  WQComPtr<iWQHttpRequest> request_;
  WQComPtr<iWQCloudDrive> drive_;
  WQComPtr<iWQCloudFile> file_;
  WQComPtr<iWQCloudShare> share_;
  WQComPtr<iWQCloudLock> lock_;
  wqcloud::CAPIMSSPV2* conn_ = nullptr;
};

}  // namespace webtest
