#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "foundation/wqprop.h"
#include "foundation/wqresult.h"
#include "policy/policies.h"

namespace {

// The policies whose values hold a credential, and the pair that holds it
// as their readers take it: an LDAP server definition binds with its
// Password item (read without escapes removed twice, names in any case).
struct SecretPairs {
  const wchar_t* policy;
  const wchar_t* pair;
};
constexpr SecretPairs kSecretPairs[] = {{L"LDAPServers", L"Password"}};

const wchar_t* SecretPairOf(uint32_t index) {
  const WQPolicyDefinition* row = WQPOL_FindDefinition(index);
  if (row == nullptr || row->id == nullptr) {
    return nullptr;
  }
  for (const SecretPairs& s : kSecretPairs) {
    if (wcscmp(row->id, s.policy) == 0) {
      return s.pair;
    }
  }
  return nullptr;
}

}  // namespace

bool WQPOL_ValueHoldsSecrets(uint32_t index) { return SecretPairOf(index) != nullptr; }

HRESULT WQPOL_SecretRanges(uint32_t index, const wchar_t* value, std::vector<WQTextRange>* ranges) {
  if (value == nullptr || ranges == nullptr) {
    return E_INVALIDARG;
  }
  ranges->clear();
  const wchar_t* pair = SecretPairOf(index);
  if (pair == nullptr) {
    return S_OK;
  }
  std::vector<WQPropertySpan> spans;
  HRESULT hr = WQPROP_ValueSpans(value, 0, 0, 0, &spans);
  if (FAILED(hr)) {
    return hr;
  }
  try {
    for (const WQPropertySpan& s : spans) {
      if (wcscasecmp(s.name.c_str(), pair) == 0) {
        ranges->push_back({s.begin, s.end});
      }
    }
  } catch (const std::bad_alloc&) {
    ranges->clear();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

std::wstring WQPOL_MaskSecrets(uint32_t index, const std::wstring& value) {
  std::vector<WQTextRange> ranges;
  if (FAILED(WQPOL_SecretRanges(index, value.c_str(), &ranges))) {
    // Nothing of a value we cannot read is shown.
    return value.empty() ? value : std::wstring(L"********");
  }
  return WQPROP_MaskRanges(value, ranges);
}
