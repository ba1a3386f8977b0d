// Packed item records and the shared lists the cache and results hold.
#include "cloud/packed.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <new>
#include <string>

#include "foundation/rtc.h"

namespace wqcloud {

namespace {

// The texts of a record in field order.
enum Slot : uint32_t {
  kDriveId,
  kId,
  kDriveRootUrl,
  kItemUrl,
  kPathUrl,
  kParentItemUrl,
  kParentPathUrl,
  kName,
  kDrivePath,
  kWebUrl,
  kCreatedBy,
  kModifiedBy,
  kCheckedOutByEmail,
  kCheckedOutByName,
  kSlots
};

wchar_t* WQCloudItem::*const kFields[kSlots] = {
    &WQCloudItem::driveId,       &WQCloudItem::id,           &WQCloudItem::driveRootUrl,
    &WQCloudItem::itemUrl,       &WQCloudItem::pathUrl,      &WQCloudItem::parentItemUrl,
    &WQCloudItem::parentPathUrl, &WQCloudItem::name,         &WQCloudItem::drivePath,
    &WQCloudItem::webUrl,        &WQCloudItem::createdBy,    &WQCloudItem::modifiedBy,
    &WQCloudItem::checkedOutByEmail, &WQCloudItem::checkedOutByName};

// The slots rebuilt whole from others: they store nothing.
constexpr uint16_t kWhole = (1u << kItemUrl) | (1u << kPathUrl) | (1u << kDrivePath);

// Grants and users, kept as records: listings have none.
struct Extras {
  WQCloudGrant** grants;
  uint32_t grantCount;
  WQCloudUser** users;
  uint32_t userCount;
};

void FreeExtras(Extras* extras) {
  if (extras != nullptr) {
    WQCLOUD_FreeGrants(extras->grants, extras->grantCount);
    FreeUserArray(extras->users, extras->userCount);
    free(extras);
  }
}

// Deep copies of the grants and users given (NULL arrays and empty ones
// left out); NULL when memory runs out.
Extras* CopyExtras(WQCloudGrant* const* grants, uint32_t grantCount, WQCloudUser* const* users, uint32_t userCount) {
  auto* extras = static_cast<Extras*>(calloc(1, sizeof(Extras)));
  bool ok = extras != nullptr;
  if (ok && grants != nullptr && grantCount != 0) {
    extras->grants = WQCLOUD_CopyGrants(grants, grantCount);
    extras->grantCount = extras->grants != nullptr ? grantCount : 0;
    ok = extras->grants != nullptr;
  }
  if (ok && users != nullptr && userCount != 0) {
    extras->users = CopyUserArray(users, userCount);
    extras->userCount = extras->users != nullptr ? userCount : 0;
    ok = extras->users != nullptr;
  }
  if (!ok) {
    FreeExtras(extras);
    return nullptr;
  }
  return extras;
}

// Every wchar_t value in UTF-8's scheme, extended past Unicode (surrogates
// and values up to 32 bits included), so a text comes back as it went in.
// No value gives a 0 byte: a text ends at its 0.
void Encode(const wchar_t* text, std::string* out) {
  for (; *text != L'\0'; ++text) {
    const uint32_t c = static_cast<uint32_t>(*text);
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
      continue;
    }
    int tail = c < 0x800 ? 1 : c < 0x10000 ? 2 : c < 0x200000 ? 3 : c < 0x4000000 ? 4 : c < 0x80000000u ? 5 : 6;
    const uint8_t lead = tail == 6 ? 0xFE : static_cast<uint8_t>(0xFF00u >> (tail + 1));
    out->push_back(static_cast<char>(lead | (tail == 6 ? 0 : c >> (6 * tail))));
    while (tail-- > 0) {
      out->push_back(static_cast<char>(0x80 | ((c >> (6 * tail)) & 0x3F)));
    }
  }
  out->push_back('\0');
}

// The length of the text at *p (as Encode wrote it) once decoded: every
// byte that does not continue a value begins one. Moves *p past its 0.
size_t DecodedLength(const char** p) {
  const auto* s = reinterpret_cast<const uint8_t*>(*p);
  size_t n = 0;
  for (; *s != 0; ++s) {
    n += (*s & 0xC0) != 0x80;
  }
  *p = reinterpret_cast<const char*>(s + 1);
  return n;
}

// Decodes the text at p (as Encode wrote it) into out, which has room for
// it; returns where it ends.
wchar_t* DecodeInto(const char* p, wchar_t* out) {
  const auto* s = reinterpret_cast<const uint8_t*>(p);
  while (*s != 0) {
    const uint8_t lead = *s++;
    if (lead < 0x80) {
      *out++ = static_cast<wchar_t>(lead);
      continue;
    }
    int tail = lead == 0xFE ? 6 : lead >= 0xFC ? 5 : lead >= 0xF8 ? 4 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    uint32_t c = tail == 6 ? 0 : lead & (0x3Fu >> tail);
    while (tail-- > 0) {
      c = (c << 6) | (*s++ & 0x3Fu);
    }
    *out++ = static_cast<wchar_t>(c);
  }
  return out;
}

// A text made in one block at its final length, filled part by part.
class TextOut {
 public:
  explicit TextOut(size_t length) : begin_(static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)))), at_(begin_) {}
  bool ok() const { return begin_ != nullptr; }
  void Put(const wchar_t* text, size_t n) {
    if (n != 0) {
      at_ = wmemcpy(at_, text, n) + n;
    }
  }
  void Put(const wchar_t* text) { Put(text, wcslen(text)); }
  void Decode(const char* p) { at_ = DecodeInto(p, at_); }
  wchar_t* Done() {
    *at_ = L'\0';
    return begin_;
  }

 private:
  wchar_t* begin_;
  wchar_t* at_;
};

