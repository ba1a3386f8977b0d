// The host's HTTP client and interactive sign-in, reached through
// process-wide hooks: a factory of request objects and five sign-in and
// credential callbacks. Nothing in this program installs them, so every web
// request ends with E_NOTIMPL.
#pragma once

#include <cstdint>

#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

struct iWQWebAuth;

// A response header; both texts and the array are freed with free().
struct WQWEB_HttpHeader {
  wchar_t* name;
  wchar_t* value;
};

// One HTTP exchange at a time. Every operation returns a result code; a
// negative one stops the caller. An HTTP error status fails as
// WQWEB_HResultFromHttpStatus of it, a network failure as
// E_WQ_UNKNOWN_NETWORK_ERROR; after a send, status, headers and body stay
// readable.
//
// A request object must not follow redirects: a 3xx reply is the reply,
// with its Location among the headers. The callers decide where to go next
// and which credentials go there (the token and the form digest only to
// the site's own scheme, host and port); a transport that followed on its
// own would carry the headers of one host to another.
struct iWQHttpRequest : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Second(0x00000101);

  // First call: the web-auth object (or NULL) and the user agent.
  virtual HRESULT Initialize(iWQWebAuth* auth, uint32_t reserved1, uint32_t reserved2,
                             const wchar_t* userAgent) = 0;
  virtual HRESULT SetWebAuth(iWQWebAuth* auth) = 0;
  virtual HRESULT Open() = 0;
  // The body goes out as it is given: callers percent-encode every value of
  // a form body themselves. kept names the characters the body carries
  // literally ("&=._" for form bodies, NULL for JSON). With flag 1 (token
  // refresh) status and body stay readable after a failure.
  virtual HRESULT Post(const wchar_t* url, const void* body, uint32_t length, uint32_t flag,
                       const wchar_t* kept) = 0;
  virtual HRESULT Put(const wchar_t* url, const void* bytes, uint32_t length, uint32_t reserved1,
                      uint32_t reserved2) = 0;
  // Outs may be NULL; the body is freed with free().
  virtual HRESULT Get(const wchar_t* url, uint8_t** body, uint32_t* length) = 0;
  virtual HRESULT GetToFile(const wchar_t* url, const wchar_t* path) = 0;
  virtual HRESULT Probe(const wchar_t* url) = 0;
  virtual HRESULT Delete(const wchar_t* url) = 0;
  virtual HRESULT Patch(const wchar_t* url, const void* body, uint32_t length) = 0;
  virtual HRESULT GetStatus(uint32_t* status, uint32_t* second) = 0;
  virtual HRESULT GetResponseHeaders(WQWEB_HttpHeader** headers, uint32_t* count) = 0;
  virtual HRESULT GetResponseBody(uint8_t** body, uint32_t* length) = 0;
  virtual HRESULT AddHeader(const wchar_t* name, const wchar_t* value) = 0;
  virtual HRESULT SetDownloadRange(uint32_t first, uint32_t second) = 0;
  // Starts a new request to url from no headers: whatever was added for a
  // request that was never sent (its credentials included) is dropped, so
  // it cannot travel to another host. The caller's web-auth object then
  // adds its headers; CommitRequest ends the preparation.
  virtual HRESULT PrepareRequest(IUnknown* observer, const wchar_t* url) = 0;
  virtual HRESULT SetFlags(uint32_t flags) = 0;
  virtual HRESULT SetTimeout(uint32_t ms, uint32_t reserved) = 0;
  virtual HRESULT CommitRequest(IUnknown* observer) = 0;
  virtual HRESULT SetOptions(uint32_t options) = 0;
  // Bounds the time a request may go without a byte sent or received, from
  // the connection on (0: the object's own bound); a request stalled
  // longer fails with E_TIMEOUT. An object that cannot bound it answers
  // E_NOTIMPL and keeps its own limits.
  virtual HRESULT SetProgressTimeout(uint32_t ms) {
    (void)ms;
    return E_NOTIMPL;
  }
  // Bounds the body a reply may bring into memory (0: no bound; downloads
  // to a file are not bounded): a longer body is not read on, the send
  // fails with E_INVALID_DATA and no body is kept. An object that cannot
  // stop early answers E_NOTIMPL.
  virtual HRESULT SetBodyLimit(uint64_t bytes) {
    (void)bytes;
    return E_NOTIMPL;
  }
  // While each later request runs, calls check(context, bytes) with the
  // bytes sent and received so far, after each piece and at least once a
  // second without one; a failure it returns stops the request, which
  // fails with that result. A NULL check removes it. An object that cannot
  // call it answers E_NOTIMPL.
  virtual HRESULT SetPaceCheck(HRESULT (*check)(void* context, uint64_t bytes), void* context) {
    (void)check;
    (void)context;
    return E_NOTIMPL;
  }
};

