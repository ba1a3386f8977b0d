// Opening a container with the unlock the caller asks for, creating one with
// the chosen watermark, and closing through a rewritten copy of the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "container/wqencfile.h"
#include "container/wqseal.h"
#include "container/wqvyr.h"
#include "container/wqyfs.h"
#include "cryptoaccess/wqca.h"
#include "cryptocore/wqcc.h"
#include "foundation/wqfile.h"
#include "foundation/wqstring.h"
#include "handle/handle_util.h"
#include "object/file_lock.h"
#include "object/kept_read.h"

using vyrhandle::Container;
using vyrhandle::Fold;
using vyrhandle::Invalid;

namespace {

// A counted copy of a secret text, wiped before it is freed.
class SecretCopy {
 public:
  explicit SecretCopy(const wchar_t* text) : value_(text != nullptr ? WQBSTR_Alloc(text) : nullptr) {}
  ~SecretCopy() {
    if (value_ != nullptr) {
      WQCC_Wipe(value_, WQBSTR_ByteLen(value_));
      WQBSTR_Free(value_);
    }
  }
  SecretCopy(const SecretCopy&) = delete;
  SecretCopy& operator=(const SecretCopy&) = delete;
  WQBstr Get() const { return value_; }

 private:
  WQBstr value_;
};

// The file must be there, not a folder, and not empty; the probe never
// blocks on a FIFO and is closed again in every case.
HRESULT ProbeFile(const wchar_t* path) {
  struct stat64 st{};
  if (FAILED(WQFILE_Stat(path, &st)) || S_ISDIR(st.st_mode)) {
    return E_FILE_NOT_FOUND;
  }
  int fd = -1;
  HRESULT hr = WQFILE_Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, &fd);
  if (FAILED(hr)) {
    return hr;
  }
  struct stat64 opened{};
  if (fstat64(fd, &opened) == 0 && opened.st_size == 0) {
    hr = E_VYR_EMPTY_FILE;
  }
  close(fd);
  return hr;
}

HRESULT TextUnlock(iYFS* container, uint32_t flags, const wchar_t* first, const wchar_t* second) {
  WQBstr name = WQBSTR_Alloc(first != nullptr ? first : L"");
  SecretCopy password(second != nullptr ? second : L"");
  HRESULT hr = E_OUTOFMEMORY;
  if (name != nullptr && password.Get() != nullptr) {
    hr = (flags & WQVYR_OPEN_PASSWORD) != 0 ? container->UnlockWithPassword(name, password.Get())
                                             : container->UnlockWithKeyFile(name, password.Get());
  }
  WQBSTR_Free(name);
  return hr;
}



// A container another open holds is not pulled away from under it: its
// writes would go to a file nobody can reach any more.
HRESULT DeleteUnlessOpen(const wchar_t* path) {
  int lock = -1;
  if (yfslock::Acquire(path, true, &lock) == E_SHARING_VIOLATION) {
    return E_SHARING_VIOLATION;
  }
  HRESULT hr = WQFILE_Delete(path);
  yfslock::Release(lock);
  return hr;
}

// A failure to create because the file is there, whichever layer said so.
bool FileExists(HRESULT hr) { return FAILED(hr) && (static_cast<uint32_t>(hr) & 0xFFFFu) == 0x50u; }

// One unlock as the open flags ask: text credentials first, then the
// loaded keys.
HRESULT UnlockAsAsked(iYFS* container, uint32_t flags, const wchar_t* first, const wchar_t* second) {
  HRESULT hr = E_WQ_ACCESSKEY_NOTFOUND;
  if ((flags & (WQVYR_OPEN_PASSWORD | WQVYR_OPEN_KEYFILE)) != 0) {
    hr = TextUnlock(container, flags, first, second);
    if (hr != E_WQ_ACCESSKEY_NOTFOUND) {
      return hr;
    }
  }
  if ((flags & WQVYR_OPEN_LOADEDKEYS) != 0) {
    hr = container->UnlockWithLoadedKeys(flags & WQVYR_OPEN_LOADEDKEYS_PASS & ~WQYFS_SEAL_ACKNOWLEDGE);
  }
  return hr;
}

}  // namespace

