// Thread templates: a class gets a thread with one fixed life cycle. The
// thread runs OnInit, tells the starter how that went, runs Run and always
// ends with OnExit; the owner starts it with Start and ends it with Stop.
//
// Lifetime: an object whose thread may still run is never deleted by its
// owner. The owner ends with Dispose(), which frees the object at once when
// its thread has finished and otherwise hands it to the thread, which frees
// it after OnExit. A self-deleting thread (Start(1)) belongs to the thread
// once Start has returned.
//
// Cancellation is deferred: a cancel takes effect at a cancellation point
// where the thread allows it. The foundation's own waits inside the thread
// bodies run with cancellation held off (they hold locks and registrations
// that an unwinding would leave behind) and test for it between waits.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "foundation/wqevent.h"
#include "foundation/wqtypes.h"

struct iWQMessageLoop;

// Holds off cancellation of the calling thread for a scope.
class WQNoCancelScope {
 public:
  WQNoCancelScope() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~WQNoCancelScope() { pthread_setcancelstate(previous_, nullptr); }
  WQNoCancelScope(const WQNoCancelScope&) = delete;
  WQNoCancelScope& operator=(const WQNoCancelScope&) = delete;

 private:
  int previous_ = PTHREAD_CANCEL_ENABLE;
};

// Waits on one event with cancellation held off, then lets a pending cancel
// act.
HRESULT WQTHR_WaitEventCancellable(WQEvent* event, uint32_t timeoutMs);

// Code of a Start while the previous thread of the object still runs.
constexpr HRESULT E_THREAD_STILL_RUNNING = static_cast<HRESULT>(0x800700AAu);  // E_BUSY

// ---------------------------------------------------------------------------
// CWQThreadTpl<T>: one detached thread with a started, a stop and an exited
// event (auto-reset).

class CWQThreadBase {
 public:
  CWQThreadBase();
  virtual ~CWQThreadBase();
  CWQThreadBase(const CWQThreadBase&) = delete;
  CWQThreadBase& operator=(const CWQThreadBase&) = delete;

  // Creates the exited and the stop event.
  virtual HRESULT CreateEvents();
  // Returns once OnInit has run in the new thread, with its result. After a
  // failed OnInit without self-delete the thread is cancelled and waited for
  // up to 5000 ms.
  virtual HRESULT Start(int selfDelete);
  // Waits up to waitMs for the thread's end (cancelling it first when cancel
  // is set); does not signal the stop event. S_OK when the thread has ended
  // (or never ran), E_TIMEOUT when it still runs.
  virtual HRESULT Stop(uint32_t waitMs, int cancel);
  virtual HRESULT OnInit();
  virtual void OnExit();
  // Default: waits on the stop event again and again while the waits succeed.
  virtual HRESULT Run();

  // Frees the object now, or at the end of its thread when that still runs.
  void Dispose();

  bool IsRunning() const { return m_running.load() != 0; }
  // The result of the last Run (S_OK before one ran).
  HRESULT RunResult() const { return m_runResult.load(); }
  WQEvent* StopEvent() const { return m_stopEvent; }

 protected:
  std::atomic<int> m_running{0};
  WQEvent* m_startedEvent = nullptr;
  HRESULT* m_startResult = nullptr;  // the starter's variable, during Start only
  WQEvent* m_exitedEvent = nullptr;
  WQEvent* m_stopEvent = nullptr;
  pthread_t m_thread{};
  int m_selfDelete = 0;

 private:
  static void* ThreadMain(void* self);
  void Body();
  void Finish();
  void CloseEvents();

  pthread_mutex_t m_lock;
  pthread_cond_t m_changed;
  int m_alive = 0;         // a thread exists that has not ended
  int m_startPending = 0;  // Start still uses the object
  std::atomic<HRESULT> m_runResult{S_OK};
};

template <class T>
class CWQThreadTpl : public CWQThreadBase {};

// ---------------------------------------------------------------------------
// CWQThreadTechWndTpl<T>: a thread that owns a message loop and a technical
// window; Run pumps messages until the stop event is signalled, and window
// messages reach OnWindowMessage.

