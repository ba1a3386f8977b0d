// The directory lookup of the mandatory-access command: certificates of the
// users a list of names finds on one server.
#include <ldap.h>

#include <cstdlib>
#include <cwchar>
#include <vector>

#include "directory/wqcred.h"
#include "directory/wqldap.h"
#include "foundation/wqconv.h"
#include "foundation/wqfailpath.h"
#include "foundation/wqstring.h"

namespace {

// Looks up the certificates of a list of names on one directory server and hands them back as an
// array of blobs. WQLDAP_LookupCertificates splits the names, loads a server definition, has its
// URL, filter, credentials and other values read into a Texts, and passes that to RunSearch.
// RunSearch drives one connection through bind, search and final result, while CollectMessage
// copies matching values into a shared vector. That vector holds plain pointers, so
// WQLDAP_LookupCertificates frees the blobs on failure or passes them to the caller.
struct Names {
  wchar_t** items = nullptr;
  uint32_t count = 0;
  ~Names() {
    for (uint32_t i = 0; i < count; ++i) {
      free(items[i]);
    }
    free(items);
  }
};

// Members start as null so that the destructor can run after ReadDefinition stopped halfway. The
// password goes through WQCRED_FreeSecret, unlike the other strings.
struct Texts {
  WQBstr url = nullptr;
  WQBstr filter = nullptr;
  WQBstr attribute = nullptr;
  WQBstr base = nullptr;
  WQBstr login = nullptr;
  WQBstr password = nullptr;
  int32_t timeout = 0;
  ~Texts() {
    WQBSTR_Free(url);
    WQBSTR_Free(filter);
    WQBSTR_Free(attribute);
    WQBSTR_Free(base);
    WQBSTR_Free(login);
    WQCRED_FreeSecret(password);
  }
};

// Writes *out on success alone. For a host without definition the default item is loaded and
// renamed in this object; Store is not called here.
HRESULT LoadServer(uint32_t listIndex, const wchar_t* server, iWQLDAPServer** out) {
  WQComPtr<iWQLDAPServer> definition;
  HRESULT hr = WQLDAP_CreateServer(definition.Put());
  if (FAILED(hr)) {
    return hr;
  }
  definition->SetPolicyList(listIndex);
  if (WQLDAP_IsServerDefined(listIndex, server)) {
    hr = definition->Load(server, 0);
  } else {
    // An unknown name is a host name with the default values.
    hr = definition->Load(nullptr, 0);
    if (SUCCEEDED(hr)) {
      hr = definition->SetName(server);
    }
  }
  if (SUCCEEDED(hr)) {
    *out = definition.Detach();
  }
  return hr;
}

// Stops at the first getter that fails; what was read by then is released by the Texts destructor.
HRESULT ReadDefinition(iWQLDAPServer* definition, const Names& names, Texts* texts) {
  HRESULT hr = definition->GetUrl(&texts->url);
  if (SUCCEEDED(hr)) {
    hr = definition->BuildFilter(eWQLDAP_Users, names.items, names.count, 0, &texts->filter);
  }
  if (SUCCEEDED(hr)) {
    hr = definition->GetCertAttr(&texts->attribute);
  }
  if (SUCCEEDED(hr)) {
    hr = definition->GetTimeout(&texts->timeout);
  }
  if (SUCCEEDED(hr)) {
    // The cache is filled before the pair is asked for. S_FALSE from GetBindCredentials, the
    // anonymous case, passes as success, and RunSearch looks at login to decide whether to wait
    // for a bind.
    definition->EnsureCachedCredentials();
    hr = definition->GetBindCredentials(&texts->login, &texts->password);
  }
  if (SUCCEEDED(hr)) {
    hr = definition->GetBaseDN(&texts->base);
  }
  return hr;
}

// Every value of the certificate attribute in the entries of one message.
HRESULT CollectMessage(iWQOpenLDAPSearch* search, WQLDAPMessage* message, const wchar_t* attribute,
                       std::vector<WQBstr>* found) {
  WQLDAPMessage* entry = nullptr;
  HRESULT hr = search->FirstEntry(message, &entry);
  while (SUCCEEDED(hr) && entry != nullptr) {
    char* name = nullptr;
    berval** values = nullptr;
    hr = search->FirstAttribute(entry, &name, &values);
    while (SUCCEEDED(hr) && name != nullptr) {
      wchar_t* wide = nullptr;
      if (SUCCEEDED(WQUTF8_ToWide(name, &wide)) && wcscmp(wide, attribute) == 0) {
        // The value array ends with a null pointer. Certificates are binary and may hold zero
        // bytes, so bv_len gives the size.
        for (berval** value = values; SUCCEEDED(hr) && value != nullptr && *value != nullptr; ++value) {
          WQBstr blob = WQBSTR_AllocBytes((*value)->bv_val, static_cast<uint32_t>((*value)->bv_len));
          if (blob == nullptr) {
            hr = E_OUTOFMEMORY;
          } else {
            found->push_back(blob);
          }
        }
      }
      free(wide);
      // Runs on the out-of-memory path too, before hr is tested, so name and values do not leak.
      search->FreeAttribute(name, values);
      name = nullptr;
      values = nullptr;
      if (SUCCEEDED(hr)) {
        hr = search->NextAttribute(entry, &name, &values);
      }
    }
    search->EndAttributes();
    if (SUCCEEDED(hr)) {
      hr = search->NextEntry(&entry);
    }
  }
  return hr;
}

HRESULT RunSearch(const Texts& texts, std::vector<WQBstr>* found) {
  WQComPtr<iWQOpenLDAPSearch> search;
  HRESULT hr = WQLDAP_CreateSearch(search.Put());
  if (FAILED(hr)) {
    return hr;
  }
  hr = search->Connect(texts.url, texts.login, texts.password, texts.timeout);
  if (SUCCEEDED(hr) && texts.login != nullptr) {
    // A refused bind must not turn into an anonymous search.
    hr = search->WaitBind(texts.timeout);
  }
  if (SUCCEEDED(hr)) {
    // GetResult passes no time of its own to the library, so this setting is what bounds its
    // waits.
    hr = search->SetTimeout(texts.timeout);
  }
  const wchar_t* attributes[] = {texts.attribute};
  if (SUCCEEDED(hr)) {
    hr = search->Search(texts.base, LDAP_SCOPE_SUBTREE, texts.filter, attributes, 1);
  }
  while (SUCCEEDED(hr)) {
    WQLDAPMessage* message = nullptr;
    hr = search->GetResult(&message);
    // A null message with success marks the end of the results; it says nothing yet about whether
    // the search succeeded, which GetFinalResult tells.
    if (FAILED(hr) || message == nullptr) {
      break;
    }
    hr = CollectMessage(search.Get(), message, texts.attribute, found);
    search->FreeResult(message);
  }
  if (SUCCEEDED(hr)) {
    hr = search->GetFinalResult();
  }
  // Close's own result is dropped so that hr keeps the outcome of the search.
  search->Close();
  return hr;
}

}  // namespace

