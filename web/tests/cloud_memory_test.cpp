// What a listing costs in memory: the records the connector, the list cache
// and the result hold once it is reported, and, where the sanitizer's
// allocation hooks count every block, the peak from the request to the
// completion; the packed record form the listing is held in gives back
// every record as it went in, and the element-wise reading of a page gives
// what a reading of the whole page gives.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <cwchar>
#include <string>
#include <vector>

#include "cloud/packed.h"
#include "foundation/wqjson.h"
#include "support/cloud_fixture.h"
#include "support/heap_meter.h"
#include "web/wqcloudparse.h"


namespace cloud_memory_test {

namespace {

using webtest::CloudApi;
using webtest::HeapMeter;
using webtest::MeasuredListing;
using webtest::Reply;

const std::wstring kChildren =
    CloudApi() +
    L"/drives/D/items/F/children?$select=id,name,webUrl,createdBy,lastModifiedBy,createdDateTime,"
    L"lastModifiedDateTime,size,childCount,folder,user,displayName,shared,parentReference,publication";

// A page of n items as the service lists a folder's files (extra: members
// each item has besides).
std::string Page(int first, int n, const std::string& next, const std::string& extra = "") {
  std::string page = R"({"value":[)";
  for (int i = first; i < first + n; ++i) {
    const std::string k = std::to_string(i);
    page += (i == first ? "" : ",") + std::string(R"({"id":"01ABCDEF)") + k + R"(Z","name":"report )" + k +
            R"(.yaf","size":)" + k + "," + extra +
            R"("webUrl":"https://contoso.example/sites/team/Shared%20Documents/af/report%20)" +
            k + R"(.yaf","createdDateTime":"2024-03-01T10:00:00Z","lastModifiedDateTime":"2024-03-02T11:00:00Z",)" +
            R"("createdBy":{"user":{"displayName":"Ann Example"}},"lastModifiedBy":{"user":{"displayName":"Bob"}},)" +
            R"("file":{"mimeType":"application/octet-stream"},)" +
            R"("parentReference":{"driveId":"D","id":"F","path":"/drives/D/root:/af"}})";
  }
  page += "]";
  if (!next.empty()) {
    page += R"(,"@odata.nextLink":")" + next + "\"";
  }
  return page + "}";
}

class CloudListingMemory : public webtest::CloudFixture {};

// Two pages of 1,500 files. Held as WQCloudItem records of wide strings, a
// record of these costs some 1.6 KB, held once by the cache and once by the
// result: six times the page bytes. What the listing holds once reported
// must be less than the pages it was read from, a cached listing reported
// again must cost next to nothing, and the peak must stay under 8 pages.
TEST_F(CloudListingMemory, AListingHoldsLessThanItsPagesAndItsPeakStaysUnderEightPages) {
  constexpr int kPerPage = 1500;
  const std::string next = "https://contoso.example/sites/team/_api/v2.0/drives/D/items/F/children?page=2";
  const std::string first = Page(0, kPerPage, next), second = Page(kPerPage, kPerPage, "");
  const auto pageBytes = static_cast<int64_t>(first.size());
  const auto listingBytes = static_cast<int64_t>(first.size() + second.size());
  script_.Expect(Reply("GET", kChildren, first))
      .Expect(Reply("GET", std::wstring(next.begin(), next.end()), second))
      .Expect(Reply("GET", kChildren, Page(0, 1, "")));

  HeapMeter meter;
  MeasuredListing listed;
  listed.meter = &meter;
  listed.base = HeapMeter::InUse();
  meter.Restart();
  ASSERT_EQ(file_->ListChildren(L"/drives/D/items/F", &MeasuredListing::Measure, nullptr, &listed, 0), S_OK);
  ASSERT_EQ(listed.count, 2u * kPerPage);
  EXPECT_EQ(listed.last, L"/drives/D/root:/af/report 2999.yaf");
  EXPECT_GT(listed.held, 0);
  EXPECT_LT(listed.held, listingBytes) << "held after the listing, pages of " << pageBytes << " bytes";
  if (meter.CountsPeaks()) {
    EXPECT_GT(listed.peak, 0);
    EXPECT_LT(listed.peak, 8 * pageBytes) << "peak from the request to the completion";
  }

  // From the cache: the result shares the cached records.
  MeasuredListing cached;
  cached.base = HeapMeter::InUse();
  ASSERT_EQ(file_->ListChildren(L"/drives/D/items/F", &MeasuredListing::Measure, nullptr, &cached, 1), S_OK);
  EXPECT_EQ(cached.count, 2u * kPerPage);
  EXPECT_LT(cached.held, listed.held / 20) << "a cached listing reported again";

  // Read again, the listing replaces the cached one: nothing stays behind.
  MeasuredListing again;
  again.base = HeapMeter::InUse();
  ASSERT_EQ(file_->ListChildren(L"/drives/D/items/F", &MeasuredListing::Measure, nullptr, &again, 0), S_OK);
  EXPECT_EQ(again.count, 1u);
  EXPECT_LT(again.held, listed.held / 20);
}

