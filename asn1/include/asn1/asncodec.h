// The codec context: the one door between the object model and the DER
// runtime, and the lookups in a PDU factory table.
#pragma once

#include <cstdint>

#include "asn1/asnrt.h"
#include "foundation/wqtypes.h"

class CWQOut;
class iWQPdu;
struct WQAsnOid;

// Result codes of the runtime: facility 0x78 with the runtime's error number.
constexpr HRESULT WQASN_RuntimeError(int n) {
  uint32_t magnitude = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
  return n == 0 ? S_OK : static_cast<HRESULT>(0x80780000u | (magnitude & 0xFFFFu));
}
constexpr bool WQASN_IsRuntimeError(HRESULT hr) {
  return (static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x80780000u;
}
constexpr HRESULT E_WQASN_RT_TRUNCATED = WQASN_RuntimeError(ASN1RT_E_TRUNCATED);
constexpr HRESULT E_WQASN_RT_BAD_TAG = WQASN_RuntimeError(ASN1RT_E_BAD_TAG);
constexpr HRESULT E_WQASN_RT_BAD_LENGTH = WQASN_RuntimeError(ASN1RT_E_BAD_LENGTH);
constexpr HRESULT E_WQASN_RT_TOO_LARGE = WQASN_RuntimeError(ASN1RT_E_TOO_LARGE);
constexpr HRESULT E_WQASN_RT_TRAILING = WQASN_RuntimeError(ASN1RT_E_TRAILING);
constexpr HRESULT E_WQASN_RT_CONSTRAINT = WQASN_RuntimeError(ASN1RT_E_CONSTRAINT);
constexpr HRESULT E_WQASN_RT_BAD_VALUE = WQASN_RuntimeError(ASN1RT_E_BAD_VALUE);
constexpr HRESULT E_WQASN_RT_UNKNOWN_PDU = WQASN_RuntimeError(ASN1RT_E_UNKNOWN_PDU);
constexpr HRESULT E_WQASN_RT_NOT_INITIALISED = WQASN_RuntimeError(ASN1RT_E_NOT_INITIALISED);

// A blob to decode or an encoding handed out; same layout as a deferred
// component of a generated value, so such a component is a blob itself.
typedef WQAsnDeferred WQAsnPduBlob;

typedef HRESULT (*WQPduFactory)(CWQOut* out, uint32_t appType, iWQPdu** pdu);

// Row of a PDU factory table; a row whose oidText is NULL ends the table.
struct WQPduFactoryRow {
  const char* oidText;   // "" when the row carries its encoded OID
  WQAsnEncodedOid* oid;  // made by Init for rows with text
  uint32_t mark;         // 1 when Init made the encoded OID
  uint32_t pdu;
  uint32_t appType;
  WQPduFactory factory;  // NULL: the row has no object
};

class CWQAsnCodec {
 public:
  CWQAsnCodec();
  ~CWQAsnCodec();
  CWQAsnCodec(const CWQAsnCodec&) = delete;
  CWQAsnCodec& operator=(const CWQAsnCodec&) = delete;

  HRESULT Init(const ASN1RT_ControlTable* control, WQPduFactoryRow* table, uint32_t flags);
  void Term();

  HRESULT Decode(WQAsnPduBlob* blob);
  HRESULT DecodeByPdu(int32_t pdu, const WQAsnOctets* octets, void** value);
  HRESULT Encode(const void* value, int32_t pdu, ASN1RT_Buffer* out);
  HRESULT EncodeToBlob(const void* value, WQAsnPduBlob* blob);
  HRESULT FreePdu(int32_t pdu, void* value);
  HRESULT FreeBuffer(void* bytes);

  HRESULT CreateByPdu(uint32_t pdu, CWQOut* out, iWQPdu** obj, uint32_t* appType);
  HRESULT CreateByAppType(uint32_t appType, CWQOut* out, iWQPdu** obj);
  HRESULT CreateByOid(const WQAsnOid& oid, CWQOut* out, iWQPdu** obj, uint32_t* appType);
  const WQPduFactoryRow* FindByOid(const WQAsnOid& oid) const;
  const WQPduFactoryRow* FindByPdu(uint32_t pdu) const;
  const WQPduFactoryRow* FindByAppType(uint32_t appType) const;
  uint32_t AppTypeOfOid(const WQAsnOid& oid) const;
  uint32_t AppTypeOfPdu(uint32_t pdu) const;

  // Dotted text of an encoded OID through the runtime (a runtime buffer).
  HRESULT OidToDotted(const WQAsnEncodedOid* oid, char** text);

  bool IsInitialised() const { return initialised != 0; }

  uint32_t initialised;
  ASN1RT_Context* runtimeContext;
  WQPduFactoryRow* pduTable;

 private:
  HRESULT Create(const WQPduFactoryRow* row, CWQOut* out, iWQPdu** obj, uint32_t* appType);
};
