// The compound-file seal: a MAC over the digests of every block of a whole
// compound file, kept in a stream of that file whose data is one contiguous
// range; its own bytes count as 0xA5 while the file is digested, and its
// record is written straight into that range through the raw medium.
#pragma once

#include <cstdint>

#include "access/wqenckey.h"
#include "cfstorage/stginterfaces.h"
#include "container/wqbinseal.h"
#include "foundation/wqcom.h"

inline constexpr IID IID_iWQCFSTGSeal = WQIID_Second(0x00000098);

// Policies read by the seal.
inline constexpr uint32_t kWQPolicyHashAlgorithmIndex = 58;

// Digest blocks unless a stored seal says otherwise.
inline constexpr uint32_t WQCFSEAL_BLOCK_SIZE = 0x100000;

// (callback data, bytes digested so far, file size, block size); a negative
// result stops the digesting.
typedef HRESULT (*WQCFSealProgress)(void* data, uint64_t done, uint64_t total, uint32_t blockSize);

struct WQCFSealInfo {
  uint32_t digestKind;
  uint32_t reserved[4];  // left as the caller set them
  uint32_t state;        // the binary seal's
  uint64_t sealTime;
};

struct iWQCFSTGSeal : public virtual IUnknown {
  static constexpr IID kIid = IID_iWQCFSTGSeal;
  virtual HRESULT Init(uint32_t mode, const wchar_t* streamName) = 0;  // 5
  virtual HRESULT WriteSealKeyed(IStorage* root, IUnknown* cryptoAccess, iEncryptionKey* key,
                                 WQCFSealProgress progress, void* data) = 0;  // 6
  virtual HRESULT WriteSeal(IStorage* root, IUnknown* cryptoAccess, iEncryptionKey* key, WQCFSealProgress progress,
                            void* data) = 0;  // 7
  virtual HRESULT VerifySealKeyed(IStorage* root, IUnknown* cryptoAccess, iEncryptionKey* key,
                                  WQCFSealProgress progress, void* data) = 0;  // 8
  virtual HRESULT VerifySeal(IStorage* root, IUnknown* cryptoAccess, iEncryptionKey* key, WQCFSealProgress progress,
                             void* data) = 0;  // 9
  virtual HRESULT GetInfo(WQCFSealInfo* info) = 0;  // 10
  virtual HRESULT SetMacAlgorithm(uint32_t id) = 0;  // 11
  virtual HRESULT SetDigestKind(uint32_t kind) = 0;  // 12
};

HRESULT WQYFS_CreateCFSTGSeal(iWQCFSTGSeal** out);
