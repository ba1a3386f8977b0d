// The seal set of a container: for the control file, the catalogue and the
// watermark image, the digest of the stored blob and its MAC under the
// container's MAC key, kept as one tagged record.
#pragma once

#include <cstdint>

#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

inline constexpr IID IID_iYFSSeals = WQIID_Main(0x00001033);

struct iYFSSeals : public virtual IUnknown {
  static constexpr IID kIid = IID_iYFSSeals;
  // Replaces the whole set by the decoded record.
  virtual HRESULT Load(const uint8_t* bytes, uint32_t length) = 0;  // 5
  // A malloc'd record the caller frees (NULL and 0 for an empty one).
  virtual HRESULT Save(uint8_t** bytes, uint32_t* length) = 0;  // 6
  virtual uint32_t GetDigestKind() = 0;  // 7
  virtual void SetDigestKind(uint32_t kind) = 0;  // 8
  // Each out optional; a missing blob comes back as an empty string.
  virtual HRESULT GetControlFileSeal(WQBstr* digest, WQBstr* mac) = 0;  // 9
  virtual HRESULT SetControlFileSeal(const uint8_t* digest, uint32_t digestLength, const uint8_t* mac,
                                     uint32_t macLength) = 0;  // 10
  virtual HRESULT GetCatalogSeal(WQBstr* digest, WQBstr* mac) = 0;  // 11
  virtual HRESULT SetCatalogSeal(const uint8_t* digest, uint32_t digestLength, const uint8_t* mac,
                                 uint32_t macLength) = 0;  // 12
  // E_NOTFOUND when either blob of the watermark seal is missing.
  virtual HRESULT GetWatermarkSeal(WQBstr* digest, WQBstr* mac) = 0;  // 13
  virtual HRESULT SetWatermarkSeal(const uint8_t* digest, uint32_t digestLength, const uint8_t* mac,
                                   uint32_t macLength) = 0;  // 14
  virtual void ClearWatermarkSeal() = 0;  // 15
};

HRESULT WQYFS_CreateSeals(iYFSSeals** out);
