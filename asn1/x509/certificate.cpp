#include "asn1/asncert.h"

#include <cstdlib>
#include <strings.h>

namespace {

// Largest octet count whose bit count fits the 32-bit BIT STRING length.
constexpr uint64_t kMaxBitStringOctets = 0xFFFFFFFFu / 8;

void PointAt(WQAsnOctets* octets, const WQAsnBytes& b) {
  octets->length = static_cast<uint32_t>(b.length);
  octets->bytes = b.bytes;
}

HRESULT PointBits(WQAsnBitString* bits, const WQAsnBytes& b, uint32_t bitCount) {
  if (b.length > kMaxBitStringOctets) {
    return E_INVALIDARG;
  }
  bits->length = bitCount != 0 ? bitCount : static_cast<uint32_t>(b.length * 8);
  bits->bytes = b.bytes;
  return S_OK;
}

// Octets that hold a bit string of the given length.
uint64_t OctetsOf(uint32_t bits) { return (uint64_t{bits} + 7) / 8; }

void FreeEncoding(CWQAsnCodec* codec, WQAsnDeferred* component) {
  codec->FreeBuffer(component->bytes);
  component->bytes = nullptr;
  component->length = 0;
}

HRESULT SetTime(WQAsnTime* time, const WQA_Time& value) {
  switch (value.choice) {
    case WQA_Time_utcTime:
      return time->SetFromUtcTime(&value.u.utcTime);
    case WQA_Time_generalTime:
      return time->SetFromGeneralizedTime(&value.u.generalTime);
    default:
      return S_OK;  // left reset
  }
}

void PutTime(WQA_Time* value, const WQAsnTime& time) {
  int isUtcTime = 0;
  time.ToOssTime(&value->u.utcTime, &isUtcTime);
  value->choice = isUtcTime ? WQA_Time_utcTime : WQA_Time_generalTime;
}

}  // namespace

// ---- CPKIXSerialNo ---------------------------------------------------------------

CPKIXSerialNo::CPKIXSerialNo(CWQOut* out) : CWQASNTpl(out) { serialValue.Init(); }

CPKIXSerialNo::~CPKIXSerialNo() { Clear(); }

HRESULT CPKIXSerialNo::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<const WQA_CertificateSerialNumber*>(value);
  if (FAILED(serialValue.Assign(v->bytes, v->length))) {
    Clear();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CPKIXSerialNo::ToOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  if (value == nullptr) {
    return E_POINTER;
  }
  PointAt(static_cast<WQA_CertificateSerialNumber*>(value), serialValue);
  return S_OK;
}

void CPKIXSerialNo::Clear() { serialValue.Clear(); }

// ---- CPKIXValidity ---------------------------------------------------------------

CPKIXValidity::CPKIXValidity(CWQOut* out) : CWQASNTpl(out) {
  notBefore.Init();
  notAfter.Init();
}

HRESULT CPKIXValidity::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<const WQA_Validity*>(value);
  HRESULT hr = SetTime(&notBefore, v->notBefore);
  if (SUCCEEDED(hr)) {
    hr = SetTime(&notAfter, v->notAfter);
  }
  if (FAILED(hr)) {
    Clear();
    return hr;
  }
  return S_OK;
}

HRESULT CPKIXValidity::ToOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_Validity*>(value);
  *v = WQA_Validity{};
  PutTime(&v->notBefore, notBefore);
  PutTime(&v->notAfter, notAfter);
  return S_OK;
}

void CPKIXValidity::Clear() {
  notBefore.Clear();
  notAfter.Clear();
}

// ---- CPKIXUniqueId ---------------------------------------------------------------

CPKIXUniqueId::CPKIXUniqueId(CWQOut* out) : CWQASNTpl(out), uniqueIdBitCount(0) {
  uniqueIdBits.Init();
}

CPKIXUniqueId::~CPKIXUniqueId() { Clear(); }

HRESULT CPKIXUniqueId::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<const WQA_UniqueIdentifier*>(value);
  if (v->length > 0x7FFFFFFFu) {
    return E_WQASN_RT_TOO_LARGE;  // the count is kept in 31 bits
  }
  if (FAILED(uniqueIdBits.Assign(v->bytes, OctetsOf(v->length)))) {
    Clear();
    return E_OUTOFMEMORY;
  }
  uniqueIdBitCount = static_cast<int32_t>(v->length);
  return S_OK;
}

