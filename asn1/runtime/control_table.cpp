// The control table: one descriptor per type of asn1/defs/wqasn.asn, in the
// order of that file. Components name their generated field by offset.
#include <cstddef>

#include "asn1/asntypes.h"
#include "runtime/rt_internal.h"

namespace asnrt {
namespace {

enum T : uint16_t {
  // building blocks
  tInteger,
  tInt32,
  tBoolean,
  tOid,
  tOctets,
  tBitString,
  tUtcTime,
  tGeneralizedTime,
  tOpen,
  tAnyDeferred,
  tUInt16,
  tUInt32,
  tNatural,
  tIA5String,
  // X520name alternatives (DirectoryString up to 32768 characters)
  tDs3Teletex,
  tDs3Printable,
  tDs3Universal,
  tDs3Utf8,
  tDs3Bmp,
  // X520CommonName alternatives (up to 64 characters)
  tDs4Teletex,
  tDs4Printable,
  tDs4Universal,
  tDs4Utf8,
  tDs4Bmp,
  tX520name,
  tX520CommonName,
  tX520countryName,
  tEmailAddress,
  tFriendlyName,
  tLocalKeyId,
  tCertOctets,
  tName,
  tRDNSequence,
  tRDN,
  tAttributeTypeAndValue,
  tDeferredATV,
  tAlgorithmIdentifier,
  tPkcs1AlgorithmIdentifier,
  tNullParameters,
  tRSAPublicKey,
  tRSAPrivateKey,
  tOtherPrimeInfos,
  tOtherPrimeInfo,
  tCertificate,
  tDeferredTBSCertificate,
  tDeferredAlgorithmIdentifier,
  tTBSCertificate,
  tDeferredName,
  tCertificateSerialNumber,
  tValidity,
  tTime,
  tUniqueIdentifier,
  tSubjectPublicKeyInfo,
  tExtensions,
  tDeferredExtensions,
  tDeferredExtension,
  tExtension,
  tCertificateList,
  tDeferredTBSCertList,
  tTBSCertList,
  tRevokedCertificates,
  tRevokedCertificate,
  // extension values
  tAuthorityKeyIdentifier,
  tKeyIdentifier,
  tKeyUsage,
  tCertificatePolicies,
  tPolicyInformation,
  tPolicyQualifiers,
  tPolicyQualifierInfo,
  tPolicyMappings,
  tPolicyMapping,
  tBasicConstraints,
  tNameConstraints,
  tGeneralSubtrees,
  tGeneralSubtree,
  tBaseDistance,
  tPolicyConstraints,
  tSkipCerts,
  tExtKeyUsageSyntax,
  tIssuingDistributionPoint,
  tDistributionPointName,
  tReasonFlags,
  tCRLReason,
  tGeneralNames,
  tDeferredGeneralName,
  tGeneralName,
  tAnotherName,
  tORAddress,
  tEDIPartyName,
  // PKCS #5
  tPBEParameter,
  // PKCS #7
  tContentInfo,
  tData,
  tSignedData,
  tDigestAlgorithms,
  tDeferredContentInfo,
  tExtendedCertificatesAndCertificates,
  tDeferredExtendedCertificateOrCertificate,
  tExtendedCertificateOrCertificate,
  tExtendedCertificate,
  tExtendedCertificateInfo,
  tCertificateRevocationLists,
  tDeferredCertificateList,
  tSignerInfos,
  tDeferredSignerInfo,
  tSignerInfo,
  tIssuerAndSerialNumber,
  tAttributes,
  tAttribute,
  tAttributeValues,
  tDigestInfo,
  tEncryptedContentInfo,
  tEncryptedData,
  tDeferredEncryptedContentInfo,
  // PKCS #8
  tPrivateKeyInfo,
  tDeferredPkcs1AlgorithmIdentifier,
  tEncryptedPrivateKeyInfo,
  // PKCS #12
  tPFX,
  tMacData,
  tDeferredDigestInfo,
  tAuthenticatedSafe,
  tSafeContents,
  tSafeBag,
  tPkcs12Attributes,
  tCertBag,
  tPKCS12Attribute,
  tPkcs12AttributeValues,
  tCount
};

constexpr Component Req(const char* name, uint16_t type, size_t offset) {
  return Component{name, type, static_cast<uint32_t>(offset), kNoTag, 0, 0, kRequired, 0, 0};
}
constexpr Component Opt(const char* name, uint16_t type, size_t offset, uint8_t mask) {
  return Component{name, type, static_cast<uint32_t>(offset), kNoTag, 0, 0, kOptional, mask, 0};
}
constexpr Component Tagged(const char* name, uint16_t type, size_t offset, uint8_t mode,
                           uint32_t number, uint8_t presence, uint8_t mask, int32_t def = 0) {
  return Component{name,   type,     static_cast<uint32_t>(offset), mode, WQDER_CONTEXT,
                   number, presence, mask,                          def};
}
constexpr Component Def(const char* name, uint16_t type, size_t offset, uint8_t mask, int32_t def) {
  return Component{name, type, static_cast<uint32_t>(offset), kNoTag, 0, 0, kDefault, mask, def};
}

template <size_t N>
constexpr TypeDesc Seq(const char* name, uint32_t size, const Component (&c)[N], int pdu = 0) {
  return TypeDesc{name, Kind::Sequence, size, c, static_cast<uint8_t>(N), 0, 0, Form::InPlace,
                  0,    0,              pdu,  0};
}
template <size_t N>
constexpr TypeDesc Choice(const char* name, uint32_t size, const Component (&c)[N], int pdu = 0) {
  return TypeDesc{name, Kind::Choice, size, c, static_cast<uint8_t>(N), 0, 0, Form::InPlace,
                  0,    0,            pdu,  0};
}
constexpr TypeDesc List(const char* name, Kind kind, uint16_t elem, uint32_t minCount, int pdu = 0,
                        uint8_t flags = 0) {
  return TypeDesc{name,     Kind(kind), sizeof(void*), nullptr, 0,     elem, 0, Form::InPlace,
                  minCount, 0,          pdu,           flags};
}
constexpr TypeDesc Prim(const char* name, Kind kind, uint32_t size, int pdu = 0) {
  return TypeDesc{name, kind, size, nullptr, 0, 0, 0, Form::InPlace, 0, 0, pdu, 0};
}
// An integer type with a value range (INTEGER (0..MAX), ENUMERATED).
constexpr TypeDesc Range(const char* name, Kind kind, uint32_t size, uint32_t min, uint32_t max,
                         int pdu = 0) {
  return TypeDesc{name, kind, size, nullptr, 0, 0, 0, Form::InPlace, min, max, pdu, 0};
}
constexpr TypeDesc Str(const char* name, uint8_t tag, Form form, uint32_t size, uint32_t minSize,
                       uint32_t maxSize, int pdu = 0) {
  return TypeDesc{name, Kind::String, size, nullptr, 0, 0, tag, form, minSize, maxSize, pdu, 0};
}
constexpr TypeDesc Deferred(const char* name, uint16_t target) {
  return TypeDesc{name, Kind::Deferred, sizeof(WQAsnDeferred), nullptr, 0, target, 0, Form::InPlace,
                  0,    0,              0,                     0};
}

// ---- components --------------------------------------------------------------

#define AT(type, field) offsetof(type, field)

constexpr Component kX520name[] = {
    Req("teletexString", tDs3Teletex, AT(WQA_X520name, u)),
    Req("printableString", tDs3Printable, AT(WQA_X520name, u)),
    Req("universalString", tDs3Universal, AT(WQA_X520name, u)),
    Req("utf8String", tDs3Utf8, AT(WQA_X520name, u)),
    Req("bmpString", tDs3Bmp, AT(WQA_X520name, u)),
};
constexpr Component kX520CommonName[] = {
    Req("teletexString", tDs4Teletex, AT(WQA_X520CommonName, u)),
    Req("printableString", tDs4Printable, AT(WQA_X520CommonName, u)),
    Req("universalString", tDs4Universal, AT(WQA_X520CommonName, u)),
    Req("utf8String", tDs4Utf8, AT(WQA_X520CommonName, u)),
    Req("bmpString", tDs4Bmp, AT(WQA_X520CommonName, u)),
};
constexpr Component kName[] = {
    Req("rdnSequence", tRDNSequence, AT(WQA_Name, u)),
};
constexpr Component kAttributeTypeAndValue[] = {
    Req("type", tOid, AT(WQA_AttributeTypeAndValue, type)),
    Req("value", tOpen, AT(WQA_AttributeTypeAndValue, value)),
};
constexpr Component kAlgorithmIdentifier[] = {
    Req("algorithm", tOid, AT(WQA_PKIX1Explicit88_AlgorithmIdentifier, algorithm)),
    Opt("parameters", tOpen, AT(WQA_PKIX1Explicit88_AlgorithmIdentifier, parameters), 0x80),
};
constexpr Component kPkcs1AlgorithmIdentifier[] = {
    Req("algorithm", tOid, AT(WQA_PKCS_1_AlgorithmIdentifier, algorithm)),
    Opt("parameters", tAnyDeferred, AT(WQA_PKCS_1_AlgorithmIdentifier, parameters), 0x80),
};
constexpr Component kRSAPublicKey[] = {
    Req("modulus", tInteger, AT(WQA_PKCS_1_RSAPublicKey, modulus)),
    Req("publicExponent", tInteger, AT(WQA_PKCS_1_RSAPublicKey, publicExponent)),
};
constexpr Component kRSAPrivateKey[] = {
    Req("version", tInt32, AT(WQA_RSAPrivateKey, version)),
    Req("modulus", tInteger, AT(WQA_RSAPrivateKey, modulus)),
    Req("publicExponent", tInteger, AT(WQA_RSAPrivateKey, publicExponent)),
    Req("privateExponent", tInteger, AT(WQA_RSAPrivateKey, privateExponent)),
    Req("prime1", tInteger, AT(WQA_RSAPrivateKey, prime1)),
    Req("prime2", tInteger, AT(WQA_RSAPrivateKey, prime2)),
    Req("exponent1", tInteger, AT(WQA_RSAPrivateKey, exponent1)),
    Req("exponent2", tInteger, AT(WQA_RSAPrivateKey, exponent2)),
    Req("coefficient", tInteger, AT(WQA_RSAPrivateKey, coefficient)),
    Opt("otherPrimeInfos", tOtherPrimeInfos, AT(WQA_RSAPrivateKey, otherPrimeInfos), 0x80),
};
constexpr Component kOtherPrimeInfo[] = {
    Req("prime", tInteger, AT(WQA_OtherPrimeInfo, prime)),
    Req("exponent", tInteger, AT(WQA_OtherPrimeInfo, exponent)),
    Req("coefficient", tInteger, AT(WQA_OtherPrimeInfo, coefficient)),
};
constexpr Component kCertificate[] = {
    Req("tbsCertificate", tDeferredTBSCertificate, AT(WQA_Certificate, tbsCertificate)),
    Req("signatureAlgorithm", tDeferredAlgorithmIdentifier, AT(WQA_Certificate, signatureAlgorithm)),
    Req("signature", tBitString, AT(WQA_Certificate, signature)),
};
constexpr Component kTBSCertificate[] = {
    Tagged("version", tInt32, AT(WQA_TBSCertificate, version), kExplicit, 0, kDefault, 0x80, 0),
    Req("serialNumber", tCertificateSerialNumber, AT(WQA_TBSCertificate, serialNumber)),
    Req("signature", tDeferredAlgorithmIdentifier, AT(WQA_TBSCertificate, signature)),
    Req("issuer", tDeferredName, AT(WQA_TBSCertificate, issuer)),
    Req("validity", tValidity, AT(WQA_TBSCertificate, validity)),
    Req("subject", tDeferredName, AT(WQA_TBSCertificate, subject)),
    Req("subjectPublicKeyInfo", tSubjectPublicKeyInfo, AT(WQA_TBSCertificate, subjectPublicKeyInfo)),
    Tagged("issuerUniqueID", tUniqueIdentifier, AT(WQA_TBSCertificate, issuerUniqueID), kImplicit, 1,
           kOptional, 0x40),
    Tagged("subjectUniqueID", tUniqueIdentifier, AT(WQA_TBSCertificate, subjectUniqueID), kImplicit,
           2, kOptional, 0x20),
    Tagged("extensions", tDeferredExtensions, AT(WQA_TBSCertificate, extensions), kExplicit, 3,
           kOptional, 0x10),
};
constexpr Component kValidity[] = {
    Req("notBefore", tTime, AT(WQA_Validity, notBefore)),
    Req("notAfter", tTime, AT(WQA_Validity, notAfter)),
};
constexpr Component kTime[] = {
    Req("utcTime", tUtcTime, AT(WQA_Time, u)),
    Req("generalTime", tGeneralizedTime, AT(WQA_Time, u)),
};
constexpr Component kSubjectPublicKeyInfo[] = {
    Req("algorithm", tDeferredAlgorithmIdentifier, AT(WQA_SubjectPublicKeyInfo, algorithm)),
    Req("subjectPublicKey", tBitString, AT(WQA_SubjectPublicKeyInfo, subjectPublicKey)),
};
constexpr Component kExtension[] = {
    Req("extnID", tOid, AT(WQA_Extension, extnID)),
    Def("critical", tBoolean, AT(WQA_Extension, critical), 0x80, 0),
    Req("extnValue", tOctets, AT(WQA_Extension, extnValue)),
};
constexpr Component kCertificateList[] = {
    Req("tbsCertList", tDeferredTBSCertList, AT(WQA_CertificateList, tbsCertList)),
    Req("signatureAlgorithm", tDeferredAlgorithmIdentifier,
        AT(WQA_CertificateList, signatureAlgorithm)),
    Req("signatureValue", tBitString, AT(WQA_CertificateList, signatureValue)),
};
constexpr Component kTBSCertList[] = {
    Opt("version", tInt32, AT(WQA_TBSCertList, version), 0x80),
    Req("signature", tDeferredAlgorithmIdentifier, AT(WQA_TBSCertList, signature)),
    Req("issuer", tDeferredName, AT(WQA_TBSCertList, issuer)),
    Req("thisUpdate", tTime, AT(WQA_TBSCertList, thisUpdate)),
    Opt("nextUpdate", tTime, AT(WQA_TBSCertList, nextUpdate), 0x40),
    Opt("revokedCertificates", tRevokedCertificates, AT(WQA_TBSCertList, revokedCertificates), 0x20),
    Tagged("crlExtensions", tDeferredExtensions, AT(WQA_TBSCertList, crlExtensions), kExplicit, 0,
           kOptional, 0x10),
};
constexpr Component kRevokedCertificate[] = {
    Req("userCertificate", tCertificateSerialNumber, AT(WQA_RevokedCertificate, userCertificate)),
    Req("revocationDate", tTime, AT(WQA_RevokedCertificate, revocationDate)),
    Opt("crlEntryExtensions", tDeferredExtensions, AT(WQA_RevokedCertificate, crlEntryExtensions),
        0x80),
};

// ---- extension values ------------------------------------------------------------

constexpr Component kAuthorityKeyIdentifier[] = {
    Tagged("keyIdentifier", tKeyIdentifier, AT(WQA_AuthorityKeyIdentifier, keyIdentifier),
           kImplicit, 0, kOptional, 0x80),
    Tagged("authorityCertIssuer", tGeneralNames,
           AT(WQA_AuthorityKeyIdentifier, authorityCertIssuer), kImplicit, 1, kOptional, 0x40),
    Tagged("authorityCertSerialNumber", tCertificateSerialNumber,
           AT(WQA_AuthorityKeyIdentifier, authorityCertSerialNumber), kImplicit, 2, kOptional,
           0x20),
};
constexpr Component kPolicyInformation[] = {
    Req("policyIdentifier", tOid, AT(WQA_PolicyInformation, policyIdentifier)),
    Opt("policyQualifiers", tPolicyQualifiers, AT(WQA_PolicyInformation, policyQualifiers), 0x80),
};
constexpr Component kPolicyQualifierInfo[] = {
    Req("policyQualifierId", tOid, AT(WQA_PolicyQualifierInfo, policyQualifierId)),
    Req("qualifier", tOpen, AT(WQA_PolicyQualifierInfo, qualifier)),
};
constexpr Component kPolicyMapping[] = {
    Req("issuerDomainPolicy", tOid, AT(WQA_PolicyMapping, issuerDomainPolicy)),
    Req("subjectDomainPolicy", tOid, AT(WQA_PolicyMapping, subjectDomainPolicy)),
};
constexpr Component kBasicConstraints[] = {
    Def("cA", tBoolean, AT(WQA_BasicConstraints, cA), 0x80, 0),
    Opt("pathLenConstraint", tNatural, AT(WQA_BasicConstraints, pathLenConstraint), 0x40),
};
constexpr Component kNameConstraints[] = {
    Tagged("permittedSubtrees", tGeneralSubtrees, AT(WQA_NameConstraints, permittedSubtrees),
           kImplicit, 0, kOptional, 0x80),
    Tagged("excludedSubtrees", tGeneralSubtrees, AT(WQA_NameConstraints, excludedSubtrees),
           kImplicit, 1, kOptional, 0x40),
};
constexpr Component kGeneralSubtree[] = {
    Req("base", tGeneralName, AT(WQA_GeneralSubtree, base)),
    Tagged("minimum", tBaseDistance, AT(WQA_GeneralSubtree, minimum), kImplicit, 0, kDefault, 0x80,
           0),
    Tagged("maximum", tBaseDistance, AT(WQA_GeneralSubtree, maximum), kImplicit, 1, kOptional,
           0x40),
};
constexpr Component kPolicyConstraints[] = {
    Tagged("requireExplicitPolicy", tSkipCerts,
           AT(WQA_PolicyConstraints, requireExplicitPolicy), kImplicit, 0, kOptional, 0x80),
    Tagged("inhibitPolicyMapping", tSkipCerts, AT(WQA_PolicyConstraints, inhibitPolicyMapping),
           kImplicit, 1, kOptional, 0x40),
};
constexpr Component kIssuingDistributionPoint[] = {
    Tagged("distributionPoint", tDistributionPointName,
           AT(WQA_IssuingDistributionPoint, distributionPoint), kExplicit, 0, kOptional, 0x80),
    Tagged("onlyContainsUserCerts", tBoolean,
           AT(WQA_IssuingDistributionPoint, onlyContainsUserCerts), kImplicit, 1, kDefault, 0x40,
           0),
    Tagged("onlyContainsCACerts", tBoolean, AT(WQA_IssuingDistributionPoint, onlyContainsCACerts),
           kImplicit, 2, kDefault, 0x20, 0),
    Tagged("onlySomeReasons", tReasonFlags, AT(WQA_IssuingDistributionPoint, onlySomeReasons),
           kImplicit, 3, kOptional, 0x10),
    Tagged("indirectCRL", tBoolean, AT(WQA_IssuingDistributionPoint, indirectCRL), kImplicit, 4,
           kDefault, 0x08, 0),
    Tagged("onlyContainsAttributeCerts", tBoolean,
           AT(WQA_IssuingDistributionPoint, onlyContainsAttributeCerts), kImplicit, 5, kDefault,
           0x04, 0),
};
constexpr Component kDistributionPointName[] = {
    Tagged("fullName", tGeneralNames, AT(WQA_DistributionPointName, u), kImplicit, 0, kRequired, 0),
    Tagged("nameRelativeToCRLIssuer", tRDN, AT(WQA_DistributionPointName, u), kImplicit, 1,
           kRequired, 0),
};
constexpr Component kGeneralName[] = {
    Tagged("otherName", tAnotherName, AT(WQA_GeneralName, u), kImplicit, 0, kRequired, 0),
    Tagged("rfc822Name", tIA5String, AT(WQA_GeneralName, u), kImplicit, 1, kRequired, 0),
    Tagged("dNSName", tIA5String, AT(WQA_GeneralName, u), kImplicit, 2, kRequired, 0),
    Tagged("x400Address", tORAddress, AT(WQA_GeneralName, u), kImplicit, 3, kRequired, 0),
    Tagged("directoryName", tName, AT(WQA_GeneralName, u), kExplicit, 4, kRequired, 0),
    Tagged("ediPartyName", tEDIPartyName, AT(WQA_GeneralName, u), kImplicit, 5, kRequired, 0),
    Tagged("uniformResourceIdentifier", tIA5String, AT(WQA_GeneralName, u), kImplicit, 6,
           kRequired, 0),
    Tagged("iPAddress", tOctets, AT(WQA_GeneralName, u), kImplicit, 7, kRequired, 0),
    Tagged("registeredID", tOid, AT(WQA_GeneralName, u), kImplicit, 8, kRequired, 0),
};
constexpr Component kAnotherName[] = {
    Req("type-id", tOid, AT(WQA_AnotherName, typeId)),
    Tagged("value", tOpen, AT(WQA_AnotherName, value), kExplicit, 0, kRequired, 0),
};
constexpr Component kEDIPartyName[] = {
    Tagged("nameAssigner", tX520name, AT(WQA_EDIPartyName, nameAssigner), kExplicit, 0, kOptional,
           0x80),
    Tagged("partyName", tX520name, AT(WQA_EDIPartyName, partyName), kExplicit, 1, kRequired, 0),
};

// ---- PKCS #5, #7, #8 and #12 -----------------------------------------------------

constexpr Component kPBEParameter[] = {
    Req("salt", tOctets, AT(WQA_PBEParameter, salt)),
    Req("iterationCount", tInt32, AT(WQA_PBEParameter, iterationCount)),
};
constexpr Component kContentInfo[] = {
    Req("contentType", tOid, AT(WQA_PKCS_7_ContentInfo, contentType)),
    Tagged("content", tOpen, AT(WQA_PKCS_7_ContentInfo, content), kExplicit, 0, kOptional, 0x80),
};
constexpr Component kSignedData[] = {
    Req("version", tUInt16, AT(WQA_SignedData, version)),
    Req("digestAlgorithms", tDigestAlgorithms, AT(WQA_SignedData, digestAlgorithms)),
    Req("contentInfo", tDeferredContentInfo, AT(WQA_SignedData, contentInfo)),
    Tagged("certificates", tExtendedCertificatesAndCertificates, AT(WQA_SignedData, certificates),
           kImplicit, 0, kOptional, 0x80),
    Tagged("crls", tCertificateRevocationLists, AT(WQA_SignedData, crls), kImplicit, 1, kOptional,
           0x40),
    Req("signerInfos", tSignerInfos, AT(WQA_SignedData, signerInfos)),
};
constexpr Component kExtendedCertificateOrCertificate[] = {
    Req("certificate", tCertificate, AT(WQA_ExtendedCertificateOrCertificate, u)),
    Tagged("extendedCertificate", tExtendedCertificate, AT(WQA_ExtendedCertificateOrCertificate, u),
           kImplicit, 0, kRequired, 0),
};
constexpr Component kExtendedCertificate[] = {
    Req("extendedCertificateInfo", tExtendedCertificateInfo,
        AT(WQA_ExtendedCertificate, extendedCertificateInfo)),
    Req("signatureAlgorithm", tDeferredAlgorithmIdentifier,
        AT(WQA_ExtendedCertificate, signatureAlgorithm)),
    Req("signature", tBitString, AT(WQA_ExtendedCertificate, signature)),
};
constexpr Component kExtendedCertificateInfo[] = {
    Req("version", tInt32, AT(WQA_ExtendedCertificateInfo, version)),
    Req("certificate", tCertificate, AT(WQA_ExtendedCertificateInfo, certificate)),
    Req("attributes", tAttributes, AT(WQA_ExtendedCertificateInfo, attributes)),
};
constexpr Component kSignerInfo[] = {
    Req("version", tInt32, AT(WQA_SignerInfo, version)),
    Req("issuerAndSerialNumber", tIssuerAndSerialNumber, AT(WQA_SignerInfo, issuerAndSerialNumber)),
    Req("digestAlgorithm", tDeferredAlgorithmIdentifier, AT(WQA_SignerInfo, digestAlgorithm)),
    Tagged("authenticatedAttributes", tAttributes, AT(WQA_SignerInfo, authenticatedAttributes),
           kImplicit, 0, kOptional, 0x80),
    Req("digestEncryptionAlgorithm", tDeferredAlgorithmIdentifier,
        AT(WQA_SignerInfo, digestEncryptionAlgorithm)),
    Req("encryptedDigest", tOctets, AT(WQA_SignerInfo, encryptedDigest)),
    Tagged("unauthenticatedAttributes", tAttributes, AT(WQA_SignerInfo, unauthenticatedAttributes),
           kImplicit, 1, kOptional, 0x40),
};
constexpr Component kIssuerAndSerialNumber[] = {
    Req("issuer", tName, AT(WQA_IssuerAndSerialNumber, issuer)),
    Req("serialNumber", tCertificateSerialNumber, AT(WQA_IssuerAndSerialNumber, serialNumber)),
};
constexpr Component kAttribute[] = {
    Req("type", tOid, AT(WQA_Attribute, type)),
    Req("values", tAttributeValues, AT(WQA_Attribute, values)),
};
constexpr Component kDigestInfo[] = {
    Req("digestAlgorithm", tPkcs1AlgorithmIdentifier, AT(WQA_PKCS_7_DigestInfo, digestAlgorithm)),
    Req("digest", tOctets, AT(WQA_PKCS_7_DigestInfo, digest)),
};
constexpr Component kEncryptedContentInfo[] = {
    Req("contentType", tOid, AT(WQA_PKCS_7_EncryptedContentInfo, contentType)),
    Req("contentEncryptionAlgorithm", tPkcs1AlgorithmIdentifier,
        AT(WQA_PKCS_7_EncryptedContentInfo, contentEncryptionAlgorithm)),
    Tagged("encryptedContent", tOctets, AT(WQA_PKCS_7_EncryptedContentInfo, encryptedContent),
           kImplicit, 0, kOptional, 0x80),
};
constexpr Component kEncryptedData[] = {
    Req("version", tUInt16, AT(WQA_PKCS_7_EncryptedData, version)),
    Req("encryptedContentInfo", tDeferredEncryptedContentInfo,
        AT(WQA_PKCS_7_EncryptedData, encryptedContentInfo)),
};
constexpr Component kPrivateKeyInfo[] = {
    Req("version", tInt32, AT(WQA_PrivateKeyInfo, version)),
    Req("privateKeyAlgorithm", tDeferredPkcs1AlgorithmIdentifier,
        AT(WQA_PrivateKeyInfo, privateKeyAlgorithm)),
    Req("privateKey", tOctets, AT(WQA_PrivateKeyInfo, privateKey)),
    Tagged("attributes", tAttributes, AT(WQA_PrivateKeyInfo, attributes), kImplicit, 0, kOptional,
           0x80),
};
constexpr Component kEncryptedPrivateKeyInfo[] = {
    Req("encryptionAlgorithm", tDeferredPkcs1AlgorithmIdentifier,
        AT(WQA_EncryptedPrivateKeyInfo, encryptionAlgorithm)),
    Req("encryptedData", tOctets, AT(WQA_EncryptedPrivateKeyInfo, encryptedData)),
};
constexpr Component kPFX[] = {
    Req("version", tInt32, AT(WQA_PFX, version)),
    Req("authSafe", tDeferredContentInfo, AT(WQA_PFX, authSafe)),
    Opt("macData", tMacData, AT(WQA_PFX, macData), 0x80),
};
constexpr Component kMacData[] = {
    Req("mac", tDeferredDigestInfo, AT(WQA_MacData, mac)),
    Req("macSalt", tOctets, AT(WQA_MacData, macSalt)),
    Def("iterations", tInt32, AT(WQA_MacData, iterations), 0x80, 1),
};
constexpr Component kSafeBag[] = {
    Req("bagId", tOid, AT(WQA_SafeBag, bagId)),
    Tagged("bagValue", tOpen, AT(WQA_SafeBag, bagValue), kExplicit, 0, kRequired, 0),
    Opt("bagAttributes", tPkcs12Attributes, AT(WQA_SafeBag, bagAttributes), 0x80),
};
constexpr Component kCertBag[] = {
    Req("certId", tOid, AT(WQA_CertBag, certId)),
    Tagged("certValue", tOpen, AT(WQA_CertBag, certValue), kExplicit, 0, kRequired, 0),
};
constexpr Component kPKCS12Attribute[] = {
    Req("attrId", tOid, AT(WQA_PKCS12Attribute, attrId)),
    Req("attrValues", tPkcs12AttributeValues, AT(WQA_PKCS12Attribute, attrValues)),
};

#undef AT

// ---- types -----------------------------------------------------------------

constexpr TypeDesc kTypes[] = {
    Prim("INTEGER", Kind::Integer, sizeof(WQAsnOctets)),
    Prim("INTEGER (32 bits)", Kind::Int32, sizeof(int32_t)),
    Prim("BOOLEAN", Kind::Boolean, sizeof(uint8_t)),
    Prim("OBJECT IDENTIFIER", Kind::Oid, sizeof(WQAsnEncodedOid)),
    Prim("OCTET STRING", Kind::OctetString, sizeof(WQAsnOctets)),
    Prim("BIT STRING", Kind::BitString, sizeof(WQAsnBitString)),
    Prim("UTCTime", Kind::UtcTime, sizeof(WQAsnRtTime)),
    Prim("GeneralizedTime", Kind::GeneralizedTime, sizeof(WQAsnRtTime)),
    Prim("ANY", Kind::Open, sizeof(WQAsnOctets)),
    Deferred("ANY (deferred)", kAnyType),
    Prim("INTEGER (16 bits)", Kind::UInt16, sizeof(uint16_t)),
    Prim("INTEGER (unsigned 32 bits)", Kind::UInt32, sizeof(uint32_t)),
    Range("INTEGER (0..MAX)", Kind::Int32, sizeof(int32_t), 0, 0x7FFFFFFF),
    Str("IA5String", kIa5String, Form::Chars32, sizeof(WQAsnChars32), 0, 0),
    Str("TeletexString", kTeletexString, Form::Chars16, sizeof(WQAsnChars16), 1, 32768),
    Str("PrintableString", kPrintableString, Form::Chars16, sizeof(WQAsnChars16), 1, 32768),
    Str("UniversalString", kUniversalString, Form::Ucs4Counted16, sizeof(WQAsnUcs4Counted16), 1,
        32768),
    Str("UTF8String", kUtf8String, Form::Utf16Counted, sizeof(WQAsnUtf16Counted), 1, 32768),
    Str("BMPString", kBmpString, Form::Utf16Counted, sizeof(WQAsnUtf16Counted), 1, 32768),
    Str("TeletexString", kTeletexString, Form::InPlace, 65, 1, 64),
    Str("PrintableString", kPrintableString, Form::InPlace, 65, 1, 64),
    Str("UniversalString", kUniversalString, Form::Ucs4Counted16, sizeof(WQAsnUcs4Counted16), 1, 64),
    Str("UTF8String", kUtf8String, Form::Utf16Counted, sizeof(WQAsnUtf16Counted), 1, 64),
    Str("BMPString", kBmpString, Form::Utf16Counted, sizeof(WQAsnUtf16Counted), 1, 64),
    Choice("X520name", sizeof(WQA_X520name), kX520name, WQASN_PDU_X520name),
    Choice("X520CommonName", sizeof(WQA_X520CommonName), kX520CommonName,
           WQASN_PDU_X520CommonName),
    Str("X520countryName", kPrintableString, Form::InPlace, sizeof(WQA_X520countryName), 2, 2,
        WQASN_PDU_X520countryName),
    Str("EmailAddress", kIa5String, Form::InPlace, sizeof(WQA_EmailAddress), 1, 128,
        WQASN_PDU_EmailAddress),
    Str("FriendlyName", kBmpString, Form::Utf16Counted, sizeof(WQA__char3), 0, 0,
        WQASN_PDU_BMPString),
    Prim("LocalKeyId", Kind::OctetString, sizeof(WQA__octet1), WQASN_PDU_LocalKeyId),
    Prim("CertOctets", Kind::OctetString, sizeof(WQA__octet1), WQASN_PDU_CertOctets),
    Choice("Name", sizeof(WQA_Name), kName, WQASN_PDU_Name),
    List("RDNSequence", Kind::SequenceOf, tRDN, 0),
    List("RelativeDistinguishedName", Kind::SetOf, tDeferredATV, 1,
         WQASN_PDU_RelativeDistinguishedName),
    Seq("AttributeTypeAndValue", sizeof(WQA_AttributeTypeAndValue), kAttributeTypeAndValue,
        WQASN_PDU_AttributeTypeAndValue),
    Deferred("AttributeTypeAndValue (deferred)", tAttributeTypeAndValue),
    Seq("AlgorithmIdentifier", sizeof(WQA_PKIX1Explicit88_AlgorithmIdentifier),
        kAlgorithmIdentifier, WQASN_PDU_AlgorithmIdentifier),
    Seq("PKCS-1-AlgorithmIdentifier", sizeof(WQA_PKCS_1_AlgorithmIdentifier),
        kPkcs1AlgorithmIdentifier, WQASN_PDU_PKCS1AlgorithmIdentifier),
    Prim("NullParameters", Kind::Null, 1, WQASN_PDU_Null),
    Seq("RSAPublicKey", sizeof(WQA_PKCS_1_RSAPublicKey), kRSAPublicKey, WQASN_PDU_RSAPublicKey),
    Seq("RSAPrivateKey", sizeof(WQA_RSAPrivateKey), kRSAPrivateKey, WQASN_PDU_RSAPrivateKey),
    List("OtherPrimeInfos", Kind::SequenceOf, tOtherPrimeInfo, 1),
    Seq("OtherPrimeInfo", sizeof(WQA_OtherPrimeInfo), kOtherPrimeInfo),
    Seq("Certificate", sizeof(WQA_Certificate), kCertificate, WQASN_PDU_Certificate),
    Deferred("TBSCertificate (deferred)", tTBSCertificate),
    Deferred("AlgorithmIdentifier (deferred)", tAlgorithmIdentifier),
    Seq("TBSCertificate", sizeof(WQA_TBSCertificate), kTBSCertificate, WQASN_PDU_TBSCertificate),
    Deferred("Name (deferred)", tName),
    Prim("CertificateSerialNumber", Kind::Integer, sizeof(WQA_CertificateSerialNumber),
         WQASN_PDU_CertificateSerialNumber),
    Seq("Validity", sizeof(WQA_Validity), kValidity, WQASN_PDU_Validity),
    Choice("Time", sizeof(WQA_Time), kTime),
    Prim("UniqueIdentifier", Kind::BitString, sizeof(WQA_UniqueIdentifier),
         WQASN_PDU_UniqueIdentifier),
    Seq("SubjectPublicKeyInfo", sizeof(WQA_SubjectPublicKeyInfo), kSubjectPublicKeyInfo,
        WQASN_PDU_SubjectPublicKeyInfo),
    List("Extensions", Kind::SequenceOf, tDeferredExtension, 1, WQASN_PDU_Extensions),
    Deferred("Extensions (deferred)", tExtensions),
    Deferred("Extension (deferred)", tExtension),
    Seq("Extension", sizeof(WQA_Extension), kExtension, WQASN_PDU_Extension),
    Seq("CertificateList", sizeof(WQA_CertificateList), kCertificateList,
        WQASN_PDU_CertificateList),
    Deferred("TBSCertList (deferred)", tTBSCertList),
    Seq("TBSCertList", sizeof(WQA_TBSCertList), kTBSCertList, WQASN_PDU_TBSCertList),
    List("RevokedCertificates", Kind::SequenceOf, tRevokedCertificate, 0),
    Seq("RevokedCertificate", sizeof(WQA_RevokedCertificate), kRevokedCertificate,
        WQASN_PDU_RevokedCertificate),
    // extension values
    Seq("AuthorityKeyIdentifier", sizeof(WQA_AuthorityKeyIdentifier), kAuthorityKeyIdentifier,
        WQASN_PDU_AuthorityKeyIdentifier),
    Prim("KeyIdentifier", Kind::OctetString, sizeof(WQA_KeyIdentifier), WQASN_PDU_KeyIdentifier),
    Prim("KeyUsage", Kind::BitString16, sizeof(WQA_KeyUsage), WQASN_PDU_KeyUsage),
    List("CertificatePolicies", Kind::SequenceOf, tPolicyInformation, 1,
         WQASN_PDU_CertificatePolicies),
    Seq("PolicyInformation", sizeof(WQA_PolicyInformation), kPolicyInformation),
    List("PolicyQualifiers", Kind::SequenceOf, tPolicyQualifierInfo, 1),
    Seq("PolicyQualifierInfo", sizeof(WQA_PolicyQualifierInfo), kPolicyQualifierInfo),
    List("PolicyMappings", Kind::SequenceOf, tPolicyMapping, 1, WQASN_PDU_PolicyMappings),
    Seq("PolicyMapping", sizeof(WQA_PolicyMapping), kPolicyMapping),
    Seq("BasicConstraints", sizeof(WQA_BasicConstraints), kBasicConstraints,
        WQASN_PDU_BasicConstraints),
    Seq("NameConstraints", sizeof(WQA_NameConstraints), kNameConstraints,
        WQASN_PDU_NameConstraints),
    List("GeneralSubtrees", Kind::SequenceOf, tGeneralSubtree, 1),
    Seq("GeneralSubtree", sizeof(WQA_GeneralSubtree), kGeneralSubtree),
    Range("BaseDistance", Kind::Int32, sizeof(int32_t), 0, 0x7FFFFFFF),
    Seq("PolicyConstraints", sizeof(WQA_PolicyConstraints), kPolicyConstraints,
        WQASN_PDU_PolicyConstraints),
    Prim("SkipCerts", Kind::UInt32, sizeof(WQA_SkipCerts), WQASN_PDU_SkipCerts),
    List("ExtKeyUsageSyntax", Kind::SequenceOf, tOid, 1, WQASN_PDU_ExtKeyUsageSyntax),
    Seq("IssuingDistributionPoint", sizeof(WQA_IssuingDistributionPoint), kIssuingDistributionPoint,
        WQASN_PDU_IssuingDistributionPoint),
    Choice("DistributionPointName", sizeof(WQA_DistributionPointName), kDistributionPointName),
    Prim("ReasonFlags", Kind::BitString16, sizeof(WQAsnBitString16)),
    Range("CRLReason", Kind::Enumerated, sizeof(WQA_CRLReason), 0, 10, WQASN_PDU_CRLReason),
    List("GeneralNames", Kind::SequenceOf, tDeferredGeneralName, 1, WQASN_PDU_GeneralNames),
    Deferred("GeneralName (deferred)", tGeneralName),
    Choice("GeneralName", sizeof(WQA_GeneralName), kGeneralName),
    Seq("AnotherName", sizeof(WQA_AnotherName), kAnotherName),
    List("ORAddress", Kind::SequenceOf, tOpen, 0),
    Seq("EDIPartyName", sizeof(WQA_EDIPartyName), kEDIPartyName),
    // PKCS #5
    Seq("PBEParameter", sizeof(WQA_PBEParameter), kPBEParameter, WQASN_PDU_PBEParameter),
    // PKCS #7
    Seq("ContentInfo", sizeof(WQA_PKCS_7_ContentInfo), kContentInfo, WQASN_PDU_ContentInfo),
    Prim("Data", Kind::OctetString, sizeof(WQA_Data), WQASN_PDU_Data),
    Seq("SignedData", sizeof(WQA_SignedData), kSignedData, WQASN_PDU_SignedData),
    List("DigestAlgorithms", Kind::SetOf, tDeferredAlgorithmIdentifier, 0),
    Deferred("ContentInfo (deferred)", tContentInfo),
    List("ExtendedCertificatesAndCertificates", Kind::SetOf,
         tDeferredExtendedCertificateOrCertificate, 0, 0, kUnordered),
    Deferred("ExtendedCertificateOrCertificate (deferred)", tExtendedCertificateOrCertificate),
    Choice("ExtendedCertificateOrCertificate", sizeof(WQA_ExtendedCertificateOrCertificate),
           kExtendedCertificateOrCertificate),
    Seq("ExtendedCertificate", sizeof(WQA_ExtendedCertificate), kExtendedCertificate),
    Seq("ExtendedCertificateInfo", sizeof(WQA_ExtendedCertificateInfo), kExtendedCertificateInfo),
    List("CertificateRevocationLists", Kind::SetOf, tDeferredCertificateList, 0, 0, kUnordered),
    Deferred("CertificateList (deferred)", tCertificateList),
    List("SignerInfos", Kind::SetOf, tDeferredSignerInfo, 0),
    Deferred("SignerInfo (deferred)", tSignerInfo),
    Seq("SignerInfo", sizeof(WQA_SignerInfo), kSignerInfo),
    Seq("IssuerAndSerialNumber", sizeof(WQA_IssuerAndSerialNumber), kIssuerAndSerialNumber),
    List("Attributes", Kind::SetOf, tAttribute, 0),
    Seq("Attribute", sizeof(WQA_Attribute), kAttribute),
    List("AttributeValues", Kind::SetOf, tOpen, 0),
    Seq("DigestInfo", sizeof(WQA_PKCS_7_DigestInfo), kDigestInfo, WQASN_PDU_DigestInfo),
    Seq("EncryptedContentInfo", sizeof(WQA_PKCS_7_EncryptedContentInfo), kEncryptedContentInfo,
        WQASN_PDU_EncryptedContentInfo),
    Seq("EncryptedData", sizeof(WQA_PKCS_7_EncryptedData), kEncryptedData,
        WQASN_PDU_EncryptedData),
    Deferred("EncryptedContentInfo (deferred)", tEncryptedContentInfo),
    // PKCS #8
    Seq("PrivateKeyInfo", sizeof(WQA_PrivateKeyInfo), kPrivateKeyInfo, WQASN_PDU_PrivateKeyInfo),
    Deferred("PKCS-1-AlgorithmIdentifier (deferred)", tPkcs1AlgorithmIdentifier),
    Seq("EncryptedPrivateKeyInfo", sizeof(WQA_EncryptedPrivateKeyInfo), kEncryptedPrivateKeyInfo,
        WQASN_PDU_EncryptedPrivateKeyInfo),
    // PKCS #12
    Seq("PFX", sizeof(WQA_PFX), kPFX, WQASN_PDU_PFX),
    Seq("MacData", sizeof(WQA_MacData), kMacData),
    Deferred("DigestInfo (deferred)", tDigestInfo),
    List("AuthenticatedSafe", Kind::SequenceOf, tDeferredContentInfo, 0,
         WQASN_PDU_AuthenticatedSafe),
    List("SafeContents", Kind::SequenceOf, tSafeBag, 0, WQASN_PDU_SafeContents),
    Seq("SafeBag", sizeof(WQA_SafeBag), kSafeBag, WQASN_PDU_SafeBag),
    List("PKCS12Attributes", Kind::SetOf, tPKCS12Attribute, 0, 0, kUnordered),
    Seq("CertBag", sizeof(WQA_CertBag), kCertBag, WQASN_PDU_CertBag),
    Seq("PKCS12Attribute", sizeof(WQA_PKCS12Attribute), kPKCS12Attribute,
        WQASN_PDU_PKCS12Attribute),
    List("PKCS12AttributeValues", Kind::SetOf, tOpen, 0, 0, kUnordered),
};
static_assert(sizeof(kTypes) / sizeof(kTypes[0]) == tCount, "one descriptor per type id");

constexpr ASN1RT_ControlTable kControlTable = {WQASN_InitControlTable, kTypes, tCount};

}  // namespace
}  // namespace asnrt

int WQASN_InitControlTable(ASN1RT_Context* ctx) {
  // The codec parts are linked in by ASN1RT_LinkBerDerCodec; nothing else
  // needs setting up per context.
  return ctx == nullptr ? ASN1RT_E_BAD_ARGUMENT : ASN1RT_OK;
}

const ASN1RT_ControlTable* const g_WQASN_ControlTable = &asnrt::kControlTable;
