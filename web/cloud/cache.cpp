// The connector's list cache and the ready-made completion functions.
#include <cstdlib>
#include <new>

#include "foundation/wqstring.h"
#include "web/wqcloud.h"

void WQCLOUD_FreeCacheEntry(WQCloudCacheEntry* entry) {
  if (entry != nullptr) {
    WQCLOUD_FreeItems(entry->items, entry->count);
    free(entry);
  }
}

void WQCloudItemCache::Destroy() {
  for (auto& [key, entry] : map_) {
    WQCLOUD_FreeItems(entry.items, entry.count);
  }
  map_.clear();
}

HRESULT WQCloudItemCache::Remove(const wchar_t* key) {
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  auto it = map_.find(key);
  if (it == map_.end()) {
    return S_FALSE;
  }
  WQCLOUD_FreeItems(it->second.items, it->second.count);
  map_.erase(it);
  return S_OK;
}

int WQCloudItemCache::Contains(const wchar_t* key) const {
  return key != nullptr && map_.count(key) != 0 ? 1 : 0;
}

HRESULT WQCloudItemCache::Lookup(const wchar_t* key, WQCloudItem*** items, uint32_t* count) const {
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  auto it = map_.find(key);
  if (it == map_.end()) {
    return E_NOTFOUND;
  }
  const WQCloudCacheEntry& entry = it->second;
  if (items != nullptr) {
    WQCloudItem** copy = nullptr;
    if (entry.items != nullptr && entry.count != 0 &&
        (copy = WQCLOUD_CopyItems(entry.items, entry.count)) == nullptr) {
      return E_OUTOFMEMORY;
    }
    *items = copy;
  }
  if (count != nullptr) {
    *count = entry.count;
  }
  return S_OK;
}

HRESULT WQCloudItemCache::LookupEntry(const wchar_t* key, WQCloudCacheEntry** entry) const {
  if (key == nullptr || entry == nullptr) {
    return E_INVALIDARG;
  }
  WQCloudItem** items = nullptr;
  uint32_t count = 0;
  HRESULT hr = Lookup(key, &items, &count);
  if (FAILED(hr)) {
    return hr;
  }
  if (items == nullptr) {
    *entry = nullptr;
    return S_OK;
  }
  auto* made = static_cast<WQCloudCacheEntry*>(calloc(1, sizeof(WQCloudCacheEntry)));
  if (made == nullptr) {
    WQCLOUD_FreeItems(items, count);
    return E_OUTOFMEMORY;
  }
  made->items = items;
  made->count = count;
  *entry = made;
  return S_OK;
}

HRESULT WQCloudItemCache::GetEntry(const wchar_t* key, WQCloudCacheEntry** entry) {
  if (key == nullptr || entry == nullptr) {
    return E_INVALIDARG;
  }
  auto it = map_.find(key);
  if (it == map_.end()) {
    return E_NOTFOUND;
  }
  *entry = &it->second;
  return S_OK;
}

HRESULT WQCloudItemCache::Store(const wchar_t* key, WQCloudItem* const* items, uint32_t count, int replace) {
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  auto it = map_.find(key);
  if (it != map_.end() && replace == 0) {
    return WQCLOUD_S_ALREADY_EXISTS;
  }
  WQCloudCacheEntry fresh{nullptr, count};
  if (items != nullptr && count != 0) {
    fresh.items = WQCLOUD_CopyItems(items, count);
    if (fresh.items == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  if (it != map_.end()) {
    WQCLOUD_FreeItems(it->second.items, it->second.count);
    it->second = fresh;
    return S_OK;
  }
  try {
    map_.emplace(key, fresh);
  } catch (const std::bad_alloc&) {
    WQCLOUD_FreeItems(fresh.items, fresh.count);
    return E_UNEXPECTED;
  }
  return S_OK;
}

HRESULT WQCloudItemCache::StoreEntry(const wchar_t* key, const WQCloudCacheEntry* entry, int replace) {
  HRESULT hr = Store(key, entry != nullptr ? entry->items : nullptr, entry != nullptr ? entry->count : 0, replace);
  return hr > 0 ? S_OK : hr;
}

// ---------------------------------------------------------------------------

HRESULT WQCLOUD_OnDataResult(void* userData, iWQCloudRequestResult* result) {
  if (userData == nullptr || result == nullptr) {
    return S_OK;
  }
  WQBstr data = nullptr;
  HRESULT hr = result->GetData(&data);
  if (FAILED(hr)) {
    return hr;
  }
  if (data != nullptr) {
    *static_cast<WQBstr*>(userData) = data;
  }
  return S_OK;
}

HRESULT WQCLOUD_OnItemsResult(void* userData, iWQCloudRequestResult* result) {
  if (userData == nullptr || result == nullptr) {
    return S_OK;
  }
  auto* out = static_cast<WQCloudItemsOut*>(userData);
  WQCloudItem** items = nullptr;
  uint32_t count = 0;
  HRESULT hr = result->GetItems(&count, &items);
  if (FAILED(hr)) {
    return hr;
  }
  out->items = items;
  out->count = count;
  return S_OK;
}

HRESULT WQCLOUD_OnSingleItemResult(void* userData, iWQCloudRequestResult* result) {
  if (userData == nullptr || result == nullptr) {
    return S_OK;
  }
  WQCloudItem** items = nullptr;
  uint32_t count = 0;
  HRESULT hr = result->GetItems(&count, &items);
  if (FAILED(hr)) {
    return hr;
  }
  if (count == 1 && items != nullptr) {
    *static_cast<WQCloudItem**>(userData) = items[0];
    items[0] = nullptr;
  }
  WQCLOUD_FreeItems(items, count);
  return S_OK;
}

HRESULT WQCLOUD_OnGrantsResult(void* userData, iWQCloudRequestResult* result) {
  if (userData == nullptr || result == nullptr) {
    return S_OK;
  }
  auto* out = static_cast<WQCloudGrantsOut*>(userData);
  WQCloudGrant** grants = nullptr;
  uint32_t count = 0;
  HRESULT hr = result->GetGrants(&count, &grants);
  if (FAILED(hr)) {
    return hr;
  }
  out->grants = grants;
  out->count = count;
  return S_OK;
}
