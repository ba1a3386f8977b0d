// Product codes of the family: building, parsing, versions and display
// names; and the queries that describe this program.
#include <cstdlib>
#include <cwchar>
#include <cwctype>

#include "foundation/rtc.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqproduct.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

namespace {

constexpr wchar_t kFamily[] = L"8868";
constexpr wchar_t kSuffix[] = L"7E3B9A0C41D5";
constexpr size_t kCodeLength = 38;

struct EditionDigit {
  wchar_t digit;
  uint32_t flags;
};
constexpr EditionDigit kEditions[] = {{L'0', 0},    {L'1', 0x10}, {L'2', 0x08}, {L'3', 0x18},
                                      {L'4', 0x04}, {L'5', 0x14}, {L'6', 0x20}, {L'7', 0x30},
                                      {L'C', 0x11}, {L'D', 0x12}, {L'E', 0x01}, {L'F', 0x02}};

struct ProductRow {
  const wchar_t* field;
  uint32_t flag;
  uint32_t editionFlag;  // added to the edition flags
};
constexpr ProductRow kProducts[] = {
    {L"5CA8", 0x40000, 0x02},  {L"7CA8", 0x40000, 0},  {L"8CA8", 0x80000, 0},   {L"4CA8", 0x10000, 0},
    {L"6CA8", 0x20000, 0},     {L"4DA8", 0x100000, 0}, {L"5DA8", 0x4000000, 0}, {L"FCA8", 0x400000, 0},
    {L"5EA8", 0x200000, 0},    {L"3CA8", 0x1000000, 0}, {L"2CA8", 0x800000, 0}, {L"ECA8", 0x2000000, 0},
};

struct NameRow {
  uint32_t flag;
  const wchar_t* upper;
  const wchar_t* mixed;
};
constexpr NameRow kNames[] = {
    {0x10000, L"QUILLEMARDE", L"Quillemarde"},
    {0x20000, L"Pelquin!", L"Pelquin!"},
    {0x40000, L"VYR!", L"Vyr!"},
    {0x80000, L"VYRMAIL", L"VyrMail"},
    {0x100000, L"FALTYR", L"Faltyr"},
    {0x4000000, L"FALTYR TO GO", L"Faltyr To Go"},
    {0x200000, L"VyrMail Reader Plugin for OWA", L"VyrMail Reader Plugin for OWA"},
    {0x400000, L"MARROWICK", L"Marrowick"},
    {0x800000, L"VYRPRO", L"Vyr! Pro"},
    {0x1000000, L"VYRFREE", L"Vyr! Free"},
    {0x2000000, L"UBELIN", L"Ubelin"},
};

struct EditionWord {
  uint32_t flag;
  const wchar_t* mixed;
  const wchar_t* upper;
};
constexpr EditionWord kEditionWords[] = {{0x02, L"Limited Edition", L"LIMITED EDITION"},
                                         {0x04, L"Server Edition", L"SERVER EDITION"},
                                         {0x08, L"Pro", L"PRO"},
                                         {0x20, L"Guest", L"GUEST"}};

bool EqualNoCase(const wchar_t* a, const wchar_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i]))) {
      return false;
    }
  }
  return true;
}

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}

wchar_t EditionDigitOf(uint32_t flags) {
  if (flags & 0x01) return L'E';
  if (flags & 0x02) return L'F';
  if (flags & 0x04) return L'4';
  if (flags & 0x08) return L'2';
  if (flags & 0x20) return L'6';
  return L'0';
}

HRESULT CheckShape(const wchar_t* code) {
  if (code == nullptr) {
    return E_INVALIDARG;
  }
  if (wcslen(code) != kCodeLength || code[0] != L'{' || code[37] != L'}' || !EqualNoCase(code + 25, kSuffix, 12)) {
    return E_INVALID_DATA;
  }
  return S_OK;
}

}  // namespace

