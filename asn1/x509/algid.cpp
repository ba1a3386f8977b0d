#include "asn1/asnalgid.h"

#include <cstring>

namespace {

struct KnownAlgorithm {
  uint32_t id;
  uint8_t length;
  unsigned char bytes[11];
};

#define PKCS(...) 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, __VA_ARGS__

// Tested in this order.
constexpr KnownAlgorithm kAlgorithms[] = {
    {WQASN_ALG_SHA1, 5, {0x2b, 0x0e, 0x03, 0x02, 0x1a}},
    {WQASN_ALG_PBE_SHA1_RC4_128, 10, {PKCS(0x0c, 0x01, 0x01)}},
    {WQASN_ALG_PBE_SHA1_RC4_40, 10, {PKCS(0x0c, 0x01, 0x02)}},
    {WQASN_ALG_PBE_SHA1_DES3_CBC, 10, {PKCS(0x0c, 0x01, 0x03)}},
    {WQASN_ALG_PBE_SHA1_DES2_CBC, 10, {PKCS(0x0c, 0x01, 0x04)}},
    {WQASN_ALG_PBE_SHA1_RC2_128_CBC, 10, {PKCS(0x0c, 0x01, 0x05)}},
    {WQASN_ALG_PBE_SHA1_RC2_40_CBC, 10, {PKCS(0x0c, 0x01, 0x06)}},
    {WQASN_ALG_RSA, 9, {PKCS(0x01, 0x01)}},
    {WQASN_ALG_RSA_MD2, 9, {PKCS(0x01, 0x02)}},
    {WQASN_ALG_RSA_MD5, 9, {PKCS(0x01, 0x04)}},
    {WQASN_ALG_RSA_SHA1, 9, {PKCS(0x01, 0x05)}},
    {WQASN_ALG_RSA_SHA256, 9, {PKCS(0x01, 0x0b)}},
    {WQASN_ALG_RSA_SHA512, 9, {PKCS(0x01, 0x0d)}},
};

#undef PKCS

bool IsPbe(uint32_t id) { return id >= WQASN_ALG_PBE_SHA1_RC4_128 && id <= WQASN_ALG_PBE_SHA1_RC2_40_CBC; }

}  // namespace

uint32_t WQASN_AlgorithmIdOfOid(const WQAsnEncodedOid* oid) {
  for (const KnownAlgorithm& a : kAlgorithms) {
    WQAsnEncodedOid known{a.length, const_cast<unsigned char*>(a.bytes)};
    if (WQASN_EqualOssOids(oid, &known)) {
      return a.id;
    }
  }
  return 0;
}

