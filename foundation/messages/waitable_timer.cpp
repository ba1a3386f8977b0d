// The one-shot waitable timer: a thread that signals an auto-reset event at
// a due time unless it is cancelled first.
#include <errno.h>
#include <sys/time.h>

#include <new>

#include "foundation/wqdiag.h"
#include "foundation/wqmsg.h"
#include "foundation/wqthread.h"

namespace {

HRESULT MappedOrFail(int error) {
  HRESULT hr = WQHR_FromErrno(error);
  return hr == S_OK ? E_FAIL : hr;
}

}  // namespace

class CWQTimer : public CWQThreadTpl<CWQTimer> {
 public:
  CWQTimer() = default;
  ~CWQTimer() override {
    Cancel();
    if (m_conditionMade) {
      pthread_cond_destroy(&m_condition);
    }
    if (m_mutexMade) {
      pthread_mutex_destroy(&m_mutex);
    }
    CloseSignal();
  }

  HRESULT Init() {
    int rc = pthread_cond_init(&m_condition, nullptr);
    if (rc != 0) {
      return MappedOrFail(rc);
    }
    m_conditionMade = true;
    rc = pthread_mutex_init(&m_mutex, nullptr);
    if (rc != 0) {
      return MappedOrFail(rc);
    }
    m_mutexMade = true;
    return WQSYNC_CreateEvent(nullptr, 0, 0, nullptr, &m_signal);
  }

  // Ends a pending wait without signalling and waits for the thread.
  HRESULT Cancel() {
    if (!m_mutexMade) {
      return S_OK;
    }
    pthread_mutex_lock(&m_mutex);
    m_cancelled = true;
    pthread_cond_broadcast(&m_condition);
    pthread_mutex_unlock(&m_mutex);
    return Stop(5000, 0);
  }

  HRESULT Set(int64_t dueTime) {
    HRESULT hr = Cancel();
    if (FAILED(hr)) {
      return hr;  // the earlier thread still runs
    }
    timeval now;
    if (gettimeofday(&now, nullptr) != 0) {
      return MappedOrFail(errno);
    }
    uint64_t units = static_cast<uint64_t>(-dueTime);
    timespec due;
    due.tv_sec = now.tv_sec + static_cast<time_t>(units / 10000000u);
    long nanos = static_cast<long>(now.tv_usec) * 1000L + static_cast<long>(units % 10000000u) * 100L;
    due.tv_sec += nanos / 1000000000L;
    due.tv_nsec = nanos % 1000000000L;
    pthread_mutex_lock(&m_mutex);
    m_due = due;
    m_cancelled = false;
    pthread_mutex_unlock(&m_mutex);
    WQSYNC_ResetEvent(m_signal);
    hr = Start(0);
    return hr > 0 ? S_OK : hr;
  }

  HRESULT Run() override {
    WQNoCancelScope noCancel;
    pthread_mutex_lock(&m_mutex);
    // Spurious wake-ups wait again: only the due time or a cancel ends it.
    while (!m_cancelled) {
      int rc = pthread_cond_timedwait(&m_condition, &m_mutex, &m_due);
      if (rc == ETIMEDOUT) {
        if (!m_cancelled) {
          WQSYNC_SetEvent(m_signal);
        }
        break;
      }
    }
    pthread_mutex_unlock(&m_mutex);
    return S_OK;
  }

  WQEvent* m_signal = nullptr;

 private:
  void CloseSignal() {
    WQSYNC_CloseEvent(m_signal);
    m_signal = nullptr;
  }

  pthread_cond_t m_condition;
  bool m_conditionMade = false;
  pthread_mutex_t m_mutex;
  bool m_mutexMade = false;
  timespec m_due{};
  bool m_cancelled = false;
};

struct WQTimer {
  CWQTimer* timer;
};

HRESULT WQTIMER_Create(const void* security, int manualReset, const wchar_t* name, WQTimer** timer) {
  if (timer == nullptr) {
    return E_INVALIDARG;
  }
  *timer = nullptr;
  if (security != nullptr || name != nullptr || manualReset != 0) {
    return E_NOTIMPL;
  }
  CWQTimer* made = new (std::nothrow) CWQTimer();
  WQTimer* handle = new (std::nothrow) WQTimer{made};
  if (made == nullptr || handle == nullptr) {
    delete made;
    delete handle;
    return E_OUTOFMEMORY;
  }
  HRESULT hr = made->Init();
  if (FAILED(hr)) {
    delete made;
    delete handle;
    return hr;
  }
  *timer = handle;
  return S_OK;
}

HRESULT WQTIMER_Set(WQTimer* timer, int64_t dueTime, int32_t period, void* completion, void* argument, int resume) {
  if (timer == nullptr) {
    return E_INVALIDARG;
  }
  if (period != 0 || completion != nullptr || argument != nullptr || resume != 0 || dueTime >= 0) {
    return E_NOTIMPL;
  }
  return timer->timer->Set(dueTime);
}

HRESULT WQTIMER_Cancel(WQTimer* timer) {
  if (timer == nullptr) {
    return E_INVALIDARG;
  }
  return timer->timer->Cancel();
}

HRESULT WQTIMER_GetHandle(WQTimer* timer, WQEvent** event) {
  if (timer == nullptr || event == nullptr) {
    return E_INVALIDARG;
  }
  *event = timer->timer->m_signal;
  return S_OK;
}

void WQTIMER_Free(WQTimer* timer) {
  if (timer == nullptr) {
    return;
  }
  timer->timer->Cancel();
  timer->timer->Dispose();
  delete timer;
}
