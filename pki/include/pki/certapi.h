// The certificate object: one X.509 certificate decoded through the ASN.1
// object model, with its names, validity, keys, extensions and the usage
// verdicts the key-wrapping and signing code asks for. No cryptography and
// no trust evaluation happen here; one object serves one thread at a time.
#pragma once

#include <cstdint>

#include "asn1/asncert.h"
#include "foundation/wqcom.h"
#include "foundation/wqout.h"
#include "foundation/wqtypes.h"

inline constexpr IID IID_iCertApi = WQIID_Main(0x00000060);

// GetKeyUsage mask: the KeyUsage bits in alphabetical order of their names.
enum : uint32_t {
  WQCERT_KU_CRL_SIGN = 0x001,
  WQCERT_KU_DATA_ENCIPHERMENT = 0x002,
  WQCERT_KU_DECIPHER_ONLY = 0x004,
  WQCERT_KU_DIGITAL_SIGNATURE = 0x008,
  WQCERT_KU_ENCIPHER_ONLY = 0x010,
  WQCERT_KU_KEY_AGREEMENT = 0x020,
  WQCERT_KU_KEY_CERT_SIGN = 0x040,
  WQCERT_KU_KEY_ENCIPHERMENT = 0x080,
  WQCERT_KU_NON_REPUDIATION = 0x100,
};

// Slots of the name-attribute table (counted wide strings, NULL when the
// attribute is absent). The caller frees each string with WQBSTR_Free and
// the table with free.
enum : uint32_t {
  WQCERT_ATTR_NAME = 0,
  WQCERT_ATTR_COUNTRY = 1,
  WQCERT_ATTR_ORGANIZATION = 2,
  WQCERT_ATTR_ORGANIZATIONAL_UNIT = 3,
  WQCERT_ATTR_DN_QUALIFIER = 4,
  WQCERT_ATTR_STATE = 5,
  WQCERT_ATTR_COMMON_NAME = 6,
  WQCERT_ATTR_SERIAL_NUMBER = 7,
  WQCERT_ATTR_LOCALITY = 8,
  WQCERT_ATTR_TITLE = 9,
  WQCERT_ATTR_SURNAME = 10,
  WQCERT_ATTR_GIVEN_NAME = 11,
  WQCERT_ATTR_INITIALS = 12,
  WQCERT_ATTR_PSEUDONYM = 13,
  WQCERT_ATTR_GENERATION_QUALIFIER = 14,
  WQCERT_ATTR_EMAIL = 15,
  WQCERT_ATTR_DOMAIN_COMPONENT = 16,
  WQCERT_ATTR_SLOTS = 17,
};

struct WQCertNameAttributes {
  WQBstr slot[WQCERT_ATTR_SLOTS];
};

// Frees a table and its strings; NULL is ignored.
void WQCERT_FreeNameAttributes(WQCertNameAttributes* table);

// Buffers and texts handed out are new counted strings owned by the caller
// (WQBSTR_Free). Getters read the certificate as last decoded.
struct iCertApi : public virtual IUnknown {
  static constexpr IID kIid = IID_iCertApi;

  // Keeps the address of the caller's variable; the bytes are read only by
  // Probe and Decode, so they must stay alive until then.
  virtual HRESULT Attach(WQBstr* blob) = 0;
  // Attaches to a private copy of the caller's buffer.
  virtual HRESULT SetData(WQBstr* blob) = 0;
  virtual WQBstr GetData() = 0;
  // Checks the DER encoding only, in a codec of its own.
  virtual HRESULT Probe() = 0;
  virtual HRESULT Decode() = 0;
  virtual HRESULT GetVersion(int32_t* version) = 0;
  virtual HRESULT GetSubjectName(WQBstr* name) = 0;
  virtual HRESULT GetIssuerName(WQBstr* name) = 0;
  virtual HRESULT GetSubjectAttributes(WQCertNameAttributes** table) = 0;
  virtual HRESULT GetIssuerAttributes(WQCertNameAttributes** table) = 0;
  virtual HRESULT GetValidity(WQFileTime* notBefore, WQFileTime* notAfter) = 0;
  virtual HRESULT GetKeyUsage(uint32_t* mask) = 0;
  // A malloc'd array of malloc'd dotted OID texts.
  virtual HRESULT GetExtendedKeyUsages(wchar_t*** purposes, uint32_t* count) = 0;
  virtual HRESULT GetIdentityStrings(WQBstr* first, WQBstr* second) = 0;
  // Verdicts are success codes: test usable or the exact code.
  virtual HRESULT CheckWrappingUsage(int32_t skipValidity, int32_t relaxed, int32_t* usable) = 0;
  virtual HRESULT GetRsaPublicKey(WQBstr* modulus, WQBstr* exponent) = 0;
  // Application type minus 99 (8 rsaEncryption; -99 for an unknown one).
  virtual HRESULT GetPublicKeyAlgorithm(int32_t* algorithm) = 0;
  virtual HRESULT GetSubjectEncoding(WQBstr* encoding) = 0;
  // Not reference counted; valid while the object lives.
  virtual HRESULT GetCertificateObject(CPKIXSignedCertificate** certificate) = 0;
  virtual HRESULT CheckSignatureUsage(int32_t skipValidity, int32_t relaxed, int32_t* usable) = 0;
  virtual HRESULT GetSignature(WQBstr* signature) = 0;
  virtual HRESULT GetSignedPart(WQBstr* tbs) = 0;
  // Kind 1 (PKCS#1 v1.5) and hash id 1 MD5, 2 SHA-1, 3 SHA-256, 4 SHA-512.
  virtual HRESULT GetSignatureScheme(int32_t* kind, int32_t* hashId) = 0;
  virtual HRESULT GetSignatureAlgorithm(int32_t* algorithm) = 0;
  virtual HRESULT GetSerialNumber(WQBstr* serial) = 0;
  virtual HRESULT GetSubjectDer(WQBstr* der) = 0;
  virtual HRESULT GetIssuerDer(WQBstr* der) = 0;
  virtual HRESULT GetAuthorityKeyId(WQBstr* keyId) = 0;
  virtual HRESULT GetSubjectKeyId(WQBstr* keyId) = 0;
  virtual HRESULT GetBasicConstraints(int32_t* cA, int32_t* pathLength) = 0;
  virtual HRESULT GetNameConstraintsCritical(uint32_t* critical) = 0;
  virtual HRESULT GetCertificatePoliciesCritical(uint32_t* critical) = 0;
  virtual HRESULT GetPolicyConstraintsCritical(uint32_t* critical) = 0;
  virtual HRESULT GetPolicyMappingsCritical(uint32_t* critical) = 0;
  virtual HRESULT GetInhibitAnyPolicyCritical(uint32_t* critical) = 0;
  virtual HRESULT GetOtherExtensionCritical(uint32_t* critical) = 0;
  virtual HRESULT SetTag(int32_t value) = 0;
  virtual HRESULT GetTag(int32_t* value) = 0;
};

