// The product profile of this program: which product it is. The values live
// once, in the foundation's product header.
#include "foundation/wqproduct.h"
#include "foundation/wqstring.h"
#include "tool/wqapp.h"

HRESULT WQAPP_GetProductId(wchar_t** out) { return WQSTR_Duplicate(WQPROD_PRODUCT_ID, out); }
HRESULT WQAPP_GetProductName(wchar_t** out) { return WQSTR_Duplicate(WQPROD_PRODUCT_NAME, out); }
uint32_t WQAPP_GetVersionMajor() { return WQPROD_VERSION_MAJOR; }
uint32_t WQAPP_GetVersionMinor() { return WQPROD_VERSION_MINOR; }
uint32_t WQAPP_GetVersionBuild() { return WQPROD_VERSION_BUILD; }
HRESULT WQAPP_GetCompanyName(wchar_t** out) { return WQSTR_Duplicate(WQPROD_COMPANY, out); }
HRESULT WQAPP_GetWebAddress(wchar_t** out) { return WQSTR_Duplicate(WQPROD_WEB_ADDRESS, out); }

wchar_t* WQAPP_BuildProductCode() {
  return MakeProductCode(L"8868", L"2CA8", 0, WQPROD_VERSION_MAJOR, WQPROD_VERSION_MINOR,
                         WQPROD_VERSION_BUILD);
}

HRESULT WQAPP_GetDefaultWatermarkImage(void** image) {
  if (image != nullptr) {
    *image = nullptr;  // this program brings no watermark image
  }
  return S_OK;
}

int WQAPP_IsSupportedLanguage(uint32_t windowsLanguageId) {
  switch (windowsLanguageId) {
    case 1031: case 1033: case 1034: case 1036: case 1040: case 1042: case 1043: case 2070:
      return 1;
    default:
      return 0;
  }
}

// Fixed answers the profile of every program of the family carries; nothing
// in this program asks for them.
const wchar_t* WQAPP_GetFixedText() { return L"X12"; }
uint32_t WQAPP_GetFixedNumber1() { return 0; }
uint32_t WQAPP_GetFixedNumber2() { return 1; }
uint32_t WQAPP_GetFixedNumber3() { return 2; }
uint32_t WQAPP_GetFixedNumber4() { return 1; }
uint32_t WQAPP_GetFixedNumber5() { return 1114445; }
uint32_t WQAPP_GetFixedNumber6() { return 0; }
HRESULT WQAPP_NotImplemented1() { return E_NOTIMPL; }
HRESULT WQAPP_NotImplemented2() { return E_NOTIMPL; }
HRESULT WQAPP_NotImplemented3() { return E_NOTIMPL; }
HRESULT WQAPP_NotImplemented4() { return E_NOTIMPL; }
HRESULT WQAPP_NotImplemented5() { return E_NOTIMPL; }
