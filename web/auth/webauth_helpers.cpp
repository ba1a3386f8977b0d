// Small helpers of the sign-in: type names, the identity provider's error
// numbers, the sign-in prompt, the single-sign-on and no-UI settings, mail
// domain aliases and the user-restriction tests.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "access/wqaccwalk.h"
#include "auth/webauth_base.h"
#include "foundation/wqjson.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqprop.h"
#include "foundation/wqtrace.h"
#include "policy/policies.h"
#include "policy/producthooks.h"

using wqweb::Trace;

namespace {

// Answers small questions of the sign-in from settings and server replies. The setters store
// policy indexes in the atomics here, and their readers take index 0 as not configured. Numbers
// from a server reply and numbers from the no-UI setting both go through FacilityCode, which makes
// them comparable. A domain alias table has to be initialised and then loaded before the two alias
// lookups accept it, and is freed at the end. Strings handed out through an out pointer belong to
// the caller.
std::atomic<uint32_t> g_ssoPolicy{0};
std::atomic<uint32_t> g_noUiSetting{0};
std::atomic<uint32_t> g_aliasPolicy{0};
// Last answer of WQWEB_GetSsoSetting, shared by the targets. It stands in when the chosen policy
// entry has no value or no "authorized" property.
std::atomic<int32_t> g_ssoAnswer{0};

constexpr uint32_t kSignInPromptText = 0x60018;
constexpr uint32_t kSignInAccountText = 0x60019;
constexpr uint32_t kSignInLoginText = 0x6001A;

// Numbers from 0 to 0xFFFF become the low half of the code: 50076 is 0xC39C and gives 0x8075C39C.
// A larger or negative number would spill into the upper half, so it gets the shared code
// 0x8075CF0D, whose low half is 53005.
HRESULT FacilityCode(int64_t number) {
  return static_cast<HRESULT>(number > 0xFFFF || number < 0 ? 0x8075CF0Du
                                                            : 0x80750000u + static_cast<uint32_t>(number));
}

// Local part and domain of an address, split at its last '@'.
HRESULT SplitAddress(const WQWEB_DomainAliasTable* table, const wchar_t* address, std::wstring* local,
                     std::wstring* domain) {
  if (table == nullptr || address == nullptr) {
    return E_INVALIDARG;
  }
  if (table->initialized == 0) {
    return E_NOT_INITIALIZED;
  }
  // The last '@' splits, so an earlier one stays in the local part. An address that ends in '@'
  // passes with an empty domain.
  const wchar_t* at = wcsrchr(address, L'@');
  if (at == nullptr) {
    return E_INVALIDARG;
  }
  local->assign(address, static_cast<size_t>(at - address));
  domain->assign(at + 1);
  return S_OK;
}

bool SameText(const wchar_t* a, const std::wstring& b) { return a != nullptr && wcscasecmp(a, b.c_str()) == 0; }

}  // namespace

const char* WQWEB_WebAuthTypeName(int32_t type) {
  switch (type) {
    case eWQWebAuth_Undefined:
      return "eWQWebAuth_Undefined";
    case eWQWebAuth_None:
      return "eWQWebAuth_None";
    case eWQWebAuth_NTLM:
      return "eWQWebAuth_NTLM";
    case eWQWebAuth_OAuth2:
      return "eWQWebAuth_OAuth2";
    case eWQWebAuth_MSShare:
      return "eWQWebAuth_MSShare";
    case eWQWebAuth_ExternalToken:
      return "eWQWebAuth_ExternalToken";
    case eWQWebAuth_Kerberos:
      return "eWQWebAuth_Kerberos";
    case eWQWebAuth_SAML:
      return "eWQWebAuth_SAML";
    default: {
      static char buffer[25];
      snprintf(buffer, sizeof buffer, "0x%08X [!!!]", static_cast<uint32_t>(type));
      return buffer;
    }
  }
}

