// Directory searches against a real slapd: binds, entries and attribute
// values, final result codes, LDAPS with certificate checking, and the
// certificate lookup of the mandatory-access command through server
// definitions in a real policy file.
#include <gtest/gtest.h>
#include <ldap.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "directory/wqldap.h"
#include "foundation/wqstring.h"
#include "policy/policies.h"
#include "slapd_server.h"
#include "testenv.h"

namespace {

using dirtest::SlapdServer;

// Widens byte by byte, which is right only for ASCII text such as the names, paths and ports used
// here.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Owned by SlapdEnvironment: set before the first test and null again after the last. Tests reach
// it through the Directory fixture, which checks it first.
dirtest::SlapdServer* g_server = nullptr;

// One slapd for the whole program: libldap reads the test CA's path once.
class SlapdEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static std::string ca;
    g_server = new SlapdServer();
    // A failed start is not reported here; the check of Running() in the fixture's SetUp then
    // fails each test that needs the server.
    g_server->Start();
    ca = g_server->caFile();
    // This has to happen before any test opens a connection. The last argument replaces a value
    // already present in the environment.
    setenv("LDAPTLS_CACERT", ca.c_str(), 1);
  }
  void TearDown() override {
    delete g_server;
    g_server = nullptr;
  }
};
::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new SlapdEnvironment);

class Directory : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so bodies may use g_server without
  // checking it.
  void SetUp() override { ASSERT_TRUE(g_server != nullptr && g_server->Running()); }

 public:
  static std::wstring Url() { return L"LDAP://127.0.0.1:" + std::to_wstring(g_server->port()); }
};

struct Entry {
  std::string dn;
  // Values are kept by length in std::string, so binary certificates with zero bytes stay whole.
  // The key is the attribute name as the server returned it, including an option such as
  // ";binary".
  std::map<std::string, std::vector<std::string>> values;
};

// Every entry of a finished search, through the interface's iteration.
std::vector<Entry> ReadAll(iWQOpenLDAPSearch* search, HRESULT* result = nullptr) {
  std::vector<Entry> entries;
  for (;;) {
    WQLDAPMessage* message = nullptr;
    HRESULT hr = search->GetResult(&message);
    EXPECT_EQ(hr, S_OK);
    // The normal end is S_OK with a null message. A failure ends the loop too, since there would
    // be no message to walk through.
    if (FAILED(hr) || message == nullptr) {
      break;
    }
    WQLDAPMessage* entry = nullptr;
    EXPECT_EQ(search->FirstEntry(message, &entry), S_OK);
    while (entry != nullptr) {
      Entry e;
      char* name = nullptr;
      berval** values = nullptr;
      EXPECT_EQ(search->FirstAttribute(entry, &name, &values), S_OK);
      // An entry without readable attributes gives S_OK and a null name, so it is still recorded,
      // with an empty map. The anonymous certificate search relies on this.
      while (name != nullptr) {
        for (berval** v = values; v != nullptr && *v != nullptr; ++v) {
          e.values[name].emplace_back((*v)->bv_val, (*v)->bv_len);
        }
        // Name and values must be freed before NextAttribute overwrites the only pointers to them.
        search->FreeAttribute(name, values);
        EXPECT_EQ(search->NextAttribute(entry, &name, &values), S_OK);
      }
      EXPECT_EQ(search->EndAttributes(), S_OK);
      entries.push_back(e);
      // NextEntry advances the pointer in place and sets it to null after the last entry, which
      // ends the loop. The message that holds the entries is therefore freed only after it.
      EXPECT_EQ(search->NextEntry(&entry), S_OK);
    }
    search->FreeResult(message);
  }
  // The final result is asked for once the loop has read all messages, because the server's
  // closing code comes after the entries.
  if (result != nullptr) {
    *result = search->GetFinalResult();
  }
  return entries;
}

