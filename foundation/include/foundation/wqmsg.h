// The Win32-like message model on POSIX threads: per-thread message queues,
// message loops, technical (hidden) windows with their procedures, window
// timers, the one-shot waitable timer, the thread's loop slot and plain
// thread-local storage.
//
// Every thread that takes part gets a context with its own queue on first
// use; the context goes when the thread ends (its windows are destroyed and
// messages still sent to them are answered with a failure). Functions that
// return a truth value or a count leave their failure code in errno.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "foundation/wqcom.h"
#include "foundation/wqevent.h"
#include "foundation/wqtypes.h"

// One message (40 bytes).
struct WQMsg {
  uint64_t window;   // window handle; 0 for a message to the thread
  uint32_t message;  // message id
  uint64_t wParam;
  uint64_t lParam;
  WQFileTime time;   // when it was posted or sent
};
static_assert(sizeof(WQMsg) == 40, "message record layout");

constexpr uint32_t WQ_WM_QUIT = 18;
constexpr uint32_t WQ_WM_TIMER = 275;
// Registered message ids lie in 0xC000-0xFFFF.
constexpr uint32_t WQ_WM_REGISTERED_FIRST = 0xC000;

// A window handle that is never a window.
constexpr uint64_t WQ_HWND_INVALID = 0xFFFF;

// A window procedure: runs in the thread that owns the window.
typedef int64_t (*WQWndProc)(uint64_t window, uint32_t message, uint64_t wParam, uint64_t lParam);
// A loop's handler of one message id; its result is not used.
typedef int64_t (*WQMsgHandler)(const WQMsg* message, uint64_t user);
// A loop's callback for a signalled event: 0 goes on, anything else ends the
// loop with exit reason 2 and that value as code.
typedef HRESULT (*WQWaitCallback)(WQEvent* event, uint64_t user);

// Exit reasons of the run loops.
enum : int32_t {
  eWQLoopExit_Timeout = 0,
  eWQLoopExit_Quit = 1,
  eWQLoopExit_Callback = 2,
  eWQLoopExit_Error = 3,
};

// Dispatch modes of a thread.
enum : int32_t {
  eDispatchUnknown = 0,
  eDispatchQt = 1,
  eDispatchML = 2,
};

// ---------------------------------------------------------------------------
// Queue and loop objects.

struct iWQMessageQueue : public virtual IUnknown {
  static constexpr IID kIid = WQIID_C9;
  // Creates the sent, posted, reply and wake events.
  virtual HRESULT Init() = 0;
  // Processes sent messages, then takes the first posted message with
  // minId <= id <= maxId (0, 0: any). Without wait: E_NOTFOUND when none.
  // On S_OK with out set, *out is a malloc'd copy the caller frees.
  virtual HRESULT GetMessage(uint32_t minId, uint32_t maxId, int32_t remove, int32_t wait, WQMsg** out) = 0;
  virtual HRESULT PostMessage(const WQMsg* message) = 0;
  // The window procedure's result; E_TIMEOUT after timeoutMs (WQ_INFINITE:
  // no limit); E_INVALIDARG when the window went away before answering.
  virtual HRESULT SendMessage(const WQMsg* message, uint32_t timeoutMs) = 0;
  // Signalled when a message is posted; not counted.
  virtual HRESULT GetWakeEvent(WQEvent** event) = 0;
};

