// The codec context: set-up, error mapping, lookups in the factory tables.
#include <gtest/gtest.h>

#include "asn1/asncodec.h"
#include "asn1/asnpdu.h"
#include "asn1/asnpkcs12.h"
#include "asn1/asnstrings.h"
#include "asn1/asntypes.h"
#include "support/capture.h"
#include "support/fixtures.h"

namespace codec_test {

using asn1test::Bytes;
using asn1test::CaptureOut;
using asn1test::FromHex;

namespace {

// Takes a CWQAsnCodec from Init through lookups, object creation, decoding and encoding to Term.
// Lookups run by PDU number, OID bytes or application type over the factory table given to Init,
// and the Create calls turn the row found into an object that the test deletes. The tables are
// globals shared between codecs, so what one Init writes into a row is there for the next codec.
// OidOf lends the bytes without copying them, so the Bytes must outlive the OID, and its text is a
// filler that matters only where a trace line prints it.
WQAsnOid OidOf(const Bytes& b) {
  return WQAsnOid{const_cast<unsigned char*>(b.data()), b.size(), const_cast<wchar_t*>(L"x")};
}

TEST(CodecErrors, RuntimeNumbersMapToFacility78) {
  EXPECT_EQ(WQASN_RuntimeError(0), S_OK);
  EXPECT_EQ(static_cast<uint32_t>(WQASN_RuntimeError(3)), 0x80780003u);
  // The sign is dropped, so a runtime that reports errors as negative numbers gives the same
  // HRESULT.
  EXPECT_EQ(WQASN_RuntimeError(-3), WQASN_RuntimeError(3));
  // Only the low 16 bits fit: 0x12345 leaves 0x2345 below the fixed 0x8078.
  EXPECT_EQ(static_cast<uint32_t>(WQASN_RuntimeError(0x12345)), 0x80782345u);
  EXPECT_TRUE(WQASN_IsRuntimeError(E_WQASN_RT_TRUNCATED));
  EXPECT_FALSE(WQASN_IsRuntimeError(E_WQASN_INVALID_FILE));
}

TEST(Codec, EmptyTableAnswersEveryLookupWithNotImpl) {
  CWQAsnCodec codec;
  CaptureOut out;
  ASSERT_EQ(codec.Init(g_WQASN_ControlTable, g_WQASN_EmptyTable, 0), S_OK);
  iWQPdu* obj = nullptr;
  // 77 is a marker: a failed lookup must leave the caller's variable alone, which zero could not
  // show.
  uint32_t app = 77;
  EXPECT_EQ(codec.CreateByPdu(412, &out, &obj, &app), E_NOTIMPL);
  EXPECT_EQ(codec.CreateByAppType(201, &out, &obj), E_NOTIMPL);
  Bytes cn = FromHex("550403");
  WQAsnOid oid = OidOf(cn);
  // The trace prints this text, not the bytes, so the filler from OidOf is replaced by the dotted
  // form of 55 04 03.
  oid.text = const_cast<wchar_t*>(L"2.5.4.3");
  EXPECT_EQ(codec.CreateByOid(oid, &out, &obj, &app), E_NOTIMPL);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(app, 77u);
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_EQ(out.lines[0], L"No PDU found for PDU=412");
  EXPECT_EQ(out.lines[1], L"No PDU found for apptype=201");
  EXPECT_EQ(out.lines[2], L"No PDU found for OID=<2.5.4.3>");
  // This lookup takes no trace target and reports a miss as 0, so 0 cannot serve as a real
  // application type.
  EXPECT_EQ(codec.AppTypeOfOid(oid), 0u);
  codec.Term();
  codec.Term();  // nothing the second time
  EXPECT_FALSE(codec.IsInitialised());
  ASSERT_EQ(codec.Init(g_WQASN_ControlTable, g_WQASN_EmptyTable, 0), S_OK);  // afresh
  codec.Term();
}

TEST(Codec, RowOrderDecidesAndPlaceholderRowsMatchByOid) {
  CWQAsnCodec codec;
  CaptureOut out;
  ASSERT_EQ(codec.Init(g_WQASN_ControlTable, g_WQASN_Pkcs12Table, 0), S_OK);
  iWQPdu* obj = nullptr;
  uint32_t app = 0;
  // PDU 412 is on rows 5 and 7: the friendly name comes first.
  ASSERT_EQ(codec.CreateByPdu(412, &out, &obj, &app), S_OK);
  EXPECT_NE(dynamic_cast<CP9FriendlyName*>(obj), nullptr);
  EXPECT_EQ(app, 517u);
  EXPECT_EQ(obj->GetAppType(), 517u);
  delete obj;

  Bytes zeros = FromHex("000000");
  // The match is on the OID bytes alone, so a row whose OID is three zero octets is found like one
  // with a real OID.
  const WQPduFactoryRow* row = codec.FindByOid(OidOf(zeros));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->pdu, 197u);
  EXPECT_EQ(codec.AppTypeOfPdu(244), 0u);
  EXPECT_EQ(codec.AppTypeOfPdu(249), 402u);

