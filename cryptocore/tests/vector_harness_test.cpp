// The shared vector reader: the JSON model it builds and the checks it
// applies to vector files, and that every shared vector file loads whole.
#include <dirent.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "testenv.h"
#include "wycheproof.h"

namespace vector_harness_test {

namespace {

using vyrtest::JsonValue;
using vyrtest::ParseJson;

TEST(JsonReader, BuildsValuesOfEveryKind) {
  JsonValue v;
  std::string error;
  // The raw string hands the escapes to the parser undecoded, so the parser itself must turn them
  // into characters.
  ASSERT_TRUE(ParseJson(R"( {"a": [1, -2, 3.5, 1e3, true, false, null],
                             "s": "x\"\\\/\n\u00e9\ud83d\ude00", "o": {}, "e": []} )",
                        &v, &error))
      << error;
  ASSERT_TRUE(v.isObject());
  const JsonValue* a = v.Find("a");
  ASSERT_NE(a, nullptr);
  // This stops the test before the indexing below could run past the end of a shorter array.
  ASSERT_EQ(a->items().size(), 7u);
  EXPECT_TRUE(a->items()[0].isInteger());
  EXPECT_EQ(a->items()[0].intValue(), 1);
  EXPECT_EQ(a->items()[1].intValue(), -2);
  EXPECT_FALSE(a->items()[2].isInteger());
  EXPECT_DOUBLE_EQ(a->items()[2].numberValue(), 3.5);
  // 1e3 has a whole value but still isn't an integer: a number written with an exponent is only
  // readable through numberValue().
  EXPECT_FALSE(a->items()[3].isInteger());
  EXPECT_DOUBLE_EQ(a->items()[3].numberValue(), 1000.0);
  EXPECT_TRUE(a->items()[4].isBool() && a->items()[4].boolValue());
  EXPECT_TRUE(a->items()[5].isBool() && !a->items()[5].boolValue());
  EXPECT_TRUE(a->items()[6].isNull());
  EXPECT_EQ(v.Find("s")->stringValue(), "x\"\\/\n\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE(v.Find("o")->isObject());
  EXPECT_TRUE(v.Find("e")->isArray());
  EXPECT_EQ(v.Find("missing"), nullptr);
}

TEST(JsonReader, RefusesMalformedText) {
  // Among the less obvious cases are a leading zero, a surrogate half without its partner, a
  // second top-level value and a raw newline inside a string; "\"a\nb\"" holds a real line break,
  // not an escape.
  const char* bad[] = {
      "",          "{",          "[1,]",          "{\"a\" 1}", "{\"a\":1,}", "[01]",     "[1.]",
      "[.5]",      "\"abc",      "\"\\x\"",       "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"", "tru",
      "[1] [2]",   "{\"a\":1 \"b\":2}", "\"a\nb\"", "-",        "[1e]",
  };
  for (const char* text : bad) {
    JsonValue v;
    std::string error;
    EXPECT_FALSE(ParseJson(text, &v, &error)) << "accepted: " << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(JsonReader, RefusesRunawayNesting) {
  // The brackets balance, so depth alone is the reason to refuse this text.
  std::string deep(1000, '[');
  deep += std::string(1000, ']');
  JsonValue v;
  std::string error;
  EXPECT_FALSE(ParseJson(deep, &v, &error));
}

TEST(HexFields, ConvertBothWays) {
  std::vector<uint8_t> b;
  ASSERT_TRUE(vyrtest::HexToBytes("00ff7Fa0", &b));
  EXPECT_EQ(b, (std::vector<uint8_t>{0x00, 0xff, 0x7f, 0xa0}));
  EXPECT_EQ(vyrtest::BytesToHex(b), "00ff7fa0");
  // An odd number of digits fails, as do characters outside the hex alphabet.
  EXPECT_FALSE(vyrtest::HexToBytes("abc", &b));
  EXPECT_FALSE(vyrtest::HexToBytes("zz", &b));
  // Empty text is a successful conversion to no bytes, and nothing from the earlier conversion may
  // remain in b.
  ASSERT_TRUE(vyrtest::HexToBytes("", &b));
  EXPECT_TRUE(b.empty());
}

// numberOfTests must equal the total over all groups, here 2 + 1 = 3. ReportsBadFilesAndFields
// searches for that entry by its exact spelling, so keep its spacing and value in step with the
// search there.
constexpr const char* kSmallFile = R"({
  "algorithm": "X", "schema": "s.json", "numberOfTests": 3,
  "testGroups": [
    {"type": "T", "keySize": 128, "key": "0102", "tests": [
      {"tcId": 1, "comment": "first", "flags": ["A", "B"], "msg": "", "result": "valid"},
      {"tcId": 2, "comment": "", "flags": [], "msg": "ff", "result": "invalid"}
    ]},
    {"type": "T", "tests": [
      {"tcId": 3, "msg": "00", "n": 7, "result": "acceptable"}
    ]}
  ]
})";

TEST(VectorFile, ReadsGroupsTestsAndFields) {
  vyrtest::wycheproof::File f;
  ASSERT_TRUE(vyrtest::wycheproof::LoadText(kSmallFile, "small", &f));
  EXPECT_EQ(f.algorithm, "X");
  EXPECT_EQ(f.schema, "s.json");
  ASSERT_EQ(f.groups.size(), 2u);
  const auto& g = f.groups[0];
  EXPECT_EQ(g.type, "T");
  EXPECT_EQ(g.Int("keySize"), 128);
  EXPECT_EQ(g.Bytes("key"), (std::vector<uint8_t>{1, 2}));
  ASSERT_EQ(g.tests.size(), 2u);
  EXPECT_EQ(g.tests[0].tcId, 1);
  EXPECT_TRUE(g.tests[0].expectValid());
  EXPECT_TRUE(g.tests[0].HasFlag("B"));
  EXPECT_FALSE(g.tests[0].HasFlag("C"));
  EXPECT_TRUE(g.tests[0].Bytes("msg").empty());
  // The comment goes in parentheses and the flags in brackets; tcId 2 below has both empty, and
  // neither pair of marks appears.
  EXPECT_EQ(g.tests[0].Describe(), "tcId 1 (first) [A, B]");
  EXPECT_TRUE(g.tests[1].expectInvalid());
  EXPECT_EQ(g.tests[1].Bytes("msg"), (std::vector<uint8_t>{0xff}));
  EXPECT_EQ(g.tests[1].Describe(), "tcId 2");
  EXPECT_TRUE(f.groups[1].tests[0].acceptable());
  EXPECT_EQ(f.groups[1].tests[0].Int("n"), 7);
  EXPECT_FALSE(f.groups[1].tests[0].Has("comment"));
}

TEST(VectorFile, ReportsBadFilesAndFields) {
  vyrtest::wycheproof::File f;
  std::string wrongCount = kSmallFile;
  // The 18 characters replaced are the quoted name (15) plus colon, space and digit (3). The
  // claimed count becomes 4 while the groups still hold 3 tests.
  wrongCount.replace(wrongCount.find("\"numberOfTests\": 3"), 18, "\"numberOfTests\": 4");
  // The macro demands exactly one failure containing the given text. The inner EXPECT_FALSE passes
  // when LoadText returns false, so that one failure has to come from LoadText itself; a true
  // return would add a second and fail the test.
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(vyrtest::wycheproof::LoadText(wrongCount, "c", &f)), "numberOfTests");
  EXPECT_NONFATAL_FAILURE(
      EXPECT_FALSE(vyrtest::wycheproof::LoadText(R"({"testGroups":[{"tests":[{"tcId":1}]}]})", "r", &f)),
      "lacks tcId or result");
  EXPECT_NONFATAL_FAILURE(
      EXPECT_FALSE(vyrtest::wycheproof::LoadText(
          R"({"testGroups":[{"tests":[{"tcId":1,"result":"maybe"}]}]})", "u", &f)),
      "unknown result");
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(vyrtest::wycheproof::LoadText("{}", "g", &f)), "no testGroups");
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(vyrtest::wycheproof::LoadText("{", "j", &f)), "not JSON");

  // The refused loads above also wrote to f or left it unfilled, so it is loaded afresh. t refers
  // into f, which must not be reloaded while t is in use.
  ASSERT_TRUE(vyrtest::wycheproof::LoadText(kSmallFile, "small", &f));
  const auto& t = f.groups[0].tests[0];
  EXPECT_NONFATAL_FAILURE(t.Bytes("nothere"), "missing");
  // This field is present but holds "first", which separates bad content from an absent field.
  EXPECT_NONFATAL_FAILURE(t.Bytes("comment"), "not hex");
  EXPECT_NONFATAL_FAILURE(t.Int("msg"), "not an integer");
}

// Every vector file in the repository parses and holds as many tests as it says.
TEST(VectorFile, EveryFileLoads) {
  std::string dir = vyrtest::DataDir() + "/wycheproof";
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  size_t files = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // The length check must come first: for ".." the subtraction 2 - 5 would wrap around and
    // substr would throw.
    if (name.size() < 5 || name.substr(name.size() - 5) != ".json") {
      continue;
    }
    SCOPED_TRACE(name);
    vyrtest::wycheproof::File f;
    // EXPECT rather than ASSERT lets the loop go on to the remaining files after a bad one and
    // still reach closedir.
    EXPECT_TRUE(vyrtest::wycheproof::Load(name, &f));
    EXPECT_GT(f.TestCount(), 0u);
    ++files;
  }
  closedir(d);
  // Without this, a directory holding no .json files would pass with nothing checked.
  EXPECT_GT(files, 0u);
}

}  // namespace

}  // namespace vector_harness_test
