// A request object over libcurl, for tests that need a real HTTP stack: it
// speaks HTTPS, trusts only the CA it is given, never follows redirects
// and keeps status, headers and body of the last exchange. PrepareRequest
// starts a request from no headers.
#pragma once

#include <string>

#include "web/wqhttp.h"

namespace webtest {

// Installs the factory of curl request objects trusting caFile; an empty
// path removes it.
void InstallCurlRequests(const std::string& caFile);

}  // namespace webtest
