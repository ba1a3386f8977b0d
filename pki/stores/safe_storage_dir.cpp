// The directory storage: <root>/<store>/<folder>/<item> and the index
// <root>/<store>/<store>.xml.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>
#include <strings.h>

#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqfile.h"
#include "foundation/wqstring.h"
#include "pki/safestorage.h"
#include "stores/store_util.h"

namespace {

// Keeps certificate stores as plain directories: each store is a folder below the root, its
// folders hold one file per item, and the index lies beside those folders. The caller sets the
// root, then creates or opens one store, and the folder, item and index calls work inside that
// current store. Names pass through one converter before they become path parts, and the checks
// for what exists do not follow a link at the path. Writes go through a whole-file save, and
// failures to write or to make a folder carry the path.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

HRESULT ErrnoResult(int err) {
  HRESULT hr = WQHR_FromErrno(err);
  // A failed call must not come out as success, so an errno that maps to S_OK becomes E_FAIL.
  return hr == S_OK ? E_FAIL : hr;
}

// A failure to make or write a file names it, unless a deeper step named
// what failed already: start-up writes here first, so a full or read-only
// home shows where.
HRESULT Named(HRESULT hr, const std::string& path) {
  if (FAILED(hr) && hr != E_OUTOFMEMORY && WQERR_PeekFailureSubject(hr) == nullptr) {
    wchar_t* wide = nullptr;
    if (SUCCEEDED(WQSTR_LocaleToWide(path.c_str(), &wide))) {
      WQERR_SetFailureSubject(hr, wide);
    }
    free(wide);
  }
  return hr;
}

// lstat does not follow links, so a link to a folder is not a folder here. A path that cannot be
// examined counts as absent too.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// For example /a/b gives /a, /a gives /, and a alone gives the current folder.
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new folder or file belongs to the owner of the folder that receives it
// (root acting for the user), and gets its mode whatever the umask.
// Root's new files and folders belong to the owner of the folder they are
// made in, as the descriptor held on it says.
HRESULT FixOwnerAndMode(int fd, int folderFd, mode_t mode) {
  if (geteuid() == 0) {
    struct stat owner;
    if (fstat(folderFd, &owner) != 0) {
      return ErrnoResult(errno);
    }
    if (fchown(fd, owner.st_uid, owner.st_gid) != 0) {
      return ErrnoResult(errno);
    }
  }
  if (fchmod(fd, mode) != 0) {
    return ErrnoResult(errno);
  }
  return S_OK;
}

// Makes the folder through a descriptor held on its parent, so the creation, the reopening and the
// owner lookup all refer to the same parent.
HRESULT MakeFolderAt(const std::string& path) {
  const int parent = open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    return ErrnoResult(errno);
  }
  // For /r/safe this is safe. Without a slash, npos + 1 wraps to 0 and the whole path is the leaf.
  const std::string leaf = path.substr(path.rfind('/') + 1);
  HRESULT hr = S_OK;
  int fd = -1;
  // O_NOFOLLOW keeps the owner and mode change from landing on the target of a link. errno is
  // turned into hr before the closes can alter it.
  if (mkdirat(parent, leaf.c_str(), kFolderMode) != 0 ||
      (fd = openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
    hr = ErrnoResult(errno);
  } else {
    hr = FixOwnerAndMode(fd, parent, kFolderMode);
    close(fd);
  }
  close(parent);
  return hr;
}

HRESULT MakeFolder(const std::string& path) { return Named(MakeFolderAt(path), path); }

// The whole file is written beside and renamed over (WQFILE_SaveBytes),
// so a crash, a full disk or a signal leaves the old file whole, and a
// device or FIFO at the name is written into, never replaced.
HRESULT WriteWholeFile(const std::string& path, WQBstr content, uint32_t flags) {
  return Named(WQFILE_SaveBytes(path.c_str(), content, WQBSTR_ByteLen(content), kFileMode, flags), path);
}

HRESULT ReadWholeFile(const std::string& path, WQBstr* out) {
  wchar_t* wide = nullptr;
  HRESULT hr = WQSTR_LocaleToWide(path.c_str(), &wide);
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr content = nullptr;
  hr = WQFILE_ReadBlob(wide, &content);
  free(wide);
  if (SUCCEEDED(hr)) {
    *out = content;
  }
  return hr;
}

HRESULT DeleteTree(const std::string& path) {
  wchar_t* wide = nullptr;
  HRESULT hr = WQSTR_LocaleToWide(path.c_str(), &wide);
  if (SUCCEEDED(hr)) {
    hr = WQFILE_DeleteTree(wide);
  }
  free(wide);
  return hr;
}

// Entry names of a folder but "." and "..", as locale strings.
HRESULT ListEntries(const std::string& path, bool foldersOnly, std::vector<std::string>* names) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    return ErrnoResult(errno);
  }
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    // In a store folder this leaves out the index file and the files WriteItem makes there on the
    // way, and links as well.
    if (foldersOnly && !IsDirectory(path + "/" + entry->d_name)) {
      continue;
    }
    names->emplace_back(entry->d_name);
  }
  int err = errno;
  closedir(dir);
  return err != 0 ? ErrnoResult(err) : S_OK;
}

