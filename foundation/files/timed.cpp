// File operations on a worker thread with a time-out, so that a folder that
// does not answer cannot block the caller.
#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "files/timed_internal.h"
#include "foundation/wqevent.h"
#include "foundation/wqfile.h"
#include "foundation/wqstring.h"
#include "system/errno_result.h"

namespace {

enum Kind : uint32_t { kGetAttributes = 2, kWriteBlob = 4 };

std::atomic<void (*)()> g_workerHook{nullptr};

struct TimedOp {
  uintptr_t context;
  WQEvent* done;
  WQEvent* release;
  uint32_t kind;
  WQBstr path;
  WQBstr content;  // kind 4
  uint32_t mode;   // kind 2
  HRESULT result;
};

void FreeOp(TimedOp* op) {
  WQSYNC_CloseEvent(op->done);
  WQSYNC_CloseEvent(op->release);
  WQBSTR_Free(op->path);
  WQBSTR_Free(op->content);
  free(op);
}

void* Worker(void* argument) {
  auto* op = static_cast<TimedOp*>(argument);
  if (void (*hook)() = g_workerHook.load()) {
    hook();
  }
  if (op->kind == kGetAttributes) {
    WQFileInfo info;
    op->result = WQFILE_GetInfo(op->path, &info);
    op->mode = SUCCEEDED(op->result) ? info.mode : 0;
  } else {
    op->result = WQFILE_WriteBlob(op->path, op->content);
  }
  if (FAILED(WQSYNC_SetEvent(op->done)) || FAILED(WQSYNC_WaitEvent(op->release, WQ_INFINITE))) {
    return nullptr;  // the hand-over is broken: the record may still be in use
  }
  FreeOp(op);
  return nullptr;
}

HRESULT RunTimed(uint32_t kind, const wchar_t* path, uint32_t timeoutMs, uintptr_t context, const wchar_t* content,
                 uint32_t* mode) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  auto* op = static_cast<TimedOp*>(calloc(1, sizeof(TimedOp)));
  if (op == nullptr) {
    return E_OUTOFMEMORY;
  }
  op->context = context;
  op->kind = kind;
  HRESULT hr = WQSYNC_CreateEvent(nullptr, 1, 0, nullptr, &op->done);
  if (SUCCEEDED(hr)) {
    hr = WQSYNC_CreateEvent(nullptr, 1, 0, nullptr, &op->release);
  }
  if (SUCCEEDED(hr) && kind != kGetAttributes && kind != kWriteBlob) {
    hr = E_UNEXPECTED;
  }
  if (SUCCEEDED(hr)) {
    op->path = WQBSTR_Alloc(path);
    if (op->path == nullptr) {
      hr = E_OUTOFMEMORY;
    }
  }
  if (SUCCEEDED(hr) && kind == kWriteBlob && content != nullptr) {
    op->content = WQBSTR_AllocBytes(content, WQBSTR_ByteLen(content));
    if (op->content == nullptr) {
      hr = E_OUTOFMEMORY;
    }
  }
  if (SUCCEEDED(hr)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, Worker, op);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      hr = WQSYS_ErrnoResult(rc);
    }
  }
  if (FAILED(hr)) {
    FreeOp(op);
    return hr;
  }
  hr = WQSYNC_WaitEvent(op->done, timeoutMs);
  if (SUCCEEDED(hr)) {
    hr = op->result;
    if (SUCCEEDED(hr)) {
      if (kind == kGetAttributes && mode != nullptr) {
        *mode = op->mode;
      }
      hr = S_OK;
    }
  }
  // From here on the worker owns the record and frees it.
  WQSYNC_SetEvent(op->release);
  return hr;
}

}  // namespace

void WQFILE_SetTimedWorkerHook(void (*hook)()) { g_workerHook.store(hook); }

HRESULT WQFILE_GetAttributesTimed(const wchar_t* path, uint32_t timeoutMs, uintptr_t context, uint32_t* mode) {
  return RunTimed(kGetAttributes, path, timeoutMs, context, nullptr, mode);
}

HRESULT WQFILE_WriteBlobTimed(const wchar_t* path, uint32_t timeoutMs, uintptr_t context, const wchar_t* content) {
  return RunTimed(kWriteBlob, path, timeoutMs, context, content, nullptr);
}
