#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/wqmsg.h"
#include "foundation/wqthread.h"
#include "foundation/wqtime.h"

namespace messages_test {

namespace {

constexpr uint32_t kLong = 20000;

using Loop = WQComPtr<iWQMessageLoop>;
using Queue = WQComPtr<iWQMessageQueue>;

struct Event {
  explicit Event(int manual = 1) { EXPECT_EQ(WQSYNC_CreateEvent(nullptr, manual, 0, nullptr, &e), S_OK); }
  ~Event() { WQSYNC_CloseEvent(e); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  WQEvent* e = nullptr;
};

// Runs body on a fresh thread (each test thread starts without a context).
template <class Body>
void OnNewThread(Body body) {
  std::thread t(body);
  t.join();
}

WQMsg Msg(uint32_t id, uint64_t w = 0, uint64_t l = 0) { return WQMsg{0, id, w, l, 0}; }

// A window procedure that records calls per thread.
thread_local std::vector<WQMsg> t_received;
int64_t RecordingProc(uint64_t window, uint32_t message, uint64_t wParam, uint64_t lParam) {
  t_received.push_back(WQMsg{window, message, wParam, lParam, 0});
  return static_cast<int64_t>(wParam + 1);
}

TEST(MessageQueue, GetWithoutWaitAndRanges) {
  OnNewThread([] {
    Queue queue;
    ASSERT_EQ(WQMSG_CreateMessageQueue(queue.Put()), S_OK);
    WQMsg m = Msg(1);
    EXPECT_EQ(queue->PostMessage(&m), E_NOT_INITIALIZED);
    ASSERT_EQ(queue->Init(), S_OK);
    WQEvent* wake = nullptr;
    ASSERT_EQ(queue->GetWakeEvent(&wake), S_OK);
    WQMsg* out = nullptr;
    EXPECT_EQ(queue->GetMessage(0, 0, 1, 0, &out), E_NOTFOUND);
    EXPECT_EQ(WQSYNC_WaitEvent(wake, 0), E_TIMEOUT);
    for (uint32_t id : {5u, 275u, 7u, 275u}) {
      WQMsg p = Msg(id, id * 10);
      ASSERT_EQ(queue->PostMessage(&p), S_OK);
    }
    EXPECT_EQ(WQSYNC_WaitEvent(wake, 0), S_OK);  // manual-reset: still set
    ASSERT_EQ(queue->GetMessage(275, 275, 1, 0, &out), S_OK);
    EXPECT_EQ(out->message, 275u);
    free(out);
    EXPECT_EQ(WQSYNC_WaitEvent(wake, 0), E_TIMEOUT);  // taking a message resets it
    ASSERT_EQ(queue->GetMessage(0, 0, 0, 0, &out), S_OK);  // peek without removing
    EXPECT_EQ(out->message, 5u);
    free(out);
    std::vector<uint32_t> order;
    while (queue->GetMessage(0, 0, 1, 0, &out) == S_OK) {
      order.push_back(out->message);
      free(out);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{5, 7, 275}));
  });
}

TEST(MessageFunctions, QuitMessageAndPeek) {
  OnNewThread([] {
    WQMsg m{};
    EXPECT_EQ(WQMSG_PeekMessage(&m, 0, 0, 0, 1), 0);
    EXPECT_EQ(WQMSG_PostMessage(0, 0x500, 1, 2), S_OK);
    ASSERT_EQ(WQMSG_PostQuitMessage(7), S_OK);
    EXPECT_EQ(WQMSG_GetMessage(&m, 0, 0, 0), 1);
    EXPECT_EQ(m.message, 0x500u);
    EXPECT_EQ(m.lParam, 2u);
    EXPECT_NE(m.time, 0u);
    EXPECT_EQ(WQMSG_GetMessage(&m, 0, 0, 0), 0);
    EXPECT_EQ(m.wParam, 7u);
    EXPECT_EQ(WQMSG_GetMessage(nullptr, 0, 0, 0), -1);
    EXPECT_EQ(errno, E_INVALIDARG);
    EXPECT_EQ(WQMSG_PostMessage(WQ_HWND_INVALID, 1, 0, 0), E_INVALIDARG);
  });
}

TEST(MessageFunctions, RegisteredIdsComeFromTheNameSum) {
  struct Case {
    const wchar_t* name;
    uint32_t id;
  } cases[] = {{L"AB", 0xC000 | 131}, {L"", 0xC001}, {L"\U00010000\U00010000", 0xC000}};
  for (const Case& c : cases) {
    EXPECT_EQ(WQMSG_RegisterWindowMessage(L"%ls", c.name), c.id);
  }
  EXPECT_EQ(WQMSG_RegisterWindowMessage(L"Msg%d", 5), WQMSG_RegisterWindowMessage(L"Msg5"));
  uint32_t id = WQMSG_RegisterWindowMessage(L"some longer message name");
  EXPECT_GE(id, 0xC000u);
  EXPECT_LE(id, 0xFFFFu);
}

TEST(MessageLoop, RunForAndRunUntilSignaled) {
  OnNewThread([] {
    Loop loop;
    ASSERT_EQ(WQMSG_CreateMessageLoop(loop.Put()), S_OK);
    int32_t reason = -1, code = -1;
    EXPECT_EQ(loop->RunFor(0, &reason, &code), S_FALSE);
    EXPECT_EQ(reason, eWQLoopExit_Timeout);
    // A finite time-out without any handle still ends.
    uint32_t start = WQTIME_GetTickCount();
    EXPECT_EQ(loop->RunFor(30, &reason, &code), S_FALSE);
    EXPECT_GE(WQTIME_GetTickCount() - start, 25u);

    uint64_t window = 0;
    ASSERT_EQ(WQWND_CreateWindow(&RecordingProc, &window), S_OK);
    ASSERT_EQ(WQMSG_PostMessage(window, 0x600, 1, 0), S_OK);
    Event stop;
    WQSYNC_SetEvent(stop.e);
    t_received.clear();
    EXPECT_EQ(loop->RunUntilSignaled(stop.e, &reason, &code), S_STOPPING);
    EXPECT_EQ(reason, eWQLoopExit_Callback);
    EXPECT_EQ(code, S_STOPPING);
    ASSERT_EQ(t_received.size(), 1u);  // what was queued is dispatched first
    EXPECT_EQ(t_received[0].message, 0x600u);
    EXPECT_EQ(loop->GetExitState(&reason), S_STOPPING);

    // A posted quit ends the loop; messages behind it stay queued.
    ASSERT_EQ(loop->PostQuit(9), S_OK);
    ASSERT_EQ(WQMSG_PostMessage(window, 0x601, 0, 0), S_OK);
    WQSYNC_ResetEvent(stop.e);
    EXPECT_EQ(loop->RunUntilSignaled(stop.e, &reason, &code), S_STOPPING);
    EXPECT_EQ(reason, eWQLoopExit_Quit);
    EXPECT_EQ(code, 9);
    WQMsg m{};
    ASSERT_EQ(WQMSG_PeekMessage(&m, 0, 0, 0, 1), 1);
    EXPECT_EQ(m.message, 0x601u);
    EXPECT_EQ(WQMSG_PeekMessage(&m, 0, 0, 0, 1), 0);
    WQWND_DestroyTechWindow(window);
  });
}

HRESULT CountAndStopAtThree(WQEvent* event, uint64_t user) {
  auto* count = reinterpret_cast<std::atomic<int>*>(user);
  WQSYNC_ResetEvent(event);
  return ++*count == 3 ? static_cast<HRESULT>(0x1234) : 0;
}

TEST(MessageLoop, WaitHandlesCallBackInTheLoopThread) {
  Event fired;
  std::atomic<int> count{0};
  std::atomic<bool> done{false};
  std::thread setter([&] {
    while (!done) {
      WQSYNC_SetEvent(fired.e);
      WQTHR_Sleep(1);
    }
  });
  OnNewThread([&] {
    Loop loop;
    ASSERT_EQ(WQMSG_CreateMessageLoop(loop.Put()), S_OK);
    ASSERT_EQ(loop->AddWaitHandle(fired.e, &CountAndStopAtThree, reinterpret_cast<uint64_t>(&count)), S_OK);
    int32_t reason = -1, code = -1;
    EXPECT_EQ(loop->RunFor(WQ_INFINITE, &reason, &code), S_STOPPING);
    EXPECT_EQ(reason, eWQLoopExit_Callback);
    EXPECT_EQ(code, 0x1234);
    EXPECT_EQ(loop->RemoveWaitHandle(fired.e), S_OK);
  });
  done = true;
  setter.join();
  EXPECT_EQ(count, 3);
}

std::atomic<int> g_timerTicks{0};
int64_t TimerHandler(const WQMsg* message, uint64_t user) {
  if (message->message == WQ_WM_TIMER && message->wParam == user) {
    ++g_timerTicks;
  }
  return 0;
}

TEST(WindowTimers, TimerMessagesReachAHandlerAndEndWithTheWindow) {
  OnNewThread([] {
    uint64_t window = 0;
    ASSERT_EQ(WQWND_CreateWindow(&RecordingProc, &window), S_OK);
    EXPECT_EQ(WQWND_SetTimer(window, 1, 10, reinterpret_cast<void*>(&RecordingProc)), E_NOTIMPL);
    EXPECT_EQ(WQWND_SetTimer(0x1234, 1, 10, nullptr), E_INVALIDARG);
    EXPECT_EQ(WQWND_KillTimer(window, 99), S_OK);
    Loop loop;
    ASSERT_EQ(WQMSG_CreateMessageLoop(loop.Put()), S_OK);
    ASSERT_EQ(loop->AddMessageHandler(WQ_WM_TIMER, &TimerHandler, 4), S_OK);
    g_timerTicks = 0;
    t_received.clear();
    ASSERT_EQ(WQWND_SetTimer(window, 4, 5000, nullptr), S_OK);
    ASSERT_EQ(WQWND_SetTimer(window, 4, 5, nullptr), S_OK);  // restarts with the new period
    int32_t reason, code;
    uint32_t start = WQTIME_GetTickCount();
    while (g_timerTicks < 3 && WQTIME_GetTickCount() - start < kLong) {
      loop->RunFor(50, &reason, &code);
    }
    EXPECT_GE(g_timerTicks, 3);
    EXPECT_TRUE(t_received.empty());  // the handler took them, not the procedure
    ASSERT_EQ(WQWND_KillTimer(window, 4), S_OK);
    loop->RunFor(0, &reason, &code);
    int after = g_timerTicks;
    loop->RunFor(40, &reason, &code);
    EXPECT_EQ(g_timerTicks, after);

    // A window destroyed with a running timer stops it first.
    ASSERT_EQ(WQWND_SetTimer(window, 5, 1, nullptr), S_OK);
    EXPECT_EQ(WQWND_DestroyTechWindow(window), S_OK);
    EXPECT_FALSE(WQWND_IsWindow(window));
    EXPECT_EQ(WQWND_SetTimer(window, 5, 1, nullptr), E_INVALIDARG);
    EXPECT_EQ(WQMSG_PostMessage(window, 1, 0, 0), E_INVALIDARG);
  });
}

TEST(Windows, RegistrationAndLookups) {
  OnNewThread([] {
    uint64_t window = 0;
    EXPECT_EQ(WQWND_CreateWindow(nullptr, &window), E_INVALIDARG);
    ASSERT_EQ(WQWND_CreateWindow(&RecordingProc, &window), S_OK);
    EXPECT_TRUE(WQWND_IsWindow(window));
    int owner = 0;
    void* got = nullptr;
    EXPECT_EQ(WQWND_SetWindowThread(window, &owner), S_OK);
    EXPECT_EQ(WQWND_GetWindowThread(window, &got), S_OK);
    EXPECT_EQ(got, &owner);
    WQWndProc proc = nullptr;
    EXPECT_EQ(WQWND_GetWindowProc(window, &proc), S_OK);
    EXPECT_EQ(proc, &RecordingProc);
    Queue own, ofWindow;
    ASSERT_EQ(WQMSG_GetThreadQueue(own.Put()), S_OK);
    ASSERT_EQ(WQWND_GetWindowQueue(window, ofWindow.Put()), S_OK);
    EXPECT_EQ(own.Get(), ofWindow.Get());
    EXPECT_EQ(WQWND_DestroyTechWindow(window), S_OK);
    EXPECT_EQ(WQWND_DestroyTechWindow(window), S_OK);  // no window any more: left alone
    EXPECT_EQ(WQWND_GetWindowProc(window, &proc), E_INVALIDARG);
    EXPECT_EQ(WQWND_GetWindowQueue(window, ofWindow.Put()), E_INVALIDARG);
    EXPECT_FALSE(WQWND_IsWindow(0));
    WQMsg m{window, 1, 0, 0, 0};
    EXPECT_EQ(WQMSG_DispatchMessage(&m), E_INVALIDARG);
  });
}

// The owner and procedure accessors, the registered ones and those that
// skip the registration test alike: a live window answers, a window that is
// gone (destroyed, or its thread ended) answers E_INVALIDARG and leaves the
// out value alone.
TEST(Windows, AccessorsOfAWindowThatIsGone) {
  struct Accessor {
    const char* name;
    HRESULT (*setOwner)(uint64_t, void*);
    HRESULT (*getOwner)(uint64_t, void**);
    HRESULT (*getProc)(uint64_t, WQWndProc*);
  };
  const Accessor accessors[] = {
      {"registered", &WQWND_SetWindowThread, &WQWND_GetWindowThread, &WQWND_GetWindowProc},
      {"direct", &WQWND_SetWindowThreadDirect, &WQWND_GetWindowThreadDirect, &WQWND_GetWindowProcDirect},
  };
  int owner = 0;
  int stranger = 0;
  auto expectGone = [&](uint64_t window, const Accessor& a) {
    SCOPED_TRACE(a.name);
    void* got = &stranger;
    WQWndProc proc = &RecordingProc;
    EXPECT_EQ(a.setOwner(window, &owner), E_INVALIDARG);
    EXPECT_EQ(a.getOwner(window, &got), E_INVALIDARG);
    EXPECT_EQ(got, &stranger);
    EXPECT_EQ(a.getProc(window, &proc), E_INVALIDARG);
    EXPECT_EQ(proc, &RecordingProc);
  };
  for (const Accessor& a : accessors) {
    SCOPED_TRACE(a.name);
    uint64_t destroyed = 0;
    uint64_t orphaned = 0;
    OnNewThread([&] {
      ASSERT_EQ(WQWND_CreateWindow(&RecordingProc, &destroyed), S_OK);
      ASSERT_EQ(WQWND_CreateWindow(&RecordingProc, &orphaned), S_OK);
      void* got = nullptr;
      WQWndProc proc = nullptr;
      EXPECT_EQ(a.getOwner(destroyed, nullptr), E_INVALIDARG);
      EXPECT_EQ(a.getProc(destroyed, nullptr), E_INVALIDARG);
      EXPECT_EQ(a.setOwner(destroyed, &owner), S_OK);
      EXPECT_EQ(a.getOwner(destroyed, &got), S_OK);
      EXPECT_EQ(got, &owner);
      EXPECT_EQ(a.getProc(destroyed, &proc), S_OK);
      EXPECT_EQ(proc, &RecordingProc);
      ASSERT_EQ(WQWND_DestroyTechWindow(destroyed), S_OK);
      for (const Accessor& any : accessors) {
        expectGone(destroyed, any);
      }
    });
    // Its thread has ended, and with it the window.
    for (const Accessor& any : accessors) {
      expectGone(orphaned, any);
    }
  }
}

TEST(Windows, PostingToThreadZeroMakesTheContext) {
  std::atomic<int> got{0};
  OnNewThread([&] {
    ASSERT_EQ(WQMSG_PostMessage(0, 0x700, 3, 0), S_OK);
    WQMsg m{};
    got = WQMSG_PeekMessage(&m, 0, 0x700, 0x700, 1) == 1 && m.wParam == 3 ? 1 : 0;
  });
  EXPECT_EQ(got, 1);
  // A new thread does not inherit what an ended thread left in its queue.
  OnNewThread([] {
    ASSERT_EQ(WQMSG_PostMessage(0, 0x701, 0, 0), S_OK);
  });
  OnNewThread([] {
    WQMsg m{};
    EXPECT_EQ(WQMSG_PeekMessage(&m, 0, 0, 0, 1), 0);
  });
}

TEST(Windows, DispatchModeAndItsNames) {
  EXPECT_STREQ(WQMSG_DispatchModeName(eDispatchUnknown), "eDispatchUnknown");
  EXPECT_STREQ(WQMSG_DispatchModeName(eDispatchQt), "eDispatchQt");
  EXPECT_STREQ(WQMSG_DispatchModeName(eDispatchML), "eDispatchML");
  EXPECT_STREQ(WQMSG_DispatchModeName(0x1234), "0x00001234 [!!!]");
  OnNewThread([] {
    // Without the bridge a thread in mode 0 uses its own queue.
    ASSERT_EQ(WQMSG_PostMessage(0, 0x800, 0, 0), S_OK);
    WQMsg m{};
    EXPECT_EQ(WQMSG_PeekMessage(&m, 0, 0, 0, 1), 1);
    EXPECT_EQ(WQMSG_SetDispatchMode(0), S_OK);
    ASSERT_EQ(WQMSG_PostMessage(0, 0x801, 0, 0), S_OK);
    EXPECT_EQ(WQMSG_PeekMessage(&m, 0, 0, 0, 1), 1);
  });
}

// A thread that owns a window and pumps until told to stop.
class Pump {
 public:
  Pump() {
    thread_ = std::thread([this] {
      uint64_t window = 0;
      ASSERT_EQ(WQWND_CreateWindow(&RecordingProc, &window), S_OK);
      Loop loop;
      ASSERT_EQ(WQMSG_CreateMessageLoop(loop.Put()), S_OK);
      window_ = window;
      WQSYNC_SetEvent(ready_.e);
      int32_t reason, code;
      loop->RunUntilSignaled(stop_.e, &reason, &code);
      if (destroyAtEnd_) {
        WQWND_DestroyTechWindow(window);
      }
    });
    EXPECT_EQ(WQSYNC_WaitEvent(ready_.e, kLong), S_OK);
  }
  ~Pump() { End(); }
  void End() {
    if (thread_.joinable()) {
      WQSYNC_SetEvent(stop_.e);
      thread_.join();
    }
  }
  uint64_t window() const { return window_; }
  bool destroyAtEnd_ = true;

