// The catalogue in memory: entries by id (listed and recorded in byte
// order), children lists per folder, the tagged record, masked names and the
// repair of a catalogue whose entries and streams disagree.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "container/wqseal.h"
#include "container/wqyfscat.h"
#include "cryptoaccess/wqcaprovider.h"
#include "cryptocore/provider.h"
#include "foundation/wqbytes.h"
#include "foundation/wqcom.h"
#include "foundation/wqconv.h"
#include "foundation/wqguid.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"
#include "foundation/wqtrace.h"
#include "catalog/record_walk.h"
#include "object/sized_block.h"
#include "policy/policies.h"
#include "catalog/packed_name.h"

namespace {

using Id = std::array<uint8_t, 16>;

constexpr Id kZeroId{};

// Record tags.
constexpr uint16_t kTagVersion = 0x8010;
constexpr uint16_t kTagMasking = 18;
constexpr uint16_t kTagNoExtension = 19;
constexpr uint16_t kTagChecksumKind = 20;
constexpr uint16_t kTagSecondMacs = 21;
constexpr uint16_t kTagEntry = 0x8011;
constexpr uint16_t kTagId = 0x8030;
constexpr uint16_t kTagParent = 55;
constexpr uint16_t kTagName = 0x8031;
constexpr uint16_t kTagFolder = 0x8032;
constexpr uint16_t kTagSize = 0x8033;
constexpr uint16_t kTagCreation = 0x8034;
constexpr uint16_t kTagLastWrite = 0x8035;
constexpr uint16_t kTagLastAccess = 0x8036;
constexpr uint16_t kTagMaskedName = 56;
constexpr uint16_t kTagRewrite = 57;
constexpr uint16_t kTagFirstMac = 64;
constexpr uint16_t kTagSecondMac = 65;

// Kinds of change items (see TakeChanges).
constexpr uint8_t kItemEntry = 1;
constexpr uint8_t kItemRemoved = 2;

// Entries are reached by '/'-separated paths: a name that holds '/' or is
// "." or ".." could be neither listed as itself nor reached. Such an entry
// (written elsewhere) is damaged on its own: it is passed over and named in
// the trace, and the rest of the catalogue stays usable.
bool PathSafeName(std::wstring_view name) {
  return name != L"." && name != L".." && name.find(L'/') == std::wstring_view::npos;
}

void WarnUnreachableName(const uint8_t id[16], const wchar_t* what) {
  wchar_t* stream = nullptr;
  if (SUCCEEDED(WQYFS_GetEntryStreamName(id, &stream))) {
    WQTRACE_PrintfLine(nullptr, WQTRACE_LEVEL_WARNING, L"catalogue entry %ls is damaged: %ls", stream, what);
  }
  free(stream);
}

constexpr WQTlvSchemaRow kOuterSchema[] = {
    {kTagVersion, 0, WQTLV_TYPE_UINT32, 1, 1},     {kTagMasking, 0, WQTLV_TYPE_BOOL, 0, 1},
    {kTagNoExtension, 0, WQTLV_TYPE_BOOL, 0, 1},   {kTagChecksumKind, 0, WQTLV_TYPE_UINT32, 0, 1},
    {kTagSecondMacs, 0, WQTLV_TYPE_BOOL, 0, 1},    {kTagEntry, 0, WQTLV_TYPE_RECORD, 0, WQYFS_MAX_ENTRIES},
    {0, 0, 0, 0, 0},
};

constexpr WQTlvSchemaRow kEntrySchema[] = {
    {kTagId, 0, WQTLV_TYPE_BLOB, 1, 1},        {kTagParent, 0, WQTLV_TYPE_BLOB, 0, 1},
    {kTagName, 0, WQTLV_TYPE_STRING, 1, 1},    {kTagFolder, 0, WQTLV_TYPE_BOOL, 0, 1},
    {kTagSize, 0, WQTLV_TYPE_BLOB, 1, 1},      {kTagCreation, 0, WQTLV_TYPE_BLOB, 1, 1},
    {kTagLastWrite, 0, WQTLV_TYPE_BLOB, 1, 1}, {kTagLastAccess, 0, WQTLV_TYPE_BLOB, 1, 1},
    {kTagMaskedName, 0, WQTLV_TYPE_BLOB, 0, 1}, {kTagRewrite, 0, WQTLV_TYPE_BLOB, 0, 1},
    {kTagFirstMac, 0, WQTLV_TYPE_BLOB, 0, 1},  {kTagSecondMac, 0, WQTLV_TYPE_BLOB, 0, 1},
    {0, 0, 0, 0, 0},
};

uint32_t ByteLen(const WQBstr b) { return b == nullptr ? 0 : WQBSTR_ByteLen(b); }
const uint8_t* Bytes(const WQBstr b) { return reinterpret_cast<const uint8_t*>(b); }

void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
uint64_t GetLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = v << 8 | p[i];
  }
  return v;
}

Id ToId(const uint8_t* p) {
  Id id;
  memcpy(id.data(), p, 16);
  return id;
}

struct TlvDeleter {
  void operator()(WQTlvContext* t) const { WQTLV_Destroy(t); }
};
using Tlv = std::unique_ptr<WQTlvContext, TlvDeleter>;

// A record writer frees its buffer at every reset, and a catalogue encodes
// its entries one after another: the heap gave each 16 KiB step back to the
// system and took it again for the next record. The writers here take their
// blocks through this pair, which keeps one freed step a thread for the next
// record; the writer has wiped what it wrote before it frees.
constexpr size_t kKeptStep = 16384;

struct KeptStep {
  void* block = nullptr;
  ~KeptStep() { yfsblock::Free(block); }
};
thread_local KeptStep t_keptStep;

void* TakeBlock(size_t size) {
  if (size == kKeptStep && t_keptStep.block != nullptr) {
    return std::exchange(t_keptStep.block, nullptr);
  }
  return yfsblock::Alloc(size);
}

void GiveBlock(void* p) {
  if (p != nullptr && yfsblock::SizeOf(p) == kKeptStep && t_keptStep.block == nullptr) {
    t_keptStep.block = p;
    return;
  }
  yfsblock::Free(p);
}

HRESULT NewTlv(uint32_t mode, const WQTlvSchemaRow* schema, Tlv* out) {
  WQTlvContext* t = nullptr;
  const bool writer = mode == WQTLV_MODE_WRITER;
  HRESULT hr = WQTLV_Create(mode, schema, writer ? TakeBlock : nullptr, writer ? GiveBlock : nullptr, &t);
  out->reset(t);
  return hr;
}

// Ids and names come from files that others may write. The tables below
// hash them with keys drawn once per process, so no file can choose ids or
// names that all land on one run of slots and make every look-up a walk.
uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

struct HashKeys {
  uint64_t id0 = 0x9e3779b97f4a7c15ULL;
  uint64_t id1 = 0xc2b2ae3d27d4eb4fULL;
  uint64_t name = 0x165667b19e3779f9ULL;
};

const HashKeys& Keys() {
  static const HashKeys keys = [] {
    HashKeys k;
    GUID g{};
    if (SUCCEEDED(WQGUID_CreateRandom(&g))) {
      uint64_t a = 0;
      uint64_t b = 0;
      memcpy(&a, &g, 8);
      memcpy(&b, reinterpret_cast<const uint8_t*>(&g) + 8, 8);
      k.id0 ^= a;
      k.id1 ^= b;
      k.name ^= Mix(a + Mix(b));
    }
    return k;
  }();
  return keys;
}

struct IdHash {
  size_t operator()(const Id& id) const noexcept {
    uint64_t lo = 0;
    uint64_t hi = 0;
    memcpy(&lo, id.data(), 8);
    memcpy(&hi, id.data() + 8, 8);
    return static_cast<size_t>(Mix((Mix(lo ^ Keys().id0) + hi) ^ Keys().id1));
  }
};

// towlower of the locale of the moment. Where that locale lowers ASCII
// letters as C does (all but those where 'I' lowers to a dotless i), an
// ASCII character is lowered here without the call.
class Lower {
 public:
  Lower() : asciiAsC_(towlower(L'I') == L'i') {}
  uint32_t operator()(wchar_t c) const {
    const uint32_t u = static_cast<uint32_t>(c);
    if (u < 0x80 && asciiAsC_) {
      return u - uint32_t{'A'} < 26 ? u + uint32_t{'a' - 'A'} : u;
    }
    return static_cast<uint32_t>(towlower(static_cast<wint_t>(c)));
  }

 private:
  bool asciiAsC_;
};

// Names are compared as wcscasecmp does: character by character in lower
// case; names equal that way hash alike. next gives the characters.
template <typename Next>
uint64_t NameHashOf(Next next, size_t length) {
  const Lower lower;
  uint64_t h = Keys().name;
  size_t i = 0;
  for (; i + 1 < length; i += 2) {
    const uint64_t high = lower(next());
    const uint64_t pair = high << 32 | lower(next());
    h = Mix(h ^ pair);
  }
  if (i < length) {
    h = Mix(h ^ lower(next()));
  }
  return Mix(h ^ length);
}

uint64_t NameHash(const wchar_t* name, size_t length) {
  return NameHashOf([&name] { return *name++; }, length);
}

struct Entry;

// Entries by a 64-bit hash, several per hash allowed: open addressing with
// linear probing, at most half full, so a look-up reads one run of slots
// rather than a chain of nodes spread over the heap (a folder may hold tens
// of thousands of children, a catalogue as many entries). A slot keeps the
// hash's low 32 bits, enough to place it and to pass over most others: every
// caller's match looks at the entry itself.
class SlotTable {
 public:
  size_t size() const { return used_; }

  void Add(uint64_t hash, Entry* e) {
    if ((used_ + 1) * 2 > slots_.size()) {
      Rehash(std::max<size_t>(16, slots_.size() * 2));
    }
    Place(static_cast<uint32_t>(hash), e);
    ++used_;
  }

  // Room for n entries without growing. Throws std::bad_alloc.
  void Reserve(size_t n) {
    size_t want = 16;
    while (want < n * 2) {
      want *= 2;
    }
    if (want > slots_.size()) {
      Rehash(want);
    }
  }

  // The first entry under hash that match takes; none: nullptr.
  template <typename Match>
  Entry* Find(uint64_t hash, Match match) const {
    const size_t i = SlotOf(hash, match);
    return i < slots_.size() ? slots_[i].Get() : nullptr;
  }

  // That entry out of the table, or nullptr.
  template <typename Match>
  Entry* Take(uint64_t hash, Match match) {
    const size_t i = SlotOf(hash, match);
    if (i >= slots_.size()) {
      return nullptr;
    }
    Entry* out = slots_[i].Get();
    RemoveAt(i);
    return out;
  }

  // That entry replaced by e; the one replaced, or nullptr when none was.
  template <typename Match>
  Entry* Replace(uint64_t hash, Match match, Entry* e) {
    const size_t i = SlotOf(hash, match);
    if (i >= slots_.size()) {
      return nullptr;
    }
    Entry* old = slots_[i].Get();
    slots_[i].Set(slots_[i].tag, e);
    return old;
  }

  // Whether e was there.
  bool Remove(uint64_t hash, const Entry* e) {
    return Take(hash, [e](const Entry* c) { return c == e; }) != nullptr;
  }

  template <typename F>
  void ForEach(uint64_t hash, F f) const {
    if (slots_.empty()) {
      return;
    }
    const uint32_t tag = static_cast<uint32_t>(hash);
    const size_t mask = slots_.size() - 1;
    for (size_t i = tag & mask; !slots_[i].Free(); i = (i + 1) & mask) {
      if (slots_[i].tag == tag) {
        f(slots_[i].Get());
      }
    }
  }

  template <typename F>
  void ForEach(F f) const {
    for (const Slot& slot : slots_) {
      if (!slot.Free()) {
        f(slot.Get());
      }
    }
  }

  void Clear() {
    slots_.clear();
    used_ = 0;
  }

  void Swap(SlotTable& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(used_, other.used_);
  }

 private:
  // 12 bytes: the address in two halves, so no padding follows the tag.
  struct Slot {
    uint32_t tag = 0;
    uint32_t at[2] = {0, 0};  // the entry's address; zero: free
    Entry* Get() const {
      Entry* e = nullptr;
      memcpy(&e, at, sizeof e);
      return e;
    }
    void Set(uint32_t t, Entry* e) {
      tag = t;
      memcpy(at, &e, sizeof e);
    }
    bool Free() const { return (at[0] | at[1]) == 0; }
  };
  static_assert(sizeof(Entry*) == 8);

