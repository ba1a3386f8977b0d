// A request object that sends nothing (every send fails with E_NOTIMPL) and
// records the time-outs it is given.
#pragma once

#include <vector>

#include "web/wqhttp.h"

namespace webtest {

// Lets code set up a request without trouble and then fails it at the send, so a test can look at
// the time-outs chosen without a network. Setup calls return S_OK and ignore their arguments,
// apart from SetTimeout, whose first argument is appended to the public timeouts list. Sends and
// the calls that read a reply return E_NOTIMPL and leave their output parameters untouched, so
// callers must not rely on those after a failure.
class RecordingRequest : public CWQInternalComRootTpl<RecordingRequest>, public virtual iWQHttpRequest {
 public:
  using Interfaces = WQInterfaces<RecordingRequest, iWQHttpRequest>;
  HRESULT Initialize(iWQWebAuth*, uint32_t, uint32_t, const wchar_t*) override { return S_OK; }
  HRESULT SetWebAuth(iWQWebAuth*) override { return S_OK; }
  HRESULT Open() override { return S_OK; }
  HRESULT Post(const wchar_t*, const void*, uint32_t, uint32_t, const wchar_t*) override { return E_NOTIMPL; }
  HRESULT Put(const wchar_t*, const void*, uint32_t, uint32_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT Get(const wchar_t*, uint8_t**, uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetToFile(const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
  HRESULT Probe(const wchar_t*) override { return E_NOTIMPL; }
  HRESULT Delete(const wchar_t*) override { return E_NOTIMPL; }
  HRESULT Patch(const wchar_t*, const void*, uint32_t) override { return E_NOTIMPL; }
  HRESULT GetStatus(uint32_t*, uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetResponseHeaders(WQWEB_HttpHeader**, uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetResponseBody(uint8_t**, uint32_t*) override { return E_NOTIMPL; }
  HRESULT AddHeader(const wchar_t*, const wchar_t*) override { return S_OK; }
  HRESULT SetDownloadRange(uint32_t, uint32_t) override { return S_OK; }
  HRESULT PrepareRequest(IUnknown*, const wchar_t*) override { return S_OK; }
  HRESULT SetFlags(uint32_t) override { return S_OK; }
  HRESULT SetTimeout(uint32_t ms, uint32_t) override {
    timeouts.push_back(ms);
    return S_OK;
  }
  HRESULT CommitRequest(IUnknown*) override { return S_OK; }
  HRESULT SetOptions(uint32_t) override { return S_OK; }

  // Kept in call order with repeats; PrepareRequest does not clear it, so it covers the object's
  // whole life.
  std::vector<uint32_t> timeouts;
};

}  // namespace webtest
