// LDAP server definitions over a real machine policy file: loading, the
// stored text with its protected password, the list functions, URLs,
// attribute lists, escaped filters and the bind credentials.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "directory/wqcred.h"
#include "directory/wqldap.h"
#include "foundation/wqstring.h"
#include "policy/policies.h"
#include "support/key_sandbox.h"
#include "testenv.h"

namespace ldap_server_test {

namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring Take(WQBstr s) {
  std::wstring out = s != nullptr ? std::wstring(s, WQBSTR_Len(s)) : L"<null>";
  WQBSTR_Free(s);
  return out;
}

std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

class Definitions : public ::testing::Test {
 protected:
  void SetUp() override { Start(""); }
  void TearDown() override { WQPOL_Term(); }

  // items: the <list> elements of LDAPServers.
  void Start(const std::string& items) {
    WQPOL_Term();
    machine_ = dir_ / "vyr_pro-policies.xml";
    if (!items.empty()) {
      vyrtest::WriteFile(machine_, "<?xml version=\"1.0\"?>\n<root><policies><policy id='LDAPServers'>" + items +
                                       "</policy></policies></root>\n");
    }
    ASSERT_EQ(WQPOL_Init(Wide(machine_).c_str(), Wide(dir_ / "user.xml").c_str(), L"vyr_pro",
                         WQPOL_ProductDefinitions(), WQPOL_ProductValueRows(), kWQPolicyRowCount,
                         WQPOL_ProductTechnicalNames()),
              S_OK);
  }

  static std::string Item(const std::string& name, const std::string& value) {
    return "<list><name>" + name + "</name><val>" + value + "</val></list>";
  }

  static WQComPtr<iWQLDAPServer> FromText(const wchar_t* text) {
    WQComPtr<iWQLDAPServer> server;
    EXPECT_EQ(WQLDAP_CreateServer(server.Put()), S_OK);
    EXPECT_EQ(server->LoadFromText(text, 0), S_OK) << Narrow(text);
    return server;
  }

  static WQComPtr<iWQLDAPServer> Loaded(const wchar_t* name) {
    WQComPtr<iWQLDAPServer> server;
    EXPECT_EQ(WQLDAP_CreateServer(server.Put()), S_OK);
    server->SetPolicyList(kWQPolLDAPServers);
    EXPECT_EQ(server->Load(name, 0), S_OK);
    return server;
  }

  static std::wstring Text(iWQLDAPServer* server, uint32_t groups) {
    WQBstr text = nullptr;
    EXPECT_EQ(server->ToText(groups, &text), S_OK);
    return Take(text);
  }

  std::string StoredValue(const wchar_t* name) {
    wchar_t* value = nullptr;
    EXPECT_EQ(WQPOL_GetListItem(kWQPolLDAPServers, name, &value, nullptr), S_OK);
    std::wstring out = value != nullptr ? value : L"";
    free(value);
    return Narrow(out);
  }

