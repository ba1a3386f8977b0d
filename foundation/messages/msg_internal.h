// Pieces of the message model shared by its source files.
#pragma once

#include <pthread.h>

#include <deque>

#include "foundation/wqlock.h"
#include "foundation/wqmsg.h"

class MessageQueue : public CWQInternalComRootTpl<MessageQueue>, public virtual iWQMessageQueue {
 public:
  using Interfaces = WQInterfaces<MessageQueue, iWQMessageQueue>;

  MessageQueue();
  ~MessageQueue() override;

  HRESULT Init() override;
  HRESULT GetMessage(uint32_t minId, uint32_t maxId, int32_t remove, int32_t wait, WQMsg** out) override;
  HRESULT PostMessage(const WQMsg* message) override;
  HRESULT SendMessage(const WQMsg* message, uint32_t timeoutMs) override;
  HRESULT GetWakeEvent(WQEvent** event) override;

  // As SendMessage; *delivered tells whether a window procedure gave the
  // result (false: the window went away, or the time ran out).
  HRESULT SendMessageEx(const WQMsg* message, uint32_t timeoutMs, bool* delivered);
  // Signalled while sent messages wait to be processed.
  WQEvent* SentEvent() const { return m_sentEvent; }
  // Answers the sent messages for window (0: all) with result.
  void FailSent(uint64_t window, HRESULT result);
  // The owner thread is gone: pending and later sends fail, posts are
  // refused.
  void Close();

 private:
  struct Sent {
    WQMsg message;
    uint64_t id;  // tells the senders' replies apart
  };
  struct Reply {
    uint64_t id;
    HRESULT result;
    bool delivered;
  };

  HRESULT ProcessSent();
  HRESULT TakePosted(uint32_t minId, uint32_t maxId, int32_t remove, WQMsg** out);
  void AddReply(uint64_t id, HRESULT result, bool delivered);

  std::deque<WQMsg> m_posted;
  std::deque<Sent> m_sent;
  WQEvent* m_sentEvent = nullptr;
  WQEvent* m_postedEvent = nullptr;
  WQEvent* m_replyEvent = nullptr;
  WQEvent* m_wakeEvent = nullptr;
  CLockerMutex m_lock;  // guards the posted and sent lists and m_closed
  bool m_closed = false;
  uint64_t m_nextId = 0;

  // Replies: each sender waits for its own, so one sender never takes
  // another's wake-up.
  std::deque<Reply> m_replies;
  pthread_mutex_t m_replyMutex;
  pthread_cond_t m_replyCondition;  // monotonic clock
};

// A new, initialised queue with one reference.
HRESULT WQMSG_NewQueue(MessageQueue** queue);
// The calling thread's queue with a reference (context made when absent).
HRESULT WQMSG_GetOwnQueue(MessageQueue** queue);
// The queue of window's thread with a reference.
HRESULT WQMSG_GetQueueOfWindow(uint64_t window, MessageQueue** queue);
// The current time as a message time.
WQFileTime WQMSG_Now();
