/*
 * Checks the thread templates through small derived classes that count their own callbacks. Each
 * thread object writes to a trace on the test's stack, which outlives it, so the counts can still
 * be read after the object is deleted. After Start(0) the test still owns the object and ends with
 * Dispose; after Start(1) the object deletes itself and the test waits for the trace's gone event
 * instead. A trace must not leave scope before its thread object is gone. The last test covers a
 * variant that runs its callbacks in the caller.
 */
#include <atomic>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "foundation/wqmsg.h"
#include "foundation/wqthread.h"

namespace thread_test {

namespace {

constexpr uint32_t kLong = 20000;  // generous bound for waits that should end at once

struct Event {
  // Manual reset is the default because some events are waited on more than once: in the restart
  // test the second Run passes release on the strength of the first Set.
  Event(int manual = 1) { EXPECT_EQ(WQSYNC_CreateEvent(nullptr, manual, 0, nullptr, &e), S_OK); }
  ~Event() { WQSYNC_CloseEvent(e); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  void Set() { WQSYNC_SetEvent(e); }
  bool Wait(uint32_t ms = kLong) { return WQSYNC_WaitEvent(e, ms) == S_OK; }
  WQEvent* e = nullptr;
};

// What a test thread did, kept outside the object so it can be read after
// the object is gone.
struct Trace {
  // Atomic because the test reads these while the thread may still be running.
  std::atomic<int> inits{0};
  std::atomic<int> runs{0};
  std::atomic<int> exits{0};
  std::atomic<int> deleted{0};
  std::atomic<bool> initOnOwnThread{false};
  Event running;
  Event release;   // lets a stubborn Run end
  Event gone;      // the destructor ran
};

enum class RunKind { UntilStop, IgnoresStop, Sleeps };

class TestThread : public CWQThreadTpl<TestThread> {
 public:
  TestThread(Trace* trace, HRESULT initResult, RunKind kind) : trace_(trace), init_(initResult), kind_(kind) {}
  ~TestThread() override {
    // Counted before gone is set, so a test woken by gone already sees the deletion.
    trace_->deleted++;
    trace_->gone.Set();
  }
  HRESULT OnInit() override {
    trace_->inits++;
    // starter_ is filled in when the object is constructed, on the test's thread, so a differing
    // id here shows that OnInit was not simply called from Start.
    trace_->initOnOwnThread = !pthread_equal(pthread_self(), starter_);
    return init_;
  }
  HRESULT Run() override {
    trace_->runs++;
    trace_->running.Set();
    switch (kind_) {
      case RunKind::UntilStop: return CWQThreadTpl<TestThread>::Run();
      case RunKind::IgnoresStop: trace_->release.Wait(WQ_INFINITE); return S_OK;
      case RunKind::Sleeps:
        // Ignores the stop event; a cancel acts between the sleeps.
        for (;;) {
          {
            // The inner braces end this scope before pthread_testcancel. If it lived to the end of
            // the loop body, the cancel would still be held off there and the loop would never
            // end.
            WQNoCancelScope noCancel;
            WQTHR_Sleep(5);
          }
          pthread_testcancel();
        }
    }
    return S_OK;
  }
  void OnExit() override { trace_->exits++; }

