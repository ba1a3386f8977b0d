// The host's hooks: the request factory and the sign-in callbacks. A host
// sets them once at start-up; readers copy the pointers.
#include <atomic>

#include "web/wqhttp.h"

namespace {

// Keeps process-wide pointers to functions of the host, each in an atomic of its own that starts
// as null. Requests are made by calling the stored factory, while the sign-in callbacks are only
// handed back to whoever asks. Each slot is read and written on its own, so a reader running
// beside a setter may get a mix of old and new callbacks.
std::atomic<WQWEB_HttpRequestFactory> g_factory{nullptr};
std::atomic<WQWEB_SignInCallback> g_signIn{nullptr};
std::atomic<WQWEB_SignInCallback> g_signInFallback{nullptr};
std::atomic<WQWEB_CredentialCallback> g_credentials{nullptr};
std::atomic<WQWEB_ShareSignInCallback> g_shareSignIn{nullptr};
std::atomic<WQWEB_ShareSignInCallback> g_shareSignInFallback{nullptr};

HRESULT StubFactory(iWQHttpRequest** out) {
  if (out != nullptr) {
    *out = nullptr;
  }
  return E_NOTIMPL;
}

template <class T>
void ReplaceIfGiven(std::atomic<T>& slot, T value) {
  // Null means "leave as it is", so a host can set one callback without losing the others.
  // Clearing takes WQWEB_ResetSignInCallbacks.
  if (value != nullptr) {
    slot.store(value);
  }
}

template <class T>
void HandIfAsked(const std::atomic<T>& slot, T* out) {
  if (out != nullptr) {
    *out = slot.load();
  }
}

}  // namespace

void WQWEB_SetHttpRequestFactory(WQWEB_HttpRequestFactory factory) { g_factory.store(factory); }

WQWEB_HttpRequestFactory WQWEB_GetHttpRequestFactory() { return g_factory.load(); }

HRESULT WQWEB_CreateHttpRequest(iWQHttpRequest** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  // One load into a local, so the pointer tested for null is the one called even if the slot
  // changes meanwhile.
  WQWEB_HttpRequestFactory factory = g_factory.load();
  if (factory == nullptr) {
    return E_NOTIMPL;
  }
  HRESULT hr = factory(out);
  if (FAILED(hr)) {
    return hr;
  }
  // A factory that reports success but hands out nothing counts as not implemented, so S_OK
  // guarantees a request object.
  return *out != nullptr ? S_OK : E_NOTIMPL;
}

void WQWEB_InstallStubHttpRequestFactory() { g_factory.store(&StubFactory); }

void WQWEB_SetSignInCallbacks(WQWEB_SignInCallback signIn, WQWEB_SignInCallback signInFallback,
                              WQWEB_CredentialCallback credentials, WQWEB_ShareSignInCallback shareSignIn,
                              WQWEB_ShareSignInCallback shareSignInFallback) {
  ReplaceIfGiven(g_signIn, signIn);
  ReplaceIfGiven(g_signInFallback, signInFallback);
  ReplaceIfGiven(g_credentials, credentials);
  ReplaceIfGiven(g_shareSignIn, shareSignIn);
  ReplaceIfGiven(g_shareSignInFallback, shareSignInFallback);
}

void WQWEB_GetSignInCallbacks(WQWEB_SignInCallback* signIn, WQWEB_SignInCallback* signInFallback,
                              WQWEB_CredentialCallback* credentials, WQWEB_ShareSignInCallback* shareSignIn,
                              WQWEB_ShareSignInCallback* shareSignInFallback) {
  HandIfAsked(g_signIn, signIn);
  HandIfAsked(g_signInFallback, signInFallback);
  HandIfAsked(g_credentials, credentials);
  HandIfAsked(g_shareSignIn, shareSignIn);
  HandIfAsked(g_shareSignInFallback, shareSignInFallback);
}

// The request factory stays installed; only the sign-in slots are cleared.
void WQWEB_ResetSignInCallbacks() {
  g_signIn.store(nullptr);
  g_signInFallback.store(nullptr);
  g_credentials.store(nullptr);
  g_shareSignIn.store(nullptr);
  g_shareSignInFallback.store(nullptr);
}
