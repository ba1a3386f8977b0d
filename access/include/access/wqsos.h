// The SOS list of an access file or container: entries of a 16-byte id, a
// data byte string and an optional extra byte string, held, copied and
// stored without being interpreted. The stored form admits one entry.
#pragma once

#include <cstdint>

#include "access/wqctl.h"
#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

inline constexpr IID IID_iCtlSos = WQIID_Main(0x00000104);

// Positions count from 1.
struct iCtlSos : public virtual IUnknown {
  static constexpr IID kIid = IID_iCtlSos;
  // Appends copies; extra may be NULL. E_INVALIDARG for a NULL id or data
  // (nothing added).
  virtual HRESULT Add(const GUID* id, const WQBstr extra, const WQBstr data) = 0;  // 5
  // Position of the first entry with the id, 0 when none. Each out optional,
  // set to NULL first, then to copies on a match.
  virtual uint32_t Find(const GUID* id, WQBstr* extra, WQBstr* data) = 0;  // 6
  virtual uint32_t GetCount() = 0;  // 7
  // Each out optional; E_NOTFOUND for position 0 or past the end.
  virtual HRESULT GetAt(uint32_t position, GUID* id, WQBstr* extra, WQBstr* data) = 0;  // 8
  virtual HRESULT Remove(uint32_t position) = 0;  // 9
};

// An empty list with one reference; E_INVALIDARG for a NULL out pointer.
HRESULT WQACC_CreateCtlSos(iCtlSos** out);
