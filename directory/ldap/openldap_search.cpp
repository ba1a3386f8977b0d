// CWQOpenLDAPSearch: one connection and one outstanding operation over the
// OpenLDAP client library.
#include <dlfcn.h>
#include <ldap.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "directory/wqldap.h"
#include "foundation/wqconv.h"

namespace {

// Wraps an asynchronous LDAP session in calls that return HRESULTs, with libldap loaded at run
// time through a table of function pointers. Connect makes the handle and may send a bind, Search
// sends the query, GetResult hands out messages until a null one, and GetFinalResult gives the
// verdict on both bind and search. The entry and attribute methods walk a message in between.
// These calls share the handle, the message ids and the stored results, so their order matters.
// Library and server codes become HRESULTs in WQLDAP_HResultFromLdap.
struct LdapCodeRow {
  int32_t code;
  HRESULT result;
};

// Negative codes made by libldap itself, not results sent by a server. WQLDAP_HResultFromLdap
// searches this table first; a code without a row gets a computed value.
constexpr LdapCodeRow kLdapCodes[] = {
    {LDAP_SERVER_DOWN, E_LDAP_SERVER_DOWN},
    {LDAP_LOCAL_ERROR, E_FAIL},
    {LDAP_ENCODING_ERROR, E_LDAP_ENCODING_ERROR},
    {LDAP_DECODING_ERROR, E_LDAP_DECODING_ERROR},
    {LDAP_TIMEOUT, E_TIMEOUT},
    {LDAP_AUTH_UNKNOWN, E_LDAP_AUTH_UNKNOWN},
    {LDAP_FILTER_ERROR, E_LDAP_FILTER_ERROR},
    {LDAP_USER_CANCELLED, E_CANCEL},
    {LDAP_PARAM_ERROR, E_INVALIDARG},
    {LDAP_NO_MEMORY, E_OUTOFMEMORY},
    {LDAP_CONNECT_ERROR, E_LDAP_CONNECT_ERROR},
    {LDAP_NOT_SUPPORTED, E_LDAP_NOT_SUPPORTED},
    {LDAP_CONTROL_NOT_FOUND, E_LDAP_CONTROL_NOT_FOUND},
    {LDAP_NO_RESULTS_RETURNED, E_LDAP_NO_RESULTS_RETURNED},
    {LDAP_CLIENT_LOOP, E_LDAP_CLIENT_LOOP},
    {LDAP_REFERRAL_LIMIT_EXCEEDED, E_LDAP_REFERRAL_LIMIT_EXCEEDED},
};

// UTF-8 copies that are released (and wiped, for secrets) on the way out.
class Utf8 {
 public:
  explicit Utf8(bool secret = false) : secret_(secret) {}
  // The wipe needs length_ and must come before free. explicit_bzero is used because a plain
  // memset on memory about to be freed may be optimised away.
  ~Utf8() {
    if (text_ != nullptr && secret_) {
      explicit_bzero(text_, length_);
    }
    free(text_);
  }
  // Meant for one call per object: a second one would overwrite text_ without freeing it.
  HRESULT From(const wchar_t* wide) { return WQUTF8_FromWide(wide, &text_, &length_); }
  char* Get() const { return text_; }
  uint32_t Length() const { return length_; }

