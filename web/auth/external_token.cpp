// A token another party obtained, sent in a header of a configurable name.
#include <cwchar>

#include "auth/echo_check.h"
#include "auth/webauth_base.h"

namespace wqweb {
namespace {

// Authorizes requests by adding one header with a fixed value, and keeps that pair in the stored
// configuration. An object becomes usable through Configure or through Load, which gets its values
// from ReadValues; once it is configured, both refuse to run again. AuthorizeRequest and
// CheckResponse fail until then. SaveConfig writes the values that ReadValues takes back, so their
// names and units must stay in step.
class CWQWebAuthExternalToken final : public CWQInternalComRootTpl<CWQWebAuthExternalToken>,
                                      public virtual iWQWebAuthExternalToken,
                                      protected CWebAuthBase,
                                      public CSecretHolder {
 public:
  using Interfaces = WQInterfaces<CWQWebAuthExternalToken, iWQWebAuth, iWQWebAuthExternalToken>;

  ~CWQWebAuthExternalToken() override { WipeString(&token_); }

  void ListSecrets(SecretList* out) const override {
    AddSecret(out, token_);
    // A value "<scheme> <token>" is echoed as the token alone too.
    const size_t blank = token_.find(L' ');
    // For "Bearer abc" the blank is at 6, so the second entry starts at 7 and has 10 - 6 - 1 = 3
    // characters. A blank at the very end leaves a count of 0, which AddSecret ignores.
    if (blank != SecretWString::npos) {
      AddSecret(out, token_.data() + blank + 1, token_.size() - blank - 1);
    }
  }

  HRESULT Load(REFGUID id) override {
    if (configured_) {
      return E_ALREADY_INITIALIZED;
    }
    uint64_t key = 0;
    HRESULT hr = OpenForLoad(id, &key);
    if (FAILED(hr)) {
      return hr;
    }
    ConfigReader reader(key);
    hr = ReadValues(reader);
    if (FAILED(hr)) {
      return hr;
    }
    id_ = id;
    // Load succeeds even when the header name or the token is absent. The object then stays
    // unconfigured, and Configure or another Load may still fill it.
    configured_ = !headerName_.empty() && !token_.empty();
    return S_OK;
  }

  HRESULT GetAuthType(int32_t* type) override {
    if (type == nullptr) {
      return E_INVALIDARG;
    }
    *type = eWQWebAuth_ExternalToken;
    return S_OK;
  }

  HRESULT AuthorizeRequest(iWQHttpRequest* request, const wchar_t* url) override {
    if (request == nullptr) {
      return E_INVALIDARG;
    }
    if (!configured_) {
      return E_NOT_INITIALIZED;
    }
    // S_FALSE is a success code: a caller that tests only for failure does not learn that no
    // header was added.
    if (url != nullptr && wcsstr(url, L"&tempauth=") != nullptr) {
      return S_FALSE;
    }
    HRESULT hr = request->AddHeader(headerName_.c_str(), token_.c_str());
    // Other success codes become S_OK, so S_FALSE keeps its one meaning of a skipped header.
    return FAILED(hr) ? hr : S_OK;
  }

  HRESULT CheckResponse(iWQHttpRequest* request, int32_t* errorReply, int32_t* renewed) override {
    if (!configured_) {
      return E_NOT_INITIALIZED;
    }
    if (errorReply != nullptr) {
      *errorReply = 0;
    }
    if (renewed != nullptr) {
      *renewed = 0;
    }
    return S_OK;
  }

  HRESULT Refresh() override { return S_OK; }
  HRESULT GetId(GUID* id) override { return BaseGetId(id); }
  HRESULT GetSaveAccess(int32_t* saveAccess) override { return BaseGetSaveAccess(saveAccess); }
  HRESULT SetSaveAccess(int32_t saveAccess) override { return BaseSetSaveAccess(saveAccess); }

  HRESULT SaveConfig() override {
    return SaveWith([this](ConfigWriter& w) {
      HRESULT hr = w.Qword(L"AuthType", eWQWebAuth_ExternalToken);
      if (SUCCEEDED(hr)) hr = w.String(L"TokenHeaderName", headerName_);
      if (SUCCEEDED(hr)) hr = w.Dword(L"SaveAccess", static_cast<uint32_t>(saveAccess_));
      if (SUCCEEDED(hr)) {
        // The size is in bytes without a terminator, and ReadValues divides by the same
        // sizeof(wchar_t). When access is not to be saved, the stored token is removed so that an
        // earlier one does not stay behind.
        hr = saveAccess_ != 0 ? w.Protected(L"TokenAccess", token_.data(),
                                            static_cast<uint32_t>(token_.size() * sizeof(wchar_t)))
                              : w.Remove({L"TokenAccess"});
      }
      return hr;
    });
  }

  HRESULT Configure(const wchar_t* serverUrl, const wchar_t* tokenHeaderName, const wchar_t* token) override {
    if (configured_) {
      return E_ALREADY_INITIALIZED;
    }
    if (Empty(tokenHeaderName) || Empty(token)) {
      return E_INVALIDARG;
    }
    serverUrl_ = Str(serverUrl);
    headerName_ = tokenHeaderName;
    token_ = token;
    configured_ = true;
    return S_OK;
  }

  HRESULT GetServerUrl(wchar_t** out) override {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    if (serverUrl_.empty()) {
      *out = nullptr;
      return S_OK;
    }
    return Hand(serverUrl_, out);
  }

 private:
  HRESULT ReadValues(ConfigReader& r) {
    HRESULT hr = r.String(L"TokenHeaderName", &headerName_);
    if (FAILED(hr) && !IsMissing(hr)) {
      return hr;
    }
    uint32_t saveAccess = 1;
    hr = r.Dword(L"SaveAccess", &saveAccess);
    if (FAILED(hr) && !IsMissing(hr)) {
      return hr;
    }
    saveAccess_ = static_cast<int32_t>(saveAccess);
    // Wiped before the read, because a failure to read the token is not reported: it leaves token_
    // empty, and Load then does not mark the object configured.
    WipeString(&token_);
    SecretBstr plain;
    if (saveAccess_ != 0 && SUCCEEDED(r.Protected(L"TokenAccess", &plain))) {
      token_.assign(plain.Get(), plain.Size() / sizeof(wchar_t));
    }
    return S_OK;
  }

  // The server address is set by Configure alone and is not saved, so after Load GetServerUrl
  // hands out null with S_OK.
  std::wstring serverUrl_, headerName_;
  SecretWString token_;
};

}  // namespace
}  // namespace wqweb

HRESULT WQWEB_CreateExternalTokenWebAuth(iWQWebAuth** out) {
  return wqweb::CWQWebAuthExternalToken::CreateInstance(iWQWebAuth::kIid, reinterpret_cast<void**>(out));
}
