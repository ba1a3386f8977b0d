// The provider function table: its 52 slots, slot 0, the fixed forms of
// key generation, and the alternative provider that this platform lacks.

#include "cryptoaccess/wqcaprovider.h"
#include "cryptocore/asymops.h"
#include "cryptocore/keywrap.h"
#include "cryptocore/password.h"
#include "cryptocore/random.h"
#include "cryptocore/symmetric.h"
#include "foundation/rtc.h"
#include "foundation/wqproc.h"

// Slots are filled by position: each initializer lands in the member declared at the same place in
// WQCryptoProviderTable, so an entry added or moved here must move there too. Where two neighbours
// share a signature, the compiler would not notice a swap. Counted from 0, slot 41 is null, so a
// caller must test it before calling through it.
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

// The GetBlockSize slot serves as the table's identity, compared by address and not called. On the
// core path a first start gives S_OK and a further one S_FALSE while the count is above zero, so
// callers should test for failure, not for S_OK.
HRESULT WQCA_StartProvider(const WQCryptoProviderTable* table) {
  WQRTC_CHECK(table != nullptr);
  if (table == nullptr) {
    return E_INVALIDARG;
  }
  if (table->GetBlockSize == WQCC_GetBlockSize) {
    return WQCA_StartCryptoCore(table);
  }
  if (table->GetBlockSize == WQCA_AlternativeMarker) {
    return WQCA_StartAlternativeProvider(table);
  }
  // A zeroed or foreign table ends here, before the start count is touched.
  return E_UNEXPECTED;
}

HRESULT WQCC_Unsupported() { return E_FAIL; }

// Passes 1 as the third argument and asks for neither an IV nor a copy of the key bytes.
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

// Differs from WQCC_GenerateKeyIvValue only in the third argument, 0 instead of 1.
HRESULT WQCC_GenerateKeyIvValueNoFlag(uint32_t type, uint32_t keyLength, WQCC_KeyHandle* key, uint8_t* iv,
                                      uint32_t ivLength, uint8_t* keyCopy) {
  return WQCC_GenerateKeyEx(type, keyLength, 0, key, iv, ivLength, keyCopy);
}

// --- the alternative provider --------------------------------------------------------


HRESULT WQCA_SetUpAlternativeProvider(WQCryptoProviderTable* table) {
  (void)table;
  return E_FAIL;
}

// Reached when the table carries WQCA_AlternativeMarker; it fails without changing the start
// count, so no release is owed.
HRESULT WQCA_StartAlternativeProvider(const WQCryptoProviderTable* table) {
  (void)table;
  return E_FAIL;
}

// Its address is what counts: WQCA_StartProvider compares the slot with it, so it must stay a
// function distinct from WQCC_GetBlockSize.
uint32_t WQCA_AlternativeMarker(uint32_t mechanism) {
  (void)mechanism;
  return 0;
}

// The node of the alternative provider's device: the device folder's "0".
int WQCA_AlternativeDevicePresent() { return WQSYS_DeviceExists(""); }