  template <typename Match>
  size_t SlotOf(uint64_t hash, Match match) const {
    if (slots_.empty()) {
      return 0;
    }
    const uint32_t tag = static_cast<uint32_t>(hash);
    const size_t mask = slots_.size() - 1;
    for (size_t i = tag & mask; !slots_[i].Free(); i = (i + 1) & mask) {
      if (slots_[i].tag == tag && match(slots_[i].Get())) {
        return i;
      }
    }
    return slots_.size();
  }

  void RemoveAt(size_t hole) {
    // Later slots of the run move back when the hole lies between their
    // home and where they are, so no run is cut short.
    const size_t mask = slots_.size() - 1;
    for (size_t j = (hole + 1) & mask; !slots_[j].Free(); j = (j + 1) & mask) {
      const size_t home = slots_[j].tag & mask;
      if (((j - home) & mask) >= ((j - hole) & mask)) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Slot{};
    --used_;
  }

  void Place(uint32_t tag, Entry* e) {
    const size_t mask = slots_.size() - 1;
    size_t i = tag & mask;
    while (!slots_[i].Free()) {
      i = (i + 1) & mask;
    }
    slots_[i].Set(tag, e);
  }

  void Rehash(size_t count) {
    std::vector<Slot> old(count);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (!s.Free()) {
        Place(s.tag, s.Get());
      }
    }
  }

  std::vector<Slot> slots_;  // a power of two long
  size_t used_ = 0;
};

// What an entry others name as their parent holds (in practice a folder):
// apart from the entry, so the many files do not carry it.
struct Contents {
  std::vector<Entry*> children;
  uint64_t subFolders = 0;
};

// An entry's fields of varying length in one exact heap block: the stored
// and plain names (packed, see packed_name.h), the masked name and the two
// MACs, after their byte lengths (base-128 digits as a packed character). A
// catalogue holds tens of thousands of entries, and a block or a length and
// spare room for each field would cost more than the bytes themselves.
class Fields {
 public:
  enum Field { kStored, kPlain, kMasked, kFirstMac, kSecondMac, kCount };
  struct Span {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
  };

  Span Get(Field f) const {
    if (block_ == nullptr) {
      return {};
    }
    const uint8_t* p = block_.get();
    uint32_t sizes[kCount];
    for (uint32_t& n : sizes) {
      n = ReadSize(&p);
    }
    for (int k = 0; k < f; ++k) {
      p += sizes[k];
    }
    return {p, sizes[f]};
  }

  // Throws std::bad_alloc. The spans may lie in this block.
  void Set(const Span (&all)[kCount]) {
    size_t total = 0;
    bool any = false;
    for (const Span& s : all) {
      total += SizeBytes(s.size) + s.size;
      any = any || s.size != 0;
    }
    if (!any) {
      block_.reset();
      return;
    }
    std::unique_ptr<uint8_t[]> block(new uint8_t[total]);
    uint8_t* at = block.get();
    for (const Span& s : all) {
      for (uint32_t v = s.size; ; v >>= 7) {
        *at++ = static_cast<uint8_t>(v >= 0x80 ? 0x80 | (v & 0x7F) : v);
        if (v < 0x80) {
          break;
        }
      }
    }
    for (const Span& s : all) {
      if (s.size != 0) {
        memcpy(at, s.data, s.size);
        at += s.size;
      }
    }
    block_ = std::move(block);
  }

  // One field replaced. Throws std::bad_alloc.
  void Set(Field f, const uint8_t* data, size_t n) {
    if (n > UINT32_MAX) {
      throw std::bad_alloc();
    }
    Span all[kCount];
    for (int k = 0; k < kCount; ++k) {
      all[k] = Get(static_cast<Field>(k));
    }
    all[f] = {data, static_cast<uint32_t>(n)};
    Set(all);
  }

 private:
  static uint32_t ReadSize(const uint8_t** p) {
    uint32_t v = 0;
    for (uint32_t shift = 0;; shift += 7) {
      const uint8_t b = *(*p)++;
      v |= static_cast<uint32_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) {
        return v;
      }
    }
  }
  static size_t SizeBytes(uint32_t v) {
    size_t n = 1;
    for (; v >= 0x80; v >>= 7) {
      ++n;
    }
    return n;
  }

  std::unique_ptr<uint8_t[]> block_;  // nullptr: every field empty
};

using Span = Fields::Span;

// A name in its packed form. Throws std::bad_alloc.
std::string Packed(std::wstring_view name) {
  std::string out;
  out.reserve(name.size());
  packed_name::Append(name.data(), name.size(), &out);
  return out;
}

std::wstring Wide(Span packed) {
  std::wstring out(packed_name::Length(packed.data, packed.size), L'\0');
  packed_name::Unpack(packed.data, packed.size, out.data());
  return out;
}

// Compared as wcscasecmp does: character by character in lower case.
bool EqualNoCase(Span packed, const wchar_t* b, size_t bLength) {
  const Lower lower;
  packed_name::Reader r(packed.data, packed.size);
  size_t i = 0;
  for (; !r.Done(); ++i) {
    if (i == bLength) {
      return false;
    }
    const wchar_t a = r.Next();
    if (a != b[i] && lower(a) != lower(b[i])) {
      return false;
    }
  }
  return i == bLength;
}

uint64_t NameHash(Span packed) {
  packed_name::Reader r(packed.data, packed.size);
  return NameHashOf([&r] { return r.Next(); }, packed_name::Length(packed.data, packed.size));
}

struct Entry {
  Id id{};
  Id parent{};
  uint64_t size = 0;
  WQFileTime creation = 0;
  WQFileTime lastWrite = 0;
  WQFileTime lastAccess = 0;
  uint64_t order = 0;  // place in its folder's list: later entries have larger values
  Fields fields;  // names, masked name and MACs
  // The record as read, kept only when it is not what EncodeEntry gives
  // (written elsewhere, in another order or with more): a record is written
  // back as it was read unless the entry changed. nullptr: encode it. Rare,
  // so a pointer rather than a vector in every entry.
  std::unique_ptr<std::vector<uint8_t>> cached;
  std::unique_ptr<Contents> contents;  // nullptr: no children, no sub-folders
  bool folder : 1 = false;
  bool hasPlain : 1 = false;
  bool unusablePlain : 1 = false;  // the masked name unmasks to a name no path reaches
  bool hasFirstMac : 1 = false;
  bool hasSecondMac : 1 = false;

  Span StoredName() const { return fields.Get(Fields::kStored); }
  Span PlainName() const { return fields.Get(Fields::kPlain); }
  Span MaskedName() const { return fields.Get(Fields::kMasked); }
  Span FirstMac() const { return fields.Get(Fields::kFirstMac); }
  Span SecondMac() const { return fields.Get(Fields::kSecondMac); }
  // Throw std::bad_alloc.
  void SetName(Fields::Field f, std::wstring_view name) {
    const std::string packed = Packed(name);
    fields.Set(f, reinterpret_cast<const uint8_t*>(packed.data()), packed.size());
  }
  void SetBytes(Fields::Field f, const uint8_t* data, size_t n) { fields.Set(f, data, n); }

  Contents& Held() {
    if (contents == nullptr) {
      contents = std::make_unique<Contents>();
    }
    return *contents;
  }
  uint64_t SubFolders() const { return contents != nullptr ? contents->subFolders : 0; }
};

// A folder's children by folded name (stored and plain names both), so a
// look-up by name does not walk the folder. Built on first use; dropped
// whenever names or keys change in ways not followed one by one.
struct FolderIndex {
  bool usable = false;  // false: a child's name could not be read; walk the list
  SlotTable byName;
  // Per fake-name pattern, the first number not known to be taken.
  std::unordered_map<std::wstring, uint32_t> fakeNext;
};

// The entries by id, owned.
class EntryMap {
 public:
  EntryMap() = default;
  EntryMap(const EntryMap&) = delete;
  EntryMap& operator=(const EntryMap&) = delete;
  EntryMap(EntryMap&& other) noexcept { slots_.Swap(other.slots_); }
  EntryMap& operator=(EntryMap&& other) noexcept {
    if (this != &other) {
      clear();
      slots_.Swap(other.slots_);
    }
    return *this;
  }
  ~EntryMap() { clear(); }

  size_t size() const { return slots_.size(); }
  size_t count(const Id& id) const { return Find(id) != nullptr ? 1 : 0; }
  Entry* Find(const Id& id) const { return slots_.Find(IdHash()(id), Is{id}); }

  // Takes e; an entry of the same id there before is freed.
  void Put(std::unique_ptr<Entry> e) {
    const uint64_t hash = IdHash()(e->id);
    if (Entry* old = slots_.Replace(hash, Is{e->id}, e.get())) {
      delete old;
    } else {
      slots_.Add(hash, e.get());
    }
    e.release();
  }

  // Takes e, whose id the map does not hold.
  void PutNew(std::unique_ptr<Entry> e) {
    slots_.Add(IdHash()(e->id), e.get());
    e.release();
  }

  // The entry out of the map, now the caller's; none if there is none.
  std::unique_ptr<Entry> Take(const Id& id) { return std::unique_ptr<Entry>(slots_.Take(IdHash()(id), Is{id})); }

  void erase(const Id& id) { Take(id); }

  void clear() {
    // Freed in the order they lie in memory: entries made one after another
    // lie together with what they own, and a large catalogue is then freed
    // in a sweep rather than in hash order.
    std::vector<Entry*> all;
    try {
      all.reserve(slots_.size());
    } catch (...) {
    }
    slots_.ForEach([&](Entry* e) {
      if (all.size() < all.capacity()) {
        all.push_back(e);
      } else {
        delete e;
      }
    });
    std::sort(all.begin(), all.end(), std::less<Entry*>());
    for (Entry* e : all) {
      delete e;
    }
    slots_.Clear();
  }

  template <typename F>
  void ForEach(F f) const {
    slots_.ForEach(f);
  }

 private:
  struct Is {
    const Id& id;
    bool operator()(const Entry* e) const { return e->id == id; }
  };

  SlotTable slots_;
};

class CYfsCat : public CWQInternalComRootTpl<CYfsCat>, public virtual iYFSCat {
 public:
  using Interfaces = WQInterfaces<CYfsCat, iYFSCat>;

  CYfsCat() {
    int32_t v = WQPOL_GetInt(kWQPolicyVyrFormatVersion);
    if (v < 0 || v > 2) {
      v = 2;
      for (const WQPolicyValueRow* r = WQPOL_GetValueRowTable(); r != nullptr && r->index != 0; ++r) {
        if (r->index == kWQPolicyVyrFormatVersion) {
          v = static_cast<int32_t>(r->defaultNumber);
        }
      }
    }
    formatVersion_ = static_cast<uint32_t>(v);
    macVersion_ = formatVersion_ >= 2 ? 2 : 0;
  }

  ~CYfsCat() override {
    Clear();
    if (cryptoAccess_ != nullptr) {
      cryptoAccess_->Release();
    }
    if (key_ != nullptr) {
      key_->Release();
    }
    memset(&provider_, 0, sizeof provider_);
  }

  // --- iYFSCat ---------------------------------------------------------------

  HRESULT GetVersion(uint32_t* formatVersion, uint32_t* checksumKind) override {
    if (formatVersion != nullptr) {
      *formatVersion = formatVersion_;
    }
    if (checksumKind != nullptr) {
      *checksumKind = checksumKind_;
    }
    return S_OK;
  }

  uint32_t GetEntryMacVersion() override { return macVersion_; }

