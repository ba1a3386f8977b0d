/*
 * Holds one X.509 certificate as a blob and as its decoded object, and answers questions about
 * names, validity, key, extensions and signature from the latter. A blob comes in through Attach,
 * which borrows the caller's variable, or SetData, which copies it; Decode then parses it into
 * m_certificate and sets m_decoded, which the getters for certificate content expect. Attaching or
 * decoding again first clears the previous certificate. Answers are mostly fresh copies that pass
 * to the caller, while GetData and GetCertificateObject lend pointers into the object. S_FALSE
 * commonly tells that an optional extension is absent, as distinct from a failure.
 */
#include "pki/certapi.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "asn1/asnextvalues.h"
#include "asn1/asnstrings.h"
#include "foundation/rtc.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "objects/pki_util.h"

namespace {

// Name attributes by application type (500 + index) to their table slot.
constexpr int32_t kAttributeSlot[] = {
    WQCERT_ATTR_NAME,         WQCERT_ATTR_SURNAME,       WQCERT_ATTR_GIVEN_NAME,
    WQCERT_ATTR_INITIALS,     WQCERT_ATTR_GENERATION_QUALIFIER,
    WQCERT_ATTR_COMMON_NAME,  WQCERT_ATTR_LOCALITY,      WQCERT_ATTR_STATE,
    WQCERT_ATTR_ORGANIZATION, WQCERT_ATTR_ORGANIZATIONAL_UNIT,
    WQCERT_ATTR_TITLE,        WQCERT_ATTR_DN_QUALIFIER,  WQCERT_ATTR_COUNTRY,
    WQCERT_ATTR_SERIAL_NUMBER, WQCERT_ATTR_PSEUDONYM,
    -1,  // domainComponent is not kept
    WQCERT_ATTR_EMAIL,
};

// These numbers must agree with kAttributeSlot, since both describe the application types of the
// certificate table: the common name sits at index 5 and so is 505, the e-mail address at index 16
// and so is 516.
constexpr uint32_t kCommonName = 505;
constexpr uint32_t kSurname = 501;
constexpr uint32_t kGivenName = 502;
constexpr uint32_t kOrganizationalUnit = 509;
constexpr uint32_t kOrganization = 508;
constexpr uint32_t kEmail = 516;

// Extension of the identity strings; no row of the certificate table has it.
constexpr uint32_t kIdentityExtension = 610;

// The text of a name attribute made by the certificate table's string rows.
const wchar_t* AttributeText(iWQPdu* pdu) {
  // The string rows produce different classes, so the object is tried against each in turn. The
  // result points into the attribute and lives no longer than it does; nullptr means a value of
  // another class, which WalkName passes over.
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

// Calls visit(appType, text) for every attribute of the name, in order.
template <class Visit>
HRESULT WalkName(CPKIXName& name, Visit&& visit) {
  // Relative names with several attributes are flattened: the visitor sees one sequence and cannot
  // tell where one relative name ends. The first failure of the visitor ends the walk and is
  // returned.
  for (uint32_t r = 0; r < name.rdns.Count(); r++) {
    CPKIXRdn* rdn = name.rdns.At(r);
    for (uint32_t a = 0; a < rdn->attributeValues.Count(); a++) {
      iWQPdu* attribute = rdn->attributeValues.At(a);
      const wchar_t* text = AttributeText(attribute);
      if (text != nullptr) {
        HRESULT hr = visit(attribute->GetAppType(), text);
        if (FAILED(hr)) {
          return hr;
        }
      }
    }
  }
  return S_OK;
}

// Replaces *slot by a copy of text.
HRESULT Keep(WQBstr* slot, const wchar_t* text) {
  // The copy is made before the old value is released, so when memory runs out the slot still
  // holds its former text and its owner can free it as usual.
  WQBstr copy = WQBSTR_Alloc(text);
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  WQBSTR_Free(*slot);
  *slot = copy;
  return S_OK;
}

// Picks one readable text for a name. *out is read as well as written: when the name has none of
// the six attributes, a text already in *out stays and the fallback is used only if *out is null.
// The caller must therefore initialise *out before the call.
HRESULT DisplayName(CPKIXName& name, WQBstr* out) {
  WQRTC_CHECK(out != nullptr);
  if (out == nullptr) {
    return E_POINTER;
  }
  WQBstr cn = nullptr, sn = nullptr, gn = nullptr, ou = nullptr, o = nullptr, email = nullptr;
  // Keep replaces what an earlier attribute of the same type stored, so the last one wins: a name
  // with the common names "A" and then "B" is shown as "B".
  HRESULT hr = WalkName(name, [&](uint32_t type, const wchar_t* text) -> HRESULT {
    switch (type) {
      case kCommonName:
        return Keep(&cn, text);
      case kSurname:
        return Keep(&sn, text);
      case kGivenName:
        return Keep(&gn, text);
      case kOrganizationalUnit:
        return Keep(&ou, text);
      case kOrganization:
        return Keep(&o, text);
      case kEmail:
        return Keep(&email, text);
      default:
        return S_OK;
    }
  });
  WQBstr display = nullptr;
  if (SUCCEEDED(hr)) {
    // The order of the branches is the order of preference. With surname "Doe", given name "Jane"
    // and no common name the text is "Doe Jane"; a given name alone is not used and the choice
    // falls through to the organizational unit.
    if (cn != nullptr) {
      display = cn;
    } else if (sn != nullptr && gn != nullptr) {
      hr = WQBSTR_Format(&display, L"%ls %ls", sn, gn);
    } else if (sn != nullptr) {
      display = sn;
    } else if (ou != nullptr) {
      display = ou;
    } else if (o != nullptr) {
      display = o;
    } else if (email != nullptr) {
      display = email;
    } else if (*out == nullptr) {
      display = WQBSTR_Alloc(L"unrecognized name");
      hr = display == nullptr ? E_OUTOFMEMORY : S_OK;
    }
  }
  // In most branches display is one of the collected strings, not a copy. That one is skipped here
  // because its ownership passes to the caller; the formatted text and the fallback are separate
  // allocations, so then all six are released.
  for (WQBstr s : {cn, sn, gn, ou, o, email}) {
    if (s != display) {
      WQBSTR_Free(s);
    }
  }
  if (FAILED(hr)) {
    WQBSTR_Free(display);
    return hr;
  }
  // Still null here only when the name offered nothing usable and *out already had a text, which
  // is then left in place.
  if (display != nullptr) {
    *out = display;
  }
  return S_OK;
}

// Collects the name attributes into a zeroed table, so attributes the name lacks stay null. The
// caller releases it with WQCERT_FreeNameAttributes; *out is written only on success.
HRESULT AttributeTable(CPKIXName& name, WQCertNameAttributes** out) {
  WQRTC_CHECK(out != nullptr);
  if (out == nullptr) {
    return E_POINTER;
  }
  auto* table = static_cast<WQCertNameAttributes*>(calloc(1, sizeof(WQCertNameAttributes)));
  if (table == nullptr) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = WalkName(name, [&](uint32_t type, const wchar_t* text) -> HRESULT {
    // The table covers types 500 to 516. Type 515 lands on the -1 entry and is ignored, as are
    // types outside the range; without these tests the index into slot would be out of bounds. A
    // repeated attribute keeps its last value.
    if (type < 500 || type - 500 >= std::size(kAttributeSlot) || kAttributeSlot[type - 500] < 0) {
      return S_OK;
    }
    return Keep(&table->slot[kAttributeSlot[type - 500]], text);
  });
  if (FAILED(hr)) {
    WQCERT_FreeNameAttributes(table);
    return hr;
  }
  *out = table;
  return S_OK;
}

// Hands a new copy out through out, or E_OUTOFMEMORY.
HRESULT HandOut(WQBstr copy, WQBstr* out) {
  // Takes ownership of copy in all cases: it goes to the caller or is freed here when out is null.
  // A null copy is read as an allocation failure, so callers can pass the result of a copy
  // function straight in.
  WQRTC_CHECK(out != nullptr);
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  if (out == nullptr) {
    WQBSTR_Free(copy);
    return E_POINTER;
  }
  *out = copy;
  return S_OK;
}

// Uses malloc and not the WQBstr allocator, because the strings of GetExtendedKeyUsages are
// released with free. The extra character is the terminating zero: "1.2" takes four wchar_t.
wchar_t* DuplicateText(const wchar_t* text) {
  size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(malloc(bytes));
  if (copy != nullptr) {
    memcpy(copy, text, bytes);
  }
  return copy;
}

}  // namespace

// Accepts null and partly filled tables, which lets AttributeTable use it to clean up after a
// failed walk.
void WQCERT_FreeNameAttributes(WQCertNameAttributes* table) {
  if (table == nullptr) {
    return;
  }
  for (WQBstr s : table->slot) {
    WQBSTR_Free(s);
  }
  free(table);
}

HRESULT CCertApi::CreateInstance(iCertApi** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWQInternalComRootTpl<CCertApi>::CreateInstance(IID_iCertApi, reinterpret_cast<void**>(out));
}

CCertApi::CCertApi() : m_certificate(&m_trace) {}

// The decoded objects are cleared first, while the codec is still initialised and the owned blob
// still exists.
CCertApi::~CCertApi() {
  ClearCertificate();
  WQBSTR_Free(m_owned);
  m_codec.Term();
}

// Returns to the state before Decode. The blob, the codec and the tag are left alone, so Decode
// can run again on the same data.
void CCertApi::ClearCertificate() {
  m_certificate.Clear();
  m_certificate.DropExactBytes();
  m_decoded = 0;
}

// Stores the address of the caller's variable, not the blob. Probe and Decode read through it
// later, so the variable must stay alive and hold the wanted blob until then. Null detaches, after
// which both return E_UNEXPECTED.
HRESULT CCertApi::Attach(WQBstr* blob) {
  ClearCertificate();
  WQBSTR_Free(m_owned);
  m_owned = nullptr;
  m_attached = blob;
  return S_OK;
}

HRESULT CCertApi::SetData(WQBstr* blob) {
  if (blob == nullptr || *blob == nullptr) {
    return E_INVALIDARG;
  }
  // Copying has to come before Attach, which frees m_owned: the input may be the very blob that
  // GetData lent out. A failed copy also leaves the present certificate untouched.
  WQBstr copy = WQBSTR_AllocBytes(*blob, WQBSTR_ByteLen(*blob));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  // Releases the former copy and clears the decoded state; m_attached is then pointed at the
  // member, so Decode works the same way for owned and borrowed blobs.
  Attach(nullptr);
  m_owned = copy;
  m_attached = &m_owned;
  return S_OK;
}

// Lends the copy made by SetData; the caller must not free it, and the next Attach or SetData ends
// its life. After Attach the result is null, since a borrowed blob is not recorded here.
WQBstr CCertApi::GetData() { return m_owned; }

// Tests the attached blob against the certificate table without touching m_certificate or
// m_decoded, so an earlier decoding stays usable.
HRESULT CCertApi::Probe() {
  WQRTC_CHECK(m_attached != nullptr);
  if (m_attached == nullptr) {
    return E_UNEXPECTED;
  }
  return pki::ProbeAs<CPKIXSignedCertificate>(g_WQASN_CertificateTable, *m_attached);
}

HRESULT CCertApi::Decode() {
  WQRTC_CHECK(m_attached != nullptr);
  // The codec is set up on first use and kept for later decodings, so objects that are never
  // decoded do not pay for it.
  if (!m_codec.IsInitialised()) {
    HRESULT hr = pki::InitCodec(&m_codec, g_WQASN_CertificateTable);
    if (FAILED(hr)) {
      ClearCertificate();
      return hr;
    }
  }
  ClearCertificate();
  if (m_attached == nullptr) {
    return E_UNEXPECTED;
  }
  uint32_t length = WQBSTR_ByteLen(*m_attached);
  // An empty blob is not an error: the parser is skipped, the certificate stays cleared and the
  // object still counts as decoded.
  if (length != 0) {
    HRESULT hr = pki::MapAsnResult(
        m_certificate.DecodeBytes(&m_codec, pki::BlobBytes(*m_attached), length, 1));
    // A failed parse may have filled some fields, so they are cleared and m_decoded stays 0 rather
    // than leaving half a certificate readable.
    if (FAILED(hr)) {
      ClearCertificate();
      return hr;
    }
  }
  m_decoded = 1;
  return S_OK;
}

HRESULT CCertApi::GetVersion(int32_t* version) {
  WQRTC_CHECK(version != nullptr && m_decoded != 0);
  if (version == nullptr) {
    return E_POINTER;
  }
  *version = m_certificate.tbsCertificate.version;
  return S_OK;
}

HRESULT CCertApi::GetSubjectName(WQBstr* name) {
  WQRTC_CHECK(m_decoded != 0);
  return DisplayName(m_certificate.tbsCertificate.subject, name);
}

HRESULT CCertApi::GetIssuerName(WQBstr* name) {
  WQRTC_CHECK(m_decoded != 0);
  return DisplayName(m_certificate.tbsCertificate.issuer, name);
}

HRESULT CCertApi::GetSubjectAttributes(WQCertNameAttributes** table) {
  WQRTC_CHECK(m_decoded != 0);
  return AttributeTable(m_certificate.tbsCertificate.subject, table);
}

HRESULT CCertApi::GetIssuerAttributes(WQCertNameAttributes** table) {
  WQRTC_CHECK(m_decoded != 0);
  return AttributeTable(m_certificate.tbsCertificate.issuer, table);
}

// Either pointer may be null when only one limit is wanted. The times are handed out as decoded,
// with no comparison to the current time.
HRESULT CCertApi::GetValidity(WQFileTime* notBefore, WQFileTime* notAfter) {
  WQRTC_CHECK(m_decoded != 0);
  const CPKIXValidity& validity = m_certificate.tbsCertificate.validity;
  if (notBefore != nullptr) {
    *notBefore = validity.notBefore.fileTime;
  }
  if (notAfter != nullptr) {
    *notAfter = validity.notAfter.fileTime;
  }
  return S_OK;
}

// Returns the first extension of the type, so a repeated one is not seen through this path. The
// pointer belongs to m_certificate and is void once that is cleared.
CPKIXExtension* CCertApi::FirstExtension(uint32_t appType) {
  CWQPduList<CPKIXExtension>& list = m_certificate.tbsCertificate.extensions.extensions;
  for (uint32_t i = 0; i < list.Count(); i++) {
    if (list.At(i)->extnAppType == appType) {
      return list.At(i);
    }
  }
  return nullptr;
}

// Translates the decoded flags into a WQCERT_KU_ mask. S_FALSE with mask 0 means there is no key
// usage value, while S_OK with mask 0 means the extension is there but sets none of the nine bits;
// callers that treat absence as unrestricted need that difference.
HRESULT CCertApi::GetKeyUsage(uint32_t* mask) {
  WQRTC_CHECK(m_decoded != 0);
  CPKIXExtension* e = FirstExtension(WQASN_EXT_KEY_USAGE);
  auto* ku = e != nullptr ? dynamic_cast<CPKIXExtnKeyUsage*>(e->extnValue) : nullptr;
  uint32_t bits = 0;
  if (ku != nullptr) {
    const struct {
      int32_t set;
      uint32_t bit;
    } kBits[] = {{ku->cRLSign, WQCERT_KU_CRL_SIGN},
                 {ku->dataEncipherment, WQCERT_KU_DATA_ENCIPHERMENT},
                 {ku->decipherOnly, WQCERT_KU_DECIPHER_ONLY},
                 {ku->digitalSignature, WQCERT_KU_DIGITAL_SIGNATURE},
                 {ku->encipherOnly, WQCERT_KU_ENCIPHER_ONLY},
                 {ku->keyAgreement, WQCERT_KU_KEY_AGREEMENT},
                 {ku->keyCertSign, WQCERT_KU_KEY_CERT_SIGN},
                 {ku->keyEncipherment, WQCERT_KU_KEY_ENCIPHERMENT},
                 {ku->nonRepudiation, WQCERT_KU_NON_REPUDIATION}};
    for (const auto& b : kBits) {
      bits |= b.set != 0 ? b.bit : 0u;
    }
  }
  if (mask != nullptr) {
    *mask = bits;
  }
  return ku != nullptr ? S_OK : S_FALSE;
}

// Returns an array the caller frees with free, each string first. Both outputs are reset early, so
// S_FALSE (no extension), S_OK with count 0 (an empty list) and a failed allocation all leave null
// and 0.
HRESULT CCertApi::GetExtendedKeyUsages(wchar_t*** purposes, uint32_t* count) {
  WQRTC_CHECK(m_decoded != 0 && purposes != nullptr && count != nullptr);
  if (purposes == nullptr || count == nullptr) {
    return E_POINTER;
  }
  *purposes = nullptr;
  *count = 0;
  CPKIXExtension* e = FirstExtension(WQASN_EXT_EXT_KEY_USAGE);
  auto* eku = e != nullptr ? dynamic_cast<CPKIXExtnExtendedKeyUsage*>(e->extnValue) : nullptr;
  if (eku == nullptr) {
    return S_FALSE;
  }
  uint32_t n = eku->purposes.Count();
  if (n == 0) {
    return S_OK;
  }
  auto* array = static_cast<wchar_t**>(calloc(n, sizeof(wchar_t*)));
  if (array == nullptr) {
    return E_OUTOFMEMORY;
  }
  for (uint32_t i = 0; i < n; i++) {
    const wchar_t* text = eku->purposes.At(i)->text;
    array[i] = DuplicateText(text != nullptr ? text : L"");
    if (array[i] == nullptr) {
      // Only the entries before i were allocated, so the rollback stops there. The outputs are not
      // yet set and stay null and 0.
      for (uint32_t j = 0; j < i; j++) {
        free(array[j]);
      }
      free(array);
      return E_OUTOFMEMORY;
    }
  }
  *purposes = array;
  *count = n;
  return S_OK;
}

HRESULT CCertApi::GetIdentityStrings(WQBstr* first, WQBstr* second) {
  WQRTC_CHECK(m_decoded != 0);
  // The certificate table has no object for the identity extension, so a
  // certificate never carries the two texts.
  WQRTC_CHECK(FirstExtension(kIdentityExtension) == nullptr);
  if (first != nullptr) {
    *first = nullptr;
  }
  if (second != nullptr) {
    *second = nullptr;
  }
  return S_OK;
}

// A refusal leaves *usable at 0 and returns an S_ code naming the reason, so callers should look
// at *usable or compare with S_OK. Extensions are judged in certificate order and before the
// dates: an expired authority certificate is reported as an authority, not as expired, unless
// relaxed is set.
HRESULT CCertApi::CheckUsage(bool forSignature, int32_t skipValidity, int32_t relaxed,
                             int32_t* usable) {
  WQRTC_CHECK(m_decoded != 0 && usable != nullptr);
  int32_t ignored = 0;
  if (usable == nullptr) {
    usable = &ignored;
  }
  *usable = 0;
  CWQPduList<CPKIXExtension>& list = m_certificate.tbsCertificate.extensions.extensions;
  for (uint32_t i = 0; i < list.Count(); i++) {
    CPKIXExtension* e = list.At(i);
    // Application type 0 marks an extension the table does not recognise. This test stands before
    // the relaxed one, so an unknown critical extension refuses the certificate even in relaxed
    // mode.
    if (e->extnAppType == 0 && e->critical != 0) {
      return S_WQASN_CERT_WITH_UNSUPPORTED_CRITICAL_EXTENSION;
    }
    // Relaxed mode drops the authority and key usage tests but keeps the search for unknown
    // critical extensions, so the loop must go on.
    if (relaxed != 0) {
      continue;
    }
    if (e->extnAppType == WQASN_EXT_BASIC_CONSTRAINTS) {
      auto* bc = dynamic_cast<CPKIXExtnBasicConstraints*>(e->extnValue);
      if (bc != nullptr && bc->cA != 0) {
        return S_WQASN_CERT_IS_AN_AUTHORITY;
      }
    } else if (e->extnAppType == WQASN_EXT_KEY_USAGE) {
      auto* ku = dynamic_cast<CPKIXExtnKeyUsage*>(e->extnValue);
      // Only digitalSignature counts for signing and only keyEncipherment for wrapping;
      // nonRepudiation or keyAgreement do not stand in for them. A certificate without a key usage
      // extension is not refused here.
      if (ku != nullptr && forSignature && ku->digitalSignature == 0) {
        return S_WQASN_CERT_USAGES_DENY_SIGNATURE;
      }
      if (ku != nullptr && !forSignature && ku->keyEncipherment == 0) {
        return S_WQASN_CERT_USAGES_DENY_WRAPPING;
      }
    }
  }
  if (skipValidity == 0) {
    WQFileTime now = 0;
    HRESULT hr = WQTIME_GetSystemTimeAsFileTime(&now);
    if (FAILED(hr)) {
      *usable = 1;
      return hr;
    }
    // Certificate times are whole seconds: the current time is compared at
    // that resolution, so the second of notAfter is still inside.
    now -= now % WQTIME_UNITS_PER_SECOND;
    const CPKIXValidity& validity = m_certificate.tbsCertificate.validity;
    if (WQTIME_CompareFileTime(&now, &validity.notBefore.fileTime) < 0) {
      return S_WQASN_CERT_NOT_VALID_YET;
    }
    // Both limits are inclusive. With notAfter 12:00:00, a clock at 12:00:00.7 is cut to 12:00:00
    // and passes, while 12:00:01.0 is refused.
    if (WQTIME_CompareFileTime(&validity.notAfter.fileTime, &now) < 0) {
      return S_WQASN_CERT_NOT_VALID_ANYMORE;
    }
  }
  *usable = 1;
  return S_OK;
}

HRESULT CCertApi::CheckWrappingUsage(int32_t skipValidity, int32_t relaxed, int32_t* usable) {
  return CheckUsage(false, skipValidity, relaxed, usable);
}

HRESULT CCertApi::CheckSignatureUsage(int32_t skipValidity, int32_t relaxed, int32_t* usable) {
  return CheckUsage(true, skipValidity, relaxed, usable);
}

// Either output may be null. Both copies are made before either output is written, so a failure
// leaves the caller's variables unchanged and the first copy is released.
HRESULT CCertApi::GetRsaPublicKey(WQBstr* modulus, WQBstr* exponent) {
  WQRTC_CHECK(m_decoded != 0);
  CPKIXPublicKeyInfo& info = m_certificate.tbsCertificate.subjectPublicKeyInfo;
  if (info.hasRsaKey == 0) {
    return E_WQASN_UNSUPPORTED_KEY_TYPE;
  }
  WQBstr n = nullptr;
  if (modulus != nullptr && (n = pki::CopyMagnitude(info.rsaPublicKey.modulus)) == nullptr) {
    return E_OUTOFMEMORY;
  }
  WQBstr e = nullptr;
  if (exponent != nullptr &&
      (e = pki::CopyMagnitude(info.rsaPublicKey.publicExponent)) == nullptr) {
    WQBSTR_Free(n);
    return E_OUTOFMEMORY;
  }
  if (modulus != nullptr) {
    *modulus = n;
  }
  if (exponent != nullptr) {
    *exponent = e;
  }
  return S_OK;
}

// The table's algorithm id is shifted down by 99, so id 100 is reported as 1.
// GetSignatureAlgorithm applies the same shift, and callers depend on the two staying in step.
HRESULT CCertApi::GetPublicKeyAlgorithm(int32_t* algorithm) {
  WQRTC_CHECK(m_decoded != 0 && algorithm != nullptr);
  if (algorithm == nullptr) {
    return E_POINTER;
  }
  *algorithm =
      static_cast<int32_t>(m_certificate.tbsCertificate.subjectPublicKeyInfo.algorithm.algorithmId) - 99;
  return S_OK;
}

HRESULT CCertApi::GetSubjectEncoding(WQBstr* encoding) {
  WQRTC_CHECK(m_decoded != 0);
  if (encoding == nullptr) {
    return E_INVALIDARG;
  }
  const CPKIXName& subject = m_certificate.tbsCertificate.subject;
  // The length is signed, so it is tested for being positive before the cast; a negative value
  // would otherwise turn into a huge unsigned size.
  if (subject.m_raw == nullptr || subject.m_rawLength <= 0) {
    return E_WQASN_INVALID_CONTENT;
  }
  return HandOut(pki::CopyBytes(subject.m_raw, static_cast<uint64_t>(subject.m_rawLength)),
                 encoding);
}

// Lends the internal object without a copy. The pointer stays valid as long as this object, but
// its contents are cleared by the next Attach, SetData or Decode.
HRESULT CCertApi::GetCertificateObject(CPKIXSignedCertificate** certificate) {
  WQRTC_CHECK(certificate != nullptr);
  if (certificate == nullptr) {
    return E_POINTER;
  }
  *certificate = &m_certificate;
  return S_OK;
}

HRESULT CCertApi::GetSignature(WQBstr* signature) {
  WQRTC_CHECK(m_decoded != 0);
  return HandOut(pki::CopyBytes(m_certificate.signatureValue), signature);
}

HRESULT CCertApi::GetSignedPart(WQBstr* tbs) {
  WQRTC_CHECK(m_decoded != 0);
  return HandOut(pki::CopyBytes(m_certificate.tbsEncoding), tbs);
}

HRESULT CCertApi::GetSignatureScheme(int32_t* kind, int32_t* hashId) {
  WQRTC_CHECK(m_decoded != 0 && kind != nullptr && hashId != nullptr);
  if (kind == nullptr || hashId == nullptr) {
    return E_POINTER;
  }
  *kind = 1;
  // An algorithm outside the three RSA ones gives hash id 1 and still S_OK, so callers must check
  // for 1 themselves. Ids 3 and 4 match the digest kinds of WQPolicyCertEntry for SHA-256 and
  // SHA-512, not the WQTRUST_DIGEST_ numbers, where SHA-256 is 2.
  switch (m_certificate.signatureAlgorithm.algorithmId) {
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

HRESULT CCertApi::GetSignatureAlgorithm(int32_t* algorithm) {
  WQRTC_CHECK(m_decoded != 0 && algorithm != nullptr);
  if (algorithm == nullptr) {
    return E_POINTER;
  }
  *algorithm = static_cast<int32_t>(m_certificate.signatureAlgorithm.algorithmId) - 99;
  return S_OK;
}

HRESULT CCertApi::GetSerialNumber(WQBstr* serial) {
  WQRTC_CHECK(m_decoded != 0);
  return HandOut(pki::CopyBytes(m_certificate.tbsCertificate.serialNumber.serialValue), serial);
}

// A copy that cannot be made is a failure, not an empty name.
HRESULT CCertApi::GetSubjectDer(WQBstr* der) {
  WQRTC_CHECK(m_decoded != 0 && der != nullptr);
  if (der == nullptr) {
    return E_POINTER;
  }
  *der = pki::CopyBytes(m_certificate.tbsCertificate.subjectEncoding);
  return *der != nullptr ? S_OK : E_OUTOFMEMORY;
}

// A copy that cannot be made is a failure, not an empty name.
HRESULT CCertApi::GetIssuerDer(WQBstr* der) {
  WQRTC_CHECK(m_decoded != 0 && der != nullptr);
  if (der == nullptr) {
    return E_POINTER;
  }
  *der = pki::CopyBytes(m_certificate.tbsCertificate.issuerEncoding);
  return *der != nullptr ? S_OK : E_OUTOFMEMORY;
}

// S_FALSE with a null id covers two cases: no such extension, and one that lacks the key
// identifier, for example because it names the issuer by other fields only.
HRESULT CCertApi::GetAuthorityKeyId(WQBstr* keyId) {
  WQRTC_CHECK(m_decoded != 0 && keyId != nullptr);
  if (keyId == nullptr) {
    return E_POINTER;
  }
  *keyId = nullptr;
  CPKIXExtension* e = FirstExtension(WQASN_EXT_AUTHORITY_KEY_ID);
  auto* aki = e != nullptr ? dynamic_cast<CPKIXExtnAuthorityKeyIdentifier*>(e->extnValue) : nullptr;
  if (aki == nullptr || aki->hasKeyIdentifier == 0) {
    return S_FALSE;
  }
  return HandOut(WQBSTR_AllocBytes(aki->keyIdentifier, WQBSTR_ByteLen(aki->keyIdentifier)), keyId);
}

// The identifier is copied as stored in the extension; none is computed from the public key when
// the extension is absent, and the answer is then S_FALSE with null.
HRESULT CCertApi::GetSubjectKeyId(WQBstr* keyId) {
  WQRTC_CHECK(m_decoded != 0 && keyId != nullptr);
  if (keyId == nullptr) {
    return E_POINTER;
  }
  *keyId = nullptr;
  CPKIXExtension* e = FirstExtension(WQASN_EXT_SUBJECT_KEY_ID);
  auto* ski = e != nullptr ? dynamic_cast<CPKIXExtnSubjectKeyIdentifier*>(e->extnValue) : nullptr;
  if (ski == nullptr) {
    return S_FALSE;
  }
  return HandOut(WQBSTR_AllocBytes(ski->keyIdentifier, WQBSTR_ByteLen(ski->keyIdentifier)), keyId);
}

// Without the extension both outputs are 0 and the result is S_FALSE; the path length 0 then means
// no information, not a limit of zero, so the result must be read first.
HRESULT CCertApi::GetBasicConstraints(int32_t* cA, int32_t* pathLength) {
  WQRTC_CHECK(m_decoded != 0 && cA != nullptr && pathLength != nullptr);
  if (cA == nullptr || pathLength == nullptr) {
    return E_POINTER;
  }
  CPKIXExtension* e = FirstExtension(WQASN_EXT_BASIC_CONSTRAINTS);
  auto* bc = e != nullptr ? dynamic_cast<CPKIXExtnBasicConstraints*>(e->extnValue) : nullptr;
  *cA = bc != nullptr && bc->cA != 0 ? 1 : 0;
  *pathLength = bc != nullptr ? bc->pathLenConstraint : 0;
  return bc != nullptr ? S_OK : S_FALSE;
}

// Shared by the five getters below. S_OK with 0 is an extension that is present but not critical;
// S_FALSE with 0 is one that is absent.
HRESULT CCertApi::ExtensionCritical(uint32_t appType, uint32_t* critical) {
  WQRTC_CHECK(m_decoded != 0 && critical != nullptr);
  if (critical == nullptr) {
    return E_POINTER;
  }
  CPKIXExtension* e = FirstExtension(appType);
  *critical = e != nullptr && e->critical != 0 ? 1 : 0;
  return e != nullptr ? S_OK : S_FALSE;
}

HRESULT CCertApi::GetNameConstraintsCritical(uint32_t* critical) {
  return ExtensionCritical(WQASN_EXT_NAME_CONSTRAINTS, critical);
}

HRESULT CCertApi::GetCertificatePoliciesCritical(uint32_t* critical) {
  return ExtensionCritical(WQASN_EXT_CERT_POLICIES, critical);
}

HRESULT CCertApi::GetPolicyConstraintsCritical(uint32_t* critical) {
  return ExtensionCritical(WQASN_EXT_POLICY_CONSTRAINTS, critical);
}

HRESULT CCertApi::GetPolicyMappingsCritical(uint32_t* critical) {
  return ExtensionCritical(WQASN_EXT_POLICY_MAPPINGS, critical);
}

HRESULT CCertApi::GetInhibitAnyPolicyCritical(uint32_t* critical) {
  return ExtensionCritical(WQASN_EXT_INHIBIT_ANY_POLICY, critical);
}

HRESULT CCertApi::GetOtherExtensionCritical(uint32_t* critical) {
  WQRTC_CHECK(m_decoded != 0 && critical != nullptr);
  if (critical == nullptr) {
    return E_POINTER;
  }
  CWQPduList<CPKIXExtension>& list = m_certificate.tbsCertificate.extensions.extensions;
  for (uint32_t i = 0; i < list.Count(); i++) {
    uint32_t type = list.At(i)->extnAppType;
    // The known extensions are recognised by a numeric range, so this relies on the order of the
    // WQASN_EXT_ values: a newly supported type numbered outside the range would count as other
    // here.
    if (type < WQASN_EXT_BASIC_CONSTRAINTS || type > WQASN_EXT_INHIBIT_ANY_POLICY) {
      *critical = list.At(i)->critical != 0 ? 1 : 0;
      return S_OK;
    }
  }
  *critical = 0;
  return S_FALSE;
}

// The tag is a value for the caller's own use. It belongs to the object, not to the certificate,
// and survives Attach, SetData and Decode.
HRESULT CCertApi::SetTag(int32_t value) {
  m_tag = value;
  return S_OK;
}

HRESULT CCertApi::GetTag(int32_t* value) {
  if (value == nullptr) {
    return E_INVALIDARG;
  }
  *value = m_tag;
  return S_OK;
}
