// Lockers and the objects built before main.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <thread>

#include "failing_alloc.h"
#include "foundation/wqdiag.h"
#include "foundation/wqlock.h"
#include "foundation/wqstatics.h"
#include "foundation/wqstring.h"

namespace com_lock_test {

namespace {

// Checks the lockers alone and under contention, then the long-lived objects that exist before
// main, then private copies of the same classes. The checks on the shared loader, cache and secret
// map expect them untouched, so code run earlier in the same process must not fill them. The
// private copies are filled by hand, linked the way the destructors walk them, and must leave no
// block alive when their scope ends.
TEST(Lockers, RecursiveForTheHolder) {
  CLockerMutex mutex;
  ASSERT_TRUE(mutex.IsCreated());
  ASSERT_EQ(mutex.Lock(), S_OK);
  EXPECT_EQ(mutex.Lock(), S_OK);
  {
    WQLockGuard guard(mutex);
    EXPECT_EQ(guard.Result(), S_OK);
  }
  // The guard's third lock went with its scope, so two Unlock calls match the two Lock calls; with
  // one missing, the thread below could not get S_OK.
  mutex.Unlock();
  mutex.Unlock();
  // Fully released: another thread can take and release it.
  HRESULT other = E_FAIL;
  std::thread t([&] {
    other = mutex.Lock();
    if (SUCCEEDED(other)) {
      mutex.Unlock();
    }
  });
  t.join();
  EXPECT_EQ(other, S_OK);
}

TEST(Lockers, GuardExcludesOtherThreads) {
  CLockerCriticalSection lock;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        WQLockGuard guard(lock);
        // Reading and writing back in two steps on a plain int makes a lost update likely if the
        // guard let two threads in; 4 threads of 20000 rounds must give 80000.
        int seen = counter;
        counter = seen + 1;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(counter, 80000);
}

TEST(Lockers, ErrorMapping) {
  EXPECT_EQ(WQLOCK_ResultFromError(0), S_OK);
  EXPECT_EQ(WQLOCK_ResultFromError(EINVAL), E_INTERNAL);
  EXPECT_EQ(WQLOCK_ResultFromError(EDEADLK), E_TIMEOUT);
  EXPECT_EQ(WQLOCK_ResultFromError(EAGAIN), WQHR_FromErrno(EAGAIN));
}

TEST(StaticObjects, ExistBeforeMainAndEmpty) {
  CAFDelayedLoader* loader = WQAF_GetDelayedLoader();
  ASSERT_NE(loader, nullptr);
  EXPECT_TRUE(loader->IsCreated());
  EXPECT_EQ(loader->m_count, 0u);
  EXPECT_EQ(loader->m_first, nullptr);
  EXPECT_EQ(loader->m_started, 0u);
  EXPECT_EQ(loader->m_thread.running, 0u);
  EXPECT_EQ(loader->m_thread.initResult, E_FAIL);
  EXPECT_EQ(loader->Lock(), S_OK);
  loader->Unlock();

  _WebAuthCache* cache = WQWEB_GetAuthCache();
  ASSERT_NE(cache, nullptr);
  EXPECT_TRUE(cache->IsCreated());
  EXPECT_EQ(cache->m_first, nullptr);
  ASSERT_NE(WQCRED_GetSecretMap(), nullptr);
  EXPECT_TRUE(WQCRED_GetSecretMap()->m_entries.empty());
  EXPECT_TRUE(WQCRED_GetSecretLock()->IsCreated());
}

// Destroying each object frees every block it holds, in any build: the
// failing allocator, armed to fail nothing, tracks the blocks still live.
TEST(StaticObjects, DestructorsFreeTheirContents) {
  vyrtest::AllocationFailure watch(-1);
  {
    CAFDelayedLoader loader;
    // Each request brings three blocks, the struct, its name and its folder, hence at least 9 for
    // three requests.
    for (int i = 0; i < 3; ++i) {
      auto* r = static_cast<WQAFDelayedRequest*>(calloc(1, sizeof(WQAFDelayedRequest)));
      r->name = WQBSTR_Alloc(L"access.yaf");
      WQSTR_Duplicate(L"/tmp/folder", &r->folder);
      r->prev = loader.m_last;
      (loader.m_last != nullptr ? loader.m_last->next : loader.m_first) = r;
      loader.m_last = r;
      ++loader.m_count;
    }
    EXPECT_GE(watch.Live(), 9u) << "the watch sees the blocks";
  }
  // Checked after the inner scope, because the destructor has to run first.
  EXPECT_EQ(watch.Live(), 0u) << "the delayed loader";
  {
    _WebAuthCache cache;
    // Each entry brings four blocks, the struct and three strings, hence at least 8 for two
    // entries.
    for (int i = 0; i < 2; ++i) {
      auto* e = static_cast<WQWebAuthCacheEntry*>(calloc(1, sizeof(WQWebAuthCacheEntry)));
      WQSTR_Duplicate(L"https://server", &e->server);
      WQSTR_Duplicate(L"user", &e->user);
      e->secret = WQBSTR_AllocBytes("secret", 6);
      e->next = cache.m_first;
      cache.m_first = e;
      ++cache.m_count;
    }
    EXPECT_GE(watch.Live(), 8u);
  }
  EXPECT_EQ(watch.Live(), 0u) << "the web authentication cache";
  {
    WQSecretMap map;
    map.m_entries[L"Token"] = WQBSTR_AllocBytes("abc", 3);
    map.m_entries[L"other"] = WQBSTR_AllocBytes("def", 3);
    EXPECT_GE(watch.Live(), 2u);
  }
  EXPECT_EQ(watch.Live(), 0u) << "the secret map";
}

TEST(StaticObjects, SecretNamesIgnoreCase) {
  WQSecretNameLess less;
  // Being less in neither direction is what makes two keys equal in an ordered map, so both orders
  // are tested.
  EXPECT_FALSE(less(L"TokenÄ", L"tokenä"));
  EXPECT_FALSE(less(L"tokenä", L"TokenÄ"));
  EXPECT_TRUE(less(L"a", L"B"));
  EXPECT_TRUE(less(L"ab", L"ABC"));
  WQSecretMap map;
  // The null value also makes the map's destructor meet an entry without a string.
  map.m_entries[L"Name"] = nullptr;
  EXPECT_EQ(map.m_entries.count(L"NAME"), 1u);
}

}  // namespace

}  // namespace com_lock_test
