#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "foundation/wqevent.h"
#include "foundation/wqproc.h"
#include "foundation/wqtime.h"
#include "system/errno_result.h"

namespace {

std::atomic<const WQTimedCallStamps*> g_stamps{nullptr};
WQTimedCallStamps g_stampsCopy;

struct Worker {
  WQEvent* done;
  WQEvent* release;
  WQTimedCallback callback;
  WQTimedRelease releaseInput;
  WQTimedRelease releaseOutput;
  void* input;
  void* output;
  HRESULT result;
};

void ReleaseData(WQTimedRelease release, void* data) {
  if (release != nullptr && data != nullptr) {
    release(data);
  }
}

// Disposes of what the call still owns, for failures before the worker runs.
HRESULT Abandon(WQTimedCall* call, HRESULT hr) {
  ReleaseData(call->releaseInput, call->input);
  ReleaseData(call->releaseOutput, call->output);
  call->input = nullptr;
  call->output = nullptr;
  return hr;
}

void* WorkerBody(void* argument) {
  auto* worker = static_cast<Worker*>(argument);
  worker->result = worker->callback(worker->input, worker->output);
  if (FAILED(WQSYNC_SetEvent(worker->done)) || FAILED(WQSYNC_WaitEvent(worker->release, WQ_INFINITE))) {
    return nullptr;  // the hand-over is broken: nothing here is safe to free
  }
  ReleaseData(worker->releaseInput, worker->input);
  ReleaseData(worker->releaseOutput, worker->output);
  WQSYNC_CloseEvent(worker->done);
  WQSYNC_CloseEvent(worker->release);
  free(worker);
  return nullptr;
}

void WriteStamp(const WQTimedCallStamps* stamps, const WQTimedCall* call, WQFileTime now) {
  if (stamps != nullptr && call->stampName != nullptr) {
    stamps->write(call->stampName, now);
  }
}

}  // namespace

void WQTHR_SetTimedCallStamps(const WQTimedCallStamps* stamps) {
  if (stamps == nullptr || stamps->openKey == nullptr || stamps->read == nullptr || stamps->write == nullptr) {
    g_stamps.store(nullptr);
    return;
  }
  g_stampsCopy = *stamps;
  g_stamps.store(&g_stampsCopy);
}

HRESULT WQTHR_RunWithTimeout(WQTimedCall* call) {
  if (call == nullptr) {
    return E_INVALIDARG;
  }
  if (call->callback == nullptr) {
    return Abandon(call, E_INVALIDARG);
  }
  const WQTimedCallStamps* stamps = g_stamps.load();
  WQFileTime now = 0;
  if (stamps != nullptr) {
    HRESULT hr = stamps->openKey();
    if (FAILED(hr)) {
      return Abandon(call, hr);
    }
    if (call->stampName != nullptr) {
      hr = WQTIME_GetSystemTimeAsFileTime(&now);
      if (FAILED(hr)) {
        return Abandon(call, hr);
      }
      WQFileTime stamp = 0;
      // A stamp in the future (the clock was set back) does not block.
      if (SUCCEEDED(stamps->read(call->stampName, &stamp)) && stamp < now &&
          now - stamp < static_cast<uint64_t>(call->backoffMs) * WQTIME_UNITS_PER_MS) {
        return Abandon(call, E_TIMEOUT);
      }
    }
  }

  auto* worker = static_cast<Worker*>(calloc(1, sizeof(Worker)));
  if (worker == nullptr) {
    return Abandon(call, E_OUTOFMEMORY);
  }
  HRESULT hr = WQSYNC_CreateEvent(nullptr, 1, 0, nullptr, &worker->done);
  if (SUCCEEDED(hr)) {
    hr = WQSYNC_CreateEvent(nullptr, 1, 0, nullptr, &worker->release);
  }
  if (SUCCEEDED(hr)) {
    worker->callback = call->callback;
    worker->releaseInput = call->releaseInput;
    worker->releaseOutput = call->releaseOutput;
    worker->input = call->input;
    worker->output = call->output;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, WorkerBody, worker);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      hr = WQSYS_ErrnoResult(rc);
    }
  }
  if (FAILED(hr)) {
    WQSYNC_CloseEvent(worker->done);
    WQSYNC_CloseEvent(worker->release);
    free(worker);
    return Abandon(call, hr);
  }
  // From here the worker owns input and output.
  call->input = nullptr;
  call->output = nullptr;

  hr = WQSYNC_WaitEvent(worker->done, call->timeoutMs);
  if (hr == E_TIMEOUT) {
    WQSYNC_SetEvent(worker->release);  // the worker finishes and frees alone
    WriteStamp(stamps, call, now);
    return E_TIMEOUT;
  }
  if (FAILED(hr)) {
    WQSYNC_SetEvent(worker->release);
    return hr;
  }
  HRESULT result = worker->result;
  if (SUCCEEDED(result)) {
    call->output = worker->output;
    worker->output = nullptr;
    result = S_OK;
  } else if (result == E_TIMEOUT) {
    WriteStamp(stamps, call, now);
  }
  WQSYNC_SetEvent(worker->release);
  return result;
}