// Whether text is the parts one after another and then more: *rest
// receives where the more begins.
bool StartsWith(const wchar_t* text, std::initializer_list<const wchar_t*> parts, const wchar_t** rest) {
  for (const wchar_t* part : parts) {
    if (text == nullptr || part == nullptr) {
      return false;
    }
    const size_t n = wcslen(part);
    if (wcsncmp(text, part, n) != 0) {
      return false;
    }
    text += n;
  }
  *rest = text;
  return true;
}

bool Equals(const wchar_t* text, std::initializer_list<const wchar_t*> parts) {
  const wchar_t* rest = nullptr;
  return StartsWith(text, parts, &rest) && *rest == L'\0';
}

}  // namespace

// The numbers of a record, in field order.
constexpr int64_t WQCloudItem::*kWide[] = {&WQCloudItem::createdTime, &WQCloudItem::lastModifiedTime,
                                       &WQCloudItem::writeTime, &WQCloudItem::size};
constexpr uint32_t WQCloudItem::*kNarrow[] = {&WQCloudItem::isFolder,        &WQCloudItem::isShared,
                                          &WQCloudItem::childCount,      &WQCloudItem::permissionCount,
                                          &WQCloudItem::isRemote,        &WQCloudItem::isCheckedOut,
                                          &WQCloudItem::isValid};
constexpr size_t kWideCount = sizeof kWide / sizeof kWide[0], kNarrowCount = sizeof kNarrow / sizeof kNarrow[0];
constexpr size_t kSharedFlag = 1;
static_assert(kNarrow[kSharedFlag] == &WQCloudItem::isShared);

struct PackedItem {
  int64_t wide[kWideCount];
  uint32_t narrow[kNarrowCount];
  uint16_t present;  // a bit a slot: the text is not NULL
  uint16_t built;    // a bit a slot: the text is rebuilt from the others
  Extras* extras;

  const char* Texts() const { return reinterpret_cast<const char*>(this + 1); }
  char* Texts() { return reinterpret_cast<char*>(this + 1); }
};

