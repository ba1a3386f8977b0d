// Control content and control properties: records compared with records
// written by hand from their fields, decoding rules for absent and damaged
// values, and copies handed out by the accessors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>

#include "access/wqctl.h"
#include "container/wqctlcontent.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"
#include "tlvfields.h"

namespace ctlcontent_test {

using tlvfields::Bytes;
using tlvfields::Fill;
using tlvfields::Record;

namespace {

// Puts control content and control properties objects through their record encoder and decoder and
// checks the bytes, the result codes and what the getters return afterwards. Encode and Decode
// reach the codec through QueryInterface, so the tests can set and read values on the main
// interface and pass the same object to either helper. Expected records are built with Record, and
// since whole byte strings are compared, the order of its calls matters as much as the values.
// Buffers from the codec and from the text and 16-byte getters are released with free, while
// WQBstr values go back through WQBSTR_Free.
Bytes Encode(IUnknown* object) {
  WQComPtr<iCtlEncoderDecoder> codec;
  EXPECT_EQ(object->QueryInterface(IID_iCtlEncoderDecoder, codec.PutVoid()), S_OK);
  uint8_t* p = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(codec->Encode(&p, &n), S_OK);
  Bytes out(p, p + n);
  free(p);
  return out;
}

// Only the interface query is checked here. The codec's own result is passed back, because many
// callers expect a failure code.
HRESULT Decode(IUnknown* object, const Bytes& record) {
  WQComPtr<iCtlEncoderDecoder> codec;
  EXPECT_EQ(object->QueryInterface(IID_iCtlEncoderDecoder, codec.PutVoid()), S_OK);
  return codec->Decode(record.data(), static_cast<uint32_t>(record.size()));
}

// Takes ownership of t. A null pointer becomes a visible marker, since building a wstring from
// null is undefined, and a failed comparison then prints something readable.
std::wstring Take(wchar_t* t) {
  std::wstring s = t == nullptr ? L"<null>" : std::wstring(t);
  free(t);
  return s;
}

// Frees p after copying exactly 16 bytes; the getter reports no length. Null gives an empty
// vector, which cannot equal a 16-byte value.
Bytes Take16(uint8_t* p) {
  Bytes b = p == nullptr ? Bytes() : Bytes(p, p + 16);
  free(p);
  return b;
}

// The caller frees the result with WQBSTR_Free. The length comes from the vector, so zero bytes
// inside the data do not end it.
WQBstr Blob(const Bytes& b) { return WQBSTR_AllocBytes(b.data(), static_cast<uint32_t>(b.size())); }

TEST(ControlContent, RecordRoundTripAndEmptyForms) {
  WQComPtr<iCtlContent> c;
  ASSERT_EQ(WQYFS_CreateCtlContent(c.Put()), S_OK);
  EXPECT_EQ(Encode(c.Get()), Bytes()) << "no data, no record";
  WQBstr out = nullptr;
  EXPECT_EQ(c->GetData(&out), S_FALSE);
  EXPECT_EQ(out, nullptr);

  const Bytes value = Fill(16, 0xA0);
  const Bytes data = Fill(40, 3);
  ASSERT_EQ(c->SetGuid(value.data()), S_OK);
  WQBstr d = Blob(data);
  ASSERT_EQ(c->SetData(d), S_OK);
  WQBSTR_Free(d);
  Record want;
  // The value comes before the data in the record; swapping the two calls would break the byte
  // comparison.
  want.Guid(0x8090, value).Blob(0x8091, data);
  const Bytes record = Encode(c.Get());
  EXPECT_EQ(record, want.bytes());

  // A clone is its own object with the same value and data.
  WQComPtr<iCtlObject> object;
  ASSERT_EQ(c->QueryInterface(IID_iCtlObject, object.PutVoid()), S_OK);
  WQComPtr<iCtlObject> clone;
  ASSERT_EQ(object->Clone(clone.Put()), S_OK);
  // The original is emptied before the clone is encoded. If both shared one buffer, the clone
  // would lose its data here and the next check would fail.
  ASSERT_EQ(c->SetData(nullptr), S_OK);
  EXPECT_EQ(Encode(clone.Get()), record);
  EXPECT_EQ(object->GetAttached(2), nullptr);

  WQComPtr<iCtlContent> back;
  ASSERT_EQ(WQYFS_CreateCtlContent(back.Put()), S_OK);
  ASSERT_EQ(Decode(back.Get(), record), S_OK);
  uint8_t got[16];
  ASSERT_EQ(back->GetGuid(got), S_OK);
  EXPECT_EQ(Bytes(got, got + 16), value);
  ASSERT_EQ(back->GetData(&out), S_OK);
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(out), reinterpret_cast<uint8_t*>(out) + WQBSTR_ByteLen(out)), data);
  WQBSTR_Free(out);
}

