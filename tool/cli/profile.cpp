// The product profile of this program: which product it is. The values live
// once, in the foundation's product header.
#include "foundation/wqproduct.h"
#include "foundation/wqstring.h"
#include "tool/wqapp.h"

HRESULT WQAPP_GetProductId(wchar_t** out) { return WQSTR_Duplicate(WQPROD_PRODUCT_ID, out); }
HRESULT WQAPP_GetProductName(wchar_t** out) { return WQSTR_Duplicate(WQPROD_PRODUCT_NAME, out); }
uint32_t WQAPP_GetVersionMajor() { return WQPROD_VERSION_MAJOR; }
uint32_t WQAPP_GetVersionMinor() { return WQPROD_VERSION_MINOR; }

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
