// Byte buffers, OIDs and times of the wrapper objects.
#include <gtest/gtest.h>

#include "asn1/asncodec.h"
#include "asn1/asnpdu.h"
#include "asn1/asnvalues.h"
#include "support/fixtures.h"

namespace values_test {

using asn1test::Bytes;
using asn1test::FromHex;

namespace {

TEST(AsnBytes, AssignCopiesAndMayReassignItself) {
  WQAsnBytes b;
  b.Init();
  unsigned char data[] = {1, 2, 3};
  ASSERT_EQ(b.Assign(data, 3), S_OK);
  data[0] = 9;
  EXPECT_EQ(b.bytes[0], 1);
  ASSERT_EQ(b.Assign(b.bytes + 1, 2), S_OK);  // its own bytes
  ASSERT_EQ(b.length, 2u);
  EXPECT_EQ(b.bytes[0], 2);
  EXPECT_EQ(b.Assign(nullptr, 5), S_OK);
  EXPECT_EQ(b.bytes, nullptr);
  EXPECT_EQ(b.length, 0u);
  b.Free();
}

class OidTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(codec_.Init(g_WQASN_ControlTable, g_WQASN_EmptyTable, 0), S_OK); }
  void TearDown() override { codec_.Term(); }
  CWQAsnCodec codec_;
};

TEST_F(OidTest, AssignBuildsTheDottedText) {
  Bytes enc = FromHex("2a864886f70d010914");
  WQAsnEncodedOid rec{static_cast<uint16_t>(enc.size()), enc.data()};
  WQAsnOid oid;
  oid.Init();
  ASSERT_EQ(oid.AssignOss(&codec_, &rec), S_OK);
  EXPECT_STREQ(oid.text, L"1.2.840.113549.1.9.20");
  EXPECT_EQ(oid.EqualsEncoded(&rec), 1);
  WQAsnOid copy;
  copy.Init();
  ASSERT_EQ(copy.Copy(&codec_, oid), S_OK);
  EXPECT_STREQ(copy.text, L"1.2.840.113549.1.9.20");
  rec.length--;
  EXPECT_EQ(oid.EqualsEncoded(&rec), 0);

  // Bytes the runtime cannot convert: replaced, text kept as it was.
  Bytes bad = FromHex("2a86");
  EXPECT_EQ(oid.Assign(&codec_, bad.data(), bad.size()), E_WQASN_RT_BAD_VALUE);
  EXPECT_EQ(oid.length, 2u);
  EXPECT_STREQ(oid.text, L"1.2.840.113549.1.9.20");
  oid.Clear();
  copy.Clear();

  WQAsnEncodedOid empty{0, nullptr};
  EXPECT_EQ(oid.EqualsEncoded(&empty), 1);
  WQAsnEncodedOid a{3, enc.data()}, b{3, enc.data()};
  EXPECT_EQ(WQASN_EqualOssOids(&a, &b), 1);
  b.length = 2;
  EXPECT_EQ(WQASN_EqualOssOids(&a, &b), 0);
}

struct TimeCase {
  const char* what;
  WQAsnRtTime record;
  int isUtc;
  HRESULT result;
  uint16_t year, month, day, hour, minute, second;
};

