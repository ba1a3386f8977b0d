/*
 * Checks the event, mutex and sleep calls through their return codes and through the signals they
 * leave behind. Blocking tests follow one pattern: start threads that wait, poll the event's
 * internal counts until the threads are known to be inside, then set the event and join. Single
 * waits show up in the waiter count, waits on several events in the registration count. Testing a
 * signal takes it from an auto-reset event, so the order of the checks within a test matters.
 */
#include "foundation/wqevent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "foundation/wqtime.h"
#include "system/event_internal.h"

namespace event_test {

namespace {

// Owns one event for a scope and converts to the raw pointer, so it can be passed to the calls and
// placed in arrays. Threads that use the event must be joined before the scope ends, because the
// destructor closes it.
struct EventPtr {
  WQEvent* e = nullptr;
  // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
  EventPtr(bool manual, bool initial) { EXPECT_EQ(WQSYNC_CreateEvent(nullptr, manual, initial, nullptr, &e), S_OK); }
  ~EventPtr() { WQSYNC_CloseEvent(e); }
  operator WQEvent*() const { return e; }
};

// Number of threads blocked in a wait on this one event; waits on several events are counted by
// Registrations instead.
int Waiters(WQEvent* e) {
  int w, r;
  WQSYNC_DebugCounts(e, &w, &r);
  return w;
}

// Number of pending multi-event waits entered on this event. It returns to zero once they finish.
int Registrations(WQEvent* e) {
  int w, r;
  WQSYNC_DebugCounts(e, &w, &r);
  return r;
}

// Spins (yielding) until cond holds: the tests act only once a thread is
// known to be waiting, never after a guessed delay.
void Until(const std::function<bool()>& cond) {
  // There is no time limit: a condition that never comes true hangs the test rather than failing
  // it.
  while (!cond()) {
    std::this_thread::yield();
  }
}

// Not a pure query: on an auto-reset event a true answer also uses up the signal, so a second call
// returns false.
bool IsSignalled(WQEvent* e) { return WQSYNC_WaitEvent(e, 0) == S_OK; }

TEST(EventTest, CreateRefusesNamesAndSecurity) {
  WQEvent* e = reinterpret_cast<WQEvent*>(0x1);
  int attrs = 0;
  EXPECT_EQ(WQSYNC_CreateEvent(nullptr, 1, 0, L"name", &e), E_NOTIMPL);
  EXPECT_EQ(WQSYNC_CreateEvent(&attrs, 1, 0, nullptr, &e), E_NOTIMPL);
  // A refused creation leaves the caller's pointer untouched.
  EXPECT_EQ(e, reinterpret_cast<WQEvent*>(0x1));
  EXPECT_EQ(WQSYNC_CreateEvent(nullptr, 1, 0, nullptr, nullptr), E_INVALIDARG);
  WQSYNC_CloseEvent(nullptr);
  EXPECT_EQ(WQSYNC_SetEvent(nullptr), E_INVALIDARG);
  EXPECT_EQ(WQSYNC_WaitEvent(nullptr, 0), E_INVALIDARG);
}

TEST(EventTest, ZeroTimeoutTestsAndConsumes) {
  struct Case {
    bool manual, initial;
    HRESULT first, second;
  } cases[] = {
      {false, false, E_TIMEOUT, E_TIMEOUT},
      {false, true, S_OK, E_TIMEOUT},  // the auto-reset signal is taken once
      {true, true, S_OK, S_OK},        // the manual-reset signal stays
      {true, false, E_TIMEOUT, E_TIMEOUT},
  };
  for (const auto& c : cases) {
    EventPtr e(c.manual, c.initial);
    EXPECT_EQ(WQSYNC_WaitEvent(e, 0), c.first) << c.manual << c.initial;
    EXPECT_EQ(WQSYNC_WaitEvent(e, 0), c.second) << c.manual << c.initial;
  }
}

// An auto-reset event holds at most one signal: two sets with no wait between them satisfy one
// wait, and the next times out.
TEST(EventTest, SettingTwiceLeavesOneSignalAndResetClears) {
  EventPtr autoEvent(false, false);
  EXPECT_EQ(WQSYNC_SetEvent(autoEvent), S_OK);
  EXPECT_EQ(WQSYNC_SetEvent(autoEvent), S_OK);
  EXPECT_EQ(WQSYNC_WaitEvent(autoEvent, 0), S_OK);
  EXPECT_EQ(WQSYNC_WaitEvent(autoEvent, 0), E_TIMEOUT);

  EventPtr manual(true, true);
  EXPECT_EQ(WQSYNC_ResetEvent(manual), S_OK);
  EXPECT_EQ(WQSYNC_WaitEvent(manual, 0), E_TIMEOUT);
}

TEST(EventTest, TimedWaitTimesOutAfterItsTime) {
  EventPtr e(false, false);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WQSYNC_WaitEvent(e, 40), E_TIMEOUT);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Only a lower bound: a loaded machine may wake late, never early.
  EXPECT_GE(elapsed, std::chrono::milliseconds(39));
}

TEST(EventTest, ManualResetReleasesEveryWaiter) {
  EventPtr e(true, false);
  constexpr int kThreads = 6;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Comparison binds tighter than +=, so each thread adds 1 for a successful wait and 0
    // otherwise.
    threads.emplace_back([&] { ok += WQSYNC_WaitEvent(e, WQ_INFINITE) == S_OK; });
  }
  // All six threads must be inside the wait before the set; otherwise a late one would pass on the
  // standing signal without having been woken.
  Until([&] { return Waiters(e) == kThreads; });
  EXPECT_EQ(WQSYNC_SetEvent(e), S_OK);
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(ok.load(), kThreads);
  EXPECT_EQ(WQSYNC_WaitEvent(e, WQ_INFINITE), S_OK);  // a later waiter passes too
  EXPECT_EQ(Waiters(e), 0);
}