HRESULT WQLDAP_LookupCertificates(uint32_t listIndex, const wchar_t* server, const wchar_t* entries,
                                  WQBstr** certificates, uint32_t* count) {
  if (server == nullptr || certificates == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  Names names;
  HRESULT hr = WQSTR_Split(entries, L";", &names.items, &names.count);
  if (FAILED(hr)) {
    return hr;
  }
  if (names.count == 0) {
    return E_WQ_LDAP_NO_ENTRIES;
  }
  WQComPtr<iWQLDAPServer> definition;
  hr = LoadServer(listIndex, server, definition.Put());
  Texts texts;
  if (SUCCEEDED(hr)) {
    hr = ReadDefinition(definition.Get(), names, &texts);
  }
  std::vector<WQBstr> found;
  if (SUCCEEDED(hr)) {
    hr = RunSearch(texts, &found);
    // A server that is down or refuses the search is named, with the URL
    // its definition gave.
    if (FAILED(hr) && hr != E_OUTOFMEMORY && WQERR_PeekFailureSubject(hr) == nullptr) {
      WQERR_SetFailureSubjectF(hr, L"%ls (%ls)", server, texts.url != nullptr ? texts.url : L"");
    }
  }
  // Remembered here because hr is overwritten with S_OK once the array is allocated.
  const bool cut = hr == S_WQ_LDAP_LIST_CUT;
  // Applies to a cut list as well, and keeps the calloc below from being asked for zero items.
  if (SUCCEEDED(hr) && found.empty()) {
    hr = E_WQ_LDAP_NO_CERTIFICATE_FOUND;
  }
  WQBstr* out = nullptr;
  if (SUCCEEDED(hr)) {
    out = static_cast<WQBstr*>(calloc(found.size(), sizeof(WQBstr)));
    hr = out != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  // The outputs are still unwritten here, so a failing call leaves the caller nothing to free.
  if (FAILED(hr)) {
    for (WQBstr blob : found) {
      WQBSTR_Free(blob);
    }
    return hr;
  }
  // Ownership moves to the array. Two entries with two and one certificates give three items, in
  // the order the server sent them.
  for (size_t i = 0; i < found.size(); ++i) {
    out[i] = found[i];
  }
  *certificates = out;
  *count = static_cast<uint32_t>(found.size());
  return cut ? S_WQ_LDAP_LIST_CUT : S_OK;
}
