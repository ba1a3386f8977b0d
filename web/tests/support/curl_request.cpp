/*
 * Carries out real HTTPS exchanges through libcurl behind the request interface the web code uses.
 * Setters and AddHeader only store values; the verbs all end in Send, which puts the stored values
 * on the handle, runs the transfer synchronously and turns the outcome into an HRESULT. During the
 * transfer, callbacks fill the reply body or a file, collect the headers and ask the pace check.
 * Headers and range serve a single request, while timeouts, body limit and pace check stay until
 * they are changed. The CA path and the rule for short bodies are shared by all objects and read
 * during each Send.
 */
#include "support/curl_request.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "foundation/wqresult.h"
#include "web/wqurl.h"

namespace webtest {
namespace {

// Read at each Send and not when an object is made, so a new path also applies to existing
// objects.
std::string g_caFile;
bool g_holdToLength = true;

// A null text gives an empty string. Each character is cut to one byte, which also applies to the
// file path in GetToFile.
std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text != nullptr && *text != L'\0'; ++text) {
    out += static_cast<char>(*text);  // URLs and header texts of the tests are ASCII
  }
  return out;
}

// Widens byte by byte without decoding UTF-8, so a multi-byte character would become several wide
// ones.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A body held in memory, to a limit (0: none).
struct Held {
  // Not owned: Send points it at the reply_ of the request object.
  std::string* body;
  uint64_t limit;
  // Tells a stop at the limit from other write failures, which libcurl reports with the same code.
  bool over;
};

// libcurl takes any return value other than the size offered as an error and ends the transfer.
// With a limit of 10 and 8 bytes held, a piece of 2 still fits, while a piece of 3 is refused
// whole and sets over.
size_t Collect(char* data, size_t size, size_t count, void* target) {
  auto* held = static_cast<Held*>(target);
  if (held->limit != 0 && held->body->size() + size * count > held->limit) {
    held->over = true;
    return 0;  // stops the transfer: the rest is never received
  }
  held->body->append(data, size * count);
  return size * count;
}

// Needs the handle to look up the status while the body is arriving. The descriptor belongs to
// GetToFile, which closes it.
struct FileSink {
  CURL* curl;
  int fd;
  Held* errorReply;
};

