// Cloud records: deep copies and releases, and the result object handed to
// the completion target of an asynchronous connector operation.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "foundation/wqstring.h"
#include "cloud/packed.h"
#include "web/wqcloud.h"

namespace {

// A copy of a text into *out; NULL stays NULL. false when memory ran out.
bool CopyText(const wchar_t* src, wchar_t** out) {
  *out = nullptr;
  // *out has already been cleared, so a NULL source counts as success and the caller finds NULL
  // there rather than an old pointer.
  if (src == nullptr) {
    return true;
  }
  // An empty text is still copied: n is 0 and one wchar_t is allocated, so "" and NULL stay
  // distinct in the copy.
  size_t n = wcslen(src);
  wchar_t* copy = static_cast<wchar_t*>(malloc((n + 1) * sizeof(wchar_t)));
  if (copy == nullptr) {
    return false;
  }
  // Copying n + 1 characters brings the terminator along: for "abc" n is 3, and four wchar_t are
  // allocated and copied.
  wmemcpy(copy, src, n + 1);
  *out = copy;
  return true;
}

// Runs no constructor, so T must be a plain struct for which all zero bytes are a valid empty
// state. The zeroing lets a half-filled record go straight to its free function, since unset
// pointers are NULL. Release the block with free, not delete.
template <class T>
T* NewZeroed() {
  return static_cast<T*>(calloc(1, sizeof(T)));
}

// The length comes from the source's byte count, not from a search for a terminator, so binary
// content or an odd number of bytes is not cut at a zero.
WQBstr CopyData(WQBstr data) {
  return WQBSTR_AllocBytes(data, WQBSTR_ByteLen(data));
}

}  // namespace

namespace wqcloud {

// Takes over both the users and the pointer array. NULL entries are fine because WQCLOUD_FreeUser
// ignores them, but count must not exceed the number of slots allocated.
void FreeUserArray(WQCloudUser** users, uint32_t count) {
  if (users != nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
      WQCLOUD_FreeUser(users[i]);
    }
    free(users);
  }
}

// NULL means either no input or no memory. A caller that must tell these apart has to check for an
// empty input first, as WQCLOUD_CopyItem does.
WQCloudUser** CopyUserArray(WQCloudUser* const* users, uint32_t count) {
  if (users == nullptr || count == 0) {
    return nullptr;
  }
  WQCloudUser** copy = static_cast<WQCloudUser**>(calloc(count, sizeof(WQCloudUser*)));
  if (copy == nullptr) {
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // A NULL entry is kept as a NULL slot, so positions match the source. Only a failed copy of a
    // real user ends the loop.
    if (users[i] != nullptr && (copy[i] = WQCLOUD_CopyUser(users[i])) == nullptr) {
      // Slot i is NULL after the failure, so only the slots before it can hold users to release.
      for (uint32_t j = 0; j < i; ++j) {
        WQCLOUD_FreeUser(copy[j]);
      }
      free(copy);
      return nullptr;
    }
  }
  return copy;
}

}  // namespace wqcloud

// The caller owns the returned record and releases it with WQCLOUD_FreeGrant. A text field added
// to the struct must be added both here and there, or the copy will lose it or leak it.
WQCloudGrant* WQCLOUD_CopyGrant(const WQCloudGrant* grant) {
  if (grant == nullptr) {
    return nullptr;
  }
  WQCloudGrant* copy = NewZeroed<WQCloudGrant>();
  if (copy == nullptr) {
    return nullptr;
  }
  // The && chain stops at the first failed allocation. Fields after that point keep the NULL from
  // NewZeroed, so WQCLOUD_FreeGrant can release the partial record.
  bool ok = CopyText(grant->reserved, &copy->reserved) && CopyText(grant->principal, &copy->principal) &&
            CopyText(grant->loginName, &copy->loginName) && CopyText(grant->displayName, &copy->displayName) &&
            CopyText(grant->linkUrl, &copy->linkUrl) && CopyText(grant->siteUrl, &copy->siteUrl) &&
            CopyText(grant->shareId, &copy->shareId);
  copy->role = grant->role;
  copy->grantKind = grant->grantKind;
  copy->linkKind = grant->linkKind;
  if (!ok) {
    WQCLOUD_FreeGrant(copy);
    return nullptr;
  }
  return copy;
}

