// Tagged binary records: exact bytes of the writer, the reader's codes for
// broken records, measurement, strings and allocation failures. Records fed
// to the reader sit in heap blocks of exactly their size, so any over-read
// is caught by the address sanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/wqtlv.h"

namespace tlv_test {

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// An encoder written from the format alone, independent of the writer.

void AppendElement(Bytes* out, uint16_t tag, uint8_t type, const Bytes& value, uint32_t lengthField) {
  // The header is eight bytes: the tag high byte first, the type, a zero byte, then four bytes of
  // length. Tag 0x8001 goes out as 80 01. The length comes from lengthField and is not compared
  // with value, which is what lets a test build a record with a false length.
  out->push_back(static_cast<uint8_t>(tag >> 8));
  out->push_back(static_cast<uint8_t>(tag));
  out->push_back(type);
  out->push_back(0);
  // Shifts 24, 16, 8 and 0 put the highest byte first, so a length of 4 becomes 00 00 00 04. The
  // counter must be signed, since the loop ends when it reaches -8.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out->push_back(static_cast<uint8_t>(lengthField >> shift));
  }
  out->insert(out->end(), value.begin(), value.end());
}

// The length field is taken from the value itself, so the result is well formed as far as its
// sizes go. Tag and type are not checked and may break a schema on purpose.
Bytes Element(uint16_t tag, uint8_t type, const Bytes& value) {
  Bytes out;
  AppendElement(&out, tag, type, value, static_cast<uint32_t>(value.size()));
  return out;
}

// An element whose length field says lengthField but carries value.
Bytes LyingElement(uint16_t tag, uint8_t type, const Bytes& value, uint32_t lengthField) {
  // With four bytes of value and a lengthField of 5, the header claims one byte more than the
  // record holds.
  Bytes out;
  AppendElement(&out, tag, type, value, lengthField);
  return out;
}

// Integers are stored high byte first: 5 becomes 00 00 00 05. Text goes the other way round, see
// Utf16.
Bytes Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// Each code unit is stored low byte first and no terminator is added, so "ab" becomes 61 00 62 00.
// Characters above U+FFFF are already two units in a u16string and need no special step here.
Bytes Utf16(const std::u16string& s) {
  Bytes out;
  for (char16_t u : s) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

// Joins the parts in the order given. An empty part adds nothing.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// A heap copy of exactly the record's size.
class Exact {
 public:
  // An empty record still gets a block of one byte, while size() reports 0.
  explicit Exact(const Bytes& b) : size_(b.size()), data_(new uint8_t[b.empty() ? 1 : b.size()]) {
    // The data pointer of an empty vector may be null, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (!b.empty()) {
      memcpy(data_.get(), b.data(), b.size());
    }
  }
  const uint8_t* data() const { return data_.get(); }
  uint32_t size() const { return static_cast<uint32_t>(size_); }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> data_;
};

// Lets unique_ptr release a context through WQTLV_Destroy, so the context is also freed when an
// ASSERT leaves a test early.
struct TlvDeleter {
  void operator()(WQTlvContext* t) const { WQTLV_Destroy(t); }
};
using Tlv = std::unique_ptr<WQTlvContext, TlvDeleter>;

// The two heap functions are given together or both left null; a lone one is refused by
// WQTLV_Create. The check is an EXPECT because the ASSERT macros return without a value and cannot
// be used in a function that returns one. If creation fails and t stays null, the caller gets an
// empty pointer.
Tlv Make(uint32_t mode, const WQTlvSchemaRow* schema, WQAllocFunc a = nullptr, WQFreeFunc f = nullptr) {
  WQTlvContext* t = nullptr;
  EXPECT_EQ(WQTLV_Create(mode, schema, a, f, &t), S_OK);
  return Tlv(t);
}

// Copies the record out of the writer, so that a result kept by a test stays the same while more
// puts follow. An empty writer hands out a null pointer, which becomes an empty vector.
Bytes Finished(WQTlvContext* w) {
  const uint8_t* rec = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(WQTLV_Finish(w, &rec, &len), S_OK);
  return rec == nullptr ? Bytes{} : Bytes(rec, rec + len);
}

// The small schema of the format's examples.
const WQTlvSchemaRow kSmall[] = {
    {0x8001, 0, WQTLV_TYPE_UINT32, 1, 1},
    {0x8002, 0, WQTLV_TYPE_STRING, 0, 3},
    {0, 0, 0, 0, 0},
};

// Two elements of 8 + 4 bytes, 24 in all. The second value starts at offset 20, a number the
// measurement cases rely on.
const Bytes kSmallRecord = {0x80, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05,
                            0x80, 0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x04, 0x61, 0x00, 0x62, 0x00};

// Every type once, with room for repeats.
const WQTlvSchemaRow kAll[] = {
    {0x8101, 0, WQTLV_TYPE_BOOL, 0, 4},   {0x8102, 0, WQTLV_TYPE_UINT32, 0, 0xFFFF},
    {0x8103, 0, WQTLV_TYPE_GUID, 0, 4},   {0x8104, 0, WQTLV_TYPE_STRING, 0, 4},
    {0x8105, 0, WQTLV_TYPE_BLOB, 0, 4},   {0x8106, 0, WQTLV_TYPE_RECORD, 0, 4},
    {0x8107, 0, WQTLV_TYPE_UINT64, 0, 4}, {0, 0, 0, 0, 0},
};

// ---------------------------------------------------------------------------
// Writer

TEST(TlvWriter, WritesTheExampleRecordByteForByte) {
  Tlv w = Make(WQTLV_MODE_WRITER, kSmall);
  ASSERT_EQ(WQTLV_PutUInt32(w.get(), 0x8001, 5), S_OK);
  // The count is in characters, while the length field in the record is in bytes: two characters
  // give a length of 4.
  ASSERT_EQ(WQTLV_PutString(w.get(), 0x8002, L"ab", 2), S_OK);
  EXPECT_EQ(Finished(w.get()), kSmallRecord);
  // Finishing again hands out the same record.
  EXPECT_EQ(Finished(w.get()), kSmallRecord);
}

