// Generated values of the system's ASN.1 types (asn1/defs/wqasn.asn): the
// structures the runtime decodes into and encodes from. A SEQUENCE with
// OPTIONAL or DEFAULT components starts with its presence mask (0x80 the
// first such component); a CHOICE starts with its alternative number
// (from 1); a SEQUENCE OF / SET OF is a pointer to its first node.
#pragma once

#include <cstdint>

#include "asn1/asnrt.h"

// List node: next pointer first, the element's value after it.
template <class T>
struct WQAsnNode {
  WQAsnNode* next;
  T value;
};

// ---- character-string forms ------------------------------------------------

struct WQAsnChars32 {  // 8-bit counted, 32-bit count
  uint32_t length;
  char* value;
};
struct WQAsnChars16 {  // 8-bit counted, 16-bit count
  uint16_t length;
  char* value;
};
struct WQAsnUtf16Counted {  // UTF-16 counted, 16-bit count of units
  uint16_t length;
  uint16_t* value;
};
struct WQAsnUtf16Terminated {  // UTF-16 ended by a zero unit
  uint16_t* value;
};
struct WQAsnUcs4Counted16 {
  uint16_t length;
  uint32_t* value;
};
struct WQAsnUcs4Counted32 {
  uint32_t length;
  uint32_t* value;
};

enum : uint16_t {
  WQA_DS_teletexString = 1,
  WQA_DS_printableString = 2,
  WQA_DS_universalString = 3,
  WQA_DS_utf8String = 4,
  WQA_DS_bmpString = 5,
};

// X520name (DirectoryString of up to 32768 characters).
struct WQA_X520name {
  uint16_t choice;
  union {
    WQAsnChars16 teletexString;
    WQAsnChars16 printableString;
    WQAsnUcs4Counted16 universalString;
    WQAsnUtf16Counted utf8String;
    WQAsnUtf16Counted bmpString;
  } u;
};

// X520CommonName (DirectoryString of up to 64 characters).
struct WQA_X520CommonName {
  uint16_t choice;
  union {
    char teletexString[65];
    char printableString[65];
    WQAsnUcs4Counted16 universalString;
    WQAsnUtf16Counted utf8String;
    WQAsnUtf16Counted bmpString;
  } u;
};

typedef char WQA_X520countryName[3];  // PrintableString (SIZE (2))
typedef char WQA_EmailAddress[129];    // IA5String (SIZE (1..128))
typedef WQAsnUtf16Counted WQA__char3;  // BMPString
typedef WQAsnOctets WQA__octet1;       // OCTET STRING

// ---- names -----------------------------------------------------------------

struct WQA_AttributeTypeAndValue {
  WQAsnEncodedOid type;
  WQAsnOctets value;  // open value
};

// SET OF AttributeTypeAndValue, elements deferred.
typedef WQAsnNode<WQAsnDeferred> WQA_RelativeDistinguishedName_;
// SEQUENCE OF RelativeDistinguishedName.
typedef WQAsnNode<WQA_RelativeDistinguishedName_*> WQA_RDNSequence_;

enum : uint16_t { WQA_Name_rdnSequence = 1 };
struct WQA_Name {
  uint16_t choice;
  union {
    WQA_RDNSequence_* rdnSequence;
  } u;
};

// ---- algorithm identifiers -------------------------------------------------

enum : uint8_t { WQA_AlgorithmIdentifier_parameters_present = 0x80 };

struct WQA_PKIX1Explicit88_AlgorithmIdentifier {
  uint8_t bitMask;
  WQAsnEncodedOid algorithm;
  WQAsnOctets parameters;  // open value
};

struct WQA_PKCS_1_AlgorithmIdentifier {
  uint8_t bitMask;
  WQAsnEncodedOid algorithm;
  WQAsnDeferred parameters;
};

// ---- PKCS #1 ---------------------------------------------------------------

struct WQA_PKCS_1_RSAPublicKey {
  WQAsnOctets modulus;
  WQAsnOctets publicExponent;
};

struct WQA_OtherPrimeInfo {
  WQAsnOctets prime;
  WQAsnOctets exponent;
  WQAsnOctets coefficient;
};
typedef WQAsnNode<WQA_OtherPrimeInfo> WQA_OtherPrimeInfos_;

