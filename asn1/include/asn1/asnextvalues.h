// Values of the certificate and CRL extensions that the certificate and CRL
// readers look at. Each keeps only the members its readers need; the policy
// extensions keep nothing and exist so that they are recognised and checked.
// All are made by the PDU factory tables and only ever decoded.
#pragma once

#include "asn1/asnpdu.h"
#include "asn1/asntypes.h"
#include "asn1/asnvalues.h"
#include "foundation/wqtypes.h"

// Application types of the extensions.
enum : uint32_t {
  WQASN_EXT_BASIC_CONSTRAINTS = 600,
  WQASN_EXT_KEY_USAGE = 601,
  WQASN_EXT_AUTHORITY_KEY_ID = 602,
  WQASN_EXT_SUBJECT_KEY_ID = 603,
  WQASN_EXT_EXT_KEY_USAGE = 604,
  WQASN_EXT_NAME_CONSTRAINTS = 605,
  WQASN_EXT_CERT_POLICIES = 606,
  WQASN_EXT_POLICY_CONSTRAINTS = 607,
  WQASN_EXT_POLICY_MAPPINGS = 608,
  WQASN_EXT_INHIBIT_ANY_POLICY = 609,
  WQASN_EXT_ISSUING_DIST_POINT = 611,
  WQASN_EXT_CRL_REASON = 612,
  WQASN_EXT_CERT_ISSUER = 613,
};

// CRL reason codes: 650 plus the CRLReason value.
enum : int32_t {
  WQASN_REASON_UNSPECIFIED = 650,
  WQASN_REASON_KEY_COMPROMISE = 651,
  WQASN_REASON_CA_COMPROMISE = 652,
  WQASN_REASON_AFFILIATION_CHANGED = 653,
  WQASN_REASON_SUPERSEDED = 654,
  WQASN_REASON_CESSATION_OF_OPERATION = 655,
  WQASN_REASON_CERTIFICATE_HOLD = 656,
  WQASN_REASON_REMOVE_FROM_CRL = 658,
  WQASN_REASON_PRIVILEGE_WITHDRAWN = 659,
  WQASN_REASON_AA_COMPROMISE = 660,
};

class CPKIXExtnBasicConstraints
    : public CWQDecodeOnlyTpl<CPKIXExtnBasicConstraints, 154, WQA_BasicConstraints> {
 public:
  explicit CPKIXExtnBasicConstraints(CWQOut* out);
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  int32_t cA;                    // non-zero for TRUE; 0 when absent
  int32_t pathLenConstraint;     // 0 when absent
  int32_t hasPathLenConstraint;  // 1 when the constraint was present, even as 0
};

class CPKIXExtnKeyUsage : public CWQDecodeOnlyTpl<CPKIXExtnKeyUsage, 135, WQA_KeyUsage> {
 public:
  explicit CPKIXExtnKeyUsage(CWQOut* out);
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  int32_t digitalSignature;
  int32_t nonRepudiation;
  int32_t keyEncipherment;
  int32_t dataEncipherment;
  int32_t keyAgreement;
  int32_t keyCertSign;
  int32_t cRLSign;
  int32_t encipherOnly;
  int32_t decipherOnly;
};

class CPKIXExtnAuthorityKeyIdentifier
    : public CWQDecodeOnlyTpl<CPKIXExtnAuthorityKeyIdentifier, 132, WQA_AuthorityKeyIdentifier> {
 public:
  explicit CPKIXExtnAuthorityKeyIdentifier(CWQOut* out);
  ~CPKIXExtnAuthorityKeyIdentifier() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  WQBstr keyIdentifier;  // the octets as a counted string, NULL when absent
  int32_t hasKeyIdentifier;
};

class CPKIXExtnSubjectKeyIdentifier
    : public CWQDecodeOnlyTpl<CPKIXExtnSubjectKeyIdentifier, 133, WQA_KeyIdentifier> {
 public:
  explicit CPKIXExtnSubjectKeyIdentifier(CWQOut* out);
  ~CPKIXExtnSubjectKeyIdentifier() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  WQBstr keyIdentifier;  // the octets as a counted string, NULL before a decode
};

class CPKIXExtnExtendedKeyUsage
    : public CWQDecodeOnlyTpl<CPKIXExtnExtendedKeyUsage, 165, WQA_ExtKeyUsageSyntax_*> {
 public:
  explicit CPKIXExtnExtendedKeyUsage(CWQOut* out);
  ~CPKIXExtnExtendedKeyUsage() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  CWQValueList<WQAsnOid> purposes;  // encoding order, with their dotted texts
};

// Extensions that are recognised and checked but keep nothing.
template <class T, int PDU, class V>
class CPKIXExtnRecognisedTpl : public CWQDecodeOnlyTpl<T, PDU, V> {
 public:
  using CWQDecodeOnlyTpl<T, PDU, V>::CWQDecodeOnlyTpl;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override {
    WQRTC_CHECK(value != nullptr);
    return S_OK;
  }
  void Clear() override {}
};

class CPKIXExtnNameConstraints
    : public CPKIXExtnRecognisedTpl<CPKIXExtnNameConstraints, 155, WQA_NameConstraints> {
 public:
  using CPKIXExtnRecognisedTpl::CPKIXExtnRecognisedTpl;
};
class CPKIXExtnCertPolicies
    : public CPKIXExtnRecognisedTpl<CPKIXExtnCertPolicies, 137, WQA_CertificatePolicies_*> {
 public:
  using CPKIXExtnRecognisedTpl::CPKIXExtnRecognisedTpl;
};
class CPKIXExtnPolicyConstraints
    : public CPKIXExtnRecognisedTpl<CPKIXExtnPolicyConstraints, 159, WQA_PolicyConstraints> {
 public:
  using CPKIXExtnRecognisedTpl::CPKIXExtnRecognisedTpl;
};
class CPKIXExtnPolicyMappings
    : public CPKIXExtnRecognisedTpl<CPKIXExtnPolicyMappings, 146, WQA_PolicyMappings_*> {
 public:
  using CPKIXExtnRecognisedTpl::CPKIXExtnRecognisedTpl;
};
class CPKIXExtnInhibitAnyPolicy
    : public CPKIXExtnRecognisedTpl<CPKIXExtnInhibitAnyPolicy, 167, WQA_SkipCerts> {
 public:
  using CPKIXExtnRecognisedTpl::CPKIXExtnRecognisedTpl;
};

class CPKIXExtnIssuingDistPoint
    : public CWQDecodeOnlyTpl<CPKIXExtnIssuingDistPoint, 173, WQA_IssuingDistributionPoint> {
 public:
  explicit CPKIXExtnIssuingDistPoint(CWQOut* out);
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  int32_t indirectCRL;  // 1 when present and TRUE
};

class CPKIXExtnCRLReason : public CWQDecodeOnlyTpl<CPKIXExtnCRLReason, 175, WQA_CRLReason> {
 public:
  explicit CPKIXExtnCRLReason(CWQOut* out);
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  int32_t reason;  // 650 + CRLReason; 650 when nothing was decoded
};

class CPKIXExtnCertIssuer
    : public CWQDecodeOnlyTpl<CPKIXExtnCertIssuer, 176, WQA_GeneralNames_*> {
 public:
  explicit CPKIXExtnCertIssuer(CWQOut* out);
  ~CPKIXExtnCertIssuer() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  WQAsnBytes firstGeneralName;  // complete encoding of the first name only
};
