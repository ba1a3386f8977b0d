// The CRL object: one X.509 certificate revocation list decoded through the
// ASN.1 object model, with what a revocation check asks of it. No signature
// is checked here; one object serves one thread at a time.
#pragma once

#include <cstdint>

#include "asn1/asncodec.h"
#include "asn1/asncrl.h"
#include "foundation/wqcom.h"
#include "foundation/wqout.h"
#include "foundation/wqtypes.h"

inline constexpr IID IID_iCrlApi = WQIID_Main(0x00000270);

// Buffers and texts handed out are new counted strings owned by the caller
// (WQBSTR_Free). Getters read the list as last decoded.
struct iCrlApi : public virtual IUnknown {
  static constexpr IID kIid = IID_iCrlApi;

  // Keeps the address of the caller's variable; the bytes are read only by
  // Probe and Decode, so they must stay alive until then.
  virtual HRESULT Attach(WQBstr* blob) = 0;
  // Checks the DER encoding only, in a codec of its own.
  virtual HRESULT Probe() = 0;
  virtual HRESULT Decode() = 0;
  // Leaves *name alone when the issuer has none of the display attributes.
  virtual HRESULT GetIssuerName(WQBstr* name) = 0;
  virtual HRESULT GetSignature(WQBstr* signature) = 0;
  virtual HRESULT GetSignedPart(WQBstr* tbs) = 0;
  // Kind 1 (PKCS#1 v1.5) and hash id 1 MD5, 2 SHA-1, 3 SHA-256, 4 SHA-512.
  virtual HRESULT GetSignatureScheme(int32_t* kind, int32_t* hashId) = 0;
  // serial: INTEGER content bytes as the certificate object hands them out;
  // issuer: the DER encoding of the certificate's issuer Name.
  virtual HRESULT IsRevoked(WQBstr serial, WQBstr issuer, int32_t* revoked) = 0;
  virtual HRESULT IsIndirectCrl(int32_t* indirect) = 0;
  virtual HRESULT GetIssuerDer(WQBstr* der) = 0;
};

class CCrlApi : public CWQInternalComRootTpl<CCrlApi>, public virtual iCrlApi {
 public:
  using Interfaces = WQInterfaces<CCrlApi, iCrlApi>;

  // E_INVALIDARG for a NULL out; the object with one reference.
  static HRESULT CreateInstance(iCrlApi** out);

  CCrlApi();
  ~CCrlApi() override;

  HRESULT Attach(WQBstr* blob) override;
  HRESULT Probe() override;
  HRESULT Decode() override;
  HRESULT GetIssuerName(WQBstr* name) override;
  HRESULT GetSignature(WQBstr* signature) override;
  HRESULT GetSignedPart(WQBstr* tbs) override;
  HRESULT GetSignatureScheme(int32_t* kind, int32_t* hashId) override;
  HRESULT IsRevoked(WQBstr serial, WQBstr issuer, int32_t* revoked) override;
  HRESULT IsIndirectCrl(int32_t* indirect) override;
  HRESULT GetIssuerDer(WQBstr* der) override;

 private:
  void ClearList();

  WQBstr* m_attached = nullptr;
  CWQAsnCodec m_codec;
  CWQOut_Traces m_trace;
  CPKIXCertificateList m_list;
  uint32_t m_decoded = 0;
};
