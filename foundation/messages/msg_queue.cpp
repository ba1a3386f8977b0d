// The per-thread message queue: posted messages, sent messages with their
// replies, and the events that wake the owner thread.
#include <cerrno>
#include <cstdlib>
#include <new>

#include "foundation/wqthread.h"
#include "foundation/wqtime.h"
#include "messages/msg_internal.h"

namespace {

HRESULT Positive(HRESULT hr) { return hr > 0 ? S_OK : hr; }

bool InRange(uint32_t id, uint32_t minId, uint32_t maxId) {
  return (minId == 0 && maxId == 0) || (id >= minId && id <= maxId);
}

}  // namespace

WQFileTime WQMSG_Now() {
  WQFileTime now = 0;
  WQTIME_GetSystemTimeAsFileTime(&now);
  return now;
}

MessageQueue::MessageQueue() {
  pthread_mutex_init(&m_replyMutex, nullptr);
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&m_replyCondition, &attributes);
  pthread_condattr_destroy(&attributes);
}

MessageQueue::~MessageQueue() {
  WQSYNC_CloseEvent(m_sentEvent);
  WQSYNC_CloseEvent(m_postedEvent);
  WQSYNC_CloseEvent(m_replyEvent);
  WQSYNC_CloseEvent(m_wakeEvent);
  pthread_cond_destroy(&m_replyCondition);
  pthread_mutex_destroy(&m_replyMutex);
}

HRESULT MessageQueue::Init() {
  WQEvent** events[] = {&m_sentEvent, &m_postedEvent, &m_replyEvent, &m_wakeEvent};
  for (WQEvent** event : events) {
    if (*event == nullptr) {
      HRESULT hr = WQSYNC_CreateEvent(nullptr, 1, 0, nullptr, event);
      if (FAILED(hr)) {
        return hr;
      }
    }
  }
  return S_OK;
}

HRESULT MessageQueue::GetWakeEvent(WQEvent** event) {
  if (event == nullptr) {
    return E_INVALIDARG;
  }
  *event = m_wakeEvent;
  return m_wakeEvent != nullptr ? S_OK : E_NOT_INITIALIZED;
}