struct iWQMessageLoop : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Main(0x00000004);
  virtual HRESULT RegisterObject(void* object, int32_t which) = 0;
  virtual HRESULT UnregisterObject(void* object) = 0;
  virtual HRESULT RegisterObject2(void* object) = 0;
  virtual HRESULT UnregisterObject2(void* object) = 0;
  virtual HRESULT AddEntry(uint64_t key, void* target, int32_t value) = 0;
  virtual HRESULT AddCallbackEntry(void* target, uint64_t secondKey, uint64_t auxiliary) = 0;
  virtual HRESULT SetEntryState(uint64_t key, void* target, int32_t state) = 0;
  virtual HRESULT RemoveEntry(uint64_t key, void* target) = 0;
  virtual HRESULT AddMessageHandler(uint32_t message, WQMsgHandler handler, uint64_t user) = 0;
  virtual HRESULT RemoveMessageHandler(uint32_t message) = 0;
  virtual HRESULT AddWaitHandle(WQEvent* event, WQWaitCallback callback, uint64_t user) = 0;
  virtual HRESULT RemoveWaitHandle(WQEvent* event) = 0;
  virtual HRESULT DispatchMessage(const WQMsg* message) = 0;
  virtual HRESULT RunUntilQuit(int32_t* code) = 0;
  // Ends with S_STOPPING, reason 2 and code S_STOPPING when event is set.
  virtual HRESULT RunUntilSignaled(WQEvent* event, int32_t* reason, int32_t* code) = 0;
  // S_FALSE with reason 0 after timeoutMs (0: one pass, WQ_INFINITE: none).
  virtual HRESULT RunFor(uint32_t timeoutMs, int32_t* reason, int32_t* code) = 0;
  virtual HRESULT PostQuit(int32_t code) = 0;
  // The exit code; the reason through the pointer when it is not NULL.
  virtual HRESULT GetExitState(int32_t* reason) = 0;
};

HRESULT WQMSG_CreateMessageQueue(iWQMessageQueue** out);
// A loop owned by the calling thread.
HRESULT WQMSG_CreateMessageLoop(iWQMessageLoop** out);

// ---------------------------------------------------------------------------
// Thread contexts.

struct WQThreadMsgContext;

// The thread's context, made on first use with a new, initialised queue.
HRESULT WQMSG_GetThreadContext(pthread_t thread, WQThreadMsgContext** context);
// The calling thread's queue, with a reference.
HRESULT WQMSG_GetThreadQueue(iWQMessageQueue** queue);
// The queue of the thread that owns window, with a reference.
HRESULT WQWND_GetWindowQueue(uint64_t window, iWQMessageQueue** queue);
HRESULT WQMSG_SetDispatchMode(int useQt);
// "eDispatchUnknown", "eDispatchQt", "eDispatchML", or "0x%08X [!!!]" in a
// buffer of the calling thread that its next call overwrites.
const char* WQMSG_DispatchModeName(int32_t mode);

// ---------------------------------------------------------------------------
// Technical windows and window timers.

HRESULT WQWND_CreateWindow(WQWndProc procedure, uint64_t* window);
bool WQWND_IsWindow(uint64_t window);
// Stops the window's timers, answers messages still sent to it with
// E_INVALIDARG and forgets it. A handle that is no window is left alone.
HRESULT WQWND_DestroyTechWindow(uint64_t window);
HRESULT WQWND_SetWindowThread(uint64_t window, void* owner);
HRESULT WQWND_GetWindowThread(uint64_t window, void** owner);
HRESULT WQWND_GetWindowProc(uint64_t window, WQWndProc* procedure);
// The same three for callers that hold a handle without asking whether it is
// registered. A handle is only an address: a window that is gone (destroyed,
// or its thread ended) answers E_INVALIDARG rather than its freed record
// being read, so these answer as the three above.
HRESULT WQWND_SetWindowThreadDirect(uint64_t window, void* owner);
HRESULT WQWND_GetWindowThreadDirect(uint64_t window, void** owner);
HRESULT WQWND_GetWindowProcDirect(uint64_t window, WQWndProc* procedure);
// Window 0: the calling thread's queue.
HRESULT WQWND_PostMessage(uint64_t window, uint32_t message, uint64_t wParam, uint64_t lParam);
// Posts WM_TIMER (wParam = id) to the window every elapseMs; the same id
// again restarts the timer. A timer procedure is not supported (E_NOTIMPL).
HRESULT WQWND_SetTimer(uint64_t window, int32_t id, uint32_t elapseMs, void* timerProcedure);
HRESULT WQWND_KillTimer(uint64_t window, int32_t id);