HRESULT CPKIXUniqueId::ToOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_UniqueIdentifier*>(value);
  *v = WQA_UniqueIdentifier{};
  return PointBits(v, uniqueIdBits, static_cast<uint32_t>(uniqueIdBitCount));
}

void CPKIXUniqueId::Clear() {
  uniqueIdBits.Clear();
  uniqueIdBitCount = 0;
}

// ---- CPKIXPublicKeyInfo ----------------------------------------------------------

CPKIXPublicKeyInfo::CPKIXPublicKeyInfo(CWQOut* out)
    : CWQASNTpl(out), algorithm(out), hasRsaKey(0), rsaPublicKey(out) {
  publicKeyBits.Init();
}

CPKIXPublicKeyInfo::~CPKIXPublicKeyInfo() { Clear(); }

HRESULT CPKIXPublicKeyInfo::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_SubjectPublicKeyInfo*>(value);
  HRESULT hr = algorithm.DecodePdu(codec, &v->algorithm, 1);
  uint64_t octets = OctetsOf(v->subjectPublicKey.length);
  if (SUCCEEDED(hr)) {
    if (algorithm.algorithmId == WQASN_ALG_RSA) {
      WQAsnPduBlob key{CP1RSAPublicKey::kPdu, octets, v->subjectPublicKey.bytes, nullptr};
      hr = rsaPublicKey.DecodePdu(codec, &key, 1);
      if (SUCCEEDED(hr)) {
        hasRsaKey = 1;
      }
    } else {
      hr = publicKeyBits.Assign(v->subjectPublicKey.bytes, octets);
    }
  }
  if (FAILED(hr)) {
    Clear();
    return hr;
  }
  return S_OK;
}

HRESULT CPKIXPublicKeyInfo::ToOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_SubjectPublicKeyInfo*>(value);
  *v = WQA_SubjectPublicKeyInfo{};
  HRESULT hr = algorithm.EncodePdu(codec, &v->algorithm);
  if (SUCCEEDED(hr) && hasRsaKey == 0) {
    hr = PointBits(&v->subjectPublicKey, publicKeyBits, 0);
  } else if (SUCCEEDED(hr)) {
    WQA_PKCS_1_RSAPublicKey key{};
    hr = rsaPublicKey.ToOss(codec, &key);
    WQAsnPduBlob blob{CP1RSAPublicKey::kPdu, 0, nullptr, nullptr};
    if (SUCCEEDED(hr)) {
      hr = codec->EncodeToBlob(&key, &blob);
    }
    rsaPublicKey.FreeOss(codec, &key);
    if (SUCCEEDED(hr)) {
      v->subjectPublicKey.bytes = blob.bytes;
      v->subjectPublicKey.length = static_cast<uint32_t>(blob.length * 8);
      if (blob.length > kMaxBitStringOctets) {
        hr = E_INVALIDARG;
      }
    }
  }
  if (FAILED(hr)) {
    FreeOss(codec, value);
    return hr;
  }
  return S_OK;
}

void CPKIXPublicKeyInfo::FreeOss(CWQAsnCodec* codec, void* value) {
  if (value == nullptr) {
    return;
  }
  auto* v = static_cast<WQA_SubjectPublicKeyInfo*>(value);
  FreeEncoding(codec, &v->algorithm);
  if (hasRsaKey != 0) {
    codec->FreeBuffer(v->subjectPublicKey.bytes);
  }
  v->subjectPublicKey.bytes = nullptr;
  v->subjectPublicKey.length = 0;
}

void CPKIXPublicKeyInfo::Clear() {
  algorithm.Clear();
  hasRsaKey = 0;
  rsaPublicKey.Clear();
  publicKeyBits.Clear();
}

// ---- CPKIXCertificate ------------------------------------------------------------

CPKIXCertificate::CPKIXCertificate(CWQOut* out)
    : CWQASNTpl(out),
      signature(out),
      version(0),
      serialNumber(out),
      issuer(out),
      validity(out),
      subject(out),
      subjectPublicKeyInfo(out),
      subjectUniqueID(out),
      hasSubjectUniqueID(0),
      issuerUniqueID(out),
      hasIssuerUniqueID(0),
      extensions(out) {
  subjectEncoding.Init();
  issuerEncoding.Init();
}

CPKIXCertificate::~CPKIXCertificate() { Clear(); }

