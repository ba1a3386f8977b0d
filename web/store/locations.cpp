// Web-store locations: the service's settings, recognising and parsing a
// location, the replies of the site and drive lookups, the stored settings
// of each store and the sign-in back-off of a tenant.
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "auth/text_util.h"
#include "auth/web_clock.h"
#include "foundation/wqguid.h"
#include "foundation/wqjson.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqreg.h"
#include "foundation/wqresult.h"
#include "store/locations.h"
#include "web/wqurl.h"
#include "web/wqwebstore.h"

namespace {

using wqweb::Hand;
using wqweb::Str;

// Five minutes in 100-ns units.
constexpr uint64_t kSignInBackOff = 3000000000ull;
constexpr uint32_t kSignInPromptText = 0x60017;

std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) {
    c = static_cast<wchar_t>(towlower(c));
  }
  return s;
}

// A DNS name: labels of 1 to 63 letters, digits and hyphens, none at either
// end of a label, parted by single dots.
bool IsDnsName(const std::wstring& host) {
  // Counts the characters of the current label, so 0 at a dot or at the end means an empty label:
  // "a..b", ".a", "a." and the empty name all fail.
  size_t label = 0;
  // Keeps the previous character to catch a hyphen that closes a label, as in "ab-.c" or "ab-".
  wchar_t before = L'.';
  for (const wchar_t c : host) {
    const bool letterOrDigit = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
    if (c == L'.') {
      if (label == 0 || before == L'-') {
        return false;
      }
      label = 0;
    } else if (letterOrDigit || (c == L'-' && label != 0)) {
      // A hyphen gets here only with label above 0, which refuses one that opens a label. The 64th
      // character of a label ends the test.
      if (++label > 63) {
        return false;
      }
    } else {
      return false;
    }
    before = c;
  }
  return label != 0 && before != L'-';
}

// The authority as written is the host alone or the host and the port the
// URL was cracked to (1 to 65535): no user information, and nothing the
// cracker passed over.
bool IsHostAndPort(const std::wstring& authority, const std::wstring& host, uint32_t port) {
  if (wcscasecmp(authority.c_str(), host.c_str()) == 0) {
    return true;
  }
  const std::wstring written = authority.substr(0, host.size() + 1);
  // Splits after the host and one more character: "ab.cd:8443" with host "ab.cd" gives written
  // "ab.cd:" and digits "8443". The length test keeps substr from throwing on an authority shorter
  // than the host.
  const std::wstring digits = authority.size() > host.size() ? authority.substr(host.size() + 1) : std::wstring();
  // User information in front of the host spoils the first comparison. One to five characters,
  // digits only, also means that std::stoul below can neither throw nor overflow: the largest
  // value is 99999.
  if (wcscasecmp(written.c_str(), (host + L":").c_str()) != 0 || digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of(L"0123456789") != std::wstring::npos) {
    return false;
  }
  const uint32_t number = static_cast<uint32_t>(std::stoul(digits));
  return number != 0 && number <= 65535 && number == port;
}

// An empty prefix matches every text, so a caller whose prefix may be empty has to test it first,
// as WQWEB_FindWebStoreConfig does.
bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() && wcsncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// Turns a missing, unreadable or empty value into NULL, so one test is enough for the users of a
// setting. The caller frees the result.
wchar_t* ReadSetting(const WQRegKey* key, const wchar_t* name) {
  wchar_t* value = nullptr;
  if (FAILED(WQREG_QueryString(key, name, &value, nullptr)) || value == nullptr || *value == L'\0') {
    free(value);
    return nullptr;
  }
  return value;
}

// The result of the read is not needed: the structure is cleared first, so a failure leaves
// hostSuffix NULL.
std::wstring HostSuffix() {
  WQWebStoreSettings settings;
  WQWEB_ReadWebStoreSettings(&settings);
  std::wstring suffix = Str(settings.hostSuffix);
  WQWEB_FreeWebStoreSettings(&settings);
  return suffix;
}