enum : uint8_t { WQA_otherPrimeInfos_present = 0x80 };
struct WQA_RSAPrivateKey {
  uint8_t bitMask;
  int32_t version;
  WQAsnOctets modulus;
  WQAsnOctets publicExponent;
  WQAsnOctets privateExponent;
  WQAsnOctets prime1;
  WQAsnOctets prime2;
  WQAsnOctets exponent1;
  WQAsnOctets exponent2;
  WQAsnOctets coefficient;
  WQA_OtherPrimeInfos_* otherPrimeInfos;
};

// ---- certificates ----------------------------------------------------------

enum : uint16_t { WQA_Time_utcTime = 1, WQA_Time_generalTime = 2 };
struct WQA_Time {
  uint16_t choice;
  union {
    WQAsnRtTime utcTime;
    WQAsnRtTime generalTime;
  } u;
};

struct WQA_Validity {
  WQA_Time notBefore;
  WQA_Time notAfter;
};

typedef WQAsnOctets WQA_CertificateSerialNumber;
typedef WQAsnBitString WQA_UniqueIdentifier;

struct WQA_SubjectPublicKeyInfo {
  WQAsnDeferred algorithm;
  WQAsnBitString subjectPublicKey;
};

enum : uint8_t { WQA_Extension_critical_present = 0x80 };
struct WQA_Extension {
  uint8_t bitMask;
  WQAsnEncodedOid extnID;
  uint8_t critical;
  WQAsnOctets extnValue;
};
// SEQUENCE OF Extension, elements deferred.
typedef WQAsnNode<WQAsnDeferred> WQA_Extensions_;

enum : uint8_t {
  WQA_TBSCertificate_version_present = 0x80,
  WQA_issuerUniqueID_present = 0x40,
  WQA_subjectUniqueID_present = 0x20,
  WQA_TBSCertificate_extensions_present = 0x10,
};
struct WQA_TBSCertificate {
  uint8_t bitMask;
  int32_t version;
  WQAsnOctets serialNumber;
  WQAsnDeferred signature;
  WQAsnDeferred issuer;
  WQA_Validity validity;
  WQAsnDeferred subject;
  WQA_SubjectPublicKeyInfo subjectPublicKeyInfo;
  WQAsnBitString issuerUniqueID;
  WQAsnBitString subjectUniqueID;
  WQAsnDeferred extensions;
};

struct WQA_Certificate {
  WQAsnDeferred tbsCertificate;
  WQAsnDeferred signatureAlgorithm;
  WQAsnBitString signature;
};

// ---- CRLs ------------------------------------------------------------------

enum : uint8_t { WQA_crlEntryExtensions_present = 0x80 };
struct WQA_RevokedCertificate {
  uint8_t bitMask;
  WQAsnOctets userCertificate;
  WQA_Time revocationDate;
  WQAsnDeferred crlEntryExtensions;
};
typedef WQAsnNode<WQA_RevokedCertificate> WQA_RevokedCertificates_;

enum : uint8_t {
  WQA_TBSCertList_version_present = 0x80,
  WQA_nextUpdate_present = 0x40,
  WQA_revokedCertificates_present = 0x20,
  WQA_crlExtensions_present = 0x10,
};
struct WQA_TBSCertList {
  uint8_t bitMask;
  int32_t version;
  WQAsnDeferred signature;
  WQAsnDeferred issuer;
  WQA_Time thisUpdate;
  WQA_Time nextUpdate;
  WQA_RevokedCertificates_* revokedCertificates;
  WQAsnDeferred crlExtensions;
};

struct WQA_CertificateList {
  WQAsnDeferred tbsCertList;
  WQAsnDeferred signatureAlgorithm;
  WQAsnBitString signatureValue;
};

// ---- extension values ------------------------------------------------------

// SEQUENCE OF GeneralName, elements deferred.
typedef WQAsnNode<WQAsnDeferred> WQA_GeneralNames_;

struct WQA_AnotherName {
  WQAsnEncodedOid typeId;
  WQAsnOctets value;  // open value
};
typedef WQAsnNode<WQAsnOctets> WQA_ORAddress_;

enum : uint8_t { WQA_nameAssigner_present = 0x80 };
struct WQA_EDIPartyName {
  uint8_t bitMask;
  WQA_X520name nameAssigner;
  WQA_X520name partyName;
};