wchar_t* MakeProductCode(const wchar_t* familyField, const wchar_t* productField, uint32_t editionFlags,
                         uint32_t major, uint32_t minor, uint32_t build) {
  if (familyField == nullptr || productField == nullptr || wcslen(familyField) != 4 || wcslen(productField) != 4 ||
      major > 35 || minor >= 128) {
    return nullptr;
  }
  wchar_t version[8];
  wchar_t edition = EditionDigitOf(editionFlags);
  if (major >= 20) {
    uint32_t x = minor + major * 128;
    swprintf(version, 8, L"%.1X%.2X%lc", (x - 512) >> 8, x & 0xFF, static_cast<wint_t>(edition));
  } else if (major < 10) {
    swprintf(version, 8, L"%u%.2u%lc", major, minor, static_cast<wint_t>(edition));
  } else {
    WQRTC_CHECK(false);  // a decimal major of two digits does not fit
    return nullptr;
  }
  wchar_t* code = nullptr;
  if (FAILED(WQSTR_FormatAlloc(&code, L"{0000%04u-%ls-%ls-%ls-%ls}", build % 10000, version, productField, familyField,
                               kSuffix))) {
    return nullptr;
  }
  return code;
}

namespace {

// The narrower parser knows only these two product fields.
constexpr ProductRow kNarrowProducts[] = {{L"4CA8", 0x10000, 0}, {L"9CA8", 0x100000, 0}};

template <size_t N>
HRESULT ParseWithProducts(const wchar_t* code, const ProductRow (&products)[N], uint32_t* flags) {
  HRESULT hr = CheckShape(code);
  if (FAILED(hr)) {
    return hr;
  }
  const ProductRow* product = nullptr;
  for (const ProductRow& row : products) {
    if (EqualNoCase(code + 15, row.field, 4)) {
      product = &row;
      break;
    }
  }
  const EditionDigit* edition = nullptr;
  for (const EditionDigit& row : kEditions) {
    if (code[13] == row.digit) {
      edition = &row;
      break;
    }
  }
  if (product == nullptr || edition == nullptr) {
    return E_INVALID_DATA;
  }
  uint32_t value = product->flag | product->editionFlag | edition->flags;
  if (!EqualNoCase(code + 20, kFamily, 4)) {
    value |= WQPROD_FLAG_OTHER_FAMILY;
  }
  if (flags != nullptr) {
    *flags = value;
  }
  return S_OK;
}

}  // namespace

HRESULT ParseProductCode(const wchar_t* code, uint32_t* flags) { return ParseWithProducts(code, kProducts, flags); }

HRESULT ParseProductCodeNarrow(const wchar_t* code, uint32_t* flags) {
  return ParseWithProducts(code, kNarrowProducts, flags);
}

HRESULT ParseProductVersion(const wchar_t* code, uint32_t* major, uint32_t* minor, uint32_t* build) {
  HRESULT hr = CheckShape(code);
  if (FAILED(hr)) {
    return hr;
  }
  int v = HexValue(code[10]);
  int a = HexValue(code[11]);
  int b = HexValue(code[12]);
  if (v < 0 || a < 0 || b < 0) {
    return E_INVALID_DATA;
  }
  uint32_t buildValue = 0;
  for (int i = 5; i <= 8; ++i) {
    if (code[i] < L'0' || code[i] > L'9') {
      return E_INVALID_DATA;
    }
    buildValue = buildValue * 10 + static_cast<uint32_t>(code[i] - L'0');
  }
  uint32_t ma, mi;
  if (v > 7) {
    ma = static_cast<uint32_t>((v & 7) * 2 + ((a & 8) != 0 ? 21 : 20));
    mi = static_cast<uint32_t>(b + (a & 7) * 16);
  } else {
    ma = static_cast<uint32_t>(v);
    mi = static_cast<uint32_t>(a * 16 + b);
  }
  if (major != nullptr) *major = ma;
  if (minor != nullptr) *minor = mi;
  if (build != nullptr) *build = buildValue;
  return S_OK;
}

