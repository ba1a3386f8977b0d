// Directory lookup: LDAP server definitions kept as the items of a list
// policy (iWQLDAPServer), the URLs, attribute lists, filters and bind
// credentials made from them, and one search connection over the OpenLDAP
// client library (iWQOpenLDAPSearch).
//
// A definition's item value is a property string. The bind password is
// stored as the hexadecimal text of its protected blob (wqcred.h); a plain
// value is still read and is written back protected. Every name put into a
// filter is escaped (RFC 4515), so a typed name never changes the filter's
// structure.
#pragma once

#include <cstdint>

#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

// The list policy of the definitions (LDAPServers).
inline constexpr uint32_t kWQPolLDAPServers = 46;
// The item that holds the values a host name without definition falls back on.
inline constexpr const wchar_t* WQLDAP_DEFAULT_SERVER = L"DefaultServer";

// Result codes without a name in the common table.
inline constexpr HRESULT E_WQ_LDAP_CREDENTIALS_REQUIRED = static_cast<HRESULT>(0x807A0090u);

// Search kinds.
enum : uint32_t {
  eWQLDAP_Users = 1,
  eWQLDAP_Groups = 2,
  eWQLDAP_MemberUsers = 3,
  eWQLDAP_MemberGroups = 4,
  eWQLDAP_GroupsBySid = 5,
  eWQLDAP_UserByDN = 6,
  eWQLDAP_SynchroPki = 7,
  eWQLDAP_GroupAttributes = 8,
};

// Item groups of ToText.
enum : uint32_t {
  eWQLDAP_GroupUser = 1,
  eWQLDAP_GroupDirectory = 2,
  eWQLDAP_GroupPki = 4,
};

inline constexpr IID IID_iWQLDAPServer = WQIID_Main(0x00000093);

#define WQLDAP_TEXT_ITEM(Name)                  \
  virtual HRESULT Get##Name(WQBstr* out) = 0; \
  virtual HRESULT Set##Name(const wchar_t* value) = 0;

struct iWQLDAPServer : public virtual IUnknown {
  static constexpr IID kIid = IID_iWQLDAPServer;

  virtual void SetPolicyList(uint32_t listIndex) = 0;
  // name NULL: the "DefaultServer" item. scope 1 machine file, 0 user file.
  virtual HRESULT Load(const wchar_t* name, uint32_t scope) = 0;
  virtual HRESULT LoadFromText(const wchar_t* text, uint32_t scope) = 0;
  virtual HRESULT Store() = 0;
  virtual HRESULT ToText(uint32_t groups, WQBstr* out) = 0;
  virtual HRESULT Remove() = 0;
  virtual HRESULT SetDefaults() = 0;
  virtual HRESULT IsDefault(int32_t* out) = 0;
  virtual HRESULT IsMachineScope(int32_t* out) = 0;