enum : uint16_t {
  WQA_GeneralName_otherName = 1,
  WQA_GeneralName_rfc822Name = 2,
  WQA_GeneralName_dNSName = 3,
  WQA_GeneralName_x400Address = 4,
  WQA_GeneralName_directoryName = 5,
  WQA_GeneralName_ediPartyName = 6,
  WQA_GeneralName_uniformResourceIdentifier = 7,
  WQA_GeneralName_iPAddress = 8,
  WQA_GeneralName_registeredID = 9,
};
struct WQA_GeneralName {
  uint16_t choice;
  union {
    WQA_AnotherName otherName;
    WQAsnChars32 rfc822Name;
    WQAsnChars32 dNSName;
    WQA_ORAddress_* x400Address;
    WQA_Name directoryName;
    WQA_EDIPartyName ediPartyName;
    WQAsnChars32 uniformResourceIdentifier;
    WQAsnOctets iPAddress;
    WQAsnEncodedOid registeredID;
  } u;
};

enum : uint8_t {
  WQA_keyIdentifier_present = 0x80,
  WQA_authorityCertIssuer_present = 0x40,
  WQA_authorityCertSerialNumber_present = 0x20,
};
struct WQA_AuthorityKeyIdentifier {
  uint8_t bitMask;
  WQAsnOctets keyIdentifier;
  WQA_GeneralNames_* authorityCertIssuer;
  WQAsnOctets authorityCertSerialNumber;
};

typedef WQAsnOctets WQA_KeyIdentifier;
typedef WQAsnBitString16 WQA_KeyUsage;

struct WQA_PolicyQualifierInfo {
  WQAsnEncodedOid policyQualifierId;
  WQAsnOctets qualifier;  // open value
};
typedef WQAsnNode<WQA_PolicyQualifierInfo> WQA_PolicyQualifiers_;

enum : uint8_t { WQA_policyQualifiers_present = 0x80 };
struct WQA_PolicyInformation {
  uint8_t bitMask;
  WQAsnEncodedOid policyIdentifier;
  WQA_PolicyQualifiers_* policyQualifiers;
};
typedef WQAsnNode<WQA_PolicyInformation> WQA_CertificatePolicies_;

struct WQA_PolicyMapping {
  WQAsnEncodedOid issuerDomainPolicy;
  WQAsnEncodedOid subjectDomainPolicy;
};
typedef WQAsnNode<WQA_PolicyMapping> WQA_PolicyMappings_;

enum : uint8_t {
  WQA_cA_present = 0x80,
  WQA_pathLenConstraint_present = 0x40,
};
struct WQA_BasicConstraints {
  uint8_t bitMask;
  uint8_t cA;
  int32_t pathLenConstraint;
};

enum : uint8_t {
  WQA_minimum_present = 0x80,
  WQA_maximum_present = 0x40,
};
struct WQA_GeneralSubtree {
  uint8_t bitMask;
  WQA_GeneralName base;
  int32_t minimum;
  int32_t maximum;
};
typedef WQAsnNode<WQA_GeneralSubtree> WQA_GeneralSubtrees_;

enum : uint8_t {
  WQA_permittedSubtrees_present = 0x80,
  WQA_excludedSubtrees_present = 0x40,
};
struct WQA_NameConstraints {
  uint8_t bitMask;
  WQA_GeneralSubtrees_* permittedSubtrees;
  WQA_GeneralSubtrees_* excludedSubtrees;
};

typedef uint32_t WQA_SkipCerts;

enum : uint8_t {
  WQA_requireExplicitPolicy_present = 0x80,
  WQA_inhibitPolicyMapping_present = 0x40,
};
struct WQA_PolicyConstraints {
  uint8_t bitMask;
  WQA_SkipCerts requireExplicitPolicy;
  WQA_SkipCerts inhibitPolicyMapping;
};

typedef WQAsnNode<WQAsnEncodedOid> WQA_ExtKeyUsageSyntax_;

enum : uint16_t {
  WQA_DistributionPointName_fullName = 1,
  WQA_DistributionPointName_nameRelativeToCRLIssuer = 2,
};
struct WQA_DistributionPointName {
  uint16_t choice;
  union {
    WQA_GeneralNames_* fullName;
    WQA_RelativeDistinguishedName_* nameRelativeToCRLIssuer;
  } u;
};

