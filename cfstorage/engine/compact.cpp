// Compaction: the live elements are copied into a new compound file, which
// then replaces the old one. A file on disk is rebuilt beside itself and
// renamed over the old name, so a crash leaves either the old file or the new
// one; other media get the copy after their end, which the header takes over
// before the copy moves down.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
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
#include "foundation/wqsidefiles.h"
#include "foundation/wqtrace.h"

namespace cfengine {

using namespace cfformat;

void (*g_compactProbe)(const char* step, int fd) = nullptr;
int (*g_compactSync)(int fd) = fsync;

namespace {

constexpr uint32_t kCopyChunk = 1048576;

// A stream's bytes go over through a buffer of this size, which stays in
// the processor's cache; each chunk of the stream is still placed as one
// write of it would place it, so the copy's layout owes nothing to the
// buffer.
constexpr uint32_t kCopyPiece = 65536;

HRESULT CopyStreamBytes(StreamState* from, StreamState* to, uint8_t* buf) {
  uint64_t total = 0;
  HRESULT hr = S_OK;
  bool more = true;
  while (more && SUCCEEDED(hr)) {
    const uint64_t left = from->position < from->size ? from->size - from->position : 0;
    const uint64_t chunk = std::min<uint64_t>(kCopyChunk, left);
    more = chunk == kCopyChunk;
    for (uint64_t done = 0; done < chunk && SUCCEEDED(hr);) {
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kCopyPiece, chunk - done));
      uint32_t got = 0;
      hr = StreamRead(from, buf, want, &got);
      if (FAILED(hr)) {
        break;
      }
      to->appendAhead = got == want ? chunk - done - got : 0;
      uint32_t put = 0;
      hr = got > 0 ? StreamWrite(to, buf, got, &put) : S_OK;
      to->appendAhead = 0;
      if (SUCCEEDED(hr) && put != got) {
        hr = CF_E_WRITE;
      }
      total += put;
      done += got;
      if (got < want) {
        more = false;
        break;
      }
    }
  }
  return FAILED(hr) ? hr : StreamSetSize(to, total, false);
}

// The copy's directory is written out as it grows and its sectors and tree
// nodes let go, so that it is never held whole beside the file's own: this
// many elements are copied between two such steps.
constexpr uint32_t kCopyHeldElements = 2048;

struct CopyRun {
  StorageHandle* root;  // the copy's
  uint8_t* buf;
  uint32_t sinceSpill = 0;
};

void OpenBelow(StorageHandle* h, std::vector<StorageHandle*>* out) {
  for (StorageHandle* c : h->storages) {
    out->push_back(c);
    OpenBelow(c, out);
  }
}

