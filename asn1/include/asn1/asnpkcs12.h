// PKCS #12 key files: the PFX with its MAC data and the tree below its
// authSafe as far as it can be read without the password. The encrypted
// parts are left to the PKCS #12 reader, which stores what it decrypts in
// the PKCS #7 and PKCS #8 objects of the tree. Only ever decoded.
#pragma once

#include "asn1/asnpdu.h"
#include "asn1/asnpkcs7.h"
#include "asn1/asnpkcs8.h"
#include "asn1/asnstrings.h"
#include "asn1/asntypes.h"
#include "asn1/asnvalues.h"

// Bag and certificate types.
enum : uint32_t {
  WQASN_BAG_KEY = 400,
  WQASN_BAG_SHROUDED_KEY = 401,
  WQASN_BAG_CERTIFICATE = 402,
  WQASN_BAG_CRL = 403,
  WQASN_BAG_SECRET = 404,
  WQASN_BAG_SAFE_CONTENTS = 405,
  WQASN_CERT_X509 = 700,
  WQASN_CERT_SDSI = 701,
};

class CP12Attribute : public CWQDecodeOnlyTpl<CP12Attribute, 252, WQA_PKCS12Attribute> {
 public:
  explicit CP12Attribute(CWQOut* out);
  ~CP12Attribute() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  CWQPduList<iWQPdu> attrValues;  // one object per value, input order
  uint32_t attrAppType;           // 0 when the table has no object for attrId
  WQAsnOid attrId;
};

class CP12CertBag : public CWQDecodeOnlyTpl<CP12CertBag, 249, WQA_CertBag> {
 public:
  explicit CP12CertBag(CWQOut* out);
  ~CP12CertBag() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  WQAsnOid certId;
  uint32_t certAppType;         // 700 X.509, 701 SDSI, 0 other
  CX509Binary x509Certificate;  // the DER certificate of type 700
  WQAsnBytes certValueBytes;    // the certValue encoding of every other type
};

class CP12SafeBag : public CWQDecodeOnlyTpl<CP12SafeBag, 246, WQA_SafeBag> {
 public:
  explicit CP12SafeBag(CWQOut* out);
  ~CP12SafeBag() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  int32_t hasAttributes;
  WQAsnOid bagId;
  uint32_t bagAppType;  // 0 when the table has no object for bagId
  iWQPdu* bagValue;     // owned: the table's object or the undecoded value
  CWQPduList<CP12Attribute> bagAttributes;
};

class CP12SafeContents : public CWQDecodeOnlyTpl<CP12SafeContents, 245, WQA_SafeContents_*> {
 public:
  explicit CP12SafeContents(CWQOut* out);
  ~CP12SafeContents() override;
  // Bags that do not decode are reported to the trace sink and left out.
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  CWQPduList<CP12SafeBag> safeBags;
};

class CP12AuthenticatedSafe
    : public CWQDecodeOnlyTpl<CP12AuthenticatedSafe, 244, WQA_AuthenticatedSafe_*> {
 public:
  explicit CP12AuthenticatedSafe(CWQOut* out);
  ~CP12AuthenticatedSafe() override;
  // Elements that do not decode are reported to the trace sink and left out.
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  CWQPduList<CP7ContentInfo> contentInfos;
};

class CP12Pfx : public CWQDecodeOnlyTpl<CP12Pfx, 242, WQA_PFX> {
 public:
  explicit CP12Pfx(CWQOut* out);
  ~CP12Pfx() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  int32_t version;  // decoded version + 1
  int32_t hasMacData;
  int32_t hasIterations;
  int32_t iterations;  // 1 when absent
  WQAsnBytes macSalt;
  CP7DigestInfo mac;
  CP7ContentInfo authSafe;
};
