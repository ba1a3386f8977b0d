// The root files: loading and re-reading, setting aside a file that does not
// parse, the exclusive lock of an edit and saving by replacing the file.
#include <fcntl.h>
#include <libxml/tree.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "foundation/wqconv.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "registry/reg_internal.h"
#include "system/errno_result.h"
#include "xml/xml_objects.h"

namespace {

WQFileTime Now() {
  WQFileTime now = 0;
  WQTIME_GetSystemTimeAsFileTime(&now);
  return now;
}

WQFileTime ModifiedTime(const WQFileStamp& stamp) {
  timespec ts{static_cast<time_t>(stamp.modifiedSeconds), static_cast<long>(stamp.modifiedNanoseconds)};
  WQFileTime time = 0;
  WQTIME_TimespecToFileTime(&ts, &time);
  return time;
}

// A new document holding an empty registry element.
HRESULT NewRegistryDocument(iWQXmlDoc** out) {
  WQComPtr<iWQXmlDoc> doc;
  HRESULT hr = WQXML_CreateDocument(doc.Put());
  if (SUCCEEDED(hr)) {
    hr = doc->New();
  }
  WQComPtr<iWQXmlNode> element;
  if (SUCCEEDED(hr)) {
    hr = WQXML_CreateElement(L"registry", element.Put());
  }
  if (SUCCEEDED(hr)) {
    hr = doc->SetRoot(element.Get());
  }
  if (SUCCEEDED(hr)) {
    *out = doc.Detach();
  }
  return hr;
}

// Blank text between the elements of keys is the indentation of the last
// save; without it the next save indents new elements like the old ones.
// Value elements keep their text as it is.
void DropLayoutBlanks(xmlNode* element) {
  xmlNode* child = element->children;
  while (child != nullptr) {
    xmlNode* next = child->next;
    if (child->type == XML_TEXT_NODE && xmlIsBlankNode(child)) {
      xmlUnlinkNode(child);
      xmlFreeNode(child);
    } else if (child->type == XML_ELEMENT_NODE && xmlStrEqual(child->name, BAD_CAST "regkey")) {
      DropLayoutBlanks(child);
    }
    child = next;
  }
}

// The document of a file's content: an empty file is an empty registry;
// *corrupt tells a content that does not parse.
HRESULT ParseRegistry(const uint8_t* bytes, uint32_t size, iWQXmlDoc** out, bool* corrupt) {
  *corrupt = false;
  if (size == 0) {
    return NewRegistryDocument(out);
  }
  WQComPtr<iWQXmlDoc> doc;
  HRESULT hr = WQXML_CreateDocument(doc.Put());
  if (FAILED(hr)) {
    return hr;
  }
  CWQXmlDoc* object = WQXML_DocObject(doc.Get());
  hr = object->LoadBytes(bytes, size);
  if (FAILED(hr)) {
    *corrupt = true;
    return hr;
  }
  xmlNode* root = xmlDocGetRootElement(object->Document());
  if (root != nullptr && xmlStrEqual(root->name, BAD_CAST "registry")) {
    DropLayoutBlanks(root);
  }
  *out = doc.Detach();
  return S_OK;
}

void Install(WQRegRoot* root, iWQXmlDoc* doc, const WQFileStamp* stamp, WQFileTime loadTime) {
  root->Reset();
  root->doc = doc;
  root->loadTime = loadTime;
  root->hasStamp = stamp != nullptr;
  if (stamp != nullptr) {
    root->stamp = *stamp;
  }
}

HRESULT StartEmpty(WQRegRoot* root, const WQFileStamp* stamp) {
  iWQXmlDoc* doc = nullptr;
  HRESULT hr = NewRegistryDocument(&doc);
  if (SUCCEEDED(hr)) {
    Install(root, doc, stamp, Now());
  }
  return hr;
}

// Reads the whole file under a shared lock (or none).
HRESULT ReadFileShared(const wchar_t* path, bool lock, uint8_t** bytes, uint32_t* size, WQFileStamp* stamp) {
  WQFileLock fileLock = WQFILELOCK_INIT;
  HRESULT hr;
  if (lock) {
    hr = WQFILE_OpenLockedShared(path, &fileLock);
  } else {
    char* narrow = nullptr;
    hr = WQSTR_WideToLocale(path, &narrow);
    if (SUCCEEDED(hr)) {
      fileLock.fd = open(narrow, O_RDONLY | O_CLOEXEC);
      hr = fileLock.fd >= 0 ? S_OK : WQSYS_LastErrnoResult();
      free(narrow);
    }
  }
  if (SUCCEEDED(hr)) {
    hr = WQFILE_ReadLocked(&fileLock, bytes, size, stamp);
  }
  WQFILE_UnlockAndClose(&fileLock);
  return hr;
}

// Moves the file aside under a name that is not taken; the content stays
// for whoever wants to look at it.
HRESULT MoveAside(const wchar_t* path) {
  char* from = nullptr;
  HRESULT hr = WQSTR_WideToLocale(path, &from);
  if (FAILED(hr)) {
    return hr;
  }
  hr = E_EXISTS;
  for (uint32_t attempt = 0; attempt < 100 && hr == E_EXISTS; ++attempt) {
    wchar_t* wideTarget = nullptr;
    char* to = nullptr;
    hr = RegSetAsideName(path, attempt, &wideTarget);
    if (SUCCEEDED(hr)) {
      hr = WQSTR_WideToLocale(wideTarget, &to);
      free(wideTarget);
    }
    if (SUCCEEDED(hr)) {
      long rc = syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1 /* RENAME_NOREPLACE */);
      if (rc != 0 && errno == EINVAL) {
        // No replace-free rename on this file system: link, then unlink.
        rc = link(from, to);
        if (rc == 0 && unlink(from) != 0) {
          hr = WQSYS_LastErrnoResult();
          unlink(to);
          free(to);
          break;
        }
      }
      hr = rc == 0 ? S_OK : (errno == EEXIST ? E_EXISTS : WQSYS_LastErrnoResult());
      free(to);
    }
  }
  free(from);
  return hr;
}