// Returns NULL for an empty list as well as for exhausted memory, so callers test the input before
// reading NULL as a failure. NULL entries keep their places.
WQCloudGrant** WQCLOUD_CopyGrants(WQCloudGrant* const* grants, uint32_t count) {
  if (grants == nullptr || count == 0) {
    return nullptr;
  }
  WQCloudGrant** copy = static_cast<WQCloudGrant**>(calloc(count, sizeof(WQCloudGrant*)));
  if (copy == nullptr) {
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (grants[i] != nullptr && (copy[i] = WQCLOUD_CopyGrant(grants[i])) == nullptr) {
      // Passing i as the count releases the finished copies and the array itself; the slots from i
      // on hold nothing.
      WQCLOUD_FreeGrants(copy, i);
      return nullptr;
    }
  }
  return copy;
}

WQCloudUser* WQCLOUD_CopyUser(const WQCloudUser* user) {
  if (user == nullptr) {
    return nullptr;
  }
  WQCloudUser* copy = NewZeroed<WQCloudUser>();
  if (copy == nullptr) {
    return nullptr;
  }
  bool ok = CopyText(user->id, &copy->id) && CopyText(user->principalName, &copy->principalName) &&
            CopyText(user->email, &copy->email) && CopyText(user->displayName, &copy->displayName) &&
            CopyText(user->title, &copy->title) && CopyText(user->loginName, &copy->loginName) &&
            CopyText(user->tenantName, &copy->tenantName);
  copy->flags = user->flags;
  if (!ok) {
    WQCLOUD_FreeUser(copy);
    return nullptr;
  }
  return copy;
}

// Deep copy: nested grants and users are duplicated too, so the copy outlives the source. The
// result is all or nothing, as a failure at any depth releases what was built and returns NULL.
WQCloudItem* WQCLOUD_CopyItem(const WQCloudItem* item) {
  if (item == nullptr) {
    return nullptr;
  }
  WQCloudItem* copy = NewZeroed<WQCloudItem>();
  if (copy == nullptr) {
    return nullptr;
  }
  bool ok = CopyText(item->driveId, &copy->driveId) && CopyText(item->id, &copy->id) &&
            CopyText(item->driveRootUrl, &copy->driveRootUrl) && CopyText(item->itemUrl, &copy->itemUrl) &&
            CopyText(item->pathUrl, &copy->pathUrl) && CopyText(item->parentItemUrl, &copy->parentItemUrl) &&
            CopyText(item->parentPathUrl, &copy->parentPathUrl) && CopyText(item->name, &copy->name) &&
            CopyText(item->drivePath, &copy->drivePath) && CopyText(item->webUrl, &copy->webUrl) &&
            CopyText(item->createdBy, &copy->createdBy) && CopyText(item->modifiedBy, &copy->modifiedBy) &&
            CopyText(item->checkedOutByEmail, &copy->checkedOutByEmail) &&
            CopyText(item->checkedOutByName, &copy->checkedOutByName);
  copy->createdTime = item->createdTime;
  copy->lastModifiedTime = item->lastModifiedTime;
  copy->writeTime = item->writeTime;
  copy->size = item->size;
  copy->isFolder = item->isFolder;
  copy->isShared = item->isShared;
  copy->childCount = item->childCount;
  copy->permissionCount = item->permissionCount;
  copy->isRemote = item->isRemote;
  copy->isCheckedOut = item->isCheckedOut;
  // A count without an array, or an array with a zero count, is treated as no grants. The copy
  // then has NULL and 0, even if the source's count was not 0.
  if (ok && item->grantCount != 0 && item->grants != nullptr) {
    copy->grants = WQCLOUD_CopyGrants(item->grants, item->grantCount);
    ok = copy->grants != nullptr;
    // The count is set only once the array exists, so WQCLOUD_FreeItem sees a matching pair on the
    // failure path too.
    copy->grantCount = ok ? item->grantCount : 0;
  }
  // Skipped when an earlier step failed, since the record is about to be discarded anyway.
  if (ok && item->userCount != 0 && item->users != nullptr) {
    copy->users = wqcloud::CopyUserArray(item->users, item->userCount);
    ok = copy->users != nullptr;
    copy->userCount = ok ? item->userCount : 0;
  }
  copy->isValid = item->isValid;
  if (!ok) {
    WQCLOUD_FreeItem(copy);
    return nullptr;
  }
  return copy;
}

