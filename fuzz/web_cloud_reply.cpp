// A document library's reply (arbitrary bytes) read by the cloud reply
// parsers; the first byte picks the kind of reply, the rest is its text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/wqcloudparse.h"

using namespace wqcloud;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) {
    return 0;
  }
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* t = text.c_str();
  const uint32_t n = static_cast<uint32_t>(text.size());
  switch (data[0] % 10) {
    case 0: {
      WQCloudItem* item = nullptr;
      if (SUCCEEDED(ParseItemReply(t, n, &item))) {
        WQCLOUD_FreeItem(WQCLOUD_CopyItem(item));
        WQCLOUD_FreeItem(item);
      }
      break;
    }
    case 1:
    case 2: {
      WQCloudItem** items = nullptr;
      uint32_t count = 0;
      wchar_t* next = nullptr;
      if (SUCCEEDED(ParseItemList(t, n, &items, &count, &next, data[0] & 0x10, data[0] & 0x20, 0))) {
        WQCLOUD_FreeItems(items, count);
        free(next);
      }
      break;
    }
    case 3: {
      WQCloudItem** items = nullptr;
      uint32_t count = 0;
      if (SUCCEEDED(ParseSharedWithMe(t, n, &items, &count, nullptr, data[0] & 0x10))) {
        WQCLOUD_FreeItems(items, count);
      }
      break;
    }
    case 4: {
      WQCloudPermission** perms = nullptr;
      uint32_t count = 0;
      if (SUCCEEDED(ParsePermissions(t, n, &perms, &count))) {
        WQCLOUD_FreePermissions(perms, count);
      }
      break;
    }
    case 5:
    case 6: {
      WQCloudGrant** grants = nullptr;
      uint32_t count = 0;
      HRESULT hr = data[0] % 10 == 5 ? ParseGrantReply(t, n, &grants, &count)
                                     : ParseSharingInformation(t, n, &grants, &count);
      if (SUCCEEDED(hr)) {
        WQCLOUD_FreeGrants(grants, count);
      }
      break;
    }
    case 7: {
      WQComPtr<iWQJSONItem> root;
      WQCloudUser* user = nullptr;
      if (SUCCEEDED(WQJSON_Parse(t, n, root.Put())) && SUCCEEDED(ParseSiteUser(root.Get(), &user))) {
        WQCLOUD_FreeUser(user);
      }
      break;
    }
    case 8: {
      WQCloudCurrentUser user{};
      ParseCurrentUser(t, n, &user);
      WQCLOUD_ClearCurrentUser(&user);
      break;
    }
    default: {
      WQComPtr<iWQJSONItem> root, error;
      wchar_t* id = nullptr;
      if (SUCCEEDED(ParseDriveId(t, n, &id))) {
        free(id);
      }
      if (SUCCEEDED(WQJSON_Parse(t, n, root.Put())) && SUCCEEDED(root->GetMember(L"error", error.Put(), 0))) {
        wchar_t *code = nullptr, *message = nullptr, *inner = nullptr;
        if (SUCCEEDED(ParseServerError(error.Get(), &code, &message, &inner))) {
          free(code);
          free(message);
          free(inner);
        }
      }
      break;
    }
  }
  return 0;
}
