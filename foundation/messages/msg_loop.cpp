// The message loop: pumps the thread's queue, hands messages to handlers or
// window procedures, and waits on registered events at the same time.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "foundation/rtc.h"
#include "foundation/wqmsg.h"
#include "foundation/wqtime.h"

namespace {

struct Entry {
  void* target;
  uint64_t secondKey;
  uint64_t auxiliary;
  uint64_t key;
  int32_t value;
  int32_t state;
};

struct Handler {
  uint32_t message;
  uint64_t user;
  WQMsgHandler handler;
};

struct WaitHandle {
  WQEvent* event;
  uint64_t user;
  WQWaitCallback callback;
};

HRESULT StopWhenSignalled(WQEvent*, uint64_t) { return S_STOPPING; }

class CWQMessageLoop : public CWQInternalComRootTpl<CWQMessageLoop>, public virtual iWQMessageLoop {
 public:
  using Interfaces = WQInterfaces<CWQMessageLoop, iWQMessageLoop>;

  CWQMessageLoop() : m_owner(pthread_self()) {}

  HRESULT RegisterObject(void* object, int32_t which) override {
    CheckOwner();
    return Push(which == 0 ? m_objects1 : m_objects2, object);
  }

  HRESULT UnregisterObject(void* object) override {
    CheckOwner();
    WQRTC_CHECK(object != nullptr);
    EraseAll(m_objects1, object);
    EraseAll(m_objects2, object);
    return S_OK;
  }

  HRESULT RegisterObject2(void* object) override {
    CheckOwner();
    return Push(m_objects3, object);
  }

  HRESULT UnregisterObject2(void* object) override {
    CheckOwner();
    EraseAll(m_objects3, object);
    return S_OK;
  }

  HRESULT AddEntry(uint64_t key, void* target, int32_t value) override {
    CheckOwner();
    return Push(m_entries, Entry{target, 0, 0, key, value, 0});
  }

  HRESULT AddCallbackEntry(void* target, uint64_t secondKey, uint64_t auxiliary) override {
    CheckOwner();
    return Push(m_entries, Entry{target, secondKey, auxiliary, 0, 0, 0});
  }

  HRESULT SetEntryState(uint64_t key, void* target, int32_t state) override {
    CheckOwner();
    auto it = FindEntry(key, target);
    if (it != m_entries.end()) {
      it->state = state;
    }
    return S_OK;
  }

  HRESULT RemoveEntry(uint64_t key, void* target) override {
    CheckOwner();
    auto it = FindEntry(key, target);
    if (it != m_entries.end()) {
      m_entries.erase(it);
    }
    return S_OK;
  }

  HRESULT AddMessageHandler(uint32_t message, WQMsgHandler handler, uint64_t user) override {
    CheckOwner();
    return Push(m_handlers, Handler{message, user, handler});
  }

  HRESULT RemoveMessageHandler(uint32_t message) override {
    CheckOwner();
    auto it = std::find_if(m_handlers.begin(), m_handlers.end(), [message](const Handler& h) { return h.message == message; });
    if (it != m_handlers.end()) {
      m_handlers.erase(it);
    }
    return S_OK;
  }

  HRESULT AddWaitHandle(WQEvent* event, WQWaitCallback callback, uint64_t user) override {
    CheckOwner();
    HRESULT hr = Push(m_waits, WaitHandle{event, user, callback});
    m_handlesChanged = 1;
    return hr;
  }

  HRESULT RemoveWaitHandle(WQEvent* event) override {
    CheckOwner();
    auto it = std::find_if(m_waits.begin(), m_waits.end(), [event](const WaitHandle& w) { return w.event == event; });
    if (it != m_waits.end()) {
      m_waits.erase(it);
    }
    m_handlesChanged = 1;
    return S_OK;
  }

  HRESULT DispatchMessage(const WQMsg* message) override {
    CheckOwner();
    if (message == nullptr) {
      return S_OK;
    }
    for (const Handler& h : m_handlers) {
      if (h.message == message->message) {
        if (h.handler != nullptr) {
          h.handler(message, h.user);
        }
        return S_OK;
      }
    }
    WQMSG_TranslateMessage(message);
    WQMSG_DispatchMessage(message);
    return S_OK;
  }

  HRESULT RunUntilQuit(int32_t* code) override {
    WQMsg message{};
    int got;
    while ((got = WQMSG_GetMessage(&message, 0, 0, 0)) == 1) {
      DispatchMessage(&message);
    }
    m_exitReason = eWQLoopExit_Quit;
    m_exitCode = got == 0 ? static_cast<int32_t>(message.wParam) : errno;
    if (code != nullptr) {
      *code = m_exitCode;
    }
    return S_OK;
  }

  HRESULT RunUntilSignaled(WQEvent* event, int32_t* reason, int32_t* code) override {
    if (event != nullptr) {
      HRESULT hr = AddWaitHandle(event, &StopWhenSignalled, 0);
      if (FAILED(hr)) {
        return hr;
      }
    }
    HRESULT hr = RunLoop(WQ_INFINITE);
    if (event != nullptr) {
      RemoveWaitHandle(event);
    }
    CopyExit(reason, code);
    return hr;
  }

  HRESULT RunFor(uint32_t timeoutMs, int32_t* reason, int32_t* code) override {
    HRESULT hr = RunLoop(timeoutMs);
    CopyExit(reason, code);
    return hr;
  }

