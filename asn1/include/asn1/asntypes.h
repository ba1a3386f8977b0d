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
  WQASN_PDU_Null = 180,
  WQASN_PDU_RSAPublicKey = 184,
  WQASN_PDU_RSAPrivateKey = 185,
  WQASN_PDU_PKCS1AlgorithmIdentifier = 399,
  WQASN_PDU_BMPString = 412,
  WQASN_PDU_LocalKeyId = 413,
  WQASN_PDU_CertOctets = 415,
};
