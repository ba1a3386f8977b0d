// The accesses and control data of a container through its handle. Changes
// to accesses only mark the container changed; they reach the file when the
// handle is closed. A new collection of accesses is saved at once.
#include <cstdlib>
#include <cstring>

#include "container/wqvyr.h"
#include "cryptoaccess/wqcaaccess.h"
#include "foundation/rtc.h"
#include "foundation/wqstring.h"
#include "handle/handle_util.h"

using vyrhandle::CheckCall;
using vyrhandle::CheckChange;
using vyrhandle::Container;
using vyrhandle::Fold;
using vyrhandle::Invalid;

namespace {

// Runs a change on the control object, once the handle and the pointers the
// change needs are checked; a success marks the container changed.
template <class Change>
HRESULT ChangeControl(WQVyrHandle handle, std::initializer_list<const void*> required, Change change) {
  WQComPtr<iYFSCtl> control;
  HRESULT hr = CheckCall(handle, required);
  // The order matters: the handle is checked before Container(handle) is used, and the change runs
  // only once the control object is there. Its error is returned as it is, without the Fold that
  // QueryControl applies.
  if (FAILED(hr) || FAILED(hr = vyrhandle::Control(Container(handle), &control)) ||
      FAILED(hr = change(control.Get()))) {
    return hr;
  }
  // Reached only after a successful change, so a refused one doesn't mark the container. Other
  // success codes of the change become S_OK.
  Container(handle)->SetModified();
  return S_OK;
}

// The counterpart of ChangeControl for calls that must not mark the container changed. The query's
// result goes through Fold.
template <class Query>
HRESULT QueryControl(WQVyrHandle handle, std::initializer_list<const void*> required, Query query) {
  WQComPtr<iYFSCtl> control;
  HRESULT hr = CheckCall(handle, required);
  if (FAILED(hr) || FAILED(hr = vyrhandle::Control(Container(handle), &control))) {
    return hr;
  }
  return Fold(query(control.Get()));
}

// Doesn't check the handle; callers must do so first, with CheckCall or Invalid.
HRESULT ControlFile(WQVyrHandle handle, WQComPtr<iEncryptedFile>* out) {
  WQComPtr<iYFSCtl> control;
  HRESULT hr = vyrhandle::Control(Container(handle), &control);
  return SUCCEEDED(hr) ? control->GetControlFile(out->Put()) : hr;
}

}  // namespace

// The handle is tested before the strings, so a bad handle gives E_HANDLE even when a string is
// null too. The strings are tested here, which is why the required list below is empty; id is
// passed on unchecked.
HRESULT WQVYR_AddPasswordAccess(WQVyrHandle handle, const wchar_t* label, const wchar_t* password, uint8_t id[16]) {
  if (Invalid(handle)) {
    return E_HANDLE;
  }
  WQRTC_CHECK(label != nullptr && password != nullptr);
  if (label == nullptr || password == nullptr) {
    return E_INVALIDARG;
  }
  return ChangeControl(handle, {}, [&](iYFSCtl* c) { return c->AddPasswordAccess(label, password, id); });
}

HRESULT WQVYR_AddCertificateAccess(WQVyrHandle handle, const uint8_t* certificate, uint32_t length,
                                   uint8_t* keyId) {
  if (Invalid(handle)) {
    return E_HANDLE;
  }
  // Null with length 0 gets through and becomes an empty string; null with any other length is
  // refused before bytes are read from it.
  if (certificate == nullptr && length != 0) {
    return E_INVALIDARG;
  }
  WQBstr copy = WQBSTR_AllocBytes(certificate, length);
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  // The control object takes a counted string, hence the copy. It lives only for this call and is
  // freed whether or not the access was added.
  HRESULT hr = ChangeControl(handle, {}, [&](iYFSCtl* c) { return c->AddCertificateAccess(copy, keyId); });
  WQBSTR_Free(copy);
  return hr;
}

HRESULT WQVYR_AddAccessFileAccess(WQVyrHandle handle, const wchar_t* name, uint8_t* fileId) {
  return ChangeControl(handle, {name}, [&](iYFSCtl* c) { return c->AddAccessFileAccess(name, fileId); });
}

HRESULT WQVYR_RemoveAccess(WQVyrHandle handle, const uint8_t* id) {
  return ChangeControl(handle, {id}, [&](iYFSCtl* c) { return c->RemoveAccess(id); });
}

// newId isn't among the required pointers, so a null one reaches the control object as it is.
HRESULT WQVYR_SetAccessLabel(WQVyrHandle handle, const uint8_t* id, const wchar_t* label, uint8_t* newId) {
  return ChangeControl(handle, {id, label}, [&](iYFSCtl* c) { return c->SetAccessLabel(id, label, newId); });
}

