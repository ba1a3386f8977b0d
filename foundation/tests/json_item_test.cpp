/*
 * Exercises the JSON item objects: parsing text into a tree, reaching members and elements as
 * further items, reading them by type, adding to them and printing the result. An item obtained
 * from another one refers into the same tree, while an item added to another tree is copied. Most
 * tests therefore parse or build a root, work through smaller items and print the root to see the
 * whole effect. Texts handed out belong to the caller, which the helpers here take care of. The
 * last test watches the heap to see that secret text is wiped before its memory is given back.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/wqjson.h"
#include "freed_secret_watch.h"

namespace json_item_test {

namespace {

using Item = WQComPtr<iWQJSONItem>;

// The length is passed explicitly, without a closing NUL. A failure is only recorded, so the
// caller may get an empty item.
Item Parse(const std::string& text) {
  Item item;
  EXPECT_EQ(WQJSON_Parse(text.data(), static_cast<uint32_t>(text.size()), item.Put()), S_OK) << text;
  return item;
}

// Frees the printed text itself and turns a failure into "<failed>", which no expected text
// equals. The pointer starts as null, so the free is harmless if nothing was stored.
std::string Print(const Item& item, int formatted) {
  char* text = nullptr;
  HRESULT hr = item->PrintUtf8(&text, formatted);
  std::string s = SUCCEEDED(hr) && text != nullptr ? text : "<failed>";
  free(text);
  return s;
}

// Takes ownership of the text and frees it. Null becomes "<null>", which keeps a missing text
// apart from an empty one.
std::wstring Wide(wchar_t* text) {
  std::wstring s = text != nullptr ? text : L"<null>";
  free(text);
  return s;
}

TEST(JsonItem, MemberLookupIgnoresCaseAndReadsTypedValues) {
  Item root = Parse("{\"a\":1}");
  ASSERT_TRUE(root);
  Item member;
  // The last argument 0 limits the search to direct members; 1 searches the levels below as well.
  ASSERT_EQ(root->GetMember(L"A", member.Put(), 0), S_OK);
  int32_t i = 0;
  int32_t kind = -1;
  EXPECT_EQ(member->GetInt(&i), S_OK);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(member->GetKind(&kind), S_OK);
  EXPECT_EQ(kind, eWQJSONKind_Number);
  wchar_t* name = nullptr;
  EXPECT_EQ(member->GetName(&name), S_OK);
  // The name comes back as it was written in the text, not as it was asked for.
  EXPECT_EQ(Wide(name), L"a");
  EXPECT_EQ(root->GetCount(), 1u);
  EXPECT_EQ(member->GetCount(), 0u);
}

// Only the first value counts: what follows it is ignored, as in "{}xyz". An empty text is an
// argument error rather than bad data, and nesting that goes too deep has a code of its own.
TEST(JsonItem, ParseResults) {
  struct Case {
    std::string text;
    uint32_t size;
    HRESULT expected;
  } cases[] = {
      {"{}xyz", 5, S_OK},
      {"xyz", 3, E_INVALID_DATA},
      {"", 0, E_INVALIDARG},
      {"[1,2]garbage", 5, S_OK},
      {std::string("[1]\0[", 5), 5, S_OK},       // a NUL ends the text
      {std::string("[1,\0]", 5), 5, E_INVALID_DATA},
      {std::string(2000, '['), 2000, E_JSON_TOO_DEEP},
  };
  for (const Case& c : cases) {
    // Cut to 20 characters so that the row of 2000 brackets does not flood the output.
    SCOPED_TRACE(c.text.substr(0, 20));
    Item item;
    EXPECT_EQ(WQJSON_Parse(c.text.data(), c.size, item.Put()), c.expected);
    // A failed parse hands out no item at all.
    EXPECT_EQ(static_cast<bool>(item), c.expected == S_OK);
  }
  Item wide;
  EXPECT_EQ(WQJSON_ParseWide(L"{\"caf\u00e9\":\"\U0001F600\"}", wide.Put()), S_OK);
  Item member;
  // Case differs in the ASCII letters only; the accented letter is the same in both names.
  ASSERT_EQ(wide->GetMember(L"CAF\u00e9", member.Put(), 0), S_OK);
  wchar_t* value = nullptr;
  ASSERT_EQ(member->GetString(&value), S_OK);
  EXPECT_EQ(Wide(value), L"\U0001F600");
  EXPECT_EQ(WQJSON_ParseWide(nullptr, wide.Put()), E_INVALIDARG);
  EXPECT_EQ(WQJSON_Parse(nullptr, 3, wide.Put()), E_INVALIDARG);
}

TEST(JsonItem, FailedParseKeepsTheTreeHeld) {
  Item item = Parse("[1,2,3]");
  // The new text is parsed before the old tree is given up, so a failure leaves all three elements
  // in place.
  EXPECT_EQ(item->ParseUtf8("nope", 4), E_INVALID_DATA);
  EXPECT_EQ(item->GetCount(), 3u);
  EXPECT_EQ(item->ParseText(L"{\"k\":true}"), S_OK);
  EXPECT_EQ(Print(item, 0), "{\"k\":true}");
}

// A tree parsed once is read through the item that adopts it, and goes
// with that item (the leak checker reports one left behind).
TEST(JsonItem, AnAdoptedTreeIsReadAndFreedByItsItem) {
  const char* end = nullptr;
  Item adopted;
  // The parse runs first, as the argument of the adopting call, so end is set by the time it is
  // checked. It points just past the value, into the literal.
  ASSERT_EQ(WQJSON_Adopt(WQJNODE_ParseEx(R"({"a":[1,{"b":"x"}]} rest)", &end, 0), adopted.Put()), S_OK);
  EXPECT_STREQ(end, " rest");
  Item a, b;
  ASSERT_EQ(adopted->GetMember(L"A", a.Put(), 0), S_OK);
  ASSERT_EQ(a->GetCount(), 2u);
  // With the deep search, the lookup passes through the array to reach b inside its second
  // element.
  ASSERT_EQ(adopted->GetMember(L"b", b.Put(), 1), S_OK);
  wchar_t* text = nullptr;
  ASSERT_EQ(b->GetString(&text), S_OK);
  EXPECT_EQ(Wide(text), L"x");
  // An adopted tree can be changed like one the item parsed itself.
  EXPECT_EQ(adopted->AddInt(L"n", 3), S_OK);
  EXPECT_EQ(Print(adopted, 0), R"({"a":[1,{"b":"x"}],"n":3})");
  Item none;
  EXPECT_EQ(WQJSON_Adopt(nullptr, none.Put()), E_INVALIDARG);
  EXPECT_FALSE(none);
}

// The search goes down into each member before moving to the next: the x under a and b, two levels
// down, is met before the x under c, though that one lies nearer to the root.
TEST(JsonItem, DeepSearchFindsTheFirstMatchInOrder) {
  Item root = Parse("{\"a\":{\"b\":{\"x\":1}},\"c\":{\"x\":2}}");
  Item found;
  ASSERT_EQ(root->GetMember(L"x", found.Put(), 1), S_OK);
  int64_t v = 0;
  EXPECT_EQ(found->GetInt64(&v), S_OK);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(root->GetMember(L"x", found.Put(), 0), E_NOTFOUND);
  // A miss also empties the pointer, so the item found before cannot be taken for the new result.
  EXPECT_FALSE(found);
}

TEST(JsonItem, ElementsByIndex) {
  Item array = Parse("[10,20,30]");
  Item element;
  // A negative index gives the first element; an index past the end, as 3 is here, gives
  // E_NOTFOUND.
  ASSERT_EQ(array->GetElement(-1, element.Put()), S_OK);
  int32_t v = 0;
  element->GetInt(&v);
  EXPECT_EQ(v, 10);
  ASSERT_EQ(array->GetElement(2, element.Put()), S_OK);
  element->GetInt(&v);
  EXPECT_EQ(v, 30);
  EXPECT_EQ(array->GetElement(3, element.Put()), E_NOTFOUND);
  wchar_t* name = reinterpret_cast<wchar_t*>(1);
  ASSERT_EQ(array->GetElement(0, element.Put()), S_OK);
  // An array element has no name. That is a success with a null text, not an error.
  EXPECT_EQ(element->GetName(&name), S_OK);
  EXPECT_EQ(name, nullptr);
}

// Readers step through an array in order; any other order, an element
// appended meanwhile and a new parse still give the element asked for.
TEST(JsonItem, ElementsInAnyOrderOfAsking) {
  Item array = Parse("[0,1,2,3,4]");
  // Gives -1 when there is no such element, a value that none of the arrays here holds.
  auto at = [&array](int32_t index) {
    Item element;
    int32_t v = -1;
    if (SUCCEEDED(array->GetElement(index, element.Put()))) {
      element->GetInt(&v);
    }
    return v;
  };
  std::vector<int32_t> got;
  // The list mixes steps forward, repeats, steps back, jumps, an index past the end and a negative
  // one. Index 5 shows as -1, and the read of 4 after it must still work.
  for (int32_t i : {0, 1, 2, 2, 3, 4, 5, 4, 1, 0, 3, -1, 4, 0}) {
    got.push_back(at(i));
  }
  EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 2, 2, 3, 4, -1, 4, 1, 0, 3, 0, 4, 0}));
  ASSERT_EQ(array->ParseUtf8("{\"a\":[7,8]}", 11), S_OK);
  Item a;
  ASSERT_EQ(array->GetMember(L"a", a.Put(), 0), S_OK);
  Item element;
  // Reads the last element before the append. The append then goes through the parent item, and
  // index 2 must still be found through a, so no position or count that a remembers may hide the
  // new element.
  ASSERT_EQ(a->GetElement(1, element.Put()), S_OK);
  ASSERT_EQ(array->AppendInt(L"a", 9), S_OK);
  int32_t v = 0;
  ASSERT_EQ(a->GetElement(2, element.Put()), S_OK);
  element->GetInt(&v);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(a->GetCount(), 3u);
  // The same item now holds another tree; a position remembered from the old one must not be used
  // again.
  ASSERT_EQ(array->ParseUtf8("[5,6]", 5), S_OK);
  EXPECT_EQ(at(0), 5);
  EXPECT_EQ(at(1), 6);
}

// Reading a value as another type succeeds and gives 0 in most cases. The exceptions: big is 2^32
// + 1, whose low 32 bits are 1; -2.5 is cut towards zero to -2; and a parsed true reads as the
// integer 1, though as 0 in floating point. A number, even a nonzero one, reads as false.
TEST(JsonItem, ValuesOfEachKind) {
  Item root = Parse("{\"big\":4294967297,\"t\":true,\"f\":false,\"n\":null,\"s\":\"x\",\"d\":-2.5,\"o\":{},\"l\":[]}");
  struct Case {
    const wchar_t* name;
    int32_t kind;
    int32_t asInt;
    int64_t asInt64;
    int32_t asBool;
    double asDouble;
  } cases[] = {
      {L"big", eWQJSONKind_Number, 1, 4294967297LL, 0, 4294967297.0},
      {L"t", eWQJSONKind_Bool, 1, 1, 1, 0},
      {L"f", eWQJSONKind_Bool, 0, 0, 0, 0},
      {L"n", eWQJSONKind_Null, 0, 0, 0, 0},
      {L"s", eWQJSONKind_String, 0, 0, 0, 0},
      {L"d", eWQJSONKind_Number, -2, -2, 0, -2.5},
      {L"o", eWQJSONKind_Object, 0, 0, 0, 0},
      {L"l", eWQJSONKind_Array, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name);
    Item m;
    ASSERT_EQ(root->GetMember(c.name, m.Put(), 0), S_OK);
    // Starting values that no row expects, so each getter has to store its result.
    int32_t kind = -1, i = -1, b = -1;
    int64_t i64 = -1;
    double d = -1;
    EXPECT_EQ(m->GetKind(&kind), S_OK);
    EXPECT_EQ(m->GetInt(&i), S_OK);
    EXPECT_EQ(m->GetInt64(&i64), S_OK);
    EXPECT_EQ(m->GetBool(&b), S_OK);
    EXPECT_EQ(m->GetDouble(&d), S_OK);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(i, c.asInt);
    EXPECT_EQ(i64, c.asInt64);
    EXPECT_EQ(b, c.asBool);
    EXPECT_EQ(d, c.asDouble);
  }
  Item number;
  ASSERT_EQ(root->GetMember(L"d", number.Put(), 0), S_OK);
  wchar_t* text = reinterpret_cast<wchar_t*>(1);
  // A number has no text: the call succeeds with null, and so does asking the root for a name.
  EXPECT_EQ(number->GetString(&text), S_OK);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(root->GetName(&text), S_OK);
  EXPECT_EQ(text, nullptr);
}

TEST(JsonItem, BuildingAnObject) {
  Item obj;
  ASSERT_EQ(WQJSON_CreateObject(obj.Put()), S_OK);
  ASSERT_EQ(obj->AddString(L"n", L"v"), S_OK);
  // The formatted form indents with tabs and puts one after the colon as well; the compact form
  // has no white space.
  EXPECT_EQ(Print(obj, 1), "{\n\t\"n\":\t\"v\"\n}");
  EXPECT_EQ(Print(obj, 0), "{\"n\":\"v\"}");

  EXPECT_EQ(obj->AddBool(L"b", 1), S_OK);
  EXPECT_EQ(obj->AddNull(L"z"), S_OK);
  EXPECT_EQ(obj->AddInt(L"i", -7), S_OK);
  // Numbers are carried as doubles, which hold 53 bits: 9007199254740993 comes out as
  // 9007199254740992 below, both as a member and inside the array.
  EXPECT_EQ(obj->AddInt64(L"big", (1LL << 53) + 1), S_OK);
  EXPECT_EQ(obj->AddDouble(L"d", 0.25), S_OK);
  const wchar_t* words[] = {L"\u00e9", L"q\""};
  EXPECT_EQ(obj->AddStringArray(L"w", words, 2), S_OK);
  const int32_t ints[] = {1, INT32_MAX};
  EXPECT_EQ(obj->AddIntArray(L"ia", ints, 2), S_OK);
  const int64_t longs[] = {(1LL << 53) + 1};
  EXPECT_EQ(obj->AddInt64Array(L"la", longs, 1), S_OK);
  const double doubles[] = {1.5};
  EXPECT_EQ(obj->AddDoubleArray(L"da", doubles, 1), S_OK);
  // Any nonzero flag becomes true, so the 2 prints as true.
  const int32_t flags[] = {0, 2};
  EXPECT_EQ(obj->AddBoolArray(L"ba", flags, 2), S_OK);
  EXPECT_EQ(obj->AddArray(L"list"), S_OK);
  // The array to append to is looked up by name without regard to case, like any member.
  EXPECT_EQ(obj->AppendInt(L"LIST", 1), S_OK);
  EXPECT_EQ(obj->AppendString(L"list", L"s"), S_OK);
  EXPECT_EQ(obj->AppendNull(L"list"), S_OK);
  EXPECT_EQ(obj->AppendBool(L"list", 0), S_OK);
  EXPECT_EQ(obj->AppendDouble(L"list", 2.5), S_OK);
  EXPECT_EQ(obj->AppendInt64(L"list", -3), S_OK);
  EXPECT_EQ(obj->AddString(L"n", L"again"), S_OK);  // names may repeat
  // Members print in the order they were added, and a number with a fraction gets six decimals, so
  // 0.25 becomes 0.250000.
  EXPECT_EQ(Print(obj, 0),
            "{\"n\":\"v\",\"b\":true,\"z\":null,\"i\":-7,\"big\":9007199254740992,\"d\":0.250000,"
            "\"w\":[\"\xC3\xA9\",\"q\\\"\"],\"ia\":[1,2147483647],\"la\":[9007199254740992],\"da\":[1.500000],"
            "\"ba\":[false,true],\"list\":[1,\"s\",null,false,2.500000,-3],\"n\":\"again\"}");

  // An added true is made as a boolean, not parsed: its integer stays 0.
  Item b;
  ASSERT_EQ(obj->GetMember(L"b", b.Put(), 0), S_OK);
  int32_t i = -1, flag = -1;
  b->GetInt(&i);
  b->GetBool(&flag);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(flag, 1);

  wchar_t* wide = nullptr;
  ASSERT_EQ(obj->PrintText(&wide, 0), S_OK);
  EXPECT_EQ(Wide(wide).substr(0, 13), L"{\"n\":\"v\",\"b\":");
}

TEST(JsonItem, AppendToAMissingArrayChangesNothing) {
  Item obj = Parse("{\"a\":[]}");
  EXPECT_EQ(obj->AppendInt(L"nope", 1), E_NOTFOUND);
  Item other = Parse("[1]");
  // The failed append leaves its source alone: the same item is appended successfully below, as
  // one nested element and not spliced in.
  EXPECT_EQ(obj->AppendItem(L"nope", other.Get()), E_NOTFOUND);
  EXPECT_EQ(Print(obj, 0), "{\"a\":[]}");
  EXPECT_EQ(obj->AppendItem(L"a", other.Get()), S_OK);
  EXPECT_EQ(Print(obj, 0), "{\"a\":[[1]]}");
}

TEST(JsonItem, AddedItemsAreCopies) {
  Item source = Parse("{\"x\":1}");
  Item target;
  ASSERT_EQ(WQJSON_CreateObject(target.Put()), S_OK);
  ASSERT_EQ(target->AddItem(L"copy", source.Get()), S_OK);
  // Changing the source after it was added must show in the source only.
  ASSERT_EQ(source->AddInt(L"y", 2), S_OK);
  EXPECT_EQ(Print(target, 0), "{\"copy\":{\"x\":1}}");
  EXPECT_EQ(Print(source, 0), "{\"x\":1,\"y\":2}");
  // A member item can be the source; the tree it points into stays whole.
  Item member;
  ASSERT_EQ(source->GetMember(L"y", member.Put(), 0), S_OK);
  ASSERT_EQ(target->AddItem(L"y", member.Get()), S_OK);
  // Released before both trees are printed, so that neither depends on the member item still being
  // there.
  member.Reset();
  EXPECT_EQ(Print(source, 0), "{\"x\":1,\"y\":2}");
  EXPECT_EQ(Print(target, 0), "{\"copy\":{\"x\":1},\"y\":2}");
}

TEST(JsonItem, ItemWithoutNode) {
  Item empty;
  ASSERT_EQ(WQJSON_CreateEmpty(empty.Put()), S_OK);
  EXPECT_EQ(empty->GetCount(), 0u);
  wchar_t* text = nullptr;
  EXPECT_EQ(empty->GetString(&text), E_NOT_INITIALIZED);
  char* utf8 = nullptr;
  // Printing reports a missing node as E_OUTOFMEMORY, not as E_NOT_INITIALIZED like the other
  // calls, and the null output pointer below is noticed before the missing node.
  EXPECT_EQ(empty->PrintUtf8(&utf8, 0), E_OUTOFMEMORY);
  EXPECT_EQ(empty->PrintUtf8(nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(empty->AddInt(L"a", 1), E_NOT_INITIALIZED);
  EXPECT_EQ(empty->AppendInt(L"a", 1), E_NOT_INITIALIZED);
  Item member;
  EXPECT_EQ(empty->GetMember(L"a", member.Put(), 0), E_NOT_INITIALIZED);
  Item obj;
  ASSERT_EQ(WQJSON_CreateObject(obj.Put()), S_OK);
  EXPECT_EQ(obj->AddItem(L"e", empty.Get()), E_NOT_INITIALIZED);
  // The object has no array of that name either; the source without a node is reported first.
  EXPECT_EQ(obj->AppendItem(L"e", empty.Get()), E_NOT_INITIALIZED);
  EXPECT_EQ(obj->AddItem(L"e", nullptr), E_INVALIDARG);
  int32_t kind = 0;
  EXPECT_EQ(obj->GetKind(nullptr), E_INVALIDARG);
  EXPECT_EQ(obj->GetKind(&kind), S_OK);
  EXPECT_EQ(WQJSON_CreateEmpty(nullptr), E_INVALIDARG);
}

TEST(JsonItem, ObjectModel) {
  Item item = Parse("[1]");
  IUnknown* unknown = nullptr;
  ASSERT_EQ(item->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  iWQJSONItem* again = nullptr;
  ASSERT_EQ(unknown->QueryInterface(iWQJSONItem::kIid, reinterpret_cast<void**>(&again)), S_OK);
  // Asking back through IUnknown leads to the same object, not to a wrapper around it.
  EXPECT_EQ(again, item.Get());
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(item->QueryInterface(WQIID_Main(0x53), &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  // Three references are held: the item's and one from each successful query. The two releases
  // thus return 2 and 1, which also shows that the refused interface added none.
  EXPECT_EQ(again->Release(), 2u);
  EXPECT_EQ(unknown->Release(), 1u);
  const IID expected = {0xF0000053, 0x8804, 0x0CA8, {0x88, 0x68, 0x7E, 0x3B, 0x9A, 0x0C, 0x41, 0xD5}};
  EXPECT_TRUE(WQIID_Equal(iWQJSONItem::kIid, expected));
}

TEST(JsonItem, ReleasingAMemberLeavesTheTreeAndTheParentFreesIt) {
  Item root = Parse("{\"a\":{\"b\":[1,2]}}");
  Item a;
  ASSERT_EQ(root->GetMember(L"a", a.Put(), 0), S_OK);
  Item b;
  ASSERT_EQ(a->GetMember(L"b", b.Put(), 0), S_OK);
  EXPECT_EQ(b->GetCount(), 2u);
  // Released from the innermost outwards while the root lives on; printing the root then shows
  // that letting go of a member does not cut it out of the tree.
  b.Reset();
  a.Reset();
  EXPECT_EQ(Print(root, 0), "{\"a\":{\"b\":[1,2]}}");
  root.Reset();  // the leak checker reports a tree left behind
}

// Replies carry tokens: a tree, its copy of the text and a failed parse
// give nothing back to the heap unwiped.
TEST(JsonItem, TextsAreWipedBeforeTheyAreFreed) {
  if (!vyrtest::FreedSecretWatch::Available()) {
    GTEST_SKIP() << "needs the sanitizer's free hook";
  }
  // The secret stands as a value, as a member name and as an array element. The two broken texts
  // fail only after strings were already read, so the partly built tree has to be wiped as well.
  const char* const replies[] = {
      R"({"access_token":"TOKEN-4f1e-SECRET","inner":{"TOKEN-4f1e-SECRET":["TOKEN-4f1e-SECRET"]}})",
      R"({"access_token":"TOKEN-4f1e-SECRET",)",  // does not parse
      R"(["TOKEN-4f1e-SECRET", {"a": "TOKEN-4f1e-SECRET"}, tru])",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    // Set up before the item exists and asked only after the item's block has ended, so that it
    // sees the frees made by the item's own destruction.
    vyrtest::FreedSecretWatch watch("TOKEN-4f1e-SECRET");
    ASSERT_TRUE(watch.Installed());
    {
      Item item;
      ASSERT_EQ(WQJSON_CreateEmpty(item.Put()), S_OK);
      // The result is ignored because two of the three texts are meant to fail.
      item->ParseUtf8(reply, static_cast<uint32_t>(strlen(reply)));
      item->ParseUtf8(reply, static_cast<uint32_t>(strlen(reply)));  // replaces the first tree
    }
    EXPECT_EQ(watch.Found(), 0);
  }
}

}  // namespace

}  // namespace json_item_test