std::vector<Entry> Find(const wchar_t* name, const wchar_t* password, const wchar_t* base, const std::wstring& filter,
                        std::vector<const wchar_t*> attributes, HRESULT* result) {
  // Runs one whole session: connect, search, read, close. A wrong password does not fail Connect
  // or Search here; it appears only in the final result, so callers must look at result and not
  // just at the entries.
  WQComPtr<iWQOpenLDAPSearch> search;
  EXPECT_EQ(WQLDAP_CreateSearch(search.Put()), S_OK);
  EXPECT_EQ(search->Connect(Directory::Url().c_str(), name, password, 10), S_OK);
  EXPECT_EQ(search->SetTimeout(10), S_OK);
  EXPECT_EQ(search->Search(base, LDAP_SCOPE_SUBTREE, filter.c_str(), attributes.data(),
                           static_cast<uint32_t>(attributes.size())),
            S_OK);
  std::vector<Entry> entries = ReadAll(search.Get(), result);
  EXPECT_EQ(search->Close(), S_OK);
  return entries;
}

// These live as long as the program, so the c_str() pointers placed in case tables stay valid.
const std::wstring kBase = Wide(SlapdServer::kBase);
const std::wstring kBindDn = Wide(SlapdServer::kBindDn);
const std::wstring kBindPassword = Wide(SlapdServer::kBindPassword);

TEST_F(Directory, BindOutcomes) {
  struct Case {
    const wchar_t* name;
    const wchar_t* password;
    HRESULT bind;
  };
  // A wrong password and an unknown name give the same result, so the caller cannot tell which was
  // wrong. S_FALSE means that no bind was sent because the name or the password was missing.
  const Case cases[] = {
      {kBindDn.c_str(), kBindPassword.c_str(), S_OK},
      {kBindDn.c_str(), L"wrong", E_WQ_AUTHENTICATION_FAILED},
      {L"cn=nobody,dc=example,dc=test", L"x", E_WQ_AUTHENTICATION_FAILED},
      {kBindDn.c_str(), nullptr, S_FALSE},  // no password: no bind at all
      {kBindDn.c_str(), L"", S_FALSE},      // nor an unauthenticated one
      {nullptr, L"x", S_FALSE},
  };
  for (const Case& c : cases) {
    WQComPtr<iWQOpenLDAPSearch> search;
    ASSERT_EQ(WQLDAP_CreateSearch(search.Put()), S_OK);
    // Connect succeeds in every case, even with refused credentials: it only starts the bind, and
    // WaitBind collects the outcome.
    ASSERT_EQ(search->Connect(Url().c_str(), c.name, c.password, 10), S_OK);
    EXPECT_EQ(search->WaitBind(10), c.bind) << (c.password ? std::string(c.password, c.password + wcslen(c.password)) : "");
    // The first call used up the outcome, so a second one has nothing to wait for, whatever the
    // first returned.
    EXPECT_EQ(search->WaitBind(10), S_FALSE);  // nothing pending any more
  }
}

TEST_F(Directory, CertificatesNeedABindAndARefusedBindIsReported) {
  const std::wstring filter = L"(cn=Jo Smith)";
  HRESULT result = E_FAIL;
  std::vector<Entry> bound =
      Find(kBindDn.c_str(), kBindPassword.c_str(), kBase.c_str(), filter, {L"userCertificate;binary", L"mail"}, &result);
  EXPECT_EQ(result, S_OK);
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].values["userCertificate;binary"], g_server->Certificates("jo"));
  EXPECT_EQ(bound[0].values["mail"], std::vector<std::string>{"jo@example.test"});

  std::vector<Entry> anonymous = Find(nullptr, nullptr, kBase.c_str(), filter, {L"userCertificate;binary"}, &result);
  EXPECT_EQ(result, S_OK);
  ASSERT_EQ(anonymous.size(), 1u);
  // The entry itself is found, but its certificate attribute is withheld. Without a bind, missing
  // rights therefore look like a user without certificates, not like an error.
  EXPECT_TRUE(anonymous[0].values.empty());

  // The search that follows a refused bind runs anonymously; its final
  // result says so.
  Find(kBindDn.c_str(), L"wrong", kBase.c_str(), filter, {L"userCertificate;binary"}, &result);
  EXPECT_EQ(result, E_WQ_AUTHENTICATION_FAILED);
}

