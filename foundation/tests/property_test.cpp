/*
 * Checks the handling of "name=value;name=value" text: parsing it, looking values up, writing it
 * back, cloning lists and masking secrets, plus a separate string array sort. The table tests go
 * through the local Parse helper, which copies the parsed items into pairs and frees them, so
 * expectations are plain values. The list tests differ in who owns the list: one from
 * WQPROP_ParseToList or WQPROP_ListClone ends with WQPROP_ListDelete, one on the stack is set up
 * by WQPROP_ListInit and emptied by WQPROP_ListClear, and a list variable goes through
 * WQPROP_ListVarInit and WQPROP_ListVarFree.
 */
#include "foundation/wqprop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "foundation/wqstring.h"

namespace property_test {

namespace {

using Pair = std::pair<std::wstring, std::optional<std::wstring>>;

// The expected result is checked in here, so callers that test a refusal can ignore the returned
// pairs. An empty optional stands for a name without '=', which differs from an empty value after
// '='.
std::vector<Pair> Parse(const wchar_t* text, uint32_t flags = 0, wchar_t open = 0, wchar_t close = 0,
                        HRESULT expected = S_OK) {
  // Both outputs start with junk, so a successful parse that finds no pairs must itself write null
  // and 0 to pass the check below.
  WQProperty** items = reinterpret_cast<WQProperty**>(0x1);
  uint32_t count = 99;
  EXPECT_EQ(WQPROP_Parse(text, &items, &count, flags, open, close), expected) << text;
  std::vector<Pair> pairs;
  // After a refusal the items are neither read nor freed, as the pointer may still be the junk
  // value.
  if (expected != S_OK) {
    return pairs;
  }
  EXPECT_EQ(items == nullptr, count == 0) << text;
  for (uint32_t i = 0; i < count; ++i) {
    pairs.emplace_back(items[i]->name,
                       items[i]->value ? std::optional<std::wstring>(items[i]->value) : std::nullopt);
  }
  WQPROP_FreeItems(items, count);
  return pairs;
}

// Blanks around names and values are dropped, and the first unescaped '=' splits a pair, so
// "a=b=c" gives a value of "b=c". A backslash makes the next character literal and vanishes
// itself, even as the last character of the text. With WQPROP_NO_ESCAPES it is an ordinary
// character, so the ';' after it still separates: p gets "x\" and y becomes a bare name. Names
// differing only in case stay separate pairs in their order.
TEST(PropertyTest, ParseTable) {
  const auto none = std::nullopt;
  struct Case {
    const wchar_t* text;
    uint32_t flags;
    std::vector<Pair> expected;
  } cases[] = {
      {L"a=1;b=2", 0, {{L"a", L"1"}, {L"b", L"2"}}},
      {L" a = x y ; b ", 0, {{L"a", L"x y"}, {L"b", none}}},
      {L"\ta\t=\tv\t", 0, {{L"a", L"v"}}},
      {L"a=b=c", 0, {{L"a", L"b=c"}}},
      {L"a\\;b=1", 0, {{L"a;b", L"1"}}},
      {L"a=x\\=y\\\\z", 0, {{L"a", L"x=y\\z"}}},
      {L"=v", 0, {{L"", L"v"}}},
      {L"a=", 0, {{L"a", L""}}},
      {L";;", 0, {}},
      {L"", 0, {}},
      {L"   ", 0, {}},
      {L"a=1\\", 0, {{L"a", L"1"}}},
      {L"p=x\\y", 0, {{L"p", L"xy"}}},
      {L"p=x\\y", WQPROP_NO_ESCAPES, {{L"p", L"x\\y"}}},
      {L"p=x\\;y", WQPROP_NO_ESCAPES, {{L"p", L"x\\"}, {L"y", none}}},
      {L"a=1;A=2", 0, {{L"a", L"1"}, {L"A", L"2"}}},
      {L"\"a\" = \"v\"", WQPROP_QUOTES_ARE_BLANKS, {{L"a", L"v"}}},
      {L"\"a\" = \"v\"", 0, {{L"\"a\"", L"\"v\""}}},
      {L"k={v}", 0, {{L"k", L"{v}"}}},  // braces mean nothing without the flag
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.text, c.flags), c.expected) << c.text;
  }
}