 private:
  Trace* trace_;
  HRESULT init_;
  RunKind kind_;
  pthread_t starter_ = pthread_self();
};

TEST(ThreadTemplate, StartRunsInitInTheThreadAndStopEndsRun) {
  Trace trace;
  auto* thread = new TestThread(&trace, S_FALSE, RunKind::UntilStop);
  // S_FALSE is a success code, so Run still follows, unlike after E_DENIED below.
  EXPECT_EQ(thread->Start(0), S_FALSE);  // OnInit's positive code is handed back
  EXPECT_TRUE(trace.initOnOwnThread);
  ASSERT_TRUE(trace.running.Wait());
  EXPECT_TRUE(thread->IsRunning());
  WQSYNC_SetEvent(thread->StopEvent());
  // The default Run waits on the (auto-reset) stop event again and again;
  // it ends only when the wait fails, so here the owner cancels.
  EXPECT_EQ(thread->Stop(kLong, 1), S_OK);
  EXPECT_FALSE(thread->IsRunning());
  EXPECT_EQ(trace.exits, 1);
  thread->Dispose();
  EXPECT_EQ(trace.deleted, 1);
}

TEST(ThreadTemplate, FailedInitSkipsRunAndStillExits) {
  Trace trace;
  auto* thread = new TestThread(&trace, E_DENIED, RunKind::UntilStop);
  EXPECT_EQ(thread->Start(0), E_DENIED);
  EXPECT_EQ(trace.inits, 1);
  EXPECT_EQ(trace.runs, 0);
  // OnExit runs even though OnInit failed, so an override must cope with a set-up that did not
  // finish.
  EXPECT_EQ(trace.exits, 1);
  EXPECT_FALSE(thread->IsRunning());
  thread->Dispose();
  EXPECT_EQ(trace.deleted, 1);
}

TEST(ThreadTemplate, StopTimeOutLeavesThreadRunningAndDisposeHandsItOver) {
  Trace trace;
  auto* thread = new TestThread(&trace, S_OK, RunKind::IgnoresStop);
  ASSERT_EQ(thread->Start(0), S_OK);
  ASSERT_TRUE(trace.running.Wait());
  // Run is blocked on release and the second argument, 0, asks for no cancel, so the 30 ms are
  // bound to run out.
  EXPECT_EQ(thread->Stop(30, 0), E_TIMEOUT);
  EXPECT_EQ(trace.exits, 0);
  // The owner lets go; the object must survive until its thread ends.
  thread->Dispose();
  // This does not depend on timing: the thread cannot finish before release is set on the next
  // line.
  EXPECT_EQ(trace.deleted, 0);
  trace.release.Set();
  ASSERT_TRUE(trace.gone.Wait());
  EXPECT_EQ(trace.exits, 1);
  EXPECT_EQ(trace.deleted, 1);
}

TEST(ThreadTemplate, CancelEndsARunThatIgnoresTheStopAndOnExitStillRuns) {
  Trace trace;
  auto* thread = new TestThread(&trace, S_OK, RunKind::Sleeps);
  ASSERT_EQ(thread->Start(0), S_OK);
  ASSERT_TRUE(trace.running.Wait());
  // This Run never looks at the stop event, so it takes the cancel asked for by the 1 to end it
  // well before kLong.
  EXPECT_EQ(thread->Stop(kLong, 1), S_OK);
  EXPECT_EQ(trace.exits, 1);
  thread->Dispose();
  EXPECT_EQ(trace.deleted, 1);
}

TEST(ThreadTemplate, SelfDeletingThreadFreesItselfAfterExit) {
  Trace trace;
  auto* thread = new TestThread(&trace, S_OK, RunKind::IgnoresStop);
  // From here the object may vanish as soon as Run returns, so the checks below go through the
  // trace alone.
  ASSERT_EQ(thread->Start(1), S_OK);
  ASSERT_TRUE(trace.running.Wait());
  trace.release.Set();  // the owner never touches the object again
  ASSERT_TRUE(trace.gone.Wait());
  EXPECT_EQ(trace.exits, 1);
  EXPECT_EQ(trace.deleted, 1);

  Trace failing;
  auto* failed = new TestThread(&failing, E_DENIED, RunKind::UntilStop);
  // A failed start with self-delete frees the object too, so the pointer must not be used after
  // this call, not even for Dispose.
  EXPECT_EQ(failed->Start(1), E_DENIED);
  ASSERT_TRUE(failing.gone.Wait());
  EXPECT_EQ(failing.runs, 0);
  EXPECT_EQ(failing.exits, 1);
}

TEST(ThreadTemplate, RestartAfterEndAndRefusedWhileRunning) {
  Trace trace;
  auto* thread = new TestThread(&trace, S_OK, RunKind::IgnoresStop);
  ASSERT_EQ(thread->Start(0), S_OK);
  ASSERT_TRUE(trace.running.Wait());
  EXPECT_EQ(thread->Stop(10, 0), E_TIMEOUT);
  EXPECT_EQ(thread->Start(0), E_THREAD_STILL_RUNNING);
  trace.release.Set();
  EXPECT_EQ(thread->Stop(kLong, 0), S_OK);
  // Still ends: the thread had already cleared its running flag or the
  // owner had; wait for the exit through a new start instead.
  for (int i = 0; i < 2000 && thread->Start(0) == E_THREAD_STILL_RUNNING; ++i) {
    WQTHR_Sleep(1);
  }
  // Two, not more: the refused starts never reached OnInit.
  EXPECT_EQ(trace.inits, 2);
  EXPECT_EQ(thread->Stop(kLong, 0), S_OK);  // release is still set: Run returns
  EXPECT_EQ(trace.exits, 2);
  thread->Dispose();
  EXPECT_EQ(trace.deleted, 1);
}

TEST(ThreadTemplate, ManyShortThreads) {
  for (int i = 0; i < 50; ++i) {
    Trace trace;
    auto* thread = new TestThread(&trace, S_OK, RunKind::IgnoresStop);
    ASSERT_EQ(thread->Start(i % 2), S_OK);
    // Run may not have begun yet; the event stays set, so it returns at once when it gets there.
    trace.release.Set();
    if (i % 2 == 0) {
      thread->Stop(kLong, 0);
      thread->Dispose();
    }
    // Both kinds must be waited for, because the destructor writes to this round's trace.
    ASSERT_TRUE(trace.gone.Wait());
  }
}

// --- the technical-window thread -----------------------------------------------

struct WndTrace {
  std::atomic<int> messages{0};
  std::atomic<int> exits{0};
  std::atomic<uint64_t> lastParam{0};
  // Starts true and is only ever cleared, so a single message on a wrong thread is still visible
  // at the end.
  std::atomic<bool> onOwnThread{true};
  Event got;
  Event gone;
};

class WindowThread : public CWQThreadTechWndTpl<WindowThread> {
 public:
  explicit WindowThread(WndTrace* trace, HRESULT failInit = S_OK) : trace_(trace), failInit_(failInit) {}
  ~WindowThread() override { trace_->gone.Set(); }
  HRESULT OnInit() override {
    // Recorded before the base's OnInit, so that a message arriving during its set-up is already
    // compared with the right thread.
    thread_ = pthread_self();
    HRESULT hr = CWQThreadTechWndTpl<WindowThread>::OnInit();
    // The base's OnInit has run by now even when a failure is asked for, so OnExit is tested with
    // the base already set up.
    return FAILED(failInit_) ? failInit_ : hr;
  }
  void OnExit() override {
    trace_->exits++;
    CWQThreadTechWndTpl<WindowThread>::OnExit();
  }
  HRESULT OnWindowMessage(uint64_t window, uint32_t message, uint64_t wParam, uint64_t lParam,
                          int64_t* result) override {
    if (!pthread_equal(pthread_self(), thread_)) {
      trace_->onOwnThread = false;
    }
    // Only 0x400 sets a result: a wParam of 5 gives 10, while 0x401 leaves it alone and the sender
    // gets 0. The parameter is stored before got is set, so a woken test reads the new value.
    if (message == 0x400) {
      trace_->messages++;
      trace_->lastParam = wParam;
      trace_->got.Set();
      *result = static_cast<int64_t>(wParam * 2);
    }
    return S_OK;
  }

