// The OAuth2 web-authentication object (authorization code with PKCE) and
// its share-invitation variant, which stores and hands out an invitation
// link and signs in through a callback of its own kind.
#pragma once

#include <string>

#include "auth/echo_check.h"
#include "auth/webauth_base.h"

namespace wqweb {

// Scope used when none was configured.
inline constexpr const wchar_t* kDefaultScope = L"Files.ReadWrite.All offline_access User.ReadBasic.All Mail.Send";

// 96 random bytes of the crypto core in base64url: 128 characters.
HRESULT MakePkceText(SecretString* out);
// The S256 challenge of a verifier: base64url of its SHA-256 without padding.
HRESULT PkceChallenge(const SecretString& verifier, std::string* out);

// The logic of both classes; each final class adds its IUnknown.
class COAuth2Core : public virtual iWQWebAuthOAuth2, protected CWebAuthBase, public CSecretHolder {
 public:
  ~COAuth2Core() override;

  // Tokens, the bare bearer token, the client secret and the code verifier.
  void ListSecrets(SecretList* out) const override;

  // iWQWebAuth
  HRESULT Load(REFGUID id) override;
  HRESULT GetAuthType(int32_t* type) override;
  HRESULT AuthorizeRequest(iWQHttpRequest* request, const wchar_t* url) override;
  HRESULT CheckResponse(iWQHttpRequest* request, int32_t* errorReply, int32_t* renewed) override;
  HRESULT Refresh() override;
  HRESULT GetId(GUID* id) override { return BaseGetId(id); }
  HRESULT SaveConfig() override { return SaveToRegistry(); }
  HRESULT GetSaveAccess(int32_t* saveAccess) override { return BaseGetSaveAccess(saveAccess); }
  HRESULT SetSaveAccess(int32_t saveAccess) override { return BaseSetSaveAccess(saveAccess); }

  // iWQWebAuthOAuth2
  HRESULT Configure(const wchar_t* authServerUrl, const wchar_t* redirectUri, const wchar_t* clientId,
                    const wchar_t* clientSecret, const wchar_t* userAgent, WQBstr accessToken, uint64_t expiry,
                    WQBstr refreshToken, const wchar_t* tokenScope, const wchar_t* serverUrl, int32_t ssoFlag,
                    WQWEB_SignInCallback callback) override;
  HRESULT SetSignInCallback(WQWEB_SignInCallback callback) override {
    callback_ = callback;
    return S_OK;
  }
  HRESULT ConfigureClient(const wchar_t* clientId, const wchar_t* clientSecret, const wchar_t* userAgent,
                          int32_t ssoFlag) override;
  HRESULT SetClientInfo(const wchar_t* login, const wchar_t* accountLabel, const wchar_t* scopeOverride,
                        const wchar_t* promptText, int32_t loginFlag) override;
  HRESULT SetFlags(uint32_t flags) override {
    flags_ = flags;
    return S_OK;
  }
  HRESULT EnsureToken() override;
  HRESULT GetTokens(WQBstr* accessToken, uint64_t* expiry, WQBstr* refreshToken) override;
  HRESULT GetServerUrl(wchar_t** out) override { return CopyIfSet(serverUrl_, out); }
  HRESULT GetUserAgent(wchar_t** out) override { return CopyIfSet(userAgent_, out); }

 protected:
  virtual int32_t AuthType() const { return eWQWebAuth_OAuth2; }
  virtual HRESULT SaveToRegistry();
  virtual HRESULT LoadFromRegistry(REFGUID id);
  virtual HRESULT SignIn();
  // The values of the configuration after AuthType, in their stored order.
  virtual HRESULT WriteValues(ConfigWriter& writer);
  virtual HRESULT ReadValues(ConfigReader& reader);

  void Recompute() { configured_ = !authServerUrl_.empty() && !clientId_.empty(); }
  HRESULT BuildAuthorizeUrl(std::wstring* url);
  // After the sign-in callback: no code means no exchange; a state other
  // than the one sent refuses the code.
  HRESULT ExchangeSignInAnswer(wchar_t* code, wchar_t* returnedState);
  HRESULT RequestTokenWithCode(const wchar_t* code);
  HRESULT RefreshAccessToken();
  HRESULT ParseTokenResponse(const uint8_t* body, uint32_t length);
  // A request object for the token endpoint, initialised, with its URL.
  HRESULT OpenTokenRequest(WQComPtr<iWQHttpRequest>* request, std::wstring* url);
  HRESULT PostForm(iWQHttpRequest* request, const std::wstring& url, SecretWString* body, uint32_t flag);

  std::wstring authServerUrl_, redirectUri_, userAgent_, serverUrl_;
  std::wstring login_, accountLabel_, promptText_, tokenScope_, scopeOverride_;
  SecretWString clientId_, clientSecret_, state_;
  SecretString codeVerifier_;
  uint32_t flags_ = 0;
  uint32_t loginFlag_ = 0;
  uint32_t ssoFlag_ = 0;
  SecretBstr accessToken_, refreshToken_;
  uint64_t expiry_ = 0;
  WQWEB_SignInCallback callback_ = nullptr;
};

class CWQWebAuthOAuth2 final : public CWQInternalComRootTpl<CWQWebAuthOAuth2>, public COAuth2Core {
 public:
  using Interfaces = WQInterfaces<CWQWebAuthOAuth2, iWQWebAuth, iWQWebAuthOAuth2>;
};

class CWQWebAuthMSShare final : public CWQInternalComRootTpl<CWQWebAuthMSShare>,
                                public COAuth2Core,
                                public virtual iWQWebAuthMSShare {
 public:
  using Interfaces = WQInterfaces<CWQWebAuthMSShare, iWQWebAuthMSShare, iWQWebAuth, iWQWebAuthOAuth2>;

  HRESULT SetShareSignInCallback(WQWEB_ShareSignInCallback callback) override {
    shareCallback_ = callback;
    return S_OK;
  }
  HRESULT SetInvitationLink(const wchar_t* link) override;

 protected:
  int32_t AuthType() const override { return eWQWebAuth_MSShare; }
  HRESULT SignIn() override;
  HRESULT WriteValues(ConfigWriter& writer) override;
  HRESULT ReadValues(ConfigReader& reader) override;

 private:
  std::wstring invitationLink_;
  WQWEB_ShareSignInCallback shareCallback_ = nullptr;
};

}  // namespace wqweb
