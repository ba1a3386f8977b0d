// Value types that carry the members of the wrapper objects: owned bytes,
// object identifiers with their dotted text, and X.509 times.
#pragma once

#include <cstdint>
#include <cstdlib>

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

// Ordered list of owned values (byte buffers, OIDs); each element is let go
// of with its own Clear, which wipes byte buffers.
template <class V>
class CWQValueList {
 public:
  CWQValueList() = default;
  ~CWQValueList() { Clear(); }
  CWQValueList(const CWQValueList&) = delete;
  CWQValueList& operator=(const CWQValueList&) = delete;

  // Takes over the storage of value; on failure value is left to the caller.
  HRESULT Append(const V& value) {
    if (count_ == capacity_) {
      uint32_t grown = capacity_ == 0 ? 4 : capacity_ * 2;
      V* fresh = static_cast<V*>(realloc(items_, sizeof(V) * grown));
      if (fresh == nullptr) {
        return E_OUTOFMEMORY;
      }
      items_ = fresh;
      capacity_ = grown;
    }
    items_[count_++] = value;
    return S_OK;
  }
  void Clear() {
    for (uint32_t i = 0; i < count_; i++) {
      items_[i].Clear();
    }
    free(items_);
    items_ = nullptr;
    count_ = capacity_ = 0;
  }
  uint32_t Count() const { return count_; }
  const V* At(uint32_t i) const { return i < count_ ? &items_[i] : nullptr; }

 private:
  V* items_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};