WQCloudItem** WQCLOUD_CopyItems(WQCloudItem* const* items, uint32_t count) {
  if (items == nullptr || count == 0) {
    return nullptr;
  }
  WQCloudItem** copy = static_cast<WQCloudItem**>(calloc(count, sizeof(WQCloudItem*)));
  if (copy == nullptr) {
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (items[i] != nullptr && (copy[i] = WQCLOUD_CopyItem(items[i])) == nullptr) {
      WQCLOUD_FreeItems(copy, i);
      return nullptr;
    }
  }
  return copy;
}

// Copies only the items whose isShared is exactly 1, packed together in source order. On failure
// neither output is written. On success the caller owns the array and frees it with
// WQCLOUD_FreeItems and the returned count.
HRESULT WQCLOUD_CopySharedItems(WQCloudItem* const* items, uint32_t count, WQCloudItem*** out,
                                uint32_t* outCount) {
  if (items == nullptr || count == 0 || out == nullptr || outCount == nullptr) {
    return E_INVALIDARG;
  }
  // The first pass counts matches so the array can be sized exactly. With isShared values 1, 0, 1
  // and a NULL entry, shared is 2 and the copies land in slots 0 and 1.
  uint32_t shared = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (items[i] != nullptr && items[i]->isShared == 1) {
      ++shared;
    }
  }
  // Finding no match is a success with an empty result. It also avoids calloc with a zero count,
  // whose NULL return could be mistaken for lack of memory.
  if (shared == 0) {
    *out = nullptr;
    *outCount = 0;
    return S_OK;
  }
  WQCloudItem** copy = static_cast<WQCloudItem**>(calloc(shared, sizeof(WQCloudItem*)));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // This test must stay identical to the one in the counting pass; if it accepted more items, n
    // would run past the end of the array.
    if (items[i] != nullptr && items[i]->isShared == 1) {
      if ((copy[n] = WQCLOUD_CopyItem(items[i])) == nullptr) {
        WQCLOUD_FreeItems(copy, n);
        return E_OUTOFMEMORY;
      }
      ++n;
    }
  }
  *out = copy;
  *outCount = n;
  return S_OK;
}

void WQCLOUD_FreeGrant(WQCloudGrant* grant) {
  if (grant == nullptr) {
    return;
  }
  free(grant->reserved);
  free(grant->principal);
  free(grant->loginName);
  free(grant->displayName);
  free(grant->linkUrl);
  free(grant->siteUrl);
  free(grant->shareId);
  free(grant);
}

void WQCLOUD_FreeUser(WQCloudUser* user) {
  if (user == nullptr) {
    return;
  }
  free(user->id);
  free(user->principalName);
  free(user->email);
  free(user->displayName);
  free(user->title);
  free(user->loginName);
  free(user->tenantName);
  free(user);
}

void WQCLOUD_FreeItem(WQCloudItem* item) {
  if (item == nullptr) {
    return;
  }
  // These are the same fourteen texts that WQCLOUD_CopyItem duplicates, so the two lists must
  // change together.
  wchar_t* texts[] = {item->driveId,       item->id,         item->driveRootUrl,      item->itemUrl,
                      item->pathUrl,       item->parentItemUrl, item->parentPathUrl, item->name,
                      item->drivePath,     item->webUrl,     item->createdBy,         item->modifiedBy,
                      item->checkedOutByEmail, item->checkedOutByName};
  for (wchar_t* t : texts) {
    free(t);
  }
  // The nested arrays are released by their stored counts, so those must still describe the arrays
  // when the item is freed.
  WQCLOUD_FreeGrants(item->grants, item->grantCount);
  wqcloud::FreeUserArray(item->users, item->userCount);
  free(item);
}

