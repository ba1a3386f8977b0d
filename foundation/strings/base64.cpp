// Base64 in the standard and URL alphabets, streaming decoder and the
// PEM-aware reader.
#include <array>
#include <cstdlib>
#include <cstring>

#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqguid.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "strings/secure_wipe.h"

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr uint8_t kPad = 64;
constexpr uint8_t kOther = 65;

using ReverseTable = std::array<uint8_t, 256>;

constexpr ReverseTable MakeReverse(const char* alphabet) {
  ReverseTable t{};
  for (auto& v : t) {
    v = kOther;
  }
  for (uint8_t i = 0; i < 64; ++i) {
    t[static_cast<uint8_t>(alphabet[i])] = i;
  }
  t['='] = kPad;
  return t;
}

constexpr ReverseTable kStandardReverse = MakeReverse(kStandard);
constexpr ReverseTable kUrlReverse = MakeReverse(kUrl);

size_t Step(WQB64Decoder* d, const char* text, size_t length, uint8_t* out, const ReverseTable& table) {
  WQRTC_CHECK(d != nullptr && (length == 0 || (text != nullptr && out != nullptr)));
  if (d == nullptr || (length != 0 && (text == nullptr || out == nullptr))) {
    return 0;
  }
  uint32_t acc = d->accumulator;
  uint32_t state = d->state;
  uint32_t errors = d->errors;
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    uint32_t v = table[static_cast<uint8_t>(text[i])];
    switch (state) {
      case 0:
        if (v < 64) {
          acc = v << 18;
          state = 1;
        } else {
          ++errors;
        }
        break;
      case 1:
        if (v < 64) {
          acc |= v << 12;
          state = 2;
        } else {
          ++errors;
        }
        break;
      case 4:  // two characters and one '=' seen
        if (v == kPad) {
          out[n++] = static_cast<uint8_t>(acc >> 16);
          state = 0;
          break;
        }
        // Not the second '=': count it and take the character as the
        // group's third.
        ++errors;
        state = 2;
        [[fallthrough]];
      case 2:
        if (v < 64) {
          acc |= v << 6;
          state = 3;
        } else if (v == kPad) {
          state = 4;
        } else {
          ++errors;
        }
        break;
      case 3:
        if (v < 64) {
          acc |= v;
          out[n++] = static_cast<uint8_t>(acc >> 16);
          out[n++] = static_cast<uint8_t>(acc >> 8);
          out[n++] = static_cast<uint8_t>(acc);
          state = 0;
        } else if (v == kPad) {
          out[n++] = static_cast<uint8_t>(acc >> 16);
          out[n++] = static_cast<uint8_t>(acc >> 8);
          state = 0;
        } else {
          ++errors;
        }
        break;
    }
  }
  d->accumulator = acc;
  d->state = state;
  d->errors = errors;
  return n;
}

size_t DecodeWhole(const char* text, size_t length, uint8_t* out, uint32_t* errors,
                   const ReverseTable& table) {
  WQB64Decoder d;
  WQB64_DecoderInit(&d);
  size_t n = Step(&d, text, length, out, table);
  n += WQB64_DecoderFinish(&d, out + n);
  if (errors != nullptr) {
    *errors = d.errors;
  }
  return n;
}

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

struct Line {
  const char* begin;
  const char* end;  // trimmed of blanks and control characters
  const char* next;
};

Line NextLine(const char* at, const char* stop) {
  const char* lf = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(stop - at)));
  const char* lineEnd = lf != nullptr ? lf : stop;
  Line line{at, lineEnd, lf != nullptr ? lf + 1 : stop};
  while (line.begin < line.end && IsBlank(*line.begin)) {
    ++line.begin;
  }
  while (line.end > line.begin && IsBlank(line.end[-1])) {
    --line.end;
  }
  return line;
}