HRESULT ParseJson(const char* reply, uint32_t size, WQComPtr<iWQJSONItem>* item) {
  if (reply == nullptr) {
    return E_INVALID_DATA;
  }
  const HRESULT hr = WQJSON_Parse(reply, size, item->Put());
  return FAILED(hr) ? E_INVALID_DATA : S_OK;
}

// A string member (looked for at any depth with deep set); E_INVALID_DATA
// when it is missing or no string.
HRESULT StringMember(iWQJSONItem* item, const wchar_t* name, int32_t deep, std::wstring* out) {
  WQComPtr<iWQJSONItem> member;
  wchar_t* text = nullptr;
  if (FAILED(item->GetMember(name, member.Put(), deep)) || !member || FAILED(member->GetString(&text)) ||
      text == nullptr) {
    return E_INVALID_DATA;
  }
  *out = text;
  free(text);
  return S_OK;
}

// Walks the sub-keys of "WebMetadataStorage" but "AuthTimer"; visit returns
// true to stop.
template <class Visit>
HRESULT WalkStores(const WQRegKey* stores, Visit&& visit) {
  // Enumerates by index and takes the first failure as the end of the list, so visit must not add
  // or remove sub-keys. S_OK does not say that something was found; callers keep their own flag
  // for that.
  for (uint32_t i = 0;; ++i) {
    wchar_t* name = nullptr;
    if (FAILED(WQREG_EnumSubKey(stores, i, &name))) {
      return S_OK;
    }
    const std::wstring sub = name;
    free(name);
    // The timer key lies beside the stores but holds one stamp per tenant, so it must not reach
    // visit as a store.
    if (sub == WQWEB_WEBSTORE_TIMER_KEY) {
      continue;
    }
    WQRegKey key;
    WQREG_KeyInit(&key);
    HRESULT hr = WQREG_OpenKeyUnder(&key, stores, sub.c_str(), KEY_READ);
    bool stop = false;
    if (SUCCEEDED(hr)) {
      hr = visit(&key, sub, &stop);
    }
    WQREG_KeyRelease(&key);
    if (FAILED(hr) || stop) {
      return hr;
    }
  }
}

// WalkStores over the current user's stores, opened for reading;
// E_NOTFOUND when there are none.
template <class Visit>
HRESULT WalkUserStores(Visit&& visit) {
  WQRegKey product, stores;
  // Both keys are initialised before the first open because the failure path releases both, even
  // one that was never opened.
  WQREG_KeyInit(&product);
  WQREG_KeyInit(&stores);
  HRESULT hr = WQREG_OpenUserProductKey(&product, KEY_READ, 0);
  if (SUCCEEDED(hr)) {
    hr = WQREG_OpenKeyUnder(&stores, &product, WQWEB_WEBSTORE_KEY, KEY_READ);
  }
  if (FAILED(hr)) {
    WQREG_KeyRelease(&stores);
    WQREG_KeyRelease(&product);
    return E_NOTFOUND;
  }
  hr = WalkStores(&stores, visit);
  WQREG_KeyRelease(&stores);
  WQREG_KeyRelease(&product);
  return hr;
}

// Without a result pointer the caller cannot see that a read failed; WQWEB_SaveWebStoreConfig
// passes one because it must know.
std::wstring StringValue(const WQRegKey* key, const wchar_t* name, HRESULT* result = nullptr) {
  wchar_t* value = nullptr;
  const HRESULT hr = WQREG_QueryString(key, name, &value, nullptr);
  if (result != nullptr) {
    *result = hr;
  }
  std::wstring out = Str(value);
  free(value);
  return out;
}

}  // namespace