enum : uint8_t {
  WQA_distributionPoint_present = 0x80,
  WQA_onlyContainsUserCerts_present = 0x40,
  WQA_onlyContainsCACerts_present = 0x20,
  WQA_onlySomeReasons_present = 0x10,
  WQA_indirectCRL_present = 0x08,
  WQA_onlyContainsAttributeCerts_present = 0x04,
};
struct WQA_IssuingDistributionPoint {
  uint8_t bitMask;
  WQA_DistributionPointName distributionPoint;
  uint8_t onlyContainsUserCerts;
  uint8_t onlyContainsCACerts;
  WQAsnBitString16 onlySomeReasons;
  uint8_t indirectCRL;
  uint8_t onlyContainsAttributeCerts;
};

typedef int32_t WQA_CRLReason;  // ENUMERATED

// ---- PKCS #5 ---------------------------------------------------------------

struct WQA_PBEParameter {
  WQAsnOctets salt;
  int32_t iterationCount;
};

// ---- PKCS #7 ---------------------------------------------------------------

enum : uint8_t { WQA_content_present = 0x80 };
struct WQA_PKCS_7_ContentInfo {
  uint8_t bitMask;
  WQAsnEncodedOid contentType;
  WQAsnOctets content;  // open value inside the [0] tag
};

typedef WQAsnOctets WQA_Data;

struct WQA_Attribute {
  WQAsnEncodedOid type;
  WQAsnNode<WQAsnOctets>* values;  // SET OF open values
};
typedef WQAsnNode<WQA_Attribute> WQA_Attributes_;

struct WQA_ExtendedCertificateInfo {
  int32_t version;
  WQA_Certificate certificate;
  WQA_Attributes_* attributes;
};
struct WQA_ExtendedCertificate {
  WQA_ExtendedCertificateInfo extendedCertificateInfo;
  WQAsnDeferred signatureAlgorithm;
  WQAsnBitString signature;
};
struct WQA_ExtendedCertificateOrCertificate {
  uint16_t choice;
  union {
    WQA_Certificate certificate;
    WQA_ExtendedCertificate extendedCertificate;
  } u;
};

struct WQA_IssuerAndSerialNumber {
  WQA_Name issuer;
  WQAsnOctets serialNumber;
};

enum : uint8_t {
  WQA_authenticatedAttributes_present = 0x80,
  WQA_unauthenticatedAttributes_present = 0x40,
};
struct WQA_SignerInfo {
  uint8_t bitMask;
  int32_t version;
  WQA_IssuerAndSerialNumber issuerAndSerialNumber;
  WQAsnDeferred digestAlgorithm;
  WQA_Attributes_* authenticatedAttributes;
  WQAsnDeferred digestEncryptionAlgorithm;
  WQAsnOctets encryptedDigest;
  WQA_Attributes_* unauthenticatedAttributes;
};

// The four sets of a SignedData keep their elements deferred.
typedef WQAsnNode<WQAsnDeferred> WQA_DeferredSet_;

enum : uint8_t {
  WQA_certificates_present = 0x80,
  WQA_crls_present = 0x40,
};
struct WQA_SignedData {
  uint8_t bitMask;
  uint16_t version;
  WQA_DeferredSet_* digestAlgorithms;
  WQAsnDeferred contentInfo;
  WQA_DeferredSet_* certificates;
  WQA_DeferredSet_* crls;
  WQA_DeferredSet_* signerInfos;
};

struct WQA_PKCS_7_DigestInfo {
  WQA_PKCS_1_AlgorithmIdentifier digestAlgorithm;
  WQAsnOctets digest;
};

enum : uint8_t { WQA_encryptedContent_present = 0x80 };
struct WQA_PKCS_7_EncryptedContentInfo {
  uint8_t bitMask;
  WQAsnEncodedOid contentType;
  WQA_PKCS_1_AlgorithmIdentifier contentEncryptionAlgorithm;
  WQAsnOctets encryptedContent;
};

struct WQA_PKCS_7_EncryptedData {
  uint16_t version;
  WQAsnDeferred encryptedContentInfo;
};

// ---- PKCS #8 ---------------------------------------------------------------

enum : uint8_t { WQA_PrivateKeyInfo_attributes_present = 0x80 };
struct WQA_PrivateKeyInfo {
  uint8_t bitMask;
  int32_t version;
  WQAsnDeferred privateKeyAlgorithm;
  WQAsnOctets privateKey;
  WQA_Attributes_* attributes;
};

struct WQA_EncryptedPrivateKeyInfo {
  WQAsnDeferred encryptionAlgorithm;
  WQAsnOctets encryptedData;
};

// ---- PKCS #12 --------------------------------------------------------------