// The opening character counts only at the start of a value, so "a{b}" stays whole. Up to the
// closing one, ';' and '=' are plain text. The closing character ends the pair even without a ';',
// which is why "tail" becomes a name of its own. Without a closing character the value runs to the
// end of the text.
TEST(PropertyTest, EnclosedValues) {
  const auto none = std::nullopt;
  struct Case {
    const wchar_t* text;
    std::vector<Pair> expected;
  } cases[] = {
      {L"srv={host;port=1};x=2", {{L"srv", L"host;port=1"}, {L"x", L"2"}}},
      {L"k=a{b}", {{L"k", L"a{b}"}}},
      {L"k={ a\\b }", {{L"k", L" a\\b"}}},  // leading blanks stay, no escapes inside
      {L"k = {v} ; m={w}", {{L"k", L"v"}, {L"m", L"w"}}},
      {L"k={v}tail;x=1", {{L"k", L"v"}, {L"tail", none}, {L"x", L"1"}}},
      {L"k={unclosed;x=1", {{L"k", L"unclosed;x=1"}}},
      {L"{x}=1", {{L"{x}", L"1"}}},  // only values are enclosed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.text, WQPROP_ENCLOSED, L'{', L'}'), c.expected) << c.text;
  }
  // The same character may both open and close.
  EXPECT_EQ(Parse(L"q=\"a;b\"", WQPROP_ENCLOSED, L'"', L'"'), (std::vector<Pair>{{L"q", L"a;b"}}));
  // Unusable enclosing characters are refused.
  const wchar_t opens[] = {L'\0', L';', L'=', L'\\'};
  // These are the terminator and the characters that already have a meaning in the syntax.
  for (wchar_t open : opens) {
    Parse(L"a=1", WQPROP_ENCLOSED, open, L'}', E_INVALIDARG);
  }
  Parse(L"a=1", WQPROP_ENCLOSED, L'{', L'\0', E_INVALIDARG);
}

TEST(PropertyTest, ExpandsValuesNotNames) {
  const char* saved = getenv("HOME");
  // Copied because the setenv call may invalidate the pointer that getenv returned.
  std::string savedHome = saved ? saved : "";
  setenv("HOME", "/home/u", 1);
  // Both parses run before HOME is put back, since expansion reads the environment at that time.
  auto pairs = Parse(L"h=$HOME/x;$HOME=1", WQPROP_EXPAND);
  auto plain = Parse(L"h=$HOME/x");
  if (saved) setenv("HOME", savedHome.c_str(), 1);
  EXPECT_EQ(pairs, (std::vector<Pair>{{L"h", L"/home/u/x"}, {L"$HOME", L"1"}}));
  EXPECT_EQ(plain, (std::vector<Pair>{{L"h", L"$HOME/x"}}));
}

// The parser keeps both a=1 and A=2, and the lookup settles it: case is ignored and the later pair
// wins, giving "2".
TEST(PropertyTest, LookupsIgnoreCaseAndLastWins) {
  WQPropertyList* list = WQPROP_ParseToList(L"a=1;A=2;flag=yes;off=true;one=1;empty=;bare", 0, 0, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(WQPROP_ListFind(list, L"a"), L"2");
  EXPECT_STREQ(WQPROP_ListFind(list, L"EMPTY"), L"");
  // A bare name has no value, so the find returns null just as for a missing name; only
  // WQPROP_ListHas tells the two apart.
  EXPECT_EQ(WQPROP_ListFind(list, L"bare"), nullptr);
  EXPECT_TRUE(WQPROP_ListHas(list, L"BARE"));
  EXPECT_FALSE(WQPROP_ListHas(list, L"missing"));
  // "yes" and "1" read as true, but the word "true" reads as false, as do an empty value and a
  // missing name.
  struct Case {
    const wchar_t* name;
    bool value;
  } bools[] = {{L"flag", true}, {L"off", false}, {L"one", true}, {L"empty", false}, {L"missing", false}};
  for (const auto& c : bools) {
    EXPECT_EQ(WQPROP_ListGetBool(list, c.name), c.value) << c.name;
    EXPECT_EQ(WQPROP_ListVarGetBool(&list, c.name), c.value) << c.name;
  }
  // A null list behaves like an empty one, and so does a null item array, even with a count of 3.
  EXPECT_EQ(WQPROP_ListFind(nullptr, L"a"), nullptr);
  EXPECT_FALSE(WQPROP_ListHas(nullptr, L"a"));
  EXPECT_FALSE(WQPROP_ListGetBool(nullptr, L"flag"));
  EXPECT_EQ(WQPROP_FindValue(L"a", nullptr, 3), nullptr);
  EXPECT_EQ(WQPROP_FindValue(L"a", list->items, 0), nullptr);
  WQPROP_ListDelete(list);
}

TEST(PropertyTest, ListVarParseAndHex) {
  WQPropertyList* var = nullptr;
  WQPROP_ListVarInit(&var);
  ASSERT_EQ(WQPROP_ListVarParse(&var, L"id=0a0B;bad=xyz", 0, 0, 0), S_OK);
  WQBstr bytes = nullptr;
  // Two hex digits of either case make one byte, so "0a0B" yields 0x0A and 0x0B, a length of 2
  // bytes.
  ASSERT_EQ(WQPROP_ListVarGetHex(&var, L"ID", &bytes), S_OK);
  ASSERT_EQ(WQBSTR_ByteLen(bytes), 2u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(bytes)[0], 0x0A);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(bytes)[1], 0x0B);
  WQBSTR_Free(bytes);
  // An absent name and a value that is not hex give different errors; the bad value can still be
  // read as text.
  EXPECT_EQ(WQPROP_ListVarGetHex(&var, L"missing", &bytes), E_NOTFOUND);
  EXPECT_EQ(WQPROP_ListVarGetHex(&var, L"bad", &bytes), E_INVALID_DATA);
  EXPECT_STREQ(WQPROP_ListVarFind(&var, L"bad"), L"xyz");

  // A failed parse leaves the variable empty.
  EXPECT_EQ(WQPROP_ListVarParse(&var, L"a=1", WQPROP_ENCLOSED, L';', L'}'), E_INVALID_DATA);
  // The variable held the earlier list before this call. The unusable opening character is
  // reported here as E_INVALID_DATA, where WQPROP_Parse gives E_INVALIDARG.
  EXPECT_EQ(var, nullptr);
  WQPROP_ListVarFree(&var);
}

