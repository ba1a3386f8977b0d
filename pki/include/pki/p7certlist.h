// The PKCS #7 certificate list: a ContentInfo whose SignedData carries
// certificates, handed out as the DER encoding of each one. Nothing is
// verified; there is no writer.
#pragma once

#include <cstdint>

#include "asn1/asnpkcs7.h"
#include "foundation/wqcom.h"
#include "foundation/wqout.h"
#include "foundation/wqtypes.h"

inline constexpr IID IID_iP7CertListApi = WQIID_Main(0x00000062);

struct iP7CertListApi : public virtual IUnknown {
  static constexpr IID kIid = IID_iP7CertListApi;

  // Keeps the address of the caller's variable, read by Probe and Decode.
  virtual HRESULT Attach(WQBstr* blob) = 0;
  virtual HRESULT Probe() = 0;
  virtual HRESULT Decode() = 0;
  // A realloc-grown array (freed with free) of new counted buffers (freed
  // with WQBSTR_Free), in file order; NULL and 0 when there are none.
  virtual HRESULT GetCertificates(WQBstr** certificates, uint32_t* count) = 0;
  // Not reference counted; valid while the object lives.
  virtual HRESULT GetContentInfo(CP7ContentInfo** contentInfo) = 0;
};

class CP7CertListApi : public CWQInternalComRootTpl<CP7CertListApi>, public virtual iP7CertListApi {
 public:
  using Interfaces = WQInterfaces<CP7CertListApi, iP7CertListApi>;

  static HRESULT CreateInstance(iP7CertListApi** out);

  CP7CertListApi();
  ~CP7CertListApi() override;

  HRESULT Attach(WQBstr* blob) override;
  HRESULT Probe() override;
  HRESULT Decode() override;
  HRESULT GetCertificates(WQBstr** certificates, uint32_t* count) override;
  HRESULT GetContentInfo(CP7ContentInfo** contentInfo) override;

 private:
  WQBstr* m_attached = nullptr;
  CWQAsnCodec m_codec;
  CWQOut_Traces m_trace;
  CP7ContentInfo m_contentInfo;
  uint32_t m_decoded = 0;
};

// Frees an array of counted buffers and the array; NULL is ignored.
void WQPKI_FreeBlobArray(WQBstr* array, uint32_t count);