 private:
  WndTrace* trace_;
  HRESULT failInit_;
  pthread_t thread_{};
};

TEST(ThreadTechWindow, MessagesReachTheOwnerOnItsThread) {
  WndTrace trace;
  auto* thread = new WindowThread(&trace);
  ASSERT_EQ(thread->Start(0), S_OK);
  uint64_t window = thread->Window();
  ASSERT_TRUE(WQWND_IsWindow(window));
  ASSERT_EQ(WQMSG_PostMessage(window, 0x400, 21, 0), S_OK);
  ASSERT_TRUE(trace.got.Wait());
  EXPECT_EQ(trace.lastParam, 21u);
  // A sent message is answered by the loop thread with the handler's result.
  int64_t result = 0;
  EXPECT_EQ(WQMSG_SendMessageTimeout(window, 0x400, 5, 0, 0, kLong, &result), S_OK);
  EXPECT_EQ(result, 10);
  // An unhandled message gives 0.
  EXPECT_EQ(WQMSG_SendMessageTimeout(window, 0x401, 5, 0, 0, kLong, &result), S_OK);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(thread->Stop(kLong, 0), S_OK);
  EXPECT_EQ(trace.exits, 1);
  EXPECT_FALSE(WQWND_IsWindow(window));
  // The window went with its thread, so its old handle is now refused rather than left waiting for
  // an answer.
  EXPECT_EQ(WQMSG_PostMessage(window, 0x400, 1, 0), E_INVALIDARG);
  EXPECT_EQ(WQMSG_SendMessage(window, 0x400, 1, 0), E_INVALIDARG);
  thread->Dispose();
  // A wait of 0 suffices: the thread has already ended, so Dispose deletes the object before it
  // returns.
  EXPECT_TRUE(trace.gone.Wait(0));
  EXPECT_TRUE(trace.onOwnThread);
  // One posted and one sent 0x400; the 0x401 and the two refused after the stop do not count.
  EXPECT_EQ(trace.messages, 2);
}

TEST(ThreadTechWindow, FailedInitStopsTheThread) {
  WndTrace trace;
  auto* thread = new WindowThread(&trace, E_DENIED);
  EXPECT_EQ(thread->Start(0), E_DENIED);
  EXPECT_EQ(trace.exits, 1);
  EXPECT_FALSE(thread->IsRunning());
  thread->Dispose();
  EXPECT_TRUE(trace.gone.Wait(0));
}

TEST(ThreadTechWindow, SelfDeletingThreadGoesAfterStop) {
  WndTrace trace;
  auto* thread = new WindowThread(&trace);
  ASSERT_EQ(thread->Start(1), S_OK);
  // Fetched while the thread is sure to be alive; once the quit is posted the object may be gone.
  uint64_t window = thread->Window();
  ASSERT_EQ(WQMSG_PostMessage(window, 0x400, 3, 0), S_OK);
  ASSERT_TRUE(trace.got.Wait());
  // Stopping from the thread itself is allowed for a self-deleting thread:
  // a handler posts the quit to its own loop.
  ASSERT_EQ(WQMSG_PostMessage(window, WQ_WM_QUIT, 0, 0), S_OK);
  ASSERT_TRUE(trace.gone.Wait());
  EXPECT_EQ(trace.exits, 1);
}

// --- the thread-less surface ----------------------------------------------------------

class FakeThread : public CWQFakeThreadAPITpl<FakeThread> {
 public:
  HRESULT OnInit() override {
    inits++;
    caller = pthread_self();
    return S_FALSE;
  }
  void OnExit() override { exits++; }
  HRESULT OnMessage(uint32_t message, void* parameters, uint32_t waitMs) override {
    // Makes both arguments visible in the answer: message 40 with a wait of 2 gives 42.
    return static_cast<HRESULT>(message + waitMs);
  }
  int inits = 0;
  int exits = 0;
  pthread_t caller{};
};

TEST(FakeThread, EverythingRunsInTheCaller) {
  FakeThread fake;
  // OnInit's S_FALSE is not handed back here, unlike in the real thread template.
  EXPECT_EQ(fake.Start(0), S_OK);
  EXPECT_TRUE(pthread_equal(fake.caller, pthread_self()));
  EXPECT_EQ(fake.Launch(), S_OK);
  // Start and Launch each ran OnInit once.
  EXPECT_EQ(fake.inits, 2);
  EXPECT_EQ(fake.SendMessage(40, nullptr, 2), 42);
  EXPECT_EQ(fake.Stop(0, 1), S_OK);
  EXPECT_EQ(fake.exits, 1);
  EXPECT_EQ(fake.SetSelfDelete(), S_OK);
}

}  // namespace

}  // namespace thread_test