TEST(PropertyTest, WritingEscapesAndDropsLastSeparator) {
  WQPropertyList list;
  WQPROP_ListInit(&list);
  wchar_t* text = nullptr;
  // An empty list is an error for WQPROP_ListToText, whereas WQPROP_ItemsToText with no items, at
  // the end of this test, succeeds with an empty string.
  EXPECT_EQ(WQPROP_ListToText(&list, &text), E_NOT_INITIALIZED);

  ASSERT_EQ(WQPROP_ListAdd(&list, L"a", L"x;y"), S_OK);
  ASSERT_EQ(WQPROP_ItemsToText(list.items, list.count, &text), S_OK);
  EXPECT_STREQ(text, L"a=x\\;y");
  free(text);

  WQPROP_ListClear(&list);
  // A null value is written like an empty one, as "a=", while a null name further down drops the
  // '=' and leaves only the escaped value.
  ASSERT_EQ(WQPROP_ListAdd(&list, L"a", nullptr), S_OK);
  ASSERT_EQ(WQPROP_ListAddInt(&list, L"b", -17), S_OK);
  const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  // The name needs both escapes: h\k= is written as h\\k\= before the separating '='. The length
  // is passed because the first byte is zero; each byte becomes two uppercase digits.
  ASSERT_EQ(WQPROP_ListAddHex(&list, L"h\\k=", bytes, 3), S_OK);
  ASSERT_EQ(WQPROP_ListAdd(&list, nullptr, L"v=w"), S_OK);
  ASSERT_EQ(WQPROP_ListToText(&list, &text), S_OK);
  EXPECT_STREQ(text, L"a=;b=-17;h\\\\k\\==00AB7F;v\\=w");
  free(text);

  WQBstr counted = nullptr;
  ASSERT_EQ(WQPROP_ListToBstr(&list, &counted), S_OK);
  EXPECT_EQ(WQBSTR_Len(counted), wcslen(L"a=;b=-17;h\\\\k\\==00AB7F;v\\=w"));
  // A counted string goes back through WQBSTR_Free, unlike the plain texts, which take free.
  WQBSTR_Free(counted);

  ASSERT_EQ(WQPROP_ItemsToText(nullptr, 0, &text), S_OK);
  EXPECT_STREQ(text, L"");
  free(text);
  WQPROP_ListClear(&list);
}

