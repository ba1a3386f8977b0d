// The name index: each storage's children by name, made from the pass over
// the directory that every open makes. Element names of a large file are
// often random (ids), so a look-up through a tree visits directory sectors
// in random order, and a directory larger than its cache is read again and
// again; through the index a look-up reads only the sector of the entry it
// finds. The slots hold tags of a keyed hash, so a file cannot choose names
// that collide, and every id found is confirmed against its entry.
#include <sys/random.h>

#include <cstring>

#include "engine/engine.h"

namespace cfengine {

using namespace cfformat;

namespace {

constexpr uint64_t kEmpty = ~uint64_t{0};
constexpr uint64_t kGone = 0xFFFFFFFEull;  // no id is this large

uint32_t TagOf(const NameIndex& x, uint32_t parent, uint64_t nameHash) {
  return static_cast<uint32_t>(MixHash(x.key, nameHash, parent) >> 32);
}

size_t Mask(const NameIndex& x) { return x.slots.size() - 1; }

// Room for n names at most three quarters full. Throws std::bad_alloc.
void Resize(NameIndex* x, size_t n) {
  size_t size = 16;
  while (size / 4 * 3 < n) {
    size *= 2;
  }
  std::vector<uint64_t> old = std::move(x->slots);
  x->slots.assign(size, kEmpty);
  x->filled = 0;
  for (uint64_t s : old) {
    if (s != kEmpty && s != kGone) {
      size_t at = (s >> 32) & Mask(*x);
      while (x->slots[at] != kEmpty) {
        at = (at + 1) & Mask(*x);
      }
      x->slots[at] = s;
      ++x->filled;
    }
  }
}

// Throws std::bad_alloc.
void Put(NameIndex* x, uint32_t tag, uint32_t id) {
  if (size_t{x->filled} + 1 > x->slots.size() / 4 * 3) {
    // Room for as many again, so that adds after removals do not rebuild
    // the table every time.
    Resize(x, 2 * (size_t{x->live} + 1));
  }
  size_t at = tag & Mask(*x);
  while (x->slots[at] != kEmpty && x->slots[at] != kGone) {
    at = (at + 1) & Mask(*x);
  }
  x->filled += x->slots[at] == kEmpty ? 1 : 0;
  x->slots[at] = uint64_t{tag} << 32 | id;
  ++x->live;
}

bool InTree(uint8_t type) { return type != kTypeFree && type != kTypeRoot; }

// The keyed hash of name, once for a name asked for twice in a row.
uint64_t HashOf(NameIndex* x, const char16_t* name) {
  uint32_t n = 0;
  while (n < kNameBufUnits && name[n] != 0) {
    ++n;
  }
  if (n == x->lastUnits && memcmp(x->lastName, name, 2 * size_t{n}) == 0) {
    return x->lastHash;
  }
  x->lastHash = NameHash(x->key, name);
  memcpy(x->lastName, name, 2 * size_t{n});
  x->lastUnits = n;
  return x->lastHash;
}

// Whether the entry's name field holds name unit for unit: then the names
// are equal without the case fold.
bool SameUnits(const uint8_t* entry, const char16_t* name, uint32_t fieldUnits) {
  uint32_t n = 0;
  for (; n < fieldUnits && name[n] != 0; ++n) {
    if (GetU16(entry + 2 * n) != name[n]) {
      return false;
    }
  }
  return name[n] == 0 && (n == fieldUnits || GetU16(entry + 2 * n) == 0);
}

}  // namespace

void NameIndexOff(FileStore* fs) { fs->dir.names = NameIndex(); }

void BuildNameIndex(FileStore* fs, const std::vector<uint8_t>& types, DirectoryPass& pass) {
  NameIndexOff(fs);
  if (!pass.keyed) {
    return;
  }
  const uint32_t count = static_cast<uint32_t>(types.size());
  NameIndex& x = fs->dir.names;
  memcpy(x.key, pass.key, sizeof x.key);
  try {
    std::vector<uint32_t> owner(count, kNoStream);
    size_t inUse = 0;
    for (uint8_t t : types) {
      inUse += InTree(t) ? 1 : 0;
    }
    Resize(&x, inUse);
    // Each storage's tree from its child link; a storage found joins the
    // walk. The pass found every entry in use named by one link: an entry
    // reached twice is damage the trees report, and the index stays off.
    std::vector<uint32_t> storages{0};
    std::vector<uint32_t> pending;
    for (size_t k = 0; k < storages.size(); ++k) {
      const uint32_t parent = storages[k];
      pending.push_back(pass.links[3 * size_t{parent} + 2]);
      while (!pending.empty()) {
        const uint32_t id = pending.back();
        pending.pop_back();
        if (id == kNoStream) {
          continue;
        }
        if (id == 0 || id >= count || owner[id] != kNoStream || !InTree(types[id])) {
          NameIndexOff(fs);
          return;
        }
        owner[id] = parent;
        const uint32_t tag = TagOf(x, parent, pass.hashes[id]);
        // Two children of one storage under one name: the tree's search
        // decides which one a name finds, so the tree serves.
        for (size_t at = tag & Mask(x); x.slots[at] != kEmpty; at = (at + 1) & Mask(x)) {
          const uint32_t other = static_cast<uint32_t>(x.slots[at]);
          if (x.slots[at] >> 32 == tag && owner[other] == parent && pass.hashes[other] == pass.hashes[id]) {
            NameIndexOff(fs);
            return;
          }
        }
        Put(&x, tag, id);
        pending.push_back(pass.links[3 * size_t{id}]);
        pending.push_back(pass.links[3 * size_t{id} + 1]);
        if (types[id] == kTypeStorage) {
          storages.push_back(id);
        }
      }
    }
    // Look-ups through the index load no tree node: the entries are known
    // to be held by the storages found here, as a walk would claim them.
    fs->dir.owner = std::move(owner);
    x.hashes = std::move(pass.hashes);
  } catch (...) {
    NameIndexOff(fs);
    return;
  }
  x.on = true;
}

HRESULT NameIndexFind(FileStore* fs, uint32_t parent, const char16_t* name, uint32_t* id) {
  NameIndex& x = fs->dir.names;
  if (!x.on) {
    return S_FALSE;
  }
  const uint32_t tag = TagOf(x, parent, HashOf(&x, name));
  for (size_t at = tag & Mask(x); x.slots[at] != kEmpty; at = (at + 1) & Mask(x)) {
    if (x.slots[at] >> 32 != tag || x.slots[at] == kGone) {
      continue;
    }
    const uint32_t candidate = static_cast<uint32_t>(x.slots[at]);
    const uint8_t* e = nullptr;
    HRESULT hr = PeekEntry(fs, candidate, &e);
    if (FAILED(hr)) {
      return hr;
    }
    const uint32_t field = NameFieldUnits(fs);
    if (InTree(e[DiskAt(fs, kXEntType)]) && candidate < fs->dir.owner.size() && fs->dir.owner[candidate] == parent &&
        (SameUnits(e + kXEntName, name, field) || CompareEntryName(e + kXEntName, name, field) == 0)) {
      *id = candidate;
      return S_OK;
    }
  }
  return CF_E_NOTFOUND;
}

void NameIndexAdd(FileStore* fs, uint32_t parent, uint32_t id, const char16_t* name) {
  NameIndex& x = fs->dir.names;
  if (!x.on) {
    return;
  }
  try {
    const uint64_t hash = HashOf(&x, name);
    if (x.hashes.size() <= id) {
      x.hashes.resize(size_t{id} + 1, 0);
    }
    x.hashes[id] = hash;
    Put(&x, TagOf(x, parent, hash), id);
  } catch (...) {
    NameIndexOff(fs);
  }
}

void NameIndexRemove(FileStore* fs, uint32_t parent, uint32_t id, const char16_t* name) {
  NameIndex& x = fs->dir.names;
  if (!x.on) {
    return;
  }
  const uint64_t want = uint64_t{TagOf(x, parent, HashOf(&x, name))} << 32 | id;
  for (size_t at = (want >> 32) & Mask(x); x.slots[at] != kEmpty; at = (at + 1) & Mask(x)) {
    if (x.slots[at] == want) {
      x.slots[at] = kGone;
      --x.live;
      return;
    }
  }
  NameIndexOff(fs);  // not where it should be: the index no longer follows the trees
}

HRESULT NameIndexMatch(FileStore* fs, uint32_t parent, uint32_t count, const wchar_t* (*nameAt)(void*, uint32_t),
                       void* user, uint8_t* found, HRESULT (*other)(void*, const ElementInfo*), void* otherUser) {
  NameIndex& x = fs->dir.names;
  if (!x.on) {
    return S_FALSE;
  }
  const std::vector<uint32_t>& owner = fs->dir.owner;
  std::vector<bool> matched;
  try {
    matched.assign(owner.size(), false);
  } catch (...) {
    return CF_E_NOMEMORY;
  }
  for (uint32_t i = 0; i < count; ++i) {
    found[i] = 0;
    char16_t name[kNameBufUnits];
    if (FAILED(NameToUtf16(nameAt(user, i), name, fs->maxNameUnits))) {
      continue;  // no child bears a name no entry can hold
    }
    // The id the tag names is taken when its storage is parent and the
    // hash of its name is the name's: a 64-bit hash under this open's key,
    // which a file's writer cannot make collide.
    const uint64_t hash = NameHash(x.key, name);
    const uint32_t tag = TagOf(x, parent, hash);
    for (size_t at = tag & Mask(x); x.slots[at] != kEmpty; at = (at + 1) & Mask(x)) {
      const uint32_t id = static_cast<uint32_t>(x.slots[at]);
      // A removed name's slot names no id below the directory's size.
      if (x.slots[at] >> 32 == tag && id < owner.size() && owner[id] == parent && id < x.hashes.size() &&
          x.hashes[id] == hash) {
        found[i] = 1;
        matched[id] = true;
        break;
      }
    }
  }
  // The rest of parent's children, each read alone (as far as the
  // directory went when the names were matched, whatever other does).
  for (uint32_t id = 1; id < matched.size(); ++id) {
    if (id >= owner.size() || owner[id] != parent || matched[id]) {
      continue;
    }
    const uint8_t* e = nullptr;
    HRESULT hr = PeekEntry(fs, id, &e);
    if (FAILED(hr)) {
      return hr;
    }
    if (!InTree(e[DiskAt(fs, kXEntType)])) {
      continue;
    }
    ElementInfo info;
    FillCachedInfo(fs, e, &info);
    hr = other(otherUser, &info);
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

}  // namespace cfengine
