// X.501 distinguished names: the RDNs in encoding order, each with one
// object per attribute found through the codec's PDU factory table.
#pragma once

#include "asn1/asnpdu.h"
#include "asn1/asntypes.h"

class CPKIXRdn : public CWQASNTpl<CPKIXRdn, 71, WQA_RelativeDistinguishedName_*> {
 public:
  explicit CPKIXRdn(CWQOut* out);
  ~CPKIXRdn() override;

  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  // Writes the RDN back from the encoding it was decoded from.
  HRESULT ToOss(CWQAsnCodec* codec, void* value) override;
  void FreeOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  CWQPduList<iWQPdu> attributeValues;

 private:
  void* m_encodeValue = nullptr;
};

class CPKIXName : public CWQASNTpl<CPKIXName, 68, WQA_Name> {
 public:
  explicit CPKIXName(CWQOut* out);
  ~CPKIXName() override;

  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  // Writes the name back from the encoding it was decoded from.
  HRESULT ToOss(CWQAsnCodec* codec, void* value) override;
  void FreeOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  CWQPduList<CPKIXRdn> rdns;

 private:
  void* m_encodeValue = nullptr;
};