 private:
  Event ready_;
  Event stop_;
  std::atomic<uint64_t> window_{0};
  std::thread thread_;
};

TEST(SentMessages, ALoopThreadAnswersEverySender) {
  Pump pump;
  std::vector<std::thread> senders;
  std::atomic<int> wrong{0};
  for (int s = 0; s < 8; ++s) {
    senders.emplace_back([&, s] {
      for (uint64_t i = 0; i < 50; ++i) {
        uint64_t value = static_cast<uint64_t>(s) * 1000 + i;
        int64_t result = 0;
        if (WQMSG_SendMessageTimeout(pump.window(), 0x900, value, 0, 0, kLong, &result) != S_OK ||
            result != static_cast<int64_t>(value + 1)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : senders) {
    t.join();
  }
  EXPECT_EQ(wrong, 0);
  // The procedure's result: a positive one counts as S_OK, a failure stays.
  EXPECT_EQ(WQMSG_SendMessage(pump.window(), 0x900, 41, 0), S_OK);
  EXPECT_EQ(WQMSG_SendMessage(pump.window(), 0x900, 0x80004004u, 0), E_FAIL);
  int64_t result = 0;
  EXPECT_EQ(WQMSG_SendMessageTimeout(pump.window(), 0x900, 1, 0, 1, kLong, &result), E_INVALIDARG);
}

TEST(SentMessages, ASendToAWindowThatGoesFailsInsteadOfWaiting) {
  // The window's thread does not pump: a send waits until the window goes.
  Event ready, go;
  std::atomic<uint64_t> window{0};
  std::thread owner([&] {
    uint64_t w = 0;
    ASSERT_EQ(WQWND_CreateWindow(&RecordingProc, &w), S_OK);
    window = w;
    WQSYNC_SetEvent(ready.e);
    WQSYNC_WaitEvent(go.e, kLong);
    WQWND_DestroyTechWindow(w);
  });
  ASSERT_EQ(WQSYNC_WaitEvent(ready.e, kLong), S_OK);
  int64_t result = 0;
  EXPECT_EQ(WQMSG_SendMessageTimeout(window, 0x900, 1, 0, 0, 20, &result), E_TIMEOUT);
  std::thread trigger([&] {
    WQTHR_Sleep(20);
    WQSYNC_SetEvent(go.e);
  });
  EXPECT_EQ(WQMSG_SendMessage(window, 0x900, 1, 0), E_INVALIDARG);
  trigger.join();
  owner.join();

  // The same when the owner thread ends without destroying its window.
  Pump pump;
  pump.destroyAtEnd_ = false;
  uint64_t w = pump.window();
  pump.End();
  EXPECT_EQ(WQMSG_SendMessage(w, 0x900, 1, 0), E_INVALIDARG);
  EXPECT_FALSE(WQWND_IsWindow(w));
}

TEST(MessageWait, QueueCountsAsOneMoreEvent) {
  Event other;
  OnNewThread([&] {
    Queue own;
    ASSERT_EQ(WQMSG_GetThreadQueue(own.Put()), S_OK);
    EXPECT_EQ(WQSYNC_MsgWaitForEvents(0, nullptr, 0, 0), WQ_WAIT_TIMEOUT);
    WQMsg m = Msg(0x950);
    std::thread poster([&] { own->PostMessage(&m); });
    EXPECT_EQ(WQSYNC_MsgWaitForEvents(0, nullptr, 0, kLong), 0u);
    poster.join();
    WQSYNC_SetEvent(other.e);
    WQEvent* events[] = {other.e};
    EXPECT_EQ(WQSYNC_MsgWaitForEvents(1, events, 0, 0), 0u);
    WQSYNC_ResetEvent(other.e);
    EXPECT_EQ(WQSYNC_MsgWaitForEvents(1, events, 0, 0), 1u);  // the message is still there
  });
}

TEST(WaitableTimer, OneShotRelativeDueTimes) {
  WQTimer* timer = nullptr;
  EXPECT_EQ(WQTIMER_Create(nullptr, 1, nullptr, &timer), E_NOTIMPL);
  EXPECT_EQ(WQTIMER_Create(nullptr, 0, L"name", &timer), E_NOTIMPL);
  ASSERT_EQ(WQTIMER_Create(nullptr, 0, nullptr, &timer), S_OK);
  EXPECT_EQ(WQTIMER_Set(timer, 10000, 0, nullptr, nullptr, 0), E_NOTIMPL);
  EXPECT_EQ(WQTIMER_Set(timer, -10000, 5, nullptr, nullptr, 0), E_NOTIMPL);
  WQEvent* handle = nullptr;
  ASSERT_EQ(WQTIMER_GetHandle(timer, &handle), S_OK);
  uint32_t start = WQTIME_GetTickCount();
  ASSERT_EQ(WQTIMER_Set(timer, -30 * 10000, 0, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(WQSYNC_WaitEvent(handle, kLong), S_OK);
  EXPECT_GE(WQTIME_GetTickCount() - start, 29u);
  // Setting again before the due time replaces the first due time.
  ASSERT_EQ(WQTIMER_Set(timer, -10000000LL * 60, 0, nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(WQTIMER_Set(timer, -20 * 10000, 0, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(WQSYNC_WaitEvent(handle, kLong), S_OK);
  EXPECT_EQ(WQSYNC_WaitEvent(handle, 50), E_TIMEOUT);  // one shot
  ASSERT_EQ(WQTIMER_Set(timer, -10000000LL * 60, 0, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(WQTIMER_Cancel(timer), S_OK);
  EXPECT_EQ(WQSYNC_WaitEvent(handle, 0), E_TIMEOUT);
  WQTIMER_Free(timer);
  WQTIMER_Free(nullptr);
  EXPECT_EQ(WQTIMER_Cancel(nullptr), E_INVALIDARG);
}

TEST(ThreadLoopSlot, TheFirstLoopStays) {
  OnNewThread([] {
    Loop none;
    EXPECT_EQ(WQMSG_GetThreadLoop(none.Put()), E_NOT_INITIALIZED);
    Loop first, second, got;
    ASSERT_EQ(WQMSG_CreateMessageLoop(first.Put()), S_OK);
    ASSERT_EQ(WQMSG_CreateMessageLoop(second.Put()), S_OK);
    ASSERT_EQ(WQMSG_SetThreadLoop(first.Get()), S_OK);
    ASSERT_EQ(WQMSG_SetThreadLoop(second.Get()), S_OK);
    ASSERT_EQ(WQMSG_GetThreadLoop(got.Put()), S_OK);
    EXPECT_EQ(got.Get(), first.Get());
    EXPECT_EQ(WQMSG_ReleaseThreadLoop(0), S_OK);
    EXPECT_EQ(WQMSG_GetThreadLoop(got.Put()), E_NOT_INITIALIZED);
    ASSERT_EQ(WQMSG_SetThreadLoop(nullptr), S_OK);  // a new loop of its own
    ASSERT_EQ(WQMSG_GetThreadLoop(got.Put()), S_OK);
    EXPECT_NE(got.Get(), first.Get());
    EXPECT_EQ(WQMSG_ReleaseThreadLoop(0), S_OK);
  });
  pthread_key_t key;
  ASSERT_EQ(WQTLS_Alloc(&key), S_OK);
  int value = 0;
  EXPECT_EQ(WQTLS_SetValue(key, &value), S_OK);
  EXPECT_EQ(WQTLS_GetValue(key), &value);
  EXPECT_EQ(WQTLS_Free(key), S_OK);
}

TEST(MessageLoop, EntryMatchingAndObjectLists) {
  OnNewThread([] {
    Loop loop;
    ASSERT_EQ(WQMSG_CreateMessageLoop(loop.Put()), S_OK);
    int a = 0, b = 0;
    EXPECT_EQ(loop->AddEntry(5, &a, 1), S_OK);
    EXPECT_EQ(loop->AddCallbackEntry(&b, 9, 0), S_OK);
    EXPECT_EQ(loop->SetEntryState(9, nullptr, 2), S_OK);
    EXPECT_EQ(loop->RemoveEntry(5, &b), S_OK);  // key and target must both match: nothing removed
    EXPECT_EQ(loop->RemoveEntry(0, nullptr), S_OK);
    EXPECT_EQ(loop->RemoveEntry(0, &a), S_OK);
    EXPECT_EQ(loop->RemoveEntry(9, nullptr), S_OK);
    EXPECT_EQ(loop->RegisterObject(&a, 0), S_OK);
    EXPECT_EQ(loop->RegisterObject(&a, 1), S_OK);
    EXPECT_EQ(loop->UnregisterObject(&a), S_OK);
    EXPECT_EQ(loop->RegisterObject2(&b), S_OK);
    EXPECT_EQ(loop->UnregisterObject2(&b), S_OK);
    void* self = nullptr;
    ASSERT_EQ(loop->QueryInterface(WQIID_Main(4), &self), S_OK);
    EXPECT_EQ(self, loop.Get());
    loop->Release();
  });
}

}  // namespace

}  // namespace messages_test