  WQLDAP_TEXT_ITEM(Label)
  WQLDAP_TEXT_ITEM(Name)
  virtual HRESULT GetPort(int32_t* out) = 0;
  virtual HRESULT SetPort(int32_t value) = 0;
  virtual HRESULT GetSSL(int32_t* out) = 0;
  virtual HRESULT SetSSL(int32_t value) = 0;
  WQLDAP_TEXT_ITEM(BaseDN)
  WQLDAP_TEXT_ITEM(CertAttr)
  WQLDAP_TEXT_ITEM(AddAttr)
  WQLDAP_TEXT_ITEM(GroupAttr)
  WQLDAP_TEXT_ITEM(UserMemberAttr)
  WQLDAP_TEXT_ITEM(UserMemberAddAttr)
  WQLDAP_TEXT_ITEM(GroupMemberAttr)
  WQLDAP_TEXT_ITEM(GroupMemberAddAttr)
  WQLDAP_TEXT_ITEM(SidGroupAttr)
  WQLDAP_TEXT_ITEM(SidGroupAddAttr)
  WQLDAP_TEXT_ITEM(UserAttr)
  WQLDAP_TEXT_ITEM(UserAddAttr)
  WQLDAP_TEXT_ITEM(UserSynchroPkiAttr)
  WQLDAP_TEXT_ITEM(UserSynchroPkiAddAttr)
  WQLDAP_TEXT_ITEM(Filter)
  WQLDAP_TEXT_ITEM(GroupFilter)
  WQLDAP_TEXT_ITEM(UserMemberFilter)
  WQLDAP_TEXT_ITEM(GroupMemberFilter)
  WQLDAP_TEXT_ITEM(SidGroupFilter)
  WQLDAP_TEXT_ITEM(UserFilter)
  WQLDAP_TEXT_ITEM(UserSynchroPkiFilter)
  WQLDAP_TEXT_ITEM(GroupDNFilter)
  virtual HRESULT GetTimeout(int32_t* out) = 0;
  virtual HRESULT SetTimeout(int32_t seconds) = 0;
  // Either out may be NULL; an unset item gives NULL.
  virtual HRESULT GetCredentials(WQBstr* login, WQBstr* password) = 0;
  virtual HRESULT SetCredentials(const wchar_t* login, const wchar_t* password) = 0;
  virtual HRESULT GetLoginMode(uint32_t* out) = 0;
  virtual HRESULT SetLoginMode(uint32_t mode) = 0;
  WQLDAP_TEXT_ITEM(DefaultLogin)
  WQLDAP_TEXT_ITEM(LoginFamilyId)

  virtual HRESULT GetUrl(WQBstr* out) = 0;
  // array NULL: only the count. The caller frees each string and the array.
  virtual HRESULT GetAttributeList(uint32_t kind, WQBstr** array, uint32_t* count) = 0;
  virtual HRESULT BuildFilter(uint32_t kind, const wchar_t* const* names, uint32_t count, uint32_t reserved,
                              WQBstr* out) = 0;
  virtual HRESULT BuildMailFilter(uint32_t kind, const wchar_t* mail, const wchar_t* principal, WQBstr* out) = 0;
  virtual HRESULT BuildSearchUrl(uint32_t kind, WQBstr* out) = 0;
  // S_OK, or S_FALSE when a cached pair was wanted and could not be read.
  virtual HRESULT EnsureCachedCredentials() = 0;
  // Asks the user for the pair in the installed sign-in dialog (wqsignin.h),
  // showing the code when it is negative, and caches it; the user name is
  // remembered under "LDAPUsers". E_QT_NO_APPLICATION without a dialog.
  virtual HRESULT AskCredentials(HRESULT shown) = 0;
  // S_OK with a pair, S_FALSE for an anonymous bind, or
  // E_WQ_LDAP_CREDENTIALS_REQUIRED when the user must sign in first.
  virtual HRESULT GetBindCredentials(WQBstr* login, WQBstr* password) = 0;
  virtual HRESULT CacheCredentials(const wchar_t* login, const wchar_t* password) = 0;
};

#undef WQLDAP_TEXT_ITEM

HRESULT WQLDAP_CreateServer(iWQLDAPServer** out);
// Item names in list order without "DefaultServer"; array NULL: only the
// count. The caller frees each string and the array.
HRESULT WQLDAP_ListServerNames(uint32_t listIndex, WQBstr** array, uint32_t* count);
int32_t WQLDAP_IsServerDefined(uint32_t listIndex, const wchar_t* name);
// One loaded definition per item, a default one first when the list has no
// "DefaultServer" item. The caller releases each and frees the array.
HRESULT WQLDAP_CreateServerList(uint32_t listIndex, iWQLDAPServer*** array, uint32_t* count);
// E_NOTIMPL: there is no machine-wide directory other than the policies.
HRESULT WQLDAP_GetDefaultDirectoryServer(WQBstr* out);

// Frees an array of counted strings handed out above.
void WQLDAP_FreeBstrArray(WQBstr* array, uint32_t count);

// RFC 4515 escaping of a value put into a filter: '*', '(', ')', '\' and
// NUL become \2a, \28, \29, \5c and \00.
HRESULT WQLDAP_EscapeFilterValue(const wchar_t* value, wchar_t** out);