void WQCLOUD_FreePermission(WQCloudPermission* permission) {
  if (permission == nullptr) {
    return;
  }
  free(permission->principal);
  free(permission->userId);
  free(permission->displayName);
  free(permission->permissionId);
  free(permission);
}

void WQCLOUD_FreeItems(WQCloudItem** items, uint32_t count) {
  if (items == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    WQCLOUD_FreeItem(items[i]);
  }
  free(items);
}

// count must be the one the array was built with: a smaller value leaks the remaining grants, a
// larger one reads beyond the array. NULL slots are skipped by WQCLOUD_FreeGrant.
void WQCLOUD_FreeGrants(WQCloudGrant** grants, uint32_t count) {
  if (grants == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    WQCLOUD_FreeGrant(grants[i]);
  }
  free(grants);
}

void WQCLOUD_FreePermissions(WQCloudPermission** permissions, uint32_t count) {
  if (permissions == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    WQCLOUD_FreePermission(permissions[i]);
  }
  free(permissions);
}

// Unlike the Free functions, this releases only the texts and leaves the struct itself to its
// owner, so it suits a struct on the stack or inside another object.
void WQCLOUD_ClearCurrentUser(WQCloudCurrentUser* user) {
  if (user == nullptr) {
    return;
  }
  free(user->firstName);
  free(user->lastName);
  free(user->displayName);
  free(user->login);
  free(user->email);
  free(user->id);
  free(user->tenantId);
  free(user->reserved2);
  free(user->reserved3);
  // Zeroing turns the freed pointers into NULL, so the struct can be cleared again or refilled
  // without a double free.
  memset(user, 0, sizeof *user);
}

// ---------------------------------------------------------------------------

namespace {

// Holds private copies of what the setters receive and hands out fresh copies from the getters, so
// neither side depends on the other's memory. Until a setter or Share has succeeded, the getters
// other than GetStatus answer E_NOT_INITIALIZED.
class CConnectorResult : public CWQInternalComRootTpl<CConnectorResult>, public virtual iWQCloudRequestResult {
 public:
  using Interfaces = WQInterfaces<CConnectorResult, iWQCloudRequestResult>;

  ~CConnectorResult() override {
    WQCLOUD_FreeGrants(grants_, grantCount_);
    WQBSTR_Free(data_);
  }

  // Both copies are made before status or items change, so a failure leaves the earlier result in
  // place. An empty list is accepted and leaves the held items as they are.
  HRESULT SetItems(int32_t kind, WQCloudItem* const* items, uint32_t count, WQBstr data, GUID id) override {
    wqcloud::SharedList copy;
    // A failure of PackItems is reported as E_OUTOFMEMORY whatever code it returned.
    if (items != nullptr && count != 0 && FAILED(wqcloud::PackItems(items, count, &copy))) {
      return E_OUTOFMEMORY;
    }
    HRESULT hr = TakeData(data);
    if (FAILED(hr)) {
      return hr;
    }
    if (copy) {
      // A second setter call (the connector never makes one) replaces the
      // earlier copies rather than leaking them.
      items_ = std::move(copy);
    }
    Mark(kind, id);
    return S_OK;
  }

  HRESULT SetGrants(int32_t kind, WQCloudGrant* const* grants, uint32_t count, WQBstr data, GUID id) override {
    WQCloudGrant** copy = nullptr;
    if (grants != nullptr && count != 0 && (copy = WQCLOUD_CopyGrants(grants, count)) == nullptr) {
      return E_OUTOFMEMORY;
    }
    HRESULT hr = TakeData(data);
    if (FAILED(hr)) {
      // The new array does not belong to the object yet, so it has to be released here.
      WQCLOUD_FreeGrants(copy, count);
      return hr;
    }
    if (copy != nullptr) {
      // The old array is freed with its old count, before both members are overwritten.
      WQCLOUD_FreeGrants(grants_, grantCount_);
      grants_ = copy;
      grantCount_ = count;
    }
    Mark(kind, id);
    return S_OK;
  }

  // Shares list rather than copying it: it never changes.
  void Share(int32_t kind, const wqcloud::SharedList& list, const GUID& id) {
    items_ = list;
    Mark(kind, id);
  }

