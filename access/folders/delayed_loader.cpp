// The delayed access-file loader: a queue of names and one worker thread
// with a message loop that resolves them again in the background.
#include "access/wqafloader.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "access/wqaccfolders.h"
#include "access/wqaccresolve.h"
#include "foundation/wqmsg.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

namespace {

// The wake event's callback: ends the loop's wait with code 1.
HRESULT WakeUp(WQEvent*, uint64_t) { return 1; }

// Bounds the wait at process exit and each round of the destructor's wait.
constexpr uint32_t kExitWaitMs = 1000;

void EndInstance();

// Called once, from the static in Instance. If the allocation fails, no exit handler is registered
// and Instance() returns null from then on.
CAFDelayedLoader* CreateInstance() {
  auto* loader = new (std::nothrow) CAFDelayedLoader();
  if (loader != nullptr) {
    atexit(EndInstance);
  }
  return loader;
}

void EndInstance() {
  CAFDelayedLoader* loader = CAFDelayedLoader::Instance();
  if (loader == nullptr) {
    return;
  }
  // A worker still busy with a resolution is not cancelled in the middle of
  // it (it may hold the registry's or the policies' locks): it stops after
  // that request and frees the loader itself.
  if (loader->Stop(kExitWaitMs, 0) == S_OK) {
    delete loader;
  } else {
    loader->Dispose();
  }
}

}  // namespace

// A null resolve selects WQACC_ResolveAccessFile. Whichever is used is called on the worker
// thread.
CAFDelayedLoader::CAFDelayedLoader(WQAFResolveFunction resolve)
    : m_resolve(resolve != nullptr ? resolve : &WQACC_ResolveAccessFile) {}

CAFDelayedLoader::~CAFDelayedLoader() {
  // Repeats as long as the worker hasn't ended in time, because the queue and the wake event below
  // are in use by it. DropQueue is called again since Stop empties the queue only when it returns
  // S_OK.
  while (Stop(kExitWaitMs, 1) == E_TIMEOUT) {
  }
  DropQueue();
  WQSYNC_CloseEvent(m_wake);
  m_wake = nullptr;
}

CAFDelayedLoader* CAFDelayedLoader::Instance() {
  static CAFDelayedLoader* const instance = CreateInstance();
  return instance;
}

// Built before main, like the other process-wide objects; its thread starts
// with the first request.
static CAFDelayedLoader* const g_processLoader = CAFDelayedLoader::Instance();

// Copies the name, id and folder into a request, so the caller's buffers may go away. S_FALSE
// means the name is already waiting, compared without case; the waiting request keeps its own id,
// flags and folder. The lock is held throughout, so two callers can't both start the thread.
HRESULT CAFDelayedLoader::Enqueue(const wchar_t* name, const uint8_t* expectedId, uint32_t flags, void* userToken,
                                  const void* sources, uint32_t sourceKind) {
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  WQLockGuard guard(*this);
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  // True before the first request and again after a successful Stop, so a later request restarts
  // the worker. The wake event is kept between runs and must exist before the start, because
  // OnInit adds it to the loop.
  if (m_started == 0) {
    HRESULT hr = m_wake != nullptr ? S_OK : WQSYNC_CreateEvent(nullptr, 1, 0, nullptr, &m_wake);
    if (SUCCEEDED(hr)) {
      hr = Start(0);
    }
    if (FAILED(hr)) {
      return hr;
    }
    m_started = 1;
  }
  for (const WQAFDelayedRequest* waiting : m_queue) {
    if (wcscasecmp(waiting->name, name) == 0) {
      return S_FALSE;
    }
  }
  auto* request = static_cast<WQAFDelayedRequest*>(calloc(1, sizeof(WQAFDelayedRequest)));
  if (request == nullptr) {
    return E_OUTOFMEMORY;
  }
  request->name = WQBSTR_Alloc(name);
  if (request->name == nullptr) {
    FreeRequest(request);
    return E_OUTOFMEMORY;
  }
  if (expectedId != nullptr) {
    request->idPresent = 1;
    memcpy(request->id, expectedId, sizeof(request->id));
  }
  request->flags = flags;
  if (sourceKind == eWQAFSource_Folder && sources != nullptr) {
    request->folder = wcsdup(static_cast<const wchar_t*>(sources));
    if (request->folder == nullptr) {
      FreeRequest(request);
      return E_OUTOFMEMORY;
    }
    request->sourceKind = eWQAFSource_Folder;
  }
  // An exception from the queue becomes E_OUTOFMEMORY, and the request, not yet owned by the
  // queue, is freed.
  try {
    m_queue.push_back(request);
  } catch (...) {
    FreeRequest(request);
    return E_OUTOFMEMORY;
  }
  WQSYNC_SetEvent(m_wake);
  return S_OK;
}

