// Connecting to an arbitrary URL (UTF-8 bytes): the scheme handling and the
// library's URL parsing, without any network traffic (no bind is asked
// for, and nothing is searched).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "directory/wqldap.h"
#include "foundation/wqconv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  wchar_t* url = nullptr;
  if (bytes.find('\0') != std::string::npos || WQUTF8_ToWide(bytes.c_str(), &url) != S_OK) {
    return 0;
  }
  WQComPtr<iWQOpenLDAPSearch> search;
  if (WQLDAP_CreateSearch(search.Put()) == S_OK && SUCCEEDED(search->Connect(url, nullptr, nullptr, 1))) {
    search->Close();
  }
  free(url);
  return 0;
}
