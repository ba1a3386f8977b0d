// The JSON parser: lenient about numbers, literals and unterminated strings,
// strict about never reading past the text's NUL, and bounded in nesting.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/wqjson.h"
#include "foundation/wqjsontext.h"
#include "json/json_internal.h"

namespace {

thread_local const char* t_errorPosition = nullptr;
thread_local WQJSONParseError t_errorKind = eWQJSONError_None;

const char* SyntaxError(const char* at) {
  t_errorPosition = at;
  t_errorKind = eWQJSONError_Syntax;
  return nullptr;
}

const char* MemoryError() {
  t_errorPosition = nullptr;
  t_errorKind = eWQJSONError_OutOfMemory;
  return nullptr;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// --- numbers -----------------------------------------------------------------------

// Significant digits kept for the conversion; later integer digits only
// scale the value.
constexpr int kMaxDigits = 800;
// Beyond this the exponent is infinite for any double.
constexpr long kExponentLimit = 100000;

const char* ParseNumber(WQJSONNode* item, const char* p) {
  char digits[kMaxDigits + 32];
  int count = 0;
  long scale = 0;  // power of ten to apply to the digits kept
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  if (*p == '0') {
    ++p;
  }
  if (*p >= '1' && *p <= '9') {
    for (; IsDigit(*p); ++p) {
      if (count < kMaxDigits) {
        digits[count++] = *p;
      } else if (scale < kExponentLimit) {
        ++scale;
      }
    }
  }
  if (*p == '.' && IsDigit(p[1])) {
    for (++p; IsDigit(*p); ++p) {
      if (count == 0 && *p == '0') {
        --scale;  // leading zeros of a fraction only move the point
        if (scale < -kExponentLimit) {
          scale = -kExponentLimit;
        }
      } else if (count < kMaxDigits) {
        digits[count++] = *p;
        --scale;
      }
    }
  }
  long exponent = 0;
  if (*p == 'e' || *p == 'E') {
    ++p;
    bool negativeExponent = false;
    if (*p == '+') {
      ++p;
    } else if (*p == '-') {
      negativeExponent = true;
      ++p;
    }
    for (; IsDigit(*p); ++p) {
      if (exponent < kExponentLimit) {
        exponent = exponent * 10 + (*p - '0');
      }
    }
    if (negativeExponent) {
      exponent = -exponent;
    }
  }
  double value = 0.0;
  if (count > 0) {
    long power = scale + exponent;
    if (power > 2 * kExponentLimit) {
      power = 2 * kExponentLimit;
    } else if (power < -2 * kExponentLimit) {
      power = -2 * kExponentLimit;
    }
    // The digits and the power as one text: strtod rounds correctly, and a
    // form without a decimal point does not depend on the locale.
    snprintf(digits + count, sizeof digits - count, "e%ld", power);
    value = strtod(digits, nullptr);
  }
  if (negative) {
    value = -value;
  }
  item->type = eWQJSON_Number;
  item->number = value;
  item->integer = WQJNODE_TruncateToInt64(value);
  return p;
}

// --- strings -------------------------------------------------------------------------

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Four hex digits at *p, never past end: the value, or 0 when a byte is no
// hex digit or the text ends first. Advances past what it read.
uint32_t ReadHex4(const char** p, const char* end) {
  uint32_t value = 0;
  bool valid = true;
  int i = 0;
  for (; i < 4 && *p < end; ++i, ++*p) {
    int digit = HexValue(**p);
    if (digit < 0) {
      valid = false;
    }
    value = value * 16 + static_cast<uint32_t>(digit < 0 ? 0 : digit);
  }
  return valid && i == 4 ? value : 0;
}

char* PutUtf8(char* out, uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Decodes a \u escape whose "\u" starts at *p (before end); writes the
// UTF-8 bytes at out and returns the new output position.
char* DecodeUnicodeEscape(const char** p, const char* end, char* out) {
  *p += 2;
  uint32_t cp = ReadHex4(p, end);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end - *p >= 2 && (*p)[0] == '\\' && (*p)[1] == 'u') {
      *p += 2;
      uint32_t low = ReadHex4(p, end);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        return PutUtf8(out, 0x10000 + (((cp & 0x3FF) << 10) | (low & 0x3FF)));
      }
    }
    return out;  // no low surrogate: both escapes write nothing
  }
  if (cp == 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) {
    return out;
  }
  return PutUtf8(out, cp);
}

// p at the opening quote. The string ends at the next unescaped quote or at
// the text's end; nothing beyond that is read.
const char* ParseString(WQJSONNode* item, const char* p) {
  const char* start = p + 1;
  const char* end = start;
  size_t length = 0;
  while (*end != '\0' && *end != '"') {
    if (*end == '\\') {
      if (end[1] == '\0') {
        ++end;  // a backslash at the very end escapes nothing
        break;
      }
      end += 2;
    } else {
      ++end;
    }
    ++length;
  }
  // Each escape gives at most as many bytes as the input it consumes, and a
  // \u escape counts five units for at most three bytes (ten for four).
  char* text = static_cast<char*>(malloc(length + 1));
  if (text == nullptr) {
    return MemoryError();
  }
  char* out = text;
  const char* q = start;
  while (q < end) {
    if (*q != '\\') {
      *out++ = *q++;
      continue;
    }
    if (q + 1 >= end) {
      break;
    }
    char c = q[1];
    if (c == 'u') {
      out = DecodeUnicodeEscape(&q, end, out);
      continue;
    }
    switch (c) {
      case 'b': *out++ = '\b'; break;
      case 'f': *out++ = '\f'; break;
      case 'n': *out++ = '\n'; break;
      case 'r': *out++ = '\r'; break;
      case 't': *out++ = '\t'; break;
      default: *out++ = c; break;
    }
    q += 2;
  }
  *out = '\0';
  item->type = eWQJSON_String;
  item->string = text;
  return *end == '"' ? end + 1 : end;
}

