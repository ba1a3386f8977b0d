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