// Written text parses back to the same pairs when names and values carry no
// blanks at their ends.
TEST(PropertyTest, WriteThenParseRoundTrips) {
  const wchar_t* values[] = {L"plain", L"semi;colon", L"eq=ual", L"back\\slash", L"mix;=\\;", L""};
  WQPropertyList list;
  WQPROP_ListInit(&list);
  int n = 0;
  for (const wchar_t* v : values) {
    // Each name also holds both special characters; the first pair is written as n0\;\==plain.
    std::wstring name = L"n" + std::to_wstring(n++) + L";=";
    ASSERT_EQ(WQPROP_ListAdd(&list, name.c_str(), v), S_OK);
  }
  wchar_t* text = nullptr;
  ASSERT_EQ(WQPROP_ListToText(&list, &text), S_OK);
  auto pairs = Parse(text);
  free(text);
  // Must stop the test on a mismatch, because the loop indexes pairs by the list's count.
  ASSERT_EQ(pairs.size(), list.count);
  for (uint32_t i = 0; i < list.count; ++i) {
    EXPECT_EQ(pairs[i].first, list.items[i]->name);
    // Building the string needs a non-null value. A null one would not round-trip anyway, since it
    // is written as "name=" and parsed back as empty.
    EXPECT_EQ(pairs[i].second, std::optional<std::wstring>(list.items[i]->value));
  }
  WQPROP_ListClear(&list);
}

TEST(PropertyTest, CloneIsDeep) {
  WQPropertyList* list = WQPROP_ParseToList(L"a=1;b", 0, 0, 0);
  WQPropertyList* copy = nullptr;
  ASSERT_EQ(WQPROP_ListClone(list, &copy), S_OK);
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->count, 2u);
  // Differing addresses for the item and its name show that neither is shared between the lists.
  EXPECT_NE(copy->items[0], list->items[0]);
  EXPECT_NE(copy->items[0]->name, list->items[0]->name);
  EXPECT_STREQ(copy->items[0]->value, L"1");
  EXPECT_EQ(copy->items[1]->value, nullptr);
  WQPROP_ListDelete(list);
  EXPECT_STREQ(WQPROP_ListFind(copy, L"a"), L"1");  // survives the original
  WQPROP_ListDelete(copy);

  // Starts as junk, so cloning a null list must itself store null.
  WQPropertyList* none = reinterpret_cast<WQPropertyList*>(0x1);
  EXPECT_EQ(WQPROP_ListClone(nullptr, &none), S_OK);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(WQPROP_CloneItems(nullptr, 3), nullptr);
}

// Credential values read as eight asterisks up to the next unescaped ';';
// other pairs, and values masked before, stay as they are.
TEST(PropertyTest, MaskSecretValues) {
  // A name is recognised even after an escaped ';', but a secret value runs past one: in the
  // second row "S\;Port=389" is masked whole. "Spin" is left alone although it ends in "pin",
  // while "user_pin" is masked. Eight asterisks followed by a blank count as masked before;
  // followed by "x" they are masked again. An empty value stays empty.
  const struct {
    const wchar_t* text;
    const wchar_t* shown;
  } cases[] = {
      {L"Name=h;Password=Secret123;Port=389", L"Name=h;Password=********;Port=389"},
      {L"195;Srv;Name=h\\;Password=S\\;Port=389", L"195;Srv;Name=h\\;Password=********"},
      {L"login=u; PASSWORD = a b;c", L"login=u; PASSWORD =********;c"},
      {L"UserPin=1234", L"UserPin=********"},
      {L"PIN=", L"PIN="},
      {L"KeyFilePassword=x;LoginMode=1", L"KeyFilePassword=********;LoginMode=1"},
      {L"ClientSecret=abc", L"ClientSecret=********"},
      {L"Password=******** -q >", L"Password=******** -q >"},
      {L"Password=********x", L"Password=********"},
      {L"Filter=(cn=%USER%*);Spin=1;user_pin=2;Passing=3", L"Filter=(cn=%USER%*);Spin=1;user_pin=********;Passing=3"},
      {L"no pairs at all", L"no pairs at all"},
      {L"=x;Port=1", L"=x;Port=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WQPROP_MaskSecretValues(c.text), c.shown) << std::wstring(c.text).size();
  }
}

TEST(PropertyTest, SortArrayByCodePoint) {
  std::vector<std::wstring> words = {L"b", L"B", L"a", L"\u00e9", L"ab", L""};
  std::vector<wchar_t*> array;
  // The array only borrows the buffers in words, so words must stay unchanged until sorted has
  // copied the texts.
  for (auto& w : words) array.push_back(w.data());
  WQSTR_SortArray(array.data(), static_cast<uint32_t>(array.size()));
  std::vector<std::wstring> sorted(array.begin(), array.end());
  EXPECT_EQ(sorted, (std::vector<std::wstring>{L"", L"B", L"a", L"ab", L"b", L"\u00e9"}));
}

}  // namespace

}  // namespace property_test
