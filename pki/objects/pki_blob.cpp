/*
 * Finds out what kind of PKI object a blob or file holds by trying to decode it, first as it
 * stands and then as base64 text. The kinds are tried in a fixed order and the first that decodes
 * wins; its index selects the DER or the base64 type code. File detection builds on blob detection
 * and can also count further certificates in armoured text, each block of which goes through the
 * same detection again. Helpers for comparing blobs and certificate identities complete it.
 */
#include "pki/pkiblob.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "foundation/rtc.h"
#include "foundation/wqfile.h"
#include "foundation/wqguid.h"
#include "foundation/wqstring.h"
#include "objects/pki_util.h"
#include "pki/certapi.h"
#include "pki/p12api.h"
#include "pki/p7certlist.h"

namespace {

// Probes blob with each kind of object in the fixed order; *found is the
// index (0 PKCS #12, 1 PKCS #7, 2 certificate) or -1.
HRESULT ProbeAll(WQBstr* blob, int* found) {
  *found = -1;
  {
    // Each candidate has its own scope, so it is released before the next kind is tried. Failing
    // to create or attach one ends the search with an error, while a failed Probe only means that
    // the blob is not of this kind.
    WQComPtr<iP12Api> p12;
    HRESULT hr = CP12Api::CreateInstance(p12.Put());
    if (SUCCEEDED(hr)) {
      hr = p12->Attach(blob);
    }
    if (FAILED(hr)) {
      return hr;
    }
    if (SUCCEEDED(p12->Probe())) {
      *found = 0;
      return S_OK;
    }
  }
  {
    WQComPtr<iP7CertListApi> p7;
    HRESULT hr = CP7CertListApi::CreateInstance(p7.Put());
    if (SUCCEEDED(hr)) {
      hr = p7->Attach(blob);
    }
    if (FAILED(hr)) {
      return hr;
    }
    if (SUCCEEDED(p7->Probe())) {
      *found = 1;
      return S_OK;
    }
  }
  WQComPtr<iCertApi> cert;
  HRESULT hr = CCertApi::CreateInstance(cert.Put());
  if (SUCCEEDED(hr)) {
    hr = cert->Attach(blob);
  }
  if (FAILED(hr)) {
    return hr;
  }
  if (SUCCEEDED(cert->Probe())) {
    *found = 2;
  }
  return S_OK;
}

// Both tables are indexed by the value ProbeAll stores in *found, so their order must follow its
// order of probes.
constexpr uint32_t kDerTypes[] = {WQPKI_BLOB_P12_DER, WQPKI_BLOB_P7_DER, WQPKI_BLOB_CERT_DER};
constexpr uint32_t kBase64Types[] = {WQPKI_BLOB_P12_BASE64, WQPKI_BLOB_P7_BASE64,
                                     WQPKI_BLOB_CERT_BASE64};

// Base64 text to a new counted buffer, or NULL in *decoded when too much of
// the text is not base64. Text that gives no byte at all (only blanks and
// control characters) is not base64 either: the empty result would pass
// every probe as an empty key file.
HRESULT DecodeText(WQBstr blob, WQBstr* decoded) {
  *decoded = nullptr;
  uint32_t n = WQBSTR_ByteLen(blob);
  size_t capacity = WQB64_DecodedCapacity(n);
  // malloc(0) may return null, which would be mistaken for lack of memory, hence at least one
  // byte.
  auto* work = static_cast<uint8_t*>(malloc(capacity != 0 ? capacity : 1));
  if (work == nullptr) {
    return E_OUTOFMEMORY;
  }
  uint32_t skipped = 0;
  size_t d = WQB64_DecodePem(reinterpret_cast<const char*>(blob), n, work, &skipped);
  HRESULT hr = S_OK;
  // Up to half as many skipped characters as decoded bytes are tolerated: with 900 bytes decoded,
  // 450 skipped pass and 451 do not. A refusal is S_OK with *decoded still null.
  if (d != 0 && (d >> 1) >= skipped) {
    *decoded = WQBSTR_AllocBytes(work, static_cast<uint32_t>(d));
    hr = *decoded != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  free(work);
  return hr;
}

}  // namespace

HRESULT WQPKI_DetectPkiBlob(WQBstr blob, uint32_t* type, WQBstr* decoded) {
  WQRTC_CHECK(type != nullptr);
  if (type == nullptr) {
    return E_INVALIDARG;
  }
  if (decoded != nullptr) {
    *decoded = nullptr;
  }
  // Has to come before the probes, since ProbeAs accepts an empty blob and would report a kind for
  // it.
  if (WQBSTR_ByteLen(blob) == 0) {
    *type = WQPKI_BLOB_UNKNOWN;
    return S_OK;
  }
  int found = -1;
  HRESULT hr = ProbeAll(&blob, &found);
  if (FAILED(hr)) {
    return hr;
  }
  if (found >= 0) {
    *type = kDerTypes[found];
    return S_OK;
  }
  WQBstr text = nullptr;
  hr = DecodeText(blob, &text);
  // Text that is not base64 leaves found at -1, so it ends below as an unknown type, not as an
  // error.
  if (SUCCEEDED(hr) && text != nullptr) {
    hr = ProbeAll(&text, &found);
  }
  if (FAILED(hr)) {
    WQBSTR_Free(text);
    return hr;
  }
  if (found < 0) {
    WQBSTR_Free(text);
    *type = WQPKI_BLOB_UNKNOWN;
    return S_OK;
  }
  *type = kBase64Types[found];
  // The decoded bytes pass to the caller, who frees them. They are handed out for the base64 types
  // only; for DER and unknown input *decoded stays null.
  if (decoded != nullptr) {
    *decoded = text;
  } else {
    WQBSTR_Free(text);
  }
  return S_OK;
}

namespace {

// The length is compared first, as a line is a slice of a buffer with no terminator of its own.
bool LineStartsWith(const char* line, const char* end, const char* word) {
  const size_t n = strlen(word);
  return static_cast<size_t>(end - line) >= n && memcmp(line, word, n) == 0;
}

// One armoured block, BEGIN and END lines included, read as a certificate.
bool IsCertificateBlock(const char* begin, const char* end) {
  WQBstr block = WQBSTR_AllocBytes(begin, static_cast<uint32_t>(end - begin));
  uint32_t type = WQPKI_BLOB_UNKNOWN;
  const bool certificate = block != nullptr && SUCCEEDED(WQPKI_DetectPkiBlob(block, &type, nullptr)) &&
                           type == WQPKI_BLOB_CERT_BASE64;
  WQBSTR_Free(block);
  return certificate;
}

}  // namespace

// Walks the text line by line and pairs each BEGIN line with the next END line; a BEGIN inside an
// open block is ignored, and a block without an END never counts. The first block is passed over
// whatever it holds, so three certificate blocks give 2.
uint32_t WQPKI_CountPemCertificatesAfterFirst(WQBstr text) {
  const char* bytes = reinterpret_cast<const char*>(text);
  const char* stop = bytes + WQBSTR_ByteLen(text);
  uint32_t blocks = 0;
  uint32_t certificates = 0;
  const char* block = nullptr;  // where the open block's BEGIN line starts
  for (const char* at = bytes; at < stop;) {
    const char* lf = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(stop - at)));
    // A last line without a line feed ends at stop, which also ends the loop.
    const char* next = lf != nullptr ? lf + 1 : stop;
    const char* line = at;
    while (line < next && (*line == ' ' || *line == '\t')) {
      ++line;
    }
    if (block == nullptr && LineStartsWith(line, next, "-----BEGIN")) {
      block = at;
    } else if (block != nullptr && LineStartsWith(line, next, "-----END")) {
      if (++blocks > 1 && IsCertificateBlock(block, next)) {
        ++certificates;
      }
      block = nullptr;
    }
    at = next;
  }
  return certificates;
}

