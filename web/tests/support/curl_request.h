// A request object over libcurl, for tests that need a real HTTP stack: it
// speaks HTTPS, trusts only the CA it is given, never follows redirects
// and keeps status, headers and body of the last exchange. Like a host's
// object it keeps its connection from one request to the next (one libcurl
// handle for its life). PrepareRequest starts a request from no headers.
#pragma once

#include <string>

#include "web/wqhttp.h"

namespace webtest {

// Installs the factory of curl request objects trusting caFile; an empty
// path removes it.
void InstallCurlRequests(const std::string& caFile);

// Whether the objects hold a body to the reply's Content-Length, as
// libcurl does; without, a body the server cut short by closing passes as
// whole, as with a host's object that does not compare the two.
void SetCurlHoldsBodiesToLength(bool hold);

}  // namespace webtest