HRESULT CompareProductVersion(const wchar_t* code, uint32_t major, uint32_t minor, uint32_t build,
                              int32_t* result) {
  uint32_t ma = 0, mi = 0, bu = 0;
  HRESULT hr = ParseProductVersion(code, &ma, &mi, &bu);
  if (FAILED(hr) || result == nullptr) {
    return FAILED(hr) ? hr : E_INVALIDARG;
  }
  auto cmp = [](uint32_t x, uint32_t y) { return x > y ? 1 : (x < y ? -1 : 0); };
  int32_t r = cmp(ma, major);
  if (r == 0) r = cmp(mi, minor);
  if (r == 0) r = cmp(bu, build);
  *result = r;
  return S_OK;
}

HRESULT ProductDisplayName(const wchar_t* code, wchar_t** upper, wchar_t** mixed) {
  if (upper != nullptr) *upper = nullptr;
  if (mixed != nullptr) *mixed = nullptr;
  uint32_t flags = 0;
  HRESULT hr = ParseProductCode(code, &flags);
  if (FAILED(hr)) {
    return hr;
  }
  const wchar_t* nameUpper = L"Unknown";
  const wchar_t* nameMixed = L"Unknown";
  for (const NameRow& row : kNames) {
    if (flags & row.flag) {
      nameUpper = row.upper;
      nameMixed = row.mixed;
      break;
    }
  }
  const wchar_t* wordUpper = nullptr;
  const wchar_t* wordMixed = nullptr;
  if ((flags & 0x400000) && (flags & 0x02)) {
    wordUpper = L"LIGHT";
    wordMixed = L"Light";
  } else {
    for (const EditionWord& word : kEditionWords) {
      if (flags & word.flag) {
        wordUpper = word.upper;
        wordMixed = word.mixed;
        break;
      }
    }
  }
  wchar_t* u = nullptr;
  wchar_t* m = nullptr;
  hr = wordUpper != nullptr ? WQSTR_FormatAlloc(&u, L"%ls %ls", nameUpper, wordUpper) : WQSTR_Duplicate(nameUpper, &u);
  if (SUCCEEDED(hr)) {
    hr = wordMixed != nullptr ? WQSTR_FormatAlloc(&m, L"%ls %ls", nameMixed, wordMixed) : WQSTR_Duplicate(nameMixed, &m);
  }
  if (FAILED(hr)) {
    free(u);
    return hr;
  }
  if (upper != nullptr) *upper = u; else free(u);
  if (mixed != nullptr) *mixed = m; else free(m);
  return S_OK;
}

HRESULT WQPROD_FormatVersion(uint32_t major, uint32_t minor, uint32_t build, uint32_t kind, wchar_t** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  if (kind & 0x08) {
    return WQSTR_FormatAlloc(out, L"%ls20%u.%u", (build & 0x400) != 0 ? L"Q." : L"", major, minor);
  }
  switch (kind & 0x07) {
    case 0x01: return WQSTR_FormatAlloc(out, L"%u", major);
    case 0x02: return WQSTR_FormatAlloc(out, L"%u", minor);
    case 0x04: return WQSTR_FormatAlloc(out, L"%u", build);
    case 0x03: return WQSTR_FormatAlloc(out, L"%u.%u", major, minor);
    case 0x05: return WQSTR_FormatAlloc(out, L"%u.%u", major, build);
    case 0x06: return WQSTR_FormatAlloc(out, L"%u.%u", minor, build);
    case 0x07: return WQSTR_FormatAlloc(out, L"%u.%u.%u", major, minor, build);
    default: return WQSTR_Duplicate(L"", out);
  }
}

HRESULT WQPROD_GetNameAndVersion(const wchar_t* code, wchar_t** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  wchar_t* name = nullptr;
  uint32_t major = 0, minor = 0, build = 0;
  HRESULT hr = ProductDisplayName(code, &name, nullptr);
  if (SUCCEEDED(hr)) {
    hr = ParseProductVersion(code, &major, &minor, &build);
  }
  if (SUCCEEDED(hr)) {
    if (major < 20) {
      hr = WQSTR_FormatAlloc(out, L"%ls %u.%u.%u", name, major, minor, build);
    } else {
      wchar_t* version = nullptr;
      hr = WQPROD_FormatVersion(major, minor, build, 0x08, &version);
      if (SUCCEEDED(hr)) {
        hr = WQSTR_FormatAlloc(out, L"%ls %ls", name, version);
      }
      free(version);
    }
  }
  free(name);
  return hr;
}

