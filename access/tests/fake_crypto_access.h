// A crypto access object with only the operations the content key and the
// algorithm choice ask for: key lengths, and keys generated with an IV.
#pragma once

#include <cstring>
#include <vector>

#include "cryptoaccess/wqca.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

namespace accesstest {

// Answers key length checks and key generation with fixed, predictable values and records the
// arguments for a test to inspect. Both public generators go through Generate, which differs only
// in whether the key value is returned too. A test can preset the result and the next handle; the
// remaining operations return E_NOTIMPL. Make returns the object with one reference, which the
// caller must release.
class FakeCryptoAccess : public CWQInternalComRootTpl<FakeCryptoAccess>,
                         public virtual IWQCA2,
                         public virtual IWQCA3,
                         public virtual IWQCA6 {
 public:
  using Interfaces = WQInterfaces<FakeCryptoAccess, IWQCA2, IWQCA3, IWQCA6>;

  static FakeCryptoAccess* Make() {
    auto* f = new FakeCryptoAccess();
    f->AddRef();
    return f;
  }

  // What was asked last.
  uint32_t askedKeyAlgorithm = 0;
  // Recorded before the length is judged, so a refused request can be seen here as well.
  uint32_t askedBits = 0;
  // Changes only when generation goes ahead; after a forced failure it still shows the previous
  // successful call.
  uint32_t generatedLength = 0;
  uint8_t generatedId[16] = {};
  // A failure code set here makes both generators return it at once, without recording the
  // request, writing outputs or using up a handle.
  HRESULT generateResult = S_OK;
  // Rises by one with each generated key, so the first is 0x42 and the next 0x43, and a test can
  // tell keys apart.
  uint64_t nextHandle = 0x42;

  HRESULT Initialize(uint32_t) override { return E_NOTIMPL; }
  HRESULT FindKeysFull(const WQAccessDescription*, uint32_t, const uint64_t*, uint32_t, uint32_t, uint32_t,
                       WQCAKeyInfo*) override {
    return E_NOTIMPL;
  }
  HRESULT CloseSession(int64_t) override { return E_NOTIMPL; }
  HRESULT SignInit(uint32_t, uint32_t, uint64_t, int64_t*) override { return E_NOTIMPL; }
  HRESULT SignUpdate(int64_t, const WQBstr) override { return E_NOTIMPL; }
  HRESULT SignFinal(int64_t, WQBstr*) override { return E_NOTIMPL; }
  HRESULT VerifyInit(uint32_t, uint32_t, const WQBstr, const WQBstr, const WQBstr, int64_t*) override {
    return E_NOTIMPL;
  }
  HRESULT VerifyUpdate(int64_t, const WQBstr) override { return E_NOTIMPL; }
  HRESULT VerifyFinal(int64_t) override { return E_NOTIMPL; }

  // Single-length keys of 128, 192 or 256 bits with a 16-byte block;
  // double-length keys of twice that and no IV.
  HRESULT CheckKeyLength(uint32_t keyAlgorithm, uint32_t bits, uint32_t* usableBits, uint32_t* ivLength) override {
    askedKeyAlgorithm = keyAlgorithm;
    askedBits = bits;
    const bool twice = IsDouble(keyAlgorithm);
    // A double-length key is judged by its half: 512 bits count as 256 and pass, while 128 bits
    // count as 64 and are refused. For a single-length algorithm 128 bits pass.
    const uint32_t single = twice ? bits / 2 : bits;
    if (single != 128 && single != 192 && single != 256) {
      // Leaves both outputs untouched, so a caller must not read them after a refusal.
      return E_WQ_CRYPTO_KEY_INVALID;
    }
    *usableBits = bits;
    *ivLength = twice ? 0 : 16;
    return S_OK;
  }

  HRESULT GetTokenObjectHandle(uint64_t, uint64_t*) override { return E_NOTIMPL; }
  HRESULT GetContainerKeyInfo(uint64_t, WQCAKeyDescription*) override { return E_NOTIMPL; }
  HRESULT GenerateKeyWithIv(uint32_t keyAlgorithm, uint32_t keyLength, const uint8_t* keyId, uint64_t* key,
                            WQBstr* iv) override {
    // The null value pointer tells Generate that the caller does not want the key bytes.
    return Generate(keyAlgorithm, keyLength, keyId, key, iv, nullptr);
  }

  HRESULT GenerateKeyWithValue(uint32_t keyAlgorithm, uint32_t keyLength, const uint8_t* keyId, uint64_t* key,
                               WQBstr* iv, WQBstr* value) override {
    return Generate(keyAlgorithm, keyLength, keyId, key, iv, value);
  }
  HRESULT ImportKey(uint32_t, const uint8_t*, const WQBstr, uint64_t*) override { return E_NOTIMPL; }

 private:
  // This one list decides both the length rule and the IV, so CheckKeyLength and Generate agree:
  // IV length 0 there means a null IV here.
  static bool IsDouble(uint32_t keyAlgorithm) {
    return keyAlgorithm == 10 || keyAlgorithm == 11 || keyAlgorithm == 18 || keyAlgorithm == 19 ||
           keyAlgorithm == 21;
  }

  HRESULT Generate(uint32_t keyAlgorithm, uint32_t keyLength, const uint8_t* keyId, uint64_t* key, WQBstr* iv,
                   WQBstr* value) {
    if (FAILED(generateResult)) {
      return generateResult;
    }
    generatedLength = keyLength;
    // Always copies 16 bytes, so keyId must point to a full id and cannot be null.
    memcpy(generatedId, keyId, 16);
    *key = nextHandle++;
    *iv = nullptr;
    // Single-length algorithms get the fixed IV A0, A1 up to AF, so a test can compare it byte by
    // byte.
    if (!IsDouble(keyAlgorithm)) {
      uint8_t bytes[16];
      for (int i = 0; i < 16; ++i) {
        bytes[i] = static_cast<uint8_t>(0xA0 + i);
      }
      *iv = WQBSTR_AllocBytes(bytes, 16);
    }
    if (value != nullptr) {
      // keyLength counts bytes, unlike the bits in CheckKeyLength: a length of 32 gives 32 bytes
      // of 0x33.
      std::vector<uint8_t> v(keyLength, 0x33);
      *value = WQBSTR_AllocBytes(v.data(), keyLength);
    }
    return S_OK;
  }
};

}  // namespace accesstest
