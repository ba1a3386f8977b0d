// The URL helpers on arbitrary text (UTF-8 bytes): analysis, splitting,
// cracking and rebuilding, port stripping, joining, percent coding and the
// origin that decides where credentials go.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/wqconv.h"
#include "web/wqurl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.find('\0') != std::string::npos) {
    return 0;
  }
  char* narrow = nullptr;
  if (WQWEB_PercentDecode(bytes.c_str(), &narrow) == S_OK) {
    free(narrow);
  }
  if (WQWEB_PercentEncode(bytes.c_str(), &narrow, 1, 4) == S_OK) {
    free(narrow);
  }
  wchar_t* url = nullptr;
  if (WQUTF8_ToWide(bytes.c_str(), &url) != S_OK) {
    return 0;
  }
  int32_t authority = 0;
  wchar_t* out = nullptr;
  wchar_t* second = nullptr;
  uint32_t port = 0;
  if (WQWEB_AnalyzeUrl(url, &authority, &out, &port) == S_OK) {
    free(out);
  }
  WQWEB_UrlParts* parts = nullptr;
  if (WQWEB_CrackUrl(url, &parts) == S_OK) {
    if (WQWEB_BuildUrl(parts, &out) == S_OK) {
      free(out);
    }
    WQWEB_FreeUrlParts(parts);
  }
  if (WQWEB_StripPort(url, &out, &port) == S_OK) {
    free(out);
  }
  if (WQWEB_SplitAuthorityPath(url, &out, &second) == S_OK) {
    free(out);
    free(second);
  }
  if (WQWEB_SplitLastSegment(url, L'/', &out, &second) == S_OK) {
    free(out);
    free(second);
  }
  if (WQWEB_JoinUrl(url, url, &out, 1) == S_OK) {
    free(out);
  }
  if (WQWEB_PercentDecodeWide(url, &out) == S_OK) {
    free(out);
  }
  if (WQWEB_EncodeQueryValue(url, &out) == S_OK) {
    free(out);
  }
  if (WQWEB_BuildUserAgent(url, url, &out) == S_OK) {
    free(out);
  }
  if (WQWEB_EncodeIdSegment(url, &out) == S_OK) {
    free(out);
  }
  if (WQWEB_GetUrlOrigin(url, &out, &second, &port) == S_OK) {
    free(out);
    free(second);
  }
  WQWEB_IsSameOrigin(url, L"https://site.example/p");
  free(url);
  return 0;
}