// Writes a reply straight to a file (an error reply stays in memory); a
// short write stops the transfer.
size_t WriteToFile(char* data, size_t size, size_t count, void* target) {
  auto* sink = static_cast<FileSink*>(target);
  // The status line comes before the body, so the code is already known at the first piece.
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    // An error text never reaches the file. Going through Collect also puts it under the body
    // limit, which a successful download to a file is not.
    return Collect(data, size, count, sink->errorReply);
  }
  const int fd = sink->fd;
  size_t left = size * count;
  // write may take fewer bytes than offered: of 16384 it might take 10000, and the next round
  // offers the remaining 6384.
  while (left != 0) {
    ssize_t n = write(fd, data, left);
    if (n <= 0) {
      return 0;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return size * count;
}

// The caller's pace check, asked on libcurl's progress calls.
struct Pacer {
  // Gets the context and the bytes moved so far, received and sent added together.
  HRESULT (*check)(void*, uint64_t);
  void* context;
  HRESULT result;
};

// A nonzero return makes libcurl abort the transfer. The check's own failure code is kept in
// result so that Send can return it in place of a general network error.
int AskPace(void* target, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* pacer = static_cast<Pacer*>(target);
  pacer->result = pacer->check(pacer->context, static_cast<uint64_t>(received) + static_cast<uint64_t>(sent));
  return FAILED(pacer->result) ? 1 : 0;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* target) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(target);
  std::string line(data, size * count);
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    headers->emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

class CurlRequest final : public CWQInternalComRootTpl<CurlRequest>, public virtual iWQHttpRequest {
 public:
  using Interfaces = WQInterfaces<CurlRequest, iWQHttpRequest>;
  ~CurlRequest() {
    if (curl_ != nullptr) {
      curl_easy_cleanup(curl_);
    }
  }

  // Only the user agent is kept. The web-auth object is ignored here and in SetWebAuth, so
  // authorisation headers must come in through AddHeader.
  HRESULT Initialize(iWQWebAuth*, uint32_t, uint32_t, const wchar_t* userAgent) override {
    userAgent_ = Narrow(userAgent);
    return S_OK;
  }
  HRESULT SetWebAuth(iWQWebAuth*) override { return S_OK; }
  HRESULT Open() override { return S_OK; }
  HRESULT Post(const wchar_t* url, const void* body, uint32_t length, uint32_t, const wchar_t*) override {
    return Send("POST", url, body, length);
  }
  HRESULT Put(const wchar_t* url, const void* bytes, uint32_t length, uint32_t, uint32_t) override {
    return Send("PUT", url, bytes, length);
  }
  // The body is copied out even when Send failed, so the caller also gets the text of an error
  // reply. The result returned is that of Send.
  HRESULT Get(const wchar_t* url, uint8_t** body, uint32_t* length) override {
    HRESULT hr = Send("GET", url, nullptr, 0);
    if (body != nullptr && length != nullptr) {
      GetResponseBody(body, length);
    }
    return hr;
  }
  HRESULT GetToFile(const wchar_t* url, const wchar_t* path) override {
    // The file is emptied before the request starts, so a failed download leaves it empty or
    // partly written. A symbolic link as the last path component is refused, and a new file is
    // accessible to its owner only.
    const int fd = open(Narrow(path).c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      return E_FAIL;
    }
    HRESULT hr = Send("GET", url, nullptr, 0, fd);
    close(fd);
    return hr;
  }
  HRESULT Probe(const wchar_t* url) override { return Send("HEAD", url, nullptr, 0); }
  HRESULT Delete(const wchar_t* url) override { return Send("DELETE", url, nullptr, 0); }
  HRESULT Patch(const wchar_t* url, const void* body, uint32_t length) override {
    return Send("PATCH", url, body, length);
  }
  // The status is 0 before the first reply and after a transfer that failed without one. The
  // second argument is not written.
  HRESULT GetStatus(uint32_t* status, uint32_t*) override {
    if (status == nullptr) {
      return E_INVALIDARG;
    }
    *status = status_;
    return S_OK;
  }
  HRESULT GetResponseHeaders(WQWEB_HttpHeader** headers, uint32_t* count) override {
    if (headers == nullptr || count == nullptr) {
      return E_INVALIDARG;
    }
    *headers = static_cast<WQWEB_HttpHeader*>(calloc(replyHeaders_.size() + 1, sizeof(WQWEB_HttpHeader)));
    // One element more than needed is allocated, so a reply without headers does not ask for zero
    // bytes and a null here does mean lack of memory.
    if (*headers == nullptr) {
      return E_OUTOFMEMORY;
    }
    for (size_t i = 0; i < replyHeaders_.size(); ++i) {
      (*headers)[i].name = wcsdup(Widen(replyHeaders_[i].first).c_str());
      (*headers)[i].value = wcsdup(Widen(replyHeaders_[i].second).c_str());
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
    // An empty body is a success with a null pointer and length 0. Otherwise the caller gets its
    // own malloc copy, and the object keeps the reply until the next Send.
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
  HRESULT AddHeader(const wchar_t* name, const wchar_t* value) override {
    if (name == nullptr || value == nullptr) {
      return E_INVALIDARG;
    }
    headers_.push_back(Narrow(name) + ": " + Narrow(value));
    return S_OK;
  }
  // The first and the last byte asked for; both 0 for the whole body.
  HRESULT SetDownloadRange(uint32_t first, uint32_t last) override {
    // Both ends are included: 100 and 199 become "100-199", which is 100 bytes.
    range_ = first != 0 || last != 0 ? std::to_string(first) + "-" + std::to_string(last) : std::string();
    return S_OK;
  }
  HRESULT PrepareRequest(IUnknown*, const wchar_t*) override {
    // Call this before AddHeader and SetDownloadRange, as it drops what they stored.
    headers_.clear();
    range_.clear();
    return S_OK;
  }
  HRESULT SetFlags(uint32_t) override { return S_OK; }
  HRESULT SetTimeout(uint32_t ms, uint32_t) override {
    timeoutMs_ = ms;
    return S_OK;
  }
  HRESULT CommitRequest(IUnknown*) override { return S_OK; }
  HRESULT SetOptions(uint32_t) override { return S_OK; }
  HRESULT SetProgressTimeout(uint32_t ms) override {
    progressMs_ = ms;
    return S_OK;
  }
  HRESULT SetBodyLimit(uint64_t bytes) override {
    bodyLimit_ = bytes;
    return S_OK;
  }
  HRESULT SetPaceCheck(HRESULT (*check)(void*, uint64_t), void* context) override {
    // The context is only borrowed, so it must stay valid for every Send that follows until the
    // check is replaced.
    pacer_ = Pacer{check, context, S_OK};
    return S_OK;
  }

 private:
  // Performs one exchange. With a descriptor in fd a successful body goes to that file; with the
  // default -1 it goes to reply_.
  HRESULT Send(const char* method, const wchar_t* url, const void* body, uint32_t length, int fd = -1) {
    // Cleared first, so that after a failure nobody reads the status or body of the previous
    // exchange.
    reply_.clear();
    replyHeaders_.clear();
    status_ = 0;
    if (curl_ == nullptr) {
      curl_ = curl_easy_init();
      if (curl_ == nullptr) {
        return E_OUTOFMEMORY;
      }
    } else {
      // The reset drops all options but keeps open connections, which is what lets the next
      // request reuse them. Every option therefore has to be set again below.
      curl_easy_reset(curl_);
    }
    CURL* curl = curl_;
    const std::string target = Narrow(url);
    curl_slist* list = nullptr;
    for (const std::string& h : headers_) {
      list = curl_slist_append(list, h.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    // The custom request only changes the method's name. Without NOBODY libcurl would wait for a
    // body that a HEAD reply does not have.
    if (strcmp(method, "HEAD") == 0) {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    }
    if (body != nullptr) {
      // libcurl does not copy these bytes; the caller's buffer has to last until the transfer
      // ends. The length is set explicitly because a body may contain zero bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    if (!range_.empty()) {
      curl_easy_setopt(curl, CURLOPT_RANGE, range_.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent_.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, g_caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // A hang guard: large transfers under the sanitizers take their time.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs_ != 0 ? timeoutMs_ : 600000));
    // No byte for progressMs_: libcurl counts whole seconds of less than
    // one byte a second, from the connection on.
    if (progressMs_ != 0) {
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(progressMs_));
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
      // Rounds up to whole seconds: 1500 ms gives 2 and 1 ms gives 1. Rounding down could give 0,
      // which turns the check off.
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>((progressMs_ + 999) / 1000));
    }
    // A download to a file keeps only an error reply in memory.
    Held held{&reply_, bodyLimit_, false};
    // held and sink are locals whose addresses the handle keeps. The reset in the next Send drops
    // those before another transfer runs.
    FileSink sink{curl, fd, &held};
    if (fd >= 0) {
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteToFile);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    } else {
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &held);
    }
    pacer_.result = S_OK;
    if (pacer_.check != nullptr) {
      // Progress calls are off by default; without this option AskPace would never run.
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AskPace);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &pacer_);
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &replyHeaders_);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A request object never follows a redirect (libcurl would carry every
    // header but Authorization to the new host).
    long redirects = 0;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    EXPECT_EQ(redirects, 0L) << target;
    curl_slist_free_all(list);
    // Done before any of the returns below, so a failed request does not pass its headers or range
    // on to the next one.
    headers_.clear();
    range_.clear();
    if (rc == CURLE_COULDNT_CONNECT) {
      return E_WQ_NO_NETWORK_CONNEXION;
    }
    // Covers the total time, the connection time and the low-speed limit alike.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return E_TIMEOUT;
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && FAILED(pacer_.result)) {
      return pacer_.result;
    }
    // Has to come before the general error test, because libcurl reports this stop as a write
    // error. The partial body is dropped, but the status is kept for the caller.
    if (held.over) {
      reply_.clear();
      reply_.shrink_to_fit();
      status_ = static_cast<uint32_t>(status);
      return E_INVALID_DATA;
    }
    // A body shorter than its Content-Length passes as whole when bodies
    // are not held to it.
    if (rc != CURLE_OK && !(rc == CURLE_PARTIAL_FILE && !g_holdToLength)) {
      return E_WQ_UNKNOWN_NETWORK_ERROR;
    }
    status_ = static_cast<uint32_t>(status);
    // Redirect replies are below 400 and so count as success; the caller sees them through
    // GetStatus.
    return status_ >= 400 ? WQWEB_HResultFromHttpStatus(status_) : S_OK;
  }

  // Created by the first Send and kept until the destructor.
  CURL* curl_ = nullptr;
  std::string userAgent_;
  std::vector<std::string> headers_;
  std::string range_;
  uint32_t timeoutMs_ = 0;
  uint32_t progressMs_ = 0;
  uint64_t bodyLimit_ = 0;
  Pacer pacer_{nullptr, nullptr, S_OK};
  uint32_t status_ = 0;
  std::string reply_;
  std::vector<std::pair<std::string, std::string>> replyHeaders_;
};

HRESULT CurlFactory(iWQHttpRequest** out) {
  return CurlRequest::CreateInstance(iWQHttpRequest::kIid, reinterpret_cast<void**>(out));
}

}  // namespace

void InstallCurlRequests(const std::string& caFile) {
  // A static initialiser, so libcurl's global setup runs once however often a test installs the
  // factory.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  g_caFile = caFile;
  // Each install returns to the strict rule, so a test that wants short bodies accepted must call
  // SetCurlHoldsBodiesToLength afterwards.
  g_holdToLength = true;
  WQWEB_SetHttpRequestFactory(caFile.empty() ? nullptr : &CurlFactory);
}

void SetCurlHoldsBodiesToLength(bool hold) { g_holdToLength = hold; }

}  // namespace webtest