// Changed directory and table sectors of the copy go where they lie (nothing
// names the copy yet); then every clean directory sector and every tree node
// goes. Later insertions load again the few nodes they walk through, which
// for elements copied in name order are those along the right edge.
HRESULT SpillCopy(StorageHandle* root) {
  FileStore* fs = root->head.fs;
  HRESULT hr = FlushDeferred(fs);
  fs->deferFlush = true;
  if (FAILED(hr)) {
    return hr;
  }
  DirCache& d = fs->dir;
  // A sector loaded again lists its free entries only while the list is not
  // known whole; it is once every sector was in memory.
  if (!d.freeListed) {
    if (std::any_of(d.items.begin(), d.items.end(), [](const DirItem& item) { return !item.buf; })) {
      return S_OK;
    }
    d.freeListed = true;
  }
  std::vector<StorageHandle*> open{root};
  try {
    OpenBelow(root, &open);
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  // Tree nodes point into the sectors: they go first.
  for (StorageHandle* h : open) {
    TreeFree(&h->children.tree);
  }
  for (DirItem& item : d.items) {
    if (!item.dirty) {
      item.buf.reset();
      item.committed.reset();
    }
  }
  for (StorageHandle* h : open) {
    hr = ChildTreeInit(&h->children, fs, h->head.entryId);
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

HRESULT CopiedOne(CopyRun* run) {
  if (++run->sinceSpill < kCopyHeldElements) {
    return S_OK;
  }
  run->sinceSpill = 0;
  return SpillCopy(run->root);
}

// The times of child id of d, a stream the copy has just made, put into its
// entry where it lies (what SetElementTimes does, without looking the name
// up again or taking the entry out and back in).
HRESULT SetTimesOf(StorageHandle* d, uint32_t id, WQFileTime creation, WQFileTime modification) {
  FileStore* fs = d->head.fs;
  uint8_t* e = nullptr;
  HRESULT hr = GetEntry(fs, id, &e);
  if (FAILED(hr)) {
    return hr;
  }
  PutU64(e + DiskAt(fs, kXEntCreationTime), creation);
  PutU64(e + DiskAt(fs, kXEntModificationTime), modification);
  hr = MarkEntryDirty(fs, id);
  return SUCCEEDED(hr) ? Commit(fs) : hr;
}

// The stream with entry id in s copied into d as a new element called
// name, which d cannot hold yet: its entry is made and both sides are read
// and written without a look-up by name or a handle. *made: its entry.
HRESULT CopyNewStream(StorageHandle* s, uint32_t id, uint64_t size, StorageHandle* d, const char16_t* name,
                      uint8_t* buf, uint32_t* made) {
  if (!StreamSizeFits(s->head.fs, size)) {
    return CF_E_CORRUPT;
  }
  FileStore* fs = d->head.fs;
  HRESULT hr = GetFreeEntry(fs, made);
  if (FAILED(hr)) {
    return hr;
  }
  uint8_t e[kXEntrySize];
  BuildEntry(e, name, kTypeStream);
  hr = SetChildEntry(fs, &d->children, *made, e);
  if (SUCCEEDED(hr)) {
    hr = Commit(fs);
  }
  if (FAILED(hr)) {
    return hr;
  }
  StreamState from;
  StreamInit(&from, s->head.fs, s, id, size);
  StreamState to;
  StreamInit(&to, fs, d, *made, 0);
  hr = CopyStreamBytes(&from, &to, buf);
  const HRESULT settled = StreamSettle(&to);
  return FAILED(hr) ? hr : settled;
}

// The same through handles, over an element of the same name the copy may
// hold already (a damaged tree can hand out a name twice).
HRESULT CopyStreamByName(StorageHandle* s, StorageHandle* d, const wchar_t* name, uint8_t* buf, uint32_t* made) {
  DestroyElement(d, name);
  StreamHandle* to = nullptr;
  StreamHandle* from = nullptr;
  HRESULT hr = CreateStream(d, name, 0, &to);
  if (SUCCEEDED(hr)) {
    *made = to->head.entryId;
    hr = OpenStream(s, name, 0, &from);
  }
  if (SUCCEEDED(hr)) {
    hr = CopyStreamBytes(&from->st, &to->st, buf);
  }
  if (from != nullptr) {
    CloseStream(from);
  }
  if (to != nullptr) {
    CloseStream(to);
  }
  return hr;
}

// The element with entry id in s as an enumerator tells it.
HRESULT ReadElementInfo(StorageHandle* s, uint32_t id, ElementInfo* info) {
  uint8_t* e = nullptr;
  HRESULT hr = GetEntry(s->head.fs, id, &e);
  if (SUCCEEDED(hr)) {
    FillCachedInfo(s->head.fs, e, info);
  }
  return hr;
}

// What a copy's pass over s needs of the element with entry id, read from
// its entry where it lies: its type, and only for an element of the pass's
// type more. A stream's size and times go into info, and its name in UTF-16
// for the copy's entry into name (*plain) where the entry's units are that
// name as they stand (no surrogates, ending within the field and the copy's
// bound); otherwise, and for a storage, info is filled whole as an
// enumerator fills it, wide name and class id included.
HRESULT ReadElement(StorageHandle* s, uint32_t id, uint32_t pass, uint32_t maxUnits, ElementInfo* info,
                    char16_t name[kNameBufUnits], bool* plain) {
  FileStore* fs = s->head.fs;
  uint8_t* e = nullptr;
  HRESULT hr = GetEntry(fs, id, &e);
  if (FAILED(hr)) {
    return hr;
  }
  *plain = false;
  info->type = e[DiskAt(fs, kXEntType)];
  if (info->type != pass) {
    return S_OK;
  }
  if (info->type == kTypeStream) {
    info->size = GetU64(e + DiskAt(fs, kXEntSize));
    info->creationTime = GetU64(e + DiskAt(fs, kXEntCreationTime));
    info->modificationTime = GetU64(e + DiskAt(fs, kXEntModificationTime));
    CachedEntryName(fs, e, name);
    const uint32_t field = std::min(NameFieldUnits(fs), kNameBufUnits - 1);
    uint32_t n = 0;
    bool surrogate = false;
    for (; n < field && name[n] != 0; ++n) {
      surrogate = surrogate || (name[n] >= 0xD800 && name[n] <= 0xDFFF);
    }
    *plain = !surrogate && n < field && n <= maxUnits;
  }
  if (!*plain) {
    FillCachedInfo(fs, e, info);
  }
  return S_OK;
}

// Streams of a storage before its sub-storages, each group in name order;
// class ids and element times go with the elements. While the names come
// in strictly rising order, none of them can be in the copy yet.
HRESULT CopyTree(StorageHandle* s, StorageHandle* d, CopyRun* run) {
  const uint32_t maxUnits = d->head.fs->maxNameUnits;
  for (uint32_t pass : {uint32_t{kTypeStream}, uint32_t{kTypeStorage}}) {
    ElementInfo info;
    EnumHandle* e = nullptr;
    TreeNode* first = nullptr;
    HRESULT hr = NextChild(&s->children, nullptr, &first);
    uint32_t id = first != nullptr ? first->id : kNoStream;  // info's entry in s
    if (SUCCEEDED(hr)) {
      hr = OpenEnum(s, &info, &e);
    }
    char16_t name[kNameBufUnits];
    char16_t before[kNameBufUnits];
    bool plain = false;
    bool rising = true;
    bool any = false;
    if (SUCCEEDED(hr)) {
      hr = ReadElement(s, id, pass, maxUnits, &info, name, &plain);
    }
    while (SUCCEEDED(hr)) {
      if (info.type == pass) {
        uint32_t made = kNoStream;  // the stream's entry in the copy
        if (pass == kTypeStream) {
          hr = plain ? S_OK : NameToUtf16(info.name, name, maxUnits);
          if (SUCCEEDED(hr)) {
            rising = rising && (!any || CompareNames(before, name) < 0);
            any = true;
            memcpy(before, name, sizeof name);
            if (!rising && plain) {
              hr = ReadElementInfo(s, id, &info);
            }
          }
          if (SUCCEEDED(hr)) {
            hr = rising ? CopyNewStream(s, id, info.size, d, name, run->buf, &made)
                        : CopyStreamByName(s, d, info.name, run->buf, &made);
          }
        } else {
          DestroyElement(d, info.name);
          StorageHandle* to = nullptr;
          StorageHandle* from = nullptr;
          hr = OpenStorage(d, info.name, kOpenCreate, &to);
          if (SUCCEEDED(hr)) {
            hr = OpenStorage(s, info.name, 0, &from);
          }
          if (SUCCEEDED(hr)) {
            hr = CopyTree(from, to, run);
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
          hr = made != kNoStream ? SetTimesOf(d, made, info.creationTime, info.modificationTime)
                                 : SetElementTimes(d, info.name, &info.creationTime, &info.modificationTime);
        }
        if (SUCCEEDED(hr)) {
          hr = CopiedOne(run);
        }
        if (FAILED(hr)) {
          break;
        }
      }
      id = e->nextId;
      hr = NextElement(e, nullptr);
      if (SUCCEEDED(hr)) {
        hr = ReadElement(s, id, pass, maxUnits, &info, name, &plain);
      }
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

// Every entry of fs's directory, in the order its sectors lie in the chain,
// each sector read once: from the cache where it is loaded (it may hold what
// the medium does not yet) or has room to stay for a second pass, else in
// runs from the medium. What the first pass over a directory the cache
// cannot hold reads from the medium is kept, up to kHeldDirectory bytes,
// and the passes after it take those sectors from there: the medium gives
// each sector once, and no sector is held twice.
constexpr uint32_t kEntryRun = 64;
// A container's most entries take 8 MiB of directory.
constexpr uint64_t kHeldDirectory = 16u << 20;

struct DirectoryPasses {
  std::vector<uint8_t> run;
  std::vector<uint8_t> held;  // room reserved by the first pass
  // Where item i's bytes begin in held, or kNotHeld; empty when nothing is
  // held.
  static constexpr uint32_t kNotHeld = UINT32_MAX;
  std::vector<uint32_t> heldAt;
  bool first = true;
};

template <class Each>
HRESULT EachEntry(FileStore* fs, DirectoryPasses* passes, Each each) {
  const DirCache& d = fs->dir;
  const uint32_t perSector = fs->entriesPerSector;
  const uint32_t step = DiskStep(fs);
  const uint32_t count = static_cast<uint32_t>(d.items.size());
  const size_t ss = fs->sectorSize;
  const bool cached = DirectoryFitsCache(fs);
  std::vector<uint32_t>& heldAt = passes->heldAt;
  if (passes->first && !cached) {
    const auto unloadedItems = [](const DirItem& item) { return !item.buf; };
    const uint64_t unloaded = static_cast<uint64_t>(std::count_if(d.items.begin(), d.items.end(), unloadedItems));
    if (unloaded * ss <= kHeldDirectory) {
      try {
        passes->held.reserve(unloaded * ss);
        heldAt.assign(count, DirectoryPasses::kNotHeld);
      } catch (...) {
        heldAt.clear();  // each pass reads the medium
      }
    }
  }
  passes->first = false;
  auto isHeld = [&](uint32_t i) { return !heldAt.empty() && heldAt[i] != DirectoryPasses::kNotHeld; };
  for (uint32_t i = 0; i < count;) {
    const uint8_t* at = isHeld(i) ? passes->held.data() + heldAt[i] : nullptr;
    uint32_t n = 1;
    if (at == nullptr) {
      uint8_t* entry = nullptr;
      HRESULT loaded = cached ? GetEntry(fs, i * perSector, &entry) : S_OK;
      if (FAILED(loaded)) {
        return loaded;
      }
      at = d.items[i].buf.get();
    }
    if (at == nullptr) {
      while (n < kEntryRun && i + n < count && !d.items[i + n].buf && !isHeld(i + n) &&
             d.items[i + n].sector == d.items[i].sector + n) {
        ++n;
      }
      passes->run.resize(n * ss);
      HRESULT hr = ReadSectorRun(fs, d.items[i].sector, n, passes->run.data());
      if (FAILED(hr)) {
        return hr;
      }
      at = passes->run.data();
      for (uint32_t k = 0; k < n && !heldAt.empty() && passes->held.capacity() - passes->held.size() >= ss; ++k) {
        heldAt[i + k] = static_cast<uint32_t>(passes->held.size());
        passes->held.insert(passes->held.end(), at + k * ss, at + (k + 1) * ss);
      }
    }
    for (uint32_t k = 0; k < n; ++k) {
      for (uint32_t j = 0; j < perSector; ++j) {
        HRESULT hr = each((i + k) * perSector + j, at + k * ss + j * step);
        if (FAILED(hr)) {
          return hr;
        }
      }
    }
    i += n;
  }
  return S_OK;
}

// What the copy by shape keeps of an entry between its passes.
struct EntryLinks {
  uint32_t left = kNoStream;
  uint32_t right = kNoStream;
  uint32_t child = kNoStream;
};

// The most pairs of names whose starts are alike that a copy by shape
// compares whole (in a third pass over the directory); more go by name.
constexpr size_t kUndecidedPairs = 16384;

bool HintBefore(const TreeHint& a, const TreeHint& b) { return a.high != b.high ? a.high < b.high : a.low < b.low; }

// The copy takes the file's trees as they stand: a first pass over the
// directory keeps each entry's links and the start of its name, a walk of
// the links in memory finds the live entries and numbers them in the order
// they lie, and a second pass writes each into the copy with its links
// translated, its stream's bytes after it. No name is looked up or inserted,
// so the file's directory is read once in sector order (twice when it is
// too large to hold) whatever the order of its names. S_FALSE, before
// anything was written, when the trees are not sound (a link out of range
// or met twice, an entry or name a copy by name would mend, names that do
// not rise or cannot be told apart by their start): the copy by name serves
// then.
HRESULT CopyByShape(FileStore* fs, StorageHandle* copy, uint8_t* buf) {
  FileStore* cfs = copy->head.fs;
  const uint32_t n = EntryCount(fs);
  const uint32_t field = NameFieldUnits(fs);
  if (n == 0 || cfs->extended != fs->extended || cfs->entriesPerSector != fs->entriesPerSector ||
      NameFieldUnits(cfs) != field) {
    return S_FALSE;
  }
  std::vector<EntryLinks> links(n);
  std::vector<TreeHint> hints(n);
  std::vector<uint8_t> kind(n, kTypeFree);  // kTypeFree also for an entry a copy could not take as it is
  DirectoryPasses passes;
  const uint32_t maxUnits = std::min(cfs->maxNameUnits, kNameBufUnits - 1);
  HRESULT hr = EachEntry(fs, &passes, [&](uint32_t id, const uint8_t* e) {
    const uint8_t type = e[DiskAt(fs, kXEntType)];
    links[id] = EntryLinks{GetU32(e + DiskAt(fs, kXEntLeft)), GetU32(e + DiskAt(fs, kXEntRight)),
                           GetU32(e + DiskAt(fs, kXEntChild))};
    if (id == 0) {
      kind[id] = type == kTypeRoot ? type : kTypeFree;
      return S_OK;
    }
    uint32_t len = 0;
    while (len < field && GetU16(e + DiskAt(fs, kXEntName) + 2 * len) != 0) {
      ++len;
    }
    bool paired = true;  // a copy by name refuses a lone half of a pair, and re-encodes pairs
    for (uint32_t u = 0; u < len; ++u) {
      const uint16_t c = GetU16(e + DiskAt(fs, kXEntName) + 2 * u);
      paired = paired && (c < 0xD800 || c > 0xDFFF);
    }
    const bool named = paired && len >= 1 && len < field && len <= maxUnits && GetU16(e + DiskAt(fs, kXEntNameLength)) == 2 * (len + 1);
    if (named && (type == kTypeStorage || (type == kTypeStream && StreamSizeFits(fs, GetU64(e + DiskAt(fs, kXEntSize)))))) {
      kind[id] = type;
      EntryNameHint(e, &hints[id], field);
    }
    return S_OK;
  });
  if (FAILED(hr) || kind[0] != kTypeRoot) {
    return FAILED(hr) ? hr : S_FALSE;
  }
  // Each tree in name order: every entry met once, each name after the one
  // before it.
  std::vector<uint32_t> newId(n, kNoStream);
  std::vector<uint32_t> trees{links[0].child};
  std::vector<uint32_t> path;
  std::vector<std::pair<uint32_t, uint32_t>> undecided;  // neighbours in name order whose starts are equal
  while (!trees.empty()) {
    uint32_t at = trees.back();
    trees.pop_back();
    const TreeHint* prev = nullptr;
    uint32_t prevId = 0;
    for (;;) {
      for (; at != kNoStream; at = links[at].left) {
        if (at == 0 || at >= n || kind[at] == kTypeFree || newId[at] != kNoStream) {
          return S_FALSE;
        }
        newId[at] = 0;  // met
        path.push_back(at);
      }
      if (path.empty()) {
        break;
      }
      const uint32_t id = path.back();
      path.pop_back();
      if (prev != nullptr && !HintBefore(hints[prevId], hints[id])) {
        // Equal starts: the whole names decide, read below.
        if (HintBefore(hints[id], hints[prevId]) || undecided.size() >= kUndecidedPairs) {
          return S_FALSE;
        }
        undecided.push_back({prevId, id});
      }
      prev = &hints[id];
      prevId = id;
      if (kind[id] == kTypeStorage) {
        trees.push_back(links[id].child);
      }
      at = links[id].right;
    }
  }
  std::vector<TreeHint>().swap(hints);
  if (!undecided.empty()) {
    std::vector<uint32_t> ids;
    for (const auto& [a, b] : undecided) {
      ids.push_back(a);
      ids.push_back(b);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<std::u16string> names(ids.size());
    hr = EachEntry(fs, &passes, [&](uint32_t id, const uint8_t* e) {
      const auto at = std::lower_bound(ids.begin(), ids.end(), id);
      if (at != ids.end() && *at == id) {
        char16_t units[kNameBufUnits];
        CachedEntryName(fs, e, units);
        names[at - ids.begin()] = units;
      }
      return S_OK;
    });
    if (FAILED(hr)) {
      return hr;
    }
    auto name = [&](uint32_t id) { return names[std::lower_bound(ids.begin(), ids.end(), id) - ids.begin()].c_str(); };
    for (const auto& [a, b] : undecided) {
      if (CompareNames(name(a), name(b)) >= 0) {
        return S_FALSE;
      }
    }
  }
  uint32_t next = 1;
  for (uint32_t id = 1; id < n; ++id) {
    if (newId[id] == 0) {
      newId[id] = next++;
    }
  }
  newId[0] = 0;
  auto moved = [&](uint32_t id) { return id == kNoStream ? kNoStream : newId[id]; };
  DirCache& cd = cfs->dir;
  uint32_t sinceSpill = 0;
  hr = EachEntry(fs, &passes, [&](uint32_t id, const uint8_t* e) {
    const uint32_t made = newId[id];
    if (id == 0 || made == kNoStream) {
      return S_OK;
    }
    uint32_t free = 0;
    HRESULT r = cd.freeEntries.empty() ? GetFreeEntry(cfs, &free) : S_OK;
    if (SUCCEEDED(r) && (cd.freeEntries.empty() || cd.freeEntries.front() != made)) {
      r = E_UNEXPECTED;  // the copy's entries are taken in order, from its first free one on
    }
    uint8_t* to = nullptr;
    if (SUCCEEDED(r)) {
      cd.freeEntries.erase(cd.freeEntries.begin());
      r = GetEntry(cfs, made, &to);
    }
    if (FAILED(r)) {
      return r;
    }
    const uint32_t step = DiskStep(fs);
    memcpy(to, e, step);
    PutU32(to + DiskAt(cfs, kXEntLeft), moved(links[id].left));
    PutU32(to + DiskAt(cfs, kXEntRight), moved(links[id].right));
    PutU32(to + DiskAt(cfs, kXEntChild), kind[id] == kTypeStorage ? moved(links[id].child) : kNoStream);
    const uint64_t size = GetU64(e + DiskAt(fs, kXEntSize));
    if (kind[id] == kTypeStream) {
      PutU32(to + DiskAt(cfs, kXEntStartSector), kEndOfChain);
      PutU64(to + DiskAt(cfs, kXEntSize), 0);
    }
    r = MarkEntryDirty(cfs, made);
    if (SUCCEEDED(r)) {
      r = Commit(cfs);
    }
    if (SUCCEEDED(r) && kind[id] == kTypeStream) {
      // The stream's start is read from its entry, which is at hand: it
      // is not read again alone.
      fs->dir.aloneId[0] = id;
      memcpy(fs->dir.alone[0], e, step);
      StreamState from;
      StreamInit(&from, fs, fs->roots[0], id, size);
      StreamState into;
      StreamInit(&into, cfs, nullptr, made, 0);
      r = CopyStreamBytes(&from, &into, buf);
      const HRESULT settled = StreamSettle(&into);
      r = FAILED(r) ? r : settled;
      if (SUCCEEDED(r)) {
        r = SetTimesOf(copy, made, GetU64(e + DiskAt(fs, kXEntCreationTime)), GetU64(e + DiskAt(fs, kXEntModificationTime)));
      }
    }
    if (SUCCEEDED(r) && ++sinceSpill >= kCopyHeldElements) {
      sinceSpill = 0;
      r = SpillCopy(copy);
    }
    return r;
  });
  // The root's tree goes in last: until then a spill finds it empty.
  uint8_t* root = nullptr;
  if (SUCCEEDED(hr)) {
    hr = GetEntry(cfs, 0, &root);
  }
  if (SUCCEEDED(hr)) {
    PutU32(root + DiskAt(cfs, kXEntChild), moved(links[0].child));
    hr = MarkEntryDirty(cfs, 0);
  }
  if (SUCCEEDED(hr)) {
    hr = Commit(cfs);
  }
  return SUCCEEDED(hr) ? SpillCopy(copy) : hr;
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
    CachedEntryName(c->head.fs, e, out->back().name);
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
      CachedEntryName(e->head.fs, static_cast<const uint8_t*>(e->next->key), out->back().name);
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
  // tables and directory are written where they lie, unsynced, only at the
  // end and when its directory has grown by a step (SpillCopy).
  copy->head.fs->deferFlush = true;
  copy->head.fs->copy = true;
  // The copy finds a name only where a damaged tree hands one out twice:
  // its trees serve that, and no index of its names is kept.
  NameIndexOff(copy->head.fs);
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kCopyPiece]);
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
    CopyRun run{copy, buf.get()};
    HoldMiniSectors(fs, true);
    try {
      hr = CopyByShape(fs, copy, buf.get());
    } catch (...) {
      hr = CF_E_NOMEMORY;
    }
    if (hr == S_FALSE) {
      hr = CopyTree(fs->roots[0], copy, &run);
    }
    HoldMiniSectors(fs, false);
  }
  const HRESULT flushed = FlushDeferred(copy->head.fs);
  if (SUCCEEDED(hr)) {
    hr = flushed;
  }
  HRESULT c = CloseStorage(copy);
  return FAILED(hr) ? hr : c;
}

// The root handle moves to a store opened on the compacted file; the old
// store goes, closing its medium handle when closeOld is set. A compaction
// is mostly followed by a read of the whole file (the seal's digest): the
// directory the open reads is kept for it, until the first write or the end
// of that read.
HRESULT Reload(StorageHandle* root, void* h, bool closeOld) {
  FileStore* old = root->head.fs;
  StorageHandle* fresh = nullptr;
  HRESULT hr = OpenFileStore(old->medium.path.get(), h, old->medium.desc,
                             (old->flags & kOpenModeMask) | kOpenKeepDirectory, &fresh);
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

// S_FALSE with why set when the name leads elsewhere now.
HRESULT FindRealFileOf(int fd, const wchar_t* path, RealFile* out, const wchar_t** why) {
  if (fd < 0 || fstat(fd, &out->st) != 0) {
    return CF_E_WRITE;
  }
  char* narrow = nullptr;
  HRESULT hr = WQSTR_WideToLocale(path, &narrow);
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

// The same for a store's file, S_FALSE also when other names share the
// inode: they would keep the old bytes.
HRESULT FindRealFile(const FileStore* fs, RealFile* out, const wchar_t** why) {
  HRESULT hr = FindRealFileOf(WQCFM_FileDescriptor(fs->medium.handle), fs->medium.path.get(), out, why);
  if (hr == S_OK && out->st.st_nlink > 1) {
    *why = L"the file has other hard links";
    return S_FALSE;
  }
  return hr;
}

// The copy's name: the file's own, ".compact" and twelve random hex digits,
// so that nobody can create it in advance. Copies of earlier versions were
// numbered from 0 to 99.
constexpr char kCopyMark[] = ".compact";
constexpr size_t kCopyRandomDigits = 12;

bool RandomCopyName(const std::string& base, std::string* name) {
  uint8_t bytes[kCopyRandomDigits / 2];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno != EINTR) {
      return false;
    }
    got += n > 0 ? static_cast<size_t>(n) : 0;
  }
  static const char kHex[] = "0123456789abcdef";
  *name = base + kCopyMark;
  for (uint8_t b : bytes) {
    *name += kHex[b >> 4];
    *name += kHex[b & 15];
  }
  return true;
}

// Whether entry names a compaction copy of the file called base.
bool IsCopyName(const std::string& base, const char* entry) {
  const size_t head = base.size() + sizeof kCopyMark - 1;
  if (strncmp(entry, base.c_str(), base.size()) != 0 ||
      strncmp(entry + base.size(), kCopyMark, sizeof kCopyMark - 1) != 0) {
    return false;
  }
  const char* tail = entry + head;
  const size_t n = strlen(tail);
  const bool numbered = (n == 1 || n == 2) && strspn(tail, "0123456789") == n;
  const bool random = n == kCopyRandomDigits && strspn(tail, "0123456789abcdef") == n;
  return numbered || random;
}

// Whether a user other than the file's owner could rename names in its
// folder: they could move the copy aside and put a file of their own (or a
// link) under the copy's name before it is renamed over the file. The
// folder's owner may rename in it; others only with write permission, and
// in a sticky folder only names they own.
bool OthersMayRename(const RealFile& real) {
  struct stat folder {};
  if (fstat(real.dir, &folder) != 0) {
    return true;
  }
  const uid_t me = geteuid();
  const auto ours = [&](uid_t uid) { return uid == 0 || uid == me || uid == real.st.st_uid; };
  if (!ours(folder.st_uid)) {
    return true;
  }
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0;
}

// Whether a copy-like name could be a copy of ours, told by the name alone:
// a regular file with one link, owned by the file's owner or by this
// process's user. Anything else is passed over without being opened.
bool MayBeOurCopy(const RealFile& real, const char* name) {
  struct stat named {};
  return fstatat(real.dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode) &&
         named.st_nlink == 1 && (named.st_uid == real.st.st_uid || named.st_uid == geteuid());
}

// Copies that a killed compaction left beside the file are removed once no
// writer holds them: a compaction holds its copy's lock from its creation
// until the store that took it over closes. Only copies owned by the file's
// owner (or by this process's user) are taken for ours. Others may make any
// number of names like a copy's where they can write, so only the first few
// are looked at; a copy past them stays until they go.
void RemoveStaleCopies(const RealFile& real) {
  const int scan = openat(real.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = scan >= 0 ? fdopendir(scan) : nullptr;
  if (d == nullptr) {
    if (scan >= 0) {
      close(scan);
    }
    return;
  }
  std::vector<std::string> found;
  for (const struct dirent* e; found.size() < kCopyNamesLookedAt && (e = readdir(d)) != nullptr;) {
    if (IsCopyName(real.base, e->d_name)) {
      found.emplace_back(e->d_name);
    }
  }
  closedir(d);
  for (const std::string& name : found) {
    Probe("looked at", -1);
    if (!MayBeOurCopy(real, name.c_str())) {
      continue;
    }
    const int fd = openat(real.dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    Probe("stale?", fd);
    struct stat held {};
    struct stat named {};
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_nlink == 1 &&
        (held.st_uid == real.st.st_uid || held.st_uid == geteuid()) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(real.dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      unlinkat(real.dir, name.c_str(), 0);
    }
    close(fd);
  }
}

}  // namespace

HRESULT SyncNewFile(FileStore* fs) {
  HRESULT hr = SyncMedium(fs);
  if (FAILED(hr) || !fs->medium.path) {
    return hr;
  }
  RealFile real;
  const wchar_t* why = nullptr;
  hr = FindRealFileOf(WQCFM_FileDescriptor(fs->medium.handle), fs->medium.path.get(), &real, &why);
  if (hr == S_FALSE) {
    return CF_E_WRITE;  // the name leads elsewhere already: it cannot be made to last
  }
  if (FAILED(hr)) {
    return hr;
  }
  return g_compactSync(real.dir) == 0 ? S_OK : WQHR_FromErrno(errno);
}

// At a writable open the same removal runs, so copies do not wait for the
// next compaction; where other users may rename in the folder, a name
// checked here could lead to their file by the time it is removed.
void RemoveStaleCompactionCopies(StorageHandle* root) {
  FileStore* fs = root->head.fs;
  if (!IsFileMedium(fs) || (fs->flags & kFlagReadOnly) != 0) {
    return;
  }
  RealFile real;
  const wchar_t* why = nullptr;
  if (FindRealFile(fs, &real, &why) == S_OK && !OthersMayRename(real)) {
    RemoveStaleCopies(real);
  }
}

namespace {

// The copy is created empty and private (0600) under a random name and
// locked at once, then takes the old file's owner (where this process may
// give it) and permission bits on its own descriptor before it holds any
// data: no one else can open it in between and read through it what the old
// file kept from them, nor hold a lock on it that would keep the writer from
// the file it becomes. S_FALSE when no copy can be made.
HRESULT CreateCopy(const RealFile& real, std::string* name, int* fd, int* slot, const wchar_t** why) {
  *fd = -1;
  *slot = -1;
  *why = L"no copy can be made in its folder";
  int err = EEXIST;
  for (int i = 0; i < 8 && *fd < 0 && err == EEXIST; ++i) {
    if (!RandomCopyName(real.base, name)) {
      return S_FALSE;
    }
    *fd = openat(real.dir, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE, 0600);
    err = *fd < 0 ? errno : 0;
  }
  if (*fd < 0) {
    if (err == EEXIST) {
      *why = L"every name tried for its copy was taken";
    }
    return err == EEXIST || err == EACCES || err == EPERM || err == EROFS ? S_FALSE : WQHR_FromErrno(err);
  }
  // A signal that ends the process from here on takes the copy with it.
  *slot = WQFILE_RegisterSideFile(real.dir, name->c_str());
  // Nobody else can open the copy yet; a lock that fails here was taken by
  // a process of this user in between.
  Probe("opened", *fd);
  if (flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    close(*fd);
    *fd = -1;
    unlinkat(real.dir, name->c_str(), 0);
    WQFILE_ReleaseSideFile(*slot);
    *why = L"its copy is locked by another process";
    return S_FALSE;
  }
  // A writable open of the file elsewhere may have taken the copy, not yet
  // locked, for a stale one and removed it: it could never become the file.
  struct stat mine {};
  struct stat named {};
  if (fstat(*fd, &mine) != 0 || fstatat(real.dir, name->c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
    close(*fd);
    *fd = -1;
    WQFILE_ReleaseSideFile(*slot);
    *why = L"its copy was removed by another process";
    return S_FALSE;
  }
  Probe("created", *fd);
  (void)!fchown(*fd, real.st.st_uid, real.st.st_gid);  // only root may; others keep their own
  if (fchmod(*fd, real.st.st_mode & 0777) != 0) {
    close(*fd);
    *fd = -1;
    unlinkat(real.dir, name->c_str(), 0);
    WQFILE_ReleaseSideFile(*slot);
    return CF_E_WRITE;
  }
  return S_OK;
}

HRESULT CompactInPlace(StorageHandle* root);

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
  // Where another user could swap the copy for a file of their own before
  // it takes the name, the file is compacted where it lies instead.
  if (OthersMayRename(real)) {
    return CompactInPlace(root);
  }
  RemoveStaleCopies(real);
  std::string name;
  int fd = -1;
  int slot = -1;
  hr = CreateCopy(real, &name, &fd, &slot, &why);
  if (hr != S_OK) {
    if (hr == S_FALSE) {
      TraceSkipped(path, why);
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
  }
  WQFILE_ReleaseSideFile(slot);
  if (FAILED(hr)) {
    if (kept != nullptr) {
      file->Close(kept);
    }
    return hr;
  }
  // The rename reaches the disk with the folder.
  hr = g_compactSync(real.dir) == 0 ? S_OK : CF_E_WRITE;
  // From here the compacted file is the file; the old bytes are gone.
  const HRESULT reloaded = Reload(root, kept, true);
  if (FAILED(reloaded)) {
    file->Close(kept);
    return reloaded;
  }
  root->head.fs->settled = true;  // synced whole before it took the name
  return hr;
}

// Other media have no second name to build the copy under: it is built as a
// file of its own after the old end, then taken over in two steps that each
// end with one header write, so a writer killed at any point leaves a whole
// file. First the medium's header adopts the copy where it lies (new tables
// and directory sectors, numbered from the old end, are written after it);
// the sectors before the copy are then free, and the copy's own sectors go
// down there, followed by its own header and the cut.

// n bytes in pieces of at most a chunk; a short piece gives shortResult.
template <class Op>
HRESULT InChunks(uint64_t n, HRESULT shortResult, Op op) {
  for (uint64_t done = 0; done < n;) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(n - done, kCopyChunk));
    uint32_t moved = 0;
    HRESULT hr = op(done, want, &moved);
    if (FAILED(hr)) {
      return hr;
    }
    if (moved != want) {
      return shortResult;
    }
    done += moved;
  }
  return S_OK;
}

HRESULT ReadExactly(const MediumDescriptor* desc, void* h, uint8_t* buf, uint64_t n, uint64_t at) {
  return InChunks(n, CF_E_READ, [&](uint64_t done, uint32_t want, uint32_t* got) {
    return desc->ReadAt(h, buf + done, want, got, at + done);
  });
}

HRESULT WriteExactly(const MediumDescriptor* desc, void* h, const uint8_t* buf, uint64_t n, uint64_t at) {
  return InChunks(n, CF_E_WRITE, [&](uint64_t done, uint32_t want, uint32_t* put) {
    return desc->WriteAt(h, buf + done, want, put, at + done);
  });
}

// The copy as it lies after the old end: its header, FAT and directory
// sectors (numbered from its own header on).
struct Copy {
  uint64_t at = 0;       // offset of its header slot in the medium
  uint32_t sectors = 0;  // its length in sectors, header slot not counted
  uint8_t header[kHeaderSize] = {};
  std::vector<uint32_t> fat;
  std::vector<uint32_t> dirChain;
  std::vector<uint8_t> dir;  // the directory sectors, in chain order
};

HRESULT ReadCopy(const FileStore* fs, Copy* c) {
  const MediumDescriptor* desc = fs->medium.desc;
  void* h = fs->medium.handle;
  const uint32_t ss = fs->sectorSize;
  const uint32_t n = fs->perSector;
  HRESULT hr = ReadExactly(desc, h, c->header, kHeaderSize, c->at);
  const uint32_t fatCount = GetU32(c->header + kHdrFatSectorCount);
  if (SUCCEEDED(hr) && (fatCount == 0 || fatCount > c->sectors)) {
    hr = CF_E_CORRUPT;
  }
  auto sectorAt = [&](uint32_t s) { return c->at + (uint64_t{s} + 1) * ss; };
  std::vector<uint32_t> fatSectors;
  std::vector<uint8_t> buf(ss);
  uint32_t difat = GetU32(c->header + kHdrFirstDifatSector);
  for (uint32_t i = 0; SUCCEEDED(hr) && i < fatCount; ++i) {
    if (i < kHeaderDifatSlots) {
      fatSectors.push_back(GetU32(c->header + kHdrDifat + 4 * i));
      continue;
    }
    const uint32_t j = (i - kHeaderDifatSlots) % (n - 1);
    if (j == 0) {
      if (difat >= c->sectors) {
        hr = CF_E_CORRUPT;
        break;
      }
      hr = ReadExactly(desc, h, buf.data(), ss, sectorAt(difat));
      difat = GetU32(buf.data() + 4 * (n - 1));
    }
    fatSectors.push_back(GetU32(buf.data() + 4 * j));
  }
  c->fat.resize(uint64_t{fatCount} * n);
  for (uint32_t i = 0; SUCCEEDED(hr) && i < fatCount; ++i) {
    if (fatSectors[i] >= c->sectors) {
      hr = CF_E_CORRUPT;
      break;
    }
    hr = ReadExactly(desc, h, buf.data(), ss, sectorAt(fatSectors[i]));
    for (uint32_t k = 0; k < n && SUCCEEDED(hr); ++k) {
      c->fat[uint64_t{i} * n + k] = GetU32(buf.data() + 4 * k);
    }
  }
  for (uint32_t s = GetU32(c->header + kHdrFirstDirSector); SUCCEEDED(hr) && s != kEndOfChain; s = c->fat[s]) {
    if (s >= c->sectors || s >= c->fat.size() || c->dirChain.size() >= c->sectors) {
      hr = CF_E_CORRUPT;
      break;
    }
    c->dirChain.push_back(s);
    c->dir.resize(c->dir.size() + ss);
    hr = ReadExactly(desc, h, c->dir.data() + c->dir.size() - ss, ss, sectorAt(s));
  }
  return SUCCEEDED(hr) && c->dirChain.empty() ? CF_E_CORRUPT : hr;
}

// The medium's header adopts the copy where it lies: its sector k is the
// medium's sector base + k. Directory sectors with start sectors moved by
// base, a FAT that describes the whole medium and any DIFAT it needs are
// written after the copy, then the header that names them.
HRESULT AdoptCopy(FileStore* fs, const Copy& c, uint32_t base) {
  const uint32_t ss = fs->sectorSize;
  const uint32_t n = fs->perSector;
  const uint32_t step = DiskStep(fs);
  const uint32_t typeAt = DiskAt(fs, kXEntType);
  const uint32_t startAt = DiskAt(fs, kXEntStartSector);
  const uint32_t sizeAt = DiskAt(fs, kXEntSize);
  auto moved = [base](uint32_t v) { return v <= kMaxRegSect ? v + base : v; };
  const uint32_t first = base + c.sectors;  // the new sectors start here
  const uint32_t dirCount = static_cast<uint32_t>(c.dirChain.size());
  uint64_t fatCount = 1;
  uint64_t difatCount = 0;
  for (;;) {
    const uint64_t total = uint64_t{first} + dirCount + fatCount + difatCount;
    const uint64_t f = (total + n - 1) / n;
    const uint64_t d = f > kHeaderDifatSlots ? (f - kHeaderDifatSlots + n - 2) / (n - 1) : 0;
    if (f == fatCount && d == difatCount) {
      break;
    }
    fatCount = f;
    difatCount = d;
  }
  const uint64_t total = uint64_t{first} + dirCount + fatCount + difatCount;
  if (total > kMaxRegSect) {
    return CF_E_SECTOR_RANGE;
  }
  std::vector<uint32_t> fat(fatCount * n, kFreeSect);
  for (uint32_t k = 0; k < c.sectors && k < c.fat.size(); ++k) {
    const uint32_t v = c.fat[k];
    fat[base + k] = v <= kMaxRegSect || v == kEndOfChain ? moved(v) : kFreeSect;
  }
  for (uint32_t s : c.dirChain) {
    fat[base + s] = kFreeSect;  // replaced by the moved copies
  }
  const uint32_t dirAt = first;
  const uint32_t fatAt = dirAt + dirCount;
  const uint32_t difatAt = fatAt + static_cast<uint32_t>(fatCount);
  for (uint32_t i = 0; i < dirCount; ++i) {
    fat[dirAt + i] = i + 1 < dirCount ? dirAt + i + 1 : kEndOfChain;
  }
  for (uint32_t i = 0; i < fatCount; ++i) {
    fat[fatAt + i] = kFatSect;
  }
  for (uint32_t i = 0; i < difatCount; ++i) {
    fat[difatAt + i] = kDifSect;
  }
  std::vector<uint8_t> out((total - first) * ss);
  memcpy(out.data(), c.dir.data(), c.dir.size());
  for (size_t d = 0; d < c.dir.size(); d += ss) {
    for (uint32_t i = 0; i < fs->entriesPerSector; ++i) {
      uint8_t* entry = out.data() + d + i * step;
      const uint8_t type = entry[typeAt];
      if (type == kTypeRoot || (type == kTypeStream && GetU64(entry + sizeAt) > kMiniStreamCutoff)) {
        PutU32(entry + startAt, moved(GetU32(entry + startAt)));
      }
    }
  }
  uint8_t* tables = out.data() + c.dir.size();
  for (size_t i = 0; i < fat.size(); ++i) {
    PutU32(tables + 4 * i, fat[i]);
  }
  uint8_t header[kHeaderSize];
  memcpy(header, c.header, kHeaderSize);
  uint8_t* difat = tables + fatCount * ss;
  for (uint32_t i = 0; i < fatCount; ++i) {
    if (i < kHeaderDifatSlots) {
      PutU32(header + kHdrDifat + 4 * i, fatAt + i);
      continue;
    }
    const uint32_t d = (i - kHeaderDifatSlots) / (n - 1);
    PutU32(difat + uint64_t{d} * ss + 4 * ((i - kHeaderDifatSlots) % (n - 1)), fatAt + i);
  }
  for (uint32_t i = static_cast<uint32_t>(fatCount); i < kHeaderDifatSlots; ++i) {
    PutU32(header + kHdrDifat + 4 * i, kFreeSect);
  }
  const uint32_t lastInDifat = static_cast<uint32_t>(fatCount > kHeaderDifatSlots ? fatCount - kHeaderDifatSlots : 0);
  for (uint32_t d = 0; d < difatCount; ++d) {
    uint8_t* sector = difat + uint64_t{d} * ss;
    for (uint32_t j = 0; j + 1 < n; ++j) {
      if (uint64_t{d} * (n - 1) + j >= lastInDifat) {
        PutU32(sector + 4 * j, kFreeSect);
      }
    }
    PutU32(sector + 4 * (n - 1), d + 1 < difatCount ? difatAt + d + 1 : kEndOfChain);
  }
  PutU32(header + kHdrFatSectorCount, static_cast<uint32_t>(fatCount));
  PutU32(header + kHdrFirstDifatSector, difatCount > 0 ? difatAt : kEndOfChain);
  PutU32(header + kHdrDifatSectorCount, static_cast<uint32_t>(difatCount));
  PutU32(header + kHdrFirstDirSector, dirAt);
  PutU32(header + kHdrDirSectorCount, ss == 512 ? 0 : dirCount);
  PutU32(header + kHdrFirstMiniFatSector, moved(GetU32(header + kHdrFirstMiniFatSector)));
  const MediumDescriptor* desc = fs->medium.desc;
  HRESULT hr = WriteExactly(desc, fs->medium.handle, out.data(), out.size(), (uint64_t{first} + 1) * ss);
  if (SUCCEEDED(hr)) {
    hr = SyncMedium(fs);  // the copy and what names it, before the header
  }
  return SUCCEEDED(hr) ? WriteExactly(desc, fs->medium.handle, header, kHeaderSize, 0) : hr;
}

HRESULT CompactInPlace(StorageHandle* root) {
  FileStore* fs = root->head.fs;
  const MediumDescriptor* desc = fs->medium.desc;
  void* h = fs->medium.handle;
  if (desc->GetSize == nullptr || desc->ReadAt == nullptr || desc->WriteAt == nullptr || desc->SetSize == nullptr) {
    return E_FAIL;
  }
  const uint32_t ss = fs->sectorSize;
  uint64_t end = 0;
  HRESULT hr = desc->GetSize(h, &end);
  Copy c;
  c.at = (end + ss - 1) / ss * ss;
  if (SUCCEEDED(hr) && c.at != end) {
    hr = desc->SetSize(h, c.at);
  }
  if (FAILED(hr)) {
    return hr;
  }
  const uint64_t base = c.at / ss;
  WQCFSubMediumArg arg{c.at, desc};
  const MediumDescriptor* sub = WQCFM_SubMedium();
  void* view = nullptr;
  hr = sub->Duplicate(h, &arg, &view);
  if (FAILED(hr)) {
    return hr;
  }
  hr = BuildCopy(fs, nullptr, view, sub);
  uint64_t size = 0;
  if (SUCCEEDED(hr)) {
    hr = desc->GetSize(h, &size);
  }
  if (SUCCEEDED(hr)) {
    const uint64_t sectors = (size - c.at) / ss;
    hr = sectors < 2 || base + sectors > kMaxRegSect ? CF_E_SECTOR_RANGE : S_OK;
    c.sectors = static_cast<uint32_t>(sectors - 1);
  }
  if (SUCCEEDED(hr)) {
    try {
      hr = ReadCopy(fs, &c);
    } catch (...) {
      hr = CF_E_NOMEMORY;
    }
  }
  if (SUCCEEDED(hr) && c.sectors > base) {
    // Not smaller than what it replaces: its sectors cannot go down
    // without running into where they are read from.
    (void)desc->SetSize(h, end);
    WQTRACE_PrintfLine(nullptr, WQTRACE_LEVEL_WARNING, L"compaction skipped: the copy would not be smaller");
    return S_FALSE;
  }
  if (SUCCEEDED(hr)) {
    try {
      hr = AdoptCopy(fs, c, static_cast<uint32_t>(base));
    } catch (...) {
      hr = CF_E_NOMEMORY;
    }
  }
  if (FAILED(hr)) {
    return hr;  // the old header still names the old file; the copy is beyond its end
  }
  // From here the medium holds the copy; it goes down into the space before
  // it, which the header just written leaves free once it is on the disk.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kCopyChunk]);
  hr = buf ? SyncMedium(fs) : CF_E_NOMEMORY;
  const uint64_t bytes = uint64_t{c.sectors} * ss;
  for (uint64_t done = 0; done < bytes && SUCCEEDED(hr);) {
    const uint64_t n = std::min<uint64_t>(bytes - done, kCopyChunk);
    hr = ReadExactly(desc, h, buf.get(), n, c.at + ss + done);
    if (SUCCEEDED(hr)) {
      hr = WriteExactly(desc, h, buf.get(), n, ss + done);
    }
    done += n;
  }
  if (SUCCEEDED(hr)) {
    hr = SyncMedium(fs);
  }
  if (SUCCEEDED(hr)) {
    hr = WriteExactly(desc, h, c.header, kHeaderSize, 0);
  }
  // The cut takes what the header before named: that header goes first.
  if (SUCCEEDED(hr)) {
    hr = SyncMedium(fs);
  }
  if (SUCCEEDED(hr)) {
    hr = desc->SetSize(h, ss + bytes);
  }
  const bool settled = fs->settled;
  // Whatever failed, the header names a whole file, no longer the old one.
  const HRESULT reloaded = Reload(root, h, false);
  if (SUCCEEDED(reloaded)) {
    root->head.fs->settled = settled;
    root->head.fs->unsynced = true;  // the cut, or a header after a failed sync
  }
  return FAILED(hr) ? hr : reloaded;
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
  cur -= std::min<uint64_t>(cur, uint64_t{UnusedZeros(fs)} * fs->sectorSize);  // the close cuts them
  // Commits keep the places of the directory and tables the last two
  // headers named besides their own: room no compaction keeps from coming
  // back.
  const int64_t kept = int64_t{3} * fs->lastCommitSectors * fs->sectorSize;
  const int64_t reclaim = static_cast<int64_t>(cur) - static_cast<int64_t>(fs->baseSize) + freeBytes - kept;
  if (reclaim <= 0) {
    return S_OK;
  }
  uint64_t pct = static_cast<uint64_t>(reclaim) * 100 / cur;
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

HRESULT CreateReplacementCopy(int original, const wchar_t* path, ReplacementCopy* out) {
  RealFile real;
  const wchar_t* why = nullptr;
  HRESULT hr = FindRealFileOf(original, path, &real, &why);
  if (hr == S_OK && OthersMayRename(real)) {
    why = L"other users may rename names in its folder";
    hr = E_DENIED;
  }
  if (hr == S_OK) {
    RemoveStaleCopies(real);
    hr = CreateCopy(real, &out->name, &out->fd, &out->slot, &why);
  }
  if (hr != S_OK) {
    if (why != nullptr) {
      WQTRACE_PrintfLine(nullptr, WQTRACE_LEVEL_WARNING, L"no copy of %ls to replace it: %ls", path, why);
    }
    return hr == S_FALSE ? E_DENIED : hr;
  }
  out->dir = real.dir;
  real.dir = -1;
  out->base = real.base;
  return S_OK;
}

HRESULT PutReplacementInPlace(ReplacementCopy* copy) {
  if (copy->fd < 0 || copy->dir < 0 || copy->name.empty()) {
    return CF_E_INVALIDARG;
  }
  if (g_compactSync(copy->fd) != 0) {
    return CF_E_WRITE;
  }
  if (renameat(copy->dir, copy->name.c_str(), copy->dir, copy->base.c_str()) != 0) {
    return WQHR_FromErrno(errno);
  }
  copy->name.clear();
  WQFILE_ReleaseSideFile(copy->slot);
  copy->slot = -1;
  // The rename reaches the disk with the folder.
  return g_compactSync(copy->dir) == 0 ? S_OK : WQHR_FromErrno(errno);
}

void DropReplacementCopy(ReplacementCopy* copy) {
  if (copy->dir >= 0 && !copy->name.empty()) {
    unlinkat(copy->dir, copy->name.c_str(), 0);
  }
  copy->name.clear();
  WQFILE_ReleaseSideFile(copy->slot);
  copy->slot = -1;
  if (copy->fd >= 0) {
    close(copy->fd);
    copy->fd = -1;
  }
  if (copy->dir >= 0) {
    close(copy->dir);
    copy->dir = -1;
  }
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
