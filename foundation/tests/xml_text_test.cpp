// Escaping for element content, XPath string literals and the XML character
// test.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <cstdlib>
#include <random>
#include <string>

#include "foundation/wqconv.h"
#include "foundation/wqxml.h"

namespace xml_text_test {

namespace {

// Checks the text helpers of the XML layer: escaping for element content, quoting for XPath and
// the test for characters XML can carry. Escape and Quote wrap the calls so that tables of inputs
// can be compared directly, and the quoting is also run through libxml2's own XPath evaluator.
std::wstring Escape(const wchar_t* text) {
  wchar_t* out = nullptr;
  EXPECT_EQ(WQXML_EscapeText(text, &out), S_OK);
  std::wstring result = out != nullptr ? out : L"<null>";
  free(out);
  return result;
}

std::wstring Quote(const std::wstring& value) {
  wchar_t* out = nullptr;
  EXPECT_EQ(WQXML_QuoteXPathLiteral(value.c_str(), &out), S_OK);
  std::wstring result = out != nullptr ? out : L"<null>";
  free(out);
  return result;
}

TEST(XmlText, EscapeReplacesFiveCharacters) {
  struct Case {
    const wchar_t* text;
    const wchar_t* expected;
  };
  // Apostrophes, tabs and line feeds pass unchanged. Existing references are not recognised, so
  // "&amp;" is escaped again. The long run of carriage returns grows from one to five characters
  // each, which the output buffer has to allow for.
  const Case cases[] = {
      {L"", L""},
      {L"plain text", L"plain text"},
      {L"\r<'", L"&#13;&lt;'"},
      {L"a>b<c&d\"e", L"a&gt;b&lt;c&amp;d&quot;e"},
      {L"tab\tline\napostrophe'", L"tab\tline\napostrophe'"},
      {L"&amp;", L"&amp;amp;"},
      {L"\"", L"&quot;"},
      {L"\"\"\"\"", L"&quot;&quot;&quot;&quot;"},
      {L"\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r",
       L"&#13;&#13;&#13;&#13;&#13;&#13;&#13;&#13;&#13;&#13;&#13;&#13;&#13;&#13;&#13;&#13;&#13;&#13;&#13;&#13;&#13;"
       L"&#13;&#13;&#13;&#13;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Escape(c.text), c.expected);
  }
}

TEST(XmlText, QuoteForms) {
  struct Case {
    const wchar_t* value;
    const wchar_t* expected;
  };
  // XPath literals have no escapes, so a value with quotes is cut into pieces for concat, each
  // quote wrapped in the other kind. A value that is just one quote needs no concat. The spacing
  // is compared too: a blank follows the comma before a quote piece, none before a text piece.
  const Case cases[] = {
      {L"abc", L"'abc'"},
      {L"", L"''"},
      {L"it's", L"concat('it', \"'\",'s')"},
      {L"\"x", L"concat('\"','x')"},
      {L"'", L"\"'\""},
      {L"\"", L"'\"'"},
      {L"''", L"concat(\"'\", \"'\")"},
      {L"a\"b'c", L"concat('a', '\"','b', \"'\",'c')"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.value), c.expected) << "value: " << static_cast<const void*>(c.value);
  }
}

// libxml2 evaluates every quoted value back to the value itself.
TEST(XmlText, QuotedLiteralsEvaluateToTheValue) {
  xmlInitParser();
  xmlDoc* doc = xmlReadMemory("<r/>", 4, "t", nullptr, 0);
  ASSERT_NE(doc, nullptr);
  xmlXPathContext* ctx = xmlXPathNewContext(doc);
  // The fixed seed repeats the same values on each run, so the round number in a failure message
  // is enough to find the value again.
  std::mt19937 rng(7);
  const wchar_t alphabet[] = L"ab '\"\u00e9\u4e2d";
  for (int round = 0; round < 500; ++round) {
    std::wstring value;
    size_t length = rng() % 8;
    for (size_t i = 0; i < length; ++i) {
      // The 1 subtracted leaves out the terminating zero of the array. Both quote kinds are in the
      // alphabet, and a length of 0 to 7 also covers the empty value.
      value += alphabet[rng() % (sizeof alphabet / sizeof alphabet[0] - 1)];
    }
    // Both quoted forms, a plain literal and a concat call, are valid as the argument of string(),
    // and the result type is a string either way.
    std::wstring expression = L"string(" + Quote(value) + L")";
    char* utf8 = nullptr;
    ASSERT_EQ(WQUTF8_FromWide(expression.c_str(), &utf8), S_OK);
    xmlXPathObject* result = xmlXPathEvalExpression(reinterpret_cast<xmlChar*>(utf8), ctx);
    free(utf8);
    ASSERT_NE(result, nullptr) << "expression did not parse, round " << round;
    ASSERT_EQ(result->type, XPATH_STRING);
    char* expected = nullptr;
    ASSERT_EQ(WQUTF8_FromWide(value.c_str(), &expected), S_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(result->stringval), expected) << "round " << round;
    free(expected);
    xmlXPathFreeObject(result);
  }
  xmlXPathFreeContext(ctx);
  xmlFreeDoc(doc);
}

TEST(XmlText, CharactersXmlCanCarry) {
  struct Case {
    std::wstring text;
    bool ok;
  };
  // The values sit at the edges of the allowed ranges: 0x7F passes while 0x1F does not, U+FFFD
  // passes and U+FFFE does not, and 0x10FFFF is the last one accepted. One element per character
  // relies on a 32-bit wchar_t.
  const Case cases[] = {
      {L"plain", true},
      {L"tab\tlf\ncr\r", true},
      {std::wstring(1, 0x1), false},
      {std::wstring(1, 0x1F), false},
      {std::wstring(1, 0x7F), true},
      {std::wstring(1, 0xD800), false},
      {std::wstring(1, 0xFFFE), false},
      {std::wstring(1, 0xFFFD), true},
      {std::wstring(1, 0x10FFFF), true},
      {std::wstring(1, static_cast<wchar_t>(0x110000)), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WQXML_IsXmlText(c.text.c_str()), c.ok) << std::hex << static_cast<uint32_t>(c.text[0]);
  }
}

}  // namespace

}  // namespace xml_text_test
