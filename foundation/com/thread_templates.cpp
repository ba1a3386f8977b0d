// The thread templates' life cycle: start hand-over, end sequence, stop and
// the rule that an object outlives its thread.
#include <errno.h>
#include <signal.h>

#include <cstdlib>

#include "foundation/rtc.h"
#include "foundation/wqdiag.h"
#include "foundation/wqmsg.h"
#include "foundation/wqthread.h"
#include "foundation/wqtime.h"

namespace {

HRESULT MappedOrFail(int error) {
  HRESULT hr = WQHR_FromErrno(error);
  return hr == S_OK ? E_FAIL : hr;
}

HRESULT Positive(HRESULT hr) { return hr > 0 ? S_OK : hr; }

void CloseEvent(WQEvent** event) {
  WQSYNC_CloseEvent(*event);
  *event = nullptr;
}

// Creates a detached thread running entry(self).
HRESULT CreateDetached(pthread_t* thread, void* (*entry)(void*), void* self) {
  pthread_attr_t attributes;
  int rc = pthread_attr_init(&attributes);
  if (rc != 0) {
    return MappedOrFail(rc);
  }
  rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (rc == 0) {
    rc = pthread_create(thread, &attributes, entry, self);
  }
  pthread_attr_destroy(&attributes);
  return rc == 0 ? S_OK : MappedOrFail(rc);
}

}  // namespace

HRESULT WQTHR_WaitEventCancellable(WQEvent* event, uint32_t timeoutMs) {
  HRESULT hr;
  {
    WQNoCancelScope noCancel;
    hr = WQSYNC_WaitEvent(event, timeoutMs);
  }
  pthread_testcancel();
  return hr;
}

// ---------------------------------------------------------------------------
// CWQThreadBase

CWQThreadBase::CWQThreadBase() {
  pthread_mutex_init(&m_lock, nullptr);
  pthread_cond_init(&m_changed, nullptr);
}

CWQThreadBase::~CWQThreadBase() {
  pthread_mutex_lock(&m_lock);
  if (m_alive != 0 && !pthread_equal(pthread_self(), m_thread)) {
    // The owner deleted an object whose thread still runs instead of
    // disposing of it: wait for the end rather than free what it uses.
    WQRTC_CHECK(m_alive == 0);
    while (m_alive != 0) {
      pthread_cond_wait(&m_changed, &m_lock);
    }
  }
  pthread_mutex_unlock(&m_lock);
  CloseEvents();
  pthread_cond_destroy(&m_changed);
  pthread_mutex_destroy(&m_lock);
}

void CWQThreadBase::CloseEvents() {
  CloseEvent(&m_startedEvent);
  CloseEvent(&m_exitedEvent);
  CloseEvent(&m_stopEvent);
}

HRESULT CWQThreadBase::CreateEvents() {
  HRESULT hr = S_OK;
  if (m_exitedEvent == nullptr) {
    hr = WQSYNC_CreateEvent(nullptr, 0, 0, nullptr, &m_exitedEvent);
  }
  if (SUCCEEDED(hr) && m_stopEvent == nullptr) {
    hr = WQSYNC_CreateEvent(nullptr, 0, 0, nullptr, &m_stopEvent);
  }
  return Positive(hr);
}

HRESULT CWQThreadBase::OnInit() { return S_OK; }

void CWQThreadBase::OnExit() {}

HRESULT CWQThreadBase::Run() {
  while (SUCCEEDED(WQTHR_WaitEventCancellable(m_stopEvent, WQ_INFINITE))) {
  }
  return S_OK;
}

