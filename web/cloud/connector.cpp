// The connector object and its request pipeline: URL building, request
// preparation, the form digest, response checks and the server error map.
#include "cloud/connector.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <cwctype>

#include "auth/echo_check.h"
#include "auth/text_util.h"
#include "auth/web_clock.h"
#include "auth/webauth_base.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqjson.h"
#include "foundation/wqtrace.h"
#include "web/wqcloudparse.h"
#include "web/wqurl.h"

namespace wqcloud {
namespace {

using wqweb::Hand;
using wqweb::Str;

// Turns item paths into full URLs, sends requests through one shared request object and turns
// replies into results or error codes. The usual path is BuildRequestUrl, PrepareCloudRequest, a
// verb on request_, then CheckCloudResponse or ReadBody, and one request has to end before the
// next is prepared. The drive id, the root item and the form digest are fetched on first use and
// kept in the connector. Attach must have supplied the sign-in object, the request object and the
// site URL before requests can run. ReportResult and ReportList hand results to the caller's
// completion.
constexpr HRESULT kHttp401 = static_cast<HRESULT>(0x80770401u);
constexpr HRESULT kHttp404 = static_cast<HRESULT>(0x80770404u);

}  // namespace

namespace {

// Settings for the whole process, atomic so that threads can change them while others read. The
// time-out is read for each prepared request, the floor and window once when a pace run starts.
std::atomic<uint32_t> g_progressTimeoutMs{WQCLOUD_DEFAULT_PROGRESS_TIMEOUT_MS};
std::atomic<uint32_t> g_floorBytesPerSecond{WQCLOUD_DEFAULT_FLOOR_BYTES_PER_SECOND};
std::atomic<uint32_t> g_floorWindowMs{WQCLOUD_DEFAULT_FLOOR_WINDOW_MS};

}  // namespace

// Used for traces: path and query are dropped, since they can carry names or tokens. A host with a
// colon in it is an IPv6 address and gets brackets, or its colons would run into the port's.
std::wstring TracedOrigin(const std::wstring& url) {
  wchar_t* scheme = nullptr;
  wchar_t* host = nullptr;
  uint32_t port = 0;
  std::wstring out = L"(an address that does not parse)";
  if (SUCCEEDED(WQWEB_GetUrlOrigin(url.c_str(), &scheme, &host, &port))) {
    const bool bracketed = wcschr(host, L':') != nullptr;
    out = std::wstring(scheme) + L"://" + (bracketed ? L"[" : L"") + host + (bracketed ? L"]" : L"") + L":" +
          std::to_wstring(port);
  }
  free(scheme);
  free(host);
  return out;
}

// Monotonic time, so a change of the wall clock neither trips nor stretches a pace window.
uint64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Copies the settings, so one run is judged by the same floor throughout. The run and its first
// window start together.
void PaceMeter::Start() {
  floor_ = g_floorBytesPerSecond;
  windowMs_ = g_floorWindowMs;
  startMs_ = markMs_ = MonotonicMs();
  done_ = current_ = markBytes_ = 0;
  traced_ = false;
}

// Banks the bytes of the finished request, because Check is given counts per request: 300 bytes
// from the first and 200 so far from the second make a total of 500.
void PaceMeter::NextRequest(const std::wstring& url) {
  done_ += current_;
  current_ = 0;
  server_ = TracedOrigin(url);
}

HRESULT PaceMeter::Check(uint64_t bytes) {
  // A count that falls back within a request does not lower the total.
  current_ = std::max(current_, bytes);
  const uint64_t total = done_ + current_;
  const uint64_t now = MonotonicMs();
  // Once a window has passed: the run as a whole, whose deadline each
  // floor's worth of bytes moves on a second, and the last window alone,
  // so that a fast start does not buy a trickle its time.
  bool slow = false;
  // Comparing bytes times 1000 with floor times milliseconds avoids a division. With a floor of
  // 100 and a window of 10000, a run of 20000 ms needs 2000 bytes: 1999 gives 1999000, less than
  // 2000000, and is slow.
  if (now - startMs_ >= windowMs_) {
    slow = total * 1000 < static_cast<uint64_t>(floor_) * (now - startMs_);
  }
  // With the same figures, 5000 bytes in the first window and 200 in the second keep the run as a
  // whole above the floor, but 200 * 1000 is less than 100 * 10000, so the second window is slow.
  // The mark moves up after a test, so windows follow each other without overlap.
  if (!slow && now - markMs_ >= windowMs_) {
    slow = (total - markBytes_) * 1000 < static_cast<uint64_t>(floor_) * (now - markMs_);
    markMs_ = now;
    markBytes_ = total;
  }
  if (!slow) {
    return S_OK;
  }
  // One trace per run, though the check may fail again on later calls.
  if (!traced_) {
    traced_ = true;
    wqweb::Trace(WQTRACE_LEVEL_ERROR, L"The server %ls sent %llu bytes in %llu ms, fewer than %u a second: stopped",
                 server_.c_str(), static_cast<unsigned long long>(total),
                 static_cast<unsigned long long>(now - startMs_), floor_);
  }
  return E_TIMEOUT;
}

// A null out means the caller does not want the value, and counts as success.
HRESULT HandOpt(const std::wstring& value, wchar_t** out) { return out != nullptr ? Hand(value, out) : S_OK; }

// Works on the UTF-8 bytes, so one character may give several %XX groups. ASCII letters, digits
// and the characters in kept pass through. '%' is not in the lists used below, so text must come
// in unencoded: "a%20b" would turn into "a%2520b".
HRESULT PercentEncode(const wchar_t* text, const char* kept, std::wstring* out) {
  char* utf8 = nullptr;
  HRESULT hr = WQSTR_WideToUtf8(text, &utf8);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring encoded;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8); *p != 0; ++p) {
    if ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
        strchr(kept, *p) != nullptr) {
      encoded += static_cast<wchar_t>(*p);
    } else {
      encoded += L'%';
      encoded += static_cast<wchar_t>(WQWEB_HexDigit(*p >> 4));
      encoded += static_cast<wchar_t>(WQWEB_HexDigit(*p));
    }
  }
  free(utf8);
  *out = encoded;
  return S_OK;
}

// '/' is kept as the separator, while '#' and '?' are encoded; left as they are, they would end
// the path.
HRESULT EncodePath(const std::wstring& path, std::wstring* out) {
  return PercentEncode(path.c_str(), "-._~!$&'()*+,;=:@/", out);
}

HRESULT EncodeId(const std::wstring& id, std::wstring* out) {
  wchar_t* encoded = nullptr;
  HRESULT hr = WQWEB_EncodeIdSegment(id.c_str(), &encoded);
  if (SUCCEEDED(hr)) {
    *out = Take(encoded);
  }
  return hr;
}

// In an OData string literal a quote is written twice, so "a'b" becomes "a''b"; a single one would
// close the literal. The enclosing quotes are left to the caller.
HRESULT ODataLiteral(const wchar_t* value, std::wstring* out) {
  std::wstring doubled;
  for (const wchar_t* p = value; *p != L'\0'; ++p) {
    doubled += *p;
    if (*p == L'\'') {
      doubled += L'\'';
    }
  }
  // A '/' would end the literal's path segment early.
  return PercentEncode(doubled.c_str(), "-._~!$&'()*+,;=:@", out);
}

