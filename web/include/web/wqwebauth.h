// Web-authentication objects: what makes an HTTP request acceptable to one
// web service (OAuth2 with PKCE, its share-invitation variant, a token from
// outside, NTLM), their configurations stored under the current user's
// product key in "WebAuth\{GUID}", and the small helpers of the sign-in.
//
// Tokens, client secrets and passwords are kept only as protected blobs when
// stored, wiped before they are freed, and never traced (only their length).
#pragma once

#include <cstdint>

#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"
#include "web/wqhttp.h"

struct iWQJSONItem;
struct WQPolicyListItem;

enum eWQWebAuth : int32_t {
  eWQWebAuth_Undefined = -1,
  eWQWebAuth_None = 0,
  eWQWebAuth_NTLM = 1,
  eWQWebAuth_OAuth2 = 2,
  eWQWebAuth_MSShare = 4,
  eWQWebAuth_ExternalToken = 8,
  eWQWebAuth_Kerberos = 16,
  eWQWebAuth_SAML = 32,
};

// The enumerator's name, or "0x%08X [!!!]" in one static buffer that the
// next call overwrites.
const char* WQWEB_WebAuthTypeName(int32_t type);

// The registry key of the configurations, under the user's product key.
inline constexpr const wchar_t* WQWEB_WEBAUTH_KEY = L"WebAuth";
inline constexpr const wchar_t* WQWEB_STOP_ASK_KEY = L"StopAskSession";

struct iWQWebAuth : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Second(0x00000102);

  // E_ALREADY_INITIALIZED on a configured object; E_NOTFOUND when the
  // configuration does not exist.
  virtual HRESULT Load(REFGUID id) = 0;
  virtual HRESULT GetAuthType(int32_t* type) = 0;
  // S_FALSE without touching the request for a URL holding "&tempauth="
  // (token kinds).
  virtual HRESULT AuthorizeRequest(iWQHttpRequest* request, const wchar_t* url) = 0;
  // After a refused request: errorReply when the reply carried an error the
  // object knows, renewed when new credentials were obtained.
  virtual HRESULT CheckResponse(iWQHttpRequest* request, int32_t* errorReply, int32_t* renewed) = 0;
  virtual HRESULT Refresh() = 0;
  virtual HRESULT GetId(GUID* id) = 0;
  virtual HRESULT SaveConfig() = 0;
  virtual HRESULT GetSaveAccess(int32_t* saveAccess) = 0;
  virtual HRESULT SetSaveAccess(int32_t saveAccess) = 0;
};

struct iWQWebAuthOAuth2 : public virtual iWQWebAuth {
  static constexpr IID kIid = WQIID_Second(0x00000106);

  virtual HRESULT Configure(const wchar_t* authServerUrl, const wchar_t* redirectUri, const wchar_t* clientId,
                            const wchar_t* clientSecret, const wchar_t* userAgent, WQBstr accessToken,
                            uint64_t expiry, WQBstr refreshToken, const wchar_t* tokenScope,
                            const wchar_t* serverUrl, int32_t ssoFlag, WQWEB_SignInCallback callback) = 0;
  virtual HRESULT SetSignInCallback(WQWEB_SignInCallback callback) = 0;
  virtual HRESULT ConfigureClient(const wchar_t* clientId, const wchar_t* clientSecret, const wchar_t* userAgent,
                                  int32_t ssoFlag) = 0;
  virtual HRESULT SetClientInfo(const wchar_t* login, const wchar_t* accountLabel, const wchar_t* scopeOverride,
                                const wchar_t* promptText, int32_t loginFlag) = 0;
  virtual HRESULT SetFlags(uint32_t flags) = 0;
  virtual HRESULT EnsureToken() = 0;
  virtual HRESULT GetTokens(WQBstr* accessToken, uint64_t* expiry, WQBstr* refreshToken) = 0;
  virtual HRESULT GetServerUrl(wchar_t** out) = 0;
  virtual HRESULT GetUserAgent(wchar_t** out) = 0;
};

// Flags of iWQWebAuthOAuth2::SetFlags.
enum : uint32_t {
  WQWEB_OAUTH2_LANGUAGE = 1,       // "&lc=" in the authorize URL
  WQWEB_OAUTH2_RESPONSE_MODE = 2,  // "&response_mode=query"
  WQWEB_OAUTH2_SEND_SCOPE = 4,     // scope in authorize URL, exchange and refresh
  WQWEB_OAUTH2_OFFLINE = 8,        // "&token_access_type=offline"
};

struct iWQWebAuthMSShare : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Second(0x00000116);

  virtual HRESULT SetShareSignInCallback(WQWEB_ShareSignInCallback callback) = 0;
  virtual HRESULT SetInvitationLink(const wchar_t* link) = 0;
};

struct iWQWebAuthExternalToken : public virtual iWQWebAuth {
  static constexpr IID kIid = WQIID_Second(0x00000117);

  virtual HRESULT Configure(const wchar_t* serverUrl, const wchar_t* tokenHeaderName, const wchar_t* token) = 0;
  virtual HRESULT GetServerUrl(wchar_t** out) = 0;
};

struct iWQWebAuthNTLM : public virtual iWQWebAuth {
  static constexpr IID kIid = WQIID_Second(0x00000105);