TEST_F(Directory, FinalResultCodes) {
  HRESULT result = S_OK;
  // A base that does not exist: no entries, and the server's code.
  std::vector<Entry> none = Find(nullptr, nullptr, L"ou=missing,dc=example,dc=test", L"(objectclass=*)", {}, &result);
  EXPECT_TRUE(none.empty());
  // The server's code sits in the low bits: noSuchObject is 32, which is 0x20.
  EXPECT_EQ(result, static_cast<HRESULT>(0x807B0020));  // noSuchObject

  // More entries than the server hands out: what came, then a success that
  // says the list was cut.
  std::vector<Entry> limited = Find(nullptr, nullptr, kBase.c_str(), L"(objectclass=*)", {L"cn"}, &result);
  EXPECT_EQ(limited.size(), static_cast<size_t>(SlapdServer::kSizeLimit));
  // This is a success code, so a check with FAILED alone would take a shortened list for a
  // complete one. Callers have to compare with this value.
  EXPECT_EQ(result, S_WQ_LDAP_LIST_CUT);

  // A NULL base is the empty base: the root DSE with a base search.
  WQComPtr<iWQOpenLDAPSearch> search;
  ASSERT_EQ(WQLDAP_CreateSearch(search.Put()), S_OK);
  ASSERT_EQ(search->Connect(Url().c_str(), nullptr, nullptr, 10), S_OK);
  const wchar_t* attributes[] = {L"namingContexts"};
  ASSERT_EQ(search->Search(nullptr, LDAP_SCOPE_BASE, L"(objectclass=*)", attributes, 1), S_OK);
  std::vector<Entry> root = ReadAll(search.Get(), &result);
  EXPECT_EQ(result, S_OK);
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].values["namingContexts"], std::vector<std::string>{SlapdServer::kBase});

  // A malformed filter never reaches the server.
  EXPECT_EQ(search->Search(kBase.c_str(), LDAP_SCOPE_SUBTREE, L"(cn=a", attributes, 1), E_LDAP_FILTER_ERROR);
}

TEST_F(Directory, GroupsAndTheirMembers) {
  WQComPtr<iWQLDAPServer> definition;
  ASSERT_EQ(WQLDAP_CreateServer(definition.Put()), S_OK);
  ASSERT_EQ(definition->LoadFromText(L"Label=t;GroupAttr=cn,member", 0), S_OK);
  const wchar_t* names[] = {L"adm"};
  WQBstr filter = nullptr;
  // The filter is built from the attributes in the definition's text. The name need not be
  // complete: "adm" finds the group "admins".
  ASSERT_EQ(definition->BuildFilter(eWQLDAP_Groups, names, 1, 0, &filter), S_OK);
  HRESULT result = E_FAIL;
  std::vector<Entry> groups = Find(nullptr, nullptr, kBase.c_str(), filter, {L"cn", L"member"}, &result);
  // Find has made its own std::wstring from the filter, so the string can be freed once the call
  // is back.
  WQBSTR_Free(filter);
  EXPECT_EQ(result, S_OK);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].values["cn"], std::vector<std::string>{"admins"});
  std::vector<std::string> members = groups[0].values["member"];
  // LDAP does not promise an order for the values of an attribute, so they are sorted before
  // comparing. "Jo Smith" comes before "Joan Doe" because a space sorts before 'a'.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"cn=Jo Smith,ou=people,dc=example,dc=test",
                                               "cn=Joan Doe,ou=people,dc=example,dc=test"}));
}