namespace {

// An HTTP status of 300 or more as a failure code (3xx packed like 4xx).
HRESULT HttpFailure(uint32_t status) {
  return static_cast<HRESULT>(static_cast<uint32_t>(WQWEB_HResultFromHttpStatus(status)) | 0x80000000u);
}

int64_t NowSeconds() { return static_cast<int64_t>(wqweb::NowMsWholeSeconds() / 1000); }

// What the web-auth object sees of the request object while it signs a
// request: the request object itself, except that the values of the
// headers it adds are kept, so that a refusal's trace can be held against
// the credentials of any object, not only this library's.
class CHeaderWitness final : public CWQInternalComRootTpl<CHeaderWitness>, public virtual iWQHttpRequest {
 public:
  using Interfaces = WQInterfaces<CHeaderWitness, iWQHttpRequest>;

  // Both pointers are borrowed: the request object and the list must outlive the use of the
  // witness. This has to run before a forwarded call, since inner_ starts as null.
  void Watch(iWQHttpRequest* inner, wqweb::SecretList* values) {
    inner_ = inner;
    values_ = values;
  }

  HRESULT Initialize(iWQWebAuth* auth, uint32_t a, uint32_t b, const wchar_t* agent) override {
    return inner_->Initialize(auth, a, b, agent);
  }
  HRESULT SetWebAuth(iWQWebAuth* auth) override { return inner_->SetWebAuth(auth); }
  HRESULT Open() override { return inner_->Open(); }
  HRESULT Post(const wchar_t* url, const void* body, uint32_t length, uint32_t flag, const wchar_t* kept) override {
    return inner_->Post(url, body, length, flag, kept);
  }
  HRESULT Put(const wchar_t* url, const void* bytes, uint32_t length, uint32_t a, uint32_t b) override {
    return inner_->Put(url, bytes, length, a, b);
  }
  HRESULT Get(const wchar_t* url, uint8_t** body, uint32_t* length) override { return inner_->Get(url, body, length); }
  HRESULT GetToFile(const wchar_t* url, const wchar_t* path) override { return inner_->GetToFile(url, path); }
  HRESULT Probe(const wchar_t* url) override { return inner_->Probe(url); }
  HRESULT Delete(const wchar_t* url) override { return inner_->Delete(url); }
  HRESULT Patch(const wchar_t* url, const void* body, uint32_t length) override {
    return inner_->Patch(url, body, length);
  }
  HRESULT GetStatus(uint32_t* status, uint32_t* second) override { return inner_->GetStatus(status, second); }
  HRESULT GetResponseHeaders(WQWEB_HttpHeader** headers, uint32_t* count) override {
    return inner_->GetResponseHeaders(headers, count);
  }
  HRESULT GetResponseBody(uint8_t** body, uint32_t* length) override { return inner_->GetResponseBody(body, length); }
  HRESULT AddHeader(const wchar_t* name, const wchar_t* value) override {
    const HRESULT hr = inner_->AddHeader(name, value);
    // A header the request object refused is not sent, so its value is not kept.
    if (SUCCEEDED(hr) && value != nullptr) {
      wqweb::AddSecret(values_, value, wcslen(value));
      // "<scheme> <credential>" is echoed as the credential alone too.
      const wchar_t* blank = wcschr(value, L' ');
      if (blank != nullptr) {
        wqweb::AddSecret(values_, blank + 1, wcslen(blank + 1));
      }
    }
    return hr;
  }
  HRESULT SetDownloadRange(uint32_t first, uint32_t second) override { return inner_->SetDownloadRange(first, second); }
  HRESULT PrepareRequest(IUnknown* observer, const wchar_t* url) override {
    return inner_->PrepareRequest(observer, url);
  }
  HRESULT SetFlags(uint32_t flags) override { return inner_->SetFlags(flags); }
  HRESULT SetTimeout(uint32_t ms, uint32_t reserved) override { return inner_->SetTimeout(ms, reserved); }
  HRESULT CommitRequest(IUnknown* observer) override { return inner_->CommitRequest(observer); }
  HRESULT SetOptions(uint32_t options) override { return inner_->SetOptions(options); }
  HRESULT SetProgressTimeout(uint32_t ms) override { return inner_->SetProgressTimeout(ms); }
  HRESULT SetBodyLimit(uint64_t bytes) override { return inner_->SetBodyLimit(bytes); }
  HRESULT SetPaceCheck(HRESULT (*check)(void*, uint64_t), void* context) override {
    return inner_->SetPaceCheck(check, context);
  }

 private:
  iWQHttpRequest* inner_ = nullptr;
  wqweb::SecretList* values_ = nullptr;
};

}  // namespace

CAPIMSSPV2::~CAPIMSSPV2() {
  for (wqweb::SecretString& value : signedWith_) {
    wqweb::WipeString(&value);
  }
  if (request_ != nullptr) {
    // The pace check holds a pointer to pace_, which ends with the connector, while somebody else
    // may still hold the request object. So the check is unhooked before the release.
    request_->SetPaceCheck(nullptr, nullptr);
    request_->Release();
  }
  if (webAuth_ != nullptr) {
    webAuth_->Release();
  }
  childrenCache_.Destroy();
  sharedCache_.Destroy();
}