class CCertApi : public CWQInternalComRootTpl<CCertApi>, public virtual iCertApi {
 public:
  using Interfaces = WQInterfaces<CCertApi, iCertApi>;

  // E_INVALIDARG for a NULL out; the object with one reference.
  static HRESULT CreateInstance(iCertApi** out);

  CCertApi();
  ~CCertApi() override;

  HRESULT Attach(WQBstr* blob) override;
  HRESULT SetData(WQBstr* blob) override;
  WQBstr GetData() override;
  HRESULT Probe() override;
  HRESULT Decode() override;
  HRESULT GetVersion(int32_t* version) override;
  HRESULT GetSubjectName(WQBstr* name) override;
  HRESULT GetIssuerName(WQBstr* name) override;
  HRESULT GetSubjectAttributes(WQCertNameAttributes** table) override;
  HRESULT GetIssuerAttributes(WQCertNameAttributes** table) override;
  HRESULT GetValidity(WQFileTime* notBefore, WQFileTime* notAfter) override;
  HRESULT GetKeyUsage(uint32_t* mask) override;
  HRESULT GetExtendedKeyUsages(wchar_t*** purposes, uint32_t* count) override;
  HRESULT GetIdentityStrings(WQBstr* first, WQBstr* second) override;
  HRESULT CheckWrappingUsage(int32_t skipValidity, int32_t relaxed, int32_t* usable) override;
  HRESULT GetRsaPublicKey(WQBstr* modulus, WQBstr* exponent) override;
  HRESULT GetPublicKeyAlgorithm(int32_t* algorithm) override;
  HRESULT GetSubjectEncoding(WQBstr* encoding) override;
  HRESULT GetCertificateObject(CPKIXSignedCertificate** certificate) override;
  HRESULT CheckSignatureUsage(int32_t skipValidity, int32_t relaxed, int32_t* usable) override;
  HRESULT GetSignature(WQBstr* signature) override;
  HRESULT GetSignedPart(WQBstr* tbs) override;
  HRESULT GetSignatureScheme(int32_t* kind, int32_t* hashId) override;
  HRESULT GetSignatureAlgorithm(int32_t* algorithm) override;
  HRESULT GetSerialNumber(WQBstr* serial) override;
  HRESULT GetSubjectDer(WQBstr* der) override;
  HRESULT GetIssuerDer(WQBstr* der) override;
  HRESULT GetAuthorityKeyId(WQBstr* keyId) override;
  HRESULT GetSubjectKeyId(WQBstr* keyId) override;
  HRESULT GetBasicConstraints(int32_t* cA, int32_t* pathLength) override;
  HRESULT GetNameConstraintsCritical(uint32_t* critical) override;
  HRESULT GetCertificatePoliciesCritical(uint32_t* critical) override;
  HRESULT GetPolicyConstraintsCritical(uint32_t* critical) override;
  HRESULT GetPolicyMappingsCritical(uint32_t* critical) override;
  HRESULT GetInhibitAnyPolicyCritical(uint32_t* critical) override;
  HRESULT GetOtherExtensionCritical(uint32_t* critical) override;
  HRESULT SetTag(int32_t value) override;
  HRESULT GetTag(int32_t* value) override;

 private:
  void ClearCertificate();
  CPKIXExtension* FirstExtension(uint32_t appType);
  HRESULT ExtensionCritical(uint32_t appType, uint32_t* critical);
  HRESULT CheckUsage(bool forSignature, int32_t skipValidity, int32_t relaxed, int32_t* usable);

  WQBstr* m_attached = nullptr;
  WQBstr m_owned = nullptr;
  CWQAsnCodec m_codec;
  CWQOut_Traces m_trace;
  CPKIXSignedCertificate m_certificate;
  uint32_t m_decoded = 0;
  int32_t m_tag = 0;
};