// A shared listing of a folder whose children are all shared, with one item
// shared with the user: the shared children are held once, by the cache's
// shared list and by the combined list that begins with them, so the two
// caches and the result hold less than two and a half times what a listing
// of the same children holds (the children, the shared ones, and one more
// record).
TEST_F(CloudListingMemory, ASharedListingHoldsItsSharedChildrenOnce) {
  constexpr int kPages = 4, kPerPage = 250;
  const auto children = [](const std::wstring& folder) {
    return CloudApi() + L"/drives/D/items/" + folder + kChildren.substr(kChildren.find(L"/children"));
  };
  const auto expectPages = [&](const std::wstring& folder) {
    const std::wstring next = children(folder) + L"&page=";
    for (int p = 0; p < kPages; ++p) {
      const std::wstring url = p == 0 ? children(folder) : next + std::to_wstring(p);
      const std::wstring link = p + 1 < kPages ? next + std::to_wstring(p + 1) : L"";
      script_.Expect(Reply("GET", url,
                           Page(p * kPerPage, kPerPage, std::string(link.begin(), link.end()),
                                R"("shared":{"scope":"users"},)")));
    }
  };
  // What a listing holds at its completion: from then until its cache
  // entries are forgotten, the heap gives back that much.
  HeapMeter meter;
  const auto measure = [&](const std::function<HRESULT(MeasuredListing*)>& list, const wchar_t* folder,
                           MeasuredListing* listed) {
    listed->meter = &meter;
    listed->base = HeapMeter::InUse();
    meter.Restart();
    ASSERT_EQ(list(listed), S_OK);
    const int64_t atCompletion = listed->held + static_cast<int64_t>(listed->base);
    ASSERT_EQ(file_->ForgetCachedItem(folder), S_OK);
    listed->held = atCompletion - static_cast<int64_t>(HeapMeter::InUse());
  };

  expectPages(L"F");
  script_.Expect(Reply(
      "GET", CloudApi() + L"/drive/sharedWithMe?allowExternal=true",
      R"({"value":[{"remoteItem":{"id":"RI","name":"r.txt","parentReference":{"driveId":"E","path":"/drives/E/root:/x"}}}]})"));
  MeasuredListing shared;
  measure(
      [&](MeasuredListing* m) {
        return share_->ListShared(L"/drives/D/items/F", 0, &MeasuredListing::Measure, nullptr, m, 0);
      },
      L"/drives/D/items/F", &shared);
  ASSERT_EQ(shared.count, kPages * kPerPage + 1u);
  EXPECT_EQ(shared.last, L"/drives/E/root:/x/r.txt");

  expectPages(L"G");
  MeasuredListing listed;
  measure(
      [&](MeasuredListing* m) {
        return file_->ListChildren(L"/drives/D/items/G", &MeasuredListing::Measure, nullptr, m, 0);
      },
      L"/drives/D/items/G", &listed);
  ASSERT_EQ(listed.count, kPages * kPerPage + 0u);
  ASSERT_GT(listed.held, 0);
  EXPECT_LT(shared.held, listed.held * 5 / 2) << "a listing of the children holds " << listed.held;
  if (meter.CountsPeaks()) {
    // On the way, the shared children add one list to what listing the
    // children costs, not two.
    EXPECT_LT(shared.peak, listed.peak + listed.held * 11 / 10)
        << "the children listing's peak is " << listed.peak << ", it holds " << listed.held;
  }
  EXPECT_EQ(script_.Remaining(), 0u);
}

}  // namespace

}  // namespace cloud_memory_test

