#include "asn1/asnpkcs12.h"

namespace {

// Certificate types of a CertBag (1.2.840.113549.1.9.22.1 and .2).
unsigned char kX509CertificateOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x16, 0x01};
unsigned char kSdsiCertificateOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x16, 0x02};

bool IsOid(const WQAsnOid& oid, unsigned char (&bytes)[10]) {
  WQAsnEncodedOid known{sizeof bytes, bytes};
  return oid.EqualsEncoded(&known) != 0;
}

// The object for an open value named by oid: the table's object decoded
// from the value, or the value kept as it came when the table has none.
HRESULT MakeValue(CWQAsnCodec* codec, CWQOut* out, const WQAsnOid& oid, const WQAsnOctets& value,
                  iWQPdu** made, uint32_t* appType) {
  *made = nullptr;
  HRESULT hr = codec->CreateByOid(oid, out, made, appType);
  if (hr == E_NOTIMPL) {
    return CWQUnknownOpenType::Create(out, codec, value.bytes, value.length, oid, made);
  }
  if (SUCCEEDED(hr)) {
    hr = (*made)->DecodeBytes(codec, value.bytes, value.length, 1);
    if (FAILED(hr)) {
      delete *made;
      *made = nullptr;
    }
  }
  return hr;
}

// Decodes the octets of a Data content into a new object of the given PDU
// (an AuthenticatedSafe or a SafeContents).
HRESULT DecodeInner(CWQAsnCodec* codec, CP7Data* data, uint32_t pdu) {
  HRESULT hr = codec->CreateByPdu(pdu, data->m_out, &data->innerObject, &data->innerAppType);
  if (SUCCEEDED(hr)) {
    // Empty octets give S_FALSE and an empty object.
    hr = data->innerObject->DecodeBytes(codec, data->data.bytes,
                                        static_cast<uint32_t>(data->data.length), 1);
  }
  if (FAILED(hr)) {
    data->ClearInner();
    return hr;
  }
  data->innerDecoded = 1;
  return S_OK;
}

}  // namespace

// ---- CP12Attribute ---------------------------------------------------------------

CP12Attribute::CP12Attribute(CWQOut* out) : CWQDecodeOnlyTpl(out), attrAppType(0) {
  attrId.Init();
}

CP12Attribute::~CP12Attribute() {
  Clear();
  attrId.Free();
}

HRESULT CP12Attribute::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<const WQA_PKCS12Attribute*>(value);
  HRESULT hr = attrId.AssignOss(codec, &v->attrId);
  for (auto* e = v->attrValues; e != nullptr && SUCCEEDED(hr); e = e->next) {
    iWQPdu* obj = nullptr;
    hr = MakeValue(codec, m_out, attrId, e->value, &obj, &attrAppType);
    if (SUCCEEDED(hr)) {
      hr = attrValues.Append(obj);
      if (FAILED(hr)) {
        delete obj;
      }
    }
  }
  if (FAILED(hr)) {
    Clear();
    return hr;
  }
  return S_OK;
}

void CP12Attribute::Clear() {
  attrValues.Clear();
  attrAppType = 0;
  attrId.Clear();
}

// ---- CP12CertBag -----------------------------------------------------------------

CP12CertBag::CP12CertBag(CWQOut* out)
    : CWQDecodeOnlyTpl(out), certAppType(0), x509Certificate(out) {
  certId.Init();
  certValueBytes.Init();
}

CP12CertBag::~CP12CertBag() {
  Clear();
  certId.Free();
}

HRESULT CP12CertBag::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<const WQA_CertBag*>(value);
  HRESULT hr = certId.AssignOss(codec, &v->certId);
  if (SUCCEEDED(hr) && IsOid(certId, kX509CertificateOid)) {
    certAppType = WQASN_CERT_X509;
    // The value is an OCTET STRING around the DER certificate.
    hr = x509Certificate.DecodeBytes(codec, v->certValue.bytes, v->certValue.length, 1);
  } else if (SUCCEEDED(hr)) {
    certAppType = IsOid(certId, kSdsiCertificateOid) ? uint32_t{WQASN_CERT_SDSI} : 0u;
    hr = certValueBytes.Assign(v->certValue.bytes, v->certValue.length);
  }
  if (FAILED(hr)) {
    Clear();
    return hr;
  }
  return S_OK;
}

void CP12CertBag::Clear() {
  certId.Clear();
  certAppType = 0;
  x509Certificate.Clear();
  certValueBytes.Clear();
}

// ---- CP12SafeBag -----------------------------------------------------------------

CP12SafeBag::CP12SafeBag(CWQOut* out)
    : CWQDecodeOnlyTpl(out), hasAttributes(0), bagAppType(0), bagValue(nullptr) {
  bagId.Init();
}

CP12SafeBag::~CP12SafeBag() {
  Clear();
  bagId.Free();
}

HRESULT CP12SafeBag::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<const WQA_SafeBag*>(value);
  hasAttributes = (v->bitMask & WQA_bagAttributes_present) ? 1 : 0;
  HRESULT hr = bagId.AssignOss(codec, &v->bagId);
  if (SUCCEEDED(hr)) {
    hr = MakeValue(codec, m_out, bagId, v->bagValue, &bagValue, &bagAppType);
  }
  if (FAILED(hr)) {
    Clear();
    return hr;
  }
  for (auto* e = v->bagAttributes; e != nullptr; e = e->next) {
    auto* attribute = new (std::nothrow) CP12Attribute(m_out);
    hr = attribute == nullptr ? E_OUTOFMEMORY : attribute->FromOss(codec, &e->value);
    if (SUCCEEDED(hr)) {
      hr = bagAttributes.Append(attribute);
    }
    if (FAILED(hr)) {
      // One attribute that does not decode costs only itself.
      WQASN_Trace(m_out, L"Error %u decoding attribute %u", static_cast<uint32_t>(hr),
                  bagAttributes.Count());
      delete attribute;
    }
  }
  return S_OK;
}