  vyrtest::TempDir dir_;
  std::string machine_;
};

TEST_F(Definitions, ALabelAloneLoadsEveryBuiltInValue) {
  WQComPtr<iWQLDAPServer> server = FromText(L"Label=corp");
  int32_t port = 0, ssl = 9, timeout = 0, isDefault = 9;
  uint32_t mode = 9;
  ASSERT_EQ(server->GetPort(&port), S_OK);
  ASSERT_EQ(server->GetSSL(&ssl), S_OK);
  ASSERT_EQ(server->GetTimeout(&timeout), S_OK);
  ASSERT_EQ(server->GetLoginMode(&mode), S_OK);
  ASSERT_EQ(server->IsDefault(&isDefault), S_OK);
  EXPECT_EQ(port, 389);
  EXPECT_EQ(ssl, 0);
  EXPECT_EQ(timeout, 120);
  EXPECT_EQ(mode, 0u);
  EXPECT_EQ(isDefault, 0);
  WQBstr out = nullptr;
  ASSERT_EQ(server->GetLabel(&out), S_OK);
  EXPECT_EQ(Take(out), L"corp");
  ASSERT_EQ(server->GetName(&out), S_OK);
  EXPECT_EQ(Take(out), L"");
  ASSERT_EQ(server->GetCertAttr(&out), S_OK);
  EXPECT_EQ(Take(out), L"userCertificate;binary");
  ASSERT_EQ(server->GetFilter(&out), S_OK);
  EXPECT_EQ(Take(out), L"(|(cn=%USER%*)(mail=%USER%*))");
  ASSERT_EQ(server->GetGroupDNFilter(&out), S_OK);
  EXPECT_EQ(Take(out), L"(&(objectclass=group)(distinguishedName=%%DNGROUP%%))");
  WQBstr login = nullptr, password = nullptr;
  ASSERT_EQ(server->GetCredentials(&login, &password), S_OK);
  EXPECT_EQ(login, nullptr);
  EXPECT_EQ(password, nullptr);
  out = reinterpret_cast<WQBstr>(0x1);  // unset optional items leave the out value alone
  EXPECT_EQ(server->GetDefaultLogin(&out), S_OK);
  EXPECT_EQ(server->GetLoginFamilyId(&out), S_OK);
  EXPECT_EQ(out, reinterpret_cast<WQBstr>(0x1));

  // Exactly the always-written items, in their order.
  EXPECT_EQ(Text(server.Get(), 0), L"Label=corp;Name=;Port=389;SSL=n;BaseDN=;Timeout=120");
}

TEST_F(Definitions, ItemConversions) {
  struct Case {
    const wchar_t* text;
    int32_t port, ssl, timeout;
    uint32_t mode;
    bool hasPassword;
  };
  const Case cases[] = {
      {L"Label=a;SSL=Y", 389, 0, 120, 0, false},
      {L"Label=a;SSL=yes;Port=636", 636, 1, 120, 0, false},
      {L"Label=a;LoginMode=7;Port=abc;Timeout= 30s", 0, 0, 30, 0, false},
      {L"Label=a;LoginMode=1;Password=secret", 389, 0, 120, 1, false},  // no Login: ignored
      {L"label=a;PORT=1;port=2;Login=cn\\=x;Password=secret", 2, 0, 120, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    WQComPtr<iWQLDAPServer> server = FromText(c.text);
    int32_t port = 0, ssl = 0, timeout = 0;
    uint32_t mode = 0;
    server->GetPort(&port);
    server->GetSSL(&ssl);
    server->GetTimeout(&timeout);
    server->GetLoginMode(&mode);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(ssl, c.ssl);
    EXPECT_EQ(timeout, c.timeout);
    EXPECT_EQ(mode, c.mode);
    WQBstr login = nullptr, password = nullptr;
    ASSERT_EQ(server->GetCredentials(&login, &password), S_OK);
    EXPECT_EQ(password != nullptr, c.hasPassword);
    if (c.hasPassword) {
      EXPECT_EQ(Take(login), L"cn=x");
      EXPECT_EQ(Take(password), L"secret");
    } else {
      WQBSTR_Free(login);
    }
  }
}

TEST_F(Definitions, RefusalsAndUnloadedObjects) {
  WQComPtr<iWQLDAPServer> fresh;
  ASSERT_EQ(WQLDAP_CreateServer(fresh.Put()), S_OK);
  WQBstr out = nullptr;
  int32_t number = 0;
  EXPECT_EQ(fresh->GetUrl(&out), E_NOT_INITIALIZED);
  EXPECT_EQ(fresh->BuildSearchUrl(2, &out), E_NOT_INITIALIZED);
  EXPECT_EQ(fresh->GetName(&out), E_NOT_INITIALIZED);
  EXPECT_EQ(fresh->GetPort(&number), E_NOT_INITIALIZED);
  EXPECT_EQ(fresh->SetLabel(L"x"), E_NOT_INITIALIZED);
  EXPECT_EQ(fresh->GetCredentials(&out, nullptr), E_NOT_INITIALIZED);
  EXPECT_EQ(fresh->Store(), E_UNEXPECTED);
  EXPECT_EQ(fresh->Remove(), E_UNEXPECTED);
  EXPECT_EQ(fresh->LoadFromText(L"Name=host;Port=1", 0), E_WQ_MALFORMED_LDAP_SERVER_CONFIGURATION);
  EXPECT_EQ(WQLDAP_CreateServer(nullptr), E_INVALIDARG);

  WQComPtr<iWQLDAPServer> server = FromText(L"Label=a");
  EXPECT_EQ(server->SetName(nullptr), E_INVALIDARG);
  EXPECT_EQ(server->SetFilter(nullptr), E_INVALIDARG);
  EXPECT_EQ(server->SetPort(-1), E_INVALIDARG);
  EXPECT_EQ(server->SetTimeout(-5), E_INVALIDARG);
  EXPECT_EQ(server->SetLoginMode(2), E_INVALIDARG);
  EXPECT_EQ(server->SetSSL(5), S_OK);
  ASSERT_EQ(server->GetSSL(&number), S_OK);
  EXPECT_EQ(number, 1);
  for (uint32_t kind : {0u, 9u}) {
    EXPECT_EQ(server->GetAttributeList(kind, nullptr, nullptr), E_INVALIDARG);
  }
  for (uint32_t kind : {0u, 7u}) {
    EXPECT_EQ(server->BuildFilter(kind, nullptr, 0, 0, &out), E_INVALIDARG);
  }
  for (uint32_t kind : {0u, 8u}) {
    EXPECT_EQ(server->BuildSearchUrl(kind, &out), E_INVALIDARG);
  }
  EXPECT_EQ(server->BuildMailFilter(7, nullptr, nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(server->BuildMailFilter(6, L"a@b", nullptr, &out), E_INVALIDARG);

  // The label makes it named or default.
  int32_t isDefault = 0;
  ASSERT_EQ(server->SetLabel(nullptr), S_OK);
  server->IsDefault(&isDefault);
  EXPECT_EQ(isDefault, 1);
  out = reinterpret_cast<WQBstr>(0x1);
  ASSERT_EQ(server->GetLabel(&out), S_OK);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(server->SetLabel(L"b"), S_OK);
  server->IsDefault(&isDefault);
  EXPECT_EQ(isDefault, 0);

  out = reinterpret_cast<WQBstr>(0x1);
  EXPECT_EQ(WQLDAP_GetDefaultDirectoryServer(&out), E_NOTIMPL);
  EXPECT_EQ(out, reinterpret_cast<WQBstr>(0x1));
}

TEST_F(Definitions, PasswordsAreStoredProtectedAndReadBack) {
  Start(Item("plain", "Label=plain;Name=h;Login=cn\\=admin;Password=old secret") + Item("DefaultServer", "Port=1"));
  WQComPtr<iWQLDAPServer> plain = Loaded(L"plain");
  WQBstr login = nullptr, password = nullptr;
  ASSERT_EQ(plain->GetCredentials(&login, &password), S_OK);
  EXPECT_EQ(Take(login), L"cn=admin");
  EXPECT_EQ(Take(password), L"old secret");
  int32_t machine = 0;
  plain->IsMachineScope(&machine);
  EXPECT_EQ(machine, 1);  // the item's file decides

  // Written back: the hexadecimal text of a protected blob of the UTF-32 text.
  ASSERT_EQ(plain->SetCredentials(L"cn=admin", L"n\u00e9w p\u00e4ss;="), S_OK);
  ASSERT_EQ(plain->Store(), S_OK);
  const std::string stored = StoredValue(L"plain");
  EXPECT_EQ(stored.find("secret"), std::string::npos);
  const size_t at = stored.find("Password=");
  ASSERT_NE(at, std::string::npos);
  const std::string hex = stored.substr(at + 9, stored.find(';', at) - at - 9);
  const dirtest::Bytes blob = dirtest::FromHex(hex);
  EXPECT_EQ(hex, dirtest::Hex(blob));  // upper-case digits
  ASSERT_EQ(blob.size(), 4 + 16 + 4 * 10u);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "_wq_");

  WQComPtr<iWQLDAPServer> again = Loaded(L"plain");
  ASSERT_EQ(again->GetCredentials(nullptr, &password), S_OK);
  EXPECT_EQ(Take(password), L"n\u00e9w p\u00e4ss;=");

  // Hexadecimal text that is not a blob of ours stays the password itself.
  const std::string notBlob(48, 'A');
  Start(Item("hex", "Label=hex;Login=u;Password=" + notBlob));
  WQComPtr<iWQLDAPServer> hexed = Loaded(L"hex");
  ASSERT_EQ(hexed->GetCredentials(nullptr, &password), S_OK);
  EXPECT_EQ(Take(password), Wide(notBlob));
}

TEST_F(Definitions, TheDefaultDefinitionAndNewItems) {
  Start(Item("A", "Name=a.example") + Item("DefaultServer", "Port=1000;BaseDN=o=x") + Item("B", "Name=b"));
  WQComPtr<iWQLDAPServer> fallback = Loaded(nullptr);
  WQBstr out = nullptr;
  ASSERT_EQ(fallback->SetName(L"ignored.example"), S_OK);
  EXPECT_EQ(Narrow(Text(fallback.Get(), 0)).rfind("Label=DefaultServer;Name=;Port=1000;SSL=n;BaseDN=o\\=x;", 0), 0u);

  // Named definitions never take missing items from DefaultServer.
  WQComPtr<iWQLDAPServer> a = Loaded(L"A");
  int32_t port = 0;
  a->GetPort(&port);
  EXPECT_EQ(port, 389);
  ASSERT_EQ(a->SetDefaults(), S_OK);  // ... but SetDefaults does
  a->GetPort(&port);
  EXPECT_EQ(port, 1000);
  ASSERT_EQ(a->GetLabel(&out), S_OK);
  EXPECT_EQ(Take(out), L"A");

  // An unknown name with machine scope: built-in values, stored as new.
  WQComPtr<iWQLDAPServer> added;
  ASSERT_EQ(WQLDAP_CreateServer(added.Put()), S_OK);
  added->SetPolicyList(kWQPolLDAPServers);
  ASSERT_EQ(added->Load(L"C", 1), S_OK);
  added->GetPort(&port);
  EXPECT_EQ(port, 389);
  EXPECT_EQ(WQLDAP_IsServerDefined(kWQPolLDAPServers, L"C"), 0);
  ASSERT_EQ(added->Store(), S_OK);
  EXPECT_EQ(WQLDAP_IsServerDefined(kWQPolLDAPServers, L"C"), 1);
  const std::string text = StoredValue(L"C");
  EXPECT_NE(text.find("GroupDNFilter="), std::string::npos);
  EXPECT_NE(text.find("UserSynchroPkiFilter="), std::string::npos);

  // In the policy layer's order, without DefaultServer.
  WQPolicyListItem* items = nullptr;
  uint32_t itemCount = 0;
  ASSERT_EQ(WQPOL_GetList(kWQPolLDAPServers, &items, &itemCount), S_OK);
  std::vector<std::wstring> all, named;
  for (uint32_t i = 0; i < itemCount; ++i) {
    all.push_back(items[i].name);
    if (all.back() != L"DefaultServer") {
      named.push_back(all.back());
    }
  }
  WQPOL_FreeList(items, itemCount);
  ASSERT_EQ(all.size(), 4u);
  WQBstr* names = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(WQLDAP_ListServerNames(kWQPolLDAPServers, &names, &count), S_OK);
  std::vector<std::wstring> listed;
  for (uint32_t i = 0; i < count; ++i) {
    listed.push_back(names[i]);
  }
  WQLDAP_FreeBstrArray(names, count);
  EXPECT_EQ(listed, named);

  iWQLDAPServer** servers = nullptr;
  ASSERT_EQ(WQLDAP_CreateServerList(kWQPolLDAPServers, &servers, &count), S_OK);
  ASSERT_EQ(count, 4u);  // DefaultServer is an item: no extra one
  std::vector<std::wstring> labels;
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_EQ(servers[i]->GetLabel(&out), S_OK);
    labels.push_back(Take(out));
    servers[i]->Release();
  }
  free(servers);
  std::replace(all.begin(), all.end(), std::wstring(L"DefaultServer"), std::wstring(L"<null>"));
  EXPECT_EQ(labels, all);

  ASSERT_EQ(added->Remove(), S_OK);
  EXPECT_EQ(WQLDAP_IsServerDefined(kWQPolLDAPServers, L"C"), 0);
  EXPECT_EQ(WQLDAP_IsServerDefined(kWQPolLDAPServers, L"a"), 0);  // exact names
}

TEST_F(Definitions, ListsWithoutNamedItems) {
  for (const std::string& items : {std::string(), Item("DefaultServer", "Port=1")}) {
    Start(items);
    WQBstr* names = reinterpret_cast<WQBstr*>(0x1);
    uint32_t count = 9;
    ASSERT_EQ(WQLDAP_ListServerNames(kWQPolLDAPServers, &names, &count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(names, nullptr);
    iWQLDAPServer** servers = nullptr;
    ASSERT_EQ(WQLDAP_CreateServerList(kWQPolLDAPServers, &servers, &count), S_OK);
    ASSERT_EQ(count, 1u);
    int32_t isDefault = 0;
    servers[0]->IsDefault(&isDefault);
    EXPECT_EQ(isDefault, 1);
    servers[0]->Release();
    free(servers);
  }
}

TEST_F(Definitions, Urls) {
  struct Case {
    const wchar_t* text;
    const wchar_t* url;
  };
  const Case cases[] = {
      {L"Label=a;Name=dir.example", L"LDAP://dir.example:389"},
      {L"Label=a;Name=dir.example;Port=636;SSL=y", L"LDAPS://dir.example:636"},
      {L"Label=a;Name=LDAPS://dir.example;Port=3269", L"LDAPS://dir.example:3269"},
      {L"Label=a;Name=ldap://dir.example;SSL=y", L"ldap://dir.example:389"},
  };
  for (const Case& c : cases) {
    WQComPtr<iWQLDAPServer> server = FromText(c.text);
    WQBstr url = nullptr;
    ASSERT_EQ(server->GetUrl(&url), S_OK);
    EXPECT_EQ(Take(url), c.url);
  }
  WQComPtr<iWQLDAPServer> server = FromText(L"Label=a;Name=dir.example");
  WQBstr url = nullptr;
  ASSERT_EQ(server->BuildSearchUrl(2, &url), S_OK);
  EXPECT_EQ(Take(url),
            L"LDAP://dir.example:389/?cn,description,distinguishedName,canonicalName,objectGUID,objectSID??"
            L"(&(objectclass=group)(cn=%GROUP%*))");
}

std::vector<std::wstring> Attributes(iWQLDAPServer* server, uint32_t kind) {
  WQBstr* names = nullptr;
  uint32_t count = 0, counted = 0;
  EXPECT_EQ(server->GetAttributeList(kind, nullptr, &counted), S_OK);
  EXPECT_EQ(server->GetAttributeList(kind, &names, &count), S_OK);
  EXPECT_EQ(count, counted);
  std::vector<std::wstring> out;
  for (uint32_t i = 0; i < count; ++i) {
    out.push_back(names[i]);
  }
  WQLDAP_FreeBstrArray(names, count);
  return out;
}

TEST_F(Definitions, AttributeLists) {
  WQComPtr<iWQLDAPServer> server = FromText(L"Label=a;UserAttr= a ,, b\tc,;UserAddAttr=;SidGroupAttr=x");
  EXPECT_EQ(Attributes(server.Get(), 1), (std::vector<std::wstring>{L"userCertificate;binary", L"cn", L"mail"}));
  EXPECT_EQ(Attributes(server.Get(), 2).size(), 6u);
  EXPECT_EQ(Attributes(server.Get(), 2), Attributes(server.Get(), 8));
  EXPECT_EQ(Attributes(server.Get(), 6), (std::vector<std::wstring>{L"a", L"b", L"c"}));
  EXPECT_EQ(Attributes(server.Get(), 5).front(), L"x");
  EXPECT_EQ(Attributes(server.Get(), 5).size(), 7u);
}

std::wstring Filter(iWQLDAPServer* server, uint32_t kind, std::vector<const wchar_t*> names) {
  WQBstr out = nullptr;
  EXPECT_EQ(server->BuildFilter(kind, names.data(), static_cast<uint32_t>(names.size()), 0, &out), S_OK);
  return Take(out);
}

TEST_F(Definitions, FiltersEscapeEveryName) {
  WQComPtr<iWQLDAPServer> server = FromText(L"Label=a;UserFilter=(dn=%DNUSER%)(again=%DNUSER%)");
  struct Case {
    uint32_t kind;
    std::vector<const wchar_t*> names;
    const wchar_t* filter;
  };
  const Case cases[] = {
      {1, {L"jo"}, L"(|(cn=jo*)(mail=jo*))"},
      {1, {L"jo", L"an"}, L"(|(|(cn=jo*)(mail=jo*))(|(cn=an*)(mail=an*)))"},
      {2, {L"admins"}, L"(&(objectclass=group)(cn=admins*))"},
      {5, {L"S-1-5"}, L"(&(objectclass=group)(objectSid=S-1-5*))"},
      {6, {L"cn=x,o=y"}, L"(dn=cn=x,o=y)(again=cn=x,o=y)"},
      {3, {L"ignored"}, L"(&(objectclass=user)(cn=*))"},
      {4, {}, L"(&(objectclass=group)(cn=*))"},
      {1, {}, L"(objectclass=group)"},
      {2, {}, L"(objectclass=group)"},
      {5, {}, L"(objectclass=group)"},
      {6, {}, L"(objectclass=user)"},
      // Filter metacharacters in a typed name never change the filter.
      {1, {L"*"}, L"(|(cn=\\2a*)(mail=\\2a*))"},
      {1, {L"a)(cn=*"}, L"(|(cn=a\\29\\28cn=\\2a*)(mail=a\\29\\28cn=\\2a*))"},
      {2, {L"R&D \\ (EU)"}, L"(&(objectclass=group)(cn=R&D \\5c \\28EU\\29*))"},
      // A name holding the placeholder is put in once, not again.
      {1, {L"%USER%"}, L"(|(cn=%USER%*)(mail=%USER%*))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Filter(server.Get(), c.kind, c.names), c.filter) << c.kind;
  }

  WQBstr out = nullptr;
  ASSERT_EQ(server->BuildMailFilter(7, L"a*b@x", nullptr, &out), S_OK);
  EXPECT_EQ(Take(out), L"(&(objectclass=user)(&(mail=a\\2ab@x*)(userPrincipalName=*)))");
  ASSERT_EQ(server->BuildMailFilter(7, nullptr, L"u(1)", &out), S_OK);
  EXPECT_EQ(Take(out), L"(&(objectclass=user)(&(mail=*)(userPrincipalName=u\\281\\29*)))");
}

// ---------------------------------------------------------------------------
// Bind credentials.

std::pair<HRESULT, std::wstring> Bind(iWQLDAPServer* server) {
  WQBstr login = reinterpret_cast<WQBstr>(0x1), password = reinterpret_cast<WQBstr>(0x1);
  const HRESULT hr = server->GetBindCredentials(&login, &password);
  if (hr != S_OK) {
    EXPECT_EQ(login, reinterpret_cast<WQBstr>(0x1));
    EXPECT_EQ(password, reinterpret_cast<WQBstr>(0x1));
    return {hr, L""};
  }
  std::wstring pair = Take(login) + L"/" + Take(password);
  return {hr, pair};
}

TEST_F(Definitions, BindCredentialsFromItemsOrTheCache) {
  struct Case {
    const wchar_t* text;
    HRESULT result;
    const wchar_t* pair;
  };
  const Case cases[] = {
      {L"Label=anon;Name=h1", S_FALSE, L""},
      {L"Label=set;Name=h2;Login=cn\\=a;Password=pw", S_OK, L"cn=a/pw"},
      // A name without a password would bind unauthenticated: refused.
      {L"Label=nopw;Name=h3;Login=cn\\=a", E_WQ_LDAP_CREDENTIALS_REQUIRED, L""},
      {L"Label=emptypw;Name=h4;Login=cn\\=a;Password=", E_WQ_LDAP_CREDENTIALS_REQUIRED, L""},
      {L"Label=ask;Name=h5;LoginMode=1", E_WQ_LDAP_CREDENTIALS_REQUIRED, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    WQComPtr<iWQLDAPServer> server = FromText(c.text);
    EXPECT_EQ(server->EnsureCachedCredentials(), c.result == E_WQ_LDAP_CREDENTIALS_REQUIRED &&
                                                         std::wstring(c.text).find(L"LoginMode=1") != std::wstring::npos
                                                     ? S_FALSE
                                                     : S_OK);
    const auto [hr, pair] = Bind(server.Get());
    EXPECT_EQ(hr, c.result);
    EXPECT_EQ(pair, c.pair);
  }
}

TEST_F(Definitions, SignInPairsAreSharedThroughTheSecretCache) {
  // Entered once on one object, found by another of the same server...
  WQComPtr<iWQLDAPServer> first = FromText(L"Label=x;Name=cache.example;LoginMode=1;Login=cn\\=stored;Password=p");
  ASSERT_EQ(first->CacheCredentials(L"cn=user,o=x", L"s\u00e9cret"), S_OK);
  EXPECT_EQ(Bind(first.Get()).second, L"cn=user,o=x/s\u00e9cret");  // preferred to the items

  WQComPtr<iWQLDAPServer> second = FromText(L"Label=y;Name=CACHE.example;LoginMode=1");
  EXPECT_EQ(Bind(second.Get()).first, E_WQ_LDAP_CREDENTIALS_REQUIRED);
  ASSERT_EQ(second->EnsureCachedCredentials(), S_OK);
  EXPECT_EQ(Bind(second.Get()).second, L"cn=user,o=x/s\u00e9cret");

  // ...and by every definition of the same family, whatever its host.
  WQComPtr<iWQLDAPServer> familyA = FromText(L"Label=a;Name=one;LoginMode=1;LoginFamilyId=corp");
  WQComPtr<iWQLDAPServer> familyB = FromText(L"Label=b;Name=two;LoginMode=1;LoginFamilyId=corp");
  ASSERT_EQ(familyA->CacheCredentials(L"u", L""), S_OK);
  ASSERT_EQ(familyB->EnsureCachedCredentials(), S_OK);
  WQBstr secret = nullptr;
  ASSERT_EQ(WQCRED_GetCachedSecret(L"corp", &secret), S_OK);
  EXPECT_EQ(std::wstring(secret, WQBSTR_Len(secret)), std::wstring(L"u\0", 2));  // the empty password kept
  WQCRED_FreeSecret(secret);
  // An empty password is still no credential for a bind.
  EXPECT_EQ(Bind(familyB.Get()).first, E_WQ_LDAP_CREDENTIALS_REQUIRED);

  // Secrets of the wrong shape are not taken.
  for (const std::wstring& bad : {std::wstring(L"no separator"), std::wstring(L"a\0b\0c", 5)}) {
    WQBstr blob = WQBSTR_AllocLen(bad.data(), static_cast<uint32_t>(bad.size()));
    ASSERT_EQ(WQCRED_PutCachedSecret(L"shape", blob), S_OK);
    WQBSTR_Free(blob);
    WQComPtr<iWQLDAPServer> server = FromText(L"Label=s;Name=shape;LoginMode=1");
    EXPECT_EQ(server->EnsureCachedCredentials(), S_FALSE);
    EXPECT_EQ(Bind(server.Get()).first, E_WQ_LDAP_CREDENTIALS_REQUIRED);
  }

  // No password removes the cached pair.
  ASSERT_EQ(first->CacheCredentials(L"cn=user,o=x", nullptr), S_OK);
  EXPECT_EQ(WQCRED_GetCachedSecret(L"cache.example", nullptr), E_NOTFOUND);
}

}  // namespace

}  // namespace ldap_server_test