TEST(EventTest, AutoResetReleasesExactlyOneWaiter) {
  EventPtr e(false, false);
  std::atomic<int> done{0};
  std::thread a([&] { EXPECT_EQ(WQSYNC_WaitEvent(e, WQ_INFINITE), S_OK); ++done; });
  std::thread b([&] { EXPECT_EQ(WQSYNC_WaitEvent(e, WQ_INFINITE), S_OK); ++done; });
  Until([&] { return Waiters(e) == 2; });
  ASSERT_EQ(WQSYNC_SetEvent(e), S_OK);
  // Waiting for the first completion before the second set matters: two sets in a row could merge
  // into one signal and leave a thread blocked.
  Until([&] { return done.load() == 1; });
  // The second waiter is still inside and the signal is used up.
  EXPECT_EQ(Waiters(e), 1);
  EXPECT_FALSE(IsSignalled(e));
  ASSERT_EQ(WQSYNC_SetEvent(e), S_OK);
  a.join();
  b.join();
  EXPECT_EQ(done.load(), 2);
}

// The set may come before or after either thread starts to wait. In both cases the single signal
// goes to one thread, and the other runs into its 100 ms limit.
TEST(EventTest, AutoResetWithTimedWaitersGivesOneSuccess) {
  EventPtr e(false, false);
  std::atomic<int> ok{0}, timeouts{0};
  auto body = [&] {
    HRESULT hr = WQSYNC_WaitEvent(e, 100);
    (hr == S_OK ? ok : timeouts)++;
  };
  std::thread a(body), b(body);
  WQSYNC_SetEvent(e);
  a.join();
  b.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(timeouts.load(), 1);
}

