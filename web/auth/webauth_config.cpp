// Stored configurations of web-authentication objects under
// "WebAuth\{GUID}" of the user's product key, the factory by stored type,
// the search by login, and the session marks.
#include <cstdarg>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "auth/web_clock.h"
#include "auth/webauth_base.h"
#include "directory/wqcred.h"
#include "foundation/wqconv.h"
#include "foundation/wqguid.h"
#include "foundation/wqtrace.h"

namespace wqweb {

// Takes ownership of the adopted string and frees the previous one through WQCRED_FreeSecret.
// Adopting the string already held is allowed: without the second test it would be freed and then
// kept.
void SecretBstr::Reset(WQBstr adopted) {
  if (p_ != nullptr && p_ != adopted) {
    WQCRED_FreeSecret(p_);
  }
  p_ = adopted;
}

// The copy is made before the old secret goes, so running out of memory leaves the object
// unchanged, and the bytes may even come from the string it holds.
HRESULT SecretBstr::CopyFrom(const void* bytes, uint32_t size) {
  WQBstr copy = WQBSTR_AllocBytes(bytes, size);
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  Reset(copy);
  return S_OK;
}

HRESULT SecretBstr::CopyTo(WQBstr* out) const {
  WQBstr copy = WQBSTR_AllocBytes(p_, Size());
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = copy;
  return S_OK;
}

// Web lines belong to the diagnostic trace, and only while it is open: the
// default trace is the tool's command log.
bool TraceOpen() { return WQTRACE_GetDiagnosticTrace() != nullptr; }

void Trace(uint32_t level, const wchar_t* format, ...) {
  WQTraceFile* trace = WQTRACE_GetDiagnosticTrace();  // never NULL: that means the default trace
  if (trace == nullptr) {
    return;
  }
  va_list args;
  va_start(args, format);
  WQTRACE_VPrintfLine(trace, level, format, args);
  va_end(args);
}

// A byte grows to at most four characters, so an excerpt is never longer than 512 * 4 + 3 = 2051.
std::string TraceExcerpt(const uint8_t* body, uint32_t length) {
  constexpr uint32_t kLimit = 512;
  std::string text;
  const uint32_t shown = length < kLimit ? length : kLimit;
  for (uint32_t i = 0; i < shown; ++i) {
    const uint8_t c = body[i];
    // The backslash is escaped too, as \x5C, so a reply that contains the text "\x0A" can't be
    // mistaken for an escaped line feed.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      text += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  if (shown < length) {
    text += "...";
  }
  return text;
}

// The outputs start as null and 0, and a success may still leave the body null. Otherwise the
// caller owns the buffer and frees it.
HRESULT ReadReplyBody(iWQHttpRequest* request, uint8_t** body, uint32_t* length) {
  *body = nullptr;
  *length = 0;
  HRESULT hr = request->GetResponseBody(body, length);
  if (FAILED(hr)) {
    return hr;
  }
  if (*body != nullptr && *length > kMaxParsedReply) {
    // The wipe needs the length, so it comes before both outputs are cleared; the caller then has
    // nothing left to free.
    Wipe(*body, *length);
    free(*body);
    *body = nullptr;
    *length = 0;
    return E_INVALID_DATA;
  }
  return S_OK;
}

HRESULT CopyIfSet(const std::wstring& value, wchar_t** out) {
  if (out == nullptr || value.empty()) {
    return S_OK;
  }
  return Hand(value, out);
}

HRESULT CopyIfSet(const SecretWString& value, wchar_t** out) {
  if (out == nullptr || value.empty()) {
    return S_OK;
  }
  return Hand(value, out);
}

// Skipping doesn't delete: a value stored under this name by an earlier save stays until Remove
// takes it away.
HRESULT ConfigWriter::String(const wchar_t* name, const std::wstring& value) {
  return value.empty() ? S_OK : WQREG_SetString(&key_, name, value.c_str());
}

HRESULT ConfigWriter::Dword(const wchar_t* name, uint32_t value) { return WQREG_SetDword(&key_, name, value); }

HRESULT ConfigWriter::Qword(const wchar_t* name, uint64_t value) { return WQREG_SetQword(&key_, name, value); }

// The bytes are first copied into a counted string, the form WQCRED_ProtectSecret takes. Both the
// plain copy and the blob are released by their destructors on every return path, and only the
// blob reaches the key.
HRESULT ConfigWriter::Protected(const wchar_t* name, const void* bytes, uint32_t size) {
  if (size == 0) {
    return S_OK;
  }
  SecretBstr plain;
  HRESULT hr = plain.CopyFrom(bytes, size);
  if (FAILED(hr)) {
    return hr;
  }
  SecretBstr blob;
  hr = WQCRED_ProtectSecret(plain.Get(), blob.Put());
  if (SUCCEEDED(hr)) {
    hr = WQREG_SetBinary(&key_, name, blob.Get(), blob.Size());
  }
  return hr;
}

// A name that isn't there counts as removed. Any other failure stops the loop, with the names
// before it already gone.
HRESULT ConfigWriter::Remove(std::initializer_list<const wchar_t*> names) {
  for (const wchar_t* name : names) {
    HRESULT hr = WQREG_DeleteValue(&key_, name);
    if (FAILED(hr) && !IsMissing(hr)) {
      return hr;
    }
  }
  return S_OK;
}

// On failure the caller's string keeps its earlier content, so a default set beforehand survives a
// missing value.
HRESULT ConfigReader::String(const wchar_t* name, std::wstring* value) {
  wchar_t* text = nullptr;
  HRESULT hr = WQREG_QueryString(&key_, name, &text, nullptr);
  if (SUCCEEDED(hr)) {
    *value = Str(text);
    free(text);
  }
  return hr;
}

HRESULT ConfigReader::Dword(const wchar_t* name, uint32_t* value) { return WQREG_QueryDword(&key_, name, value); }

HRESULT ConfigReader::Qword(const wchar_t* name, uint64_t* value) { return WQREG_QueryQword(&key_, name, value); }

HRESULT ConfigReader::Binary(const wchar_t* name, SecretBstr* out) {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t type = 0;
  HRESULT hr = WQREG_QueryValue(&key_, name, &type, &data, &size);
  if (FAILED(hr)) {
    return hr;
  }
  // An empty value is reported as missing, so callers get either at least one byte or an error.
  if (size == 0) {
    free(data);
    return E_FILE_NOT_FOUND;
  }
  hr = out->CopyFrom(data, size);
  // The query's buffer may hold a secret, so it is wiped before being freed, even when the copy
  // failed.
  Wipe(data, size);
  free(data);
  return hr;
}

// If the stored value can't be read, out keeps what it had; once the unprotecting starts, Put has
// already dropped the old secret.
HRESULT ConfigReader::Protected(const wchar_t* name, SecretBstr* out) {
  SecretBstr blob;
  HRESULT hr = Binary(name, &blob);
  if (FAILED(hr)) {
    return hr;
  }
  return WQCRED_UnprotectSecret(blob.Get(), out->Put());
}

namespace {

std::wstring GuidText(REFGUID id) {
  wchar_t text[WQGUID_TEXT_LENGTH + 1];
  WQGUID_ToText(&id, text, WQGUID_TEXT_LENGTH + 1);
  return text;
}

std::wstring ConfigPath(REFGUID id) { return std::wstring(WQWEB_WEBAUTH_KEY) + L"/" + GuidText(id); }

// An all-zero id marks an object that hasn't been saved yet: SaveWith then makes a new key,
// WQWEB_OpenWebAuthKey opens the parent and WQWEB_DeleteWebAuthConfig does nothing.
bool IsZero(REFGUID id) { return id == GUID{}; }

}  // namespace

HRESULT CWebAuthBase::BaseGetId(GUID* id) {
  if (id == nullptr) {
    return E_INVALIDARG;
  }
  *id = id_;
  return S_OK;
}

HRESULT CWebAuthBase::BaseGetSaveAccess(int32_t* saveAccess) {
  if (saveAccess == nullptr) {
    return E_INVALIDARG;
  }
  *saveAccess = saveAccess_;
  return S_OK;
}

// The first save creates a key under a random id; later ones open the key of id_ and write into
// it. If write fails, the whole sub-key is deleted, including values from an earlier save, so no
// half-written configuration remains.
HRESULT CWebAuthBase::SaveWith(const std::function<HRESULT(ConfigWriter&)>& write) {
  GUID id = id_;
  uint64_t key = 0;
  HRESULT hr = IsZero(id) ? WQWEB_CreateWebAuthKey(&key, &id) : WQWEB_OpenWebAuthKey(id, &key);
  if (FAILED(hr)) {
    return hr;
  }
  {
    // The inner scope makes the writer release the key before the sub-key may be deleted below.
    ConfigWriter writer(key);  // closes the key when it goes
    hr = write(writer);
  }
  if (FAILED(hr)) {
    WQWEB_DeleteWebAuthConfig(id);
    return hr;
  }
  // Adopted only now, so a failed first save leaves id_ zero and the next attempt starts with a
  // fresh key.
  id_ = id;
  return S_OK;
}

// The check has to come first because WQWEB_OpenWebAuthKey creates a key that is missing; without
// it, loading an unknown id would succeed and leave an empty configuration behind.
HRESULT CWebAuthBase::OpenForLoad(REFGUID id, uint64_t* key) {
  int32_t exists = 0;
  WQWEB_WebAuthConfigExists(id, &exists);
  if (exists == 0) {
    return E_NOTFOUND;
  }
  return WQWEB_OpenWebAuthKey(id, key);
}

}  // namespace wqweb

