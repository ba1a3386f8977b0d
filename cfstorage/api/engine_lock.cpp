// The standard engine variant's lock switches.
#include "cfstorage/cfapi.h"
#include "engine/engine.h"

namespace cfengine {

// Keeps one shared lock record, made on first use, which both switches change: any non-zero value
// enables locking, and the mutex is destroyed only while marked created.
VariantLock& StandardVariantLock() {
  static VariantLock lock;
  return lock;
}

}  // namespace cfengine

HRESULT WQCFB_SetLocking(int on) {
  cfengine::StandardVariantLock().enabled = on != 0;
  return S_OK;
}

HRESULT WQCFB_DestroyLock() {
  cfengine::VariantLock& lock = cfengine::StandardVariantLock();
  if (lock.created && pthread_mutex_destroy(&lock.mutex) == 0) {
    lock.created = false;
  }
  return S_OK;
}
