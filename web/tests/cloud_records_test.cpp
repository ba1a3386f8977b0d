// Cloud records, the result object, the list cache, the completion functions
// and the time-text parsers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "foundation/wqstring.h"
#include "web/wqcloud.h"

namespace cloud_records_test {

namespace {

// Builds strings on the malloc heap, which is where the records keep theirs, and passes null
// through so that an absent field stays absent.
wchar_t* Dup(const wchar_t* s) { return s != nullptr ? wcsdup(s) : nullptr; }

// The calloc leaves every field not set here at null or 0, so a test can rely on, say, webUrl
// being null. id and name hold equal text in separate allocations, because each is released on its
// own. The negative createdTime shows whether the sign survives a copy. The caller owns the record
// and ends it with WQCLOUD_FreeItem.
WQCloudItem* MakeItem(const wchar_t* name, uint32_t shared) {
  auto* item = static_cast<WQCloudItem*>(calloc(1, sizeof(WQCloudItem)));
  item->driveId = Dup(L"b!drive");
  item->id = Dup(name);
  item->name = Dup(name);
  item->size = 42;
  item->isShared = shared;
  item->createdTime = -5;
  item->isValid = 1;
  return item;
}

// The caller owns the grant until it is hung into an item's grants array; from then on
// WQCLOUD_FreeItem on that item releases it too. A linkKind of -3 makes a lost sign visible.
WQCloudGrant* MakeGrant(const wchar_t* principal) {
  auto* grant = static_cast<WQCloudGrant*>(calloc(1, sizeof(WQCloudGrant)));
  grant->principal = Dup(principal);
  grant->shareId = Dup(L"share");
  grant->role = 6;
  grant->linkKind = -3;
  return grant;
}

// Turns a pointer into a value so that comparisons go by content and not by address. The null
// branch is needed because building a std::wstring from a null pointer is undefined; a null field
// shows up as a plain mismatch instead.
std::wstring S(const wchar_t* s) { return s != nullptr ? s : L"(null)"; }

TEST(CloudRecords, ItemCopyIsDeepAndKeepsEveryField) {
  WQCloudItem* src = MakeItem(L"a.txt", 1);
  src->checkedOutByName = Dup(L"Ann");
  // The array has two slots and grantCount counts both, although slot 0 stays null. The copy must
  // keep the gap and the count, not close up the array.
  src->grants = static_cast<WQCloudGrant**>(calloc(2, sizeof(WQCloudGrant*)));
  src->grants[1] = MakeGrant(L"x@example.com");  // a NULL entry first
  src->grantCount = 2;
  src->users = static_cast<WQCloudUser**>(calloc(1, sizeof(WQCloudUser*)));
  src->users[0] = static_cast<WQCloudUser*>(calloc(1, sizeof(WQCloudUser)));
  src->users[0]->email = Dup(L"u@example.com");
  src->users[0]->flags = 1;
  src->userCount = 1;

  WQCloudItem* copy = WQCLOUD_CopyItem(src);
  ASSERT_NE(copy, nullptr);
  // Different addresses prove a separate allocation, while the S() comparisons below prove equal
  // content. A deep copy has to satisfy both.
  EXPECT_NE(copy->name, src->name);
  EXPECT_EQ(S(copy->name), L"a.txt");
  EXPECT_EQ(S(copy->checkedOutByName), L"Ann");
  EXPECT_EQ(copy->webUrl, nullptr);
  EXPECT_EQ(copy->size, 42);
  EXPECT_EQ(copy->createdTime, -5);
  EXPECT_EQ(copy->isValid, 1u);
  ASSERT_EQ(copy->grantCount, 2u);
  EXPECT_EQ(copy->grants[0], nullptr);
  ASSERT_NE(copy->grants[1], nullptr);
  EXPECT_NE(copy->grants[1], src->grants[1]);
  EXPECT_EQ(copy->grants[1]->linkKind, -3);
  ASSERT_EQ(copy->userCount, 1u);
  EXPECT_NE(copy->users[0], src->users[0]);

  // Changing and releasing the copy leaves the source as it was.
  copy->grants[1]->principal[0] = L'Z';
  WQCLOUD_FreeItem(copy);
  EXPECT_EQ(S(src->grants[1]->principal), L"x@example.com");
  EXPECT_EQ(S(src->users[0]->email), L"u@example.com");
  WQCLOUD_FreeItem(src);
  WQCLOUD_FreeItem(nullptr);
}

TEST(CloudRecords, CopySharedItemsKeepsOnlySharedOnesInOrder) {
  // The null in the middle must be skipped without ending the scan: "c" sits behind it and still
  // has to arrive as the second result.
  WQCloudItem* items[4] = {MakeItem(L"a", 0), MakeItem(L"b", 1), nullptr, MakeItem(L"c", 1)};
  WQCloudItem** out = nullptr;
  uint32_t count = 99;
  ASSERT_EQ(WQCLOUD_CopySharedItems(items, 4, &out, &count), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(S(out[0]->name), L"b");
  EXPECT_EQ(S(out[1]->name), L"c");
  WQCLOUD_FreeItems(out, count);

  items[1]->isShared = items[3]->isShared = 0;
  // The address of count is only a recognisable non-null value and is not dereferenced. It proves
  // that a call finding no shared item succeeds and actively writes null, with a count of 0.
  out = reinterpret_cast<WQCloudItem**>(&count);
  ASSERT_EQ(WQCLOUD_CopySharedItems(items, 4, &out, &count), S_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(count, 0u);
  // An empty input is an error here, unlike an input in which nothing is shared, which gives S_OK.
  // WQCLOUD_CopyItems has no status to return and answers null for the same case.
  EXPECT_EQ(WQCLOUD_CopySharedItems(items, 0, &out, &count), E_INVALIDARG);
  EXPECT_EQ(WQCLOUD_CopyItems(items, 0), nullptr);
  // The loop also passes the null entry, which WQCLOUD_FreeItem accepts.
  for (WQCloudItem* item : items) {
    WQCLOUD_FreeItem(item);
  }
}

TEST(CloudResult, RefusesReadsBeforeASetterAndHandsOutIndependentCopies) {
  iWQCloudRequestResult* result = nullptr;
  ASSERT_EQ(WQCLOUD_CreateResult(&result), S_OK);
  EXPECT_EQ(WQCLOUD_CreateResult(nullptr), E_INVALIDARG);
  uint32_t count = 7;
  WQCloudItem** items = nullptr;
  WQBstr data = nullptr;
  GUID id{};
  // The status can be read before a setter has run and is 0; the getters that return stored
  // content refuse until then.
  EXPECT_EQ(result->GetStatus(), 0);
  EXPECT_EQ(result->GetItems(&count, &items), E_NOT_INITIALIZED);
  EXPECT_EQ(result->GetData(&data), E_NOT_INITIALIZED);
  EXPECT_EQ(result->GetWebAuthId(&id), E_NOT_INITIALIZED);
  // The result is still unset at this point, so this fixes the order of the checks: a bad argument
  // is reported ahead of the missing content.
  EXPECT_EQ(result->GetItems(nullptr, &items), E_INVALIDARG);

  WQCloudItem* src[2] = {MakeItem(L"one", 0), MakeItem(L"two", 1)};
  // The embedded nul would cut the data short if it were handled as text. sizeof counts 15 bytes:
  // 5 for "bytes", 1 for the nul, 8 for "with nul" and 1 for the terminator.
  const char payload[] = "bytes\0with nul";
  WQBstr sent = WQBSTR_AllocBytes(payload, sizeof payload);
  GUID auth = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_EQ(result->SetItems(9, src, 2, sent, auth), S_OK);
  // The inputs are released straight after the setter, so whatever is read below must come from
  // copies the result made for itself.
  WQBSTR_Free(sent);
  WQCLOUD_FreeItem(src[0]);
  WQCLOUD_FreeItem(src[1]);

  EXPECT_EQ(result->GetStatus(), 9);
  WQCloudItem** first = nullptr;
  WQCloudItem** second = nullptr;
  ASSERT_EQ(result->GetItems(&count, &first), S_OK);
  ASSERT_EQ(count, 2u);
  ASSERT_EQ(result->GetItems(&count, &second), S_OK);
  EXPECT_NE(first[0], second[0]);
  // The first list goes before the second is read, which would fail if two calls handed out the
  // same records. Each list belongs to the caller and is freed with its count.
  WQCLOUD_FreeItems(first, count);
  EXPECT_EQ(S(second[1]->name), L"two");
  WQCLOUD_FreeItems(second, count);

  ASSERT_EQ(result->GetData(&data), S_OK);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(WQBSTR_ByteLen(data), sizeof payload);
  EXPECT_EQ(memcmp(data, payload, sizeof payload), 0);
  WQBSTR_Free(data);
  ASSERT_EQ(result->GetWebAuthId(&id), S_OK);
  EXPECT_EQ(memcmp(&id, &auth, sizeof id), 0);

  // No grants were set: only the count is written.
  WQCloudGrant** grants = reinterpret_cast<WQCloudGrant**>(&count);
  // Remembers the placeholder address so that the check below can tell "left alone" from "set to
  // null".
  WQCloudGrant** const before = grants;
  ASSERT_EQ(result->GetGrants(&count, &grants), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(grants, before);
  result->Release();
}

TEST(CloudResult, EmptyResultLeavesOutputsUntouched) {
  iWQCloudRequestResult* result = nullptr;
  ASSERT_EQ(WQCLOUD_CreateResult(&result), S_OK);
  WQCloudGrant* g[1] = {MakeGrant(L"p")};
  ASSERT_EQ(result->SetGrants(3, g, 1, nullptr, GUID{}), S_OK);
  WQCLOUD_FreeGrant(g[0]);
  // A placeholder address again. GetData succeeds without data and leaves the variable alone, so
  // S_OK alone does not mean there is something to free; callers must set the variable to null
  // beforehand.
  WQBstr data = reinterpret_cast<WQBstr>(&g);
  EXPECT_EQ(result->GetData(&data), S_OK);
  EXPECT_EQ(data, reinterpret_cast<WQBstr>(&g));
  uint32_t count = 5;
  WQCloudItem** items = reinterpret_cast<WQCloudItem**>(&count);
  EXPECT_EQ(result->GetItems(&count, &items), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(items, reinterpret_cast<WQCloudItem**>(&count));

  // The completion functions copy into the caller's variables.
  WQCloudGrantsOut grants{};
  // The first argument is the address of the caller's output structure. The grants put there are
  // the caller's to free, as done below, and do not depend on the result object.
  EXPECT_EQ(WQCLOUD_OnGrantsResult(&grants, result), S_OK);
  ASSERT_EQ(grants.count, 1u);
  EXPECT_EQ(S(grants.grants[0]->principal), L"p");
  EXPECT_EQ(grants.grants[0]->role, 6u);
  WQCLOUD_FreeGrants(grants.grants, grants.count);
  WQCloudItem* single = nullptr;
  // The result holds grants and no items, which is a success with nothing delivered, not an error.
  EXPECT_EQ(WQCLOUD_OnSingleItemResult(&single, result), S_OK);
  EXPECT_EQ(single, nullptr);
  WQBstr none = nullptr;
  EXPECT_EQ(WQCLOUD_OnDataResult(&none, result), S_OK);
  EXPECT_EQ(none, nullptr);
  result->Release();
}

TEST(CloudCompletion, SingleItemIsMovedOnlyWhenThereIsExactlyOne) {
  // Both source items are built and freed in each round; n only decides how many of them SetItems
  // is told about.
  for (uint32_t n : {1u, 2u}) {
    iWQCloudRequestResult* result = nullptr;
    ASSERT_EQ(WQCLOUD_CreateResult(&result), S_OK);
    WQCloudItem* src[2] = {MakeItem(L"first", 0), MakeItem(L"second", 0)};
    const char bytes[] = "abc";
    // Three bytes without the terminator, so the length check of 3 below shows that nothing is
    // added to the count.
    WQBstr data = WQBSTR_AllocBytes(bytes, 3);
    ASSERT_EQ(result->SetItems(1, src, n, data, GUID{}), S_OK);
    WQBSTR_Free(data);
    WQCLOUD_FreeItem(src[0]);
    WQCLOUD_FreeItem(src[1]);
    WQCloudItem* single = nullptr;
    EXPECT_EQ(WQCLOUD_OnSingleItemResult(&single, result), S_OK);
    if (n == 1) {
      ASSERT_NE(single, nullptr);
      EXPECT_EQ(S(single->name), L"first");
      WQCLOUD_FreeItem(single);
    } else {
      EXPECT_EQ(single, nullptr);
    }
    WQCloudItemsOut all{};
    // Still yields all n items after the single-item call, even for n = 1 where that item has
    // already been freed. Reading does not empty the result.
    EXPECT_EQ(WQCLOUD_OnItemsResult(&all, result), S_OK);
    EXPECT_EQ(all.count, n);
    WQCLOUD_FreeItems(all.items, all.count);
    WQBstr got = nullptr;
    EXPECT_EQ(WQCLOUD_OnDataResult(&got, result), S_OK);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(WQBSTR_ByteLen(got), 3u);
    WQBSTR_Free(got);
    result->Release();
  }
}

TEST(CloudCache, StoreKeepsOrReplacesAndLookupCopies) {
  WQCloudItemCache cache;
  // Init comes before the first use and Destroy after the last store. The cache keeps copies, so
  // the source items stay with the test and are freed at its end.
  cache.Init();
  WQCloudItem* first[2] = {MakeItem(L"a", 0), MakeItem(L"b", 0)};
  WQCloudItem* second[1] = {MakeItem(L"c", 1)};
  const wchar_t* key = L"https://h/_api/v2.0/drives/d/items/x/children";

  EXPECT_EQ(cache.Store(nullptr, first, 2, 0), E_INVALIDARG);
  EXPECT_EQ(cache.Store(key, first, 2, 0), S_OK);
  // The last argument decides about an existing key: 0 keeps the old entry and reports that it
  // exists, 1 replaces it. The lookup below therefore still finds "a" and "b".
  EXPECT_EQ(cache.Store(key, second, 1, 0), WQCLOUD_S_ALREADY_EXISTS);
  uint32_t count = 0;
  WQCloudItem** items = nullptr;
  ASSERT_EQ(cache.Lookup(key, &items, &count), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_NE(items[0], first[0]);
  EXPECT_EQ(S(items[1]->name), L"b");
  WQCLOUD_FreeItems(items, count);

  EXPECT_EQ(cache.Store(key, second, 1, 1), S_OK);
  count = 0;
  EXPECT_EQ(cache.Lookup(key, nullptr, &count), S_OK);  // count without items
  EXPECT_EQ(count, 1u);
  const WQCloudCacheEntry* stored = nullptr;
  // GetEntry lends the cache's own entry, hence the const pointer that is not freed here.
  // LookupEntry further down gives a copy that must go to WQCLOUD_FreeCacheEntry.
  ASSERT_EQ(cache.GetEntry(key, &stored), S_OK);
  EXPECT_EQ(S(stored->items[0]->name), L"c");

  // Keys differing only in case are different entries.
  std::wstring upper = key;
  upper[8] = L'H';
  EXPECT_EQ(cache.Contains(upper.c_str()), 0);
  EXPECT_EQ(cache.Lookup(upper.c_str(), nullptr, nullptr), E_NOTFOUND);
  // Stores an entry without records. It exists, so LookupEntry below succeeds for it, but it
  // writes null because there is nothing to copy.
  EXPECT_EQ(cache.Store(upper.c_str(), nullptr, 0, 0), S_OK);
  // A count without an array stores no records, and counts none.
  EXPECT_EQ(cache.Store(L"none", nullptr, 3, 0), S_OK);
  EXPECT_EQ(cache.Lookup(L"none", nullptr, &count), S_OK);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(cache.GetEntry(L"none", &stored), S_OK);
  EXPECT_EQ(stored->items, nullptr);
  EXPECT_EQ(stored->count, 0u);
  WQCloudCacheEntry* entry = reinterpret_cast<WQCloudCacheEntry*>(&count);
  EXPECT_EQ(cache.LookupEntry(upper.c_str(), &entry), S_OK);
  EXPECT_EQ(entry, nullptr);
  ASSERT_EQ(cache.LookupEntry(key, &entry), S_OK);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->count, 1u);
  EXPECT_EQ(cache.StoreEntry(L"other", entry, 0), S_OK);
  EXPECT_EQ(cache.StoreEntry(L"other", entry, 0), S_OK);  // 183 counts as success
  WQCLOUD_FreeCacheEntry(entry);

  EXPECT_EQ(cache.Remove(key), S_OK);
  // Removing an absent key gives S_FALSE, which SUCCEEDED accepts; only a null key is an error.
  EXPECT_EQ(cache.Remove(key), S_FALSE);
  EXPECT_EQ(cache.Remove(nullptr), E_INVALIDARG);
  EXPECT_EQ(cache.Contains(nullptr), 0);
  EXPECT_EQ(cache.Contains(L"other"), 1);
  cache.Destroy();
  // Contains may still be called after Destroy and finds nothing.
  EXPECT_EQ(cache.Contains(L"other"), 0);
  for (WQCloudItem* item : first) {
    WQCLOUD_FreeItem(item);
  }
  WQCLOUD_FreeItem(second[0]);
}

TEST(CloudDates, IsoTextsInUtcAndWithOffsets) {
  // Offsets are subtracted to reach UTC: 12:00 at +02:00 is 10:00Z, or 1709251200 + 36000 =
  // 1709287200. A date alone means midnight UTC. A time alone falls on 1899-12-31, whose midnight
  // is -2209075200, and ten hours later is -2209039200.
  struct Case {
    const wchar_t* text;
    HRESULT hr;
    int64_t seconds;
  } cases[] = {
      {L"2024-03-01T10:00:00Z", S_OK, 1709287200},
      {L"2024-03-01T12:00:00+02:00", S_OK, 1709287200},
      {L"2024-03-01T05:00:00-0500", S_OK, 1709287200},
      {L"2024-03-01T12:00:00+02", S_OK, 1709287200},
      {L"2024-03-01T10:00:00.123Z", S_OK, 1709287200},
      {L"2024-03-01 10:00:00Z", S_OK, 1709287200},
      {L"2024-03-01", S_OK, 1709251200},
      {L"T10:00:00Z", S_OK, -2209039200},  // the zeroed calendar date
      {L"1969-12-31T23:59:59Z", S_OK, -1},
      {L"", S_FALSE, 0},
      {nullptr, S_FALSE, 0},
      {L"2024-03-01T12:00:00+2", E_INVALID_DATA, 0},
      {L"2024-03-01T12:00:00+02:0", E_INVALID_DATA, 0},
      {L"2024-03-01T12:00:00+0x00", E_INVALID_DATA, 0},
      {L"20240301", E_INVALID_DATA, 0},
      {L"2024-13-01T10:00:00Z", E_INVALID_DATA, 0},
      {L"yesterdayT", E_INVALID_DATA, 0},
  };
  for (const Case& c : cases) {
    // A starting value no row expects. The empty and null texts return S_FALSE, which counts as
    // success, so they must overwrite 12345 with 0. After a failure the output is not examined.
    int64_t seconds = 12345;
    EXPECT_EQ(WQCLOUD_ParseIsoDateTime(c.text, &seconds), c.hr) << S(c.text);
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(seconds, c.seconds) << S(c.text);
    }
  }
  EXPECT_EQ(WQCLOUD_ParseIsoDateTime(L"2024-03-01", nullptr), E_INVALIDARG);
  EXPECT_EQ(WQCLOUD_ParseTimeText(L"x", nullptr, 0, 0, nullptr, 0), E_INVALIDARG);
}

// Local times follow the zone's daylight-saving rule on both sides of each
// change of the year.
TEST(CloudDates, ZonelessTimesAreLocalAcrossBothChanges) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned. Later only the pointer's
  // nullness is used, not what it points to.
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", "Europe/Paris", 1);
  // Makes the C library take up the new TZ value; the call at the end does the same for the
  // restored one.
  tzset();
  // On 31 March, 01:30 at UTC+1 is 00:30 UTC and 03:30 at UTC+2 is 01:30 UTC: two hours apart on
  // the clock, but 3600 seconds in the results. In October, 01:30 and 04:00 are 2.5 clock hours
  // apart and 12600 seconds, or 3.5 hours.
  struct Case {
    const wchar_t* text;
    int64_t utc;
  } cases[] = {
      {L"2024-03-31T01:30:00", 1711845000},  // winter time, UTC+1
      {L"2024-03-31T03:30:00", 1711848600},  // summer time, UTC+2
      {L"2024-07-14 12:00:00", 1720951200},
      {L"2024-10-27T01:30:00", 1729985400},  // still summer time
      {L"2024-10-27T04:00:00", 1729998000},  // winter time again
      {L"2024-12-25T00:00:00", 1735081200},
  };
  for (const Case& c : cases) {
    int64_t seconds = 0;
    // EXPECT and not ASSERT, since an ASSERT would leave the test at once and skip restoring the
    // zone for the tests that run after it.
    EXPECT_EQ(WQCLOUD_ParseIsoDateTime(c.text, &seconds), S_OK) << S(c.text);
    EXPECT_EQ(seconds, c.utc) << S(c.text);
  }
  // An unset TZ and an empty one mean different things, so a variable that was not there is
  // removed again.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(CloudDates, MailStyleDates) {
  // The weekday and the seconds may be left out, and a weekday may be shortened to "fr". The zone
  // has to be a sign with four digits: "GMT" and "+00" fail. 11:00 +0100 gives the same second as
  // 10:00 +0000. Unlike the ISO parser, an empty text is an error here.
  struct Case {
    const wchar_t* text;
    HRESULT hr;
    int64_t seconds;
  } cases[] = {
      {L"Fri, 01 Mar 2024 10:00:00 +0000", S_OK, 1709287200},
      {L"1 mar 2024 11:00 +0100", S_OK, 1709287200},
      {L"  fri  1 MARCH 2024 05:00:00 -0500", E_INVALID_DATA, 0},  // month token longer than its name
      {L"fr 1 Mar 2024 05:00:00 -0500", S_OK, 1709287200},
      {L"Fri, 01 Mar 2024 10:00:00 GMT", E_INVALID_DATA, 0},
      {L"Fri, 01 Mar 2024 10:00:00 +00", E_INVALID_DATA, 0},
      {L"Fry, 01 Mar 2024 10:00:00 +0000", E_INVALID_DATA, 0},
      {L"01 Foo 2024 10:00:00 +0000", E_INVALID_DATA, 0},
      {L"01 Mar 24 10:00:00 +0000", E_INVALID_DATA, 0},
      {L"01 Mar 2024 10:0 +0000", E_INVALID_DATA, 0},
      {L"001 Mar 2024 10:00 +0000", E_INVALID_DATA, 0},
      {L"", E_INVALID_DATA, 0},
  };
  for (const Case& c : cases) {
    int64_t seconds = 0;
    EXPECT_EQ(WQCLOUD_ParseHttpDate(c.text, &seconds), c.hr) << S(c.text);
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(seconds, c.seconds) << S(c.text);
    }
  }
  const wchar_t* start = nullptr;
  size_t length = 0;
  WQCLOUD_NextToken(L" \t ab\tc", &start, &length);
  // The token points into the source text and is not terminated, so the length is essential:
  // without it the string would run on into the tab and "c".
  EXPECT_EQ(std::wstring(start, length), L"ab");
}

}  // namespace

}  // namespace cloud_records_test