using wqweb::ConfigPath;
using wqweb::GuidText;
using wqweb::IsZero;

// Opens the configuration's key, creating it if needed; a zero id opens the parent of all
// configurations. The handle is detached from the local key, so the caller must release it, which
// ConfigWriter and ConfigReader do in their destructors.
HRESULT WQWEB_OpenWebAuthKey(REFGUID id, uint64_t* key) {
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  WQRegKey k;
  WQREG_KeyInit(&k);
  const std::wstring path = IsZero(id) ? std::wstring(WQWEB_WEBAUTH_KEY) : ConfigPath(id);
  HRESULT hr = WQREG_CreateKey(&k, WQREG_HKEY_USER_PRODUCT, path.c_str(), KEY_ALL_ACCESS);
  if (FAILED(hr)) {
    return hr;
  }
  *key = WQREG_KeyDetach(&k);
  return S_OK;
}

// The new id is reported only once its key exists, so a failure leaves the caller's id unchanged.
HRESULT WQWEB_CreateWebAuthKey(uint64_t* key, GUID* id) {
  if (key == nullptr || id == nullptr) {
    return E_INVALIDARG;
  }
  GUID fresh;
  HRESULT hr = WQGUID_CreateRandom(&fresh);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQWEB_OpenWebAuthKey(fresh, key);
  if (SUCCEEDED(hr)) {
    *id = fresh;
  }
  return hr;
}

