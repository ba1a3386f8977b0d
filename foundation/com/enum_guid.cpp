// The GUID enumerator behind IEnumGUID.
#include <cstdlib>
#include <cstring>

#include "foundation/rtc.h"
#include "foundation/wqcom.h"

namespace {

class CEnumGUID : public CWQInternalComRootTpl<CEnumGUID>, public virtual IEnumGUID {
 public:
  using Interfaces = WQInterfaces<CEnumGUID, IEnumGUID>;

  ~CEnumGUID() override { free(m_guids); }

  // Takes a private copy; nothing is allocated for an empty array.
  HRESULT Fill(const GUID* guids, uint32_t count) {
    if (count == 0) {
      return S_OK;
    }
    m_guids = static_cast<GUID*>(malloc(sizeof(GUID) * static_cast<size_t>(count)));
    if (m_guids == nullptr) {
      return E_OUTOFMEMORY;
    }
    memcpy(m_guids, guids, sizeof(GUID) * static_cast<size_t>(count));
    m_count = count;
    return S_OK;
  }

  HRESULT Next(uint32_t n, GUID* array, uint32_t* fetched) override {
    if (array == nullptr) {
      return E_INVALIDARG;
    }
    if (static_cast<uint64_t>(m_position) + n > UINT32_MAX) {
      // Nothing is copied; the array is left alone, as its size is in doubt.
      if (fetched != nullptr) {
        *fetched = 0;
      }
      return S_FALSE;
    }
    memset(array, 0, sizeof(GUID) * static_cast<size_t>(n));
    uint32_t copied = 0;
    while (copied < n && m_position < m_count) {
      array[copied++] = m_guids[m_position++];
    }
    if (fetched != nullptr) {
      *fetched = copied;
    }
    return copied == n ? S_OK : S_FALSE;
  }

  HRESULT Skip(uint32_t n) override {
    if (n == 0) {
      return S_OK;
    }
    if (static_cast<uint64_t>(m_position) + n > UINT32_MAX) {
      return S_FALSE;
    }
    if (m_position >= m_count) {
      return S_FALSE;
    }
    if (m_count - m_position < n) {
      m_position = m_count;
      return S_FALSE;
    }
    m_position += n;
    return S_OK;
  }

  HRESULT Reset() override {
    m_position = 0;
    return S_OK;
  }

  HRESULT Clone(IEnumGUID** out) override {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    return WQCOM_CreateEnumGUID(m_guids, m_count, out);
  }

 private:
  GUID* m_guids = nullptr;
  uint32_t m_count = 0;
  uint32_t m_position = 0;
};

}  // namespace

HRESULT WQCOM_CreateEnumGUID(const GUID* guids, uint32_t count, IEnumGUID** out) {
  WQRTC_CHECK(out != nullptr);
  if (out == nullptr || (guids == nullptr && count != 0)) {
    return E_INVALIDARG;
  }
  return CEnumGUID::CreateInstanceFilled(IEnumGUID::kIid, reinterpret_cast<void**>(out),
                                         [&](CEnumGUID* e) { return e->Fill(guids, count); });
}
