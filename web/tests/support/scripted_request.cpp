/*
 * Replaces the program's HTTP requests with a scripted exchange for as long as a Script lives. Its
 * constructor installs a factory for ScriptedRequest objects, which gather headers and settings in
 * next_ and pass a copy to Script::Send at each send. That takes the next Exchange from the queue,
 * compares it with the request and fills in the reply, which the object keeps for the later
 * status, header and body calls. The objects find the script through one global pointer, so only
 * one Script should live at a time.
 */
#include "support/scripted_request.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "foundation/wqresult.h"
#include "web/wqurl.h"

namespace webtest {
namespace {

// Not owned: set by Script's constructor and cleared by its destructor, after which sends return
// E_FAIL.
Script* g_script = nullptr;

wchar_t* DupHeader(const std::wstring& s) { return wcsdup(s.c_str()); }

class ScriptedRequest final : public CWQInternalComRootTpl<ScriptedRequest>, public virtual iWQHttpRequest {
 public:
  using Interfaces = WQInterfaces<ScriptedRequest, iWQHttpRequest>;

  HRESULT Initialize(iWQWebAuth*, uint32_t, uint32_t, const wchar_t* userAgent) override {
    next_.userAgent = userAgent != nullptr ? userAgent : L"";
    return S_OK;
  }
  HRESULT SetWebAuth(iWQWebAuth*) override { return S_OK; }
  HRESULT Open() override { return S_OK; }
  HRESULT Post(const wchar_t* url, const void* body, uint32_t length, uint32_t flag, const wchar_t* kept) override {
    next_.postFlag = flag;
    next_.kept = kept != nullptr ? kept : L"";
    return Send("POST", url, body, length);
  }
  HRESULT Put(const wchar_t* url, const void* bytes, uint32_t length, uint32_t, uint32_t) override {
    return Send("PUT", url, bytes, length);
  }
  // The body is handed over whatever the send returned, so an HTTP error still delivers its text.
  HRESULT Get(const wchar_t* url, uint8_t** body, uint32_t* length) override {
    HRESULT hr = Send("GET", url, nullptr, 0);
    if (body != nullptr && length != nullptr) {
      GetResponseBody(body, length);
    }
    return hr;
  }
  HRESULT GetToFile(const wchar_t* url, const wchar_t* path) override {
    next_.toFile = path != nullptr ? path : L"";
    // Copied before the send, because Send clears next_.toFile.
    std::string target(next_.toFile.begin(), next_.toFile.end());  // test paths are ASCII
    HRESULT hr = Send("GET", url, nullptr, 0);
    // The file is created or emptied even when the send failed, which is how a cut transfer leaves
    // its partial bytes. O_NOFOLLOW makes the open fail if the path itself is a symbolic link.
    int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      return E_FAIL;
    }
    bool written = write(fd, reply_.data(), reply_.size()) == static_cast<ssize_t>(reply_.size());
    close(fd);
    return written ? hr : E_FAIL;
  }
  HRESULT Probe(const wchar_t* url) override { return Send("HEAD", url, nullptr, 0); }
  HRESULT Delete(const wchar_t* url) override { return Send("DELETE", url, nullptr, 0); }
  HRESULT Patch(const wchar_t* url, const void* body, uint32_t length) override {
    return Send("PATCH", url, body, length);
  }
  HRESULT GetStatus(uint32_t* status, uint32_t*) override {
    if (status == nullptr) {
      return E_INVALIDARG;
    }
    *status = status_;
    return S_OK;
  }
  // The array has one spare element, so a reply without headers still asks calloc for a nonzero
  // size. Each name and value is a separate copy that outlives this object's next send.
  HRESULT GetResponseHeaders(WQWEB_HttpHeader** headers, uint32_t* count) override {
    if (headers == nullptr || count == nullptr) {
      return E_INVALIDARG;
    }
    *headers = static_cast<WQWEB_HttpHeader*>(calloc(replyHeaders_.size() + 1, sizeof(WQWEB_HttpHeader)));
    for (size_t i = 0; i < replyHeaders_.size(); ++i) {
      (*headers)[i].name = DupHeader(replyHeaders_[i].first);
      (*headers)[i].value = DupHeader(replyHeaders_[i].second);
    }
    *count = static_cast<uint32_t>(replyHeaders_.size());
    return S_OK;
  }
  HRESULT GetResponseBody(uint8_t** body, uint32_t* length) override {
    if (body == nullptr || length == nullptr) {
      return E_INVALIDARG;
    }
    *body = nullptr;
    *length = 0;
    // An empty reply succeeds with a null body and length 0.
    if (!reply_.empty()) {
      *body = static_cast<uint8_t*>(malloc(reply_.size()));
      memcpy(*body, reply_.data(), reply_.size());
      *length = static_cast<uint32_t>(reply_.size());
    }
    return S_OK;
  }
  HRESULT AddHeader(const wchar_t* name, const wchar_t* value) override {
    if (name == nullptr || value == nullptr) {
      return E_INVALIDARG;
    }
    next_.headers.emplace_back(name, value);
    return S_OK;
  }
  HRESULT SetDownloadRange(uint32_t first, uint32_t second) override {
    next_.rangeA = first;
    next_.rangeB = second;
    return S_OK;
  }
  // Counts a request as abandoned when no send came since the last call: prepare, prepare, get
  // counts one.
  HRESULT PrepareRequest(IUnknown*, const wchar_t*) override {
    if (prepared_ && g_script != nullptr) {
      g_script->NoteAbandoned();
    }
    prepared_ = true;
    next_.headers.clear();
    next_.toFile.clear();
    return S_OK;
  }
  HRESULT SetFlags(uint32_t) override { return S_OK; }
  HRESULT SetTimeout(uint32_t ms, uint32_t) override {
    next_.timeoutMs = ms;
    return S_OK;
  }
  HRESULT CommitRequest(IUnknown*) override { return S_OK; }
  HRESULT SetOptions(uint32_t options) override {
    next_.options = options;
    return S_OK;
  }