 private:
  bool secret_;
  char* text_ = nullptr;
  uint32_t length_ = 0;
};

// libldap parses "LDAPS://" but chooses TLS only for the lower-case
// scheme: without this an upper-case URL would talk plain LDAP.
void LowerScheme(char* url) {
  char* end = strstr(url, "://");
  for (char* p = url; end != nullptr && p < end; ++p) {
    *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  }
}

bool IsTlsUrl(const char* url) { return strncasecmp(url, "ldaps://", 8) == 0; }

// libldap, and the SASL, TLS and big-number libraries under it, are loaded
// on the first connection rather than at start-up: they were most of the
// symbols every command had the dynamic loader resolve.
struct LdapApi {
  // Each member takes its type from ldap.h, so calls are checked by the compiler as if the library
  // were linked. A new function needs a member here and a Bind line in LoadLdap.
  decltype(&::ldap_initialize) ldap_initialize;
  decltype(&::ldap_set_option) ldap_set_option;
  decltype(&::ldap_get_option) ldap_get_option;
  decltype(&::ldap_sasl_bind) ldap_sasl_bind;
  decltype(&::ldap_parse_sasl_bind_result) ldap_parse_sasl_bind_result;
  decltype(&::ldap_parse_result) ldap_parse_result;
  decltype(&::ldap_result) ldap_result;
  decltype(&::ldap_search_ext) ldap_search_ext;
  decltype(&::ldap_abandon_ext) ldap_abandon_ext;
  decltype(&::ldap_unbind_ext) ldap_unbind_ext;
  decltype(&::ldap_msgfree) ldap_msgfree;
  decltype(&::ldap_first_entry) ldap_first_entry;
  decltype(&::ldap_next_entry) ldap_next_entry;
  decltype(&::ldap_first_attribute) ldap_first_attribute;
  decltype(&::ldap_next_attribute) ldap_next_attribute;
  decltype(&::ldap_get_values_len) ldap_get_values_len;
  decltype(&::ldap_value_free_len) ldap_value_free_len;
  decltype(&::ldap_memfree) ldap_memfree;
  decltype(&::ber_free) ber_free;
  decltype(&::ber_bvfree) ber_bvfree;
};

// OpenLDAP 2.6's name, then 2.5's.
constexpr const char* kLdapLibraries[] = {"libldap.so.2", "libldap-2.5.so.0"};

// F is deduced from the slot, so the cast fits the member's type; nothing checks that the name
// string belongs to that member.
template <typename F>
bool Bind(void* library, const char* name, F* slot) {
  *slot = reinterpret_cast<F>(dlsym(library, name));
  return *slot != nullptr;
}

// Null when the library or one of its functions is missing, which is said
// once on stderr.
const LdapApi* LoadLdap() {
  // A function-local static runs the loader once, even with several threads. A failure is
  // remembered too, so a library installed later is found only by a new process.
  static const LdapApi* const loaded = []() -> const LdapApi* {
    void* library = nullptr;
    for (const char* file : kLdapLibraries) {
      // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a lookup;
      // RTLD_LOCAL keeps the library's symbols out of the global scope. The handle is not closed,
      // since the table points into the library.
      library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
      if (library != nullptr) {
        break;
      }
    }
    static LdapApi api;
    // The chain stops at the first missing function, and a partly filled table is not handed out.
    // The ber_ functions live in liblber, which dlsym reaches as a dependency of libldap.
    if (library != nullptr &&
        (Bind(library, "ldap_initialize", &api.ldap_initialize) &&
         Bind(library, "ldap_set_option", &api.ldap_set_option) &&
         Bind(library, "ldap_get_option", &api.ldap_get_option) &&
         Bind(library, "ldap_sasl_bind", &api.ldap_sasl_bind) &&
         Bind(library, "ldap_parse_sasl_bind_result", &api.ldap_parse_sasl_bind_result) &&
         Bind(library, "ldap_parse_result", &api.ldap_parse_result) &&
         Bind(library, "ldap_result", &api.ldap_result) &&
         Bind(library, "ldap_search_ext", &api.ldap_search_ext) &&
         Bind(library, "ldap_abandon_ext", &api.ldap_abandon_ext) &&
         Bind(library, "ldap_unbind_ext", &api.ldap_unbind_ext) &&
         Bind(library, "ldap_msgfree", &api.ldap_msgfree) &&
         Bind(library, "ldap_first_entry", &api.ldap_first_entry) &&
         Bind(library, "ldap_next_entry", &api.ldap_next_entry) &&
         Bind(library, "ldap_first_attribute", &api.ldap_first_attribute) &&
         Bind(library, "ldap_next_attribute", &api.ldap_next_attribute) &&
         Bind(library, "ldap_get_values_len", &api.ldap_get_values_len) &&
         Bind(library, "ldap_value_free_len", &api.ldap_value_free_len) &&
         Bind(library, "ldap_memfree", &api.ldap_memfree) &&
         Bind(library, "ber_free", &api.ber_free) &&
         Bind(library, "ber_bvfree", &api.ber_bvfree))) {
      return &api;
    }
    fprintf(stderr, "The OpenLDAP client library (%s) cannot be loaded: directory lookups are not available.\n",
            kLdapLibraries[0]);
    return nullptr;
  }();
  return loaded;
}

// Only once a connection was made, which needed LoadLdap to succeed.
const LdapApi& Api() { return *LoadLdap(); }

// The server's certificate is always checked, whatever a configuration file
// asks for. TLS contexts are the library's process-wide one, which a handle
// inherits when it is made (with the CA settings of ldap.conf and the
// environment), so the demand is put there and a context made under a
// weaker setting is replaced.
int DemandServerCertificates() {
  int current = LDAP_OPT_X_TLS_NEVER;
  // A null handle addresses the process-wide options. Demand and hard are both strict enough, so
  // in that case the existing context stays in use.
  int rc = Api().ldap_get_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &current);
  if (rc != LDAP_SUCCESS || current == LDAP_OPT_X_TLS_DEMAND || current == LDAP_OPT_X_TLS_HARD) {
    return rc;
  }
  const int demand = LDAP_OPT_X_TLS_DEMAND;
  const int client = 0;
  rc = Api().ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  // The new option value does not alter a context that already exists, so a new one is made; 0
  // asks for a client context.
  return rc == LDAP_SUCCESS ? Api().ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &client) : rc;
}

}  // namespace