TEST_F(Directory, ClosedOrUnreachable) {
  WQComPtr<iWQOpenLDAPSearch> search;
  ASSERT_EQ(WQLDAP_CreateSearch(search.Put()), S_OK);
  WQLDAPMessage* message = nullptr;
  char* name = nullptr;
  berval** values = nullptr;
  const wchar_t* attributes[] = {L"cn"};
  // Calls the operations in the order written and collects their results, so one comparison covers
  // them all. The null arguments are deliberate: E_NOT_INITIALIZED shows that the connection is
  // checked before the arguments.
  auto everyOperation = [&] {
    return std::vector<HRESULT>{search->WaitBind(1),
                                search->SetTimeout(1),
                                search->Search(nullptr, 2, L"(cn=*)", attributes, 1),
                                search->Close(),
                                search->GetResult(&message),
                                search->FreeResult(nullptr),
                                search->FirstEntry(nullptr, &message),
                                search->NextEntry(&message),
                                search->EndAttributes(),
                                search->FirstAttribute(nullptr, &name, &values),
                                search->NextAttribute(nullptr, &name, &values),
                                search->FreeAttribute(nullptr, nullptr),
                                search->GetFinalResult()};
  };
  const std::vector<HRESULT> closed(13, E_NOT_INITIALIZED);
  EXPECT_EQ(everyOperation(), closed);
  // The same object goes through connect and close, then must refuse every operation again. It can
  // still be connected anew, as the next step does.
  ASSERT_EQ(search->Connect(Url().c_str(), nullptr, nullptr, 5), S_OK);
  ASSERT_EQ(search->Close(), S_OK);
  EXPECT_EQ(everyOperation(), closed);

  // Nothing listens on the port of a stopped server.
  const std::wstring down = L"LDAP://127.0.0.1:1";
  // Without credentials Connect sends nothing, so an unreachable server is noticed only by the
  // search. With credentials the bind has to be sent, and Connect itself fails.
  ASSERT_EQ(search->Connect(down.c_str(), nullptr, nullptr, 5), S_OK);
  EXPECT_EQ(search->Search(nullptr, 2, L"(cn=*)", attributes, 1), E_LDAP_SERVER_DOWN);
  EXPECT_EQ(search->Connect(down.c_str(), kBindDn.c_str(), L"pw", 5), E_LDAP_SERVER_DOWN);
  EXPECT_EQ(search->Connect(L"nonsense://x", nullptr, nullptr, 5), E_INVALIDARG);
}

TEST(LdapResults, CodesMapOntoResults) {
  // Negative codes come from libldap itself, positive ones from the server. A code without a
  // result of its own keeps its low 16 bits under 0x807B: 49 gives 0x0031 and -15 gives 0xFFF1.
  const std::pair<int32_t, HRESULT> cases[] = {
      {-1, E_LDAP_SERVER_DOWN},
      {-2, E_FAIL},
      {-5, E_TIMEOUT},
      {-7, E_LDAP_FILTER_ERROR},
      {-8, E_CANCEL},
      {-9, E_INVALIDARG},
      {-10, E_OUTOFMEMORY},
      {-11, E_LDAP_CONNECT_ERROR},
      {-17, E_LDAP_REFERRAL_LIMIT_EXCEEDED},
      {-15, static_cast<HRESULT>(0x807BFFF1)},
      {32, static_cast<HRESULT>(0x807B0020)},
      {49, static_cast<HRESULT>(0x807B0031)},
      {0, static_cast<HRESULT>(0x807B0000)},
      {-6, E_LDAP_AUTH_UNKNOWN},
      // Server codes whose low bits are a library code's move apart.
      {4, static_cast<HRESULT>(0x807B0104)},   // sizeLimitExceeded
      {1, static_cast<HRESULT>(0x807B0101)},   // operationsError
      {11, static_cast<HRESULT>(0x807B010B)},  // adminLimitExceeded
      {12, static_cast<HRESULT>(0x807B000C)},
  };
  for (const auto& [code, result] : cases) {
    EXPECT_EQ(WQLDAP_HResultFromLdap(code), result) << code;
  }
  // No server code reads as a library code.
  for (int32_t server = 1; server <= 0x50; ++server) {
    for (int32_t library = -17; library <= -1; ++library) {
      EXPECT_NE(WQLDAP_HResultFromLdap(server), WQLDAP_HResultFromLdap(library)) << server << " " << library;
    }
  }
}

// ---------------------------------------------------------------------------
// Certificate lookup through definitions of the LDAPServers policy.

