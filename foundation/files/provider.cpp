// Routing of the handle-based file API: mounted providers by path prefix,
// the native layer for every other path, moves across sides, folder-tree
// removal and directory enumeration with wildcards.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "files/pathconv.h"
#include "files/provider_internal.h"
#include "foundation/wqconv.h"
#include "foundation/wqfile.h"
#include "foundation/wqfs.h"
#include "foundation/wqstring.h"
#include "foundation/wqwild.h"

namespace {

struct Provider {
  wchar_t* prefix;
  int32_t prefixLength;
  uint32_t handledMoveFlags;
  WQFsProviderFuncs funcs;
};

// The mount table has no lock: it changes only while nobody uses the API.
Provider** g_providers = nullptr;
uint32_t g_providerCount = 0;

// Hooks for paths without provider; only information is hooked natively.
struct NativeHooks {
  void* reserved;
  decltype(&WQFSNAT_GetFileInfo) getInfo;
  HRESULT (*setAttributes)(const wchar_t* path, uint32_t attributes);
  decltype(WQFsProviderFuncs::find) find;
};
const NativeHooks kNativeHooks = {nullptr, WQFSNAT_GetFileInfo, nullptr, nullptr};

HRESULT FindProvider(const wchar_t* path, Provider** found) {
  *found = nullptr;
  if (g_providerCount == 0) {
    return E_NOTFOUND;
  }
  size_t length = wcslen(path);
  Provider* best = nullptr;
  for (uint32_t i = 0; i < g_providerCount; ++i) {
    Provider* p = g_providers[i];
    size_t n = static_cast<size_t>(p->prefixLength);
    if (n <= length && wcsncasecmp(path, p->prefix, n) == 0 && (path[n] == L'\0' || path[n] == L'/') &&
        (best == nullptr || p->prefixLength >= best->prefixLength)) {
      best = p;
    }
  }
  if (best == nullptr || best->prefixLength == 0) {
    return E_NOTFOUND;
  }
  *found = best;
  return S_OK;
}

// One side of an operation: a provider and the rest of the path, or the
// native layer and the whole path.
struct Side {
  Provider* provider = nullptr;
  const wchar_t* path = nullptr;  // whole path, or rest after the prefix

  HRESULT Resolve(const wchar_t* full) {
    HRESULT hr = FindProvider(full, &provider);
    if (hr == E_NOTFOUND) {
      provider = nullptr;
      path = full;
      return S_OK;
    }
    if (FAILED(hr)) {
      return hr;
    }
    path = full + provider->prefixLength;
    return S_OK;
  }

  HRESULT Open(uint32_t access, uint32_t share, uint32_t disposition, uint32_t flags, const WQFsOps** ops,
               intptr_t* state) const {
    if (provider == nullptr) {
      return WQFSNAT_CreateFile(path, access, share, disposition, flags, ops, state);
    }
    return provider->funcs.open(*path == L'\0' ? L"/" : path, access, share, disposition, flags, ops, state);
  }
  HRESULT Delete() const {
    return provider ? provider->funcs.deleteFile(path) : WQFSNAT_DeleteFile(path);
  }
  HRESULT CreateDirectory() const {
    return provider ? provider->funcs.createDirectory(path) : WQFSNAT_CreateDirectory(path);
  }
  HRESULT RemoveDirectory() const {
    return provider ? provider->funcs.removeDirectory(path) : WQFSNAT_RemoveDirectory(path);
  }
  // Renames within this side.
  HRESULT Rename(const wchar_t* from, const wchar_t* to, uint32_t flags) const {
    return provider ? provider->funcs.rename(from, to, flags) : WQFSNAT_Rename(from, to, flags);
  }
  uint32_t HandledMoveFlags() const { return provider ? provider->handledMoveFlags : WQFS_MOVE_REPLACE; }
};

HRESULT Positive(HRESULT hr) { return SUCCEEDED(hr) ? S_OK : hr; }

}  // namespace

void WQFS_GetProviderFuncs(const wchar_t* path, const WQFsProviderFuncs** funcs, const wchar_t** rest) {
  Side side;
  *funcs = nullptr;
  *rest = path;
  if (SUCCEEDED(side.Resolve(path)) && side.provider != nullptr) {
    *funcs = &side.provider->funcs;
    *rest = side.path;
  }
}

// --- mount table --------------------------------------------------------------

