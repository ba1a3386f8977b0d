// The registry that ties threads to their queues and technical windows,
// posting to windows, and window timers.
#include <atomic>
#include <cstdio>
#include <map>
#include <new>
#include <vector>

#include "foundation/rtc.h"
#include "foundation/wqstatics.h"
#include "foundation/wqthread.h"
#include "foundation/wqtime.h"
#include "messages/msg_internal.h"

struct WQThreadMsgContext {
  int32_t mode = eDispatchUnknown;
  MessageQueue* queue = nullptr;
  std::vector<uint64_t> windows;  // in registration order
  CLockerMutex lock;              // guards windows
  WQMsgToQt* bridge = nullptr;
};

namespace {

class CWndTimer;

// A window record; the handle is its address. The registry holds one
// reference while the window is registered, each user one for the length
// of a call, so a record never goes while a call uses it.
struct WQTechWindow {
  WQWndProc procedure = nullptr;
  void* owner = nullptr;
  CLockerMutex lock;  // guards owner, timers and destroyed
  std::map<int32_t, CWndTimer*> timers;
  bool destroyed = false;
  std::atomic<int> refs{1};
};

// Posts WM_TIMER to its window every period until stopped or the window
// is gone.
class CWndTimer : public CWQThreadTpl<CWndTimer> {
 public:
  CWndTimer(uint64_t window, int32_t id) : m_window(window), m_id(id) {}
  ~CWndTimer() override { WQSYNC_CloseEvent(m_timerStop); }

  HRESULT Run() override {
    for (;;) {
      HRESULT hr = WQTHR_WaitEventCancellable(m_timerStop, m_period.load());
      if (hr == S_OK) {
        return S_OK;
      }
      if (hr != E_TIMEOUT) {
        return hr;
      }
      hr = WQMSG_PostMessage(m_window, WQ_WM_TIMER, static_cast<uint64_t>(static_cast<int64_t>(m_id)), 0);
      if (FAILED(hr)) {
        return hr;
      }
    }
  }

  std::atomic<uint32_t> m_period{0};
  uint64_t m_window;
  int32_t m_id;
  WQEvent* m_timerStop = nullptr;  // auto-reset
};

// Ends a timer; it frees itself when its thread outlives the wait.
void EndTimer(CWndTimer* timer) {
  WQSYNC_SetEvent(timer->m_timerStop);
  timer->Stop(5000, 0);
  timer->Dispose();
}

struct Registry {
  std::map<uint64_t, WQThreadMsgContext*> threads;
  std::map<uint64_t, WQTechWindow*> windows;  // handle to record
  std::map<uint64_t, WQThreadMsgContext*> windowThreads;
  CLockerMutex lock;  // taken before any context's lock
};

// Lives until the process ends: threads still running at exit may post.
Registry& Reg() {
  static Registry* registry = new Registry();
  return *registry;
}

struct RegistrySetUp {
  RegistrySetUp() { Reg(); }
};
__attribute__((init_priority(WQ_STATIC_ORDER_THREAD_MAP))) RegistrySetUp g_registrySetUp;

uint64_t ThreadKey(pthread_t thread) { return static_cast<uint64_t>(thread); }

void ReleaseWindow(WQTechWindow* window) {
  if (window->refs.fetch_sub(1) == 1) {
    delete window;
  }
}

// The registered window with a reference, or NULL.
WQTechWindow* AcquireWindow(uint64_t handle) {
  Registry& reg = Reg();
  WQLockGuard lock(reg.lock);
  if (FAILED(lock.Result())) {
    return nullptr;
  }
  auto it = reg.windows.find(handle);
  if (it == reg.windows.end()) {
    return nullptr;
  }
  it->second->refs.fetch_add(1);
  return it->second;
}

// Stops the timers and drops the registry's reference.
void DestroyRecord(WQTechWindow* window) {
  std::map<int32_t, CWndTimer*> timers;
  {
    WQLockGuard lock(window->lock);
    window->destroyed = true;
    timers.swap(window->timers);
  }
  for (auto& [id, timer] : timers) {
    EndTimer(timer);
  }
  ReleaseWindow(window);
}

bool UsesQt(const WQThreadMsgContext* context) {
  switch (context->mode) {
    case eDispatchQt: return true;
    case eDispatchML: return false;
    default:
      WQRTC_CHECK(context->mode == eDispatchUnknown);
      return WQMsgToQt_QtDispatch != nullptr && context->bridge != nullptr && WQMsgToQt_QtDispatch(context->bridge) != 0;
  }
}

void RemoveContext(pthread_t thread);

// Removes the thread's context when the thread ends.
struct ContextReaper {
  bool armed = false;
  ~ContextReaper() {
    if (armed) {
      RemoveContext(pthread_self());
    }
  }
};
thread_local ContextReaper t_reaper;

void RemoveContext(pthread_t thread) {
  Registry& reg = Reg();
  WQThreadMsgContext* context = nullptr;
  std::vector<WQTechWindow*> windows;
  {
    WQLockGuard lock(reg.lock);
    auto it = reg.threads.find(ThreadKey(thread));
    if (it == reg.threads.end()) {
      return;
    }
    context = it->second;
    reg.threads.erase(it);
    WQLockGuard contextLock(context->lock);
    for (uint64_t handle : context->windows) {
      auto w = reg.windows.find(handle);
      if (w != reg.windows.end()) {
        windows.push_back(w->second);
        reg.windows.erase(w);
      }
      reg.windowThreads.erase(handle);
    }
    context->windows.clear();
  }
  for (WQTechWindow* window : windows) {
    DestroyRecord(window);
  }
  context->queue->Close();
  context->queue->Release();
  delete context->bridge;
  delete context;
}

// The context of thread, made when absent (caller holds the registry lock).
HRESULT FindOrMakeContext(pthread_t thread, WQThreadMsgContext** out) {
  Registry& reg = Reg();
  auto it = reg.threads.find(ThreadKey(thread));
  if (it != reg.threads.end()) {
    *out = it->second;
    return S_OK;
  }
  WQThreadMsgContext* context = new (std::nothrow) WQThreadMsgContext();
  if (context == nullptr) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = WQMSG_NewQueue(&context->queue);
  if (FAILED(hr)) {
    delete context;
    return hr;
  }
  try {
    reg.threads[ThreadKey(thread)] = context;
  } catch (const std::bad_alloc&) {
    context->queue->Release();
    delete context;
    return E_OUTOFMEMORY;
  }
  if (pthread_equal(thread, pthread_self())) {
    t_reaper.armed = true;
  }
  *out = context;
  return S_OK;
}

}  // namespace

