// PKCS #7 contents: what the PKCS #7 certificate-list reader and the PKCS #12
// reader need of ContentInfo, Data, SignedData, DigestInfo and the encrypted
// contents. Only ever decoded.
#pragma once

#include "asn1/asnalgid.h"
#include "asn1/asnpdu.h"
#include "asn1/asntypes.h"
#include "asn1/asnvalues.h"

// Content types (application types of the PDU factory tables).
enum : uint32_t {
  WQASN_CONTENT_DATA = 300,
  WQASN_CONTENT_SIGNED_DATA = 301,
  WQASN_CONTENT_ENVELOPED_DATA = 302,
  WQASN_CONTENT_SIGNED_ENVELOPED_DATA = 303,
  WQASN_CONTENT_DIGESTED_DATA = 304,
  WQASN_CONTENT_ENCRYPTED_DATA = 305,
};

class CP7ContentInfo : public CWQDecodeOnlyTpl<CP7ContentInfo, 209, WQA_PKCS_7_ContentInfo> {
 public:
  explicit CP7ContentInfo(CWQOut* out);
  ~CP7ContentInfo() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  int32_t hasContent;
  WQAsnBytes contentBytes;  // the content's encoding inside the [0] tag
  WQAsnOid contentType;
  uint32_t contentAppType;  // 0 for a type without row (or without object)
  iWQPdu* content;          // owned; NULL when absent or kept only as bytes
};

class CP7Data : public CWQDecodeOnlyTpl<CP7Data, 211, WQA_Data> {
 public:
  explicit CP7Data(CWQOut* out);
  ~CP7Data() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;
  // Empties the structure decoded from data (a PKCS #12 reader's step).
  void ClearInner();

  WQAsnBytes data;
  int32_t innerDecoded;   // 1 once innerObject holds what data encodes
  uint32_t innerAppType;
  iWQPdu* innerObject;    // owned
};

class CP7SignedData : public CWQDecodeOnlyTpl<CP7SignedData, 212, WQA_SignedData> {
 public:
  explicit CP7SignedData(CWQOut* out);
  ~CP7SignedData() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  int32_t version;  // decoded version + 1
  CP7ContentInfo contentInfo;
  CWQValueList<WQAsnBytes> certificates;  // each element's encoding, input order
};

class CP7DigestInfo : public CWQDecodeOnlyTpl<CP7DigestInfo, 217, WQA_PKCS_7_DigestInfo> {
 public:
  explicit CP7DigestInfo(CWQOut* out);
  ~CP7DigestInfo() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  CP1AlgorithmIdentifier digestAlgorithm;
  WQAsnBytes digest;
};

// The decrypted members are filled by the PKCS #12 reader; like everything
// else here they are wiped when they are let go of.
class CP7EncryptedContentInfo
    : public CWQDecodeOnlyTpl<CP7EncryptedContentInfo, 221, WQA_PKCS_7_EncryptedContentInfo> {
 public:
  explicit CP7EncryptedContentInfo(CWQOut* out);
  ~CP7EncryptedContentInfo() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  int32_t hasEncryptedContent;
  WQAsnBytes encryptedContent;
  CP1AlgorithmIdentifier contentEncryptionAlgorithm;
  int32_t contentDecrypted;   // 1 once decryptedObject holds the decoded plaintext
  WQAsnBytes decryptedContent;
  uint32_t decryptedAppType;
  iWQPdu* decryptedObject;    // owned
};

class CP7EncryptedData
    : public CWQDecodeOnlyTpl<CP7EncryptedData, 227, WQA_PKCS_7_EncryptedData> {
 public:
  explicit CP7EncryptedData(CWQOut* out);
  ~CP7EncryptedData() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  int32_t version;  // decoded version + 1
  CP7EncryptedContentInfo encryptedContentInfo;
};
