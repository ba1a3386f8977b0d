// Process-wide objects that exist before main: the order in which their
// initialisers run, and the objects the foundation builds for the subsystems
// above it (the delayed access-file loader without its thread, the
// web-authentication credential cache and the secret cache).
//
// Each source unit that owns such an object defines it with
//   __attribute__((init_priority(WQ_STATIC_ORDER_...)))
// so the objects are built in the order below and destroyed at exit in the
// reverse order, whatever the link order.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <map>
#include <string>

#include "foundation/wqlock.h"
#include "foundation/wqtypes.h"
#include "foundation/wqwebcache.h"

#define WQ_STATIC_ORDER_TOOL_LOCK 1010
#define WQ_STATIC_ORDER_DELAYED_LOADER 1020
#define WQ_STATIC_ORDER_THREAD_MAP 1030
#define WQ_STATIC_ORDER_POLICY_LOCK 1040
#define WQ_STATIC_ORDER_REGISTRY 1050
#define WQ_STATIC_ORDER_SECRET_CACHE 1060
#define WQ_STATIC_ORDER_WEB_AUTH_CACHE 1070

struct WQEvent;
struct IUnknown;

// ---------------------------------------------------------------------------
// Delayed access-file loader.

// One queued request: owned by the queue until the worker has run it.
struct WQAFDelayedRequest {
  WQAFDelayedRequest* prev;
  WQAFDelayedRequest* next;
  WQBstr name;           // copy of the name given to the resolver
  uint32_t idPresent;    // 1 when an expected id was given
  GUID id;
  uint32_t flags;        // resolver flags of the queuing call
  void* userToken;       // never kept: always NULL
  wchar_t* folder;       // copy of the caller's folder for source kind 1
  uint32_t sourceKind;   // 1 when a folder is held
};

// Frees a request with its texts.
void WQAF_FreeDelayedRequest(WQAFDelayedRequest* request);

// The fields of a thread with a technical window and a message loop. The
// thread templates of the message layer start and run such a thread; until
// one is started, all of them stay empty.
struct WQThreadTechWndFields {
  void* window = nullptr;               // technical window record (none)
  HRESULT initResult = E_FAIL;          // OnInit result
  WQEvent* startedEvent = nullptr;
  WQEvent* stopEvent = nullptr;
  uint32_t running = 0;                 // 1 while the thread body runs
  pthread_t thread{};
  uint32_t selfDelete = 0;
  bool exitSyncReady = false;           // the condition and its mutex exist
  pthread_cond_t exitCondition;
  pthread_mutex_t exitMutex;
  IUnknown* messageLoop = nullptr;      // owned
};

// The process-wide loader: its thread fields, a recursive mutex (the
// CLockerMutex base) and the queue. Built before main without a thread; its
// destructor stops a thread that was started, frees the queue and destroys
// the mutex.
class CAFDelayedLoader : public CLockerMutex {
 public:
  CAFDelayedLoader() = default;
  ~CAFDelayedLoader() override;
  CAFDelayedLoader(const CAFDelayedLoader&) = delete;
  CAFDelayedLoader& operator=(const CAFDelayedLoader&) = delete;

  // Signals the stop event and waits on the exit condition up to waitMs,
  // cancelling the thread after that when cancel is set. Nothing happens
  // when no thread runs.
  void StopThread(uint32_t waitMs, int cancel);

  WQThreadTechWndFields m_thread;
  uint32_t m_started = 0;  // set once the thread has been started
  WQAFDelayedRequest* m_first = nullptr;
  WQAFDelayedRequest* m_last = nullptr;
  uint32_t m_count = 0;
  WQEvent* m_wakeEvent = nullptr;  // manual reset; made with the thread
};

// The process-wide instance.
CAFDelayedLoader* WQAF_GetDelayedLoader();

// The web-authentication credential cache: foundation/wqwebcache.h.

// ---------------------------------------------------------------------------
// Secret cache: name (compared without regard to case) to protected blob.

struct WQSecretNameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

// Owns its blobs: they are wiped and freed when removed or at exit.
class WQSecretMap {
 public:
  WQSecretMap() = default;
  ~WQSecretMap();
  WQSecretMap(const WQSecretMap&) = delete;
  WQSecretMap& operator=(const WQSecretMap&) = delete;

  std::map<std::wstring, WQBstr, WQSecretNameLess> m_entries;
};

// The map and its lock; at exit the lock goes first, then the map.
WQSecretMap* WQCRED_GetSecretMap();
CLockerCriticalSection* WQCRED_GetSecretLock();
