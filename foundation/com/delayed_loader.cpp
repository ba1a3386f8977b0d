// The process-wide delayed access-file loader, built before main without its
// thread.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include "foundation/rtc.h"
#include "foundation/wqcom.h"
#include "foundation/wqevent.h"
#include "foundation/wqstatics.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"

void WQAF_FreeDelayedRequest(WQAFDelayedRequest* request) {
  if (request == nullptr) {
    return;
  }
  WQBSTR_Free(request->name);
  free(request->folder);
  free(request);
}

void CAFDelayedLoader::StopThread(uint32_t waitMs, int cancel) {
  WQThreadTechWndFields& t = m_thread;
  if (t.running == 0 || t.stopEvent == nullptr || !t.exitSyncReady) {
    return;
  }
  timespec deadline;
  if (pthread_kill(t.thread, 0) == 0 && SUCCEEDED(WQTIME_DeadlineFromNow(waitMs, &deadline))) {
    pthread_mutex_lock(&t.exitMutex);
    WQSYNC_SetEvent(t.stopEvent);
    // The thread body broadcasts the condition as its last act.
    int rc = pthread_cond_timedwait(&t.exitCondition, &t.exitMutex, &deadline);
    pthread_mutex_unlock(&t.exitMutex);
    if (rc == ETIMEDOUT && cancel != 0) {
      pthread_cancel(t.thread);
    }
  }
}

CAFDelayedLoader::~CAFDelayedLoader() {
  if (m_started != 0) {
    StopThread(1000, 1);
  }
  WQAFDelayedRequest* request = m_first;
  while (request != nullptr) {
    WQAFDelayedRequest* next = request->next;
    WQAF_FreeDelayedRequest(request);
    request = next;
  }
  m_first = m_last = nullptr;
  m_count = 0;
  if (m_thread.messageLoop != nullptr) {
    m_thread.messageLoop->Release();
    m_thread.messageLoop = nullptr;
  }
  WQSYNC_CloseEvent(m_thread.startedEvent);
  WQSYNC_CloseEvent(m_thread.stopEvent);
  WQSYNC_CloseEvent(m_wakeEvent);
  if (m_thread.exitSyncReady && m_thread.running == 0) {
    pthread_cond_destroy(&m_thread.exitCondition);
    pthread_mutex_destroy(&m_thread.exitMutex);
  }
}

namespace {

__attribute__((init_priority(WQ_STATIC_ORDER_DELAYED_LOADER))) CAFDelayedLoader g_delayedLoader;

}  // namespace

CAFDelayedLoader* WQAF_GetDelayedLoader() { return &g_delayedLoader; }
