// The PKCS #12 key-file reader: decodes a PFX, checks its password MAC,
// decrypts the password-protected SafeContents and shrouded key bags and
// hands out the certificates and RSA private keys. The reader never sees
// the password: everything that needs it goes through a callback, by
// default _CP12ApiCallback over the crypto core. Only the PKCS #12 PBE
// schemes with SHA-1 (RFC 7292 appendix C) and SHA-1 MACs are read.
#pragma once

#include <cstdint>

#include "asn1/asnpkcs12.h"
#include "foundation/wqcom.h"
#include "foundation/wqout.h"
#include "foundation/wqtypes.h"

inline constexpr IID IID_iP12Api = WQIID_Main(0x00000058);
inline constexpr IID IID_iP12ApiCallback = WQIID_Main(0x00000059);

// Mechanism words handed to the callback (crypto core: variant << 16 |
// algorithm).
inline constexpr uint32_t WQP12_MECH_SHA1_PBE = 0x00020002;       // key and IV derivation
inline constexpr uint32_t WQP12_MECH_SHA1_PBA_HMAC = 0x00410002;  // MAC
inline constexpr uint32_t WQP12_MECH_RC4_STREAM = 0x00200006;
inline constexpr uint32_t WQP12_MECH_DES_CBC_PAD = 0x00180004;
inline constexpr uint32_t WQP12_MECH_RC2_CBC_PAD = 0x00180005;

// What the reader hands to DecryptContent and DecryptKey; it allocates the
// record and frees it with its buffers when the call returns.
struct WQP12PbeParams {
  uint32_t kdfMechanism;     // always WQP12_MECH_SHA1_PBE
  uint32_t cipherMechanism;
  WQBstr iv;                 // never set: every accepted scheme derives its IV
  uint8_t keyLength;
  WQBstr salt;               // NULL for an empty salt
  uint32_t iterations;
};

// First values of a shrouded key bag's attributes; NULL when absent.
struct WQP12BagAttributes {
  WQBstr friendlyName;
  WQBstr localKeyId;
};

// One RSA key: the eight RSAPrivateKey integers without leading zero bytes.
struct WQP12RsaKey {
  WQBstr modulus;
  WQBstr publicExponent;
  WQBstr privateExponent;
  WQBstr prime1;
  WQBstr prime2;
  WQBstr exponent1;
  WQBstr exponent2;
  WQBstr coefficient;
};

// Wipes and frees every buffer of count keys, then the array; NULL is
// ignored.
void WQP12_FreeRsaKeys(WQP12RsaKey* keys, uint32_t count);

struct iP12ApiCallback : public virtual IUnknown {
  static constexpr IID kIid = IID_iP12ApiCallback;

  // Replaces the kept password (NULL: an empty one).
  virtual HRESULT SetPassword(const wchar_t* password) = 0;
  // S_OK when the MAC over data made with the password equals expected.
  virtual HRESULT VerifyMac(uint32_t mechanism, WQBstr salt, int32_t iterations, WQBstr expected,
                            const uint8_t* data, int32_t length) = 0;
  // The plaintext is malloc'd by the callback; the reader wipes and frees it.
  virtual HRESULT DecryptContent(const WQP12PbeParams* params, const uint8_t* encrypted,
                                 int32_t length, uint8_t** plain, int32_t* plainLength) = 0;
  virtual HRESULT DecryptKey(const WQP12PbeParams* params, const WQP12BagAttributes* attributes,
                             WQBstr encrypted, int32_t length, uint8_t** plain,
                             int32_t* plainLength) = 0;
  // Receives the result of Decode and returns the one Decode returns.
  virtual HRESULT OnComplete(HRESULT result) = 0;
};

struct iP12Api : public virtual IUnknown {
  static constexpr IID kIid = IID_iP12Api;

