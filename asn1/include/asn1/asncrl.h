// Certificate revocation lists. The signed part and the issuer name are kept
// as the exact bytes that came in. Only ever decoded.
#pragma once

#include "asn1/asnalgid.h"
#include "asn1/asnextensions.h"
#include "asn1/asnname.h"
#include "asn1/asnpdu.h"
#include "asn1/asntypes.h"
#include "asn1/asnvalues.h"

class CPKIXRevokedCertificate
    : public CWQDecodeOnlyTpl<CPKIXRevokedCertificate, 86, WQA_RevokedCertificate> {
 public:
  explicit CPKIXRevokedCertificate(CWQOut* out);
  ~CPKIXRevokedCertificate() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  WQAsnBytes userCertificate;  // serial number octets as encoded
  WQAsnTime revocationDate;
  CPKIXExtensions crlEntryExtensions;
};

// The TBSCertList.
class CPKIXTbsCertList : public CWQDecodeOnlyTpl<CPKIXTbsCertList, 84, WQA_TBSCertList> {
 public:
  explicit CPKIXTbsCertList(CWQOut* out);
  ~CPKIXTbsCertList() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;
  // Clears the object and lets go of the exact copies of its parts.
  void DropExactBytes();

  int32_t version;  // encoded value + 1, 1 when absent
  CPKIXAlgorithmIdentifier signature;
  CPKIXName issuer;
  WQAsnTime thisUpdate;
  WQAsnTime nextUpdate;  // all zero when absent
  CWQPduList<CPKIXRevokedCertificate> revokedCertificates;
  CPKIXExtensions crlExtensions;
  WQAsnBytes issuerEncoding;
};

// The CertificateList. A decode that fails leaves it empty, without any
// exact bytes of the rejected input.
class CPKIXCertificateList
    : public CWQDecodeOnlyTpl<CPKIXCertificateList, 83, WQA_CertificateList> {
 public:
  explicit CPKIXCertificateList(CWQOut* out);
  ~CPKIXCertificateList() override;
  HRESULT DecodePdu(CWQAsnCodec* codec, WQAsnPduBlob* blob, int callFromOss) override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;
  void DropExactBytes();

  CPKIXAlgorithmIdentifier signatureAlgorithm;
  WQAsnBytes signatureValue;
  CPKIXTbsCertList tbsCertList;
  WQAsnBytes tbsEncoding;  // the signed part exactly as received
};
