#include "foundation/wqevent.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "foundation/rtc.h"
#include "foundation/wqtime.h"
#include "system/errno_result.h"
#include "system/event_internal.h"

namespace {

struct WaitLink;

// Circular list node; the head lives inside the event.
struct ListNode {
  ListNode* next;
  ListNode* prev;
};

struct MultiWait {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int satisfied = 0;
  uint32_t result = 0;
  int condReady = 0;
  int mutexReady = 0;
  int waitAll = 0;
  // A wait-all is told that one of its events was set, so it tests its
  // events again in its own lock order.
  int poked = 0;
  uint32_t count = 0;
  WaitLink* links = nullptr;
};

struct WaitLink {
  ListNode node;  // first: the list holds pointers to it
  WQEvent* event;
  MultiWait* wait;
  uint32_t index;
};

HRESULT PthreadResult(int rc) { return rc == 0 ? S_OK : WQSYS_ErrnoResult(rc); }

}  // namespace

struct WQEvent {
  pthread_cond_t cond;
  pthread_mutex_t mutex;
  int condReady;
  int mutexReady;
  int signalled;
  int manualReset;
  int waiters;
  ListNode registrations;
};

namespace {

bool IsReady(const WQEvent* event) { return event->condReady != 0 && event->mutexReady != 0; }

void ListPushFront(ListNode* head, ListNode* node) {
  node->next = head->next;
  node->prev = head;
  head->next->prev = node;
  head->next = node;
}

void ListRemove(ListNode* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node->prev = node;
}

// Waits on cond until woken or the deadline passes. true when the deadline
// passed; a failure other than the time-out goes to *hr.
bool TimedCondWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* deadline, HRESULT* hr) {
  int rc = deadline ? pthread_cond_timedwait(cond, mutex, deadline) : pthread_cond_wait(cond, mutex);
  if (rc == ETIMEDOUT) {
    return true;
  }
  if (rc != 0) {
    *hr = WQSYS_ErrnoResult(rc);
  }
  return false;
}

// Offers the signal of event (whose lock the caller holds) to one registered
// wait. true when the wait took it.
bool OfferSignal(WaitLink* link) {
  MultiWait* wait = link->wait;
  bool taken = false;
  pthread_mutex_lock(&wait->mutex);
  if (!wait->satisfied) {
    if (!wait->waitAll || wait->count == 1) {
      wait->satisfied = 1;
      wait->result = link->index;
      taken = true;
    } else {
      // Testing the other events here would take their locks against the
      // waiters' address order; the waiter tests them again itself.
      wait->poked = 1;
    }
    pthread_cond_signal(&wait->cond);
  }
  pthread_mutex_unlock(&wait->mutex);
  return taken;
}

}  // namespace

HRESULT WQSYNC_CreateEvent(const void* securityAttributes, int manualReset, int initialState,
                           const wchar_t* name, WQEvent** event) {
  WQRTC_CHECK(event != nullptr);
  if (event == nullptr) {
    return E_INVALIDARG;
  }
  if (securityAttributes != nullptr || name != nullptr) {
    return E_NOTIMPL;
  }
  WQEvent* created = static_cast<WQEvent*>(calloc(1, sizeof(WQEvent)));
  if (created == nullptr) {
    return E_OUTOFMEMORY;
  }
  int rc = pthread_cond_init(&created->cond, nullptr);
  if (rc == 0) {
    created->condReady = 1;
    rc = pthread_mutex_init(&created->mutex, nullptr);
  }
  if (rc != 0) {
    WQSYNC_CloseEvent(created);
    return WQSYS_ErrnoResult(rc);
  }
  created->mutexReady = 1;
  created->manualReset = manualReset != 0;
  created->signalled = initialState != 0;
  created->registrations.next = created->registrations.prev = &created->registrations;
  *event = created;
  return S_OK;
}

void WQSYNC_CloseEvent(WQEvent* event) {
  if (event == nullptr) {
    return;
  }
  WQRTC_CHECK(event->waiters == 0);
  if (event->condReady) {
    pthread_cond_destroy(&event->cond);
  }
  if (event->mutexReady) {
    pthread_mutex_destroy(&event->mutex);
  }
  free(event);
}

HRESULT WQSYNC_SetEvent(WQEvent* event) {
  if (event == nullptr) {
    return E_INVALIDARG;
  }
  if (!IsReady(event)) {
    return E_NOT_INITIALIZED;
  }
  int rc = pthread_mutex_lock(&event->mutex);
  if (rc != 0) {
    return WQSYS_ErrnoResult(rc);
  }
  if (!event->signalled) {
    bool taken = false;
    for (ListNode* node = event->registrations.next; node != &event->registrations; node = node->next) {
      if (OfferSignal(reinterpret_cast<WaitLink*>(node)) && !event->manualReset) {
        taken = true;
        break;
      }
    }
    if (!taken) {
      event->signalled = 1;
      if (event->waiters != 0) {
        if (event->manualReset) {
          pthread_cond_broadcast(&event->cond);
        } else {
          pthread_cond_signal(&event->cond);
        }
      }
    }
  }
  pthread_mutex_unlock(&event->mutex);
  return S_OK;
}

