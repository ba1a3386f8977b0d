// X.509 certificates: the signed certificate, its signed part and the small
// components. The signed part and the names are kept as the exact bytes
// that came in (signatures are checked over them and names compared by
// them); they are never rebuilt from the members.
#pragma once

#include "asn1/asnalgid.h"
#include "asn1/asnextensions.h"
#include "asn1/asnname.h"
#include "asn1/asnpdu.h"
#include "asn1/asnrsa.h"
#include "asn1/asntypes.h"
#include "asn1/asnvalues.h"

class CPKIXSerialNo : public CWQASNTpl<CPKIXSerialNo, 76, WQA_CertificateSerialNumber> {
 public:
  explicit CPKIXSerialNo(CWQOut* out);
  ~CPKIXSerialNo() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  HRESULT ToOss(CWQAsnCodec* codec, void* value) override;
  void FreeOss(CWQAsnCodec* codec, void* value) override {}
  void Clear() override;

  WQAsnBytes serialValue;  // content octets as encoded, leading zero kept
};

class CPKIXValidity : public CWQASNTpl<CPKIXValidity, 77, WQA_Validity> {
 public:
  explicit CPKIXValidity(CWQOut* out);
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  HRESULT ToOss(CWQAsnCodec* codec, void* value) override;
  void FreeOss(CWQAsnCodec* codec, void* value) override {}
  void Clear() override;

  WQAsnTime notBefore;  // all zero: not set
  WQAsnTime notAfter;
};

class CPKIXUniqueId : public CWQASNTpl<CPKIXUniqueId, 79, WQA_UniqueIdentifier> {
 public:
  explicit CPKIXUniqueId(CWQOut* out);
  ~CPKIXUniqueId() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  HRESULT ToOss(CWQAsnCodec* codec, void* value) override;
  void FreeOss(CWQAsnCodec* codec, void* value) override {}
  void Clear() override;

  WQAsnBytes uniqueIdBits;
  int32_t uniqueIdBitCount;  // 0 when unknown
};

class CPKIXPublicKeyInfo : public CWQASNTpl<CPKIXPublicKeyInfo, 80, WQA_SubjectPublicKeyInfo> {
 public:
  explicit CPKIXPublicKeyInfo(CWQOut* out);
  ~CPKIXPublicKeyInfo() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  HRESULT ToOss(CWQAsnCodec* codec, void* value) override;
  void FreeOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  CPKIXAlgorithmIdentifier algorithm;
  int32_t hasRsaKey;             // 1 when the key was decoded into rsaPublicKey
  CP1RSAPublicKey rsaPublicKey;
  WQAsnBytes publicKeyBits;      // the key octets of any other algorithm
};

// The TBSCertificate.
class CPKIXCertificate : public CWQASNTpl<CPKIXCertificate, 74, WQA_TBSCertificate> {
 public:
  explicit CPKIXCertificate(CWQOut* out);
  ~CPKIXCertificate() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  // Writes the extensions back as their exact encoding when a list was decoded.
  HRESULT ToOss(CWQAsnCodec* codec, void* value) override;
  void FreeOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;
  // Clears the object and lets go of every exact copy of a name.
  void DropExactBytes();

  CPKIXAlgorithmIdentifier signature;
  int32_t version;  // X.509 version (encoded value + 1); 0 while nothing is decoded
  CPKIXSerialNo serialNumber;
  CPKIXName issuer;
  CPKIXValidity validity;
  CPKIXName subject;
  CPKIXPublicKeyInfo subjectPublicKeyInfo;
  CPKIXUniqueId subjectUniqueID;
  int32_t hasSubjectUniqueID;
  CPKIXUniqueId issuerUniqueID;
  int32_t hasIssuerUniqueID;
  CPKIXExtensions extensions;
  WQAsnBytes subjectEncoding;  // exact encodings of the names
  WQAsnBytes issuerEncoding;
};

// The Certificate. A decode that fails leaves it empty, without any exact
// bytes of the rejected input (signed part or names).
class CPKIXSignedCertificate
    : public CWQASNTpl<CPKIXSignedCertificate, 73, WQA_Certificate> {
 public:
  explicit CPKIXSignedCertificate(CWQOut* out);
  ~CPKIXSignedCertificate() override;
  HRESULT DecodePdu(CWQAsnCodec* codec, WQAsnPduBlob* blob, int callFromOss) override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  HRESULT ToOss(CWQAsnCodec* codec, void* value) override;
  void FreeOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;
  void DropExactBytes();

  CPKIXCertificate tbsCertificate;
  CPKIXAlgorithmIdentifier signatureAlgorithm;
  WQAsnBytes signatureValue;
  WQAsnBytes tbsEncoding;  // the signed part exactly as received
};