TEST(EventTest, WaitForEventsImmediateResults) {
  EventPtr a(false, false), b(false, false);
  WQEvent* both[] = {a, b};
  EXPECT_EQ(WQSYNC_WaitForEvents(2, both, 0, 0), WQ_WAIT_TIMEOUT);

  WQSYNC_SetEvent(b);
  EXPECT_EQ(WQSYNC_WaitForEvents(2, both, 0, 0), 1u);
  // The wait took the signal of the event it reported.
  EXPECT_FALSE(IsSignalled(b));

  WQSYNC_SetEvent(a);
  WQSYNC_SetEvent(b);
  // With both events set, the one at the lower address is taken, whatever its place in the array,
  // and its array index is returned. If b lies below a, the result is 1. std::less gives a defined
  // order for pointers to unrelated objects.
  uint32_t lower = std::less<WQEvent*>()(a, b) ? 0 : 1;
  EXPECT_EQ(WQSYNC_WaitForEvents(2, both, 0, 0), lower);
  // Only the chosen event loses its signal: for index 0, a is now clear and b is still set.
  EXPECT_EQ(IsSignalled(a), lower != 0);
  EXPECT_EQ(IsSignalled(b), lower == 0);

  // Wait-all takes both signals at once, or none.
  EventPtr c(false, false), d(true, true);
  WQEvent* cd[] = {c, d};
  // The auto-reset event c is not set, so the wait as a whole fails although d is ready.
  EXPECT_EQ(WQSYNC_WaitForEvents(2, cd, 1, 0), WQ_WAIT_TIMEOUT);
  EXPECT_TRUE(IsSignalled(d));
  WQSYNC_SetEvent(c);
  // A successful wait-all returns 0, not the index of a particular event.
  EXPECT_EQ(WQSYNC_WaitForEvents(2, cd, 1, 0), 0u);
  EXPECT_FALSE(IsSignalled(c));
  EXPECT_TRUE(IsSignalled(d));  // manual-reset stays set
}

TEST(EventTest, WaitForEventsBadArguments) {
  EventPtr a(false, false);
  WQEvent* withNull[] = {a, nullptr};
  struct Case {
    uint32_t count;
    WQEvent* const* events;
  } cases[] = {{0, withNull}, {1, nullptr}, {2, withNull}};
  for (const auto& c : cases) {
    // The error code is delivered through errno, which is cleared first so that a value from the
    // previous case cannot pass the check.
    errno = 0;
    EXPECT_EQ(WQSYNC_WaitForEvents(c.count, c.events, 0, 0), WQ_WAIT_FAILED);
    EXPECT_EQ(errno, E_INVALIDARG);
  }
  // The list holding a and then a null is refused without leaving a registered.
  EXPECT_EQ(Registrations(a), 0);
}

TEST(EventTest, PendingWaitAnyIsWokenBySet) {
  EventPtr a(false, false), b(false, false);
  WQEvent* both[] = {a, b};
  // The starting value differs from the indexes the wait can return, so a result that was never
  // stored is noticed.
  std::atomic<uint32_t> result{1234};
  std::thread waiter([&] { result = WQSYNC_WaitForEvents(2, both, 0, WQ_INFINITE); });
  // Both registrations must exist before the first set, so that a pending wait is tested and not
  // an immediate one.
  Until([&] { return Registrations(a) == 1 && Registrations(b) == 1; });
  WQSYNC_SetEvent(a);
  WQSYNC_SetEvent(b);  // the wait is already satisfied: b keeps its signal
  waiter.join();
  EXPECT_EQ(result.load(), 0u);
  EXPECT_FALSE(IsSignalled(a));
  EXPECT_TRUE(IsSignalled(b));
  // A finished wait withdraws from all its events, including b, which did not satisfy it.
  EXPECT_EQ(Registrations(a), 0);
  EXPECT_EQ(Registrations(b), 0);
}

TEST(EventTest, ManualResetSatisfiesPendingWaitAndStaysSet) {
  EventPtr a(false, false), m(true, false);
  WQEvent* both[] = {a, m};
  std::atomic<uint32_t> first{1234}, second{1234};
  std::thread w1([&] { first = WQSYNC_WaitForEvents(2, both, 0, WQ_INFINITE); });
  std::thread w2([&] { second = WQSYNC_WaitForEvents(2, both, 0, WQ_INFINITE); });
  // One set of the manual-reset event has to satisfy both waits, so both must be registered on it
  // first.
  Until([&] { return Registrations(m) == 2; });
  WQSYNC_SetEvent(m);
  w1.join();
  w2.join();
  EXPECT_EQ(first.load(), 1u);
  EXPECT_EQ(second.load(), 1u);
  EXPECT_TRUE(IsSignalled(m));
  EXPECT_FALSE(IsSignalled(a));
}

