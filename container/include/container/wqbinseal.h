// The binary seal: a keyed MAC over one byte string, kept with its record.
// Direct mode computes the MAC with the given key; keyed mode with a MAC key
// of its own, made for the seal and kept wrapped under the given key.
#pragma once

#include <cstdint>

#include "access/wqctl.h"
#include "access/wqenckey.h"
#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

inline constexpr IID IID_iWQBinarySeal = WQIID_Second(0x00000099);

inline constexpr HRESULT E_SEAL_NO_KEY_HANDLE = static_cast<HRESULT>(0x807A0287u);
inline constexpr HRESULT E_SEAL_NOTHING_TO_VERIFY = static_cast<HRESULT>(0x807A0288u);
inline constexpr HRESULT E_SEAL_MISMATCH = static_cast<HRESULT>(0x807A0289u);
inline constexpr HRESULT E_SEAL_NOT_CONTIGUOUS = static_cast<HRESULT>(0x807A0290u);

// State of the last seal or check.
enum : uint32_t {
  WQSEAL_STATE_NONE = 0,
  WQSEAL_STATE_NO_VALUE = 1,
  WQSEAL_STATE_MATCH = 2,
  WQSEAL_STATE_MISMATCH = 3,
};

struct iWQBinarySeal : public virtual IUnknown {
  static constexpr IID kIid = IID_iWQBinarySeal;
  virtual void SetKind(uint32_t mode) = 0;  // 5: 0 direct, other keyed
  virtual HRESULT Init(IUnknown* cryptoAccess, iEncryptionKey* key) = 0;  // 6
  virtual HRESULT Seal(IUnknown* cryptoAccess, iEncryptionKey* key, const WQBstr data) = 0;  // 7
  virtual HRESULT SealDirect(IUnknown* cryptoAccess, iEncryptionKey* key, const WQBstr data) = 0;  // 8
  virtual HRESULT Verify(IUnknown* cryptoAccess, iEncryptionKey* key, const WQBstr data) = 0;  // 9
  virtual HRESULT VerifyDirect(IUnknown* cryptoAccess, iEncryptionKey* key, const WQBstr data) = 0;  // 10
  virtual uint32_t GetState() = 0;  // 11
  virtual HRESULT Clone(iWQBinarySeal** out) = 0;  // 12
  virtual int32_t IsEmpty() = 0;  // 13
  virtual HRESULT SetMacAlgorithm(uint32_t id) = 0;  // 14: 51, 52 or 53
  virtual HRESULT GetMacAlgorithm(uint32_t* id) = 0;  // 15
  virtual HRESULT GetSealSize(uint32_t* size) = 0;  // 16
  virtual HRESULT Reset() = 0;  // 17: the value zeroed, or made zero at its final size
};

HRESULT WQYFS_CreateBinarySeal(iWQBinarySeal** out);