// Calls must come in order: SetRoot, then CreateStore or OpenStore, then the folder, item and
// index methods, which fail with E_NOT_INITIALIZED without a current store. One store is current
// at a time, and the paths inside it are built from m_root and m_current.
class CSafeStorage : public CWQInternalComRootTpl<CSafeStorage>, public virtual iSafeStorage {
 public:
  using Interfaces = WQInterfaces<CSafeStorage, iSafeStorage>;

  HRESULT SetRoot(const wchar_t* root) override {
    WQRTC_CHECK(root != nullptr);
    if (root == nullptr) {
      return E_INVALIDARG;
    }
    char* narrow = nullptr;
    HRESULT hr = WQSTR_WideToLocale(root, &narrow);
    if (FAILED(hr)) {
      return hr == E_INVALIDARG ? hr : E_OUTOFMEMORY;
    }
    m_root = narrow;
    free(narrow);
    // Turns /a/b// into /a/b before names are joined on; a root of just / is kept.
    while (m_root.size() > 1 && m_root.back() == '/') {
      m_root.pop_back();
    }
    m_opened = true;
    return S_OK;
  }

  // The new store becomes the current one, even if another was open. With WQSAFE_REPLACE an
  // existing store is deleted with all it holds; without it the call gives E_EXISTS.
  HRESULT CreateStore(const wchar_t* name, uint32_t flags) override {
    std::string leaf;
    HRESULT hr = Component(name, &leaf);
    if (FAILED(hr)) {
      return hr;
    }
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    std::string path = m_root + "/" + leaf;
    hr = Replace(path, flags);
    if (SUCCEEDED(hr)) {
      hr = MakeFolder(path);
    }
    if (SUCCEEDED(hr)) {
      m_current = leaf;
      m_currentWide = name;
    }
    return hr;
  }

  HRESULT OpenStore(const wchar_t* name) override {
    std::string leaf;
    HRESULT hr = Component(name, &leaf);
    if (FAILED(hr)) {
      return hr;
    }
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    // Another store has to be closed first, and even the same name is refused while it is open.
    if (!m_current.empty()) {
      return E_ALREADY_INITIALIZED;
    }
    if (!IsDirectory(m_root + "/" + leaf)) {
      return E_NOTFOUND;
    }
    m_current = leaf;
    m_currentWide = name;
    return S_OK;
  }

  HRESULT CloseStore() override {
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    m_current.clear();
    m_currentWide.clear();
    return S_OK;
  }

  HRESULT DeleteStore(const wchar_t* name, uint32_t flags) override {
    std::string leaf;
    HRESULT hr = Component(name, &leaf);
    if (FAILED(hr)) {
      return hr;
    }
    if (!m_opened) {
      return E_NOT_INITIALIZED;
    }
    std::string path = m_root + "/" + leaf;
    if (!IsDirectory(path)) {
      return E_NOTFOUND;
    }
    // The open store cannot be deleted. Names are compared without regard to case, so an existing
    // folder SAFE is refused too while safe is open.
    if (!m_current.empty() && wcscasecmp(m_currentWide.c_str(), name) == 0) {
      return E_BUSY;
    }
    // rmdir removes just an empty folder, so it doubles as the emptiness test; a filled one is
    // reported as ENOTEMPTY or EEXIST, depending on the system.
    if (rmdir(path.c_str()) == 0) {
      return S_OK;
    }
    int err = errno;
    if (err == ENOTEMPTY || err == EEXIST) {
      return (flags & WQSAFE_DELETE_NOT_EMPTY) ? DeleteTree(path) : E_DIR_NOT_EMPTY;
    }
    DeleteTree(path);
    return ErrnoResult(err);
  }