HRESULT WQSYNC_ResetEvent(WQEvent* event) {
  if (event == nullptr) {
    return E_INVALIDARG;
  }
  if (!IsReady(event)) {
    return E_NOT_INITIALIZED;
  }
  int rc = pthread_mutex_lock(&event->mutex);
  if (rc != 0) {
    return WQSYS_ErrnoResult(rc);
  }
  event->signalled = 0;
  pthread_mutex_unlock(&event->mutex);
  return S_OK;
}

HRESULT WQSYNC_WaitEvent(WQEvent* event, uint32_t timeoutMs) {
  if (event == nullptr) {
    return E_INVALIDARG;
  }
  if (!IsReady(event)) {
    return E_NOT_INITIALIZED;
  }
  timespec deadline;
  timespec* until = nullptr;
  if (timeoutMs != WQ_INFINITE) {
    HRESULT hr = WQTIME_DeadlineFromNow(timeoutMs, &deadline);
    if (FAILED(hr)) {
      return hr;
    }
    until = &deadline;
  }
  int rc = pthread_mutex_lock(&event->mutex);
  if (rc != 0) {
    return WQSYS_ErrnoResult(rc);
  }
  ++event->waiters;
  HRESULT hr = S_OK;
  while (!event->signalled && SUCCEEDED(hr)) {
    if (timeoutMs == 0 || TimedCondWait(&event->cond, &event->mutex, until, &hr)) {
      // A set that raced the time-out still counts.
      hr = event->signalled ? S_OK : E_TIMEOUT;
      break;
    }
  }
  --event->waiters;
  if (hr == S_OK && !event->manualReset) {
    event->signalled = 0;
  }
  pthread_mutex_unlock(&event->mutex);
  return hr;
}

namespace {

// Locks of the distinct events in address order (links are sorted).
void UnlockDescending(WaitLink* links, uint32_t lockedCount) {
  for (uint32_t i = lockedCount; i-- > 0;) {
    if (i + 1 < lockedCount && links[i].event == links[i + 1].event) {
      continue;
    }
    pthread_mutex_unlock(&links[i].event->mutex);
  }
}

// One test of the events (steps: lock in ascending address order, then the
// wait's lock). Returns with the wait's lock held.
void TestEvents(MultiWait* wait) {
  WaitLink* links = wait->links;
  uint32_t n = wait->count;
  if (!wait->waitAll || n == 1) {
    WaitLink* found = nullptr;
    for (uint32_t i = 0; i < n && found == nullptr; ++i) {
      if (i > 0 && links[i].event == links[i - 1].event) {
        continue;
      }
      pthread_mutex_lock(&links[i].event->mutex);
      if (links[i].event->signalled) {
        found = &links[i];
      } else {
        pthread_mutex_unlock(&links[i].event->mutex);
      }
    }
    pthread_mutex_lock(&wait->mutex);
    if (found != nullptr) {
      if (!wait->satisfied) {
        // Of duplicates the caller's lowest index wins.
        uint32_t index = found->index;
        for (WaitLink* l = found; l < links + n && l->event == found->event; ++l) {
          index = std::min(index, l->index);
        }
        wait->satisfied = 1;
        wait->result = index;
        if (!found->event->manualReset) {
          found->event->signalled = 0;
        }
      }
      pthread_mutex_unlock(&found->event->mutex);
    }
    return;
  }
  uint32_t locked = 0;
  bool all = true;
  for (uint32_t i = 0; i < n; ++i) {
    if (i > 0 && links[i].event == links[i - 1].event) {
      locked = i + 1;
      continue;
    }
    pthread_mutex_lock(&links[i].event->mutex);
    if (!links[i].event->signalled) {
      pthread_mutex_unlock(&links[i].event->mutex);
      all = false;
      break;
    }
    locked = i + 1;
  }
  pthread_mutex_lock(&wait->mutex);
  if (all && !wait->satisfied) {
    wait->satisfied = 1;
    wait->result = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (!links[i].event->manualReset) {
        links[i].event->signalled = 0;
      }
    }
  }
  UnlockDescending(links, locked);
}

void DestroyWait(MultiWait* wait) {
  if (wait->mutexReady) {
    pthread_mutex_destroy(&wait->mutex);
  }
  if (wait->condReady) {
    pthread_cond_destroy(&wait->cond);
  }
  free(wait->links);
}

uint32_t FailWait(HRESULT hr) {
  errno = hr;
  return WQ_WAIT_FAILED;
}

}  // namespace

