// Lockers: recursive mutexes behind one small abstract class, used as bases
// or members by every object shared between threads, and a guard that holds
// one for a scope.
#pragma once

#include <pthread.h>

#include "foundation/wqtypes.h"

class CLocker {
 public:
  virtual ~CLocker() = default;
  // S_OK; E_INTERNAL for EINVAL (also a mutex that was never set up),
  // E_TIMEOUT for EDEADLK, any other error through the errno map.
  virtual HRESULT Lock() = 0;
  // A failure goes to the runtime check only.
  virtual void Unlock() = 0;
};

// One recursive POSIX mutex. Set-up and tear-down failures go to the runtime
// check only.
class CLockerPthreadMutex : public CLocker {
 public:
  CLockerPthreadMutex();
  ~CLockerPthreadMutex() override;
  CLockerPthreadMutex(const CLockerPthreadMutex&) = delete;
  CLockerPthreadMutex& operator=(const CLockerPthreadMutex&) = delete;

  HRESULT Lock() override;
  void Unlock() override;
  bool IsCreated() const { return m_created != 0; }

 private:
  pthread_mutex_t m_mutex;
  int m_created = 0;  // 1 once the mutex was initialised
};

// The two Win32 flavours; both are the recursive mutex above.
class CLockerMutex : public CLockerPthreadMutex {};
class CLockerCriticalSection : public CLockerPthreadMutex {};

// Takes a locker for the life of the guard; Result() tells whether it holds
// it.
class WQLockGuard {
 public:
  explicit WQLockGuard(CLocker& locker) : m_locker(locker), m_result(locker.Lock()) {}
  ~WQLockGuard() {
    if (SUCCEEDED(m_result)) {
      m_locker.Unlock();
    }
  }
  WQLockGuard(const WQLockGuard&) = delete;
  WQLockGuard& operator=(const WQLockGuard&) = delete;

  HRESULT Result() const { return m_result; }

 private:
  CLocker& m_locker;
  HRESULT m_result;
};

// The lock result of a pthread_mutex_lock error number.
HRESULT WQLOCK_ResultFromError(int error);