class Lookup : public Directory {
 protected:
  void SetUp() override {
    Directory::SetUp();
    const std::string port = std::to_string(g_server->port());
    const std::string tls = std::to_string(g_server->tlsPort());
    // In a definition the characters = and , are separators, so inside a value they carry a
    // backslash, doubled here for C++. The login read from this is
    // cn=binder,ou=people,dc=example,dc=test.
    const std::string bind = "Login=cn\\=binder\\,ou\\=people\\,dc\\=example\\,dc\\=test;Password=bind pass";
    const std::string base = "BaseDN=dc\\=example\\,dc\\=test";
    // Name and value go into the XML as they are, so they must not contain characters such as & or
    // <.
    auto item = [](const std::string& name, const std::string& value) {
      return "<list><name>" + name + "</name><val>" + value + "</val></list>";
    };
    const std::string machine = dir_ / "vyr_pro-policies.xml";
    // Each definition differs from "corp" in one respect: no login, a wrong password, no password,
    // a filter that matches every entry, or TLS. "wrongname" reaches the same TLS port as "secure"
    // but under the host name localhost. "DefaultServer" has no Name, as the host comes from the
    // lookup's server argument.
    vyrtest::WriteFile(
        machine,
        "<?xml version=\"1.0\"?>\n<root><policies><policy id='LDAPServers'>" +
            item("corp", "Name=127.0.0.1;Port=" + port + ";" + base + ";" + bind) +
            item("anonymous", "Name=127.0.0.1;Port=" + port + ";" + base) +
            item("badpass", "Name=127.0.0.1;Port=" + port + ";" + base +
                                ";Login=cn\\=binder\\,ou\\=people\\,dc\\=example\\,dc\\=test;Password=wrong") +
            item("nopass", "Name=127.0.0.1;Port=" + port + ";" + base + ";Login=cn\\=binder") +
            item("everyone", "Name=127.0.0.1;Port=" + port + ";" + base + ";" + bind +
                                 ";Filter=(|(cn=%USER%*)(objectclass=*))") +
            item("secure", "Name=127.0.0.1;SSL=y;Port=" + tls + ";" + base + ";" + bind) +
            item("wrongname", "Name=localhost;SSL=y;Port=" + tls + ";" + base + ";" + bind) +
            item("DefaultServer", "Port=" + port + ";" + base + ";" + bind) +
            "</policy></policies></root>\n");
    // The machine file must be complete before this call receives its path. No user file is
    // written, so the definitions come from the machine file alone.
    ASSERT_EQ(WQPOL_Init(Wide(machine).c_str(), Wide(dir_ / "user.xml").c_str(), L"vyr_pro",
                         WQPOL_ProductDefinitions(), WQPOL_ProductValueRows(), kWQPolicyRowCount,
                         WQPOL_ProductTechnicalNames()),
              S_OK);
  }
  // Ends the policy state before dir_ is destroyed and before the next test calls WQPOL_Init with
  // another directory.
  void TearDown() override { WQPOL_Term(); }

  // A multiset ignores the order in which the server answers but still counts duplicates, so a
  // certificate returned twice is noticed. The array is released on failure as well, with whatever
  // count the lookup left.
  static std::pair<HRESULT, std::multiset<std::string>> Certificates(const wchar_t* server, const wchar_t* entries) {
    WQBstr* blobs = nullptr;
    uint32_t count = 0;
    const HRESULT hr = WQLDAP_LookupCertificates(kWQPolLDAPServers, server, entries, &blobs, &count);
    std::multiset<std::string> out;
    for (uint32_t i = 0; i < count; ++i) {
      out.emplace(reinterpret_cast<const char*>(blobs[i]), WQBSTR_ByteLen(blobs[i]));
    }
    WQLDAP_FreeBstrArray(blobs, count);
    return {hr, out};
  }

  // Adds every certificate of each user: Joan has two, so "jo" and "joan" together expect Jo's
  // certificates and both of hers.
  static std::multiset<std::string> Of(std::initializer_list<const char*> users) {
    std::multiset<std::string> out;
    for (const char* user : users) {
      for (const std::string& der : g_server->Certificates(user)) {
        out.insert(der);
      }
    }
    return out;
  }

  vyrtest::TempDir dir_;
};

