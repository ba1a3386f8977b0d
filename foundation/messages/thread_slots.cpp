// The thread's loop slot and plain thread-local storage.
#include <pthread.h>

#include "foundation/rtc.h"
#include "foundation/wqdiag.h"
#include "foundation/wqmsg.h"

namespace {

pthread_mutex_t g_keyLock = PTHREAD_MUTEX_INITIALIZER;
bool g_keyMade = false;
pthread_key_t g_loopKey;

HRESULT MappedOrFail(int error) {
  HRESULT hr = WQHR_FromErrno(error);
  return hr == S_OK ? E_FAIL : hr;
}

// The slot key, made on first use.
HRESULT LoopKey(pthread_key_t* key, bool make) {
  pthread_mutex_lock(&g_keyLock);
  HRESULT hr = S_OK;
  if (!g_keyMade) {
    int rc = make ? pthread_key_create(&g_loopKey, nullptr) : -1;
    if (rc == 0) {
      g_keyMade = true;
    } else {
      hr = make ? MappedOrFail(rc) : E_NOT_INITIALIZED;
    }
  }
  *key = g_loopKey;
  pthread_mutex_unlock(&g_keyLock);
  return hr;
}

}  // namespace

HRESULT WQMSG_SetThreadLoop(iWQMessageLoop* loop) {
  pthread_key_t key;
  HRESULT hr = LoopKey(&key, true);
  if (FAILED(hr)) {
    return hr;
  }
  if (pthread_getspecific(key) != nullptr) {
    return S_OK;  // the thread keeps the loop it has
  }
  iWQMessageLoop* held = loop;
  if (held != nullptr) {
    held->AddRef();
  } else {
    hr = WQMSG_CreateMessageLoop(&held);
    if (FAILED(hr)) {
      return hr;
    }
  }
  int rc = pthread_setspecific(key, held);
  if (rc != 0) {
    held->Release();
    return MappedOrFail(rc);
  }
  return S_OK;
}

HRESULT WQMSG_GetThreadLoop(iWQMessageLoop** loop) {
  if (loop == nullptr) {
    return E_INVALIDARG;
  }
  *loop = nullptr;
  pthread_key_t key;
  if (FAILED(LoopKey(&key, false))) {
    return E_NOT_INITIALIZED;
  }
  iWQMessageLoop* held = static_cast<iWQMessageLoop*>(pthread_getspecific(key));
  if (held == nullptr) {
    return E_NOT_INITIALIZED;
  }
  held->AddRef();
  *loop = held;
  return S_OK;
}

HRESULT WQMSG_ReleaseThreadLoop(int deleteKey) {
  pthread_key_t key;
  if (FAILED(LoopKey(&key, false))) {
    WQRTC_CHECK(false);
    return S_OK;
  }
  iWQMessageLoop* held = static_cast<iWQMessageLoop*>(pthread_getspecific(key));
  HRESULT hr = S_OK;
  int rc = pthread_setspecific(key, nullptr);
  if (rc != 0) {
    hr = MappedOrFail(rc);
  }
  if (held != nullptr) {
    held->Release();
  }
  if (deleteKey != 0) {
    pthread_mutex_lock(&g_keyLock);
    if (g_keyMade) {
      pthread_key_delete(g_loopKey);
      g_keyMade = false;
    }
    pthread_mutex_unlock(&g_keyLock);
  }
  return hr;
}

HRESULT WQTLS_Alloc(pthread_key_t* key) {
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  int rc = pthread_key_create(key, nullptr);
  return rc == 0 ? S_OK : MappedOrFail(rc);
}

HRESULT WQTLS_Free(pthread_key_t key) {
  int rc = pthread_key_delete(key);
  return rc == 0 ? S_OK : WQHR_FromErrno(rc);
}

void* WQTLS_GetValue(pthread_key_t key) { return pthread_getspecific(key); }

HRESULT WQTLS_SetValue(pthread_key_t key, const void* value) {
  int rc = pthread_setspecific(key, value);
  return rc == 0 ? S_OK : MappedOrFail(rc);
}
