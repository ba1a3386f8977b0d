#include "asn1/asnname.h"

#include "asn1/asnstrings.h"
#include "asn1/asnvalues.h"

namespace {

// Names are never rebuilt from their attribute objects: what is written back
// is the exact encoding the object was decoded from, decoded afresh into a
// value that FreeOss releases.
template <class Obj, class V>
HRESULT ValueFromRaw(CWQAsnCodec* codec, Obj* obj, void** held, V* value) {
  if (obj->m_raw == nullptr || obj->m_rawLength == 0) {
    return E_NOTIMPL;  // nothing decoded that could be written back
  }
  WQAsnPduBlob blob{obj->m_pdu, static_cast<uint64_t>(obj->m_rawLength), obj->m_raw, nullptr};
  HRESULT hr = codec->Decode(&blob);
  if (FAILED(hr)) {
    return hr;
  }
  *held = blob.value;
  *value = *static_cast<V*>(blob.value);
  return S_OK;
}

}  // namespace

// ---- CPKIXRdn --------------------------------------------------------------------

CPKIXRdn::CPKIXRdn(CWQOut* out) : CWQASNTpl(out) {}

CPKIXRdn::~CPKIXRdn() { Clear(); }

HRESULT CPKIXRdn::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return S_OK;
  }
  for (auto* e = *static_cast<WQA_RelativeDistinguishedName_**>(value); e != nullptr;
       e = e->next) {
    WQAsnDeferred* element = &e->value;
    bool decodedHere = element->value == nullptr;
    if (decodedHere) {
      if (element->pdu == 0) {
        element->pdu = WQASN_PDU_AttributeTypeAndValue;
      }
      HRESULT hr = codec->Decode(element);
      if (FAILED(hr)) {
        Clear();
        return hr;
      }
    }
    auto* atv = static_cast<const WQA_AttributeTypeAndValue*>(element->value);
    WQAsnOid type;
    type.Init();
    HRESULT hr = type.AssignOss(codec, &atv->type);
    iWQPdu* obj = nullptr;
    if (SUCCEEDED(hr)) {
      hr = codec->CreateByOid(type, m_out, &obj, nullptr);
      if (hr == E_NOTIMPL) {
        hr = CWQUnknownOpenType::Create(m_out, codec, atv->value.bytes, atv->value.length, type,
                                        &obj);
      } else if (SUCCEEDED(hr)) {
        if (FAILED(obj->DecodeBytes(codec, atv->value.bytes, atv->value.length, 1))) {
          // An attribute its object rejects is left out; the name stands.
          delete obj;
          obj = nullptr;
        }
      }
    }
    if (SUCCEEDED(hr) && obj != nullptr) {
      hr = attributeValues.Append(obj);
      if (FAILED(hr)) {
        delete obj;
      }
    }
    type.Clear();
    if (decodedHere) {
      codec->FreePdu(element->pdu, element->value);
      element->value = nullptr;
    }
    if (FAILED(hr)) {
      Clear();
      return hr;
    }
  }
  return S_OK;
}

HRESULT CPKIXRdn::ToOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  FreeOss(codec, value);
  return ValueFromRaw(codec, this, &m_encodeValue,
                      static_cast<WQA_RelativeDistinguishedName_**>(value));
}

void CPKIXRdn::FreeOss(CWQAsnCodec* codec, void* value) {
  if (m_encodeValue != nullptr) {
    codec->FreePdu(m_pdu, m_encodeValue);
    m_encodeValue = nullptr;
  }
}

void CPKIXRdn::Clear() { attributeValues.Clear(); }

// ---- CPKIXName -------------------------------------------------------------------

CPKIXName::CPKIXName(CWQOut* out) : CWQASNTpl(out) {}

CPKIXName::~CPKIXName() { Clear(); }

HRESULT CPKIXName::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* name = static_cast<const WQA_Name*>(value);
  if (name->choice != WQA_Name_rdnSequence) {
    return E_WQASN_RT_BAD_VALUE;
  }
  for (auto* r = name->u.rdnSequence; r != nullptr; r = r->next) {
    auto* rdn = new (std::nothrow) CPKIXRdn(m_out);
    if (rdn == nullptr) {
      Clear();
      return E_OUTOFMEMORY;
    }
    HRESULT hr = rdn->FromOss(codec, &r->value);
    if (SUCCEEDED(hr)) {
      hr = rdns.Append(rdn);
    }
    if (FAILED(hr)) {
      delete rdn;
      Clear();
      return hr;
    }
  }
  return S_OK;
}

HRESULT CPKIXName::ToOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  FreeOss(codec, value);
  return ValueFromRaw(codec, this, &m_encodeValue, static_cast<WQA_Name*>(value));
}

void CPKIXName::FreeOss(CWQAsnCodec* codec, void* value) {
  if (m_encodeValue != nullptr) {
    codec->FreePdu(m_pdu, m_encodeValue);
    m_encodeValue = nullptr;
  }
}

void CPKIXName::Clear() { rdns.Clear(); }
