// PKCS #1 RSA keys. Every INTEGER is kept as its content octets exactly as
// encoded; callers add or strip leading zero bytes.
#pragma once

#include "asn1/asnpdu.h"
#include "asn1/asntypes.h"
#include "asn1/asnvalues.h"

class CP1RSAPublicKey : public CWQASNTpl<CP1RSAPublicKey, 184, WQA_PKCS_1_RSAPublicKey> {
 public:
  explicit CP1RSAPublicKey(CWQOut* out);
  ~CP1RSAPublicKey() override;

  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  HRESULT ToOss(CWQAsnCodec* codec, void* value) override;
  void FreeOss(CWQAsnCodec* codec, void* value) override {}
  void Clear() override;

  WQAsnBytes modulus;
  WQAsnBytes publicExponent;
};

// The private integers are wiped whenever they are cleared or freed.
class CP1RSAPrivateKey : public CWQASNTpl<CP1RSAPrivateKey, 185, WQA_RSAPrivateKey> {
 public:
  explicit CP1RSAPrivateKey(CWQOut* out);
  ~CP1RSAPrivateKey() override;

  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  HRESULT ToOss(CWQAsnCodec* codec, void* value) override;
  void FreeOss(CWQAsnCodec* codec, void* value) override {}
  void Clear() override;

  int32_t version;  // decoded version + 1; 0 when none was decoded
  WQAsnBytes modulus;
  WQAsnBytes publicExponent;
  WQAsnBytes privateExponent;
  WQAsnBytes prime1;
  WQAsnBytes prime2;
  WQAsnBytes exponent1;
  WQAsnBytes exponent2;
  WQAsnBytes coefficient;
  int32_t hasOtherPrimeInfos;
};
