// The connector's own form of item records: one allocation a record, texts
// in a UTF-8 form, and the URLs that follow from other fields (the drive
// root, the item and parent URLs, the path and drive path) rebuilt when a
// WQCloudItem is made instead of stored. A listing is held once in this
// form and shared, unchanged, by the list cache and the results that report
// it; WQCloudItem records are made only where the interface hands them out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "web/wqcloud.h"

namespace wqcloud {

struct PackedItem;
class PackedList;

using SharedList = std::shared_ptr<const PackedList>;

// A packed copy of item (NULL gives NULL): E_OUTOFMEMORY when it cannot be
// made. Unpacking gives back a record equal to the one packed.
HRESULT PackItem(const WQCloudItem* item, PackedItem** out);
WQCloudItem* UnpackItem(const PackedItem* item);
void FreePackedItem(PackedItem* item);

// An immutable list of packed records (NULL entries allowed); shared by
// reference between the cache and results. A list may begin with the
// records of another shared list, which it holds rather than copies.
class PackedList {
 public:
  PackedList() = default;
  ~PackedList();
  PackedList(const PackedList&) = delete;
  PackedList& operator=(const PackedList&) = delete;

  // Takes item (freed on failure). E_OUTOFMEMORY.
  HRESULT Add(PackedItem* item);
  // Packs a copy of item and adds it.
  HRESULT AddCopy(const WQCloudItem* item);
  // The records of front come first in this list, which must be empty.
  void StartWith(SharedList front);
  // Moves every record of more to the end of this list. A list that begins
  // with another's records goes only onto an empty list: E_INVALIDARG.
  HRESULT Take(PackedList* more);
  // Adds to out a copy of each record whose shared flag is 1, in order.
  HRESULT CopyShared(PackedList* out) const;
  void Clear();
  uint32_t Count() const;
  // Fresh WQCloudItem records of every entry; NULL and S_OK when empty.
  HRESULT Unpack(WQCloudItem*** out) const;

 private:
  template <class Visit>
  HRESULT Each(Visit visit) const;

  SharedList front_;
  std::vector<PackedItem*> items_;
};

// Deep copies of a user array (NULL entries kept); NULL when memory runs out.
WQCloudUser** CopyUserArray(WQCloudUser* const* users, uint32_t count);
// Each user, then the array; NULL is ignored.
void FreeUserArray(WQCloudUser** users, uint32_t count);

// A shared list of packed copies of items (count entries, NULL ones kept).
HRESULT PackItems(WQCloudItem* const* items, uint32_t count, SharedList* out);
// A list that holds list's records from now on (list is left empty).
HRESULT Share(PackedList* list, SharedList* out);

// One page of a listing (as ParseItemList reads it, without filters),
// packed into page in server order, read one element at a time; the next
// link is NULL when there is none.
HRESULT ParseItemPage(const char* text, uint32_t length, int brief, PackedList* page, wchar_t** nextLink);
// ParseItemList as it reads a page from one tree of the whole reply (the
// element-wise reading is held against it).
HRESULT ParseItemListWhole(const char* text, uint32_t length, WQCloudItem*** items, uint32_t* count,
                           wchar_t** nextLink, int brief, int sharedOnly, int unsharedOnly);

// A result reporting list as it is, without a copy.
HRESULT CreateListResult(int32_t kind, const SharedList& list, const GUID& id, iWQCloudRequestResult** out);

}  // namespace wqcloud