 private:
  HRESULT Send(const char* method, const wchar_t* url, const void* body, uint32_t length) {
    if (g_script == nullptr) {
      return E_FAIL;
    }
    // A copy, not a move: the user agent, options, range and time-out stay in next_ for later
    // sends.
    SentRequest request = next_;
    request.method = method;
    request.url = url != nullptr ? url : L"";
    if (body != nullptr) {
      request.body.assign(static_cast<const char*>(body), length);
    }
    // Script::Send may return without touching its outputs, so the last reply must be cleared
    // first or it would show up again after a failure.
    reply_.clear();
    replyHeaders_.clear();
    status_ = 0;
    prepared_ = false;
    // Headers belong to the request they were added for.
    next_.headers.clear();
    next_.toFile.clear();
    return g_script->Send(std::move(request), &status_, &reply_, &replyHeaders_);
  }

  SentRequest next_;
  bool prepared_ = false;
  uint32_t status_ = 0;
  std::string reply_;
  Headers replyHeaders_;
};

HRESULT ScriptedFactory(iWQHttpRequest** out) {
  return ScriptedRequest::CreateInstance(iWQHttpRequest::kIid, reinterpret_cast<void**>(out));
}

}  // namespace

std::wstring SentRequest::Header(const std::wstring& name) const {
  // Names are compared exactly, case included: "accept" does not find "Accept".
  for (const auto& h : headers) {
    if (h.first == name) {
      return h.second;
    }
  }
  return L"";
}

// Tells a header with an empty value from a missing one, which Header cannot.
bool SentRequest::HasHeader(const std::wstring& name) const {
  for (const auto& h : headers) {
    if (h.first == name) {
      return true;
    }
  }
  return false;
}

Script::Script() {
  g_script = this;
  WQWEB_SetHttpRequestFactory(&ScriptedFactory);
}

Script::~Script() {
  EXPECT_TRUE(queue_.empty()) << queue_.size() << " expected requests were never sent";
  WQWEB_SetHttpRequestFactory(nullptr);
  g_script = nullptr;
}

// Exchanges are played in the order added; returning the script allows chained calls.
Script& Script::Expect(Exchange exchange) {
  queue_.push_back(std::move(exchange));
  return *this;
}

Script& Script::ExpectPost(const std::wstring& url, const std::string& replyBody, uint32_t status) {
  Exchange e;
  e.method = "POST";
  e.url = url;
  e.body = replyBody;
  e.status = status;
  return Expect(std::move(e));
}

HRESULT Script::Send(SentRequest request, uint32_t* status, std::string* body, Headers* headers) {
  // Recorded before the queue is looked at, so an unexpected request shows in Sent() too.
  sent_.push_back(request);
  if (queue_.empty()) {
    ADD_FAILURE() << "unexpected request " << request.method << " to " << std::string(request.url.begin(), request.url.end());
    return E_FAIL;
  }
  // Taken out of the queue before the check runs, so a check may itself add exchanges.
  Exchange e = std::move(queue_.front());
  queue_.pop_front();
  EXPECT_EQ(request.method, e.method);
  // An empty URL in the exchange accepts any URL. A mismatch is recorded as a test failure, yet
  // the reply is still played.
  if (!e.url.empty()) {
    EXPECT_EQ(std::string(request.url.begin(), request.url.end()), std::string(e.url.begin(), e.url.end()));
  }
  if (e.check) {
    e.check(request);
  }
  // The status stays 0 here, and the body is passed on only for a download to a file.
  if (FAILED(e.failure)) {
    if (!request.toFile.empty()) {
      *body = e.body;
    }
    return e.failure;
  }
  *status = e.status;
  *body = e.body;
  *headers = e.replyHeaders;
  // A 404 returns a failure with its body and headers already filled in; a 302 returns S_OK.
  return e.status >= 400 ? WQWEB_HResultFromHttpStatus(e.status) : S_OK;
}

}  // namespace webtest