HRESULT WQWEB_WebAuthConfigExists(REFGUID id, int32_t* exists) {
  if (exists == nullptr) {
    return S_OK;
  }
  WQRegKey k;
  WQREG_KeyInit(&k);
  *exists = SUCCEEDED(WQREG_OpenKey(&k, WQREG_HKEY_USER_PRODUCT, ConfigPath(id).c_str(), KEY_READ)) ? 1 : 0;
  WQREG_KeyRelease(&k);
  return S_OK;
}

// A configuration or parent key that is already missing counts as deleted.
HRESULT WQWEB_DeleteWebAuthConfig(REFGUID id) {
  // Without an id there is no sub-key of its own to delete.
  if (IsZero(id)) {
    return S_OK;
  }
  WQRegKey parent;
  WQREG_KeyInit(&parent);
  HRESULT hr = WQREG_OpenKey(&parent, WQREG_HKEY_USER_PRODUCT, WQWEB_WEBAUTH_KEY, KEY_ALL_ACCESS);
  if (FAILED(hr)) {
    return wqweb::IsMissing(hr) ? S_OK : hr;
  }
  hr = WQREG_DeleteKeyTree(&parent, GuidText(id).c_str());
  WQREG_KeyRelease(&parent);
  return wqweb::IsMissing(hr) ? S_OK : hr;
}

