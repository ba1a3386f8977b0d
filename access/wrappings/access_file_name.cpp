// Rules for the access-file names that indirect accesses store, and the
// iteration counts of new password accesses.
#include <cwctype>

#include "access/wqwrap.h"
#include "foundation/wqresult.h"
#include "policy/policyoverrides.h"

namespace {

constexpr uint32_t kTechnicalDisableAfNameCheck = 53;
constexpr uint32_t kMaxNameLength = 255;

// Read once, at the first name that is refused or empty.
bool NameCheckDisabled() {
  static const bool disabled = WQPOL_GetTechnicalFlag(kTechnicalDisableAfNameCheck) != 0;
  return disabled;
}

bool IsForbiddenCharacter(wchar_t c) {
  if (c < 32) {
    return true;
  }
  for (wchar_t f : L"\"$%*/:<>?\\|") {
    if (f != L'\0' && c == f) {
      return true;
    }
  }
  return false;
}

bool SameLetters(const wchar_t* name, const wchar_t* reserved, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (towupper(static_cast<wint_t>(name[i])) != static_cast<wint_t>(reserved[i])) {
      return false;
    }
  }
  return true;
}

// Names that devices of other platforms hold.
bool IsReservedName(const wchar_t* name, uint32_t n) {
  if (n == 3) {
    for (const wchar_t* reserved : {L"CON", L"PRN", L"AUX", L"NUL"}) {
      if (SameLetters(name, reserved, 3)) {
        return true;
      }
    }
  }
  if (n == 4 && (SameLetters(name, L"COM", 3) || SameLetters(name, L"LPT", 3))) {
    const wchar_t last = name[3];
    return (last >= L'1' && last <= L'9') || last == L'\u00B9' || last == L'\u00B2' || last == L'\u00B3';
  }
  return false;
}

// What the file systems of other platforms refuse.
bool IsPortableName(const wchar_t* name, uint32_t n) {
  if (n > kMaxNameLength || name[n - 1] == L'.' || name[n - 1] == L' ' || IsReservedName(name, n)) {
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (IsForbiddenCharacter(name[i])) {
      return false;
    }
  }
  return true;
}

// A name that would leave its folder once joined to it.
bool CouldBecomePath(const wchar_t* name, uint32_t n) {
  if ((n == 1 && name[0] == L'.') || (n == 2 && name[0] == L'.' && name[1] == L'.')) {
    return true;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (name[i] == L'/' || name[i] == L'\0') {
      return true;
    }
  }
  return false;
}

}  // namespace

HRESULT WQACC_CheckAccessFileName(const wchar_t* name, uint32_t n) {
  if (n == 0 || name == nullptr) {
    NameCheckDisabled();
    return E_INVALIDARG;
  }
  if (CouldBecomePath(name, n)) {
    return E_INVALID_NAME;
  }
  if (IsPortableName(name, n)) {
    return S_OK;
  }
  return NameCheckDisabled() ? S_OK : E_INVALID_NAME;
}

HRESULT WQACC_PasswordIterationCounts(int32_t policyValue, uint32_t* wrapIterations,
                                      uint32_t* verifierIterations) {
  uint32_t count = static_cast<uint32_t>(policyValue);
  if (count < 1000) {
    count = 100000;
  }
  // A negative value reads as billions of rounds; twice the bound still
  // fits 32 bits.
  if (count > WQACC_MAX_ITERATION_COUNT) {
    return E_INVALIDARG;
  }
  if (wrapIterations != nullptr) {
    *wrapIterations = count;
  }
  if (verifierIterations != nullptr) {
    *verifierIterations = 2 * count;
  }
  return S_OK;
}