enum : uint8_t { WQA_iterations_present = 0x80 };
struct WQA_MacData {
  uint8_t bitMask;
  WQAsnDeferred mac;
  WQAsnOctets macSalt;
  int32_t iterations;
};

enum : uint8_t { WQA_macData_present = 0x80 };
struct WQA_PFX {
  uint8_t bitMask;
  int32_t version;
  WQAsnDeferred authSafe;
  WQA_MacData macData;
};

// SEQUENCE OF ContentInfo, elements deferred.
typedef WQAsnNode<WQAsnDeferred> WQA_AuthenticatedSafe_;

struct WQA_PKCS12Attribute {
  WQAsnEncodedOid attrId;
  WQAsnNode<WQAsnOctets>* attrValues;  // SET OF open values
};
typedef WQAsnNode<WQA_PKCS12Attribute> WQA_PKCS12Attributes_;

enum : uint8_t { WQA_bagAttributes_present = 0x80 };
struct WQA_SafeBag {
  uint8_t bitMask;
  WQAsnEncodedOid bagId;
  WQAsnOctets bagValue;  // open value inside the [0] tag
  WQA_PKCS12Attributes_* bagAttributes;
};
typedef WQAsnNode<WQA_SafeBag> WQA_SafeContents_;

struct WQA_CertBag {
  WQAsnEncodedOid certId;
  WQAsnOctets certValue;  // open value inside the [0] tag
};

// PDU numbers of the control table.
enum : int {
  WQASN_PDU_X520name = 55,
  WQASN_PDU_X520CommonName = 56,
  WQASN_PDU_X520countryName = 63,
  WQASN_PDU_EmailAddress = 67,
  WQASN_PDU_Name = 68,
  WQASN_PDU_AttributeTypeAndValue = 70,
  WQASN_PDU_RelativeDistinguishedName = 71,
  WQASN_PDU_Certificate = 73,
  WQASN_PDU_TBSCertificate = 74,
  WQASN_PDU_CertificateSerialNumber = 76,
  WQASN_PDU_Validity = 77,
  WQASN_PDU_UniqueIdentifier = 79,
  WQASN_PDU_SubjectPublicKeyInfo = 80,
  WQASN_PDU_Extensions = 81,
  WQASN_PDU_Extension = 82,
  WQASN_PDU_CertificateList = 83,
  WQASN_PDU_TBSCertList = 84,
  WQASN_PDU_RevokedCertificate = 86,
  WQASN_PDU_AlgorithmIdentifier = 87,
  WQASN_PDU_AuthorityKeyIdentifier = 132,
  WQASN_PDU_KeyIdentifier = 133,
  WQASN_PDU_KeyUsage = 135,
  WQASN_PDU_CertificatePolicies = 137,
  WQASN_PDU_PolicyMappings = 146,
  WQASN_PDU_BasicConstraints = 154,
  WQASN_PDU_NameConstraints = 155,
  WQASN_PDU_PolicyConstraints = 159,
  WQASN_PDU_ExtKeyUsageSyntax = 165,
  WQASN_PDU_SkipCerts = 167,
  WQASN_PDU_IssuingDistributionPoint = 173,
  WQASN_PDU_CRLReason = 175,
  WQASN_PDU_GeneralNames = 176,
  WQASN_PDU_Null = 180,
  WQASN_PDU_RSAPublicKey = 184,
  WQASN_PDU_RSAPrivateKey = 185,
  WQASN_PDU_PBEParameter = 197,
  WQASN_PDU_ContentInfo = 209,
  WQASN_PDU_Data = 211,
  WQASN_PDU_SignedData = 212,
  WQASN_PDU_DigestInfo = 217,
  WQASN_PDU_EncryptedContentInfo = 221,
  WQASN_PDU_EncryptedData = 227,
  WQASN_PDU_PrivateKeyInfo = 228,
  WQASN_PDU_EncryptedPrivateKeyInfo = 232,
  WQASN_PDU_PFX = 242,
  WQASN_PDU_AuthenticatedSafe = 244,
  WQASN_PDU_SafeContents = 245,
  WQASN_PDU_SafeBag = 246,
  WQASN_PDU_CertBag = 249,
  WQASN_PDU_PKCS12Attribute = 252,
  WQASN_PDU_PKCS1AlgorithmIdentifier = 399,
  WQASN_PDU_BMPString = 412,
  WQASN_PDU_LocalKeyId = 413,
  WQASN_PDU_CertOctets = 415,
};