namespace cloud_memory_test {

namespace {

bool SameText(const wchar_t* a, const wchar_t* b) {
  return (a == nullptr || b == nullptr) ? a == b : wcscmp(a, b) == 0;
}

::testing::AssertionResult SameGrant(const WQCloudGrant* a, const WQCloudGrant* b) {
  if (a == nullptr || b == nullptr) {
    return a == b ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "a grant is missing";
  }
  if (!SameText(a->reserved, b->reserved) || !SameText(a->principal, b->principal) ||
      !SameText(a->loginName, b->loginName) || !SameText(a->displayName, b->displayName) ||
      !SameText(a->linkUrl, b->linkUrl) || !SameText(a->siteUrl, b->siteUrl) || !SameText(a->shareId, b->shareId) ||
      a->role != b->role || a->grantKind != b->grantKind || a->linkKind != b->linkKind) {
    return ::testing::AssertionFailure() << "grants differ";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SameUser(const WQCloudUser* a, const WQCloudUser* b) {
  if (a == nullptr || b == nullptr) {
    return a == b ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "a user is missing";
  }
  if (!SameText(a->id, b->id) || !SameText(a->principalName, b->principalName) || !SameText(a->email, b->email) ||
      !SameText(a->displayName, b->displayName) || !SameText(a->title, b->title) ||
      !SameText(a->loginName, b->loginName) || !SameText(a->tenantName, b->tenantName) || a->flags != b->flags) {
    return ::testing::AssertionFailure() << "users differ";
  }
  return ::testing::AssertionSuccess();
}

// Every field, the grants and the users.
::testing::AssertionResult SameItem(const WQCloudItem* a, const WQCloudItem* b) {
  if (a == nullptr || b == nullptr) {
    return a == b ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "an item is missing";
  }
  const std::pair<const char*, wchar_t* WQCloudItem::*> texts[] = {
      {"driveId", &WQCloudItem::driveId},
      {"id", &WQCloudItem::id},
      {"driveRootUrl", &WQCloudItem::driveRootUrl},
      {"itemUrl", &WQCloudItem::itemUrl},
      {"pathUrl", &WQCloudItem::pathUrl},
      {"parentItemUrl", &WQCloudItem::parentItemUrl},
      {"parentPathUrl", &WQCloudItem::parentPathUrl},
      {"name", &WQCloudItem::name},
      {"drivePath", &WQCloudItem::drivePath},
      {"webUrl", &WQCloudItem::webUrl},
      {"createdBy", &WQCloudItem::createdBy},
      {"modifiedBy", &WQCloudItem::modifiedBy},
      {"checkedOutByEmail", &WQCloudItem::checkedOutByEmail},
      {"checkedOutByName", &WQCloudItem::checkedOutByName},
  };
  for (const auto& [what, field] : texts) {
    if (!SameText(a->*field, b->*field)) {
      return ::testing::AssertionFailure() << what << " differs";
    }
  }
  const uint32_t grants = a->grants != nullptr ? a->grantCount : 0, users = a->users != nullptr ? a->userCount : 0;
  if (a->createdTime != b->createdTime || a->lastModifiedTime != b->lastModifiedTime || a->writeTime != b->writeTime ||
      a->size != b->size || a->isFolder != b->isFolder || a->isShared != b->isShared ||
      a->childCount != b->childCount || a->permissionCount != b->permissionCount || a->isRemote != b->isRemote ||
      a->isCheckedOut != b->isCheckedOut || a->isValid != b->isValid || a->grantCount != b->grantCount ||
      a->userCount != b->userCount || (a->grants == nullptr) != (b->grants == nullptr) ||
      (a->users == nullptr) != (b->users == nullptr)) {
    return ::testing::AssertionFailure() << "a number or an array differs";
  }
  for (uint32_t i = 0; i < grants; ++i) {
    if (auto same = SameGrant(a->grants[i], b->grants[i]); !same) {
      return same;
    }
  }
  for (uint32_t i = 0; i < users; ++i) {
    if (auto same = SameUser(a->users[i], b->users[i]); !same) {
      return same;
    }
  }
  return ::testing::AssertionSuccess();
}

wchar_t* Text(const std::wstring& text) {
  auto* copy = static_cast<wchar_t*>(malloc((text.size() + 1) * sizeof(wchar_t)));
  wmemcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

const char kParsed[] = R"({"id":"I","name":"a b.txt","size":12,"webUrl":"https://h/a","createdDateTime":"2024-03-01T10:00:00Z",
  "lastModifiedDateTime":"2024-03-02T11:00:00Z","createdBy":{"user":{"displayName":"Ann"}},
  "publication":{"checkedOutBy":{"user":{"email":"b@x","displayName":"Bob"}}},
  "parentReference":{"driveId":"D","id":"P","path":"/drives/D/root:/f/g"}})";

// Records as the parser makes them and as callers hand them in: every text
// a URL is rebuilt from changed so that the URL no longer follows, NULL and
// empty texts, values a wchar_t holds that are no Unicode, grants and users.
std::vector<WQCloudItem*> Records() {
  std::vector<WQCloudItem*> items;
  for (const char* reply :
       {kParsed, R"({"id":"R","name":"root","parentReference":{"driveId":"D"}})",
        R"({"id":"I","name":"n","driveType":"personal","parentReference":{"driveId":"D","id":"P"}})",
        R"({"id":"I","name":"n","driveType":"business"})",
        R"({"id":"I","name":"n","shared":{},"parentReference":{"driveId":"D"}})",
        R"({"id":"I","name":"n","driveType":"personal","parentReference":{"driveId":"D","path":"/drive/root:/x"}})"}) {
    WQCloudItem* item = nullptr;
    EXPECT_EQ(wqcloud::ParseItemReply(reply, static_cast<uint32_t>(strlen(reply)), &item), S_OK) << reply;
    items.push_back(item);
  }
  const auto variant = [&](const std::function<void(WQCloudItem*)>& change) {
    WQCloudItem* item = WQCLOUD_CopyItem(items[0]);
    change(item);
    items.push_back(item);
  };
  const auto set = [](wchar_t** field, const wchar_t* value) {
    free(*field);
    *field = value != nullptr ? Text(value) : nullptr;
  };
  variant([&](WQCloudItem* i) { set(&i->itemUrl, L"/drives/D/items/I2"); });
  variant([&](WQCloudItem* i) { set(&i->itemUrl, L"/drives/D/items/Ix"); });
  variant([&](WQCloudItem* i) { set(&i->driveId, L"E"); });
  variant([&](WQCloudItem* i) { set(&i->driveId, nullptr); });
  variant([&](WQCloudItem* i) { set(&i->id, nullptr); });
  variant([&](WQCloudItem* i) { set(&i->name, L"other"); });
  variant([&](WQCloudItem* i) { set(&i->name, nullptr); });
  variant([&](WQCloudItem* i) { set(&i->parentPathUrl, L"/drives/D/root:"); });
  variant([&](WQCloudItem* i) { set(&i->parentPathUrl, L"/drives/D/roo"); });
  variant([&](WQCloudItem* i) { set(&i->parentPathUrl, nullptr); });
  variant([&](WQCloudItem* i) { set(&i->pathUrl, L"/drives/D/root:/f/g/a b.txt/"); });
  variant([&](WQCloudItem* i) { set(&i->drivePath, L"/f/g/a b.tx"); });
  variant([&](WQCloudItem* i) { set(&i->driveRootUrl, L"/drives/D/root:/extra"); });
  variant([&](WQCloudItem* i) { set(&i->parentItemUrl, L"/drives/D/items/"); });
  variant([&](WQCloudItem* i) {
    set(&i->webUrl, L"");
    set(&i->createdBy, nullptr);
    set(&i->checkedOutByName, L"");
  });
  variant([&](WQCloudItem* i) {
    const std::wstring odd = {L'a', static_cast<wchar_t>(0x7F), static_cast<wchar_t>(0x80), static_cast<wchar_t>(0x7FF),
                              static_cast<wchar_t>(0x800), static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xFFFF),
                              static_cast<wchar_t>(0x10000), static_cast<wchar_t>(0x10FFFF),
                              static_cast<wchar_t>(0x1FFFFF), static_cast<wchar_t>(0x200000),
                              static_cast<wchar_t>(0x3FFFFFF), static_cast<wchar_t>(0x4000000),
                              static_cast<wchar_t>(0x7FFFFFFF), static_cast<wchar_t>(0x80000000u),
                              static_cast<wchar_t>(0xFFFFFFFFu)};
    set(&i->name, odd.c_str());
    set(&i->driveId, odd.c_str());
    set(&i->pathUrl, (L"/drives/" + odd + L"/root:/f/g/" + odd).c_str());
  });
  variant([&](WQCloudItem* i) {
    i->createdTime = INT64_MIN;
    i->size = INT64_MAX;
    i->isFolder = 7;
    i->childCount = UINT32_MAX;
    i->isValid = 0;
    i->grantCount = 3;
    i->grants = static_cast<WQCloudGrant**>(calloc(3, sizeof(WQCloudGrant*)));
    i->grants[0] = static_cast<WQCloudGrant*>(calloc(1, sizeof(WQCloudGrant)));
    i->grants[0]->principal = Text(L"p@x");
    i->grants[0]->linkKind = -2;
    i->grants[2] = static_cast<WQCloudGrant*>(calloc(1, sizeof(WQCloudGrant)));
    i->grants[2]->shareId = Text(L"");
    i->userCount = 2;
    i->users = static_cast<WQCloudUser**>(calloc(2, sizeof(WQCloudUser*)));
    i->users[1] = static_cast<WQCloudUser*>(calloc(1, sizeof(WQCloudUser)));
    i->users[1]->tenantName = Text(L"t");
    i->users[1]->flags = 1;
  });
  variant([&](WQCloudItem* i) { i->grantCount = 4; });  // a count without grants stays a count without grants
  items.push_back(nullptr);
  return items;
}

void FreeRecords(const std::vector<WQCloudItem*>& items) {
  for (WQCloudItem* item : items) {
    WQCLOUD_FreeItem(item);
  }
}

TEST(CloudPackedRecords, EveryRecordComesBackAsItWentIn) {
  const std::vector<WQCloudItem*> items = Records();
  const auto n = static_cast<uint32_t>(items.size());
  WQComPtr<iWQCloudRequestResult> result;
  ASSERT_EQ(WQCLOUD_CreateResult(result.Put()), S_OK);
  ASSERT_EQ(result->SetItems(eWQCloud_ListChildren, items.data(), n, nullptr, GUID{}), S_OK);
  WQCloudItemCache cache;
  ASSERT_EQ(cache.Store(L"k", items.data(), n, 0), S_OK);
  WQCloudItem** fromResult = nullptr;
  WQCloudItem** fromCache = nullptr;
  const WQCloudCacheEntry* entry = nullptr;
  uint32_t resultCount = 0, cacheCount = 0;
  ASSERT_EQ(result->GetItems(&resultCount, &fromResult), S_OK);
  ASSERT_EQ(cache.Lookup(L"k", &fromCache, &cacheCount), S_OK);
  ASSERT_EQ(cache.GetEntry(L"k", &entry), S_OK);
  ASSERT_EQ(resultCount, n);
  ASSERT_EQ(cacheCount, n);
  ASSERT_EQ(entry->count, n);
  for (uint32_t i = 0; i < n; ++i) {
    WQCloudItem* copy = WQCLOUD_CopyItem(items[i]);
    EXPECT_TRUE(SameItem(fromResult[i], copy)) << "record " << i << " from the result";
    EXPECT_TRUE(SameItem(fromCache[i], copy)) << "record " << i << " from the cache";
    EXPECT_TRUE(SameItem(entry->items[i], copy)) << "record " << i << " of the cache entry";
    WQCLOUD_FreeItem(copy);
  }
  WQCLOUD_FreeItems(fromResult, resultCount);
  WQCLOUD_FreeItems(fromCache, cacheCount);
  FreeRecords(items);
}

// A record handed out is one block for the record and one for each text,
// the URLs rebuilt from other fields included: nothing made on the way.
TEST(CloudPackedRecords, UnpackingMakesOneBlockARecordAndOneAText) {
  HeapMeter meter;
  if (!meter.CountsPeaks()) {
    GTEST_SKIP() << "blocks are counted only through the sanitizer's allocation hooks";
  }
  const std::vector<WQCloudItem*> items = Records();
  int counted = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const WQCloudItem* item = items[i];
    if (item == nullptr || item->grants != nullptr || item->users != nullptr) {
      continue;  // grants and users are records of their own
    }
    SCOPED_TRACE(i);
    int64_t texts = 0;
    for (const wchar_t* text : {item->driveId, item->id, item->driveRootUrl, item->itemUrl, item->pathUrl,
                                item->parentItemUrl, item->parentPathUrl, item->name, item->drivePath, item->webUrl,
                                item->createdBy, item->modifiedBy, item->checkedOutByEmail, item->checkedOutByName}) {
      texts += text != nullptr;
    }
    wqcloud::PackedItem* packed = nullptr;
    ASSERT_EQ(wqcloud::PackItem(item, &packed), S_OK);
    meter.Restart();
    WQCloudItem* unpacked = wqcloud::UnpackItem(packed);
    EXPECT_EQ(meter.Blocks(), 1 + texts);
    WQCLOUD_FreeItem(unpacked);
    wqcloud::FreePackedItem(packed);
    ++counted;
  }
  EXPECT_GT(counted, 15);
  FreeRecords(items);
}

// The records of list, unpacked, are those of expected one for one.
void ExpectRecords(const wqcloud::PackedList& list, const std::vector<const WQCloudItem*>& expected) {
  ASSERT_EQ(list.Count(), expected.size());
  WQCloudItem** records = nullptr;
  ASSERT_EQ(list.Unpack(&records), S_OK);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(SameItem(records[i], expected[i])) << "record " << i;
  }
  WQCLOUD_FreeItems(records, list.Count());
}