// Clears the structure before anything can fail, so WQWEB_FreeWebStoreSettings may follow any
// outcome. S_OK only means that the key opened: single fields can still be NULL and need their own
// test.
HRESULT WQWEB_ReadWebStoreSettings(WQWebStoreSettings* settings) {
  if (settings == nullptr) {
    return E_INVALIDARG;
  }
  *settings = {};
  WQRegKey key;
  WQREG_KeyInit(&key);
  const HRESULT hr = WQREG_OpenKey(&key, WQREG_HKEY_MACHINE_PRODUCT, WQWEB_WEBSTORE_SETTINGS_KEY, KEY_READ);
  if (SUCCEEDED(hr)) {
    settings->hostSuffix = ReadSetting(&key, L"HostSuffix");
    settings->authorityTemplate = ReadSetting(&key, L"AuthorityTemplate");
    settings->redirectUri = ReadSetting(&key, L"RedirectUri");
    settings->clientId = ReadSetting(&key, L"ClientId");
  }
  WQREG_KeyRelease(&key);
  return hr;
}

void WQWEB_FreeWebStoreSettings(WQWebStoreSettings* settings) {
  if (settings == nullptr) {
    return;
  }
  free(settings->hostSuffix);
  free(settings->authorityTemplate);
  free(settings->redirectUri);
  free(settings->clientId);
  *settings = {};
}

void WQWEB_FreeWebStoreLocation(WQWebStoreLocation* location) {
  if (location == nullptr) {
    return;
  }
  free(location->tenant);
  free(location->site);
  free(location->siteRoot);
  free(location->libraryUrl);
  free(location->rest);
  *location = {};
}

int32_t WQWEB_IsWebStoreLocation(const wchar_t* location) {
  if (location == nullptr) {
    return 0;
  }
  const std::wstring suffix = HostSuffix();
  const std::wstring text = location;
  if (suffix.empty() || !StartsWithNoCase(text, L"https://")) {
    return 0;
  }
  return Lower(text.substr(8)).find(Lower(suffix)) != std::wstring::npos ? 1 : 0;
}

HRESULT WQWEB_ParseWebStoreLocation(const wchar_t* location, WQWebStoreLocation* out) {
  return wqweb::ParseLocationWithSuffix(location, HostSuffix(), out);
}

