/*
 * Holds one certificate or CRL as raw bytes, together with the decoded object, a file name and an
 * index record. It can be filled from bytes, given directly or read from a file, or from a ready
 * index record without bytes. Decoding waits until a getter needs it, unless the caller asks for
 * it at once, and for a certificate it also fills the index record. The decoded objects read the
 * stored bytes in place, so those bytes must outlive them. Index records own their texts and
 * buffers, and copies of them are deep.
 */
#include "pki/asnobject.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "cryptocore/hash.h"
#include "foundation/rtc.h"
#include "foundation/wqstring.h"
#include "pki/certapi.h"
#include "pki/crlapi.h"
#include "pki/pkiblob.h"

namespace {

// Null stays null, so only for a non-null text does a null result mean out of memory. The copy is
// released with free.
wchar_t* CopyText(const wchar_t* text) {
  if (text == nullptr) {
    return nullptr;
  }
  size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(malloc(bytes));
  if (copy != nullptr) {
    memcpy(copy, text, bytes);
  }
  return copy;
}

// A copy of an optional counted buffer; false when it could not be made.
bool CopyBlob(WQBstr from, WQBstr* to) {
  *to = nullptr;
  if (from == nullptr) {
    return true;
  }
  *to = WQBSTR_AllocBytes(from, WQBSTR_ByteLen(from));
  return *to != nullptr;
}

// Overwrites the target without freeing what it held. On failure the target is cleared again, so
// the caller has only the struct itself to free.
HRESULT CopyInfo(const WQCertIndexInfo& from, WQCertIndexInfo* to) {
  memset(to, 0, sizeof(*to));
  to->subjectName = CopyText(from.subjectName);
  to->issuerName = CopyText(from.issuerName);
  // CopyText gives null both for a null source and for a failed allocation, so the source is
  // tested too: only a null copy of a non-null text is an error.
  bool ok = (from.subjectName == nullptr || to->subjectName != nullptr) &&
            (from.issuerName == nullptr || to->issuerName != nullptr);
  // The call stands before ok, so each copy is tried even after an earlier one failed, and the
  // earlier failure still carries through to the test below.
  ok = CopyBlob(from.serialNumber, &to->serialNumber) && ok;
  ok = CopyBlob(from.subjectDigest, &to->subjectDigest) && ok;
  ok = CopyBlob(from.issuerDigest, &to->issuerDigest) && ok;
  ok = CopyBlob(from.notBefore, &to->notBefore) && ok;
  ok = CopyBlob(from.notAfter, &to->notAfter) && ok;
  ok = CopyBlob(from.authorityKeyId, &to->authorityKeyId) && ok;
  ok = CopyBlob(from.subjectKeyId, &to->subjectKeyId) && ok;
  to->keyUsages = from.keyUsages;
  if (!ok) {
    WQPKI_ClearIndexInfo(to);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

WQBstr Md5Blob(WQBstr bytes) {
  uint8_t digest[16];
  if (WQCC_Md5Digest(reinterpret_cast<const uint8_t*>(bytes), WQBSTR_ByteLen(bytes), digest) != WQCC_OK) {
    return nullptr;
  }
  return WQBSTR_AllocBytes(digest, sizeof(digest));
}

// Writes the time as 8 bytes, least significant first, whatever the byte order of the machine:
// 0x1234 becomes 34 12 and six zero bytes.
WQBstr TimeBlob(WQFileTime time) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; i++) {
    bytes[i] = static_cast<uint8_t>(time >> (8 * i));
  }
  return WQBSTR_AllocBytes(bytes, sizeof(bytes));
}

// A text of the certificate as a malloc'd wide string.
HRESULT NameText(HRESULT (iCertApi::*get)(WQBstr*), iCertApi* cert, wchar_t** out) {
  WQBstr name = nullptr;
  HRESULT hr = (cert->*get)(&name);
  if (SUCCEEDED(hr)) {
    *out = CopyText(name != nullptr ? name : L"");
    hr = *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  WQBSTR_Free(name);
  return hr;
}

// Each step runs only while the earlier ones succeeded. On success the record owns its buffers; on
// failure they are freed here and the caller has nothing to release.
HRESULT ComputeInfo(iCertApi* cert, WQCertIndexInfo* info) {
  memset(info, 0, sizeof(*info));
  HRESULT hr = NameText(&iCertApi::GetSubjectName, cert, &info->subjectName);
  if (SUCCEEDED(hr)) {
    hr = NameText(&iCertApi::GetIssuerName, cert, &info->issuerName);
  }
  if (SUCCEEDED(hr)) {
    hr = cert->GetSerialNumber(&info->serialNumber);
  }
  WQBstr der = nullptr;
  if (SUCCEEDED(hr)) {
    hr = cert->GetIssuerDer(&der);
    if (SUCCEEDED(hr)) {
      info->issuerDigest = Md5Blob(der);
      hr = info->issuerDigest != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    WQBSTR_Free(der);
    // The variable is used again below. If GetSubjectDer failed without writing to it, the second
    // free would otherwise hit the issuer buffer again.
    der = nullptr;
  }
  if (SUCCEEDED(hr)) {
    hr = cert->GetSubjectDer(&der);
    if (SUCCEEDED(hr)) {
      info->subjectDigest = Md5Blob(der);
      hr = info->subjectDigest != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    WQBSTR_Free(der);
  }
  if (SUCCEEDED(hr)) {
    WQFileTime notBefore = 0, notAfter = 0;
    hr = cert->GetValidity(&notBefore, &notAfter);
    if (SUCCEEDED(hr)) {
      info->notBefore = TimeBlob(notBefore);
      info->notAfter = TimeBlob(notAfter);
      hr = info->notBefore != nullptr && info->notAfter != nullptr ? S_OK : E_OUTOFMEMORY;
    }
  }
  if (SUCCEEDED(hr)) {
    hr = cert->GetAuthorityKeyId(&info->authorityKeyId);
    // Both key ids are optional: a certificate without one still gets a record, with that field
    // null. Other errors end the computation.
    if (hr == E_NOTFOUND) {
      info->authorityKeyId = nullptr;
      hr = S_OK;
    }
  }
  if (SUCCEEDED(hr)) {
    hr = cert->GetSubjectKeyId(&info->subjectKeyId);
    if (hr == E_NOTFOUND) {
      info->subjectKeyId = nullptr;
      hr = S_OK;
    }
  }
  if (SUCCEEDED(hr)) {
    hr = cert->GetKeyUsage(&info->keyUsages);
  }
  if (FAILED(hr)) {
    WQPKI_ClearIndexInfo(info);
    return hr;
  }
  return S_OK;
}

class CAsnObject : public CWQInternalComRootTpl<CAsnObject>, public virtual iAsnObject {
 public:
  using Interfaces = WQInterfaces<CAsnObject, iAsnObject>;

  // The decoded objects are released first, because they read m_data in place.
  ~CAsnObject() override {
    if (m_cert != nullptr) {
      m_cert->Release();
    }
    if (m_crl != nullptr) {
      m_crl->Release();
    }
    WQBSTR_Free(m_data);
    WQBSTR_Free(m_fileName);
    WQPKI_FreeIndexInfo(m_info);
  }

  // Keeps a private copy of the bytes, and succeeds only once per object. With decodeNow set,
  // bytes that do not decode are dropped again and m_hasData stays 0, so another call may follow.
  HRESULT SetData(WQBstr data, int32_t kind, int32_t decodeNow) override {
    if (m_hasData) {
      return E_ALREADY_INITIALIZED;
    }
    WQBstr copy = WQBSTR_AllocBytes(data, WQBSTR_ByteLen(data));
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    // The empty record is made even when decoding is put off. For a CRL, which computes no index
    // data, it is what GetIndexInfo copies unless SetIndexInfo filled one.
    if (m_info == nullptr) {
      m_info = static_cast<WQCertIndexInfo*>(calloc(1, sizeof(WQCertIndexInfo)));
      if (m_info == nullptr) {
        WQBSTR_Free(copy);
        return E_OUTOFMEMORY;
      }
    }
    WQBSTR_Free(m_data);
    m_data = copy;
    m_kind = kind;
    if (decodeNow) {
      HRESULT hr = DecodeNow();
      if (FAILED(hr)) {
        WQBSTR_Free(m_data);
        m_data = nullptr;
        return hr;
      }
    }
    m_hasData = 1;
    return S_OK;
  }

  // S_FALSE means that the content is of no known type, and nothing is stored then. The detected
  // type serves only for that test; the caller's kind decides which decoder is used.
  HRESULT LoadFile(const wchar_t* path, int32_t kind, int32_t decodeNow) override {
    WQRTC_CHECK(path != nullptr);
    uint32_t type = WQPKI_BLOB_UNKNOWN;
    WQBstr content = nullptr;
    HRESULT hr = WQPKI_DetectPkiFile(path, &type, &content);
    if (FAILED(hr)) {
      WQBSTR_Free(content);
      return hr;
    }
    if (type == WQPKI_BLOB_UNKNOWN) {
      WQBSTR_Free(content);
      return S_FALSE;
    }
    SetData(content, kind, decodeNow);
    WQBSTR_Free(content);
    return S_OK;
  }

  HRESULT Decode() override {
    if (!m_hasData) {
      return E_NOT_INITIALIZED;
    }
    // S_FALSE is kept for this case, nothing left to do; a positive code from the decoding itself
    // is turned into S_OK below.
    if (m_decoded) {
      return S_FALSE;
    }
    HRESULT hr = DecodeNow();
    return hr > 0 ? S_OK : hr;
  }

  HRESULT IsDecoded(int32_t* decoded) override {
    WQRTC_CHECK(decoded != nullptr);
    if (!m_hasData) {
      return E_NOT_INITIALIZED;
    }
    if (decoded == nullptr) {
      return E_POINTER;
    }
    *decoded = m_decoded;
    return S_OK;
  }

  HRESULT GetData(WQBstr* data) override {
    WQRTC_CHECK(data != nullptr);
    if (!m_hasData) {
      return E_NOT_INITIALIZED;
    }
    if (data == nullptr) {
      return E_POINTER;
    }
    WQBstr copy = WQBSTR_AllocBytes(m_data, WQBSTR_ByteLen(m_data));
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    *data = copy;
    return S_OK;
  }

  HRESULT GetKind(int32_t* kind) override {
    WQRTC_CHECK(kind != nullptr);
    if (!m_hasData) {
      return E_NOT_INITIALIZED;
    }
    if (kind == nullptr) {
      return E_POINTER;
    }
    *kind = m_kind;
    return S_OK;
  }

  // Decodes on first use. The pointer is lent without a new reference, so the caller must not
  // release it and may use it only while this object lives. A reference of the caller's own would
  // not extend that, as the bytes belong to this object.
  HRESULT GetCertApi(iCertApi** cert) override {
    WQRTC_CHECK(cert != nullptr);
    if (!m_hasData || m_kind != WQASNOBJ_CERTIFICATE) {
      return E_NOT_INITIALIZED;
    }
    if (cert == nullptr) {
      return E_POINTER;
    }
    if (!m_decoded) {
      HRESULT hr = DecodeNow();
      if (FAILED(hr)) {
        return hr;
      }
    }
    *cert = m_cert;
    return S_OK;
  }

  HRESULT GetCrlApi(iCrlApi** crl) override {
    WQRTC_CHECK(crl != nullptr);
    // Any kind but WQASNOBJ_CERTIFICATE counts as a CRL, the same split as in DecodeNow.
    if (!m_hasData || m_kind == WQASNOBJ_CERTIFICATE) {
      return E_NOT_INITIALIZED;
    }
    if (crl == nullptr) {
      return E_POINTER;
    }
    if (!m_decoded) {
      HRESULT hr = DecodeNow();
      if (FAILED(hr)) {
        return hr;
      }
    }
    *crl = m_crl;
    return S_OK;
  }

  HRESULT GetFileName(wchar_t** name) override {
    WQRTC_CHECK(name != nullptr);
    if (name == nullptr) {
      return E_POINTER;
    }
    if (m_fileName == nullptr) {
      return E_NOTFOUND;
    }
    *name = CopyText(m_fileName);
    return *name != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT SetFileName(const wchar_t* name) override {
    WQRTC_CHECK(name != nullptr);
    if (name == nullptr) {
      return E_INVALIDARG;
    }
    WQBstr copy = WQBSTR_Alloc(name);
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    WQBSTR_Free(m_fileName);
    m_fileName = copy;
    return S_OK;
  }

  // Real bytes win over a recorded size. The recorded one counts only when there is index
  // information, so SetSize alone still leaves E_NOTFOUND.
  HRESULT GetSize(int32_t* size) override {
    WQRTC_CHECK(size != nullptr);
    if (size == nullptr) {
      return E_POINTER;
    }
    if (m_hasData) {
      *size = static_cast<int32_t>(WQBSTR_ByteLen(m_data));
      return S_OK;
    }
    if (m_hasIndexInfo) {
      *size = m_size;
      return S_OK;
    }
    return E_NOTFOUND;
  }

  HRESULT SetSize(int32_t size) override {
    m_size = size;
    return S_OK;
  }

  // The struct comes by value, but its pointers remain the caller's to free. The old record is
  // replaced only when the deep copy is complete.
  HRESULT SetIndexInfo(WQCertIndexInfo info) override {
    WQRTC_CHECK(info.subjectName != nullptr && info.issuerName != nullptr);
    if (info.subjectName == nullptr || info.issuerName == nullptr) {
      return E_INVALIDARG;
    }
    auto* record = static_cast<WQCertIndexInfo*>(calloc(1, sizeof(WQCertIndexInfo)));
    if (record == nullptr) {
      return E_OUTOFMEMORY;
    }
    HRESULT hr = CopyInfo(info, record);
    if (FAILED(hr)) {
      free(record);
      return hr;
    }
    WQPKI_FreeIndexInfo(m_info);
    m_info = record;
    m_hasIndexInfo = 1;
    return S_OK;
  }

  // Uses the record if there is one and otherwise decodes the data first. The caller owns the
  // returned copy and releases it with WQPKI_FreeIndexInfo.
  HRESULT GetIndexInfo(WQCertIndexInfo** info) override {
    WQRTC_CHECK(info != nullptr);
    if (info == nullptr) {
      return E_POINTER;
    }
    if (!m_hasIndexInfo) {
      if (!m_hasData) {
        return E_NOT_INITIALIZED;
      }
      if (!m_decoded) {
        HRESULT hr = DecodeNow();
        if (FAILED(hr)) {
          return hr;
        }
      }
    }
    auto* record = static_cast<WQCertIndexInfo*>(calloc(1, sizeof(WQCertIndexInfo)));
    if (record == nullptr) {
      return E_OUTOFMEMORY;
    }
    HRESULT hr = m_info != nullptr ? CopyInfo(*m_info, record) : S_OK;
    if (FAILED(hr)) {
      free(record);
      return hr;
    }
    *info = record;
    return S_OK;
  }

 private:
  // Makes the decoded object over m_data (which it reads in place) and, for
  // a certificate, the index information.
  HRESULT DecodeNow() {
    // In both branches the new object is made and decoded before it replaces the old one, so a
    // failure leaves the members and flags as they were.
    if (m_kind == WQASNOBJ_CERTIFICATE) {
      iCertApi* cert = nullptr;
      HRESULT hr = CCertApi::CreateInstance(&cert);
      if (FAILED(hr)) {
        return hr;
      }
      cert->Attach(&m_data);
      hr = cert->Decode();
      WQCertIndexInfo computed;
      if (SUCCEEDED(hr)) {
        hr = ComputeInfo(cert, &computed);
      }
      if (SUCCEEDED(hr) && m_info == nullptr) {
        m_info = static_cast<WQCertIndexInfo*>(calloc(1, sizeof(WQCertIndexInfo)));
        if (m_info == nullptr) {
          WQPKI_ClearIndexInfo(&computed);
          hr = E_OUTOFMEMORY;
        }
      }
      if (FAILED(hr)) {
        cert->Release();
        return hr;
      }
      // Values from the certificate replace a record set through SetIndexInfo. The assignment
      // hands the buffers over to m_info, so computed must not be cleared after it.
      WQPKI_ClearIndexInfo(m_info);
      *m_info = computed;
      m_hasIndexInfo = 1;
      if (m_cert != nullptr) {
        m_cert->Release();
      }
      m_cert = cert;
    } else {
      iCrlApi* crl = nullptr;
      HRESULT hr = CCrlApi::CreateInstance(&crl);
      if (FAILED(hr)) {
        return hr;
      }
      crl->Attach(&m_data);
      hr = crl->Decode();
      if (FAILED(hr)) {
        crl->Release();
        return hr;
      }
      if (m_crl != nullptr) {
        m_crl->Release();
      }
      m_crl = crl;
    }
    m_decoded = 1;
    return S_OK;
  }

  int32_t m_kind = 0;
  // The decoded object is attached to this by address, so it must stay in place as long as m_cert
  // or m_crl is used.
  WQBstr m_data = nullptr;
  int32_t m_decoded = 0;
  int32_t m_hasData = 0;
  iCertApi* m_cert = nullptr;
  iCrlApi* m_crl = nullptr;
  WQBstr m_fileName = nullptr;
  int32_t m_size = 0;
  WQCertIndexInfo* m_info = nullptr;
  int32_t m_hasIndexInfo = 0;
};

}  // namespace

// Names come from malloc and the other fields from the counted-buffer allocator, so each goes back
// through its own release call. Zeroing the struct lets a second call find nothing left to free.
void WQPKI_ClearIndexInfo(WQCertIndexInfo* info) {
  if (info == nullptr) {
    return;
  }
  free(info->subjectName);
  free(info->issuerName);
  for (WQBstr b : {info->serialNumber, info->subjectDigest, info->issuerDigest, info->notBefore,
                   info->notAfter, info->authorityKeyId, info->subjectKeyId}) {
    WQBSTR_Free(b);
  }
  memset(info, 0, sizeof(*info));
}

void WQPKI_FreeIndexInfo(WQCertIndexInfo* info) {
  WQPKI_ClearIndexInfo(info);
  free(info);
}

HRESULT WQPKI_CreateAsnObject(iAsnObject** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWQInternalComRootTpl<CAsnObject>::CreateInstance(IID_iAsnObject, reinterpret_cast<void**>(out));
}