HRESULT WQPROD_ParseVersionText(const wchar_t* text, uint32_t* major, uint32_t* minor, uint32_t* build) {
  if (text == nullptr || wcslen(text) > 24) {
    return E_INVALIDARG;
  }
  uint32_t parts[3] = {0, 0, 0};
  const wchar_t* p = text;
  for (int i = 0; i < 3; ++i) {
    if (*p < L'0' || *p > L'9') {
      return E_INVALID_DATA;
    }
    wchar_t* end = nullptr;
    parts[i] = static_cast<uint32_t>(wcstoul(p, &end, 10));
    if (*end == L'\0') {
      break;
    }
    if (*end != L'.' || i == 2) {
      return E_INVALID_DATA;
    }
    p = end + 1;
  }
  if (major != nullptr) *major = parts[0];
  if (minor != nullptr) *minor = parts[1];
  if (build != nullptr) *build = parts[2];
  return S_OK;
}

HRESULT WQPROD_GetProductCodeAndFlags(const wchar_t*, wchar_t** code, uint32_t* flags) {
  if (code == nullptr) {
    return E_INVALIDARG;
  }
  *code = MakeProductCode(kFamily, L"2CA8", 0, WQPROD_VERSION_MAJOR, WQPROD_VERSION_MINOR, WQPROD_VERSION_BUILD);
  if (*code == nullptr) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = ParseProductCode(*code, flags);
  if (FAILED(hr)) {
    free(*code);
    *code = nullptr;
  }
  return hr;
}

HRESULT WQPROD_GetVersion(const wchar_t*, uint32_t* major, uint32_t* minor, uint32_t* build) {
  if (major != nullptr) *major = WQPROD_VERSION_MAJOR;
  if (minor != nullptr) *minor = WQPROD_VERSION_MINOR;
  if (build != nullptr) *build = WQPROD_VERSION_BUILD;
  return S_OK;
}

HRESULT WQPROD_GetVersionOf(const wchar_t* code, uint32_t* major, uint32_t* minor, uint32_t* build) {
  WQRTC_CHECK(code != nullptr);
  return WQPROD_GetVersion(code, major, minor, build);
}

HRESULT WQPROD_GetVersionTextOf(const wchar_t* code, uint32_t kind, wchar_t** out) {
  WQRTC_CHECK(code != nullptr);
  return WQPROD_FormatVersion(WQPROD_VERSION_MAJOR, WQPROD_VERSION_MINOR, WQPROD_VERSION_BUILD, kind, out);
}

HRESULT WQPROD_GetVersionText(const wchar_t*, wchar_t** out) {
  return WQPROD_FormatVersion(WQPROD_VERSION_MAJOR, WQPROD_VERSION_MINOR, WQPROD_VERSION_BUILD, 0x07, out);
}

HRESULT WQPROD_QueryProductName(const wchar_t*, wchar_t** out) {
  wchar_t* copy = nullptr;
  HRESULT hr = WQSTR_Duplicate(WQPROD_PRODUCT_NAME, &copy);
  if (out != nullptr) *out = copy; else free(copy);
  return hr;
}

HRESULT WQPROD_GetProductName(const wchar_t*, wchar_t** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return WQSTR_Duplicate(WQPROD_PRODUCT_NAME, out);
}

HRESULT WQPROD_GetCompanyName(const wchar_t*, wchar_t** out) {
  wchar_t* copy = nullptr;
  HRESULT hr = WQSTR_Duplicate(WQPROD_COMPANY, &copy);
  if (out != nullptr) *out = copy; else free(copy);
  return hr;
}

