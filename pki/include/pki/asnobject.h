// A stored certificate or CRL as the certificate stores hand it out: its DER
// bytes, kind, item name and size, and the index information the XML index
// keeps for a certificate. The bytes are decoded only when asked for.
#pragma once

#include <cstdint>

#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

struct iCertApi;
struct iCrlApi;

inline constexpr IID IID_iAsnObject = WQIID_Main(0x00000273);

enum : int32_t {
  WQASNOBJ_CERTIFICATE = 1,
  WQASNOBJ_CRL = 2,
};

// What the index knows of one certificate. Names are malloc'd wide strings,
// buffers counted byte strings (NULL when absent).
struct WQCertIndexInfo {
  wchar_t* subjectName;
  wchar_t* issuerName;
  WQBstr serialNumber;
  WQBstr subjectDigest;  // MD5 of the DER subject Name
  WQBstr issuerDigest;   // MD5 of the DER issuer Name
  WQBstr notBefore;      // WQFileTime, 8 bytes little-endian
  WQBstr notAfter;
  WQBstr authorityKeyId;
  WQBstr subjectKeyId;
  uint32_t keyUsages;
};

// Frees the fields and zeroes the record (not the record itself).
void WQPKI_ClearIndexInfo(WQCertIndexInfo* info);
// Frees the fields and the malloc'd record; NULL is ignored.
void WQPKI_FreeIndexInfo(WQCertIndexInfo* info);

struct iAsnObject : public virtual IUnknown {
  static constexpr IID kIid = IID_iAsnObject;

  // E_ALREADY_INITIALIZED once the object holds data; a failed decode-now
  // leaves it without data.
  virtual HRESULT SetData(WQBstr data, int32_t kind, int32_t decodeNow) = 0;
  // S_FALSE for a file that holds no recognised PKI object.
  virtual HRESULT LoadFile(const wchar_t* path, int32_t kind, int32_t decodeNow) = 0;
  virtual HRESULT Decode() = 0;
  virtual HRESULT IsDecoded(int32_t* decoded) = 0;
  virtual HRESULT GetData(WQBstr* data) = 0;
  virtual HRESULT GetKind(int32_t* kind) = 0;
  // The object's own pointer, without a reference.
  virtual HRESULT GetCertApi(iCertApi** cert) = 0;
  virtual HRESULT GetCrlApi(iCrlApi** crl) = 0;
  // A malloc'd copy; E_NOTFOUND when none was set.
  virtual HRESULT GetFileName(wchar_t** name) = 0;
  virtual HRESULT SetFileName(const wchar_t* name) = 0;
  virtual HRESULT GetSize(int32_t* size) = 0;
  virtual HRESULT SetSize(int32_t size) = 0;
  // Copies every field; both display names must be present.
  virtual HRESULT SetIndexInfo(WQCertIndexInfo info) = 0;
  // A new record (free with WQPKI_FreeIndexInfo).
  virtual HRESULT GetIndexInfo(WQCertIndexInfo** info) = 0;
};

// E_INVALIDARG for a NULL out; an empty object with one reference.
HRESULT WQPKI_CreateAsnObject(iAsnObject** out);