HRESULT WQVYR_ListAccesses(WQVyrHandle handle, uint8_t** ids, uint32_t* count) {
  return QueryControl(handle, {ids, count}, [&](iYFSCtl* c) { return c->ListAccesses(ids, count); });
}

// The description is built in a local record and moved to info only on success, so a failed call
// leaves info untouched. The caller then owns the three strings and releases them with
// WQVYR_FreeAccessInfo.
HRESULT WQVYR_GetAccessInfo(WQVyrHandle handle, const uint8_t* id, WQVyrAccessInfo* info) {
  WQAccessDescription d{};
  HRESULT hr = QueryControl(handle, {id, info}, [&](iYFSCtl* c) { return c->GetAccessDescription(id, &d); });
  if (FAILED(hr)) {
    // d started zeroed, so it can be cleared however far the failed query got in filling it.
    WQACC_ClearAccessRecord(&d);
    return hr;
  }
  memcpy(info->id, d.id, 16);
  info->kind = d.kind;
  info->label = d.label;
  info->sourcePath = d.sourcePath;
  info->accessFileName = d.accessFileName;
  // The strings now belong to info. Dropping them from d keeps the clearing below from releasing
  // them under the caller.
  d.label = d.sourcePath = d.accessFileName = nullptr;
  WQACC_ClearAccessRecord(&d);
  return S_OK;
}

void WQVYR_FreeAccessInfo(WQVyrAccessInfo* info) {
  if (info == nullptr) {
    return;
  }
  WQBSTR_Free(info->label);
  WQBSTR_Free(info->sourcePath);
  WQBSTR_Free(info->accessFileName);
  // Nulling the pointers lets the same record be passed here again without a double free. The id
  // and kind stay as they were.
  info->label = info->sourcePath = info->accessFileName = nullptr;
}

HRESULT WQVYR_CloneWrappings(WQVyrHandle handle, iCtlWrappings** out) {
  return QueryControl(handle, {out}, [&](iYFSCtl* c) { return c->CloneWrappings(out); });
}

// Checks for a change, yet goes through QueryControl: the new wrappings are saved at once below,
// so this path doesn't call SetModified. The save runs only if setting them succeeded.
HRESULT WQVYR_SetWrappings(WQVyrHandle handle, iCtlWrappings* wrappings) {
  HRESULT hr = CheckChange(handle, {wrappings});
  if (SUCCEEDED(hr)) {
    hr = QueryControl(handle, {}, [&](iYFSCtl* c) { return c->SetWrappings(wrappings); });
  }
  if (FAILED(hr)) {
    return hr;
  }
  return Fold(Container(handle)->SaveControlData());
}

HRESULT WQVYR_GetControlProperties(WQVyrHandle handle, iEncryptedFileProperties** out) {
  WQComPtr<iEncryptedFileProperties> properties;
  HRESULT hr = CheckCall(handle, {out});
  if (FAILED(hr) || FAILED(hr = vyrhandle::ControlProperties(Container(handle), &properties))) {
    return hr;
  }
  *out = properties.Detach();
  return S_OK;
}

HRESULT WQVYR_SetLink(WQVyrHandle handle, const wchar_t* text, const uint8_t* id) {
  return ChangeControl(handle, {text, id}, [&](iYFSCtl* c) { return c->SetLink(text, id); });
}

// Only present is required here; text and id go to the control object unchecked, even when null.
HRESULT WQVYR_GetLink(WQVyrHandle handle, uint32_t* present, wchar_t** text, uint8_t* id) {
  return QueryControl(handle, {present}, [&](iYFSCtl* c) { return c->GetLink(present, text, id); });
}

HRESULT WQVYR_GetUnlockInfo(WQVyrHandle handle, uint8_t* id, uint32_t* privileged) {
  return QueryControl(handle, {}, [&](iYFSCtl* c) { return c->GetUnlockInfo(id, privileged); });
}

HRESULT WQVYR_GetControlFileId(WQVyrHandle handle, uint8_t* id) {
  WQComPtr<iEncryptedFile> file;
  HRESULT hr = CheckCall(handle, {id});
  if (FAILED(hr) || FAILED(hr = ControlFile(handle, &file))) {
    return hr;
  }
  return Fold(file->GetId(id));
}

// The id is optional, so only the handle is checked. With an id, its 16 bytes are used; with null,
// RenewId receives null instead of the zeroed GUID.
HRESULT WQVYR_RenewControlFileId(WQVyrHandle handle, const uint8_t* id) {
  if (Invalid(handle)) {
    return E_HANDLE;
  }
  WQComPtr<iEncryptedFile> file;
  HRESULT hr = ControlFile(handle, &file);
  if (FAILED(hr)) {
    return hr;
  }
  GUID given{};
  if (id != nullptr) {
    // Copied rather than cast, since a byte pointer need not be aligned for a GUID.
    memcpy(&given, id, 16);
  }
  return Fold(file->RenewId(id != nullptr ? &given : nullptr));
}