  // The same row that gave 402 for PDU 249 above, now reached through its OID.
  Bytes certBag = FromHex("2a864886f70d010c0a0103");
  ASSERT_EQ(codec.CreateByOid(OidOf(certBag), &out, &obj, &app), S_OK);
  EXPECT_NE(dynamic_cast<CP12CertBag*>(obj), nullptr);
  EXPECT_EQ(app, 402u);
  delete obj;
  codec.Term();

  // A row without a factory reports its own PDU number.
  unsigned char bagOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x03};
  WQAsnEncodedOid encoded{sizeof bagOid, bagOid};
  // The second row, with a null oidText, ends the table; the scan for a missing OID would
  // otherwise run past the array.
  WQPduFactoryRow bare[] = {{"", &encoded, 0, 249, 402, nullptr}, {nullptr, nullptr, 0, 0, 0, nullptr}};
  ASSERT_EQ(codec.Init(g_WQASN_ControlTable, bare, 0), S_OK);
  app = 0;
  // The OID is found, but the row has no factory. The result is the same E_NOTIMPL as for a
  // missing row, so only the trace line tells the two apart, and app keeps its 0.
  EXPECT_EQ(codec.CreateByOid(OidOf(certBag), &out, &obj, &app), E_NOTIMPL);
  EXPECT_EQ(out.lines.back(), L"No implemented object for PDU=249");
  EXPECT_EQ(app, 0u);
  codec.Term();
}

TEST(Codec, TextRowsOutliveTheCodecThatConvertedThem) {
  Bytes csp = FromHex("2b0601040182371101");
  CWQAsnCodec probe;
  CWQAsnCodec owner;
  ASSERT_EQ(probe.Init(g_WQASN_ControlTable, g_WQASN_Pkcs12Table, 0), S_OK);
  ASSERT_EQ(owner.Init(g_WQASN_ControlTable, g_WQASN_Pkcs12Table, 0), S_OK);
  // Still 1 after two Inits over the same table, so it does not count the codecs using the row.
  EXPECT_EQ(g_WQASN_Pkcs12Table[6].mark, 1u);
  probe.Term();  // a short-lived probe must not break the owner's lookups
  // Row 6 got its encoded OID during an Init. If Term released it, this lookup through the other
  // codec would read freed memory or find nothing.
  EXPECT_EQ(owner.AppTypeOfOid(OidOf(csp)), 519u);
  owner.Term();
  // With both codecs ended, a further Init has to accept a row that is already converted.
  ASSERT_EQ(owner.Init(g_WQASN_ControlTable, g_WQASN_Pkcs12Table, 0), S_OK);
  iWQPdu* obj = nullptr;
  // Both the trace target and the application type pointer may be null when the lookup succeeds.
  ASSERT_EQ(owner.CreateByOid(OidOf(csp), nullptr, &obj, nullptr), S_OK);
  EXPECT_NE(dynamic_cast<CP9MicrosoftCSP*>(obj), nullptr);
  delete obj;
  owner.Term();
}