HRESULT WQFS_RegisterProvider(const wchar_t* prefix, const WQFsProviderFuncs* funcs, uint32_t handledMoveFlags) {
  if (prefix == nullptr || funcs == nullptr || funcs->open == nullptr || funcs->createDirectory == nullptr ||
      funcs->deleteFile == nullptr || funcs->removeDirectory == nullptr || funcs->rename == nullptr) {
    return E_INVALIDARG;
  }
  Provider* existing = nullptr;
  if (SUCCEEDED(FindProvider(prefix, &existing))) {
    return E_EXISTS;
  }
  auto* provider = static_cast<Provider*>(calloc(1, sizeof(Provider)));
  if (provider == nullptr) {
    return E_OUTOFMEMORY;
  }
  if (FAILED(WQSTR_Duplicate(prefix, &provider->prefix))) {
    free(provider);
    return E_OUTOFMEMORY;
  }
  provider->prefixLength = static_cast<int32_t>(wcslen(prefix));
  provider->handledMoveFlags = handledMoveFlags;
  provider->funcs = *funcs;
  auto* grown = static_cast<Provider**>(realloc(g_providers, (g_providerCount + 1) * sizeof(Provider*)));
  if (grown == nullptr) {
    free(provider->prefix);
    free(provider);
    return E_OUTOFMEMORY;
  }
  g_providers = grown;
  g_providers[g_providerCount++] = provider;
  return S_OK;
}

HRESULT WQFS_UnregisterProvider(const wchar_t* path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  Provider* provider = nullptr;
  HRESULT hr = FindProvider(path, &provider);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t at = 0;
  while (g_providers[at] != provider) {
    ++at;
  }
  memmove(g_providers + at, g_providers + at + 1, (g_providerCount - at - 1) * sizeof(Provider*));
  --g_providerCount;
  free(provider->prefix);
  free(provider);
  if (g_providerCount == 0) {
    free(g_providers);
    g_providers = nullptr;
  }
  return S_OK;
}

int WQFS_IsMounted(const wchar_t* path) {
  Provider* provider = nullptr;
  return path != nullptr && SUCCEEDED(FindProvider(path, &provider)) ? 1 : 0;
}

// --- handles ----------------------------------------------------------------------

HRESULT WQFS_CreateFile(const wchar_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                        uint32_t flagsAndAttributes, WQFsHandle** handle) {
  if (path == nullptr || handle == nullptr) {
    return E_INVALIDARG;
  }
  Side side;
  HRESULT hr = side.Resolve(path);
  if (FAILED(hr)) {
    return hr;
  }
  const WQFsOps* ops = nullptr;
  intptr_t state = -1;
  hr = side.Open(access, share, disposition, flagsAndAttributes, &ops, &state);
  if (FAILED(hr)) {
    return hr;
  }
  auto* created = static_cast<WQFsHandle*>(malloc(sizeof(WQFsHandle)));
  if (created == nullptr) {
    ops->close(state);
    return E_OUTOFMEMORY;
  }
  created->ops = ops;
  created->state = state;
  *handle = created;
  return S_OK;
}

void WQFS_CloseHandle(WQFsHandle* handle) {
  if (handle != nullptr) {
    handle->ops->close(handle->state);
    free(handle);
  }
}

namespace {

HRESULT Transfer(HRESULT hr, uint32_t moved, uint32_t* done) {
  if (done != nullptr) {
    *done = SUCCEEDED(hr) ? moved : 0;
  }
  return Positive(hr);
}

}  // namespace

HRESULT WQFS_ReadFile(WQFsHandle* handle, void* buffer, uint32_t n, uint32_t* done) {
  if (handle == nullptr || buffer == nullptr) {
    return Transfer(E_INVALIDARG, 0, done);
  }
  uint32_t moved = 0;
  HRESULT hr = handle->ops->read(handle->state, buffer, n, &moved);
  return Transfer(hr, moved, done);
}

HRESULT WQFS_ReadFileAt(WQFsHandle* handle, void* buffer, uint32_t n, uint64_t offset, uint32_t* done) {
  if (handle == nullptr || buffer == nullptr) {
    return Transfer(E_INVALIDARG, 0, done);
  }
  uint32_t moved = 0;
  HRESULT hr = handle->ops->readAt(handle->state, buffer, n, offset, &moved);
  return Transfer(hr, moved, done);
}

