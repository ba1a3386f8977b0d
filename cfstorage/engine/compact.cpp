// Compaction: the live elements are copied into a new compound file, which
// then replaces the old one. A file on disk is rebuilt beside itself and
// renamed over the old name, so a crash leaves either the old file or the new
// one; other media get the copy after their end and copied down.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqtrace.h"

namespace cfengine {

using namespace cfformat;

void (*g_compactProbe)(const char* step, int fd) = nullptr;
int (*g_compactSync)(int fd) = fsync;

namespace {

constexpr uint32_t kCopyChunk = 1048576;

HRESULT CopyStreamBytes(StreamHandle* from, StreamHandle* to, uint8_t* buf) {
  uint64_t total = 0;
  for (;;) {
    uint32_t got = 0;
    HRESULT hr = ReadStream(from, buf, kCopyChunk, &got);
    if (FAILED(hr)) {
      return hr;
    }
    if (got == 0) {
      break;
    }
    uint32_t put = 0;
    hr = WriteStream(to, buf, got, &put);
    if (FAILED(hr)) {
      return hr;
    }
    if (put != got) {
      return CF_E_WRITE;
    }
    total += got;
    if (got < kCopyChunk) {
      break;
    }
  }
  return SetStreamSize(to, total);
}

// Streams of a storage before its sub-storages, each group in name order;
// class ids and element times go with the elements.
HRESULT CopyTree(StorageHandle* s, StorageHandle* d, uint8_t* buf) {
  for (uint32_t pass : {uint32_t{kTypeStream}, uint32_t{kTypeStorage}}) {
    ElementInfo info;
    EnumHandle* e = nullptr;
    HRESULT hr = OpenEnum(s, &info, &e);
    while (SUCCEEDED(hr)) {
      if (info.type == pass) {
        DestroyElement(d, info.name);
        if (pass == kTypeStream) {
          StreamHandle* to = nullptr;
          StreamHandle* from = nullptr;
          hr = CreateStream(d, info.name, 0, &to);
          if (SUCCEEDED(hr)) {
            hr = OpenStream(s, info.name, 0, &from);
          }
          if (SUCCEEDED(hr)) {
            hr = CopyStreamBytes(from, to, buf);
          }
          if (from != nullptr) {
            CloseStream(from);
          }
          if (to != nullptr) {
            CloseStream(to);
          }
        } else {
          StorageHandle* to = nullptr;
          StorageHandle* from = nullptr;
          hr = OpenStorage(d, info.name, kOpenCreate, &to);
          if (SUCCEEDED(hr)) {
            hr = OpenStorage(s, info.name, 0, &from);
          }
          if (SUCCEEDED(hr)) {
            hr = CopyTree(from, to, buf);
          }
          if (SUCCEEDED(hr)) {
            hr = SetClass(to, info.classId, 0);
          }
          if (from != nullptr) {
            CloseStorage(from);
          }
          if (to != nullptr) {
            CloseStorage(to);
          }
        }
        if (SUCCEEDED(hr)) {
          hr = SetElementTimes(d, info.name, &info.creationTime, &info.modificationTime);
        }
        if (FAILED(hr)) {
          break;
        }
      }
      hr = NextElement(e, &info);
    }
    if (e != nullptr) {
      CloseEnum(e);
    }
    if (hr != CF_E_NOMORE) {
      return hr;
    }
  }
  return S_OK;
}

bool OnlyStoragesBelow(const StorageHandle* h) {
  if (!h->streams.empty() || !h->invalidated.empty()) {
    return false;
  }
  for (const StorageHandle* c : h->storages) {
    if (!OnlyStoragesBelow(c)) {
      return false;
    }
  }
  return true;
}

// An open child storage, by the name of its element, parents before children.
struct OpenStorageName {
  StorageHandle* h;
  char16_t name[kNameBufUnits];
};

HRESULT RecordOpenStorages(StorageHandle* h, std::vector<OpenStorageName>* out) {
  for (StorageHandle* c : h->storages) {
    uint8_t* e = nullptr;
    HRESULT hr = GetEntry(c->head.fs, c->head.entryId, &e);
    if (FAILED(hr)) {
      return hr;
    }
    try {
      out->push_back(OpenStorageName{c, {}});
    } catch (...) {
      return CF_E_NOMEMORY;
    }
    for (uint32_t k = 0; k + 1 < kNameBufUnits; ++k) {
      out->back().name[k] = static_cast<char16_t>(GetU16(e + kXEntName + 2 * k));
    }
    hr = RecordOpenStorages(c, out);
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

// An open enumerator, by the name of the element it hands out next.
struct OpenEnumName {
  EnumHandle* e;
  bool atEnd;
  char16_t name[kNameBufUnits];
};

HRESULT RecordEnumerators(StorageHandle* h, std::vector<OpenEnumName>* out) {
  for (EnumHandle* e : h->enums) {
    try {
      out->push_back(OpenEnumName{e, e->next == nullptr, {}});
    } catch (...) {
      return CF_E_NOMEMORY;
    }
    if (e->next != nullptr) {
      const uint8_t* key = static_cast<const uint8_t*>(e->next->key);
      for (uint32_t k = 0; k + 1 < kNameBufUnits; ++k) {
        out->back().name[k] = static_cast<char16_t>(GetU16(key + kXEntName + 2 * k));
      }
    }
  }
  for (StorageHandle* c : h->storages) {
    HRESULT hr = RecordEnumerators(c, out);
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

// Enumerators go on from the same element in the rebuilt trees.
HRESULT RebindEnumerators(const std::vector<OpenEnumName>& open, FileStore* fs) {
  for (const OpenEnumName& o : open) {
    EnumHandle* e = o.e;
    e->head.fs = fs;
    e->head.entryId = e->head.owner->head.entryId;
    e->head.newEntryId = e->head.entryId;
    e->next = nullptr;
    e->nextId = kNoStream;
    if (o.atEnd) {
      continue;
    }
    TreeNode* node = nullptr;
    uint32_t id = 0;
    HRESULT hr = FindChild(&e->head.owner->children, o.name, nullptr, &id, &node);
    if (FAILED(hr)) {
      return hr;
    }
    e->next = node;
    e->nextId = id;
  }
  return S_OK;
}

// Open child storages take their elements' entries in the compacted file.
HRESULT RebindOpenStorages(const std::vector<OpenStorageName>& open, FileStore* fs) {
  for (const OpenStorageName& o : open) {
    StorageHandle* c = o.h;
    uint32_t id = 0;
    HRESULT hr = FindChild(&c->head.owner->children, o.name, nullptr, &id, nullptr);
    if (FAILED(hr)) {
      return hr;
    }
    TreeFree(&c->children.tree);
    c->head.fs = fs;
    c->head.entryId = id;
    c->head.newEntryId = id;
    hr = ChildTreeInit(&c->children, fs, id);
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

// Files on disk (the file medium, or one that wraps it under its name) are
// replaced by a renamed copy.
bool IsFileMedium(const FileStore* fs) {
  return fs->medium.path && fs->medium.desc->Open != nullptr && wcscmp(fs->medium.desc->name, L"FILE") == 0;
}

// Builds the compacted copy on the medium handle h (owned by the new store)
// and closes it again.
HRESULT BuildCopy(FileStore* fs, const wchar_t* name, void* h, const MediumDescriptor* desc) {
  StorageHandle* copy = nullptr;
  HRESULT hr = CreateFileStore(name, h, desc, (fs->flags & (kFlagBigSectors | kFlagExtended)) | kFlagNoCompaction, &copy);
  if (FAILED(hr)) {
    desc->Close(h);
    return hr;
  }
  // The copy takes the file's name only once it is whole and synced, so its
  // tables and directory are written once at the end.
  copy->head.fs->deferFlush = true;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kCopyChunk]);
  hr = buf ? SetClass(copy, fs->header + kHdrClassId, 1) : CF_E_NOMEMORY;
  // The root entry's class id may differ from the header's.
  ElementInfo rootInfo;
  if (SUCCEEDED(hr)) {
    hr = StatStorage(fs->roots[0], &rootInfo);
  }
  if (SUCCEEDED(hr)) {
    hr = SetClass(copy, rootInfo.classId, 0);
  }
  if (SUCCEEDED(hr)) {
    hr = CopyTree(fs->roots[0], copy, buf.get());
  }
  const HRESULT flushed = FlushDeferred(copy->head.fs);
  if (SUCCEEDED(hr)) {
    hr = flushed;
  }
  HRESULT c = CloseStorage(copy);
  return FAILED(hr) ? hr : c;
}

// The root handle moves to a store opened on the compacted file; the old
// store goes, closing its medium handle when closeOld is set.
HRESULT Reload(StorageHandle* root, void* h, bool closeOld) {
  FileStore* old = root->head.fs;
  StorageHandle* fresh = nullptr;
  HRESULT hr = OpenFileStore(old->medium.path.get(), h, old->medium.desc, old->flags & kOpenModeMask, &fresh);
  if (FAILED(hr)) {
    return hr;
  }
  FileStore* fs = fresh->head.fs;
  TreeFree(&root->children.tree);
  hr = ChildTreeInit(&root->children, fs, 0);
  if (FAILED(hr)) {
    return hr;
  }
  fs->roots[0] = root;
  root->head.fs = fs;
  UnregisterHandle(fresh);
  TreeFree(&fresh->children.tree);
  delete fresh;
  if (!closeOld) {
    old->medium.handle = nullptr;
  }
  FreeFileStore(old, closeOld);
  return S_OK;
}

void Probe(const char* step, int fd) {
  if (g_compactProbe != nullptr) {
    g_compactProbe(step, fd);
  }
}

void TraceSkipped(const std::wstring& path, const wchar_t* why) {
  WQTRACE_PrintfLine(nullptr, WQTRACE_LEVEL_WARNING, L"compaction of %ls skipped: %ls", path.c_str(), why);
}

// The file the store has open, under its real name: the folder that holds
// it, opened once, and the name in that folder that leads to the same inode.
// Everything after works on these descriptors, never on the path again.
struct RealFile {
  int dir = -1;
  std::string base;
  struct stat st {};
  RealFile() = default;
  RealFile(const RealFile&) = delete;
  RealFile& operator=(const RealFile&) = delete;
  ~RealFile() {
    if (dir >= 0) {
      close(dir);
    }
  }
};

// S_FALSE with why set when the file cannot be replaced by a renamed copy
// without harm: the name leads elsewhere now, or other names share the
// inode and would keep the old bytes.
HRESULT FindRealFile(const FileStore* fs, RealFile* out, const wchar_t** why) {
  const int fd = WQCFM_FileDescriptor(fs->medium.handle);
  if (fd < 0 || fstat(fd, &out->st) != 0) {
    return CF_E_WRITE;
  }
  if (out->st.st_nlink > 1) {
    *why = L"the file has other hard links";
    return S_FALSE;
  }
  char* narrow = nullptr;
  HRESULT hr = WQSTR_WideToLocale(fs->medium.path.get(), &narrow);
  if (FAILED(hr)) {
    return hr;
  }
  char* real = realpath(narrow, nullptr);
  free(narrow);
  if (real == nullptr) {
    *why = L"its name no longer leads to it";
    return S_FALSE;
  }
  std::string resolved = real;
  free(real);
  const size_t slash = resolved.rfind('/');
  out->base = resolved.substr(slash + 1);
  const std::string folder = slash == 0 ? "/" : resolved.substr(0, slash);
  out->dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat named {};
  if (out->dir < 0 || fstatat(out->dir, out->base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(named.st_mode) || named.st_dev != out->st.st_dev || named.st_ino != out->st.st_ino) {
    *why = L"its name no longer leads to it";
    return S_FALSE;
  }
  return S_OK;
}

// The copy is created empty and private (0600), then takes the old file's
// owner (where this process may give it) and permission bits on its own
// descriptor before it holds any data: no one else can open it in between
// and read through it what the old file kept from them.
HRESULT CreateCopy(const RealFile& real, std::string* name, int* fd) {
  *fd = -1;
  for (int i = 0; i < 100 && *fd < 0; ++i) {
    *name = real.base + ".compact" + std::to_string(i);
    *fd = openat(real.dir, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE, 0600);
    if (*fd < 0 && errno != EEXIST) {
      break;
    }
  }
  if (*fd < 0) {
    const int err = errno;
    return err == EACCES || err == EPERM || err == EROFS ? S_FALSE : WQHR_FromErrno(err);
  }
  Probe("created", *fd);
  (void)!fchown(*fd, real.st.st_uid, real.st.st_gid);  // only root may; others keep their own
  if (fchmod(*fd, real.st.st_mode & 0777) != 0) {
    close(*fd);
    *fd = -1;
    unlinkat(real.dir, name->c_str(), 0);
    return CF_E_WRITE;
  }
  return S_OK;
}

HRESULT CompactOnDisk(StorageHandle* root) {
  FileStore* fs = root->head.fs;
  const MediumDescriptor* file = fs->medium.desc;
  const std::wstring path = fs->medium.path.get();
  RealFile real;
  const wchar_t* why = nullptr;
  HRESULT hr = FindRealFile(fs, &real, &why);
  if (hr != S_OK) {
    if (hr == S_FALSE) {
      TraceSkipped(path, why);
    }
    return hr;
  }
  std::string name;
  int fd = -1;
  hr = CreateCopy(real, &name, &fd);
  if (hr != S_OK) {
    if (hr == S_FALSE) {
      TraceSkipped(path, L"no copy can be made in its folder");
    }
    return hr;
  }
  // Two handles on the copy: the copy's store closes one, the other becomes
  // the file's once the copy has its name.
  void* h = nullptr;
  void* kept = nullptr;
  hr = WQCFM_FileFromDescriptor(fd, &h);
  if (FAILED(hr)) {
    close(fd);
  } else {
    hr = file->Duplicate(h, nullptr, &kept);
    if (FAILED(hr)) {
      file->Close(h);
    }
  }
  if (SUCCEEDED(hr)) {
    hr = BuildCopy(fs, path.c_str(), h, file);
  }
  // The copy reaches the disk before it takes the old file's name; without
  // that a crash just after the rename could leave a name with no data.
  if (SUCCEEDED(hr)) {
    hr = g_compactSync(fd) == 0 ? S_OK : CF_E_WRITE;
  }
  if (SUCCEEDED(hr)) {
    hr = renameat(real.dir, name.c_str(), real.dir, real.base.c_str()) == 0 ? S_OK : WQHR_FromErrno(errno);
  }
  if (FAILED(hr)) {
    unlinkat(real.dir, name.c_str(), 0);
    if (kept != nullptr) {
      file->Close(kept);
    }
    return hr;
  }
  fsync(real.dir);  // the rename reaches the disk with the folder
  // From here the compacted file is the file; the old bytes are gone.
  hr = Reload(root, kept, true);
  if (FAILED(hr)) {
    file->Close(kept);
  }
  return hr;
}

// Other media: the copy is built after the old end and copied down.
HRESULT CompactInPlace(StorageHandle* root) {
  FileStore* fs = root->head.fs;
  const MediumDescriptor* desc = fs->medium.desc;
  if (desc->GetSize == nullptr || desc->Seek == nullptr || desc->Write == nullptr || desc->SetSize == nullptr) {
    return E_FAIL;
  }
  uint64_t end = 0;
  HRESULT hr = desc->GetSize(fs->medium.handle, &end);
  if (FAILED(hr)) {
    return hr;
  }
  WQCFSubMediumArg arg{end, desc};
  const MediumDescriptor* sub = WQCFM_SubMedium();
  void* view = nullptr;
  hr = sub->Duplicate(fs->medium.handle, &arg, &view);
  if (FAILED(hr)) {
    return hr;
  }
  void* reader = nullptr;
  hr = sub->Duplicate(fs->medium.handle, &arg, &reader);  // the copy's store closes its own view
  if (FAILED(hr)) {
    sub->Close(view);
    return hr;
  }
  hr = BuildCopy(fs, nullptr, view, sub);
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kCopyChunk]);
  if (SUCCEEDED(hr) && !buf) {
    hr = CF_E_NOMEMORY;
  }
  uint64_t pos = 0;
  if (SUCCEEDED(hr)) {
    hr = sub->Seek(reader, 0, &pos, 0);
  }
  if (SUCCEEDED(hr)) {
    hr = desc->Seek(fs->medium.handle, 0, &pos, 0);
  }
  uint64_t total = 0;
  while (SUCCEEDED(hr)) {
    uint32_t got = 0;
    hr = sub->Read(reader, buf.get(), kCopyChunk, &got);
    if (FAILED(hr) || got == 0) {
      break;
    }
    uint32_t put = 0;
    hr = desc->Write(fs->medium.handle, buf.get(), got, &put);
    if (SUCCEEDED(hr) && put != got) {
      hr = CF_E_WRITE;
    }
    total += got;
    if (got < kCopyChunk) {
      break;
    }
  }
  sub->Close(reader);
  if (SUCCEEDED(hr)) {
    hr = desc->SetSize(fs->medium.handle, total);
  }
  return SUCCEEDED(hr) ? Reload(root, fs->medium.handle, false) : hr;
}

}  // namespace

HRESULT CompactFileStore(StorageHandle* root) {
  FileStore* fs = root->head.fs;
  if (fs->medium.handle == nullptr || fs->medium.desc == nullptr) {
    return E_UNEXPECTED;
  }
  // Open streams would have to follow the renumbered directory mid-way;
  // open storages and enumerators are found again by name.
  if (fs->roots.size() != 1 || !OnlyStoragesBelow(root)) {
    return CF_E_SHARING;
  }
  std::vector<OpenStorageName> open;
  std::vector<OpenEnumName> enums;
  HRESULT hr = RecordOpenStorages(root, &open);
  if (SUCCEEDED(hr)) {
    hr = RecordEnumerators(root, &enums);
  }
  if (SUCCEEDED(hr)) {
    hr = IsFileMedium(fs) ? CompactOnDisk(root) : CompactInPlace(root);
  }
  if (hr == S_FALSE) {
    return hr;  // skipped: the file and its handles are as they were
  }
  if (SUCCEEDED(hr)) {
    hr = RebindOpenStorages(open, root->head.fs);
  }
  return SUCCEEDED(hr) ? RebindEnumerators(enums, root->head.fs) : hr;
}

HRESULT MaybeCompactFileStore(StorageHandle* root) {
  FileStore* fs = root->head.fs;
  int64_t freeBytes = static_cast<int64_t>(fs->fat.freeBalance) * fs->sectorSize +
                      static_cast<int64_t>(fs->miniFat.freeBalance) * fs->miniSectorSize;
  uint64_t cur = 0;
  if (fs->medium.desc == nullptr || fs->medium.desc->GetSize == nullptr ||
      FAILED(fs->medium.desc->GetSize(fs->medium.handle, &cur)) || fs->baseSize == 0 || cur == 0) {
    return S_OK;
  }
  uint64_t base = fs->baseSize;
  if (base - static_cast<uint64_t>(freeBytes) >= cur) {
    return S_OK;
  }
  uint64_t pct = (cur - base + static_cast<uint64_t>(freeBytes)) * 100 / cur;
  struct Step {
    uint64_t size;
    uint64_t pct;
  };
  static constexpr Step kSteps[] = {
      {104857600, 25}, {314572800, 28}, {524288000, 30}, {1048576000, 32}, {2097152000, 35}};
  bool compact = pct >= 40;
  for (const Step& s : kSteps) {
    compact = compact || (cur <= s.size && pct >= s.pct);
  }
  return compact ? CompactFileStore(root) : S_OK;
}

HRESULT FlushFileStore(StorageHandle* storage, uint32_t flag) {
  FileStore* fs = storage->head.fs;
  if ((fs->flags & kFlagReadOnly) != 0 || (storage->head.state & kStateReadOnly) != 0) {
    return CF_E_READONLY;
  }
  if (fs->roots.empty()) {
    return E_UNEXPECTED;
  }
  StorageHandle* root = fs->roots[0];
  if (flag == 0) {
    return CompactFileStore(root);
  }
  return (fs->flags & kFlagNoCompaction) != 0 ? S_OK : MaybeCompactFileStore(root);
}

}  // namespace cfengine