HRESULT WQPKI_DetectPkiFile(const wchar_t* path, uint32_t* type, WQBstr* content) {
  return WQPKI_DetectPkiFileWithRest(path, type, content, nullptr);
}

HRESULT WQPKI_DetectPkiFileWithRest(const wchar_t* path, uint32_t* type, WQBstr* content, uint32_t* rest) {
  WQRTC_CHECK(type != nullptr);
  if (type == nullptr) {
    return E_INVALIDARG;
  }
  if (rest != nullptr) {
    *rest = 0;
  }
  WQBstr file = nullptr;
  HRESULT hr = WQFILE_ReadBlob(path, &file);
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr decoded = nullptr;
  uint32_t found = WQPKI_BLOB_UNKNOWN;
  hr = WQPKI_DetectPkiBlob(file, &found, &decoded);
  if (FAILED(hr)) {
    WQBSTR_Free(file);
    return hr;
  }
  *type = found;
  // Counted on the file as read, because the decoded bytes no longer have the BEGIN and END lines.
  // It must run before file is freed below.
  if (rest != nullptr && found == WQPKI_BLOB_CERT_BASE64) {
    *rest = WQPKI_CountPemCertificatesAfterFirst(file);
  }
  // Exactly one buffer goes to the caller: the decoded bytes for a base64 type, otherwise the file
  // as read, also when its type is unknown.
  if (content == nullptr) {
    WQBSTR_Free(decoded);
    WQBSTR_Free(file);
  } else if (decoded != nullptr) {
    WQBSTR_Free(file);
    *content = decoded;
  } else {
    *content = file;
  }
  return S_OK;
}

