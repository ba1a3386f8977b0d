// Web-store texts from outside: a location from the policies (UTF-8 after
// the first byte), or a site or drive reply of the server (the first byte
// picks which).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/wqconv.h"
#include "store/locations.h"
#include "web/wqwebstore.h"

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