// Copies of the shared records are the records themselves, grants and
// users included; a list that begins with another holds that list's records
// for as long as it lives, and goes only onto an empty list.
TEST(CloudPackedRecords, SharedCopiesAndListsThatBeginWithAnotherKeepEveryRecord) {
  std::vector<WQCloudItem*> items = Records();
  std::vector<const WQCloudItem*> shared;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] != nullptr) {
      items[i]->isShared = i % 2 == 0 ? 1 : i % 3 == 0 ? 2 : 0;  // only 1 counts
      if (items[i]->isShared == 1) {
        shared.push_back(items[i]);
      }
    }
  }
  ASSERT_GT(shared.size(), 5u);
  ASSERT_NE(shared.back()->grants, nullptr);
  wqcloud::SharedList all;
  ASSERT_EQ(wqcloud::PackItems(items.data(), static_cast<uint32_t>(items.size()), &all), S_OK);
  wqcloud::PackedList copies;
  ASSERT_EQ(all->CopyShared(&copies), S_OK);
  ExpectRecords(copies, shared);

  wqcloud::SharedList front, joined;
  ASSERT_EQ(wqcloud::Share(&copies, &front), S_OK);
  wqcloud::PackedList more;
  more.StartWith(front);
  ASSERT_EQ(more.AddCopy(items[1]), S_OK);
  ASSERT_EQ(wqcloud::Share(&more, &joined), S_OK);
  EXPECT_EQ(more.Count(), 0u);
  front.reset();  // the joined list keeps what it begins with
  all.reset();
  std::vector<const WQCloudItem*> expected = shared;
  expected.push_back(items[1]);
  ExpectRecords(*joined, expected);
  wqcloud::PackedList again;
  ASSERT_EQ(joined->CopyShared(&again), S_OK);
  ExpectRecords(again, shared);

  wqcloud::PackedList begun, plain;
  begun.StartWith(joined);
  ASSERT_EQ(plain.AddCopy(items[0]), S_OK);
  EXPECT_EQ(plain.Take(&begun), E_INVALIDARG);
  EXPECT_EQ(plain.Count(), 1u);
  EXPECT_EQ(begun.Count(), expected.size());
  FreeRecords(items);
}