HRESULT WQPROD_GetWebAddress(const wchar_t*, wchar_t** out) {
  wchar_t* copy = nullptr;
  HRESULT hr = WQSTR_Duplicate(WQPROD_WEB_ADDRESS, &copy);
  if (out != nullptr) *out = copy; else free(copy);
  return hr;
}

HRESULT WQPROD_GetProductInfo(wchar_t** name, wchar_t** company, wchar_t** web, wchar_t** version3,
                              wchar_t** version4, wchar_t** version0, wchar_t** edition, wchar_t** edition2,
                              wchar_t** code, uint32_t* flags) {
  wchar_t** outs[] = {name, company, web, version3, version4, version0, edition, edition2, code};
  for (wchar_t** out : outs) {
    if (out != nullptr) *out = nullptr;
  }
  wchar_t* own = nullptr;
  uint32_t decoded = 0;
  HRESULT hr = WQPROD_GetProductCodeAndFlags(nullptr, &own, &decoded);
  if (FAILED(hr)) {
    return hr;
  }
  uint32_t editionText = WQPROD_TEXT_EDITION_STANDARD;
  if (decoded & 0x01) editionText = WQPROD_TEXT_EDITION_EVALUATION;
  else if (decoded & 0x02) editionText = WQPROD_TEXT_EDITION_LIMITED;
  else if (decoded & 0x08) editionText = WQPROD_TEXT_EDITION_PRO;
  else if (decoded & 0x04) editionText = WQPROD_TEXT_EDITION_SERVER;
  else if (decoded & 0x20) editionText = WQPROD_TEXT_EDITION_GUEST;
  if (name != nullptr) hr = WQSTR_Duplicate(WQPROD_PRODUCT_NAME, name);
  if (SUCCEEDED(hr) && company != nullptr) hr = WQSTR_Duplicate(WQPROD_COMPANY, company);
  if (SUCCEEDED(hr) && web != nullptr) hr = WQSTR_Duplicate(WQPROD_WEB_ADDRESS, web);
  if (SUCCEEDED(hr) && version3 != nullptr)
    hr = WQPROD_FormatVersion(WQPROD_VERSION_MAJOR, WQPROD_VERSION_MINOR, WQPROD_VERSION_BUILD, 3, version3);
  if (SUCCEEDED(hr) && version4 != nullptr)
    hr = WQPROD_FormatVersion(WQPROD_VERSION_MAJOR, WQPROD_VERSION_MINOR, WQPROD_VERSION_BUILD, 4, version4);
  if (SUCCEEDED(hr) && version0 != nullptr)
    hr = WQPROD_FormatVersion(WQPROD_VERSION_MAJOR, WQPROD_VERSION_MINOR, WQPROD_VERSION_BUILD, 0, version0);
  if (SUCCEEDED(hr) && edition != nullptr) {
    *edition = WQRES_LoadString(editionText);
    hr = *edition != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  if (SUCCEEDED(hr) && edition2 != nullptr) {
    *edition2 = (decoded & 0x01) ? WQRES_LoadString(WQPROD_TEXT_EDITION_EVALUATION_NOTE) : nullptr;
    if (*edition2 == nullptr) hr = WQSTR_Duplicate(L"", edition2);
  }
  if (SUCCEEDED(hr) && code != nullptr) {
    *code = own;
    own = nullptr;
  }
  free(own);
  if (FAILED(hr)) {
    for (wchar_t** out : outs) {
      if (out != nullptr) {
        free(*out);
        *out = nullptr;
      }
    }
    return hr;
  }
  if (flags != nullptr) *flags = decoded;
  return S_OK;
}

// Queries of the family that this program does not answer.
HRESULT WQPROD_FurtherQuery1() { return E_NOTIMPL; }

HRESULT WQPROD_FurtherQuery2() { return E_NOTIMPL; }

HRESULT WQPROD_FurtherQueryRefusingArgument(const void* argument) {
  return argument != nullptr ? E_INVALIDARG : E_NOTIMPL;
}

HRESULT WQPROD_FurtherQueryClearingOut(wchar_t** out) {
  if (out != nullptr) {
    *out = nullptr;
  }
  return E_NOTIMPL;
}
