// Algorithm identifiers: the OID, a small number naming the algorithm
// (application types 100 to 112) and the kind of parameters (200 none or
// NULL, 201 PBE, 0 unexpected).
#pragma once

#include "asn1/asnpdu.h"
#include "asn1/asntypes.h"
#include "asn1/asnvalues.h"

// Application type of a recognised algorithm OID, 0 for any other.
uint32_t WQASN_AlgorithmIdOfOid(const WQAsnEncodedOid* oid);

// The ASN.1 NULL of algorithm parameters.
class CP1AlgNullParameters : public CWQASNTpl<CP1AlgNullParameters, 180, char> {
 public:
  using CWQASNTpl::CWQASNTpl;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override { return S_OK; }
  HRESULT ToOss(CWQAsnCodec* codec, void* value) override { return S_OK; }
  void FreeOss(CWQAsnCodec* codec, void* value) override {}
  void Clear() override {}
};

// Fields and decoding shared by the X.509 and the PKCS forms.
template <class T, int PDU, class V>
class CAlgorithmIdentifierTpl : public CWQASNTpl<T, PDU, V> {
 public:
  explicit CAlgorithmIdentifierTpl(CWQOut* out)
      : CWQASNTpl<T, PDU, V>(out), algorithmId(0), parametersType(WQASN_PARAMS_NONE),
        parameters(nullptr) {
    algorithm.Init();
    rawParameters.Init();
  }
  ~CAlgorithmIdentifierTpl() override {
    Clear();
    algorithm.Free();
    rawParameters.Free();
  }

  void Clear() override {
    delete parameters;
    parameters = nullptr;
    algorithmId = 0;
    parametersType = WQASN_PARAMS_NONE;
    rawParameters.Clear();
    algorithm.Clear();
  }

  WQAsnOid algorithm;
  uint32_t algorithmId;
  uint32_t parametersType;
  WQAsnBytes rawParameters;
  iWQPdu* parameters;

 protected:
  // Fills the object from the OID and the parameters' blob (NULL when absent).
  HRESULT FromParts(CWQAsnCodec* codec, const WQAsnEncodedOid* oid, WQAsnPduBlob* params);
};

class CPKIXAlgorithmIdentifier
    : public CAlgorithmIdentifierTpl<CPKIXAlgorithmIdentifier, 87,
                                     WQA_PKIX1Explicit88_AlgorithmIdentifier> {
 public:
  using CAlgorithmIdentifierTpl::CAlgorithmIdentifierTpl;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  HRESULT ToOss(CWQAsnCodec* codec, void* value) override;
  void FreeOss(CWQAsnCodec* codec, void* value) override;
};

class CP1AlgorithmIdentifier
    : public CAlgorithmIdentifierTpl<CP1AlgorithmIdentifier, 399, WQA_PKCS_1_AlgorithmIdentifier> {
 public:
  using CAlgorithmIdentifierTpl::CAlgorithmIdentifierTpl;
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override;
  HRESULT ToOss(CWQAsnCodec* codec, void* value) override { return S_OK; }
  void FreeOss(CWQAsnCodec* codec, void* value) override {}
};
