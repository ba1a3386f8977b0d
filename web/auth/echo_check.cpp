// The search for echoed secrets: the body is unescaped round by round and
// every round is searched for each secret's plain, hexadecimal and base64
// forms, rather than listing each encoding of each secret.
#include "auth/echo_check.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string_view>

#include "auth/webauth_base.h"
#include "foundation/wqconv.h"
#include "foundation/wqguid.h"
#include "foundation/wqjson.h"
#include "foundation/wqtrace.h"
#include "web/wqurl.h"

namespace wqweb {
namespace {

// Enough for an escape of an escape of an escape; a round that changes
// nothing ends the search earlier.
constexpr int kMaxRounds = 6;
// A form shorter than this would be found in almost any reply.
constexpr size_t kMinDerivedForm = 4;

// Blanks are dropped from the body and the secrets alike, so a reply that wraps or indents a token
// still matches. Both sides must use this one set.
bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The value of count hexadecimal digits at text[at]; -1 when one is none.
long HexRun(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) {
    return -1;
  }
  long value = 0;
  for (size_t i = 0; i < count; ++i) {
    const int digit = WQWEB_HexValue(text[at + i]);
    if (digit < 0) {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

void AppendUtf8(SecretString* out, unsigned long cp) {
  if (cp < 0x80) {
    // Escaped blanks go here, as written ones go in Unescape: %0A inside a token adds nothing to
    // the output.
    if (!IsBlank(static_cast<unsigned char>(cp))) {
      *out += static_cast<char>(cp);
    }
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The named references of the ASCII characters a secret or an escape may
// hold; names compare without case, as a lenient reader would take them.
struct Named {
  const char* name;
  char c;
};
// Names stand without the '&' and ';', which HtmlReference handles itself. The last two give
// blanks, which AppendUtf8 then drops.
constexpr Named kNamed[] = {
    {"amp", '&'},      {"lt", '<'},     {"gt", '>'},     {"quot", '"'},  {"apos", '\''},  {"sol", '/'},
    {"plus", '+'},     {"equals", '='}, {"percnt", '%'}, {"num", '#'},   {"excl", '!'},   {"dollar", '$'},
    {"lpar", '('},     {"rpar", ')'},   {"ast", '*'},    {"comma", ','}, {"period", '.'}, {"colon", ':'},
    {"semi", ';'},     {"quest", '?'},  {"commat", '@'}, {"lsqb", '['},  {"rsqb", ']'},   {"bsol", '\\'},
    {"lowbar", '_'},   {"grave", '`'},  {"lcub", '{'},   {"rcub", '}'},  {"verbar", '|'}, {"hat", '^'},
    {"newline", '\n'}, {"tab", '\t'},
};

// An HTML character reference at text[at] ('&'): its length and value, 0
// when there is none.
size_t HtmlReference(std::string_view text, size_t at, unsigned long* cp) {
  size_t i = at + 1;
  if (i < text.size() && text[i] == '#') {
    ++i;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    i += hex ? 1 : 0;
    const size_t digits = i;
    unsigned long value = 0;
    // Eight digits at most keep the value within 32 bits, so the range check below sees the true
    // number and not a wrapped one.
    while (i < text.size() && i - digits < 8) {
      const int d = hex ? WQWEB_HexValue(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
      if (d < 0) {
        break;
      }
      value = value * (hex ? 16 : 10) + static_cast<unsigned long>(d);
      ++i;
    }
    if (i == digits || value > 0x10FFFF) {
      return 0;
    }
    *cp = value;
    // The semicolon is optional after a number: "&#x41;" gives length 6, and "&#x41" before a '-'
    // gives 5.
    return (i < text.size() && text[i] == ';' ? i + 1 : i) - at;
  }
  for (const Named& named : kNamed) {
    const size_t n = strlen(named.name);
    // The length test comes first, since the view need not end in a zero. A named reference counts
    // only with its semicolon.
    if (at + 1 + n < text.size() && strncasecmp(text.data() + at + 1, named.name, n) == 0 && text[at + 1 + n] == ';') {
      *cp = static_cast<unsigned char>(named.c);
      return n + 2;
    }
  }
  return 0;
}

// One round: every escape this round can read becomes its character, and
// blanks (written or escaped) go.
SecretString Unescape(std::string_view in) {
  // Each escape is longer than the UTF-8 it turns into, so the output fits the reserved size.
  // Output is not read again in the same round: "%2541" gives "%41" now and "A" in the next.
  SecretString out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    const char c = in[i];
    long value = -1;
    if (c == '%' && (value = HexRun(in, i + 1, 2)) >= 0) {
      AppendUtf8(&out, static_cast<unsigned long>(value));
      i += 3;
    } else if (c == '\\' && i + 1 < in.size()) {
      const char e = in[i + 1];
      if ((e == 'u' || e == 'U') && (value = HexRun(in, i + 2, 4)) >= 0) {
        unsigned long cp = static_cast<unsigned long>(value);
        i += 6;
        long low = -1;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < in.size() && in[i] == '\\' &&
            (in[i + 1] == 'u' || in[i + 1] == 'U') && (low = HexRun(in, i + 2, 4)) >= 0xDC00 && low < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned long>(low) - 0xDC00);
          i += 6;
        }
        AppendUtf8(&out, cp);
      } else if ((e == 'x' || e == 'X') && (value = HexRun(in, i + 2, 2)) >= 0) {
        AppendUtf8(&out, static_cast<unsigned long>(value));
        i += 4;
      } else {
        const char* from = "nrtbf/\\\"'";
        const char* to = "\n\r\t\b\f/\\\"'";
        // The two strings run in parallel, so the position of the hit picks the result. A zero
        // byte in the body must not reach strchr, which would match the terminator and take the
        // pair for an escape.
        const char* hit = e != '\0' ? strchr(from, e) : nullptr;
        if (hit != nullptr) {
          AppendUtf8(&out, static_cast<unsigned char>(to[hit - from]));
          i += 2;
        } else {
          out += c;
          ++i;
        }
      }
    } else if (c == '&') {
      unsigned long cp = 0;
      const size_t n = HtmlReference(in, i, &cp);
      if (n != 0) {
        AppendUtf8(&out, cp);
        i += n;
      } else {
        out += c;
        ++i;
      }
    } else {
      if (!IsBlank(static_cast<unsigned char>(c))) {
        out += c;
      }
      ++i;
    }
  }
  return out;
}

SecretString WithoutBlanks(std::string_view in) {
  SecretString out;
  out.reserve(in.size());
  for (const char c : in) {
    if (!IsBlank(static_cast<unsigned char>(c))) {
      out += c;
    }
  }
  return out;
}

SecretString Lower(std::string_view in) {
  SecretString out(in.begin(), in.end());
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// What the body is searched for: forms compared as they are, and forms
// compared without case (hexadecimal).
struct Forms {
  SecretList exact;
  // Entries must be lower case, because they are compared with the output of Lower.
  SecretList folded;
};

// The base64 characters that only the secret's bytes decide, for the
// secret after skip bytes of something else.
void AddBase64(Forms* forms, const SecretString& secret, size_t skip) {
  // The zero bytes stand in for whatever precedes the secret in the encoded data. Only their
  // number matters, as it shifts the secret against the six-bit groups.
  SecretString bytes(skip, '\0');
  bytes += secret;
  SecretString text(WQB64_EncodedLength(bytes.size()), '\0');
  WQB64_Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), text.data());
  // Rounded up at the front and down at the end, so characters that share bits with neighbouring
  // bytes or padding are left out. For "abcd" after one byte, first is 13 / 6 = 2 and end is 40 /
  // 6 = 6, which cuts "FiY2" out of "AGFiY2Q=".
  const size_t first = (8 * skip + 5) / 6;
  const size_t end = 8 * bytes.size() / 6;
  // The first test keeps the unsigned difference from wrapping. A secret of three bytes passes
  // only with skip 0, where it gives four characters; the other two offsets leave three.
  if (end > first && end - first >= kMinDerivedForm) {
    SecretString standard = text.substr(first, end - first);
    SecretString url = standard;
    for (char& c : url) {
      c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    if (url != standard) {
      forms->exact.push_back(url);
    }
    forms->exact.push_back(std::move(standard));
  }
  WipeString(&bytes);
  WipeString(&text);
}

Forms FormsOf(const SecretList& secrets) {
  Forms forms;
  static const char kHex[] = "0123456789abcdef";
  for (const SecretString& secret : secrets) {
    SecretString plain = WithoutBlanks(secret);
    // An empty form would be found in any text that is not empty, so a secret made of blanks alone
    // adds no form.
    if (plain.empty()) {
      continue;
    }
    // A blank of the secret as a form body writes it.
    if (secret.find(' ') != SecretString::npos) {
      // Unescape leaves '+' alone, so this form is needed: for "a b" the list gets "a+b" besides
      // "ab".
      SecretString plus = secret;
      std::replace(plus.begin(), plus.end(), ' ', '+');
      forms.exact.push_back(WithoutBlanks(plus));
      WipeString(&plus);
    }
    forms.exact.push_back(std::move(plain));
    SecretString hex;
    // Hexadecimal and base64 are built from the secret with its blanks, since an encoder would
    // have seen those bytes too.
    for (const char c : secret) {
      hex += kHex[static_cast<unsigned char>(c) >> 4];
      hex += kHex[static_cast<unsigned char>(c) & 15];
    }
    if (hex.size() >= kMinDerivedForm) {
      forms.folded.push_back(std::move(hex));
    }
    // Three offsets cover every position, as base64 repeats its alignment every three bytes.
    for (size_t skip = 0; skip < 3; ++skip) {
      AddBase64(&forms, secret, skip);
    }
  }
  return forms;
}

bool Holds(const SecretString& text, const SecretList& forms) {
  for (const SecretString& form : forms) {
    if (form.size() <= text.size() &&
        std::search(text.begin(), text.end(), std::boyer_moore_horspool_searcher(form.begin(), form.end())) !=
            text.end()) {
      return true;
    }
  }
  return false;
}

void WipeAll(SecretList* list) {
  for (SecretString& s : *list) {
    WipeString(&s);
  }
}

}  // namespace

void AddSecret(SecretList* list, const wchar_t* text, size_t n) {
  if (text == nullptr || n == 0) {
    return;
  }
  // The text need not end in a zero after n characters, as when it is part of a longer string, so
  // the conversion gets a terminated copy.
  SecretWString wide(text, n);
  char* utf8 = nullptr;
  uint32_t bytes = 0;
  if (SUCCEEDED(WQSTR_WideToUtf8(wide.c_str(), &utf8, &bytes)) && utf8 != nullptr) {
    list->emplace_back(utf8);
  }
  FreeSecretNarrow(utf8);
  WipeString(&wide);
}

bool EchoesSecret(const uint8_t* body, size_t length, const SecretList& secrets) {
  if (body == nullptr || length == 0 || secrets.empty()) {
    return false;
  }
  Forms forms = FormsOf(secrets);
  SecretString text = WithoutBlanks(std::string_view(reinterpret_cast<const char*>(body), length));
  bool found = false;
  // Round 0 searches the body as received, apart from its blanks; up to six unescapings follow,
  // which makes seven searches at most. The search comes before the limit test, so the last
  // unescaped text is searched too.
  for (int round = 0; !found; ++round) {
    found = Holds(text, forms.exact) || (!forms.folded.empty() && Holds(Lower(text), forms.folded));
    if (found || round == kMaxRounds) {
      break;
    }
    SecretString next = Unescape(text);
    // No escape was left to decode, so later rounds would see the same text.
    if (next == text) {
      break;
    }
    WipeString(&text);
    text = std::move(next);
  }
  WipeString(&text);
  WipeAll(&forms.exact);
  WipeAll(&forms.folded);
  return found;
}

void TraceSignedErrorReply(uint32_t length, uint32_t status) {
  if (!TraceOpen() || length == 0) {
    return;
  }
  Trace(WQTRACE_LEVEL_ERROR, L"Server has returned an error of %u bytes with status %u", length, status);
}

void TraceErrorReply(const uint8_t* body, uint32_t length, uint32_t status, const SecretList& secrets) {
  // Testing the trace first spares the search when nothing would be written.
  if (!TraceOpen() || body == nullptr || length == 0) {
    return;
  }
  if (EchoesSecret(body, length, secrets)) {
    Trace(WQTRACE_LEVEL_ERROR,
          L"Server has returned an error of %u bytes with status %u; it "
          L"repeats a secret of the request and is not "
          L"traced",
          length, status);
    return;
  }
  Trace(WQTRACE_LEVEL_ERROR, L"Server has returned the following error : <%hs>", TraceExcerpt(body, length).c_str());
}

}  // namespace wqweb