HRESULT WQVYR_AcceptBrokenSeal(WQVyrHandle handle, uint32_t flags, const wchar_t* first, const wchar_t* second) {
  if (Invalid(handle)) {
    return E_HANDLE;
  }
  iYFS* container = Container(handle);
  if (container->IsUnlocked()) {
    return S_FALSE;
  }
  if (container->IsReadOnly() != 0) {
    return E_DENIED;  // the seal could not be written again
  }
  HRESULT hr = UnlockAsAsked(container, flags, first, second);
  if (hr != E_YFS_SEAL_MISMATCH) {
    return FAILED(hr) ? hr : S_OK;
  }
  WQComPtr<iYFSCtl> control;
  if (FAILED(hr = container->GetControl(control.Put())) ||
      FAILED(hr = WQYFS_AcknowledgeSealOnUnlock(control.Get(), 1))) {
    return hr;
  }
  // The acknowledging check reports the breakage once and lets the next
  // unlock through.
  hr = UnlockAsAsked(container, flags, first, second);
  if (hr == E_YFS_SEAL_MISMATCH) {
    hr = UnlockAsAsked(container, flags, first, second);
  }
  WQYFS_AcknowledgeSealOnUnlock(control.Get(), 0);
  // What a broken seal no longer vouches for, the control data's own seals
  // still must: the accepting unlock checks them before the catalogue is
  // loaded (and repaired), whatever format kind the control data claims.
  if (FAILED(hr)) {
    return hr;
  }
  container->SetModified();  // the close seals it again
  return S_VYR_NOT_CLOSED_CLEANLY;
}

HRESULT WQVYR_Initialize() { return Fold(WQYFS_StartCryptoAccess()); }

void WQVYR_Terminate() { WQYFS_StopCryptoAccess(); }

