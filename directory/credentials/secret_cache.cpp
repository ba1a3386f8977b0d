// The process secret cache: secrets entered once, kept for the rest of the
// process as protected blobs under a case-insensitive name.
#include <cstdlib>
#include <cwchar>
#include <new>
#include <map>
#include <string>

#include "directory/wqcred.h"
#include "foundation/wqlock.h"
#include "foundation/wqstatics.h"
#include "foundation/wqstring.h"

namespace {

// The map and its lock are made by the static set-up before main.
class MapAccess {
 public:
  MapAccess() : guard_(*WQCRED_GetSecretLock()) {}
  HRESULT Result() const { return guard_.Result(); }
  std::map<std::wstring, WQBstr, WQSecretNameLess>& Entries() { return WQCRED_GetSecretMap()->m_entries; }

 private:
  WQLockGuard guard_;
};

WQCRED_GetSecretHook g_getHook = nullptr;
WQCRED_PutSecretHook g_putHook = nullptr;

// The protected copy of a name's blob (or only whether it exists).
HRESULT GetProtected(const wchar_t* name, WQBstr* blob) {
  if (g_getHook != nullptr) {
    return g_getHook(name, blob);
  }
  MapAccess map;
  if (FAILED(map.Result())) {
    return map.Result();
  }
  auto found = map.Entries().find(name);
  if (found == map.Entries().end()) {
    return E_NOTFOUND;
  }
  if (blob != nullptr) {
    *blob = WQBSTR_AllocBytes(found->second, WQBSTR_ByteLen(found->second));
    if (*blob == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

// Removes the entry of the name (its blob wiped) and, with a blob, stores a
// copy; a copy that cannot be made leaves the name without entry.
HRESULT Replace(std::map<std::wstring, WQBstr, WQSecretNameLess>& entries, const wchar_t* name, WQBstr blob) {
  auto found = entries.find(name);
  if (found != entries.end()) {
    WQCRED_FreeSecret(found->second);
    entries.erase(found);
  }
  if (blob == nullptr) {
    return S_OK;
  }
  WQBstr copy = WQBSTR_AllocBytes(blob, WQBSTR_ByteLen(blob));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  try {
    entries.emplace(name, copy);
  } catch (const std::bad_alloc&) {
    WQCRED_FreeSecret(copy);
    return E_OUTOFMEMORY;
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
    MapAccess map;
    hr = map.Result();
    if (SUCCEEDED(hr)) {
      hr = Replace(map.Entries(), name, blob);
    }
  }
  WQBSTR_Free(blob);
  return hr;
}

void WQCRED_SetSecretCacheHooks(WQCRED_GetSecretHook get, WQCRED_PutSecretHook put) {
  g_getHook = get;
  g_putHook = put;
}