HRESULT CPKIXCertificate::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_TBSCertificate*>(value);
  HRESULT hr = signature.DecodePdu(codec, &v->signature, 1);
  if (SUCCEEDED(hr)) {
    version = (v->bitMask & WQA_TBSCertificate_version_present) ? WQASN_StoredVersion(v->version)
                                                                 : 1;
    hr = serialNumber.FromOss(codec, &v->serialNumber);
  }
  if (SUCCEEDED(hr)) {
    hr = issuer.DecodePdu(codec, &v->issuer, 1);
  }
  if (SUCCEEDED(hr)) {
    hr = issuerEncoding.Assign(v->issuer.bytes, v->issuer.length);
  }
  if (SUCCEEDED(hr)) {
    hr = validity.FromOss(codec, &v->validity);
  }
  if (SUCCEEDED(hr)) {
    hr = subject.DecodePdu(codec, &v->subject, 1);
  }
  if (SUCCEEDED(hr)) {
    hr = subjectEncoding.Assign(v->subject.bytes, v->subject.length);
  }
  if (SUCCEEDED(hr)) {
    hr = subjectPublicKeyInfo.FromOss(codec, &v->subjectPublicKeyInfo);
  }
  if (SUCCEEDED(hr) && (v->bitMask & WQA_subjectUniqueID_present)) {
    hasSubjectUniqueID = 1;
    hr = subjectUniqueID.FromOss(codec, &v->subjectUniqueID);
  }
  if (SUCCEEDED(hr) && (v->bitMask & WQA_issuerUniqueID_present)) {
    hasIssuerUniqueID = 1;
    hr = issuerUniqueID.FromOss(codec, &v->issuerUniqueID);
  }
  if (SUCCEEDED(hr) && (v->bitMask & WQA_TBSCertificate_extensions_present)) {
    hr = extensions.DecodePdu(codec, &v->extensions, 1);
  }
  if (FAILED(hr)) {
    DropExactBytes();
    return hr;
  }
  return S_OK;
}

HRESULT CPKIXCertificate::ToOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_TBSCertificate*>(value);
  *v = WQA_TBSCertificate{};
  if (version == 0) {
    return E_INVALIDARG;  // nothing decoded to write
  }
  v->version = version - 1;
  if (version > 1) {
    v->bitMask |= WQA_TBSCertificate_version_present;  // v1 is the default
  }
  HRESULT hr = serialNumber.ToOss(codec, &v->serialNumber);
  if (SUCCEEDED(hr)) {
    hr = issuer.EncodePdu(codec, &v->issuer);
  }
  if (SUCCEEDED(hr)) {
    hr = validity.ToOss(codec, &v->validity);
  }
  if (SUCCEEDED(hr)) {
    hr = subject.EncodePdu(codec, &v->subject);
  }
  if (SUCCEEDED(hr)) {
    hr = subjectPublicKeyInfo.ToOss(codec, &v->subjectPublicKeyInfo);
  }
  if (SUCCEEDED(hr) && hasSubjectUniqueID) {
    v->bitMask |= WQA_subjectUniqueID_present;
    hr = subjectUniqueID.ToOss(codec, &v->subjectUniqueID);
  }
  if (SUCCEEDED(hr) && hasIssuerUniqueID) {
    v->bitMask |= WQA_issuerUniqueID_present;
    hr = issuerUniqueID.ToOss(codec, &v->issuerUniqueID);
  }
  if (SUCCEEDED(hr)) {
    hr = signature.EncodePdu(codec, &v->signature);
  }
  if (SUCCEEDED(hr) && extensions.extensions.Count() > 0 && extensions.m_rawLength > 0) {
    // The list is not rebuilt: its exact encoding goes back (no copy).
    v->bitMask |= WQA_TBSCertificate_extensions_present;
    v->extensions = WQAsnDeferred{CPKIXExtensions::kPdu,
                                  static_cast<uint64_t>(extensions.m_rawLength), extensions.m_raw,
                                  nullptr};
  }
  if (FAILED(hr)) {
    FreeOss(codec, value);
    return hr;
  }
  return S_OK;
}

void CPKIXCertificate::FreeOss(CWQAsnCodec* codec, void* value) {
  if (value == nullptr) {
    return;
  }
  auto* v = static_cast<WQA_TBSCertificate*>(value);
  FreeEncoding(codec, &v->issuer);
  FreeEncoding(codec, &v->subject);
  FreeEncoding(codec, &v->signature);
  subjectPublicKeyInfo.FreeOss(codec, &v->subjectPublicKeyInfo);
}

