// Recursive-mutex lockers.
#include <cerrno>

#include "foundation/rtc.h"
#include "foundation/wqdiag.h"
#include "foundation/wqlock.h"

HRESULT WQLOCK_ResultFromError(int error) {
  switch (error) {
    case 0:
      return S_OK;
    case EINVAL:
      return E_INTERNAL;
    case EDEADLK:
      return E_TIMEOUT;
    default:
      return WQHR_FromErrno(error);
  }
}

CLockerPthreadMutex::CLockerPthreadMutex() {
  pthread_mutexattr_t attributes;
  int rc = pthread_mutexattr_init(&attributes);
  WQRTC_CHECK(rc == 0);
  if (rc != 0) {
    return;
  }
  rc = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  WQRTC_CHECK(rc == 0);
  if (rc == 0) {
    rc = pthread_mutex_init(&m_mutex, &attributes);
    WQRTC_CHECK(rc == 0);
    m_created = rc == 0 ? 1 : 0;
  }
  pthread_mutexattr_destroy(&attributes);
}

CLockerPthreadMutex::~CLockerPthreadMutex() {
  if (m_created != 0) {
    int rc = pthread_mutex_destroy(&m_mutex);
    WQRTC_CHECK(rc == 0);
    m_created = 0;
  }
}

HRESULT CLockerPthreadMutex::Lock() {
  if (m_created == 0) {
    return E_INTERNAL;
  }
  return WQLOCK_ResultFromError(pthread_mutex_lock(&m_mutex));
}

void CLockerPthreadMutex::Unlock() {
  int rc = m_created != 0 ? pthread_mutex_unlock(&m_mutex) : EINVAL;
  WQRTC_CHECK(rc == 0);
}
