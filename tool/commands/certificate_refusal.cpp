// Why a certificate file gave no access, with what the administrator can do
// about it.
#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "tool/console.h"
#include "tool/mandatory.h"

namespace {

// Text for the one reason that equals S_WQASN_CERT_IS_AN_AUTHORITY; it takes only the source name,
// not a formatted error message.
constexpr uint32_t kResAuthorityRefusedText = 0x60312;
constexpr uint32_t kResUsageRefusedText = 0x60313;
constexpr uint32_t kResCertificateRefusedText = 0x60314;

}  // namespace

// reason only selects the wording, while result is the code handed to ConsoleTellFailureRes, whose
// return value goes back to the caller. Both special reasons are matched by equality before the
// general text is tried.
HRESULT TellCertificateRefused(HRESULT reason, HRESULT result, const wchar_t* source) {
  const wchar_t* about = source != nullptr ? source : L"";
  if (reason == S_WQASN_CERT_IS_AN_AUTHORITY) {
    return ConsoleTellFailureRes(result, kResAuthorityRefusedText, about);
  }
  if (reason == S_WQASN_CERT_USAGES_DENY_WRAPPING) {
    return ConsoleTellFailureRes(result, kResUsageRefusedText, about);
  }
  wchar_t* text = WQRES_FormatErrorMessage(reason, nullptr);
  HRESULT hr = ConsoleTellFailureRes(result, kResCertificateRefusedText, about, text != nullptr ? text : L"");
  // The text is released only after the call above has read it.
  WQRES_FreeErrorMessage(text);
  return hr;
}
