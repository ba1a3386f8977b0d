// XML node objects: texts, numbers, binary values, attributes, child search
// and ownership of the libxml2 nodes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "foundation/wqstring.h"
#include "foundation/wqxml.h"

namespace xml_node_test {

namespace {

// Exercises iWQXmlNode through small documents held in memory. The fixture loads text into doc_
// and takes its root into root_; a test then builds, changes or searches children through root_
// and checks either what a node answers or the bytes the whole document saves to. Load replaces
// both doc_ and root_, so a test that needs other content calls it before taking children. Texts
// and node arrays handed back are released with free, byte strings with WQBSTR_Free, and node
// objects by dropping their reference.
class XmlNodeTest : public ::testing::Test {
 protected:
  void SetUp() override { Load("<r/>"); }

  // The ASSERT lines leave only this helper when they fail. Called from SetUp, such a failure
  // keeps the test body from running; called from a test, the body goes on with whatever doc_ and
  // root_ then hold.
  void Load(const std::string& text) {
    doc_.Reset();
    ASSERT_EQ(WQXML_CreateDocument(doc_.Put()), S_OK);
    WQBstr bytes = WQBSTR_AllocBytes(text.data(), static_cast<uint32_t>(text.size()));
    ASSERT_EQ(doc_->LoadMemory(bytes), S_OK) << text;
    WQBSTR_Free(bytes);
    ASSERT_EQ(doc_->GetRoot(root_.Put()), S_OK);
  }

  // The length comes from WQBSTR_ByteLen and not from a terminator, so the returned string holds
  // exactly the bytes that were saved.
  std::string Serialized() {
    WQBstr out = nullptr;
    EXPECT_EQ(doc_->SaveToMemory(&out), S_OK);
    std::string text(reinterpret_cast<const char*>(out), WQBSTR_ByteLen(out));
    WQBSTR_Free(out);
    return text;
  }

  // A failed GetText yields "<failed>", so a comparison reports a mismatch instead of reading a
  // null pointer. The text is copied before it is freed, and starting from null keeps the free
  // harmless when nothing was returned.
  static std::wstring Text(iWQXmlNode* node) {
    wchar_t* text = nullptr;
    HRESULT hr = node->GetText(&text);
    std::wstring result = SUCCEEDED(hr) ? text : L"<failed>";
    free(text);
    return result;
  }

  static std::wstring Name(iWQXmlNode* node) {
    wchar_t* name = nullptr;
    HRESULT hr = node->GetName(&name);
    std::wstring result = SUCCEEDED(hr) ? name : L"<failed>";
    free(name);
    return result;
  }