uint32_t WQSYNC_WaitForEvents(uint32_t count, WQEvent* const* events, int waitAll, uint32_t timeoutMs) {
  if (count == 0 || events == nullptr) {
    return FailWait(E_INVALIDARG);
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (events[i] == nullptr) {
      return FailWait(E_INVALIDARG);
    }
    if (!IsReady(events[i])) {
      return FailWait(E_NOT_INITIALIZED);
    }
  }
  MultiWait wait;
  int rc = pthread_cond_init(&wait.cond, nullptr);
  if (rc == 0) {
    wait.condReady = 1;
    rc = pthread_mutex_init(&wait.mutex, nullptr);
  }
  if (rc != 0) {
    DestroyWait(&wait);
    return FailWait(WQSYS_ErrnoResult(rc));
  }
  wait.mutexReady = 1;
  wait.waitAll = waitAll != 0;
  wait.count = count;
  wait.links = static_cast<WaitLink*>(calloc(count, sizeof(WaitLink)));
  if (wait.links == nullptr) {
    DestroyWait(&wait);
    return FailWait(E_OUTOFMEMORY);
  }
  for (uint32_t i = 0; i < count; ++i) {
    wait.links[i].event = events[i];
    wait.links[i].wait = &wait;
    wait.links[i].index = i;
  }
  std::sort(wait.links, wait.links + count, [](const WaitLink& a, const WaitLink& b) {
    return a.event != b.event ? std::less<WQEvent*>()(a.event, b.event) : a.index < b.index;
  });
  for (uint32_t i = 0; i < count; ++i) {
    WQEvent* event = wait.links[i].event;
    pthread_mutex_lock(&event->mutex);
    ListPushFront(&event->registrations, &wait.links[i].node);
    pthread_mutex_unlock(&event->mutex);
  }

  HRESULT hr = S_OK;
  timespec deadline;
  timespec* until = nullptr;
  if (timeoutMs != WQ_INFINITE) {
    hr = WQTIME_DeadlineFromNow(timeoutMs, &deadline);
    until = &deadline;
  }
  bool timedOut = false;
  while (SUCCEEDED(hr)) {
    // Cleared before the test, so a set that lands during it is not lost.
    pthread_mutex_lock(&wait.mutex);
    wait.poked = 0;
    pthread_mutex_unlock(&wait.mutex);
    TestEvents(&wait);  // returns holding the wait's lock
    while (!wait.satisfied && !wait.poked && SUCCEEDED(hr)) {
      if (timeoutMs == 0 || TimedCondWait(&wait.cond, &wait.mutex, until, &hr)) {
        timedOut = true;
        break;
      }
    }
    bool done = wait.satisfied || timedOut || FAILED(hr);
    pthread_mutex_unlock(&wait.mutex);
    if (done) {
      break;
    }
  }

  for (uint32_t i = 0; i < count; ++i) {
    WQEvent* event = wait.links[i].event;
    pthread_mutex_lock(&event->mutex);
    ListRemove(&wait.links[i].node);
    pthread_mutex_unlock(&event->mutex);
  }
  uint32_t result;
  if (wait.satisfied) {
    result = wait.result;
  } else if (FAILED(hr)) {
    result = FailWait(hr);
  } else {
    result = WQ_WAIT_TIMEOUT;
  }
  int savedErrno = errno;
  DestroyWait(&wait);
  errno = savedErrno;
  return result;
}

HRESULT WQSYNC_InitRecursiveMutex(pthread_mutex_t* mutex) {
  if (mutex == nullptr) {
    return E_INVALIDARG;
  }
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc == 0) {
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) {
      rc = pthread_mutex_init(mutex, &attr);
    }
    pthread_mutexattr_destroy(&attr);
  }
  return PthreadResult(rc);
}

HRESULT WQSYNC_LockMutex(pthread_mutex_t* mutex) {
  return mutex == nullptr ? E_INVALIDARG : PthreadResult(pthread_mutex_lock(mutex));
}

HRESULT WQSYNC_UnlockMutex(pthread_mutex_t* mutex) {
  return mutex == nullptr ? E_INVALIDARG : PthreadResult(pthread_mutex_unlock(mutex));
}

HRESULT WQSYNC_DestroyMutex(pthread_mutex_t* mutex) {
  return mutex == nullptr ? E_INVALIDARG : PthreadResult(pthread_mutex_destroy(mutex));
}

void WQTHR_Sleep(uint32_t ms) {
  timespec request;
  request.tv_sec = static_cast<time_t>(ms / 1000);
  request.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  nanosleep(&request, nullptr);
}

void WQSYNC_DebugCounts(WQEvent* event, int* waiters, int* registrations) {
  pthread_mutex_lock(&event->mutex);
  *waiters = event->waiters;
  int n = 0;
  for (ListNode* node = event->registrations.next; node != &event->registrations; node = node->next) {
    ++n;
  }
  *registrations = n;
  pthread_mutex_unlock(&event->mutex);
}