// ---------------------------------------------------------------------------
// Waitable timer: one-shot, auto-reset, relative due times only.

struct WQTimer;
HRESULT WQTIMER_Create(const void* security, int manualReset, const wchar_t* name, WQTimer** timer);
// dueTime negative, in 100-ns units from now.
HRESULT WQTIMER_Set(WQTimer* timer, int64_t dueTime, int32_t period, void* completion, void* argument,
                    int resume);
HRESULT WQTIMER_Cancel(WQTimer* timer);
HRESULT WQTIMER_GetHandle(WQTimer* timer, WQEvent** event);
void WQTIMER_Free(WQTimer* timer);

// ---------------------------------------------------------------------------
// The thread's loop slot and thread-local storage.

// Keeps a loop the thread already has; NULL makes a new loop.
HRESULT WQMSG_SetThreadLoop(iWQMessageLoop* loop);
HRESULT WQMSG_GetThreadLoop(iWQMessageLoop** loop);
HRESULT WQMSG_ReleaseThreadLoop(int deleteKey);

HRESULT WQTLS_Alloc(pthread_key_t* key);
HRESULT WQTLS_Free(pthread_key_t key);
void* WQTLS_GetValue(pthread_key_t key);
HRESULT WQTLS_SetValue(pthread_key_t key, const void* value);

// ---------------------------------------------------------------------------
// Win32-like message functions.

// As WQSYNC_WaitForEvents over the n events and the calling thread's queue,
// whose index is n: a posted or sent message arrived. A failure to set the
// wait up is returned as its result code.
uint32_t WQSYNC_MsgWaitForEvents(uint32_t count, WQEvent* const* events, int waitAll, uint32_t timeoutMs);
// 1 when a message was taken (copied to *out), else 0. Window 0: the calling
// thread's queue.
int WQMSG_PeekMessage(WQMsg* out, uint64_t window, uint32_t minId, uint32_t maxId, int remove);
HRESULT WQMSG_PostMessage(uint64_t window, uint32_t message, uint64_t wParam, uint64_t lParam);
// Waits for a message: 1, 0 for the quit message, -1 on failure.
int WQMSG_GetMessage(WQMsg* out, uint64_t window, uint32_t minId, uint32_t maxId);
HRESULT WQMSG_DispatchMessage(const WQMsg* message);
int WQMSG_TranslateMessage(const WQMsg* message);
HRESULT WQMSG_PostQuitMessage(int32_t code);
HRESULT WQMSG_SendMessage(uint64_t window, uint32_t message, uint64_t wParam, uint64_t lParam);
HRESULT WQMSG_SendMessageTimeout(uint64_t window, uint32_t message, uint64_t wParam, uint64_t lParam,
                                 uint32_t flags, uint32_t timeoutMs, int64_t* result);
// Waits until a posted message is present without taking it: 1, else 0.
int WQMSG_WaitMessage();
// 0xC000 | (S & 0xFFFF), S the sum of the formatted name's character codes
// (1 for a sum of 0 or an empty name, 0 when the name cannot be formatted).
uint32_t WQMSG_RegisterWindowMessage(const wchar_t* format, ...);

// ---------------------------------------------------------------------------
// The optional bridge to Qt, resolved weakly; absent in this program.

class WQMsgToQt {
 public:
  virtual ~WQMsgToQt() = default;
};

extern "C" {
WQMsgToQt* WQQT_CreateWQMsgToQt() __attribute__((weak));
int WQMsgToQt_QtDispatch(WQMsgToQt* bridge) __attribute__((weak));
void WQMsgToQt_OnSignalWQMsg(WQMsgToQt* bridge, uint64_t window, uint32_t message, uint64_t wParam,
                             uint64_t lParam) __attribute__((weak));
}
