// What a search needs from a definition: the server URL, the attribute
// lists, filters made from typed names, a search URL and the bind
// credentials, with the sign-in pair kept in the process secret cache.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "directory/wqcred.h"
#include "foundation/wqstring.h"
#include "foundation/wqtext.h"
#include "ldap/server_imp.h"

using namespace wqldap;

namespace wqldap {

namespace {

// One row per search kind, naming the definition items it draws on. The eWQLDAP_GroupAttributes
// row has no filter item, so its filter field must not be used to index m_items.
constexpr KindRow kKinds[] = {
    {eWQLDAP_Users, kFilter, L"%USER%", kCertAttr, kAddAttr},
    {eWQLDAP_Groups, kGroupFilter, L"%GROUP%", kGroupAttr, kNoItem},
    {eWQLDAP_MemberUsers, kUserMemberFilter, nullptr, kUserMemberAttr, kUserMemberAddAttr},
    {eWQLDAP_MemberGroups, kGroupMemberFilter, nullptr, kGroupMemberAttr, kGroupMemberAddAttr},
    {eWQLDAP_GroupsBySid, kSidGroupFilter, L"%SIDGROUP%", kSidGroupAttr, kSidGroupAddAttr},
    {eWQLDAP_UserByDN, kUserFilter, L"%DNUSER%", kUserAttr, kUserAddAttr},
    {eWQLDAP_SynchroPki, kUserSynchroPkiFilter, nullptr, kUserSynchroPkiAttr, kUserSynchroPkiAddAttr},
    {eWQLDAP_GroupAttributes, kNoItem, nullptr, kGroupAttr, kNoItem},
};

}  // namespace

// Null for a kind without a row. GetAttributeList turns that into E_INVALIDARG, while BuildFilter
// and BuildSearchUrl check the range of the kind beforehand and use the row directly.
const KindRow* FindKind(uint32_t kind) {
  for (const KindRow& row : kKinds) {
    if (row.kind == kind) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace wqldap

namespace {

HRESULT ToBstr(const std::wstring& text, WQBstr* out) {
  WQBstr copy = WQBSTR_AllocLen(text.c_str(), static_cast<uint32_t>(text.size()));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = copy;
  return S_OK;
}

// Every occurrence of the placeholder replaced by the escaped value, in one
// pass: text a value brings in is never searched again.
HRESULT Substitute(std::wstring* text, const wchar_t* placeholder, const wchar_t* value) {
  wchar_t* escaped = nullptr;
  // Escaping comes before the replacement, so stars and brackets in a typed value stay literal
  // while those of the template keep their meaning as filter syntax. A null value counts as empty
  // text.
  HRESULT hr = WQLDAP_EscapeFilterValue(value != nullptr ? value : L"", &escaped);
  if (FAILED(hr)) {
    return hr;
  }
  wchar_t* replaced = nullptr;
  hr = WQSTR_ReplaceAllSinglePass(text->c_str(), placeholder, escaped, &replaced);
  free(escaped);
  if (SUCCEEDED(hr)) {
    text->assign(replaced);
    free(replaced);
  }
  return hr;
}

void FreeSecretText(WQBstr* text) {
  WQCRED_FreeSecret(*text);
  *text = nullptr;
}

bool HasText(WQBstr text) { return text != nullptr && text[0] != L'\0'; }

}  // namespace

HRESULT WQLDAP_EscapeFilterValue(const wchar_t* value, wchar_t** out) {
  if (value == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  std::wstring escaped;
  // Goes from input to output one character at a time, so the backslashes it adds are not escaped
  // again. The input a*(b) becomes a\2a\28b\29.
  for (const wchar_t* p = value; *p != L'\0'; ++p) {
    switch (*p) {
      case L'*': escaped += L"\\2a"; break;
      case L'(': escaped += L"\\28"; break;
      case L')': escaped += L"\\29"; break;
      case L'\\': escaped += L"\\5c"; break;
      default: escaped += *p; break;
    }
  }
  // A wide string cannot hold a NUL: the one escape left out here.
  return WQSTR_Duplicate(escaped.c_str(), out);
}

HRESULT CWQLDAPServerImp::GetUrl(WQBstr* out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  if (!m_loaded || m_items[kName] == nullptr) {
    return E_NOT_INITIALIZED;
  }
  wchar_t* port = nullptr;
  HRESULT hr = WQSTR_IntToText(m_port, 10, &port);
  if (FAILED(hr)) {
    return hr;
  }
  const wchar_t* prefix = wcschr(m_items[kName], L':') != nullptr ? L"" : (m_ssl ? L"LDAPS://" : L"LDAP://");
  hr = WQBSTR_Format(out, L"%ls%ls:%ls", prefix, m_items[kName], port);
  free(port);
  return hr;
}

// Joins the main and the additional list of the kind, in that order and with duplicates kept.
// Either out pointer may be null, so a caller can ask for the count alone. The array is freed with
// WQLDAP_FreeBstrArray.
HRESULT CWQLDAPServerImp::GetAttributeList(uint32_t kind, WQBstr** array, uint32_t* count) {
  const KindRow* row = FindKind(kind);
  if (row == nullptr) {
    return E_INVALIDARG;
  }
  std::vector<std::wstring> names;
  for (Item item : {row->attributes, row->additional}) {
    if (item == kNoItem || m_items[item] == nullptr) {
      continue;
    }
    std::wstring piece;
    // The terminating zero acts as one more separator, so the last name is stored before the loop
    // ends; there is no other exit. Empty pieces are dropped: "cn, mail" has a comma and a blank
    // in a row and still gives two names.
    for (const wchar_t* p = m_items[item];; ++p) {
      if (*p == L',' || *p == L' ' || *p == L'\t' || *p == L'\0') {
        if (!piece.empty()) {
          names.push_back(piece);
        }
        piece.clear();
        if (*p == L'\0') {
          break;
        }
      } else {
        piece += *p;
      }
    }
  }
  if (array != nullptr) {
    WQBstr* out = nullptr;
    // No names give a null array and count 0, not an error.
    if (!names.empty()) {
      out = static_cast<WQBstr*>(calloc(names.size(), sizeof(WQBstr)));
      if (out == nullptr) {
        return E_OUTOFMEMORY;
      }
      for (size_t i = 0; i < names.size(); ++i) {
        if (FAILED(ToBstr(names[i], &out[i]))) {
          WQLDAP_FreeBstrArray(out, static_cast<uint32_t>(names.size()));
          return E_OUTOFMEMORY;
        }
      }
    }
    *array = out;
  }
  if (count != nullptr) {
    *count = static_cast<uint32_t>(names.size());
  }
  return S_OK;
}

HRESULT CWQLDAPServerImp::BuildFilter(uint32_t kind, const wchar_t* const* names, uint32_t count,
                                      uint32_t /*reserved*/, WQBstr* out) {
  if (kind == 0 || kind > eWQLDAP_UserByDN || out == nullptr || (names == nullptr && count != 0)) {
    return E_INVALIDARG;
  }
  // The member kinds have no placeholder in their rows, so they must return before the
  // substitution below. Their filter is fixed text, and the names passed in play no part.
  if (kind == eWQLDAP_MemberUsers) {
    return ToBstr(L"(&(objectclass=user)(cn=*))", out);
  }
  if (kind == eWQLDAP_MemberGroups) {
    return ToBstr(L"(&(objectclass=group)(cn=*))", out);
  }
  if (count == 0) {
    return ToBstr(kind == eWQLDAP_UserByDN ? L"(objectclass=user)" : L"(objectclass=group)", out);
  }
  const KindRow* row = FindKind(kind);
  if (m_items[row->filter] == nullptr) {
    return E_NOT_INITIALIZED;
  }
  // One copy of the template is filled per name, and several are joined as alternatives. With the
  // built-in user filter, ann and bob give (|(|(cn=ann*)(mail=ann*))(|(cn=bob*)(mail=bob*))); a
  // single name goes out without the outer bracket.
  std::wstring filter;
  for (uint32_t i = 0; i < count; ++i) {
    std::wstring one = m_items[row->filter];
    HRESULT hr = Substitute(&one, row->placeholder, names[i]);
    if (FAILED(hr)) {
      return hr;
    }
    filter += one;
  }
  return ToBstr(count == 1 ? filter : L"(|" + filter + L")", out);
}

HRESULT CWQLDAPServerImp::BuildMailFilter(uint32_t kind, const wchar_t* mail, const wchar_t* principal,
                                          WQBstr* out) {
  // One of the two values may be null, but not both.
  if (kind != eWQLDAP_SynchroPki || (mail == nullptr && principal == nullptr) || out == nullptr) {
    return E_INVALIDARG;
  }
  if (m_items[kUserSynchroPkiFilter] == nullptr) {
    return E_NOT_INITIALIZED;
  }
  std::wstring filter = m_items[kUserSynchroPkiFilter];
  // A null value is filled in as empty text. In the built-in template a missing principal leaves
  // (userPrincipalName=*), which matches any entry having that attribute, so the mail value alone
  // narrows the search.
  HRESULT hr = Substitute(&filter, L"%RFC822%", mail);
  if (SUCCEEDED(hr)) {
    hr = Substitute(&filter, L"%UPN%", principal);
  }
  return SUCCEEDED(hr) ? ToBstr(filter, out) : hr;
}

HRESULT CWQLDAPServerImp::BuildSearchUrl(uint32_t kind, WQBstr* out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  if (!m_loaded) {
    return E_NOT_INITIALIZED;
  }
  if (kind == 0 || kind > eWQLDAP_SynchroPki) {
    return E_INVALIDARG;
  }
  WQBstr url = nullptr;
  HRESULT hr = GetUrl(&url);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring text = std::wstring(url) + L"/?";
  WQBSTR_Free(url);
  WQBstr* names = nullptr;
  uint32_t count = 0;
  hr = GetAttributeList(kind, &names, &count);
  if (FAILED(hr)) {
    return hr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    text += (i > 0 ? L"," : L"") + std::wstring(names[i]);
  }
  WQLDAP_FreeBstrArray(names, count);
  // Between the two question marks stands the scope part of the URL, left empty.
  text += L"??";
  text += m_items[FindKind(kind)->filter];
  return ToBstr(text, out);
}

// Key of the pair in the process cache. Definitions with the same LoginFamilyId share one sign-in;
// without that item the server name is the key. The pointer belongs to m_items and must not be
// freed.
const wchar_t* CWQLDAPServerImp::SecretName() const {
  return m_items[kLoginFamilyId] != nullptr ? m_items[kLoginFamilyId] : m_items[kName];
}

// Keeps the pair in this object and in the process cache, where other definitions with the same
// key can pick it up through ReadCachedSecret.
HRESULT CWQLDAPServerImp::CacheCredentials(const wchar_t* login, const wchar_t* password) {
  const wchar_t* name = SecretName();
  if (name == nullptr) {
    return E_NOT_INITIALIZED;
  }
  WQBstr newLogin = login != nullptr ? WQBSTR_Alloc(login) : nullptr;
  if (login != nullptr && newLogin == nullptr) {
    return E_OUTOFMEMORY;
  }
  WQBSTR_Free(m_cachedLogin);
  m_cachedLogin = newLogin;
  FreeSecretText(&m_cachedPassword);
  // Without a password there is no pair to share: a null secret goes to the cache under this key,
  // and the object keeps just the login.
  if (password == nullptr) {
    HRESULT hr = WQCRED_PutCachedSecret(name, nullptr);
    return SUCCEEDED(hr) ? S_OK : hr;
  }
  m_cachedPassword = WQBSTR_Alloc(password);
  const size_t loginLength = login != nullptr ? wcslen(login) : 0;
  const size_t passwordLength = wcslen(password);
  // Login, separating NUL and password in one counted string: "ann" and "pw" take 3 + 1 + 2 = 6
  // characters.
  WQBstr secret = WQBSTR_AllocLen(nullptr, static_cast<uint32_t>(loginLength + 1 + passwordLength));
  if (m_cachedPassword == nullptr || secret == nullptr) {
    // The secret has not been filled yet, so an ordinary release is enough here.
    WQBSTR_Free(secret);
    return E_OUTOFMEMORY;
  }
  wmemcpy(secret, login != nullptr ? login : L"", loginLength);
  secret[loginLength] = L'\0';
  wmemcpy(secret + loginLength + 1, password, passwordLength);
  HRESULT hr = WQCRED_PutCachedSecret(name, secret);
  WQCRED_FreeSecret(secret);
  return SUCCEEDED(hr) ? S_OK : hr;
}

// The cached pair is login, NUL, password; the counted string's own zero
// ends the password.
HRESULT CWQLDAPServerImp::ReadCachedSecret() {
  const wchar_t* name = SecretName();
  if (name == nullptr) {
    return E_NOT_INITIALIZED;
  }
  WQBstr secret = nullptr;
  HRESULT hr = WQCRED_GetCachedSecret(name, &secret);
  if (FAILED(hr)) {
    return hr;
  }
  const uint32_t bytes = WQBSTR_ByteLen(secret);
  const uint32_t chars = bytes / sizeof(wchar_t);
  uint32_t nuls = 0;
  uint32_t split = 0;
  // Finds the first NUL and counts them all, since more than one would leave the border between
  // login and password unclear.
  for (uint32_t i = 0; i < chars; ++i) {
    if (secret[i] == L'\0') {
      split = nuls == 0 ? i : split;
      ++nuls;
    }
  }
  hr = bytes % sizeof(wchar_t) == 0 && nuls == 1 ? S_OK : E_INVALID_DATA;
  if (SUCCEEDED(hr)) {
    // For the 6 characters of ann, NUL, pw the split is 3, so the password starts at 4 and has 6 -
    // 3 - 1 = 2 characters. Both copies must exist before the old pair is released.
    WQBstr login = WQBSTR_AllocLen(secret, split);
    WQBstr password = WQBSTR_AllocLen(secret + split + 1, chars - split - 1);
    if (login == nullptr || password == nullptr) {
      WQBSTR_Free(login);
      WQCRED_FreeSecret(password);
      hr = E_OUTOFMEMORY;
    } else {
      WQBSTR_Free(m_cachedLogin);
      FreeSecretText(&m_cachedPassword);
      m_cachedLogin = login;
      m_cachedPassword = password;
    }
  }
  WQCRED_FreeSecret(secret);
  return hr;
}

// S_FALSE tells the caller that the pair still has to be obtained; the reason why the cache gave
// none is not passed on. In login mode 0 nothing is looked up and the answer is S_OK.
HRESULT CWQLDAPServerImp::EnsureCachedCredentials() {
  if (m_loginMode != 1 || (m_cachedLogin != nullptr && m_cachedPassword != nullptr)) {
    return S_OK;
  }
  return SUCCEEDED(ReadCachedSecret()) ? S_OK : S_FALSE;
}

// The cached pair comes first, then the pair stored in the definition. Login and password are
// taken from the same source, never mixed.
HRESULT CWQLDAPServerImp::GetBindCredentials(WQBstr* login, WQBstr* password) {
  if (login == nullptr || password == nullptr) {
    return E_INVALIDARG;
  }
  // Writes the out values after both copies have succeeded, so the caller gets a full pair to own
  // or nothing.
  auto hand = [&](WQBstr user, WQBstr secret) {
    WQBstr userCopy = WQBSTR_AllocBytes(user, WQBSTR_ByteLen(user));
    WQBstr secretCopy = WQBSTR_AllocBytes(secret, WQBSTR_ByteLen(secret));
    if (userCopy == nullptr || secretCopy == nullptr) {
      WQBSTR_Free(userCopy);
      WQCRED_FreeSecret(secretCopy);
      return E_OUTOFMEMORY;
    }
    *login = userCopy;
    *password = secretCopy;
    return S_OK;
  };
  // A name with an empty password would be an unauthenticated bind, which
  // servers answer as anonymous: such a pair counts as missing.
  if (HasText(m_cachedLogin) && HasText(m_cachedPassword)) {
    return hand(m_cachedLogin, m_cachedPassword);
  }
  if (HasText(m_items[kLogin]) && HasText(m_items[kPassword])) {
    return hand(m_items[kLogin], m_items[kPassword]);
  }
  // No complete pair is left at this point. Login mode 1, or a login lacking its password, means
  // that credentials are expected, so the caller gets an error instead of going on without them.
  if (m_loginMode == 1 || HasText(m_items[kLogin]) || HasText(m_cachedLogin)) {
    return E_WQ_LDAP_CREDENTIALS_REQUIRED;
  }
  // No login is configured at all. The out values stay untouched, so a caller has to tell S_FALSE
  // from S_OK before reading them.
  return S_FALSE;
}