// A parent key that can't be opened gives an empty list and S_OK. Otherwise the caller frees the
// array.
HRESULT WQWEB_ListWebAuthConfigs(GUID** ids, uint32_t* count) {
  if (ids == nullptr || count == nullptr) {
    return E_INVALIDARG;
  }
  WQRegKey parent;
  WQREG_KeyInit(&parent);
  HRESULT hr = WQREG_OpenKey(&parent, WQREG_HKEY_USER_PRODUCT, WQWEB_WEBAUTH_KEY, KEY_READ);
  if (FAILED(hr)) {
    *ids = nullptr;
    *count = 0;
    return S_OK;
  }
  std::vector<std::wstring> names;
  for (uint32_t i = 0;; ++i) {
    wchar_t* name = nullptr;
    if (FAILED(WQREG_EnumSubKey(&parent, i, &name))) {
      break;
    }
    names.emplace_back(name);
    free(name);
  }
  WQREG_KeyRelease(&parent);
  // At least one element is requested because calloc may return null for zero elements, which
  // would look like a lack of memory.
  GUID* array = static_cast<GUID*>(calloc(names.empty() ? 1 : names.size(), sizeof(GUID)));
  if (array == nullptr) {
    return E_OUTOFMEMORY;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // A sub-key whose name isn't a GUID keeps its place as a zero id, so the count equals the
    // number of sub-keys found. The session marks also live in a sub-key of this parent, so
    // callers should expect such entries.
    if (FAILED(WQGUID_FromText(names[i].c_str(), &array[i]))) {
      array[i] = GUID{};
    }
  }
  *ids = array;
  *count = static_cast<uint32_t>(names.size());
  return S_OK;
}

// Reads the stored type, picks the matching factory and lets the new object load itself from the
// same id. A missing key or type value gives E_NOTFOUND. The stored type "none" is a success with
// a null object, so callers must test the pointer as well as the result.
HRESULT WQWEB_CreateWebAuthFromConfig(REFGUID id, iWQWebAuth** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  uint64_t type = 0;
  {
    WQRegKey k;
    WQREG_KeyInit(&k);
    HRESULT hr = WQREG_OpenKey(&k, WQREG_HKEY_USER_PRODUCT, ConfigPath(id).c_str(), KEY_READ);
    if (SUCCEEDED(hr)) {
      hr = WQREG_QueryQword(&k, L"AuthType", &type);
    }
    WQREG_KeyRelease(&k);  // closed before the object is made
    if (FAILED(hr)) {
      return wqweb::IsMissing(hr) ? E_NOTFOUND : hr;
    }
  }
  // The switch works on the low 32 bits, so 0x100000001 would pass for type 1 unless refused here.
  // All ones is let through: it becomes -1 and ends in the default case.
  if (type > 0xFFFFFFFFull && type != ~0ull) {
    return E_INVALIDARG;
  }
  HRESULT (*factory)(iWQWebAuth**) = nullptr;
  switch (static_cast<int32_t>(type)) {
    case eWQWebAuth_None:
      *out = nullptr;
      return S_OK;
    case eWQWebAuth_NTLM:
      factory = &WQWEB_CreateNTLMWebAuth;
      break;
    case eWQWebAuth_OAuth2:
      factory = &WQWEB_CreateOAuth2WebAuth;
      break;
    case eWQWebAuth_MSShare:
      factory = &WQWEB_CreateMSShareWebAuth;
      break;
    case eWQWebAuth_ExternalToken:
      factory = &WQWEB_CreateExternalTokenWebAuth;
      break;
    case eWQWebAuth_Kerberos:
    case eWQWebAuth_SAML:
      return E_NOTIMPL;
    default:
      // -1 and any type no class exists for.
      return E_INVALIDARG;
  }
  // The smart pointer releases the object if Load fails; Detach passes its reference to the caller
  // only after success.
  WQComPtr<iWQWebAuth> object;
  HRESULT hr = factory(object.Put());
  if (SUCCEEDED(hr)) {
    hr = object->Load(id);
  }
  if (FAILED(hr)) {
    return hr;
  }
  *out = object.Detach();
  return S_OK;
}