template <class T, int PDU, class V>
HRESULT CAlgorithmIdentifierTpl<T, PDU, V>::FromParts(CWQAsnCodec* codec, const WQAsnEncodedOid* oid,
                                                      WQAsnPduBlob* params) {
  Clear();
  HRESULT hr = algorithm.AssignOss(codec, oid);
  if (FAILED(hr)) {
    Clear();
    return hr;
  }
  uint32_t id = WQASN_AlgorithmIdOfOid(oid);
  if (id == 0) {
    algorithmId = 0;
    parametersType = params == nullptr ? uint32_t{WQASN_PARAMS_NONE} : 0u;
    return S_OK;
  }
  algorithmId = id;
  const wchar_t* dotted = algorithm.text != nullptr ? algorithm.text : L"";
  if (IsPbe(id)) {
    parametersType = WQASN_PARAMS_PBE;
    if (params == nullptr) {
      WQASN_Trace(this->m_out, L"Missing algorithm parameters for algo %hs [%ls]",
                           WQASN_AlgorithmName(id), dotted);
      parametersType = WQASN_PARAMS_NONE;
      return S_OK;
    }
    hr = codec->CreateByAppType(WQASN_PARAMS_PBE, this->m_out, &parameters);
    if (SUCCEEDED(hr)) {
      hr = parameters->DecodeBytes(codec, params->bytes, static_cast<uint32_t>(params->length), 1);
    }
    if (FAILED(hr)) {
      Clear();
      return hr;
    }
    return S_OK;
  }
  // SHA-1 and the RSA family take no parameters or NULL.
  parametersType = WQASN_PARAMS_NONE;
  if (params == nullptr) {
    return S_OK;
  }
  CP1AlgNullParameters null(this->m_out);
  WQAsnPduBlob blob = *params;
  blob.value = nullptr;
  hr = null.DecodePdu(codec, &blob, 1);
  if (FAILED(hr)) {
    WQASN_Trace(this->m_out, L"Unexpected parameters for algo %hs [%ls]", WQASN_AlgorithmName(id),
                         dotted);
    parametersType = 0;
    if (FAILED(rawParameters.Assign(params->bytes, params->length))) {
      Clear();
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

// ---- X.509 form ------------------------------------------------------------------

HRESULT CPKIXAlgorithmIdentifier::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  if (value == nullptr) {
    Clear();
    return E_POINTER;
  }
  auto* v = static_cast<WQA_PKIX1Explicit88_AlgorithmIdentifier*>(value);
  WQAsnPduBlob params{CP1AlgNullParameters::kPdu, v->parameters.length, v->parameters.bytes,
                      nullptr};
  bool present = (v->bitMask & WQA_AlgorithmIdentifier_parameters_present) != 0;
  return FromParts(codec, &v->algorithm, present ? &params : nullptr);
}

HRESULT CPKIXAlgorithmIdentifier::ToOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_PKIX1Explicit88_AlgorithmIdentifier*>(value);
  *v = WQA_PKIX1Explicit88_AlgorithmIdentifier{};
  v->bitMask = WQA_AlgorithmIdentifier_parameters_present;
  v->algorithm.length = static_cast<uint16_t>(algorithm.length);
  v->algorithm.bytes = algorithm.bytes;
  HRESULT hr = S_OK;
  if (parametersType == WQASN_PARAMS_NONE) {
    char* null = static_cast<char*>(calloc(1, 1));
    if (null == nullptr) {
      return E_OUTOFMEMORY;
    }
    WQAsnPduBlob blob{CP1AlgNullParameters::kPdu, 0, nullptr, nullptr};
    hr = codec->EncodeToBlob(null, &blob);
    free(null);
    if (SUCCEEDED(hr)) {
      v->parameters.length = static_cast<uint32_t>(blob.length);
      v->parameters.bytes = blob.bytes;
    }
  } else if (parametersType == WQASN_PARAMS_PBE) {
    int32_t length = 0;
    unsigned char* bytes = nullptr;
    hr = parameters == nullptr ? E_UNEXPECTED : parameters->EncodeToBuffer(codec, &bytes, &length);
    if (SUCCEEDED(hr)) {
      v->parameters.length = static_cast<uint32_t>(length);
      v->parameters.bytes = bytes;
    }
  } else {
    v->parameters.length = static_cast<uint32_t>(rawParameters.length);
    v->parameters.bytes = rawParameters.bytes;
  }
  if (FAILED(hr)) {
    FreeOss(codec, value);
    return hr;
  }
  return S_OK;
}

void CPKIXAlgorithmIdentifier::FreeOss(CWQAsnCodec* codec, void* value) {
  if (value == nullptr) {
    return;
  }
  auto* v = static_cast<WQA_PKIX1Explicit88_AlgorithmIdentifier*>(value);
  if (parametersType == WQASN_PARAMS_NONE || parametersType == WQASN_PARAMS_PBE) {
    codec->FreeBuffer(v->parameters.bytes);
  }
  v->parameters.bytes = nullptr;
  v->parameters.length = 0;
}

// ---- PKCS form -------------------------------------------------------------------

HRESULT CP1AlgorithmIdentifier::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  if (value == nullptr) {
    Clear();
    return E_POINTER;
  }
  auto* v = static_cast<WQA_PKCS_1_AlgorithmIdentifier*>(value);
  bool present = (v->bitMask & WQA_AlgorithmIdentifier_parameters_present) != 0;
  WQAsnPduBlob params = v->parameters;
  if (params.pdu == 0) {
    params.pdu = CP1AlgNullParameters::kPdu;
  }
  return FromParts(codec, &v->algorithm, present ? &params : nullptr);
}
