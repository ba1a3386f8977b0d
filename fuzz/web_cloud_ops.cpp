// The cloud connector's operations reading hostile replies: every request
// but the form digest is answered with the input's body (first byte: the
// operation, second: the HTTP status), which the operation parses as its
// item, list, monitor, upload-session, link, list-ids or site-user reply.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "cloud/connector.h"
#include "foundation/wqstring.h"
#include "web/wqcloudconn.h"
#include "web/wqhttp.h"
#include "web/wqwebauth.h"

namespace {

std::string g_body;
uint32_t g_status = 200;
// Pages and monitor polls end: a reply that always links on stops here.
uint32_t g_left = 0;

class FuzzRequest final : public CWQInternalComRootTpl<FuzzRequest>, public virtual iWQHttpRequest {
 public:
  using Interfaces = WQInterfaces<FuzzRequest, iWQHttpRequest>;
  HRESULT Initialize(iWQWebAuth*, uint32_t, uint32_t, const wchar_t*) override { return S_OK; }
  HRESULT SetWebAuth(iWQWebAuth*) override { return S_OK; }
  HRESULT Open() override { return S_OK; }
  HRESULT Post(const wchar_t* url, const void*, uint32_t, uint32_t, const wchar_t*) override { return Send(url); }
  HRESULT Put(const wchar_t* url, const void*, uint32_t, uint32_t, uint32_t) override { return Send(url); }
  HRESULT Get(const wchar_t* url, uint8_t** body, uint32_t* length) override {
    HRESULT hr = Send(url);
    if (body != nullptr && length != nullptr) {
      GetResponseBody(body, length);
    }
    return hr;
  }
  HRESULT GetToFile(const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
  HRESULT Probe(const wchar_t* url) override { return Send(url); }
  HRESULT Delete(const wchar_t* url) override { return Send(url); }
  HRESULT Patch(const wchar_t* url, const void*, uint32_t) override { return Send(url); }
  HRESULT GetStatus(uint32_t* status, uint32_t*) override {
    *status = status_;
    return S_OK;
  }
  HRESULT GetResponseHeaders(WQWEB_HttpHeader** headers, uint32_t* count) override {
    *headers = static_cast<WQWEB_HttpHeader*>(calloc(1, sizeof(WQWEB_HttpHeader)));
    *count = 0;
    if (*headers != nullptr && status_ == 202) {
      (*headers)[0].name = wcsdup(L"Location");
      (*headers)[0].value = wcsdup(L"https://monitor.example/m");
      *count = 1;
    }
    return *headers != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetResponseBody(uint8_t** body, uint32_t* length) override {
    *body = nullptr;
    *length = 0;
    if (!reply_.empty()) {
      *body = static_cast<uint8_t*>(malloc(reply_.size()));
      if (*body == nullptr) {
        return E_OUTOFMEMORY;
      }
      memcpy(*body, reply_.data(), reply_.size());
      *length = static_cast<uint32_t>(reply_.size());
    }
    return S_OK;
  }
  HRESULT AddHeader(const wchar_t*, const wchar_t*) override { return S_OK; }
  HRESULT SetDownloadRange(uint32_t, uint32_t) override { return S_OK; }
  HRESULT PrepareRequest(IUnknown*, const wchar_t*) override { return S_OK; }
  HRESULT SetFlags(uint32_t) override { return S_OK; }
  HRESULT SetTimeout(uint32_t, uint32_t) override { return S_OK; }
  HRESULT CommitRequest(IUnknown*) override { return S_OK; }
  HRESULT SetOptions(uint32_t) override { return S_OK; }

 private:
  HRESULT Send(const wchar_t* url) {
    if (g_left == 0) {
      status_ = 0;
      reply_.clear();
      return E_WQ_UNKNOWN_NETWORK_ERROR;
    }
    --g_left;
    if (url != nullptr && wcsstr(url, L"/_api/contextinfo") != nullptr) {
      status_ = 200;
      reply_ = R"({"FormDigestValue":"0xD","FormDigestTimeoutSeconds":1800})";
      return S_OK;
    }
    status_ = g_status;
    reply_ = g_body;
    return status_ >= 400 ? WQWEB_HResultFromHttpStatus(status_) : S_OK;
  }
  uint32_t status_ = 0;
  std::string reply_;
};

class FuzzAuth final : public CWQInternalComRootTpl<FuzzAuth>, public virtual iWQWebAuth {
 public:
  using Interfaces = WQInterfaces<FuzzAuth, iWQWebAuth>;
  HRESULT Load(REFGUID) override { return E_NOTIMPL; }
  HRESULT GetAuthType(int32_t* type) override {
    *type = eWQWebAuth_OAuth2;
    return S_OK;
  }
  HRESULT AuthorizeRequest(iWQHttpRequest*, const wchar_t*) override { return S_OK; }
  HRESULT CheckResponse(iWQHttpRequest*, int32_t*, int32_t*) override { return S_OK; }
  HRESULT Refresh() override { return S_OK; }
  HRESULT GetId(GUID* id) override {
    *id = GUID{};
    return S_OK;
  }
  HRESULT SaveConfig() override { return S_OK; }
  HRESULT GetSaveAccess(int32_t*) override { return S_OK; }
  HRESULT SetSaveAccess(int32_t) override { return S_OK; }
};

HRESULT Factory(iWQHttpRequest** out) {
  return FuzzRequest::CreateInstance(iWQHttpRequest::kIid, reinterpret_cast<void**>(out));
}

// Copies out and frees whatever the result holds.
HRESULT Drain(void*, iWQCloudRequestResult* result) {
  uint32_t count = 0;
  WQCloudItem** items = nullptr;
  if (SUCCEEDED(result->GetItems(&count, &items))) {
    WQCLOUD_FreeItems(items, count);
  }
  WQCloudGrant** grants = nullptr;
  if (SUCCEEDED(result->GetGrants(&count, &grants))) {
    WQCLOUD_FreeGrants(grants, count);
  }
  WQBstr data = nullptr;
  if (SUCCEEDED(result->GetData(&data))) {
    WQBSTR_Free(data);
  }
  return S_OK;
}

const uint32_t kStatuses[] = {200, 201, 202, 204, 400, 401, 403, 404, 409, 500, 503};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 20)) {
    return 0;
  }
  WQWEB_SetHttpRequestFactory(&Factory);
  g_body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  g_status = kStatuses[data[1] % (sizeof kStatuses / sizeof kStatuses[0])];
  g_left = 64;

