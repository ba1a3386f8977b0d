// What the tests of traced refusals share: the diagnostic trace read back
// as text, and the forms in which a server may echo a secret of the
// request, each a function of the secret's text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/wqtrace.h"
#include "support/web_env.h"
#include "support/web_helpers.h"
#include "testenv.h"

namespace webtest {

// The diagnostic trace as text (UTF-32 file).
inline std::string TraceText(const std::string& path) {
  const std::string raw = vyrtest::ReadFile(path);
  std::string text;
  // Starts at 4 to skip the byte order mark, then takes the first byte of each four-byte unit: 41
  // 00 00 00 gives "A". This suits text in the ASCII range; higher bytes are dropped, and so is an
  // incomplete unit at the end.
  for (size_t i = 4; i + 4 <= raw.size(); i += 4) {
    text += static_cast<char>(raw[i]);
  }
  return text;
}

// The diagnostic trace, open while the watch lives; its lines are written
// as they come, so each step's lines can be read at once.
class TraceWatch {
 public:
  // Points TMP at the test's own directory before opening the trace, then asks the trace for its
  // real path instead of building one.
  explicit TraceWatch(const webtest::WebEnv& env) {
    const char* oldTmp = getenv("TMP");
    hadTmp_ = oldTmp != nullptr;
    // Copied at once, because the setenv below may invalidate the pointer getenv returned. hadTmp_
    // keeps an unset variable apart from an empty one.
    savedTmp_ = hadTmp_ ? oldTmp : "";
    setenv("TMP", env.dir().path().c_str(), 1);
    EXPECT_EQ(WQTRACE_OpenDiagnosticTrace(0, L"echoes"), S_OK);
    wchar_t* diagnostic = nullptr;
    EXPECT_EQ(WQTRACE_GetPath(WQTRACE_GetDiagnosticTrace(), &diagnostic), S_OK);
    path_ = webtest::Utf8(Take(diagnostic));
  }
  // Closes the trace before TMP goes back to its former state, which may be not set at all.
  ~TraceWatch() {
    WQTRACE_CloseDiagnosticTrace();
    if (hadTmp_) {
      setenv("TMP", savedTmp_.c_str(), 1);
    } else {
      unsetenv("TMP");
    }
  }
  // The lines of run.
  std::string Of(const std::function<void()>& run) {
    // Runs the step, reads the whole trace again and returns only what lies past the text seen so
    // far: with 120 characters seen and 150 now present, the last 30. The first call also returns
    // whatever was written since the trace was opened.
    run();
    const std::string text = TraceText(path_);
    // The minimum guards against a trace that has become shorter: substr throws when its start
    // lies past the end.
    const std::string added = text.substr(std::min(seen_, text.size()));
    seen_ = text.size();
    return added;
  }

 private:
  bool hadTmp_ = false;
  std::string savedTmp_, path_;
  // Counts characters of the decoded text, not bytes of the file.
  size_t seen_ = 0;
};

// The forms an echo of a secret takes on its way back, each a function of
// the secret's text.
inline std::string Base64(const std::string& bytes, bool url) {
  // Packs three bytes into 24 bits and writes them as four characters, with '=' where input bytes
  // are missing: "Hi" gives "SGk=". The url flag changes only the last two characters of the
  // alphabet; the padding is written either way.
  const char* abc = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    v |= i + 1 < bytes.size() ? static_cast<uint8_t>(bytes[i + 1]) << 8 : 0;
    v |= i + 2 < bytes.size() ? static_cast<uint8_t>(bytes[i + 2]) : 0;
    // Needs no mask, as v never has more than 24 bits and the shift leaves six.
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? abc[v & 63] : '=';
  }
  return out;
}

// The cast is needed because isalnum is undefined for negative values, which a plain char can
// hold.
inline bool Unreserved(char c) { return isalnum(static_cast<unsigned char>(c)) != 0 || strchr("-._~", c) != nullptr; }

// Every character for which keep says no as prefix + two hexadecimal digits
// (upper or lower case by position when mixed) + suffix.
inline std::string Escaped(const std::string& s, const std::function<bool(char)>& keep, const std::string& prefix,
                    const std::string& suffix, int letterCase) {
  // letterCase above 0 writes upper case, below 0 lower case, and 0 alternates, starting with
  // upper. With "%" as prefix and 0, "/+" becomes "%2F%2b".
  std::string out;
  int n = 0;
  for (const char c : s) {
    if (keep(c)) {
      out += c;
      continue;
    }
    char hex[3];
    // n counts escaped characters only, and only in the mixed case, so kept characters do not
    // disturb the alternation.
    const bool upper = letterCase > 0 || (letterCase == 0 && n++ % 2 == 0);
    snprintf(hex, sizeof hex, upper ? "%02X" : "%02x", static_cast<unsigned char>(c));
    out += prefix + hex + suffix;
  }
  return out;
}