HRESULT WQFS_WriteFile(WQFsHandle* handle, const void* data, uint32_t n, uint32_t* done) {
  if (handle == nullptr || data == nullptr) {
    return Transfer(E_INVALIDARG, 0, done);
  }
  uint32_t moved = 0;
  HRESULT hr = handle->ops->write(handle->state, data, n, &moved);
  return Transfer(hr, moved, done);
}

HRESULT WQFS_WriteFileAt(WQFsHandle* handle, const void* data, uint32_t n, uint64_t offset, uint32_t* done) {
  if (handle == nullptr || data == nullptr) {
    return Transfer(E_INVALIDARG, 0, done);
  }
  uint32_t moved = 0;
  HRESULT hr = handle->ops->writeAt(handle->state, data, n, offset, &moved);
  return Transfer(hr, moved, done);
}

HRESULT WQFS_SetFilePointer(WQFsHandle* handle, int64_t offset, uint32_t origin, uint64_t* position) {
  if (handle == nullptr) {
    return E_INVALIDARG;
  }
  return Positive(handle->ops->seek(handle->state, offset, origin, position));
}

HRESULT WQFS_GetFileSize(WQFsHandle* handle, uint64_t* size) {
  if (handle == nullptr || size == nullptr) {
    return E_INVALIDARG;
  }
  return Positive(handle->ops->getSize(handle->state, size));
}

HRESULT WQFS_SetFileSize(WQFsHandle* handle, uint64_t size) {
  if (handle == nullptr) {
    return E_INVALIDARG;
  }
  return Positive(handle->ops->setSize(handle->state, size));
}

HRESULT WQFS_GetFileInfoByHandle(WQFsHandle* handle, uint32_t* attributes, WQFileTime* creation,
                                 WQFileTime* access, WQFileTime* write, uint64_t* size) {
  if (handle == nullptr) {
    return E_INVALIDARG;
  }
  return Positive(handle->ops->getInfo(handle->state, attributes, creation, access, write, size));
}

HRESULT WQFS_SetFileInfo(WQFsHandle* handle, const uint32_t* attributes, const WQFileTime* creation,
                         const WQFileTime* access, const WQFileTime* write) {
  if (handle == nullptr) {
    return E_INVALIDARG;
  }
  return Positive(handle->ops->setInfo(handle->state, attributes, creation, access, write));
}

HRESULT WQFS_FlushFile(WQFsHandle* handle) {
  if (handle == nullptr) {
    return E_INVALIDARG;
  }
  return Positive(handle->ops->flush(handle->state));
}

HRESULT WQFS_CreateFileFromCallback(HRESULT (*openFn)(void* context, int* fd), void* context,
                                    WQFsHandle** handle) {
  if (openFn == nullptr || handle == nullptr) {
    return E_INVALIDARG;
  }
  auto* created = static_cast<WQFsHandle*>(malloc(sizeof(WQFsHandle)));
  if (created == nullptr) {
    return E_OUTOFMEMORY;
  }
  int fd = -1;
  HRESULT hr = openFn(context, &fd);
  if (FAILED(hr)) {
    if (fd != -1) {
      close(fd);
    }
    free(created);
    return hr;
  }
  created->ops = &WQFSNAT_Ops;
  created->state = fd;
  *handle = created;
  return S_OK;
}

HRESULT WQFS_HandleFromDescriptor(int fd, WQFsHandle** handle) {
  if (handle == nullptr) {
    return E_INVALIDARG;
  }
  auto* created = static_cast<WQFsHandle*>(malloc(sizeof(WQFsHandle)));
  if (created == nullptr) {
    return E_OUTOFMEMORY;
  }
  created->ops = &WQFSNAT_Ops;
  created->state = fd;
  *handle = created;
  return S_OK;
}

HRESULT WQFS_GetHandleDescriptor(WQFsHandle* handle, int* fd) {
  if (handle == nullptr || fd == nullptr) {
    return E_INVALIDARG;
  }
  *fd = static_cast<int>(handle->state);
  return S_OK;
}

// --- paths --------------------------------------------------------------------

HRESULT WQFS_DeleteFile(const wchar_t* path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  Side side;
  HRESULT hr = side.Resolve(path);
  return FAILED(hr) ? hr : Positive(side.Delete());
}

HRESULT WQFS_CreateDirectory(const wchar_t* path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  Side side;
  HRESULT hr = side.Resolve(path);
  return FAILED(hr) ? hr : Positive(side.CreateDirectory());
}

HRESULT WQFS_RemoveDirectory(const wchar_t* path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  Side side;
  HRESULT hr = side.Resolve(path);
  return FAILED(hr) ? hr : Positive(side.RemoveDirectory());
}