// The required u32 is put first so that Finish succeeds and gives a baseline. After each refused
// put the finished bytes are compared with it, which would expose a put that appended a header
// before it checked its arguments.
TEST(TlvWriter, RefusedPutsLeaveTheRecordUnchanged) {
  Tlv w = Make(WQTLV_MODE_WRITER, kSmall);
  ASSERT_EQ(WQTLV_PutUInt32(w.get(), 0x8001, 5), S_OK);
  const Bytes before = Finished(w.get());
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing and get the writer as
    // their argument.
    HRESULT (*put)(WQTlvContext*);
    HRESULT expected;
  } cases[] = {
      {"second u32", [](WQTlvContext* t) { return WQTLV_PutUInt32(t, 0x8001, 6); }, E_WQTLV_TOO_MANY},
      {"tag not in schema", [](WQTlvContext* t) { return WQTLV_PutUInt32(t, 0x8003, 6); },
       E_WQTLV_TAG_NOT_IN_SCHEMA},
      {"bool for a u32 row", [](WQTlvContext* t) { return WQTLV_PutBool(t, 0x8001, 1); }, E_WQTLV_WRONG_TYPE},
      {"blob for a string row", [](WQTlvContext* t) { return WQTLV_PutBlob(t, 0x8002, "x", 1); },
       E_WQTLV_WRONG_TYPE},
      {"surrogate code point", [](WQTlvContext* t) { return WQTLV_PutString(t, 0x8002, L"a\xD800", 2); },
       E_INVALIDARG},
      {"above U+10FFFF",
       [](WQTlvContext* t) {
         // 0x110000 is the first value past the Unicode range. This needs a wchar_t of 32 bits; a
         // 16-bit one would cut the value down to 0.
         const wchar_t s[] = {static_cast<wchar_t>(0x110000), 0};
         return WQTLV_PutString(t, 0x8002, s, 1);
       },
       E_INVALIDARG},
      {"negative character",
       [](WQTlvContext* t) {
         // Whether wchar_t is signed or not, -1 falls outside the Unicode range: it is either
         // negative or far above U+10FFFF.
         const wchar_t s[] = {static_cast<wchar_t>(-1), 0};
         return WQTLV_PutString(t, 0x8002, s, 1);
       },
       E_INVALIDARG},
      {"NULL text with a count", [](WQTlvContext* t) { return WQTLV_PutString(t, 0x8002, nullptr, 1); },
       E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.put(w.get()), c.expected);
    EXPECT_EQ(Finished(w.get()), before);
  }
  // The counter did not move: three strings still fit, a fourth does not.
  for (int i = 0; i < 3; ++i) {
    // The string row allows three elements. Had any refused put on that row been counted, one of
    // these three would already fail.
    EXPECT_EQ(WQTLV_PutString(w.get(), 0x8002, L"z", 1), S_OK);
  }
  EXPECT_EQ(WQTLV_PutString(w.get(), 0x8002, L"z", 1), E_WQTLV_TOO_MANY);
}

// Bit 15 of a tag is the critical bit. Tag 0x0001 has no row of its own and is matched to row
// 0x8001, but the record keeps the form the caller passed, 00 01.
TEST(TlvWriter, TagWithoutCriticalBitUsesTheRowAndIsWrittenAsPassed) {
  Tlv w = Make(WQTLV_MODE_WRITER, kSmall);
  ASSERT_EQ(WQTLV_PutUInt32(w.get(), 0x0001, 5), S_OK);
  // Finish also succeeds here, so the element without the bit fulfils the minimum of one on row
  // 0x8001.
  EXPECT_EQ(Finished(w.get()), Element(0x0001, 2, Be32(5)));
  // The row counts it: a second one under either form passes the maximum.
  EXPECT_EQ(WQTLV_PutUInt32(w.get(), 0x8001, 5), E_WQTLV_TOO_MANY);
}

TEST(TlvWriter, FinishChecksMinimumsAndHandsOutNothingOnFailure) {
  Tlv w = Make(WQTLV_MODE_WRITER, kSmall);
  ASSERT_EQ(WQTLV_PutString(w.get(), 0x8002, L"ab", 2), S_OK);
  // The pointer value 1 and the length 77 are markers that are compared and not dereferenced. They
  // show that a failed Finish leaves both outputs alone.
  const uint8_t* rec = reinterpret_cast<const uint8_t*>(1);
  uint32_t len = 77;
  EXPECT_EQ(WQTLV_Finish(w.get(), &rec, &len), E_WQTLV_TOO_FEW);
  EXPECT_EQ(rec, reinterpret_cast<const uint8_t*>(1));
  EXPECT_EQ(len, 77u);

  // A schema without minimums finishes an empty writer as NULL and 0.
  Tlv empty = Make(WQTLV_MODE_WRITER, kAll);
  // rec and len still hold the markers from above, so the null and the 0 below must have been
  // written by this call.
  EXPECT_EQ(WQTLV_Finish(empty.get(), &rec, &len), S_OK);
  EXPECT_EQ(rec, nullptr);
  EXPECT_EQ(len, 0u);
}

// Elements appear in the order of the puts. Several rows are used twice, since a row's maximum
// here is at least four.
TEST(TlvWriter, EveryTypeMatchesTheIndependentEncoding) {
  Tlv w = Make(WQTLV_MODE_WRITER, kAll);
  // All sixteen bytes of the GUID differ, so a swapped or shifted byte shows up in the comparison.
  const GUID g = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  const uint8_t blob[] = {0xDE, 0xAD, 0x00, 0xBE};
  const wchar_t smile[] = {L'x', static_cast<wchar_t>(0x1F600), L'y', 0};
  // A bool is normalised: 7 is stored as the single byte 1.
  ASSERT_EQ(WQTLV_PutBool(w.get(), 0x8101, 7), S_OK);
  ASSERT_EQ(WQTLV_PutBool(w.get(), 0x8101, 0), S_OK);
  ASSERT_EQ(WQTLV_PutUInt32(w.get(), 0x8102, 0xA1B2C3D4u), S_OK);
  ASSERT_EQ(WQTLV_PutGuid(w.get(), 0x8103, &g), S_OK);
  ASSERT_EQ(WQTLV_PutString(w.get(), 0x8104, smile, 2), S_OK);  // x and the pair only
  // Null text is accepted when the count is 0 and gives an element with an empty value. With a
  // count of 1 the same pointer is refused.
  ASSERT_EQ(WQTLV_PutString(w.get(), 0x8104, nullptr, 0), S_OK);
  ASSERT_EQ(WQTLV_PutBlob(w.get(), 0x8105, blob, sizeof(blob)), S_OK);
  ASSERT_EQ(WQTLV_PutBlob(w.get(), 0x8105, nullptr, 0), S_OK);
  ASSERT_EQ(WQTLV_PutRecord(w.get(), 0x8106, kSmallRecord.data(), static_cast<uint32_t>(kSmallRecord.size())),
            S_OK);
  ASSERT_EQ(WQTLV_PutUInt64(w.get(), 0x8107, 0x0102030405060708ull), S_OK);

  // A GUID is stored as it lies in memory, with no conversion to high byte first as for integers.
  // The expected bytes are therefore copied straight from the struct.
  Bytes guidBytes(16);
  memcpy(guidBytes.data(), &g, 16);
  // U+1F600 becomes the pair D83D DE00, so the string value is 78 00 3D D8 00 DE, six bytes for
  // two characters.
  const Bytes expected = Cat({
      Element(0x8101, 1, {1}),
      Element(0x8101, 1, {0}),
      Element(0x8102, 2, {0xA1, 0xB2, 0xC3, 0xD4}),
      Element(0x8103, 3, guidBytes),
      Element(0x8104, 4, Utf16(u"x\U0001F600")),
      Element(0x8104, 4, {}),
      Element(0x8105, 5, Bytes(blob, blob + sizeof(blob))),
      Element(0x8105, 5, {}),
      Element(0x8106, 6, kSmallRecord),
      Element(0x8107, 7, {1, 2, 3, 4, 5, 6, 7, 8}),
  });
  EXPECT_EQ(Finished(w.get()), expected);

  // One character above U+FFFF is a surrogate pair: L = 4.
  Tlv one = Make(WQTLV_MODE_WRITER, kAll);
  ASSERT_EQ(WQTLV_PutString(one.get(), 0x8104, smile + 1, 1), S_OK);
  EXPECT_EQ(Finished(one.get()), Cat({{0x81, 0x04, 0x04, 0x00, 0x00, 0x00, 0x00, 0x04}, Utf16(u"\U0001F600")}));
}