class CWQTechWindowBase {
 public:
  CWQTechWindowBase() = default;
  virtual ~CWQTechWindowBase();  // destroys the window when there is one
  CWQTechWindowBase(const CWQTechWindowBase&) = delete;
  CWQTechWindowBase& operator=(const CWQTechWindowBase&) = delete;

  uint64_t Window() const { return m_window; }

 protected:
  uint64_t m_window = 0;
};

template <class T>
class CWQTechWindowTpl : public CWQTechWindowBase {};

// The value of a result cell that no handler set.
constexpr int64_t WQ_WNDMSG_NOT_HANDLED = 0xF69A110E;

class CWQThreadTechWndBase : public CWQTechWindowBase {
 public:
  CWQThreadTechWndBase();
  ~CWQThreadTechWndBase() override;

  virtual HRESULT Start(int selfDelete);
  // Signals the stop event and waits up to waitMs for the thread's end,
  // cancelling it after that when cancel is set. S_OK when it has ended,
  // E_TIMEOUT when it still runs.
  virtual HRESULT Stop(uint32_t waitMs, int cancel);
  virtual HRESULT SetSelfDelete();
  // Creates the thread's message loop and technical window.
  virtual HRESULT OnInit();
  // Destroys the window and releases the loop.
  virtual void OnExit();
  // Runs the loop until the stop event is signalled.
  virtual HRESULT Run();
  virtual HRESULT OnWindowMessage(uint64_t window, uint32_t message, uint64_t wParam, uint64_t lParam,
                                  int64_t* result);

  void Dispose();
  bool IsRunning() const { return m_running.load() != 0; }
  iWQMessageLoop* Loop() const { return m_loop; }

  // The window procedure given to the technical window.
  static int64_t WindowProc(uint64_t window, uint32_t message, uint64_t wParam, uint64_t lParam);

 protected:
  HRESULT m_initResult = E_FAIL;
  WQEvent* m_startedEvent = nullptr;  // manual-reset
  WQEvent* m_stopEvent = nullptr;     // manual-reset
  std::atomic<int> m_running{0};
  pthread_t m_thread{};
  int m_selfDelete = 0;
  iWQMessageLoop* m_loop = nullptr;

 private:
  static void* ThreadMain(void* self);
  void Body();
  void Finish();

  pthread_mutex_t m_exitMutex;
  pthread_cond_t m_exitCondition;
  int m_alive = 0;
  int m_startPending = 0;
};

template <class T>
class CWQThreadTechWndTpl : public CWQThreadTechWndBase {};

// ---------------------------------------------------------------------------
// CWQFakeThreadAPITpl<T>: the same calling surface without a thread; every
// operation runs at once in the caller.

class CWQFakeThreadBase {
 public:
  CWQFakeThreadBase() = default;
  virtual ~CWQFakeThreadBase() = default;

  virtual HRESULT SetSelfDelete() {
    m_selfDelete = 1;
    return S_OK;
  }
  virtual HRESULT Start(int selfDelete) { return Positive(OnInit()); }
  virtual HRESULT Stop(uint32_t waitMs, int cancel) {
    OnExit();
    return S_OK;
  }
  virtual HRESULT OnInit() { return S_OK; }
  virtual void OnExit() {}
  virtual HRESULT Launch() { return Positive(OnInit()); }
  virtual HRESULT SendMessage(uint32_t message, void* parameters, uint32_t waitMs) {
    return OnMessage(message, parameters, waitMs);
  }
  virtual HRESULT OnMessage(uint32_t message, void* parameters, uint32_t waitMs) { return S_OK; }

 protected:
  static HRESULT Positive(HRESULT hr) { return hr > 0 ? S_OK : hr; }
  int m_selfDelete = 0;
};

template <class T>
class CWQFakeThreadTpl : public CWQFakeThreadBase {};

template <class T>
class CWQFakeThreadAPITpl : public CWQFakeThreadTpl<T> {};
