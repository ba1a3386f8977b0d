// The PDU factory tables of the PKI API objects and the display names of
// application types. Row order is lookup order: the first match wins.
#include "asn1/asnextvalues.h"
#include "asn1/asnpdu.h"
#include "asn1/asnpkcs12.h"
#include "asn1/asnpkcs7.h"
#include "asn1/asnpkcs8.h"
#include "asn1/asnstrings.h"

namespace {

#define WQASN_OID(name, ...)                               \
  unsigned char name##_bytes[] = {__VA_ARGS__};            \
  WQAsnEncodedOid name = {sizeof(name##_bytes), name##_bytes}

// Rows found only by PDU number or application type share this one.
WQASN_OID(kPlaceholder, 0x00, 0x00, 0x00);

WQASN_OID(kData, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01);
WQASN_OID(kSignedData, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02);
WQASN_OID(kEncryptedData, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x06);
WQASN_OID(kFriendlyName, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x14);
WQASN_OID(kLocalKeyId, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x15);
WQASN_OID(kShroudedKeyBag, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x02);
WQASN_OID(kCertBag, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x03);

WQASN_OID(kInhibitAnyPolicy, 0x55, 0x1d, 0x36);
WQASN_OID(kPolicyMappings, 0x55, 0x1d, 0x21);
WQASN_OID(kPolicyConstraints, 0x55, 0x1d, 0x24);
WQASN_OID(kCertificatePolicies, 0x55, 0x1d, 0x20);
WQASN_OID(kNameConstraints, 0x55, 0x1d, 0x1e);
WQASN_OID(kSubjectKeyIdentifier, 0x55, 0x1d, 0x0e);
WQASN_OID(kAuthorityKeyIdentifier, 0x55, 0x1d, 0x23);
WQASN_OID(kKeyUsage, 0x55, 0x1d, 0x0f);
WQASN_OID(kBasicConstraints, 0x55, 0x1d, 0x13);
WQASN_OID(kExtKeyUsage, 0x55, 0x1d, 0x25);
WQASN_OID(kCertificateIssuer, 0x55, 0x1d, 0x1d);
WQASN_OID(kIssuingDistributionPoint, 0x55, 0x1d, 0x1c);
WQASN_OID(kCrlReason, 0x55, 0x1d, 0x15);

WQASN_OID(kName, 0x55, 0x04, 0x29);
WQASN_OID(kSurname, 0x55, 0x04, 0x04);
WQASN_OID(kGivenName, 0x55, 0x04, 0x2a);
WQASN_OID(kInitials, 0x55, 0x04, 0x2b);
WQASN_OID(kGenerationQualifier, 0x55, 0x04, 0x2c);
WQASN_OID(kCommonName, 0x55, 0x04, 0x03);
WQASN_OID(kLocalityName, 0x55, 0x04, 0x07);
WQASN_OID(kStateOrProvinceName, 0x55, 0x04, 0x08);
WQASN_OID(kOrganizationName, 0x55, 0x04, 0x0a);
WQASN_OID(kOrganizationalUnitName, 0x55, 0x04, 0x0b);
WQASN_OID(kTitle, 0x55, 0x04, 0x0c);
WQASN_OID(kDnQualifier, 0x55, 0x04, 0x2e);
WQASN_OID(kCountryName, 0x55, 0x04, 0x06);
WQASN_OID(kSerialNumber, 0x55, 0x04, 0x05);
WQASN_OID(kPseudonym, 0x55, 0x04, 0x41);
WQASN_OID(kDomainComponent, 0x09, 0x92, 0x26, 0x89, 0x93, 0xf2, 0x2c, 0x64, 0x01, 0x19);
WQASN_OID(kEmailAddress, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x01);

#undef WQASN_OID

constexpr WQPduFactoryRow Row(WQAsnEncodedOid* oid, uint32_t pdu, uint32_t appType,
                              WQPduFactory factory) {
  return WQPduFactoryRow{"", oid, 0, pdu, appType, factory};
}
constexpr WQPduFactoryRow End() { return WQPduFactoryRow{nullptr, nullptr, 0, 0, 0, nullptr}; }

#define WQASN_NAME_ATTRIBUTE_ROWS                                           \
  Row(&kName, 55, 500, CBaseStringDS3::Factory),                           \
      Row(&kSurname, 55, 501, CBaseStringDS3::Factory),                    \
      Row(&kGivenName, 55, 502, CBaseStringDS3::Factory),                  \
      Row(&kInitials, 55, 503, CBaseStringDS3::Factory),                   \
      Row(&kGenerationQualifier, 55, 504, CBaseStringDS3::Factory),        \
      Row(&kCommonName, 56, 505, CBaseStringDS4::Factory),                 \
      Row(&kLocalityName, 57, 506, CBaseStringDS4::Factory),               \
      Row(&kStateOrProvinceName, 58, 507, CBaseStringDS4::Factory),        \
      Row(&kOrganizationName, 59, 508, CBaseStringDS4::Factory),           \
      Row(&kOrganizationalUnitName, 60, 509, CBaseStringDS4::Factory),     \
      Row(&kTitle, 61, 510, CBaseStringDS4::Factory),                      \
      Row(&kDnQualifier, 62, 511, CBaseStringTabChar::Factory),            \
      Row(&kCountryName, 63, 512, CBaseStringTabChar::Factory),            \
      Row(&kSerialNumber, 64, 513, CBaseStringTabChar::Factory),           \
      Row(&kPseudonym, 65, 514, CBaseStringDS4::Factory),                  \
      Row(&kDomainComponent, 66, 515, CBaseStringIA5::Factory),            \
      Row(&kEmailAddress, 67, 516, CBaseStringIA5::Factory)

}  // namespace

WQPduFactoryRow g_WQASN_Pkcs12Table[] = {
    Row(&kPlaceholder, 197, 201, CP5PbeParameters::Factory),
    Row(&kData, 211, 300, CP7Data::Factory),
    Row(&kEncryptedData, 227, 305, CP7EncryptedData::Factory),
    Row(&kSignedData, 212, 301, CP7SignedData::Factory),
    Row(&kFriendlyName, 412, 517, CP9FriendlyName::Factory),
    Row(&kLocalKeyId, 413, 518, CP9LocalKeyId::Factory),
    WQPduFactoryRow{"1.3.6.1.4.1.311.17.1", nullptr, 0, 412, 519, CP9MicrosoftCSP::Factory},
    Row(&kPlaceholder, 244, 0, CP12AuthenticatedSafe::Factory),
    Row(&kPlaceholder, 245, 0, CP12SafeContents::Factory),
    Row(&kShroudedKeyBag, 232, 401, CP8EncryptedPrivateKeyInfo::Factory),
    Row(&kCertBag, 249, 402, CP12CertBag::Factory),
    End(),
};

WQPduFactoryRow g_WQASN_CertificateTable[] = {
    Row(&kInhibitAnyPolicy, 167, 609, CPKIXExtnInhibitAnyPolicy::Factory),
    Row(&kPolicyMappings, 146, 608, CPKIXExtnPolicyMappings::Factory),
    Row(&kPolicyConstraints, 159, 607, CPKIXExtnPolicyConstraints::Factory),
    Row(&kCertificatePolicies, 137, 606, CPKIXExtnCertPolicies::Factory),
    Row(&kNameConstraints, 155, 605, CPKIXExtnNameConstraints::Factory),
    Row(&kSubjectKeyIdentifier, 133, 603, CPKIXExtnSubjectKeyIdentifier::Factory),
    Row(&kAuthorityKeyIdentifier, 132, 602, CPKIXExtnAuthorityKeyIdentifier::Factory),
    Row(&kKeyUsage, 135, 601, CPKIXExtnKeyUsage::Factory),
    Row(&kBasicConstraints, 154, 600, CPKIXExtnBasicConstraints::Factory),
    Row(&kExtKeyUsage, 165, 604, CPKIXExtnExtendedKeyUsage::Factory),
    WQASN_NAME_ATTRIBUTE_ROWS,
    End(),
};

WQPduFactoryRow g_WQASN_Pkcs7Table[] = {
    Row(&kData, 211, 300, CP7Data::Factory),
    Row(&kEncryptedData, 227, 305, CP7EncryptedData::Factory),
    Row(&kSignedData, 212, 301, CP7SignedData::Factory),
    End(),
};

WQPduFactoryRow g_WQASN_CrlTable[] = {
    Row(&kCertificateIssuer, 176, 613, CPKIXExtnCertIssuer::Factory),
    Row(&kIssuingDistributionPoint, 173, 611, CPKIXExtnIssuingDistPoint::Factory),
    Row(&kCrlReason, 175, 612, CPKIXExtnCRLReason::Factory),
    WQASN_NAME_ATTRIBUTE_ROWS,
    End(),
};

WQPduFactoryRow g_WQASN_EmptyTable[] = {
    End(),
};

// ---- display names ---------------------------------------------------------------

namespace {

const char* Pick(uint32_t n, uint32_t first, const char* const* names, size_t count,
                 const char* fallback) {
  return n >= first && n - first < count && names[n - first] != nullptr ? names[n - first]
                                                                        : fallback;
}

template <size_t N>
const char* Pick(uint32_t n, uint32_t first, const char* const (&names)[N], const char* fallback) {
  return Pick(n, first, names, N, fallback);
}

}  // namespace

const char* WQASN_AlgorithmName(uint32_t n) {
  static const char* const kNames[] = {
      "SHA1",           "PBE-SHA1-RC4-128",     "PBE-SHA1-RC4-40",     "PBE-SHA1-DES3-CBC",
      "PBE-SHA1-DES2-CBC", "PBE-SHA1-RC2-128-CBC", "PBE-SHA1-RC2-40-CBC", "RSA",
      "RSA-MD2",        "RSA-MD5",              "RSA-SHA1",            "RSA-SHA256",
      "RSA-SHA512"};
  return Pick(n, 100, kNames, "UNKNOWN algorithm");
}

const char* WQASN_ParametersName(uint32_t n) {
  static const char* const kNames[] = {"none", "PBE"};
  return Pick(n, 200, kNames, "UNKNOWN parameters");
}

const char* WQASN_ContentTypeName(uint32_t n) {
  static const char* const kNames[] = {"data",           "signed data",
                                       "enveloped data", "signed and enveloped data",
                                       "digested data",  "encrypted data"};
  return Pick(n, 300, kNames, "UNKNOWN data type");
}

const char* WQASN_BagTypeName(uint32_t n) {
  static const char* const kNames[] = {
      "key bag",       "encrypted private key bag", "certificate bag",     "CRL bag",
      "secret bag",    "safe content bag",          "X509 certificate bag", "sdsi certificate bag",
      "X509 CRL bag"};
  return Pick(n, 400, kNames, "UNKNOWN bag type");
}

const char* WQASN_AttributeName(uint32_t n) {
  static const char* const kNames[] = {"name",
                                       "surname",
                                       "given name",
                                       "initials",
                                       "gen. qualifier",
                                       "common name",
                                       "locality name",
                                       "state or province name",
                                       "organization name",
                                       "organizational unit name",
                                       "title",
                                       "DN qualifier",
                                       "country name",
                                       "serial number",
                                       "pseudonym",
                                       "domain component",
                                       "email address",
                                       "friendly name",
                                       "local key id",
                                       "Microsoft CSP"};
  return Pick(n, 500, kNames, "UNKNOWN attribute");
}

const char* WQASN_ExtensionName(uint32_t n) {
  static const char* const kNames[] = {"basic constraints", "key usage"};
  return Pick(n, 600, kNames, "UNKNOWN certificate extension");
}

const char* WQASN_CertificateTypeName(uint32_t n) {
  static const char* const kNames[] = {"X509 certificate", "SDSI certificate"};
  return Pick(n, 700, kNames, "UNKNOWN certificate type");
}

const char* WQASN_StringKindName(uint32_t n) {
  static const char* const kNames[] = {"CHAR*",     "BMP",        "BMP ls",       "TELETEX",
                                       "TELETEX ls", "PRINTABLE", "PRINTABLE ls", "UNIVERSAL",
                                       "UNIVERSAL ls", "DS1",     "DS2",          "DS3",
                                       "DS4"};
  return Pick(n, 2000, kNames, "UNKNOWN string type");
}

const char* WQASN_AppTypeName(uint32_t n) {
  switch (n / 100) {
    case 1:
      return WQASN_AlgorithmName(n);
    case 2:
      return WQASN_ParametersName(n);
    case 3:
      return WQASN_ContentTypeName(n);
    case 4:
      return WQASN_BagTypeName(n);
    case 5:
      return WQASN_AttributeName(n);
    case 6:
      return WQASN_ExtensionName(n);
    case 7:
      return WQASN_CertificateTypeName(n);
    case 20:
      return WQASN_StringKindName(n);
    default:
      return "UNKNOWN type";
  }
}
