// Two small records carried inside the control file: the control content (a
// 16-byte value with a data blob) and the control properties (optional
// values describing how and where the container was made).
#pragma once

#include <cstdint>

#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

inline constexpr IID IID_iCtlContent = WQIID_Main(0x000000D5);
inline constexpr IID IID_iEncryptedFileProperties = WQIID_Main(0x00000200);

// Link type the container control stores with its links.
inline constexpr GUID WQYFS_LINK_TYPE = WQIID_Main(0x00000F80);

struct iCtlContent : public virtual IUnknown {
  static constexpr IID kIid = IID_iCtlContent;
  virtual HRESULT GetGuid(uint8_t value[16]) = 0;  // 5
  virtual HRESULT SetGuid(const uint8_t value[16]) = 0;  // 6
  // S_FALSE and nothing handed out when there is no data.
  virtual HRESULT GetData(WQBstr* data) = 0;  // 7
  // A copy; NULL clears.
  virtual HRESULT SetData(const WQBstr data) = 0;  // 8
};

// Getters hand out malloc copies the caller frees (NULL and S_FALSE when the
// value is absent); setters store copies, NULL clears.
struct iEncryptedFileProperties : public virtual IUnknown {
  static constexpr IID kIid = IID_iEncryptedFileProperties;
  virtual HRESULT GetProductCode(wchar_t** text) = 0;  // 5
  virtual HRESULT SetProductCode(const wchar_t* text) = 0;  // 6
  virtual HRESULT GetLinkType(uint8_t** value16) = 0;  // 7
  virtual HRESULT SetLinkType(const uint8_t* value16) = 0;  // 8
  virtual HRESULT GetLinkId(uint8_t** value16) = 0;  // 9
  virtual HRESULT SetLinkId(const uint8_t* value16) = 0;  // 10
  virtual HRESULT GetLinkText(wchar_t** text) = 0;  // 11
  virtual HRESULT SetLinkText(const wchar_t* text) = 0;  // 12
  // S_FALSE with the out value untouched when there is no time.
  virtual HRESULT GetCreationTime(uint64_t* time) = 0;  // 13
  virtual HRESULT SetCreationTime(const uint64_t* time) = 0;  // 14
  virtual HRESULT GetPoliciesId(wchar_t** text) = 0;  // 15
  virtual HRESULT SetPoliciesId(const wchar_t* text) = 0;  // 16
  virtual HRESULT GetWatermarkPath(wchar_t** text) = 0;  // 17
  virtual HRESULT SetWatermarkPath(const wchar_t* text) = 0;  // 18
  virtual HRESULT GetWatermarkForced(uint32_t* forced) = 0;  // 19
  virtual HRESULT SetWatermarkForced(uint32_t forced) = 0;  // 20
  virtual HRESULT GetNumbers(uint32_t* a, uint32_t* b) = 0;  // 21
  virtual HRESULT SetNumbers(uint32_t a, uint32_t b) = 0;  // 22
};

// A new, empty content (value zero, no data); answers iCtlContent,
// iCtlEncoderDecoder and iCtlObject.
HRESULT WQYFS_CreateCtlContent(iCtlContent** out);
// New, empty properties; answers iEncryptedFileProperties and
// iCtlEncoderDecoder.
HRESULT WQYFS_CreateEncFileProperties(iEncryptedFileProperties** out);
