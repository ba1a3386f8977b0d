// A request object that plays a script: each request sent must be the next
// one the script expects (method and URL; a check may look at headers and
// body), and gets the script's recorded reply, an HTTP error with its body,
// or a network failure. Every request sent is kept for later checks. Like
// the host's objects, PrepareRequest starts a request from no headers.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "web/wqhttp.h"

namespace webtest {

using Headers = std::vector<std::pair<std::wstring, std::wstring>>;

struct SentRequest {
  std::string method;
  std::wstring url;
  Headers headers;  // in the order they were added
  std::string body;
  std::wstring userAgent;
  uint32_t options = 0;
  uint32_t postFlag = 0;
  std::wstring kept;
  uint32_t rangeA = 0, rangeB = 0;  // the last download range set
  std::wstring toFile;              // GetToFile's local path
  uint32_t timeoutMs = 0;           // the last time-out set on the object

  // The value of the first header of that name ("" when none).
  std::wstring Header(const std::wstring& name) const;
  bool HasHeader(const std::wstring& name) const;
};

struct Exchange {
  std::string method;
  std::wstring url;
  uint32_t status = 200;
  std::string body;
  Headers replyHeaders;
  // A transport failure instead of a reply; a download to a file still
  // gets the body's bytes written first, as a transfer cut half-way.
  HRESULT failure = S_OK;
  std::function<void(const SentRequest&)> check;
};

class Script {
 public:
  Script();
  ~Script();  // every exchange must have been used
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  Script& Expect(Exchange exchange);
  // A JSON reply of status 200.
  Script& ExpectPost(const std::wstring& url, const std::string& replyBody, uint32_t status = 200);
  const std::vector<SentRequest>& Sent() const { return sent_; }
  // Requests prepared and then left unsent (prepared again before a send).
  size_t Abandoned() const { return abandoned_; }
  void NoteAbandoned() { ++abandoned_; }
  size_t Remaining() const { return queue_.size(); }

  // Called by the request objects.
  HRESULT Send(SentRequest request, uint32_t* status, std::string* body, Headers* headers);

 private:
  std::deque<Exchange> queue_;
  std::vector<SentRequest> sent_;
  size_t abandoned_ = 0;
};

}  // namespace webtest
