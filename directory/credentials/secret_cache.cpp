// The process secret cache: secrets entered once, kept for the rest of the
// process as protected blobs under a case-insensitive name.
#include <cstdlib>
#include <cwchar>
#include <new>
#include <vector>

#include "directory/wqcred.h"
#include "foundation/wqlock.h"
#include "foundation/wqstring.h"

namespace {

struct Entry {
  wchar_t* name;
  WQBstr blob;
};

class SecretMap {
 public:
  ~SecretMap() {
    for (Entry& entry : entries_) {
      Drop(entry);
    }
  }
  CLocker& Lock() { return lock_; }

  Entry* Find(const wchar_t* name) {
    for (Entry& entry : entries_) {
      if (wcscasecmp(entry.name, name) == 0) {
        return &entry;
      }
    }
    return nullptr;
  }

  void Remove(const wchar_t* name) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (wcscasecmp(entries_[i].name, name) == 0) {
        Drop(entries_[i]);
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }

  HRESULT Insert(const wchar_t* name, WQBstr blob) {
    Entry entry{nullptr, WQBSTR_AllocBytes(blob, WQBSTR_ByteLen(blob))};
    if (entry.blob == nullptr || FAILED(WQSTR_Duplicate(name, &entry.name))) {
      Drop(entry);
      return E_OUTOFMEMORY;
    }
    try {
      entries_.push_back(entry);
    } catch (const std::bad_alloc&) {
      Drop(entry);
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

 private:
  static void Drop(Entry& entry) {
    WQCRED_FreeSecret(entry.blob);
    free(entry.name);
    entry = Entry{nullptr, nullptr};
  }

  CLockerCriticalSection lock_;
  std::vector<Entry> entries_;
};

SecretMap g_map;
WQCRED_GetSecretHook g_getHook = nullptr;
WQCRED_PutSecretHook g_putHook = nullptr;

// The protected copy of a name's blob (or only whether it exists).
HRESULT GetProtected(const wchar_t* name, WQBstr* blob) {
  if (g_getHook != nullptr) {
    return g_getHook(name, blob);
  }
  WQLockGuard guard(g_map.Lock());
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  const Entry* entry = g_map.Find(name);
  if (entry == nullptr) {
    return E_NOTFOUND;
  }
  if (blob != nullptr) {
    *blob = WQBSTR_AllocBytes(entry->blob, WQBSTR_ByteLen(entry->blob));
    if (*blob == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

}  // namespace

HRESULT WQCRED_GetCachedSecret(const wchar_t* name, WQBstr* secret) {
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  WQBstr blob = nullptr;
  HRESULT hr = GetProtected(name, secret != nullptr ? &blob : nullptr);
  if (FAILED(hr)) {
    WQBSTR_Free(blob);
    return hr;
  }
  if (secret != nullptr) {
    WQBstr plain = nullptr;
    hr = WQCRED_UnprotectBlob(blob, &plain);
    if (SUCCEEDED(hr)) {
      *secret = plain;
      hr = S_OK;
    }
  }
  WQBSTR_Free(blob);
  return hr;
}

HRESULT WQCRED_PutCachedSecret(const wchar_t* name, WQBstr secret) {
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  WQBstr blob = nullptr;
  if (secret != nullptr) {
    HRESULT hr = WQCRED_ProtectBlob(secret, &blob);
    if (FAILED(hr)) {
      return hr;
    }
  }
  HRESULT hr = S_OK;
  if (g_putHook != nullptr) {
    hr = g_putHook(name, blob);
    hr = SUCCEEDED(hr) ? S_OK : hr;
  } else {
    WQLockGuard guard(g_map.Lock());
    hr = guard.Result();
    if (SUCCEEDED(hr)) {
      g_map.Remove(name);
      if (blob != nullptr) {
        hr = g_map.Insert(name, blob);
      }
    }
  }
  WQBSTR_Free(blob);
  return hr;
}

void WQCRED_SetSecretCacheHooks(WQCRED_GetSecretHook get, WQCRED_PutSecretHook put) {
  g_getHook = get;
  g_putHook = put;
}