  // Keeps the address of the caller's variable, read by Probe and Decode.
  virtual HRESULT Attach(WQBstr* blob) = 0;
  // DER check of the PFX only: no MAC, no decryption.
  virtual HRESULT Probe() = 0;
  // Either argument may be NULL (the default callback, no password).
  virtual HRESULT Decode(iP12ApiCallback* callback, const wchar_t* password) = 0;
  // A realloc-grown array (free) of new counted buffers (WQBSTR_Free).
  virtual HRESULT GetCertificates(WQBstr** certificates, uint32_t* count) = 0;
  // Freed with WQP12_FreeRsaKeys.
  virtual HRESULT GetPrivateKeys(WQP12RsaKey** keys, uint32_t* count) = 0;
  // Modulus and public and private exponent of a PKCS #8 PrivateKeyInfo.
  virtual HRESULT GetRsaKeyParts(const uint8_t* bytes, uint32_t length, WQBstr* modulus,
                                 WQBstr* publicExponent, WQBstr* privateExponent) = 0;
  // Not reference counted; valid while the object lives.
  virtual HRESULT GetPfx(CP12Pfx** pfx) = 0;
};

class CP12Api : public CWQInternalComRootTpl<CP12Api>, public virtual iP12Api {
 public:
  using Interfaces = WQInterfaces<CP12Api, iP12Api>;

  static HRESULT CreateInstance(iP12Api** out);

  CP12Api();
  ~CP12Api() override;

  HRESULT Attach(WQBstr* blob) override;
  HRESULT Probe() override;
  HRESULT Decode(iP12ApiCallback* callback, const wchar_t* password) override;
  HRESULT GetCertificates(WQBstr** certificates, uint32_t* count) override;
  HRESULT GetPrivateKeys(WQP12RsaKey** keys, uint32_t* count) override;
  HRESULT GetRsaKeyParts(const uint8_t* bytes, uint32_t length, WQBstr* modulus,
                         WQBstr* publicExponent, WQBstr* privateExponent) override;
  HRESULT GetPfx(CP12Pfx** pfx) override;

 private:
  void ClearPfx();
  HRESULT DecodeAndDecrypt(iP12ApiCallback* callback);
  HRESULT CheckMac(iP12ApiCallback* callback);
  HRESULT DecryptSafeContents(iP12ApiCallback* callback, CP7EncryptedContentInfo* content);
  HRESULT DecryptKeyBags(iP12ApiCallback* callback, CP12SafeContents* contents);
  HRESULT DecryptKeyBag(iP12ApiCallback* callback, CP12SafeBag* bag);
  template <class Visit>
  HRESULT ForEachSafeContents(Visit&& visit);

  WQBstr* m_attached = nullptr;
  CWQOut_Traces m_trace;
  CWQAsnCodec m_codec;
  CP12Pfx m_pfx;
  uint32_t m_decoded = 0;
};

// The default callback: keeps a password (wiped when replaced or destroyed)
// and derives, checks and decrypts with the crypto core.
class _CP12ApiCallback : public CWQInternalComRootTpl<_CP12ApiCallback>,
                         public virtual iP12ApiCallback {
 public:
  using Interfaces = WQInterfaces<_CP12ApiCallback, iP12ApiCallback>;

  static HRESULT CreateInstance(iP12ApiCallback** out);

  _CP12ApiCallback() = default;
  ~_CP12ApiCallback() override;

  HRESULT SetPassword(const wchar_t* password) override;
  HRESULT VerifyMac(uint32_t mechanism, WQBstr salt, int32_t iterations, WQBstr expected,
                    const uint8_t* data, int32_t length) override;
  HRESULT DecryptContent(const WQP12PbeParams* params, const uint8_t* encrypted, int32_t length,
                         uint8_t** plain, int32_t* plainLength) override;
  HRESULT DecryptKey(const WQP12PbeParams* params, const WQP12BagAttributes* attributes,
                     WQBstr encrypted, int32_t length, uint8_t** plain,
                     int32_t* plainLength) override;
  HRESULT OnComplete(HRESULT result) override;

 private:
  HRESULT PasswordBytes(uint8_t** bytes, uint32_t* length);
  HRESULT Decrypt(const WQP12PbeParams* params, const uint8_t* encrypted, int32_t length,
                  uint8_t** plain, int32_t* plainLength);

  WQBstr m_password = nullptr;
};
