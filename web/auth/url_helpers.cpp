// URL helpers: the scheme table, analysis, joining, splitting, cracking and
// building of wide-string URLs.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cwchar>
#include <cwctype>
#include <string>

#include "auth/text_util.h"
#include "foundation/wqfile.h"
#include "foundation/wqfs.h"
#include "foundation/wqstring.h"
#include "web/wqurl.h"

using wqweb::Hand;
using wqweb::Str;

namespace {

// One row of the scheme table. The port is what DefaultPort falls back to, with 0 for a scheme
// that has none, and hierarchical is 1 where BuildUrl writes "://" after the scheme and 0 where it
// writes ":". Join also reads it to decide whether a joined text may stand without a leading
// slash.
struct SchemeRow {
  const wchar_t* name;
  uint32_t port;
  uint32_t hierarchical;
};

// Tried in this order; the first whose name matches the URL's beginning wins
// (so "https" comes before "http" and "wss" before "ws").
constexpr SchemeRow kSchemes[] = {
    {L"https", 443, 1}, {L"http", 80, 1},   {L"file", 0, 1},    {L"wss", 443, 1},   {L"ws", 80, 1},
    {L"telnet", 23, 1}, {L"mailto", 25, 0}, {L"imaps", 993, 0}, {L"imap", 143, 0},  {L"pop3s", 995, 0},
    {L"pop3", 110, 0},  {L"smtps", 465, 0}, {L"smtp", 25, 0},   {L"sftp", 22, 1},   {L"ftps", 900, 1},
    {L"ftp", 21, 1},    {L"svn", 3690, 1},
};

const SchemeRow* FindScheme(const wchar_t* url) {
  if (url == nullptr || url[0] == L'\0' || url[0] == L'.' || url[0] == L'/') {
    return nullptr;
  }
  for (const SchemeRow& row : kSchemes) {
    if (wcsncasecmp(url, row.name, wcslen(row.name)) == 0) {
      return &row;
    }
  }
  return nullptr;
}

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// The port text read in decimal; digits only, 0 for none or too large.
uint32_t ReadPort(const std::wstring& text) {
  uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') {
      break;
    }
    // The sum is 64 bits wide and checked after each digit, so it is at most ten times the 32-bit
    // limit plus 9 and cannot wrap before the test below. "8080" gives 8080, and "80x" stops at
    // the 'x' with 80.
    value = value * 10 + static_cast<uint64_t>(c - L'0');
    if (value > 0xFFFFFFFFull) {
      return 0;
    }
  }
  return static_cast<uint32_t>(value);
}

// The lookup's result can be ignored because it writes the port only on success; an unknown scheme
// leaves the 0 set here, which callers read as "no port known".
uint32_t DefaultPort(const wchar_t* url) {
  uint32_t port = 0;
  WQWEB_GetSchemeDefaultPort(url, &port, nullptr);
  return port;
}

// What Analyze concludes about a URL. The separator stays null exactly when hasAuthority is 0, and
// the port is filled only where a scheme row was matched without "://" in the text.
struct Analysis {
  int32_t hasAuthority = 0;
  const wchar_t* separator = nullptr;  // static text
  uint32_t port = 0;
};