TEST(EventTest, AutoResetSetWakesOnlyOneOfTwoPendingWaits) {
  EventPtr a(false, false);
  WQEvent* one[] = {a};
  std::atomic<int> done{0};
  auto body = [&] {
    EXPECT_EQ(WQSYNC_WaitForEvents(1, one, 0, WQ_INFINITE), 0u);
    ++done;
  };
  std::thread w1(body), w2(body);
  Until([&] { return Registrations(a) == 2; });
  WQSYNC_SetEvent(a);
  Until([&] { return done.load() == 1; });
  // The woken wait consumed the signal, so none is left over for the other.
  EXPECT_FALSE(IsSignalled(a));
  // The losing wait must still be registered, or the next set would not wake it and the joins
  // below would hang.
  Until([&] { return Registrations(a) == 1; });
  WQSYNC_SetEvent(a);
  w1.join();
  w2.join();
}

TEST(EventTest, PendingWaitAllNeedsEveryEvent) {
  EventPtr a(false, false), b(false, false), c(true, false);
  WQEvent* all[] = {a, b, c};
  std::atomic<uint32_t> result{1234};
  std::thread waiter([&] { result = WQSYNC_WaitForEvents(3, all, 1, WQ_INFINITE); });
  Until([&] { return Registrations(a) == 1 && Registrations(b) == 1 && Registrations(c) == 1; });
  WQSYNC_SetEvent(a);
  WQSYNC_SetEvent(c);
  // Two of the three events are set, but b is not, so the wait cannot have stored a result yet.
  EXPECT_EQ(result.load(), 1234u);
  WQSYNC_SetEvent(b);
  waiter.join();
  EXPECT_EQ(result.load(), 0u);
  // Completion takes the signals of both auto-reset events together, while the manual-reset one
  // stays set.
  EXPECT_FALSE(IsSignalled(a));
  EXPECT_FALSE(IsSignalled(b));
  EXPECT_TRUE(IsSignalled(c));
}

// A wait-all that times out takes nothing: the signal on a is still there because b never arrived.
TEST(EventTest, WaitAllTimesOutAndLeavesSignals) {
  EventPtr a(false, false), b(false, false);
  WQEvent* all[] = {a, b};
  WQSYNC_SetEvent(a);
  EXPECT_EQ(WQSYNC_WaitForEvents(2, all, 1, 20), WQ_WAIT_TIMEOUT);
  EXPECT_TRUE(IsSignalled(a));
}

TEST(EventTest, DuplicateEventsInOneWait) {
  EventPtr a(false, false), b(false, false);
  // The same event stands at positions 1 and 2. A wait for any reports the first of them, 1, and a
  // wait for all counts one signal on a for both positions.
  WQEvent* dup[] = {b, a, a};
  WQSYNC_SetEvent(a);
  EXPECT_EQ(WQSYNC_WaitForEvents(3, dup, 0, 0), 1u);
  EXPECT_FALSE(IsSignalled(a));
  WQSYNC_SetEvent(a);
  WQSYNC_SetEvent(b);
  EXPECT_EQ(WQSYNC_WaitForEvents(3, dup, 1, 0), 0u);
  EXPECT_FALSE(IsSignalled(a));
  EXPECT_FALSE(IsSignalled(b));
}

