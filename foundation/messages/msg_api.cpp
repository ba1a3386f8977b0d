// The Win32-like message functions over the thread registry and queues.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <new>

#include "foundation/wqstring.h"
#include "foundation/wqthread.h"
#include "messages/msg_internal.h"

namespace {

HRESULT Positive(HRESULT hr) { return hr > 0 ? S_OK : hr; }

}  // namespace

uint32_t WQSYNC_MsgWaitForEvents(uint32_t count, WQEvent* const* events, int waitAll, uint32_t timeoutMs) {
  if (count != 0 && events == nullptr) {
    return static_cast<uint32_t>(E_INVALIDARG);
  }
  // The queue counts as one more event; a sent message wakes the thread as
  // a posted one does, so that its sender is answered.
  uint32_t extra = waitAll != 0 ? 1 : 2;
  WQEvent** all = static_cast<WQEvent**>(malloc((count + extra) * sizeof(WQEvent*)));
  if (all == nullptr) {
    return static_cast<uint32_t>(E_OUTOFMEMORY);
  }
  for (uint32_t i = 0; i < count; ++i) {
    all[i] = events[i];
  }
  MessageQueue* queue = nullptr;
  HRESULT hr = WQMSG_GetOwnQueue(&queue);
  if (SUCCEEDED(hr)) {
    hr = queue->GetWakeEvent(&all[count]);
    if (extra == 2) {
      all[count + 1] = queue->SentEvent();
    }
    queue->Release();  // the thread's context keeps the queue and its events
  }
  if (FAILED(hr)) {
    free(all);
    return static_cast<uint32_t>(hr);
  }
  uint32_t index;
  {
    WQNoCancelScope noCancel;
    index = WQSYNC_WaitForEvents(count + extra, all, waitAll, timeoutMs);
  }
  int saved = errno;
  free(all);
  errno = saved;
  return index == count + 1 ? count : index;
}

int WQMSG_PeekMessage(WQMsg* out, uint64_t window, uint32_t minId, uint32_t maxId, int remove) {
  if (out == nullptr) {
    return 0;
  }
  MessageQueue* queue = nullptr;
  HRESULT hr = window != 0 ? WQMSG_GetQueueOfWindow(window, &queue) : WQMSG_GetOwnQueue(&queue);
  if (FAILED(hr)) {
    return 0;
  }
  WQMsg* taken = nullptr;
  hr = queue->GetMessage(minId, maxId, remove, 0, &taken);
  queue->Release();
  if (FAILED(hr) || taken == nullptr) {
    return 0;
  }
  *out = *taken;
  free(taken);
  return 1;
}

HRESULT WQMSG_PostMessage(uint64_t window, uint32_t message, uint64_t wParam, uint64_t lParam) {
  return Positive(WQWND_PostMessage(window, message, wParam, lParam));
}

int WQMSG_GetMessage(WQMsg* out, uint64_t window, uint32_t minId, uint32_t maxId) {
  if (out == nullptr) {
    errno = E_INVALIDARG;
    return -1;
  }
  MessageQueue* queue = nullptr;
  HRESULT hr = window != 0 ? WQMSG_GetQueueOfWindow(window, &queue) : WQMSG_GetOwnQueue(&queue);
  WQMsg* taken = nullptr;
  if (SUCCEEDED(hr)) {
    hr = queue->GetMessage(minId, maxId, 1, 1, &taken);
    queue->Release();
  }
  if (FAILED(hr) || taken == nullptr) {
    errno = FAILED(hr) ? hr : E_FAIL;
    return -1;
  }
  *out = *taken;
  free(taken);
  return out->message == WQ_WM_QUIT ? 0 : 1;
}

HRESULT WQMSG_DispatchMessage(const WQMsg* message) {
  if (message == nullptr) {
    return E_INVALIDARG;
  }
  WQWndProc procedure = nullptr;
  HRESULT hr = WQWND_GetWindowProc(message->window, &procedure);
  if (FAILED(hr)) {
    return hr;
  }
  return Positive(static_cast<HRESULT>(procedure(message->window, message->message, message->wParam, message->lParam)));
}

int WQMSG_TranslateMessage(const WQMsg*) { return 0; }

HRESULT WQMSG_PostQuitMessage(int32_t code) {
  MessageQueue* queue = nullptr;
  HRESULT hr = WQMSG_GetOwnQueue(&queue);
  if (FAILED(hr)) {
    return hr;
  }
  WQMsg quit{0, WQ_WM_QUIT, static_cast<uint64_t>(static_cast<int64_t>(code)), 0, WQMSG_Now()};
  hr = queue->PostMessage(&quit);
  queue->Release();
  return hr;
}

HRESULT WQMSG_SendMessageTimeout(uint64_t window, uint32_t message, uint64_t wParam, uint64_t lParam,
                                 uint32_t flags, uint32_t timeoutMs, int64_t* result) {
  if (flags != 0) {
    return E_INVALIDARG;
  }
  WQMsg msg{window, message, wParam, lParam, WQMSG_Now()};
  MessageQueue* queue = nullptr;
  HRESULT hr = WQMSG_GetQueueOfWindow(window, &queue);
  if (FAILED(hr)) {
    return hr;
  }
  bool delivered = false;
  hr = queue->SendMessageEx(&msg, timeoutMs, &delivered);
  queue->Release();
  if (!delivered) {
    return FAILED(hr) ? hr : E_FAIL;
  }
  if (result != nullptr) {
    *result = hr;
  }
  return S_OK;
}

HRESULT WQMSG_SendMessage(uint64_t window, uint32_t message, uint64_t wParam, uint64_t lParam) {
  WQMsg msg{window, message, wParam, lParam, WQMSG_Now()};
  MessageQueue* queue = nullptr;
  HRESULT hr = WQMSG_GetQueueOfWindow(window, &queue);
  if (FAILED(hr)) {
    return hr;
  }
  hr = queue->SendMessage(&msg, WQ_INFINITE);
  queue->Release();
  return Positive(hr);
}

int WQMSG_WaitMessage() {
  MessageQueue* queue = nullptr;
  HRESULT hr = WQMSG_GetOwnQueue(&queue);
  if (SUCCEEDED(hr)) {
    hr = queue->GetMessage(0, 0, 0, 1, nullptr);
    queue->Release();
  }
  if (FAILED(hr)) {
    errno = hr;
    return 0;
  }
  return 1;
}

uint32_t WQMSG_RegisterWindowMessage(const wchar_t* format, ...) {
  uint32_t sum = 0;
  wchar_t* name = nullptr;
  va_list args;
  va_start(args, format);
  HRESULT hr = format != nullptr ? WQSTR_FormatAllocV(&name, format, args) : E_INVALIDARG;
  va_end(args);
  if (SUCCEEDED(hr) && name != nullptr) {
    for (const wchar_t* p = name; *p != L'\0'; ++p) {
      sum += static_cast<uint32_t>(*p);
    }
    if (sum == 0) {
      sum = 1;
    }
  }
  free(name);
  return WQ_WM_REGISTERED_FIRST | (sum & 0xFFFF);
}