// Puts by between pieces of n characters and none after the last: "abcdefgh" by 3 with "-" gives
// "abc-def-gh". n must not be 0, or the loop would not advance.
inline std::string SplitEvery(const std::string& s, size_t n, const std::string& by) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += n) {
    out += (i != 0 ? by : "") + s.substr(i, n);
  }
  return out;
}

// Replaces just these four characters, the '-' by its number, and passes everything else through,
// '&' included.
inline std::string HtmlNamed(const std::string& s) {
  std::string out;
  for (const char c : s) {
    out += c == '/' ? "&sol;" : c == '+' ? "&plus;" : c == '=' ? "&equals;" : c == '-' ? "&#45;" : std::string(1, c);
  }
  return out;
}

// Escapes quote, backslash, carriage return and line feed; other control characters pass
// unchanged. The surrounding quotes are left to the caller.
inline std::string JsonString(const std::string& s) {
  std::string out;
  for (const char c : s) {
    out += c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
  }
  return out;
}

// Pairs a readable label with the function that turns the secret into that form.
struct EchoForm {
  const char* what;
  std::function<std::string(const std::string&)> of;
};

inline const std::vector<EchoForm>& EchoForms() {
  // Captured by copy in the forms that use it, since the static list outlives this local.
  const auto none = [](char) { return false; };
  // Built on the first call and kept, so the returned reference stays valid. The base64 forms with
  // one or two bytes in front are separate cases because base64 works in groups of three: the
  // shift changes the characters the secret turns into.
  static const std::vector<EchoForm> forms = {
      {"as it is", [](const std::string& s) { return s; }},
      {"JSON's escaped slash",
       [](const std::string& s) {
         // "a/b" becomes "a\/b", which a JSON reader turns back into "a/b".
         std::string out;
         for (const char c : s) {
           out += c == '/' ? std::string("\\/") : std::string(1, c);
         }
         return out;
       }},
      {"percent-encoded", [](const std::string& s) { return Escaped(s, Unreserved, "%", "", 1); }},
      {"percent-encoded, '/' kept",
       [](const std::string& s) {
         // Keeps the slash, as path encoders do, so "a/b+" gives "a/b%2B".
         return Escaped(
             s, [](char c) { return Unreserved(c) || c == '/'; }, "%", "", 1);
       }},
      {"percent-encoded, mixed case", [](const std::string& s) { return Escaped(s, Unreserved, "%", "", 0); }},
      {"percent-encoded twice",
       [](const std::string& s) { return Escaped(Escaped(s, Unreserved, "%", "", 1), Unreserved, "%", "", 1); }},
      {"\\u every character", [none](const std::string& s) { return Escaped(s, none, "\\u00", "", -1); }},
      {"\\u002b and \\u002f", [](const std::string& s) { return Escaped(s, Unreserved, "\\u00", "", 0); }},
      {"\\x, mixed case", [](const std::string& s) { return Escaped(s, Unreserved, "\\x", "", 0); }},
      {"base64", [](const std::string& s) { return Base64(s, false); }},
      {"base64 after one byte", [](const std::string& s) { return Base64("x" + s, false); }},
      {"base64 after two bytes", [](const std::string& s) { return Base64("xy" + s, false); }},
      {"base64url of the header", [](const std::string& s) { return Base64("Authorization: Bearer " + s, true); }},
      {"base64 in lines", [](const std::string& s) { return SplitEvery(Base64("token=" + s, false), 8, "\r\n"); }},
      {"hexadecimal", [none](const std::string& s) { return Escaped(s, none, "", "", -1); }},
      {"hexadecimal, upper case", [none](const std::string& s) { return Escaped(s, none, "", "", 1); }},
      {"split by line breaks", [](const std::string& s) { return SplitEvery(s, 3, "\r\n"); }},
      {"split by a line break and blanks", [](const std::string& s) { return SplitEvery(s, 5, "\n   "); }},
      {"HTML numbers",
       [](const std::string& s) {
         std::string out;
         for (const char c : s) {
           // Decimal without padding: '+' becomes "&#43;". The list of unlisted forms has the
           // padded variant.
           out += Unreserved(c) ? std::string(1, c) : "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
         }
         return out;
       }},
      {"HTML hexadecimal, mixed case", [](const std::string& s) { return Escaped(s, Unreserved, "&#x", ";", 0); }},
      {"HTML names", HtmlNamed},
      {"HTML escaped for HTML", [](const std::string& s) { return Escaped(s, Unreserved, "&amp;#x", ";", 1); }},
      {"percent-encoded inside \\u", [](const std::string& s) { return Escaped(s, Unreserved, "\\u0025", "", 1); }},
  };
  return forms;
}