TEST(TlvWriter, GrowsPastManyBufferStepsKeepingEarlierBytes) {
  Tlv w = Make(WQTLV_MODE_WRITER, kAll);
  Bytes expected;
  // 12 bytes each: 5000 of them cross several 16 KiB steps.
  for (uint32_t i = 0; i < 5000; ++i) {
    // The product wraps modulo 2^32, which is defined for unsigned values. The multiplier is odd,
    // so all 5000 values differ and a lost or repeated element would be noticed.
    ASSERT_EQ(WQTLV_PutUInt32(w.get(), 0x8102, i * 2654435761u), S_OK);
    const Bytes e = Element(0x8102, 2, Be32(i * 2654435761u));
    expected.insert(expected.end(), e.begin(), e.end());
  }
  // One value larger than a step.
  Bytes big(40000);
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<uint8_t>(i * 7);
  }
  // 40000 bytes are more than two steps of 16 KiB, so making room for this value takes more than
  // one step's worth of growth.
  ASSERT_EQ(WQTLV_PutBlob(w.get(), 0x8105, big.data(), static_cast<uint32_t>(big.size())), S_OK);
  const Bytes e = Element(0x8105, 5, big);
  expected.insert(expected.end(), e.begin(), e.end());
  EXPECT_EQ(Finished(w.get()), expected);
}

// ---------------------------------------------------------------------------
// Reader

TEST(TlvReader, ReadsTheExampleRecord) {
  // The reader hands out pointers into the loaded bytes, so the block has to outlive it. Declaring
  // rec before r gives that order, since locals are destroyed in reverse.
  Exact rec(kSmallRecord);
  Tlv r = Make(WQTLV_MODE_READER, kSmall);
  ASSERT_EQ(WQTLV_Load(r.get(), rec.data(), rec.size()), S_OK);
  uint32_t u = 0;
  // The third argument is the position among elements with a matching tag, counted from 1.
  // Position 0 is answered with E_NOTFOUND further down.
  EXPECT_EQ(WQTLV_GetUInt32(r.get(), 0x8001, 1, &u), S_OK);
  EXPECT_EQ(u, 5u);
  const wchar_t* s = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(WQTLV_GetString(r.get(), 0x8002, 1, &s, &n), S_OK);
  EXPECT_STREQ(s, L"ab");
  EXPECT_EQ(n, 2u);
  // Converted once: the same pointer the second time.
  const wchar_t* again = nullptr;
  EXPECT_EQ(WQTLV_GetString(r.get(), 0x8002, 1, &again, &n), S_OK);
  EXPECT_EQ(again, s);

  // A failed getter must leave both outputs as they were, hence the recognisable text and the
  // count of 99.
  const wchar_t* untouched = L"keep";
  n = 99;
  EXPECT_EQ(WQTLV_GetString(r.get(), 0x8002, 2, &untouched, &n), E_NOTFOUND);
  EXPECT_STREQ(untouched, L"keep");
  EXPECT_EQ(n, 99u);
  int b = 42;
  // The element exists but holds a u32, so the answer is a type mismatch. A tag or position that
  // is absent gives E_NOTFOUND instead.
  EXPECT_EQ(WQTLV_GetBool(r.get(), 0x8001, 1, &b), E_WQTLV_WRONG_TYPE);
  EXPECT_EQ(b, 42);
  EXPECT_EQ(WQTLV_GetUInt32(r.get(), 0x8001, 0, &u), E_NOTFOUND);
  EXPECT_EQ(WQTLV_GetUInt32(r.get(), 0x8001, 2, &u), E_NOTFOUND);
  EXPECT_EQ(WQTLV_GetUInt32(r.get(), 0x8009, 1, &u), E_NOTFOUND);
}