HRESULT CAPIMSSPV2::Attach(const WQCloudAttachInfo* info) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (info == nullptr) {
    return S_OK;
  }
  // Fills in what is still missing, so the parts can come in several calls; a part already set is
  // not replaced. The references taken here are given back in the destructor.
  if (webAuth_ == nullptr && info->webAuth != nullptr) {
    webAuth_ = info->webAuth;
    webAuth_->AddRef();
  }
  if (request_ == nullptr && info->request != nullptr) {
    request_ = info->request;
    request_->AddRef();
  }
  if (siteUrl_.empty() && !wqweb::Empty(info->siteUrl)) {
    try {
      siteUrl_ = info->siteUrl;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  // Turns on with the last of the three parts. Methods below test attached_ before they use
  // request_ or webAuth_.
  if (webAuth_ != nullptr && request_ != nullptr && !siteUrl_.empty()) {
    attached_ = 1;
  }
  return S_OK;
}

HRESULT CAPIMSSPV2::CheckAttached() {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  return attached_ ? S_OK : E_NOT_INITIALIZED;
}

HRESULT CAPIMSSPV2::SetDownloadFolder(const wchar_t* folder) {
  // Under the lock: a download of another thread reads the folder.
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  try {
    downloadFolder_ = Str(folder);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace wqcloud

// 0 brings back the default. The new value applies from the next prepared request.
void WQCLOUD_SetProgressTimeout(uint32_t ms) {
  wqcloud::g_progressTimeoutMs = ms != 0 ? ms : WQCLOUD_DEFAULT_PROGRESS_TIMEOUT_MS;
}

uint32_t WQCLOUD_GetProgressTimeout() { return wqcloud::g_progressTimeoutMs; }

// 0 restores the default of that one value. A run already started keeps the floor and window it
// copied.
void WQCLOUD_SetRateFloor(uint32_t bytesPerSecond, uint32_t windowMs) {
  wqcloud::g_floorBytesPerSecond = bytesPerSecond != 0 ? bytesPerSecond : WQCLOUD_DEFAULT_FLOOR_BYTES_PER_SECOND;
  wqcloud::g_floorWindowMs = windowMs != 0 ? windowMs : WQCLOUD_DEFAULT_FLOOR_WINDOW_MS;
}

void WQCLOUD_GetRateFloor(uint32_t* bytesPerSecond, uint32_t* windowMs) {
  if (bytesPerSecond != nullptr) {
    *bytesPerSecond = wqcloud::g_floorBytesPerSecond;
  }
  if (windowMs != nullptr) {
    *windowMs = wqcloud::g_floorWindowMs;
  }
}

namespace wqcloud {

// A plain http URL gets no credentials, even on the site's own host.
bool CAPIMSSPV2::SendsCredentialsTo(const wchar_t* url) const {
  // Compared as the transport will connect: scheme, host and port.
  return url != nullptr && StartsNoCase(url, L"https://") && WQWEB_IsSameOrigin(url, siteUrl_.c_str()) != 0;
}

// Leaves request_ ready for one send: the caller may still add headers, then calls the verb. The
// digest argument counts for URLs of the connector's own site and is ignored elsewhere.
HRESULT CAPIMSSPV2::PrepareCloudRequest(IUnknown* observer, const wchar_t* url, FormDigest digest, bool serverLink) {
  // What can fail on the network runs first: a request is prepared only
  // once nothing but its own sending is left, so no header of an abandoned
  // request waits on the shared request object.
  // A listing's pages keep one pace; any other request starts its own.
  if (!paceRun_) {
    pace_.Start();
  }
  pace_.NextRequest(Str(url));
  // Adds no bytes but tests the run so far: a listing whose earlier pages came too slowly stops
  // before another request goes out. A run just started passes, as no window has elapsed.
  HRESULT hr = pace_.Check(0);
  if (FAILED(hr)) {
    return hr;
  }
  const bool own = SendsCredentialsTo(url);
  // Also true for links marked as the server's and for URLs with "tempauth=" in them, which get no
  // token here. MapCloudServerError reads the flag to keep the reply's text out of the trace.
  signedRequest_ = own || serverLink || (url != nullptr && wcsstr(url, L"tempauth=") != nullptr);
  // EnsureFormDigest may come back into this method and use request_ for an exchange of its own,
  // so it has to finish before PrepareRequest below.
  if (own && digest == FormDigest::kRequired) {
    hr = EnsureFormDigest();
  } else if (own && digest == FormDigest::kOptional) {
    EnsureFormDigest();  // the request may go through without it
  }
  if (SUCCEEDED(hr)) {
    hr = request_->PrepareRequest(observer, url);
  }
  // A server that stops answering holds the connector's lock no longer
  // than this; an object that cannot bound it keeps its own limit.
  if (SUCCEEDED(hr)) {
    const HRESULT bound = request_->SetProgressTimeout(WQCLOUD_GetProgressTimeout());
    hr = FAILED(bound) && bound != E_NOTIMPL ? bound : hr;
  }
  // A server that trickles is stopped at the floor rate.
  if (SUCCEEDED(hr)) {
    const HRESULT pace = request_->SetPaceCheck(&PaceMeter::CheckOf, &pace_);
    hr = FAILED(pace) && pace != E_NOTIMPL ? pace : hr;
  }
  // No reply this connector reads may be longer: the rest is not received.
  if (SUCCEEDED(hr)) {
    const HRESULT limit = request_->SetBodyLimit(wqweb::kMaxParsedReply);
    hr = FAILED(limit) && limit != E_NOTIMPL ? limit : hr;
  }
  if (SUCCEEDED(hr) && own) {
    wqweb::SecretList added;
    void* self = nullptr;
    hr = CHeaderWitness::CreateInstance(WQIID_NULL, &self);
    // The sign-in object adds its headers through the witness, which records them in added. The
    // witness points at that local list, so it is released before the list moves to signedWith_.
    if (SUCCEEDED(hr)) {
      auto* witness = static_cast<CHeaderWitness*>(self);
      witness->Watch(request_, &added);
      hr = webAuth_->AuthorizeRequest(witness, url);
      witness->Release();
    }
    // The old values are wiped even when signing failed, so signedWith_ holds the credentials of
    // the latest attempt.
    for (wqweb::SecretString& value : signedWith_) {
      wqweb::WipeString(&value);
    }
    signedWith_ = std::move(added);
  }
  // The digest is a credential of the site like its token.
  if (SUCCEEDED(hr) && own && digest != FormDigest::kNone && !formDigest_.empty()) {
    hr = request_->AddHeader(L"X-RequestDigest", formDigest_.c_str());
  }
  if (SUCCEEDED(hr)) {
    hr = request_->CommitRequest(observer);
  }
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CAPIMSSPV2::ReadBody(std::string* body) {
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  HRESULT hr = wqweb::ReadReplyBody(request_, &bytes, &length);
  if (FAILED(hr)) {
    return hr;
  }
  // A null buffer is taken as an empty body, whatever the length says.
  body->assign(reinterpret_cast<const char*>(bytes), bytes != nullptr ? length : 0);
  free(bytes);
  return S_OK;
}

// Call it after the send, with the send's own result. A status up to 299 passes that result on,
// with an unknown network error renamed; a higher status overrides it.
HRESULT CAPIMSSPV2::CheckCloudResponse(HRESULT sendResult) {
  WQWEB_HttpHeader* headers = nullptr;
  uint32_t count = 0;
  HRESULT hr = request_->GetResponseHeaders(&headers, &count);
  if (FAILED(hr)) {
    return hr;
  }
  bool readOnly = false;
  bool diagnosticsSeen = false;
  for (uint32_t i = 0; i < count; ++i) {
    const wchar_t* name = headers[i].name;
    const wchar_t* value = headers[i].value != nullptr ? headers[i].value : L"";
    if (name == nullptr) {
      continue;
    }
    // The header alone is no error; it changes the code of a 403 below.
    if (wcscmp(name, L"X-MS-InvokeApp") == 0 && wcsstr(value, L"RequireReadOnly") != nullptr) {
      readOnly = true;
    } else if (!diagnosticsSeen && wcscmp(name, L"x-ms-diagnostics") == 0) {
      wqweb::Trace(WQTRACE_LEVEL_INFO, L"Server has returned <%ls>", name);
      diagnosticsSeen = wcsncmp(value, L"3000002", 7) == 0;
    }
  }
  FreeHeaders(headers, count);

  uint32_t status = 0;
  if (FAILED(hr = request_->GetStatus(&status, nullptr))) {
    return hr;
  }
  if (status <= 299) {
    return sendResult == E_WQ_UNKNOWN_NETWORK_ERROR ? E_WQCLOUD_NO_REPLY : sendResult;
  }
  // A redirect the request object did not follow is no answer to the
  // request: its page is not the item, the change was not made.
  if (status <= 399) {
    return HttpFailure(status);
  }
  // Decided before the body is read, so this code wins over what the body says.
  if (status == 403 && readOnly) {
    return E_WQCLOUD_READ_ONLY_REQUIRED;
  }
  HRESULT code = WQWEB_HResultFromHttpStatus(status);
  std::string body;
  if (FAILED(hr = ReadBody(&body))) {
    return hr;
  }
  int refreshed = 0;
  HRESULT r = MapCloudServerError(code, reinterpret_cast<const uint8_t*>(body.data()),
                                  static_cast<uint32_t>(body.size()), &refreshed);
  if (FAILED(r)) {
    return r;
  }
  // Success only follows a token refresh: the caller may send again.
  return code == kHttp401 ? E_WQCLOUD_TOKEN_REFRESHED : code;
}

// Narrows the HTTP code down with the help of the reply body. A body that is not JSON or has no
// "error" member leaves the code as it came. A failing code turns into success in one case, a
// token that was refreshed.
HRESULT CAPIMSSPV2::MapCloudServerError(HRESULT code, const uint8_t* body, uint32_t length, int* refreshed) {
  if (body == nullptr || length == 0) {
    if (code == -1) {
      // With no body to go by, -1 is explained by errno. An errno without a mapping gives E_FAIL,
      // and errno 0 leaves the -1.
      int err = errno;
      if (err != 0) {
        HRESULT mapped = WQHR_FromErrno(err);
        return mapped != 0 ? mapped : E_FAIL;
      }
    }
    return code;
  }
  WQComPtr<iWQJSONItem> reply;
  if (FAILED(WQJSON_Parse(reinterpret_cast<const char*>(body), length, reply.Put()))) {
    return code;
  }
  if (wqweb::TraceOpen()) {
    uint32_t status = 0;
    request_->GetStatus(&status, nullptr);
    // A refusal may quote the request, its credentials with it, in forms
    // no search can list: the reply to a signed request is traced without
    // any of its text, whatever object signed it.
    if (signedRequest_) {
      wqweb::TraceSignedErrorReply(length, status);
    } else {
      wqweb::SecretList secrets;
      // Collects what must not reach the trace: the secrets of the sign-in object, the form digest
      // and the header values kept from the last signing.
      if (auto* holder = dynamic_cast<const wqweb::CSecretHolder*>(webAuth_)) {
        holder->ListSecrets(&secrets);
      }
      wqweb::AddSecret(&secrets, formDigest_.data(), formDigest_.size());
      secrets.insert(secrets.end(), signedWith_.begin(), signedWith_.end());
      wqweb::TraceErrorReply(body, length, status, secrets);
    }
  }
  WQComPtr<iWQJSONItem> error;
  if (FAILED(reply->GetMember(L"error", error.Put(), 0))) {
    return code;
  }
  wchar_t* codeText = nullptr;
  wchar_t* innerText = nullptr;
  HRESULT hr = ParseServerError(error.Get(), &codeText, nullptr, &innerText);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring errorCode = Take(codeText);
  std::wstring innerCode = Take(innerText);
  WQComPtr<iWQJSONItem> codes;
  // Numeric error_codes win over the text codes: once they are present, the switch below is not
  // reached.
  if (SUCCEEDED(reply->GetMember(L"error_codes", codes.Put(), 0))) {
    HRESULT mapped = code;
    hr = WQWEB_GetAadErrorCode(reply.Get(), &mapped);
    return FAILED(hr) ? hr : mapped;
  }
  switch (static_cast<uint32_t>(code)) {
    case 0x80770400u:
    case 0x80770503u:
      // The inner code is more specific, so this one is tested first and wins over an outer
      // invalid_grant.
      if (innerCode == L"ownerCannotShareWithSelf") {
        return E_WQCLOUD_OWNER_SHARE_SELF;
      }
      if (errorCode == L"invalid_grant") {
        return E_WQCLOUD_GRANT_INVALID;
      }
      if (innerCode == L"secureSharingInvalidRequest") {
        return E_WQCLOUD_SECURE_SHARING_REFUSED;
      }
      return code;
    case 0x80770401u: {
      // Other 401 replies return as they are; these two codes lead to one attempt at a new token.
      if (errorCode != L"unauthenticated" && errorCode != L"InvalidAuthenticationToken") {
        return code;
      }
      WQComPtr<iWQWebAuthOAuth2> oauth;
      hr = webAuth_->QueryInterface(iWQWebAuthOAuth2::kIid, oauth.PutVoid());
      // A sign-in object without the OAuth2 interface has no token to renew here, so the 401
      // stands.
      if (hr == E_NOINTERFACE) {
        return code;
      }
      if (FAILED(hr)) {
        return hr;
      }
      hr = oauth->EnsureToken();
      if (FAILED(hr)) {
        return E_WQCLOUD_TOKEN_REFRESH_FAILED;
      }
      if (refreshed != nullptr) {
        *refreshed = 1;
      }
      // A success, which CheckCloudResponse turns into E_WQCLOUD_TOKEN_REFRESHED. The failed
      // request is not repeated here; its sender has to do that.
      return hr;
    }
    case 0x80770403u:
      if (errorCode == L"accessDenied") {
        return E_WQCLOUD_ACCESS_DENIED;
      }
      if (errorCode == L"ErrorAccountSuspend") {
        return E_WQCLOUD_ACCOUNT_SUSPENDED;
      }
      if (errorCode == L"ErrorMessageSubmissionBlocked") {
        return E_WQCLOUD_SUBMISSION_BLOCKED;
      }
      return code;
    case 0x80770404u:
      // A 404 with a JSON error does not come back as 0x80770404 but as one of these two codes.
      return errorCode == L"ResourceNotFound" ? E_WQCLOUD_RESOURCE_NOT_FOUND : E_NOTFOUND;
    case 0x80770409u:
      return E_FILE_EXISTS;
    default:
      return code;
  }
}

// Accepts absolute URLs, service paths and plain item paths, and ends with a full URL. Drive and
// item ids are looked up when the caller wants them or the form of the path needs them. Each out
// pointer may be null, and none is written on failure.
HRESULT CAPIMSSPV2::BuildRequestUrl(const wchar_t* path, int asIs, wchar_t** urlOut, wchar_t** driveIdOut,
                                    wchar_t** itemIdOut) {
  std::wstring text = Str(path);
  // A colon with no path after it adds nothing, so "/drive/root:" is treated as "/drive/root".
  if (!text.empty() && text.back() == L':') {
    text.pop_back();
  }
  HRESULT hr;
  // The prefix fits both "/drive/..." and "/drives/...": "/drives/D/items/I" becomes
  // "/_api/v2.0/drives/D/items/I".
  if (StartsNoCase(text, L"/drive") && FAILED(hr = Join(L"/_api/v2.0", text, &text))) {
    return hr;
  }
  bool absolute = StartsNoCase(text, L"http://") || StartsNoCase(text, L"https://");
  std::wstring url, driveId, itemId;
  bool haveIds = false;
  if (absolute) {
    url = text;
  } else if (text.empty() || text == L"/") {
    wchar_t* rootUrl = nullptr;
    wchar_t* rootId = nullptr;
    if (FAILED(hr = GetRootItemIds(&rootUrl, &rootId))) {
      return hr;
    }
    url = Take(rootUrl);
    itemId = Take(rootId);
    driveId = driveId_;
    haveIds = true;
  } else if (text.compare(0, 18, L"/_api/v2.0/drives/") == 0) {
    if (text.find(L"/root:") != std::wstring::npos) {
      wchar_t* d = nullptr;
      wchar_t* i = nullptr;
      if (FAILED(hr = ResolveUrl(text.c_str(), &d, &i, nullptr))) {
        return hr;
      }
      driveId = Take(d);
      itemId = Take(i);
      haveIds = true;
      std::wstring segment;
      if (FAILED(hr = EncodeId(itemId, &segment))) {
        return hr;
      }
      url = L"/_api/v2.0/drives/" + driveId + L"/items/" + segment;
    } else {
      url = text;
    }
  } else if (asIs || text.find(L"/root:") != std::wstring::npos) {
    url = text;
  } else {
    if (FAILED(hr = EnsureDriveId())) {
      return hr;
    }
    std::wstring rest = text;
    if (!rest.empty() && (rest[0] == L'/' || rest[0] == L'\\')) {
      rest.erase(0, 1);
    }
    std::wstring encoded;
    if (FAILED(hr = EncodePath(rest, &encoded))) {
      return hr;
    }
    // "/Docs/a b.txt" becomes "/drives/D/root:/Docs/a%20b.txt", is looked up, and ends as
    // "/_api/v2.0/drives/D/items/I". A failed lookup is reported as E_NOTFOUND, whatever its
    // cause.
    std::wstring byPath = L"/drives/" + driveId_ + L"/root:/" + encoded;
    wchar_t* d = nullptr;
    wchar_t* i = nullptr;
    if (FAILED(ResolveUrl(byPath.c_str(), &d, &i, nullptr))) {
      return E_NOTFOUND;
    }
    driveId = Take(d);
    itemId = Take(i);
    haveIds = true;
    std::wstring segment;
    if (FAILED(hr = EncodeId(itemId, &segment))) {
      return hr;
    }
    url = L"/_api/v2.0/drives/" + driveId + L"/items/" + segment;
  }
  // The lookup may cost a request, so it is skipped when the ids are already known or neither is
  // wanted.
  if (!haveIds && (driveIdOut != nullptr || itemIdOut != nullptr)) {
    wchar_t* d = nullptr;
    wchar_t* i = nullptr;
    if (FAILED(hr = ResolveUrl(url.c_str(), &d, &i, nullptr))) {
      return hr;
    }
    driveId = Take(d);
    itemId = Take(i);
  }
  std::wstring full;
  if (absolute) {
    // A URL that already starts with the site URL is not joined again, which would double the site
    // part.
    full = url;
  } else if (url.size() >= siteUrl_.size() && wcsncasecmp(url.c_str(), siteUrl_.c_str(), siteUrl_.size()) == 0) {
    full = url;
  } else if (FAILED(hr = Join(siteUrl_, url, &full))) {
    return hr;
  }
  // The copies are made aside first, so a failure leaves the caller's pointers untouched. made[2]
  // needs no free on that path, as it is the last to be made.
  wchar_t* made[3] = {nullptr, nullptr, nullptr};
  if (FAILED(hr = HandOpt(full, urlOut != nullptr ? &made[0] : nullptr)) ||
      FAILED(hr = HandOpt(driveId, driveIdOut != nullptr ? &made[1] : nullptr)) ||
      FAILED(hr = HandOpt(itemId, itemIdOut != nullptr ? &made[2] : nullptr))) {
    free(made[0]);
    free(made[1]);
    return hr;
  }
  if (urlOut != nullptr) {
    *urlOut = made[0];
  }
  if (driveIdOut != nullptr) {
    *driveIdOut = made[1];
  }
  if (itemIdOut != nullptr) {
    *itemIdOut = made[2];
  }
  return S_OK;
}

HRESULT CAPIMSSPV2::EnsureDriveId() {
  // Once fetched, the id is reused, so later calls send nothing.
  if (!driveId_.empty()) {
    return S_OK;
  }
  wchar_t* raw = nullptr;
  // asIs must be 1: with 0 this text would reach the branch of BuildRequestUrl that calls
  // EnsureDriveId, and the two would call each other without end.
  HRESULT hr = BuildRequestUrl(L"/_api/v2.0/drive", 1, &raw, nullptr, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring url = Take(raw);
  if (FAILED(hr = PrepareCloudRequest(nullptr, url.c_str()))) {
    return hr;
  }
  // Get is given no buffers; the body is fetched by ReadBody once the status has been checked.
  hr = CheckCloudResponse(request_->Get(url.c_str(), nullptr, nullptr));
  if (hr == kHttp404) {
    return E_WQCLOUD_NO_DEFAULT_DRIVE;
  }
  if (FAILED(hr)) {
    return hr;
  }
  std::string body;
  wchar_t* id = nullptr;
  if (FAILED(hr = ReadBody(&body)) ||
      FAILED(hr = ParseDriveId(body.data(), static_cast<uint32_t>(body.size()), &id))) {
    return hr;
  }
  // Pasted into every URL of the drive: kept as a path segment.
  hr = EncodeId(Take(id), &driveId_);
  if (FAILED(hr)) {
    return hr;
  }
  return S_OK;
}

HRESULT CAPIMSSPV2::FetchItem(const std::wstring& target, WQCloudItem** item) {
  std::wstring url = target;
  // ResolveUrl puts a colon after a bare "/root"; with no path behind it the colon is taken off
  // again before the request.
  if (!url.empty() && url.back() == L':') {
    url.pop_back();
  }
  HRESULT hr;
  if (!StartsNoCase(url, L"http://") && !StartsNoCase(url, L"https://")) {
    // Missing parts are added from the inside out, first the service prefix and then the site; a
    // part that is already there is not added twice.
    if (!StartsNoCase(url, L"/_api/v2.0") && FAILED(hr = Join(L"/_api/v2.0", url, &url))) {
      return hr;
    }
    if (!StartsNoCase(url, siteUrl_.c_str()) && FAILED(hr = Join(siteUrl_, url, &url))) {
      return hr;
    }
  }
  if (FAILED(hr = PrepareCloudRequest(nullptr, url.c_str())) ||
      FAILED(hr = CheckCloudResponse(request_->Get(url.c_str(), nullptr, nullptr)))) {
    return hr;
  }
  std::string body;
  if (FAILED(hr = ReadBody(&body))) {
    return hr;
  }
  return ParseItemReply(body.data(), static_cast<uint32_t>(body.size()), item);
}

HRESULT CAPIMSSPV2::GetRootItemId(wchar_t** id) {
  WQCloudItem* item = nullptr;
  HRESULT hr = FetchItem(L"/_api/v2.0/drive/root", &item);
  if (FAILED(hr)) {
    return hr;
  }
  // The id is copied out because the item is freed next. An item without an id counts as not
  // found.
  hr = item->id != nullptr ? Hand(item->id, id) : E_NOTFOUND;
  WQCLOUD_FreeItem(item);
  return hr;
}

HRESULT CAPIMSSPV2::GetRootItemIds(wchar_t** url, wchar_t** id) {
  HRESULT hr;
  // The root id is kept encoded, since it goes straight into the URL below. If the drive id then
  // fails, the root id stays and the next call goes on from there.
  if (rootItemId_.empty()) {
    wchar_t* fetched = nullptr;
    if (FAILED(hr = GetRootItemId(&fetched))) {
      return hr;
    }
    if (FAILED(hr = EncodeId(Take(fetched), &rootItemId_))) {
      return hr;
    }
  }
  if (rootItemUrl_.empty()) {
    if (FAILED(hr = EnsureDriveId())) {
      return hr;
    }
    rootItemUrl_ = L"/_api/v2.0/drives/" + driveId_ + L"/items/" + rootItemId_;
  }
  wchar_t* u = nullptr;
  // The URL waits in u until the id is copied too, so a failure hands out neither.
  if (FAILED(hr = HandOpt(rootItemUrl_, url != nullptr ? &u : nullptr))) {
    return hr;
  }
  if (FAILED(hr = HandOpt(rootItemId_, id))) {
    free(u);
    return hr;
  }
  if (url != nullptr) {
    *url = u;
  }
  return S_OK;
}

HRESULT CAPIMSSPV2::EnsureFormDigest() {
  // Taken before the request, so the time the request needs counts against the life of the digest.
  // With now at 1000 and 1800 seconds the expiry is 2800: at 2800 the digest is still used, at
  // 2801 a new one is fetched.
  int64_t now = NowSeconds();
  if (!formDigest_.empty() && now <= formDigestExpiry_) {
    return S_OK;
  }
  wchar_t* raw = nullptr;
  HRESULT hr = BuildRequestUrl(L"/_api/contextinfo", 1, &raw, nullptr, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring url = Take(raw);
  // Over the connector's own request object, between two requests: the
  // digest request keeps the time-out its user set.
  if (FAILED(hr = PrepareCloudRequest(nullptr, url.c_str())) ||
      FAILED(hr = request_->AddHeader(L"Content-Type", L"application/json")) ||
      FAILED(hr = request_->AddHeader(L"Accept", L"application/json; odata=nometadata"))) {
    return hr;
  }
  // A refused digest request is the caller's failure: the change it guards
  // would be refused anyway.
  if (FAILED(hr = request_->Post(url.c_str(), "{}", 2, 0, nullptr))) {
    wqweb::Trace(WQTRACE_LEVEL_WARNING, L"The form digest request to %ls failed: 0x%08X", url.c_str(),
                 static_cast<uint32_t>(hr));
    return hr;
  }
  uint32_t status = 0;
  if (FAILED(hr = request_->GetStatus(&status, nullptr))) {
    return hr;
  }
  // Judged by the status alone, without CheckCloudResponse: a 401 here starts no token refresh and
  // is returned as a failure.
  if (status >= 300) {
    return HttpFailure(status);
  }
  std::string body;
  if (FAILED(hr = ReadBody(&body))) {
    return hr;
  }
  WQComPtr<iWQJSONItem> reply, value, timeout;
  hr = !body.empty() ? WQJSON_Parse(body.data(), static_cast<uint32_t>(body.size()), reply.Put()) : E_INVALID_DATA;
  wchar_t* text = nullptr;
  int32_t seconds = 0;
  if (FAILED(hr) || FAILED(hr = reply->GetMember(L"FormDigestValue", value.Put(), 0)) ||
      FAILED(hr = reply->GetMember(L"FormDigestTimeoutSeconds", timeout.Put(), 0)) ||
      FAILED(hr = value->GetString(&text)) || FAILED(hr = timeout->GetInt(&seconds))) {
    return hr;
  }
  // An empty digest is refused rather than stored, so an empty formDigest_ goes on meaning that
  // there is none.
  if (text == nullptr || text[0] == L'\0') {
    free(text);
    return E_INVALID_DATA;
  }
  formDigest_ = Take(text);
  formDigestExpiry_ = now + seconds;
  return S_OK;
}

HRESULT CAPIMSSPV2::GetCurrentUser(WQCloudCurrentUser* user) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (user == nullptr) {
    return E_INVALIDARG;
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  std::wstring url;
  HRESULT hr = Join(siteUrl_, L"/_api/Web/CurrentUser", &url);
  if (FAILED(hr) || FAILED(hr = PrepareCloudRequest(nullptr, url.c_str())) ||
      FAILED(hr = request_->AddHeader(L"Accept", L"application/json"))) {
    return hr;
  }
  request_->Get(url.c_str(), nullptr, nullptr);
  std::string body;
  if (FAILED(hr = ReadBody(&body)) ||
      FAILED(hr = ParseCurrentUser(body.data(), static_cast<uint32_t>(body.size()), user))) {
    return hr;
  }
  // When the user reply names no tenant, the tenant of the default drive is used. The string then
  // belongs to the user record.
  if (wqweb::Empty(user->tenantId)) {
    wchar_t* tenant = nullptr;
    if (FAILED(hr = GetDefaultDrive(nullptr, &tenant, nullptr))) {
      return hr;
    }
    free(user->tenantId);
    user->tenantId = tenant;
  }
  return S_OK;
}

// Fetches a digest when none is held or the held one has expired; one that is still valid is kept.
// The empty path makes the root item the target of the probe.
HRESULT CAPIMSSPV2::RefreshFormDigest() {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  wchar_t* raw = nullptr;
  HRESULT hr = BuildRequestUrl(L"", 0, &raw, nullptr, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring url = Take(raw);
  // The probe reaches a resource that needs the sign-in like any request.
  if (FAILED(hr = PrepareCloudRequest(nullptr, url.c_str(), FormDigest::kRequired)) ||
      FAILED(hr = request_->SetFlags(0))) {
    return hr;
  }
  hr = request_->Probe(url.c_str());
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CAPIMSSPV2::ForgetCachedItem(const wchar_t* path) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  wchar_t* raw = nullptr;
  HRESULT hr = BuildRequestUrl(path, 0, &raw, nullptr, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  // The key is the full URL the path resolves to, and finding it may itself send requests. A key
  // that is not cached is no error.
  childrenCache_.Remove(raw);
  sharedCache_.Remove(raw);
  free(raw);
  return S_OK;
}

HRESULT CAPIMSSPV2::ResolveUrl(const wchar_t* urlIn, wchar_t** driveIdOut, wchar_t** itemIdOut, wchar_t** pathOut) {
  // ForgetCachedItem already holds this lock when it gets here through BuildRequestUrl, so the
  // lock has to be re-entrant.
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (urlIn == nullptr) {
    return E_INVALIDARG;
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  std::wstring text = urlIn;
  HRESULT hr;
  // The search below looks for "/root:" with its colon, so a bare "/root" gets one.
  if (EndsNoCase(text, L"/root")) {
    text += L':';
  }
  if (!StartsNoCase(text, L"/_api/v2.0") && FAILED(hr = Join(L"/_api/v2.0", text, &text))) {
    return hr;
  }
  static const std::wstring kDrives = L"/_api/v2.0/drives/";
  static const std::wstring kDriveRoot = L"/_api/v2.0/drive/root:";
  size_t at = text.find(kDrives);
  std::wstring work;
  if (at != std::wstring::npos) {
    work = text.substr(at);
  } else if ((at = text.find(kDriveRoot)) != std::wstring::npos) {
    if (FAILED(hr = EnsureDriveId())) {
      return hr;
    }
    // The default drive is rewritten with its id, so one parser serves both forms:
    // "/_api/v2.0/drive/root:/a" becomes "/_api/v2.0/drives/D/root:/a".
    work = kDrives + driveId_ + L"/root:" + text.substr(at + kDriveRoot.size());
  } else {
    return E_NOTFOUND;
  }
  std::wstring afterDrives = work.substr(kDrives.size());
  size_t items = afterDrives.find(L"/items/");
  size_t root = afterDrives.find(L"/root:");
  // npos is the largest size_t, so min picks the marker that comes first and yields npos when
  // neither is there.
  size_t cut = std::min(items, root);
  if (cut == std::wstring::npos) {
    return E_NOTFOUND;
  }
  std::wstring driveId = afterDrives.substr(0, cut);
  std::wstring itemId, path;
  bool havePath = false;
  if (cut == items) {
    std::wstring rest = afterDrives.substr(items + 7);
    size_t colon = rest.find(L':');
    itemId = rest.substr(0, colon);
    if (colon != std::wstring::npos && colon + 1 < rest.size()) {
      path = rest.substr(colon + 1);
      havePath = true;
    }
    // An address by id does not tell the path, so the item is fetched, but not for a caller who
    // does not want it.
    if (pathOut != nullptr && !havePath) {
      WQCloudItem* item = nullptr;
      if (FAILED(hr = FetchItem(work, &item))) {
        return hr;
      }
      if (item->drivePath == nullptr) {
        WQCLOUD_FreeItem(item);
        return E_INTERNAL;
      }
      path = item->drivePath;
      WQCLOUD_FreeItem(item);
    }
  } else {
    path = afterDrives.substr(root + 6);
    // An address by path does not contain the item id. Fetching it here is what makes
    // BuildRequestUrl's lookups of paths cost a request.
    if (itemIdOut != nullptr) {
      WQCloudItem* item = nullptr;
      if (FAILED(hr = FetchItem(work, &item))) {
        return hr;
      }
      itemId = Str(item->id);
      WQCLOUD_FreeItem(item);
    }
  }
  if (path.empty() || path == L"root" || path == L"/root") {
    path = L"/";
  } else {
    // Path parts travel percent-encoded; callers get the names back.
    wchar_t* decoded = nullptr;
    // "/a%20b" comes back as "/a b". Text that cannot be decoded stays as it is.
    if (SUCCEEDED(WQWEB_PercentDecodeWide(path.c_str(), &decoded))) {
      path = Take(decoded);
    }
  }
  wchar_t* made[3] = {nullptr, nullptr, nullptr};
  if (FAILED(hr = HandOpt(driveId, driveIdOut != nullptr ? &made[0] : nullptr)) ||
      FAILED(hr = HandOpt(itemId, itemIdOut != nullptr ? &made[1] : nullptr)) ||
      FAILED(hr = HandOpt(path, pathOut != nullptr ? &made[2] : nullptr))) {
    free(made[0]);
    free(made[1]);
    return hr;
  }
  if (driveIdOut != nullptr) {
    *driveIdOut = made[0];
  }
  if (itemIdOut != nullptr) {
    *itemIdOut = made[1];
  }
  if (pathOut != nullptr) {
    *pathOut = made[2];
  }
  return S_OK;
}

HRESULT CAPIMSSPV2::GetDefaultDrive(wchar_t** driveId, wchar_t** tenantId, wchar_t** tenantName) {
  WQLockGuard lock(*this);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  HRESULT hr = EnsureDriveId();
  if (FAILED(hr)) {
    return hr;
  }
  // The tenant values cost another request, so they are fetched when asked for and then kept. An
  // empty tenant id does not count as known and is asked for again.
  if ((tenantId != nullptr || tenantName != nullptr) && driveTenantId_.empty()) {
    wchar_t *id = nullptr, *name = nullptr;
    if (FAILED(hr = GetSharePointIds(L"/_api/v2.0/drive", nullptr, nullptr, nullptr, &id, &name))) {
      return hr;
    }
    driveTenantId_ = Take(id);
    driveTenantName_ = Take(name);
  }
  wchar_t* made[3] = {nullptr, nullptr, nullptr};
  if (FAILED(hr = HandOpt(driveId_, driveId != nullptr ? &made[0] : nullptr)) ||
      FAILED(hr = HandOpt(driveTenantId_, tenantId != nullptr ? &made[1] : nullptr)) ||
      FAILED(hr = HandOpt(driveTenantName_, tenantName != nullptr ? &made[2] : nullptr))) {
    free(made[0]);
    free(made[1]);
    return hr;
  }
  if (driveId != nullptr) {
    *driveId = made[0];
  }
  if (tenantId != nullptr) {
    *tenantId = made[1];
  }
  if (tenantName != nullptr) {
    *tenantName = made[2];
  }
  return S_OK;
}

HRESULT CAPIMSSPV2::GetDownloadUrl(const wchar_t* path, wchar_t** url) {
  if (url == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* raw = nullptr;
  HRESULT hr = BuildRequestUrl(path, 0, &raw, nullptr, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring target = Take(raw);
  if (FAILED(hr = PrepareCloudRequest(nullptr, target.c_str()))) {
    return hr;
  }
  request_->Get(target.c_str(), nullptr, nullptr);
  std::string body;
  WQComPtr<iWQJSONItem> reply, link;
  if (FAILED(hr = ReadBody(&body)) ||
      FAILED(hr = WQJSON_Parse(body.data(), static_cast<uint32_t>(body.size()), reply.Put()))) {
    return hr;
  }
  hr = reply->GetMember(L"@microsoft.graph.downloadUrl", link.Put(), 0);
  // The second member name is tried when the first is missing, not after other errors.
  if (hr == E_NOTFOUND) {
    hr = reply->GetMember(L"@content.downloadUrl", link.Put(), 0);
  }
  wchar_t* text = nullptr;
  if (FAILED(hr) || FAILED(hr = link->GetString(&text))) {
    return hr;
  }
  if (text == nullptr) {
    return E_NOTFOUND;
  }
  *url = text;
  return S_OK;
}

HRESULT CAPIMSSPV2::EnsureUser(const wchar_t* logonName, uint8_t** body, uint32_t* length) {
  if (!attached_) {
    return E_NOT_INITIALIZED;
  }
  if (logonName == nullptr || body == nullptr || length == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* raw = nullptr;
  HRESULT hr = BuildRequestUrl(L"/_api/Web/ensureuser", 1, &raw, nullptr, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring url = Take(raw);
  // The name goes in as a JSON string, never pasted into the text.
  WQComPtr<iWQJSONItem> json;
  char* printed = nullptr;
  // SharePoint's claims form of a login; the caller passes the bare name.
  std::wstring logon = L"i:0#.f|membership|" + std::wstring(logonName);
  if (FAILED(hr = WQJSON_CreateObject(json.Put())) || FAILED(hr = json->AddString(L"logonName", logon.c_str())) ||
      FAILED(hr = json->PrintUtf8(&printed, 0))) {
    return hr;
  }
  if (FAILED(hr = PrepareCloudRequest(nullptr, url.c_str(), FormDigest::kRequired)) ||
      FAILED(hr = request_->AddHeader(L"Content-Type", L"application/json")) ||
      FAILED(hr = request_->AddHeader(L"Accept", L"application/json; odata=verbose"))) {
    free(printed);
    return hr;
  }
  // Neither the result of the send nor the status is looked at here: the caller gets the reply
  // body and must tell an error reply from a user.
  request_->Post(url.c_str(), printed, static_cast<uint32_t>(strlen(printed)), 0, nullptr);
  free(printed);
  return wqweb::ReadReplyBody(request_, body, length);
}

HRESULT CAPIMSSPV2::UnshareLinkRequest(int32_t linkKind, const wchar_t* shareId, const wchar_t* siteUrl,
                                       const wchar_t* listId, const wchar_t* itemId) {
  if (shareId == nullptr || listId == nullptr || itemId == nullptr) {
    return E_INVALIDARG;
  }
  std::wstring list, item, joined;
  HRESULT hr;
  // Quotes are doubled and slashes encoded, so an id with such characters stays inside its literal
  // in the URL.
  if (FAILED(hr = ODataLiteral(listId, &list)) || FAILED(hr = ODataLiteral(itemId, &item)) ||
      FAILED(hr = Join(Str(siteUrl), L"/_api/Web/Lists('" + list + L"')/GetItemById('" + item + L"')/UnshareLink",
                       &joined))) {
    return hr;
  }
  wchar_t* raw = nullptr;
  if (FAILED(hr = BuildRequestUrl(joined.c_str(), 1, &raw, nullptr, nullptr))) {
    return hr;
  }
  std::wstring url = Take(raw);
  WQComPtr<iWQJSONItem> json;
  char* printed = nullptr;
  if (FAILED(hr = WQJSON_CreateObject(json.Put())) || FAILED(hr = json->AddInt(L"linkKind", linkKind)) ||
      FAILED(hr = json->AddString(L"shareId", shareId)) || FAILED(hr = json->PrintUtf8(&printed, 0))) {
    return hr;
  }
  // PrepareCloudRequest decides by the URL, so a siteUrl of another origin than the connector's
  // gets neither token nor digest.
  if (FAILED(hr = PrepareCloudRequest(nullptr, url.c_str(), FormDigest::kRequired)) ||
      FAILED(hr = request_->AddHeader(L"Content-Type", L"application/json"))) {
    free(printed);
    return hr;
  }
  // Unsharing reports what the server made of it.
  hr = CheckCloudResponse(request_->Post(url.c_str(), printed, static_cast<uint32_t>(strlen(printed)), 0, nullptr));
  free(printed);
  return hr;
}

HRESULT CAPIMSSPV2::ExpandDriveUrl(const wchar_t* url, wchar_t** out) {
  if (url == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  std::wstring text = url;
  // "/drives/" does not match, as a slash must follow "drive". "x/drive/root" becomes
  // "x/drives/D/root"; the 7 below is the length of "/drive/".
  size_t at = text.find(L"/drive/");
  if (at == std::wstring::npos) {
    return Hand(text, out);
  }
  HRESULT hr = EnsureDriveId();
  if (FAILED(hr)) {
    return hr;
  }
  return Hand(text.substr(0, at) + L"/drives/" + driveId_ + L"/" + text.substr(at + 7), out);
}

HRESULT CAPIMSSPV2::CheckItemName(const wchar_t* name) {
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  char* utf8 = nullptr;
  HRESULT hr = WQSTR_WideToUtf8(name, &utf8);
  if (FAILED(hr)) {
    return hr;
  }
  // The characters are ASCII, and in UTF-8 such bytes do not occur inside a longer character, so a
  // byte search is enough. An empty name passes.
  bool bad = strpbrk(utf8, "/\\*<>?:|#%") != nullptr;
  free(utf8);
  return bad ? E_WQCLOUD_FORBIDDEN_CHARACTER : S_OK;
}

HRESULT CAPIMSSPV2::ReportResult(WQCloudCompletion function, iWQCloudCompletionTarget* callback, void* userData, int32_t kind,
                                 WQCloudItem* const* items, uint32_t itemCount, WQCloudGrant* const* grants,
                                 uint32_t grantCount, WQBstr data) {
  // With nobody to tell, no result is built and the call still succeeds.
  if (function == nullptr && callback == nullptr) {
    return S_OK;
  }
  const GUID id = WebAuthId();
  WQComPtr<iWQCloudRequestResult> result;
  HRESULT hr = WQCLOUD_CreateResult(result.Put());
  if (FAILED(hr)) {
    return hr;
  }
  // A non-null grants pointer decides for grants, and the items are then ignored.
  hr = grants != nullptr ? result->SetGrants(kind, grants, grantCount, data, id)
                         : result->SetItems(kind, items, itemCount, data, id);
  if (FAILED(hr)) {
    return hr;
  }
  // This method's reference ends on return, so a receiver that keeps the result needs its own.
  // What the receiver returns is not passed on.
  Deliver(function, callback, userData, result.Get());
  return S_OK;
}

HRESULT CAPIMSSPV2::ReportList(WQCloudCompletion function, iWQCloudCompletionTarget* callback, void* userData,
                               int32_t kind, const SharedList& list) {
  if (function == nullptr && callback == nullptr) {
    return S_OK;
  }
  WQComPtr<iWQCloudRequestResult> result;
  HRESULT hr = CreateListResult(kind, list, WebAuthId(), result.Put());
  if (FAILED(hr)) {
    return hr;
  }
  Deliver(function, callback, userData, result.Get());
  return S_OK;
}

GUID CAPIMSSPV2::WebAuthId() {
  GUID id{};
  if (webAuth_ != nullptr && FAILED(webAuth_->GetId(&id))) {
    // A failed GetId may have written part of the id, so it is set back to zeros.
    id = GUID{};
  }
  return id;
}

void CAPIMSSPV2::Deliver(WQCloudCompletion function, iWQCloudCompletionTarget* callback, void* userData,
                         iWQCloudRequestResult* result) {
  // The function wins when both are given. One of the two has to be set, which ReportResult and
  // ReportList check first.
  if (function != nullptr) {
    function(userData, result);
  } else {
    callback->OnResult(userData, result);
  }
}

}  // namespace wqcloud

HRESULT WQCLOUD_CreateConnector(iWQCloudDrive** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return wqcloud::CAPIMSSPV2::CreateInstance(iWQCloudDrive::kIid, reinterpret_cast<void**>(out));
}

HRESULT WQCLOUD_HasRootSuffix(const wchar_t* path, wchar_t** out) {
  if (path == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  std::wstring text = path;
  size_t n = text.size();
  // "/drive/Root" becomes "/drive/Root:", and other text is copied unchanged. The slash is part of
  // the test, so "/beetroot" does not match.
  if (n >= 5 && wcscasecmp(text.c_str() + n - 5, L"/root") == 0) {
    text += L':';
  }
  return wqweb::Hand(text, out);
}

HRESULT WQCLOUD_StripColon(const wchar_t* text, wchar_t** out) {
  if (text == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  size_t n = wcslen(text);
  // Takes off one colon at most: "a::" becomes "a:".
  if (n != 0 && text[n - 1] == L':') {
    --n;
  }
  return wqweb::HandChars(text, n, out);
}
