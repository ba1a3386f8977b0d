// RSA keys between the crypto access service and their encodings: PKCS #1
// RSAPublicKey and RSAPrivateKey (decode and encode) and PKCS #8
// PrivateKeyInfo (decode). Integers cross as counted byte buffers holding
// the big-endian magnitude: getters strip leading zero bytes, setters take
// the bytes as given. Callers wipe key material they no longer need.
#pragma once

#include <cstdint>

#include "asn1/asnpkcs8.h"
#include "asn1/asnrsa.h"
#include "foundation/wqcom.h"
#include "foundation/wqout.h"
#include "foundation/wqtypes.h"

inline constexpr IID IID_iP1RsaKeyApi = WQIID_Main(0x00000092);
inline constexpr IID IID_iP8Api = WQIID_Main(0x00000126);

// The eight RSAPrivateKey integers in RFC 8017 order.
enum : uint32_t {
  WQRSA_MODULUS = 0,
  WQRSA_PUBLIC_EXPONENT = 1,
  WQRSA_PRIVATE_EXPONENT = 2,
  WQRSA_PRIME1 = 3,
  WQRSA_PRIME2 = 4,
  WQRSA_EXPONENT1 = 5,
  WQRSA_EXPONENT2 = 6,
  WQRSA_COEFFICIENT = 7,
  WQRSA_PARTS = 8,
};

struct iP1RsaKeyApi : public virtual IUnknown {
  static constexpr IID kIid = IID_iP1RsaKeyApi;

  // The buffer itself, read at once; an empty one sets an empty key.
  virtual HRESULT DecodePublicKey(WQBstr der) = 0;
  virtual HRESULT GetPublicKey(WQBstr* modulus, WQBstr* publicExponent) = 0;
  virtual HRESULT SetPublicKey(WQBstr modulus, WQBstr publicExponent) = 0;
  virtual HRESULT EncodePublicKey(WQBstr* der) = 0;
  virtual HRESULT DecodePrivateKey(WQBstr der) = 0;
  virtual HRESULT GetPrivateKey(WQBstr* modulus, WQBstr* publicExponent, WQBstr* privateExponent,
                                WQBstr* prime1, WQBstr* prime2, WQBstr* exponent1,
                                WQBstr* exponent2, WQBstr* coefficient) = 0;
  virtual HRESULT SetPrivateKey(WQBstr modulus, WQBstr publicExponent, WQBstr privateExponent,
                                WQBstr prime1, WQBstr prime2, WQBstr exponent1, WQBstr exponent2,
                                WQBstr coefficient) = 0;
  virtual HRESULT EncodePrivateKey(WQBstr* der) = 0;
};

struct iP8Api : public virtual IUnknown {
  static constexpr IID kIid = IID_iP8Api;

  // Keeps the address of the caller's variable, read by Decode.
  virtual HRESULT Attach(WQBstr* blob) = 0;
  // Only RSA keys are accepted (E_WQASN_UNSUPPORTED_KEY_TYPE otherwise).
  virtual HRESULT Decode() = 0;
  virtual HRESULT GetRsaKey(WQBstr* modulus, WQBstr* publicExponent, WQBstr* privateExponent,
                            WQBstr* prime1, WQBstr* prime2, WQBstr* exponent1, WQBstr* exponent2,
                            WQBstr* coefficient) = 0;
  // Not reference counted; valid while the object lives.
  virtual HRESULT GetPrivateKeyInfo(CP8PrivateKeyInfo** info) = 0;
};

class CP1RsaKeyApi : public CWQInternalComRootTpl<CP1RsaKeyApi>, public virtual iP1RsaKeyApi {
 public:
  using Interfaces = WQInterfaces<CP1RsaKeyApi, iP1RsaKeyApi>;

  static HRESULT CreateInstance(iP1RsaKeyApi** out);

  CP1RsaKeyApi();
  ~CP1RsaKeyApi() override;

  HRESULT DecodePublicKey(WQBstr der) override;
  HRESULT GetPublicKey(WQBstr* modulus, WQBstr* publicExponent) override;
  HRESULT SetPublicKey(WQBstr modulus, WQBstr publicExponent) override;
  HRESULT EncodePublicKey(WQBstr* der) override;
  HRESULT DecodePrivateKey(WQBstr der) override;
  HRESULT GetPrivateKey(WQBstr* modulus, WQBstr* publicExponent, WQBstr* privateExponent,
                        WQBstr* prime1, WQBstr* prime2, WQBstr* exponent1, WQBstr* exponent2,
                        WQBstr* coefficient) override;
  HRESULT SetPrivateKey(WQBstr modulus, WQBstr publicExponent, WQBstr privateExponent,
                        WQBstr prime1, WQBstr prime2, WQBstr exponent1, WQBstr exponent2,
                        WQBstr coefficient) override;
  HRESULT EncodePrivateKey(WQBstr* der) override;

 private:
  HRESULT EnsureCodec();
  template <class Key>
  HRESULT DecodeKey(Key* key, uint32_t* flag, WQBstr der);
  template <class Key>
  HRESULT EncodeKey(Key* key, WQBstr* der);

  CWQAsnCodec m_codec;
  CWQOut_Traces m_trace;
  CP1RSAPrivateKey m_privateKey;
  CP1RSAPublicKey m_publicKey;
  uint32_t m_privateKeySet = 0;
  uint32_t m_publicKeySet = 0;
};

class CP8Api : public CWQInternalComRootTpl<CP8Api>, public virtual iP8Api {
 public:
  using Interfaces = WQInterfaces<CP8Api, iP8Api>;

  static HRESULT CreateInstance(iP8Api** out);

  CP8Api();
  ~CP8Api() override;

  HRESULT Attach(WQBstr* blob) override;
  HRESULT Decode() override;
  HRESULT GetRsaKey(WQBstr* modulus, WQBstr* publicExponent, WQBstr* privateExponent,
                    WQBstr* prime1, WQBstr* prime2, WQBstr* exponent1, WQBstr* exponent2,
                    WQBstr* coefficient) override;
  HRESULT GetPrivateKeyInfo(CP8PrivateKeyInfo** info) override;

 private:
  void ClearKeyInfo();

  WQBstr* m_attached = nullptr;
  CWQAsnCodec m_codec;
  CWQOut_Traces m_trace;
  CP8PrivateKeyInfo m_keyInfo;
  uint32_t m_decoded = 0;
};
