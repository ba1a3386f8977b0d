// Extension lists of certificates, CRLs and CRL entries: one object per
// extension with its OID, critical flag, the application type its OID has in
// the codec's PDU factory table and the decoded value object (or the
// undecoded value when the table has no object for the OID).
#pragma once

#include "asn1/asnpdu.h"
#include "asn1/asntypes.h"
#include "asn1/asnvalues.h"

class CPKIXExtension : public CWQDecodeOnlyTpl<CPKIXExtension, 82, WQA_Extension> {
 public:
  explicit CPKIXExtension(CWQOut* out);
  ~CPKIXExtension() override;

  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  WQAsnOid extnID;
  int32_t critical;      // non-zero for TRUE; 0 when absent
  uint32_t extnAppType;  // 0 when the table has no object for extnID
  iWQPdu* extnValue;     // owned
};

class CPKIXExtensions : public CWQDecodeOnlyTpl<CPKIXExtensions, 81, WQA_Extensions_*> {
 public:
  explicit CPKIXExtensions(CWQOut* out);
  ~CPKIXExtensions() override;

  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  void Clear() override;

  CWQPduList<CPKIXExtension> extensions;  // encoding order, duplicates kept
};
