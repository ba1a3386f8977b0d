// Percent encoding and decoding of UTF-8 and wide texts.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "auth/text_util.h"
#include "foundation/wqconv.h"
#include "web/wqurl.h"

namespace {

// Turns text into percent-encoded form and back, working on bytes throughout. Wide input is first
// converted to UTF-8, run through the byte-level Encode or Decode, then widened again if the
// caller wants wide text. Encode copies ASCII letters, digits and a given set of kept characters,
// and escapes the rest. Decoding to wide text also insists on strict UTF-8. Results are handed out
// as heap blocks, and most intermediate copies are wiped before they are released.
bool IsAsciiAlnum(uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

// No set contains '%', so a literal percent sign becomes "%25". Only the URL set keeps "-._~";
// under the others a hyphen comes out as "%2d". An unknown value keeps letters and digits alone.
const char* KeptOfSet(uint32_t set) {
  switch (set) {
    case WQWEB_KEEP_RESERVED:
      return ":/?#[]@!$&'()*+,;=";
    case WQWEB_KEEP_GEN_DELIMS:
      return ":/?#[]@";
    case WQWEB_KEEP_SUB_DELIMS:
      return "!$&'()*+,;=";
    case WQWEB_KEEP_URL:
      return ":/?#[]@!$&'()*+,;=-._~";
    default:
      return "";
  }
}

// Letters and digits are ASCII only: a byte of a UTF-8 sequence is never
// copied raw, whatever the locale says about it.
void Encode(const uint8_t* bytes, size_t size, const char* kept, std::string* out) {
  // Three characters per byte is the worst case, so the appends below never reallocate and leave
  // no partial copy in a freed block.
  out->reserve(size * 3);
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = bytes[i];
    // The zero test is needed because strchr also matches the terminator of kept, which would let
    // a NUL byte through raw.
    if (IsAsciiAlnum(b) || (b != 0 && kept != nullptr && strchr(kept, b) != nullptr)) {
      out->push_back(static_cast<char>(b));
    } else {
      out->push_back('%');
      out->push_back(WQWEB_HexDigit(b >> 4));
      out->push_back(WQWEB_HexDigit(b));
    }
  }
}

// Strict about escapes: a '%' without two hex digits after it fails the whole text, leaving what
// was decoded so far in out. A '+' is copied as it stands, not turned into a space.
HRESULT Decode(const char* text, std::string* out) {
  const size_t n = strlen(text);
  out->reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // A digit past the end counts as -1, so "%4" at the end of the text is refused. For "%41" the
    // values 4 and 1 give 4 << 4 | 1 = 65, which is 'A'.
    const int32_t high = i + 1 < n ? WQWEB_HexValue(static_cast<uint8_t>(text[i + 1])) : -1;
    const int32_t low = i + 2 < n ? WQWEB_HexValue(static_cast<uint8_t>(text[i + 2])) : -1;
    if (high < 0 || low < 0) {
      return E_INVALID_DATA;
    }
    out->push_back(static_cast<char>(high << 4 | low));
    i += 2;
  }
  return S_OK;
}

// Well-formed UTF-8 only: no overlong form (an overlong '.' or '/' would
// pass every check on the text and still split it), no surrogate, nothing
// above U+10FFFF, no cut sequence.
bool IsStrictUtf8(const char* text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  const size_t n = strlen(text);
  for (size_t i = 0; i < n;) {
    const uint8_t c = p[i];
    size_t more = 0;
    uint32_t cp = 0, least = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1, cp = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, cp = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, cp = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // The lead byte itself counts in n - i, hence <=. A lone C3 at the end has n - i = 1 and more
    // = 1, and is refused before the loop reads past the text.
    if (n - i <= more) {
      return false;
    }
    for (size_t k = 1; k <= more; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        return false;
      }
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    // The bytes C0 AE give cp = 0x2E, a '.', which is below least = 0x80 and so is refused as
    // overlong.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += more + 1;
  }
  return true;
}

// Decoding first keeps existing escapes from being doubled: "a%20b" stays "a%20b" instead of
// becoming "a%2520b". If the text does not decode, it is encoded literally, so "100%" gives
// "100%25". An escaped character that is in the kept set comes out bare: "%2F" turns into '/' with
// the URL set.
HRESULT EncodeText(const char* text, int32_t decodeFirst, uint32_t set, std::string* out) {
  std::string source = text;
  if (decodeFirst != 0) {
    std::string decoded;
    HRESULT hr = Decode(text, &decoded);
    if (SUCCEEDED(hr)) {
      wqweb::WipeString(&source);
      source = decoded.c_str();  // a decoded NUL ends the text
    } else if (hr != E_INVALID_DATA) {
      return hr;
    }
    wqweb::WipeString(&decoded);
  }
  Encode(reinterpret_cast<const uint8_t*>(source.data()), source.size(), KeptOfSet(set), out);
  wqweb::WipeString(&source);
  return S_OK;
}

}  // namespace

// The mask lets Encode pass a whole byte for its low digit: 0xAF gives 'f'.
char WQWEB_HexDigit(uint32_t value) { return "0123456789abcdef"[value & 15]; }