  HRESULT PostQuit(int32_t code) override {
    WQMSG_PostQuitMessage(code);
    return S_OK;
  }

  HRESULT GetExitState(int32_t* reason) override {
    if (reason != nullptr) {
      *reason = m_exitReason;
    }
    return m_exitCode;
  }

 private:
  void CheckOwner() const { WQRTC_CHECK(pthread_equal(m_owner, pthread_self())); }

  template <class V, class T>
  static HRESULT Push(V& list, const T& value) {
    try {
      list.push_back(value);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  static void EraseAll(std::vector<void*>& list, void* object) {
    list.erase(std::remove(list.begin(), list.end(), object), list.end());
  }

  std::vector<Entry>::iterator FindEntry(uint64_t key, void* target) {
    return std::find_if(m_entries.begin(), m_entries.end(), [key, target](const Entry& e) {
      bool keyMatches = key == e.key || key == e.secondKey;
      if (key != 0 && target != nullptr) {
        return keyMatches && target == e.target;
      }
      if (target != nullptr) {
        return target == e.target;
      }
      if (key != 0) {
        return keyMatches;
      }
      return false;
    });
  }

  void CopyExit(int32_t* reason, int32_t* code) const {
    if (reason != nullptr) {
      *reason = m_exitReason;
    }
    if (code != nullptr) {
      *code = m_exitCode;
    }
  }

  HRESULT Exit(int32_t reason, int32_t code, HRESULT result) {
    m_exitReason = reason;
    m_exitCode = code;
    return result;
  }

  // Takes and dispatches every queued message; true when the quit message
  // ended the loop (its result in *result).
  bool Drain(HRESULT* result) {
    WQMsg message;
    while (WQMSG_PeekMessage(&message, 0, 0, 0, 1) != 0) {
      if (message.message == WQ_WM_QUIT) {
        *result = Exit(eWQLoopExit_Quit, static_cast<int32_t>(message.wParam), S_STOPPING);
        return true;
      }
      DispatchMessage(&message);
    }
    return false;
  }

  HRESULT BuildHandles(std::vector<WQEvent*>* handles) {
    m_handlesChanged = 0;
    try {
      handles->clear();
      for (const WaitHandle& w : m_waits) {
        handles->push_back(w.event);
      }
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  HRESULT RunLoop(uint32_t timeoutMs) {
    // The overall deadline, kept on the monotonic clock (a manual-reset
    // waitable timer is not available), so that a steady flow of messages
    // cannot keep the loop beyond it.
    const bool limited = timeoutMs != 0 && timeoutMs != WQ_INFINITE;
    const uint32_t started = WQTIME_GetTickCount();
    std::vector<WQEvent*> handles;
    if (FAILED(BuildHandles(&handles))) {
      return Exit(eWQLoopExit_Error, 0, E_OUTOFMEMORY);
    }
    for (;;) {
      CheckOwner();
      HRESULT result = S_OK;
      if (Drain(&result)) {
        return result;
      }
      if (m_handlesChanged != 0 && FAILED(BuildHandles(&handles))) {
        return Exit(eWQLoopExit_Error, 0, E_OUTOFMEMORY);
      }
      uint32_t count = static_cast<uint32_t>(handles.size());
      if (count >= 2) {
        std::swap(handles.front(), handles.back());  // fairness between events
      }
      uint32_t wait = timeoutMs;
      if (limited) {
        uint32_t elapsed = WQTIME_GetTickCount() - started;
        if (elapsed >= timeoutMs) {
          return Exit(eWQLoopExit_Timeout, 0, S_FALSE);
        }
        wait = timeoutMs - elapsed;
      }
      uint32_t index = WQSYNC_MsgWaitForEvents(count, handles.data(), 0, wait);
      if (index == count) {
        if (Drain(&result)) {
          return result;
        }
        continue;
      }
      if (index < count) {
        WQEvent* event = handles[index];
        auto it = std::find_if(m_waits.begin(), m_waits.end(), [event](const WaitHandle& w) { return w.event == event; });
        if (it == m_waits.end() || it->callback == nullptr) {
          continue;
        }
        HRESULT value = it->callback(event, it->user);
        if (value != 0) {
          return Exit(eWQLoopExit_Callback, value, S_STOPPING);
        }
        continue;
      }
      if (index == WQ_WAIT_TIMEOUT) {
        return Exit(eWQLoopExit_Timeout, 0, S_FALSE);
      }
      HRESULT failure = index == WQ_WAIT_FAILED ? static_cast<HRESULT>(errno) : static_cast<HRESULT>(index);
      if (failure < 0) {
        return Exit(eWQLoopExit_Error, failure, failure);
      }
      if (failure == S_STOPPING || failure == S_FALSE) {
        return Exit(eWQLoopExit_Timeout, 0, failure);
      }
    }
  }

  pthread_t m_owner;
  std::vector<void*> m_objects1;
  std::vector<void*> m_objects2;
  std::vector<void*> m_objects3;
  std::vector<Entry> m_entries;
  std::vector<Handler> m_handlers;
  std::vector<WaitHandle> m_waits;
  int32_t m_handlesChanged = 0;
  int32_t m_exitReason = 0;
  int32_t m_exitCode = 0;
};

}  // namespace

HRESULT WQMSG_CreateMessageLoop(iWQMessageLoop** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWQMessageLoop::CreateInstance(iWQMessageLoop::kIid, reinterpret_cast<void**>(out));
}
