/*
 * Decodes a certificate revocation list and answers questions about it, such as its issuer, its
 * signature, its signed bytes and whether a serial is revoked. A caller attaches a blob, may probe
 * it, and must call Decode before the getters, because they read the list that Decode fills and
 * m_decoded marks. Attaching again or failing to decode empties that list. Text and bytes are
 * handed out as fresh copies, while the helpers at the top pick a readable issuer name and unwrap
 * issuer names for the revocation check.
 */
#include "pki/crlapi.h"

#include <cstdlib>
#include <cstring>

#include "asn1/asnextvalues.h"
#include "asn1/asnstrings.h"
#include "foundation/rtc.h"
#include "foundation/wqstring.h"
#include "objects/pki_util.h"

namespace {

constexpr uint32_t kSurname = 501;
constexpr uint32_t kGivenName = 502;
constexpr uint32_t kCommonName = 505;
constexpr uint32_t kOrganization = 508;
constexpr uint32_t kOrganizationalUnit = 509;
constexpr uint32_t kEmail = 516;
constexpr uint32_t kIssuingDistributionPoint = 611;
constexpr uint32_t kCertificateIssuer = 613;

// The pointer leads into the decoded attribute, so it holds only until the list is cleared; other
// string types give null and are skipped.
const wchar_t* AttributeText(iWQPdu* pdu) {
  if (auto* s = dynamic_cast<CBaseStringDS3*>(pdu)) {
    return s->text;
  }
  if (auto* s = dynamic_cast<CBaseStringDS4*>(pdu)) {
    return s->text;
  }
  if (auto* s = dynamic_cast<CBaseStringTabChar*>(pdu)) {
    return s->text;
  }
  if (auto* s = dynamic_cast<CBaseStringIA5*>(pdu)) {
    return s->text;
  }
  return nullptr;
}

// The display text of a name: the last common name, else "surname given
// name", else the surname, the unit, the organisation or the e-mail address.
// Without any of them *out is left as it is.
HRESULT DisplayName(CPKIXName& name, WQBstr* out) {
  const wchar_t* found[6] = {};  // cn, sn, gn, ou, o, email; the last wins
  // Later values overwrite earlier ones across all RDNs, so with CN=Root followed by CN=Sub the
  // name is "Sub". A given name counts only next to a surname: "Ray" and "Ann" give "Ray Ann", but
  // "Ann" alone leaves *out untouched.
  for (uint32_t r = 0; r < name.rdns.Count(); r++) {
    CPKIXRdn* rdn = name.rdns.At(r);
    for (uint32_t a = 0; a < rdn->attributeValues.Count(); a++) {
      iWQPdu* attribute = rdn->attributeValues.At(a);
      const wchar_t* text = AttributeText(attribute);
      if (text == nullptr) {
        continue;
      }
      switch (attribute->GetAppType()) {
        case kCommonName:
          found[0] = text;
          break;
        case kSurname:
          found[1] = text;
          break;
        case kGivenName:
          found[2] = text;
          break;
        case kOrganizationalUnit:
          found[3] = text;
          break;
        case kOrganization:
          found[4] = text;
          break;
        case kEmail:
          found[5] = text;
          break;
        default:
          break;
      }
    }
  }
  WQBstr display = nullptr;
  if (found[0] != nullptr) {
    display = WQBSTR_Alloc(found[0]);
  } else if (found[1] != nullptr && found[2] != nullptr) {
    if (FAILED(WQBSTR_Format(&display, L"%ls %ls", found[1], found[2]))) {
      display = nullptr;
    }
  } else {
    const wchar_t* pick = found[1] != nullptr   ? found[1]
                          : found[3] != nullptr ? found[3]
                          : found[4] != nullptr ? found[4]
                                                : found[5];
    if (pick == nullptr) {
      return S_OK;
    }
    display = WQBSTR_Alloc(pick);
  }
  if (display == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = display;
  return S_OK;
}

// The length test comes first, so memcmp never reads past the shorter buffer; two empty values are
// equal.
bool SameBytes(const unsigned char* a, uint64_t aLength, WQBstr b) {
  uint32_t bLength = WQBSTR_ByteLen(b);
  return aLength == bLength && (bLength == 0 || memcmp(a, b, bLength) == 0);
}

// The Name inside a GeneralName that is a directoryName ([4] EXPLICIT Name);
// false for any other kind of name or a malformed header.
bool DirectoryNameBytes(const WQAsnBytes& generalName, const unsigned char** name, uint64_t* length) {
  const unsigned char* p = generalName.bytes;
  uint64_t n = generalName.length;
  if (p == nullptr || n < 2 || p[0] != 0xA4) {
    return false;
  }
  // Works out header size and content length. For A4 0D the header is 2 bytes and the content 13;
  // for A4 82 01 0A two length bytes follow, giving a header of 4 and a content of 266.
  uint64_t header = 2;
  uint64_t content = p[1];
  if (p[1] & 0x80) {
    uint32_t lengthBytes = p[1] & 0x7F;
    // Rejects the indefinite form, lengths of more than four bytes and headers cut short, so the
    // loop below stays within n.
    if (lengthBytes == 0 || lengthBytes > 4 || n < 2u + lengthBytes) {
      return false;
    }
    content = 0;
    for (uint32_t i = 0; i < lengthBytes; i++) {
      content = (content << 8) | p[2 + i];
    }
    header += lengthBytes;
  }
  // n is at least header by now, so the subtraction cannot wrap; trailing bytes and a truncated
  // Name both fail.
  if (content != n - header) {
    return false;
  }
  *name = p + header;
  *length = content;
  return true;
}

}  // namespace

HRESULT CCrlApi::CreateInstance(iCrlApi** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWQInternalComRootTpl<CCrlApi>::CreateInstance(IID_iCrlApi, reinterpret_cast<void**>(out));
}

CCrlApi::CCrlApi() : m_list(&m_trace) {}

CCrlApi::~CCrlApi() {
  ClearList();
  m_codec.Term();
}

void CCrlApi::ClearList() {
  m_list.Clear();
  m_list.DropExactBytes();
  m_decoded = 0;
}

// Only the address of the caller's variable is kept, and it is read at Probe or Decode, so the
// variable must still exist then and hold the blob.
HRESULT CCrlApi::Attach(WQBstr* blob) {
  ClearList();
  m_attached = blob;
  return S_OK;
}

HRESULT CCrlApi::Probe() {
  WQRTC_CHECK(m_attached != nullptr);
  if (m_attached == nullptr) {
    return E_UNEXPECTED;
  }
  // The signed part is decoded only when filled, so the probe fills a
  // temporary list to check all of it.
  uint32_t length = WQBSTR_ByteLen(*m_attached);
  if (length == 0) {
    return S_OK;
  }
  // A codec and list of its own keep the probe from disturbing m_list, so an earlier decoded state
  // survives it.
  CWQAsnCodec codec;
  HRESULT hr = pki::InitCodec(&codec, g_WQASN_CrlTable);
  if (SUCCEEDED(hr)) {
    CWQOut_Traces sink;
    CPKIXCertificateList probe(&sink);
    hr = pki::MapAsnResult(probe.DecodeBytes(&codec, pki::BlobBytes(*m_attached), length, 1));
    probe.Clear();
    probe.DropExactBytes();
  }
  codec.Term();
  return hr;
}

HRESULT CCrlApi::Decode() {
  WQRTC_CHECK(m_attached != nullptr);
  if (!m_codec.IsInitialised()) {
    HRESULT hr = pki::InitCodec(&m_codec, g_WQASN_CrlTable);
    if (FAILED(hr)) {
      ClearList();
      return hr;
    }
  }
  ClearList();
  if (m_attached == nullptr) {
    return E_UNEXPECTED;
  }
  uint32_t length = WQBSTR_ByteLen(*m_attached);
  // An empty blob is accepted and gives an empty list that counts as decoded.
  if (length != 0) {
    HRESULT hr = pki::MapAsnResult(m_list.DecodeBytes(&m_codec, pki::BlobBytes(*m_attached), length, 1));
    if (FAILED(hr)) {
      ClearList();
      return hr;
    }
  }
  m_decoded = 1;
  return S_OK;
}

// S_OK does not promise a name: without a usable attribute *name keeps its old value, so set it to
// null beforehand.
HRESULT CCrlApi::GetIssuerName(WQBstr* name) {
  WQRTC_CHECK(m_decoded != 0 && name != nullptr);
  if (name == nullptr) {
    return E_POINTER;
  }
  return DisplayName(m_list.tbsCertList.issuer, name);
}

HRESULT CCrlApi::GetSignature(WQBstr* signature) {
  WQRTC_CHECK(m_decoded != 0 && signature != nullptr);
  if (signature == nullptr) {
    return E_POINTER;
  }
  WQBstr copy = pki::CopyBytes(m_list.signatureValue);
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  *signature = copy;
  return S_OK;
}

HRESULT CCrlApi::GetSignedPart(WQBstr* tbs) {
  WQRTC_CHECK(m_decoded != 0 && tbs != nullptr);
  if (tbs == nullptr) {
    return E_POINTER;
  }
  WQBstr copy = pki::CopyBytes(m_list.tbsEncoding);
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  *tbs = copy;
  return S_OK;
}

HRESULT CCrlApi::GetSignatureScheme(int32_t* kind, int32_t* hashId) {
  WQRTC_CHECK(m_decoded != 0 && kind != nullptr && hashId != nullptr);
  if (kind == nullptr || hashId == nullptr) {
    return E_POINTER;
  }
  *kind = 1;
  switch (m_list.signatureAlgorithm.algorithmId) {
    case WQASN_ALG_RSA_SHA1:
      *hashId = 2;
      break;
    case WQASN_ALG_RSA_SHA256:
      *hashId = 3;
      break;
    case WQASN_ALG_RSA_SHA512:
      *hashId = 4;
      break;
    default:
      *hashId = 1;
      break;
  }
  return S_OK;
}

// Compares both values byte for byte with the entries, so serial and issuer must be given in the
// encoding the list holds. The whole list is walked because the issuer in force depends on the
// entries before. With issuer extensions on entries 2 and 4, entry 1 belongs to the CRL issuer, 2
// and 3 to the issuer named at 2, and 4 to the one named at 4.
HRESULT CCrlApi::IsRevoked(WQBstr serial, WQBstr issuer, int32_t* revoked) {
  WQRTC_CHECK(m_decoded != 0 && revoked != nullptr);
  if (revoked == nullptr) {
    return E_POINTER;
  }
  const WQAsnBytes& crlIssuer = m_list.tbsCertList.issuerEncoding;
  // In an indirect CRL a certificateIssuer entry extension names the issuer
  // of its entry and of every later one up to the next such extension,
  // whatever their serials; it is compared as the Name inside its
  // directoryName, the form in which the caller gives issuer names.
  const unsigned char* entryIssuer = crlIssuer.bytes;
  uint64_t entryIssuerLength = crlIssuer.length;
  bool issuerKnown = true;
  int32_t result = 0;
  auto& entries = m_list.tbsCertList.revokedCertificates;
  for (uint32_t i = 0; i < entries.Count(); i++) {
    CPKIXRevokedCertificate* entry = entries.At(i);
    auto& extensions = entry->crlEntryExtensions.extensions;
    for (uint32_t e = 0; e < extensions.Count(); e++) {
      CPKIXExtension* extension = extensions.At(e);
      if (extension->extnAppType != kCertificateIssuer) {
        continue;
      }
      auto* names = dynamic_cast<CPKIXExtnCertIssuer*>(extension->extnValue);
      // An issuer that cannot be read switches matching off for this entry and those after it
      // until a readable one appears, instead of charging them to the previous issuer.
      issuerKnown = names != nullptr &&
                    DirectoryNameBytes(names->firstGeneralName, &entryIssuer, &entryIssuerLength);
    }
    if (issuerKnown && SameBytes(entry->userCertificate.bytes, entry->userCertificate.length, serial) &&
        SameBytes(entryIssuer, entryIssuerLength, issuer)) {
      result = 1;
    }
  }
  *revoked = result;
  return S_OK;
}

HRESULT CCrlApi::IsIndirectCrl(int32_t* indirect) {
  WQRTC_CHECK(m_decoded != 0 && indirect != nullptr);
  if (indirect == nullptr) {
    return E_POINTER;
  }
  int32_t value = 0;
  auto& extensions = m_list.tbsCertList.crlExtensions.extensions;
  // A repeated extension overrides the one before it, and one whose value did not decode to the
  // expected type counts as not indirect.
  for (uint32_t i = 0; i < extensions.Count(); i++) {
    CPKIXExtension* extension = extensions.At(i);
    if (extension->extnAppType == kIssuingDistributionPoint) {
      auto* point = dynamic_cast<CPKIXExtnIssuingDistPoint*>(extension->extnValue);
      value = point != nullptr && point->indirectCRL == 1 ? 1 : 0;
    }
  }
  *indirect = value;
  return S_OK;
}

HRESULT CCrlApi::GetIssuerDer(WQBstr* der) {
  WQRTC_CHECK(m_decoded != 0 && der != nullptr);
  if (der == nullptr) {
    return E_POINTER;
  }
  WQBstr copy = pki::CopyBytes(m_list.tbsCertList.issuerEncoding);
  if (copy != nullptr) {
    *der = copy;
  }
  return S_OK;
}