HRESULT WQWEB_GetAadErrorCode(iWQJSONItem* reply, HRESULT* code) {
  if (reply == nullptr || code == nullptr) {
    return E_INVALIDARG;
  }
  WQComPtr<iWQJSONItem> codes;
  HRESULT hr = reply->GetMember(L"error_codes", codes.Put(), 0);
  if (FAILED(hr)) {
    return hr;
  }
  if (!codes) {
    return E_NOTFOUND;
  }
  const uint32_t count = codes->GetCount();
  if (count > 1) {
    Trace(WQTRACE_LEVEL_WARNING,
          L"Unexpected the number of error_codes is (%d) > 1. Only one error_codes is handled currently. "
          L"Taking the first one.",
          static_cast<int>(count));
  }
  // Takes the first element that is a readable number and skips the others, so ["x", 50076] yields
  // the code of 50076. An empty or unusable array ends in E_NOTFOUND with *code untouched.
  for (uint32_t i = 0; i < count; ++i) {
    WQComPtr<iWQJSONItem> element;
    int32_t kind = -1;
    int64_t number = 0;
    if (FAILED(codes->GetElement(static_cast<int32_t>(i), element.Put())) || !element ||
        FAILED(element->GetKind(&kind)) || kind != eWQJSONKind_Number || FAILED(element->GetInt64(&number))) {
      continue;
    }
    Trace(WQTRACE_LEVEL_INFO, L"Extracted server error_codes=%d", static_cast<int>(number));
    *code = FacilityCode(number);
    if (number > 0xFFFF) {
      Trace(WQTRACE_LEVEL_INFO, L"AAD_ERROR : %lld converted to %d. Second value should be used in P499.",
            static_cast<long long>(number), 53005);
    }
    return S_OK;
  }
  return E_NOTFOUND;
}

HRESULT WQWEB_GetAadErrorCodeFromText(const char* reply, uint32_t size, HRESULT* code) {
  if (reply == nullptr || code == nullptr) {
    return E_INVALIDARG;
  }
  WQComPtr<iWQJSONItem> item;
  HRESULT hr = WQJSON_Parse(reply, size, item.Put());
  if (SUCCEEDED(hr)) {
    hr = WQWEB_GetAadErrorCode(item.Get(), code);
  }
  return FAILED(hr) ? hr : S_OK;
}

HRESULT WQWEB_BuildSignInPrompt(const wchar_t* login, const wchar_t* accountLabel, wchar_t** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  std::wstring prompt;
  // Takes over the text and frees it once copied. After a null text the later parts are skipped
  // and the prompt ends in E_OUTOFMEMORY.
  auto append = [&prompt](wchar_t* text) {
    if (text == nullptr) {
      return false;
    }
    prompt += text;
    WQRES_FreeString(text);
    return true;
  };
  bool ok = append(WQRES_FormatString(kSignInPromptText));
  // The label is left out when it equals the login, case included, so the prompt does not show the
  // same account twice.
  if (ok && accountLabel != nullptr && (login == nullptr || wcscmp(accountLabel, login) != 0)) {
    ok = append(WQRES_FormatString(kSignInAccountText, accountLabel));
  }
  if (ok && login != nullptr) {
    ok = append(WQRES_FormatString(kSignInLoginText, login));
  }
  return ok ? wqweb::Hand(prompt, out) : E_OUTOFMEMORY;
}

const wchar_t* WQWEB_SsoTargetName(uint32_t target) {
  switch (target) {
    case WQWEB_SSO_ALL:
      return L"none";
    case WQWEB_SSO_ONEDRIVE:
      return L"AuthOneDrive";
    case WQWEB_SSO_AZURE_IDENTITY:
      return L"AzureIdentity";
    default: {
      static thread_local wchar_t scratch[16];
      // The longest number, -2147483648, takes 11 characters, so with "!!!" and the end mark 15 of
      // the 16 are used. The buffer is per thread and the next unknown target overwrites it.
      swprintf(scratch, 16, L"%d!!!", static_cast<int>(target));
      return scratch;
    }
  }
}

void WQWEB_SetSsoPolicyIndex(uint32_t index) { g_ssoPolicy.store(index); }
void WQWEB_SetNoUITechnicalIndex(uint32_t index) { g_noUiSetting.store(index); }
void WQWEB_SetDomainAliasPolicyIndex(uint32_t index) { g_aliasPolicy.store(index); }