// Decides from the first '/', the first '@' and the scheme table how the URL begins. "://"
// anywhere settles it at once and leaves the port at 0. Otherwise "mailto:a@b" yields ":" with
// port 25, "a@b" yields "://" with port 0, and "/docs" has no authority. The "://" may be an
// assumption about a text that doesn't contain it, so callers still have to search for it.
HRESULT Analyze(const wchar_t* url, Analysis* a) {
  if (url == nullptr) {
    return E_INVALIDARG;
  }
  if (wcsstr(url, L"://") != nullptr) {
    a->hasAuthority = 1;
    a->separator = L"://";
    return S_OK;
  }
  const wchar_t* slash = wcschr(url, L'/');
  const wchar_t* at = wcschr(url, L'@');
  const SchemeRow* row = FindScheme(url);
  if (slash != nullptr) {
    // A leading "//" is not the start of a path, so the search goes on behind it. "//server/x"
    // continues with the second slash found, while "//server" has none and is refused.
    if (slash[1] == L'/') {
      slash = wcschr(slash + 2, L'/');
      if (slash == nullptr) {
        return E_INVALID_DATA;
      }
    }
    // An '@' counts as user information only ahead of the path's slash; in "host/a@b" it belongs
    // to the path and the scheme test further down decides.
    if (at != nullptr && at < slash) {
      a->hasAuthority = 1;
      a->separator = L"://";
      return S_OK;
    }
  } else if (at != nullptr) {
    a->hasAuthority = 1;
    a->separator = row != nullptr ? L":" : L"://";
    a->port = row != nullptr ? row->port : 0;
    return S_OK;
  }
  // Reached without "://" and without a deciding '@': "imap:host" takes ":" and port 143 from its
  // row.
  if (row != nullptr) {
    a->hasAuthority = 1;
    a->separator = L":";
    a->port = row->port;
  } else if (url[0] == L'/') {
    a->hasAuthority = 0;
  } else {
    a->hasAuthority = 1;
    a->separator = L"://";
  }
  return S_OK;
}

void SplitAuthority(const std::wstring& url, std::wstring* authority, std::wstring* path) {
  size_t i = 0;
  while (i < url.size()) {
    if (url[i] == L'/') {
      if (i + 1 < url.size() && url[i + 1] == L'/') {
        // Both slashes are stepped over together; moving by one would take the second slash of
        // "://" for the start of the path.
        i += 2;
        continue;
      }
      *authority = url.substr(0, i);
      *path = url.substr(i);
      return;
    }
    ++i;
  }
  *authority = url;
  *path = L"/";
}

std::wstring Join(const wchar_t* baseText, const wchar_t* relativeText, bool trailingSlash) {
  std::wstring base = Str(baseText);
  std::wstring relative = Str(relativeText);
  if (base.size() >= 2 && base[0] == L'.' && IsSeparator(base[1])) {
    base.erase(0, 2);
  }
  if (!base.empty() && IsSeparator(base.back())) {
    base.pop_back();
  }
  // Taken after the trimming, so a base of "/" counts as empty here and adds no separator of its
  // own; the root slash comes back at the end.
  const bool needSeparator = !base.empty();
  if (relative.size() >= 2 && relative[0] == L'.' && IsSeparator(relative[1])) {
    relative.erase(0, 2);
  } else if (!relative.empty() && IsSeparator(relative[0])) {
    relative.erase(0, 1);
  }
  std::wstring result = base;
  if (needSeparator && !relative.empty()) {
    result += L'/';
  }
  result += relative;
  if (result.empty()) {
    return L"/";
  }
  if (trailingSlash && !IsSeparator(result.back())) {
    result += L'/';
  }
  if (result.find(L"://") != std::wstring::npos || IsSeparator(result[0])) {
    return result;
  }
  // A text that begins with a hierarchical scheme's name is left as it is even without "://". The
  // other rows, such as mailto, fall through and are rooted with a slash like plain paths.
  const SchemeRow* row = FindScheme(result.c_str());
  if (row != nullptr && row->hierarchical == 1) {
    return result;
  }
  return L"/" + result;
}

// Gives null instead of an empty string, so a part the URL lacks shows up as a null field in what
// WQWEB_CrackUrl returns.
HRESULT HandOrNull(const std::wstring& s, wchar_t** out) {
  if (s.empty()) {
    *out = nullptr;
    return S_OK;
  }
  return Hand(s, out);
}

}  // namespace

// Either output may be null. On E_NOTFOUND neither is written, which DefaultPort relies on.
HRESULT WQWEB_GetSchemeDefaultPort(const wchar_t* url, uint32_t* port, uint32_t* hierarchical) {
  const SchemeRow* row = FindScheme(url);
  if (row == nullptr) {
    return E_NOTFOUND;
  }
  if (port != nullptr) {
    *port = row->port;
  }
  if (hierarchical != nullptr) {
    *hierarchical = row->hierarchical;
  }
  return S_OK;
}

