#include "asn1/asnstrings.h"

#include <cstdlib>
#include <cstring>

#include "foundation/wqconv.h"
#include "foundation/wqstring.h"

namespace {

enum class Form { InPlace, Chars32, Chars16, Utf16Counted, Utf16Terminated, Ucs4_16, Ucs4_32 };

// Forms of the DirectoryString alternatives 1 to 5, per kind DS1 to DS4.
constexpr Form kDirectoryForms[4][5] = {
    {Form::InPlace, Form::InPlace, Form::Ucs4_32, Form::Utf16Terminated, Form::Utf16Terminated},
    {Form::Chars32, Form::Chars32, Form::Ucs4_16, Form::Utf16Counted, Form::Utf16Terminated},
    {Form::Chars16, Form::Chars16, Form::Ucs4_16, Form::Utf16Counted, Form::Utf16Counted},
    {Form::InPlace, Form::InPlace, Form::Ucs4_16, Form::Utf16Counted, Form::Utf16Counted},
};

constexpr Form kKindForms[9] = {
    Form::InPlace, Form::Utf16Counted, Form::Utf16Terminated, Form::Chars32, Form::Chars16,
    Form::Chars32, Form::Chars16,      Form::Ucs4_16,         Form::Ucs4_32,
};

// The alternative's value follows the 16-bit number at the union's offset.
constexpr size_t kChoiceValueOffset = offsetof(WQA_X520name, u);
static_assert(offsetof(WQA_X520CommonName, u) == kChoiceValueOffset, "one union offset");

HRESULT FromLocale(const char* chars, size_t n, WQBstr* out) {
  // The conversion reads a NUL-ended text.
  char* copy = static_cast<char*>(malloc(n + 1));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  memcpy(copy, chars, n);
  copy[n] = 0;
  *out = WQBSTR_FromLocale(copy, static_cast<uint32_t>(strlen(copy)));
  free(copy);
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT FromUtf16(const uint16_t* units, long count, WQBstr* out) {
  wchar_t* wide = nullptr;
  HRESULT hr = count < 0 ? WQSTR_Utf16ToWide(units, &wide, nullptr)
                         : WQSTR_Utf16NToWide(units, static_cast<uint32_t>(count), &wide, nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  *out = WQBSTR_Alloc(wide);
  free(wide);
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT FromUcs4(const uint32_t* chars, uint32_t count, WQBstr* out) {
  static_assert(sizeof(wchar_t) == 4, "wide characters are UCS-4 here");
  *out = WQBSTR_AllocLen(reinterpret_cast<const wchar_t*>(chars), count);
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT Convert(Form form, const void* value, WQBstr* out) {
  static const uint16_t kEmpty16[1] = {0};
  switch (form) {
    case Form::InPlace: {
      auto* s = static_cast<const char*>(value);
      return FromLocale(s, strlen(s), out);
    }
    case Form::Chars32: {
      auto* s = static_cast<const WQAsnChars32*>(value);
      return FromLocale(s->value != nullptr ? s->value : "", s->value != nullptr ? s->length : 0,
                        out);
    }
    case Form::Chars16: {
      auto* s = static_cast<const WQAsnChars16*>(value);
      return FromLocale(s->value != nullptr ? s->value : "", s->value != nullptr ? s->length : 0,
                        out);
    }
    case Form::Utf16Counted: {
      auto* s = static_cast<const WQAsnUtf16Counted*>(value);
      return s->value == nullptr ? FromUtf16(kEmpty16, 0, out) : FromUtf16(s->value, s->length, out);
    }
    case Form::Utf16Terminated: {
      auto* s = static_cast<const WQAsnUtf16Terminated*>(value);
      return FromUtf16(s->value != nullptr ? s->value : kEmpty16, -1, out);
    }
    case Form::Ucs4_16: {
      auto* s = static_cast<const WQAsnUcs4Counted16*>(value);
      return FromUcs4(s->value, s->value != nullptr ? s->length : 0, out);
    }
    case Form::Ucs4_32: {
      auto* s = static_cast<const WQAsnUcs4Counted32*>(value);
      return FromUcs4(s->value, s->value != nullptr ? s->length : 0, out);
    }
  }
  return E_FAIL;
}

}  // namespace

HRESULT WQASN_StringToBstr(int32_t kind, const void* value, WQBstr* out) {
  *out = nullptr;
  if (kind < WQASN_STR_CHAR || kind > WQASN_STR_DS4) {
    return E_FAIL;
  }
  if (kind < WQASN_STR_DS1) {
    return Convert(kKindForms[kind - WQASN_STR_CHAR], value, out);
  }
  uint16_t alternative = *static_cast<const uint16_t*>(value);
  if (alternative < 1 || alternative > 5) {
    return E_FAIL;
  }
  const void* inner = static_cast<const unsigned char*>(value) + kChoiceValueOffset;
  HRESULT hr = Convert(kDirectoryForms[kind - WQASN_STR_DS1][alternative - 1], inner, out);
  if (FAILED(hr)) {
    WQBSTR_Free(*out);
    *out = nullptr;
  }
  return hr;
}

// ---- CWQUnknownOpenType ---------------------------------------------------------

CWQUnknownOpenType::CWQUnknownOpenType(CWQOut* out) : m_out(out) {
  raw.Init();
  oid.Init();
}

CWQUnknownOpenType::~CWQUnknownOpenType() {
  raw.Clear();
  oid.Clear();
}

HRESULT CWQUnknownOpenType::Create(CWQOut* out, CWQAsnCodec* codec, const void* bytes,
                                   uint64_t length, const WQAsnOid& typeOid, iWQPdu** made) {
  *made = nullptr;
  auto* obj = new (std::nothrow) CWQUnknownOpenType(out);
  if (obj == nullptr) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = obj->raw.Assign(bytes, length);
  if (SUCCEEDED(hr)) {
    hr = obj->oid.Copy(codec, typeOid);
  }
  if (FAILED(hr)) {
    delete obj;
    return hr;
  }
  *made = obj;
  return S_OK;
}

HRESULT CWQUnknownOpenType::DecodePdu(CWQAsnCodec* codec, WQAsnPduBlob* blob, int callFromOss) {
  if (blob == nullptr) {
    return E_POINTER;
  }
  HRESULT hr = raw.Assign(blob->bytes, blob->length);
  if (FAILED(hr)) {
    Clear();
  }
  return hr;
}

void CWQUnknownOpenType::Clear() {
  raw.Clear();
  oid.Clear();
}
