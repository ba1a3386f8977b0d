/*
 * Tests the WQJNODE functions that parse, print, edit and minify JSON trees, by comparing their
 * results with fixed tables. Input often goes through Text, a parsed tree is held by Tree, which
 * deletes it at the end of its scope, and printed text passes through Take, which frees it. The
 * error position and kind are read through getters without arguments, so they must be checked
 * right after the parse they describe and while its input is still alive. The last tests read a
 * folder of sample files, first against stated outcomes and then against what Python's json module
 * makes of the same input.
 */
#include <dirent.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/wqjson.h"
#include "testenv.h"

namespace json_text_test {

namespace {

// The text in a heap block of exactly its size, so that reading past the NUL
// is caught by the address checker.
class Text {
 public:
  // The length comes from the string object, not from strlen, so bytes of a data file are copied
  // unchanged even if there is a NUL among them. "[]" gets a block of three bytes.
  explicit Text(const std::string& s) : p_(static_cast<char*>(malloc(s.size() + 1))) {
    memcpy(p_, s.data(), s.size());
    p_[s.size()] = '\0';
  }
  ~Text() { free(p_); }
  // A copy would hold the same pointer, and the second destructor would free the block again.
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  char* get() const { return p_; }

 private:
  char* p_;
};

// Owns a root node. A rejected parse leaves node null and the destructor still runs, so the tests
// rely on WQJNODE_Delete accepting null.
struct Tree {
  explicit Tree(WQJSONNode* n) : node(n) {}
  ~Tree() { WQJNODE_Delete(node); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  // Open to change, so that a test can delete the tree early and set this to null to keep the
  // destructor from deleting it twice.
  WQJSONNode* node;
};

// Takes over a printed text and frees it. A null result becomes "<null>", because building a
// std::string from a null pointer is undefined; the comparison then fails with a readable message.
std::string Take(char* text) {
  std::string s = text != nullptr ? text : "<null>";
  free(text);
  return s;
}

std::string Compact(const WQJSONNode* node) { return Take(WQJNODE_PrintUnformatted(node)); }
std::string Formatted(const WQJSONNode* node) { return Take(WQJNODE_Print(node)); }

TEST(JsonParse, FailuresNameTheByteWhereTheyWereFound) {
  struct Case {
    std::string text;
    // Passed on as the last argument of WQJNODE_ParseEx. "{}xyz" fails at offset 2 because this is
    // 1; the object itself is well formed.
    int requireEnd;
    // Bytes from the start of the text to the reported place. In "[1 2]" it is 3, the '2' found
    // where a comma or bracket is needed; in "[1,2" it is 4, the closing NUL. In the last case the
    // bytes 1 and 2 are passed over like blanks, so the error is the 'x' at offset 4.
    long errorOffset;
  } cases[] = {
      {"", 0, 0},
      {" \t\r\n", 0, 4},
      {"{}xyz", 1, 2},
      {"[1,2", 0, 4},
      {"[1 2]", 0, 3},
      {"{\"a\" 1}", 0, 5},
      {"{1:2}", 0, 1},
      {"xyz", 0, 0},
      {"[nul]", 0, 1},
      {"[\x01\x02]x", 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Must live until the checks below are done, since the error position points into this block.
    Text text(c.text);
    EXPECT_EQ(WQJNODE_ParseEx(text.get(), nullptr, c.requireEnd), nullptr);
    // Asserted, not just expected, because the next line subtracts from this pointer.
    ASSERT_NE(WQJNODE_GetErrorPosition(), nullptr);
    EXPECT_EQ(WQJNODE_GetErrorPosition() - text.get(), c.errorOffset);
    EXPECT_EQ(WQJNODE_GetErrorKind(), eWQJSONError_Syntax);
  }
}

TEST(JsonParse, TextAfterTheValueIsIgnoredUnlessTheEndIsRequired) {
  Text text("{} xyz");
  Tree lenient(WQJNODE_Parse(text.get()));
  ASSERT_NE(lenient.node, nullptr);
  EXPECT_EQ(lenient.node->type, eWQJSON_Object);
  // A successful parse has to leave the position null, even when an earlier parse in the same
  // process failed.
  EXPECT_EQ(WQJNODE_GetErrorPosition(), nullptr);
  const char* end = nullptr;
  Tree withEnd(WQJNODE_ParseEx(text.get(), &end, 0));
  ASSERT_NE(withEnd.node, nullptr);
  // The end pointer stands right behind the value, at offset 2, before the blank. When the end is
  // required, trailing blanks are skipped as well, so further down it points at the NUL.
  EXPECT_EQ(end - text.get(), 2);
  Text padded("[1]  \n");
  Tree strict(WQJNODE_ParseEx(padded.get(), &end, 1));
  ASSERT_NE(strict.node, nullptr);
  EXPECT_EQ(*end, '\0');
}

TEST(JsonParse, LiteralsAreComparedOnTheirLengthOnly) {
  Text text("[trueish]");
  EXPECT_EQ(WQJNODE_Parse(text.get()), nullptr);
  // The first four letters match "true"; the array then meets the 'i' at offset 5, which is
  // neither a comma nor a bracket. At the top level the same leftover is just text after the value
  // and is ignored.
  EXPECT_EQ(WQJNODE_GetErrorPosition() - text.get(), 5);
  Tree t(WQJNODE_Parse("truex"));
  ASSERT_NE(t.node, nullptr);
  EXPECT_EQ(t.node->type, eWQJSON_True);
  EXPECT_EQ(t.node->integer, 1);
}

TEST(JsonParse, NumbersAreReadLeniently) {
  struct Case {
    const char* text;
    double value;
    // The value cut towards zero, so 1.5 gives 1. Values outside the 64-bit range give INT64_MIN,
    // on the positive side too: 9223372036854775808 is one more than INT64_MAX.
    int64_t integer;
    // Set where the result is minus zero. Comparing with == cannot show this, since -0.0 equals
    // 0.0, so the sign bit is looked at separately.
    bool negativeZero;
    // Whole numbers print without a fraction, even 1e20 with its 21 digits. Others get six
    // decimals, or an exponent when very small or large: 1234567890.5 becomes 1.234568e+09.
    // Infinity prints as null because JSON has no text for it.
    const char* printed;
  } cases[] = {
      {"0123", 123, 123, false, "123"},
      {"1e", 1, 1, false, "1"},
      {"1e+", 1, 1, false, "1"},
      {"-", 0, 0, true, "0"},
      {"-0", 0, 0, true, "0"},
      {"1.5", 1.5, 1, false, "1.500000"},
      {"3", 3, 3, false, "3"},
      {"1e20", 1e20, INT64_MIN, false, "100000000000000000000"},
      {"1e-7", 1e-7, 0, false, "1.000000e-07"},
      {"1234567890.5", 1234567890.5, 1234567890, false, "1.234568e+09"},
      {"-2.5E+2", -250, -250, false, "-250"},
      {"0.05", 0.05, 0, false, "0.050000"},
      {"4294967297", 4294967297.0, 4294967297LL, false, "4294967297"},
      {"-9223372036854775808", -9223372036854775808.0, INT64_MIN, false, "-9223372036854775808"},
      {"9223372036854775808", 9223372036854775808.0, INT64_MIN, false, "9223372036854775808"},
      // Degenerate forms keep their value: no zero times infinity.
      {"0e400", 0, 0, false, "0"},
      {"1e400", INFINITY, INT64_MIN, false, "null"},
      {"1e-400", 0, 0, false, "0"},
      {"1e99999999999999999999999", INFINITY, INT64_MIN, false, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Text text(c.text);
    Tree t(WQJNODE_Parse(text.get()));
    ASSERT_NE(t.node, nullptr);
    EXPECT_EQ(t.node->type, eWQJSON_Number);
    EXPECT_EQ(t.node->number, c.value);
    EXPECT_EQ(t.node->integer, c.integer);
    // The sign bit must be set for negative values and for minus zero, which a lone "-" also
    // yields.
    EXPECT_EQ(std::signbit(t.node->number), c.negativeZero || c.value < 0);
    EXPECT_EQ(Compact(t.node), c.printed);
  }
}

TEST(JsonParse, NumbersMatchCorrectlyRoundedConversion) {
  // These texts punish simple digit-by-digit arithmetic. The long one ending in e-390 has more
  // digits than a double's range allows, so collecting them in a double before applying the
  // exponent would overflow to infinity. 9007199254740993 is 2^53 + 1, halfway between two
  // doubles, and must round to the even one, 9007199254740992.
  const char* texts[] = {"0.1", "1.23", "123.456e78", "-0.000000000000000000000000000000000000001",
                         "179769313486231570000000000000000000000000000000000000000000000000000000000000000000000000"
                         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                         "000000000000000000000000000000000000000000000000000000",
                         "1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                         "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                         "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                         "0000000000000000000000000000000000000000000000000000000000000000000000000000e-390",
                         "2.2250738585072014e-308", "9007199254740993"};
  for (const char* s : texts) {
    SCOPED_TRACE(s);
    Tree t(WQJNODE_Parse(s));
    ASSERT_NE(t.node, nullptr);
    // Exact equality is meant: an error in the last bit fails. strtod follows the numeric locale,
    // so this needs one with a decimal point in force.
    EXPECT_EQ(t.node->number, strtod(s, nullptr));
  }
}

TEST(JsonParse, StringEscapes) {
  struct Case {
    std::string text;
    std::string value;
  } cases[] = {
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\u00E9\"", "\xC3\xA9"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"a\\u0000b\"", "ab"},
      {"\"a\\udc00b\"", "ab"},
      {"\"a\\ud83db\"", "ab"},            // high surrogate without a second escape
      {"\"a\\ud83d\\u0041b\"", "ab"},      // second escape no low surrogate: both consumed
      {"\"\\q\\/\\\\\\\"\"", "q/\\\""},
      {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t"},
      {"\"\\u20AC\"", "\xE2\x82\xAC"},
      {"\"\\u0041\"", "A"},
      {"\"\\u004g\"", ""},                 // a non-hex digit makes the value 0
      {"\"\x01\x7F\xFF\"", "\x01\x7F\xFF"},  // other bytes unchanged
      {"\"unterminated", "unterminated"},
      {"\"ends in backslash\\", "ends in backslash"},
      {"\"cut \\u12", "cut "},
      {"\"cut \\u12\"", "cut "},          // the closing quote is not taken as a digit
      {"\"cut pair \\ud83d\\u", "cut pair "},
      {"\"cut pair \\ud83d\\", "cut pair "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Text text(c.text);
    Tree t(WQJNODE_Parse(text.get()));
    // Even the cut-off texts must yield a node: at the top level the end of the text closes an
    // open string.
    ASSERT_NE(t.node, nullptr);
    ASSERT_EQ(t.node->type, eWQJSON_String);
    EXPECT_EQ(std::string(t.node->string), c.value);
  }
  // Inside an array an unterminated string reaches the end of the text.
  Text open("[\"abc");
  EXPECT_EQ(WQJNODE_Parse(open.get()), nullptr);
  // The string is taken as "abc", and the array then finds the NUL at offset 5 in place of a comma
  // or bracket.
  EXPECT_EQ(WQJNODE_GetErrorPosition() - open.get(), 5);
}

TEST(JsonParse, MembersKeepOrderAndDuplicates) {
  Tree t(WQJNODE_Parse("{\"b\":1,\"a\":2,\"b\":3}"));
  ASSERT_NE(t.node, nullptr);
  ASSERT_EQ(WQJNODE_Count(t.node), 3);
  EXPECT_STREQ(WQJNODE_GetAt(t.node, 0)->name, "b");
  EXPECT_STREQ(WQJNODE_GetAt(t.node, 1)->name, "a");
  // The second "b" stays a node of its own with value 3; it neither replaces the first nor is
  // merged with it.
  EXPECT_EQ(WQJNODE_GetAt(t.node, 2)->integer, 3);
  // Siblings are linked both ways, so the backward link is checked as well as the order.
  EXPECT_EQ(WQJNODE_GetAt(t.node, 1)->prev, WQJNODE_GetAt(t.node, 0));
}

TEST(JsonParse, NestingIsLimited) {
  const uint32_t limit = WQJSON_MAX_DEPTH;
  std::string deepest = std::string(limit, '[') + std::string(limit, ']');
  Tree ok(WQJNODE_ParseEx(deepest.c_str(), nullptr, 1));
  EXPECT_NE(ok.node, nullptr);
  // One level too many, but properly closed, so that depth is the sole reason to refuse it. The
  // bracket that goes too far is number limit + 1, which has the zero-based offset limit.
  std::string tooDeep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  EXPECT_EQ(WQJNODE_ParseEx(tooDeep.c_str(), nullptr, 1), nullptr);
  EXPECT_EQ(WQJNODE_GetErrorKind(), eWQJSONError_TooDeep);
  EXPECT_EQ(WQJNODE_GetErrorPosition() - tooDeep.c_str(), static_cast<long>(limit));
  std::string objects;
  // Runs up to and including limit, giving limit + 1 open objects, to show that objects count
  // towards the depth as arrays do.
  for (uint32_t i = 0; i <= limit; ++i) {
    objects += "{\"k\":";
  }
  objects += "1" + std::string(limit + 1, '}');
  EXPECT_EQ(WQJNODE_Parse(objects.c_str()), nullptr);
  EXPECT_EQ(WQJNODE_GetErrorKind(), eWQJSONError_TooDeep);
  // Far beyond the limit the parser neither recurses without end nor crashes.
  std::string huge(1000000, '[');
  EXPECT_EQ(WQJNODE_Parse(huge.c_str()), nullptr);
  EXPECT_EQ(WQJNODE_GetErrorKind(), eWQJSONError_TooDeep);
}

TEST(JsonPrint, StringsEscapeQuotesBackslashesAndControls) {
  // Quotes, backslashes and bytes below 0x20 are escaped, with the short form where JSON has one
  // and lower-case hex digits otherwise. The slash, 0x7f and the UTF-8 bytes pass through as they
  // are.
  Tree t(WQJNODE_NewString("q\"b\\s/\x01\x1f\b\f\n\r\t\x7f\xC3\xA9"));
  EXPECT_EQ(Compact(t.node), "\"q\\\"b\\\\s/\\u0001\\u001f\\b\\f\\n\\r\\t\x7f\xC3\xA9\"");
}

TEST(JsonPrint, FormattedLayout) {
  struct Case {
    const char* text;
    // Members are indented by one tab for each level and a tab follows the colon. An array adds a
    // level but no line break, so the object inside "list" has its member at three tabs and its
    // brace at two. An empty object below the root closes one tab further left than a filled one
    // at the same depth, as "a" shows.
    const char* formatted;
    const char* compact;
  } cases[] = {
      {"{\"a\":1}", "{\n\t\"a\":\t1\n}", "{\"a\":1}"},
      {"{\"n\":\"v\"}", "{\n\t\"n\":\t\"v\"\n}", "{\"n\":\"v\"}"},
      {"[1,2,3]", "[1, 2, 3]", "[1,2,3]"},
      {"[]", "[]", "[]"},
      {"{}", "{\n}", "{}"},
      {"{\"a\":{}}", "{\n\t\"a\":\t{\n}\n}", "{\"a\":{}}"},
      {"{\"a\":{\"b\":{}}}", "{\n\t\"a\":\t{\n\t\t\"b\":\t{\n\t}\n\t}\n}", "{\"a\":{\"b\":{}}}"},
      {"{\"list\":[{\"x\":true},null]}", "{\n\t\"list\":\t[{\n\t\t\t\"x\":\ttrue\n\t\t}, null]\n}",
       "{\"list\":[{\"x\":true},null]}"},
      {"{\"a\":1,\"b\":[false]}", "{\n\t\"a\":\t1,\n\t\"b\":\t[false]\n}", "{\"a\":1,\"b\":[false]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Tree t(WQJNODE_Parse(c.text));
    ASSERT_NE(t.node, nullptr);
    EXPECT_EQ(Formatted(t.node), c.formatted);
    EXPECT_EQ(Compact(t.node), c.compact);
    // A starting size of 1 cannot hold even the shortest output, so the buffer has to grow during
    // printing, while 1024 holds every expected text here. The result must not depend on the size.
    for (uint32_t initial : {1u, 3u, 1024u}) {
      EXPECT_EQ(Take(WQJNODE_PrintInto(t.node, initial, 1)), c.formatted);
      EXPECT_EQ(Take(WQJNODE_PrintInto(t.node, initial, 0)), c.compact);
    }
  }
}

TEST(JsonPrint, NodesWithoutNameOrTextStillPrint) {
  Tree t(WQJNODE_NewObject());
  // Appending to an object gives the child no name; it is printed with an empty one, so the output
  // remains valid JSON.
  WQJNODE_Append(t.node, WQJNODE_NewNumber(1));
  WQJSONNode* empty = WQJNODE_NewArray();
  empty->type = eWQJSON_String;  // a string node without its text
  WQJNODE_AddMember(t.node, "s", empty);
  EXPECT_EQ(Compact(t.node), "{\"\":1,\"s\":\"\"}");
}

TEST(JsonPrint, NumbersFromCreators) {
  // Numbers are printed from a double, which cannot hold 2^53 + 1, so the last digit changes from
  // 3 to 2. This loss is expected behaviour.
  const int64_t big[] = {(1LL << 53) + 1, -5};
  Tree ints(WQJNODE_NewInt64Array(big, 2));
  EXPECT_EQ(Compact(ints.node), "[9007199254740992,-5]");
  const int32_t exact[] = {INT32_MIN, 0, 7};
  Tree i32(WQJNODE_NewIntArray(exact, 3));
  EXPECT_EQ(Compact(i32.node), "[-2147483648,0,7]");
  EXPECT_EQ(WQJNODE_GetAt(i32.node, 0)->integer, INT32_MIN);
  const float floats[] = {0.5f, 2.0f};
  Tree f(WQJNODE_NewFloatArray(floats, 2));
  EXPECT_EQ(Compact(f.node), "[0.500000,2]");
  const double doubles[] = {-1.25, 1e300};
  Tree d(WQJNODE_NewDoubleArray(doubles, 2));
  // The creators treat the integer field as the parser does: 1e300 does not fit and gives
  // INT64_MIN.
  EXPECT_EQ(WQJNODE_GetAt(d.node, 1)->integer, INT64_MIN);
  EXPECT_EQ(Compact(d.node), "[-1.250000,1.000000e+300]");
  // Any value other than zero counts as true, here 3.
  const int32_t flags[] = {0, 3};
  Tree b(WQJNODE_NewBoolArray(flags, 2));
  EXPECT_EQ(Compact(b.node), "[false,true]");
  const char* texts[] = {"x", "y\"z"};
  Tree s(WQJNODE_NewStringArray(texts, 2));
  EXPECT_EQ(Compact(s.node), "[\"x\",\"y\\\"z\"]");
  // A negative count gives an empty array, not a null result.
  Tree none(WQJNODE_NewDoubleArray(doubles, -3));
  EXPECT_EQ(Compact(none.node), "[]");
  const char* withNull[] = {"x", nullptr};
  // One null text makes the whole call fail. The node already built for "x" has to be freed inside
  // the call, since the caller gets nothing to delete.
  EXPECT_EQ(WQJNODE_NewStringArray(withNull, 2), nullptr);
}

TEST(JsonPrint, DecimalPointWhateverTheLocale) {
  vyrtest::TempDir dir;
  // A locale with a decimal comma, built into a private folder.
  vyrtest::ProcessResult built = vyrtest::RunProcess({"localedef", "-i", "de_DE", "-f", "UTF-8", dir / "de_DE.UTF-8"});
  // localedef ends with 1 when it gave warnings but still wrote its output, so that status is let
  // through; setlocale below decides whether the locale can be used.
  if (built.status != 0 && built.status != 1) {
    GTEST_SKIP() << "localedef unavailable: " << built.err;
  }
  // glibc looks in this folder for locales, so it must be set before setlocale is called.
  setenv("LOCPATH", dir.path().c_str(), 1);
  // Copied at once, because the text that setlocale returns may be overwritten by its next call.
  std::string saved = setlocale(LC_NUMERIC, nullptr);
  if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
    unsetenv("LOCPATH");
    GTEST_SKIP() << "the decimal-comma locale could not be loaded";
  }
  char probe[16];
  snprintf(probe, sizeof probe, "%.1f", 1.5);
  EXPECT_STREQ(probe, "1,5");  // the locale is really in force
  // Reading and printing both happen while the comma locale is in force. A reader that followed
  // the locale would stop at the point in "1.5".
  Tree t(WQJNODE_Parse("[1.5,1e-7,1234567890.5]"));
  std::string printed = Compact(t.node);
  // The locale belongs to the whole process, so it is put back before the test ends; other tests
  // here use strtod, which depends on it.
  setlocale(LC_NUMERIC, saved.c_str());
  unsetenv("LOCPATH");
  EXPECT_EQ(printed, "[1.500000,1.000000e-07,1.234568e+09]");
}

TEST(JsonTree, FindMemberIgnoresCaseAndDeepSearchGoesInOrder) {
  Tree t(WQJNODE_Parse("{\"id\":1,\"a\":{\"b\":{\"x\":1}},\"c\":{\"x\":2},\"x\":3}"));
  ASSERT_NE(t.node, nullptr);
  EXPECT_EQ(WQJNODE_FindMember(t.node, "ID")->integer, 1);
  // A plain search looks at direct children alone, so it passes over the two nested "x" members
  // and finds 3.
  EXPECT_EQ(WQJNODE_FindMember(t.node, "x")->integer, 3);
  EXPECT_EQ(WQJNODE_FindMember(t.node, nullptr), nullptr);
  Tree nested(WQJNODE_Parse("{\"a\":{\"b\":{\"x\":1}},\"c\":{\"x\":2}}"));
  EXPECT_EQ(WQJNODE_FindMember(nested.node, "x"), nullptr);
  // The deep search finishes one branch before the next: it goes through "a" and "b" to the value
  // 1 before it would reach the 2 under "c".
  EXPECT_EQ(WQJNODE_FindMemberDeep(nested.node, "X")->integer, 1);
  // Unnamed children match only a NULL name.
  Tree array(WQJNODE_Parse("[5,6]"));
  EXPECT_EQ(WQJNODE_FindMember(array.node, nullptr)->integer, 5);
}

TEST(JsonTree, IndexingDetachingInsertingAndReplacing) {
  Tree t(WQJNODE_Parse("[0,1,2]"));
  // A negative index means the first child, while one past the end gives null.
  EXPECT_EQ(WQJNODE_GetAt(t.node, -1)->integer, 0);
  EXPECT_EQ(WQJNODE_GetAt(t.node, 3), nullptr);
  EXPECT_EQ(WQJNODE_GetAt(t.node, 2)->integer, 2);

  // -5 inserts at the front and 99 appends. Index 2 is counted after the first insertion: in
  // [-1,0,1,2] the 0.5 goes before the 1.
  WQJNODE_InsertAt(t.node, -5, WQJNODE_NewNumber(-1));
  WQJNODE_InsertAt(t.node, 2, WQJNODE_NewNumber(0.5));
  WQJNODE_InsertAt(t.node, 99, WQJNODE_NewNumber(9));
  EXPECT_EQ(Compact(t.node), "[-1,0,0.500000,1,2,9]");

  Tree detached(WQJNODE_DetachAt(t.node, 0));
  ASSERT_NE(detached.node, nullptr);
  // A detached node must let go of its old neighbours, or deleting it would follow the link into
  // the remaining list. The new first child must have no predecessor either.
  EXPECT_EQ(detached.node->next, nullptr);
  EXPECT_EQ(detached.node->prev, nullptr);
  EXPECT_EQ(WQJNODE_GetAt(t.node, 0)->prev, nullptr);
  EXPECT_EQ(WQJNODE_DetachAt(t.node, 10), nullptr);
  WQJNODE_DeleteAt(t.node, 4);
  EXPECT_EQ(Compact(t.node), "[0,0.500000,1,2]");

  EXPECT_EQ(WQJNODE_ReplaceAt(t.node, -1, WQJNODE_NewString("first")), 1);
  EXPECT_EQ(WQJNODE_ReplaceAt(t.node, 3, WQJNODE_NewString("last")), 1);
  // A failed replacement returns 0 and leaves the new node with the caller, so a Tree holds it to
  // have it freed. The nodes in the two successful calls above belong to the array afterwards.
  Tree stays(WQJNODE_NewNull());
  EXPECT_EQ(WQJNODE_ReplaceAt(t.node, 4, stays.node), 0);
  EXPECT_EQ(Compact(t.node), "[\"first\",0.500000,1,\"last\"]");
  // Replacing the last child must also set the new node's backward link.
  EXPECT_EQ(WQJNODE_GetAt(t.node, 3)->prev, WQJNODE_GetAt(t.node, 2));

  Tree obj(WQJNODE_Parse("{\"a\":1,\"B\":2,\"c\":3}"));
  // The match ignores case, but the new node takes the name as given here, so "B" becomes "b" in
  // the output. Detaching by "C" below keeps the stored name "c".
  EXPECT_EQ(WQJNODE_ReplaceMember(obj.node, "b", WQJNODE_NewTrue()), 1);
  Tree unused(WQJNODE_NewFalse());
  EXPECT_EQ(WQJNODE_ReplaceMember(obj.node, "zz", unused.node), 0);
  WQJNODE_DeleteMember(obj.node, "A");
  Tree taken(WQJNODE_DetachMember(obj.node, "C"));
  EXPECT_STREQ(taken.node->name, "c");
  EXPECT_EQ(Compact(obj.node), "{\"b\":true}");
}

TEST(JsonTree, NamesReferencesAndCopies) {
  Tree source(WQJNODE_Parse("{\"list\":[1,{\"k\":\"v\"}],\"s\":\"text\"}"));
  Tree target(WQJNODE_NewObject());
  static const char kConstName[] = "constant";
  WQJSONNode* item = WQJNODE_NewNumber(4);
  ASSERT_EQ(WQJNODE_AddMember(target.node, "first", item), 1);
  ASSERT_EQ(WQJNODE_AddMemberConstName(target.node, kConstName, WQJNODE_NewNull()), 1);
  // Compares pointers, not characters: the name is kept without a copy, so it has to outlive the
  // node. That is why the array is static.
  EXPECT_EQ(WQJNODE_FindMember(target.node, "constant")->name, kConstName);
  ASSERT_EQ(WQJNODE_AddMemberReference(target.node, "ref", WQJNODE_FindMember(source.node, "list")), 1);
  // A reference made by appending does not bring its old name "s" along, so it prints with an
  // empty name.
  ASSERT_EQ(WQJNODE_AppendReference(target.node, WQJNODE_FindMember(source.node, "s")), 1);
  EXPECT_EQ(Compact(target.node), "{\"first\":4,\"constant\":null,\"ref\":[1,{\"k\":\"v\"}],\"\":\"text\"}");

  // A deep copy stands on its own; a shallow one has no children.
  Tree deep(WQJNODE_Duplicate(WQJNODE_FindMember(target.node, "ref"), 1));
  Tree shallow(WQJNODE_Duplicate(source.node, 0));
  EXPECT_EQ(deep.node->type, eWQJSON_Array);
  EXPECT_STREQ(deep.node->name, "ref");
  EXPECT_EQ(shallow.node->child, nullptr);
  // Deleting the referring tree leaves the referred-to values alone.
  WQJNODE_Delete(target.node);
  target.node = nullptr;
  // Writes into the source's text after the deletion. Had the reference's deletion freed that
  // text, this would touch released memory.
  WQJNODE_FindMember(source.node, "s")->string[0] = 'T';
  EXPECT_EQ(Compact(source.node), "{\"list\":[1,{\"k\":\"v\"}],\"s\":\"Text\"}");
  EXPECT_EQ(Compact(deep.node), "[1,{\"k\":\"v\"}]");
}

TEST(JsonTree, DeleteOfAFirstChildFreesItsWholeList) {
  Tree t(WQJNODE_Parse("[[1,2],{\"a\":\"b\"},\"c\"]"));
  WQJSONNode* first = t.node->child;
  // Cut off before the deletion, otherwise the Tree destructor would free the same children a
  // second time.
  t.node->child = nullptr;
  WQJNODE_Delete(first);  // the leak checker reports any node left behind
  EXPECT_EQ(WQJNODE_Count(t.node), 0);
}

TEST(JsonMinify, RemovesBlanksAndCommentsOutsideStrings) {
  struct Case {
    std::string text;
    std::string minified;
  } cases[] = {
      {" { \"a b\" : [ 1 , 2 ] }\n", "{\"a b\":[1,2]}"},
      {"[1, // one\n 2 /* two */]", "[1,2]"},
      {"\"keep // this /* and */ \\\" this\"", "\"keep // this /* and */ \\\" this\""},
      {"[1] /* never closed", "[1]"},
      {"[1] // to the end", "[1]"},
      {"\"ends in backslash\\", "\"ends in backslash\\"},
      {"\"open string", "\"open string"},
      {"[1]/", "[1]/"},
      {"[1]/*", "[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Text text(c.text);
    // Works in place, so it needs a writable buffer and not a literal.
    WQJNODE_Minify(text.get());
    EXPECT_EQ(std::string(text.get()), c.minified);
  }
}

// --- inputs in the style of the public JSON parser test suite --------------

std::string DataDir() { return vyrtest::SourceDir() + "/foundation/tests/data/json"; }

// Returns an empty list when the folder cannot be opened; the callers' minimum counts turn that
// into a failure.
std::vector<std::string> SuiteFiles() {
  std::vector<std::string> names;
  DIR* dir = opendir(DataDir().c_str());
  if (dir == nullptr) {
    return names;
  }
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    // The size test comes first so that the subtraction cannot wrap around for short names.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
      names.push_back(name);
    }
  }
  closedir(dir);
  // readdir gives no fixed order, so sorting makes runs repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Reads lines of a file name and a verdict. A name listed here takes precedence over the outcome
// its first letter suggests.
std::map<std::string, bool> Expectations() {
  std::map<std::string, bool> accepted;
  std::ifstream in(DataDir() + "/expectations.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream words(line);
    std::string name;
    std::string verdict;
    words >> name >> verdict;
    // Any word other than "accept" is stored as a rejection.
    accepted[name] = verdict == "accept";
  }
  return accepted;
}

TEST(JsonSuite, AcceptsAndRejectsAsExpected) {
  std::vector<std::string> names = SuiteFiles();
  // Without a minimum, a missing folder would let the loop below pass without checking anything.
  ASSERT_GT(names.size(), 150u);
  std::map<std::string, bool> expected = Expectations();
  size_t checked = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    bool accept;
    auto it = expected.find(name);
    if (it != expected.end()) {
      accept = it->second;
    } else {
      // A first letter of y means accept and n means reject. Other names have no built-in outcome
      // and need a line in the expectations file.
      ASSERT_TRUE(name[0] == 'y' || name[0] == 'n') << "outcome not stated";
      accept = name[0] == 'y';
    }
    Text text(vyrtest::ReadFile(DataDir() + "/" + name));
    Tree t(WQJNODE_ParseEx(text.get(), nullptr, 1));
    EXPECT_EQ(t.node != nullptr, accept);
    if (t.node == nullptr) {
      // A refusal must come from the text itself; running out of memory would look like a correct
      // rejection.
      EXPECT_NE(WQJNODE_GetErrorKind(), eWQJSONError_OutOfMemory);
    }
    ++checked;
  }
  EXPECT_EQ(checked, names.size());
  // The reverse check: an expectation whose file was renamed or removed is reported too.
  for (const auto& [name, verdict] : expected) {
    EXPECT_TRUE(std::find(names.begin(), names.end(), name) != names.end()) << name << " is listed but missing";
  }
}

// Python's json module reads each accepted input and our printed text of it;
// both must give the same values (numbers to the six digits we print).
TEST(JsonSuite, PrintedTextReadsBackAsPythonReadsTheInput) {
  vyrtest::TempDir dir;
  std::string list;
  size_t count = 0;
  for (const std::string& name : SuiteFiles()) {
    if (name[0] != 'y') {
      continue;
    }
    Text text(vyrtest::ReadFile(DataDir() + "/" + name));
    Tree t(WQJNODE_ParseEx(text.get(), nullptr, 1));
    ASSERT_NE(t.node, nullptr) << name;
    // Output files are numbered, "0.compact" and "0.formatted" first, so they do not depend on the
    // sample's name.
    std::string stem = dir / std::to_string(count);
    vyrtest::WriteFile(stem + ".compact", Compact(t.node));
    vyrtest::WriteFile(stem + ".formatted", Formatted(t.node));
    // The script splits this line at the tab into the source path and the stem of the two printed
    // files.
    list += DataDir() + "/" + name + "\t" + stem + "\n";
    ++count;
  }
  vyrtest::WriteFile(dir / "list", list);
  // Booleans are compared before numbers because Python's bool is a kind of int and True would
  // equal 1. The tolerance covers the printed digits: 1234567890.5 comes back as 1234568000, a
  // relative error of about 9e-8. The absolute tolerance is for values near zero, where six
  // decimals leave few digits.
  const char* script = R"PY(
import json, math, sys
def same(a, b):
    if isinstance(a, bool) or isinstance(b, bool) or a is None or b is None:
        return a is b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return math.isclose(a, b, rel_tol=1e-6, abs_tol=1e-6)
    if isinstance(a, str) and isinstance(b, str):
        return a == b
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return False
# NUL cannot live in a NUL-terminated text: a \u0000 escape gives nothing.
def strip_nul(v):
    if isinstance(v, str):
        return v.replace('\0', '')
    if isinstance(v, list):
        return [strip_nul(x) for x in v]
    if isinstance(v, dict):
        return {strip_nul(k): strip_nul(x) for k, x in v.items()}
    return v
bad = 0
for line in open(sys.argv[1]):
    source, stem = line.rstrip('\n').split('\t')
    want = strip_nul(json.loads(open(source, 'rb').read().decode('utf-8')))
    for kind in ('compact', 'formatted'):
        got = json.loads(open(stem + '.' + kind, 'rb').read().decode('utf-8'))
        if not same(want, got):
            bad += 1
            print('mismatch', kind, source, repr(want)[:200], repr(got)[:200])
print('checked')
sys.exit(1 if bad else 0)
)PY";
  vyrtest::WriteFile(dir / "check.py", script);
  vyrtest::ProcessResult r = vyrtest::RunProcess({"/usr/bin/python3", dir / "check.py", dir / "list"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The word is printed after the loop, so finding it proves that the script got through the whole
  // list.
  EXPECT_NE(r.out.find("checked"), std::string::npos);
  EXPECT_GT(count, 60u);
}

}  // namespace

}  // namespace json_text_test
