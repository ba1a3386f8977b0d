// URL helpers: the scheme table, joining, splitting, cracking and building,
// percent coding and HTTP statuses.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <strings.h>

#include <cstdlib>
#include <string>

#include "foundation/wqstring.h"
#include "support/web_env.h"
#include "web/wqurl.h"

namespace url_test {

namespace {

std::wstring Take(wchar_t* s) {
  std::wstring out = s != nullptr ? s : L"(null)";
  free(s);
  return out;
}

std::string TakeNarrow(char* s) {
  std::string out = s != nullptr ? s : "(null)";
  free(s);
  return out;
}

std::string N(const std::wstring& w) { return webtest::Utf8(w); }

TEST(UrlSchemes, DefaultPortsFollowTheTableOrder) {
  struct Case {
    const wchar_t* url;
    HRESULT hr;
    uint32_t port;
    uint32_t hierarchical;
  } cases[] = {
      {L"HTTPS://x", S_OK, 443, 1},    {L"http://x", S_OK, 80, 1},       {L"httpsx", S_OK, 443, 1},
      {L"ftps://x", S_OK, 900, 1},     {L"ftp://x", S_OK, 21, 1},        {L"wsx", S_OK, 80, 1},
      {L"wss://x", S_OK, 443, 1},      {L"mailto:a@b", S_OK, 25, 0},     {L"imaps:", S_OK, 993, 0},
      {L"pop3s:", S_OK, 995, 0},       {L"smtp:", S_OK, 25, 0},          {L"svn://x", S_OK, 3690, 1},
      {L"file:///x", S_OK, 0, 1},      {L"/x", E_NOTFOUND, 0, 0},        {L".x", E_NOTFOUND, 0, 0},
      {L"", E_NOTFOUND, 0, 0},         {L"gopher://x", E_NOTFOUND, 0, 0}, {nullptr, E_NOTFOUND, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t port = 7777;
    uint32_t hier = 7777;
    SCOPED_TRACE(c.url != nullptr ? N(c.url) : "NULL");
    EXPECT_EQ(WQWEB_GetSchemeDefaultPort(c.url, &port, &hier), c.hr);
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(port, c.port);
      EXPECT_EQ(hier, c.hierarchical);
    } else {
      EXPECT_EQ(port, 7777u);
    }
  }
  EXPECT_EQ(WQWEB_GetSchemeDefaultPort(L"https://x", nullptr, nullptr), S_OK);
}

TEST(UrlAnalyze, AuthorityAndSeparator) {
  struct Case {
    const wchar_t* url;
    HRESULT hr;
    int32_t authority;
    const wchar_t* separator;
    uint32_t port;  // 0: left unwritten
  } cases[] = {
      {L"https://host/a", S_OK, 1, L"://", 0},
      {L"user@host/a", S_OK, 1, L"://", 0},
      {L"mailto:user@host", S_OK, 1, L":", 25},
      {L"user@host", S_OK, 1, L"://", 0},
      {L"http:host", S_OK, 1, L":", 80},
      {L"/only/path?x", S_OK, 0, nullptr, 0},
      {L"host/path", S_OK, 1, L"://", 0},
      {L"//host", E_INVALID_DATA, 0, nullptr, 0},
      {L"//host/x", S_OK, 0, nullptr, 0},
      {nullptr, E_INVALIDARG, 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url != nullptr ? N(c.url) : "NULL");
    int32_t authority = -1;
    wchar_t* separator = nullptr;
    uint32_t port = 0;
    ASSERT_EQ(WQWEB_AnalyzeUrl(c.url, &authority, &separator, &port), c.hr);
    if (FAILED(c.hr)) {
      continue;
    }
    EXPECT_EQ(authority, c.authority);
    EXPECT_EQ(Take(separator), c.separator != nullptr ? c.separator : L"(null)");
    EXPECT_EQ(port, c.port);
  }
}

TEST(UrlJoin, BaseAndRelativeParts) {
  struct Case {
    const wchar_t* base;
    const wchar_t* relative;
    int32_t trailing;
    const wchar_t* joined;
  } cases[] = {
      {nullptr, nullptr, 0, L"/"},
      {L"/", L"x", 0, L"/x"},
      {L"folder", L"file", 0, L"/folder/file"},
      {L"https://h/a/", L"/b", 1, L"https://h/a/b/"},
      {L"https://h/a", L"b/", 1, L"https://h/a/b/"},
      {L"./a", L"./b", 0, L"/a/b"},
      {L"ftp.example", L"x", 0, L"ftp.example/x"},
      {L"mailhost", L"x", 0, L"/mailhost/x"},
      {L"https://h", nullptr, 1, L"https://h/"},
      {L"a\\", L"\\b", 0, L"/a/b"},
      {L"", L"", 1, L"/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.joined));
    wchar_t* out = nullptr;
    ASSERT_EQ(WQWEB_JoinUrl(c.base, c.relative, &out, c.trailing), S_OK);
    EXPECT_EQ(Take(out), c.joined);
    WQBstr counted = nullptr;
    ASSERT_EQ(WQWEB_JoinUrlToBstr(c.base, c.relative, &counted, c.trailing), S_OK);
    EXPECT_EQ(std::wstring(counted, WQBSTR_Len(counted)), c.joined);
    WQBSTR_Free(counted);
  }
  EXPECT_EQ(WQWEB_JoinUrl(L"a", L"b", nullptr, 0), E_INVALIDARG);
}

TEST(UrlSplit, SegmentsAuthorityAndSlashes) {
  struct Segment {
    const wchar_t* path;
    wchar_t separator;
    const wchar_t* parent;
    const wchar_t* leaf;
  } segments[] = {
      {nullptr, L'/', L"/", L""},       {L"/", L'/', L"/", L""},         {L"\\", L'/', L"/", L""},
      {L"/a/b", L'/', L"/a", L"b"},     {L"/a/b/", L'/', L"/a", L"b"},  {L"/a", L'/', L"", L"a"},
      {L"leaf", L'/', L"/", L"leaf"},   {L"a\\b", L'\\', L"a", L"b"},
  };
  for (const Segment& s : segments) {
    wchar_t* parent = nullptr;
    wchar_t* leaf = nullptr;
    ASSERT_EQ(WQWEB_SplitLastSegment(s.path, s.separator, &parent, &leaf), S_OK);
    EXPECT_EQ(Take(parent), s.parent);
    EXPECT_EQ(Take(leaf), s.leaf);
  }
  struct Authority {
    const wchar_t* url;
    const wchar_t* authority;
    const wchar_t* path;
  } authorities[] = {
      {L"https://host:8080/sites/a", L"https://host:8080", L"/sites/a"},
      {L"https://host", L"https://host", L"/"},
      {L"host/x//y", L"host", L"/x//y"},
      {nullptr, L"", L"/"},
  };
  for (const Authority& a : authorities) {
    wchar_t* authority = nullptr;
    wchar_t* path = nullptr;
    ASSERT_EQ(WQWEB_SplitAuthorityPath(a.url, &authority, &path), S_OK);
    EXPECT_EQ(Take(authority), a.authority);
    EXPECT_EQ(Take(path), a.path);
  }
  wchar_t* slashes = nullptr;
  ASSERT_EQ(WQWEB_ForwardSlashes(L"a\\b\\c/d", &slashes), S_OK);
  EXPECT_EQ(Take(slashes), L"a/b/c/d");
  slashes = reinterpret_cast<wchar_t*>(1);
  EXPECT_EQ(WQWEB_ForwardSlashes(nullptr, &slashes), S_OK);
  EXPECT_EQ(slashes, nullptr);
  EXPECT_EQ(WQWEB_ForwardSlashes(L"x", nullptr), E_INVALIDARG);
}

TEST(UrlStripPort, ExplicitAndDefaultPorts) {
  struct Case {
    const wchar_t* url;
    HRESULT hr;
    const wchar_t* stripped;
    uint32_t port;
  } cases[] = {
      {L"https://h:8443/a/b", S_OK, L"https://h/a/b", 8443},
      {L"https://h/a", S_OK, L"https://h/a", 443},
      {L"http://u:p@h/a", S_OK, L"http://u:p@h/a", 80},
      {L"http://h:0/", S_OK, L"http://h", 80},
      {L"/path", S_OK, L"/path", 0},
      {L"", S_OK, L"", 0},
      {nullptr, S_OK, L"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.stripped));
    wchar_t* out = nullptr;
    uint32_t port = 99;
    ASSERT_EQ(WQWEB_StripPort(c.url, &out, &port), c.hr);
    EXPECT_EQ(Take(out), c.stripped);
    EXPECT_EQ(port, c.port);
  }
}

struct Parts {
  const wchar_t* scheme;
  const wchar_t* user;
  const wchar_t* password;
  const wchar_t* host;
  uint32_t port;
  const wchar_t* path;
  const wchar_t* query;
  const wchar_t* fragment;
};

std::wstring F(const wchar_t* s) { return s != nullptr ? s : L"(null)"; }

TEST(UrlCrack, PartsAndTheirRebuild) {
  struct Case {
    const wchar_t* url;
    Parts parts;
    const wchar_t* rebuilt;
  } cases[] = {
      {L"https://alice:s3cret@h.example:8443/a/b?q=1#frag",
       {L"https", L"alice", L"s3cret", L"h.example", 8443, L"/a/b", L"q=1", L"frag"},
       L"https://alice:s3cret@h.example:8443/a/b?q=1#frag"},
      {L"http://host/", {L"http", nullptr, nullptr, L"host", 80, nullptr, nullptr, nullptr}, L"http://host:80/"},
      {L"/only/path?x", {nullptr, nullptr, nullptr, nullptr, 0, L"/only/path", L"x", nullptr}, L"only/path?x"},
      {L"ftp://bob:@f.example/d", {L"ftp", L"bob", nullptr, L"f.example", 21, L"/d", nullptr, nullptr},
       L"ftp://bob@f.example:21/d"},
      {L"mailto:joe@mail.example", {L"mailto", L"joe", nullptr, L"mail.example", 25, nullptr, nullptr, nullptr},
       L"mailto:joe@mail.example:25/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.url));
    WQWEB_UrlParts* p = nullptr;
    ASSERT_EQ(WQWEB_CrackUrl(c.url, &p), S_OK);
    EXPECT_EQ(F(p->Scheme), F(c.parts.scheme));
    EXPECT_EQ(F(p->User), F(c.parts.user));
    EXPECT_EQ(F(p->Password), F(c.parts.password));
    EXPECT_EQ(F(p->Host), F(c.parts.host));
    EXPECT_EQ(p->Port, c.parts.port);
    EXPECT_EQ(F(p->Path), F(c.parts.path));
    EXPECT_EQ(F(p->Query), F(c.parts.query));
    EXPECT_EQ(F(p->Fragment), F(c.parts.fragment));
    wchar_t* rebuilt = nullptr;
    ASSERT_EQ(WQWEB_BuildUrl(p, &rebuilt), S_OK);
    EXPECT_EQ(Take(rebuilt), c.rebuilt);
    WQWEB_FreeUrlParts(p);
  }
  WQWEB_UrlParts* p = nullptr;
  EXPECT_EQ(WQWEB_CrackUrl(nullptr, &p), E_INVALIDARG);
  EXPECT_EQ(WQWEB_CrackUrl(L"//host", &p), E_INVALID_DATA);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(WQWEB_BuildUrl(nullptr, nullptr), E_INVALIDARG);
}

TEST(UrlPercent, EncodingSetsAndDecoding) {
  struct Encode {
    const char* text;
    int32_t decodeFirst;
    uint32_t set;
    const char* encoded;
  } encodes[] = {
      {"a b/c?d", 0, 0, "a%20b%2fc%3fd"},
      {"a b/c?d", 0, WQWEB_KEEP_GEN_DELIMS, "a%20b/c?d"},
      {"x=1&y=2", 0, WQWEB_KEEP_SUB_DELIMS, "x=1&y=2"},
      {"~a-b._", 0, WQWEB_KEEP_RESERVED, "%7ea%2db%2e%5f"},
      {"~a-b._", 0, WQWEB_KEEP_URL, "~a-b._"},
      {"a%2Fb", 1, 0, "a%2fb"},
      {"a%2", 1, 0, "a%252"},
      {"\xC3\xA9", 0, WQWEB_KEEP_URL, "%c3%a9"},
      {"", 0, 0, ""},
  };
  for (const Encode& e : encodes) {
    SCOPED_TRACE(e.text);
    char* out = nullptr;
    ASSERT_EQ(WQWEB_PercentEncode(e.text, &out, e.decodeFirst, e.set), S_OK);
    EXPECT_EQ(TakeNarrow(out), e.encoded);
  }
  struct Decode {
    const char* text;
    HRESULT hr;
    const char* decoded;
  } decodes[] = {
      {"a%2Fb%2fc", S_OK, "a/b/c"}, {"a+b", S_OK, "a+b"},         {"a%2", E_INVALID_DATA, ""},
      {"%zz", E_INVALID_DATA, ""},  {"%", E_INVALID_DATA, ""},     {"%41%42", S_OK, "AB"},
  };
  for (const Decode& d : decodes) {
    SCOPED_TRACE(d.text);
    char* out = nullptr;
    ASSERT_EQ(WQWEB_PercentDecode(d.text, &out), d.hr);
    if (SUCCEEDED(d.hr)) {
      EXPECT_EQ(TakeNarrow(out), d.decoded);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  wchar_t* wide = nullptr;
  ASSERT_EQ(WQWEB_PercentDecodeWide(L"caf%C3%A9%20x", &wide), S_OK);
  EXPECT_EQ(Take(wide), L"caf\u00e9 x");
  ASSERT_EQ(WQWEB_PercentEncodeWide(L"caf\u00e9 x", &wide, 0, WQWEB_KEEP_URL), S_OK);
  EXPECT_EQ(Take(wide), L"caf%c3%a9%20x");
  // Values of a query or a form: only letters, digits and -._~ survive, so
  // a value can never add a parameter of its own.
  ASSERT_EQ(WQWEB_EncodeQueryValue(L"a&b=c#d+e f~g.h", &wide), S_OK);
  EXPECT_EQ(Take(wide), L"a%26b%3dc%23d%2be%20f~g.h");

  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  const uint8_t raw[] = {0x00, 'A', 0xFF, '&'};
  ASSERT_EQ(WQWEB_PercentEncodeBytes(raw, sizeof raw, "&", &bytes, &size), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), size), "%00A%ff&");
  free(bytes);
  EXPECT_EQ(WQWEB_HexDigit(0x1C), 'c');
  EXPECT_EQ(WQWEB_HexValue('F'), 15);
  EXPECT_EQ(WQWEB_HexValue('g'), -1);
}

TEST(UrlTexts, UserAgentAndHttpStatus) {
  wchar_t* text = nullptr;
  ASSERT_EQ(WQWEB_BuildUserAgent(nullptr, nullptr, &text), S_OK);
  EXPECT_EQ(Take(text), L"Mozilla/5.0 (Linux x86_64) ");
  ASSERT_EQ(WQWEB_BuildUserAgent(L"#PRODUCT#/#OS#/#PRODUCT#", L"#OS#", &text), S_OK);
  EXPECT_EQ(Take(text), L"#OS#/Linux x86_64/#OS#");
  ASSERT_EQ(WQWEB_GetOsText(&text), S_OK);
  EXPECT_EQ(Take(text), L"Linux x86_64");

  struct Status {
    uint32_t status;
    uint32_t code;
  } statuses[] = {
      {404, 0x80770404}, {201, 0x00770201}, {100, 0x00770100}, {399, 0x00770399}, {400, 0x80770400},
      {599, 0x80770599}, {429, 0x80770429}, {99, 0x8007054F},  {600, 0x8007054F}, {0, 0x8007054F},
  };
  for (const Status& s : statuses) {
    EXPECT_EQ(static_cast<uint32_t>(WQWEB_HResultFromHttpStatus(s.status)), s.code) << s.status;
  }
}

// What libcurl, the transport of the tests, makes of a URL: scheme, host and
// port (the default one filled in); false when it refuses the URL.
bool CurlOrigin(const std::string& url, std::string* scheme, std::string* host, uint32_t* port) {
  CURLU* parsed = curl_url();
  char* s = nullptr;
  char* h = nullptr;
  char* p = nullptr;
  bool ok = parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_SCHEME, &s, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    *scheme = s;
    *host = h;
    *port = static_cast<uint32_t>(strtoul(p, nullptr, 10));
  }
  curl_free(s);
  curl_free(h);
  curl_free(p);
  curl_url_cleanup(parsed);
  return ok;
}

TEST(UrlOrigin, HostileLinksParseAsTheTransportConnectsOrAreRefused) {
  struct Case {
    const wchar_t* url;
    const wchar_t* host;  // NULL: refused
    uint32_t port;
  } cases[] = {
      {L"https://site.example/p", L"site.example", 443},
      {L"HTTPS://Site.EXAMPLE:443/p?q#f", L"site.example", 443},
      {L"https://site.example:8443/p", L"site.example", 8443},
      {L"http://site.example/p", L"site.example", 80},
      {L"https://site.example", L"site.example", 443},
      {L"https://site.example?x=/y", L"site.example", 443},
      {L"https://[::1]:9000/p", L"[::1]", 9000},
      {L"https://[2001:db8::7]/p", L"[2001:db8::7]", 443},
      {L"https://[:.1]/p", nullptr, 0},
      {L"https://[A:1]/p", nullptr, 0},
      {L"https://[1.2.3.4]/p", nullptr, 0},
      {L"https://[:::1]/p", nullptr, 0},
      {L"https://[1::2::3]/p", nullptr, 0},
      {L"https://[::1%25eth0]/p", nullptr, 0},
      {L"https://[]/p", nullptr, 0},
      {L"https://attacker.example?@site.example/p", L"attacker.example", 443},
      {L"https://attacker.example#@site.example/p", L"attacker.example", 443},
      {L"https://attacker.example/@site.example/p", L"attacker.example", 443},
      {L"https://attacker.example?q=1#@site.example:443/p", L"attacker.example", 443},
      {L"https://site.example.attacker.example/p", L"site.example.attacker.example", 443},
      {L"https://user@site.example/p", nullptr, 0},
      {L"https://site.example@attacker.example/p", nullptr, 0},
      {L"https://site.example:443@attacker.example/p", nullptr, 0},
      {L"https://site.example\\@attacker.example/p", nullptr, 0},
      {L"https://attacker.example\\site.example/p", nullptr, 0},
      {L"https://site.example%2f@attacker.example/p", nullptr, 0},
      {L"https://site%2eexample/p", nullptr, 0},
      {L"https://site.example:/p", nullptr, 0},
      {L"https://site.example:0/p", nullptr, 0},
      {L"https://site.example:65536/p", nullptr, 0},
      {L"https://site.example:44x/p", nullptr, 0},
      {L"https://site.example /p", nullptr, 0},
      {L"https://site.example\t/p", nullptr, 0},
      {L"https://s\u0131te.example/p", nullptr, 0},
      {L"https:///site.example/p", nullptr, 0},
      {L"//site.example/p", nullptr, 0},
      {L"/relative/p", nullptr, 0},
      {L"https:site.example/p", nullptr, 0},
      {L"ftp://site.example/p", nullptr, 0},
      {L"ftp://site.example:21/p", L"site.example", 21},
  };
  for (const Case& c : cases) {
    const std::string url = N(c.url);
    wchar_t* scheme = nullptr;
    wchar_t* host = nullptr;
    uint32_t port = 0;
    const HRESULT hr = WQWEB_GetUrlOrigin(c.url, &scheme, &host, &port);
    if (c.host == nullptr) {
      EXPECT_EQ(hr, E_INVALID_DATA) << url;
      continue;
    }
    ASSERT_EQ(hr, S_OK) << url;
    const std::string ourScheme = N(Take(scheme));
    const std::string ourHost = N(Take(host));
    EXPECT_EQ(ourHost, N(c.host)) << url;
    EXPECT_EQ(port, c.port) << url;
    std::string curlScheme, curlHost;
    uint32_t curlPort = 0;
    ASSERT_TRUE(CurlOrigin(url, &curlScheme, &curlHost, &curlPort)) << url;
    EXPECT_EQ(strcasecmp(ourScheme.c_str(), curlScheme.c_str()), 0) << url << " " << curlScheme;
    EXPECT_EQ(strcasecmp(ourHost.c_str(), curlHost.c_str()), 0) << url << " " << curlHost;
    EXPECT_EQ(port, curlPort) << url;
  }
  EXPECT_EQ(WQWEB_GetUrlOrigin(nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
  // A bracketed host is taken exactly when libcurl takes it.
  for (const char* host : {"[::1]", "[::]", "[2001:db8::7]", "[1:2:3:4:5:6:7:8]", "[::1.2.3.4]", "[:.1]", "[A:1]",
                           "[1.2.3.4]", "[:::1]", "[1::2::3]", "[1:2:3:4:5:6:7:8:9]", "[12345::1]", "[::1.2.3]",
                           "[g::1]", "[:1]", "[1:]"}) {
    const std::string url = std::string("https://") + host + "/p";
    std::string curlScheme, curlHost;
    uint32_t curlPort = 0;
    const bool curlTakes = CurlOrigin(url, &curlScheme, &curlHost, &curlPort);
    EXPECT_EQ(WQWEB_GetUrlOrigin(webtest::Wide(url).c_str(), nullptr, nullptr, nullptr) == S_OK, curlTakes) << url;
  }

  EXPECT_EQ(WQWEB_IsSameOrigin(L"https://Site.example/a", L"https://site.example:443/b"), 1);
  EXPECT_EQ(WQWEB_IsSameOrigin(L"https://site.example/a", L"https://site.example:8443/b"), 0);
  EXPECT_EQ(WQWEB_IsSameOrigin(L"http://site.example/a", L"https://site.example/b"), 0);
  EXPECT_EQ(WQWEB_IsSameOrigin(L"https://attacker.example?@site.example/", L"https://site.example/"), 0);
  EXPECT_EQ(WQWEB_IsSameOrigin(L"/a", L"/a"), 0);
}

TEST(UrlOrigin, ServerIdsStayOnePathSegment) {
  struct Case {
    const wchar_t* id;
    const wchar_t* segment;
  } cases[] = {
      {L"b!AbC-_.~9", L"b!AbC-_.~9"},
      {L"site.example,1a2b,3c4d", L"site.example,1a2b,3c4d"},
      {L"a/../b", L"a%2f..%2fb"},
      {L"x?y#z", L"x%3fy%23z"},
      {L"id:2", L"id%3a2"},
      {L"50%", L"50%25"},
      {L"a b\\c", L"a%20b%5cc"},
      {L"\u00e9", L"%c3%a9"},
      {L"..", L"%2e%2e"},
      {L".", L"%2e"},
      {L"...", L"..."},
  };
  for (const Case& c : cases) {
    wchar_t* out = nullptr;
    ASSERT_EQ(WQWEB_EncodeIdSegment(c.id, &out), S_OK) << N(c.id);
    EXPECT_EQ(Take(out), c.segment) << N(c.id);
  }
  wchar_t* out = nullptr;
  EXPECT_EQ(WQWEB_EncodeIdSegment(nullptr, &out), E_INVALIDARG);
}

TEST(UrlDownload, TemporaryPathIsFreeAndInTheFolder) {
  wchar_t* path = nullptr;
  ASSERT_EQ(WQWEB_MakeDownloadTempPath(L"/some/folder", &path), S_OK);
  const std::wstring inFolder = Take(path);
  EXPECT_EQ(inFolder.rfind(L"/some/folder/yc~", 0), 0u) << N(inFolder);
  ASSERT_EQ(WQWEB_MakeDownloadTempPath(nullptr, &path), S_OK);
  const std::string alone = N(Take(path));
  EXPECT_NE(access(alone.c_str(), F_OK), 0) << "the temporary file was left behind";
}

}  // namespace

}  // namespace url_test