HRESULT WQVYR_Open(const wchar_t* path, uint32_t flags, const wchar_t* first, const wchar_t* second, void* reserved,
                   const wchar_t* openText, WQVyrHandle* out) {
  if (path == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = ProbeFile(path);
  if (FAILED(hr)) {
    return hr;
  }
  WQComPtr<iYFS> container;
  // Every open but a read-only one without credentials unlocks at once.
  const bool unlocks = (flags & WQVYR_OPEN_READONLY) == 0 || (flags & (WQVYR_OPEN_PASSWORD | WQVYR_OPEN_KEYFILE)) != 0;
  hr = WQYFS_OpenContainer(path, ((flags & WQVYR_OPEN_READONLY) != 0 ? 1 : 0) | (unlocks ? WQYFS_OPEN_UNLOCK_FOLLOWS : 0),
                           reserved, openText, container.Put());
  if (FAILED(hr)) {
    return hr;
  }
  // A file opens locked unless it holds no control data (a creation that
  // died before storing any): that is no container a password opens, and
  // one with no access at all must not be written in its place.
  if (container->IsUnlocked() != 0) {
    return E_YFS_CTL_FORMAT;
  }
  if ((flags & WQVYR_OPEN_ACCEPT_BROKEN_SEAL) != 0 && (flags & WQVYR_OPEN_READONLY) == 0) {
    WQVyrHandle handle = nullptr;
    if (FAILED(hr = vyrhandle::NewHandle(container.Get(), &handle))) {
      return hr;
    }
    container.Detach();
    hr = WQVYR_AcceptBrokenSeal(handle, flags, first, second);
    if (FAILED(hr)) {
      vyrhandle::FreeHandle(handle);
      return hr;
    }
    *out = handle;
    return hr == S_VYR_NOT_CLOSED_CLEANLY ? hr : S_OK;
  }
  bool unlocked = false;
  if ((flags & (WQVYR_OPEN_PASSWORD | WQVYR_OPEN_KEYFILE)) != 0) {
    hr = TextUnlock(container.Get(), flags, first, second);
    if (FAILED(hr) && hr != E_WQ_ACCESSKEY_NOTFOUND) {
      return hr;
    }
    unlocked = SUCCEEDED(hr);
  }
  if (!unlocked && (flags & WQVYR_OPEN_READONLY) == 0) {
    if ((flags & WQVYR_OPEN_LOADEDKEYS) == 0) {
      return E_WQ_ACCESSKEY_NOTFOUND;
    }
    hr = container->UnlockWithLoadedKeys(flags & WQVYR_OPEN_LOADEDKEYS_PASS);
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (!unlocked && (flags & WQVYR_OPEN_READONLY) != 0) {
    // Left locked: no seal's read comes for what the open kept.
    yfskept::EndKeptRead(container->GetRootStorage());
  }
  if (FAILED(hr = vyrhandle::NewHandle(container.Get(), out))) {
    return hr;
  }
  container.Detach();
  return S_OK;
}

HRESULT WQVYR_Create(const wchar_t* path, uint32_t flags, void* reserved, WQVyrHandle* out) {
  if (path == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  WQBstr image = nullptr;
  WQBstr extension = nullptr;
  uint32_t forced = 0;
  HRESULT hr = WQVYR_ChooseWatermark(nullptr, nullptr, &image, &extension, &forced);
  if (hr == E_VYR_WATERMARK_FILE_INVALID) {
    return hr;
  }
  if (FAILED(hr)) {
    image = extension = nullptr;
    forced = 0;
  }
  WQComPtr<iYFS> container;
  hr = WQYFS_CreateContainer(path, reserved, container.Put());
  if (FileExists(hr)) {
    hr = E_FILE_EXISTS;
    if ((flags & WQVYR_CREATE_REPLACE) != 0 && SUCCEEDED(hr = DeleteUnlessOpen(path))) {
      hr = WQYFS_CreateContainer(path, reserved, container.Put());
    }
  }
  WQVyrHandle handle = nullptr;
  if (SUCCEEDED(hr)) {
    container->SetReadOnly(0);
    hr = vyrhandle::NewHandle(container.Get(), &handle);
    if (SUCCEEDED(hr)) {
      container.Detach();
    }
  }
  if (SUCCEEDED(hr) && image != nullptr) {
    hr = Container(handle)->SetWatermark(image, extension);
  }
  WQComPtr<iEncryptedFileProperties> properties;
  if (SUCCEEDED(hr) && SUCCEEDED(hr = vyrhandle::ControlProperties(Container(handle), &properties))) {
    hr = properties->SetWatermarkForced(forced);
  }
  WQBSTR_Free(image);
  WQBSTR_Free(extension);
  if (FAILED(hr)) {
    if (handle != nullptr) {
      vyrhandle::FreeHandle(handle);
    }
    return hr;
  }
  *out = handle;
  return S_OK;
}

HRESULT WQVYR_CloseAndRewrite(WQVyrHandle handle, WQVyrProgressCallback progress, void* context) {
  if (Invalid(handle)) {
    return E_HANDLE;
  }
  iYFS* container = Container(handle);
  if (container->IsReadOnly() != 0) {
    vyrhandle::FreeHandle(handle);
    return S_OK;
  }
  wchar_t* path = nullptr;
  HRESULT hr = WQSTR_Duplicate(container->GetPath(), &path);
  if (FAILED(hr)) {
    return hr;
  }
  WQComPtr<iWQCFSTGSeal> seal;
  WQComPtr<iEncryptionKey> key;
  WQComPtr<IUnknown> access;
  if (container->HasContainerSeal() != 0) {
    WQComPtr<IWQCA> ca;
    WQComPtr<iYFSCtl> control;
    WQComPtr<iEncryptedFile> file;
    uint64_t macKey = 0;
    uint64_t copy = 0;
    hr = container->GetCryptoAccess(access.Put());
    if (SUCCEEDED(hr) && SUCCEEDED(hr = access.As(&ca)) && SUCCEEDED(hr = container->GetMacKey(&macKey)) &&
        SUCCEEDED(hr = WQACC_CreateEncKey(key.Put())) && SUCCEEDED(hr = ca->DuplicateCoreKey(macKey, &copy))) {
      key->SetHandle(copy);
      if (SUCCEEDED(hr = WQYFS_CreateCFSTGSeal(seal.Put())) && SUCCEEDED(hr = seal->Init(0, WQYFS_SEAL_STREAM)) &&
          SUCCEEDED(hr = container->GetControl(control.Put())) &&
          SUCCEEDED(hr = control->GetControlFile(file.Put())) &&
          SUCCEEDED(hr = seal->SetDigestKind(file->GetDigestKind()))) {
        hr = seal->SetMacAlgorithm(file->GetMacAlgorithm());
      }
    }
    if (FAILED(hr)) {
      if (key && ca) {
        key->ReleaseHandle(ca.Get());
      }
      free(path);
      return hr;
    }
  }
  HRESULT saved = container->SaveControlData();
  // Sealed in place first: when the copy cannot be made (a full disk) the
  // file stays as it is, and its seal must fit what it holds.
  if (seal && (SUCCEEDED(saved) || saved == E_DISK_FULL)) {
    const HRESULT flushed = container->Flush(1);
    const HRESULT sealed = vyrhandle::SealAtClose(container, progress, context);
    saved = FAILED(saved) ? saved : FAILED(flushed) ? flushed : sealed;
  }
  vyrhandle::FreeHandle(handle);
  if (seal) {
    vyrhandle::SealProgress forward{progress, context};
    hr = WQYFS_RewriteSealedContainerFile(path, seal.Get(), key.Get(), access.Get(), forward.Function(), &forward);
    WQComPtr<IWQCA> ca;
    if (SUCCEEDED(access.As(&ca))) {
      key->ReleaseHandle(ca.Get());
    }
  } else {
    hr = WQYFS_RewriteContainerFile(path);
  }
  free(path);
  return FAILED(saved) ? saved : Fold(hr);
}

HRESULT WQVYR_RewriteFile(const wchar_t* path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  return Fold(WQYFS_RewriteContainerFile(path));
}
