// A token endpoint's reply (arbitrary bytes) read by an OAuth2 object: the
// refresh reply parser, the identity provider's error numbers and the check
// of a refused request's reply. The reply comes from a request object of
// this target; nothing reaches the network.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/wqstring.h"
#include "web/wqwebauth.h"

namespace {

std::string g_reply;
uint32_t g_status = 200;

class ReplyRequest final : public CWQInternalComRootTpl<ReplyRequest>, public virtual iWQHttpRequest {
 public:
  using Interfaces = WQInterfaces<ReplyRequest, iWQHttpRequest>;
  HRESULT Initialize(iWQWebAuth*, uint32_t, uint32_t, const wchar_t*) override { return S_OK; }
  HRESULT SetWebAuth(iWQWebAuth*) override { return S_OK; }
  HRESULT Open() override { return S_OK; }
  HRESULT Post(const wchar_t*, const void*, uint32_t, uint32_t, const wchar_t*) override {
    return g_status >= 400 ? static_cast<HRESULT>(0x80770400u) : S_OK;
  }
  HRESULT Put(const wchar_t*, const void*, uint32_t, uint32_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT Get(const wchar_t*, uint8_t**, uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetToFile(const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
  HRESULT Probe(const wchar_t*) override { return E_NOTIMPL; }
  HRESULT Delete(const wchar_t*) override { return E_NOTIMPL; }
  HRESULT Patch(const wchar_t*, const void*, uint32_t) override { return E_NOTIMPL; }
  HRESULT GetStatus(uint32_t* status, uint32_t*) override {
    *status = g_status;
    return S_OK;
  }
  HRESULT GetResponseHeaders(WQWEB_HttpHeader**, uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetResponseBody(uint8_t** body, uint32_t* length) override {
    *body = static_cast<uint8_t*>(malloc(g_reply.size() + 1));
    if (*body == nullptr) {
      return E_OUTOFMEMORY;
    }
    memcpy(*body, g_reply.data(), g_reply.size());
    *length = static_cast<uint32_t>(g_reply.size());
    return S_OK;
  }
  HRESULT AddHeader(const wchar_t*, const wchar_t*) override { return S_OK; }
  HRESULT SetDownloadRange(uint32_t, uint32_t) override { return S_OK; }
  HRESULT PrepareRequest(IUnknown*, const wchar_t*) override { return S_OK; }
  HRESULT SetFlags(uint32_t) override { return S_OK; }
  HRESULT SetTimeout(uint32_t, uint32_t) override { return S_OK; }
  HRESULT CommitRequest(IUnknown*) override { return S_OK; }
  HRESULT SetOptions(uint32_t) override { return S_OK; }
};

HRESULT Factory(iWQHttpRequest** out) {
  return ReplyRequest::CreateInstance(iWQHttpRequest::kIid, reinterpret_cast<void**>(out));
}

// Answers every sign-in with no code, so no second request follows.
HRESULT NoSignIn(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, void*, uint32_t, uint32_t,
                 wchar_t**, wchar_t**, int32_t*) {
  return E_CANCEL;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the reply's status: a success or a refusal.
  g_status = (data[0] & 1) != 0 ? 400 : 200;
  g_reply.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  WQWEB_SetHttpRequestFactory(&Factory);

  HRESULT code = 0;
  WQWEB_GetAadErrorCodeFromText(g_reply.c_str(), static_cast<uint32_t>(g_reply.size()), &code);

  WQComPtr<iWQWebAuth> auth;
  WQComPtr<iWQWebAuthOAuth2> oauth;
  if (WQWEB_CreateOAuth2WebAuth(auth.Put()) != S_OK || auth.As(&oauth) != S_OK) {
    return 0;
  }
  WQBstr refresh = WQBSTR_Alloc(L"refresh");
  oauth->Configure(L"https://login.invalid", nullptr, L"client", nullptr, L"agent", nullptr, 0, refresh, nullptr,
                   nullptr, 0, &NoSignIn);
  WQBSTR_Free(refresh);
  oauth->EnsureToken();
  WQBstr access = nullptr;
  uint64_t expiry = 0;
  if (oauth->GetTokens(&access, &expiry, nullptr) == S_OK) {
    WQBSTR_Free(access);
  }
  WQComPtr<iWQHttpRequest> request;
  if (Factory(request.Put()) == S_OK) {
    int32_t errorReply = 0;
    int32_t renewed = 0;
    auth->CheckResponse(request.Get(), &errorReply, &renewed);
  }
  return 0;
}
