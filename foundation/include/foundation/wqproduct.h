// Product identity: this program's profile, and the product codes of the
// family ({0000BBBB-VVVE-PPPP-QQQQ-7E3B9A0C41D5}: build, version, edition,
// product and family fields), their parsing and display names.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

// Product flags of a parsed code.
inline constexpr uint32_t WQPROD_FLAG_OTHER_FAMILY = 0x10000000;

// This program's profile.
inline constexpr const wchar_t* WQPROD_PRODUCT_ID = L"vyr_pro";
inline constexpr const wchar_t* WQPROD_PRODUCT_NAME = L"VYRPRO";
inline constexpr const wchar_t* WQPROD_COMPANY = L"KORVO";
inline constexpr uint32_t WQPROD_VERSION_MAJOR = 25;
inline constexpr uint32_t WQPROD_VERSION_MINOR = 1;
inline constexpr uint32_t WQPROD_VERSION_BUILD = 11;
// The maker's web address (a setting).
inline constexpr const wchar_t* WQPROD_WEB_ADDRESS = L"https://www.korvo.example/";

// Catalogue ids of the edition texts.
inline constexpr uint32_t WQPROD_TEXT_EDITION_EVALUATION = 0xC0024;
inline constexpr uint32_t WQPROD_TEXT_EDITION_STANDARD = 0xC0025;
inline constexpr uint32_t WQPROD_TEXT_EDITION_LIMITED = 0xC0026;
inline constexpr uint32_t WQPROD_TEXT_EDITION_SERVER = 0xC0027;
inline constexpr uint32_t WQPROD_TEXT_EDITION_PRO = 0xC0028;
inline constexpr uint32_t WQPROD_TEXT_EDITION_GUEST = 0xC0029;
inline constexpr uint32_t WQPROD_TEXT_EDITION_EVALUATION_NOTE = 0xC002A;

// A new code (malloc'd), NULL when the version cannot be encoded.
wchar_t* MakeProductCode(const wchar_t* familyField, const wchar_t* productField, uint32_t editionFlags,
                         uint32_t major, uint32_t minor, uint32_t build);
HRESULT ParseProductCode(const wchar_t* code, uint32_t* flags);
// The same over the product fields 4CA8 (0x10000) and 9CA8 (0x100000) only;
// nothing here calls it.
HRESULT ParseProductCodeNarrow(const wchar_t* code, uint32_t* flags);
HRESULT ParseProductVersion(const wchar_t* code, uint32_t* major, uint32_t* minor, uint32_t* build);
// *result 1, 0 or -1 as the code's version is higher, equal or lower.
HRESULT CompareProductVersion(const wchar_t* code, uint32_t major, uint32_t minor, uint32_t build,
                              int32_t* result);
// Both display names with their edition word (new strings; either out may
// be NULL).
HRESULT ProductDisplayName(const wchar_t* code, wchar_t** upper, wchar_t** mixed);
// kind bits: 0x01 major, 0x02 minor, 0x04 build, 0x08 the year form.
HRESULT WQPROD_FormatVersion(uint32_t major, uint32_t minor, uint32_t build, uint32_t kind, wchar_t** out);
HRESULT WQPROD_GetNameAndVersion(const wchar_t* code, wchar_t** out);
HRESULT WQPROD_ParseVersionText(const wchar_t* text, uint32_t* major, uint32_t* minor, uint32_t* build);

// This program's product code (new copy) and its decoded flags.
HRESULT WQPROD_GetProductCodeAndFlags(const wchar_t* ignored, wchar_t** code, uint32_t* flags);
HRESULT WQPROD_GetVersion(const wchar_t* ignored, uint32_t* major, uint32_t* minor, uint32_t* build);
HRESULT WQPROD_GetVersionText(const wchar_t* ignored, wchar_t** out);
// The program's version; the code is only checked, each out may be NULL.
HRESULT WQPROD_GetVersionOf(const wchar_t* code, uint32_t* major, uint32_t* minor, uint32_t* build);
// WQPROD_FormatVersion of the program's version with the given kind.
HRESULT WQPROD_GetVersionTextOf(const wchar_t* code, uint32_t kind, wchar_t** out);
HRESULT WQPROD_QueryProductName(const wchar_t* code, wchar_t** out);
// A new copy of the product name; the first argument is not looked at.
HRESULT WQPROD_GetProductName(const wchar_t* ignored, wchar_t** out);
HRESULT WQPROD_GetCompanyName(const wchar_t* code, wchar_t** out);
HRESULT WQPROD_GetWebAddress(const wchar_t* code, wchar_t** out);
// Fills each non-NULL out: name, company, web address, version texts of
// kinds 3, 4 and 0, the edition text and its second text (catalogue), a copy
// of the code and its flags. Every requested text is non-NULL on success.
HRESULT WQPROD_GetProductInfo(wchar_t** name, wchar_t** company, wchar_t** web, wchar_t** version3,
                              wchar_t** version4, wchar_t** version0, wchar_t** edition, wchar_t** edition2,
                              wchar_t** code, uint32_t* flags);

// Four further queries of the family, which this program does not answer:
// E_NOTIMPL; the third refuses a non-NULL argument with E_INVALIDARG, the
// fourth sets *out to NULL first.
HRESULT WQPROD_FurtherQuery1();
HRESULT WQPROD_FurtherQuery2();
HRESULT WQPROD_FurtherQueryRefusingArgument(const void* argument);
HRESULT WQPROD_FurtherQueryClearingOut(wchar_t** out);