// --- values --------------------------------------------------------------------------

const char* ParseValue(WQJSONNode* item, const char* p, uint32_t depth);

// Links a new child after last (or as the first child).
WQJSONNode* NewChild(WQJSONNode* parent, WQJSONNode** last) {
  WQJSONNode* child = WQJSON_NewNode();
  if (child == nullptr) {
    return nullptr;
  }
  if (*last == nullptr) {
    parent->child = child;
  } else {
    (*last)->next = child;
    child->prev = *last;
  }
  *last = child;
  return child;
}

const char* ParseArray(WQJSONNode* item, const char* p, uint32_t depth) {
  if (depth >= WQJSON_MAX_DEPTH) {
    t_errorPosition = p;
    t_errorKind = eWQJSONError_TooDeep;
    return nullptr;
  }
  item->type = eWQJSON_Array;
  p = WQJSON_SkipBlanks(p + 1);
  if (*p == ']') {
    return p + 1;
  }
  WQJSONNode* last = nullptr;
  for (;;) {
    WQJSONNode* child = NewChild(item, &last);
    if (child == nullptr) {
      return MemoryError();
    }
    p = ParseValue(child, WQJSON_SkipBlanks(p), depth + 1);
    if (p == nullptr) {
      return nullptr;
    }
    p = WQJSON_SkipBlanks(p);
    if (*p != ',') {
      break;
    }
    ++p;
  }
  return *p == ']' ? p + 1 : SyntaxError(p);
}

const char* ParseObject(WQJSONNode* item, const char* p, uint32_t depth) {
  if (depth >= WQJSON_MAX_DEPTH) {
    t_errorPosition = p;
    t_errorKind = eWQJSONError_TooDeep;
    return nullptr;
  }
  item->type = eWQJSON_Object;
  p = WQJSON_SkipBlanks(p + 1);
  if (*p == '}') {
    return p + 1;
  }
  WQJSONNode* last = nullptr;
  for (;;) {
    WQJSONNode* child = NewChild(item, &last);
    if (child == nullptr) {
      return MemoryError();
    }
    p = WQJSON_SkipBlanks(p);
    if (*p != '"') {
      return SyntaxError(p);
    }
    p = ParseString(child, p);
    if (p == nullptr) {
      return nullptr;
    }
    // The string parsed becomes the member's name.
    child->name = child->string;
    child->string = nullptr;
    p = WQJSON_SkipBlanks(p);
    if (*p != ':') {
      return SyntaxError(p);
    }
    p = ParseValue(child, WQJSON_SkipBlanks(p + 1), depth + 1);
    if (p == nullptr) {
      return nullptr;
    }
    p = WQJSON_SkipBlanks(p);
    if (*p != ',') {
      break;
    }
    ++p;
  }
  return *p == '}' ? p + 1 : SyntaxError(p);
}

const char* ParseValue(WQJSONNode* item, const char* p, uint32_t depth) {
  if (strncmp(p, "null", 4) == 0) {
    item->type = eWQJSON_Null;
    return p + 4;
  }
  if (strncmp(p, "false", 5) == 0) {
    item->type = eWQJSON_False;
    return p + 5;
  }
  if (strncmp(p, "true", 4) == 0) {
    item->type = eWQJSON_True;
    item->integer = 1;
    return p + 4;
  }
  if (*p == '"') {
    return ParseString(item, p);
  }
  if (*p == '-' || IsDigit(*p)) {
    return ParseNumber(item, p);
  }
  if (*p == '[') {
    return ParseArray(item, p, depth);
  }
  if (*p == '{') {
    return ParseObject(item, p, depth);
  }
  return SyntaxError(p);
}

}  // namespace

WQJSONNode* WQJNODE_ParseEx(const char* text, const char** end, int requireEnd) {
  t_errorPosition = nullptr;
  t_errorKind = eWQJSONError_None;
  if (text == nullptr) {
    t_errorKind = eWQJSONError_Syntax;
    return nullptr;
  }
  WQJSONNode* root = WQJSON_NewNode();
  if (root == nullptr) {
    MemoryError();
    return nullptr;
  }
  const char* p = ParseValue(root, WQJSON_SkipBlanks(text), 0);
  if (p != nullptr && requireEnd != 0) {
    p = WQJSON_SkipBlanks(p);
    if (*p != '\0') {
      p = SyntaxError(p);
    }
  }
  if (p == nullptr) {
    WQJNODE_Delete(root);
    return nullptr;
  }
  if (end != nullptr) {
    *end = p;
  }
  return root;
}

WQJSONNode* WQJNODE_Parse(const char* text) { return WQJNODE_ParseEx(text, nullptr, 0); }

const char* WQJNODE_GetErrorPosition() { return t_errorPosition; }

WQJSONParseError WQJNODE_GetErrorKind() { return t_errorKind; }
