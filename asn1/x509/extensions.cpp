#include "asn1/asnextensions.h"

#include "asn1/asnstrings.h"

// ---- CPKIXExtension --------------------------------------------------------------

CPKIXExtension::CPKIXExtension(CWQOut* out)
    : CWQDecodeOnlyTpl(out), critical(0), extnAppType(0), extnValue(nullptr) {
  extnID.Init();
}

CPKIXExtension::~CPKIXExtension() {
  Clear();
  extnID.Free();
}

HRESULT CPKIXExtension::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  auto* v = static_cast<const WQA_Extension*>(value);
  if (v->bitMask & WQA_Extension_critical_present) {
    critical = v->critical;
  }
  HRESULT hr = extnID.Assign(codec, v->extnID.bytes, v->extnID.length);
  if (SUCCEEDED(hr)) {
    hr = codec->CreateByOid(extnID, m_out, &extnValue, &extnAppType);
    if (hr == E_NOTIMPL) {
      // No object for this OID in the owner's table: the value stays as it came.
      hr = CWQUnknownOpenType::Create(m_out, codec, v->extnValue.bytes, v->extnValue.length, extnID,
                                      &extnValue);
    } else if (SUCCEEDED(hr)) {
      hr = extnValue->DecodeBytes(codec, v->extnValue.bytes, v->extnValue.length, 1);
    }
  }
  if (FAILED(hr)) {
    Clear();
    return hr;
  }
  return S_OK;
}

void CPKIXExtension::Clear() {
  extnID.Clear();
  critical = 0;
  extnAppType = 0;
  delete extnValue;
  extnValue = nullptr;
}

// ---- CPKIXExtensions -------------------------------------------------------------

CPKIXExtensions::CPKIXExtensions(CWQOut* out) : CWQDecodeOnlyTpl(out) {}

CPKIXExtensions::~CPKIXExtensions() { Clear(); }

HRESULT CPKIXExtensions::FromOss(CWQAsnCodec* codec, void* value) {
  WQRTC_CHECK(value != nullptr);
  Clear();
  if (value == nullptr) {
    return E_POINTER;
  }
  for (auto* e = *static_cast<WQA_Extensions_**>(value); e != nullptr; e = e->next) {
    auto* extension = new (std::nothrow) CPKIXExtension(m_out);
    if (extension == nullptr) {
      Clear();
      return E_OUTOFMEMORY;
    }
    // Each extension keeps its own exact encoding as its raw copy; an
    // element of no bytes stays as constructed (S_FALSE).
    HRESULT hr = extension->DecodePdu(codec, &e->value, 1);
    if (SUCCEEDED(hr)) {
      hr = extensions.Append(extension);
    }
    if (FAILED(hr)) {
      delete extension;
      Clear();
      return hr;
    }
  }
  return S_OK;
}

void CPKIXExtensions::Clear() { extensions.Clear(); }