  virtual HRESULT Configure(const wchar_t* serverBase, const wchar_t* serverPath, const wchar_t* auxText,
                            const wchar_t* domain, uint32_t serverPort, uint32_t useSSL,
                            WQWEB_CredentialCallback callback) = 0;
  virtual HRESULT SetCredentialCallback(WQWEB_CredentialCallback callback) = 0;
  virtual HRESULT GetCredentials(int32_t force, wchar_t** user, wchar_t** password) = 0;
  virtual HRESULT SetLogin(const wchar_t* login) = 0;
  virtual HRESULT SetPassword(const wchar_t* password) = 0;
  virtual HRESULT GetLogin(wchar_t** out) = 0;
  virtual HRESULT GetPassword(wchar_t** out) = 0;
  virtual HRESULT GetServerBase(wchar_t** out) = 0;
  virtual HRESULT GetServerPath(wchar_t** out) = 0;
  virtual HRESULT GetServerUrl(wchar_t** out) = 0;
  virtual HRESULT GetDomain(wchar_t** out) = 0;
  virtual HRESULT GetServerPort(uint32_t* out) = 0;
  virtual HRESULT GetUseSSL(uint32_t* out) = 0;
  virtual HRESULT SetProtectedPassword(WQBstr blob) = 0;
  virtual HRESULT GetProtectedPassword(WQBstr* out) = 0;
  virtual HRESULT SetAuxText(const wchar_t* text) = 0;
  virtual HRESULT GetAuxText(wchar_t** out) = 0;
  virtual HRESULT SetProposeSystemUser(uint32_t propose) = 0;
};

// Factories: a new unconfigured object (SaveAccess 1) as iWQWebAuth with one
// reference.
HRESULT WQWEB_CreateOAuth2WebAuth(iWQWebAuth** out);
HRESULT WQWEB_CreateMSShareWebAuth(iWQWebAuth** out);
HRESULT WQWEB_CreateExternalTokenWebAuth(iWQWebAuth** out);
HRESULT WQWEB_CreateNTLMWebAuth(iWQWebAuth** out);

// ---------------------------------------------------------------------------
// Stored configurations.

// The object of the stored type, loaded; AuthType 0 gives S_OK and no object,
// 16 and 32 E_NOTIMPL, -1 and any unknown type E_INVALIDARG.
HRESULT WQWEB_CreateWebAuthFromConfig(REFGUID id, iWQWebAuth** out);
// The first configuration (sub-key order) whose Login equals login ignoring
// case and whose AuthType equals type (any for 0).
HRESULT WQWEB_FindWebAuthByLogin(const wchar_t* login, int32_t type, iWQWebAuth** out);
// One entry per sub-key of "WebAuth", zero for a name that is no GUID. The
// caller frees the array.
HRESULT WQWEB_ListWebAuthConfigs(GUID** ids, uint32_t* count);
HRESULT WQWEB_WebAuthConfigExists(REFGUID id, int32_t* exists);
// "WebAuth" (the zero id) or its sub-key of the id, created when missing,
// with all access; the caller closes the key handle.
HRESULT WQWEB_OpenWebAuthKey(REFGUID id, uint64_t* key);
HRESULT WQWEB_CreateWebAuthKey(uint64_t* key, GUID* id);
HRESULT WQWEB_DeleteWebAuthConfig(REFGUID id);

// Session marks: whether to ask for a sign-in during this login session.
int32_t WQWEB_ShouldAskSignIn(const wchar_t* name);
HRESULT WQWEB_StopAskingThisSession(const wchar_t* name);

// The identity provider's "error_codes" as a facility-0x75 code.
HRESULT WQWEB_GetAadErrorCode(iWQJSONItem* reply, HRESULT* code);
HRESULT WQWEB_GetAadErrorCodeFromText(const char* reply, uint32_t size, HRESULT* code);

HRESULT WQWEB_BuildSignInPrompt(const wchar_t* login, const wchar_t* accountLabel, wchar_t** out);

// Single sign-on targets.
enum : uint32_t {
  WQWEB_SSO_ALL = 1,
  WQWEB_SSO_ONEDRIVE = 2,
  WQWEB_SSO_AZURE_IDENTITY = 3,
};
const wchar_t* WQWEB_SsoTargetName(uint32_t target);
HRESULT WQWEB_GetSsoSetting(uint32_t target, int32_t* use);
int32_t WQWEB_IsNoUIAuthenticationError(HRESULT code);
// Process-wide indexes of the policies behind the helpers above; 0 (none) in
// this program.
void WQWEB_SetSsoPolicyIndex(uint32_t index);
void WQWEB_SetNoUITechnicalIndex(uint32_t index);
void WQWEB_SetDomainAliasPolicyIndex(uint32_t index);

struct WQWEB_DomainAliasTable {
  uint32_t initialized;
  WQPolicyListItem* pairs;  // name: first domain, value: second domain
  uint32_t count;
};
void WQWEB_InitDomainAliasTable(WQWEB_DomainAliasTable* table);
void WQWEB_FreeDomainAliasTable(WQWEB_DomainAliasTable* table);
HRESULT WQWEB_LoadDomainAliasTable(WQWEB_DomainAliasTable* table);
HRESULT WQWEB_MapMailDomainAlias(const WQWEB_DomainAliasTable* table, const wchar_t* address, wchar_t** out);
HRESULT WQWEB_ListMailDomainAliases(const WQWEB_DomainAliasTable* table, const wchar_t* address, wchar_t*** out,
                                    uint32_t* count);

int32_t WQWEB_IsRecoveryAccessAllowedFor(const wchar_t* user);
int32_t WQWEB_IsRecoveryAccessShownFor(const wchar_t* user);
int32_t WQWEB_IsMandatoryShownFor(const wchar_t* user);

// ---------------------------------------------------------------------------
// The NTLM credential cache shared by the process's NTLM objects: protected
// passwords by (server, user) for four hours.
HRESULT WQWEB_LookupCredential(const wchar_t* server, const wchar_t* user, WQBstr* secret);
HRESULT WQWEB_PutCredential(const wchar_t* server, const wchar_t* user, WQBstr secret);
void WQWEB_RemoveCredential(const wchar_t* server, const wchar_t* user);
