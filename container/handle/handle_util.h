// What the handle functions share: the cell behind a handle, the container's
// control object and control-file properties, and the progress adapter for
// the container seal.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "container/wqcfseal.h"
#include "container/wqctlcontent.h"
#include "container/wqvyr.h"
#include "container/wqyfs.h"
#include "foundation/wqcom.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqresult.h"

struct WQVyrHandleCell {
  iYFS* container;  // one reference
};

namespace vyrhandle {

inline bool Invalid(WQVyrHandle handle) { return handle == WQVYR_INVALID_HANDLE; }
inline iYFS* Container(WQVyrHandle handle) { return handle->container; }

// What a handle function checks first: a live handle, then each pointer it
// cannot do without.
inline HRESULT CheckCall(WQVyrHandle handle, std::initializer_list<const void*> required = {}) {
  if (Invalid(handle)) {
    return E_HANDLE;
  }
  for (const void* p : required) {
    if (p == nullptr) {
      return E_INVALIDARG;
    }
  }
  return S_OK;
}

// The same for a function that changes the container.
inline HRESULT CheckChange(WQVyrHandle handle, std::initializer_list<const void*> required = {}) {
  HRESULT hr = CheckCall(handle, required);
  if (SUCCEEDED(hr) && Container(handle)->IsReadOnly() != 0) {
    return E_DENIED;
  }
  return hr;
}
inline HRESULT NewHandle(iYFS* container, WQVyrHandle* out) {
  auto* cell = static_cast<WQVyrHandleCell*>(malloc(sizeof(WQVyrHandleCell)));
  if (cell == nullptr) {
    return E_OUTOFMEMORY;
  }
  cell->container = container;
  *out = cell;
  return S_OK;
}

inline void FreeHandle(WQVyrHandle handle) {
  handle->container->Release();
  free(handle);
}

inline HRESULT Fold(HRESULT hr) { return SUCCEEDED(hr) ? S_OK : hr; }

// A full disk is told with the container it could not write.
inline HRESULT NameFullDisk(iYFS* container, HRESULT hr) {
  if (hr == E_DISK_FULL) {
    WQERR_SetFailureSubject(hr, container->GetPath());
  }
  return hr;
}

inline HRESULT Control(iYFS* container, WQComPtr<iYFSCtl>* out) { return container->GetControl(out->Put()); }

inline HRESULT ControlProperties(iYFS* container, WQComPtr<iEncryptedFileProperties>* out) {
  WQComPtr<iYFSCtl> control;
  WQComPtr<iEncryptedFile> file;
  HRESULT hr = container->GetControl(control.Put());
  if (SUCCEEDED(hr)) {
    hr = control->GetControlFile(file.Put());
  }
  if (SUCCEEDED(hr)) {
    hr = file->GetProperties(out->Put());
  }
  return hr;
}

// The handle's progress callback behind the container seal's own.
struct SealProgress {
  WQVyrProgressCallback callback;
  void* context;

  static HRESULT Forward(void* data, uint64_t done, uint64_t total, uint32_t) {
    auto* self = static_cast<SealProgress*>(data);
    return self->callback(self->context, total, done);
  }
  WQCFSealProgress Function() const { return callback != nullptr ? &Forward : nullptr; }
};

// The seal a close writes. Where a full disk stops it, the file is sealed
// as its last commit left it (the container's store is done then), and the
// full disk is still what the close reports.
inline HRESULT SealAtClose(iYFS* container, WQVyrProgressCallback progress, void* context) {
  SealProgress forward{progress, context};
  const HRESULT sealed = container->WriteContainerSeal(forward.Function(), &forward);
  if (sealed == E_DISK_FULL) {
    (void)container->SealCommitted(forward.Function(), &forward);
  }
  return sealed;
}

}  // namespace vyrhandle