HRESULT WQWEB_GetSsoSetting(uint32_t target, int32_t* use) {
  if (use == nullptr || target == WQWEB_SSO_ALL) {
    return E_INVALIDARG;
  }
  const uint32_t index = g_ssoPolicy.load();
  if (index == 0) {
    g_ssoAnswer.store(0);
    *use = 0;
    return S_OK;
  }
  static const wchar_t* const kPolicyNames[] = {L"all", L"all", L"onedriveauthentication", L"azureidentity"};
  const wchar_t* name = target < 4 ? kPolicyNames[target] : L"";
  WQPolicyListItem* items = nullptr;
  uint32_t count = 0;
  HRESULT hr = WQPOL_GetList(index, &items, &count);
  if (FAILED(hr)) {
    return hr;
  }
  const WQPolicyListItem* used = nullptr;
  // An entry named for the target wins over "all". The first such entry counts here, while the
  // loop below walks backwards and takes the last "all". With the entries all, azureidentity, all,
  // a target named azureidentity uses the second and one named onedriveauthentication the third.
  for (uint32_t i = 0; i < count && used == nullptr; ++i) {
    if (items[i].name != nullptr && wcscasecmp(items[i].name, name) == 0) {
      used = &items[i];
    }
  }
  for (uint32_t i = 0; i < count && used == nullptr; ++i) {
    if (items[count - 1 - i].name != nullptr && wcscasecmp(items[count - 1 - i].name, L"all") == 0) {
      used = &items[count - 1 - i];
    }
  }
  // A policy that names neither the target nor "all" permits single sign-on, whereas no policy at
  // all means no.
  if (used == nullptr) {
    g_ssoAnswer.store(1);
  } else if (used->value != nullptr) {
    WQPropertyList* list = WQPROP_ParseToList(used->value, WQPROP_ENCLOSED, L'{', L'}');
    if (list != nullptr) {
      for (uint32_t i = 0; i < list->count; ++i) {
        const WQProperty* p = list->items[i];
        if (p->name != nullptr && wcscasecmp(p->name, L"authorized") == 0) {
          // A value that starts with '0' means no; a missing, empty or other value means yes.
          g_ssoAnswer.store(p->value == nullptr || p->value[0] != L'0' ? 1 : 0);
          break;
        }
      }
      WQPROP_ListDelete(list);
    }
  }
  WQPOL_FreeList(items, count);
  *use = g_ssoAnswer.load();
  Trace(WQTRACE_LEVEL_INFO, L"Policy P1503 is configured to %hsuse SSO for the %hs target", *use != 0 ? "" : "not ",
        target == WQWEB_SSO_ONEDRIVE ? "AuthOneDrive" : target == WQWEB_SSO_AZURE_IDENTITY ? "AzureIdentity" : "?");
  return S_OK;
}

int32_t WQWEB_IsNoUIAuthenticationError(HRESULT code) {
  const uint32_t index = g_noUiSetting.load();
  if (index == 0) {
    return 0;
  }
  wchar_t* setting = WQPOL_GetTechnicalSetting(index);
  if (setting == nullptr || setting[0] == L'\0') {
    free(setting);
    return 0;
  }
  int32_t answer = 0;
  WQPropertyList* list = WQPROP_ParseToList(setting, 0, 0, 0);
  for (uint32_t i = 0; list != nullptr && i < list->count && answer == 0; ++i) {
    const wchar_t* name = list->items[i]->name;
    if (name == nullptr) {
      continue;
    }
    // "*" answers yes for whatever code is passed.
    if (wcscmp(name, L"*") == 0) {
      answer = 1;
      break;
    }
    // Base 0 lets the setting hold decimal or 0x numbers: 0xC39C and 50076 match the same error.
    const long long number = wcstoll(name, nullptr, 0);
    Trace(WQTRACE_LEVEL_INFO, L"P449-NoUIAuthenticationOnError : P499 value string <%ls> and value unsigned <%lld>",
          name, number);
    // Read as unsigned, a negative number is huge too, so it is replaced by 0x10000 like one over
    // 0xFFFF. FacilityCode turns that into 0x8075CF0D, the code large server numbers get as well;
    // an entry 70000 therefore also matches a server error 90000.
    if (code == FacilityCode(static_cast<int64_t>(static_cast<uint64_t>(number) > 0xFFFF ? 0x10000 : number))) {
      Trace(WQTRACE_LEVEL_INFO,
            L"P449-NoUIAuthenticationOnError : %lld value found ! Authentication windows is not displayed", number);
      answer = 1;
    }
  }
  if (list != nullptr) {
    WQPROP_ListDelete(list);
  }
  free(setting);
  return answer;
}

// Must run before the first load, because loading frees the pairs it finds in the table. It frees
// nothing itself, so a loaded table goes through WQWEB_FreeDomainAliasTable first.
void WQWEB_InitDomainAliasTable(WQWEB_DomainAliasTable* table) {
  if (table != nullptr) {
    table->initialized = 0;
    table->pairs = nullptr;
    table->count = 0;
  }
}

