// The wrapper-object model: every ASN.1 structure is held by an object
// behind iWQPdu; CWQASNTpl supplies the generic half (decode with the raw
// encoding kept, encode, application type).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "asn1/asncodec.h"
#include "foundation/rtc.h"
#include "foundation/wqout.h"

class iWQPdu {
 public:
  virtual ~iWQPdu() {}
  virtual uint32_t GetAppType() = 0;
  virtual void SetAppType(uint32_t appType) = 0;
  virtual HRESULT FromOss(CWQAsnCodec* codec, void* value) = 0;
  virtual HRESULT ToOss(CWQAsnCodec* codec, void* value) = 0;
  virtual void FreeOss(CWQAsnCodec* codec, void* value) = 0;
  virtual HRESULT DecodePdu(CWQAsnCodec* codec, WQAsnPduBlob* blob, int callFromOss) = 0;
  virtual HRESULT DecodeBlob(CWQAsnCodec* codec, const WQAsnOctets* octets, int callFromOss) = 0;
  virtual HRESULT DecodeBytes(CWQAsnCodec* codec, const unsigned char* bytes, uint32_t length,
                              int callFromOss) = 0;
  virtual HRESULT EncodePdu(CWQAsnCodec* codec, WQAsnPduBlob* blob) = 0;
  virtual HRESULT EncodeToBuffer(CWQAsnCodec* codec, unsigned char** bytes, int32_t* length) = 0;
  virtual void Clear() = 0;
};

// Ordered list of owned objects (RDNs, attribute values, list elements).
template <class T>
class CWQPduList {
 public:
  CWQPduList() = default;
  ~CWQPduList() { Clear(); }
  CWQPduList(const CWQPduList&) = delete;
  CWQPduList& operator=(const CWQPduList&) = delete;

  HRESULT Append(T* item) {
    if (count_ == capacity_) {
      uint32_t grown = capacity_ == 0 ? 4 : capacity_ * 2;
      T** fresh = static_cast<T**>(realloc(items_, sizeof(T*) * grown));
      if (fresh == nullptr) {
        return E_OUTOFMEMORY;
      }
      items_ = fresh;
      capacity_ = grown;
    }
    items_[count_++] = item;
    return S_OK;
  }
  // Destroys every element.
  void Clear() {
    for (uint32_t i = 0; i < count_; i++) {
      delete items_[i];
    }
    free(items_);
    items_ = nullptr;
    count_ = capacity_ = 0;
  }
  uint32_t Count() const { return count_; }
  T* At(uint32_t i) const { return i < count_ ? items_[i] : nullptr; }

 private:
  T** items_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

template <class T, int PDU, class V>
class CWQASNTpl : public iWQPdu {
 public:
  typedef V GeneratedType;
  static constexpr int kPdu = PDU;

  explicit CWQASNTpl(CWQOut* out) : m_out(out), m_pdu(PDU), m_appType(0), m_raw(nullptr), m_rawLength(0) {}
  ~CWQASNTpl() override { FreeRaw(); }

  // Factory of the class, as the PDU factory tables name it.
  static HRESULT Factory(CWQOut* out, uint32_t appType, iWQPdu** pdu) {
    if (pdu == nullptr) {
      return E_INVALIDARG;
    }
    T* obj = new (std::nothrow) T(out);
    if (obj == nullptr) {
      return E_OUTOFMEMORY;
    }
    obj->SetAppType(appType);
    *pdu = obj;
    return S_OK;
  }

  uint32_t GetAppType() override { return m_appType; }
  void SetAppType(uint32_t appType) override { m_appType = appType; }

  HRESULT DecodePdu(CWQAsnCodec* codec, WQAsnPduBlob* blob, int callFromOss) override {
    WQRTC_CHECK(blob != nullptr);
    if (blob == nullptr) {
      return E_POINTER;
    }
    HRESULT hr = S_OK;
    FreeRaw();
    if (blob->length > 0x7FFFFFFFu) {
      hr = E_WQASN_RT_TOO_LARGE;  // raw lengths are 31-bit
    } else if (blob->length == 0) {
      hr = S_FALSE;
    } else if ((m_raw = static_cast<unsigned char*>(malloc(blob->length))) == nullptr) {
      hr = E_OUTOFMEMORY;
    } else {
      memcpy(m_raw, blob->bytes, blob->length);
      m_rawLength = static_cast<int32_t>(blob->length);
      if (blob->pdu == 0) {
        blob->pdu = m_pdu;
      }
      hr = codec->Decode(blob);
      if (SUCCEEDED(hr)) {
        hr = S_OK;
        if (callFromOss != 0) {
          hr = FromOss(codec, blob->value);
          if (SUCCEEDED(hr)) {
            hr = S_OK;
          }
        }
      }
    }
    if (blob->value != nullptr) {
      codec->FreePdu(blob->pdu, blob->value);
      blob->value = nullptr;
    }
    return hr;
  }

  HRESULT DecodeBlob(CWQAsnCodec* codec, const WQAsnOctets* octets, int callFromOss) override {
    WQRTC_CHECK(octets != nullptr);
    if (octets == nullptr) {
      return E_POINTER;
    }
    WQAsnPduBlob blob{m_pdu, octets->length, octets->bytes, nullptr};
    return DecodePdu(codec, &blob, callFromOss);
  }