TEST(ControlContent, DamagedRecordsClearTheContent) {
  const Bytes value = Fill(16, 1);
  struct Case {
    const char* what;
    Record record;
    HRESULT want;
  } cases[] = {
      {"empty data", Record().Guid(0x8090, value).Blob(0x8091, Bytes()), E_INVALID_DATA},
      {"no data", Record().Guid(0x8090, value), E_WQTLV_TOO_FEW},
      {"no value", Record().Blob(0x8091, Fill(3, 1)), E_WQTLV_TOO_FEW},
      {"value of 15 bytes", Record().Raw(0x8090, tlvfields::kGuid, Fill(15, 1)).Blob(0x8091, Fill(3, 1)),
       E_INVALID_DATA},
  };
  // Each object is filled with a value and five data bytes before the decode, so the checks below
  // can tell a cleared object from one that kept its old state. After a refused record the value
  // must read as 16 zero bytes and the data as absent.
  for (Case& c : cases) {
    WQComPtr<iCtlContent> content;
    ASSERT_EQ(WQYFS_CreateCtlContent(content.Put()), S_OK);
    ASSERT_EQ(content->SetGuid(Fill(16, 9).data()), S_OK);
    WQBstr d = Blob(Fill(5, 5));
    ASSERT_EQ(content->SetData(d), S_OK);
    WQBSTR_Free(d);
    const HRESULT hr = Decode(content.Get(), c.record.bytes());
    EXPECT_EQ(hr, c.want) << c.what;
    uint8_t got[16];
    ASSERT_EQ(content->GetGuid(got), S_OK);
    EXPECT_EQ(Bytes(got, got + 16), Bytes(16, 0)) << c.what;
    WQBstr out = nullptr;
    EXPECT_EQ(content->GetData(&out), S_FALSE) << c.what;
  }
}

// A fatal failure in SetUp keeps the test body from running, so the tests use p_ without a null
// check.
class ControlProperties : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WQYFS_CreateEncFileProperties(p_.Put()), S_OK); }
  WQComPtr<iEncryptedFileProperties> p_;
};

TEST_F(ControlProperties, NothingSetEncodesTheTwoNumbersOnly) {
  EXPECT_EQ(Encode(p_.Get()), Record().U32(200, 0).U32(201, 0).bytes());
  // The pointer starts as a non-null dummy to show that the getter overwrites it with null when
  // the text is absent. The time getter behaves differently: it returns S_FALSE and leaves the
  // caller's 77 alone.
  wchar_t* t = reinterpret_cast<wchar_t*>(1);
  EXPECT_EQ(p_->GetProductCode(&t), S_FALSE);
  EXPECT_EQ(t, nullptr);
  uint64_t time = 77;
  EXPECT_EQ(p_->GetCreationTime(&time), S_FALSE);
  EXPECT_EQ(time, 77u);
  EXPECT_EQ(WQYFS_CreateEncFileProperties(nullptr), E_INVALIDARG);
}

TEST_F(ControlProperties, EveryValueMatchesItsFieldAndReadsBack) {
  const Bytes type = Fill(16, 0x10), id = Fill(16, 0x30);
  const uint64_t time = 0x01D9A1B2C3D4E5F6ull;
  ASSERT_EQ(p_->SetProductCode(L"{00000001-0002-0003-0004-000000000005}"), S_OK);
  ASSERT_EQ(p_->SetLinkType(type.data()), S_OK);
  ASSERT_EQ(p_->SetLinkId(id.data()), S_OK);
  ASSERT_EQ(p_->SetLinkText(L"link"), S_OK);
  ASSERT_EQ(p_->SetCreationTime(&time), S_OK);
  ASSERT_EQ(p_->SetPoliciesId(L"set-7"), S_OK);
  ASSERT_EQ(p_->SetWatermarkPath(L"/home/u/mark.png"), S_OK);
  // Any non-zero flag counts as set: the 5 is written as a true Bool and comes back as 1 after
  // decoding.
  ASSERT_EQ(p_->SetWatermarkForced(5), S_OK);
  ASSERT_EQ(p_->SetNumbers(17, 0xFFFFFFFFu), S_OK);
  Bytes timeLe(8);
  // The time is stored lowest byte first, so 0x01D9A1B2C3D4E5F6 becomes F6 E5 D4 C3 B2 A1 D9 01.
  for (int i = 0; i < 8; ++i) {
    timeLe[i] = static_cast<uint8_t>(time >> (8 * i));
  }
  // Fields run in tag order from 192 to 201. The flag's 0x80C7 is 199 with the top bit set, so it
  // belongs between 198 and 200.
  Record want;
  want.Text(192, "{00000001-0002-0003-0004-000000000005}")
      .Guid(193, type)
      .Guid(194, id)
      .Text(195, "link")
      .Blob(196, timeLe)
      .Text(197, "set-7")
      .Text(198, "/home/u/mark.png")
      .Bool(0x80C7, true)
      .U32(200, 17)
      .U32(201, 0xFFFFFFFFu);
  const Bytes record = Encode(p_.Get());
  EXPECT_EQ(record, want.bytes());

  WQComPtr<iEncryptedFileProperties> back;
  ASSERT_EQ(WQYFS_CreateEncFileProperties(back.Put()), S_OK);
  ASSERT_EQ(Decode(back.Get(), record), S_OK);
  wchar_t* t = nullptr;
  ASSERT_EQ(back->GetLinkText(&t), S_OK);
  EXPECT_EQ(Take(t), L"link");
  ASSERT_EQ(back->GetWatermarkPath(&t), S_OK);
  EXPECT_EQ(Take(t), L"/home/u/mark.png");
  uint8_t* g = nullptr;
  ASSERT_EQ(back->GetLinkId(&g), S_OK);
  EXPECT_EQ(Take16(g), id);
  uint64_t gotTime = 0;
  ASSERT_EQ(back->GetCreationTime(&gotTime), S_OK);
  EXPECT_EQ(gotTime, time);
  uint32_t forced = 0, a = 0, b = 0;
  ASSERT_EQ(back->GetWatermarkForced(&forced), S_OK);
  EXPECT_EQ(forced, 1u);
  ASSERT_EQ(back->GetNumbers(&a, &b), S_OK);
  EXPECT_EQ(a, 17u);
  EXPECT_EQ(b, 0xFFFFFFFFu);
  // Encoding the decoded object again also covers the values not read back one by one above, such
  // as the product code and the link type.
  EXPECT_EQ(Encode(back.Get()), record);

  // Clearing a text drops its tag.
  ASSERT_EQ(back->SetLinkText(nullptr), S_OK);
  ASSERT_EQ(back->SetLinkType(nullptr), S_OK);
  ASSERT_EQ(back->GetLinkText(&t), S_FALSE);
  const Bytes after = Encode(back.Get());
  // Tags 193 and 195 are gone, and the remaining fields keep their order and bytes.
  Record without;
  without.Text(192, "{00000001-0002-0003-0004-000000000005}")
      .Guid(194, id)
      .Blob(196, timeLe)
      .Text(197, "set-7")
      .Text(198, "/home/u/mark.png")
      .Bool(0x80C7, true)
      .U32(200, 17)
      .U32(201, 0xFFFFFFFFu);
  EXPECT_EQ(after, without.bytes());
}

