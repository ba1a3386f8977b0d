// The GUID enumerator.
#include <gtest/gtest.h>

#include "foundation/wqcom.h"

namespace com_enumguid_test {

namespace {

// Drives a GUID enumerator through its one position, which Next and Skip advance and Reset puts
// back to the start. Each enumerator with contents comes from Enum, which also checks that
// creation succeeded. The tests fix what happens at the edges: a request past the end moves to the
// end and zeroes the entries it could not fill, while a count that would overflow the position
// changes nothing. A clone has its own list and its own position.
const GUID kZero = {};

GUID MakeGuid(uint32_t n) { return WQIID_Main(n); }

// An empty list is passed as a null pointer with a count of 0; ArgumentErrors shows that null with
// a count of 2 is refused.
struct Enum {
  WQComPtr<IEnumGUID> e;
  explicit Enum(const std::vector<GUID>& guids) {
    EXPECT_EQ(WQCOM_CreateEnumGUID(guids.empty() ? nullptr : guids.data(), static_cast<uint32_t>(guids.size()),
                                   e.Put()),
              S_OK);
  }
};

TEST(EnumGuid, EmptyEnumerator) {
  Enum empty({});
  // Starts out non-zero, so that the check for kZero proves Next cleared the entry.
  GUID out[1] = {MakeGuid(9)};
  uint32_t fetched = 77;
  EXPECT_EQ(empty.e->Next(1, out, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(out[0], kZero);
  EXPECT_EQ(empty.e->Next(0, out, &fetched), S_OK);
  EXPECT_EQ(empty.e->Skip(1), S_FALSE);
  EXPECT_EQ(empty.e->Skip(0), S_OK);
}

TEST(EnumGuid, SkipNextResetAndZeroFill) {
  Enum three({MakeGuid(1), MakeGuid(2), MakeGuid(3)});
  EXPECT_EQ(three.e->Skip(2), S_OK);
  EXPECT_EQ(three.e->Skip(2), S_FALSE);  // only one left: now at the end
  GUID one[1];
  uint32_t fetched = 9;
  EXPECT_EQ(three.e->Next(1, one, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(three.e->Skip(1), S_FALSE);  // at the end it stays

  EXPECT_EQ(three.e->Reset(), S_OK);
  GUID five[5];
  for (GUID& g : five) {
    g = MakeGuid(0xEE);
  }
  EXPECT_EQ(three.e->Next(5, five, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 3u);
  EXPECT_EQ(five[0], MakeGuid(1));
  EXPECT_EQ(five[2], MakeGuid(3));
  EXPECT_EQ(five[3], kZero);
  EXPECT_EQ(five[4], kZero);

  EXPECT_EQ(three.e->Reset(), S_OK);
  GUID two[2];
  EXPECT_EQ(three.e->Next(2, two, nullptr), S_OK);  // fetched may be NULL
  EXPECT_EQ(two[1], MakeGuid(2));
  EXPECT_EQ(three.e->Next(1, two, &fetched), S_OK);
  EXPECT_EQ(two[0], MakeGuid(3));
  EXPECT_EQ(two[1], MakeGuid(2));  // entries past n are not touched
}

TEST(EnumGuid, OverflowCopiesNothing) {
  Enum three({MakeGuid(1), MakeGuid(2), MakeGuid(3)});
  EXPECT_EQ(three.e->Skip(1), S_OK);
  // The position is 1 here, and 1 + UINT32_MAX wraps to 0 in 32 bits, so a bounds check made after
  // a plain addition would let this through.
  EXPECT_EQ(three.e->Skip(UINT32_MAX), S_FALSE);
  GUID one[1];
  uint32_t fetched = 0;
  // The position must not have moved.
  EXPECT_EQ(three.e->Next(1, one, &fetched), S_OK);
  EXPECT_EQ(one[0], MakeGuid(2));
  // The buffer has one entry, so zero-filling the requested count would write far beyond it.
  EXPECT_EQ(three.e->Next(UINT32_MAX, one, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(one[0], MakeGuid(2));
}

TEST(EnumGuid, CloneStartsAtTheBeginningWithItsOwnCopy) {
  std::vector<GUID> guids = {MakeGuid(1), MakeGuid(2)};
  Enum original(guids);
  guids[0] = MakeGuid(99);  // the enumerator holds a private copy
  EXPECT_EQ(original.e->Skip(1), S_OK);
  WQComPtr<IEnumGUID> clone;
  ASSERT_EQ(original.e->Clone(clone.Put()), S_OK);
  // The dot matters: this Reset belongs to the smart pointer and drops the reference, while
  // e->Reset() would rewind the enumerator.
  original.e.Reset();  // the clone does not depend on the original
  GUID out[2];
  uint32_t fetched = 0;
  // The original had skipped one entry, yet the clone begins with the first.
  EXPECT_EQ(clone->Next(2, out, &fetched), S_OK);
  EXPECT_EQ(out[0], MakeGuid(1));
  EXPECT_EQ(out[1], MakeGuid(2));
  EXPECT_EQ(clone->Clone(nullptr), E_INVALIDARG);
}

TEST(EnumGuid, ArgumentErrors) {
  IEnumGUID* e = nullptr;
  EXPECT_EQ(WQCOM_CreateEnumGUID(nullptr, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(WQCOM_CreateEnumGUID(nullptr, 2, &e), E_INVALIDARG);
  Enum one({MakeGuid(1)});
  EXPECT_EQ(one.e->Next(1, nullptr, nullptr), E_INVALIDARG);
  // The enumerator answers only its own ids.
  void* other = nullptr;
  // This id has 0xC0 as its first Data4 byte, where the library's IID_IEnumGUID has 0x00.
  EXPECT_EQ(one.e->QueryInterface(IID{0x0002E000, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, &other), E_NOINTERFACE);
}

}  // namespace

}  // namespace com_enumguid_test