  HRESULT DecodeBytes(CWQAsnCodec* codec, const unsigned char* bytes, uint32_t length,
                      int callFromOss) override {
    WQAsnPduBlob blob{m_pdu, length, const_cast<unsigned char*>(bytes), nullptr};
    return DecodePdu(codec, &blob, callFromOss);
  }

  HRESULT EncodePdu(CWQAsnCodec* codec, WQAsnPduBlob* blob) override {
    WQRTC_CHECK(blob != nullptr);
    if (blob == nullptr) {
      return E_POINTER;
    }
    V* value = static_cast<V*>(calloc(1, sizeof(V)));
    if (value == nullptr) {
      return E_OUTOFMEMORY;
    }
    if (blob->pdu == 0) {
      blob->pdu = m_pdu;
    }
    HRESULT hr = ToOss(codec, value);
    if (SUCCEEDED(hr)) {
      hr = codec->EncodeToBlob(value, blob);
      if (SUCCEEDED(hr)) {
        hr = S_OK;
      }
    }
    FreeOss(codec, value);
    explicit_bzero(value, sizeof(V));
    free(value);
    return hr;
  }

  HRESULT EncodeToBuffer(CWQAsnCodec* codec, unsigned char** bytes, int32_t* length) override {
    WQRTC_CHECK(bytes != nullptr && length != nullptr);
    if (bytes == nullptr || length == nullptr) {
      return E_POINTER;
    }
    WQAsnPduBlob blob{m_pdu, 0, nullptr, nullptr};
    HRESULT hr = EncodePdu(codec, &blob);
    if (SUCCEEDED(hr)) {
      *bytes = blob.bytes;
      *length = static_cast<int32_t>(blob.length);
    }
    return hr;
  }

  // Lets go of the raw copy (wiped): owners of exact bytes do so when a
  // decode is refused, so the rejected bytes cannot be used.
  void DropRaw() { FreeRaw(); }

  // Members are readable by the owners, as the wrapper objects are plain
  // holders of decoded values.
  CWQOut* m_out;
  int32_t m_pdu;
  uint32_t m_appType;
  unsigned char* m_raw;
  int32_t m_rawLength;

 protected:
  void FreeRaw() {
    if (m_raw != nullptr) {
      explicit_bzero(m_raw, static_cast<size_t>(m_rawLength));
      free(m_raw);
    }
    m_raw = nullptr;
    m_rawLength = 0;
  }
};

// Decoded versions are kept as version + 1 (0: none decoded). The sum wraps
// instead of overflowing for the largest version a decoder lets through.
inline int32_t WQASN_StoredVersion(int32_t decoded) {
  return static_cast<int32_t>(static_cast<uint32_t>(decoded) + 1u);
}

// Base of the classes that are only ever decoded: ToOss fills nothing.
template <class T, int PDU, class V>
class CWQDecodeOnlyTpl : public CWQASNTpl<T, PDU, V> {
 public:
  using CWQASNTpl<T, PDU, V>::CWQASNTpl;
  HRESULT ToOss(CWQAsnCodec* codec, void* value) override {
    WQRTC_CHECK(value != nullptr);
    return S_OK;
  }
  void FreeOss(CWQAsnCodec* codec, void* value) override {}
};

// Display names of application types (never freed).
const char* WQASN_AlgorithmName(uint32_t n);
const char* WQASN_ParametersName(uint32_t n);
const char* WQASN_ContentTypeName(uint32_t n);
const char* WQASN_BagTypeName(uint32_t n);
const char* WQASN_AttributeName(uint32_t n);
const char* WQASN_ExtensionName(uint32_t n);
const char* WQASN_CertificateTypeName(uint32_t n);
const char* WQASN_StringKindName(uint32_t n);
const char* WQASN_AppTypeName(uint32_t n);

// Application types.
enum : uint32_t {
  WQASN_ALG_SHA1 = 100,
  WQASN_ALG_PBE_SHA1_RC4_128 = 101,
  WQASN_ALG_PBE_SHA1_RC4_40 = 102,
  WQASN_ALG_PBE_SHA1_DES3_CBC = 103,
  WQASN_ALG_PBE_SHA1_DES2_CBC = 104,
  WQASN_ALG_PBE_SHA1_RC2_128_CBC = 105,
  WQASN_ALG_PBE_SHA1_RC2_40_CBC = 106,
  WQASN_ALG_RSA = 107,
  WQASN_ALG_RSA_MD2 = 108,
  WQASN_ALG_RSA_MD5 = 109,
  WQASN_ALG_RSA_SHA1 = 110,
  WQASN_ALG_RSA_SHA256 = 111,
  WQASN_ALG_RSA_SHA512 = 112,
  WQASN_PARAMS_NONE = 200,
  WQASN_PARAMS_PBE = 201,
};

// The PDU factory tables (process-wide, written by the codecs' Init).
extern WQPduFactoryRow g_WQASN_Pkcs12Table[];
extern WQPduFactoryRow g_WQASN_CertificateTable[];
extern WQPduFactoryRow g_WQASN_Pkcs7Table[];
extern WQPduFactoryRow g_WQASN_CrlTable[];
extern WQPduFactoryRow g_WQASN_EmptyTable[];

// Sends a message to a trace sink that may be absent.
template <class... Args>
inline void WQASN_Trace(CWQOut* out, const wchar_t* format, Args... args) {
  if (out != nullptr) {
    out->Message(format, args...);
  }
}