HRESULT WQFS_GetFileInfo(const wchar_t* path, uint32_t* attributes, WQFileTime* creation, WQFileTime* access,
                         WQFileTime* write, uint64_t* size) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  Side side;
  HRESULT hr = side.Resolve(path);
  if (FAILED(hr)) {
    return hr;
  }
  auto getInfo = side.provider != nullptr ? side.provider->funcs.getInfo : kNativeHooks.getInfo;
  if (getInfo != nullptr) {
    return Positive(getInfo(side.path, attributes, creation, access, write, size));
  }
  const WQFsOps* ops = nullptr;
  intptr_t state = -1;
  hr = side.Open(WQFS_READ_ATTRIBUTES, 7, WQFS_OPEN_EXISTING, WQFS_FLAG_BACKUP_SEMANTICS, &ops, &state);
  if (FAILED(hr)) {
    return hr;
  }
  hr = ops->getInfo(state, attributes, creation, access, write, size);
  ops->close(state);
  return Positive(hr);
}

HRESULT WQFS_SetFileAttributes(const wchar_t* path, uint32_t attributes) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  Side side;
  HRESULT hr = side.Resolve(path);
  if (FAILED(hr)) {
    return hr;
  }
  auto setAttributes = side.provider != nullptr ? side.provider->funcs.setAttributes : kNativeHooks.setAttributes;
  if (setAttributes != nullptr) {
    return Positive(setAttributes(side.path, attributes));
  }
  const WQFsOps* ops = nullptr;
  intptr_t state = -1;
  hr = side.Open(WQFS_WRITE_ATTRIBUTES, 7, WQFS_OPEN_EXISTING, WQFS_FLAG_BACKUP_SEMANTICS, &ops, &state);
  if (FAILED(hr)) {
    return hr;
  }
  hr = ops->setInfo(state, &attributes, nullptr, nullptr, nullptr);
  ops->close(state);
  return Positive(hr);
}

HRESULT WQFS_SetFileTimes(const wchar_t* path, const uint32_t* attributes, const WQFileTime* creation,
                          const WQFileTime* access, const WQFileTime* write) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  Side side;
  HRESULT hr = side.Resolve(path);
  if (FAILED(hr)) {
    return hr;
  }
  const WQFsOps* ops = nullptr;
  intptr_t state = -1;
  hr = side.Open(WQFS_WRITE_ATTRIBUTES, 3, WQFS_OPEN_EXISTING, 0, &ops, &state);
  if (FAILED(hr)) {
    return hr;
  }
  hr = ops->setInfo(state, attributes, creation, access, write);
  ops->close(state);
  return Positive(hr);
}

