// The process-wide web-authentication credential cache, which the static
// set-up of wqstatics.h builds before main; kept apart so the web code can
// reach it without the other static objects.
#pragma once

#include "foundation/wqlock.h"
#include "foundation/wqtypes.h"

struct WQWebAuthCacheEntry {
  WQWebAuthCacheEntry* next;
  wchar_t* server;
  wchar_t* user;
  WQBstr secret;      // the protected password, wiped when freed
  WQFileTime stamp;   // time of the last change
};

// Entries newest first; the recursive mutex is the CLockerCriticalSection
// base. Its destructor frees the entries (secrets wiped) and the mutex.
class _WebAuthCache : public CLockerCriticalSection {
 public:
  _WebAuthCache() = default;
  ~_WebAuthCache() override;
  _WebAuthCache(const _WebAuthCache&) = delete;
  _WebAuthCache& operator=(const _WebAuthCache&) = delete;

  WQWebAuthCacheEntry* m_first = nullptr;
  uint32_t m_count = 0;
};

// Frees an entry with its texts; the secret is wiped first.
void WQWEB_FreeCacheEntry(WQWebAuthCacheEntry* entry);

_WebAuthCache* WQWEB_GetAuthCache();
