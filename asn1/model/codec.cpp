#include "asn1/asncodec.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "asn1/asnvalues.h"
#include "foundation/rtc.h"
#include "foundation/wqout.h"

namespace {

// Text rows of the shared factory tables are converted once per process and
// kept until exit: a codec's Term must not pull an OID from under another
// codec that still uses the same table.
std::mutex g_oidRowsLock;

HRESULT ConvertTextRows(ASN1RT_Context* ctx, WQPduFactoryRow* table) {
  std::lock_guard<std::mutex> hold(g_oidRowsLock);
  for (WQPduFactoryRow* row = table; row->oidText != nullptr; row++) {
    if (row->oidText[0] == '\0' || row->oid != nullptr) {
      continue;
    }
    auto* oid = new (std::nothrow) WQAsnEncodedOid{0, nullptr};
    if (oid == nullptr) {
      return E_OUTOFMEMORY;
    }
    WQAsnEncodedOid made{0, nullptr};
    if (ASN1RT_DottedToEncodedOid(ctx, row->oidText, &made) == ASN1RT_OK) {
      // The runtime buffer is never freed: it lives as long as the table.
      *oid = made;
    }
    row->oid = oid;
    row->mark = 1;
  }
  return S_OK;
}

void DropContext(ASN1RT_Context*& ctx) {
  if (ctx != nullptr) {
    ASN1RT_TermContext(ctx);
    free(ctx);
    ctx = nullptr;
  }
}

}  // namespace

CWQAsnCodec::CWQAsnCodec() : initialised(0), runtimeContext(nullptr), pduTable(nullptr) {}

CWQAsnCodec::~CWQAsnCodec() { WQRTC_CHECK(initialised == 0); }

HRESULT CWQAsnCodec::Init(const ASN1RT_ControlTable* control, WQPduFactoryRow* table,
                          uint32_t flags) {
  pduTable = table;
  WQRTC_CHECK(initialised == 0 && runtimeContext == nullptr);
  if (initialised != 0 || runtimeContext != nullptr) {
    return E_UNEXPECTED;
  }
  ASN1RT_Context* ctx = static_cast<ASN1RT_Context*>(calloc(1, ASN1RT_ContextSize()));
  if (ctx == nullptr) {
    return E_OUTOFMEMORY;
  }
  int err = ASN1RT_InitContext(ctx, control);
  if (err == ASN1RT_OK) {
    err = ASN1RT_LinkBerDerCodec(ctx);
  }
  if (err == ASN1RT_OK) {
    err = ASN1RT_SetDecodingFlags(ctx, flags | 0x201);
  }
  if (err == ASN1RT_OK) {
    err = ASN1RT_SetEncodingFlags(ctx, flags | 0x200);
  }
  if (err == ASN1RT_OK) {
    err = ASN1RT_SetEncodingRules(ctx, 3);
  }
  if (err != ASN1RT_OK) {
    DropContext(ctx);
    return WQASN_RuntimeError(err);
  }
  if (table != nullptr && FAILED(ConvertTextRows(ctx, table))) {
    DropContext(ctx);
    return E_OUTOFMEMORY;
  }
  runtimeContext = ctx;
  initialised = 1;
  return S_OK;
}

void CWQAsnCodec::Term() {
  if (initialised == 0) {
    return;
  }
  WQRTC_CHECK(runtimeContext != nullptr);
  DropContext(runtimeContext);
  initialised = 0;
}

HRESULT CWQAsnCodec::Decode(WQAsnPduBlob* blob) {
  WQRTC_CHECK(blob != nullptr && initialised != 0);
  if (blob == nullptr) {
    return E_POINTER;
  }
  if (initialised == 0) {
    return E_WQASN_RT_NOT_INITIALISED;
  }
  if (blob->length == 0 && blob->value != nullptr) {
    return S_FALSE;
  }
  WQRTC_CHECK(blob->length != 0);
  ASN1RT_SetDecodingFlags(runtimeContext, 0x400);
  int pdu = blob->pdu;  // the runtime may change its copy
  return WQASN_RuntimeError(
      ASN1RT_Decode(runtimeContext, &pdu, blob->bytes, blob->length, &blob->value));
}

HRESULT CWQAsnCodec::DecodeByPdu(int32_t pdu, const WQAsnOctets* octets, void** value) {
  WQRTC_CHECK(octets != nullptr && value != nullptr);
  if (octets == nullptr || value == nullptr) {
    return E_POINTER;
  }
  WQAsnPduBlob blob{pdu, octets->length, octets->bytes, nullptr};
  HRESULT hr = Decode(&blob);
  if (FAILED(hr)) {
    return hr;
  }
  *value = blob.value;
  return S_OK;
}

HRESULT CWQAsnCodec::Encode(const void* value, int32_t pdu, ASN1RT_Buffer* out) {
  WQRTC_CHECK(value != nullptr && out != nullptr && initialised != 0);
  if (value == nullptr || out == nullptr) {
    return E_POINTER;
  }
  out->length = 0;
  out->bytes = nullptr;
  if (initialised == 0) {
    return E_WQASN_RT_NOT_INITIALISED;
  }
  return WQASN_RuntimeError(ASN1RT_Encode(runtimeContext, pdu, value, out));
}

