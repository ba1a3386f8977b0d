// What the handle functions share: the cell behind a handle, the container's
// control object and control-file properties, and the progress adapter for
// the container seal.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "container/wqcfseal.h"
#include "container/wqctlcontent.h"
#include "container/wqvyr.h"
#include "container/wqyfs.h"
#include "foundation/wqcom.h"
#include "foundation/wqresult.h"

struct WQVyrHandleCell {
  iYFS* container;  // one reference
};

namespace vyrhandle {

inline bool Invalid(WQVyrHandle handle) { return handle == WQVYR_INVALID_HANDLE; }
inline iYFS* Container(WQVyrHandle handle) { return handle->container; }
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

}  // namespace vyrhandle