// Returns 0 for equal and 1 for different, as memcmp callers expect. One extra zero byte at the
// end of either side is ignored: 30 82 equals 30 82 00. An empty blob equals only another empty
// one, not a single zero byte.
int WQPKI_BlobEqualsBytes(WQBstr a, WQBstr b) {
  uint32_t la = WQBSTR_ByteLen(a);
  uint32_t lb = WQBSTR_ByteLen(b);
  const unsigned char* pa = pki::BlobBytes(a);
  const unsigned char* pb = pki::BlobBytes(b);
  uint32_t n = 0;
  if (la == lb) {
    n = la;
  } else if (la == 0 || lb == 0) {
    return 1;
  } else if (la == lb + 1 && pa[lb] == 0) {
    n = lb;
  } else if (lb == la + 1 && pb[la] == 0) {
    n = la;
  } else {
    return 1;
  }
  return n == 0 || memcmp(pa, pb, n) == 0 ? 0 : 1;
}

HRESULT WQPKI_SameCertificateIdentity(iCertApi* a, iCertApi* b, int* same) {
  if (a == nullptr || b == nullptr) {
    return E_INVALIDARG;
  }
  WQBstr firstA = nullptr, secondA = nullptr, firstB = nullptr, secondB = nullptr;
  HRESULT hr = a->GetIdentityStrings(&firstA, &secondA);
  if (SUCCEEDED(hr)) {
    hr = b->GetIdentityStrings(&firstB, &secondB);
  }
  if (SUCCEEDED(hr)) {
    auto filled = [](WQBstr s) { return s != nullptr && s[0] != L'\0'; };
    // The second strings decide when either has one, else the first ones.
    WQBstr x = secondA, y = secondB;
    // The fallback needs both second strings to be empty. If only one side has one, the result is
    // "not the same", even when the first strings agree.
    if (!filled(x) && !filled(y)) {
      x = firstA;
      y = firstB;
    }
    if (!filled(x) && !filled(y)) {
      hr = E_NOTFOUND;
    } else if (same != nullptr) {
      *same = filled(x) && filled(y) && wcscasecmp(x, y) == 0 ? 1 : 0;
    }
  }
  // Runs on failure too: when b fails, the strings already fetched from a still have to be freed.
  for (WQBstr s : {firstA, secondA, firstB, secondB}) {
    WQBSTR_Free(s);
  }
  return FAILED(hr) ? hr : S_OK;
}
