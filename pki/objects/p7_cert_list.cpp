/*
 * Reads the certificates out of a PKCS #7 blob. The order is attach, decode, then fetch; probing
 * needs only the attached blob and leaves the decoded state alone. The decoded tree lives in the
 * object and is emptied by the next attach or decode, while fetched certificates are copies that
 * belong to the caller.
 */
#include "pki/p7certlist.h"

#include <cstdlib>

#include "foundation/rtc.h"
#include "foundation/wqstring.h"
#include "objects/pki_util.h"

// Counterpart of GetCertificates: frees count blobs, then the array, which came from realloc.
// count must be the number handed out with the array.
void WQPKI_FreeBlobArray(WQBstr* array, uint32_t count) {
  if (array == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; i++) {
    WQBSTR_Free(array[i]);
  }
  free(array);
}

HRESULT CP7CertListApi::CreateInstance(iP7CertListApi** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWQInternalComRootTpl<CP7CertListApi>::CreateInstance(IID_iP7CertListApi,
                                                               reinterpret_cast<void**>(out));
}

CP7CertListApi::CP7CertListApi() : m_contentInfo(&m_trace) {}

CP7CertListApi::~CP7CertListApi() {
  m_contentInfo.Clear();
  m_codec.Term();
}

// Keeps the address of the caller's variable, not the blob. The variable must therefore live until
// the last Probe or Decode, and each of these reads the value it holds at that time.
HRESULT CP7CertListApi::Attach(WQBstr* blob) {
  m_contentInfo.Clear();
  m_decoded = 0;
  m_attached = blob;
  return S_OK;
}

HRESULT CP7CertListApi::Probe() {
  WQRTC_CHECK(m_attached != nullptr);
  if (m_attached == nullptr) {
    return E_UNEXPECTED;
  }
  return pki::ProbeAs<CP7ContentInfo>(g_WQASN_Pkcs7Table, *m_attached);
}

HRESULT CP7CertListApi::Decode() {
  WQRTC_CHECK(m_attached != nullptr);
  if (!m_codec.IsInitialised()) {
    HRESULT hr = pki::InitCodec(&m_codec, g_WQASN_Pkcs7Table);
    if (FAILED(hr)) {
      return hr;
    }
  }
  m_contentInfo.Clear();
  m_decoded = 0;
  if (m_attached == nullptr) {
    return E_UNEXPECTED;
  }
  uint32_t length = WQBSTR_ByteLen(*m_attached);
  // An empty blob is not an error: nothing is decoded and the object still counts as decoded.
  if (length != 0) {
    HRESULT hr = pki::MapAsnResult(
        m_contentInfo.DecodeBytes(&m_codec, pki::BlobBytes(*m_attached), length, 1));
    if (FAILED(hr)) {
      m_contentInfo.Clear();
      return hr;
    }
  }
  m_decoded = 1;
  return S_OK;
}

HRESULT CP7CertListApi::GetCertificates(WQBstr** certificates, uint32_t* count) {
  WQRTC_CHECK(m_decoded != 0 && certificates != nullptr && count != nullptr);
  if (certificates == nullptr || count == nullptr) {
    return E_POINTER;
  }
  *certificates = nullptr;
  *count = 0;
  // Content of any other type is no failure either: the caller gets S_OK, a null array and a count
  // of 0.
  auto* signedData = m_contentInfo.contentAppType == WQASN_CONTENT_SIGNED_DATA
                         ? dynamic_cast<CP7SignedData*>(m_contentInfo.content)
                         : nullptr;
  if (signedData == nullptr) {
    return S_OK;
  }
  WQBstr* array = nullptr;
  uint32_t n = 0;
  for (uint32_t i = 0; i < signedData->certificates.Count(); i++) {
    WQBstr copy = pki::CopyBytes(*signedData->certificates.At(i));
    // The result goes into its own variable, because a failed realloc leaves the old array
    // allocated and it must still be freed below with its n entries.
    auto* grown = copy != nullptr ? static_cast<WQBstr*>(realloc(array, sizeof(WQBstr) * (n + 1)))
                                  : nullptr;
    if (grown == nullptr) {
      WQBSTR_Free(copy);
      WQPKI_FreeBlobArray(array, n);
      return E_OUTOFMEMORY;
    }
    array = grown;
    array[n++] = copy;
  }
  *certificates = array;
  *count = n;
  return S_OK;
}

HRESULT CP7CertListApi::GetContentInfo(CP7ContentInfo** contentInfo) {
  WQRTC_CHECK(contentInfo != nullptr);
  if (contentInfo == nullptr) {
    return E_POINTER;
  }
  *contentInfo = &m_contentInfo;
  return S_OK;
}
