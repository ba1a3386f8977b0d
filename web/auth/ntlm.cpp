// NTLM web authentication: where the server is and who the user is; the
// request object runs the handshake with the credentials it asks for. The
// foundation's process-wide credential cache shares protected passwords
// between objects for four hours.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "auth/echo_check.h"
#include "auth/web_clock.h"
#include "auth/webauth_base.h"
#include "directory/wqcred.h"
#include "foundation/wqlock.h"
#include "foundation/wqproc.h"
#include "foundation/wqwebcache.h"
#include "foundation/wqtrace.h"
#include "web/wqurl.h"

namespace wqweb {
namespace {

// One second is 10,000,000 units of 100 ns, so four hours are 14,400 x 10,000,000 =
// 144,000,000,000. Entry stamps use the same unit and can be added to it directly.
constexpr WQFileTime kCacheLifetime = 144000000000ull;  // 4 hours in 100 ns

// The credential cache is the process-wide one the foundation builds before
// main; every operation runs under its lock and first drops expired entries.
class CacheAccess {
 public:
  // Members are initialized in the order of their declaration: cache_ is bound first, then guard_
  // takes the lock on it, and only after that does Expire walk the list. Swapping the two members
  // would make guard_ lock through a reference that is not bound yet.
  CacheAccess() : cache_(*WQWEB_GetAuthCache()), guard_(cache_) { Expire(); }

  // Hands out a copy that the caller owns and must free. A null server or user gives E_NOTFOUND,
  // the same as an unknown pair, because Find answers null for both.
  HRESULT Lookup(const wchar_t* server, const wchar_t* user, WQBstr* secret) {
    if (secret == nullptr) {
      return E_INVALIDARG;
    }
    WQWebAuthCacheEntry* e = Find(server, user);
    if (e == nullptr) {
      return E_NOTFOUND;
    }
    // The bytes are copied while the lock is held; once it is released, another thread may replace
    // or expire the entry and free e->secret.
    WQBstr copy = WQBSTR_AllocBytes(e->secret, WQBSTR_ByteLen(e->secret));
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    *secret = copy;
    return S_OK;
  }

  // Stores a copy of its own, so the caller still owns the secret it passed. There is one entry
  // for an exact pair of server and user: a known pair gets its secret replaced in place, a new
  // pair is linked in at the head.
  HRESULT Put(const wchar_t* server, const wchar_t* user, WQBstr secret) {
    if (server == nullptr || user == nullptr || secret == nullptr) {
      return E_NOTFOUND;
    }
    const uint32_t size = WQBSTR_ByteLen(secret);
    WQWebAuthCacheEntry* e = Find(server, user);
    // The same bytes again leave the entry alone, its stamp included, so storing an unchanged
    // secret does not extend the four hours.
    if (e != nullptr && WQBSTR_ByteLen(e->secret) == size && memcmp(e->secret, secret, size) == 0) {
      return S_OK;
    }
    WQFileTime now = 0;
    HRESULT hr = Now(&now);
    if (FAILED(hr)) {
      return hr;
    }
    // The clock is read and the copy made before the entry is touched: if either fails, the old
    // secret is still in place.
    WQBstr copy = WQBSTR_AllocBytes(secret, size);
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    if (e != nullptr) {
      Wipe(e->secret, WQBSTR_ByteLen(e->secret));
      WQBSTR_Free(e->secret);
      e->secret = copy;
      e->stamp = now;
      return S_OK;
    }
    // calloc zeroes the entry, so the cleanup can free fresh->server whichever of the two name
    // copies failed, as free accepts null. The entry is linked in only when it is complete.
    auto* fresh = static_cast<WQWebAuthCacheEntry*>(calloc(1, sizeof(WQWebAuthCacheEntry)));
    if (fresh == nullptr || FAILED(Hand(server, &fresh->server)) || FAILED(Hand(user, &fresh->user))) {
      WQBSTR_Free(copy);
      if (fresh != nullptr) {
        free(fresh->server);
        free(fresh);
      }
      return E_OUTOFMEMORY;
    }
    fresh->secret = copy;
    fresh->stamp = now;
    fresh->next = cache_.m_first;
    cache_.m_first = fresh;
    ++cache_.m_count;
    return S_OK;
  }