// For codes that stand for a failure: 0 would give 0x807B0000, which is a failure HRESULT too.
// Callers test for LDAP_SUCCESS first.
HRESULT WQLDAP_HResultFromLdap(int32_t code) {
  for (const LdapCodeRow& row : kLdapCodes) {
    if (row.code == code) {
      return row.result;
    }
  }
  // The server's codes 1 to 11 share their low bits with the library's
  // codes above (sizeLimitExceeded 4 and the unknown authentication method
  // -6 would both read 0x807B0004): they move out of that range.
  if (code >= 1 && code <= 11) {
    // Example: sizeLimitExceeded, 4, becomes 0x807B0104.
    return static_cast<HRESULT>(0x807B0100u | static_cast<uint32_t>(code));
  }
  // Example: invalidCredentials, 49 or 0x31, becomes 0x807B0031. The mask keeps a negative code
  // without a table row from spilling into the facility bits: -15 becomes 0x807BFFF1.
  return static_cast<HRESULT>(0x807B0000u | (static_cast<uint32_t>(code) & 0xFFFFu));
}

// A non-null m_ld means there is a session, and the methods that need one answer E_NOT_INITIALIZED
// without it. Messages must be freed before Close, because FreeResult needs the session as well.
class CWQOpenLDAPSearch : public CWQInternalComRootTpl<CWQOpenLDAPSearch>, public virtual iWQOpenLDAPSearch {
 public:
  using Interfaces = WQInterfaces<CWQOpenLDAPSearch, iWQOpenLDAPSearch>;

  ~CWQOpenLDAPSearch() override { Close(); }

