// The web-authentication credential cache and the secret cache, built before
// main and emptied at exit with their secrets wiped.
#include <cstdlib>
#include <cwctype>

#include "foundation/wqconv.h"
#include "foundation/wqstatics.h"
#include "foundation/wqstring.h"
#include "strings/secure_wipe.h"

namespace {

void WipeAndFreeBstr(WQBstr secret) {
  if (secret != nullptr) {
    WQWipe(secret, WQBSTR_ByteLen(secret));
    WQBSTR_Free(secret);
  }
}

}  // namespace

void WQWEB_FreeCacheEntry(WQWebAuthCacheEntry* entry) {
  if (entry == nullptr) {
    return;
  }
  free(entry->server);
  free(entry->user);
  WipeAndFreeBstr(entry->secret);
  free(entry);
}

_WebAuthCache::~_WebAuthCache() {
  WQWebAuthCacheEntry* entry = m_first;
  while (entry != nullptr) {
    WQWebAuthCacheEntry* next = entry->next;
    WQWEB_FreeCacheEntry(entry);
    entry = next;
  }
  m_first = nullptr;
  m_count = 0;
}

bool WQSecretNameLess::operator()(const std::wstring& a, const std::wstring& b) const {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    uint32_t ca = WQUNI_FoldCodePoint(static_cast<uint32_t>(a[i]));
    uint32_t cb = WQUNI_FoldCodePoint(static_cast<uint32_t>(b[i]));
    if (ca != cb) {
      return ca < cb;
    }
  }
  return a.size() < b.size();
}

WQSecretMap::~WQSecretMap() {
  for (auto& entry : m_entries) {
    WipeAndFreeBstr(entry.second);
    entry.second = nullptr;
  }
  m_entries.clear();
}

namespace {

// Map first, then its lock: at exit the lock goes first.
__attribute__((init_priority(WQ_STATIC_ORDER_SECRET_CACHE))) WQSecretMap g_secretMap;
__attribute__((init_priority(WQ_STATIC_ORDER_SECRET_CACHE))) CLockerCriticalSection g_secretLock;
__attribute__((init_priority(WQ_STATIC_ORDER_WEB_AUTH_CACHE))) _WebAuthCache g_webAuthCache;

}  // namespace

WQSecretMap* WQCRED_GetSecretMap() { return &g_secretMap; }
CLockerCriticalSection* WQCRED_GetSecretLock() { return &g_secretLock; }
_WebAuthCache* WQWEB_GetAuthCache() { return &g_webAuthCache; }