  void Remove(const wchar_t* server, const wchar_t* user) {
    if (server == nullptr || user == nullptr) {
      return;
    }
    // link is the address of the pointer that leads to the entry, first m_first and then a next
    // field. Unlink can therefore remove the head and an inner entry with the same code.
    for (WQWebAuthCacheEntry** link = &cache_.m_first; *link != nullptr; link = &(*link)->next) {
      if (Matches(*link, server, user)) {
        Unlink(link);
        return;
      }
    }
  }

 private:
  // The comparison is exact and case-sensitive: "Host" and "host" are two different servers. Both
  // arguments must be non-null, which the callers check first.
  static bool Matches(const WQWebAuthCacheEntry* e, const wchar_t* server, const wchar_t* user) {
    return wcscmp(e->server, server) == 0 && wcscmp(e->user, user) == 0;
  }

  WQWebAuthCacheEntry* Find(const wchar_t* server, const wchar_t* user) {
    if (server == nullptr || user == nullptr) {
      return nullptr;
    }
    for (WQWebAuthCacheEntry* e = cache_.m_first; e != nullptr; e = e->next) {
      if (Matches(e, server, user)) {
        return e;
      }
    }
    return nullptr;
  }

  void Unlink(WQWebAuthCacheEntry** link) {
    WQWebAuthCacheEntry* gone = *link;
    *link = gone->next;
    --cache_.m_count;
    WQWEB_FreeCacheEntry(gone);
  }

  // If the clock cannot be read, nothing is dropped and the operation goes on with the list as it
  // is.
  void Expire() {
    WQFileTime now = 0;
    if (FAILED(Now(&now))) {
      return;
    }
    for (WQWebAuthCacheEntry** link = &cache_.m_first; *link != nullptr;) {
      // An entry exactly four hours old stays: with stamp 1000 it is dropped from 144000001001 on.
      // After Unlink, *link already leads to the next entry, so link moves on only when the entry
      // is kept.
      if ((*link)->stamp + kCacheLifetime < now) {
        Unlink(link);
      } else {
        link = &(*link)->next;
      }
    }
  }