HRESULT CWQThreadBase::Start(int selfDelete) {
  WQRTC_CHECK(m_running.load() == 0);
  pthread_mutex_lock(&m_lock);
  bool alive = m_alive != 0;
  pthread_mutex_unlock(&m_lock);
  if (alive) {
    return E_THREAD_STILL_RUNNING;
  }
  // Events of an earlier run are no longer used by anyone.
  CloseEvents();
  HRESULT hr = WQSYNC_CreateEvent(nullptr, 0, 0, nullptr, &m_exitedEvent);
  if (SUCCEEDED(hr)) {
    hr = WQSYNC_CreateEvent(nullptr, 0, 0, nullptr, &m_stopEvent);
  }
  if (SUCCEEDED(hr)) {
    hr = WQSYNC_CreateEvent(nullptr, 0, 0, nullptr, &m_startedEvent);
  }
  if (FAILED(hr)) {
    return hr;
  }
  m_selfDelete = selfDelete;
  HRESULT initResult = E_FAIL;
  m_startResult = &initResult;
  m_runResult.store(S_OK);
  pthread_mutex_lock(&m_lock);
  m_alive = 1;
  m_startPending = 1;
  pthread_mutex_unlock(&m_lock);
  hr = CreateDetached(&m_thread, &CWQThreadBase::ThreadMain, this);
  if (FAILED(hr)) {
    pthread_mutex_lock(&m_lock);
    m_alive = 0;
    m_startPending = 0;
    pthread_mutex_unlock(&m_lock);
    m_startResult = nullptr;
    return hr;
  }
  HRESULT wait;
  {
    WQNoCancelScope noCancel;
    wait = WQSYNC_WaitEvent(m_startedEvent, WQ_INFINITE);
  }
  HRESULT result = FAILED(wait) ? wait : initResult;
  // From here on a self-deleting object may be gone once the lock is left.
  pthread_mutex_lock(&m_lock);
  m_startResult = nullptr;
  m_startPending = 0;
  pthread_cond_broadcast(&m_changed);
  pthread_mutex_unlock(&m_lock);
  if (SUCCEEDED(result) || selfDelete != 0) {
    return result;
  }
  Stop(5000, 1);
  return result;
}

HRESULT CWQThreadBase::Stop(uint32_t waitMs, int cancel) {
  pthread_mutex_lock(&m_lock);
  bool alive = m_alive != 0 && !pthread_equal(pthread_self(), m_thread);
  pthread_mutex_unlock(&m_lock);
  if (m_running.load() != 0 || alive) {
    WQRTC_CHECK(m_selfDelete == 0 || pthread_equal(pthread_self(), m_thread));
    pthread_mutex_lock(&m_lock);
    if (cancel != 0 && m_alive != 0) {
      pthread_cancel(m_thread);
      // Waits on the stop event hold the cancel off; waking them lets it act.
      WQSYNC_SetEvent(m_stopEvent);
    }
    pthread_mutex_unlock(&m_lock);
    WQNoCancelScope noCancel;
    if (WQSYNC_WaitEvent(m_exitedEvent, waitMs) == S_OK) {
      // The thread is in its last few steps, which do not block.
      pthread_mutex_lock(&m_lock);
      while (m_alive != 0 && m_startPending == 0 && !pthread_equal(pthread_self(), m_thread)) {
        pthread_cond_wait(&m_changed, &m_lock);
      }
      pthread_mutex_unlock(&m_lock);
    }
  }
  m_running.store(0);
  pthread_mutex_lock(&m_lock);
  bool ended = m_alive == 0 || pthread_equal(pthread_self(), m_thread);
  pthread_mutex_unlock(&m_lock);
  return ended ? S_OK : E_TIMEOUT;
}

void CWQThreadBase::Dispose() {
  pthread_mutex_lock(&m_lock);
  if (m_alive != 0 && !pthread_equal(pthread_self(), m_thread)) {
    m_selfDelete = 1;
    pthread_mutex_unlock(&m_lock);
    return;
  }
  pthread_mutex_unlock(&m_lock);
  delete this;
}

void* CWQThreadBase::ThreadMain(void* self) {
  static_cast<CWQThreadBase*>(self)->Body();
  return nullptr;
}

void CWQThreadBase::Body() {
  // The end sequence runs on every way out, a cancellation included.
  struct EndGuard {
    CWQThreadBase* self;
    ~EndGuard() { self->Finish(); }
  } guard{this};
  m_running.store(1);
  HRESULT init = OnInit();
  *m_startResult = init;
  HRESULT signalled = WQSYNC_SetEvent(m_startedEvent);
  if (SUCCEEDED(init) && SUCCEEDED(signalled)) {
    m_runResult.store(Run());
  }
}

void CWQThreadBase::Finish() {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  OnExit();
  pthread_mutex_lock(&m_lock);
  WQSYNC_SetEvent(m_exitedEvent);
  if (m_selfDelete == 0) {
    m_running.store(0);
  }
  while (m_startPending != 0) {
    pthread_cond_wait(&m_changed, &m_lock);
  }
  // Read last: a Dispose up to here hands the object to this thread.
  int selfDelete = m_selfDelete;
  m_alive = 0;
  pthread_cond_broadcast(&m_changed);
  pthread_mutex_unlock(&m_lock);
  if (selfDelete != 0) {
    delete this;
  }
}

// ---------------------------------------------------------------------------
// CWQTechWindowBase and CWQThreadTechWndBase