std::string Nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The element-wise reading of a listing page against the reading of one
// tree of the whole page, on pages of every shape: which array is the
// listing, its next link, what stops it, and where a reply is no JSON.
TEST(CloudListPages, AreReadElementWiseAsFromOneTree) {
  const std::string a = R"({"id":"A","name":"a","shared":{},"parentReference":{"driveId":"D","path":"/drives/D/root:"}})";
  const std::string b = R"({"id":"B","name":"b","parentReference":{"driveId":"D","path":"/drives/D/root:/f"}})";
  const std::string reserved = R"({"id":"X","name":"items","parentReference":{"driveId":"D","path":"/drives/D/root:"}})";
  const std::string noId = R"({"name":"no id","parentReference":{"driveId":"D","path":"/drives/D/root:"}})";
  const std::string deep = R"({"id":"Z","name":"z","parentReference":{"driveId":"D","path":"/d/root:"},"x":)";
  std::vector<std::string> pages = {
      R"({"value":[)" + a + "," + b + "]}",
      R"({"value":[)" + a + R"(],"@odata.nextLink":"https://h/n"})",
      R"({"@odata.nextLink":"https:\/\/h\/n\u00e9","value":[)" + b + "]}",
      R"({"children":[)" + a + R"(],"value":[)" + b + "]}",
      R"({"value":[)" + b + R"(],"children":[)" + a + "]}",
      R"({"value":[)" + noId + R"(],"children":[)" + a + "]}",
      R"({"value":[)" + a + R"(],"children":[)" + noId + "]}",
      R"({"value":[)" + b + R"(],"children":[)" + a + R"(],"children@odata.nextLink":"c","@odata.nextLink":"v"})",
      R"({"value":[)" + b + R"(],"children@odata.nextLink":"c","@odata.nextLink":"v"})",
      R"({"value":[)" + a + R"(],"value":[)" + b + "]}",
      R"({"VALUE":[)" + a + R"(],"@ODATA.NEXTLINK":"u","@odata.nextLink":"w"})",
      R"({"Children":[],"value":[)" + a + "]}",
      R"({"children":[],"@odata.nextLink":"more"})",
      R"({"value":[],"@odata.nextLink":""})",
      R"({"value":{"a":)" + a + "}}",
      R"({"value":5})",
      R"({"children":null,"value":[)" + a + "]}",
      R"({"value":[)" + a + R"(],"value":7})",
      R"({"value":[)" + a + R"(],"@odata.nextLink":5})",
      R"({"value":[)" + a + "," + reserved + "," + b + "]}",
      R"({"value":[)" + a + "," + noId + "," + b + "]}",
      R"({"value":[)" + noId + R"(],"x":tru})",
      R"({"value":[)" + a + ",]}",
      R"({"value":[)" + a + "],}",
      R"({"value":[)" + a + R"(] "x":1})",
      R"({"value":[)" + a + "]",
      R"({"value":[)" + a + "]}garbage",
      R"({"value"[)" + a + "]}",
      "{,}",
      "{}",
      "[]",
      R"("text")",
      "\x01 {\t\"value\" :\r\n[ " + a + " ,\n" + b + " ] }",
      R"({"value":[)" + deep + Nested(997) + "}]}",
      R"({"value":[)" + deep + Nested(998) + "}]}",
      R"({"value":[)" + a + R"(],"x":)" + Nested(999) + "}",
      R"({"value":[)" + a + R"(],"x":)" + Nested(1000) + "}",
  };
  pages.push_back(R"({"value":[)" + a + "]}" + std::string(1, '\0') + "junk");
  for (const std::string& page : pages) {
    for (const uint32_t cut : {0u, 1u}) {
      const auto length = static_cast<uint32_t>(page.size() - cut);
      for (const int mode : {0, 1, 2, 3}) {
        const int brief = mode & 1, sharedOnly = mode == 2, unsharedOnly = mode == 3;
        for (const bool wantLink : {true, false}) {
          WQCloudItem** items[2] = {nullptr, nullptr};
          uint32_t counts[2] = {77, 77};
          wchar_t sentinel[] = L"untouched";
          wchar_t* links[2] = {sentinel, sentinel};
          HRESULT hr[2];
          hr[0] = wqcloud::ParseItemList(page.data(), length, &items[0], &counts[0], wantLink ? &links[0] : nullptr,
                                         brief, sharedOnly, unsharedOnly);
          hr[1] = wqcloud::ParseItemListWhole(page.data(), length, &items[1], &counts[1],
                                              wantLink ? &links[1] : nullptr, brief, sharedOnly, unsharedOnly);
          const std::string what = page.substr(0, 120) + " cut " + std::to_string(cut) + " mode " +
                                   std::to_string(mode) + (wantLink ? " with link" : "");
          EXPECT_EQ(hr[0], hr[1]) << what;
          EXPECT_EQ(counts[0], counts[1]) << what;
          EXPECT_TRUE(SameText(links[0], links[1])) << what;
          if (SUCCEEDED(hr[0]) && SUCCEEDED(hr[1]) && hr[0] != E_NO_MORE_FILES && counts[0] == counts[1]) {
            for (uint32_t i = 0; i < counts[0]; ++i) {
              EXPECT_TRUE(SameItem(items[0][i], items[1][i])) << what << " record " << i;
            }
            WQCLOUD_FreeItems(items[0], counts[0]);
            WQCLOUD_FreeItems(items[1], counts[1]);
            for (wchar_t* link : links) {
              if (link != sentinel) {
                free(link);
              }
            }
          }
        }
      }
    }
  }
}

