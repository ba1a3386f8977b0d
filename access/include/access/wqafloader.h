// Background reloading of access files: when the resolver had to take a file
// from a local place (or a storage) because the access-file folders did not
// answer, it queues the name here, and one worker thread resolves it again
// later, without probes and without failure report, so that the cache
// folders are refreshed once the folders are back.
#pragma once

#include <cstdint>
#include <deque>

#include "foundation/wqevent.h"
#include "foundation/wqlock.h"
#include "foundation/wqthread.h"
#include "foundation/wqtypes.h"

struct iAccessFile;

// The resolution a request runs (the resolver's signature).
typedef HRESULT (*WQAFResolveFunction)(const wchar_t* name, const uint8_t* expectedId, uint32_t flags,
                                       void* userToken, const void* sources, uint32_t sourceKind, iAccessFile** file,
                                       WQBstr* path);

struct WQAFDelayedRequest {
  WQBstr name;
  uint32_t idPresent;
  uint8_t id[16];
  uint32_t flags;
  void* userToken;  // always none: the background runs without a token
  wchar_t* folder;  // the caller's folder source, or none
  uint32_t sourceKind;  // 1 when a folder is held, else 0
};

class CAFDelayedLoader : public CWQThreadTechWndTpl<CAFDelayedLoader>, public CLockerMutex {
 public:
  // resolve: what each request runs; none means the resolver.
  explicit CAFDelayedLoader(WQAFResolveFunction resolve = nullptr);
  // Stops the thread (1000 ms, then cancelled) and drops what is queued.
  // An owner whose thread may outlive the wait ends with Dispose() instead.
  ~CAFDelayedLoader() override;

  // S_OK when queued, S_FALSE when a request of that name (any case) is
  // already waiting. The first call starts the thread. Of the sources, only
  // a folder (kind 1) is kept.
  HRESULT Enqueue(const wchar_t* name, const uint8_t* expectedId, uint32_t flags, void* userToken,
                  const void* sources, uint32_t sourceKind);
  // Signals the thread, waits up to waitMs for its end (cancelling it after
  // that when cancel is set) and, once it has ended, drops the requests
  // still waiting; a later Enqueue starts a new thread.
  HRESULT Stop(uint32_t waitMs, int cancel) override;

  HRESULT OnInit() override;
  void OnExit() override;
  HRESULT Run() override;
  HRESULT OnWindowMessage(uint64_t window, uint32_t message, uint64_t wParam, uint64_t lParam,
                          int64_t* result) override;

  uint32_t QueuedCount();

  // The process-wide loader (built before main, stopped at exit).
  static CAFDelayedLoader* Instance();

 private:
  void DropQueue();
  WQAFDelayedRequest* TakeHead();
  static void FreeRequest(WQAFDelayedRequest* request);

  WQAFResolveFunction m_resolve;
  uint32_t m_started = 0;
  std::deque<WQAFDelayedRequest*> m_queue;
  WQEvent* m_wake = nullptr;  // manual reset
};
