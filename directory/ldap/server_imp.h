// CWQLDAPServerImp: one LDAP server definition in memory.
#pragma once

#include <cstdint>

#include "directory/wqldap.h"

namespace wqldap {

// The text items; the order is that of the built-in table (server_items.cpp).
enum Item : uint32_t {
  // Each value is also an index into CWQLDAPServerImp::m_items, so the numbering has to stay dense
  // from 0.
  kName,
  kBaseDN,
  kCertAttr,
  kAddAttr,
  kFilter,
  kGroupAttr,
  kGroupFilter,
  kUserMemberAttr,
  kUserMemberAddAttr,
  kUserMemberFilter,
  kGroupMemberAttr,
  kGroupMemberAddAttr,
  kGroupMemberFilter,
  kSidGroupAttr,
  kSidGroupAddAttr,
  kSidGroupFilter,
  kUserAttr,
  kUserAddAttr,
  kUserFilter,
  kGroupDNFilter,
  kUserSynchroPkiAttr,
  kUserSynchroPkiAddAttr,
  kUserSynchroPkiFilter,
  // The items above are numbered 0 to 22, so this is 23, the size of kItemTable. A new item with a
  // default goes above this line and needs its own row there; otherwise the last row is
  // zero-filled and has a null name.
  kTableItemCount,
  // Optional items without a built-in value.
  kLogin = kTableItemCount,
  // Clear singles this value out to release the password as a secret.
  kPassword,
  kDefaultLogin,
  kLoginFamilyId,
  // Size of m_items: 23 table items and 4 optional ones make 27.
  kItemCount,
  // Marks an unused slot in a KindRow. It lies far outside m_items, so it must be tested for
  // before indexing.
  kNoItem = 0xFFFFFFFFu,
};

struct ItemRow {
  Item item;
  const wchar_t* name;
  uint32_t group;  // ToText group bit, 0 = always
  // Taken by Parse when the property is absent.
  const wchar_t* defaultValue;
};

// The items with a built-in value, in the stored order after Port and SSL.
extern const ItemRow kItemTable[kTableItemCount];
const ItemRow* FindRow(Item item);

// A search kind: its template, placeholder and attribute lists.
struct KindRow {
  uint32_t kind;
  Item filter;
  // Null where BuildFilter has no typed name to put in.
  const wchar_t* placeholder;
  Item attributes;
  // kNoItem when the kind has a single attribute list.
  Item additional;
};
const KindRow* FindKind(uint32_t kind);

// The standard LDAP port, used when a definition has no Port property.
inline constexpr int32_t kDefaultPort = 389;
// In seconds.
inline constexpr int32_t kDefaultTimeout = 120;

}  // namespace wqldap

// Token pasting forms the method names and the item constant from one word:
// WQLDAP_TEXT_ACCESSORS(BaseDN) yields GetBaseDN and SetBaseDN working on wqldap::kBaseDN. The
// word must therefore match an Item.
#define WQLDAP_TEXT_ACCESSORS(Name)                                                           \
  HRESULT Get##Name(WQBstr* out) override { return GetItem(wqldap::k##Name, out); }           \
  HRESULT Set##Name(const wchar_t* value) override { return SetItem(wqldap::k##Name, value); }

// Load or LoadFromText must succeed before the getters and setters of the stored values work;
// until then they return E_NOT_INITIALIZED. Setters change memory, and Store writes the result to
// the policy list. The object owns its strings and hands out copies.
class CWQLDAPServerImp : public CWQInternalComRootTpl<CWQLDAPServerImp>, public virtual iWQLDAPServer {
 public:
  using Interfaces = WQInterfaces<CWQLDAPServerImp, iWQLDAPServer>;

  CWQLDAPServerImp() = default;
  ~CWQLDAPServerImp() override;

  // Call it before Load. Index 0 means no list, and Store and Remove then fail with E_UNEXPECTED.
  void SetPolicyList(uint32_t listIndex) override { m_listIndex = listIndex; }
  HRESULT Load(const wchar_t* name, uint32_t scope) override;
  HRESULT LoadFromText(const wchar_t* text, uint32_t scope) override;
  HRESULT Store() override;
  HRESULT ToText(uint32_t groups, WQBstr* out) override;
  HRESULT Remove() override;
  HRESULT SetDefaults() override;
  HRESULT IsDefault(int32_t* out) override;
  HRESULT IsMachineScope(int32_t* out) override;