// Two bytes a character, low byte first or last.
inline std::string Utf16(const std::string& s, bool little) {
  // "A" becomes 41 00 with little set and 00 41 without. The zero is appended as a character; as a
  // string literal it would end the text and add nothing.
  std::string out;
  for (const char c : s) {
    out += little ? std::string(1, c) + '\0' : std::string(1, '\0') + c;
  }
  return out;
}

// Two digits for each byte with by between them: "AB" with ":" gives "41:42". An empty by gives
// plain hexadecimal.
inline std::string HexJoined(const std::string& s, const std::string& by, bool upper) {
  std::string out;
  for (const char c : s) {
    char hex[3];
    snprintf(hex, sizeof hex, upper ? "%02X" : "%02x", static_cast<unsigned char>(c));
    out += (out.empty() ? "" : by) + hex;
  }
  return out;
}

// "abc" with "." gives "a.b.c". It works on bytes, so a separator would also land inside a
// multi-byte character.
inline std::string Between(const std::string& s, const std::string& by) {
  std::string out;
  for (const char c : s) {
    out += (out.empty() ? "" : by) + std::string(1, c);
  }
  return out;
}

// Each byte as format writes its value.
inline std::string EachByte(const std::string& s, const char* format) {
  // format must take exactly one unsigned value. The result has to fit in 15 characters, as
  // snprintf cuts off the rest; the longest used here, "&#%07u;", writes 10, such as "&#0000047;"
  // for '/'.
  std::string out;
  for (const char c : s) {
    char piece[16];
    snprintf(piece, sizeof piece, format, static_cast<unsigned>(static_cast<unsigned char>(c)));
    out += piece;
  }
  return out;
}

