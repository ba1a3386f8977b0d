// LDAP server definitions: the items of one policy list item, read from and
// written to its property string, and the flat functions over the list.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>

#include "directory/wqcred.h"
#include "foundation/wqguid.h"
#include "foundation/wqprop.h"
#include "foundation/wqstring.h"
#include "foundation/wqtext.h"
#include "ldap/server_imp.h"
#include "policy/policies.h"

using namespace wqldap;

namespace wqldap {

// Drives both directions: Parse fills m_items[row.item] from the property called name, or from the
// default text when the property is absent, and ToText writes the rows back in this order. Stored
// entries are matched by these names, so renaming one leaves the old value unread and its default
// takes over. Every row carries a non-null default, so after a successful Parse no table item is
// null.
const ItemRow kItemTable[kTableItemCount] = {
    {kName, L"Name", 0, L""},
    {kBaseDN, L"BaseDN", 0, L""},
    {kCertAttr, L"CertAttr", eWQLDAP_GroupUser, L"userCertificate;binary"},
    {kAddAttr, L"AddAttr", eWQLDAP_GroupUser, L"cn,mail"},
    {kFilter, L"Filter", eWQLDAP_GroupUser, L"(|(cn=%USER%*)(mail=%USER%*))"},
    {kGroupAttr, L"GroupAttr", eWQLDAP_GroupDirectory,
     L"cn,description,distinguishedName,canonicalName,objectGUID,objectSID"},
    {kGroupFilter, L"GroupFilter", eWQLDAP_GroupDirectory, L"(&(objectclass=group)(cn=%GROUP%*))"},
    {kUserMemberAttr, L"UserMemberAttr", eWQLDAP_GroupDirectory, L"member"},
    {kUserMemberAddAttr, L"UserMemberAddAttr", eWQLDAP_GroupDirectory,
     L"cn,distinguishedName,canonicalName,objectGUID,objectSID,userCertificate;binary"},
    {kUserMemberFilter, L"UserMemberFilter", eWQLDAP_GroupDirectory, L"(&(objectclass=user)(cn=*))"},
    {kGroupMemberAttr, L"GroupMemberAttr", eWQLDAP_GroupDirectory, L"member"},
    {kGroupMemberAddAttr, L"GroupMemberAddAttr", eWQLDAP_GroupDirectory,
     L"cn,description,distinguishedName,canonicalName,objectGUID,objectSID"},
    {kGroupMemberFilter, L"GroupMemberFilter", eWQLDAP_GroupDirectory, L"(&(objectclass=group)(cn=*))"},
    {kSidGroupAttr, L"SidGroupAttr", eWQLDAP_GroupDirectory, L""},
    {kSidGroupAddAttr, L"SidGroupAddAttr", eWQLDAP_GroupDirectory,
     L"cn,description,distinguishedName,canonicalName,objectGUID,objectSID"},
    {kSidGroupFilter, L"SidGroupFilter", eWQLDAP_GroupDirectory, L"(&(objectclass=group)(objectSid=%SIDGROUP%*))"},
    {kUserAttr, L"UserAttr", eWQLDAP_GroupDirectory, L"userCertificate;binary"},
    {kUserAddAttr, L"UserAddAttr", eWQLDAP_GroupDirectory, L"cn,distinguishedName,canonicalName,objectGUID,objectSID"},
    {kUserFilter, L"UserFilter", eWQLDAP_GroupDirectory, L"(&(objectclass=user)(distinguishedName=%DNUSER%))"},
    {kGroupDNFilter, L"GroupDNFilter", eWQLDAP_GroupDirectory,
     L"(&(objectclass=group)(distinguishedName=%%DNGROUP%%))"},
    {kUserSynchroPkiAttr, L"UserSynchroPkiAttr", eWQLDAP_GroupPki, L"userCertificate;binary"},
    {kUserSynchroPkiAddAttr, L"UserSynchroPkiAddAttr", eWQLDAP_GroupPki,
     L"cn,distinguishedName,canonicalName,objectGUID,objectSID"},
    {kUserSynchroPkiFilter, L"UserSynchroPkiFilter", eWQLDAP_GroupPki,
     L"(&(objectclass=user)(&(mail=%RFC822%*)(userPrincipalName=%UPN%*)))"},
};

// A linear scan that matches on the item, not on the position in the table. The optional items
// from kLogin on have no row, so asking for one of them gives null.
const ItemRow* FindRow(Item item) {
  for (const ItemRow& row : kItemTable) {
    if (row.item == item) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace wqldap

namespace {

// Property names outside the item table. Parse and ToText share these constants, so what one
// writes the other finds again.
constexpr const wchar_t* kLabel = L"Label";
constexpr const wchar_t* kPort = L"Port";
constexpr const wchar_t* kSSL = L"SSL";
constexpr const wchar_t* kTimeout = L"Timeout";
constexpr const wchar_t* kLoginMode = L"LoginMode";

// Pairs an item with its property name where no default exists. A null entry in m_items stands for
// an absent property, and ToText then leaves it out.
struct OptionalRow {
  Item item;
  const wchar_t* name;
};
constexpr OptionalRow kLoginItem = {kLogin, L"Login"};
// Kept out of the loops over optional rows, because the password has to pass through ParsePassword
// and AddPassword instead of being copied as text.
constexpr OptionalRow kPasswordItem = {kPassword, L"Password"};
constexpr OptionalRow kDefaultLoginItem = {kDefaultLogin, L"DefaultLogin"};
constexpr OptionalRow kFamilyItem = {kLoginFamilyId, L"LoginFamilyId"};

// A stored password is at least header and IV as hexadecimal text.
constexpr size_t kMinProtectedDigits = 2 * (4 + WQCRED_IV_SIZE);

// Password fields are released through WQCRED_FreeSecret, the other texts through FreeText. Both
// set the pointer to null, so Clear can run again without releasing the same string twice.
void FreeSecretText(WQBstr* text) {
  WQCRED_FreeSecret(*text);
  *text = nullptr;
}

void FreeText(WQBstr* text) {
  WQBSTR_Free(*text);
  *text = nullptr;
}

// Hands the caller a new string to own. The out value is written after the allocation has
// succeeded, so a failure leaves it as it was.
HRESULT CopyOut(const wchar_t* value, WQBstr* out) {
  WQBstr copy = WQBSTR_AllocLen(value, static_cast<uint32_t>(wcslen(value)));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = copy;
  return S_OK;
}

// A cheap test before any decoding: long enough for header and IV, an even number of digits since
// each byte takes two, and nothing but hexadecimal digits. A plain password such as "secret" fails
// it and is kept as typed.
bool IsHexText(const wchar_t* text) {
  const size_t n = wcslen(text);
  if (n < kMinProtectedDigits || n % 2 != 0) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    // iswxdigit may follow the locale, so the bound at 0x7F also shuts out any non-ASCII character
    // it might accept.
    if (!iswxdigit(static_cast<wint_t>(text[i])) || text[i] > 0x7F) {
      return false;
    }
  }
  return true;
}

// Other success codes, such as S_FALSE, become S_OK, so callers of Store and Remove see a single
// success value. Failures pass unchanged.
HRESULT PositiveToOk(HRESULT hr) { return SUCCEEDED(hr) ? S_OK : hr; }

}  // namespace

CWQLDAPServerImp::~CWQLDAPServerImp() { Clear(); }

// Puts the object back in the unloaded state. The list index stays, because Load clears first and
// still needs it. Port, SSL flag, timeout and login mode keep their old numbers, but with m_loaded
// at 0 their getters refuse, and a successful Parse sets them again.
void CWQLDAPServerImp::Clear() {
  FreeText(&m_label);
  for (uint32_t i = 0; i < kItemCount; ++i) {
    if (i == kPassword) {
      FreeSecretText(&m_items[i]);
    } else {
      FreeText(&m_items[i]);
    }
  }
  FreeText(&m_cachedLogin);
  FreeSecretText(&m_cachedPassword);
  m_loaded = 0;
  m_default = 0;
  m_machine = 0;
}

// Reads one entry of the policy list; a null name stands for the default server. The entry's own
// flag replaces the scope passed in, so the argument counts when there is no list or no such
// entry.
HRESULT CWQLDAPServerImp::Load(const wchar_t* name, uint32_t scope) {
  Clear();
  const wchar_t* itemName = name != nullptr ? name : WQLDAP_DEFAULT_SERVER;
  const bool isDefault = wcscmp(itemName, WQLDAP_DEFAULT_SERVER) == 0;
  wchar_t* value = nullptr;
  if (m_listIndex != 0) {
    uint32_t flag = 0;
    HRESULT hr = WQPOL_GetListItem(m_listIndex, itemName, &value, &flag);
    // E_NOTFOUND is let through: Parse then gets a null text and the caller's scope. Any other
    // failure ends here, with the object already cleared.
    if (SUCCEEDED(hr)) {
      scope = flag;
    } else if (hr != E_NOTFOUND) {
      return hr;
    }
  }
  // The name goes in as the label, so a named server is labelled after its list entry and not
  // after a Label property inside the text.
  HRESULT hr = Parse(value, scope, isDefault, name);
  if (value != nullptr) {
    explicit_bzero(value, wcslen(value) * sizeof(wchar_t));  // may hold a plain password
    free(value);
  }
  return hr;
}

// Text from outside the policy list has no entry name to serve as label, so a Label property is
// required. The text is split once to look for it and again by Parse, which is given no label and
// so takes it from the properties.
HRESULT CWQLDAPServerImp::LoadFromText(const wchar_t* text, uint32_t scope) {
  Clear();
  WQProperty** items = nullptr;
  uint32_t count = 0;
  HRESULT hr = WQPROP_Parse(text, &items, &count, 0, 0, 0);
  if (FAILED(hr)) {
    return hr;
  }
  const bool labelled = WQPROP_HasName(kLabel, items, count);
  WQPROP_FreeItems(items, count);
  if (!labelled) {
    return E_WQ_MALFORMED_LDAP_SERVER_CONFIGURATION;
  }
  return Parse(text, scope, false, nullptr);
}

// Shared end of Load, LoadFromText and SetDefaults, which call Clear first. Once the text is
// split, the first failure stays in hr and blocks the later steps that could fail, while control
// still runs down to the wipe and release of the pairs. m_loaded is set last and on success, so a
// half-filled object stays unloaded.
HRESULT CWQLDAPServerImp::Parse(const wchar_t* text, uint32_t scope, bool isDefault, const wchar_t* label) {
  WQProperty** items = nullptr;
  uint32_t count = 0;
  HRESULT hr = WQPROP_Parse(text, &items, &count, 0, 0, 0);
  if (FAILED(hr)) {
    return hr;
  }
  auto find = [&](const wchar_t* name) { return WQPROP_FindValue(name, items, count); };
  // An absent number takes the fallback, an unreadable one becomes 0: without a Port property the
  // port is 389, with a Port that fails to parse it is 0.
  auto number = [&](const wchar_t* name, int32_t fallback, int32_t* target) {
    const wchar_t* value = find(name);
    int parsed = fallback;
    if (value != nullptr && FAILED(WQSTR_ParseInt(value, &parsed))) {
      parsed = 0;
    }
    *target = parsed;
  };
  for (const ItemRow& row : kItemTable) {
    const wchar_t* value = find(row.name);
    if (SUCCEEDED(hr) && !WQBSTR_Replace(&m_items[row.item], value != nullptr ? value : row.defaultValue)) {
      hr = E_OUTOFMEMORY;
    }
  }
  number(kPort, kDefaultPort, &m_port);
  number(kTimeout, kDefaultTimeout, &m_timeout);
  int32_t mode = 0;
  number(kLoginMode, 0, &mode);
  // A stored 1 stays 1; every other number, 2 or -1 for instance, becomes 0.
  m_loginMode = mode == 1 ? 1 : 0;
  const wchar_t* ssl = find(kSSL);
  // The first character decides, and in lower case: "y" and "yes" switch SSL on, "Y" and "1" do
  // not.
  m_ssl = ssl != nullptr && ssl[0] == L'y' ? 1 : 0;
  // Without the property these items stay null. kLogin must be filled here, before the password
  // step below tests it.
  for (const OptionalRow& row : {kLoginItem, kDefaultLoginItem, kFamilyItem}) {
    const wchar_t* value = find(row.name);
    if (SUCCEEDED(hr) && value != nullptr && !WQBSTR_Replace(&m_items[row.item], value)) {
      hr = E_OUTOFMEMORY;
    }
  }
  const wchar_t* password = find(kPasswordItem.name);
  // A password without a login is ignored, in line with ToText, which writes a password only
  // together with a login.
  if (SUCCEEDED(hr) && m_items[kLogin] != nullptr && password != nullptr) {
    hr = ParsePassword(password);
  }
  // The default server has no label; m_default identifies it. Any other server must end up with
  // one, since Store and Remove use it as the entry name.
  if (SUCCEEDED(hr) && !isDefault) {
    const wchar_t* name = label != nullptr ? label : find(kLabel);
    if (name == nullptr) {
      hr = E_INVALID_NAME;
    } else if (!WQBSTR_Replace(&m_label, name)) {
      hr = E_OUTOFMEMORY;
    }
  }
  // Has to come after the last use of find, since the strings it returned may lie in these pairs
  // and would be gone once overwritten.
  for (uint32_t i = 0; i < count; ++i) {
    // The pairs may hold a plain password.
    if (items[i]->value != nullptr) {
      explicit_bzero(items[i]->value, wcslen(items[i]->value) * sizeof(wchar_t));
    }
  }
  WQPROP_FreeItems(items, count);
  if (SUCCEEDED(hr)) {
    // A nonzero scope selects the machine list, zero the user list.
    m_machine = scope != 0 ? 1 : 0;
    m_default = isDefault ? 1 : 0;
    m_loaded = 1;
  }
  return hr;
}

// The protected form opens into the password; anything else is the
// password itself.
HRESULT CWQLDAPServerImp::ParsePassword(const wchar_t* value) {
  // Stays null unless the value decodes, starts with the header, unprotects and holds whole wide
  // characters. In every other case the plain path at the end stores the value itself.
  WQBstr opened = nullptr;
  if (IsHexText(value)) {
    WQBstr blob = nullptr;
    // The length test must precede memcmp, which reads four bytes of the blob.
    if (SUCCEEDED(WQBSTR_FromHex(value, &blob)) && WQBSTR_ByteLen(blob) >= 4 &&
        memcmp(blob, WQCRED_BLOB_HEADER, 4) == 0) {
      // A byte count that does not divide into wide characters cannot be text: with a four-byte
      // wchar_t, 10 bytes would leave two over. The opened string is then dropped.
      if (SUCCEEDED(WQCRED_UnprotectBlob(blob, &opened)) && WQBSTR_ByteLen(opened) % sizeof(wchar_t) != 0) {
        FreeSecretText(&opened);
      }
    }
    WQBSTR_Free(blob);
  }
  FreeSecretText(&m_items[kPassword]);
  if (opened != nullptr) {
    m_items[kPassword] = opened;  // the counted string's own zero ends it
    return S_OK;
  }
  m_items[kPassword] = WQBSTR_Alloc(value);
  return m_items[kPassword] != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The counterpart of ParsePassword: the password is protected and the blob added as hexadecimal
// digits. The length comes from WQBSTR_ByteLen because the blob is binary and may contain zeros.
HRESULT CWQLDAPServerImp::AddPassword(WQPropertyList* list) const {
  WQBstr blob = nullptr;
  HRESULT hr = WQCRED_ProtectBlob(m_items[kPassword], &blob);
  if (SUCCEEDED(hr)) {
    hr = WQPROP_ListAddHex(list, kPasswordItem.name, reinterpret_cast<const uint8_t*>(blob), WQBSTR_ByteLen(blob));
  }
  WQBSTR_Free(blob);
  return hr;
}

// Builds the property text that Parse reads back. The groups bits select table rows: rows of group
// 0 go out in any case, the others when their bit is set. With eWQLDAP_GroupPki alone the table
// yields BaseDN and the three UserSynchroPki items.
HRESULT CWQLDAPServerImp::ToText(uint32_t groups, WQBstr* out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  WQPropertyList list;
  WQPROP_ListInit(&list);
  HRESULT hr = WQPROP_ListAdd(&list, kLabel, m_default ? WQLDAP_DEFAULT_SERVER : m_label);
  // Once hr holds a failure, add and addInt do nothing, so the first error survives to the end and
  // the list is still cleared.
  auto add = [&](const wchar_t* name, const wchar_t* value) {
    if (SUCCEEDED(hr)) {
      hr = WQPROP_ListAdd(&list, name, value);
    }
  };
  auto addInt = [&](const wchar_t* name, int32_t value) {
    if (SUCCEEDED(hr)) {
      hr = WQPROP_ListAddInt(&list, name, value);
    }
  };
  add(L"Name", m_default ? L"" : m_items[kName]);
  addInt(kPort, m_port);
  add(kSSL, m_ssl ? L"y" : L"n");
  for (const ItemRow& row : kItemTable) {
    // Name already went out ahead of the port, so the loop passes over it.
    if (row.item != kName && (row.group == 0 || (groups & row.group) != 0)) {
      add(row.name, m_items[row.item]);
    }
  }
  addInt(kTimeout, m_timeout);
  if (m_items[kLogin] != nullptr) {
    add(kLoginItem.name, m_items[kLogin]);
    if (SUCCEEDED(hr) && m_items[kPassword] != nullptr) {
      hr = AddPassword(&list);
    }
  }
  // Mode 0 can be left out, since Parse reads an absent LoginMode as 0.
  if (m_loginMode != 0) {
    addInt(kLoginMode, static_cast<int32_t>(m_loginMode));
  }
  for (const OptionalRow& row : {kDefaultLoginItem, kFamilyItem}) {
    if (m_items[row.item] != nullptr) {
      add(row.name, m_items[row.item]);
    }
  }
  if (SUCCEEDED(hr)) {
    hr = WQPROP_ListToBstr(&list, out);
  }
  WQPROP_ListClear(&list);
  return hr;
}

// Writes all three groups, because an item left out would come back as its built-in default on the
// next Load. m_machine picks the list that receives the entry; a list index of 0 means none was
// set.
HRESULT CWQLDAPServerImp::Store() {
  if (m_listIndex == 0) {
    return E_UNEXPECTED;
  }
  WQBstr text = nullptr;
  HRESULT hr = ToText(eWQLDAP_GroupUser | eWQLDAP_GroupDirectory | eWQLDAP_GroupPki, &text);
  if (FAILED(hr)) {
    return hr;
  }
  const wchar_t* item = m_default ? WQLDAP_DEFAULT_SERVER : m_label;
  hr = m_machine ? WQPOL_SetMachineListItem(m_listIndex, item, text) : WQPOL_SetUserListItem(m_listIndex, item, text);
  WQBSTR_Free(text);
  return PositiveToOk(hr);
}

// Deletes the stored entry, while the object in memory keeps its values and stays loaded. A server
// that is neither the default nor labelled names no entry, hence E_NOT_INITIALIZED.
HRESULT CWQLDAPServerImp::Remove() {
  if (m_listIndex == 0) {
    return E_UNEXPECTED;
  }
  const wchar_t* item = m_default ? WQLDAP_DEFAULT_SERVER : m_label;
  if (item == nullptr) {
    return E_NOT_INITIALIZED;
  }
  HRESULT hr = m_machine ? WQPOL_RemoveMachineListItem(m_listIndex, item)
                         : WQPOL_RemoveUserListItem(m_listIndex, item);
  return PositiveToOk(hr);
}

// The default server is parsed again from a null text; a named one takes over the default server's
// settings, read through Load, and keeps its own label and scope. The policy list does not change
// until Store.
HRESULT CWQLDAPServerImp::SetDefaults() {
  // Read before Clear, which sets m_machine to 0.
  const uint32_t scope = m_machine;
  if (m_default) {
    Clear();
    return Parse(nullptr, scope, true, nullptr);
  }
  // The label is detached first because Load begins with Clear, which would free it.
  WQBstr label = m_label;
  m_label = nullptr;
  HRESULT hr = Load(nullptr, scope);
  // Load has marked the object as the default server, perhaps with the scope of that entry. Both
  // are set back so that Store writes to this server's own entry.
  if (SUCCEEDED(hr)) {
    FreeText(&m_label);
    m_label = label;
    label = nullptr;
    m_default = 0;
    m_machine = scope;
  }
  // Null after success. After a failure the label is released here and the object is left
  // unloaded.
  WQBSTR_Free(label);
  return hr;
}

HRESULT CWQLDAPServerImp::IsDefault(int32_t* out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = m_default ? 1 : 0;
  return S_OK;
}

HRESULT CWQLDAPServerImp::IsMachineScope(int32_t* out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = m_machine ? 1 : 0;
  return S_OK;
}

HRESULT CWQLDAPServerImp::GetLabel(WQBstr* out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  if (!m_loaded) {
    return E_NOT_INITIALIZED;
  }
  if (m_default || m_label == nullptr) {
    *out = nullptr;
    return S_OK;
  }
  return CopyOut(m_label, out);
}

// Null turns the object into the default server, a text into a named one. Store then writes under
// the new name, so an entry stored under the old name has to be removed before the change.
HRESULT CWQLDAPServerImp::SetLabel(const wchar_t* value) {
  if (!m_loaded) {
    return E_NOT_INITIALIZED;
  }
  if (value == nullptr) {
    FreeText(&m_label);
    m_default = 1;
    return S_OK;
  }
  if (!WQBSTR_Replace(&m_label, value)) {
    return E_OUTOFMEMORY;
  }
  m_default = 0;
  return S_OK;
}

// Backs the generated getters. A caller should preset its variable, since S_OK alone does not tell
// a set optional item from an unset one.
HRESULT CWQLDAPServerImp::GetItem(Item item, WQBstr* out) const {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  if (!m_loaded) {
    return E_NOT_INITIALIZED;
  }
  if (m_items[item] == nullptr) {
    return S_OK;  // only the optional items may be unset; the out value stays
  }
  return CopyOut(m_items[item], out);
}

// Null is refused, so the generated setters can change an optional item but not return it to
// unset.
HRESULT CWQLDAPServerImp::SetItem(Item item, const wchar_t* value) {
  if (value == nullptr) {
    return E_INVALIDARG;
  }
  if (!m_loaded) {
    return E_NOT_INITIALIZED;
  }
  return WQBSTR_Replace(&m_items[item], value) ? S_OK : E_OUTOFMEMORY;
}

HRESULT CWQLDAPServerImp::GetNumber(int32_t value, int32_t* out) const {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  if (!m_loaded) {
    return E_NOT_INITIALIZED;
  }
  *out = value;
  return S_OK;
}

// Serves port and timeout through a pointer to the field, which is written once both checks have
// passed. Zero is accepted.
HRESULT CWQLDAPServerImp::SetNumber(int32_t* target, int32_t value) {
  if (value < 0) {
    return E_INVALIDARG;
  }
  if (!m_loaded) {
    return E_NOT_INITIALIZED;
  }
  *target = value;
  return S_OK;
}

HRESULT CWQLDAPServerImp::SetSSL(int32_t value) {
  if (!m_loaded) {
    return E_NOT_INITIALIZED;
  }
  m_ssl = value != 0 ? 1 : 0;
  return S_OK;
}

HRESULT CWQLDAPServerImp::GetLoginMode(uint32_t* out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  if (!m_loaded) {
    return E_NOT_INITIALIZED;
  }
  *out = m_loginMode;
  return S_OK;
}

// Keeps m_loginMode at 0 or 1 as Parse does, but refuses other modes where Parse would turn them
// into 0.
HRESULT CWQLDAPServerImp::SetLoginMode(uint32_t mode) {
  if (mode > 1) {
    return E_INVALIDARG;
  }
  if (!m_loaded) {
    return E_NOT_INITIALIZED;
  }
  m_loginMode = mode;
  return S_OK;
}

// Either pointer may be null when the caller wants one half. Without a login both results are
// null, even if a password is set. The out values are written last, so a failure changes neither.
HRESULT CWQLDAPServerImp::GetCredentials(WQBstr* login, WQBstr* password) {
  if (!m_loaded) {
    return E_NOT_INITIALIZED;
  }
  WQBstr loginCopy = nullptr;
  WQBstr passwordCopy = nullptr;
  const bool hasLogin = m_items[kLogin] != nullptr;
  if (login != nullptr && hasLogin && FAILED(CopyOut(m_items[kLogin], &loginCopy))) {
    return E_OUTOFMEMORY;
  }
  if (password != nullptr && hasLogin && m_items[kPassword] != nullptr) {
    // Copied by byte length, not up to the first zero, so the whole counted string comes along.
    passwordCopy = WQBSTR_AllocBytes(m_items[kPassword], WQBSTR_ByteLen(m_items[kPassword]));
    if (passwordCopy == nullptr) {
      WQBSTR_Free(loginCopy);
      return E_OUTOFMEMORY;
    }
  }
  if (login != nullptr) {
    *login = loginCopy;
  }
  if (password != nullptr) {
    *password = passwordCopy;
  }
  return S_OK;
}

// Replaces the pair as a whole; a null argument clears that half. Both copies exist before the old
// strings go, so running out of memory leaves the old pair in place.
HRESULT CWQLDAPServerImp::SetCredentials(const wchar_t* login, const wchar_t* password) {
  if (!m_loaded) {
    return E_NOT_INITIALIZED;
  }
  WQBstr newLogin = login != nullptr ? WQBSTR_Alloc(login) : nullptr;
  WQBstr newPassword = password != nullptr ? WQBSTR_Alloc(password) : nullptr;
  if ((login != nullptr && newLogin == nullptr) || (password != nullptr && newPassword == nullptr)) {
    WQBSTR_Free(newLogin);
    WQCRED_FreeSecret(newPassword);
    return E_OUTOFMEMORY;
  }
  FreeText(&m_items[kLogin]);
  FreeSecretText(&m_items[kPassword]);
  m_items[kLogin] = newLogin;
  m_items[kPassword] = newPassword;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Flat functions.

HRESULT WQLDAP_CreateServer(iWQLDAPServer** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWQLDAPServerImp::CreateInstance(IID_iWQLDAPServer, reinterpret_cast<void**>(out));
}

// Releases the strings and then the block, which must come from malloc or calloc. Arrays from a
// failed build come here too, with null in the entries not yet filled.
void WQLDAP_FreeBstrArray(WQBstr* array, uint32_t count) {
  if (array == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    WQBSTR_Free(array[i]);
  }
  free(array);
}

// Lists the entries other than the default server. A null array asks for the count alone; with no
// named server the array is null and the count 0. The caller frees the result with
// WQLDAP_FreeBstrArray.
HRESULT WQLDAP_ListServerNames(uint32_t listIndex, WQBstr** array, uint32_t* count) {
  if (count == nullptr) {
    return E_INVALIDARG;
  }
  WQPolicyListItem* items = nullptr;
  uint32_t itemCount = 0;
  HRESULT hr = WQPOL_GetList(listIndex, &items, &itemCount);
  if (FAILED(hr)) {
    return hr;
  }
  // A first pass counts, so the array can be allocated at its exact size. The second pass uses the
  // same test and cannot run past it: three entries with the default among them give 2.
  uint32_t named = 0;
  for (uint32_t i = 0; i < itemCount; ++i) {
    named += wcscmp(items[i].name, WQLDAP_DEFAULT_SERVER) != 0 ? 1 : 0;
  }
  WQBstr* names = nullptr;
  if (array != nullptr && named > 0) {
    names = static_cast<WQBstr*>(calloc(named, sizeof(WQBstr)));
    hr = names != nullptr ? S_OK : E_OUTOFMEMORY;
    for (uint32_t i = 0, n = 0; SUCCEEDED(hr) && i < itemCount; ++i) {
      if (wcscmp(items[i].name, WQLDAP_DEFAULT_SERVER) != 0) {
        names[n] = WQBSTR_Alloc(items[i].name);
        hr = names[n++] != nullptr ? S_OK : E_OUTOFMEMORY;
      }
    }
  }
  WQPOL_FreeList(items, itemCount);
  if (FAILED(hr)) {
    WQLDAP_FreeBstrArray(names, named);
    return hr;
  }
  if (array != nullptr) {
    *array = names;
  }
  *count = named;
  return S_OK;
}

// Asks for existence alone, so both outputs are null. Every failure reads as not defined, not just
// E_NOTFOUND.
int32_t WQLDAP_IsServerDefined(uint32_t listIndex, const wchar_t* name) {
  if (name == nullptr) {
    return 0;
  }
  return SUCCEEDED(WQPOL_GetListItem(listIndex, name, nullptr, nullptr)) ? 1 : 0;
}

// Makes one loaded object per list entry and adds the default server if the list lacks it. The
// caller owns the array, to be freed with free, and one reference to each object. If one entry
// fails to load, the whole call fails and the objects made so far are released.
HRESULT WQLDAP_CreateServerList(uint32_t listIndex, iWQLDAPServer*** array, uint32_t* count) {
  if (array == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  WQPolicyListItem* items = nullptr;
  uint32_t itemCount = 0;
  HRESULT hr = WQPOL_GetList(listIndex, &items, &itemCount);
  if (FAILED(hr)) {
    return hr;
  }
  bool hasDefault = false;
  for (uint32_t i = 0; i < itemCount; ++i) {
    hasDefault = hasDefault || wcscmp(items[i].name, WQLDAP_DEFAULT_SERVER) == 0;
  }
  // Two named entries without a default give 3 slots, the default server first. With a stored
  // default, count and order are those of the list.
  const uint32_t total = itemCount + (hasDefault ? 0 : 1);
  iWQLDAPServer** servers = static_cast<iWQLDAPServer**>(calloc(total > 0 ? total : 1, sizeof(iWQLDAPServer*)));
  hr = servers != nullptr ? S_OK : E_OUTOFMEMORY;
  uint32_t made = 0;
  auto add = [&](const wchar_t* name, uint32_t scope) {
    iWQLDAPServer* server = nullptr;
    hr = WQLDAP_CreateServer(&server);
    if (SUCCEEDED(hr)) {
      // Registered before Load, so a server whose load fails is counted in made and released with
      // the rest.
      servers[made++] = server;
      // Must precede Load, which would otherwise see list index 0 and skip the stored entry.
      server->SetPolicyList(listIndex);
      hr = server->Load(name, scope);
    }
  };
  if (SUCCEEDED(hr) && !hasDefault) {
    add(nullptr, 0);
  }
  for (uint32_t i = 0; SUCCEEDED(hr) && i < itemCount; ++i) {
    add(items[i].name, items[i].flag);
  }
  WQPOL_FreeList(items, itemCount);
  if (FAILED(hr)) {
    for (uint32_t i = 0; i < made; ++i) {
      servers[i]->Release();
    }
    free(servers);
    return hr;
  }
  *array = servers;
  *count = total;
  return S_OK;
}

HRESULT WQLDAP_GetDefaultDirectoryServer(WQBstr* /*out*/) { return E_NOTIMPL; }