// First load of a file that does not parse: under the exclusive lock it is
// read again (another process may have repaired it) and, still unreadable,
// moved aside; the root then starts empty. A file that cannot be moved
// aside is left as it is and the root starts empty in memory only.
HRESULT SetAsideAndStartEmpty(WQRegRoot* root, const WQFileStamp& seen) {
  WQFileLock lock = WQFILELOCK_INIT;
  HRESULT hr = RegLockingOn() ? WQFILE_OpenLockedExclusive(root->path, 0, &lock, nullptr) : S_OK;
  if (FAILED(hr)) {
    // Gone meanwhile, or not ours to move: this version is not read again
    // until it changes.
    return StartEmpty(root, &seen);
  }
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  WQFileStamp stamp = seen;
  if (lock.fd >= 0 && SUCCEEDED(WQFILE_ReadLocked(&lock, &bytes, &size, &stamp))) {
    iWQXmlDoc* doc = nullptr;
    bool corrupt = false;
    hr = ParseRegistry(bytes, size, &doc, &corrupt);
    free(bytes);
    if (SUCCEEDED(hr)) {
      Install(root, doc, &stamp, Now());
      WQFILE_UnlockAndClose(&lock);
      return S_OK;
    }
  }
  hr = MoveAside(root->path);
  WQFILE_UnlockAndClose(&lock);
  // Not moved: remember this version so it is not read again until it
  // changes; an edit will refuse to write over it.
  return StartEmpty(root, SUCCEEDED(hr) ? nullptr : &stamp);
}

// Inside an edit: the content under the edit's exclusive lock.
HRESULT RefreshInEdit(WQRegRoot* root, bool createdNow, bool* setAside) {
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  WQFileStamp stamp;
  HRESULT hr = WQFILE_ReadLocked(root->editLock, &bytes, &size, &stamp);
  if (FAILED(hr)) {
    return hr;
  }
  if (size == 0 && createdNow && root->doc != nullptr) {
    // The file was gone and is made again: the loaded document stays.
    free(bytes);
    return S_OK;
  }
  iWQXmlDoc* doc = nullptr;
  bool corrupt = false;
  hr = ParseRegistry(bytes, size, &doc, &corrupt);
  free(bytes);
  if (SUCCEEDED(hr)) {
    Install(root, doc, &stamp, ModifiedTime(stamp));
    return S_OK;
  }
  if (!corrupt || root->doc != nullptr) {
    return hr;  // a failed re-read keeps the loaded document
  }
  hr = MoveAside(root->path);
  if (SUCCEEDED(hr)) {
    *setAside = true;
  }
  return hr;
}

}  // namespace

HRESULT RegSetAsideName(const wchar_t* path, uint32_t attempt, wchar_t** out) {
  return attempt == 0 ? WQSTR_FormatAlloc(out, L"%ls.unreadable", path)
                      : WQSTR_FormatAlloc(out, L"%ls.unreadable.%u", path, attempt);
}

HRESULT RegLoadRoot(WQRegRoot* root, bool lock) {
  if (root->path == nullptr) {
    return E_FILE_NOT_FOUND;
  }
  if (root->editLock != nullptr) {
    return S_OK;  // the edit read the file under its lock already
  }
  WQFileStamp stamp;
  if (FAILED(WQFILE_GetStamp(root->path, &stamp))) {
    // No file (any more): a loaded document stays, else the root is empty.
    return root->doc != nullptr ? S_OK : StartEmpty(root, nullptr);
  }
  if (root->doc != nullptr && root->hasStamp && WQFILE_SameStamp(stamp, root->stamp)) {
    return S_OK;
  }
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  HRESULT hr = ReadFileShared(root->path, lock && RegLockingOn(), &bytes, &size, &stamp);
  if (hr == E_FILE_NOT_FOUND) {
    return root->doc != nullptr ? S_OK : StartEmpty(root, nullptr);
  }
  if (FAILED(hr)) {
    return hr;
  }
  iWQXmlDoc* doc = nullptr;
  bool corrupt = false;
  hr = ParseRegistry(bytes, size, &doc, &corrupt);
  free(bytes);
  if (SUCCEEDED(hr)) {
    bool reread = root->doc != nullptr;
    Install(root, doc, &stamp, reread ? ModifiedTime(stamp) : Now());
    return S_OK;
  }
  if (!corrupt || root->doc != nullptr) {
    return hr;  // a failed re-read keeps the loaded document
  }
  return SetAsideAndStartEmpty(root, stamp);
}