HRESULT MessageQueue::PostMessage(const WQMsg* message) {
  if (message == nullptr) {
    return E_INVALIDARG;
  }
  if (m_postedEvent == nullptr) {
    return E_NOT_INITIALIZED;
  }
  {
    WQLockGuard lock(m_lock);
    if (FAILED(lock.Result())) {
      return lock.Result();
    }
    if (m_closed) {
      return E_INVALIDARG;
    }
    try {
      m_posted.push_back(*message);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  HRESULT hr = WQSYNC_SetEvent(m_postedEvent);
  HRESULT wake = WQSYNC_SetEvent(m_wakeEvent);
  return Positive(FAILED(hr) ? hr : wake);
}

HRESULT MessageQueue::SendMessage(const WQMsg* message, uint32_t timeoutMs) {
  bool delivered = false;
  return SendMessageEx(message, timeoutMs, &delivered);
}

HRESULT MessageQueue::SendMessageEx(const WQMsg* message, uint32_t timeoutMs, bool* delivered) {
  *delivered = false;
  if (message == nullptr) {
    return E_INVALIDARG;
  }
  if (m_sentEvent == nullptr) {
    return E_NOT_INITIALIZED;
  }
  uint64_t id;
  {
    WQLockGuard lock(m_lock);
    if (FAILED(lock.Result())) {
      return lock.Result();
    }
    if (m_closed) {
      return E_INVALIDARG;
    }
    id = ++m_nextId;
    try {
      m_sent.push_back(Sent{*message, id});
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  HRESULT hr = WQSYNC_SetEvent(m_sentEvent);
  if (FAILED(hr)) {
    return hr;
  }
  timespec deadline{};
  if (timeoutMs != WQ_INFINITE) {
    (void)WQTIME_MonotonicDeadlineFromNow(timeoutMs, &deadline);
  }
  WQNoCancelScope noCancel;
  pthread_mutex_lock(&m_replyMutex);
  HRESULT result = E_TIMEOUT;
  for (;;) {
    bool found = false;
    for (auto it = m_replies.begin(); it != m_replies.end(); ++it) {
      if (it->id == id) {
        result = it->result;
        *delivered = it->delivered;
        m_replies.erase(it);
        found = true;
        break;
      }
    }
    if (found) {
      break;
    }
    int rc = timeoutMs == WQ_INFINITE ? pthread_cond_wait(&m_replyCondition, &m_replyMutex)
                                      : pthread_cond_timedwait(&m_replyCondition, &m_replyMutex, &deadline);
    if (rc == ETIMEDOUT) {
      result = E_TIMEOUT;
      break;
    }
  }
  pthread_mutex_unlock(&m_replyMutex);
  if (result == E_TIMEOUT) {
    // A message not yet processed is withdrawn; a reply that comes later is
    // dropped.
    WQLockGuard lock(m_lock);
    for (auto it = m_sent.begin(); it != m_sent.end(); ++it) {
      if (it->id == id) {
        m_sent.erase(it);
        break;
      }
    }
  }
  return result;
}

void MessageQueue::AddReply(uint64_t id, HRESULT result, bool delivered) {
  pthread_mutex_lock(&m_replyMutex);
  try {
    m_replies.push_back(Reply{id, result, delivered});
  } catch (const std::bad_alloc&) {
  }
  pthread_cond_broadcast(&m_replyCondition);
  pthread_mutex_unlock(&m_replyMutex);
  WQSYNC_SetEvent(m_replyEvent);
}

HRESULT MessageQueue::ProcessSent() {
  for (;;) {
    Sent sent;
    {
      WQLockGuard lock(m_lock);
      if (FAILED(lock.Result())) {
        return lock.Result();
      }
      if (m_sent.empty()) {
        WQSYNC_ResetEvent(m_sentEvent);
        return S_OK;
      }
      sent = m_sent.front();
      m_sent.pop_front();
    }
    // The procedure runs without the queue's lock, so that it may post or
    // send to any thread.
    WQWndProc procedure = nullptr;
    HRESULT result = WQWND_GetWindowProc(sent.message.window, &procedure);
    bool delivered = SUCCEEDED(result);
    if (delivered) {
      result = static_cast<HRESULT>(
          procedure(sent.message.window, sent.message.message, sent.message.wParam, sent.message.lParam));
    }
    AddReply(sent.id, result, delivered);
  }
}

void MessageQueue::FailSent(uint64_t window, HRESULT result) {
  std::deque<Sent> failed;
  {
    WQLockGuard lock(m_lock);
    for (auto it = m_sent.begin(); it != m_sent.end();) {
      if (window == 0 || it->message.window == window) {
        failed.push_back(*it);
        it = m_sent.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Sent& sent : failed) {
    AddReply(sent.id, result, false);
  }
}

void MessageQueue::Close() {
  {
    WQLockGuard lock(m_lock);
    m_closed = true;
    m_posted.clear();
  }
  FailSent(0, E_INVALIDARG);
}

HRESULT MessageQueue::TakePosted(uint32_t minId, uint32_t maxId, int32_t remove, WQMsg** out) {
  WQLockGuard lock(m_lock);
  if (FAILED(lock.Result())) {
    return lock.Result();
  }
  for (auto it = m_posted.begin(); it != m_posted.end(); ++it) {
    if (!InRange(it->message, minId, maxId)) {
      continue;
    }
    WQMsg* copy = static_cast<WQMsg*>(malloc(sizeof(WQMsg)));
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    *copy = *it;
    if (remove != 0) {
      m_posted.erase(it);
    }
    *out = copy;
    return S_OK;
  }
  return E_NOTFOUND;
}

HRESULT MessageQueue::GetMessage(uint32_t minId, uint32_t maxId, int32_t remove, int32_t wait, WQMsg** out) {
  if (m_postedEvent == nullptr) {
    return E_NOT_INITIALIZED;
  }
  WQMsg* taken = nullptr;
  if (wait == 0) {
    HRESULT hr = ProcessSent();
    if (SUCCEEDED(hr)) {
      hr = TakePosted(minId, maxId, remove, &taken);
    }
    if (FAILED(hr)) {
      return hr;
    }
  } else {
    // Each round clears the events before it looks, so a message that comes
    // after the look sets them again and ends the wait; messages already
    // queued are taken without waiting.
    WQEvent* events[] = {m_sentEvent, m_postedEvent};
    for (;;) {
      WQSYNC_ResetEvent(m_postedEvent);
      HRESULT hr = ProcessSent();
      if (SUCCEEDED(hr)) {
        hr = TakePosted(minId, maxId, remove, &taken);
      }
      if (SUCCEEDED(hr)) {
        break;
      }
      if (hr != E_NOTFOUND) {
        return hr;
      }
      uint32_t index;
      {
        WQNoCancelScope noCancel;
        index = WQSYNC_WaitForEvents(2, events, 0, WQ_INFINITE);
      }
      pthread_testcancel();
      if (index == 0 || index == 1) {
        continue;
      }
      if (index == WQ_WAIT_TIMEOUT) {
        return E_TIMEOUT;
      }
      return static_cast<HRESULT>(errno);
    }
  }
  HRESULT hr = WQSYNC_ResetEvent(m_wakeEvent);
  if (FAILED(hr)) {
    free(taken);
    return hr;
  }
  if (out != nullptr) {
    *out = taken;
  } else {
    free(taken);
  }
  return S_OK;
}

HRESULT WQMSG_NewQueue(MessageQueue** queue) {
  MessageQueue* created = nullptr;
  HRESULT hr = MessageQueue::CreateInstance(WQIID_NULL, reinterpret_cast<void**>(&created));
  if (FAILED(hr)) {
    return hr;
  }
  hr = created->Init();
  if (FAILED(hr)) {
    created->Release();
    return hr;
  }
  *queue = created;
  return S_OK;
}

HRESULT WQMSG_CreateMessageQueue(iWQMessageQueue** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return MessageQueue::CreateInstance(iWQMessageQueue::kIid, reinterpret_cast<void**>(out));
}
