/*
 * Reads Wycheproof test vector files into groups and tests that the test programs can walk. Load
 * finds the file, LoadPath reads it, and LoadText parses it with a small strict JSON parser and
 * then checks and copies the parts each test has in common. The JSON tree stays in File::root, and
 * groups and tests are built with pointers to its nodes, so it must not change afterwards. Fields
 * gives typed access to the remaining values and reports a missing or mistyped one as a test
 * failure.
 */
#include "wycheproof.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testenv.h"

namespace vyrtest {

// Searches in file order, so the first of several members with the same name wins. A value that is
// not an object gives nullptr, as a missing name does. The pointer leads into this value and lasts
// no longer than it.
const JsonValue* JsonValue::Find(std::string_view name) const {
  if (kind_ != Kind::kObject) {
    return nullptr;
  }
  for (const auto& m : members_) {
    if (m.first == name) {
      return &m.second;
    }
  }
  return nullptr;
}

// A recursive descent parser in one pass. All methods share the cursor pos_, which never goes
// beyond the end of text_, and return false once something is wrong; the cursor then stays near
// the fault for Where to report.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  bool ParseDocument(JsonValue* out, std::string* error) {
    SkipSpace();
    if (!ParseValue(out, 0)) {
      *error = Where();
      return false;
    }
    SkipSpace();
    // A document is exactly one value: "1 2" parses the 1 and is refused here.
    if (pos_ != text_.size()) {
      error_ = "trailing characters";
      *error = Where();
      return false;
    }
    return true;
  }

 private:
  // Bounds the recursion, and with it the stack. The root has depth 0, so 201 nested arrays pass
  // and the 202nd, at depth 201, fails.
  static constexpr int kMaxDepth = 200;

  std::string Where() const {
    size_t line = 1;
    size_t col = 1;
    for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    std::ostringstream s;
    s << error_ << " at line " << line << ", column " << col;
    return s.str();
  }

  // Keeps the first message. It returns false so that callers can fail in one statement.
  bool Fail(const char* what) {
    if (error_.empty()) {
      error_ = what;
    }
    return false;
  }

  // JSON allows just these four characters; isspace would take more.
  void SkipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // substr stops at the end of the text, so a cut-off "tru" simply differs. What follows the word
  // is left to the caller: "truex" matches here and then fails as trailing characters.
  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      return Fail("unknown literal");
    }
    pos_ += word.size();
    return true;
  }

  // Expects the cursor on the first character of the value, with white space already skipped, and
  // out freshly made, since strings, members and items are appended to it. After a failure out may
  // be partly filled.
  bool ParseValue(JsonValue* out, int depth) {
    if (depth > kMaxDepth) {
      return Fail("nesting too deep");
    }
    if (pos_ >= text_.size()) {
      return Fail("unexpected end");
    }
    char c = text_[pos_];
    switch (c) {
      case '{':
        return ParseObject(out, depth);
      case '[':
        return ParseArray(out, depth);
      case '"':
        out->kind_ = JsonValue::Kind::kString;
        return ParseString(&out->string_);
      case 't':
        out->kind_ = JsonValue::Kind::kBool;
        out->bool_ = true;
        return Literal("true");
      case 'f':
        out->kind_ = JsonValue::Kind::kBool;
        out->bool_ = false;
        return Literal("false");
      case 'n':
        out->kind_ = JsonValue::Kind::kNull;
        return Literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          return ParseNumber(out);
        }
        return Fail("unexpected character");
    }
  }

  bool ParseObject(JsonValue* out, int depth) {
    out->kind_ = JsonValue::Kind::kObject;
    ++pos_;  // '{'
    SkipSpace();
    // Tested only before the first member. After a comma a name is required, so {"a":1,} is
    // refused.
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '"') {
        return Fail("expected member name");
      }
      std::string name;
      if (!ParseString(&name)) {
        return false;
      }
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != ':') {
        return Fail("expected ':'");
      }
      ++pos_;
      SkipSpace();
      // The member is added first and its value parsed in place, which saves copying a subtree.
      // The address stays good because nested calls append only to that value's own lists.
      out->members_.emplace_back(std::move(name), JsonValue());
      if (!ParseValue(&out->members_.back().second, depth + 1)) {
        return false;
      }
      SkipSpace();
      if (pos_ >= text_.size()) {
        return Fail("unexpected end in object");
      }
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return Fail("expected ',' or '}'");
    }
  }

  bool ParseArray(JsonValue* out, int depth) {
    out->kind_ = JsonValue::Kind::kArray;
    ++pos_;  // '['
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      // As with members, the item is parsed where it will stay. In [1,] the second item meets the
      // closing bracket and fails as an unexpected character.
      out->items_.emplace_back();
      if (!ParseValue(&out->items_.back(), depth + 1)) {
        return false;
      }
      SkipSpace();
      if (pos_ >= text_.size()) {
        return Fail("unexpected end in array");
      }
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return Fail("expected ',' or ']'");
    }
  }

  bool Hex4(uint32_t* value) {
    // The subtraction cannot wrap, since pos_ is at most the size.
    if (text_.size() - pos_ < 4) {
      return Fail("short \\u escape");
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char h = text_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return Fail("bad \\u escape");
      }
    }
    *value = v;
    return true;
  }

  // Takes a code point that is no surrogate and at most 0x10FFFF, which ParseString ensures. The
  // first byte tells the length and each later byte carries six bits: 0xE9 is split into 3 and
  // 0x29 and becomes C3 A9.
  static void AppendUtf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Appends the decoded text to out. Bytes that are not part of an escape are copied unchanged, so
  // UTF-8 in the file stays UTF-8.
  bool ParseString(std::string* out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= text_.size()) {
        return Fail("unterminated string");
      }
      char c = text_[pos_++];
      if (c == '"') {
        return true;
      }
      // The cast is needed where char is signed: bytes of UTF-8 sequences would be negative there
      // and be taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return Fail("control character in string");
      }
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) {
        return Fail("unterminated escape");
      }
      char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(&cp)) {
            return false;
          }
          // Code points above 0xFFFF come as two escapes, a high and a low surrogate. Either one
          // alone is refused, as it has no valid UTF-8 form.
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t low = 0;
            if (text_.substr(pos_, 2) != "\\u") {
              return Fail("lone high surrogate");
            }
            pos_ += 2;
            if (!Hex4(&low)) {
              return false;
            }
            if (low < 0xDC00 || low > 0xDFFF) {
              return Fail("bad low surrogate");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return Fail("lone low surrogate");
          }
          AppendUtf8(cp, out);
          break;
        }
        default:
          return Fail("unknown escape");
      }
    }
  }

  bool ParseNumber(JsonValue* out) {
    size_t start = pos_;
    if (text_[pos_] == '-') {
      ++pos_;
    }
    // Moves over a run of digits and returns its length, so that 0 means a required digit is
    // missing.
    auto digits = [&] {
      size_t s = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        ++pos_;
      }
      return pos_ - s;
    };
    if (pos_ >= text_.size()) {
      return Fail("bad number");
    }
    // A leading zero stands alone. In 012 the number ends after the 0, and the caller then fails
    // on the 1.
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return Fail("bad number");
    }
    bool integer = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (digits() == 0) {
        return Fail("bad fraction");
      }
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        ++pos_;
      }
      if (digits() == 0) {
        return Fail("bad exponent");
      }
    }
    out->kind_ = JsonValue::Kind::kNumber;
    // The number's spelling is kept as well. The copy also gives strtod and strtoll the
    // terminating NUL that a string_view lacks.
    out->string_ = std::string(text_.substr(start, pos_ - start));
    out->number_ = std::strtod(out->string_.c_str(), nullptr);
    // Only a number written without fraction or exponent counts as an integer, so 1.0 and 1e3 do
    // not.
    if (integer) {
      // strtoll reports overflow only through errno and does not clear it. A value such as
      // 9223372036854775808, one above the largest long long, therefore stays a plain number.
      errno = 0;
      long long v = std::strtoll(out->string_.c_str(), nullptr, 10);
      if (errno == 0) {
        out->isInteger_ = true;
        out->integer_ = v;
      }
    }
    return true;
  }

  // Only a view: the caller's text must outlive the parser. The parsed values hold copies and do
  // not depend on it.
  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
};