HRESULT RegBeginEdit(WQRegRoot* root, WQFileLock* lock, int* created, bool* retry) {
  *retry = false;
  *created = 0;
  if (RegLockingOn()) {
    HRESULT hr = root->privateFile ? WQFILE_OpenLockedPrivate(root->path, 1, lock, created)
                                   : WQFILE_OpenLockedExclusive(root->path, 1, lock, created);
    if (FAILED(hr)) {
      WQFileStamp stamp;
      if (SUCCEEDED(WQFILE_GetStamp(root->path, &stamp))) {
        return hr;  // the file is there but cannot be opened for writing
      }
      // No file and none can be made here: go on without lock; the save
      // reports why it cannot write.
    }
  }
  root->savedInEdit = false;
  if (lock->fd < 0) {
    return RegLoadRoot(root, false);
  }
  root->editLock = lock;
  bool setAside = false;
  HRESULT hr = RefreshInEdit(root, *created != 0, &setAside);
  if (setAside) {
    *retry = true;  // lock the file that takes its place
  }
  return hr;
}

void RegEndEdit(WQRegRoot* root, WQFileLock* lock, int created) {
  if (lock->fd >= 0 && created != 0 && !root->savedInEdit) {
    // Nothing was written to the file this edit made: remove it again,
    // unless another process has filled it meanwhile.
    struct stat opened;
    char* narrow = nullptr;
    if (fstat(lock->fd, &opened) == 0 && opened.st_size == 0 &&
        SUCCEEDED(WQSTR_WideToLocale(root->path, &narrow))) {
      struct stat named;
      if (stat(narrow, &named) == 0 && named.st_ino == opened.st_ino && named.st_dev == opened.st_dev) {
        unlink(narrow);
      }
      free(narrow);
    }
  }
  root->editLock = nullptr;
  root->savedInEdit = false;
  WQFILE_UnlockAndClose(lock);
}

HRESULT RegStoreSaveRoot(WQRegRoot* root) {
  if (root->path == nullptr) {
    return E_FILE_NOT_FOUND;
  }
  if (root->doc == nullptr) {
    return E_NOT_INITIALIZED;
  }
  HRESULT hr;
  WQFileStamp stamp;
  if (root->editLock != nullptr) {
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    hr = WQXML_DocObject(root->doc)->SaveFormattedToMemory(&bytes, &size);
    if (SUCCEEDED(hr)) {
      hr = WQFILE_WriteLocked(root->editLock, root->path, bytes, size, &stamp);
      free(bytes);
    }
  } else {
    hr = root->privateFile ? WQXML_SavePrivateFile(root->doc, root->path) : root->doc->SaveFile(root->path);
    if (SUCCEEDED(hr)) {
      hr = WQFILE_GetStamp(root->path, &stamp);
    }
  }
  if (SUCCEEDED(hr)) {
    root->savedInEdit = true;
    root->hasStamp = true;
    root->stamp = stamp;
    root->loadTime = ModifiedTime(stamp);
  }
  return hr;
}

HRESULT RegStoreLoadRoot(uint64_t handle, int lock) {
  WQLockGuard guard(RegMutex());
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  WQRegRoot* root = nullptr;
  WQRegKeyRecord* record = nullptr;
  HRESULT hr = RegResolve(handle, &root, &record);
  return SUCCEEDED(hr) ? RegLoadRoot(root, lock != 0) : hr;
}

HRESULT WQREG_RefreshMachine() { return RegStoreLoadRoot(WQREG_HKEY_MACHINE, 1); }
HRESULT WQREG_RefreshUser() { return RegStoreLoadRoot(WQREG_HKEY_USER, 1); }

HRESULT WQREG_ReloadMachineFile() {
  WQLockGuard guard(RegMutex());
  if (FAILED(guard.Result())) {
    return guard.Result();
  }
  WQRegRoot* root = RegRoot(WQREG_HKEY_MACHINE);
  if (root->path == nullptr) {
    return E_FILE_NOT_FOUND;
  }
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  WQFileStamp stamp;
  HRESULT hr = ReadFileShared(root->path, RegLockingOn(), &bytes, &size, &stamp);
  if (hr == E_FILE_NOT_FOUND) {
    return S_OK;
  }
  if (FAILED(hr)) {
    return hr;
  }
  iWQXmlDoc* doc = nullptr;
  bool corrupt = false;
  hr = ParseRegistry(bytes, size, &doc, &corrupt);
  free(bytes);
  if (SUCCEEDED(hr)) {
    Install(root, doc, &stamp, ModifiedTime(stamp));
  }
  return hr;
}