// Every signal of many setters reaches the one waiter exactly once, however
// the sets interleave with its registrations and tests.
TEST(EventTest, NoSignalIsLostOrDoubled) {
  constexpr int kEvents = 8;
  constexpr int kRounds = 100;
  std::vector<WQEvent*> events(kEvents);
  for (auto& e : events) {
    ASSERT_EQ(WQSYNC_CreateEvent(nullptr, 0, 0, nullptr, &e), S_OK);
  }
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> setters;
    for (int i = 0; i < kEvents; ++i) {
      // The index is captured by value because the loop changes it while the thread may not have
      // read it yet.
      setters.emplace_back([&, i] { WQSYNC_SetEvent(events[i]); });
    }
    std::vector<int> seen(kEvents, 0);
    // Eight setters give eight signals, and each wait takes one. A lost signal would leave the
    // last wait blocked forever; a doubled one would count some event twice and another not at
    // all.
    for (int got = 0; got < kEvents; ++got) {
      uint32_t index = WQSYNC_WaitForEvents(kEvents, events.data(), 0, WQ_INFINITE);
      ASSERT_LT(index, static_cast<uint32_t>(kEvents));
      ++seen[index];
    }
    // Joining is needed before the vector goes out of scope, since destroying a joinable thread
    // ends the process.
    for (auto& t : setters) {
      t.join();
    }
    for (int i = 0; i < kEvents; ++i) {
      ASSERT_EQ(seen[i], 1) << "round " << round << " event " << i;
      ASSERT_FALSE(IsSignalled(events[i]));
    }
  }
  for (auto e : events) {
    WQSYNC_CloseEvent(e);
  }
}

// Wait-all under concurrent setters: each round completes once all events
// are set, whatever the order.
TEST(EventTest, WaitAllCompletesUnderConcurrentSets) {
  constexpr int kEvents = 5;
  std::vector<WQEvent*> events(kEvents);
  for (auto& e : events) {
    ASSERT_EQ(WQSYNC_CreateEvent(nullptr, 0, 0, nullptr, &e), S_OK);
  }
  for (int round = 0; round < 100; ++round) {
    std::vector<std::thread> setters;
    for (int i = 0; i < kEvents; ++i) {
      setters.emplace_back([&, i] { WQSYNC_SetEvent(events[i]); });
    }
    ASSERT_EQ(WQSYNC_WaitForEvents(kEvents, events.data(), 1, WQ_INFINITE), 0u);
    for (auto& t : setters) {
      t.join();
    }
    // Each round must end with all events clear, or a leftover signal would count towards the next
    // round's wait.
    for (auto e : events) {
      ASSERT_FALSE(IsSignalled(e));
    }
  }
  for (auto e : events) {
    WQSYNC_CloseEvent(e);
  }
}

TEST(EventTest, RecursiveMutex) {
  pthread_mutex_t m;
  ASSERT_EQ(WQSYNC_InitRecursiveMutex(&m), S_OK);
  ASSERT_EQ(WQSYNC_LockMutex(&m), S_OK);
  ASSERT_EQ(WQSYNC_LockMutex(&m), S_OK);
  ASSERT_EQ(WQSYNC_UnlockMutex(&m), S_OK);
  int busy = 0;
  // The try has to come from another thread, because the owner of a recursive mutex would simply
  // lock it again. Joining at once makes the result ready to read.
  std::thread([&] { busy = pthread_mutex_trylock(&m); }).join();
  EXPECT_EQ(busy, EBUSY);  // still held once
  ASSERT_EQ(WQSYNC_UnlockMutex(&m), S_OK);
  std::thread([&] {
    busy = pthread_mutex_trylock(&m);
    // A successful try must be undone by the same thread, since only the owner may unlock and the
    // mutex is destroyed below.
    if (busy == 0) {
      pthread_mutex_unlock(&m);
    }
  }).join();
  EXPECT_EQ(busy, 0);
  EXPECT_NE(WQSYNC_UnlockMutex(&m), S_OK);  // not held by this thread
  EXPECT_EQ(WQSYNC_DestroyMutex(&m), S_OK);
  EXPECT_EQ(WQSYNC_LockMutex(nullptr), E_INVALIDARG);
}

TEST(EventTest, SleepLastsAtLeastItsTime) {
  auto start = std::chrono::steady_clock::now();
  // The time is just over a second, 1 s and 2 ms, so a sleep that dropped either part would aim
  // below the bound.
  WQTHR_Sleep(1002);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(1002));
}

}  // namespace

}  // namespace event_test
