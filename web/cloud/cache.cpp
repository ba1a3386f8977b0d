// The connector's list cache and the ready-made completion functions.
#include <cstdlib>
#include <new>

#include "foundation/wqstring.h"
#include "cloud/packed.h"
#include "web/wqcloud.h"

// Keeps item lists by key in packed form and unpacks them into plain records when a reader asks.
// Store packs and Put files the list; Lookup and LookupEntry give copies the caller frees,
// GetEntry lends records kept in the cache, and FindList shares the packed list. A known key may
// hold an empty list, which counts as found. Nothing here takes a lock, so callers must keep
// threads apart. The completion functions at the end move a result's data into the variable passed
// as userData.
void WQCLOUD_FreeCacheEntry(WQCloudCacheEntry* entry) {
  if (entry != nullptr) {
    WQCLOUD_FreeItems(entry->items, entry->count);
    free(entry);
  }
}

// Frees the records GetEntry unpacked, so what it lent ends with the key.
WQCloudItemCache::Stored::~Stored() { WQCLOUD_FreeItems(view.items, view.count); }

uint32_t WQCloudItemCache::Stored::Count() const { return list ? list->Count() : 0; }

void WQCloudItemCache::Destroy() { map_.clear(); }

// S_FALSE tells a missing key from a removed one; both are successes.
HRESULT WQCloudItemCache::Remove(const wchar_t* key) {
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  auto it = map_.find(key);
  if (it == map_.end()) {
    return S_FALSE;
  }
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
  const Stored& entry = it->second;
  if (items != nullptr) {
    WQCloudItem** copy = nullptr;
    // An empty list is not unpacked: the caller gets null items, count 0 and S_OK.
    if (entry.Count() != 0 && FAILED(entry.list->Unpack(&copy))) {
      return E_OUTOFMEMORY;
    }
    *items = copy;
  }
  if (count != nullptr) {
    *count = entry.Count();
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
  // A key that is known but empty gives a null entry with S_OK, unlike the E_NOTFOUND of an
  // unknown key.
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

HRESULT WQCloudItemCache::GetEntry(const wchar_t* key, const WQCloudCacheEntry** entry) const {
  if (key == nullptr || entry == nullptr) {
    return E_INVALIDARG;
  }
  auto it = map_.find(key);
  if (it == map_.end()) {
    return E_NOTFOUND;
  }
  // The records are made on the first request for them.
  const Stored& stored = it->second;
  // The lent records stay valid until the key is stored again or removed, or the cache is
  // destroyed, and the caller must not free them. A second call finds view.items set and unpacks
  // nothing.
  if (stored.view.items == nullptr && stored.Count() != 0 && FAILED(stored.list->Unpack(&stored.view.items))) {
    return E_OUTOFMEMORY;
  }
  stored.view.count = stored.Count();
  *entry = &stored.view;
  return S_OK;
}

HRESULT WQCloudItemCache::Store(const wchar_t* key, WQCloudItem* const* items, uint32_t count, int replace) {
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  // Tested before packing, so a key that is kept costs no work and its list stays untouched.
  if (replace == 0 && map_.count(key) != 0) {
    return WQCLOUD_S_ALREADY_EXISTS;
  }
  std::shared_ptr<const wqcloud::PackedList> list;
  // Null items or a zero count file a null list: the key is then known, with count 0.
  if (items != nullptr && count != 0 && FAILED(wqcloud::PackItems(items, count, &list))) {
    return E_OUTOFMEMORY;
  }
  return Put(key, list);
}

HRESULT WQCloudItemCache::StoreList(const wchar_t* key, const std::shared_ptr<const wqcloud::PackedList>& list) {
  return key == nullptr ? E_INVALIDARG : Put(key, list);
}

HRESULT WQCloudItemCache::Put(const wchar_t* key, const std::shared_ptr<const wqcloud::PackedList>& list) {
  try {
    auto [it, added] = map_.try_emplace(key);
    (void)added;
    Stored& stored = it->second;
    // The view was unpacked from the old list. Without the free it would leak; without the reset
    // GetEntry would go on lending freed records and the destructor would free them again.
    WQCLOUD_FreeItems(stored.view.items, stored.view.count);
    stored.view = WQCloudCacheEntry{nullptr, 0};
    stored.list = list;
  } catch (const std::bad_alloc&) {
    return E_UNEXPECTED;
  }
  return S_OK;
}

HRESULT WQCloudItemCache::FindList(const wchar_t* key, std::shared_ptr<const wqcloud::PackedList>* list) const {
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  auto it = map_.find(key);
  if (it == map_.end()) {
    return E_NOTFOUND;
  }
  *list = it->second.list;
  return S_OK;
}

HRESULT WQCloudItemCache::StoreEntry(const wchar_t* key, const WQCloudCacheEntry* entry, int replace) {
  HRESULT hr = Store(key, entry != nullptr ? entry->items : nullptr, entry != nullptr ? entry->count : 0, replace);
  // Positive success codes are folded into S_OK, so a caller who must know whether an existing key
  // was kept needs Store.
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
  // Without data the caller's variable keeps what it had. A value already in it is overwritten,
  // not freed.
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
  // The caller takes over the single item, and the nulled slot keeps it from being freed along
  // with the array. Zero or several items leave the caller's pointer as it was, still with S_OK.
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