  // Needs no earlier setter call: it returns 0 until Mark stores a kind.
  int32_t GetStatus() override { return status_; }

  // The items are unpacked into a new array that belongs to the caller. When there are none,
  // *count becomes 0 and *items is not written, so callers should look at the count first.
  HRESULT GetItems(uint32_t* count, WQCloudItem*** items) override {
    if (count == nullptr || items == nullptr) {
      return E_INVALIDARG;
    }
    if (!set_) {
      return E_NOT_INITIALIZED;
    }
    const uint32_t n = items_ ? items_->Count() : 0;
    if (n != 0) {
      WQCloudItem** copy = nullptr;
      // The count is written only after unpacking succeeds, so a failed call changes neither
      // output.
      if (FAILED(items_->Unpack(&copy))) {
        return E_OUTOFMEMORY;
      }
      *items = copy;
    }
    *count = n;
    return S_OK;
  }

  HRESULT GetGrants(uint32_t* count, WQCloudGrant*** grants) override {
    if (count == nullptr || grants == nullptr) {
      return E_INVALIDARG;
    }
    if (!set_) {
      return E_NOT_INITIALIZED;
    }
    if (grants_ != nullptr && grantCount_ != 0) {
      WQCloudGrant** copy = WQCLOUD_CopyGrants(grants_, grantCount_);
      if (copy == nullptr) {
        return E_OUTOFMEMORY;
      }
      *grants = copy;
    }
    *count = grants_ != nullptr ? grantCount_ : 0;
    return S_OK;
  }

  HRESULT GetData(WQBstr* out) override {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    if (!set_) {
      return E_NOT_INITIALIZED;
    }
    // With no data held the call still succeeds and leaves *out alone, so a caller should set it
    // to NULL beforehand to recognise this case.
    if (data_ != nullptr) {
      WQBstr copy = CopyData(data_);
      if (copy == nullptr) {
        return E_OUTOFMEMORY;
      }
      *out = copy;
    }
    return S_OK;
  }

  HRESULT GetWebAuthId(GUID* out) override {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    if (!set_) {
      return E_NOT_INITIALIZED;
    }
    *out = webAuthId_;
    return S_OK;
  }

 private:
  // Null data means nothing to store and keeps any earlier data. The new copy is made before the
  // old one is freed, so running out of memory loses nothing.
  HRESULT TakeData(WQBstr data) {
    if (data == nullptr) {
      return S_OK;
    }
    WQBstr copy = CopyData(data);
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    WQBSTR_Free(data_);
    data_ = copy;
    return S_OK;
  }
  // Called last by the setters, so set_ becomes 1 only when all the copies have succeeded.
  void Mark(int32_t kind, const GUID& id) {
    status_ = kind;
    set_ = 1;
    webAuthId_ = id;
  }

  uint32_t set_ = 0;
  int32_t status_ = 0;
  // May be shared with other holders through Share, so the contents must not be modified through
  // this member.
  wqcloud::SharedList items_;
  WQCloudGrant** grants_ = nullptr;
  uint32_t grantCount_ = 0;
  WQBstr data_ = nullptr;
  GUID webAuthId_{};
};

}  // namespace

// The new object starts unset; one of its setters has to succeed before its contents can be read.
HRESULT WQCLOUD_CreateResult(iWQCloudRequestResult** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CConnectorResult::CreateInstance(iWQCloudRequestResult::kIid, reinterpret_cast<void**>(out));
}

namespace wqcloud {

HRESULT CreateListResult(int32_t kind, const SharedList& list, const GUID& id, iWQCloudRequestResult** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  // The lambda captures its arguments by reference, so it must run before this function returns.
  // It fills the object through Share, which cannot fail and copies no items, so the receiver of
  // *out can read it at once.
  return CConnectorResult::CreateInstanceFilled(iWQCloudRequestResult::kIid, reinterpret_cast<void**>(out),
                                                [&](CConnectorResult* result) {
                                                  result->Share(kind, list, id);
                                                  return S_OK;
                                                });
}

}  // namespace wqcloud