HRESULT PackItem(const WQCloudItem* item, PackedItem** out) {
  *out = nullptr;
  if (item == nullptr) {
    return S_OK;
  }
  const wchar_t* texts[kSlots];
  for (uint32_t s = 0; s < kSlots; ++s) {
    texts[s] = item->*kFields[s];
  }
  // What each slot stores: its text, or only the part not rebuilt.
  const wchar_t* stored[kSlots];
  uint16_t built = 0;
  const wchar_t* drive = texts[kDriveId];
  const wchar_t* rest = nullptr;
  std::copy(texts, texts + kSlots, stored);
  if (StartsWith(texts[kDriveRootUrl], {L"/drives/", drive, L"/root:"}, &rest)) {
    built |= 1u << kDriveRootUrl;
    stored[kDriveRootUrl] = rest;
  }
  if (Equals(texts[kItemUrl], {L"/drives/", drive, L"/items/", texts[kId]})) {
    built |= 1u << kItemUrl;
  }
  if (StartsWith(texts[kParentItemUrl], {L"/drives/", drive, L"/items/"}, &rest)) {
    built |= 1u << kParentItemUrl;
    stored[kParentItemUrl] = rest;
  }
  const wchar_t* parentRest = nullptr;
  if (StartsWith(texts[kParentPathUrl], {L"/drives/", drive, L"/root:"}, &parentRest)) {
    built |= 1u << kParentPathUrl;
    stored[kParentPathUrl] = parentRest;
  }
  if (Equals(texts[kPathUrl], {texts[kParentPathUrl], L"/", texts[kName]})) {
    built |= 1u << kPathUrl;
  }
  if (parentRest != nullptr && Equals(texts[kDrivePath], {parentRest, L"/", texts[kName]})) {
    built |= 1u << kDrivePath;
  }
  std::string encoded;
  uint16_t present = 0;
  try {
    for (uint32_t s = 0; s < kSlots; ++s) {
      if (texts[s] == nullptr) {
        continue;
      }
      present |= 1u << s;
      if ((built & kWhole & (1u << s)) == 0) {
        Encode(stored[s], &encoded);
      }
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  Extras* extras = nullptr;
  if (((item->grantCount != 0 && item->grants != nullptr) || (item->userCount != 0 && item->users != nullptr)) &&
      (extras = CopyExtras(item->grants, item->grantCount, item->users, item->userCount)) == nullptr) {
    return E_OUTOFMEMORY;
  }
  auto* packed = static_cast<PackedItem*>(malloc(sizeof(PackedItem) + encoded.size()));
  if (packed == nullptr) {
    FreeExtras(extras);
    return E_OUTOFMEMORY;
  }
  for (size_t i = 0; i < kWideCount; ++i) {
    packed->wide[i] = item->*kWide[i];
  }
  for (size_t i = 0; i < kNarrowCount; ++i) {
    packed->narrow[i] = item->*kNarrow[i];
  }
  packed->present = present;
  packed->built = built;
  packed->extras = extras;
  memcpy(packed->Texts(), encoded.data(), encoded.size());
  *out = packed;
  return S_OK;
}

WQCloudItem* UnpackItem(const PackedItem* packed) {
  if (packed == nullptr) {
    return nullptr;
  }
  const auto has = [&](uint32_t s) { return (packed->present & (1u << s)) != 0; };
  const auto built = [&](uint32_t s) { return (packed->built & (1u << s)) != 0; };
  // Where each stored text begins, and its length decoded.
  const char* at[kSlots] = {};
  size_t stored[kSlots] = {};
  const char* p = packed->Texts();
  for (uint32_t s = 0; s < kSlots; ++s) {
    if (has(s) && (packed->built & kWhole & (1u << s)) == 0) {
      at[s] = p;
      stored[s] = DecodedLength(&p);
    }
  }
  // The URLs stored without "/drives/<drive>" and what follows it.
  static constexpr const wchar_t kDrives[] = L"/drives/";
  const wchar_t* after[kSlots] = {};
  after[kDriveRootUrl] = built(kDriveRootUrl) ? L"/root:" : nullptr;
  after[kParentItemUrl] = built(kParentItemUrl) ? L"/items/" : nullptr;
  after[kParentPathUrl] = built(kParentPathUrl) ? L"/root:" : nullptr;
  const size_t drives = wcslen(kDrives) + stored[kDriveId];
  size_t length[kSlots];
  for (uint32_t s = 0; s < kSlots; ++s) {
    length[s] = (after[s] != nullptr ? drives + wcslen(after[s]) : 0) + stored[s];
  }
  if (built(kItemUrl)) {
    length[kItemUrl] = drives + wcslen(L"/items/") + stored[kId];
  }
  if (built(kPathUrl)) {
    length[kPathUrl] = length[kParentPathUrl] + 1 + stored[kName];
  }
  if (built(kDrivePath)) {
    length[kDrivePath] = stored[kParentPathUrl] + 1 + stored[kName];
  }

  auto* item = static_cast<WQCloudItem*>(calloc(1, sizeof(WQCloudItem)));
  if (item == nullptr) {
    return nullptr;
  }
  const auto text = [&](uint32_t s) -> const wchar_t* { return item->*kFields[s]; };
  bool ok = true;
  // The stored texts first (the drive's first of all), then those rebuilt
  // whole from them.
  for (uint32_t s = 0; s < kSlots && ok; ++s) {
    if (at[s] == nullptr) {
      continue;
    }
    TextOut out(length[s]);
    if ((ok = out.ok())) {
      if (after[s] != nullptr) {
        out.Put(kDrives);
        out.Put(text(kDriveId), stored[kDriveId]);
        out.Put(after[s]);
      }
      out.Decode(at[s]);
      item->*kFields[s] = out.Done();
    }
  }
  for (const uint32_t s : {kItemUrl, kPathUrl, kDrivePath}) {
    if (!ok || !has(s) || !built(s)) {
      continue;
    }
    TextOut out(length[s]);
    if ((ok = out.ok())) {
      if (s == kItemUrl) {
        out.Put(kDrives);
        out.Put(text(kDriveId), stored[kDriveId]);
        out.Put(L"/items/");
        out.Put(text(kId), stored[kId]);
      } else {
        // The path URL follows the whole parent URL; the drive path, its
        // stored part.
        const size_t parent = s == kPathUrl ? length[kParentPathUrl] : stored[kParentPathUrl];
        out.Put(text(kParentPathUrl) + (length[kParentPathUrl] - parent), parent);
        out.Put(L"/", 1);
        out.Put(text(kName), stored[kName]);
      }
      item->*kFields[s] = out.Done();
    }
  }
  for (size_t i = 0; i < kWideCount; ++i) {
    item->*kWide[i] = packed->wide[i];
  }
  for (size_t i = 0; i < kNarrowCount; ++i) {
    item->*kNarrow[i] = packed->narrow[i];
  }
  if (ok && packed->extras != nullptr && packed->extras->grants != nullptr) {
    item->grants = WQCLOUD_CopyGrants(packed->extras->grants, packed->extras->grantCount);
    ok = item->grants != nullptr;
    item->grantCount = ok ? packed->extras->grantCount : 0;
  }
  if (ok && packed->extras != nullptr && packed->extras->users != nullptr) {
    item->users = CopyUserArray(packed->extras->users, packed->extras->userCount);
    ok = item->users != nullptr;
    item->userCount = ok ? packed->extras->userCount : 0;
  }
  if (!ok) {
    WQCLOUD_FreeItem(item);
    return nullptr;
  }
  return item;
}

void FreePackedItem(PackedItem* item) {
  if (item != nullptr) {
    FreeExtras(item->extras);
    free(item);
  }
}

namespace {

// The bytes of a record's stored texts, each ending at its 0.
size_t TextBytes(const PackedItem* item) {
  const char* p = item->Texts();
  for (uint32_t s = 0; s < kSlots; ++s) {
    if ((item->present & (1u << s)) != 0 && (item->built & kWhole & (1u << s)) == 0) {
      p += strlen(p) + 1;
    }
  }
  return static_cast<size_t>(p - item->Texts());
}

// A record's block copied as it is, with copies of its own grants and
// users; NULL when memory runs out.
PackedItem* CopyPacked(const PackedItem* item) {
  const size_t size = sizeof(PackedItem) + TextBytes(item);
  auto* copy = static_cast<PackedItem*>(malloc(size));
  if (copy == nullptr) {
    return nullptr;
  }
  memcpy(copy, item, size);
  const Extras* extras = item->extras;
  copy->extras = nullptr;
  if (extras != nullptr &&
      (copy->extras = CopyExtras(extras->grants, extras->grantCount, extras->users, extras->userCount)) == nullptr) {
    free(copy);
    return nullptr;
  }
  return copy;
}

}  // namespace


// ---------------------------------------------------------------------------

namespace {

uint32_t PackedIsShared(const PackedItem* item) { return item != nullptr ? item->narrow[kSharedFlag] : 0; }

}  // namespace

PackedList::~PackedList() { Clear(); }

void PackedList::Clear() {
  for (PackedItem* item : items_) {
    FreePackedItem(item);
  }
  items_.clear();
  front_.reset();
}

uint32_t PackedList::Count() const {
  return (front_ ? front_->Count() : 0) + static_cast<uint32_t>(items_.size());
}

template <class Visit>
HRESULT PackedList::Each(Visit visit) const {
  HRESULT hr = front_ ? front_->Each(visit) : S_OK;
  for (size_t i = 0; i < items_.size() && SUCCEEDED(hr); ++i) {
    hr = visit(items_[i]);
  }
  return hr;
}

HRESULT PackedList::Add(PackedItem* item) {
  try {
    items_.push_back(item);
  } catch (const std::bad_alloc&) {
    FreePackedItem(item);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT PackedList::AddCopy(const WQCloudItem* item) {
  PackedItem* packed = nullptr;
  HRESULT hr = PackItem(item, &packed);
  return FAILED(hr) ? hr : Add(packed);
}

void PackedList::StartWith(SharedList front) {
  WQRTC_CHECK(!front_ && items_.empty());
  if (front && front->Count() != 0) {
    front_ = std::move(front);
  }
}

HRESULT PackedList::Take(PackedList* more) {
  // Records of another list cannot follow records of this one.
  if (more->front_ && (front_ || !items_.empty())) {
    return E_INVALIDARG;
  }
  try {
    items_.insert(items_.end(), more->items_.begin(), more->items_.end());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  more->items_.clear();
  if (more->front_) {
    front_ = std::move(more->front_);
  }
  return S_OK;
}

HRESULT PackedList::CopyShared(PackedList* out) const {
  return Each([out](const PackedItem* item) {
    if (PackedIsShared(item) != 1) {
      return S_OK;
    }
    PackedItem* copy = CopyPacked(item);
    return copy != nullptr ? out->Add(copy) : E_OUTOFMEMORY;
  });
}

HRESULT PackedList::Unpack(WQCloudItem*** out) const {
  *out = nullptr;
  const uint32_t n = Count();
  if (n == 0) {
    return S_OK;
  }
  auto** items = static_cast<WQCloudItem**>(calloc(n, sizeof(WQCloudItem*)));
  if (items == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint32_t made = 0;
  HRESULT hr = Each([&](const PackedItem* item) {
    if (item != nullptr && (items[made] = UnpackItem(item)) == nullptr) {
      return E_OUTOFMEMORY;
    }
    ++made;
    return S_OK;
  });
  if (FAILED(hr)) {
    WQCLOUD_FreeItems(items, made);
    return hr;
  }
  *out = items;
  return S_OK;
}

HRESULT Share(PackedList* list, SharedList* out) {
  try {
    auto shared = std::make_shared<PackedList>();
    HRESULT hr = shared->Take(list);
    if (FAILED(hr)) {
      return hr;
    }
    *out = std::move(shared);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT PackItems(WQCloudItem* const* items, uint32_t count, SharedList* out) {
  PackedList list;
  for (uint32_t i = 0; items != nullptr && i < count; ++i) {
    HRESULT hr = list.AddCopy(items[i]);
    if (FAILED(hr)) {
      return hr;
    }
  }
  return Share(&list, out);
}

}  // namespace wqcloud