bool NamesBegin(const Line& line) {
  static constexpr char kWord[] = "BEGIN";
  size_t n = static_cast<size_t>(line.end - line.begin);
  for (size_t i = 0; i + 5 <= n; ++i) {
    if (strncasecmp(line.begin + i, kWord, 5) == 0) {
      return true;
    }
  }
  return false;
}

// A line of the armour. In the URL alphabet '-' is a digit, so there only the
// five dashes of a PEM boundary mark one; a single '-' would drop data lines.
bool IsDashLine(const Line& line, bool url) {
  size_t need = url ? 5 : 1;
  if (static_cast<size_t>(line.end - line.begin) < need) {
    return false;
  }
  for (size_t i = 0; i < need; ++i) {
    if (line.begin[i] != '-') {
      return false;
    }
  }
  return true;
}

size_t DecodePem(const char* text, size_t length, uint8_t* out, uint32_t* errors,
                 const ReverseTable& table) {
  const bool url = &table == &kUrlReverse;
  WQB64Decoder d;
  WQB64_DecoderInit(&d);
  size_t n = 0;
  if (text != nullptr && length != 0) {
    const char* stop = text + length;
    // Leading lines of dashes: one naming BEGIN starts armour, and the body
    // follows it. Any other first line means plain base64 lines.
    const char* from = text;
    bool armour = false;
    for (const char* at = text; at < stop;) {
      Line line = NextLine(at, stop);
      if (!IsDashLine(line, url)) {
        break;
      }
      if (NamesBegin(line)) {
        armour = true;
        from = line.next;
        break;
      }
      at = line.next;
    }
    for (const char* at = from; at < stop;) {
      Line line = NextLine(at, stop);
      if (IsDashLine(line, url)) {
        if (armour) {
          break;
        }
      } else {
        n += Step(&d, line.begin, static_cast<size_t>(line.end - line.begin), out + n, table);
      }
      at = line.next;
    }
  }
  n += WQB64_DecoderFinish(&d, out + n);
  if (errors != nullptr) {
    *errors = d.errors;
  }
  return n;
}

}  // namespace

size_t WQB64_EncodeEx(const uint8_t* bytes, size_t count, int alphabet, char* out) {
  WQRTC_CHECK(count == 0 || (bytes != nullptr && out != nullptr));
  if (count == 0 || bytes == nullptr || out == nullptr) {
    return 0;
  }
  const char* digits = alphabet == eWQB64_Url ? kUrl : kStandard;
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out[o++] = digits[v >> 18];
    out[o++] = digits[(v >> 12) & 63];
    out[o++] = digits[(v >> 6) & 63];
    out[o++] = digits[v & 63];
  }
  if (i < count) {
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < count) {
      v |= bytes[i + 1] << 8;
    }
    out[o++] = digits[v >> 18];
    out[o++] = digits[(v >> 12) & 63];
    out[o++] = i + 1 < count ? digits[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return o;
}

size_t WQB64_Encode(const uint8_t* bytes, size_t count, char* out) {
  return WQB64_EncodeEx(bytes, count, eWQB64_Standard, out);
}

size_t WQB64_EncodeUrl(const uint8_t* bytes, size_t count, char* out) {
  return WQB64_EncodeEx(bytes, count, eWQB64_Url, out);
}

void WQB64_DecoderInit(WQB64Decoder* decoder) {
  WQRTC_CHECK(decoder != nullptr);
  if (decoder != nullptr) {
    *decoder = WQB64Decoder{0, 0, 0};
  }
}

uint32_t WQB64_DecoderErrors(const WQB64Decoder* decoder) {
  WQRTC_CHECK(decoder != nullptr);
  return decoder != nullptr ? decoder->errors : 0;
}

size_t WQB64_DecodeStep(WQB64Decoder* decoder, const char* text, size_t length, uint8_t* out) {
  return Step(decoder, text, length, out, kStandardReverse);
}