// --- contexts and queues --------------------------------------------------------

HRESULT WQMSG_GetThreadContext(pthread_t thread, WQThreadMsgContext** context) {
  if (context == nullptr) {
    return E_INVALIDARG;
  }
  Registry& reg = Reg();
  WQLockGuard lock(reg.lock);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  return FindOrMakeContext(thread, context);
}

HRESULT WQMSG_GetOwnQueue(MessageQueue** queue) {
  Registry& reg = Reg();
  WQLockGuard lock(reg.lock);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  WQThreadMsgContext* context = nullptr;
  HRESULT hr = FindOrMakeContext(pthread_self(), &context);
  if (FAILED(hr)) {
    return hr;
  }
  context->queue->AddRef();
  *queue = context->queue;
  return S_OK;
}

HRESULT WQMSG_GetThreadQueue(iWQMessageQueue** queue) {
  if (queue == nullptr) {
    return E_INVALIDARG;
  }
  MessageQueue* own = nullptr;
  HRESULT hr = WQMSG_GetOwnQueue(&own);
  if (SUCCEEDED(hr)) {
    *queue = own;
  }
  return hr;
}

HRESULT WQMSG_GetQueueOfWindow(uint64_t window, MessageQueue** queue) {
  Registry& reg = Reg();
  WQLockGuard lock(reg.lock);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  auto it = reg.windowThreads.find(window);
  if (it == reg.windowThreads.end() || it->second->queue == nullptr) {
    return E_INVALIDARG;
  }
  it->second->queue->AddRef();
  *queue = it->second->queue;
  return S_OK;
}

HRESULT WQWND_GetWindowQueue(uint64_t window, iWQMessageQueue** queue) {
  if (queue == nullptr) {
    return E_INVALIDARG;
  }
  MessageQueue* found = nullptr;
  HRESULT hr = WQMSG_GetQueueOfWindow(window, &found);
  if (SUCCEEDED(hr)) {
    *queue = found;
  }
  return hr;
}

HRESULT WQMSG_SetDispatchMode(int useQt) {
  Registry& reg = Reg();
  WQLockGuard lock(reg.lock);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  WQThreadMsgContext* context = nullptr;
  HRESULT hr = FindOrMakeContext(pthread_self(), &context);
  if (SUCCEEDED(hr)) {
    context->mode = useQt != 0 ? eDispatchQt : eDispatchML;
  }
  return hr;
}