  WQComPtr<iWQXmlDoc> doc_;
  WQComPtr<iWQXmlNode> root_;
};

TEST_F(XmlNodeTest, HexChildren) {
  struct Case {
    // Wide enough for both widths; hex32 selects the 32-bit call, which gets the value cast down.
    uint64_t value;
    bool hex32;
    const wchar_t* text;
  };
  // Digits are lower case without leading zeros, so 0xABC becomes 0xabc and zero keeps one digit.
  // 0x80000000 in the 32-bit form guards against sign extension, which would give
  // 0xffffffff80000000.
  const Case cases[] = {
      {0, false, L"0x0"},
      {0xFFFFFFFFFFFFFFFFull, false, L"0xffffffffffffffff"},
      {0x80000000u, true, L"0x80000000"},
      {0xABCu, true, L"0xabc"},
  };
  for (const Case& c : cases) {
    WQComPtr<iWQXmlNode> child;
    HRESULT hr = c.hex32 ? root_->AddChildHex32(L"h", static_cast<uint32_t>(c.value), child.Put())
                         : root_->AddChildHex64(L"h", c.value, child.Put());
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(Text(child.Get()), c.text);
  }
}

TEST_F(XmlNodeTest, IntegersFromText) {
  WQComPtr<iWQXmlNode> n;
  ASSERT_EQ(root_->AddChildInt(L"n", -5, n.Put()), S_OK);
  EXPECT_EQ(Text(n.Get()), L"-5");

  struct IntCase {
    const wchar_t* text;
    int32_t value;
  };
  // GetInt keeps the low 32 bits: 4294967297 is 2^32 + 1 and reads as 1, and 4294967295 reads as
  // -1. Leading blanks are skipped, reading stops at the first non-digit, and text without a
  // number gives 0 with S_OK, not an error.
  const IntCase ints[] = {
      {L"4294967297", 1}, {L"abc", 0}, {L"  12x", 12}, {L"-1", -1}, {L"4294967295", -1}, {L"", 0},
  };
  for (const IntCase& c : ints) {
    ASSERT_EQ(n->SetText(c.text), S_OK);
    // The preset differs from each expected value, so a call that returns S_OK without writing its
    // result is noticed, even where 0 is expected.
    int32_t value = 12345;
    EXPECT_EQ(n->GetInt(&value), S_OK) << static_cast<const void*>(c.text);
    EXPECT_EQ(value, c.value);
  }

  struct U64Case {
    const wchar_t* text;
    uint64_t value;
  };
  // Unlike GetInt, the unsigned read stops at the top of its range: 18446744073709551616 is 2^64
  // and gives UINT64_MAX. A minus sign is accepted and wraps, so -1 gives the same value.
  const U64Case u64s[] = {
      {L"18446744073709551616", UINT64_MAX}, {L"-1", UINT64_MAX}, {L"x12", 0},
      {L"18446744073709551615", UINT64_MAX}, {L" 42", 42},
  };
  for (const U64Case& c : u64s) {
    ASSERT_EQ(n->SetText(c.text), S_OK);
    uint64_t value = 12345;
    EXPECT_EQ(n->GetUInt64(&value), S_OK);
    EXPECT_EQ(value, c.value);
  }
  ASSERT_EQ(n->SetUInt64(UINT64_MAX), S_OK);
  EXPECT_EQ(Text(n.Get()), L"18446744073709551615");
}

TEST_F(XmlNodeTest, BinaryRoundTripsAndRejectsBadText) {
  std::mt19937 rng(3);
  WQComPtr<iWQXmlNode> b;
  ASSERT_EQ(root_->AddChild(L"b", nullptr, b.Put()), S_OK);
  // Lengths 1 to 39 go through each remainder of division by three, and so through each form of
  // base64 padding. Zero is left out because empty text is refused as binary data, as the second
  // loop shows.
  for (uint32_t length = 1; length < 40; ++length) {
    std::vector<uint8_t> bytes(length);
    for (auto& x : bytes) {
      x = static_cast<uint8_t>(rng());
    }
    WQBstr in = WQBSTR_AllocBytes(bytes.data(), length);
    ASSERT_EQ(b->SetBinary(in), S_OK);
    // Freed before GetBinary runs, so the node has to hold its own encoded copy and not point into
    // the caller's bytes.
    WQBSTR_Free(in);
    WQBstr out = nullptr;
    ASSERT_EQ(b->GetBinary(&out), S_OK);
    ASSERT_EQ(WQBSTR_ByteLen(out), length);
    EXPECT_EQ(memcmp(out, bytes.data(), length), 0);
    WQBSTR_Free(out);
  }
  // The last text is a complete group of four followed by a stray character: one bad character
  // refuses the whole value, and the good part is not handed out, so out stays null.
  for (const wchar_t* bad : {L"", L"not base64!", L"QUJD*"}) {
    ASSERT_EQ(b->SetText(bad), S_OK);
    WQBstr out = nullptr;
    EXPECT_EQ(b->GetBinary(&out), E_INVALID_DATA);
    EXPECT_EQ(out, nullptr);
  }
}

TEST_F(XmlNodeTest, TextIsStoredExactlyAndEscapedWhenSaved) {
  WQComPtr<iWQXmlNode> t;
  ASSERT_EQ(root_->AddChild(L"t", nullptr, t.Put()), S_OK);
  const wchar_t* text = L"a<b&c\rd\"e>f'g\nh\ti";
  ASSERT_EQ(t->SetText(text), S_OK);
  EXPECT_EQ(Text(t.Get()), text);
  std::string saved = Serialized();
  // The carriage return has to be saved as a character reference, because an XML parser turns a
  // bare one into a line feed when the file is read back.
  EXPECT_NE(saved.find("a&lt;b&amp;c&#13;d"), std::string::npos) << saved;
}

TEST_F(XmlNodeTest, ElementTextMustBeFreeOfControls) {
  // The same text is refused by AddChild and accepted by SetText. Code that needs line breaks or
  // tabs therefore adds the child with null text first and sets the text afterwards.
  for (const wchar_t* text : {L"line\nfeed", L"tab\there", L"cr\r"}) {
    WQComPtr<iWQXmlNode> child;
    EXPECT_EQ(root_->AddChild(L"c", text, child.Put()), E_INVALIDARG);
    EXPECT_FALSE(child);
    WQComPtr<iWQXmlNode> plain;
    ASSERT_EQ(root_->AddChild(L"c", nullptr, plain.Put()), S_OK);
    EXPECT_EQ(plain->SetText(text), S_OK);
  }
  WQComPtr<iWQXmlNode> found;
  EXPECT_EQ(root_->AddChild(L"e", L"", found.Put()), S_OK);
  EXPECT_EQ(Text(found.Get()), L"");
}

// Characters that XML cannot carry would leave an unreadable file behind.
TEST_F(XmlNodeTest, CharactersOutsideXmlAreRefused) {
  WQComPtr<iWQXmlNode> t;
  ASSERT_EQ(root_->AddChild(L"t", nullptr, t.Put()), S_OK);
  // A control character, the noncharacter U+FFFE and a lone surrogate. Attribute values go through
  // the same refusal as element text.
  const std::wstring bad[] = {std::wstring(L"a") + wchar_t(1), std::wstring(1, 0xFFFE), std::wstring(1, 0xDC00)};
  for (const std::wstring& text : bad) {
    EXPECT_EQ(t->SetText(text.c_str()), E_INVALIDARG);
    EXPECT_EQ(t->SetAttribute(L"name", text.c_str()), E_INVALIDARG);
  }
  std::string saved = Serialized();
  WQComPtr<iWQXmlDoc> again;
  ASSERT_EQ(WQXML_CreateDocument(again.Put()), S_OK);
  WQBstr bytes = WQBSTR_AllocBytes(saved.data(), static_cast<uint32_t>(saved.size()));
  // Loading the saved bytes again shows that the refused calls left nothing in the tree that a
  // parser would reject.
  EXPECT_EQ(again->LoadMemory(bytes), S_OK);
  WQBSTR_Free(bytes);
}

TEST_F(XmlNodeTest, AttributesReplaceAndMoveToTheEnd) {
  ASSERT_EQ(root_->SetAttribute(L"a", L"1"), S_OK);
  ASSERT_EQ(root_->SetAttribute(L"b", L"2"), S_OK);
  // Setting an existing name drops the old attribute and adds the new one last, so a, b, a is
  // saved as b, a. Code that compares saved text depends on this order.
  ASSERT_EQ(root_->SetAttribute(L"a", L"3 <&\""), S_OK);
  EXPECT_NE(Serialized().find("<r b=\"2\" a=\"3 &lt;&amp;&quot;\"/>"), std::string::npos) << Serialized();
  wchar_t* value = nullptr;
  ASSERT_EQ(root_->GetAttribute(L"a", &value), S_OK);
  EXPECT_STREQ(value, L"3 <&\"");
  free(value);
  // A null out pointer turns the call into a test for existence. Attribute names are matched with
  // case, so A is not found although a is there, in contrast to the child search.
  EXPECT_EQ(root_->GetAttribute(L"a", nullptr), S_OK);
  EXPECT_EQ(root_->GetAttribute(L"missing", nullptr), E_NOTFOUND);
  EXPECT_EQ(root_->GetAttribute(L"A", nullptr), E_NOTFOUND);
}

TEST_F(XmlNodeTest, ChildSearchIgnoresAsciiCase) {
  Load("<r>one<value>1</value><other/><Value>2</Value><!--c--><VALUE>3</VALUE>two</r>");
  iWQXmlNode** nodes = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(root_->FindChildren(L"value", &nodes, &count), S_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(Text(nodes[0]), L"1");
  EXPECT_EQ(Text(nodes[1]), L"2");
  EXPECT_EQ(Text(nodes[2]), L"3");
  // The caller owns one reference to each node as well as the array, so both the releases and the
  // free are needed.
  for (uint32_t i = 0; i < count; ++i) {
    nodes[i]->Release();
  }
  free(nodes);

  count = 0;
  // The name "text" matches text nodes. Only the root's direct children count: "one" and "two"
  // give 2, while the texts inside the three value elements are left out. A null array asks for
  // the count alone.
  ASSERT_EQ(root_->FindChildren(L"text", nullptr, &count), S_OK);
  EXPECT_EQ(count, 2u);
  // Junk presets show that a search without a match clears both results. It still returns S_OK,
  // whereas FindChild answers E_NOTFOUND.
  nodes = reinterpret_cast<iWQXmlNode**>(0x1);
  count = 7;
  ASSERT_EQ(root_->FindChildren(L"none", &nodes, &count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(nodes, nullptr);

  WQComPtr<iWQXmlNode> first;
  ASSERT_EQ(root_->FindChild(L"VALUE", first.Put()), S_OK);
  EXPECT_EQ(Text(first.Get()), L"1");
  EXPECT_EQ(root_->FindChild(L"other", nullptr), S_OK);
  EXPECT_EQ(root_->FindChild(L"none", first.Put()), E_NOTFOUND);
}

// The leak and address checkers watch the ownership rules below.
TEST_F(XmlNodeTest, ObjectsOwnOnlyNodesOutsideTheTree) {
  {
    WQComPtr<iWQXmlNode> loose;
    ASSERT_EQ(WQXML_CreateElement(L"loose", loose.Put()), S_OK);
    ASSERT_EQ(loose->SetText(L"freed with the object"), S_OK);
  }
  {
    WQComPtr<iWQXmlNode> kept;
    ASSERT_EQ(WQXML_CreateElement(L"kept", kept.Put()), S_OK);
    // From here the tree owns the node, so the object going out of scope must not free it; the
    // search below would otherwise touch freed memory.
    ASSERT_EQ(root_->AppendChild(kept.Get()), S_OK);
  }
  EXPECT_EQ(root_->FindChild(L"kept", nullptr), S_OK);
  {
    WQComPtr<iWQXmlNode> found;
    ASSERT_EQ(root_->FindChild(L"kept", found.Put()), S_OK);
    // Unlink hands the node back to the object, which frees it at the end of this scope.
    ASSERT_EQ(found->Unlink(), S_OK);
  }
  EXPECT_EQ(root_->FindChild(L"kept", nullptr), E_NOTFOUND);
  EXPECT_EQ(Serialized().find("kept"), std::string::npos);
}

TEST_F(XmlNodeTest, AppendingATextNodeThatMergesKeepsTheObjectValid) {
  Load("<r><a>one</a><b>two</b></r>");
  WQComPtr<iWQXmlNode> a;
  WQComPtr<iWQXmlNode> b;
  ASSERT_EQ(root_->FindChild(L"a", a.Put()), S_OK);
  ASSERT_EQ(root_->FindChild(L"b", b.Put()), S_OK);
  WQComPtr<iWQXmlNode> text;
  ASSERT_EQ(b->FindChild(L"text", text.Put()), S_OK);
  ASSERT_EQ(text->Unlink(), S_OK);
  // libxml2 joins neighbouring text nodes and frees the one being added. The object must then
  // refer to the surviving node, which is why both a and text read "onetwo".
  ASSERT_EQ(a->AppendChild(text.Get()), S_OK);
  EXPECT_EQ(Text(a.Get()), L"onetwo");
  EXPECT_EQ(Text(text.Get()), L"onetwo");
  text.Reset();
  EXPECT_EQ(Text(a.Get()), L"onetwo");
}

TEST_F(XmlNodeTest, HelpersBuildChildElements) {
  WQComPtr<iWQXmlNode> s;
  ASSERT_EQ(WQXML_AddChildElement(root_.Get(), L"s", L"name", L"x", L"text", s.Put()), S_OK);
  EXPECT_EQ(Text(s.Get()), L"text");
  ASSERT_EQ(WQXML_AddIntChildElement(root_.Get(), L"i", L"name", L"y", -7, nullptr), S_OK);
  WQBstr bytes = WQBSTR_AllocBytes("\x01\x02\x03", 3);
  ASSERT_EQ(WQXML_AddBinaryChildElement(root_.Get(), L"bin", nullptr, nullptr, bytes, nullptr), S_OK);
  WQBSTR_Free(bytes);
  // Attribute only when both its parts are given.
  ASSERT_EQ(WQXML_AddChildElement(root_.Get(), L"half", L"name", nullptr, nullptr, nullptr), S_OK);
  EXPECT_NE(Serialized().find("<r><s name=\"x\">text</s><i name=\"y\">-7</i><bin>AQID</bin><half/></r>"),
            std::string::npos)
      << Serialized();
  // A failing step appends nothing.
  std::wstring bad = std::wstring(L"x") + wchar_t(2);
  EXPECT_EQ(WQXML_AddChildElement(root_.Get(), L"bad", nullptr, nullptr, bad.c_str(), nullptr), E_INVALIDARG);
  EXPECT_EQ(root_->FindChild(L"bad", nullptr), E_NOTFOUND);
}

TEST_F(XmlNodeTest, InterfacesAndFactory) {
  void* out = nullptr;
  EXPECT_EQ(WQXML_CreateNodeObject(WQIID_Main(0xB26), &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  WQComPtr<iWQNodeInternal> internal;
  ASSERT_EQ(root_.As(&internal), S_OK);
  EXPECT_NE(internal->GetNode(), nullptr);
  WQComPtr<iWQXmlNode> same;
  // Asking through the internal interface leads back to the same pointer, so both interfaces
  // belong to one object.
  ASSERT_EQ(internal->QueryInterface(IID_iWQXmlNode, same.PutVoid()), S_OK);
  EXPECT_EQ(same.Get(), root_.Get());
  EXPECT_EQ(Name(root_.Get()), L"r");
  // A node object without a node answers E_NOT_INITIALIZED.
  WQComPtr<iWQXmlNode> empty;
  ASSERT_EQ(WQXML_CreateNodeObject(IID_iWQXmlNode, empty.PutVoid()), S_OK);
  wchar_t* text = nullptr;
  EXPECT_EQ(empty->GetText(&text), E_NOT_INITIALIZED);
}

}  // namespace

}  // namespace xml_node_test