void WQWEB_FreeDomainAliasTable(WQWEB_DomainAliasTable* table) {
  if (table != nullptr && table->pairs != nullptr) {
    WQPOL_FreeList(table->pairs, table->count);
    table->pairs = nullptr;
    table->count = 0;
  }
}

HRESULT WQWEB_LoadDomainAliasTable(WQWEB_DomainAliasTable* table) {
  if (table == nullptr) {
    return E_INVALIDARG;
  }
  const uint32_t index = g_aliasPolicy.load();
  if (index != 0 && WQPOL_IsDefined(index) != 0) {
    WQPolicyListItem* items = nullptr;
    uint32_t count = 0;
    HRESULT hr = WQPOL_GetList(index, &items, &count);
    if (FAILED(hr)) {
      return hr;
    }
    // The old pairs go once the new list is in hand, so a failed read leaves the table as it was.
    WQWEB_FreeDomainAliasTable(table);
    table->pairs = items;
    table->count = count;
  }
  // Set even when no policy is defined: a fresh table then has no pairs, and lookups answer
  // E_NOTFOUND or an empty list instead of E_NOT_INITIALIZED.
  table->initialized = 1;
  return S_OK;
}

HRESULT WQWEB_MapMailDomainAlias(const WQWEB_DomainAliasTable* table, const wchar_t* address, wchar_t** out) {
  std::wstring local, domain;
  HRESULT hr = SplitAddress(table, address, &local, &domain);
  if (FAILED(hr)) {
    return hr;
  }
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  for (uint32_t i = 0; i < table->count; ++i) {
    // Pairs map name to value and compare without case: with the pair x = y, the domain X becomes
    // y and the local part is kept. The first match decides.
    if (SameText(table->pairs[i].name, domain)) {
      if (table->pairs[i].value == nullptr) {
        return E_INTERNAL;
      }
      return wqweb::Hand(local + L"@" + table->pairs[i].value, out);
    }
  }
  return E_NOTFOUND;
}

HRESULT WQWEB_ListMailDomainAliases(const WQWEB_DomainAliasTable* table, const wchar_t* address, wchar_t*** out,
                                    uint32_t* count) {
  std::wstring local, domain;
  HRESULT hr = SplitAddress(table, address, &local, &domain);
  if (FAILED(hr)) {
    return hr;
  }
  if (out == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  std::vector<std::wstring> aliases;
  for (uint32_t i = 0; i < table->count; ++i) {
    // The reverse of the mapping above: a pair whose value is the domain adds its name as an
    // alias, so x = y and z = y give two aliases for y.
    if (SameText(table->pairs[i].value, domain)) {
      if (table->pairs[i].name == nullptr) {
        *count = 0;
        return E_INTERNAL;
      }
      aliases.push_back(local + L"@" + table->pairs[i].name);
    }
  }
  *count = static_cast<uint32_t>(aliases.size());
  // No alias is a success with *count 0 and *out left unwritten, so the count must be read first.
  if (aliases.empty()) {
    return S_OK;
  }
  wchar_t** array = static_cast<wchar_t**>(calloc(aliases.size(), sizeof(wchar_t*)));
  if (array == nullptr) {
    return E_OUTOFMEMORY;
  }
  for (size_t i = 0; i < aliases.size(); ++i) {
    // A failed copy gives back the earlier ones and the array, so *out receives a complete array
    // or nothing.
    if (FAILED(wqweb::Hand(aliases[i], &array[i]))) {
      for (size_t j = 0; j < i; ++j) {
        free(array[j]);
      }
      free(array);
      return E_OUTOFMEMORY;
    }
  }
  *out = array;
  return S_OK;
}

// In quick analysis mode the answer is no for everybody and the user list is not consulted. The
// two tests below work the same way on their own restriction.
int32_t WQWEB_IsRecoveryAccessAllowedFor(const wchar_t* user) {
  return WQACC_QueryQuickAnalysisMode() != 0 ? 0 : WQPOL_IsUserListed(user, kWQPolRestrictAllowRecoveryAccess);
}

int32_t WQWEB_IsRecoveryAccessShownFor(const wchar_t* user) {
  return WQACC_QueryQuickAnalysisMode() != 0 ? 0 : WQPOL_IsUserListed(user, kWQPolRestrictShowRecoveryAccess);
}

int32_t WQWEB_IsMandatoryShownFor(const wchar_t* user) {
  return WQACC_QueryQuickAnalysisMode() != 0 ? 0 : WQPOL_IsUserListed(user, kWQPolRestrictShowMandatory);
}