HRESULT CAFDelayedLoader::Stop(uint32_t waitMs, int cancel) {
  // Called without taking the lock: the worker needs it in TakeHead and couldn't finish while it
  // was held here. On a timeout the queue and m_started stay as they are.
  const HRESULT hr = CWQThreadTechWndBase::Stop(waitMs, cancel);
  if (hr == S_OK) {
    WQLockGuard guard(*this);
    DropQueue();
    m_started = 0;
  }
  return hr;
}

HRESULT CAFDelayedLoader::OnInit() {
  HRESULT hr = WQMSG_CreateMessageLoop(&m_loop);
  if (SUCCEEDED(hr)) {
    hr = m_loop->AddWaitHandle(m_wake, &WakeUp, 0);
  }
  // Positive success codes are reduced to plain S_OK.
  return hr > 0 ? S_OK : hr;
}

void CAFDelayedLoader::OnExit() {
  if (m_loop != nullptr) {
    m_loop->Release();
    m_loop = nullptr;
  }
}

// Sleeps in the message loop until the wake event or a stop, then empties the queue one request at
// a time. The result of a resolution isn't looked at, so a name that fails is dropped and not
// tried again.
HRESULT CAFDelayedLoader::Run() {
  for (;;) {
    int32_t reason = 0;
    int32_t code = 0;
    const HRESULT hr = m_loop->RunUntilSignaled(m_stopEvent, &reason, &code);
    if (FAILED(hr)) {
      return hr;
    }
    if (reason == eWQLoopExit_Callback && code == S_STOPPING) {
      return S_OK;
    }
    // Reset before the queue is emptied, not after: a request added while the worker is busy sets
    // the event again, so the next wait ends at once and the request isn't left lying.
    WQSYNC_ResetEvent(m_wake);
    while (WQAFDelayedRequest* request = TakeHead()) {
      // The caller's flags are kept except for these: LocalFirst is always cleared and the other
      // three are always set.
      const uint32_t flags = (request->flags & ~eWQResolve_LocalFirst) | eWQResolve_NoDelayedLoad |
                             eWQResolve_NoProbe | eWQResolve_NoFailureReport;
      // The lock is free during this call, so Enqueue doesn't wait for a slow resolution.
      m_resolve(request->name, request->idPresent != 0 ? request->id : nullptr, flags, nullptr, request->folder,
                request->sourceKind, nullptr, nullptr);
      FreeRequest(request);
      // A stop does not wait for the rest of a long queue.
      if (WQSYNC_WaitEvent(m_stopEvent, 0) == S_OK) {
        return S_OK;
      }
    }
  }
}

HRESULT CAFDelayedLoader::OnWindowMessage(uint64_t, uint32_t, uint64_t, uint64_t, int64_t*) { return S_OK; }

// Counts waiting requests only, not the one being resolved.
uint32_t CAFDelayedLoader::QueuedCount() {
  WQLockGuard guard(*this);
  return static_cast<uint32_t>(m_queue.size());
}

// The request leaves the queue and belongs to the caller, who must pass it to FreeRequest. Null
// means an empty queue or a failed lock.
WQAFDelayedRequest* CAFDelayedLoader::TakeHead() {
  WQLockGuard guard(*this);
  if (FAILED(guard.Result()) || m_queue.empty()) {
    return nullptr;
  }
  WQAFDelayedRequest* head = m_queue.front();
  m_queue.pop_front();
  return head;
}

void CAFDelayedLoader::DropQueue() {
  WQLockGuard guard(*this);
  for (WQAFDelayedRequest* request : m_queue) {
    FreeRequest(request);
  }
  m_queue.clear();
}

// Also takes requests that Enqueue built only in part; calloc left their unset fields null.
void CAFDelayedLoader::FreeRequest(WQAFDelayedRequest* request) {
  if (request != nullptr) {
    WQBSTR_Free(request->name);
    free(request->folder);
    free(request);
  }
}
