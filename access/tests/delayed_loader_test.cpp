// The delayed loader: what a queued request carries into the background
// resolution, one worker for all requests, a burst drained after one wake,
// and a stop that does not wait for the rest of the queue and drops it.
// The resolution is a recording stand-in here; delayed_reload_test runs the
// real resolver.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "access/wqaccfolders.h"
#include "access/wqaccresolve.h"
#include "access/wqafloader.h"
#include "foundation/wqresult.h"

// A process that ends while the worker is still busy (a loaded machine can
// hold it past the exit wait) leaves the worker's thread-exit record, which
// the leak checker reports although the thread is alive and would free it.
extern "C" const char* __lsan_default_suppressions() { return "leak:__cxa_thread_atexit_impl\n"; }

namespace {

struct Call {
  std::wstring name;
  bool hasId;
  uint8_t firstIdByte;
  uint32_t flags;
  std::wstring folder;
  uint32_t sourceKind;
  pthread_t thread;
};

// What the stand-in saw, and a gate that holds it back.
struct Recorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Call> calls;
  bool gateOpen = true;
  int waiting = 0;  // callers held at the gate

  void Close() {
    std::lock_guard<std::mutex> hold(lock);
    gateOpen = false;
  }
  void Open() {
    std::lock_guard<std::mutex> hold(lock);
    gateOpen = true;
    changed.notify_all();
  }
  // Waits until pred holds; the bound only keeps a hang from stopping the run.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(120), pred);
  }
};

Recorder* g_recorder = nullptr;

HRESULT RecordingResolve(const wchar_t* name, const uint8_t* id, uint32_t flags, void* token, const void* sources,
                         uint32_t sourceKind, iAccessFile** file, WQBstr* path) {
  std::unique_lock<std::mutex> hold(g_recorder->lock);
  g_recorder->calls.push_back({name, id != nullptr, id != nullptr ? id[0] : uint8_t{0}, flags,
                               sources != nullptr ? static_cast<const wchar_t*>(sources) : L"", sourceKind,
                               pthread_self()});
  EXPECT_EQ(token, nullptr);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(path, nullptr);
  ++g_recorder->waiting;
  g_recorder->changed.notify_all();
  g_recorder->changed.wait(hold, [] { return g_recorder->gateOpen; });
  --g_recorder->waiting;
  return E_FILE_NOT_FOUND;  // failures of the background are ignored
}

class DelayedLoader : public ::testing::Test {
 protected:
  void SetUp() override { g_recorder = &recorder_; }
  void TearDown() override {
    recorder_.Open();
    delete loader_;
    g_recorder = nullptr;
  }
  size_t Calls() {
    std::lock_guard<std::mutex> hold(recorder_.lock);
    return recorder_.calls.size();
  }

  Recorder recorder_;
  CAFDelayedLoader* loader_ = new CAFDelayedLoader(&RecordingResolve);
};

// The flags come from two enumerations: combined as plain numbers.
constexpr uint32_t kBackgroundFlags =
    uint32_t{eWQResolve_NoDelayedLoad} | eWQResolve_NoProbe | eWQResolve_NoFailureReport;

TEST_F(DelayedLoader, RequestsCarryNameIdFlagsAndOnlyAFolderSource) {
  const uint8_t id[16] = {0x5A};
  std::wstring folder = L"/srv/af";
  recorder_.Close();  // everything below is queued behind the first request
  ASSERT_EQ(loader_->Enqueue(L"first.yaf", nullptr, 0, nullptr, nullptr, 0), S_OK);
  ASSERT_TRUE(recorder_.WaitFor([&] { return recorder_.waiting == 1; }));

  int token = 0;
  const WQAccessFileSource storage[] = {{eWQAFSource_ContainerStorage, &token, 0, nullptr, nullptr},
                                        {eWQAFSource_None, nullptr, 0, nullptr, nullptr}};
  struct Case {
    const wchar_t* name;
    const uint8_t* id;
    uint32_t flags;
    void* token;
    const void* sources;
    uint32_t kind;
    HRESULT queued;
  };
  const Case cases[] = {
      {L"Other.yaf", id, uint32_t{eWQResolve_LocalFirst} | eWQResolve_NoCache, &token, folder.c_str(),
       eWQAFSource_Folder, S_OK},
      {L"OTHER.YAF", nullptr, 0, nullptr, nullptr, 0, S_FALSE},  // the same name is waiting
      {L"list.yaf", nullptr, eWQResolve_PathOnly, nullptr, storage, eWQAFSource_List, S_OK},
      {L"storage.yaf", nullptr, 0, nullptr, &token, eWQAFSource_ContainerStorage, S_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loader_->Enqueue(c.name, c.id, c.flags, c.token, c.sources, c.kind), c.queued);
  }
  folder = L"changed after queuing";  // the request holds its own copy
  EXPECT_EQ(loader_->QueuedCount(), 3u);

  recorder_.Open();
  ASSERT_TRUE(recorder_.WaitFor([&] { return recorder_.calls.size() == 4 && recorder_.waiting == 0; }));
  const std::vector<Call>& calls = recorder_.calls;
  EXPECT_EQ(calls[1].name, L"Other.yaf");
  EXPECT_TRUE(calls[1].hasId);
  EXPECT_EQ(calls[1].firstIdByte, 0x5A);
  EXPECT_EQ(calls[1].flags, eWQResolve_NoCache | kBackgroundFlags);  // local-first dropped
  EXPECT_EQ(calls[1].folder, L"/srv/af");
  EXPECT_EQ(calls[1].sourceKind, static_cast<uint32_t>(eWQAFSource_Folder));
  for (size_t i : {2u, 3u}) {  // other sources are dropped
    EXPECT_EQ(calls[i].sourceKind, 0u) << i;
    EXPECT_EQ(calls[i].folder, L"") << i;
    EXPECT_FALSE(calls[i].hasId) << i;
  }
  EXPECT_EQ(calls[2].flags, eWQResolve_PathOnly | kBackgroundFlags);
  for (const Call& call : calls) {  // one worker for all
    EXPECT_TRUE(pthread_equal(call.thread, calls[0].thread));
    EXPECT_FALSE(pthread_equal(call.thread, pthread_self()));
  }
  // Once taken by the worker, a name is accepted again.
  EXPECT_EQ(loader_->Enqueue(L"other.yaf", nullptr, 0, nullptr, nullptr, 0), S_OK);
  ASSERT_TRUE(recorder_.WaitFor([&] { return recorder_.calls.size() == 5; }));
}