// The outputs are written only after the last step that can fail, so a failed call leaves them as
// they were. The separator is a copy owned by the caller, or null when the URL has no authority.
HRESULT WQWEB_AnalyzeUrl(const wchar_t* url, int32_t* hasAuthority, wchar_t** separator, uint32_t* port) {
  Analysis a;
  HRESULT hr = Analyze(url, &a);
  if (FAILED(hr)) {
    return hr;
  }
  wchar_t* sep = nullptr;
  if (separator != nullptr && a.separator != nullptr) {
    hr = Hand(a.separator, &sep);
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (hasAuthority != nullptr) {
    *hasAuthority = a.hasAuthority;
  }
  if (separator != nullptr) {
    *separator = sep;
  }
  // A zero port is not reported: the caller's variable keeps its earlier value, so it must be
  // initialised before the call.
  if (port != nullptr && a.port != 0) {
    *port = a.port;
  }
  return S_OK;
}

HRESULT WQWEB_GetOsText(wchar_t** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return Hand(L"Linux x86_64", out);
}

HRESULT WQWEB_BuildUserAgent(const wchar_t* templ, const wchar_t* product, wchar_t** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  const std::wstring source = templ != nullptr ? templ : L"Mozilla/5.0 (#OS#) #PRODUCT#";
  const std::wstring productText = Str(product);
  std::wstring result;
  // One left-to-right pass: replacement texts are never searched again.
  for (size_t i = 0; i < source.size();) {
    // The compare clips its range at the end of the source, so a marker cut short there, such as
    // "#OS", simply doesn't match and is copied character by character.
    if (source.compare(i, 4, L"#OS#") == 0) {
      result += L"Linux x86_64";
      i += 4;
    } else if (source.compare(i, 9, L"#PRODUCT#") == 0) {
      result += productText;
      i += 9;
    } else {
      result += source[i++];
    }
  }
  return Hand(result, out);
}

// Packs the three decimal digits into one hex digit each, so the status stays readable in the
// result: 404 becomes 0x80770404 and 200 becomes 0x00770200. From 400 on the top bit is set and
// FAILED is true; redirects such as 302 still count as success. Anything outside 100 to 599 has no
// such form and gives E_INTERNAL.
HRESULT WQWEB_HResultFromHttpStatus(uint32_t status) {
  if (status < 100 || status >= 600) {
    return E_INTERNAL;
  }
  const uint32_t bits = (status / 100) << 8 | ((status / 10) % 10) << 4 | (status % 10);
  return static_cast<HRESULT>((status < 400 ? 0x00770000u : 0x80770000u) | bits);
}

HRESULT WQWEB_JoinUrl(const wchar_t* base, const wchar_t* relative, wchar_t** out, int32_t trailingSlash) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return Hand(Join(base, relative, trailingSlash != 0), out);
}

// The same join as WQWEB_JoinUrl, handed out as a counted string; the output is written only once
// the allocation has succeeded.
HRESULT WQWEB_JoinUrlToBstr(const wchar_t* base, const wchar_t* relative, WQBstr* out, int32_t trailingSlash) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  const std::wstring joined = Join(base, relative, trailingSlash != 0);
  WQBstr copy = WQBSTR_AllocLen(joined.c_str(), static_cast<uint32_t>(joined.size()));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = copy;
  return S_OK;
}