  HRESULT ReadIndex(WQBstr* index) override {
    WQRTC_CHECK(index != nullptr);
    HRESULT hr = NeedStore();
    if (FAILED(hr)) {
      return hr;
    }
    if (index == nullptr) {
      return E_POINTER;
    }
    std::string path = IndexPath();
    // A newly created store has no index file, so reading gives E_NOTFOUND until an index has been
    // written.
    if (!IsRegularFile(path)) {
      return E_NOTFOUND;
    }
    *index = nullptr;
    return ReadWholeFile(path, index);
  }

  // An index that would not change is not written: every program start
  // saves it, and a home that cannot be written must still serve readers.
  HRESULT WriteIndex(WQBstr index) override {
    HRESULT hr = NeedStore();
    if (FAILED(hr)) {
      return hr;
    }
    const std::string path = IndexPath();
    WQBstr current = nullptr;
    // The order of the tests matters: the file type is checked before reading, so a FIFO or device
    // under this name is not opened for reading. An old index that cannot be read counts as
    // changed, and the new one is written.
    const bool same = index != nullptr && IsRegularFile(path) && SUCCEEDED(ReadWholeFile(path, &current)) &&
                      current != nullptr && WQBSTR_ByteLen(current) == WQBSTR_ByteLen(index) &&
                      memcmp(current, index, WQBSTR_ByteLen(index)) == 0;
    WQBSTR_Free(current);
    return same ? S_OK : WriteWholeFile(path, index, WQFILE_SAVE_REPLACE);
  }

  HRESULT FolderExists(const wchar_t* name, int32_t* exists) override {
    WQRTC_CHECK(exists != nullptr);
    std::string path;
    HRESULT hr = FolderPath(name, &path);
    if (FAILED(hr)) {
      return hr;
    }
    if (exists == nullptr) {
      return E_POINTER;
    }
    *exists = IsDirectory(path) ? 1 : 0;
    return S_OK;
  }

  HRESULT CreateFolder(const wchar_t* name, uint32_t flags) override {
    std::string path;
    HRESULT hr = FolderPath(name, &path);
    if (SUCCEEDED(hr)) {
      hr = Replace(path, flags);
    }
    return FAILED(hr) ? hr : MakeFolder(path);
  }

  HRESULT DeleteFolder(const wchar_t* name, uint32_t flags) override {
    std::string path;
    HRESULT hr = FolderPath(name, &path);
    if (FAILED(hr)) {
      return hr;
    }
    if (!IsDirectory(path)) {
      return E_NOTFOUND;
    }
    std::vector<std::string> entries;
    hr = ListEntries(path, false, &entries);
    if (FAILED(hr)) {
      return hr;
    }
    if (!entries.empty() && !(flags & WQSAFE_DELETE_NOT_EMPTY)) {
      return E_DIR_NOT_EMPTY;
    }
    return DeleteTree(path);
  }

  HRESULT WriteItem(const wchar_t* item, WQBstr content, const wchar_t* folder, uint32_t flags) override {
    std::string path;
    HRESULT hr = ItemPath(item, folder, &path);
    if (FAILED(hr)) {
      return hr;
    }
    // The new file is made in the store folder, which lists folders only,
    // and renamed across: a listing of the items never shows it. Without
    // the replace bit the rename itself refuses an item made meanwhile.
    const uint32_t replace = (flags & WQSAFE_REPLACE) ? WQFILE_SAVE_REPLACE : 0;
    return WriteWholeFile(path, content, replace | WQFILE_SAVE_BESIDE_ABOVE);
  }

  HRESULT DeleteItem(const wchar_t* item, const wchar_t* folder) override {
    std::string path;
    HRESULT hr = ItemPath(item, folder, &path);
    if (FAILED(hr)) {
      return hr;
    }
    // unlink is reached for regular files only, so a folder or a link under this name gives
    // E_NOTFOUND and stays.
    if (!IsRegularFile(path)) {
      return E_NOTFOUND;
    }
    return unlink(path.c_str()) == 0 ? S_OK : ErrnoResult(errno);
  }

  HRESULT ReadItem(const wchar_t* item, const wchar_t* folder, WQBstr* content) override {
    WQRTC_CHECK(content != nullptr);
    std::string path;
    HRESULT hr = ItemPath(item, folder, &path);
    if (FAILED(hr)) {
      return hr;
    }
    if (content == nullptr) {
      return E_POINTER;
    }
    if (!IsRegularFile(path)) {
      return E_NOTFOUND;
    }
    *content = nullptr;
    return ReadWholeFile(path, content);
  }