  HRESULT Connect(const wchar_t* url, const wchar_t* name, const wchar_t* password, int32_t seconds) override {
    if (url == nullptr) {
      return E_INVALIDARG;
    }
    // One object can be used for several connections in turn; a former session and its pending
    // operation are dropped first.
    Close();
    if (LoadLdap() == nullptr) {
      return E_LDAP_CONNECT_ERROR;
    }
    Utf8 url8;
    HRESULT hr = url8.From(url);
    if (FAILED(hr)) {
      return hr;
    }
    LowerScheme(url8.Get());
    // Must come before ldap_initialize, because the handle takes over the process-wide TLS
    // settings when it is made.
    if (IsTlsUrl(url8.Get())) {
      const int rc = DemandServerCertificates();
      if (rc != LDAP_SUCCESS) {
        return WQLDAP_HResultFromLdap(rc);
      }
    }
    // This parses the URL and makes the handle without contacting the server. An unreachable host
    // therefore shows up in the bind or the search.
    int rc = Api().ldap_initialize(&m_ld, url8.Get());
    if (rc != LDAP_SUCCESS) {
      m_ld = nullptr;
      return WQLDAP_HResultFromLdap(rc);
    }
    m_seconds = seconds;
    // Forgets the results of a former session: S_FALSE stands for no bind answered, E_PENDING for
    // no search finished.
    m_bindResult = S_FALSE;
    m_searchResult = E_PENDING;
    const int version = LDAP_VERSION3;
    rc = Api().ldap_set_option(m_ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (rc == LDAP_SUCCESS) {
      timeval network = {seconds, 0};
      rc = Api().ldap_set_option(m_ld, LDAP_OPT_NETWORK_TIMEOUT, &network);
    }
    if (rc != LDAP_SUCCESS) {
      // The handle stays in m_ld on this and the later failures; Close, the next Connect or the
      // destructor releases it.
      return WQLDAP_HResultFromLdap(rc);
    }
    // An empty password would make an unauthenticated bind: no bind then.
    if (name == nullptr || password == nullptr || password[0] == L'\0') {
      return S_OK;
    }
    Utf8 name8;
    Utf8 password8(true);
    hr = name8.From(name);
    if (SUCCEEDED(hr)) {
      hr = password8.From(password);
    }
    if (FAILED(hr)) {
      return hr;
    }
    // Points into password8, which outlives the call below and is wiped when Connect returns.
    berval credential = {password8.Length(), password8.Get()};
    int msgId = -1;
    // Only sends the request. Success here says nothing about the credentials; the server's answer
    // is read by WaitBind.
    rc = Api().ldap_sasl_bind(m_ld, name8.Get(), LDAP_SASL_SIMPLE, &credential, nullptr, nullptr, &msgId);
    if (rc != LDAP_SUCCESS) {
      return WQLDAP_HResultFromLdap(rc);
    }
    m_msgId = msgId;
    m_bindMsgId = msgId;
    m_bindPending = 1;
    m_bindResult = S_FALSE;
    return S_OK;
  }

  // Reads the answer to the bind once. Whatever the outcome, even a time-out, the bind is no
  // longer pending afterwards: a second call gives S_FALSE, while m_bindResult keeps the outcome
  // for GetFinalResult.
  HRESULT WaitBind(int32_t seconds) override {
    if (m_ld == nullptr) {
      return E_NOT_INITIALIZED;
    }
    if (!m_bindPending) {
      m_msgId = m_msgId == m_bindMsgId ? -1 : m_msgId;
      return S_FALSE;
    }
    timeval wait = {seconds, 0};
    LDAPMessage* response = nullptr;
    // Waits for the bind's own id, so search messages that have already arrived stay queued for
    // GetResult. A wait of 0 seconds polls once.
    const int rc = Api().ldap_result(m_ld, m_bindMsgId, LDAP_MSG_ALL, &wait, &response);
    // A server that never answers times out, with a bind as without one.
    HRESULT hr = rc == 0 ? E_TIMEOUT : rc == -1 ? SessionError() : E_UNEXPECTED;
    if (rc == LDAP_RES_BIND) {
      hr = E_UNEXPECTED;
      berval* serverCredential = nullptr;
      int code = LDAP_OTHER;
      // The 0 arguments leave the response allocated, because both parsers read it; it is freed
      // once below. The return values tell whether parsing worked, and code holds the server's
      // answer.
      if (Api().ldap_parse_sasl_bind_result(m_ld, response, &serverCredential, 0) == LDAP_SUCCESS &&
          Api().ldap_parse_result(m_ld, response, &code, nullptr, nullptr, nullptr, nullptr, 0) == LDAP_SUCCESS) {
        hr = code == LDAP_SUCCESS                                                        ? S_OK
             : code == LDAP_INVALID_CREDENTIALS || code == LDAP_INSUFFICIENT_ACCESS ? E_WQ_AUTHENTICATION_FAILED
                                                                                        : E_UNEXPECTED;
      }
      Api().ber_bvfree(serverCredential);
    }
    if (response != nullptr) {
      Api().ldap_msgfree(response);
    }
    // If a search was started meanwhile, m_msgId already holds its id and must be kept.
    if (m_msgId == m_bindMsgId) {
      m_msgId = -1;
    }
    m_bindPending = 0;
    m_bindMsgId = -1;
    m_bindResult = hr;
    return hr;
  }

  HRESULT SetTimeout(int32_t seconds) override {
    if (m_ld == nullptr) {
      return E_NOT_INITIALIZED;
    }
    // Limits later waits that give no time of their own, as in GetResult. m_seconds is updated
    // only after the library accepted the value, and GetFinalResult uses it for a late WaitBind.
    timeval limit = {seconds, 0};
    const int rc = Api().ldap_set_option(m_ld, LDAP_OPT_TIMEOUT, &limit);
    if (rc != LDAP_SUCCESS) {
      return WQLDAP_HResultFromLdap(rc);
    }
    m_seconds = seconds;
    return S_OK;
  }

  // Sends the query without waiting for a pending bind. A caller that must not search before the
  // bind is accepted calls WaitBind first.
  HRESULT Search(const wchar_t* base, uint32_t scope, const wchar_t* filter, const wchar_t* const* attributes,
                 uint32_t count) override {
    if (m_ld == nullptr) {
      return E_NOT_INITIALIZED;
    }
    if (filter == nullptr || (attributes == nullptr && count != 0)) {
      return E_INVALIDARG;
    }
    Utf8 base8;
    Utf8 filter8;
    HRESULT hr = base8.From(base != nullptr ? base : L"");
    if (SUCCEEDED(hr)) {
      hr = filter8.From(filter);
    }
    if (FAILED(hr)) {
      return hr;
    }
    // Sized once and not grown: Utf8 owns its text, and a copied element would free the same
    // memory twice. The vector also keeps the strings alive that list points to.
    std::vector<Utf8> names(count);
    std::vector<char*> list;
    try {
      // Room for the names and the closing null pointer, so the push_back calls below do not
      // allocate and cannot throw.
      list.reserve(count + 1);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
      hr = names[i].From(attributes[i]);
      if (FAILED(hr)) {
        return hr;
      }
      list.push_back(names[i].Get());
    }
    list.push_back(nullptr);
    int msgId = -1;
    // Without names a null list is passed, which asks for all user attributes. The last 0 sets no
    // size limit from this side, so a cut at a limit is the server's own.
    const int rc = Api().ldap_search_ext(m_ld, base8.Get(), static_cast<int>(scope), filter8.Get(),
                                   count > 0 ? list.data() : nullptr, 0, nullptr, nullptr, nullptr, 0, &msgId);
    if (rc != LDAP_SUCCESS) {
      return WQLDAP_HResultFromLdap(rc);
    }
    // Takes the place of the bind's id; m_bindMsgId still holds that one for WaitBind.
    m_msgId = msgId;
    m_searchResult = E_PENDING;
    return S_OK;
  }

  HRESULT Close() override {
    if (m_ld == nullptr) {
      return E_NOT_INITIALIZED;
    }
    // Has to run while m_ld is set, as EndAttributes returns early without a session and m_ber
    // would stay allocated.
    EndAttributes();
    // An id of 0 or above is an operation not known to be finished; the server is told to stop it
    // before the connection goes.
    if (m_msgId >= 0) {
      Api().ldap_abandon_ext(m_ld, m_msgId, nullptr, nullptr);
    }
    Api().ldap_unbind_ext(m_ld, nullptr, nullptr);
    m_ld = nullptr;
    m_msgId = -1;
    m_bindMsgId = -1;
    m_bindPending = 0;
    return S_OK;
  }

  HRESULT GetResult(WQLDAPMessage** out) override {
    if (m_ld == nullptr) {
      return E_NOT_INITIALIZED;
    }
    LDAPMessage* message = nullptr;
    // Takes one message at a time, so a large answer need not be held in memory whole. The null
    // time-out makes the library use the value given to SetTimeout.
    const int rc = Api().ldap_result(m_ld, m_msgId, LDAP_MSG_ONE, nullptr, &message);
    if (rc == 0) {
      return E_TIMEOUT;
    }
    if (rc == -1) {
      return SessionError();
    }
    if (rc == LDAP_RES_SEARCH_RESULT) {
      int code = LDAP_OTHER;
      // The closing message carries the result code and no entries. The last argument, 1, frees it
      // during parsing, which is why message is then set to null and not handed out.
      const int parsed = Api().ldap_parse_result(m_ld, message, &code, nullptr, nullptr, nullptr, nullptr, 1);
      // A failed search is recorded here, yet the method still returns S_OK with a null message.
      // Callers learn of the failure through GetFinalResult.
      m_searchResult = parsed != LDAP_SUCCESS ? WQLDAP_HResultFromLdap(parsed)
                       : code == LDAP_SUCCESS ? S_OK
                       : CutAtLimit(code)     ? S_WQ_LDAP_LIST_CUT
                                              : WQLDAP_HResultFromLdap(code);
      // The search is finished, so Close has nothing to abandon.
      m_msgId = -1;
      message = nullptr;
    }
    if (out != nullptr) {
      *out = message;
    } else if (message != nullptr) {
      // A caller that passes no out pointer skips the message; it is freed here since nobody else
      // could.
      Api().ldap_msgfree(message);
    }
    return S_OK;
  }

  HRESULT GetFinalResult() override {
    if (m_ld == nullptr) {
      return E_NOT_INITIALIZED;
    }
    // A bind nobody waited for: its answer came before the search's.
    if (m_bindPending) {
      WaitBind(m_seconds);
    }
    // A bind failure takes precedence over the search's result, which may only be a consequence of
    // it. S_FALSE, no bind made, is not a failure and falls through.
    if (FAILED(m_bindResult)) {
      return m_bindResult;
    }
    // E_PENDING means the closing message was not read: GetResult was not called to its end.
    return m_searchResult == E_PENDING ? E_UNEXPECTED : m_searchResult;
  }

  HRESULT FreeResult(WQLDAPMessage* message) override {
    if (m_ld == nullptr) {
      return E_NOT_INITIALIZED;
    }
    if (message != nullptr) {
      Api().ldap_msgfree(message);
    }
    return S_OK;
  }

  // The entry points into the message and is not freed by itself. A message without entries, such
  // as a referral, gives S_OK and null.
  HRESULT FirstEntry(WQLDAPMessage* message, WQLDAPMessage** entry) override {
    if (m_ld == nullptr) {
      return E_NOT_INITIALIZED;
    }
    if (message == nullptr || entry == nullptr) {
      return E_INVALIDARG;
    }
    *entry = Api().ldap_first_entry(m_ld, message);
    return S_OK;
  }

  HRESULT NextEntry(WQLDAPMessage** entry) override {
    if (m_ld == nullptr) {
      return E_NOT_INITIALIZED;
    }
    if (entry == nullptr || *entry == nullptr) {
      return E_INVALIDARG;
    }
    *entry = Api().ldap_next_entry(m_ld, *entry);
    return S_OK;
  }

  HRESULT EndAttributes() override {
    if (m_ld == nullptr) {
      return E_NOT_INITIALIZED;
    }
    if (m_ber != nullptr) {
      // The 0 keeps the buffer, which belongs to the message; only the iterator itself is
      // released.
      Api().ber_free(m_ber, 0);
      m_ber = nullptr;
    }
    return S_OK;
  }

  HRESULT FirstAttribute(WQLDAPMessage* entry, char** name, berval*** values) override {
    if (m_ld == nullptr) {
      return E_NOT_INITIALIZED;
    }
    if (entry == nullptr || name == nullptr || values == nullptr) {
      return E_INVALIDARG;
    }
    // There is one iterator per object, so starting on another entry ends the walk through the
    // previous one.
    EndAttributes();
    *name = Api().ldap_first_attribute(m_ld, entry, &m_ber);
    *values = *name != nullptr ? Api().ldap_get_values_len(m_ld, entry, *name) : nullptr;
    return S_OK;
  }

  HRESULT NextAttribute(WQLDAPMessage* entry, char** name, berval*** values) override {
    if (m_ld == nullptr) {
      return E_NOT_INITIALIZED;
    }
    // m_ber is set by FirstAttribute, so a call without it, or after EndAttributes, is refused.
    if (entry == nullptr || name == nullptr || values == nullptr || m_ber == nullptr) {
      return E_INVALIDARG;
    }
    *name = Api().ldap_next_attribute(m_ld, entry, m_ber);
    *values = *name != nullptr ? Api().ldap_get_values_len(m_ld, entry, *name) : nullptr;
    return S_OK;
  }

  // Name and values are separate allocations of the library and must go back through its own
  // functions. Either may be null.
  HRESULT FreeAttribute(char* name, berval** values) override {
    if (m_ld == nullptr) {
      return E_NOT_INITIALIZED;
    }
    if (name != nullptr) {
      Api().ldap_memfree(name);
    }
    if (values != nullptr) {
      Api().ldap_value_free_len(values);
    }
    return S_OK;
  }

 private:
  // The connection's last library error, for a wait that failed.
  HRESULT SessionError() {
    int code = LDAP_OTHER;
    // Success as the last code gives no reason for the failed wait, and mapping it would yield the
    // meaningless 0x807B0000.
    if (Api().ldap_get_option(m_ld, LDAP_OPT_RESULT_CODE, &code) != LDAP_OPT_SUCCESS || code == LDAP_SUCCESS) {
      return E_UNEXPECTED;
    }
    return WQLDAP_HResultFromLdap(code);
  }

  // The server stopped at a limit and sent the entries it had found.
  static bool CutAtLimit(int code) {
    return code == LDAP_SIZELIMIT_EXCEEDED || code == LDAP_TIMELIMIT_EXCEEDED || code == LDAP_ADMINLIMIT_EXCEEDED;
  }

  LDAP* m_ld = nullptr;
  // Position of the attribute walk, owned here from FirstAttribute to EndAttributes.
  BerElement* m_ber = nullptr;
  // The operation Close would abandon: the bind at first, then the search, and -1 when none is
  // outstanding.
  int m_msgId = -1;
  int m_bindMsgId = -1;
  uint32_t m_bindPending = 0;
  // Outlives the pending flag, so a refusal seen by WaitBind is still reported at the end.
  HRESULT m_bindResult = S_FALSE;
  HRESULT m_searchResult = E_PENDING;
  int32_t m_seconds = 0;
};

HRESULT WQLDAP_CreateSearch(iWQOpenLDAPSearch** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWQOpenLDAPSearch::CreateInstance(IID_iWQOpenLDAPSearch, reinterpret_cast<void**>(out));
}