void CPKIXCertificate::Clear() {
  signature.Clear();
  version = 0;
  serialNumber.Clear();
  issuer.Clear();
  validity.Clear();
  subject.Clear();
  subjectPublicKeyInfo.Clear();
  subjectUniqueID.Clear();
  hasSubjectUniqueID = 0;
  issuerUniqueID.Clear();
  hasIssuerUniqueID = 0;
  extensions.Clear();
  subjectEncoding.Clear();
  issuerEncoding.Clear();
}

void CPKIXCertificate::DropExactBytes() {
  Clear();
  signature.DropRaw();
  issuer.DropRaw();
  subject.DropRaw();
  subjectPublicKeyInfo.algorithm.DropRaw();
  subjectPublicKeyInfo.rsaPublicKey.DropRaw();
  extensions.DropRaw();
  DropRaw();
}

// ---- CPKIXSignedCertificate ------------------------------------------------------

CPKIXSignedCertificate::CPKIXSignedCertificate(CWQOut* out)
    : CWQASNTpl(out), tbsCertificate(out), signatureAlgorithm(out) {
  signatureValue.Init();
  tbsEncoding.Init();
}

CPKIXSignedCertificate::~CPKIXSignedCertificate() {
  Clear();
  tbsEncoding.Clear();
}

HRESULT CPKIXSignedCertificate::DecodePdu(CWQAsnCodec* codec, WQAsnPduBlob* blob,
                                          int callFromOss) {
  HRESULT hr = CWQASNTpl::DecodePdu(codec, blob, callFromOss);
  if (FAILED(hr)) {
    DropExactBytes();
  }
  return hr;
}

HRESULT CPKIXSignedCertificate::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_Certificate*>(value);
  HRESULT hr = signatureAlgorithm.DecodePdu(codec, &v->signatureAlgorithm, 1);
  if (SUCCEEDED(hr)) {
    hr = signatureValue.Assign(v->signature.bytes, v->signature.length / 8);
  }
  if (SUCCEEDED(hr)) {
    hr = tbsCertificate.DecodePdu(codec, &v->tbsCertificate, 1);
  }
  if (SUCCEEDED(hr)) {
    hr = tbsEncoding.Assign(v->tbsCertificate.bytes, v->tbsCertificate.length);
  }
  if (FAILED(hr)) {
    // A rejected certificate leaves none of its exact bytes behind.
    DropExactBytes();
    return hr;
  }
  return S_OK;
}

HRESULT CPKIXSignedCertificate::ToOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_Certificate*>(value);
  *v = WQA_Certificate{};
  HRESULT hr = signatureAlgorithm.EncodePdu(codec, &v->signatureAlgorithm);
  if (SUCCEEDED(hr)) {
    hr = PointBits(&v->signature, signatureValue, 0);
  }
  if (SUCCEEDED(hr)) {
    // The signed part is written anew from the members, never from tbsEncoding.
    auto* tbs = static_cast<WQA_TBSCertificate*>(calloc(1, sizeof(WQA_TBSCertificate)));
    if (tbs == nullptr) {
      hr = E_OUTOFMEMORY;
    } else {
      if (v->tbsCertificate.pdu == 0) {
        v->tbsCertificate.pdu = CPKIXCertificate::kPdu;
      }
      hr = tbsCertificate.ToOss(codec, tbs);
      if (SUCCEEDED(hr)) {
        hr = codec->EncodeToBlob(tbs, &v->tbsCertificate);
      }
      tbsCertificate.FreeOss(codec, tbs);
      explicit_bzero(tbs, sizeof *tbs);
      free(tbs);
    }
  }
  if (FAILED(hr)) {
    FreeOss(codec, value);
    return hr;
  }
  return S_OK;
}

void CPKIXSignedCertificate::FreeOss(CWQAsnCodec* codec, void* value) {
  if (value == nullptr) {
    return;
  }
  auto* v = static_cast<WQA_Certificate*>(value);
  FreeEncoding(codec, &v->tbsCertificate);
  FreeEncoding(codec, &v->signatureAlgorithm);
}

void CPKIXSignedCertificate::Clear() {
  signatureAlgorithm.Clear();
  tbsCertificate.Clear();
  signatureValue.Clear();
}

void CPKIXSignedCertificate::DropExactBytes() {
  Clear();
  tbsEncoding.Clear();
  tbsCertificate.DropExactBytes();
  signatureAlgorithm.DropRaw();
  DropRaw();
}