HRESULT CWQAsnCodec::EncodeToBlob(const void* value, WQAsnPduBlob* blob) {
  WQRTC_CHECK(blob != nullptr);
  if (blob == nullptr) {
    return E_POINTER;
  }
  ASN1RT_Buffer out{0, nullptr};
  HRESULT hr = Encode(value, blob->pdu, &out);
  if (SUCCEEDED(hr)) {
    blob->length = out.length;
    blob->bytes = out.bytes;
  }
  return hr;
}

HRESULT CWQAsnCodec::FreePdu(int32_t pdu, void* value) {
  WQRTC_CHECK(initialised != 0);
  if (value == nullptr) {
    return S_OK;
  }
  return WQASN_RuntimeError(ASN1RT_FreePdu(runtimeContext, pdu, value));
}

HRESULT CWQAsnCodec::FreeBuffer(void* bytes) {
  WQRTC_CHECK(initialised != 0);
  if (bytes == nullptr) {
    return S_OK;
  }
  return WQASN_RuntimeError(ASN1RT_FreeBuffer(runtimeContext, bytes));
}

HRESULT CWQAsnCodec::OidToDotted(const WQAsnEncodedOid* oid, char** text) {
  return WQASN_RuntimeError(ASN1RT_EncodedOidToDotted(runtimeContext, oid, text));
}

// ---- lookups -----------------------------------------------------------------

const WQPduFactoryRow* CWQAsnCodec::FindByOid(const WQAsnOid& oid) const {
  if (initialised == 0 || pduTable == nullptr) {
    return nullptr;
  }
  for (const WQPduFactoryRow* row = pduTable; row->oid != nullptr; row++) {
    if (uint64_t{row->oid->length} == oid.length &&
        (oid.length == 0 || memcmp(row->oid->bytes, oid.bytes, oid.length) == 0)) {
      return row;
    }
  }
  return nullptr;
}

const WQPduFactoryRow* CWQAsnCodec::FindByPdu(uint32_t pdu) const {
  if (initialised == 0 || pduTable == nullptr) {
    return nullptr;
  }
  for (const WQPduFactoryRow* row = pduTable; row->oid != nullptr; row++) {
    if (row->pdu == pdu) {
      return row;
    }
  }
  return nullptr;
}

const WQPduFactoryRow* CWQAsnCodec::FindByAppType(uint32_t appType) const {
  if (initialised == 0 || pduTable == nullptr) {
    return nullptr;
  }
  for (const WQPduFactoryRow* row = pduTable; row->oid != nullptr; row++) {
    if (row->appType == appType) {
      return row;
    }
  }
  return nullptr;
}

uint32_t CWQAsnCodec::AppTypeOfOid(const WQAsnOid& oid) const {
  const WQPduFactoryRow* row = FindByOid(oid);
  return row == nullptr ? 0 : row->appType;
}

uint32_t CWQAsnCodec::AppTypeOfPdu(uint32_t pdu) const {
  const WQPduFactoryRow* row = FindByPdu(pdu);
  return row == nullptr ? 0 : row->appType;
}

HRESULT CWQAsnCodec::Create(const WQPduFactoryRow* row, CWQOut* out, iWQPdu** obj,
                            uint32_t* appType) {
  if (row->factory == nullptr) {
    if (out != nullptr) {
      out->Message(L"No implemented object for PDU=%u", row->pdu);
    }
    return E_NOTIMPL;
  }
  HRESULT hr = row->factory(out, row->appType, obj);
  if (FAILED(hr)) {
    return hr;
  }
  if (appType != nullptr) {
    *appType = row->appType;
  }
  return S_OK;
}

HRESULT CWQAsnCodec::CreateByPdu(uint32_t pdu, CWQOut* out, iWQPdu** obj, uint32_t* appType) {
  WQRTC_CHECK(initialised != 0);
  const WQPduFactoryRow* row = FindByPdu(pdu);
  if (row == nullptr) {
    if (out != nullptr) {
      out->Message(L"No PDU found for PDU=%u", pdu);
    }
    return E_NOTIMPL;
  }
  return Create(row, out, obj, appType);
}

HRESULT CWQAsnCodec::CreateByAppType(uint32_t appType, CWQOut* out, iWQPdu** obj) {
  WQRTC_CHECK(initialised != 0);
  const WQPduFactoryRow* row = FindByAppType(appType);
  if (row == nullptr) {
    if (out != nullptr) {
      out->Message(L"No PDU found for apptype=%u", appType);
    }
    return E_NOTIMPL;
  }
  return Create(row, out, obj, nullptr);
}

HRESULT CWQAsnCodec::CreateByOid(const WQAsnOid& oid, CWQOut* out, iWQPdu** obj,
                                 uint32_t* appType) {
  WQRTC_CHECK(initialised != 0);
  const WQPduFactoryRow* row = FindByOid(oid);
  if (row == nullptr) {
    if (out != nullptr) {
      out->Message(L"No PDU found for OID=<%ls>", oid.text != nullptr ? oid.text : L"");
    }
    return E_NOTIMPL;
  }
  return Create(row, out, obj, appType);
}