TEST(Codec, TablesWithoutTextRowsAreLeftAlone) {
  CWQAsnCodec codec;
  ASSERT_EQ(codec.Init(g_WQASN_ControlTable, g_WQASN_CertificateTable, 0), S_OK);
  size_t rows = 0;
  for (WQPduFactoryRow* row = g_WQASN_CertificateTable; row->oidText != nullptr; row++, rows++) {
    // These rows come with their encoded OID already in place, so Init has nothing to convert and
    // the mark stays 0.
    EXPECT_EQ(row->mark, 0u);
    EXPECT_NE(row->oid, nullptr);
  }
  EXPECT_EQ(rows, 27u);
  // The name-attribute rows come after the ten extension rows.
  Bytes cn = FromHex("550403");
  EXPECT_EQ(codec.AppTypeOfOid(OidOf(cn)), 505u);
  EXPECT_EQ(codec.AppTypeOfPdu(63), 512u);
  codec.Term();
}

TEST(Codec, FactoryWithoutOutPointer) {
  // With both pointers null the factory must answer with an error before it stores an object.
  EXPECT_EQ(CP9FriendlyName::Factory(nullptr, 517, nullptr), E_INVALIDARG);
}

TEST(Codec, DecodeAndEncodeThroughTheRuntime) {
  CWQAsnCodec codec;
  ASSERT_EQ(codec.Init(g_WQASN_ControlTable, g_WQASN_EmptyTable, 0), S_OK);
  // A SEQUENCE of six content bytes holding the INTEGERs 5 and 3.
  Bytes der = FromHex("3006020105020103");
  WQAsnOctets octets{static_cast<uint32_t>(der.size()), der.data()};
  void* value = nullptr;
  ASSERT_EQ(codec.DecodeByPdu(184, &octets, &value), S_OK);
  ASSERT_NE(value, nullptr);

  // Empty input with a value present is not decoded; without a value it is
  // the runtime's error.
  WQAsnPduBlob blob{184, 0, nullptr, value};
  EXPECT_EQ(codec.Decode(&blob), S_FALSE);
  WQAsnPduBlob empty{184, 0, nullptr, nullptr};
  EXPECT_EQ(codec.Decode(&empty), E_WQASN_RT_TRUNCATED);

  WQAsnPduBlob out{184, 0, nullptr, nullptr};
  ASSERT_EQ(codec.EncodeToBlob(value, &out), S_OK);
  EXPECT_EQ(Bytes(out.bytes, out.bytes + out.length), der);
  // Both results belong to the codec and go back through it before Term: the encoded bytes by
  // FreeBuffer, the value by FreePdu under the PDU number it was decoded as.
  codec.FreeBuffer(out.bytes);
  codec.FreePdu(184, value);

  // The header promises six content bytes and only three follow.
  Bytes bad = FromHex("3006020105");
  octets = {static_cast<uint32_t>(bad.size()), bad.data()};
  // The old value has been freed, so the pointer is reset; the check below then shows that a
  // failed decode stores nothing.
  value = nullptr;
  EXPECT_EQ(codec.DecodeByPdu(184, &octets, &value), E_WQASN_RT_TRUNCATED);
  EXPECT_EQ(value, nullptr);
  codec.Term();
}

TEST(Codec, UninitialisedCodecRefusesWork) {
  CWQAsnCodec codec;
  // A well-formed NULL, so the refusal can only come from the missing Init.
  Bytes der = FromHex("0500");
  WQAsnPduBlob blob{180, der.size(), der.data(), nullptr};
  EXPECT_EQ(codec.Decode(&blob), E_WQASN_RT_NOT_INITIALISED);
  EXPECT_EQ(codec.FindByPdu(180), nullptr);
}

}  // namespace

}  // namespace codec_test
