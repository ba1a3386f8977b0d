// Closing a container handle with the final save and seal, and the queries
// on an open handle.
#include "cfstorage/cfformat.h"
#include "cfstorage/stginterfaces.h"
#include "container/wqvyr.h"
#include "handle/handle_util.h"

using vyrhandle::CheckCall;
using vyrhandle::Container;
using vyrhandle::Fold;
using vyrhandle::Invalid;

namespace {

HRESULT SyncFile(iYFS* container) {
  IStorage* root = container->GetRootStorage();
  WQComPtr<IWQCFSEQUENTIALSTORAGE> file;
  if (root == nullptr || FAILED(root->QueryInterface(IWQCFSEQUENTIALSTORAGE::kIid, file.PutVoid()))) {
    return S_OK;  // not a file of the engine: nothing to sync here
  }
  return file->Sync();
}

}  // namespace

HRESULT WQVYR_Close(WQVyrHandle handle, WQVyrProgressCallback progress, void* context) {
  if (Invalid(handle)) {
    return E_HANDLE;
  }
  iYFS* container = Container(handle);
  HRESULT hr = S_OK;
  if (container->IsReadOnly() == 0 && container->NeedsSave() != 0) {
    hr = container->SaveControlData();
    // A seal over control data that did not reach the file whole would
    // vouch for the wrong content: only a complete save is sealed, or one
    // refused for want of room before it wrote anything, after which the
    // seal holds the last saved state (without it the changed file would
    // never open again). A flush that could not give space back changes
    // nothing the seal covers and is only said; one that found the file
    // damaged is reported instead of a seal over what it found.
    if (container->HasContainerSeal() != 0 && (SUCCEEDED(hr) || hr == E_DISK_FULL)) {
      const HRESULT flushed = container->Flush(1);
      if (flushed != STG_E_DOCFILECORRUPT && flushed != CF_E_CORRUPT) {
        const HRESULT sealed = vyrhandle::SealAtClose(container, progress, context);
        hr = FAILED(hr) ? hr : FAILED(flushed) ? flushed : sealed;
      } else {
        hr = FAILED(hr) ? hr : flushed;
      }
    }
  }
  // The engine syncs again when the handle lets the file go, but cannot say
  // so when that fails: a close that reports success has the file durable.
  if (SUCCEEDED(hr) && container->IsReadOnly() == 0) {
    hr = SyncFile(container);
  }
  vyrhandle::NameFullDisk(container, hr);
  vyrhandle::FreeHandle(handle);
  return Fold(hr);
}


HRESULT WQVYR_Reseal(WQVyrHandle handle, WQVyrProgressCallback progress, void* context) {
  if (Invalid(handle)) {
    return E_HANDLE;
  }
  iYFS* container = Container(handle);
  if (container->IsReadOnly() != 0 || container->HasContainerSeal() == 0 || container->NeedsSave() == 0) {
    return S_OK;
  }
  HRESULT hr = container->Flush(1);
  if (SUCCEEDED(hr)) {
    vyrhandle::SealProgress forward{progress, context};
    hr = container->WriteContainerSeal(forward.Function(), &forward);
  }
  return Fold(hr);
}


HRESULT WQVYR_UnlockWithLoadedKeys(WQVyrHandle handle) {
  if (Invalid(handle)) {
    return E_HANDLE;
  }
  HRESULT hr = Container(handle)->UnlockWithLoadedKeys(0x10000000);
  return hr == E_UNEXPECTED ? S_OK : Fold(hr);
}

HRESULT WQVYR_IsModified(WQVyrHandle handle, uint32_t* modified) {
  HRESULT hr = CheckCall(handle, {modified});
  if (FAILED(hr)) {
    return hr;
  }
  iYFS* container = Container(handle);
  *modified = container->IsReadOnly() == 0 && container->NeedsSave() != 0 ? 1 : 0;
  return S_OK;
}

uint32_t WQVYR_IsReadOnly(WQVyrHandle handle) {
  return Invalid(handle) ? 0 : static_cast<uint32_t>(Container(handle)->IsReadOnly());
}

uint32_t WQVYR_IsSealed(WQVyrHandle handle) {
  return Invalid(handle) ? 0 : static_cast<uint32_t>(Container(handle)->IsSealed());
}

uint32_t WQVYR_GetControlKind(WQVyrHandle handle) {
  return Invalid(handle) ? 0 : Container(handle)->GetControlKind();
}

HRESULT WQVYR_GetRootStorage(WQVyrHandle handle, IStorage** out) {
  HRESULT hr = CheckCall(handle, {out});
  if (FAILED(hr)) {
    return hr;
  }
  *out = Container(handle)->GetRootStorage();
  return *out != nullptr ? S_OK : E_NOTFOUND;
}

HRESULT WQVYR_GetCryptoAccess(WQVyrHandle handle, IUnknown** out) {
  HRESULT hr = CheckCall(handle, {out});
  return FAILED(hr) ? hr : Fold(Container(handle)->GetCryptoAccess(out));
}

HRESULT WQVYR_GetContainerKey(WQVyrHandle handle, iEncryptionKey** out) {
  HRESULT hr = CheckCall(handle, {out});
  return FAILED(hr) ? hr : Fold(Container(handle)->GetContainerKey(out));
}