HRESULT WQFS_IsDirectory(const wchar_t* path, int* isDirectory) {
  if (isDirectory == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t attributes = 0;
  HRESULT hr = WQFS_GetFileInfo(path, &attributes, nullptr, nullptr, nullptr, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  *isDirectory = (attributes & WQFS_ATTR_DIRECTORY) != 0 ? 1 : 0;
  return S_OK;
}

// --- moves ----------------------------------------------------------------------

namespace {

bool CountsAsExisting(const Side& side) {
  const WQFsOps* ops = nullptr;
  intptr_t state = -1;
  HRESULT hr = side.Open(WQFS_GENERIC_READ, 3, WQFS_OPEN_EXISTING, 0, &ops, &state);
  if (SUCCEEDED(hr)) {
    ops->close(state);
    return true;
  }
  return hr != E_FILE_NOT_FOUND && hr != E_NOTFOUND && hr != E_FS_INVALID_NAME && hr != E_BAD_PATHNAME &&
         hr != E_PATH_NOT_FOUND;
}

// Copies source to a new target, both through their sides.
HRESULT CopyAcross(const Side& source, const Side& target) {
  const WQFsOps* inOps = nullptr;
  intptr_t in = -1;
  HRESULT hr = source.Open(WQFS_GENERIC_READ, 7, WQFS_OPEN_EXISTING, 0, &inOps, &in);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t attributes = 0;
  WQFileTime writeTime = 0;
  uint64_t size = 0;
  hr = inOps->getInfo(in, &attributes, nullptr, nullptr, &writeTime, &size);
  const WQFsOps* outOps = nullptr;
  intptr_t out = -1;
  if (SUCCEEDED(hr)) {
    hr = target.Open(WQFS_GENERIC_WRITE, 0, WQFS_CREATE_NEW, attributes, &outOps, &out);
  }
  constexpr uint64_t kPiece = 64 * 1024;
  uint8_t* buffer = nullptr;
  if (SUCCEEDED(hr)) {
    buffer = static_cast<uint8_t*>(malloc(size < kPiece ? (size == 0 ? 1 : size) : kPiece));
    if (buffer == nullptr) {
      hr = E_OUTOFMEMORY;
    }
  }
  uint64_t written = 0;
  while (SUCCEEDED(hr) && written < size) {
    uint32_t want = static_cast<uint32_t>(size - written < kPiece ? size - written : kPiece);
    uint32_t got = 0;
    hr = inOps->read(in, buffer, want, &got);
    if (SUCCEEDED(hr) && got == 0) {
      hr = E_FAIL;  // the source ended before its size
    }
    uint32_t put = 0;
    for (uint32_t at = 0; SUCCEEDED(hr) && at < got; at += put) {
      hr = outOps->write(out, buffer + at, got - at, &put);
      if (SUCCEEDED(hr) && put == 0) {
        hr = E_FAIL;
      }
    }
    written += got;
  }
  free(buffer);
  if (SUCCEEDED(hr)) {
    HRESULT setHr = outOps->setInfo(out, &attributes, nullptr, nullptr, &writeTime);
    if (FAILED(setHr) && setHr != E_NOTIMPL) {
      hr = setHr;
    }
  }
  if (outOps != nullptr) {
    outOps->close(out);
  }
  inOps->close(in);
  return Positive(hr);
}

}  // namespace

HRESULT WQFS_MoveFile(const wchar_t* oldPath, const wchar_t* newPath, uint32_t moveFlags) {
  if (oldPath == nullptr || newPath == nullptr) {
    return E_INVALIDARG;
  }
  Side source, target;
  HRESULT hr = source.Resolve(oldPath);
  if (SUCCEEDED(hr)) {
    hr = target.Resolve(newPath);
  }
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring backupPath;
  try {
    backupPath = std::wstring(target.path) + L".bak";
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  const uint32_t effective = moveFlags & ~target.HandledMoveFlags();
  const bool replace = (moveFlags & WQFS_MOVE_REPLACE) != 0;
  const bool copyAllowed = (moveFlags & WQFS_MOVE_COPY_ALLOWED) != 0;
  const bool targetExists = CountsAsExisting(target);
  bool backup = false;

  auto makeBackup = [&]() -> HRESULT {
    HRESULT r = target.Rename(target.path, backupPath.c_str(), WQFS_MOVE_REPLACE);
    backup = SUCCEEDED(r);
    return r;
  };
  auto restoreBackup = [&]() {
    if (backup) {
      target.Delete();
      target.Rename(backupPath.c_str(), target.path, WQFS_MOVE_REPLACE);
      backup = false;
    }
  };
  auto copy = [&]() -> HRESULT {
    HRESULT r = CopyAcross(source, target);
    if (FAILED(r)) {
      restoreBackup();
      return r;
    }
    if (backup) {
      // The copy is in place: the backup goes.
      Side backupSide = target;
      backupSide.path = backupPath.c_str();
      backupSide.Delete();
    }
    source.Delete();
    return S_OK;
  };

  if ((effective & WQFS_MOVE_REPLACE) != 0 && targetExists) {
    hr = makeBackup();
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (source.provider == target.provider) {
    hr = target.Rename(source.path, target.path, moveFlags);
    if (SUCCEEDED(hr)) {
      if (backup) {
        Side backupSide = target;
        backupSide.path = backupPath.c_str();
        backupSide.Delete();
      }
      return S_OK;
    }
    if (hr == E_NOT_SAME_DEVICE && copyAllowed) {
      if (replace && targetExists && !backup) {
        HRESULT b = makeBackup();
        if (FAILED(b)) {
          return b;
        }
      }
      return copy();
    }
    restoreBackup();
    return hr;
  }
  if ((effective & WQFS_MOVE_REPLACE) != 0 && targetExists) {
    if (copyAllowed) {
      return copy();
    }
    restoreBackup();
    return E_NOT_SAME_DEVICE;
  }
  if (copyAllowed) {
    if (replace && targetExists && !backup) {
      hr = makeBackup();
      if (FAILED(hr)) {
        return hr;
      }
    }
    return copy();
  }
  return E_NOT_SAME_DEVICE;
}