  HRESULT AddEntry(const wchar_t* name, const uint8_t parentId[16], uint32_t folder, const uint64_t* size,
                   const WQFileTime* creation, const WQFileTime* lastWrite, const WQFileTime* lastAccess,
                   uint32_t failIfExists, uint8_t newId[16], uint8_t replacedId[16]) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (name == nullptr || parentId == nullptr) {
      return E_INVALIDARG;
    }
    if (ReadOnly() || (folder == 0 && !KeyUsable())) {
      return E_DENIED;
    }
    // An entry of the same name and kind; one of the other kind may share
    // the name and come first in the folder.
    Entry* replaced = nullptr;
    HRESULT hr = FindChildOfKind(name, parentId, folder != 0, &replaced);
    if (FAILED(hr) && hr != E_FILE_NOT_FOUND) {
      return hr;
    }
    if (replaced != nullptr && failIfExists != 0) {
      return E_EXISTS;
    }
    if (replaced == nullptr && entries_.size() >= WQYFS_MAX_ENTRIES) {
      return E_NO_MORE_ITEMS;  // the record has room for no more
    }
    Id parent = ToId(parentId);
    if (parent != kZeroId && entries_.count(parent) == 0) {
      return E_NOTFOUND;
    }
    auto e = std::make_unique<Entry>();
    do {
      GUID g{};
      if (FAILED(hr = WQGUID_CreateRandom(&g))) {
        return hr;
      }
      memcpy(e->id.data(), &g, 16);
      e->id[15] = 0;
    } while (entries_.count(e->id) != 0);
    e->folder = folder != 0;
    e->parent = parent;
    uint32_t* fakeNext = nullptr;  // the folder's remembered fake-name number
    if (masking_ != 0) {
      // The three names go into the entry's fields at once.
      std::vector<uint8_t> masked;
      if (FAILED(hr = MaskedName(e->id, name, &masked))) {
        return hr;
      }
      std::wstring fake;
      if (FAILED(hr = FakeName(parentId, name, e->folder, &fake, &fakeNext))) {
        return hr;
      }
      const std::string plain = Packed(name);
      const std::string stored = Packed(fake);
      const Span all[Fields::kCount] = {{reinterpret_cast<const uint8_t*>(stored.data()), static_cast<uint32_t>(stored.size())},
                                        {reinterpret_cast<const uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size())},
                                        {masked.data(), Size(masked)},
                                        {},
                                        {}};
      e->fields.Set(all);
      e->hasPlain = true;
    } else {
      e->SetName(Fields::kStored, name);
    }
    e->size = size != nullptr ? *size : replaced != nullptr ? replaced->size : 0;
    e->creation = creation != nullptr ? *creation : replaced != nullptr ? replaced->creation : 0;
    e->lastWrite = lastWrite != nullptr ? *lastWrite : replaced != nullptr ? replaced->lastWrite : 0;
    e->lastAccess = lastAccess != nullptr ? *lastAccess : replaced != nullptr ? replaced->lastAccess : 0;
    Entry* added = e.get();
    entries_.PutNew(std::move(e));  // the id was drawn until no entry had it
    Append(parent, added);
    if (fakeNext != nullptr) {
      ++*fakeNext;  // before Detach below, which may forget the numbers
    }
    if (added->folder && parent != kZeroId) {
      entries_.Find(parent)->Held().subFolders++;
    }
    Id replacedIdValue{};
    if (replaced != nullptr) {
      replacedIdValue = replaced->id;
      Detach(replaced);
      entries_.erase(replacedIdValue);
      changed_.insert(replacedIdValue);
    }
    changed_.insert(added->id);
    if (newId != nullptr) {
      memcpy(newId, added->id.data(), 16);
    }
    if (replaced != nullptr && replacedId != nullptr) {
      memcpy(replacedId, replacedIdValue.data(), 16);
    }
    return replaced != nullptr ? S_FALSE : S_OK;
  }

  HRESULT RemoveEntry(const uint8_t id[16]) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (ReadOnly()) {
      return E_DENIED;
    }
    Entry* e = id != nullptr ? Find(id) : nullptr;
    if (e == nullptr) {
      return E_FILE_NOT_FOUND;
    }
    if (e->parent != kZeroId && entries_.count(e->parent) == 0) {
      return E_NOTFOUND;
    }
    Detach(e);
    changed_.insert(e->id);
    indexes_.erase(e->id);
    removed_ = entries_.Take(e->id);
    return S_OK;
  }

  // The entry the last RemoveEntry took out, back in its place (a removal
  // that could not reach the file).
  HRESULT RestoreRemoved(const uint8_t id[16]) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!removed_ || memcmp(removed_->id.data(), id, 16) != 0 || entries_.count(removed_->id) != 0 ||
        (removed_->parent != kZeroId && entries_.count(removed_->parent) == 0)) {
      return E_UNEXPECTED;
    }
    Entry* e = removed_.get();
    try {
      std::vector<Entry*>* list = Children(e->parent);
      entries_.Put(std::move(removed_));
      list->insert(std::find_if(list->begin(), list->end(), [&](Entry* c) { return c->order > e->order; }), e);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    indexes_.erase(e->parent);
    if (e->folder && e->parent != kZeroId) {
      entries_.Find(e->parent)->Held().subFolders++;
    }
    changed_.insert(e->id);
    return S_OK;
  }

  HRESULT MoveEntry(const uint8_t id[16], const uint8_t* newParentId, const wchar_t* newName) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (ReadOnly()) {
      return E_DENIED;
    }
    Entry* e = id != nullptr ? Find(id) : nullptr;
    if (e == nullptr) {
      return E_FILE_NOT_FOUND;
    }
    Id target = newParentId != nullptr ? ToId(newParentId) : e->parent;
    std::wstring name = newName != nullptr ? std::wstring(newName) : Wide(e->StoredName());
    uint8_t found[16];
    HRESULT hr = FindChild(name.c_str(), target.data(), found);
    if (SUCCEEDED(hr)) {
      return E_EXISTS;
    }
    if (hr != E_FILE_NOT_FOUND) {
      return hr;
    }
    if (newParentId != nullptr) {
      if ((e->parent != kZeroId && entries_.count(e->parent) == 0) ||
          (target != kZeroId && entries_.count(target) == 0)) {
        return E_NOTFOUND;
      }
    }
    if (newName != nullptr) {
      if (masking_ != 0) {
        if (FAILED(hr = Mask(e, newName))) {
          return hr;
        }
        e->hasPlain = true;
        e->unusablePlain = false;
        e->SetName(Fields::kPlain, newName);
      } else {
        e->SetName(Fields::kStored, newName);
      }
      indexes_.erase(e->parent);
    }
    if (newParentId != nullptr) {
      Detach(e);
      e->parent = target;
      indexes_.erase(target);
      Append(target, e);
      if (e->folder && target != kZeroId) {
        entries_.Find(target)->Held().subFolders++;
      }
    }
    Changed(e);
    return S_OK;
  }

  HRESULT GetEntryInfo(const uint8_t id[16], WQYfsEntryInfo* info) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (info == nullptr) {
      return E_INVALIDARG;
    }
    Entry* e = id != nullptr ? Find(id) : nullptr;
    if (e == nullptr) {
      return E_FILE_NOT_FOUND;
    }
    HRESULT hr = Unmask(e);
    if (FAILED(hr) && hr != E_WQ_CRYPTO_KEY_INVALID) {
      return hr;
    }
    return Describe(e, info);
  }

  // The entry's size alone: no copies of its names.
  HRESULT EntrySize(const uint8_t id[16], uint64_t* size) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const Entry* e = Find(id);
    if (e == nullptr) {
      return E_FILE_NOT_FOUND;
    }
    *size = e->size;
    return S_OK;
  }

  HRESULT GetEntryBlobs(const uint8_t id[16], WQBstr* firstMac, WQBstr* secondMac) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Entry* e = id != nullptr ? Find(id) : nullptr;
    if (e == nullptr) {
      return E_FILE_NOT_FOUND;
    }
    if ((firstMac != nullptr && !e->hasFirstMac) || (secondMac != nullptr && !e->hasSecondMac)) {
      return E_NOTFOUND;
    }
    WQBstr a = nullptr;
    WQBstr b = nullptr;
    if (firstMac != nullptr && (a = WQBSTR_AllocBytes(e->FirstMac().data, e->FirstMac().size)) == nullptr) {
      return E_OUTOFMEMORY;
    }
    if (secondMac != nullptr && (b = WQBSTR_AllocBytes(e->SecondMac().data, e->SecondMac().size)) == nullptr) {
      WQBSTR_Free(a);
      return E_OUTOFMEMORY;
    }
    if (firstMac != nullptr) {
      *firstMac = a;
    }
    if (secondMac != nullptr) {
      *secondMac = b;
    }
    return S_OK;
  }

  HRESULT SetEntrySize(const uint8_t id[16], uint64_t size) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!KeyUsable() || ReadOnly()) {
      return E_DENIED;
    }
    Entry* e = id != nullptr ? Find(id) : nullptr;
    if (e == nullptr) {
      return E_FILE_NOT_FOUND;
    }
    e->size = size;
    Changed(e);
    return S_OK;
  }

  HRESULT SetEntryBlobs(const uint8_t id[16], uint64_t macKey, const WQBstr plainChecksum,
                        const WQBstr storedChecksum) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (formatVersion_ < 2) {
      return S_FALSE;
    }
    Entry* e = id != nullptr ? Find(id) : nullptr;
    if (e == nullptr) {
      return E_FILE_NOT_FOUND;
    }
    if (plainChecksum == nullptr || (macVersion_ == 2 && storedChecksum == nullptr)) {
      return E_INTERNAL;
    }
    WQBstr first = nullptr;
    WQBstr second = nullptr;
    HRESULT hr = WQYFS_ComputeEntryMac(cryptoAccess_, id, macKey, checksumKind_, Bytes(plainChecksum),
                                       ByteLen(plainChecksum), &first);
    if (SUCCEEDED(hr) && storedChecksum != nullptr) {
      hr = WQYFS_ComputeEntryMac(cryptoAccess_, id, macKey, checksumKind_, Bytes(storedChecksum),
                                 ByteLen(storedChecksum), &second);
    }
    if (SUCCEEDED(hr)) {
      Span all[Fields::kCount] = {e->StoredName(), e->PlainName(), e->MaskedName(),
                                  {Bytes(first), ByteLen(first)}, {Bytes(second), ByteLen(second)}};
      e->fields.Set(all);
      e->hasFirstMac = true;
      e->hasSecondMac = second != nullptr;
      Changed(e);
    }
    WQBSTR_Free(first);
    WQBSTR_Free(second);
    return hr;
  }

  HRESULT SetEntryTimes(const uint8_t id[16], const WQFileTime* creation, const WQFileTime* lastWrite,
                        const WQFileTime* lastAccess) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!KeyUsable() || ReadOnly()) {
      return E_DENIED;
    }
    Entry* e = id != nullptr ? Find(id) : nullptr;
    if (e == nullptr) {
      return E_FILE_NOT_FOUND;
    }
    if (creation != nullptr) {
      e->creation = *creation;
    }
    if (lastWrite != nullptr) {
      e->lastWrite = *lastWrite;
    }
    if (lastAccess != nullptr) {
      e->lastAccess = *lastAccess;
    }
    Changed(e);
    return S_OK;
  }

  HRESULT GetEntryCount(uint32_t* count) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (count == nullptr) {
      return E_INVALIDARG;
    }
    *count = static_cast<uint32_t>(entries_.size());
    return S_OK;
  }

  HRESULT GetEntryGuidAt(uint32_t index, uint8_t id[16]) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (id == nullptr) {
      return E_INVALIDARG;
    }
    if (index >= entries_.size()) {
      return E_NOTFOUND;
    }
    std::vector<Entry*> all;
    all.reserve(entries_.size());
    entries_.ForEach([&](Entry* e) { all.push_back(e); });
    std::nth_element(all.begin(), all.begin() + index, all.end(),
                     [](const Entry* x, const Entry* y) { return x->id < y->id; });
    memcpy(id, all[index]->id.data(), 16);
    return S_OK;
  }

  HRESULT ListChildren(uint32_t flags, const uint8_t* parentId, WQYfsEntryInfo*** list, uint32_t* count) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (list == nullptr || count == nullptr) {
      return E_INVALIDARG;
    }
    *list = nullptr;
    *count = 0;
    std::vector<Entry*> chosen;
    HRESULT hr = Chosen(flags, parentId, &chosen);
    if (FAILED(hr)) {
      return hr;
    }
    if (chosen.empty()) {
      return S_OK;
    }
    auto** out = static_cast<WQYfsEntryInfo**>(calloc(chosen.size(), sizeof(WQYfsEntryInfo*)));
    if (out == nullptr) {
      return E_OUTOFMEMORY;
    }
    for (size_t i = 0; i < chosen.size(); ++i) {
      out[i] = static_cast<WQYfsEntryInfo*>(calloc(1, sizeof(WQYfsEntryInfo)));
      hr = out[i] == nullptr ? E_OUTOFMEMORY : Describe(chosen[i], out[i]);
      if (FAILED(hr)) {
        WQYFS_FreeEntryInfoList(out, static_cast<uint32_t>(i + 1));
        return hr;
      }
    }
    *list = out;
    *count = static_cast<uint32_t>(chosen.size());
    return S_OK;
  }

  HRESULT VisitChildren(uint32_t flags, const uint8_t* parentId,
                        HRESULT (*visit)(void* context, const WQYfsEntryInfo* info), void* context) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (visit == nullptr) {
      return E_INVALIDARG;
    }
    std::vector<Entry*> chosen;
    HRESULT hr = Chosen(flags, parentId, &chosen);
    for (size_t i = 0; SUCCEEDED(hr) && i < chosen.size(); ++i) {
      WQYfsEntryInfo info;
      if (SUCCEEDED(hr = Describe(chosen[i], &info))) {
        hr = visit(context, &info);
        WQYFS_ClearEntryInfo(&info);
      }
    }
    return hr;
  }

  HRESULT FindChild(const wchar_t* name, const uint8_t parentId[16], uint8_t id[16]) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (name == nullptr || parentId == nullptr) {
      return E_INVALIDARG;
    }
    Id parent = ToId(parentId);
    if (parent != kZeroId && entries_.count(parent) == 0) {
      return E_FILE_NOT_FOUND;
    }
    size_t length = wcslen(name);
    FolderIndex* index = nullptr;
    HRESULT hr = Index(parent, &index);
    if (FAILED(hr)) {
      return hr;
    }
    if (index->usable) {
      Entry* first = FirstMatch(index, name, length, [](Entry*) { return true; });
      return first != nullptr ? Found(first, id) : E_FILE_NOT_FOUND;
    }
    for (Entry* c : ListOf(parent)) {
      if (masking_ != 0) {
        hr = Unmask(c);
        if (FAILED(hr) && hr != E_WQ_CRYPTO_KEY_INVALID) {
          return hr;
        }
        if (c->hasPlain && EqualNoCase(c->PlainName(), name, length)) {
          return Found(c, id);
        }
      }
      if (EqualNoCase(c->StoredName(), name, length)) {
        return Found(c, id);
      }
    }
    return E_FILE_NOT_FOUND;
  }

  HRESULT FindChildOfKind(const wchar_t* name, const uint8_t parentId[16], bool folder, Entry** out) {
    *out = nullptr;
    Id parent = ToId(parentId);
    if (parent != kZeroId && entries_.count(parent) == 0) {
      return E_FILE_NOT_FOUND;
    }
    size_t length = wcslen(name);
    FolderIndex* index = nullptr;
    HRESULT found = Index(parent, &index);
    if (FAILED(found)) {
      return found;
    }
    if (index->usable) {
      *out = FirstMatch(index, name, length, [folder](Entry* c) { return c->folder == folder; });
      return *out != nullptr ? S_OK : E_FILE_NOT_FOUND;
    }
    for (Entry* c : ListOf(parent)) {
      if (c->folder != folder) {
        continue;
      }
      if (masking_ != 0) {
        HRESULT hr = Unmask(c);
        if (FAILED(hr) && hr != E_WQ_CRYPTO_KEY_INVALID) {
          return hr;
        }
      }
      if ((masking_ != 0 && c->hasPlain && EqualNoCase(c->PlainName(), name, length)) ||
          EqualNoCase(c->StoredName(), name, length)) {
        *out = c;
        return S_OK;
      }
    }
    return E_FILE_NOT_FOUND;
  }

  HRESULT FindEntryByPathEx(const wchar_t* path, uint8_t id[16]) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Id at{};
    if (path == nullptr || path[0] == 0) {
      if (id != nullptr) {
        memset(id, 0, 16);
      }
      return S_FALSE;
    }
    std::wstring rest = path[0] == L'/' ? path + 1 : path;
    size_t from = 0;
    for (;;) {
      size_t slash = rest.find(L'/', from);
      std::wstring part = rest.substr(from, slash == std::wstring::npos ? std::wstring::npos : slash - from);
      uint8_t next[16];
      HRESULT hr = FindChild(part.c_str(), at.data(), next);
      if (FAILED(hr)) {
        return hr;
      }
      at = ToId(next);
      if (slash == std::wstring::npos) {
        break;
      }
      from = slash + 1;
    }
    if (id != nullptr) {
      memcpy(id, at.data(), 16);
    }
    return S_OK;
  }

  uint32_t GetNameMasking() override { return masking_; }
  uint32_t GetNoExtensionForFakeNames() override { return noExtension_; }
  void SetNameMasking(uint32_t on) override {
    masking_ = on != 0 ? 1 : 0;
    indexes_.clear();
  }
  void SetNoExtensionForFakeNames(uint32_t on) override { noExtension_ = on != 0 ? 1 : 0; }

  // --- the container's own -------------------------------------------------------

  HRESULT Attach(iYFSEntryHost* host, IUnknown* cryptoAccess) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    host_ = host;
    HRESULT hr = WQCC_InitProviderTable(&provider_);
    if (FAILED(hr)) {
      return hr;
    }
    if (cryptoAccess != nullptr) {
      cryptoAccess->AddRef();
    }
    if (cryptoAccess_ != nullptr) {
      cryptoAccess_->Release();
    }
    cryptoAccess_ = cryptoAccess;
    return S_OK;
  }

  HRESULT SetContainerKey(iEncryptionKey* key) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (key != nullptr) {
      key->AddRef();
    }
    if (key_ != nullptr) {
      key_->Release();
    }
    key_ = key;
    indexes_.clear();  // names that could not be unmasked may be readable now
    return S_OK;
  }

  HRESULT Encode(WQBstr* record) override {
    if (record == nullptr) {
      return E_INVALIDARG;
    }
    *record = nullptr;
    std::unique_ptr<iYFSRecordPieces> pieces;
    HRESULT hr = EncodeInPieces(&pieces);
    // Sized first and written straight into the string handed out.
    uint64_t total = 0;
    uint8_t scratch[4096];
    for (uint32_t got = sizeof scratch; SUCCEEDED(hr) && got == sizeof scratch; total += got) {
      hr = pieces->Read(scratch, sizeof scratch, &got);
    }
    if (SUCCEEDED(hr) && total > UINT32_MAX) {
      hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr) && (*record = WQBSTR_AllocBytes(nullptr, static_cast<uint32_t>(total))) == nullptr) {
      hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) {
      pieces->Rewind();
      uint32_t got = 0;
      hr = pieces->Read(reinterpret_cast<uint8_t*>(*record), static_cast<uint32_t>(total), &got);
      if (SUCCEEDED(hr) && (got != total || FAILED(hr = pieces->Read(scratch, 1, &got)) || got != 0)) {
        hr = E_INTERNAL;  // not what the sizing pass gave
      }
    }
    if (FAILED(hr)) {
      WQBSTR_Free(*record);
      *record = nullptr;
    }
    return hr;
  }

  HRESULT EncodeInPieces(std::unique_ptr<iYFSRecordPieces>* out) override {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    out->reset();
    std::unique_ptr<Pieces> pieces;
    try {
      pieces = std::make_unique<Pieces>(this);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    HRESULT hr = pieces->Start();
    if (SUCCEEDED(hr)) {
      *out = std::move(pieces);
    }
    return hr;
  }

  HRESULT LoadRecordFrom(iYFSRecordSource* record, uint32_t* writeBack) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (record == nullptr) {
      return E_INVALIDARG;
    }
    bool rewrite = false;
    HRESULT hr = Parse(record, &rewrite);
    if (SUCCEEDED(hr) && writeBack != nullptr) {
      *writeBack = rewrite ? 1 : 0;
    }
    return hr;
  }

  HRESULT ApplyChangeItems(const uint8_t* items, uint32_t length, uint32_t* writeBack) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (items == nullptr || length == 0) {
      return S_OK;
    }
    HRESULT hr = ApplyChanges(items, length);
    if (SUCCEEDED(hr) && writeBack != nullptr) {
      *writeBack = 1;
    }
    return hr;
  }

  HRESULT LoadRecord(const WQBstr record, IStorage* root, uint32_t repair, uint32_t* writeBack) override {
    return LoadRecordWithChanges(record, nullptr, 0, root, repair, writeBack);
  }

  HRESULT TakeChanges(WQBstr* items) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (items == nullptr) {
      return E_INVALIDARG;
    }
    *items = nullptr;
    if (changed_.empty()) {
      return S_OK;
    }
    // One writer for every store's changes: each record resets it.
    HRESULT hr = changesWriter_ != nullptr ? S_OK : NewTlv(WQTLV_MODE_WRITER, kEntrySchema, &changesWriter_);
    WQTlvContext* inner = changesWriter_.get();
    std::vector<uint8_t> out;
    try {
      for (auto it = changed_.begin(); SUCCEEDED(hr) && it != changed_.end(); ++it) {
        Entry* e = Find(it->data());
        if (e == nullptr) {
          out.push_back(kItemRemoved);
          out.insert(out.end(), it->begin(), it->end());
          continue;
        }
        const uint8_t* bytes = nullptr;
        uint32_t size = 0;
        hr = RecordOf(inner, e, &bytes, &size);
        if (SUCCEEDED(hr)) {
          uint8_t h[5] = {kItemEntry};
          WQBYTES_PutU32LE(h + 1, size);
          out.insert(out.end(), h, h + 5);
          out.insert(out.end(), bytes, bytes + size);
        }
      }
    } catch (...) {
      hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr) && out.size() > UINT32_MAX) {
      hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr) && (*items = WQBSTR_AllocBytes(out.data(), Size(out))) == nullptr) {
      hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) {
      changed_.clear();
    }
    return hr;
  }

  HRESULT Reconcile(IStorage* root, uint32_t* writeBack) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (root == nullptr || writeBack == nullptr) {
      return E_INVALIDARG;
    }
    bool changed = false;
    HRESULT hr = Repair(root, &changed);
    *writeBack = SUCCEEDED(hr) && changed ? 1 : 0;
    return hr;
  }

  HRESULT LoadRecordWithChanges(const WQBstr record, const uint8_t* items, uint32_t length, IStorage* root,
                                uint32_t repair, uint32_t* writeBack) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bool rewrite = false;
    if (writeBack != nullptr && repair != 0) {
      *writeBack = 0;
    }
    WQYfsBytesSource source(Bytes(record), ByteLen(record));
    HRESULT hr = Parse(&source, &rewrite);
    if (SUCCEEDED(hr) && items != nullptr && length != 0) {
      hr = ApplyChanges(items, length);
      rewrite = true;
    }
    if (SUCCEEDED(hr) && repair != 0 && root != nullptr) {
      bool changed = false;
      hr = Repair(root, &changed);
      rewrite = rewrite || changed;
    }
    if (SUCCEEDED(hr) && writeBack != nullptr && rewrite) {
      *writeBack = 1;
    }
    return hr;
  }

 private:
  // The record handed out a piece at a time: the head, then each entry's
  // element in id order, encoded as it is reached (entries are not kept
  // encoded, which would double the catalogue's memory).
  class Pieces : public iYFSRecordPieces {
   public:
    explicit Pieces(CYfsCat* cat) : cat_(cat), lock_(cat->mutex_) { cat_->AddRef(); }
    ~Pieces() override {
      lock_.unlock();
      cat_->Release();
    }

    HRESULT Start() {
      Tlv outer;
      HRESULT hr = NewTlv(WQTLV_MODE_WRITER, kOuterSchema, &outer);
      if (SUCCEEDED(hr)) hr = NewTlv(WQTLV_MODE_WRITER, kEntrySchema, &inner_);
      if (SUCCEEDED(hr)) hr = WQTLV_PutUInt32(outer.get(), kTagVersion, cat_->formatVersion_);
      if (SUCCEEDED(hr)) hr = WQTLV_PutBool(outer.get(), kTagMasking, static_cast<int>(cat_->masking_));
      if (SUCCEEDED(hr)) hr = WQTLV_PutBool(outer.get(), kTagNoExtension, static_cast<int>(cat_->noExtension_));
      if (SUCCEEDED(hr) && cat_->formatVersion_ >= 2) {
        hr = WQTLV_PutUInt32(outer.get(), kTagChecksumKind, cat_->checksumKind_);
        if (SUCCEEDED(hr)) hr = WQTLV_PutBool(outer.get(), kTagSecondMacs, cat_->macVersion_ == 2 ? 1 : 0);
      }
      const uint8_t* head = nullptr;
      uint32_t headLength = 0;
      if (SUCCEEDED(hr)) hr = WQTLV_Finish(outer.get(), &head, &headLength);
      try {
        if (SUCCEEDED(hr)) {
          head_.assign(head, head + headLength);
          ordered_ = cat_->Ordered();
        }
      } catch (...) {
        hr = E_OUTOFMEMORY;
      }
      return hr;
    }

    HRESULT Read(uint8_t* buffer, uint32_t size, uint32_t* got) override {
      *got = 0;
      while (*got < size) {
        if (at_ == length_) {
          if (next_ > 2 * ordered_.size()) {
            // The end: the changes are in what was handed out.
            cat_->changed_.clear();
            break;
          }
          HRESULT hr = Load(next_++);
          if (FAILED(hr)) {
            return hr;
          }
          continue;
        }
        const uint32_t n = std::min(size - *got, length_ - at_);
        memcpy(buffer + *got, piece_ + at_, n);
        *got += n;
        at_ += n;
      }
      return S_OK;
    }

    void Rewind() override {
      next_ = 0;
      at_ = length_ = 0;
    }

   private:
    // Piece 0 is the head; 2k + 1 the header of entry k's element, 2k + 2
    // its record.
    HRESULT Load(size_t item) {
      at_ = 0;
      if (item == 0) {
        piece_ = head_.data();
        length_ = static_cast<uint32_t>(head_.size());
        return S_OK;
      }
      if ((item - 1) % 2 == 1) {
        piece_ = record_;
        length_ = recordLength_;
        return S_OK;
      }
      HRESULT hr = cat_->RecordOf(inner_.get(), ordered_[(item - 1) / 2], &record_, &recordLength_);
      if (FAILED(hr)) {
        return hr;
      }
      WQBYTES_PutU16BE(header_, kTagEntry);
      header_[2] = static_cast<uint8_t>(WQTLV_TYPE_RECORD);
      header_[3] = 0;
      WQBYTES_PutU32BE(header_ + 4, recordLength_);
      piece_ = header_;
      length_ = WQTLV_HEADER_SIZE;
      return S_OK;
    }

    CYfsCat* cat_;
    std::unique_lock<std::recursive_mutex> lock_;
    Tlv inner_;
    std::vector<uint8_t> head_;
    std::vector<Entry*> ordered_;
    size_t next_ = 0;
    const uint8_t* piece_ = nullptr;
    uint32_t length_ = 0;
    uint32_t at_ = 0;
    uint8_t header_[WQTLV_HEADER_SIZE] = {};
    const uint8_t* record_ = nullptr;
    uint32_t recordLength_ = 0;
  };

  static uint32_t Size(const std::vector<uint8_t>& v) { return static_cast<uint32_t>(v.size()); }

  bool ReadOnly() { return host_ != nullptr && host_->IsReadOnly() != 0; }
  bool KeyUsable() { return key_ != nullptr && key_->HasHandle() != 0; }

  // The entries a listing gives, in its order, their names unmasked.
  HRESULT Chosen(uint32_t flags, const uint8_t* parentId, std::vector<Entry*>* chosen) {
    try {
      for (Entry* e : Ordered()) {
        bool kind = e->folder ? (flags & WQYFS_LIST_FOLDERS) != 0 : (flags & WQYFS_LIST_FILES) != 0;
        if (kind && (parentId == nullptr || memcmp(e->parent.data(), parentId, 16) == 0)) {
          HRESULT hr = Unmask(e);
          if (FAILED(hr) && hr != E_WQ_CRYPTO_KEY_INVALID) {
            return hr;
          }
          chosen->push_back(e);
        }
      }
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  // Entries in id order: the order of the record and of a listing.
  // Sorts the pointers themselves: a copy of each id beside them would hold
  // three times the memory while the whole catalogue is being loaded.
  std::vector<Entry*> Ordered() const {
    std::vector<Entry*> out;
    out.reserve(entries_.size());
    entries_.ForEach([&](Entry* e) { out.push_back(e); });
    std::sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) { return a->id < b->id; });
    return out;
  }

  Entry* Find(const uint8_t* id) {
    return entries_.Find(ToId(id));
  }

  // Parent's list to read: no allocation when it holds nothing.
  const std::vector<Entry*>& ListOf(const Id& parent) const {
    static const std::vector<Entry*> kNone;
    if (parent == kZeroId) {
      return rootChildren_;
    }
    const Entry* p = entries_.Find(parent);
    if (p == nullptr) {
      return rootChildren_;
    }
    return p->contents != nullptr ? p->contents->children : kNone;
  }

  // Parent's list to change.
  std::vector<Entry*>* Children(const Id& parent) {
    if (parent == kZeroId) {
      return &rootChildren_;
    }
    Entry* p = entries_.Find(parent);
    return p == nullptr ? &rootChildren_ : &p->Held().children;
  }

  HRESULT Found(Entry* e, uint8_t* id) {
    if (id != nullptr) {
      memcpy(id, e->id.data(), 16);
    }
    return S_OK;
  }

  // Out of its folder's list; a folder leaves its parent's count.
  void Detach(Entry* e) {
    std::vector<Entry*>* list = Children(e->parent);
    list->erase(std::remove(list->begin(), list->end(), e), list->end());
    auto ix = indexes_.find(e->parent);
    if (ix != indexes_.end()) {
      ix->second.fakeNext.clear();  // its fake name may be free again
      uint64_t hashes[2];
      bool lost = false;
      const uint32_t n = ix->second.usable ? NameHashes(e, hashes) : 0;
      for (uint32_t k = 0; k < n; ++k) {
        lost = !ix->second.byName.Remove(hashes[k], e) || lost;
      }
      if (lost) {
        indexes_.erase(ix);  // not under the names it has now: built again when needed
      }
    }
    if (e->folder && e->parent != kZeroId) {
      Entry* p = entries_.Find(e->parent);
      if (p != nullptr && p->SubFolders() > 0) {
        p->contents->subFolders--;
      }
    }
  }

  void Clear() {
    indexes_.clear();
    entries_.clear();
    rootChildren_.clear();
  }

  // An entry whose record must be written again.
  void Changed(Entry* e) {
    e->cached.reset();
    changed_.insert(e->id);
  }

  // Puts e at the end of parent's list (and into its index when there is one).
  void Append(const Id& parent, Entry* e) {
    Children(parent)->push_back(e);
    e->order = ++order_;
    auto ix = indexes_.find(parent);
    if (ix != indexes_.end() && ix->second.usable) {
      AddNames(&ix->second, e);
    }
  }

  // The hashes an entry's names put it under in its folder's index: its
  // stored name's and, with masking, its plain name's. Worked out again
  // when it leaves, rather than kept in every entry.
  uint32_t NameHashes(const Entry* e, uint64_t out[2]) const {
    uint32_t n = 0;
    out[n++] = NameHash(e->StoredName());
    if (masking_ != 0 && e->hasPlain) {
      out[n++] = NameHash(e->PlainName());
    }
    return n;
  }

  void AddNames(FolderIndex* index, Entry* e) {
    uint64_t hashes[2];
    const uint32_t n = NameHashes(e, hashes);
    for (uint32_t k = 0; k < n; ++k) {
      index->byName.Add(hashes[k], e);
    }
  }

  // The index of parent's children, built when missing. A child whose name
  // cannot be unmasked for another reason than a missing key leaves the
  // index unusable: the walk in list order then reports that failure.
  HRESULT Index(const Id& parent, FolderIndex** out) {
    auto it = indexes_.find(parent);
    if (it != indexes_.end()) {
      *out = &it->second;
      return S_OK;
    }
    FolderIndex index;
    index.usable = true;
    try {
      index.byName.Reserve(ListOf(parent).size() * (masking_ != 0 ? 2 : 1));
      for (Entry* c : ListOf(parent)) {
        if (masking_ != 0) {
          HRESULT hr = Unmask(c);
          if (FAILED(hr) && hr != E_WQ_CRYPTO_KEY_INVALID) {
            index.usable = false;
            index.byName.Clear();
            break;
          }
        }
        AddNames(&index, c);
      }
      *out = &(indexes_[parent] = std::move(index));
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  // The child first in list order whose plain or stored name is name, among
  // those that pass the filter.
  template <typename Filter>
  Entry* FirstMatch(FolderIndex* index, const wchar_t* name, size_t length, Filter pass) {
    Entry* first = nullptr;
    index->byName.ForEach(NameHash(name, length), [&](Entry* c) {
      bool match = (masking_ != 0 && c->hasPlain && EqualNoCase(c->PlainName(), name, length)) ||
                   EqualNoCase(c->StoredName(), name, length);
      if (match && pass(c) && (first == nullptr || c->order < first->order)) {
        first = c;
      }
    });
    return first;
  }

  // The entry's IV: the key blob, from format version 2 on XORed with the id.
  HRESULT EntryIv(const Id& id, std::vector<uint8_t>* iv) {
    if (!KeyUsable()) {
      return E_WQ_CRYPTO_KEY_INVALID;
    }
    WQBstr blob = key_->GetIvPtr();
    const uint8_t* b = Bytes(blob);
    uint32_t n = ByteLen(blob);
    if (formatVersion_ < 2) {
      iv->assign(b, b + n);
      return S_OK;
    }
    n = std::min<uint32_t>(n, 16);
    iv->resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      (*iv)[i] = b[i] ^ id[i];
    }
    return S_OK;
  }

  HRESULT Mask(Entry* e, const wchar_t* name) {
    std::vector<uint8_t> masked;
    HRESULT hr = MaskedName(e->id, name, &masked);
    if (SUCCEEDED(hr)) {
      e->SetBytes(Fields::kMasked, masked.data(), masked.size());
    }
    return hr;
  }

  // The name in UTF-16 (little-endian), encrypted under the entry's IV.
  HRESULT MaskedName(const Id& id, const wchar_t* name, std::vector<uint8_t>* out) {
    std::vector<uint8_t> iv;
    HRESULT hr = EntryIv(id, &iv);
    if (FAILED(hr)) {
      return hr;
    }
    if (provider_.Encrypt == nullptr) {
      return E_NOT_INITIALIZED;
    }
    uint16_t* units = nullptr;
    uint32_t count = 0;
    if (FAILED(hr = WQSTR_WideToUtf16(name, &units, &count))) {
      return hr;
    }
    const uint8_t* in = reinterpret_cast<const uint8_t*>(units);
    out->resize(size_t{count} * 2);
    uint32_t outLength = Size(*out);
    hr = provider_.Encrypt(key_->GetCoreMechanism(), key_->GetHandle(), 0, iv.data(), Size(iv), in, count * 2,
                           out->data(), &outLength);
    free(units);
    if (FAILED(hr)) {
      return hr;
    }
    out->resize(outLength);
    return S_OK;
  }

  HRESULT Unmask(Entry* e) {
    if (masking_ == 0 || e->hasPlain) {
      return S_OK;
    }
    const Span masked = e->MaskedName();
    if (masked.size == 0 || e->unusablePlain) {
      return S_FALSE;
    }
    std::vector<uint8_t> iv;
    HRESULT hr = EntryIv(e->id, &iv);
    if (FAILED(hr)) {
      return hr;
    }
    if (provider_.Decrypt == nullptr) {
      return E_NOT_INITIALIZED;
    }
    std::vector<uint8_t> out(masked.size);
    uint32_t outLength = Size(out);
    hr = provider_.Decrypt(key_->GetCoreMechanism(), key_->GetHandle(), iv.data(), Size(iv), masked.data,
                           masked.size, out.data(), &outLength);
    if (FAILED(hr)) {
      return hr;
    }
    wchar_t* wide = nullptr;
    if (FAILED(hr = WQSTR_Utf16NToWide(reinterpret_cast<const uint16_t*>(out.data()), outLength / 2, &wide,
                                       nullptr))) {
      return hr;
    }
    const bool safe = PathSafeName(wide);
    if (safe) {
      e->SetName(Fields::kPlain, wide);
    }
    free(wide);
    if (!safe) {
      // Shown and reached by its stored name only, as without a masked name.
      e->unusablePlain = true;
      WarnUnreachableName(e->id.data(), L"its masked name is kept hidden");
      return S_FALSE;
    }
    e->hasPlain = true;
    return S_OK;
  }

  // The first free "<base><n>[<extension>]" in the folder. *next: where the
  // folder's index remembers n (nullptr: it does not); the caller that takes
  // the name moves it past n, so the next search does not find it taken.
  HRESULT FakeName(const uint8_t parentId[16], const wchar_t* name, bool folder, std::wstring* out,
                   uint32_t** next) {
    *next = nullptr;
    wchar_t* base = WQRES_LoadString(folder ? WQYFS_TEXT_FAKE_FOLDER : WQYFS_TEXT_FAKE_FILE);
    const wchar_t* text = base != nullptr ? base : (folder ? L"Folder" : L"File");
    const size_t textLength = wcslen(text);
    const wchar_t* extension = L"";
    if (!folder && noExtension_ == 0) {
      const wchar_t* dot = wcsrchr(name, L'.');
      if (dot != nullptr) {
        extension = dot;
      }
    }
    // Numbers below the remembered one were all taken when it was set, and
    // only a child leaving the folder can free one (which forgets it).
    FolderIndex* index = nullptr;
    HRESULT hr = Index(ToId(parentId), &index);
    // The pattern "<base>\0<extension>", then each candidate built in place.
    std::wstring pattern, candidate;
    try {
      if (SUCCEEDED(hr)) {
        const size_t extensionLength = wcslen(extension);
        pattern.reserve(textLength + 1 + extensionLength);
        pattern.append(text, textLength).push_back(L'\0');
        pattern.append(extension, extensionLength);
        candidate.reserve(textLength + 10 + extensionLength);
      }
    } catch (...) {
      hr = E_OUTOFMEMORY;
    }
    WQRES_FreeString(base);
    if (FAILED(hr)) {
      return hr;
    }
    uint32_t* remembered = nullptr;
    if (index->usable) {
      try {
        remembered = &index->fakeNext.try_emplace(pattern, 1).first->second;
      } catch (...) {
        return E_OUTOFMEMORY;
      }
    }
    const uint32_t first = remembered != nullptr ? *remembered : 1;
    for (uint32_t n = first;; ++n) {
      wchar_t digits[10];
      size_t count = 0;
      for (uint32_t v = n; count == 0 || v != 0; v /= 10) {
        digits[sizeof digits / sizeof digits[0] - ++count] = static_cast<wchar_t>(L'0' + v % 10);
      }
      candidate.assign(pattern, 0, textLength);
      candidate.append(digits + sizeof digits / sizeof digits[0] - count, count);
      candidate.append(pattern, textLength + 1);
      // The index at hand answers as FindChild would, without its look-ups.
      uint8_t id[16];
      if (index->usable) {
        hr = FirstMatch(index, candidate.c_str(), candidate.size(), [](Entry*) { return true; }) != nullptr
                 ? S_OK
                 : E_FILE_NOT_FOUND;
      } else {
        hr = FindChild(candidate.c_str(), parentId, id);
      }
      if (hr == E_FILE_NOT_FOUND) {
        if (remembered != nullptr) {
          *remembered = n;
          *next = remembered;
        }
        *out = std::move(candidate);
        return S_OK;
      }
      if (FAILED(hr)) {
        return hr;
      }
    }
  }

  HRESULT Describe(Entry* e, WQYfsEntryInfo* info) {
    memset(info, 0, sizeof *info);
    memcpy(info->id, e->id.data(), 16);
    const Span stored = e->StoredName();
    const size_t storedLength = packed_name::Length(stored.data, stored.size);
    info->storedName = static_cast<wchar_t*>(malloc((storedLength + 1) * sizeof(wchar_t)));
    if (info->storedName == nullptr) {
      return E_OUTOFMEMORY;
    }
    packed_name::Unpack(stored.data, stored.size, info->storedName);
    info->storedName[storedLength] = L'\0';
    if (e->hasPlain) {
      const Span plain = e->PlainName();
      const size_t plainLength = packed_name::Length(plain.data, plain.size);
      if ((info->plainName = WQBSTR_AllocLen(nullptr, static_cast<uint32_t>(plainLength))) == nullptr) {
        WQYFS_ClearEntryInfo(info);
        return E_OUTOFMEMORY;
      }
      packed_name::Unpack(plain.data, plain.size, info->plainName);
    }
    const Span masked = e->MaskedName();
    if (masked.size != 0 && (info->maskedName = WQBSTR_AllocBytes(masked.data, masked.size)) == nullptr) {
      WQYFS_ClearEntryInfo(info);
      return E_OUTOFMEMORY;
    }
    info->folder = e->folder ? 1 : 0;
    info->size = e->size;
    info->creationTime = e->creation;
    info->lastWriteTime = e->lastWrite;
    info->lastAccessTime = e->lastAccess;
    memcpy(info->parentId, e->parent.data(), 16);
    info->subFolderCount = e->SubFolders();
    return S_OK;
  }

  // The entry's record: as read when it was kept, else encoded into w's
  // buffer (valid until w is used again).
  HRESULT RecordOf(WQTlvContext* w, const Entry* e, const uint8_t** bytes, uint32_t* length) {
    if (e->cached != nullptr) {
      *bytes = e->cached->data();
      *length = Size(*e->cached);
      return S_OK;
    }
    return EncodeEntry(w, e, formatVersion_, macVersion_, bytes, length);
  }

  HRESULT EncodeEntry(WQTlvContext* w, const Entry* e, uint32_t formatVersion, uint32_t macVersion,
                      const uint8_t** out, uint32_t* outLength) {
    if (!e->folder && formatVersion >= 2 &&
        (!e->hasFirstMac || (macVersion == 2 && !e->hasSecondMac && e->size != 0))) {
      return E_INTERNAL;  // a file without its MACs would not load again
    }
    HRESULT hr = WQTLV_Reset(w);
    uint8_t b[8];
    auto putTime = [&](uint16_t tag, uint64_t v) {
      PutLe64(b, v);
      return WQTLV_PutBlob(w, tag, b, 8);
    };
    if (SUCCEEDED(hr)) hr = WQTLV_PutBlob(w, kTagId, e->id.data(), 16);
    if (SUCCEEDED(hr)) hr = WQTLV_PutBlob(w, kTagParent, e->parent.data(), 16);
    if (SUCCEEDED(hr)) {
      const Span stored = e->StoredName();
      try {
        name_.resize(packed_name::Length(stored.data, stored.size));
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
      packed_name::Unpack(stored.data, stored.size, name_.data());
      hr = WQTLV_PutString(w, kTagName, name_.data(), static_cast<uint32_t>(name_.size()));
    }
    if (SUCCEEDED(hr) && e->folder) hr = WQTLV_PutBool(w, kTagFolder, 1);
    if (SUCCEEDED(hr)) hr = putTime(kTagSize, e->size);
    if (SUCCEEDED(hr)) hr = putTime(kTagCreation, e->creation);
    if (SUCCEEDED(hr)) hr = putTime(kTagLastWrite, e->lastWrite);
    if (SUCCEEDED(hr)) hr = putTime(kTagLastAccess, e->lastAccess);
    if (SUCCEEDED(hr)) hr = WQTLV_PutBlob(w, kTagMaskedName, e->MaskedName().data, e->MaskedName().size);
    if (SUCCEEDED(hr) && !e->folder && formatVersion >= 2) {
      const uint8_t zero = 0;
      hr = WQTLV_PutBlob(w, kTagRewrite, &zero, 1);
      if (SUCCEEDED(hr)) hr = WQTLV_PutBlob(w, kTagFirstMac, e->FirstMac().data, e->FirstMac().size);
      if (SUCCEEDED(hr) && macVersion == 2) {
        hr = WQTLV_PutBlob(w, kTagSecondMac, e->SecondMac().data, e->SecondMac().size);
      }
    }
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (SUCCEEDED(hr)) hr = WQTLV_Finish(w, &bytes, &length);
    if (SUCCEEDED(hr)) {
      *out = bytes;
      *outLength = length;
    }
    return hr;
  }

  // A blob of exactly n bytes, or absent (E_NOTFOUND).
  static HRESULT Blob(WQTlvContext* r, uint16_t tag, const uint8_t** p, uint32_t* n) {
    return WQTLV_GetBlob(r, tag, 1, p, n);
  }

  // The outer record's head: the first element of each of its scalar rows
  // (a value longer than any of them is kept by its length alone).
  struct Head {
    struct Scalar {
      bool seen = false;
      uint32_t length = 0;
      uint8_t bytes[4] = {};
    };
    Scalar version, masking, noExtension, checksumKind, secondMacs;
    Scalar* Of(size_t row) {
      Scalar* rows[] = {&version, &masking, &noExtension, &checksumKind, &secondMacs};
      return row < 5 ? rows[row] : nullptr;
    }
  };
  // What the head says, or the error a whole-record reader's getters give.
  struct Settled {
    uint32_t version = 0;
    uint32_t masking = 0;
    uint32_t noExtension = 0;
    uint32_t kind = 3;
    uint32_t macVersion = 0;
  };
  static HRESULT Settle(const Head& h, Settled* out) {
    auto flag = [](const Head::Scalar& s, bool* value) {
      if (!s.seen || s.length != 1) {
        return false;
      }
      *value = s.bytes[0] != 0;
      return true;
    };
    auto number = [](const Head::Scalar& s, uint32_t* value) {
      if (!s.seen) {
        return E_NOTFOUND;
      }
      if (s.length != 4) {
        return E_INVALID_DATA;
      }
      WQByteReader(s.bytes, 4).ReadU32BE(value);
      return S_OK;
    };
    HRESULT hr = number(h.version, &out->version);
    if (FAILED(hr)) {
      return hr;
    }
    if (out->version > 2) {
      return E_YFS_SEAL_VERSION;
    }
    bool on = false;
    out->masking = flag(h.masking, &on) && on ? 1 : 0;
    out->noExtension = flag(h.noExtension, &on) && on ? 1 : 0;
    out->kind = 3;
    hr = number(h.checksumKind, &out->kind);
    if (SUCCEEDED(hr) && out->kind != 3) {
      return E_YFS_SEAL_DIGEST_KIND;
    }
    if (hr == E_NOTFOUND && out->version == 2) {
      return E_YFS_SEAL_MISMATCH;
    }
    if (FAILED(hr) && hr != E_NOTFOUND) {
      return hr;
    }
    out->macVersion = out->version == 2 ? 1 : 0;
    if (flag(h.secondMacs, &on)) {
      out->macVersion = on ? 2 : 1;
    }
    return S_OK;
  }

  // The row of the outer schema an element's tag falls in, as the
  // whole-record reader finds it; -1 for none.
  static int RowOf(uint16_t tag) {
    const uint16_t critical = static_cast<uint16_t>(tag | WQTLV_TAG_CRITICAL);
    for (int i = 0; kOuterSchema[i].tag != 0; ++i) {
      if (kOuterSchema[i].tag == tag || kOuterSchema[i].tag == critical) {
        return i;
      }
    }
    return -1;
  }

  // The entries of a record as they are read, and the first failure that
  // ends a load (reported once the record's form has been checked).
  struct Loaded {
    EntryMap entries;
    std::set<Id> unread;
    bool unreadWithoutId = false;
    bool rewrite = false;
    HRESULT failed = S_OK;
  };

  HRESULT AddEntryElement(WQTlvContext* inner, WQTlvContext* writer, const uint8_t* rec, uint32_t recLength,
                          const Settled& head, Loaded* loaded) {
    if (recLength == 0 || FAILED(loaded->failed)) {
      return S_OK;
    }
    auto e = std::make_unique<Entry>();
    bool keep = false;
    HRESULT hr = ReadEntry(inner, writer, rec, recLength, head.version, head.macVersion, e.get(), &keep,
                           &loaded->rewrite);
    if (FAILED(hr)) {
      loaded->failed = hr;
      return S_OK;
    }
    if (keep && loaded->entries.count(e->id) == 0) {
      loaded->entries.Put(std::move(e));
      return S_OK;
    }
    // A record we could not use still names a stream the repair keeps.
    Id id{};
    if (keep || IdOf(rec, recLength, &id)) {
      loaded->unread.insert(id);
    } else {
      loaded->unreadWithoutId = true;
    }
    return S_OK;
  }

  // The record is read a piece at a time. Its form is checked as a whole
  // before anything of it is taken: every element's bounds, tags, types
  // and counts, then the head, then the entries. Entries are read on the
  // way when the head comes first, as this writer puts it; a record whose
  // head follows an entry is read a second time for them.
  HRESULT Parse(iYFSRecordSource* source, bool* rewrite) {
    if (source->Size() == 0) {
      return E_INVALID_DATA;
    }
    Tlv inner;
    Tlv writer;
    HRESULT hr = NewTlv(WQTLV_MODE_READER, kEntrySchema, &inner);
    if (SUCCEEDED(hr)) hr = NewTlv(WQTLV_MODE_WRITER, kEntrySchema, &writer);
    if (FAILED(hr)) {
      return hr;
    }
    constexpr int kEntryRow = 5;
    yfscat::RecordWalk walk(source);
    Head head;
    uint32_t counts[kEntryRow + 1] = {};
    HRESULT form = S_OK;  // the first element the schema refuses
    Settled early;
    bool entrySeen = false;
    bool onTheWay = false;  // entries read in the first pass
    Loaded loaded;
    for (;;) {
      uint16_t tag = 0;
      uint8_t type = 0;
      uint32_t length = 0;
      if ((hr = walk.Next(&tag, &type, &length)) == S_FALSE) {
        break;
      }
      if (FAILED(hr)) {
        return hr;
      }
      const int row = RowOf(tag);
      HRESULT status = S_OK;
      if (row < 0) {
        status = (tag & WQTLV_TAG_CRITICAL) != 0 ? E_WQTLV_UNKNOWN_CRITICAL : S_OK;
      } else if (type != kOuterSchema[row].type) {
        ++counts[row];
        status = E_WQTLV_WRONG_TYPE;
      } else if (++counts[row] > kOuterSchema[row].maximum) {
        status = E_WQTLV_TOO_MANY;
      }
      if (FAILED(status) && SUCCEEDED(form)) {
        form = status;
      }
      const uint8_t* value = nullptr;
      if (row == kEntryRow && type == WQTLV_TYPE_RECORD) {
        if (!entrySeen) {
          entrySeen = true;
          onTheWay = SUCCEEDED(Settle(head, &early));
        }
        if (onTheWay && SUCCEEDED(form)) {
          if (FAILED(hr = walk.Value(&value)) ||
              FAILED(hr = AddEntryElement(inner.get(), writer.get(), value, length, early, &loaded))) {
            return hr;
          }
          continue;
        }
      } else if (row >= 0 && row < kEntryRow && SUCCEEDED(status)) {
        Head::Scalar* scalar = head.Of(static_cast<size_t>(row));
        if (entrySeen && onTheWay) {
          onTheWay = false;  // the head was not whole: the entries are read again
          loaded = Loaded();
        }
        if (!scalar->seen) {
          scalar->seen = true;
          scalar->length = length;
          if (length <= sizeof scalar->bytes) {
            if (FAILED(hr = walk.Value(&value))) {
              return hr;
            }
            if (length != 0) {
              memcpy(scalar->bytes, value, length);
            }
            continue;
          }
        }
      }
      if (FAILED(hr = walk.Skip())) {
        return hr;
      }
    }
    if (FAILED(form)) {
      return form;
    }
    for (int i = 0; i <= kEntryRow; ++i) {
      if (counts[i] < kOuterSchema[i].minimum) {
        return E_WQTLV_TOO_FEW;
      }
    }
    Settled settled;
    if (FAILED(hr = Settle(head, &settled))) {
      return hr;
    }
    if (entrySeen && !onTheWay) {
      if (FAILED(hr = walk.Restart())) {
        return hr;
      }
      loaded = Loaded();
      uint16_t tag = 0;
      uint8_t type = 0;
      uint32_t length = 0;
      while ((hr = walk.Next(&tag, &type, &length)) == S_OK) {
        const uint8_t* value = nullptr;
        if (RowOf(tag) != kEntryRow || type != WQTLV_TYPE_RECORD) {
          hr = walk.Skip();
        } else if (SUCCEEDED(hr = walk.Value(&value))) {
          hr = AddEntryElement(inner.get(), writer.get(), value, length, settled, &loaded);
        }
        if (FAILED(hr)) {
          return hr;
        }
      }
      if (FAILED(hr)) {
        return hr;
      }
    }
    if (FAILED(loaded.failed)) {
      return loaded.failed;
    }
    if (loaded.rewrite) {
      *rewrite = true;
    }
    Clear();
    entries_ = std::move(loaded.entries);
    formatVersion_ = settled.version;
    checksumKind_ = settled.kind;
    macVersion_ = settled.macVersion;
    masking_ = settled.masking;
    noExtension_ = settled.noExtension;
    unreadIds_ = std::move(loaded.unread);
    unreadWithoutId_ = loaded.unreadWithoutId;
    BuildTree();
    return S_OK;
  }

  // The id element of a record the reader refused, found by walking the
  // element headers as far as they are whole.
  static bool IdOf(const uint8_t* rec, uint32_t length, Id* id) {
    uint64_t at = 0;
    while (at + WQTLV_HEADER_SIZE <= length) {
      const uint8_t* h = rec + at;
      uint16_t tag = static_cast<uint16_t>(h[0] << 8 | h[1]);
      uint32_t n = static_cast<uint32_t>(h[4]) << 24 | static_cast<uint32_t>(h[5]) << 16 |
                   static_cast<uint32_t>(h[6]) << 8 | h[7];
      if (at + WQTLV_HEADER_SIZE + n > length) {
        return false;
      }
      if ((tag | WQTLV_TAG_CRITICAL) == kTagId) {
        if (n != 16) {
          return false;
        }
        *id = ToId(h + WQTLV_HEADER_SIZE);
        return true;
      }
      at += WQTLV_HEADER_SIZE + n;
    }
    return false;
  }

  // keep: the record gave a usable entry. Failures end the whole load.
  // w: a writer of entry records, to tell whether the record must be kept.
  HRESULT ReadEntry(WQTlvContext* r, WQTlvContext* w, const uint8_t* rec, uint32_t length, uint32_t version,
                    uint32_t macVersion, Entry* e, bool* keep, bool* rewrite) {
    *keep = false;
    if (FAILED(WQTLV_Reset(r)) || FAILED(WQTLV_Load(r, rec, length))) {
      return S_OK;
    }
    bool rewriteAsked = false;
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    if (FAILED(Blob(r, kTagId, &p, &n)) || n != 16) {
      return S_OK;
    }
    e->id = ToId(p);
    HRESULT hr = Blob(r, kTagParent, &p, &n);
    if (SUCCEEDED(hr)) {
      if (n != 16) {
        return S_OK;
      }
      e->parent = ToId(p);
    }
    const wchar_t* name = nullptr;
    uint32_t chars = 0;
    if (FAILED(hr = WQTLV_GetString(r, kTagName, 1, &name, &chars))) {
      return hr;
    }
    if (chars == 0) {
      return S_OK;
    }
    if (!PathSafeName(std::wstring_view(name, chars))) {
      WarnUnreachableName(e->id.data(), L"passed over");
      return S_OK;
    }
    const std::string stored = Packed(std::wstring_view(name, chars));
    Span all[Fields::kCount];
    all[Fields::kStored] = {reinterpret_cast<const uint8_t*>(stored.data()), static_cast<uint32_t>(stored.size())};
    int folder = 0;
    e->folder = SUCCEEDED(WQTLV_GetBool(r, kTagFolder, 1, &folder)) && folder != 0;
    uint64_t* fields[] = {&e->size, &e->creation, &e->lastWrite, &e->lastAccess};
    const uint16_t tags[] = {kTagSize, kTagCreation, kTagLastWrite, kTagLastAccess};
    for (int i = 0; i < 4; ++i) {
      if (FAILED(Blob(r, tags[i], &p, &n)) || n != 8) {
        return S_OK;
      }
      *fields[i] = GetLe64(p);
    }
    if (SUCCEEDED(Blob(r, kTagMaskedName, &p, &n)) && n != 0) {
      all[Fields::kMasked] = {p, n};
    }
    if (SUCCEEDED(Blob(r, kTagRewrite, &p, &n)) && n != 0 && !(n == 1 && p[0] == 0)) {
      rewriteAsked = true;
      *rewrite = true;
    }
    bool file = !e->folder;
    if (SUCCEEDED(Blob(r, kTagFirstMac, &p, &n)) && n != 0) {
      e->hasFirstMac = true;
      all[Fields::kFirstMac] = {p, n};
    } else if (file && version == 2 && macVersion != 2) {
      return E_YFS_SEAL_MISMATCH;
    }
    hr = Blob(r, kTagSecondMac, &p, &n);
    if (FAILED(hr) && file && macVersion == 2) {
      return E_YFS_SEAL_MISMATCH;
    }
    if (SUCCEEDED(hr) && n != 0) {
      e->hasSecondMac = true;
      all[Fields::kSecondMac] = {p, n};
    }
    e->fields.Set(all);
    const uint8_t* again = nullptr;
    uint32_t againLength = 0;
    if (!rewriteAsked && (FAILED(EncodeEntry(w, e, version, macVersion, &again, &againLength)) ||
                          againLength != length || memcmp(again, rec, length) != 0)) {
      e->cached = std::make_unique<std::vector<uint8_t>>(rec, rec + length);
    }
    *keep = true;
    return S_OK;
  }

  // Change items over the parsed record: each entry record replaces the
  // entry of its id (or adds it), each removal takes its entry out. An entry
  // record that does not give an entry is passed over, its stream kept.
  HRESULT ApplyChanges(const uint8_t* items, uint32_t length) {
    Tlv inner;
    Tlv writer;
    HRESULT hr = NewTlv(WQTLV_MODE_READER, kEntrySchema, &inner);
    if (SUCCEEDED(hr)) {
      hr = NewTlv(WQTLV_MODE_WRITER, kEntrySchema, &writer);
    }
    if (FAILED(hr)) {
      return hr;
    }
    bool rewrite = false;
    WQByteReader r(items, length);
    try {
      while (!r.Empty()) {
        uint8_t kind = 0;
        const uint8_t* p = nullptr;
        uint32_t n = 0;
        if (!r.ReadU8(&kind)) {
          break;
        }
        if (kind == kItemRemoved) {
          if (!r.ReadBytes(16, &p)) {
            break;
          }
          entries_.erase(ToId(p));
          continue;
        }
        if (kind != kItemEntry || !r.ReadU32LE(&n) || n == 0 || !r.ReadBytes(n, &p)) {
          break;
        }
        auto e = std::make_unique<Entry>();
        bool keep = false;
        hr = ReadEntry(inner.get(), writer.get(), p, n, formatVersion_, macVersion_, e.get(), &keep, &rewrite);
        if (FAILED(hr)) {
          return hr;
        }
        Id id{};
        if (keep) {
          id = e->id;
          entries_.Put(std::move(e));
        } else if (IdOf(p, n, &id)) {
          unreadIds_.insert(id);
        } else {
          unreadWithoutId_ = true;
        }
      }
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    BuildTree();
    return S_OK;
  }

  void BuildTree() {
    indexes_.clear();
    rootChildren_.clear();
    entries_.ForEach([](Entry* e) {
      e->contents.reset();
    });
    // Children are listed in id order, as the record keeps them.
    for (Entry* e : Ordered()) {
      Entry* parent = e->parent == kZeroId ? nullptr : entries_.Find(e->parent);
      e->order = ++order_;
      if (parent != nullptr && parent != e) {
        parent->Held().children.push_back(e);
        if (e->folder) {
          parent->Held().subFolders++;
        }
      } else {
        if (e->parent != kZeroId) {
          e->parent = kZeroId;
          e->cached.reset();
        }
        rootChildren_.push_back(e);
      }
    }
  }

  // The entries whose stream is missing, and the elements of the root no
  // entry names (strays).
  struct Unmatched {
    std::vector<Id> missing;
    std::vector<std::wstring> strays;
  };

  // An element of the root whose name no entry's stream bears: a stray
  // unless it is reserved or may belong to an entry. present collects the
  // entries' stream names among them.
  void NoteElement(const wchar_t* name, std::vector<Id>* present, Unmatched* out) {
    if (Reserved(name)) {
      return;
    }
    uint8_t id[16] = {};
    const bool entryStream = SUCCEEDED(WQYFS_ParseEntryStreamName(name, id));
    if (entryStream && present != nullptr) {
      present->push_back(ToId(id));
    }
    if (!Named(entryStream, id)) {
      out->strays.emplace_back(name);
    }
  }

  // Opening each entry's stream by its random name visits the directory in
  // random order, which a directory larger than the file's cache reads
  // again and again; a walk of the root reads every entry once more after
  // the open read them all. The storage tells which entries' streams are
  // there from what its open read: only the root's other elements are read.
  // S_FALSE when it cannot.
  HRESULT MatchStreams(IStorage* root, Unmatched* out) {
    WQComPtr<IWQCFCHILDMATCH> match;
    if (FAILED(root->QueryInterface(IWQCFCHILDMATCH::kIid, match.PutVoid()))) {
      return S_FALSE;
    }
    struct List : WQCFNameList {
      CYfsCat* cat = nullptr;
      Unmatched* out = nullptr;
      std::vector<Entry*> streams;
      std::wstring name;
      bool noMemory = false;
      const wchar_t* Name(uint32_t i) override {
        // A name not made would count its entry's stream as missing: the
        // repair fails instead.
        wchar_t* n = nullptr;
        name.clear();
        try {
          if (SUCCEEDED(WQYFS_GetEntryStreamName(streams[i]->id.data(), &n))) {
            name = n;
          } else {
            noMemory = true;
          }
        } catch (...) {
          noMemory = true;
        }
        free(n);
        return name.c_str();
      }
      HRESULT Other(const wchar_t* element, uint32_t) override {
        try {
          cat->NoteElement(element != nullptr ? element : L"", nullptr, out);
        } catch (...) {
          noMemory = true;
          return E_OUTOFMEMORY;
        }
        return S_OK;
      }
    } list;
    list.cat = this;
    list.out = out;
    std::vector<uint8_t> found;
    try {
      for (Entry* e : Ordered()) {
        if (!e->folder) {
          list.streams.push_back(e);
        }
      }
      found.assign(list.streams.size(), 0);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    HRESULT hr = match->MatchChildren(static_cast<uint32_t>(found.size()), &list, found.data());
    if (list.noMemory) {
      return E_OUTOFMEMORY;
    }
    if (hr != S_OK) {
      // A damaged directory is the walk's to judge.
      out->strays.clear();
      return S_FALSE;
    }
    try {
      for (size_t i = 0; i < found.size(); ++i) {
        if (found[i] == 0) {
          out->missing.push_back(list.streams[i]->id);
        }
      }
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  // The same from one walk of the root: the 15 bytes each element's name
  // gives, then a zero. An element of another type than a stream under an
  // entry's name is there too, as opening it as a stream fails otherwise
  // than for a missing name.
  HRESULT WalkStreams(IStorage* root, Unmatched* out) {
    std::vector<Id> present;
    bool whole = false;
    {
      IEnumSTATSTG* en = nullptr;
      HRESULT hr = root->EnumElements(0, nullptr, 0, &en);
      if (FAILED(hr)) {
        return hr;
      }
      STATSTG st{};
      try {
        while ((hr = en->Next(1, &st, nullptr)) == S_OK) {
          NoteElement(st.pwcsName != nullptr ? st.pwcsName : L"", &present, out);
          free(st.pwcsName);
          st.pwcsName = nullptr;
        }
      } catch (...) {
        free(st.pwcsName);
        hr = E_OUTOFMEMORY;
      }
      en->Release();
      if (hr == E_OUTOFMEMORY) {
        return hr;
      }
      // A walk cut short by a damaged directory says nothing of what it did
      // not reach: each entry's stream is then opened by its name.
      whole = hr == S_FALSE;
      std::sort(present.begin(), present.end());
    }
    for (Entry* e : Ordered()) {
      if (e->folder) {
        continue;
      }
      if (whole) {
        Id named = e->id;
        named[15] = 0;  // the stream's name leaves out the last byte
        if (!std::binary_search(present.begin(), present.end(), named)) {
          out->missing.push_back(e->id);
        }
        continue;
      }
      // Only a stream that is not there removes an entry; any other failure
      // to open it leaves the entry.
      wchar_t* name = nullptr;
      HRESULT hr = WQYFS_GetEntryStreamName(e->id.data(), &name);
      if (FAILED(hr)) {
        return hr;
      }
      IStream* s = nullptr;
      hr = root->OpenStream(name, nullptr, 0x10, 0, &s);
      free(name);
      if (s != nullptr) {
        s->Release();
      }
      if (hr == static_cast<HRESULT>(0x80030002u)) {
        out->missing.push_back(e->id);
      }
    }
    return S_OK;
  }

  HRESULT Repair(IStorage* root, bool* changed) {
    Unmatched found;
    HRESULT hr = S_OK;
    try {
      hr = MatchStreams(root, &found);
      if (hr == S_FALSE) {
        hr = WalkStreams(root, &found);
      }
    } catch (...) {
      hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
      return hr;
    }
    const std::vector<Id>& missing = found.missing;
    const std::vector<std::wstring>& strays = found.strays;
    for (const Id& id : missing) {
      entries_.erase(id);
    }
    if (!missing.empty()) {
      entries_.ForEach([&](Entry* e) {
        if (e->parent != kZeroId && entries_.count(e->parent) == 0) {
          e->parent = kZeroId;
          e->cached.reset();
        }
      });
      BuildTree();
      *changed = true;
    }
    // Streams no entry names.
    bool destroyed = false;
    for (const std::wstring& name : strays) {
      if (SUCCEEDED(root->DestroyElement(name.c_str()))) {
        destroyed = true;
      }
    }
    if (destroyed || *changed) {
      root->Commit(0);
    }
    return S_OK;
  }

  // Whether an element of that name belongs to an entry, or may belong to
  // one the record could not read. No entry whose element is there goes as
  // missing, so this holds before and after they go.
  bool Named(bool entryStream, const uint8_t id[16]) {
    return entryStream && (entries_.count(ToId(id)) != 0 || unreadIds_.count(ToId(id)) != 0 || unreadWithoutId_);
  }

  // Property-set streams and the container's own "~vyr..." elements.
  static bool Reserved(const wchar_t* name) {
    if (name[0] == 5) {
      return true;
    }
    return wcslen(name) > 4 && wcsncasecmp(name, L"~vyr", 4) == 0;
  }

  std::recursive_mutex mutex_;
  std::wstring name_;  // EncodeEntry's stored name, unpacked
  iYFSEntryHost* host_ = nullptr;
  WQCryptoProviderTable provider_{};
  IUnknown* cryptoAccess_ = nullptr;
  iEncryptionKey* key_ = nullptr;
  uint32_t formatVersion_ = 2;
  uint32_t checksumKind_ = 3;
  uint32_t macVersion_ = 2;
  uint32_t masking_ = 0;
  uint32_t noExtension_ = 0;
  EntryMap entries_;
  std::vector<Entry*> rootChildren_;
  std::map<Id, FolderIndex> indexes_;
  uint64_t order_ = 0;
  std::unique_ptr<Entry> removed_;
  // Ids added, changed or removed since the record was last encoded whole.
  std::set<Id> changed_;
  Tlv changesWriter_;  // TakeChanges' record writer, made at its first use
  std::set<Id> unreadIds_;
  bool unreadWithoutId_ = false;
};

}  // namespace

void WQYFS_ClearEntryInfo(WQYfsEntryInfo* info) {
  if (info == nullptr) {
    return;
  }
  free(info->storedName);
  WQBSTR_Free(info->plainName);
  WQBSTR_Free(info->maskedName);
  info->storedName = nullptr;
  info->plainName = nullptr;
  info->maskedName = nullptr;
}

void WQYFS_FreeEntryInfoList(WQYfsEntryInfo** list, uint32_t count) {
  if (list == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    WQYFS_ClearEntryInfo(list[i]);
    free(list[i]);
  }
  free(list);
}

HRESULT WQYFS_CreateCatalog(iYFSCat** out) {
  return CYfsCat::CreateInstance(IID_iYFSCat, reinterpret_cast<void**>(out));
}

HRESULT WQYFS_RestoreRemovedEntry(iYFSCat* catalog, const uint8_t id[16]) {
  auto* c = dynamic_cast<CYfsCat*>(catalog);
  return c == nullptr || id == nullptr ? E_INVALIDARG : c->RestoreRemoved(id);
}

HRESULT WQYFS_GetEntrySize(iYFSCat* catalog, const uint8_t id[16], uint64_t* size) {
  if (catalog == nullptr || id == nullptr || size == nullptr) {
    return E_INVALIDARG;
  }
  if (auto* c = dynamic_cast<CYfsCat*>(catalog)) {
    return c->EntrySize(id, size);
  }
  WQYfsEntryInfo info;
  HRESULT hr = catalog->GetEntryInfo(id, &info);
  if (SUCCEEDED(hr)) {
    *size = info.size;
    WQYFS_ClearEntryInfo(&info);
  }
  return hr;
}

HRESULT WQYFS_GetEntryStreamName(const uint8_t id[16], wchar_t** name) {
  if (id == nullptr || name == nullptr) {
    return E_INVALIDARG;
  }
  *name = static_cast<wchar_t*>(malloc(31 * sizeof(wchar_t)));
  if (*name == nullptr) {
    return E_OUTOFMEMORY;
  }
  GUID g;
  memcpy(&g, id, 16);
  // Data1, Data2, Data3 and the first seven bytes of Data4 in upper-case
  // hexadecimal, written out by hand: every entry stored names its stream.
  wchar_t* at = *name;
  auto put = [&at](uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
      *at++ = L"0123456789ABCDEF"[(value >> shift) & 0xF];
    }
  };
  put(g.Data1, 8);
  put(g.Data2, 4);
  put(g.Data3, 4);
  for (int i = 0; i < 7; ++i) {
    put(g.Data4[i], 2);
  }
  *at = L'\0';
  return S_OK;
}

HRESULT WQYFS_ParseEntryStreamName(const wchar_t* name, uint8_t id[16]) {
  if (name == nullptr || id == nullptr) {
    return E_INVALIDARG;
  }
  size_t n = wcslen(name);
  if (n > 30) {
    return E_INVALIDARG;
  }
  if (n != 30) {
    return E_INVALID_DATA;
  }
  auto hex = [&](size_t from, size_t count, uint32_t* v) {
    *v = 0;
    for (size_t i = from; i < from + count; ++i) {
      wchar_t c = name[i];
      uint32_t d = c >= L'0' && c <= L'9'   ? c - L'0'
                   : c >= L'A' && c <= L'F' ? c - L'A' + 10
                   : c >= L'a' && c <= L'f' ? c - L'a' + 10
                                            : 16;
      if (d == 16) {
        return false;
      }
      *v = *v << 4 | d;
    }
    return true;
  };
  GUID g{};
  uint32_t v = 0;
  if (!hex(0, 8, &v)) {
    return E_INVALID_DATA;
  }
  g.Data1 = v;
  if (!hex(8, 4, &v)) {
    return E_INVALID_DATA;
  }
  g.Data2 = static_cast<uint16_t>(v);
  if (!hex(12, 4, &v)) {
    return E_INVALID_DATA;
  }
  g.Data3 = static_cast<uint16_t>(v);
  for (int i = 0; i < 7; ++i) {
    if (!hex(16 + 2 * static_cast<size_t>(i), 2, &v)) {
      return E_INVALID_DATA;
    }
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  g.Data4[7] = 0;
  memcpy(id, &g, 16);
  return S_OK;
}

HRESULT WQYFS_ComputeEntryMac(IUnknown* cryptoAccess, const uint8_t id[16], uint64_t macKey, uint32_t checksumKind,
                              const uint8_t* bytes, uint32_t length, WQBstr* mac) {
  if (id == nullptr || mac == nullptr || (bytes == nullptr && length != 0)) {
    return E_INVALIDARG;
  }
  if (checksumKind < WQSEAL_DIGEST_SHA1 || checksumKind > WQSEAL_DIGEST_SHA512) {
    return E_WQ_CRYPTO_MECH_INVALID;
  }
  if (length > UINT32_MAX - 16) {
    return E_OUTOFMEMORY;
  }
  // The id and the checksum, laid out once where the MAC reads them.
  WQBstr data = WQBSTR_AllocBytes(nullptr, 16 + length);
  if (data == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint8_t* at = reinterpret_cast<uint8_t*>(data);
  memcpy(at, id, 16);
  if (length != 0) {
    memcpy(at + 16, bytes, length);
  }
  HRESULT hr = WQSEAL_ComputeSealMac(cryptoAccess, macKey, checksumKind, data, mac);
  WQBSTR_Free(data);
  return hr;
}