const char* WQMSG_DispatchModeName(int32_t mode) {
  switch (mode) {
    case eDispatchUnknown: return "eDispatchUnknown";
    case eDispatchQt: return "eDispatchQt";
    case eDispatchML: return "eDispatchML";
    default: {
      thread_local char text[20];
      snprintf(text, sizeof text, "0x%08X [!!!]", static_cast<uint32_t>(mode));
      return text;
    }
  }
}

// --- windows ----------------------------------------------------------------------

HRESULT WQWND_CreateWindow(WQWndProc procedure, uint64_t* window) {
  if (procedure == nullptr || window == nullptr) {
    return E_INVALIDARG;
  }
  WQTechWindow* record = new (std::nothrow) WQTechWindow();
  if (record == nullptr) {
    return E_OUTOFMEMORY;
  }
  record->procedure = procedure;
  uint64_t handle = reinterpret_cast<uint64_t>(record);
  Registry& reg = Reg();
  WQLockGuard lock(reg.lock);
  HRESULT hr = lock.Result();
  WQThreadMsgContext* context = nullptr;
  if (SUCCEEDED(hr)) {
    hr = FindOrMakeContext(pthread_self(), &context);
  }
  if (SUCCEEDED(hr)) {
    WQLockGuard contextLock(context->lock);
    for (uint64_t listed : context->windows) {
      if (listed == handle) {
        hr = E_ALREADY_INITIALIZED;
      }
    }
    if (SUCCEEDED(hr) && context->bridge == nullptr && WQQT_CreateWQMsgToQt != nullptr) {
      context->bridge = WQQT_CreateWQMsgToQt();
      if (context->bridge == nullptr) {
        hr = E_OUTOFMEMORY;
      }
    }
    if (SUCCEEDED(hr)) {
      try {
        context->windows.push_back(handle);
        reg.windows[handle] = record;
        reg.windowThreads[handle] = context;
      } catch (const std::bad_alloc&) {
        reg.windows.erase(handle);
        if (!context->windows.empty() && context->windows.back() == handle) {
          context->windows.pop_back();
        }
        hr = E_OUTOFMEMORY;
      }
    }
  }
  if (FAILED(hr)) {
    delete record;
    return hr;
  }
  *window = handle;
  return S_OK;
}

bool WQWND_IsWindow(uint64_t window) {
  Registry& reg = Reg();
  WQLockGuard lock(reg.lock);
  return SUCCEEDED(lock.Result()) && reg.windows.count(window) != 0;
}

HRESULT WQWND_DestroyTechWindow(uint64_t window) {
  Registry& reg = Reg();
  WQTechWindow* record = nullptr;
  MessageQueue* queue = nullptr;
  {
    WQLockGuard lock(reg.lock);
    if (FAILED(lock.Result())) {
      return lock.Result();
    }
    auto it = reg.windows.find(window);
    if (it == reg.windows.end()) {
      return S_OK;
    }
    record = it->second;
    reg.windows.erase(it);
    auto owner = reg.windowThreads.find(window);
    if (owner != reg.windowThreads.end()) {
      WQThreadMsgContext* context = owner->second;
      WQLockGuard contextLock(context->lock);
      for (auto w = context->windows.begin(); w != context->windows.end(); ++w) {
        if (*w == window) {
          context->windows.erase(w);
          break;
        }
      }
      if (context->windows.empty() && context->bridge != nullptr) {
        delete context->bridge;
        context->bridge = nullptr;
      }
      queue = context->queue;
      if (queue != nullptr) {
        queue->AddRef();
      }
      reg.windowThreads.erase(owner);
    }
  }
  // Timers first, so that none posts to the window while it goes; then the
  // senders still waiting for it get their answer.
  DestroyRecord(record);
  if (queue != nullptr) {
    queue->FailSent(window, E_INVALIDARG);
    queue->Release();
  }
  return S_OK;
}