TEST_F(ControlProperties, DecodingKeepsOrDropsValuesByKind) {
  // Start from an object with everything set.
  const uint64_t time = 1234;
  ASSERT_EQ(p_->SetProductCode(L"old"), S_OK);
  ASSERT_EQ(p_->SetLinkId(Fill(16, 1).data()), S_OK);
  ASSERT_EQ(p_->SetCreationTime(&time), S_OK);
  ASSERT_EQ(p_->SetWatermarkForced(1), S_OK);
  ASSERT_EQ(p_->SetNumbers(3, 4), S_OK);
  // Texts and 16-byte values absent from the record are dropped; the time,
  // the flag and the numbers absent from it stay; an empty text is absent.
  ASSERT_EQ(Decode(p_.Get(), Record().Text(195, "").Blob(196, Bytes()).U32(201, 9).bytes()), S_OK);
  wchar_t* t = nullptr;
  EXPECT_EQ(p_->GetProductCode(&t), S_FALSE);
  EXPECT_EQ(p_->GetLinkText(&t), S_FALSE);
  uint8_t* g = nullptr;
  EXPECT_EQ(p_->GetLinkId(&g), S_FALSE);
  // The record held an empty time blob, which counts as absent, so 1234 survives. A blob of 4 or 9
  // bytes is an error instead, as the cases below show.
  uint64_t gotTime = 0;
  ASSERT_EQ(p_->GetCreationTime(&gotTime), S_OK);
  EXPECT_EQ(gotTime, time);
  uint32_t forced = 0, a = 0, b = 0;
  ASSERT_EQ(p_->GetWatermarkForced(&forced), S_OK);
  EXPECT_EQ(forced, 1u);
  ASSERT_EQ(p_->GetNumbers(&a, &b), S_OK);
  // The two numbers are decoded independently: tag 200 was missing, so 3 stays, while tag 201
  // replaced 4 with 9.
  EXPECT_EQ(a, 3u);
  EXPECT_EQ(b, 9u);

  struct Case {
    const char* what;
    Record record;
    HRESULT want;
  } cases[] = {
      {"time of 4 bytes", Record().Blob(196, Fill(4, 1)), E_INVALID_DATA},
      {"time of 9 bytes", Record().Blob(196, Fill(9, 1)), E_INVALID_DATA},
      {"link id of 8 bytes", Record().Raw(194, tlvfields::kGuid, Fill(8, 1)), E_INVALID_DATA},
      {"unknown critical tag", Record().U32(0x80FE, 1), E_WQTLV_UNKNOWN_CRITICAL},
      {"two product codes", Record().Text(192, "a").Text(192, "b"), E_WQTLV_TOO_MANY},
  };
  // All cases decode into the same object without a reset between them, so only the result codes
  // are compared.
  for (Case& c : cases) {
    EXPECT_EQ(Decode(p_.Get(), c.record.bytes()), c.want) << c.what;
  }
}

}  // namespace

}  // namespace ctlcontent_test
