// The wrapped allocation functions behind AllocationFailure (the program is
// linked with --wrap for each, so __real_x is the system's, or the
// sanitizer's, x).
#include "failing_alloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <unordered_set>

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* p, size_t size);
void __real_free(void* p);
char* __real_strdup(const char* s);
wchar_t* __real_wcsdup(const wchar_t* s);
}

namespace {

// One armed object at a time; its thread alone counts and fails.
std::atomic<bool> g_armed{false};
std::atomic<size_t> g_recorded{0};
thread_local bool t_armingThread = false;
thread_local bool t_inside = false;  // the set's own allocations stay out
long g_failAt = -1;
long g_calls = 0;
bool g_failed = false;
std::mutex g_lock;

std::unordered_set<const void*>& Blocks() {
  static auto* blocks = new std::unordered_set<const void*>();  // never destroyed: frees may come after exit
  return *blocks;
}

bool Counting() { return g_armed.load(std::memory_order_relaxed) && t_armingThread && !t_inside; }

// Whether this allocation is the one that fails.
bool FailNow() {
  if (!Counting()) {
    return false;
  }
  const long call = g_calls++;
  if (call == g_failAt) {
    g_failed = true;
    return true;
  }
  return false;
}

void Record(const void* p) {
  if (p == nullptr || !Counting()) {
    return;
  }
  t_inside = true;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (Blocks().insert(p).second) {
      g_recorded.fetch_add(1);
    }
  }
  t_inside = false;
}

// Whether p was recorded; forgets it.
bool Forget(const void* p) {
  if (p == nullptr || g_recorded.load() == 0 || t_inside) {
    return false;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  if (Blocks().erase(p) == 0) {
    return false;
  }
  g_recorded.fetch_sub(1);
  return true;
}

}  // namespace

extern "C" {

void* __wrap_malloc(size_t size) {
  if (FailNow()) {
    return nullptr;
  }
  void* p = __real_malloc(size);
  Record(p);
  return p;
}

void* __wrap_calloc(size_t count, size_t size) {
  if (FailNow()) {
    return nullptr;
  }
  void* p = __real_calloc(count, size);
  Record(p);
  return p;
}

void* __wrap_realloc(void* p, size_t size) {
  if (FailNow()) {
    return nullptr;  // p stays as it was
  }
  bool recorded = false;
  if (p != nullptr) {
    recorded = Forget(p);
  }
  void* q = __real_realloc(p, size);
  if (q == nullptr && p != nullptr && size != 0) {
    if (recorded) {
      Record(p);
    }
    return nullptr;
  }
  // A block the test's code had before arming stays the caller's affair.
  if (p == nullptr || recorded) {
    Record(q);
  }
  return q;
}

void __wrap_free(void* p) {
  Forget(p);
  __real_free(p);
}

char* __wrap_strdup(const char* s) {
  if (FailNow()) {
    return nullptr;
  }
  char* p = __real_strdup(s);
  Record(p);
  return p;
}

wchar_t* __wrap_wcsdup(const wchar_t* s) {
  if (FailNow()) {
    return nullptr;
  }
  wchar_t* p = __real_wcsdup(s);
  Record(p);
  return p;
}

}  // extern "C"

namespace vyrtest {

AllocationFailure::AllocationFailure(long failAt) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    t_inside = true;
    Blocks().clear();
    t_inside = false;
    g_recorded.store(0);
    g_failAt = failAt;
    g_calls = 0;
    g_failed = false;
  }
  t_armingThread = true;
  g_armed.store(true);
}

AllocationFailure::~AllocationFailure() {
  Disarm();
  std::lock_guard<std::mutex> guard(g_lock);
  t_inside = true;
  Blocks().clear();
  t_inside = false;
  g_recorded.store(0);
}

void AllocationFailure::Disarm() {
  g_armed.store(false);
  t_armingThread = false;
}

bool AllocationFailure::Failed() const { return g_failed; }

long AllocationFailure::Calls() const { return g_calls; }

size_t AllocationFailure::Live() const { return g_recorded.load(); }

bool AllocationFailure::IsLive(const void* p) const {
  std::lock_guard<std::mutex> guard(g_lock);
  return Blocks().count(p) != 0;
}

long ForEachAllocationFailure(const std::function<bool(long failAt)>& body, long limit) {
  for (long failAt = 0; failAt < limit; ++failAt) {
    if (!body(failAt)) {
      return failAt + 1;
    }
  }
  return limit;
}

}  // namespace vyrtest
