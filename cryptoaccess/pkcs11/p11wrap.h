// CP11Wrap: one PKCS#11 library behind iP11Wrapper. Each call copies its
// arguments into a heap record that the dispatcher hands to the library in
// the caller's thread, under the wrapper's recursive lock.
#pragma once

#include <cstdint>

#include "cryptoaccess/wqp11.h"
#include "foundation/wqlock.h"

// The thread interface a worker would offer, run at once in the caller's
// thread: the wrapper needs no thread of its own, the waits are not used.
template <class T>
class CWQFakeThreadTpl {
 public:
  virtual ~CWQFakeThreadTpl() = default;

 protected:
  uint32_t m_selfDelete = 0;
};

template <class T>
class CWQFakeThreadAPITpl : public CWQFakeThreadTpl<T> {
 public:
  virtual HRESULT SetSelfDelete() {
    this->m_selfDelete = 1;
    return S_OK;
  }
  virtual HRESULT Start() {
    const HRESULT hr = OnInit();
    return hr < 0 ? hr : S_OK;
  }
  virtual void Stop(uint32_t waitMs, uint32_t cancel) {
    (void)waitMs;
    (void)cancel;
    OnExit();
  }
  virtual HRESULT OnInit() { return S_OK; }
  virtual void OnExit() {}
  virtual HRESULT StartAndWait() { return Start(); }
  virtual HRESULT SendCall(uint32_t callId, void* record, uint32_t waitMs) {
    (void)waitMs;
    return OnCall(callId, record);
  }
  virtual HRESULT OnCall(uint32_t callId, void* record) {
    (void)callId;
    (void)record;
    return S_OK;
  }
};

struct P11CallRecord;
class P11Packer;

class CP11Wrap : public CWQInternalComRootTpl<CP11Wrap>,
                 public virtual iP11Wrapper,
                 public CWQFakeThreadAPITpl<CP11Wrap>,
                 private CLockerMutex {
 public:
  using Interfaces = WQInterfaces<CP11Wrap, iP11Wrapper>;
  CP11Wrap() = default;
  ~CP11Wrap() override;

  static HRESULT CreateInstance(iP11Wrapper** out, const wchar_t* path, uint32_t keepAlive);

  HRESULT SetLibraryPath(const wchar_t* path, uint32_t keepAlive) override;
  HRESULT GetLibraryPath(wchar_t** path) override;
  HRESULT Initialize(CK_VOID_PTR args) override;
  HRESULT Finalize(CK_VOID_PTR reserved) override;
  WQP11_METHODS(override)

  HRESULT OnInit() override;
  void OnExit() override { UnloadLibrary(); }
  HRESULT OnCall(uint32_t callId, void* record) override;
  virtual void UnloadLibrary();

 private:
  template <class Entry, class Build, class Back>
  HRESULT Run(uint32_t callId, Entry CK_FUNCTION_LIST::*entry, Build&& build, Back&& back, uint32_t waitMs = 20000);
  CK_RV CloseKeepAlive();

  uint32_t m_initialized = 0;
  wchar_t* m_libraryPath = nullptr;
  uint32_t m_keepAliveOnLogin = 0;
  CK_SESSION_HANDLE m_keepAliveSession = 0;
  void* m_libraryHandle = nullptr;
  CK_FUNCTION_LIST* m_functionList = nullptr;
};
