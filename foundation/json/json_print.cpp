// The JSON printer (formatted and compact) and the in-place minifier.
#include <locale.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/wqjson.h"

namespace {

// One growing output buffer; on failure it is freed and stays failed.
class Out {
 public:
  explicit Out(size_t initial) {
    cap_ = initial > 0 ? initial : 1;
    buf_ = static_cast<char*>(malloc(cap_));
    if (buf_ == nullptr) {
      cap_ = 0;
    }
  }
  ~Out() { free(buf_); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  bool ok() const { return buf_ != nullptr; }

  void Put(const char* text, size_t n) {
    if (Reserve(n)) {
      memcpy(buf_ + len_, text, n);
      len_ += n;
    }
  }
  void Put(const char* text) { Put(text, strlen(text)); }
  void Put(char c) { Put(&c, 1); }
  void Tabs(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      Put('\t');
    }
  }

  char* Detach() {
    if (!Reserve(0)) {
      return nullptr;
    }
    buf_[len_] = '\0';
    char* result = buf_;
    buf_ = nullptr;
    return result;
  }

 private:
  // Room for n more bytes and the final NUL: the next power of two at or
  // above the size needed.
  bool Reserve(size_t n) {
    if (buf_ == nullptr) {
      return false;
    }
    size_t needed = len_ + n + 1;
    if (needed <= cap_) {
      return true;
    }
    size_t cap = 1;
    while (cap < needed) {
      cap <<= 1;
    }
    char* grown = static_cast<char*>(malloc(cap));
    if (grown == nullptr) {
      free(buf_);
      buf_ = nullptr;
      return false;
    }
    memcpy(grown, buf_, len_);
    free(buf_);
    buf_ = grown;
    cap_ = cap;
    return true;
  }

  char* buf_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

// Number texts use a decimal point whatever the process's locale.
locale_t NumericLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

void PrintNumber(const WQJSONNode* node, Out* out) {
  const double d = node->number;
  char text[64];
  if (d == 0) {
    out->Put("0");
    return;
  }
  if (!std::isfinite(d)) {
    out->Put("null");  // JSON has no text for these
    return;
  }
  locale_t c = NumericLocale();
  locale_t previous = c != static_cast<locale_t>(0) ? uselocale(c) : static_cast<locale_t>(0);
  if (std::fabs(static_cast<double>(node->integer) - d) <= DBL_EPSILON && d >= -9.223372036854776e18) {
    snprintf(text, sizeof text, "%lld", static_cast<long long>(node->integer));
  } else if (std::fabs(std::floor(d) - d) <= DBL_EPSILON && std::fabs(d) < 1.0e60) {
    snprintf(text, sizeof text, "%.0f", d);
  } else if (std::fabs(d) < 1.0e-6 || std::fabs(d) > 1.0e9) {
    snprintf(text, sizeof text, "%e", d);
  } else {
    snprintf(text, sizeof text, "%f", d);
  }
  if (previous != static_cast<locale_t>(0)) {
    uselocale(previous);
  }
  out->Put(text);
}

void PrintString(const char* text, Out* out) {
  out->Put('"');
  if (text != nullptr) {
    const char* run = text;
    for (const char* p = text; *p != '\0'; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      const char* escape = nullptr;
      char unicode[8];
      switch (c) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '\b': escape = "\\b"; break;
        case '\f': escape = "\\f"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '\t': escape = "\\t"; break;
        default:
          if (c < 0x20) {
            snprintf(unicode, sizeof unicode, "\\u%04x", c);
            escape = unicode;
          }
          break;
      }
      if (escape != nullptr) {
        out->Put(run, static_cast<size_t>(p - run));
        out->Put(escape);
        run = p + 1;
      }
    }
    out->Put(run);
  }
  out->Put('"');
}

void PrintValue(const WQJSONNode* node, uint32_t depth, bool formatted, Out* out);

void PrintArray(const WQJSONNode* node, uint32_t depth, bool formatted, Out* out) {
  out->Put('[');
  for (const WQJSONNode* c = node->child; c != nullptr; c = c->next) {
    PrintValue(c, depth + 1, formatted, out);
    if (c->next != nullptr) {
      out->Put(formatted ? ", " : ",");
    }
  }
  out->Put(']');
}

void PrintObject(const WQJSONNode* node, uint32_t depth, bool formatted, Out* out) {
  if (!formatted) {
    out->Put('{');
    for (const WQJSONNode* c = node->child; c != nullptr; c = c->next) {
      PrintString(c->name, out);
      out->Put(':');
      PrintValue(c, depth + 1, formatted, out);
      if (c->next != nullptr) {
        out->Put(',');
      }
    }
    out->Put('}');
    return;
  }
  out->Put("{\n");
  if (node->child == nullptr) {
    if (depth > 1) {
      out->Tabs(depth - 1);
    }
    out->Put('}');
    return;
  }
  for (const WQJSONNode* c = node->child; c != nullptr; c = c->next) {
    out->Tabs(depth + 1);
    PrintString(c->name, out);
    out->Put(":\t");
    PrintValue(c, depth + 1, formatted, out);
    if (c->next != nullptr) {
      out->Put(',');
    }
    out->Put('\n');
  }
  out->Tabs(depth);
  out->Put('}');
}

void PrintValue(const WQJSONNode* node, uint32_t depth, bool formatted, Out* out) {
  switch (node->type & 0xFF) {
    case eWQJSON_False: out->Put("false"); break;
    case eWQJSON_True: out->Put("true"); break;
    case eWQJSON_Number: PrintNumber(node, out); break;
    case eWQJSON_String: PrintString(node->string, out); break;
    case eWQJSON_Array: PrintArray(node, depth, formatted, out); break;
    case eWQJSON_Object: PrintObject(node, depth, formatted, out); break;
    default: out->Put("null"); break;
  }
}

}  // namespace

char* WQJNODE_PrintInto(const WQJSONNode* node, uint32_t initialSize, int formatted) {
  if (node == nullptr) {
    return nullptr;
  }
  Out out(initialSize);
  PrintValue(node, 0, formatted != 0, &out);
  return out.Detach();
}

char* WQJNODE_Print(const WQJSONNode* node) { return WQJNODE_PrintInto(node, 256, 1); }

char* WQJNODE_PrintUnformatted(const WQJSONNode* node) { return WQJNODE_PrintInto(node, 256, 0); }

void WQJNODE_Minify(char* text) {
  if (text == nullptr) {
    return;
  }
  char* into = text;
  const char* p = text;
  while (*p != '\0') {
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
      ++p;
    } else if (p[0] == '/' && p[1] == '/') {
      while (*p != '\0' && *p != '\n') {
        ++p;
      }
    } else if (p[0] == '/' && p[1] == '*') {
      p += 2;
      while (*p != '\0' && !(p[0] == '*' && p[1] == '/')) {
        ++p;
      }
      if (*p != '\0') {
        p += 2;
      }
    } else if (*p == '"') {
      *into++ = *p++;
      while (*p != '\0' && *p != '"') {
        if (*p == '\\' && p[1] != '\0') {
          *into++ = *p++;
        }
        *into++ = *p++;
      }
      if (*p == '"') {
        *into++ = *p++;
      }
    } else {
      *into++ = *p++;
    }
  }
  *into = '\0';
}
