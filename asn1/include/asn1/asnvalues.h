// Value types that carry the members of the wrapper objects: owned bytes,
// object identifiers with their dotted text, and X.509 times.
#pragma once

#include <cstdint>

#include "asn1/asnrt.h"
#include "foundation/wqtypes.h"

class CWQAsnCodec;

// Owned byte buffer (integers, bit and octet strings, raw encodings). The
// bytes are wiped whenever they are let go of: they may be key material.
struct WQAsnBytes {
  unsigned char* bytes;
  uint64_t length;

  void Init();
  HRESULT Assign(const void* source, uint64_t n);
  HRESULT Copy(const WQAsnBytes& other);
  void Clear();
  void Free();
};

struct WQAsnOid {
  unsigned char* bytes;  // X.690 content octets
  uint64_t length;
  wchar_t* text;         // dotted form, NULL until built

  void Init();
  HRESULT Assign(CWQAsnCodec* codec, const void* source, uint64_t n);
  HRESULT Copy(CWQAsnCodec* codec, const WQAsnOid& other);
  HRESULT AssignOss(CWQAsnCodec* codec, const WQAsnEncodedOid* oid);
  HRESULT UpdateText(CWQAsnCodec* codec);
  int EqualsEncoded(const WQAsnEncodedOid* oid) const;
  void Clear();
  void Free();
};

int WQASN_EqualOssOids(const WQAsnEncodedOid* a, const WQAsnEncodedOid* b);

struct WQAsnTime {
  WQFileTime fileTime;
  WQSystemTime systemTime;

  void Init();
  void Clear();
  void Free();
  HRESULT SetFromUtcTime(const WQAsnRtTime* record);
  HRESULT SetFromGeneralizedTime(const WQAsnRtTime* record);
  HRESULT SetFromOssTime(const WQAsnRtTime* record, int isUtcTime);
  HRESULT SetFileTime(WQFileTime count);
  HRESULT ToOssTime(WQAsnRtTime* record, int* isUtcTime) const;
};