// Bytes the JSON parser reads while a page is listed element-wise: what
// each parse that succeeds read, from its start to the end it reports.
class ScannedBytes {
 public:
  ScannedBytes() {
    total_ = 0;
    counting_ = true;
  }
  ~ScannedBytes() { counting_ = false; }
  ScannedBytes(const ScannedBytes&) = delete;
  ScannedBytes& operator=(const ScannedBytes&) = delete;
  size_t Total() const { return total_.load(); }

  static void Add(const char* begin, const char* end) {
    if (counting_) {
      total_ += static_cast<size_t>(end - begin);
    }
  }

 private:
  static inline std::atomic<bool> counting_{false};
  static inline std::atomic<size_t> total_{0};
};

// Each element of a page, and its next link, is parsed once: the parser
// reads no more bytes than the page has, as the page reader and as the list
// parser read it.
TEST(CloudListPages, EachElementIsParsedOnce) {
  const std::string many = Page(0, 200, "");
  const std::string children = R"({"id":"F","children":[)" + many.substr(10, many.size() - 12) +
                               R"(],"children@odata.nextLink":"https://h/c?page=2"})";
  const struct {
    std::string page;
    uint32_t items;
    const wchar_t* next;
  } cases[] = {
      {many, 200, nullptr},
      {Page(0, 3, "https://contoso.example/next?page=2"), 3, L"https://contoso.example/next?page=2"},
      {children, 200, L"https://h/c?page=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page.substr(0, 40));
    const auto length = static_cast<uint32_t>(c.page.size());
    wqcloud::PackedList page;
    wchar_t* next = nullptr;
    {
      ScannedBytes scanned;
      ASSERT_EQ(wqcloud::ParseItemPage(c.page.c_str(), length, 0, &page, &next), S_OK);
      EXPECT_LE(scanned.Total(), c.page.size()) << "page reader";
      EXPECT_GT(scanned.Total(), c.page.size() / 2);
    }
    EXPECT_EQ(page.Count(), c.items);
    EXPECT_TRUE(SameText(next, c.next));
    free(next);
    WQCloudItem** items = nullptr;
    uint32_t count = 0;
    {
      ScannedBytes scanned;
      ASSERT_EQ(wqcloud::ParseItemList(c.page.c_str(), length, &items, &count, &next, 0, 0, 0), S_OK);
      EXPECT_LE(scanned.Total(), c.page.size()) << "list parser";
    }
    EXPECT_EQ(count, c.items);
    WQCLOUD_FreeItems(items, count);
    free(next);
  }
}

}  // namespace

}  // namespace cloud_memory_test

