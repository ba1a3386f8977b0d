// The crypto access service's part of the provider function table: filling
// the table, the counted start and release of the software provider, slot 0
// and the fixed forms of key generation. They live beside the core until
// that service exists; its start will then also read the generator choice,
// the generator settings and an extension module from its policies and
// settings store. Until then the first start runs the default generator
// (HASH_SHA512) with no settings, no saved state and no module.
#include <mutex>

#include "cryptocore/asymops.h"
#include "cryptocore/keywrap.h"
#include "cryptocore/password.h"
#include "cryptocore/provider.h"
#include "cryptocore/random.h"
#include "cryptocore/symmetric.h"
#include "foundation/rtc.h"

namespace {

// Starts and releases of the provider, one at a time.
std::mutex g_providerLock;
int32_t g_providerStarts = 0;  // guarded by g_providerLock

}  // namespace

HRESULT WQCC_InitProviderTable(WQCryptoProviderTable* table) {
  WQRTC_CHECK(table != nullptr);
  if (table == nullptr) {
    return E_INVALIDARG;
  }
  *table = WQCryptoProviderTable{
      WQCC_Unsupported,
      WQCC_ReleaseProvider,
      WQCC_GetBlockSize,
      WQCC_GetOutputLength,
      WQCC_AddEntropy,
      WQCC_GenerateRandom,
      WQCC_CreatePasswordKey,
      WQCC_DeriveBytesFromPassword,
      WQCC_PasswordMac,
      WQCC_DeriveKeyFromPassword,
      WQCC_UnwrapKey,
      WQCC_WrapKey,
      WQCC_Encrypt,
      WQCC_Decrypt,
      WQCC_EncryptGcm,
      WQCC_DecryptGcm,
      WQCC_EncryptDataUnits,
      WQCC_DecryptDataUnits,
      WQCC_ImportSecretKey,
      WQCC_GenerateKey,
      WQCC_CreateRsaKey,
      WQCC_RsaUnwrapKey,
      WQCC_RsaWrapKey,
      WQCC_RsaEncrypt,
      WQCC_DestroyKey,
      WQCC_DuplicateKey,
      WQCC_GetKeyLength,
      WQCC_GetKeyType,
      WQCC_GetObjectCount,
      WQCC_RsaDecrypt,
      WQCC_HashInit,
      WQCC_HashUpdate,
      WQCC_HashFinal,
      WQCC_SignInit,
      WQCC_SignUpdate,
      WQCC_SignFinal,
      WQCC_VerifyInit,
      WQCC_VerifyUpdate,
      WQCC_VerifyFinal,
      WQCC_AbortSession,
      WQCC_CheckKeyLength,
      nullptr,
      WQCC_GenerateKeyIv,
      WQCC_SetKeyId,
      WQCC_FindKeyById,
      WQCC_GetKeyId,
      WQCC_GenerateKeyIvValue,
      WQCC_EncryptDataUnitsEiv,
      WQCC_DecryptDataUnitsEiv,
      WQCC_HmacCompute,
      WQCC_GenerateKeyIvValueNoFlag,
      WQCC_GenerateKeyEx,
  };
  return S_OK;
}

HRESULT WQCA_StartProvider(const WQCryptoProviderTable* table) {
  WQRTC_CHECK(table != nullptr);
  if (table == nullptr) {
    return E_INVALIDARG;
  }
  if (table->GetBlockSize != WQCC_GetBlockSize || table->ReleaseProvider != WQCC_ReleaseProvider) {
    return E_UNEXPECTED;
  }
  std::lock_guard<std::mutex> guard(g_providerLock);
  if (g_providerStarts++ != 0) {
    return S_FALSE;
  }
  // A generator that cannot start shows later as "no generator" in the
  // entries that need one; only the core's own start decides this result.
  (void)WQCC_RngInitialize(WQCC_RNG_HASH_SHA512, WQCC_RNG_FLAG_SELFTEST, 0, nullptr, 0, nullptr, 0, nullptr);
  const HRESULT hr = WQCC_Initialize(WQCC_INIT_SELFTESTS);
  return hr > 0 ? S_OK : hr;
}

void WQCC_ReleaseProvider() {
  std::lock_guard<std::mutex> guard(g_providerLock);
  const int32_t before = g_providerStarts--;
  if (before == 1) {
    WQCC_Finalize();
    WQCC_RngFinalize();
  } else if (before <= 0) {
    g_providerStarts = 0;
  }
}

HRESULT WQCC_Unsupported() { return E_FAIL; }

HRESULT WQCC_GenerateKey(uint32_t type, uint32_t keyLength, WQCC_KeyHandle* key) {
  return WQCC_GenerateKeyEx(type, keyLength, 1, key, nullptr, 0, nullptr);
}

HRESULT WQCC_GenerateKeyIv(uint32_t type, uint32_t keyLength, WQCC_KeyHandle* key, uint8_t* iv, uint32_t ivLength) {
  return WQCC_GenerateKeyEx(type, keyLength, 1, key, iv, ivLength, nullptr);
}

HRESULT WQCC_GenerateKeyIvValue(uint32_t type, uint32_t keyLength, WQCC_KeyHandle* key, uint8_t* iv,
                                uint32_t ivLength, uint8_t* keyCopy) {
  return WQCC_GenerateKeyEx(type, keyLength, 1, key, iv, ivLength, keyCopy);
}

HRESULT WQCC_GenerateKeyIvValueNoFlag(uint32_t type, uint32_t keyLength, WQCC_KeyHandle* key, uint8_t* iv,
                                      uint32_t ivLength, uint8_t* keyCopy) {
  return WQCC_GenerateKeyEx(type, keyLength, 0, key, iv, ivLength, keyCopy);
}