CWQTechWindowBase::~CWQTechWindowBase() {
  if (m_window != 0) {
    WQWND_DestroyTechWindow(m_window);
    m_window = 0;
  }
}

CWQThreadTechWndBase::CWQThreadTechWndBase() {
  pthread_mutex_init(&m_exitMutex, nullptr);
  pthread_cond_init(&m_exitCondition, nullptr);
}

CWQThreadTechWndBase::~CWQThreadTechWndBase() {
  pthread_mutex_lock(&m_exitMutex);
  if (m_alive != 0 && !pthread_equal(pthread_self(), m_thread)) {
    WQRTC_CHECK(m_alive == 0);
    while (m_alive != 0) {
      pthread_cond_wait(&m_exitCondition, &m_exitMutex);
    }
  }
  pthread_mutex_unlock(&m_exitMutex);
  if (m_loop != nullptr) {
    m_loop->Release();
    m_loop = nullptr;
  }
  CloseEvent(&m_startedEvent);
  CloseEvent(&m_stopEvent);
  pthread_cond_destroy(&m_exitCondition);
  pthread_mutex_destroy(&m_exitMutex);
}

HRESULT CWQThreadTechWndBase::SetSelfDelete() {
  pthread_mutex_lock(&m_exitMutex);
  m_selfDelete = 1;
  pthread_mutex_unlock(&m_exitMutex);
  return S_OK;
}

HRESULT CWQThreadTechWndBase::Start(int selfDelete) {
  WQRTC_CHECK(m_running.load() == 0);
  pthread_mutex_lock(&m_exitMutex);
  bool alive = m_alive != 0;
  pthread_mutex_unlock(&m_exitMutex);
  if (alive) {
    return E_THREAD_STILL_RUNNING;
  }
  m_selfDelete = selfDelete;
  CloseEvent(&m_startedEvent);
  CloseEvent(&m_stopEvent);
  HRESULT hr = WQSYNC_CreateEvent(nullptr, 1, 0, nullptr, &m_startedEvent);
  if (SUCCEEDED(hr)) {
    hr = WQSYNC_CreateEvent(nullptr, 1, 0, nullptr, &m_stopEvent);
  }
  if (FAILED(hr)) {
    CloseEvent(&m_startedEvent);
    CloseEvent(&m_stopEvent);
    return hr;
  }
  m_initResult = E_FAIL;
  pthread_mutex_lock(&m_exitMutex);
  m_alive = 1;
  m_startPending = 1;
  pthread_mutex_unlock(&m_exitMutex);
  hr = CreateDetached(&m_thread, &CWQThreadTechWndBase::ThreadMain, this);
  if (FAILED(hr)) {
    pthread_mutex_lock(&m_exitMutex);
    m_alive = 0;
    m_startPending = 0;
    pthread_mutex_unlock(&m_exitMutex);
    CloseEvent(&m_startedEvent);
    CloseEvent(&m_stopEvent);
    return hr;
  }
  HRESULT wait;
  {
    WQNoCancelScope noCancel;
    wait = WQSYNC_WaitEvent(m_startedEvent, WQ_INFINITE);
  }
  HRESULT result = FAILED(wait) ? wait : m_initResult;
  pthread_mutex_lock(&m_exitMutex);
  m_startPending = 0;
  pthread_cond_broadcast(&m_exitCondition);
  pthread_mutex_unlock(&m_exitMutex);
  if (selfDelete != 0) {
    return result;  // the object is the thread's now
  }
  if (SUCCEEDED(result)) {
    CloseEvent(&m_startedEvent);
    return result;
  }
  Stop(5000, 1);
  pthread_mutex_lock(&m_exitMutex);
  bool ended = m_alive == 0;
  pthread_mutex_unlock(&m_exitMutex);
  if (ended) {
    CloseEvent(&m_stopEvent);
    CloseEvent(&m_startedEvent);
  }
  return result;
}

