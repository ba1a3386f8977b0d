// PKCS #8 private keys (plain and encrypted) and the PBE parameters of the
// password-based encryption algorithms. Only ever decoded; key material is
// wiped whenever it is let go of.
#pragma once

#include "asn1/asnalgid.h"
#include "asn1/asnpdu.h"
#include "asn1/asnrsa.h"
#include "asn1/asntypes.h"
#include "asn1/asnvalues.h"

class CP8PrivateKeyInfo : public CWQDecodeOnlyTpl<CP8PrivateKeyInfo, 228, WQA_PrivateKeyInfo> {
 public:
  explicit CP8PrivateKeyInfo(CWQOut* out);
  ~CP8PrivateKeyInfo() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  int32_t version;  // decoded version + 1
  CP1AlgorithmIdentifier privateKeyAlgorithm;
  int32_t hasAttributes;
  int32_t rsaKeyDecoded;  // 1 when privateKey was read into rsaPrivateKey
  CP1RSAPrivateKey rsaPrivateKey;
  WQAsnBytes privateKeyBytes;  // the privateKey octets of any other algorithm
};

// The decrypted key is stored by the PKCS #12 reader.
class CP8EncryptedPrivateKeyInfo
    : public CWQDecodeOnlyTpl<CP8EncryptedPrivateKeyInfo, 232, WQA_EncryptedPrivateKeyInfo> {
 public:
  explicit CP8EncryptedPrivateKeyInfo(CWQOut* out);
  ~CP8EncryptedPrivateKeyInfo() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  WQAsnBytes encryptedData;
  CP1AlgorithmIdentifier encryptionAlgorithm;
  int32_t keyDecrypted;  // 1 once privateKeyInfo holds the decrypted key
  CP8PrivateKeyInfo privateKeyInfo;
};

class CP5PbeParameters : public CWQDecodeOnlyTpl<CP5PbeParameters, 197, WQA_PBEParameter> {
 public:
  explicit CP5PbeParameters(CWQOut* out);
  ~CP5PbeParameters() override;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  WQAsnBytes salt;
  int32_t iterations;  // as decoded
};