int32_t WQWEB_HexValue(int32_t c) {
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

// Works by length, so NUL bytes inside the input are encoded as "%00". The caller frees the block;
// its terminator is not counted in outSize. Both outputs are written only on success.
HRESULT WQWEB_PercentEncodeBytes(const uint8_t* bytes, uint32_t size, const char* kept, uint8_t** out,
                                 uint32_t* outSize) {
  if (out == nullptr || outSize == nullptr || (bytes == nullptr && size != 0)) {
    return E_INVALIDARG;
  }
  std::string encoded;
  Encode(bytes, size, kept, &encoded);
  uint8_t* buffer = static_cast<uint8_t*>(malloc(encoded.size() + 1));
  if (buffer == nullptr) {
    return E_OUTOFMEMORY;
  }
  memcpy(buffer, encoded.data(), encoded.size());
  buffer[encoded.size()] = 0;
  *out = buffer;
  *outSize = static_cast<uint32_t>(encoded.size());
  return S_OK;
}

HRESULT WQWEB_PercentEncode(const char* text, char** out, int32_t decodeFirst, uint32_t keptSet) {
  if (text == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  std::string encoded;
  HRESULT hr = EncodeText(text, decodeFirst, keptSet, &encoded);
  return FAILED(hr) ? hr : wqweb::HandNarrow(encoded, out);
}

HRESULT WQWEB_PercentEncodeWideToUtf8(const wchar_t* text, char** out, int32_t decodeFirst, uint32_t keptSet) {
  if (text == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  char* utf8 = nullptr;
  HRESULT hr = WQSTR_WideToUtf8(text, &utf8);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQWEB_PercentEncode(utf8, out, decodeFirst, keptSet);
  wqweb::FreeSecretNarrow(utf8);
  return hr;
}

// A null text is caught by the UTF-8 variant called below.
HRESULT WQWEB_PercentEncodeWide(const wchar_t* text, wchar_t** out, int32_t decodeFirst, uint32_t keptSet) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  char* encoded = nullptr;
  HRESULT hr = WQWEB_PercentEncodeWideToUtf8(text, &encoded, decodeFirst, keptSet);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQSTR_Utf8ToWide(encoded, out);
  free(encoded);
  return hr;
}

namespace {

// Takes the kept characters directly instead of a set number, and never decodes first.
HRESULT EncodeWide(const wchar_t* text, const char* kept, wchar_t** out) {
  if (text == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  char* utf8 = nullptr;
  HRESULT hr = WQSTR_WideToUtf8(text, &utf8);
  if (FAILED(hr)) {
    return hr;
  }
  std::string encoded;
  Encode(reinterpret_cast<const uint8_t*>(utf8), strlen(utf8), kept, &encoded);
  wqweb::FreeSecretNarrow(utf8);
  hr = WQSTR_Utf8ToWide(encoded.c_str(), out);
  wqweb::WipeString(&encoded);
  return hr;
}

}  // namespace

HRESULT WQWEB_EncodeQueryValue(const wchar_t* text, wchar_t** out) { return EncodeWide(text, WQWEB_UNRESERVED, out); }

HRESULT WQWEB_EncodeIdSegment(const wchar_t* text, wchar_t** out) {
  // Sub-delimiters and '@' may stand in a path segment; '/', '?', '#', ':'
  // and '%' may not, as they would end the id or begin another part. A
  // segment of only "." or ".." would be removed as a dot segment on the
  // way, so its dots are encoded too.
  if (text != nullptr && (wcscmp(text, L".") == 0 || wcscmp(text, L"..") == 0)) {
    // ".." becomes "%2e%2e", while "..." takes the ordinary path and keeps its dots. A null text
    // also goes there and is refused by EncodeWide.
    return EncodeWide(text, "", out);
  }
  return EncodeWide(text, "-._~!$&'()*+,;=@", out);
}

HRESULT WQWEB_PercentDecode(const char* text, char** out) {
  if (text == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  std::string decoded;
  HRESULT hr = Decode(text, &decoded);
  if (SUCCEEDED(hr)) {
    hr = wqweb::HandNarrow(decoded, out);
  }
  wqweb::WipeString(&decoded);
  return hr;
}

HRESULT WQWEB_PercentDecodeToWide(const char* text, wchar_t** out) {
  if (text == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  char* decoded = nullptr;
  HRESULT hr = WQWEB_PercentDecode(text, &decoded);
  if (FAILED(hr)) {
    return hr;
  }
  // The check must follow decoding, since "%C0%AE" is plain ASCII until its escapes are resolved.
  hr = IsStrictUtf8(decoded) ? WQSTR_Utf8ToWide(decoded, out) : E_INVALID_DATA;
  wqweb::FreeSecretNarrow(decoded);
  return hr;
}

HRESULT WQWEB_PercentDecodeWide(const wchar_t* text, wchar_t** out) {
  if (text == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  char* utf8 = nullptr;
  HRESULT hr = WQSTR_WideToUtf8(text, &utf8);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQWEB_PercentDecodeToWide(utf8, out);
  wqweb::FreeSecretNarrow(utf8);
  return hr;
}