typedef HRESULT (*WQWEB_HttpRequestFactory)(iWQHttpRequest** out);

void WQWEB_SetHttpRequestFactory(WQWEB_HttpRequestFactory factory);
WQWEB_HttpRequestFactory WQWEB_GetHttpRequestFactory();
// A new request object from the factory (none: E_NOTIMPL); positive results
// become S_OK.
HRESULT WQWEB_CreateHttpRequest(iWQHttpRequest** out);
// Installs a factory that answers E_NOTIMPL.
void WQWEB_InstallStubHttpRequestFactory();

// ---------------------------------------------------------------------------
// Sign-in and credential callbacks. A primary callback answering
// WQWEB_E_USE_FALLBACK passes the same call to its fallback.

inline constexpr HRESULT WQWEB_E_USE_FALLBACK = static_cast<HRESULT>(0x80070032u);

// Interactive OAuth2 sign-in: shows the authorize URL and catches the
// redirect. It hands back the authorization code and the state the redirect
// carried (both new wide strings the caller frees); the object refuses a
// code whose state differs from the one it sent.
typedef HRESULT (*WQWEB_SignInCallback)(const wchar_t* authorizeUrl, const wchar_t* prompt, const wchar_t* state,
                                        const wchar_t* userAgent, void* reserved, uint32_t loginFlag,
                                        uint32_t ssoFlag, wchar_t** code, wchar_t** returnedState,
                                        int32_t* unused);
// The same for opening a share invitation.
typedef HRESULT (*WQWEB_ShareSignInCallback)(const wchar_t* invitationLink, const wchar_t* authorizeUrl,
                                             const wchar_t* prompt, const wchar_t* state,
                                             const wchar_t* userAgent, uint32_t ssoFlag, wchar_t** code,
                                             wchar_t** returnedState, void* reserved);
// NTLM credentials: each text pointer holds a malloc'd string or NULL, which
// the callback may replace (freeing what it replaces); the caller then owns
// and frees what the four hold, wiping the password.
typedef HRESULT (*WQWEB_CredentialCallback)(wchar_t** user, wchar_t** password, wchar_t** serverUrl,
                                            wchar_t** domain, uint32_t* serverPort, uint32_t* useSSL,
                                            int32_t* saveAccess, void* reserved, uint32_t proposeSystemUser1,
                                            uint32_t proposeSystemUser2, uint32_t proposeSystemUser3);

// Each non-NULL argument replaces its hook.
void WQWEB_SetSignInCallbacks(WQWEB_SignInCallback signIn, WQWEB_SignInCallback signInFallback,
                              WQWEB_CredentialCallback credentials, WQWEB_ShareSignInCallback shareSignIn,
                              WQWEB_ShareSignInCallback shareSignInFallback);
// Hands back each one asked for (NULL outs are skipped).
void WQWEB_GetSignInCallbacks(WQWEB_SignInCallback* signIn, WQWEB_SignInCallback* signInFallback,
                              WQWEB_CredentialCallback* credentials, WQWEB_ShareSignInCallback* shareSignIn,
                              WQWEB_ShareSignInCallback* shareSignInFallback);
// Removes every hook (tests and hosts that shut down).
void WQWEB_ResetSignInCallbacks();