size_t WQB64_DecodeStepUrl(WQB64Decoder* decoder, const char* text, size_t length, uint8_t* out) {
  return Step(decoder, text, length, out, kUrlReverse);
}

size_t WQB64_DecoderFinish(WQB64Decoder* decoder, uint8_t* out) {
  WQRTC_CHECK(decoder != nullptr && out != nullptr);
  if (decoder == nullptr || out == nullptr) {
    return 0;
  }
  size_t n = 0;
  switch (decoder->state) {
    case 0:
      break;
    case 3:
      out[n++] = static_cast<uint8_t>(decoder->accumulator >> 16);
      out[n++] = static_cast<uint8_t>(decoder->accumulator >> 8);
      ++decoder->errors;
      break;
    default:  // 1, 2 and 4
      out[n++] = static_cast<uint8_t>(decoder->accumulator >> 16);
      ++decoder->errors;
      break;
  }
  decoder->state = 0;
  return n;
}

size_t WQB64_Decode(const char* text, size_t length, uint8_t* out, uint32_t* errors) {
  return DecodeWhole(text, length, out, errors, kStandardReverse);
}

size_t WQB64_DecodeUrl(const char* text, size_t length, uint8_t* out, uint32_t* errors) {
  return DecodeWhole(text, length, out, errors, kUrlReverse);
}

size_t WQB64_DecodePem(const char* text, size_t length, uint8_t* out, uint32_t* errors) {
  return DecodePem(text, length, out, errors, kStandardReverse);
}

size_t WQB64_DecodePemUrl(const char* text, size_t length, uint8_t* out, uint32_t* errors) {
  return DecodePem(text, length, out, errors, kUrlReverse);
}

HRESULT WQB64_EncodeBstr(WQBstr bytes, WQBstr* out) {
  WQRTC_CHECK(out != nullptr);
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t count = WQBSTR_ByteLen(bytes);
  size_t chars = WQB64_EncodedLength(count);
  if (chars > UINT32_MAX / sizeof(wchar_t)) {
    return E_OUTOFMEMORY;
  }
  char* narrow = static_cast<char*>(malloc(chars == 0 ? 1 : chars));
  if (narrow == nullptr) {
    return E_OUTOFMEMORY;
  }
  WQB64_Encode(reinterpret_cast<const uint8_t*>(bytes), count, narrow);
  WQBstr result = WQBSTR_AllocBytes(nullptr, static_cast<uint32_t>(chars * sizeof(wchar_t)));
  if (result != nullptr) {
    for (size_t i = 0; i < chars; ++i) {
      result[i] = static_cast<unsigned char>(narrow[i]);
    }
  }
  WQWipeAndFree(narrow, chars);
  if (result == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = result;
  return S_OK;
}

HRESULT WQB64_DecodeToBstr(const wchar_t* text, WQBstr* out) {
  WQRTC_CHECK(text != nullptr && out != nullptr);
  if (text == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  char* narrow = nullptr;
  uint32_t length = 0;
  HRESULT hr = WQSTR_WideToLocale(text, &narrow, &length);
  if (FAILED(hr)) {
    return hr;
  }
  size_t capacity = WQB64_DecodedCapacity(length);
  uint8_t* bytes = static_cast<uint8_t*>(malloc(capacity == 0 ? 1 : capacity));
  if (bytes == nullptr) {
    WQWipeAndFree(narrow, length);
    return E_OUTOFMEMORY;
  }
  uint32_t errors = 0;
  size_t n = WQB64_Decode(narrow, length, bytes, &errors);
  WQWipeAndFree(narrow, length);
  WQBstr result = nullptr;
  if (n == 0 || errors != 0) {
    hr = E_INVALID_DATA;
  } else {
    result = WQBSTR_AllocBytes(bytes, static_cast<uint32_t>(n));
    hr = result != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  WQWipeAndFree(bytes, capacity);
  if (SUCCEEDED(hr)) {
    *out = result;
  }
  return hr;
}
