#include "asn1/asncrl.h"

namespace {

HRESULT SetTime(WQAsnTime* time, const WQA_Time& value) {
  switch (value.choice) {
    case WQA_Time_utcTime:
      return time->SetFromUtcTime(&value.u.utcTime);
    case WQA_Time_generalTime:
      return time->SetFromGeneralizedTime(&value.u.generalTime);
    default:
      time->Clear();
      return S_OK;
  }
}

}  // namespace

// ---- CPKIXRevokedCertificate -----------------------------------------------------

CPKIXRevokedCertificate::CPKIXRevokedCertificate(CWQOut* out)
    : CWQDecodeOnlyTpl(out), crlEntryExtensions(out) {
  userCertificate.Init();
  revocationDate.Init();
}

CPKIXRevokedCertificate::~CPKIXRevokedCertificate() { Clear(); }

HRESULT CPKIXRevokedCertificate::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_RevokedCertificate*>(value);
  HRESULT hr = userCertificate.Assign(v->userCertificate.bytes, v->userCertificate.length);
  if (SUCCEEDED(hr)) {
    hr = SetTime(&revocationDate, v->revocationDate);
  }
  if (SUCCEEDED(hr) && (v->bitMask & WQA_crlEntryExtensions_present)) {
    hr = crlEntryExtensions.DecodePdu(codec, &v->crlEntryExtensions, 1);
  }
  if (FAILED(hr)) {
    Clear();
    return hr;
  }
  return S_OK;
}

void CPKIXRevokedCertificate::Clear() {
  userCertificate.Clear();
  revocationDate.Clear();
  crlEntryExtensions.Clear();
}

// ---- CPKIXTbsCertList ------------------------------------------------------------

CPKIXTbsCertList::CPKIXTbsCertList(CWQOut* out)
    : CWQDecodeOnlyTpl(out), version(0), signature(out), issuer(out), crlExtensions(out) {
  thisUpdate.Init();
  nextUpdate.Init();
  issuerEncoding.Init();
}

CPKIXTbsCertList::~CPKIXTbsCertList() { Clear(); }

HRESULT CPKIXTbsCertList::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_TBSCertList*>(value);
  version = (v->bitMask & WQA_TBSCertList_version_present) ? WQASN_StoredVersion(v->version) : 1;
  HRESULT hr = signature.DecodePdu(codec, &v->signature, 1);
  if (SUCCEEDED(hr)) {
    hr = issuer.DecodePdu(codec, &v->issuer, 1);
  }
  if (SUCCEEDED(hr)) {
    hr = issuerEncoding.Assign(v->issuer.bytes, v->issuer.length);
  }
  if (SUCCEEDED(hr)) {
    hr = SetTime(&thisUpdate, v->thisUpdate);
  }
  if (SUCCEEDED(hr) && (v->bitMask & WQA_nextUpdate_present)) {
    hr = SetTime(&nextUpdate, v->nextUpdate);
  }
  if (SUCCEEDED(hr) && (v->bitMask & WQA_revokedCertificates_present)) {
    for (auto* e = v->revokedCertificates; e != nullptr && SUCCEEDED(hr); e = e->next) {
      auto* entry = new (std::nothrow) CPKIXRevokedCertificate(m_out);
      hr = entry == nullptr ? E_OUTOFMEMORY : entry->FromOss(codec, &e->value);
      if (SUCCEEDED(hr)) {
        hr = revokedCertificates.Append(entry);
      }
      if (FAILED(hr)) {
        delete entry;
      }
    }
  }
  if (SUCCEEDED(hr) && (v->bitMask & WQA_crlExtensions_present)) {
    hr = crlExtensions.DecodePdu(codec, &v->crlExtensions, 1);
  }
  if (FAILED(hr)) {
    DropExactBytes();
    return hr;
  }
  return S_OK;
}

void CPKIXTbsCertList::Clear() {
  revokedCertificates.Clear();
  signature.Clear();
  issuer.Clear();
  thisUpdate.Clear();
  nextUpdate.Clear();
  issuerEncoding.Clear();
  crlExtensions.Clear();
}

void CPKIXTbsCertList::DropExactBytes() {
  Clear();
  signature.DropRaw();
  issuer.DropRaw();
  crlExtensions.DropRaw();
  DropRaw();
}

// ---- CPKIXCertificateList --------------------------------------------------------

CPKIXCertificateList::CPKIXCertificateList(CWQOut* out)
    : CWQDecodeOnlyTpl(out), signatureAlgorithm(out), tbsCertList(out) {
  signatureValue.Init();
  tbsEncoding.Init();
}

CPKIXCertificateList::~CPKIXCertificateList() {
  Clear();
  tbsEncoding.Clear();
}

HRESULT CPKIXCertificateList::DecodePdu(CWQAsnCodec* codec, WQAsnPduBlob* blob, int callFromOss) {
  HRESULT hr = CWQDecodeOnlyTpl::DecodePdu(codec, blob, callFromOss);
  if (FAILED(hr)) {
    DropExactBytes();
  }
  return hr;
}

HRESULT CPKIXCertificateList::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_CertificateList*>(value);
  HRESULT hr = signatureValue.Assign(v->signatureValue.bytes, v->signatureValue.length / 8);
  if (SUCCEEDED(hr)) {
    hr = signatureAlgorithm.DecodePdu(codec, &v->signatureAlgorithm, 1);
  }
  if (SUCCEEDED(hr)) {
    hr = tbsCertList.DecodePdu(codec, &v->tbsCertList, 1);
  }
  if (SUCCEEDED(hr)) {
    hr = tbsEncoding.Assign(v->tbsCertList.bytes, v->tbsCertList.length);
  }
  if (FAILED(hr)) {
    // A rejected list leaves none of its exact bytes behind.
    DropExactBytes();
    return hr;
  }
  return S_OK;
}

void CPKIXCertificateList::Clear() {
  signatureAlgorithm.Clear();
  signatureValue.Clear();
  tbsCertList.Clear();
}

void CPKIXCertificateList::DropExactBytes() {
  Clear();
  tbsEncoding.Clear();
  tbsCertList.DropExactBytes();
  signatureAlgorithm.DropRaw();
  DropRaw();
}