// Writes five bits a character and no '=' padding: "f" is 01100110, which gives 01100 and 11000,
// so "MY".
inline std::string Base32(const std::string& bytes) {
  const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (const char c : bytes) {
    // Bits already written are never cleared; they move up and out of the unsigned buffer, and the
    // mask below hides the rest. At most 4 waiting bits join the 8 new ones.
    buffer = buffer << 8 | static_cast<uint8_t>(c);
    bits += 8;
    while (bits >= 5) {
      out += abc[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The last one to four bits are filled up with zeros on the right to make a whole character.
  if (bits > 0) {
    out += abc[(buffer << (5 - bits)) & 31];
  }
  return out;
}

// Short texts made of a secret that read like an error code (letters,
// digits, '.', '_', '-'): pieces of it, its letters turned or spread, as a
// server's code field may carry them.
inline std::vector<std::pair<std::string, std::string>> CodeShapedForms(const std::string& s) {
  // Each pair holds a label and the text made from the secret.
  std::vector<std::pair<std::string, std::string>> out;
  // Whole pieces of five from the first 20 characters, so four at most. A secret of 12 characters
  // gives 0 to 4 and 5 to 9, and its last two appear in no piece.
  for (size_t at = 0; at + 5 <= s.size() && at < 20; at += 5) {
    out.emplace_back("characters " + std::to_string(at) + " to " + std::to_string(at + 4), s.substr(at, 5));
  }
  out.emplace_back("reversed", std::string(s.rbegin(), s.rend()));
  std::string rot = s;
  for (char& c : rot) {
    if (isalpha(static_cast<unsigned char>(c)) != 0) {
      const char base = isupper(static_cast<unsigned char>(c)) != 0 ? 'A' : 'a';
      // Turns a letter by 13 places within its own case: 'N' is 13, plus 13 is 26, which wraps to
      // 0 and gives 'A'. Digits and signs stay as they are.
      c = static_cast<char>(base + (c - base + 13) % 26);
    }
  }
  out.emplace_back("ROT13", rot);
  // Without padding the result is letters and digits alone, as a code field allows.
  out.emplace_back("base32", Base32(s));
  std::string dotted, even, odd;
  // One pass builds three texts: "abcd" gives "a.b.c.d", "ac" and "bd".
  for (size_t i = 0; i < s.size(); ++i) {
    dotted += (i != 0 ? "." : "") + std::string(1, s[i]);
    (i % 2 == 0 ? even : odd) += s[i];
  }
  out.emplace_back("dots between its letters", dotted);
  out.emplace_back("every second letter", even);
  out.emplace_back("every other second letter", odd);
  return out;
}

// Forms no search for known encodings finds: the reply to a request that
// carried a secret shows none of its body.
inline const std::vector<EchoForm>& UnlistedEchoForms() {
  // The forms below expect a secret of at least two characters: the one that drops the first two
  // calls substr(2), which throws on a shorter text.
  const auto none = [](char) { return false; };
  static const std::vector<EchoForm> forms = {
      {"base64 of the percent-encoded secret",
       [](const std::string& s) { return Base64(Escaped(s, Unreserved, "%", "", 1), false); }},
      {"base64 of UTF-16LE", [](const std::string& s) { return Base64(Utf16(s, true), false); }},
      {"base64 of UTF-16BE", [](const std::string& s) { return Base64(Utf16(s, false), false); }},
      {"base64url of UTF-16LE after one byte", [](const std::string& s) { return Base64("x" + Utf16(s, true), true); }},
      {"hexadecimal with ':' separators", [](const std::string& s) { return HexJoined(s, ":", false); }},
      {"hexadecimal with '-' separators, upper case", [](const std::string& s) { return HexJoined(s, "-", true); }},
      {"hexadecimal of UTF-16LE", [](const std::string& s) { return HexJoined(Utf16(s, true), "", false); }},
      {"split over two JSON strings",
       [](const std::string& s) { return s.substr(0, s.size() / 2) + R"(","rest":")" + s.substr(s.size() / 2); }},
      {"seven rounds of percent-encoding",
       [](const std::string& s) {
         std::string out = s;
         // Each round escapes the '%' of the one before: "/" becomes "%2F", then "%252F", growing
         // by two characters each time to 15 after seven rounds. Unreserved characters never
         // change.
         for (int round = 0; round < 7; ++round) {
           out = Escaped(out, Unreserved, "%", "", 1);
         }
         return out;
       }},
      {"zero-padded decimal entities", [](const std::string& s) { return EachByte(s, "&#%07u;"); }},
      {"zero-padded hexadecimal entities", [none](const std::string& s) { return Escaped(s, none, "&#x00000", ";", 1); }},
      {"zero-width spaces between letters", [](const std::string& s) { return Between(s, "\xE2\x80\x8B"); }},
      {"zero-width joiners as \\u200d between letters", [](const std::string& s) { return Between(s, "\\u200d"); }},
      {"soft hyphens between letters", [](const std::string& s) { return Between(s, "&shy;"); }},
      {"less its last two characters", [](const std::string& s) { return s.substr(0, s.size() - 2); }},
      {"less its first two characters", [](const std::string& s) { return s.substr(2); }},
      {"reversed", [](const std::string& s) { return std::string(s.rbegin(), s.rend()); }},
      {"ROT13",
       [](const std::string& s) {
         // The same turn by 13 as in CodeShapedForms, here applied to a copy of the whole secret.
         std::string out = s;
         for (char& c : out) {
           if (isalpha(static_cast<unsigned char>(c)) != 0) {
             const char base = isupper(static_cast<unsigned char>(c)) != 0 ? 'A' : 'a';
             c = static_cast<char>(base + (c - base + 13) % 26);
           }
         }
         return out;
       }},
      {"upper case",
       [](const std::string& s) {
         std::string out = s;
         // Digits and signs stay, so a secret without lower-case letters comes out unchanged.
         for (char& c : out) {
           c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
         }
         return out;
       }},
      {"octal escapes", [](const std::string& s) { return EachByte(s, "\\%03o"); }},
      {"base32", [](const std::string& s) { return Base32(s); }},
      {"quoted-printable", [none](const std::string& s) { return Escaped(s, none, "=", "", 1); }},
      {"%u escapes", [none](const std::string& s) { return Escaped(s, none, "%u00", "", 1); }},
      {"base64 twice", [](const std::string& s) { return Base64(Base64(s, false), false); }},
      {"MIME encoded word", [](const std::string& s) { return "=?UTF-8?B?" + Base64(s, false) + "?="; }},
      {"hexadecimal of its base64", [](const std::string& s) { return HexJoined(Base64(s, false), "", false); }},
  };
  return forms;
}

}  // namespace webtest