// Decodes and cracks the location, checks scheme, host and port, then rebuilds the URLs from the
// checked parts. With suffix ".x.test", host "t1.x.test", port 8443 and path "/sites/a/Docs/b" it
// gives tenant "t1", site "a", a site root ending in ":8443/", a library URL ending in
// "sites/a/Docs" and rest "/b".
HRESULT wqweb::ParseLocationWithSuffix(const wchar_t* location, const std::wstring& suffix,
                                       WQWebStoreLocation* out) {
  if (location == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  *out = {};
  wchar_t* decoded = nullptr;
  // Decoding comes first so that the checks below judge the same text the results are built from.
  HRESULT hr = WQWEB_PercentDecodeWide(location, &decoded);
  if (FAILED(hr)) {
    return hr;
  }
  WQWEB_UrlParts* parts = nullptr;
  hr = WQWEB_CrackUrl(decoded, &parts);
  const std::wstring text = decoded;
  free(decoded);
  if (FAILED(hr)) {
    return hr;
  }
  const std::wstring host = Str(parts->Host);
  const size_t start = text.find(L"://");
  // Cut from the whole text and not from the cracked parts, so IsHostAndPort sees all that was
  // written there. When no end character follows, the subtraction from npos leaves a huge count
  // and substr stops at the end of the text.
  const std::wstring authority =
      start == std::wstring::npos ? std::wstring() : text.substr(start + 3, text.find_first_of(L"/?#\\", start + 3) -
                                                                                 (start + 3));
  // The site root is rebuilt from the host: only a plain name that ends with
  // the suffix, so no '?', '#', '@' or escape can move the authority the
  // transport reads, and the token goes nowhere but the service.
  // Host names compare without case, as WQWEB_IsWebStoreLocation reads them.
  const bool inSuffix = !suffix.empty() && host.size() > suffix.size() &&
                        wcsncasecmp(host.c_str() + host.size() - suffix.size(), suffix.c_str(), suffix.size()) == 0 &&
                        IsDnsName(host);
  // The host was tested to be longer than the suffix, so the tenant is never empty. A location
  // without "://" has an empty authority, which cannot equal a host that passed.
  if (parts->Scheme == nullptr || wcscasecmp(parts->Scheme, L"https") != 0 || !inSuffix ||
      !IsHostAndPort(authority, host, parts->Port)) {
    WQWEB_FreeUrlParts(parts);
    return E_INVALID_DATA;
  }
  if (parts->Path == nullptr) {
    WQWEB_FreeUrlParts(parts);
    return E_BAD_PATHNAME;
  }
  const std::wstring tenant = host.substr(0, host.size() - suffix.size());
  // The location's own port, when it names one, stays with the site.
  std::wstring root = L"https://" + tenant + suffix;
  // 443 is the default port of https, so a location that writes it gets the same site root as one
  // that does not.
  if (parts->Port != 0 && parts->Port != 443) {
    root += L":" + std::to_wstring(parts->Port);
  }
  root += L"/";
  std::vector<std::wstring> segments;
  const std::wstring path = parts->Path;
  WQWEB_FreeUrlParts(parts);
  // The test is <= so that a trailing slash yields a last empty segment: "/sites/a/Docs/" splits
  // into "", "sites", "a", "Docs" and "", and rest becomes "/".
  for (size_t begin = 0; begin <= path.size();) {
    size_t end = path.find(L'/', begin);
    if (end == std::wstring::npos) {
      end = path.size();
    }
    segments.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  size_t i = 0;
  while (i < segments.size() && wcscasecmp(segments[i].c_str(), L"sites") != 0) {
    ++i;
  }
  // When no segment is "sites", i equals the size and the first test catches it.
  if (i + 2 >= segments.size() || segments[i + 1].empty() || segments[i + 2].empty()) {
    return E_INVALID_DATA;
  }
  const std::wstring site = segments[i + 1];
  const std::wstring library = segments[i + 2];
  std::wstring rest;
  for (size_t k = i + 3; k < segments.size(); ++k) {
    rest += L"/" + segments[k];
  }
  const std::wstring libraryUrl = root + L"sites/" + site + L"/" + library;
  // Each field gets its own copy. If one fails, those made before are freed and the structure is
  // cleared, so the caller has nothing to free after an error.
  if (FAILED(hr = Hand(tenant, &out->tenant)) || FAILED(hr = Hand(site, &out->site)) ||
      FAILED(hr = Hand(root, &out->siteRoot)) || FAILED(hr = Hand(libraryUrl, &out->libraryUrl)) ||
      FAILED(hr = Hand(rest, &out->rest))) {
    WQWEB_FreeWebStoreLocation(out);
  }
  return hr;
}

HRESULT WQWEB_ParseSiteId(const char* reply, uint32_t size, wchar_t** siteId) {
  if (siteId == nullptr) {
    return E_INVALIDARG;
  }
  WQComPtr<iWQJSONItem> json;
  std::wstring id;
  HRESULT hr = ParseJson(reply, size, &json);
  if (SUCCEEDED(hr)) {
    hr = StringMember(json.Get(), L"id", 0, &id);
  }
  if (FAILED(hr)) {
    return hr;
  }
  // An id "h,s1,w1" gives "s1". With no comma, or just one as in "h,s1", nothing is enclosed and
  // the reply is refused.
  const size_t first = id.find(L',');
  const size_t last = id.rfind(L',');
  if (first == std::wstring::npos || first == last) {
    return E_INVALID_DATA;
  }
  return Hand(id.substr(first + 1, last - first - 1), siteId);
}

// The library URL must be in decoded form, as WQWEB_ParseWebStoreLocation builds it, because each
// webUrl is decoded before the comparison.
HRESULT WQWEB_FindDriveIdByUrl(const char* reply, uint32_t size, const wchar_t* libraryUrl, wchar_t** driveId) {
  if (libraryUrl == nullptr || driveId == nullptr) {
    return E_INVALIDARG;
  }
  WQComPtr<iWQJSONItem> json, drives;
  HRESULT hr = ParseJson(reply, size, &json);
  if (FAILED(hr)) {
    return hr;
  }
  int32_t kind = 0;
  if (FAILED(json->GetMember(L"value", drives.Put(), 0)) || !drives || FAILED(drives->GetKind(&kind)) ||
      kind != eWQJSONKind_Array) {
    return E_INVALID_DATA;
  }
  const uint32_t count = drives->GetCount();
  for (uint32_t i = 0; i < count; ++i) {
    WQComPtr<iWQJSONItem> drive;
    std::wstring webUrl, id;
    if (FAILED(hr = drives->GetElement(static_cast<int32_t>(i), drive.Put())) ||
        FAILED(hr = StringMember(drive.Get(), L"webUrl", 1, &webUrl))) {
      return hr;
    }
    wchar_t* decoded = nullptr;
    if (FAILED(hr = WQWEB_PercentDecodeWide(webUrl.c_str(), &decoded))) {
      return hr;
    }
    const bool match = wcscasecmp(decoded, libraryUrl) == 0;
    free(decoded);
    if (match) {
      // Looked for on the element itself and not deeper, so the id of a nested object cannot be
      // taken for the drive's.
      if (FAILED(hr = StringMember(drive.Get(), L"id", 0, &id))) {
        return hr;
      }
      return Hand(id, driveId);
    }
  }
  return E_NOTFOUND;
}

// A given location decides alone; the tenant counts only when location is NULL, and with both NULL
// nothing matches. The first match in enumeration order ends the walk.
HRESULT WQWEB_FindWebStoreConfig(const wchar_t* location, const wchar_t* tenant, GUID* webAuthId,
                                 wchar_t** folderUrl, wchar_t** tenantOut) {
  const std::wstring wanted = Str(location);
  bool found = false;
  const HRESULT hr = WalkUserStores([&](const WQRegKey* key, const std::wstring&, bool* stop) -> HRESULT {
    bool match = false;
    if (location != nullptr) {
      const std::wstring base = StringValue(key, L"BaseUrl");
      const std::wstring stored = StringValue(key, L"Location");
      // An empty stored URL would be a prefix of every location, hence the test before the prefix
      // comparison.
      match = wcscasecmp(base.c_str(), location) == 0 || (!stored.empty() && StartsWithNoCase(wanted, stored));
    } else if (tenant != nullptr) {
      match = wcscasecmp(StringValue(key, L"Tenant").c_str(), tenant) == 0;
    }
    if (!match) {
      return S_OK;
    }
    *stop = found = true;
    HRESULT result = S_OK;
    if (webAuthId != nullptr) {
      *webAuthId = WQIID_NULL;
      WQREG_QueryGuid(key, L"GuidWebAuth", webAuthId);
    }
    if (folderUrl != nullptr) {
      result = Hand(StringValue(key, L"Location"), folderUrl);
    }
    if (SUCCEEDED(result) && tenantOut != nullptr) {
      result = Hand(StringValue(key, L"Tenant"), tenantOut);
    }
    return result;
  });
  return FAILED(hr) ? hr : found ? S_OK : E_NOTFOUND;
}

// Passes over stores of another tenant, of another origin or with a null id and goes on, so an
// unusable entry does not hide a usable one further along.
HRESULT wqweb::FindTenantSignIn(const std::wstring& tenant, const std::wstring& siteRoot, GUID* webAuthId) {
  bool found = false;
  const HRESULT hr = WalkUserStores([&](const WQRegKey* key, const std::wstring&, bool* stop) -> HRESULT {
    if (wcscasecmp(StringValue(key, L"Tenant").c_str(), tenant.c_str()) != 0) {
      return S_OK;
    }
    // The sign-in was made for the store's own site: another port or host
    // of the tenant is another origin and signs in anew.
    const std::wstring folder = StringValue(key, L"Location");
    // Only the part of the stored folder URL before "_api/" is compared. A folder URL without that
    // marker cannot be placed and is passed over.
    const size_t api = folder.find(L"_api/");
    if (api == std::wstring::npos || WQWEB_IsSameOrigin(folder.substr(0, api).c_str(), siteRoot.c_str()) == 0) {
      return S_OK;
    }
    GUID id = WQIID_NULL;
    WQREG_QueryGuid(key, L"GuidWebAuth", &id);
    if (WQIID_IsNull(id)) {
      return S_OK;
    }
    *webAuthId = id;
    *stop = found = true;
    return S_OK;
  });
  return FAILED(hr) ? hr : found ? S_OK : E_NOTFOUND;
}

// Each store has its own sub-key. A key whose BaseUrl equals the location, case included, is
// written over; otherwise a key named by a new random GUID is made. Saving a location twice
// therefore updates one entry.
HRESULT WQWEB_SaveWebStoreConfig(const wchar_t* location, iWQWebAuth* webAuth, const wchar_t* tenant,
                                 const wchar_t* folderUrl) {
  if (location == nullptr || webAuth == nullptr || tenant == nullptr || folderUrl == nullptr) {
    return E_INVALIDARG;
  }
  GUID authId = WQIID_NULL;
  HRESULT hr = webAuth->GetId(&authId);
  if (FAILED(hr)) {
    return hr;
  }
  WQRegKey product, stores, store;
  WQREG_KeyInit(&product);
  WQREG_KeyInit(&stores);
  WQREG_KeyInit(&store);
  hr = WQREG_OpenUserProductKey(&product, KEY_ALL_ACCESS, 0);
  if (SUCCEEDED(hr)) {
    hr = WQREG_CreateKeyUnder(&stores, &product, WQWEB_WEBSTORE_KEY, KEY_ALL_ACCESS);
  }
  std::wstring existing;
  if (SUCCEEDED(hr)) {
    hr = WalkStores(&stores, [&](const WQRegKey* key, const std::wstring& name, bool* stop) -> HRESULT {
      HRESULT read = S_OK;
      const std::wstring base = StringValue(key, L"BaseUrl", &read);
      if (FAILED(read)) {
        return read;
      }
      if (base == location) {
        existing = name;
        *stop = true;
      }
      return S_OK;
    });
  }
  if (SUCCEEDED(hr) && existing.empty()) {
    GUID id;
    wchar_t text[40];
    hr = WQGUID_CreateRandom(&id);
    if (SUCCEEDED(hr)) {
      WQGUID_ToText(&id, text, 40);
      existing = text;
    }
  }
  wchar_t authText[40] = {0};
  WQGUID_ToText(&authId, authText, 40);
  if (SUCCEEDED(hr)) {
    // The walk is over here, so adding a key cannot upset its enumeration by index.
    hr = WQREG_CreateKeyUnder(&store, &stores, existing.c_str(), KEY_WRITE);
  }
  // GuidWebAuth is written last: if an earlier write fails, a new entry has no sign-in id and
  // FindTenantSignIn passes it over.
  if (SUCCEEDED(hr) && SUCCEEDED(hr = WQREG_SetString(&store, L"BaseUrl", location)) &&
      SUCCEEDED(hr = WQREG_SetString(&store, L"Tenant", tenant)) &&
      SUCCEEDED(hr = WQREG_SetString(&store, L"Location", folderUrl))) {
    hr = WQREG_SetString(&store, L"GuidWebAuth", authText);
  }
  WQREG_KeyRelease(&store);
  WQREG_KeyRelease(&stores);
  WQREG_KeyRelease(&product);
  return FAILED(hr) ? hr : S_OK;
}

// The caller initialises the key beforehand and releases it afterwards, also on failure, as both
// users below do.
HRESULT WQWEB_OpenWebStoreTimerKey(uint32_t access, WQRegKey* key) {
  if (key == nullptr) {
    return E_INVALIDARG;
  }
  WQRegKey product, stores;
  WQREG_KeyInit(&product);
  WQREG_KeyInit(&stores);
  HRESULT hr = WQREG_OpenUserProductKey(&product, access, 0);
  if (SUCCEEDED(hr)) {
    hr = WQREG_CreateKeyUnder(&stores, &product, WQWEB_WEBSTORE_KEY, access);
  }
  if (SUCCEEDED(hr)) {
    hr = WQREG_CreateKeyUnder(key, &stores, WQWEB_WEBSTORE_TIMER_KEY, access);
  }
  WQREG_KeyRelease(&stores);
  WQREG_KeyRelease(&product);
  return hr;
}

// The interval is 300 s of 10,000,000 units each, 3,000,000,000 in all: a stamp 299 s old gives
// 2,990,000,000 and E_CANCEL, one of exactly 300 s lets the attempt through. The stamp is set
// before the attempt, so an attempt that is never followed by WQWEB_EndTenantSignIn holds back the
// next one.
HRESULT WQWEB_BeginTenantSignIn(const wchar_t* tenant) {
  if (tenant == nullptr) {
    return E_INVALIDARG;
  }
  WQFileTime now = 0;
  // Without a clock the interval cannot be judged, so the sign-in is held back.
  if (FAILED(wqweb::Now(&now))) {
    return E_CANCEL;
  }
  WQRegKey key;
  WQREG_KeyInit(&key);
  if (SUCCEEDED(WQWEB_OpenWebStoreTimerKey(KEY_READ, &key))) {
    WQFileTime last = 0;
    uint32_t size = sizeof(last);
    // A stamp in the future (a clock set back) does not hold the sign-in.
    if (SUCCEEDED(WQREG_QueryBinary(&key, tenant, &last, &size)) && size == sizeof(last) && now >= last &&
        now - last < kSignInBackOff) {
      WQREG_KeyRelease(&key);
      return E_CANCEL;
    }
  }
  // The read handle is given up before the same variable takes one opened for writing.
  WQREG_KeyRelease(&key);
  HRESULT hr = WQWEB_OpenWebStoreTimerKey(KEY_WRITE, &key);
  if (SUCCEEDED(hr)) {
    hr = WQREG_SetBinary(&key, tenant, &now, sizeof(now));
  }
  WQREG_KeyRelease(&key);
  return FAILED(hr) ? hr : S_OK;
}

// Removes the stamp, so the next WQWEB_BeginTenantSignIn passes at once. A failed removal is not
// reported; the old stamp then holds until it is five minutes old.
void WQWEB_EndTenantSignIn(const wchar_t* tenant) {
  WQRegKey key;
  WQREG_KeyInit(&key);
  if (tenant != nullptr && SUCCEEDED(WQWEB_OpenWebStoreTimerKey(KEY_WRITE, &key))) {
    WQREG_DeleteValue(&key, tenant);
  }
  WQREG_KeyRelease(&key);
}

// The caller owns the text. A NULL from the formatter is reported as E_OUTOFMEMORY whatever its
// reason.
HRESULT WQWEB_BuildSignInPromptText(const wchar_t* siteRoot, wchar_t** text) {
  if (siteRoot == nullptr || text == nullptr) {
    return E_INVALIDARG;
  }
  *text = WQRES_FormatString(kSignInPromptText, siteRoot);
  return *text != nullptr ? S_OK : E_OUTOFMEMORY;
}