void CP12SafeBag::Clear() {
  hasAttributes = 0;
  bagId.Clear();
  bagAppType = 0;
  delete bagValue;
  bagValue = nullptr;
  bagAttributes.Clear();
}

// ---- CP12SafeContents ------------------------------------------------------------

CP12SafeContents::CP12SafeContents(CWQOut* out) : CWQDecodeOnlyTpl(out) {}

CP12SafeContents::~CP12SafeContents() { Clear(); }

HRESULT CP12SafeContents::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  for (auto* e = *static_cast<WQA_SafeContents_**>(value); e != nullptr; e = e->next) {
    auto* bag = new (std::nothrow) CP12SafeBag(m_out);
    HRESULT hr = bag == nullptr ? E_OUTOFMEMORY : bag->FromOss(codec, &e->value);
    if (SUCCEEDED(hr)) {
      hr = safeBags.Append(bag);
    }
    if (FAILED(hr)) {
      WQASN_Trace(m_out, L"Error %u decoding safe bag %u", static_cast<uint32_t>(hr),
                  safeBags.Count());
      delete bag;
    }
  }
  return S_OK;
}

void CP12SafeContents::Clear() { safeBags.Clear(); }

// ---- CP12AuthenticatedSafe -------------------------------------------------------

CP12AuthenticatedSafe::CP12AuthenticatedSafe(CWQOut* out) : CWQDecodeOnlyTpl(out) {}

CP12AuthenticatedSafe::~CP12AuthenticatedSafe() { Clear(); }

HRESULT CP12AuthenticatedSafe::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  for (auto* e = *static_cast<WQA_AuthenticatedSafe_**>(value); e != nullptr; e = e->next) {
    auto* element = new (std::nothrow) CP7ContentInfo(m_out);
    // An element of no bytes is kept undecoded (S_FALSE).
    HRESULT hr = element == nullptr ? E_OUTOFMEMORY : element->DecodePdu(codec, &e->value, 1);
    if (SUCCEEDED(hr)) {
      hr = contentInfos.Append(element);
    }
    if (FAILED(hr)) {
      WQASN_Trace(m_out, L"Error %u decoding authenticated safe %u", static_cast<uint32_t>(hr),
                  contentInfos.Count());
      delete element;
    }
  }
  return S_OK;
}

void CP12AuthenticatedSafe::Clear() { contentInfos.Clear(); }

// ---- CP12Pfx ---------------------------------------------------------------------

CP12Pfx::CP12Pfx(CWQOut* out)
    : CWQDecodeOnlyTpl(out),
      version(0),
      hasMacData(0),
      hasIterations(0),
      iterations(1),
      mac(out),
      authSafe(out) {
  macSalt.Init();
}

CP12Pfx::~CP12Pfx() { Clear(); }

HRESULT CP12Pfx::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<WQA_PFX*>(value);
  version = WQASN_StoredVersion(v->version);
  HRESULT hr = S_OK;
  if (v->bitMask & WQA_macData_present) {
    hasMacData = 1;
    if (v->macData.bitMask & WQA_iterations_present) {
      hasIterations = 1;
      iterations = v->macData.iterations;
    }
    hr = macSalt.Assign(v->macData.macSalt.bytes, v->macData.macSalt.length);
    if (SUCCEEDED(hr)) {
      hr = mac.DecodePdu(codec, &v->macData.mac, 1);
    }
  }
  if (SUCCEEDED(hr)) {
    hr = authSafe.DecodePdu(codec, &v->authSafe, 1);
  }
  // Data (password integrity) holds the AuthenticatedSafe and the plain
  // SafeContents; signedData (public-key integrity) is left as it is.
  auto* data = dynamic_cast<CP7Data*>(authSafe.content);
  if (SUCCEEDED(hr) && data != nullptr && authSafe.contentAppType == WQASN_CONTENT_DATA) {
    hr = DecodeInner(codec, data, CP12AuthenticatedSafe::kPdu);
    auto* safe = SUCCEEDED(hr) ? dynamic_cast<CP12AuthenticatedSafe*>(data->innerObject) : nullptr;
    for (uint32_t i = 0; safe != nullptr && i < safe->contentInfos.Count() && SUCCEEDED(hr); i++) {
      CP7ContentInfo* element = safe->contentInfos.At(i);
      auto* plain = dynamic_cast<CP7Data*>(element->content);
      if (plain != nullptr && element->contentAppType == WQASN_CONTENT_DATA) {
        hr = DecodeInner(codec, plain, CP12SafeContents::kPdu);
      }
    }
  }
  if (FAILED(hr)) {
    Clear();
    return hr;
  }
  return S_OK;
}

void CP12Pfx::Clear() {
  version = 0;
  hasMacData = 0;
  hasIterations = 0;
  iterations = 1;
  macSalt.Clear();
  mac.Clear();
  authSafe.Clear();
}
