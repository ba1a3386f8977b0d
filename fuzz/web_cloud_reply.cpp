// A document library's reply (arbitrary bytes) read by the cloud reply
// parsers; the first byte picks the kind of reply, the rest is its text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/packed.h"
#include "web/wqcloudparse.h"

using namespace wqcloud;

namespace {

std::wstring Dump(const wchar_t* text) { return text == nullptr ? std::wstring(L"\x1") : text + std::wstring(L"\x2"); }

std::wstring Dump(const WQCloudGrant* g) {
  if (g == nullptr) {
    return L"\x3";
  }
  return Dump(g->reserved) + Dump(g->principal) + Dump(g->loginName) + Dump(g->displayName) + Dump(g->linkUrl) +
         Dump(g->siteUrl) + Dump(g->shareId) + std::to_wstring(g->role) + L"," + std::to_wstring(g->grantKind) +
         L"," + std::to_wstring(g->linkKind);
}

std::wstring Dump(const WQCloudUser* u) {
  if (u == nullptr) {
    return L"\x3";
  }
  return Dump(u->id) + Dump(u->principalName) + Dump(u->email) + Dump(u->displayName) + Dump(u->title) +
         Dump(u->loginName) + Dump(u->tenantName) + std::to_wstring(u->flags);
}

// Every field of a record as one text, so two readings compare whole.
std::wstring Dump(const WQCloudItem* it) {
  if (it == nullptr) {
    return L"\x3";
  }
  std::wstring out;
  for (const wchar_t* text : {it->driveId, it->id, it->driveRootUrl, it->itemUrl, it->pathUrl, it->parentItemUrl,
                              it->parentPathUrl, it->name, it->drivePath, it->webUrl, it->createdBy, it->modifiedBy,
                              it->checkedOutByEmail, it->checkedOutByName}) {
    out += Dump(text);
  }
  for (const int64_t v : {it->createdTime, it->lastModifiedTime, it->writeTime, it->size}) {
    out += std::to_wstring(v) + L",";
  }
  for (const uint32_t v : {it->isFolder, it->isShared, it->childCount, it->grantCount, it->permissionCount,
                           it->isRemote, it->isCheckedOut, it->userCount, it->isValid}) {
    out += std::to_wstring(v) + L",";
  }
  out += it->grants == nullptr ? L"-" : L"+";
  for (uint32_t i = 0; it->grants != nullptr && i < it->grantCount; ++i) {
    out += Dump(it->grants[i]);
  }
  out += it->users == nullptr ? L"-" : L"+";
  for (uint32_t i = 0; it->users != nullptr && i < it->userCount; ++i) {
    out += Dump(it->users[i]);
  }
  return out;
}

}  // namespace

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
      const HRESULT hr = ParseItemList(t, n, &items, &count, &next, data[0] & 0x10, data[0] & 0x20, 0);
      // The element-wise page reader must answer exactly as one tree of the reply does.
      WQCloudItem** whole = nullptr;
      uint32_t wholeCount = 0;
      wchar_t* wholeNext = nullptr;
      const HRESULT wholeHr =
          ParseItemListWhole(t, n, &whole, &wholeCount, &wholeNext, data[0] & 0x10, data[0] & 0x20, 0);
      if (hr != wholeHr) {
        abort();
      }
      if (SUCCEEDED(hr)) {
        if (count != wholeCount || Dump(next) != Dump(wholeNext)) {
          abort();
        }
        for (uint32_t i = 0; i < count; ++i) {
          if (Dump(items[i]) != Dump(whole[i])) {
            abort();
          }
        }
      }
      // Without filters, listings read pages packed: unpacked, they must
      // equal the same reading.
      if ((data[0] & 0x20) == 0) {
        PackedList page;
        wchar_t* pageNext = nullptr;
        const HRESULT pageHr = ParseItemPage(t, n, data[0] & 0x10, &page, &pageNext);
        if (pageHr != wholeHr) {
          abort();
        }
        if (SUCCEEDED(pageHr)) {
          WQCloudItem** unpacked = nullptr;
          if (SUCCEEDED(page.Unpack(&unpacked))) {
            if (page.Count() != wholeCount || Dump(pageNext) != Dump(wholeNext)) {
              abort();
            }
            for (uint32_t i = 0; i < wholeCount; ++i) {
              if (Dump(unpacked[i]) != Dump(whole[i])) {
                abort();
              }
            }
            WQCLOUD_FreeItems(unpacked, wholeCount);
          }
        }
        free(pageNext);
      }
      if (SUCCEEDED(hr)) {
        WQCLOUD_FreeItems(items, count);
        WQCLOUD_FreeItems(whole, wholeCount);
        free(next);
        free(wholeNext);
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