  WQComPtr<iWQWebAuth> auth;
  WQComPtr<iWQHttpRequest> request;
  WQComPtr<iWQCloudDrive> drive;
  WQComPtr<iWQCloudFile> file;
  WQComPtr<iWQCloudShare> share;
  if (FAILED(FuzzAuth::CreateInstance(iWQWebAuth::kIid, reinterpret_cast<void**>(auth.Put()))) ||
      FAILED(WQWEB_CreateHttpRequest(request.Put())) || FAILED(WQCLOUD_CreateConnector(drive.Put())) ||
      FAILED(drive.As(&file)) || FAILED(drive.As(&share))) {
    return 0;
  }
  WQCloudAttachInfo info{auth.Get(), request.Get(), L"https://site.example/sites/s"};
  drive->Attach(&info);
  void* self = nullptr;
  if (FAILED(drive->QueryInterface(WQIID_NULL, &self))) {
    return 0;
  }
  auto* conn = static_cast<wqcloud::CAPIMSSPV2*>(self);
  drive->Release();
  conn->SetSleep([](uint32_t) {});

  const wchar_t* item = L"/drives/D/items/I";
  switch (data[0] % 14) {
    case 0:
      file->GetItem(item, &Drain, nullptr, nullptr);
      break;
    case 1:
      file->ListChildren(item, &Drain, nullptr, nullptr, 0);
      break;
    case 2:
      file->Search(item, L"q", &Drain, nullptr, nullptr);
      break;
    case 3:
      file->CopyItem(item, L"/drives/D/items/T", L"c.txt", 0, 0, &Drain, nullptr, nullptr);
      break;
    case 4: {
      WQBstr bytes = WQBSTR_AllocBytes("0123456789", 10);
      file->UploadData(bytes, item, L"u.txt", 0, &Drain, nullptr, nullptr, nullptr);
      WQBSTR_Free(bytes);
      break;
    }
    case 5:
      share->CreateLink(item, 0, data[1] & 1, &Drain, nullptr, nullptr);
      break;
    case 6: {
      wchar_t* name = nullptr;
      if (SUCCEEDED(drive->GetTenantName(&name))) {
        free(name);
      }
      break;
    }
    case 7:
      share->SearchSiteUsers(L"x", L"ann@example.org", &Drain, nullptr, nullptr);
      break;
    case 8:
      file->Download(item, 0, 0, &Drain, nullptr, nullptr, nullptr);
      break;
    case 9:
      share->ListShared(item, 0, &Drain, nullptr, nullptr, 0);
      break;
    case 10: {
      WQCloudGrant grant{};
      grant.displayName = const_cast<wchar_t*>(L"a@example.org");
      grant.role = data[1] & 1 ? 6u : 4u;
      WQCloudGrant* grants[] = {&grant};
      share->Invite(item, grants, 1, 0, &Drain, nullptr, nullptr);
      break;
    }
    case 11: {
      WQCloudGrant grant{};
      grant.principal = const_cast<wchar_t*>(L"a@example.org");
      grant.grantKind = data[1] & 1;
      grant.linkKind = 2;
      grant.shareId = const_cast<wchar_t*>(L"s");
      WQCloudGrant* grants[] = {&grant};
      share->Unshare(item, grants, 1);
      break;
    }
    case 12:
      file->GetSharingInformation(item, &Drain, nullptr, nullptr);
      break;
    default: {
      wchar_t *itemUrl = nullptr, *pathUrl = nullptr;
      if (SUCCEEDED(drive->GetItemUrls(nullptr, nullptr, L"/a", &itemUrl, &pathUrl))) {
        free(itemUrl);
        free(pathUrl);
      }
      break;
    }
  }
  return 0;
}