TEST_F(Lookup, CertificatesOfTheNamedUsers) {
  struct Case {
    const wchar_t* server;
    const wchar_t* entries;
    HRESULT result;
    std::multiset<std::string> certificates;
  };
  // Entries are split at semicolons and empty parts dropped: ";Jo Smith;;ann@" leaves two names,
  // and ";;" leaves none, which has its own error. A name matches as a beginning, so "jo" finds
  // both Jo and Joan.
  const Case cases[] = {
      {L"corp", L"jo", S_OK, Of({"jo", "joan"})},  // both certificates of Joan
      {L"corp", L";Jo Smith;;ann@", S_OK, Of({"jo", "ann"})},
      {L"corp", L"Ann (Sales)*", S_OK, Of({"ann"})},
      // Metacharacters are matched literally: no wildcard, no injected term.
      {L"corp", L"*", E_WQ_LDAP_NO_CERTIFICATE_FOUND, {}},
      {L"corp", L"x)(objectclass=*", E_WQ_LDAP_NO_CERTIFICATE_FOUND, {}},
      {L"corp", L"bob", E_WQ_LDAP_NO_CERTIFICATE_FOUND, {}},
      {L"corp", L";;", E_WQ_LDAP_NO_ENTRIES, {}},
      // An unknown server name is a host with the DefaultServer values.
      {L"127.0.0.1", L"joan", S_OK, Of({"joan"})},
      // Anonymous readers do not see certificates here.
      {L"anonymous", L"jo", E_WQ_LDAP_NO_CERTIFICATE_FOUND, {}},
      // A refused bind is an error, never an anonymous search.
      {L"badpass", L"jo", E_WQ_AUTHENTICATION_FAILED, {}},
      {L"nopass", L"jo", E_WQ_LDAP_CREDENTIALS_REQUIRED, {}},
      // The server's size limit: the certificates of the entries that came
      // (the first six in the order they were added), and a result that
      // says the list was cut.
      {L"everyone", L"jo", S_WQ_LDAP_LIST_CUT, Of({"jo", "joan", "ann"})},
      // LDAPS with the server's certificate checked against the test CA.
      {L"secure", L"ann", S_OK, Of({"ann"})},
      {L"wrongname", L"ann", E_LDAP_SERVER_DOWN, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server, c.server + wcslen(c.server)) + " / " +
                 std::string(c.entries, c.entries + wcslen(c.entries)));
    const auto [hr, certificates] = Certificates(c.server, c.entries);
    EXPECT_EQ(hr, c.result);
    EXPECT_EQ(certificates.size(), c.certificates.size());
    // Comparing inside EXPECT_TRUE keeps raw certificate bytes out of the failure message; the
    // sizes checked above give the readable hint.
    EXPECT_TRUE(certificates == c.certificates);
  }
}

}  // namespace

namespace {

// A configuration that switches certificate checking off does not reach
// the program's connections.
TEST_F(Lookup, CertificateCheckingCannotBeSwitchedOff) {
  const int never = LDAP_OPT_X_TLS_NEVER;
  const int client = 0;
  // A null handle changes libldap's global defaults, which connections opened later start from.
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &never), LDAP_OPT_SUCCESS);
  // TLS settings take effect only when a new context is built, and the value 0 asks for a client
  // context. Without this call the weaker setting might not be in force, and the test would prove
  // nothing.
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &client), LDAP_OPT_SUCCESS);
  // The certificate does not match the name localhost, so this lookup would succeed if the
  // switched-off checking were in force. The next lookup shows that a matching name still works.
  EXPECT_EQ(Certificates(L"wrongname", L"ann").first, E_LDAP_SERVER_DOWN);
  EXPECT_EQ(Certificates(L"secure", L"ann").second, Of({"ann"}));
  // Starts from the weak value, so the check below passes only if the option really reads back as
  // DEMAND. The lookups have thus replaced the global setting made above.
  int now = never;
  ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &now), LDAP_OPT_SUCCESS);
  EXPECT_EQ(now, LDAP_OPT_X_TLS_DEMAND);
}

}  // namespace