// Splits at the last separator, which goes to neither half: "a/b" gives "a" and "b". Without a
// separator the parent is "/" and the leaf is the whole text; an empty text or a lone slash gives
// "/" and an empty leaf. Both outputs are optional.
HRESULT WQWEB_SplitLastSegment(const wchar_t* path, wchar_t separator, wchar_t** parent, wchar_t** leaf) {
  std::wstring text = Str(path);
  std::wstring parentText = L"/";
  std::wstring leafText;
  if (!(text.empty() || text == L"/" || text == L"\\")) {
    size_t at = text.rfind(separator);
    // One trailing separator is dropped and the search repeated, so "a/b/" splits like "a/b"
    // instead of giving an empty leaf.
    if (at != std::wstring::npos && at + 1 == text.size()) {
      text.pop_back();
      at = text.rfind(separator);
    }
    if (at != std::wstring::npos) {
      parentText = text.substr(0, at);
      leafText = text.substr(at + 1);
    } else {
      leafText = text;
    }
  }
  wchar_t* p = nullptr;
  // The parent copy stays in a local until the leaf exists; if the leaf fails, it is freed here
  // and the caller's parent pointer is untouched.
  if (parent != nullptr) {
    HRESULT hr = Hand(parentText, &p);
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (leaf != nullptr) {
    HRESULT hr = Hand(leafText, leaf);
    if (FAILED(hr)) {
      free(p);
      return hr;
    }
  }
  if (parent != nullptr) {
    *parent = p;
  }
  return S_OK;
}

// A null text is not an error: it gives a null output with S_OK, so callers have to expect null
// after success.
HRESULT WQWEB_ForwardSlashes(const wchar_t* text, wchar_t** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  if (text == nullptr) {
    *out = nullptr;
    return S_OK;
  }
  std::wstring copy = text;
  for (wchar_t& c : copy) {
    if (c == L'\\') {
      c = L'/';
    }
  }
  return Hand(copy, out);
}

HRESULT WQWEB_SplitAuthorityPath(const wchar_t* url, wchar_t** authority, wchar_t** path) {
  std::wstring a;
  std::wstring p;
  SplitAuthority(Str(url), &a, &p);
  wchar_t* first = nullptr;
  if (authority != nullptr) {
    HRESULT hr = Hand(a, &first);
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (path != nullptr) {
    HRESULT hr = Hand(p, path);
    if (FAILED(hr)) {
      free(first);
      return hr;
    }
  }
  if (authority != nullptr) {
    *authority = first;
  }
  return S_OK;
}

HRESULT WQWEB_StripPort(const wchar_t* url, wchar_t** withoutPort, uint32_t* port) {
  if (withoutPort == nullptr) {
    return E_INVALIDARG;
  }
  if (url == nullptr || url[0] == L'\0') {
    if (port != nullptr) {
      *port = 0;
    }
    return Hand(L"", withoutPort);
  }
  Analysis a;
  HRESULT hr = Analyze(url, &a);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring result = url;
  uint32_t found = 0;
  if (a.hasAuthority == 0) {
    found = a.port;
  } else {
    std::wstring authority;
    std::wstring path;
    SplitAuthority(url, &authority, &path);
    const size_t sep = authority.find(a.separator);
    // Unlike WQWEB_CrackUrl, this refuses a URL whose separator was only assumed: "example.com/a"
    // is analysed as "://", which its authority "example.com" doesn't contain.
    if (sep == std::wstring::npos) {
      return E_INVALID_DATA;
    }
    const size_t afterSep = sep + wcslen(a.separator);
    const size_t colon = authority.rfind(L':');
    // The last colon is a port's only if it lies behind the separator, which rules out the
    // scheme's own colon, and has no '@' after it, which rules out the one in "user:pw@host".
    if (colon != std::wstring::npos && colon >= afterSep &&
        authority.find(L'@', colon) == std::wstring::npos) {
      found = ReadPort(authority.substr(colon + 1));
      result = Join(authority.substr(0, colon).c_str(), path.c_str(), false);
    }
    // Zero covers a missing port, a written 0 and one ReadPort rejected; the scheme's default
    // stands in for them, or 0 if the scheme isn't in the table.
    if (found == 0) {
      found = DefaultPort(url);
    }
  }
  hr = Hand(result, withoutPort);
  if (SUCCEEDED(hr) && port != nullptr) {
    *port = found;
  }
  return hr;
}

// Frees the block and its texts, the user and password through FreeSecretText. WQWEB_CrackUrl also
// calls it on a partly filled block, whose remaining fields are still null from calloc.
void WQWEB_FreeUrlParts(WQWEB_UrlParts* parts) {
  if (parts == nullptr) {
    return;
  }
  free(parts->Scheme);
  wqweb::FreeSecretText(parts->User);
  wqweb::FreeSecretText(parts->Password);
  free(parts->Host);
  free(parts->Path);
  free(parts->Query);
  free(parts->Fragment);
  free(parts);
}

HRESULT WQWEB_CrackUrl(const wchar_t* url, WQWEB_UrlParts** out) {
  if (url == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  Analysis a;
  HRESULT hr = Analyze(url, &a);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring scheme, user, password, host, path;
  uint32_t port = 0;
  if (a.hasAuthority != 0) {
    std::wstring authority;
    SplitAuthority(url, &authority, &path);
    std::wstring rest = authority;
    // If the separator was only assumed, as for "example.com/a", the scheme stays empty and the
    // whole authority is read as user information, host and port.
    const size_t sep = a.separator != nullptr ? authority.find(a.separator) : std::wstring::npos;
    if (sep != std::wstring::npos) {
      scheme = authority.substr(0, sep);
      rest = authority.substr(sep + wcslen(a.separator));
    }
    // The last '@' ends the user information, so an '@' inside the password stays there. The first
    // colon then ends the user name: "bob:p:w@host" gives the password "p:w".
    const size_t at = rest.rfind(L'@');
    if (at != std::wstring::npos) {
      const std::wstring info = rest.substr(0, at);
      rest.erase(0, at + 1);
      const size_t colon = info.find(L':');
      user = info.substr(0, colon);
      if (colon != std::wstring::npos) {
        password = info.substr(colon + 1);
      }
    }
    const size_t colon = rest.find(L':');
    host = rest.substr(0, colon);
    if (colon != std::wstring::npos) {
      port = ReadPort(rest.substr(colon + 1));
    }
    if (port == 0) {
      port = DefaultPort(url);
    }
  } else {
    path = url;
  }
  std::wstring query, fragment;
  // The fragment is cut off before the query is searched, so a '?' behind the '#' stays in the
  // fragment: "/a?x#b?c" gives query "x" and fragment "b?c". Both are stored without their marks,
  // which WQWEB_BuildUrl adds again.
  const size_t hash = path.rfind(L'#');
  if (hash != std::wstring::npos) {
    fragment = path.substr(hash + 1);
    path.erase(hash);
  }
  const size_t question = path.rfind(L'?');
  if (question != std::wstring::npos) {
    query = path.substr(question + 1);
    path.erase(question);
  }
  // SplitAuthority returns "/" also for a URL without a path, so a bare slash is treated as no
  // path and its field stays null.
  if (path == L"/") {
    path.clear();
  }
  // Zeroed memory is needed: the fields not yet filled must be null if a copy in the loop below
  // fails and the block is freed halfway.
  WQWEB_UrlParts* parts = static_cast<WQWEB_UrlParts*>(calloc(1, sizeof(WQWEB_UrlParts)));
  if (parts == nullptr) {
    return E_OUTOFMEMORY;
  }
  parts->Port = port;
  const std::pair<const std::wstring*, wchar_t**> fields[] = {
      {&scheme, &parts->Scheme}, {&user, &parts->User},   {&password, &parts->Password},
      {&host, &parts->Host},     {&path, &parts->Path},   {&query, &parts->Query},
      {&fragment, &parts->Fragment},
  };
  for (const auto& field : fields) {
    hr = HandOrNull(*field.first, field.second);
    if (FAILED(hr)) {
      WQWEB_FreeUrlParts(parts);
      return hr;
    }
  }
  wqweb::WipeString(&password);
  *out = parts;
  return S_OK;
}

// Puts the parts together in URL order, skipping null or empty ones. A password is written only
// along with a user. Parts from WQWEB_CrackUrl are accepted as they are, since a query or fragment
// may come with or without its leading mark.
HRESULT WQWEB_BuildUrl(const WQWEB_UrlParts* parts, wchar_t** out) {
  if (parts == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  std::wstring url;
  if (!wqweb::Empty(parts->Scheme)) {
    url += parts->Scheme;
    const std::wstring probe = std::wstring(parts->Scheme) + L":";
    const SchemeRow* row = FindScheme(probe.c_str());
    // A scheme missing from the table is written with "://" like a hierarchical one; only rows
    // marked 0 get ":", as in "mailto:".
    url += (row == nullptr || row->hierarchical == 1) ? L"://" : L":";
  }
  if (!wqweb::Empty(parts->User)) {
    url += parts->User;
    if (!wqweb::Empty(parts->Password)) {
      url += L":";
      url += parts->Password;
    }
    url += L"@";
  }
  std::wstring joined;
  if (parts->Port != 0) {
    std::wstring host = Str(parts->Host);
    if (!host.empty() && host.back() == L'/') {
      host.pop_back();
    }
    host += L":" + std::to_wstring(parts->Port);
    // With a port and no path the result ends in a slash: host "h" and port 8443 give "h:8443/".
    // Without a port, Join isn't asked for a trailing slash.
    joined = wqweb::Empty(parts->Path) ? Join(host.c_str(), L"/", true) : Join(host.c_str(), parts->Path, false);
  } else {
    joined = Join(parts->Host, parts->Path, false);
  }
  if (!joined.empty() && joined[0] == L'/') {
    joined.erase(0, 1);
  }
  url += joined;
  if (!wqweb::Empty(parts->Query)) {
    if (parts->Query[0] != L'?') {
      url += L"?";
    }
    url += parts->Query;
  }
  if (!wqweb::Empty(parts->Fragment)) {
    if (parts->Fragment[0] != L'#') {
      url += L"#";
    }
    url += parts->Fragment;
  }
  HRESULT hr = Hand(url, out);
  // The assembled text may contain the password, so it is wiped after the copy is made, whether or
  // not that succeeded.
  wqweb::WipeString(&url);
  return hr;
}

// Borrows a fresh name from the temp-file maker, deletes the file and returns only a path. With a
// null folder that is the temp path itself, whose ownership passes to the caller; otherwise just
// the last part of the name is combined with the folder and the temp text is freed.
HRESULT WQWEB_MakeDownloadTempPath(const wchar_t* folder, wchar_t** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* temp = nullptr;
  HRESULT hr = WQFILE_CreateTempFile(&temp, 1);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQFILE_Delete(temp);
  if (SUCCEEDED(hr)) {
    if (folder == nullptr) {
      *out = temp;
      return S_OK;
    }
    const wchar_t* slash = wcsrchr(temp, L'/');
    hr = slash == nullptr ? E_INTERNAL : WQPATH_Combine(folder, slash + 1, out);
  }
  free(temp);
  return hr;
}

namespace {

bool IsAsciiAlpha(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
bool IsAsciiDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// A registered name as a transport resolves it: letters, digits, '-', '.'
// and '_' only, so no escape, blank or look-alike can name another host.
bool IsPlainHostName(const std::wstring& host) {
  if (host.empty()) {
    return false;
  }
  for (wchar_t c : host) {
    if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != L'-' && c != L'.' && c != L'_') {
      return false;
    }
  }
  return true;
}

// "[...]" holding an IPv6 address: what the transport would connect to,
// nothing it refuses or reads otherwise.
bool IsAddressLiteral(const std::wstring& host) {
  if (host.size() < 3 || host.size() > 48 || host.front() != L'[' || host.back() != L']') {
    return false;
  }
  std::string inner;
  for (size_t i = 1; i + 1 < host.size(); ++i) {
    const wchar_t c = host[i];
    // Checked before the cast to char, which keeps only the low bits: U+0131 would otherwise turn
    // into '1' and pass as a digit.
    if (!IsAsciiDigit(c) && !(c >= L'a' && c <= L'f') && !(c >= L'A' && c <= L'F') && c != L':' && c != L'.') {
      return false;
    }
    inner += static_cast<char>(c);
  }
  in6_addr address;
  return inet_pton(AF_INET6, inner.c_str(), &address) == 1;
}

}  // namespace

HRESULT WQWEB_GetUrlOrigin(const wchar_t* url, wchar_t** scheme, wchar_t** host, uint32_t* port) {
  if (url == nullptr) {
    return E_INVALIDARG;
  }
  const std::wstring text = url;
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://".
  size_t i = 0;
  while (i < text.size() && (IsAsciiAlpha(text[i]) || (i != 0 && (IsAsciiDigit(text[i]) || text[i] == L'+' ||
                                                                   text[i] == L'-' || text[i] == L'.')))) {
    ++i;
  }
  if (i == 0 || text.compare(i, 3, L"://") != 0) {
    return E_INVALID_DATA;
  }
  std::wstring lowScheme = text.substr(0, i);
  for (wchar_t& c : lowScheme) {
    c = static_cast<wchar_t>(towlower(c));
  }
  const size_t start = i + 3;
  // The authority ends at the first '/', '?' or '#'.
  size_t end = start;
  while (end < text.size() && text[end] != L'/' && text[end] != L'?' && text[end] != L'#') {
    ++end;
  }
  const std::wstring authority = text.substr(start, end - start);
  // User information and backslashes are where parsers disagree on the
  // host: such links are refused, not guessed at.
  if (authority.find_first_of(L"@\\") != std::wstring::npos) {
    return E_INVALID_DATA;
  }
  for (wchar_t c : text) {
    if (c <= L' ' || c == 0x7F) {
      return E_INVALID_DATA;
    }
  }
  std::wstring name = authority;
  std::wstring portText;
  const size_t close = authority.rfind(L']');
  const size_t colon = authority.rfind(L':');
  // A colon inside the brackets belongs to the address. In "[::1]" the last colon is at 2, before
  // the ']' at 4, so there is no port; in "[::1]:8080" it is at 5 and starts one.
  const bool hasPort = colon != std::wstring::npos && (close == std::wstring::npos || colon > close);
  if (hasPort) {
    name = authority.substr(0, colon);
    portText = authority.substr(colon + 1);
  }
  if (!IsPlainHostName(name) && !IsAddressLiteral(name)) {
    return E_INVALID_DATA;
  }
  uint32_t number = 0;
  if (hasPort) {
    if (portText.empty() || portText.size() > 5) {
      return E_INVALID_DATA;
    }
    for (wchar_t c : portText) {
      if (!IsAsciiDigit(c)) {
        return E_INVALID_DATA;
      }
      number = number * 10 + static_cast<uint32_t>(c - L'0');
    }
    if (number == 0 || number > 65535) {
      return E_INVALID_DATA;
    }
  } else if (lowScheme == L"https") {
    number = 443;
  } else if (lowScheme == L"http") {
    number = 80;
  } else {
    return E_INVALID_DATA;  // no port to compare without a known default
  }
  // Lowered so that WQWEB_IsSameOrigin can compare exactly; the host checks above have let through
  // only ASCII.
  for (wchar_t& c : name) {
    c = static_cast<wchar_t>(towlower(c));
  }
  wchar_t* madeScheme = nullptr;
  wchar_t* madeHost = nullptr;
  HRESULT hr;
  // The scheme is copied first, so when the host's copy fails the scheme's is the one to free; if
  // the scheme's own copy failed, the host is not tried.
  if ((scheme != nullptr && FAILED(hr = Hand(lowScheme, &madeScheme))) ||
      (host != nullptr && FAILED(hr = Hand(name, &madeHost)))) {
    free(madeScheme);
    return hr;
  }
  if (scheme != nullptr) {
    *scheme = madeScheme;
  }
  if (host != nullptr) {
    *host = madeHost;
  }
  if (port != nullptr) {
    *port = number;
  }
  return S_OK;
}

int32_t WQWEB_IsSameOrigin(const wchar_t* url, const wchar_t* other) {
  wchar_t *schemeA = nullptr, *hostA = nullptr, *schemeB = nullptr, *hostB = nullptr;
  uint32_t portA = 0, portB = 0;
  // The order matters: the comparisons run only after both calls succeeded, when all four texts
  // exist. The frees below cover those that were never set.
  bool same = SUCCEEDED(WQWEB_GetUrlOrigin(url, &schemeA, &hostA, &portA)) &&
              SUCCEEDED(WQWEB_GetUrlOrigin(other, &schemeB, &hostB, &portB)) && wcscmp(schemeA, schemeB) == 0 &&
              wcscmp(hostA, hostB) == 0 && portA == portB;
  free(schemeA);
  free(hostA);
  free(schemeB);
  free(hostB);
  return same ? 1 : 0;
}