TEST(AsnTime, RecordsBecomeUtcInstants) {
  const TimeCase cases[] = {
      {"UTCTime 49 is 2049", {49, 12, 31, 23, 59, 59, 0, 0, 1}, 1, S_OK, 2049, 12, 31, 23, 59, 59},
      {"UTCTime 50 is 1950", {50, 1, 1, 0, 0, 0, 0, 0, 1}, 1, S_OK, 1950, 1, 1, 0, 0, 0},
      {"offset +0100 at 10:00", {2020, 6, 1, 10, 0, 0, 0, 60, 0}, 0, S_OK, 2020, 6, 1, 9, 0, 0},
      {"UTC flag ignores the offset", {2020, 6, 1, 10, 0, 0, 0, 60, 1}, 0, S_OK, 2020, 6, 1, 10, 0,
       0},
      {"29 February 2000", {2000, 2, 29, 0, 0, 0, 0, 0, 1}, 0, S_OK, 2000, 2, 29, 0, 0, 0},
      {"29 February 1900", {1900, 2, 29, 0, 0, 0, 0, 0, 1}, 0, E_INVALIDARG, 0, 0, 0, 0, 0, 0},
      {"month 13", {2020, 13, 1, 0, 0, 0, 0, 0, 1}, 0, E_INVALIDARG, 0, 0, 0, 0, 0, 0},
      {"second 60", {2020, 1, 1, 0, 0, 60, 0, 0, 1}, 0, E_INVALIDARG, 0, 0, 0, 0, 0, 0},
      {"year 1600", {1600, 1, 1, 0, 0, 0, 0, 0, 1}, 0, E_INVALIDARG, 0, 0, 0, 0, 0, 0},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.what);
    WQAsnTime t;
    t.Init();
    t.SetFileTime(12345);
    EXPECT_EQ(t.SetFromOssTime(&c.record, c.isUtc), c.result);
    if (c.result != S_OK) {
      EXPECT_EQ(t.fileTime, 12345u);  // left as it was
      continue;
    }
    EXPECT_EQ(t.systemTime.wYear, c.year);
    EXPECT_EQ(t.systemTime.wMonth, c.month);
    EXPECT_EQ(t.systemTime.wDay, c.day);
    EXPECT_EQ(t.systemTime.wHour, c.hour);
    EXPECT_EQ(t.systemTime.wMinute, c.minute);
    EXPECT_EQ(t.systemTime.wSecond, c.second);
  }
}

TEST(AsnTime, WrittenAsUtcTimeOnlyFrom1950To2049) {
  const struct {
    uint16_t year;
    int isUtc;
    int16_t recordYear;
  } cases[] = {{2050, 0, 2050}, {2049, 1, 49}, {1950, 1, 50}, {1949, 0, 1949}, {2000, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.year);
    WQAsnRtTime in{static_cast<int16_t>(c.year), 3, 4, 5, 6, 7, 890, 0, 1};
    WQAsnTime t;
    t.Init();
    ASSERT_EQ(t.SetFromGeneralizedTime(&in), S_OK);
    EXPECT_EQ(t.systemTime.wMilliseconds, 890);
    WQAsnRtTime out;
    int isUtc = -1;
    ASSERT_EQ(t.ToOssTime(&out, &isUtc), S_OK);
    EXPECT_EQ(isUtc, c.isUtc);
    EXPECT_EQ(out.year, c.recordYear);
    EXPECT_EQ(out.month, 3);
    EXPECT_EQ(out.second, 7);
    EXPECT_EQ(out.millisec, 0);  // not written
    EXPECT_EQ(out.utc, 1);
  }
}

TEST(AppTypeNames, RangesAndFallbacks) {
  EXPECT_STREQ(WQASN_AppTypeName(250), "UNKNOWN parameters");
  EXPECT_STREQ(WQASN_AppTypeName(610), "UNKNOWN certificate extension");
  EXPECT_STREQ(WQASN_AppTypeName(900), "UNKNOWN type");
  EXPECT_STREQ(WQASN_AppTypeName(2013), "UNKNOWN string type");
  EXPECT_STREQ(WQASN_AppTypeName(110), "RSA-SHA1");
  EXPECT_STREQ(WQASN_AppTypeName(111), "RSA-SHA256");
  EXPECT_STREQ(WQASN_AppTypeName(112), "RSA-SHA512");
  EXPECT_STREQ(WQASN_AppTypeName(113), "UNKNOWN algorithm");
  EXPECT_STREQ(WQASN_AppTypeName(519), "Microsoft CSP");
  EXPECT_STREQ(WQASN_AppTypeName(2012), "DS4");
  EXPECT_STREQ(WQASN_AppTypeName(701), "SDSI certificate");
  EXPECT_STREQ(WQASN_AppTypeName(305), "encrypted data");
  EXPECT_STREQ(WQASN_AppTypeName(408), "X509 CRL bag");
}

}  // namespace

}  // namespace values_test