namespace {

template <class Use>
HRESULT WithWindow(uint64_t window, Use use) {
  WQTechWindow* record = AcquireWindow(window);
  if (record == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr;
  {
    WQLockGuard lock(record->lock);
    hr = lock.Result();
    if (SUCCEEDED(hr)) {
      hr = record->destroyed ? E_INVALIDARG : use(record);
    }
  }
  ReleaseWindow(record);
  return hr;
}

}  // namespace

HRESULT WQWND_SetWindowThread(uint64_t window, void* owner) {
  return WithWindow(window, [owner](WQTechWindow* record) {
    record->owner = owner;
    return S_OK;
  });
}

HRESULT WQWND_GetWindowThread(uint64_t window, void** owner) {
  if (owner == nullptr) {
    return E_INVALIDARG;
  }
  return WithWindow(window, [owner](WQTechWindow* record) {
    *owner = record->owner;
    return S_OK;
  });
}

HRESULT WQWND_GetWindowProc(uint64_t window, WQWndProc* procedure) {
  if (procedure == nullptr) {
    return E_INVALIDARG;
  }
  return WithWindow(window, [procedure](WQTechWindow* record) {
    *procedure = record->procedure;
    return S_OK;
  });
}

HRESULT WQWND_SetWindowThreadDirect(uint64_t window, void* owner) { return WQWND_SetWindowThread(window, owner); }

HRESULT WQWND_GetWindowThreadDirect(uint64_t window, void** owner) { return WQWND_GetWindowThread(window, owner); }

HRESULT WQWND_GetWindowProcDirect(uint64_t window, WQWndProc* procedure) {
  return WQWND_GetWindowProc(window, procedure);
}

HRESULT WQWND_PostMessage(uint64_t window, uint32_t message, uint64_t wParam, uint64_t lParam) {
  if (window == WQ_HWND_INVALID) {
    return E_INVALIDARG;
  }
  WQMsg msg{window, message, wParam, lParam, 0};
  HRESULT hr = WQTIME_GetSystemTimeAsFileTime(&msg.time);
  if (FAILED(hr)) {
    return hr;
  }
  Registry& reg = Reg();
  MessageQueue* queue = nullptr;
  {
    WQLockGuard lock(reg.lock);
    if (FAILED(lock.Result())) {
      return lock.Result();
    }
    WQThreadMsgContext* context = nullptr;
    if (window != 0) {
      auto it = reg.windowThreads.find(window);
      if (it == reg.windowThreads.end()) {
        return E_INVALIDARG;
      }
      context = it->second;
    } else {
      hr = FindOrMakeContext(pthread_self(), &context);
      if (FAILED(hr)) {
        return hr;
      }
    }
    if (UsesQt(context)) {
      WQMsgToQt_OnSignalWQMsg(context->bridge, window, message, wParam, lParam);
      return S_OK;
    }
    queue = context->queue;
    if (queue == nullptr) {
      return E_INVALIDARG;
    }
    queue->AddRef();
  }
  hr = queue->PostMessage(&msg);
  queue->Release();
  return hr > 0 ? S_OK : hr;
}

// --- window timers ------------------------------------------------------------------

HRESULT WQWND_SetTimer(uint64_t window, int32_t id, uint32_t elapseMs, void* timerProcedure) {
  if (timerProcedure != nullptr) {
    return E_NOTIMPL;
  }
  CWndTimer* replaced = nullptr;
  HRESULT hr = WithWindow(window, [&](WQTechWindow* record) {
    auto it = record->timers.find(id);
    if (it != record->timers.end()) {
      CWndTimer* timer = it->second;
      WQSYNC_SetEvent(timer->m_timerStop);
      if (timer->Stop(5000, 0) == S_OK) {
        WQSYNC_ResetEvent(timer->m_timerStop);
        timer->m_period.store(elapseMs);
        HRESULT started = timer->Start(0);
        if (FAILED(started)) {
          record->timers.erase(it);
          replaced = timer;
        }
        return started > 0 ? S_OK : started;
      }
      // The old thread did not end in time: it goes on its own and a new
      // timer takes its place.
      record->timers.erase(it);
      replaced = timer;
    }
    CWndTimer* timer = new (std::nothrow) CWndTimer(window, id);
    if (timer == nullptr) {
      return E_OUTOFMEMORY;
    }
    HRESULT made = WQSYNC_CreateEvent(nullptr, 0, 0, nullptr, &timer->m_timerStop);
    if (SUCCEEDED(made)) {
      timer->m_period.store(elapseMs);
      made = timer->Start(0);
    }
    if (SUCCEEDED(made)) {
      try {
        record->timers[id] = timer;
      } catch (const std::bad_alloc&) {
        made = E_OUTOFMEMORY;
      }
    }
    if (FAILED(made)) {
      EndTimer(timer);
      return made;
    }
    return S_OK;
  });
  if (replaced != nullptr) {
    EndTimer(replaced);
  }
  return hr;
}

HRESULT WQWND_KillTimer(uint64_t window, int32_t id) {
  CWndTimer* timer = nullptr;
  HRESULT hr = WithWindow(window, [&](WQTechWindow* record) {
    auto it = record->timers.find(id);
    if (it != record->timers.end()) {
      timer = it->second;
      record->timers.erase(it);
    }
    return S_OK;
  });
  if (timer != nullptr) {
    EndTimer(timer);
  }
  return hr;
}
