// The outcome of one trust evaluation: result code, status, flag words and
// the message texts chosen from them.
#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "pki/wqtrust.h"

namespace {

// Searched in this order: the first row whose flag is in the word decides.
constexpr struct {
  uint32_t flag;
  uint32_t shortText;
  uint32_t longText;
} kMessages[] = {
    {0x00000004, 0x8007A, 0x80085}, {WQTRUST_ERR_TIME, 0x8007B, 0x80086},
    {WQTRUST_ERR_SIGNATURE, 0x8007C, 0x80087}, {WQTRUST_ERR_DISTRUSTED, 0x8007E, 0x80089},
    {WQTRUST_ERR_USAGE, 0x80080, 0x8008B}, {WQTRUST_ERR_NO_ANCHOR, 0x8007D, 0x80088},
    {WQTRUST_INFO_CHECKED, 0x8007F, 0x8008A},
};
// For a word with bits set that no row knows; the word itself is formatted into the text.
constexpr uint32_t kFallbackShort = 0x80079;
constexpr uint32_t kFallbackLong = 0x80084;

// Written through iWQTrustResultInternal and read through iWQTrustResult. The result code governs
// the readers: while it is a failure they return it in place of their values.
class CWQTrustResult : public CWQInternalComRootTpl<CWQTrustResult>,
                       public virtual iWQTrustResult,
                       public virtual iWQTrustResultInternal {
 public:
  using Interfaces = WQInterfaces<CWQTrustResult, iWQTrustResult, iWQTrustResultInternal>;

  HRESULT GetResult() override { return m_result; }

  HRESULT GetStatus(uint32_t* status) override {
    if (status == nullptr) {
      return E_POINTER;
    }
    // The status is written even on failure, so a caller who ignores the return code still reads
    // "not trusted".
    if (FAILED(m_result)) {
      *status = WQTRUST_STATUS_NOT_TRUSTED;
      return m_result;
    }
    *status = m_status;
    return S_OK;
  }

  HRESULT GetMessage(wchar_t** text, uint32_t longForm) override {
    if (text == nullptr) {
      return E_POINTER;
    }
    *text = nullptr;
    if (FAILED(m_result)) {
      return m_result;
    }
    // Errors hide information: with WQTRUST_ERR_TIME and WQTRUST_INFO_CHECKED both set, only the
    // time error is told, as 0x8007B or, in the long form, 0x80086.
    const uint32_t word = m_errorFlags != 0 ? m_errorFlags : m_infoFlags;
    // Nothing to tell is not an error: S_FALSE with a null text, so callers must check the pointer
    // and not just SUCCEEDED.
    if (word == 0) {
      return S_FALSE;
    }
    for (const auto& row : kMessages) {
      if ((word & row.flag) != 0) {
        return HandOut(WQRES_LoadString(longForm != 0 ? row.longText : row.shortText), text);
      }
    }
    return HandOut(WQRES_FormatString(longForm != 0 ? kFallbackLong : kFallbackShort, word), text);
  }

  HRESULT GetErrorFlags(uint32_t* flags) override { return Hand(m_errorFlags, flags); }
  HRESULT GetInfoFlags(uint32_t* flags) override { return Hand(m_infoFlags, flags); }
  HRESULT GetDetail(uint32_t* detail) override { return Hand(m_detail, detail); }

  // Clears the flag words and the detail only; the result code and the status keep their values.
  HRESULT Reset() override {
    m_errorFlags = 0;
    m_infoFlags = 0;
    m_detail = 0;
    return S_OK;
  }
  // Bits accumulate over calls; taking one back needs ClearErrorFlags.
  HRESULT SetErrorFlags(uint32_t bits) override {
    m_errorFlags |= bits;
    return S_OK;
  }
  HRESULT ClearErrorFlags(uint32_t bits) override {
    m_errorFlags &= ~bits;
    return S_OK;
  }
  HRESULT SetInfoFlags(uint32_t bits) override {
    m_infoFlags |= bits;
    return S_OK;
  }
  HRESULT ClearInfoFlags(uint32_t bits) override {
    m_infoFlags &= ~bits;
    return S_OK;
  }
  HRESULT SetResult(HRESULT result) override {
    m_result = result;
    return S_OK;
  }
  HRESULT SetStatus(uint32_t status) override {
    m_status = status;
    return S_OK;
  }

 private:
  // The caller frees the text with free(): hand out a copy of our own, as
  // the resource layer answers a failed allocation with a static text.
  static HRESULT HandOut(wchar_t* loaded, wchar_t** text) {
    // Takes over the loaded text and releases it whether or not the copy succeeds.
    wchar_t* copy = nullptr;
    const HRESULT hr = loaded != nullptr ? WQSTR_Duplicate(loaded, &copy) : E_OUTOFMEMORY;
    WQRES_FreeString(loaded);
    *text = SUCCEEDED(hr) ? copy : nullptr;
    return SUCCEEDED(hr) ? S_OK : E_OUTOFMEMORY;
  }

  // The shared body of the flag and detail getters. On a failed result the output is not written.
  HRESULT Hand(uint32_t value, uint32_t* out) const {
    if (out == nullptr) {
      return E_POINTER;
    }
    if (FAILED(m_result)) {
      return m_result;
    }
    *out = value;
    return S_OK;
  }

  // Starts as a failure, so a result that nobody filled in cannot pass for a successful
  // evaluation.
  HRESULT m_result = E_INTERNAL;
  uint32_t m_status = 0;
  uint32_t m_errorFlags = 0;
  uint32_t m_infoFlags = 0;
  uint32_t m_detail = 0;
};

}  // namespace

HRESULT WQPKI_CreateTrustResult(iWQTrustResult** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWQInternalComRootTpl<CWQTrustResult>::CreateInstance(IID_iWQTrustResult, reinterpret_cast<void**>(out));
}