TEST(TlvReader, EveryTypeRoundTripsIncludingANestedRecord) {
  Tlv w = Make(WQTLV_MODE_WRITER, kAll);
  Tlv inner = Make(WQTLV_MODE_WRITER, kSmall);
  ASSERT_EQ(WQTLV_PutUInt32(inner.get(), 0x8001, 99), S_OK);
  const Bytes nested = Finished(inner.get());
  const GUID g = {0xCAFEBABE, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  const uint8_t blob[] = {1, 2, 3};
  // Covers a character below U+FFFF, the highest code point there is, which needs a surrogate
  // pair, and plain ASCII after it. Three characters are four code units in the record, and the
  // reader must count three again.
  const wchar_t text[] = {L'\x00E9', static_cast<wchar_t>(0x10FFFF), L'z', 0};
  ASSERT_EQ(WQTLV_PutBool(w.get(), 0x8101, 1), S_OK);
  ASSERT_EQ(WQTLV_PutBool(w.get(), 0x8101, 0), S_OK);
  ASSERT_EQ(WQTLV_PutUInt32(w.get(), 0x8102, 0xFFFFFFFFu), S_OK);
  ASSERT_EQ(WQTLV_PutGuid(w.get(), 0x8103, &g), S_OK);
  ASSERT_EQ(WQTLV_PutString(w.get(), 0x8104, text, 3), S_OK);
  ASSERT_EQ(WQTLV_PutString(w.get(), 0x8104, L"", 0), S_OK);
  ASSERT_EQ(WQTLV_PutBlob(w.get(), 0x8105, blob, 3), S_OK);
  ASSERT_EQ(WQTLV_PutRecord(w.get(), 0x8106, nested.data(), static_cast<uint32_t>(nested.size())), S_OK);
  ASSERT_EQ(WQTLV_PutUInt64(w.get(), 0x8107, 0xFEDCBA9876543210ull), S_OK);
  Exact rec(Finished(w.get()));

  Tlv r = Make(WQTLV_MODE_READER, kAll);
  ASSERT_EQ(WQTLV_Load(r.get(), rec.data(), rec.size()), S_OK);
  int b = -1;
  EXPECT_EQ(WQTLV_GetBool(r.get(), 0x8101, 1, &b), S_OK);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(WQTLV_GetBool(r.get(), 0x8101, 2, &b), S_OK);
  EXPECT_EQ(b, 0);
  uint32_t u = 0;
  EXPECT_EQ(WQTLV_GetUInt32(r.get(), 0x8102, 1, &u), S_OK);
  EXPECT_EQ(u, 0xFFFFFFFFu);
  GUID back{};
  EXPECT_EQ(WQTLV_GetGuid(r.get(), 0x8103, 1, &back), S_OK);
  EXPECT_TRUE(back == g);
  const wchar_t* s = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(WQTLV_GetString(r.get(), 0x8104, 1, &s, &n), S_OK);
  EXPECT_EQ(std::wstring(s, n), std::wstring(text, 3));
  EXPECT_EQ(WQTLV_GetString(r.get(), 0x8104, 2, &s, &n), S_OK);
  EXPECT_STREQ(s, L"");
  EXPECT_EQ(n, 0u);
  const uint8_t* p = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(WQTLV_GetBlob(r.get(), 0x8105, 1, &p, &len), S_OK);
  EXPECT_EQ(Bytes(p, p + len), Bytes(blob, blob + 3));
  EXPECT_GE(p, rec.data());  // a pointer into the loaded bytes
  EXPECT_LE(p + len, rec.data() + rec.size());
  uint64_t q = 0;
  EXPECT_EQ(WQTLV_GetUInt64(r.get(), 0x8107, 1, &q), S_OK);
  EXPECT_EQ(q, 0xFEDCBA9876543210ull);

  // The nested record is loaded straight from the pointer into the outer one, without a copy. The
  // outer bytes must therefore stay alive while nr is used.
  EXPECT_EQ(WQTLV_GetRecord(r.get(), 0x8106, 1, &p, &len), S_OK);
  Tlv nr = Make(WQTLV_MODE_READER, kSmall);
  ASSERT_EQ(WQTLV_Load(nr.get(), p, len), S_OK);
  EXPECT_EQ(WQTLV_GetUInt32(nr.get(), 0x8001, 1, &u), S_OK);
  EXPECT_EQ(u, 99u);
  // A blob getter on a record element is a type mismatch.
  EXPECT_EQ(WQTLV_GetBlob(r.get(), 0x8106, 1, &p, &len), E_WQTLV_WRONG_TYPE);
}

TEST(TlvReader, GettersMatchTagsWithAndWithoutTheCriticalBit) {
  // The element without the critical bit stands first on purpose: a search with the bit has to
  // return it at position 1 and must not prefer the exact match.
  const Bytes bytes = Cat({Element(0x8001, 2, Be32(5)), Element(0x0002, 4, Utf16(u"lo")),
                           Element(0x8002, 4, Utf16(u"hi"))});
  Exact rec(bytes);
  Tlv r = Make(WQTLV_MODE_READER, kSmall);
  ASSERT_EQ(WQTLV_Load(r.get(), rec.data(), rec.size()), S_OK);
  const wchar_t* s = nullptr;
  uint32_t n = 0;
  // Asking with bit 15 finds both, in record order.
  EXPECT_EQ(WQTLV_GetString(r.get(), 0x8002, 1, &s, &n), S_OK);
  EXPECT_STREQ(s, L"lo");
  EXPECT_EQ(WQTLV_GetString(r.get(), 0x8002, 2, &s, &n), S_OK);
  EXPECT_STREQ(s, L"hi");
  // Asking without it finds only the element written without it.
  EXPECT_EQ(WQTLV_GetString(r.get(), 0x0002, 1, &s, &n), S_OK);
  EXPECT_STREQ(s, L"lo");
  EXPECT_EQ(WQTLV_GetString(r.get(), 0x0002, 2, &s, &n), E_NOTFOUND);
}

struct LoadCase {
  const char* name;
  Bytes bytes;
  // The code expected from the load and, after it, from the getters on the same reader.
  HRESULT expected;
};

TEST(TlvReader, BrokenRecordsGiveTheirCodesAndGettersRepeatThem) {
  const Bytes u32 = Element(0x8001, 2, Be32(5));
  const Bytes ab = Element(0x8002, 4, Utf16(u"ab"));
  // The cases fix which failure is reported. A length that does not fit wins over a schema
  // failure, even one in an earlier element: unknown critical tag 0x8005 followed by a false
  // length of 100 gives E_INVALID_DATA. Among schema failures the first in record order wins.
  // Minimums come last, so a record whose one fault is the missing u32 gives E_WQTLV_TOO_FEW.
  const LoadCase cases[] = {
      {"three bytes left over", Cat({kSmallRecord, {1, 2, 3}}), E_INVALID_DATA},
      {"seven bytes left over", Cat({kSmallRecord, Bytes(7, 0)}), E_INVALID_DATA},
      {"shorter than a header", {0x80, 0x01, 0x02}, E_INVALID_DATA},
      {"value cut short", Bytes(kSmallRecord.begin(), kSmallRecord.end() - 1), E_INVALID_DATA},
      {"header cut short", Cat({u32, Bytes(ab.begin(), ab.begin() + 9)}), E_INVALID_DATA},
      {"length one past the end", Cat({u32, LyingElement(0x8002, 4, Utf16(u"ab"), 5)}), E_INVALID_DATA},
      {"length of 4 GiB - 1", Cat({u32, LyingElement(0x8002, 4, Utf16(u"ab"), 0xFFFFFFFFu)}), E_INVALID_DATA},
      {"lying length after a failing element",
       Cat({u32, Element(0x8005, 5, {}), LyingElement(0x8002, 4, {}, 100)}), E_INVALID_DATA},
      {"unknown critical tag", Cat({u32, Element(0x8005, 5, {1}), ab}), E_WQTLV_UNKNOWN_CRITICAL},
      {"second u32", Cat({u32, u32}), E_WQTLV_TOO_MANY},
      {"fourth string", Cat({u32, ab, ab, ab, ab}), E_WQTLV_TOO_MANY},
      {"second u32 without the critical bit", Cat({u32, Element(0x0001, 2, Be32(1))}), E_WQTLV_TOO_MANY},
      {"u32 row holding a string", Cat({Element(0x8001, 4, Utf16(u"ab"))}), E_WQTLV_WRONG_TYPE},
      {"wrong type comes before too many", Cat({u32, Element(0x8001, 5, {})}), E_WQTLV_WRONG_TYPE},
      {"first failure wins", Cat({u32, Element(0x8007, 1, {1}), u32}), E_WQTLV_UNKNOWN_CRITICAL},
      {"missing required element", ab, E_WQTLV_TOO_FEW},
      {"only an unknown optional element", Element(0x0007, 5, {1, 2}), E_WQTLV_TOO_FEW},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Exact rec(c.bytes);
    // Each case gets its own reader, so the code seen below can only stem from this load.
    Tlv r = Make(WQTLV_MODE_READER, kSmall);
    EXPECT_EQ(WQTLV_Load(r.get(), rec.data(), rec.size()), c.expected);
    uint32_t u = 7;
    const wchar_t* s = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(WQTLV_GetUInt32(r.get(), 0x8001, 1, &u), c.expected);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(WQTLV_GetString(r.get(), 0x8002, 1, &s, &n), c.expected);
    // No row or element has tag 0x8009. After a good load this would be E_NOTFOUND, so the load's
    // code takes precedence over the search.
    EXPECT_EQ(WQTLV_GetUInt32(r.get(), 0x8009, 1, &u), c.expected);
  }
}

TEST(TlvReader, UnknownOptionalElementsAreSkipped) {
  // Tags 0x0005 and 0x0006 lack the critical bit, so the loader steps over them by their length
  // field. That holds even for type byte 0xEE, which is not a valid type.
  const Bytes bytes = Cat({Element(0x8001, 2, Be32(5)), Element(0x0005, 5, {9, 9, 9}),
                           Element(0x0006, 0xEE, {}), Element(0x8002, 4, Utf16(u"ab"))});
  Exact rec(bytes);
  Tlv r = Make(WQTLV_MODE_READER, kSmall);
  ASSERT_EQ(WQTLV_Load(r.get(), rec.data(), rec.size()), S_OK);
  const wchar_t* s = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(WQTLV_GetString(r.get(), 0x8002, 1, &s, &n), S_OK);
  EXPECT_STREQ(s, L"ab");
}

TEST(TlvReader, ZeroByteOfTheHeaderIsNotChecked) {
  Bytes bytes = kSmallRecord;
  // Index 3 is the fourth byte of the first header, which the writer sets to 0.
  bytes[3] = 0x5A;
  Exact rec(bytes);
  Tlv r = Make(WQTLV_MODE_READER, kSmall);
  EXPECT_EQ(WQTLV_Load(r.get(), rec.data(), rec.size()), S_OK);
}

TEST(TlvReader, FixedSizeValuesOfAnotherLengthAreRefused) {
  // No minimums and a maximum of 9 leave the value lengths as the one thing that can be wrong with
  // the record.
  const WQTlvSchemaRow schema[] = {
      {0x8101, 0, WQTLV_TYPE_BOOL, 0, 9},   {0x8102, 0, WQTLV_TYPE_UINT32, 0, 9},
      {0x8103, 0, WQTLV_TYPE_GUID, 0, 9},   {0x8107, 0, WQTLV_TYPE_UINT64, 0, 9},
      {0x8104, 0, WQTLV_TYPE_STRING, 0, 9}, {0, 0, 0, 0, 0},
  };
  // The loader accepts the lengths; the getters refuse the wrong ones.
  const Bytes bytes = Cat({Element(0x8101, 1, {}), Element(0x8101, 1, {1, 1}), Element(0x8102, 2, {1, 2}),
                           Element(0x8102, 2, {1, 2, 3, 4, 5}), Element(0x8103, 3, Bytes(15, 1)),
                           Element(0x8103, 3, Bytes(17, 1)), Element(0x8107, 7, Bytes(4, 1)),
                           Element(0x8104, 4, {0x61}), Element(0x8104, 4, {0x00, 0xD8}),
                           Element(0x8104, 4, {0x00, 0xDC, 0x61, 0x00})});
  // The lengths used are 0 and 2 for bool, 2 and 5 for u32, 15 and 17 for GUID and 4 for u64. Most
  // types are thus tested on both sides of the right size.
  Exact rec(bytes);
  Tlv r = Make(WQTLV_MODE_READER, schema);
  ASSERT_EQ(WQTLV_Load(r.get(), rec.data(), rec.size()), S_OK);
  int b = 5;
  uint32_t u = 5;
  uint64_t q = 5;
  uint8_t g[16] = {};
  EXPECT_EQ(WQTLV_GetBool(r.get(), 0x8101, 1, &b), E_INVALID_DATA);
  EXPECT_EQ(WQTLV_GetBool(r.get(), 0x8101, 2, &b), E_INVALID_DATA);
  EXPECT_EQ(b, 5);
  EXPECT_EQ(WQTLV_GetUInt32(r.get(), 0x8102, 1, &u), E_INVALID_DATA);
  EXPECT_EQ(WQTLV_GetUInt32(r.get(), 0x8102, 2, &u), E_INVALID_DATA);
  EXPECT_EQ(u, 5u);
  EXPECT_EQ(WQTLV_GetGuid(r.get(), 0x8103, 1, g), E_INVALID_DATA);
  EXPECT_EQ(WQTLV_GetGuid(r.get(), 0x8103, 2, g), E_INVALID_DATA);
  EXPECT_EQ(WQTLV_GetUInt64(r.get(), 0x8107, 1, &q), E_INVALID_DATA);
  EXPECT_EQ(q, 5u);
  // Text that is not UTF-16: an odd length, a lone high and a lone low surrogate.
  const wchar_t* s = L"keep";
  uint32_t n = 3;
  for (uint32_t i = 1; i <= 3; ++i) {
    // Text that cannot be converted gives E_INVALIDARG, unlike the fixed-size values above with
    // their E_INVALID_DATA.
    EXPECT_EQ(WQTLV_GetString(r.get(), 0x8104, i, &s, &n), E_INVALIDARG) << i;
  }
  EXPECT_STREQ(s, L"keep");
  EXPECT_EQ(n, 3u);
}

TEST(TlvReader, StringCountStopsAtTheFirstNul) {
  // The explicit length of 5 keeps the NUL inside the u16string; without it the literal would end
  // after "ab". The element holds ten bytes, yet the reader reports two characters.
  const Bytes bytes = Cat({Element(0x8001, 2, Be32(5)), Element(0x8002, 4, Utf16(std::u16string(u"ab\0cd", 5)))});
  Exact rec(bytes);
  Tlv r = Make(WQTLV_MODE_READER, kSmall);
  ASSERT_EQ(WQTLV_Load(r.get(), rec.data(), rec.size()), S_OK);
  const wchar_t* s = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(WQTLV_GetString(r.get(), 0x8002, 1, &s, &n), S_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_STREQ(s, L"ab");
}

TEST(TlvReader, AFailedLoadHoldsUntilTheNextLoadAndResetEmpties) {
  // One extra byte after a good record is too short to be a header, so the whole load fails
  // although the first 24 bytes are fine.
  Exact bad(Cat({kSmallRecord, {0}}));
  Exact good(kSmallRecord);
  Tlv r = Make(WQTLV_MODE_READER, kSmall);
  uint32_t u = 0;
  EXPECT_EQ(WQTLV_GetUInt32(r.get(), 0x8001, 1, &u), E_UNEXPECTED);  // nothing loaded
  ASSERT_EQ(WQTLV_Load(r.get(), bad.data(), bad.size()), E_INVALID_DATA);
  EXPECT_EQ(WQTLV_GetUInt32(r.get(), 0x8001, 1, &u), E_INVALID_DATA);
  ASSERT_EQ(WQTLV_Load(r.get(), good.data(), good.size()), S_OK);
  EXPECT_EQ(WQTLV_GetUInt32(r.get(), 0x8001, 1, &u), S_OK);
  EXPECT_EQ(u, 5u);
  // Loading again starts counting afresh (no stale counts from the last load).
  ASSERT_EQ(WQTLV_Load(r.get(), good.data(), good.size()), S_OK);
  // Even a load refused for its arguments replaces the good one before it: the getter below
  // returns E_INVALIDARG and no longer the value 5.
  EXPECT_EQ(WQTLV_Load(r.get(), nullptr, 4), E_INVALIDARG);
  EXPECT_EQ(WQTLV_GetUInt32(r.get(), 0x8001, 1, &u), E_INVALIDARG);
  // A length of 0 is refused with a valid pointer too, so an empty record cannot be loaded.
  EXPECT_EQ(WQTLV_Load(r.get(), good.data(), 0), E_INVALIDARG);
  ASSERT_EQ(WQTLV_Load(r.get(), good.data(), good.size()), S_OK);
  EXPECT_EQ(WQTLV_Reset(r.get()), S_OK);
  EXPECT_EQ(WQTLV_GetUInt32(r.get(), 0x8001, 1, &u), E_UNEXPECTED);
}

TEST(TlvReader, IndexGrowsPastManySteps) {
  Bytes bytes;
  for (uint32_t i = 0; i < 1234; ++i) {
    // The xor gives every element a different value, so an index entry that points to the wrong
    // element is detected.
    const Bytes e = Element(0x8102, 2, Be32(i ^ 0x5A5A5A5Au));
    bytes.insert(bytes.end(), e.begin(), e.end());
  }
  Exact rec(bytes);
  Tlv r = Make(WQTLV_MODE_READER, kAll);
  ASSERT_EQ(WQTLV_Load(r.get(), rec.data(), rec.size()), S_OK);
  // Samples positions 1, 98, 195 and so on up to 1165, spread over the whole index. The tag's
  // position is i + 1 because positions start at 1.
  for (uint32_t i = 0; i < 1234; i += 97) {
    uint32_t u = 0;
    ASSERT_EQ(WQTLV_GetUInt32(r.get(), 0x8102, i + 1, &u), S_OK);
    EXPECT_EQ(u, i ^ 0x5A5A5A5Au);
  }
  uint32_t u = 0;
  EXPECT_EQ(WQTLV_GetUInt32(r.get(), 0x8102, 1235, &u), E_NOTFOUND);
}

// Random element lists: the writer's bytes equal the independent encoding,
// and the reader gives every value back.
TEST(TlvReader, RandomRecordsRoundTrip) {
  // The seed is fixed and the output of mt19937 is set by the standard, so a failing trial can be
  // repeated.
  std::mt19937 rng(1106);
  for (int trial = 0; trial < 200; ++trial) {
    Tlv w = Make(WQTLV_MODE_WRITER, kAll);
    Bytes expected;
    std::vector<Bytes> blobs;
    std::vector<uint32_t> words;
    const int count = static_cast<int>(rng() % 20);
    for (int i = 0; i < count; ++i) {
      // Half of the draws add a u32. The others add a blob until four are in, the maximum of row
      // 0x8105; after that such a draw adds nothing, and the record ends up with fewer than count
      // elements.
      if (rng() % 2 == 0) {
        const uint32_t v = rng();
        ASSERT_EQ(WQTLV_PutUInt32(w.get(), 0x8102, v), S_OK);
        const Bytes e = Element(0x8102, 2, Be32(v));
        expected.insert(expected.end(), e.begin(), e.end());
        words.push_back(v);
      } else if (blobs.size() < 4) {
        // The size runs from 0 to 39. For an empty blob data() may be null, which WQTLV_PutBlob
        // accepts together with a length of 0.
        Bytes blob(rng() % 40);
        for (auto& x : blob) {
          x = static_cast<uint8_t>(rng());
        }
        ASSERT_EQ(WQTLV_PutBlob(w.get(), 0x8105, blob.data(), static_cast<uint32_t>(blob.size())), S_OK);
        const Bytes e = Element(0x8105, 5, blob);
        expected.insert(expected.end(), e.begin(), e.end());
        blobs.push_back(blob);
      }
    }
    const Bytes written = Finished(w.get());
    ASSERT_EQ(written, expected);
    // Nothing was put in this trial. WQTLV_Load refuses a length of 0, so there is nothing to read
    // back.
    if (written.empty()) {
      continue;
    }
    Exact rec(written);
    Tlv r = Make(WQTLV_MODE_READER, kAll);
    ASSERT_EQ(WQTLV_Load(r.get(), rec.data(), rec.size()), S_OK);
    // Positions are counted per tag, so words and blobs are checked from separate lists, however
    // they were mixed in the record.
    for (size_t i = 0; i < words.size(); ++i) {
      uint32_t u = 0;
      ASSERT_EQ(WQTLV_GetUInt32(r.get(), 0x8102, static_cast<uint32_t>(i + 1), &u), S_OK);
      EXPECT_EQ(u, words[i]);
    }
    for (size_t i = 0; i < blobs.size(); ++i) {
      const uint8_t* p = nullptr;
      uint32_t len = 0;
      ASSERT_EQ(WQTLV_GetBlob(r.get(), 0x8105, static_cast<uint32_t>(i + 1), &p, &len), S_OK);
      EXPECT_EQ(Bytes(p, p + len), blobs[i]);
    }
  }
}

// ---------------------------------------------------------------------------
// Measurement

struct MeasureCase {
  const char* name;
  Bytes bytes;
  HRESULT expected;
  // Where the value of the last accepted element starts, counted from the beginning of the buffer.
  // Offset plus length is the end of the record: 20 + 4 = 24 for the example.
  uint32_t offset;
  uint32_t length;
};

// Measuring takes elements from the front until one is not acceptable and reports the last one
// taken. What stops it is not an error as long as at least one element was taken. Minimums are
// ignored.
TEST(TlvMeasure, FindsTheEndOfARecordFollowedByOtherBytes) {
  const Bytes u32 = Element(0x8001, 2, Be32(5));
  const Bytes ab = Element(0x8002, 4, Utf16(u"ab"));
  // An invalid type byte ends the record even under an optional tag, where a load would skip the
  // element. With two bytes under optional tag 0x0009 after the u32, the value starts at 12 + 8 =
  // 20 and has length 2.
  const MeasureCase cases[] = {
      {"ten zero bytes after", Cat({kSmallRecord, Bytes(10, 0)}), S_OK, 20, 4},
      {"exactly the record", kSmallRecord, S_OK, 20, 4},
      {"five bytes after", Cat({kSmallRecord, Bytes(5, 0xFF)}), S_OK, 20, 4},
      {"type byte 8 after", Cat({u32, Element(0x0009, 8, {})}), S_OK, 8, 4},
      {"second u32 passes the maximum", Cat({u32, u32}), S_OK, 8, 4},
      {"string in the u32 row", Cat({ab, Element(0x8001, 4, {})}), S_OK, 8, 4},
      {"unknown critical tag", Cat({u32, Element(0x8009, 5, {1})}), S_OK, 8, 4},
      {"unknown optional tag is taken", Cat({u32, Element(0x0009, 5, {1, 2})}), S_OK, 20, 2},
      {"value passing the end", Cat({u32, LyingElement(0x8002, 4, {}, 3)}), S_OK, 8, 4},
      {"minimums are not checked", Cat({ab, Bytes(3, 0)}), S_OK, 8, 4},
      {"empty value", Element(0x8002, 4, {}), S_OK, 8, 0},
      {"nothing acceptable", Bytes(10, 0), E_INVALID_DATA, 0, 0},
      {"shorter than a header", {0x80, 0x01}, E_INVALID_DATA, 0, 0},
      {"first value passes the end", LyingElement(0x8001, 2, Be32(5), 5), E_INVALID_DATA, 0, 0},
  };
  // One reader serves all cases. Most of them contain the u32, whose maximum is one, so counts
  // carried over from an earlier measurement would cut the later records short.
  Tlv r = Make(WQTLV_MODE_READER, kSmall);
  for (const MeasureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Exact rec(c.bytes);
    uint32_t offset = 1234;
    uint32_t length = 5678;
    ASSERT_EQ(WQTLV_MeasureRecord(r.get(), rec.data(), rec.size(), &offset, &length), c.expected);
    if (SUCCEEDED(c.expected)) {
      EXPECT_EQ(offset, c.offset);
      EXPECT_EQ(length, c.length);
    } else {
      EXPECT_EQ(offset, 1234u);
      EXPECT_EQ(length, 5678u);
    }
  }
  // Measuring leaves nothing loaded.
  uint32_t u = 0;
  EXPECT_EQ(WQTLV_GetUInt32(r.get(), 0x8001, 1, &u), E_UNEXPECTED);
}

// ---------------------------------------------------------------------------
// Arguments and modes

TEST(TlvArguments, ObjectsModesAndPointers) {
  // A marker address that is compared and not dereferenced: a failed create must not touch the
  // output pointer.
  WQTlvContext* t = reinterpret_cast<WQTlvContext*>(1);
  EXPECT_EQ(WQTLV_Create(0, kSmall, nullptr, nullptr, &t), E_INVALIDARG);
  EXPECT_EQ(WQTLV_Create(3, kSmall, nullptr, nullptr, &t), E_INVALIDARG);
  EXPECT_EQ(WQTLV_Create(1, nullptr, nullptr, nullptr, &t), E_INVALIDARG);
  // An allocation function without its matching free function is refused.
  EXPECT_EQ(WQTLV_Create(1, kSmall, malloc, nullptr, &t), E_INVALIDARG);
  EXPECT_EQ(t, reinterpret_cast<WQTlvContext*>(1));
  EXPECT_EQ(WQTLV_Create(1, kSmall, nullptr, nullptr, nullptr), E_INVALIDARG);
  WQTLV_Destroy(nullptr);

  Tlv w = Make(WQTLV_MODE_WRITER, kSmall);
  Tlv r = Make(WQTLV_MODE_READER, kSmall);
  const uint8_t* p = nullptr;
  uint32_t len = 0;
  uint32_t u = 0;
  const uint8_t one = 1;
  // Puts: NULL object, then a reader.
  EXPECT_EQ(WQTLV_PutUInt32(nullptr, 0x8001, 1), E_INVALIDARG);
  EXPECT_EQ(WQTLV_PutUInt32(r.get(), 0x8001, 1), E_UNEXPECTED);
  EXPECT_EQ(WQTLV_PutGuid(w.get(), 0x8001, nullptr), E_INVALIDARG);
  // The mode is checked before the pointer: the same null GUID gives E_INVALIDARG on the writer
  // and E_UNEXPECTED on the reader.
  EXPECT_EQ(WQTLV_PutGuid(r.get(), 0x8001, nullptr), E_UNEXPECTED);
  EXPECT_EQ(WQTLV_PutBlob(w.get(), 0x8002, nullptr, 1), E_INVALIDARG);
  // Row 0x8002 holds strings, so the type is wrong as well. The null pointer with a nonzero length
  // is reported first.
  EXPECT_EQ(WQTLV_PutRecord(w.get(), 0x8002, nullptr, 3), E_INVALIDARG);
  EXPECT_EQ(WQTLV_PutBlob(r.get(), 0x8002, &one, 1), E_UNEXPECTED);
  EXPECT_EQ(WQTLV_Finish(r.get(), &p, &len), E_UNEXPECTED);
  EXPECT_EQ(WQTLV_Finish(nullptr, &p, &len), E_INVALIDARG);
  // Getters and loading: NULL object, then a writer.
  EXPECT_EQ(WQTLV_GetUInt32(nullptr, 0x8001, 1, &u), E_INVALIDARG);
  EXPECT_EQ(WQTLV_GetUInt32(w.get(), 0x8001, 1, &u), E_UNEXPECTED);
  EXPECT_EQ(WQTLV_GetBlob(w.get(), 0x8002, 1, &p, &len), E_UNEXPECTED);
  EXPECT_EQ(WQTLV_Load(w.get(), kSmallRecord.data(), 24), E_UNEXPECTED);
  EXPECT_EQ(WQTLV_MeasureRecord(w.get(), kSmallRecord.data(), 24, &u, &len), E_UNEXPECTED);
  EXPECT_EQ(WQTLV_MeasureRecord(nullptr, kSmallRecord.data(), 24, &u, &len), E_INVALIDARG);
  EXPECT_EQ(WQTLV_MeasureRecord(r.get(), nullptr, 24, &u, &len), E_INVALIDARG);
  EXPECT_EQ(WQTLV_MeasureRecord(r.get(), kSmallRecord.data(), 0, &u, &len), E_INVALIDARG);
  EXPECT_EQ(WQTLV_Reset(nullptr), E_INVALIDARG);
}

TEST(TlvArguments, ResetMakesAWriterEmptyAndReusable) {
  Tlv w = Make(WQTLV_MODE_WRITER, kSmall);
  ASSERT_EQ(WQTLV_PutUInt32(w.get(), 0x8001, 1), S_OK);
  ASSERT_EQ(WQTLV_Reset(w.get()), S_OK);
  const uint8_t* p = nullptr;
  uint32_t len = 0;
  // The u32 put before the reset no longer counts towards the minimum.
  EXPECT_EQ(WQTLV_Finish(w.get(), &p, &len), E_WQTLV_TOO_FEW);
  ASSERT_EQ(WQTLV_PutUInt32(w.get(), 0x8001, 5), S_OK);  // the counter restarted
  ASSERT_EQ(WQTLV_PutString(w.get(), 0x8002, L"ab", 2), S_OK);
  // Equality with the example also shows that no byte of the element with value 1 is left in
  // front.
  EXPECT_EQ(Finished(w.get()), kSmallRecord);
}

TEST(TlvArguments, ValidTypes) {
  for (uint32_t t = 0; t < 10; ++t) {
    EXPECT_EQ(WQTLV_IsValidType(t), t >= 1 && t <= 7) << t;
  }
  // The low byte of 0x101 is 1, a valid type. The check must look at the whole number and not cut
  // it to a byte.
  EXPECT_FALSE(WQTLV_IsValidType(0x101));
}

// ---------------------------------------------------------------------------
// Allocation

// A heap that counts its blocks and can be told to fail after n calls.
struct CountingHeap {
  // Blocks handed out and not yet freed. The members are static because the context takes plain
  // functions, so they are shared by the tests, and each test sets them anew.
  static inline long live = 0;
  static inline long calls = 0;
  // A negative value means that no call fails on purpose.
  static inline long failAt = -1;
  static void* Alloc(size_t size) {
    // After Arm(1) the first call compares 0 with 1 and succeeds, the second compares 1 with 1 and
    // fails, and so do all later ones until Arm is called again. While failAt is negative, calls
    // does not advance.
    if (failAt >= 0 && calls++ >= failAt) {
      return nullptr;
    }
    ++live;
    return malloc(size);
  }
  static void Free(void* p) {
    // Freeing null is allowed and must not lower the count, or a leaked block could go unnoticed.
    if (p != nullptr) {
      --live;
      free(p);
    }
  }
  static void Arm(long n) {
    calls = 0;
    failAt = n;
  }
};

TEST(TlvAllocation, EveryBlockComesFromTheObjectsFunctionsAndGoesBack) {
  CountingHeap::Arm(-1);
  CountingHeap::live = 0;
  {
    // Writer and reader live in an inner block, so both are destroyed before live is compared with
    // 0.
    Tlv w = Make(WQTLV_MODE_WRITER, kAll, CountingHeap::Alloc, CountingHeap::Free);
    // 3000 elements of 12 bytes make 36000 bytes, enough to force the record buffer to grow
    // through the object's own functions.
    for (int i = 0; i < 3000; ++i) {
      ASSERT_EQ(WQTLV_PutUInt32(w.get(), 0x8102, i), S_OK);
    }
    ASSERT_EQ(WQTLV_PutString(w.get(), 0x8104, L"text", 4), S_OK);
    Exact rec(Finished(w.get()));
    Tlv r = Make(WQTLV_MODE_READER, kAll, CountingHeap::Alloc, CountingHeap::Free);
    ASSERT_EQ(WQTLV_Load(r.get(), rec.data(), rec.size()), S_OK);
    const wchar_t* s = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(WQTLV_GetString(r.get(), 0x8104, 1, &s, &n), S_OK);
    // Creating a context takes at least two blocks, which makes four for the pair. The record
    // buffer, the index and the converted string come on top.
    EXPECT_GT(CountingHeap::live, 4);
  }
  EXPECT_EQ(CountingHeap::live, 0);
}

TEST(TlvAllocation, OutOfMemoryLeavesTheRecordAsItWas) {
  CountingHeap::Arm(-1);
  CountingHeap::live = 0;
  {
    WQTlvContext* t = nullptr;
    CountingHeap::Arm(0);
    EXPECT_EQ(WQTLV_Create(1, kAll, CountingHeap::Alloc, CountingHeap::Free, &t), E_OUTOFMEMORY);
    CountingHeap::Arm(1);  // the object, not its counters
    EXPECT_EQ(WQTLV_Create(1, kAll, CountingHeap::Alloc, CountingHeap::Free, &t), E_OUTOFMEMORY);
    // The second create got its first block before it failed, so it must have given that block
    // back.
    EXPECT_EQ(CountingHeap::live, 0);
    CountingHeap::Arm(-1);

    Tlv w = Make(WQTLV_MODE_WRITER, kAll, CountingHeap::Alloc, CountingHeap::Free);
    ASSERT_EQ(WQTLV_PutUInt32(w.get(), 0x8102, 1), S_OK);
    const Bytes before = Finished(w.get());
    // More than one 16 KiB step, so the put cannot fit into the room left by the first element and
    // has to allocate.
    Bytes big(20000, 0xAB);
    CountingHeap::Arm(0);
    EXPECT_EQ(WQTLV_PutBlob(w.get(), 0x8105, big.data(), static_cast<uint32_t>(big.size())), E_OUTOFMEMORY);
    CountingHeap::Arm(-1);
    EXPECT_EQ(Finished(w.get()), before);
    // The failed put did not count: four blobs still fit.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(WQTLV_PutBlob(w.get(), 0x8105, big.data(), 1), S_OK);
    }

    Bytes many;
    // Together with the string this makes 151 elements, enough for the index to need a second
    // allocation during the load.
    for (int i = 0; i < 150; ++i) {
      const Bytes e = Element(0x8102, 2, Be32(i));
      many.insert(many.end(), e.begin(), e.end());
    }
    const Bytes text = Element(0x8104, 4, Utf16(u"hello"));
    many.insert(many.end(), text.begin(), text.end());
    Exact rec(many);
    Tlv r = Make(WQTLV_MODE_READER, kAll, CountingHeap::Alloc, CountingHeap::Free);
    CountingHeap::Arm(1);  // the second index step fails
    EXPECT_EQ(WQTLV_Load(r.get(), rec.data(), rec.size()), E_OUTOFMEMORY);
    uint32_t u = 0;
    // Running out of memory is remembered like any other failed load and repeated by the getters.
    EXPECT_EQ(WQTLV_GetUInt32(r.get(), 0x8102, 1, &u), E_OUTOFMEMORY);
    CountingHeap::Arm(-1);
    ASSERT_EQ(WQTLV_Load(r.get(), rec.data(), rec.size()), S_OK);
    const wchar_t* s = nullptr;
    uint32_t n = 0;
    // Text is converted at the first get and not at load time, so the getter itself can run out of
    // memory.
    CountingHeap::Arm(0);
    EXPECT_EQ(WQTLV_GetString(r.get(), 0x8104, 1, &s, &n), E_OUTOFMEMORY);
    CountingHeap::Arm(-1);
    // The failure is not kept: the same element converts once memory is available, with no new
    // load.
    EXPECT_EQ(WQTLV_GetString(r.get(), 0x8104, 1, &s, &n), S_OK);
    EXPECT_STREQ(s, L"hello");
  }
  // Both contexts are gone here, so blocks lost on any of the failure paths above would show as a
  // count over 0.
  EXPECT_EQ(CountingHeap::live, 0);
}

}  // namespace

}  // namespace tlv_test
