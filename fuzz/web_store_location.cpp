// Web-store texts from outside: a location from the policies (UTF-8 after
// the first byte), or a site or drive reply of the server (the first byte
// picks which). An accepted location must lead to the service's own host.
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <string>

#include "foundation/wqconv.h"
#include "store/locations.h"
#include "web/wqurl.h"
#include "web/wqwebstore.h"

namespace {

bool EndsWith(const std::wstring& text, const std::wstring& tail) {
  return text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The token goes wherever the site root leads: read as the transport reads
// it, the root must name the tenant's host under the suffix, and the library
// must lie below that root. Anything else is a wrong decision.
void CheckSiteRoot(const WQWebStoreLocation& where) {
  wchar_t* scheme = nullptr;
  wchar_t* host = nullptr;
  uint32_t port = 0;
  if (FAILED(WQWEB_GetUrlOrigin(where.siteRoot, &scheme, &host, &port))) {
    abort();
  }
  std::wstring tenant = where.tenant;
  for (wchar_t& c : tenant) {
    c = static_cast<wchar_t>(towlower(c));
  }
  const size_t rootLength = wcslen(where.siteRoot);
  const bool good = wcscmp(scheme, L"https") == 0 && EndsWith(host, L".store.test") &&
                    host == tenant + L".store.test" && wcsncmp(where.libraryUrl, where.siteRoot, rootLength) == 0;
  free(scheme);
  free(host);
  if (!good) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 16)) {
    return 0;
  }
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      wchar_t* wide = nullptr;
      if (FAILED(WQSTR_Utf8ToWide(text.c_str(), &wide))) {
        return 0;
      }
      WQWebStoreLocation where = {};
      if (SUCCEEDED(wqweb::ParseLocationWithSuffix(wide, L".store.test", &where))) {
        CheckSiteRoot(where);
        WQWEB_FreeWebStoreLocation(&where);
      }
      free(wide);
      break;
    }
    case 1: {
      wchar_t* id = nullptr;
      if (SUCCEEDED(WQWEB_ParseSiteId(text.data(), static_cast<uint32_t>(text.size()), &id))) {
        free(id);
      }
      break;
    }
    default: {
      wchar_t* id = nullptr;
      if (SUCCEEDED(WQWEB_FindDriveIdByUrl(text.data(), static_cast<uint32_t>(text.size()),
                                           L"https://team.store.test/sites/af/Lib", &id))) {
        free(id);
      }
      break;
    }
  }
  return 0;
}