HRESULT CWQThreadTechWndBase::Stop(uint32_t waitMs, int cancel) {
  pthread_mutex_lock(&m_exitMutex);
  bool alive = m_alive != 0;
  pthread_mutex_unlock(&m_exitMutex);
  bool ended = true;
  if ((m_running.load() != 0 || alive) && m_stopEvent != nullptr) {
    WQNoCancelScope noCancel;
    timespec deadline;
    pthread_mutex_lock(&m_exitMutex);
    if (m_alive != 0 && !pthread_equal(pthread_self(), m_thread) &&
        SUCCEEDED(WQTIME_DeadlineFromNow(waitMs, &deadline))) {
      WQSYNC_SetEvent(m_stopEvent);
      int rc = 0;
      while (m_alive != 0 && rc != ETIMEDOUT) {
        rc = pthread_cond_timedwait(&m_exitCondition, &m_exitMutex, &deadline);
      }
      if (m_alive != 0 && cancel != 0) {
        pthread_cancel(m_thread);
      }
    }
    ended = m_alive == 0;
    pthread_mutex_unlock(&m_exitMutex);
  }
  // The stop event goes only once no thread can still wait on it.
  if (m_selfDelete == 0 && ended) {
    CloseEvent(&m_stopEvent);
  }
  return ended ? S_OK : E_TIMEOUT;
}

void CWQThreadTechWndBase::Dispose() {
  pthread_mutex_lock(&m_exitMutex);
  if (m_alive != 0 && !pthread_equal(pthread_self(), m_thread)) {
    m_selfDelete = 1;
    pthread_mutex_unlock(&m_exitMutex);
    return;
  }
  pthread_mutex_unlock(&m_exitMutex);
  delete this;
}

HRESULT CWQThreadTechWndBase::OnInit() {
  HRESULT hr = WQMSG_CreateMessageLoop(&m_loop);
  if (SUCCEEDED(hr)) {
    hr = WQMSG_SetThreadLoop(m_loop);
  }
  if (SUCCEEDED(hr)) {
    hr = WQWND_CreateWindow(&CWQThreadTechWndBase::WindowProc, &m_window);
  }
  if (SUCCEEDED(hr)) {
    hr = WQWND_SetWindowThread(m_window, this);
  }
  return Positive(hr);
}

void CWQThreadTechWndBase::OnExit() {
  if (m_window != 0) {
    WQWND_DestroyTechWindow(m_window);
    m_window = 0;
  }
  if (m_loop != nullptr) {
    WQMSG_ReleaseThreadLoop(0);
    m_loop->Release();
    m_loop = nullptr;
  }
}

HRESULT CWQThreadTechWndBase::Run() {
  WQRTC_CHECK(m_loop != nullptr);
  if (m_loop == nullptr) {
    return S_OK;
  }
  int32_t reason = 0;
  int32_t code = 0;
  return Positive(m_loop->RunUntilSignaled(m_stopEvent, &reason, &code));
}

HRESULT CWQThreadTechWndBase::OnWindowMessage(uint64_t window, uint32_t message, uint64_t wParam,
                                              uint64_t lParam, int64_t* result) {
  return S_OK;
}

int64_t CWQThreadTechWndBase::WindowProc(uint64_t window, uint32_t message, uint64_t wParam, uint64_t lParam) {
  void* owner = nullptr;
  HRESULT hr = WQWND_GetWindowThread(window, &owner);
  if (FAILED(hr)) {
    return hr;
  }
  if (owner == nullptr) {
    return 0;
  }
  int64_t result = WQ_WNDMSG_NOT_HANDLED;
  static_cast<CWQThreadTechWndBase*>(owner)->OnWindowMessage(window, message, wParam, lParam, &result);
  return result == WQ_WNDMSG_NOT_HANDLED ? 0 : result;
}

void* CWQThreadTechWndBase::ThreadMain(void* self) {
  static_cast<CWQThreadTechWndBase*>(self)->Body();
  return nullptr;
}

void CWQThreadTechWndBase::Body() {
  struct EndGuard {
    CWQThreadTechWndBase* self;
    ~EndGuard() { self->Finish(); }
  } guard{this};
  m_running.store(1);
  HRESULT init = OnInit();
  m_initResult = init;
  HRESULT signalled = WQSYNC_SetEvent(m_startedEvent);
  if (SUCCEEDED(signalled) && SUCCEEDED(init)) {
    Run();
  }
}

void CWQThreadTechWndBase::Finish() {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  OnExit();
  pthread_mutex_lock(&m_exitMutex);
  pthread_cond_broadcast(&m_exitCondition);
  if (m_selfDelete == 0) {
    m_running.store(0);
  }
  while (m_startPending != 0) {
    pthread_cond_wait(&m_exitCondition, &m_exitMutex);
  }
  int selfDelete = m_selfDelete;
  m_alive = 0;
  pthread_cond_broadcast(&m_exitCondition);
  pthread_mutex_unlock(&m_exitMutex);
  if (selfDelete != 0) {
    delete this;
  }
}
