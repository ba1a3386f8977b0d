// Plain functions on wide-string URLs: default ports of schemes, analysis,
// splitting, joining, cracking and building URLs, percent coding, the user
// agent and HTTP statuses as result codes. No state, no lock. Results are
// new malloc'd strings the caller frees; outs are written only on success.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

// Looks the URL's scheme up in the scheme table (case-insensitive, for the
// length of the scheme name). E_NOTFOUND for NULL, empty, a URL beginning
// with '.' or '/', or an unknown scheme. Both outs optional.
HRESULT WQWEB_GetSchemeDefaultPort(const wchar_t* url, uint32_t* port, uint32_t* hierarchical);
// Whether the URL has an authority, and the separator after its scheme
// ("://" or ":", NULL for none). The port is written only when a default
// port other than 0 was found. E_INVALIDARG for NULL, E_INVALID_DATA for
// "//host" without a further '/'.
HRESULT WQWEB_AnalyzeUrl(const wchar_t* url, int32_t* hasAuthority, wchar_t** separator, uint32_t* port);

HRESULT WQWEB_GetOsText(wchar_t** out);
// "#OS#" and "#PRODUCT#" of the template (default "Mozilla/5.0 (#OS#)
// #PRODUCT#") replaced.
HRESULT WQWEB_BuildUserAgent(const wchar_t* templ, const wchar_t* product, wchar_t** out);
// 100-399 in facility 0x77 as success, 400-599 as failure, digits packed as
// nibbles (404 -> 0x80770404); anything else E_INTERNAL.
HRESULT WQWEB_HResultFromHttpStatus(uint32_t status);

HRESULT WQWEB_JoinUrl(const wchar_t* base, const wchar_t* relative, wchar_t** out, int32_t trailingSlash);
HRESULT WQWEB_JoinUrlToBstr(const wchar_t* base, const wchar_t* relative, WQBstr* out, int32_t trailingSlash);
// Parent and leaf at the last separator; both outs optional.
HRESULT WQWEB_SplitLastSegment(const wchar_t* path, wchar_t separator, wchar_t** parent, wchar_t** leaf);
HRESULT WQWEB_ForwardSlashes(const wchar_t* text, wchar_t** out);
// Authority (scheme and host, "https://h:1") and path (from the first '/'
// that is not one of a pair, else "/").
HRESULT WQWEB_SplitAuthorityPath(const wchar_t* url, wchar_t** authority, wchar_t** path);
HRESULT WQWEB_StripPort(const wchar_t* url, wchar_t** withoutPort, uint32_t* port);

// Parts of a URL; a text is NULL when its part is absent or empty. Freed
// with WQWEB_FreeUrlParts (each text, then the record).
struct WQWEB_UrlParts {
  wchar_t* Scheme;
  wchar_t* User;
  wchar_t* Password;
  wchar_t* Host;
  uint32_t Port;
  wchar_t* Path;
  wchar_t* Query;
  wchar_t* Fragment;
};
HRESULT WQWEB_CrackUrl(const wchar_t* url, WQWEB_UrlParts** out);
HRESULT WQWEB_BuildUrl(const WQWEB_UrlParts* parts, wchar_t** out);
void WQWEB_FreeUrlParts(WQWEB_UrlParts* parts);

// Scheme, host and port of an absolute URL read as RFC 3986 and the
// transport read them: the authority ends at the first '/', '?' or '#';
// user information, a backslash, a blank or control character, a host with
// anything but letters, digits, "-._" (or a bracketed address) and a bad
// port give E_INVALID_DATA. Scheme and host come lower-case; a missing port
// takes 443 for https and 80 for http (other schemes need one). Outs
// optional. This is what decides where credentials may go.
HRESULT WQWEB_GetUrlOrigin(const wchar_t* url, wchar_t** scheme, wchar_t** host, uint32_t* port);
// 1 when both URLs parse with WQWEB_GetUrlOrigin to the same scheme, host
// and port; 0 otherwise, also when either does not parse.
int32_t WQWEB_IsSameOrigin(const wchar_t* url, const wchar_t* other);

// A path for a download: a fresh unique temporary file name (the file made
// and deleted again), inside the folder when one is given.
HRESULT WQWEB_MakeDownloadTempPath(const wchar_t* folder, wchar_t** out);

// ---------------------------------------------------------------------------
// Percent coding. Letters and digits (ASCII) and the kept characters stay,
// every other byte becomes '%' and two lower-case hexadecimal digits.

// Kept sets of WQWEB_PercentEncode.
enum : uint32_t {
  WQWEB_KEEP_RESERVED = 1,     // :/?#[]@!$&'()*+,;=
  WQWEB_KEEP_GEN_DELIMS = 2,   // :/?#[]@
  WQWEB_KEEP_SUB_DELIMS = 3,   // !$&'()*+,;=
  WQWEB_KEEP_URL = 4,          // :/?#[]@!$&'()*+,;=-._~
};
// The characters RFC 3986 leaves unreserved besides letters and digits: what
// every value put into a query or a form body keeps.
inline constexpr const char* WQWEB_UNRESERVED = "-._~";

HRESULT WQWEB_PercentEncodeBytes(const uint8_t* bytes, uint32_t size, const char* kept, uint8_t** out,
                                 uint32_t* outSize);
// With decodeFirst the text is decoded first (kept as it is when that
// decoding finds a malformed escape). The result is NUL-terminated.
HRESULT WQWEB_PercentEncode(const char* text, char** out, int32_t decodeFirst, uint32_t keptSet);
HRESULT WQWEB_PercentEncodeWideToUtf8(const wchar_t* text, char** out, int32_t decodeFirst, uint32_t keptSet);
HRESULT WQWEB_PercentEncodeWide(const wchar_t* text, wchar_t** out, int32_t decodeFirst, uint32_t keptSet);
// A wide value as UTF-8 with only letters, digits and "-._~" kept, as a new
// wide string: the form for query and form-body values.
HRESULT WQWEB_EncodeQueryValue(const wchar_t* text, wchar_t** out);
// An id a server gave, as one path segment of a URL: letters, digits,
// "-._~", the sub-delimiters and '@' kept, everything else (among it '/',
// '?', '#', ':' and '%') encoded; "." and ".." have their dots encoded
// so that no dot segment is removed. Ordinary ids come back unchanged.
HRESULT WQWEB_EncodeIdSegment(const wchar_t* text, wchar_t** out);
// '%' and two hexadecimal digits (either case) become that byte; '+' stays.
// E_INVALID_DATA for a '%' without two digits after it.
HRESULT WQWEB_PercentDecode(const char* text, char** out);
HRESULT WQWEB_PercentDecodeToWide(const char* text, wchar_t** out);
HRESULT WQWEB_PercentDecodeWide(const wchar_t* text, wchar_t** out);
// Lower-case digit of the low four bits; value of a hexadecimal digit, -1
// for any other character.
char WQWEB_HexDigit(uint32_t value);
int32_t WQWEB_HexValue(int32_t character);