// out is reset first because the parser appends to what it finds there. error may be null when the
// caller does not want the message.
bool ParseJson(std::string_view text, JsonValue* out, std::string* error) {
  *out = JsonValue();
  std::string dummy;
  JsonParser parser(text);
  return parser.ParseDocument(out, error ? error : &dummy);
}

// Two digits make a byte, in either case: "a5" gives 10 << 4 | 5 = 165. Empty text is valid and
// gives no bytes. Odd length or a character that is no hex digit gives false, and out is then
// empty.
bool HexToBytes(std::string_view hex, std::vector<uint8_t>* out) {
  out->clear();
  if (hex.size() % 2 != 0) {
    return false;
  }
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      out->clear();
      return false;
    }
    out->push_back(static_cast<uint8_t>((hi << 4) | lo));
  }
  return true;
}

// The digits are lower case, so a comparison with hex text from elsewhere must allow for its case.
// A length of 0 gives an empty string without reading data.
std::string BytesToHex(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    s.push_back(kDigits[data[i] >> 4]);
    s.push_back(kDigits[data[i] & 15]);
  }
  return s;
}

namespace wycheproof {

bool Fields::Has(std::string_view name) const { return Get(name) != nullptr; }

std::string Fields::Str(std::string_view name) const {
  const JsonValue* v = Get(name);
  if (v == nullptr || !v->isString()) {
    ADD_FAILURE() << "vector field '" << name << "' is missing or not a string";
    return {};
  }
  return v->stringValue();
}

// Both a missing field and bad hex add a test failure and give no bytes, while an empty string in
// the file gives no bytes without a failure. The caller goes on in each case.
std::vector<uint8_t> Fields::Bytes(std::string_view name) const {
  std::vector<uint8_t> bytes;
  const JsonValue* v = Get(name);
  if (v == nullptr || !v->isString()) {
    ADD_FAILURE() << "vector field '" << name << "' is missing or not a string";
    return bytes;
  }
  if (!HexToBytes(v->stringValue(), &bytes)) {
    ADD_FAILURE() << "vector field '" << name << "' is not hex: " << v->stringValue();
  }
  return bytes;
}

// A number with a fraction or exponent, or one too large for the parser's integer, is reported
// too; the result is then 0.
int64_t Fields::Int(std::string_view name) const {
  const JsonValue* v = Get(name);
  if (v == nullptr || !v->isNumber() || !v->isInteger()) {
    ADD_FAILURE() << "vector field '" << name << "' is missing or not an integer";
    return 0;
  }
  return v->intValue();
}

bool Test::HasFlag(std::string_view flag) const {
  for (const auto& f : flags) {
    if (f == flag) {
      return true;
    }
  }
  return false;
}

// Names a test in failure messages, for example: tcId 7 (short tag) [A, B]. Empty parts are left
// out with their brackets.
std::string Test::Describe() const {
  std::ostringstream s;
  s << "tcId " << tcId;
  if (!comment.empty()) {
    s << " (" << comment << ")";
  }
  if (!flags.empty()) {
    s << " [";
    for (size_t i = 0; i < flags.size(); ++i) {
      s << (i ? ", " : "") << flags[i];
    }
    s << "]";
  }
  return s.str();
}

size_t File::TestCount() const {
  size_t n = 0;
  for (const auto& g : groups) {
    n += g.tests.size();
  }
  return n;
}

namespace {

// tcId and result are required, as no test can be judged without them. comment and flags are
// optional and are passed over when they have another type.
bool ReadTest(const JsonValue& json, const std::string& where, Test* test) {
  if (!json.isObject()) {
    ADD_FAILURE() << where << ": a test is not an object";
    return false;
  }
  const JsonValue* id = json.Find("tcId");
  const JsonValue* result = json.Find("result");
  if (id == nullptr || !id->isInteger() || result == nullptr || !result->isString()) {
    ADD_FAILURE() << where << ": a test lacks tcId or result";
    return false;
  }
  test->tcId = id->intValue();
  const std::string& r = result->stringValue();
  if (r == "valid") {
    test->result = Result::kValid;
  } else if (r == "invalid") {
    test->result = Result::kInvalid;
  } else if (r == "acceptable") {
    test->result = Result::kAcceptable;
  } else {
    // An unknown verdict stops the load instead of being taken for one of the three.
    ADD_FAILURE() << where << ": tcId " << test->tcId << " has unknown result '" << r << "'";
    return false;
  }
  if (const JsonValue* c = json.Find("comment"); c != nullptr && c->isString()) {
    test->comment = c->stringValue();
  }
  if (const JsonValue* f = json.Find("flags"); f != nullptr && f->isArray()) {
    for (const auto& item : f->items()) {
      if (item.isString()) {
        test->flags.push_back(item.stringValue());
      }
    }
  }
  return true;
}

}  // namespace

bool LoadText(std::string_view text, const std::string& name, File* out) {
  *out = File();
  out->name = name;
  // The tree is on the heap, so its nodes keep their addresses when the File is moved.
  out->root = std::make_unique<JsonValue>();
  std::string error;
  if (!ParseJson(text, out->root.get(), &error)) {
    ADD_FAILURE() << name << ": not JSON: " << error;
    return false;
  }
  const JsonValue& root = *out->root;
  if (const JsonValue* a = root.Find("algorithm"); a != nullptr && a->isString()) {
    out->algorithm = a->stringValue();
  }
  if (const JsonValue* s = root.Find("schema"); s != nullptr && s->isString()) {
    out->schema = s->stringValue();
  }
  const JsonValue* count = root.Find("numberOfTests");
  const JsonValue* groups = root.Find("testGroups");
  // Unlike algorithm and schema, which may be absent, testGroups must be there.
  if (groups == nullptr || !groups->isArray()) {
    ADD_FAILURE() << name << ": no testGroups array";
    return false;
  }
  for (const auto& g : groups->items()) {
    if (!g.isObject()) {
      ADD_FAILURE() << name << ": a group is not an object";
      return false;
    }
    Group group(&g);
    if (const JsonValue* t = g.Find("type"); t != nullptr && t->isString()) {
      group.type = t->stringValue();
    }
    const JsonValue* tests = g.Find("tests");
    if (tests == nullptr || !tests->isArray()) {
      ADD_FAILURE() << name << ": a group has no tests array";
      return false;
    }
    for (const auto& t : tests->items()) {
      // t is a reference to the node in the tree, not a copy, so the address passed here outlives
      // the loop.
      Test test(&t);
      if (!ReadTest(t, name, &test)) {
        return false;
      }
      group.tests.push_back(std::move(test));
    }
    out->groups.push_back(std::move(group));
  }
  // The count is optional, but when given it must match, which catches a file that was cut or
  // edited. A negative count becomes a huge size_t and so never matches.
  if (count != nullptr) {
    if (!count->isInteger()) {
      ADD_FAILURE() << name << ": numberOfTests is not an integer";
      return false;
    }
    out->numberOfTests = count->intValue();
    if (static_cast<size_t>(out->numberOfTests) != out->TestCount()) {
      ADD_FAILURE() << name << ": numberOfTests says " << out->numberOfTests << " but " << out->TestCount()
                    << " tests were read";
      return false;
    }
  }
  return true;
}

// The path also serves as the name in failure messages.
bool LoadPath(const std::string& path, File* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot open vector file " << path;
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  return LoadText(s.str(), path, out);
}

bool Load(const std::string& name, File* out) {
  std::string data = DataDir();
  // DataDir has already added the test failure, so this only passes it on.
  if (data.empty()) {
    return false;
  }
  return LoadPath(data + "/wycheproof/" + name, out);
}

}  // namespace wycheproof
}  // namespace vyrtest