// This program is linked with the JSON parser's two entries wrapped: every
// call the libraries make into them from another file passes through here,
// and the parser itself carries nothing for the count. A parse made within
// another (the plain entry calls the other) is counted once.
namespace cloud_memory_test {
namespace {
thread_local bool t_parsing = false;
}  // namespace
}  // namespace cloud_memory_test

extern "C" {

WQJSONNode* __real__Z15WQJNODE_ParseExPKcPS0_i(const char* text, const char** end, int requireEnd);

WQJSONNode* __wrap__Z15WQJNODE_ParseExPKcPS0_i(const char* text, const char** end, int requireEnd) {
  bool& parsing = cloud_memory_test::t_parsing;
  const bool outer = !parsing;
  parsing = true;
  const char* reached = nullptr;
  WQJSONNode* node = __real__Z15WQJNODE_ParseExPKcPS0_i(text, &reached, requireEnd);
  parsing = !outer;
  if (node != nullptr) {
    if (outer) {
      cloud_memory_test::ScannedBytes::Add(text, reached);
    }
    if (end != nullptr) {
      *end = reached;
    }
  }
  return node;
}

WQJSONNode* __wrap__Z13WQJNODE_ParsePKc(const char* text) {
  return __wrap__Z15WQJNODE_ParseExPKcPS0_i(text, nullptr, 0);
}

}  // extern "C"