TEST_F(DelayedLoader, StopDoesNotWaitForTheQueueAndDropsIt) {
  recorder_.Close();
  ASSERT_EQ(loader_->Enqueue(L"busy.yaf", nullptr, 0, nullptr, nullptr, 0), S_OK);
  ASSERT_TRUE(recorder_.WaitFor([&] { return recorder_.waiting == 1; }));
  for (const wchar_t* name : {L"a.yaf", L"b.yaf", L"c.yaf", L"d.yaf"}) {
    ASSERT_EQ(loader_->Enqueue(name, nullptr, 0, nullptr, nullptr, 0), S_OK);
  }
  // The worker is inside a resolution: the stop times out without
  // cancelling, and nothing is dropped yet.
  EXPECT_EQ(loader_->Stop(200, 0), E_TIMEOUT);
  EXPECT_EQ(loader_->QueuedCount(), 4u);
  recorder_.Open();
  ASSERT_EQ(loader_->Stop(10000, 0), S_OK);
  EXPECT_EQ(Calls(), 1u);  // the request under way ends; the rest never runs
  EXPECT_EQ(loader_->QueuedCount(), 0u);

  // A later request starts a new worker.
  ASSERT_EQ(loader_->Enqueue(L"a.yaf", nullptr, 0, nullptr, nullptr, 0), S_OK);
  ASSERT_TRUE(recorder_.WaitFor([&] { return recorder_.calls.size() == 2; }));
  EXPECT_EQ(recorder_.calls[1].name, L"a.yaf");
}

TEST_F(DelayedLoader, ABurstRunsInOrderAfterOneWake) {
  // The worker cannot take requests while the loader is locked, so the
  // whole burst is waiting when it wakes.
  ASSERT_EQ(loader_->Lock(), S_OK);
  std::vector<std::wstring> names;
  for (int i = 0; i < 20; ++i) {
    names.push_back(L"burst" + std::to_wstring(i) + L".yaf");
    ASSERT_EQ(loader_->Enqueue(names.back().c_str(), nullptr, 0, nullptr, nullptr, 0), S_OK);
  }
  loader_->Unlock();
  ASSERT_TRUE(recorder_.WaitFor([&] { return recorder_.calls.size() == names.size(); }));
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(recorder_.calls[i].name, names[i]);
  }
  // Requests still waiting when the loader is destroyed are freed with it
  // (the leak check of the sanitizer run sees any that is not).
  recorder_.Close();
  ASSERT_EQ(loader_->Enqueue(L"held.yaf", nullptr, 0, nullptr, nullptr, 0), S_OK);
  ASSERT_TRUE(recorder_.WaitFor([&] { return recorder_.waiting == 1; }));
  ASSERT_EQ(loader_->Enqueue(L"left.yaf", nullptr, 0, nullptr, nullptr, 0), S_OK);
}

TEST(DelayedLoaderProcess, OneLoaderBuiltBeforeMainWithoutAThread) {
  CAFDelayedLoader* loader = CAFDelayedLoader::Instance();
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ(loader, CAFDelayedLoader::Instance());
  EXPECT_FALSE(loader->IsRunning());
  EXPECT_EQ(loader->QueuedCount(), 0u);
  EXPECT_EQ(loader->Enqueue(nullptr, nullptr, 0, nullptr, nullptr, 0), E_INVALIDARG);
}

TEST(DelayedLoaderProcess, ExitEndsCleanlyWithTheWorkerBusy) {
  // A child queues requests on the process's loader and ends at once: the
  // exit handler stops the worker and frees the loader without hanging and
  // without the worker touching a freed loader (the sanitizer would end the
  // child with another status).
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CAFDelayedLoader* loader = CAFDelayedLoader::Instance();
    for (const wchar_t* name : {L"/nonexistent/a.yaf", L"/nonexistent/b.yaf", L"/nonexistent/c.yaf"}) {
      const uint32_t flags = uint32_t{eWQResolve_PathOnly} | eWQResolve_NoCache;
      if (FAILED(loader->Enqueue(name, nullptr, flags, nullptr, nullptr, 0))) {
        _exit(3);
      }
    }
    exit(loader->IsRunning() ? 0 : 4);
  }
  int status = 0;
  for (int i = 0; i < 2400 && waitpid(child, &status, WNOHANG) == 0; ++i) {
    usleep(50 * 1000);
  }
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the process did not end within 120 s";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
