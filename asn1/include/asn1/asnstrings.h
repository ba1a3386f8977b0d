// Character-string and octet-string values, and the holder of open values
// whose OID has no row in the owner's PDU factory table.
#pragma once

#include "asn1/asnpdu.h"
#include "asn1/asntypes.h"
#include "asn1/asnvalues.h"
#include "foundation/wqstring.h"
#include "foundation/wqtypes.h"

// String kinds: which generated form a string value arrives in.
enum : int32_t {
  WQASN_STR_CHAR = 2000,          // in place
  WQASN_STR_BMP = 2001,           // UTF-16 counted, 16-bit count
  WQASN_STR_BMP_LS = 2002,        // UTF-16 terminated
  WQASN_STR_TELETEX = 2003,       // 8-bit counted, 32-bit count
  WQASN_STR_TELETEX_LS = 2004,    // 8-bit counted, 16-bit count
  WQASN_STR_PRINTABLE = 2005,     // 8-bit counted, 32-bit count
  WQASN_STR_PRINTABLE_LS = 2006,  // 8-bit counted, 16-bit count
  WQASN_STR_UNIVERSAL = 2007,     // UCS-4 counted, 16-bit count
  WQASN_STR_UNIVERSAL_LS = 2008,  // UCS-4 counted, 32-bit count
  WQASN_STR_DS1 = 2009,           // DirectoryString CHOICEs
  WQASN_STR_DS2 = 2010,
  WQASN_STR_DS3 = 2011,
  WQASN_STR_DS4 = 2012,
};

// Converts a generated string value of the given kind into a new counted
// wide string; on failure *out is NULL.
HRESULT WQASN_StringToBstr(int32_t kind, const void* value, WQBstr* out);

template <class T, int PDU, class V, int32_t KIND>
class CBaseStringPDUTpl : public CWQASNTpl<T, PDU, V> {
 public:
  explicit CBaseStringPDUTpl(CWQOut* out) : CWQASNTpl<T, PDU, V>(out), text(nullptr), kind(KIND) {}
  ~CBaseStringPDUTpl() override { Clear(); }

  HRESULT FromOss(CWQAsnCodec* codec, void* value) override {
    WQRTC_CHECK(value != nullptr);
    Clear();
    if (value == nullptr) {
      return E_POINTER;
    }
    return WQASN_StringToBstr(kind, value, &text);
  }
  HRESULT ToOss(CWQAsnCodec* codec, void* value) override {
    WQRTC_CHECK(value != nullptr);
    return S_OK;
  }
  void FreeOss(CWQAsnCodec* codec, void* value) override {}
  void Clear() override {
    WQBSTR_Free(text);
    text = nullptr;
  }

  WQBstr text;
  int32_t kind;
};

template <class T, int PDU, class V>
class CBaseBinaryPDUTpl : public CWQASNTpl<T, PDU, V> {
 public:
  explicit CBaseBinaryPDUTpl(CWQOut* out) : CWQASNTpl<T, PDU, V>(out) { data.Init(); }
  ~CBaseBinaryPDUTpl() override {
    data.Clear();
    data.Free();
  }

  HRESULT FromOss(CWQAsnCodec* codec, void* value) override {
    WQRTC_CHECK(value != nullptr);
    data.Clear();
    if (value == nullptr) {
      return E_POINTER;
    }
    auto* octets = static_cast<const WQAsnOctets*>(value);
    if (FAILED(data.Assign(octets->bytes, octets->length))) {
      data.Clear();
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  HRESULT ToOss(CWQAsnCodec* codec, void* value) override {
    WQRTC_CHECK(value != nullptr);
    return S_OK;
  }
  void FreeOss(CWQAsnCodec* codec, void* value) override {}
  void Clear() override { data.Clear(); }

  WQAsnBytes data;
};

class CBaseStringDS3
    : public CBaseStringPDUTpl<CBaseStringDS3, 55, WQA_X520name, WQASN_STR_DS3> {
 public:
  using CBaseStringPDUTpl::CBaseStringPDUTpl;
};
class CBaseStringDS4
    : public CBaseStringPDUTpl<CBaseStringDS4, 56, WQA_X520CommonName, WQASN_STR_DS4> {
 public:
  using CBaseStringPDUTpl::CBaseStringPDUTpl;
};
class CBaseStringTabChar
    : public CBaseStringPDUTpl<CBaseStringTabChar, 63, WQA_X520countryName, WQASN_STR_CHAR> {
 public:
  using CBaseStringPDUTpl::CBaseStringPDUTpl;
};
class CBaseStringIA5
    : public CBaseStringPDUTpl<CBaseStringIA5, 67, WQA_EmailAddress, WQASN_STR_CHAR> {
 public:
  using CBaseStringPDUTpl::CBaseStringPDUTpl;
};
class CP9FriendlyName
    : public CBaseStringPDUTpl<CP9FriendlyName, 412, WQA__char3, WQASN_STR_BMP> {
 public:
  using CBaseStringPDUTpl::CBaseStringPDUTpl;
};
class CP9MicrosoftCSP
    : public CBaseStringPDUTpl<CP9MicrosoftCSP, 412, WQA__char3, WQASN_STR_BMP> {
 public:
  using CBaseStringPDUTpl::CBaseStringPDUTpl;
};
class CX509Binary : public CBaseBinaryPDUTpl<CX509Binary, 415, WQA__octet1> {
 public:
  using CBaseBinaryPDUTpl::CBaseBinaryPDUTpl;
};
class CP9LocalKeyId : public CBaseBinaryPDUTpl<CP9LocalKeyId, 413, WQA__octet1> {
 public:
  using CBaseBinaryPDUTpl::CBaseBinaryPDUTpl;
};

// An open value kept undecoded with the OID that named it.
class CWQUnknownOpenType : public iWQPdu {
 public:
  explicit CWQUnknownOpenType(CWQOut* out);
  ~CWQUnknownOpenType() override;

  // What an owner does when its table has no object for an OID: a new
  // holder with a copy of the encoding and of the OID.
  static HRESULT Create(CWQOut* out, CWQAsnCodec* codec, const void* bytes, uint64_t length,
                        const WQAsnOid& oid, iWQPdu** made);

  uint32_t GetAppType() override { return 0; }
  void SetAppType(uint32_t appType) override {}
  HRESULT FromOss(CWQAsnCodec* codec, void* value) override { return E_UNEXPECTED; }
  HRESULT ToOss(CWQAsnCodec* codec, void* value) override { return E_UNEXPECTED; }
  void FreeOss(CWQAsnCodec* codec, void* value) override {}
  HRESULT DecodePdu(CWQAsnCodec* codec, WQAsnPduBlob* blob, int callFromOss) override;
  HRESULT DecodeBlob(CWQAsnCodec* codec, const WQAsnOctets* octets, int callFromOss) override {
    return E_UNEXPECTED;
  }
  HRESULT DecodeBytes(CWQAsnCodec* codec, const unsigned char* bytes, uint32_t length,
                      int callFromOss) override {
    return E_UNEXPECTED;
  }
  HRESULT EncodePdu(CWQAsnCodec* codec, WQAsnPduBlob* blob) override { return E_UNEXPECTED; }
  HRESULT EncodeToBuffer(CWQAsnCodec* codec, unsigned char** bytes, int32_t* length) override {
    return E_UNEXPECTED;
  }
  void Clear() override;

  CWQOut* m_out;
  WQAsnBytes raw;
  WQAsnOid oid;
};