  HRESULT GetLabel(WQBstr* out) override;
  HRESULT SetLabel(const wchar_t* value) override;
  WQLDAP_TEXT_ACCESSORS(Name)
  HRESULT GetPort(int32_t* out) override { return GetNumber(m_port, out); }
  HRESULT SetPort(int32_t value) override { return SetNumber(&m_port, value); }
  HRESULT GetSSL(int32_t* out) override { return GetNumber(m_ssl, out); }
  HRESULT SetSSL(int32_t value) override;
  WQLDAP_TEXT_ACCESSORS(BaseDN)
  WQLDAP_TEXT_ACCESSORS(CertAttr)
  WQLDAP_TEXT_ACCESSORS(AddAttr)
  WQLDAP_TEXT_ACCESSORS(GroupAttr)
  WQLDAP_TEXT_ACCESSORS(UserMemberAttr)
  WQLDAP_TEXT_ACCESSORS(UserMemberAddAttr)
  WQLDAP_TEXT_ACCESSORS(GroupMemberAttr)
  WQLDAP_TEXT_ACCESSORS(GroupMemberAddAttr)
  WQLDAP_TEXT_ACCESSORS(SidGroupAttr)
  WQLDAP_TEXT_ACCESSORS(SidGroupAddAttr)
  WQLDAP_TEXT_ACCESSORS(UserAttr)
  WQLDAP_TEXT_ACCESSORS(UserAddAttr)
  WQLDAP_TEXT_ACCESSORS(UserSynchroPkiAttr)
  WQLDAP_TEXT_ACCESSORS(UserSynchroPkiAddAttr)
  WQLDAP_TEXT_ACCESSORS(Filter)
  WQLDAP_TEXT_ACCESSORS(GroupFilter)
  WQLDAP_TEXT_ACCESSORS(UserMemberFilter)
  WQLDAP_TEXT_ACCESSORS(GroupMemberFilter)
  WQLDAP_TEXT_ACCESSORS(SidGroupFilter)
  WQLDAP_TEXT_ACCESSORS(UserFilter)
  WQLDAP_TEXT_ACCESSORS(UserSynchroPkiFilter)
  WQLDAP_TEXT_ACCESSORS(GroupDNFilter)
  HRESULT GetTimeout(int32_t* out) override { return GetNumber(m_timeout, out); }
  HRESULT SetTimeout(int32_t seconds) override { return SetNumber(&m_timeout, seconds); }
  HRESULT GetCredentials(WQBstr* login, WQBstr* password) override;
  HRESULT SetCredentials(const wchar_t* login, const wchar_t* password) override;
  HRESULT GetLoginMode(uint32_t* out) override;
  HRESULT SetLoginMode(uint32_t mode) override;
  WQLDAP_TEXT_ACCESSORS(DefaultLogin)
  WQLDAP_TEXT_ACCESSORS(LoginFamilyId)

  HRESULT GetUrl(WQBstr* out) override;
  HRESULT GetAttributeList(uint32_t kind, WQBstr** array, uint32_t* count) override;
  HRESULT BuildFilter(uint32_t kind, const wchar_t* const* names, uint32_t count, uint32_t reserved,
                      WQBstr* out) override;
  HRESULT BuildMailFilter(uint32_t kind, const wchar_t* mail, const wchar_t* principal, WQBstr* out) override;
  HRESULT BuildSearchUrl(uint32_t kind, WQBstr* out) override;
  HRESULT EnsureCachedCredentials() override;
  HRESULT AskCredentials(HRESULT shown) override;
  HRESULT GetBindCredentials(WQBstr* login, WQBstr* password) override;
  HRESULT CacheCredentials(const wchar_t* login, const wchar_t* password) override;

 private:
  void Clear();
  HRESULT Parse(const wchar_t* text, uint32_t scope, bool isDefault, const wchar_t* label);
  HRESULT ParsePassword(const wchar_t* value);
  HRESULT AddPassword(struct WQPropertyList* list) const;
  HRESULT GetItem(wqldap::Item item, WQBstr* out) const;
  HRESULT SetItem(wqldap::Item item, const wchar_t* value);
  HRESULT GetNumber(int32_t value, int32_t* out) const;
  HRESULT SetNumber(int32_t* target, int32_t value);
  const wchar_t* SecretName() const;
  HRESULT ReadCachedSecret();

  uint32_t m_loaded = 0;
  // Set for the default server, which is stored under WQLDAP_DEFAULT_SERVER instead of a label.
  uint32_t m_default = 0;
  // 1 for the machine list, 0 for the user list; Store and Remove choose by it.
  uint32_t m_machine = 0;
  uint32_t m_listIndex = 0;
  // Doubles as the entry name in the policy list.
  WQBstr m_label = nullptr;
  int32_t m_port = -1;
  int32_t m_ssl = 0;
  int32_t m_timeout = 0;
  uint32_t m_loginMode = 0;
  // Indexed by Item. After a successful load a null can occur in the optional items from kLogin
  // on, not in the table items.
  WQBstr m_items[wqldap::kItemCount] = {};
  // The sign-in pair, filled by CacheCredentials or ReadCachedSecret. GetBindCredentials prefers
  // it to the stored pair, and ToText does not write it, so Store keeps it out of the policy list.
  WQBstr m_cachedLogin = nullptr;
  WQBstr m_cachedPassword = nullptr;
};

#undef WQLDAP_TEXT_ACCESSORS