  HRESULT ListFolders(wchar_t*** names, uint32_t* count) override {
    WQRTC_CHECK(names != nullptr && count != nullptr);
    HRESULT hr = NeedStore();
    if (FAILED(hr)) {
      return hr;
    }
    if (names == nullptr || count == nullptr) {
      return E_POINTER;
    }
    std::vector<std::string> entries;
    hr = ListEntries(m_root + "/" + m_current, true, &entries);
    return FAILED(hr) ? hr : pki::HandOutFolderNames(entries, names, count);
  }

  HRESULT ListItems(const wchar_t* folder, WQBstr** names, uint32_t* count) override {
    WQRTC_CHECK(names != nullptr && count != nullptr);
    std::string path;
    HRESULT hr = FolderPath(folder, &path);
    if (FAILED(hr)) {
      return hr;
    }
    if (names == nullptr || count == nullptr) {
      return E_POINTER;
    }
    if (!IsDirectory(path)) {
      return E_NOTFOUND;
    }
    std::vector<std::string> entries;
    hr = ListEntries(path, false, &entries);
    return FAILED(hr) ? hr : pki::HandOutItemNames(entries, names, count);
  }

  // Nothing is replaced in this storage; S_FALSE is a success code that tells the caller nothing
  // was done.
  HRESULT ReplaceAccess(const void*, const void*, uint32_t, void*) override { return S_FALSE; }

 private:
  HRESULT NeedStore() const { return m_opened && !m_current.empty() ? S_OK : E_NOT_INITIALIZED; }

  // Needs a current store: root /r and store safe give /r/safe/safe.xml.
  std::string IndexPath() const { return m_root + "/" + m_current + "/" + m_current + ".xml"; }

  // The name is checked before the store, so a bad name is reported even when no store is open.
  // The folder itself need not exist.
  HRESULT FolderPath(const wchar_t* name, std::string* path) const {
    std::string leaf;
    HRESULT hr = Component(name, &leaf);
    if (SUCCEEDED(hr)) {
      hr = NeedStore();
    }
    if (SUCCEEDED(hr)) {
      *path = m_root + "/" + m_current + "/" + leaf;
    }
    return hr;
  }

  HRESULT ItemPath(const wchar_t* item, const wchar_t* folder, std::string* path) const {
    std::string folderPath, leaf;
    HRESULT hr = FolderPath(folder, &folderPath);
    if (SUCCEEDED(hr)) {
      hr = Component(item, &leaf);
    }
    if (FAILED(hr)) {
      return hr;
    }
    // The folder must exist, so no item call creates one on the way; the item itself is not looked
    // for.
    if (!IsDirectory(folderPath)) {
      return E_NOTFOUND;
    }
    *path = folderPath + "/" + leaf;
    return S_OK;
  }

  // An existing folder: 0x800700B7 unless replaced, then deleted.
  static HRESULT Replace(const std::string& path, uint32_t flags) {
    // Something that is no folder is left alone here, and mkdirat then fails on the taken name.
    if (!IsDirectory(path)) {
      return S_OK;
    }
    if (!(flags & WQSAFE_REPLACE)) {
      return E_EXISTS;
    }
    return DeleteTree(path);
  }

  // The single way from a caller's name to a path part, so the same naming rules hold for stores,
  // folders and items.
  static HRESULT Component(const wchar_t* name, std::string* out) {
    WQRTC_CHECK(name != nullptr);
    return pki::NameToComponent(name, out);
  }

  std::string m_root;
  // Empty means that no store is open; NeedStore depends on it.
  std::string m_current;
  // The name as the caller spelled it, kept for the comparison in DeleteStore.
  std::wstring m_currentWide;
  bool m_opened = false;
};

}  // namespace

// The object has no root yet: the caller must call SetRoot before it can create or open a store.
HRESULT WQPKI_NewDirectorySafeStorage(iSafeStorage** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWQInternalComRootTpl<CSafeStorage>::CreateInstance(IID_iSafeStorage, reinterpret_cast<void**>(out));
}

// The root comes from WQPKI_GetCertStoresPath. A storage that refuses its root is released here,
// and *out stays null, so the caller has nothing to release after a failure.
HRESULT WQPKI_CreateDirectorySafeStorage(iSafeStorage** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  const wchar_t* root = WQPKI_GetCertStoresPath();
  if (root == nullptr) {
    return E_OUTOFMEMORY;
  }
  iSafeStorage* storage = nullptr;
  HRESULT hr = WQPKI_NewDirectorySafeStorage(&storage);
  if (SUCCEEDED(hr)) {
    hr = storage->SetRoot(root);
    if (FAILED(hr)) {
      storage->Release();
      return hr;
    }
    *out = storage;
  }
  return hr;
}
