// Events (manual- and auto-reset), waits for one or several events with a
// time-out, recursive mutexes and sleeping.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "foundation/wqtypes.h"

// Opaque event record; handles are pointers to it.
struct WQEvent;

// Time-out value that waits without limit.
constexpr uint32_t WQ_INFINITE = 0xFFFFFFFFu;
// Result of a wait for several events that timed out, and of one that failed
// (the failure's code is then in errno).
constexpr uint32_t WQ_WAIT_TIMEOUT = 258;
constexpr uint32_t WQ_WAIT_FAILED = 0xFFFFFFFFu;

// Security attributes and a name are not supported (E_NOTIMPL).
HRESULT WQSYNC_CreateEvent(const void* securityAttributes, int manualReset, int initialState,
                           const wchar_t* name, WQEvent** event);
// Only after every thread that waits on the event is done with it. Null is
// ignored.
void WQSYNC_CloseEvent(WQEvent* event);
HRESULT WQSYNC_SetEvent(WQEvent* event);
HRESULT WQSYNC_ResetEvent(WQEvent* event);
// S_OK when signalled (an auto-reset event is cleared by the waiter that
// takes it), E_TIMEOUT after timeoutMs (0: test only, WQ_INFINITE: no limit).
HRESULT WQSYNC_WaitEvent(WQEvent* event, uint32_t timeoutMs);
// The index of the event that ended the wait (wait-any), 0 when all are
// signalled (wait-all), WQ_WAIT_TIMEOUT, or WQ_WAIT_FAILED with the failure's
// result code in errno. An event may appear more than once.
uint32_t WQSYNC_WaitForEvents(uint32_t count, WQEvent* const* events, int waitAll, uint32_t timeoutMs);

HRESULT WQSYNC_InitRecursiveMutex(pthread_mutex_t* mutex);
HRESULT WQSYNC_LockMutex(pthread_mutex_t* mutex);
HRESULT WQSYNC_UnlockMutex(pthread_mutex_t* mutex);
HRESULT WQSYNC_DestroyMutex(pthread_mutex_t* mutex);

// One sleep; an interrupted sleep is not resumed.
void WQTHR_Sleep(uint32_t ms);