// Goes through the sub-keys in enumeration order and takes the first whose login matches
// regardless of case. Type 0 accepts any stored type. The match is then created and loaded by
// WQWEB_CreateWebAuthFromConfig, whose errors are passed on.
HRESULT WQWEB_FindWebAuthByLogin(const wchar_t* login, int32_t type, iWQWebAuth** out) {
  if (login == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  WQRegKey parent;
  WQREG_KeyInit(&parent);
  if (FAILED(WQREG_OpenKey(&parent, WQREG_HKEY_USER_PRODUCT, WQWEB_WEBAUTH_KEY, KEY_READ))) {
    return E_NOTFOUND;
  }
  std::wstring found;
  for (uint32_t i = 0; found.empty(); ++i) {
    wchar_t* name = nullptr;
    if (FAILED(WQREG_EnumSubKey(&parent, i, &name))) {
      break;
    }
    WQRegKey sub;
    WQREG_KeyInit(&sub);
    if (SUCCEEDED(WQREG_OpenKeyUnder(&sub, &parent, name, KEY_READ))) {
      uint64_t stored = 0;
      wchar_t* storedLogin = nullptr;
      // The type is tested before the login is read, so storedLogin may still be null when it is
      // freed below. Sub-keys lacking either value are passed over.
      if (SUCCEEDED(WQREG_QueryQword(&sub, L"AuthType", &stored)) &&
          (type == 0 || static_cast<int64_t>(stored) == type) &&
          SUCCEEDED(WQREG_QueryString(&sub, L"Login", &storedLogin, nullptr)) && storedLogin != nullptr &&
          wcscasecmp(storedLogin, login) == 0) {
        found = name;
      }
      free(storedLogin);
    }
    WQREG_KeyRelease(&sub);
    free(name);
  }
  WQREG_KeyRelease(&parent);
  if (found.empty()) {
    return E_NOTFOUND;
  }
  GUID id;
  HRESULT hr = WQGUID_FromText(found.c_str(), &id);
  if (FAILED(hr)) {
    return hr;
  }
  return WQWEB_CreateWebAuthFromConfig(id, out);
}

// Stores the current boot time under the name. WQWEB_ShouldAskSignIn compares it with the boot
// time it reads itself, so the mark loses its effect after a restart without anyone clearing it.
// The boot time is read first, so a failure there creates no key.
HRESULT WQWEB_StopAskingThisSession(const wchar_t* name) {
  if (name == nullptr) {
    return E_INVALIDARG;
  }
  uint64_t boot = 0;
  HRESULT hr = wqweb::BootTime(&boot);
  if (FAILED(hr)) {
    return hr;
  }
  const std::wstring path = std::wstring(WQWEB_WEBAUTH_KEY) + L"/" + WQWEB_STOP_ASK_KEY;
  WQRegKey k;
  WQREG_KeyInit(&k);
  hr = WQREG_CreateKey(&k, WQREG_HKEY_USER_PRODUCT, path.c_str(), KEY_READ_WRITE);
  if (SUCCEEDED(hr)) {
    hr = WQREG_SetQword(&k, name, boot);
  }
  WQREG_KeyRelease(&k);
  return hr;
}

// Returns 0 only when a mark equal to the current boot time is found; a null name, a missing mark
// or any read failure means asking. A mark of 5000 with boot time 5000 gives 0; after a restart at
// 9000 it is deleted and the answer is 1.
int32_t WQWEB_ShouldAskSignIn(const wchar_t* name) {
  if (name == nullptr) {
    return 1;
  }
  const std::wstring path = std::wstring(WQWEB_WEBAUTH_KEY) + L"/" + WQWEB_STOP_ASK_KEY;
  WQRegKey k;
  WQREG_KeyInit(&k);
  // Opened for writing as well, because an outdated mark is deleted through this same key.
  if (FAILED(WQREG_OpenKey(&k, WQREG_HKEY_USER_PRODUCT, path.c_str(), KEY_READ_WRITE))) {
    return 1;
  }
  int32_t ask = 1;
  uint64_t stored = 0;
  uint64_t boot = 0;
  if (SUCCEEDED(WQREG_QueryQword(&k, name, &stored)) && SUCCEEDED(wqweb::BootTime(&boot))) {
    if (stored == boot) {
      ask = 0;
    } else {
      WQREG_DeleteValue(&k, name);  // a mark of an earlier session
    }
  }
  WQREG_KeyRelease(&k);
  return ask;
}
