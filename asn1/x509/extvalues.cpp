#include "asn1/asnextvalues.h"

#include "foundation/wqstring.h"

namespace {

// A key identifier's octets as a counted string (zero octets give an empty,
// non-NULL string).
HRESULT KeyIdText(const WQAsnOctets& octets, WQBstr* out) {
  *out = WQBSTR_AllocBytes(octets.bytes, octets.length);
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

}  // namespace

// ---- basic constraints -----------------------------------------------------------

CPKIXExtnBasicConstraints::CPKIXExtnBasicConstraints(CWQOut* out)
    : CWQDecodeOnlyTpl(out), cA(0), pathLenConstraint(0), hasPathLenConstraint(0) {}

HRESULT CPKIXExtnBasicConstraints::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<const WQA_BasicConstraints*>(value);
  if (v->bitMask & WQA_cA_present) {
    cA = static_cast<int8_t>(v->cA);
  }
  if (v->bitMask & WQA_pathLenConstraint_present) {
    pathLenConstraint = v->pathLenConstraint;
    hasPathLenConstraint = 1;
  }
  return S_OK;
}

void CPKIXExtnBasicConstraints::Clear() {
  cA = 0;
  pathLenConstraint = 0;
  hasPathLenConstraint = 0;
}

// ---- key usage -------------------------------------------------------------------

CPKIXExtnKeyUsage::CPKIXExtnKeyUsage(CWQOut* out) : CWQDecodeOnlyTpl(out) { Clear(); }

HRESULT CPKIXExtnKeyUsage::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<const WQA_KeyUsage*>(value);
  uint32_t octets = (uint32_t{v->length} + 7) / 8;
  if (octets == 0 || v->bytes == nullptr) {
    return S_OK;
  }
  // The flags follow the octets as they stand; the bit count only says how
  // many there are.
  uint8_t first = v->bytes[0];
  int32_t* flags[] = {&digitalSignature, &nonRepudiation, &keyEncipherment, &dataEncipherment,
                      &keyAgreement,     &keyCertSign,    &cRLSign,         &encipherOnly};
  for (int bit = 0; bit < 8; bit++) {
    *flags[bit] = (first & (0x80 >> bit)) ? 1 : 0;
  }
  if (octets >= 2 && (v->bytes[1] & 0x80)) {
    decipherOnly = 1;
  }
  return S_OK;
}

void CPKIXExtnKeyUsage::Clear() {
  digitalSignature = nonRepudiation = keyEncipherment = dataEncipherment = 0;
  keyAgreement = keyCertSign = cRLSign = encipherOnly = decipherOnly = 0;
}

// ---- key identifiers -------------------------------------------------------------

CPKIXExtnAuthorityKeyIdentifier::CPKIXExtnAuthorityKeyIdentifier(CWQOut* out)
    : CWQDecodeOnlyTpl(out), keyIdentifier(nullptr), hasKeyIdentifier(0) {}

CPKIXExtnAuthorityKeyIdentifier::~CPKIXExtnAuthorityKeyIdentifier() { Clear(); }

HRESULT CPKIXExtnAuthorityKeyIdentifier::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<const WQA_AuthorityKeyIdentifier*>(value);
  if ((v->bitMask & WQA_keyIdentifier_present) == 0) {
    return S_OK;
  }
  HRESULT hr = KeyIdText(v->keyIdentifier, &keyIdentifier);
  if (FAILED(hr)) {
    Clear();
    return hr;
  }
  hasKeyIdentifier = 1;
  return S_OK;
}

void CPKIXExtnAuthorityKeyIdentifier::Clear() {
  WQBSTR_Free(keyIdentifier);
  keyIdentifier = nullptr;
  hasKeyIdentifier = 0;
}

CPKIXExtnSubjectKeyIdentifier::CPKIXExtnSubjectKeyIdentifier(CWQOut* out)
    : CWQDecodeOnlyTpl(out), keyIdentifier(nullptr) {}

CPKIXExtnSubjectKeyIdentifier::~CPKIXExtnSubjectKeyIdentifier() { Clear(); }

HRESULT CPKIXExtnSubjectKeyIdentifier::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  HRESULT hr = KeyIdText(*static_cast<const WQA_KeyIdentifier*>(value), &keyIdentifier);
  if (FAILED(hr)) {
    Clear();
  }
  return hr;
}

void CPKIXExtnSubjectKeyIdentifier::Clear() {
  WQBSTR_Free(keyIdentifier);
  keyIdentifier = nullptr;
}

// ---- extended key usage ----------------------------------------------------------

CPKIXExtnExtendedKeyUsage::CPKIXExtnExtendedKeyUsage(CWQOut* out) : CWQDecodeOnlyTpl(out) {}

CPKIXExtnExtendedKeyUsage::~CPKIXExtnExtendedKeyUsage() { Clear(); }

HRESULT CPKIXExtnExtendedKeyUsage::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  for (auto* e = *static_cast<WQA_ExtKeyUsageSyntax_**>(value); e != nullptr; e = e->next) {
    WQAsnOid purpose;
    purpose.Init();
    HRESULT hr = purpose.AssignOss(codec, &e->value);
    if (SUCCEEDED(hr)) {
      hr = purposes.Append(purpose);
    }
    if (FAILED(hr)) {
      purpose.Clear();
      Clear();
      return hr;
    }
  }
  return S_OK;
}

void CPKIXExtnExtendedKeyUsage::Clear() { purposes.Clear(); }

// ---- CRL extensions --------------------------------------------------------------

CPKIXExtnIssuingDistPoint::CPKIXExtnIssuingDistPoint(CWQOut* out)
    : CWQDecodeOnlyTpl(out), indirectCRL(0) {}

HRESULT CPKIXExtnIssuingDistPoint::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<const WQA_IssuingDistributionPoint*>(value);
  indirectCRL = (v->bitMask & WQA_indirectCRL_present) != 0 && v->indirectCRL != 0 ? 1 : 0;
  return S_OK;
}

void CPKIXExtnIssuingDistPoint::Clear() { indirectCRL = 0; }

CPKIXExtnCRLReason::CPKIXExtnCRLReason(CWQOut* out)
    : CWQDecodeOnlyTpl(out), reason(WQASN_REASON_UNSPECIFIED) {}

HRESULT CPKIXExtnCRLReason::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  // The runtime holds the value to the enumeration's range.
  reason = WQASN_REASON_UNSPECIFIED + *static_cast<const WQA_CRLReason*>(value);
  return S_OK;
}

void CPKIXExtnCRLReason::Clear() { reason = WQASN_REASON_UNSPECIFIED; }

CPKIXExtnCertIssuer::CPKIXExtnCertIssuer(CWQOut* out) : CWQDecodeOnlyTpl(out) {
  firstGeneralName.Init();
}

CPKIXExtnCertIssuer::~CPKIXExtnCertIssuer() { firstGeneralName.Clear(); }

HRESULT CPKIXExtnCertIssuer::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  const WQA_GeneralNames_* first = *static_cast<WQA_GeneralNames_**>(value);
  if (first == nullptr) {
    return S_OK;
  }
  if (FAILED(firstGeneralName.Assign(first->value.bytes, first->value.length))) {
    Clear();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CPKIXExtnCertIssuer::Clear() { firstGeneralName.Clear(); }
