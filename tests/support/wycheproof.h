// Reader of the JSON vector files in tests/data/wycheproof/ and
// the small JSON document model under it. For tests only.
//
// A file holds groups, each group holds tests; group and test fields are
// read by name, hex fields come back as bytes. Typical use:
//
//   vyrtest::wycheproof::File file;
//   ASSERT_TRUE(vyrtest::wycheproof::Load("hmac_sha256_test.json", &file));
//   for (const auto& group : file.groups) {
//     for (const auto& test : group.tests) {
//       SCOPED_TRACE(test.Describe());
//       auto key = test.Bytes("key");
//       ...
//       EXPECT_EQ(ours_ok, test.expectValid()) ...
//     }
//   }
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vyrtest {

// ---------------------------------------------------------------------------
// JSON document

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::kNull; }
  bool isBool() const { return kind_ == Kind::kBool; }
  bool isNumber() const { return kind_ == Kind::kNumber; }
  bool isString() const { return kind_ == Kind::kString; }
  bool isArray() const { return kind_ == Kind::kArray; }
  bool isObject() const { return kind_ == Kind::kObject; }

  bool boolValue() const { return bool_; }
  // Numbers keep their text; integers within int64 also come back exactly.
  double numberValue() const { return number_; }
  bool isInteger() const { return isInteger_; }
  int64_t intValue() const { return integer_; }
  const std::string& stringValue() const { return string_; }  // also the number's text
  const std::vector<JsonValue>& items() const { return items_; }
  // Members in file order.
  const std::vector<std::pair<std::string, JsonValue>>& members() const { return members_; }
  // Member by name, or null when absent (or not an object).
  const JsonValue* Find(std::string_view name) const;

 private:
  friend class JsonParser;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  double number_ = 0;
  bool isInteger_ = false;
  int64_t integer_ = 0;
  std::string string_;
  std::vector<JsonValue> items_;
  std::vector<std::pair<std::string, JsonValue>> members_;
};

// Parses a whole document (RFC 8259; \u escapes become UTF-8). On failure
// returns false and describes the position in *error.
bool ParseJson(std::string_view text, JsonValue* out, std::string* error);

// Hex text (upper or lower case, even length) to bytes; false on bad text.
bool HexToBytes(std::string_view hex, std::vector<uint8_t>* out);
std::string BytesToHex(const uint8_t* data, size_t length);
inline std::string BytesToHex(const std::vector<uint8_t>& data) { return BytesToHex(data.data(), data.size()); }

namespace wycheproof {

enum class Result { kValid, kInvalid, kAcceptable };

// Field access shared by groups and tests. A missing or ill-typed field
// records a test failure (ADD_FAILURE) and returns an empty value.
class Fields {
 public:
  explicit Fields(const JsonValue* json = nullptr) : json_(json) {}
  const JsonValue& json() const { return *json_; }
  bool Has(std::string_view name) const;
  std::string Str(std::string_view name) const;
  std::vector<uint8_t> Bytes(std::string_view name) const;  // hex string field
  int64_t Int(std::string_view name) const;
  const JsonValue* Get(std::string_view name) const { return json_ ? json_->Find(name) : nullptr; }

 private:
  const JsonValue* json_;
};

struct Test : Fields {
  using Fields::Fields;
  int64_t tcId = 0;
  std::string comment;
  std::vector<std::string> flags;
  Result result = Result::kInvalid;

  bool HasFlag(std::string_view flag) const;
  bool expectValid() const { return result == Result::kValid; }
  bool expectInvalid() const { return result == Result::kInvalid; }
  bool acceptable() const { return result == Result::kAcceptable; }
  // "tcId 12 (comment) [flag, flag]" for SCOPED_TRACE and failure messages.
  std::string Describe() const;
};

struct Group : Fields {
  using Fields::Fields;
  std::string type;
  std::vector<Test> tests;
};

struct File {
  std::string name;
  std::string algorithm;
  std::string schema;
  int64_t numberOfTests = 0;
  std::vector<Group> groups;
  std::unique_ptr<JsonValue> root;  // groups and tests point into it

  size_t TestCount() const;
};

// Loads tests/data/wycheproof/<name>. Fails (with a test failure
// recorded) when the file is missing, not JSON, lacks testGroups, has a
// test without tcId or result, or the number of tests read differs from
// numberOfTests.
bool Load(const std::string& name, File* out);

// Loads a file from any path with the same checks (used by the harness's
// own tests).
bool LoadPath(const std::string& path, File* out);
bool LoadText(std::string_view text, const std::string& name, File* out);

}  // namespace wycheproof
}  // namespace vyrtest