// ---------------------------------------------------------------------------
// One connection and one outstanding operation over libldap. Messages,
// entries and values are the library's own objects.

struct ldap;
struct ldapmsg;
struct berval;
typedef struct ldapmsg WQLDAPMessage;

inline constexpr IID IID_iWQOpenLDAPSearch = WQIID_C9;

struct iWQOpenLDAPSearch : public virtual IUnknown {
  static constexpr IID kIid = IID_iWQOpenLDAPSearch;

  // A bind starts only when both name and password are given.
  virtual HRESULT Connect(const wchar_t* url, const wchar_t* name, const wchar_t* password, int32_t seconds) = 0;
  // S_FALSE without a pending bind; E_WQ_AUTHENTICATION_FAILED for rejected
  // credentials; E_UNEXPECTED for anything else that is not success.
  virtual HRESULT WaitBind(int32_t seconds) = 0;
  virtual HRESULT SetTimeout(int32_t seconds) = 0;
  virtual HRESULT Search(const wchar_t* base, uint32_t scope, const wchar_t* filter,
                         const wchar_t* const* attributes, uint32_t count) = 0;
  virtual HRESULT Close() = 0;
  // S_OK with NULL at the end of the results. See GetFinalResult.
  virtual HRESULT GetResult(WQLDAPMessage** out) = 0;
  virtual HRESULT FreeResult(WQLDAPMessage* message) = 0;
  virtual HRESULT FirstEntry(WQLDAPMessage* message, WQLDAPMessage** entry) = 0;
  virtual HRESULT NextEntry(WQLDAPMessage** entry) = 0;
  virtual HRESULT EndAttributes() = 0;
  virtual HRESULT FirstAttribute(WQLDAPMessage* entry, char** name, struct berval*** values) = 0;
  virtual HRESULT NextAttribute(WQLDAPMessage* entry, char** name, struct berval*** values) = 0;
  virtual HRESULT FreeAttribute(char* name, struct berval** values) = 0;
  // After GetResult handed out NULL: S_OK when the bind (if any) and the
  // search both succeeded; S_WQ_LDAP_LIST_CUT when the server ended the
  // search at its size, time or administrative limit, so that the entries
  // handed out are only part of the answer; else the failure (bind refused:
  // E_WQ_AUTHENTICATION_FAILED; a server result code through
  // WQLDAP_HResultFromLdap).
  virtual HRESULT GetFinalResult() = 0;
};

// A search that the server cut at one of its limits: what came back is good
// but incomplete. A success code, apart from every failure of the facility.
inline constexpr HRESULT S_WQ_LDAP_LIST_CUT = static_cast<HRESULT>(0x007B0004u);

HRESULT WQLDAP_CreateSearch(iWQOpenLDAPSearch** out);
// The library's own (negative) codes by their table; a server's result code
// c as 0x807B0000 + c, except the codes 1 to 11, which would land on the
// library codes' values and are put at 0x807B0100 + c.
HRESULT WQLDAP_HResultFromLdap(int32_t code);

// ---------------------------------------------------------------------------
// The certificates a directory holds for a ';'-separated list of names: the
// definition named server in the list policy (or the "DefaultServer" values
// with server as host name), its user filter, certificate attribute, base,
// time-out and bind credentials. A bind is waited for before the search, and
// the search's final result is checked: a list the server cut at one of its
// limits gives its certificates with S_WQ_LDAP_LIST_CUT. Each value of the certificate
// attribute becomes one blob; the caller frees them with
// WQLDAP_FreeBstrArray.
inline constexpr HRESULT E_WQ_LDAP_NO_CERTIFICATE_FOUND = static_cast<HRESULT>(0x807A0308u);
inline constexpr HRESULT E_WQ_LDAP_NO_ENTRIES = static_cast<HRESULT>(0x807A0309u);

HRESULT WQLDAP_LookupCertificates(uint32_t listIndex, const wchar_t* server, const wchar_t* entries,
                                  WQBstr** certificates, uint32_t* count);
