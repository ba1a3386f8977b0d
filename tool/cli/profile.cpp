// The product profile of this program: which product it is.
#include "foundation/wqstring.h"
#include "tool/wqapp.h"

namespace {
constexpr const wchar_t* kProductId = L"vyr_pro";
constexpr const wchar_t* kProductName = L"VYRPRO";
constexpr uint32_t kVersionMajor = 25;
constexpr uint32_t kVersionMinor = 1;
}  // namespace

HRESULT WQAPP_GetProductId(wchar_t** out) { return WQSTR_Duplicate(kProductId, out); }
HRESULT WQAPP_GetProductName(wchar_t** out) { return WQSTR_Duplicate(kProductName, out); }
uint32_t WQAPP_GetVersionMajor() { return kVersionMajor; }
uint32_t WQAPP_GetVersionMinor() { return kVersionMinor; }
