// The content key: the identity, algorithm, size and IV of the secret key
// that encrypts a container's or access file's content, with a handle to
// the key inside the crypto access service. The key object never releases
// its handle; its holder does.
#pragma once

#include <cstdint>

#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

struct IWQCA;

inline constexpr IID IID_iEncryptionKey = WQIID_Main(0x00000261);

struct iEncryptionKey : public virtual IUnknown {
  static constexpr IID kIid = IID_iEncryptionKey;
  virtual const uint8_t* GetIdPtr() = 0;  // 5
  virtual uint32_t GetAlgorithm() = 0;  // 6
  virtual uint32_t GetCoreMechanism() = 0;  // 7
  virtual uint32_t GetKeyAlgorithm() = 0;  // 8
  virtual uint32_t GetCoreKeyType() = 0;  // 9
  virtual uint32_t GetKeySize() = 0;  // 10
  virtual HRESULT GetIv(WQBstr* iv) = 0;  // 11: a copy, NULL when none
  virtual WQBstr GetIvPtr() = 0;  // 12: the key's own buffer, not a copy
  virtual uint32_t GetIvSize() = 0;  // 13
  virtual WQBstr GetIvBuffer() = 0;  // 14: the same
  virtual uint64_t GetHandle() = 0;  // 15
  virtual uint64_t GetHandleValue() = 0;  // 16
  // NULL gives 16 random bytes.
  virtual HRESULT SetId(const uint8_t* id) = 0;  // 17
  // Also sets the core mechanism, key algorithm and core key type.
  virtual HRESULT SetAlgorithm(uint32_t algorithmId) = 0;  // 18
  virtual HRESULT SetKeySize(uint32_t size) = 0;  // 19
  // A copy; NULL clears. The version follows the IV.
  virtual HRESULT SetIv(const WQBstr iv) = 0;  // 20
  virtual HRESULT SetIvBytes(const uint8_t* bytes, uint32_t length) = 0;  // 21
  virtual int32_t HasHandle() = 0;  // 22
  virtual void SetHandle(uint64_t handle) = 0;  // 23
  virtual void TakeHandle(uint64_t* handle) = 0;  // 24
  virtual uint64_t DetachHandle() = 0;  // 25
  virtual void ReleaseHandle(IWQCA* cryptoAccess) = 0;  // 26
  virtual uint64_t PushHandle(uint64_t handle) = 0;  // 27
  virtual uint64_t PopHandle() = 0;  // 28
  virtual int32_t IsHandlePushed() = 0;  // 29
  // kind set: the product's own mode policy (EnableCTSModeForVyr).
  virtual HRESULT Generate(IUnknown* cryptoAccess, uint32_t kind) = 0;  // 30
  // As Generate with a new id; the key value goes to the caller, who wipes
  // and frees it.
  virtual HRESULT GenerateWithValue(IUnknown* cryptoAccess, uint32_t kind, WQBstr* value) = 0;  // 31
  virtual HRESULT Duplicate(iEncryptionKey** out) = 0;  // 32
  // Same id, algorithm and IV.
  virtual int32_t Equals(iEncryptionKey* other) = 0;  // 33
  virtual HRESULT SetVersion(uint32_t version) = 0;  // 34
  virtual HRESULT GetVersion(uint32_t* version) = 0;  // 35
  virtual HRESULT ClearVersion() = 0;  // 36
};

HRESULT WQACC_CreateEncKey(iEncryptionKey** out);