  _WebAuthCache& cache_;
  WQLockGuard guard_;
};

// The returned temporary holds the cache lock until the end of the full expression it stands in. A
// call such as Cache().Put(...) is thus one locked step, while between two such calls other
// threads can change the cache.
CacheAccess Cache() { return CacheAccess(); }

// Turns an unset text into null, which the cache refuses as a key. Otherwise objects without a
// server or login would share an entry under the empty name.
const wchar_t* OrNull(const std::wstring& s) { return s.empty() ? nullptr : s.c_str(); }

// An object becomes usable through Load or Configure, and both refuse once configured_ is set. The
// password is held in two forms: password_ in clear for the callback and GetCredentials,
// protectedPassword_ for the cache and the registry. ProtectPassword makes the second from the
// first when a save needs it; SetProtectedPassword goes the other way.
class CWebAuthNTLM final : public CWQInternalComRootTpl<CWebAuthNTLM>,
                           public virtual iWQWebAuthNTLM,
                           protected CWebAuthBase,
                           public CSecretHolder {
 public:
  using Interfaces = WQInterfaces<CWebAuthNTLM, iWQWebAuth, iWQWebAuthNTLM>;

  ~CWebAuthNTLM() override { WipeString(&password_); }

  void ListSecrets(SecretList* out) const override { AddSecret(out, password_); }

  // iWQWebAuth
  HRESULT Load(REFGUID id) override {
    if (configured_) {
      return E_ALREADY_INITIALIZED;
    }
    HRESULT hr = LoadFromRegistry(id);
    if (FAILED(hr)) {
      return hr;
    }
    // The id and the flag are set only after the values were read, so a failed Load can be
    // repeated or followed by Configure.
    id_ = id;
    configured_ = true;
    return S_OK;
  }
  HRESULT GetAuthType(int32_t* type) override {
    if (type == nullptr) {
      return E_INVALIDARG;
    }
    *type = eWQWebAuth_NTLM;
    return S_OK;
  }
  HRESULT AuthorizeRequest(iWQHttpRequest*, const wchar_t*) override { return S_OK; }
  // The reply is not looked at: a configured object reports no error and no renewal, whatever came
  // back.
  HRESULT CheckResponse(iWQHttpRequest*, int32_t* errorReply, int32_t* renewed) override {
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
  HRESULT Refresh() override;
  HRESULT GetId(GUID* id) override { return BaseGetId(id); }
  HRESULT SaveConfig() override { return SaveToRegistry(); }
  HRESULT GetSaveAccess(int32_t* saveAccess) override { return BaseGetSaveAccess(saveAccess); }
  HRESULT SetSaveAccess(int32_t saveAccess) override { return BaseSetSaveAccess(saveAccess); }

  // iWQWebAuthNTLM
  HRESULT Configure(const wchar_t* serverBase, const wchar_t* serverPath, const wchar_t* auxText,
                    const wchar_t* domain, uint32_t serverPort, uint32_t useSSL,
                    WQWEB_CredentialCallback callback) override {
    if (configured_) {
      return E_ALREADY_INITIALIZED;
    }
    if (serverBase != nullptr) serverBase_ = serverBase;
    if (serverPath != nullptr) serverPath_ = serverPath;
    if (auxText != nullptr) auxText_ = auxText;
    if (domain != nullptr) domain_ = domain;
    serverPort_ = serverPort;
    useSSL_ = useSSL;
    callback_ = callback;
    // Saving the password is switched on when the server base or the path was left out, and off
    // when both were given. With 0, SaveToRegistry removes a stored password and
    // GetProtectedPassword gives null.
    saveAccess_ = (serverBase == nullptr || serverPath == nullptr) ? 1 : 0;
    configured_ = true;
    return S_OK;
  }
  HRESULT SetCredentialCallback(WQWEB_CredentialCallback callback) override {
    callback_ = callback;
    return S_OK;
  }
  HRESULT GetCredentials(int32_t force, wchar_t** user, wchar_t** password) override;
  HRESULT SetLogin(const wchar_t* login) override {
    if (!configured_) {
      return E_NOT_INITIALIZED;
    }
    login_ = Str(login);
    return S_OK;
  }
  HRESULT SetPassword(const wchar_t* password) override;
  HRESULT GetLogin(wchar_t** out) override { return CopyIfSet(login_, out); }
  HRESULT GetPassword(wchar_t** out) override { return CopyIfSet(password_, out); }
  HRESULT GetServerBase(wchar_t** out) override { return CopyIfSet(serverBase_, out); }
  HRESULT GetServerPath(wchar_t** out) override { return CopyIfSet(serverPath_, out); }
  HRESULT GetServerUrl(wchar_t** out) override {
    if (out == nullptr || serverBase_.empty()) {
      return S_OK;
    }
    return WQWEB_JoinUrl(serverBase_.c_str(), OrNull(serverPath_), out, 0);
  }
  HRESULT GetDomain(wchar_t** out) override { return CopyIfSet(domain_, out); }
  HRESULT GetServerPort(uint32_t* out) override {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    *out = serverPort_;
    return S_OK;
  }
  HRESULT GetUseSSL(uint32_t* out) override {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    *out = useSSL_;
    return S_OK;
  }
  HRESULT SetProtectedPassword(WQBstr blob) override;
  HRESULT GetProtectedPassword(WQBstr* out) override;
  HRESULT SetAuxText(const wchar_t* text) override {
    auxText_ = Str(text);
    return S_OK;
  }
  HRESULT GetAuxText(wchar_t** out) override { return CopyIfSet(auxText_, out); }
  HRESULT SetProposeSystemUser(uint32_t propose) override {
    if (!configured_) {
      return E_NOT_INITIALIZED;
    }
    proposeSystemUser_ = propose;
    return S_OK;
  }

 private:
  HRESULT AskCredentials();
  HRESULT SaveToRegistry();
  // Makes the protected form of a known password when there is none.
  HRESULT ProtectPassword();
  HRESULT LoadFromRegistry(REFGUID id);
  HRESULT ServerUrl(std::wstring* url);
  HRESULT SetServerUrl(const std::wstring& url);

  std::wstring login_, serverBase_, serverPath_, auxText_, domain_;
  SecretWString password_;
  SecretBstr protectedPassword_;
  uint32_t serverPort_ = 80;
  uint32_t useSSL_ = 0;
  // When nonzero, AskCredentials proposes the system's user name in place of an empty login. The
  // value also goes on to the callback.
  uint32_t proposeSystemUser_ = 0;
  WQWEB_CredentialCallback callback_ = nullptr;
};

// An empty base gives an empty URL and success, so that AskCredentials can ask, and SaveToRegistry
// can save, before a server is known.
HRESULT CWebAuthNTLM::ServerUrl(std::wstring* url) {
  url->clear();
  if (serverBase_.empty()) {
    return S_OK;
  }
  wchar_t* joined = nullptr;
  HRESULT hr = WQWEB_JoinUrl(serverBase_.c_str(), OrNull(serverPath_), &joined, 0);
  if (SUCCEEDED(hr)) {
    *url = joined;
    free(joined);
  }
  return hr;
}

// The reverse of ServerUrl. Base and path are replaced together and only when the split worked; on
// failure the old server stays.
HRESULT CWebAuthNTLM::SetServerUrl(const std::wstring& url) {
  wchar_t* base = nullptr;
  wchar_t* path = nullptr;
  HRESULT hr = WQWEB_SplitAuthorityPath(url.c_str(), &base, &path);
  if (SUCCEEDED(hr)) {
    serverBase_ = Str(base);
    serverPath_ = Str(path);
    free(base);
    free(path);
  }
  return hr;
}

// Null clears the password in the object and in the cache. Otherwise the protected form is made
// first, in locals, so a failure leaves the old password as it was. The cache key comes from
// serverBase_ and login_ as they are at this moment, so both have to be set before the call.
HRESULT CWebAuthNTLM::SetPassword(const wchar_t* password) {
  if (!configured_) {
    return E_NOT_INITIALIZED;
  }
  if (password != nullptr) {
    SecretWString copy = password;
    SecretBstr plain;
    SecretBstr blob;
    HRESULT hr = plain.CopyFrom(copy.data(), static_cast<uint32_t>(copy.size() * sizeof(wchar_t)));
    if (SUCCEEDED(hr)) {
      hr = WQCRED_ProtectSecret(plain.Get(), blob.Put());
    }
    if (FAILED(hr)) {
      return hr;
    }
    protectedPassword_.Reset(blob.Release());
    // The result is left unchecked on purpose of sharing alone: without an entry, for instance
    // because no login is set, this object still has its password.
    Cache().Put(OrNull(serverBase_), OrNull(login_), protectedPassword_.Get());
    password_ = copy;
  } else {
    protectedPassword_.Reset();
    Cache().Remove(OrNull(serverBase_), OrNull(login_));
    WipeString(&password_);
  }
  return S_OK;
}

HRESULT CWebAuthNTLM::SetProtectedPassword(WQBstr blob) {
  if (!configured_) {
    return E_NOT_INITIALIZED;
  }
  // Null drops the protected form only; password_ and the cache entry stay.
  if (blob == nullptr) {
    protectedPassword_.Reset();
    return S_OK;
  }
  SecretBstr copy;
  HRESULT hr = copy.CopyFrom(blob, WQBSTR_ByteLen(blob));
  if (FAILED(hr)) {
    return hr;
  }
  Cache().Put(OrNull(serverBase_), OrNull(login_), copy.Get());
  // The clear form is derived only while there is none, so a password already known is not
  // overwritten.
  if (password_.empty()) {
    SecretBstr plain;
    hr = WQCRED_UnprotectSecret(copy.Get(), plain.Put());
    if (FAILED(hr)) {
      return hr;
    }
    // Size() counts bytes and assign wants characters: with a 4-byte wchar_t, 32 bytes are 8
    // characters.
    password_.assign(plain.Get() != nullptr ? plain.Get() : L"", plain.Size() / sizeof(wchar_t));
  }
  protectedPassword_.Reset(copy.Release());
  return S_OK;
}

HRESULT CWebAuthNTLM::GetProtectedPassword(WQBstr* out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  // A password that is not to be saved is withheld here even when its protected form exists.
  if (saveAccess_ == 0) {
    *out = nullptr;
    return S_OK;
  }
  HRESULT hr = ProtectPassword();
  if (FAILED(hr) || !protectedPassword_.Present()) {
    return hr;
  }
  return protectedPassword_.CopyTo(out);
}

HRESULT CWebAuthNTLM::ProtectPassword() {
  if (protectedPassword_.Present() || password_.empty()) {
    return S_OK;
  }
  SecretBstr plain;
  HRESULT hr = plain.CopyFrom(password_.data(), static_cast<uint32_t>(password_.size() * sizeof(wchar_t)));
  if (SUCCEEDED(hr)) {
    hr = WQCRED_ProtectSecret(plain.Get(), protectedPassword_.Put());
  }
  return hr;
}

// Sends the present values out as proposals and takes back what the callback leaves in the same
// pointers. The callback may replace the four texts; what they hold afterwards is freed here, on
// success and on failure. Port, SSL and the save flag are passed as the members themselves, so a
// change to them takes effect at once.
HRESULT CWebAuthNTLM::AskCredentials() {
  if (!configured_) {
    return E_NOT_INITIALIZED;
  }
  if (callback_ == nullptr) {
    // The host's callback is fetched only when the object has none, and is then kept in callback_
    // for later calls.
    WQWEB_GetSignInCallbacks(nullptr, nullptr, &callback_, nullptr, nullptr);
    if (callback_ == nullptr) {
      return E_INTERNAL;
    }
  }
  std::wstring url;
  HRESULT hr = ServerUrl(&url);
  if (FAILED(hr)) {
    return hr;
  }
  wchar_t* user = nullptr;
  wchar_t* password = nullptr;
  wchar_t* server = nullptr;
  wchar_t* domain = nullptr;
  std::wstring userText = login_;
  if (userText.empty() && proposeSystemUser_ != 0) {
    WQBstr name = nullptr;
    if (SUCCEEDED(WQSYS_GetUserName(&name)) && name != nullptr) {
      userText.assign(name, WQBSTR_Len(name));
    }
    WQBSTR_Free(name);
  }
  // Unset texts stay null, but the server is passed even when it is empty. The callback runs only
  // if all the needed copies could be made.
  bool ok = (userText.empty() || SUCCEEDED(Hand(userText, &user))) &&
            (password_.empty() || SUCCEEDED(Hand(password_, &password))) && SUCCEEDED(Hand(url, &server)) &&
            (domain_.empty() || SUCCEEDED(Hand(domain_, &domain)));
  hr = ok ? callback_(&user, &password, &server, &domain, &serverPort_, &useSSL_, &saveAccess_, nullptr,
                      proposeSystemUser_, proposeSystemUser_, proposeSystemUser_)
          : E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) {
    wchar_t* decoded = nullptr;
    // hr is assigned inside the condition: a failed decode skips the block and also stops the
    // steps below. A null server keeps the present one.
    if (server != nullptr && SUCCEEDED(hr = WQWEB_PercentDecodeWide(server, &decoded))) {
      hr = SetServerUrl(Str(decoded));
      free(decoded);
    }
    // Server and login come before the password because SetPassword files it in the cache under
    // those two. A null password from the callback clears the stored one.
    if (SUCCEEDED(hr)) hr = SetLogin(user);
    if (SUCCEEDED(hr)) hr = SetPassword(password);
    if (SUCCEEDED(hr)) domain_ = Str(domain);
  }
  free(user);
  FreeSecretText(password);
  free(server);
  free(domain);
  return hr;
}

// Asks when forced or when login or password is missing, and saves the answer at once. Otherwise
// the copies come straight from the members, without a callback or a save.
HRESULT CWebAuthNTLM::GetCredentials(int32_t force, wchar_t** user, wchar_t** password) {
  if (force != 0 || login_.empty() || password_.empty()) {
    HRESULT hr = AskCredentials();
    if (SUCCEEDED(hr)) {
      hr = SaveToRegistry();
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  wchar_t* u = nullptr;
  // The user copy waits in u until the password copy has worked too, so *user is written only on
  // success.
  if (user != nullptr && !login_.empty() && FAILED(Hand(login_, &u))) {
    return E_OUTOFMEMORY;
  }
  if (password != nullptr) {
    *password = nullptr;
    if (!password_.empty() && FAILED(Hand(password_, password))) {
      free(u);
      return E_OUTOFMEMORY;
    }
  }
  if (user != nullptr) {
    *user = u;
  }
  return S_OK;
}

// Takes over a password that was cached for the same server and login, then writes the
// configuration out. No entry is no error: the object goes on with what it has.
HRESULT CWebAuthNTLM::Refresh() {
  if (!configured_) {
    return E_NOT_INITIALIZED;
  }
  WQBstr found = nullptr;
  HRESULT hr = Cache().Lookup(OrNull(serverBase_), OrNull(login_), &found);
  if (FAILED(hr) && hr != E_NOTFOUND) {
    return hr;
  }
  if (SUCCEEDED(hr)) {
    if (!protectedPassword_.Present()) {
      // The temporary that held the lock for Lookup is gone by now; SetProtectedPassword enters
      // the cache again on its own. found stays ours and is freed below in either case.
      hr = SetProtectedPassword(found);
    }
    WQCRED_FreeSecret(found);
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (serverBase_.empty()) {
    hr = AskCredentials();
    if (FAILED(hr)) {
      return hr;
    }
  }
  hr = SaveToRegistry();
  return FAILED(hr) ? hr : S_OK;
}

// The URL and the protected password are prepared before SaveWith, so a failure there writes
// nothing. Inside, each write runs only if the one before it worked.
HRESULT CWebAuthNTLM::SaveToRegistry() {
  std::wstring url;
  HRESULT hr = ServerUrl(&url);
  if (SUCCEEDED(hr) && saveAccess_ != 0) {
    hr = ProtectPassword();
  }
  if (FAILED(hr)) {
    return hr;
  }
  return SaveWith([&](ConfigWriter& w) {
    HRESULT hr2 = w.Qword(L"AuthType", eWQWebAuth_NTLM);
    if (SUCCEEDED(hr2)) hr2 = w.String(L"ServerUrl", url);
    if (SUCCEEDED(hr2)) hr2 = w.String(L"Login", login_);
    if (SUCCEEDED(hr2)) hr2 = w.String(L"Domain", domain_);
    if (SUCCEEDED(hr2)) hr2 = w.Dword(L"ServerPort", serverPort_);
    if (SUCCEEDED(hr2)) hr2 = w.Dword(L"UseSSL", useSSL_);
    if (SUCCEEDED(hr2)) hr2 = w.Dword(L"SaveAccess", static_cast<uint32_t>(saveAccess_));
    if (SUCCEEDED(hr2)) {
      if (saveAccess_ != 0 && protectedPassword_.Present()) {
        // Already protected: stored as it is.
        hr2 = w.Raw(L"TokenAccess", protectedPassword_.Get(), protectedPassword_.Size());
      } else {
        // Not to be kept, or cleared: an earlier save's password must not
        // come back with the next load.
        hr2 = w.Remove({L"TokenAccess"});
      }
    }
    return hr2;
  });
}

// Reads into locals and changes the members only at the end, so a failed load leaves the object as
// it was. SetServerUrl is the last step that can fail and therefore stands before the other
// assignments.
HRESULT CWebAuthNTLM::LoadFromRegistry(REFGUID id) {
  uint64_t key = 0;
  HRESULT hr = OpenForLoad(id, &key);
  if (FAILED(hr)) {
    return hr;
  }
  ConfigReader r(key);
  std::wstring url, login, domain;
  hr = r.String(L"ServerUrl", &url);
  if (FAILED(hr)) {
    // The server URL has to be there, and its absence gets an error code of its own. The values
    // read after it may be missing and then keep the defaults of their locals.
    return IsMissing(hr) ? static_cast<HRESULT>(0x80770404u) : hr;
  }
  auto optional = [](HRESULT h) { return IsMissing(h) ? S_OK : h; };
  // A missing SaveAccess counts as 1, so a stored password is still looked for.
  uint32_t useSSL = 0, port = 0, saveAccess = 1;
  hr = optional(r.String(L"Login", &login));
  if (SUCCEEDED(hr)) hr = optional(r.String(L"Domain", &domain));
  if (SUCCEEDED(hr)) hr = optional(r.Dword(L"UseSSL", &useSSL));
  if (SUCCEEDED(hr)) hr = optional(r.Dword(L"ServerPort", &port));
  if (SUCCEEDED(hr)) hr = optional(r.Dword(L"SaveAccess", &saveAccess));
  if (FAILED(hr)) {
    return hr;
  }
  SecretBstr blob;
  SecretWString password;
  if (saveAccess != 0) {
    hr = r.Binary(L"TokenAccess", &blob);
    if (FAILED(hr) && !IsMissing(hr)) {
      return hr;
    }
    // A value whose first byte is zero counts as no password: the blob is dropped and the password
    // stays empty.
    if (SUCCEEDED(hr) && reinterpret_cast<const uint8_t*>(blob.Get())[0] != 0) {
      SecretBstr plain;
      hr = WQCRED_UnprotectSecret(blob.Get(), plain.Put());
      if (FAILED(hr)) {
        return hr;
      }
      password.assign(plain.Get() != nullptr ? plain.Get() : L"", plain.Size() / sizeof(wchar_t));
    } else {
      blob.Reset();
    }
  }
  hr = SetServerUrl(url);
  if (FAILED(hr)) {
    return hr;
  }
  protectedPassword_.Reset(blob.Release());
  password_ = password;
  login_ = login;
  domain_ = domain;
  serverPort_ = port;
  useSSL_ = useSSL;
  saveAccess_ = static_cast<int32_t>(saveAccess);
  return S_OK;
}

}  // namespace
}  // namespace wqweb

// The new object has no configuration: Load or Configure has to succeed before calls such as
// SetLogin or Refresh are accepted.
HRESULT WQWEB_CreateNTLMWebAuth(iWQWebAuth** out) {
  return wqweb::CWebAuthNTLM::CreateInstance(iWQWebAuth::kIid, reinterpret_cast<void**>(out));
}

HRESULT WQWEB_LookupCredential(const wchar_t* server, const wchar_t* user, WQBstr* secret) {
  return wqweb::Cache().Lookup(server, user, secret);
}

// The cache does not check what form the secret has, but an object that finds it passes it to
// WQCRED_UnprotectSecret, so it has to be a protected one.
HRESULT WQWEB_PutCredential(const wchar_t* server, const wchar_t* user, WQBstr secret) {
  return wqweb::Cache().Put(server, user, secret);
}

void WQWEB_RemoveCredential(const wchar_t* server, const wchar_t* user) { wqweb::Cache().Remove(server, user); }
