// The provider function table: the 52 entry points through which the crypto
// access service and the encrypted container reach the crypto core. The
// slot order and the argument orders are fixed; slot 41 is empty.
//
// The crypto access service fills a table (WQCC_InitProviderTable), starts
// the provider once (WQCA_StartProvider) and from then on calls only
// through the table; slot 1 releases its start. Those functions and the
// slots that are no plain core routines live in that service
// (cryptoaccess/wqcaprovider.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cryptocore/keys.h"
#include "cryptocore/sessions.h"

struct WQCryptoProviderTable {
  HRESULT (*Unsupported)();                                                        // 0
  void (*ReleaseProvider)();                                                       // 1
  uint32_t (*GetBlockSize)(uint32_t mechanism);                                    // 2
  uint32_t (*GetOutputLength)(uint32_t mechanism, uint32_t inputLength);           // 3
  HRESULT (*AddEntropy)(const uint8_t* data, uint32_t length);                     // 4
  HRESULT (*GenerateRandom)(uint8_t* out, uint32_t length);                        // 5
  HRESULT (*CreatePasswordKey)(const uint16_t* text, uint32_t units, WQCC_KeyHandle* password);  // 6
  HRESULT (*DeriveBytesFromPassword)(uint32_t mechanism, WQCC_KeyHandle password, const uint8_t* salt,
                                     uint32_t saltLength, uint32_t iterations, uint8_t* out,
                                     uint32_t outLength);  // 7
  HRESULT (*PasswordMac)(uint32_t mechanism, WQCC_KeyHandle password, const uint8_t* salt, uint32_t saltLength,
                         uint32_t iterations, const uint8_t* data, uint32_t dataLength, uint8_t* mac,
                         uint32_t macLength);  // 8
  HRESULT (*DeriveKeyFromPassword)(uint32_t mechanism, WQCC_KeyHandle password, const uint8_t* salt,
                                   uint32_t saltLength, uint32_t iterations, uint32_t keyType, uint32_t keyLength,
                                   WQCC_KeyHandle* key, uint8_t* iv, uint32_t ivLength);  // 9
  HRESULT (*UnwrapKey)(uint32_t mechanism, WQCC_KeyHandle wrappingKey, const uint8_t* wrapped,
                       uint32_t wrappedLength, const uint8_t* iv, uint32_t ivLength, uint32_t type,
                       uint32_t keyLength, WQCC_KeyHandle* key);  // 10
  HRESULT (*WrapKey)(uint32_t mechanism, WQCC_KeyHandle wrappingKey, WQCC_KeyHandle key, uint32_t generateIv,
                     uint8_t* iv, uint32_t ivLength, uint8_t* out, uint32_t* outLength);  // 11
  HRESULT (*Encrypt)(uint32_t mechanism, WQCC_KeyHandle key, uint32_t generateIv, uint8_t* iv, uint32_t ivLength,
                     const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength);  // 12
  HRESULT (*Decrypt)(uint32_t mechanism, WQCC_KeyHandle key, const uint8_t* iv, uint32_t ivLength,
                     const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength);  // 13
  HRESULT (*EncryptGcm)(uint32_t mechanism, WQCC_KeyHandle key, uint32_t generateIv, uint8_t* iv,
                        uint32_t ivLength, const uint8_t* in, uint32_t inLength, const uint8_t* aad,
                        uint32_t aadLength, uint8_t* out, uint32_t* outLength, uint8_t* tag,
                        uint32_t tagLength);  // 14
  HRESULT (*DecryptGcm)(uint32_t mechanism, WQCC_KeyHandle key, const uint8_t* iv, uint32_t ivLength,
                        const uint8_t* in, uint32_t inLength, const uint8_t* aad, uint32_t aadLength,
                        const uint8_t* tag, uint32_t tagLength, uint8_t* out, uint32_t* outLength);  // 15
  HRESULT (*EncryptDataUnits)(uint32_t mechanism, WQCC_KeyHandle key, uint64_t firstUnit, uint32_t unitSize,
                              const uint8_t* iv, uint32_t ivLength, const uint8_t* in, uint32_t inLength,
                              uint8_t* out, uint32_t outLength);  // 16
  HRESULT (*DecryptDataUnits)(uint32_t mechanism, WQCC_KeyHandle key, uint64_t firstUnit, uint32_t unitSize,
                              const uint8_t* iv, uint32_t ivLength, const uint8_t* in, uint32_t inLength,
                              uint8_t* out, uint32_t outLength);  // 17
  HRESULT (*ImportSecretKey)(uint32_t type, const uint8_t* key, uint32_t length, WQCC_KeyHandle* handle);  // 18
  HRESULT (*GenerateKey)(uint32_t type, uint32_t keyLength, WQCC_KeyHandle* key);                          // 19
  HRESULT (*CreateRsaKey)(uint32_t type, const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                          uint32_t exponentLength, WQCC_KeyHandle* key);  // 20
  HRESULT (*RsaUnwrapKey)(uint32_t mechanism, WQCC_KeyHandle privateKey, const uint8_t* wrapped,
                          uint32_t wrappedLength, uint32_t type, uint32_t keyLength, WQCC_KeyHandle* key);  // 21
  HRESULT (*RsaWrapKey)(uint32_t mechanism, WQCC_KeyHandle publicKey, WQCC_KeyHandle key, uint8_t* out,
                        uint32_t outLength);  // 22
  HRESULT (*RsaEncrypt)(uint32_t mechanism, WQCC_KeyHandle publicKey, uint32_t blockType, const uint8_t* data,
                        uint32_t dataLength, uint8_t* out, uint32_t outLength);  // 23
  HRESULT (*DestroyKey)(WQCC_KeyHandle key);                                     // 24
  HRESULT (*DuplicateKey)(WQCC_KeyHandle key, WQCC_KeyHandle* copy);             // 25
  HRESULT (*GetKeyLength)(WQCC_KeyHandle key, uint32_t* length);                 // 26
  HRESULT (*GetKeyType)(WQCC_KeyHandle key, uint32_t* type);                     // 27
  HRESULT (*GetObjectCount)(uint32_t* count);                                    // 28
  HRESULT (*RsaDecrypt)(uint32_t mechanism, WQCC_KeyHandle privateKey, uint32_t blockType, const uint8_t* in,
                        uint32_t inLength, uint8_t* out, uint32_t* outLength);  // 29
  HRESULT (*HashInit)(uint32_t hashId, WQCC_SessionId* session);                                   // 30
  HRESULT (*HashUpdate)(WQCC_SessionId session, const uint8_t* data, uint32_t length);             // 31
  HRESULT (*HashFinal)(WQCC_SessionId session, uint8_t* digest, uint32_t length);                  // 32
  HRESULT (*SignInit)(uint32_t mechanism, uint32_t hashId, WQCC_KeyHandle privateKey, WQCC_SessionId* session);  // 33
  HRESULT (*SignUpdate)(WQCC_SessionId session, const uint8_t* data, uint32_t length);  // 34
  HRESULT (*SignFinal)(WQCC_SessionId session, uint8_t* signature, uint32_t signatureLength, uint8_t* digest,
                       uint32_t digestLength);  // 35
  HRESULT (*VerifyInit)(uint32_t mechanism, uint32_t hashId, WQCC_KeyHandle publicKey, const uint8_t* signature,
                        uint32_t signatureLength, WQCC_SessionId* session);                           // 36
  HRESULT (*VerifyUpdate)(WQCC_SessionId session, const uint8_t* data, uint32_t length);             // 37
  HRESULT (*VerifyFinal)(WQCC_SessionId session, uint8_t* digest, uint32_t digestLength);            // 38
  HRESULT (*AbortSession)(WQCC_SessionId session);                                                   // 39
  HRESULT (*CheckKeyLength)(uint32_t type, uint32_t length);                                         // 40
  void (*Reserved41)();                                                                              // 41
  HRESULT (*GenerateKeyIv)(uint32_t type, uint32_t keyLength, WQCC_KeyHandle* key, uint8_t* iv,
                           uint32_t ivLength);  // 42
  HRESULT (*SetKeyId)(WQCC_KeyHandle key, const uint8_t id[WQCC_KEY_ID_SIZE]);          // 43
  HRESULT (*FindKeyById)(const uint8_t id[WQCC_KEY_ID_SIZE], WQCC_KeyHandle* key);      // 44
  HRESULT (*GetKeyId)(WQCC_KeyHandle key, uint8_t id[WQCC_KEY_ID_SIZE]);                // 45
  HRESULT (*GenerateKeyIvValue)(uint32_t type, uint32_t keyLength, WQCC_KeyHandle* key, uint8_t* iv,
                                uint32_t ivLength, uint8_t* keyCopy);  // 46
  HRESULT (*EncryptDataUnitsEiv)(uint32_t mechanism, WQCC_KeyHandle key, uint64_t firstUnit, uint32_t unitSize,
                                 const uint8_t* iv, uint32_t ivLength, const uint8_t* extra,
                                 uint32_t extraLength, const uint8_t* in, uint32_t inLength, uint8_t* out);  // 47
  HRESULT (*DecryptDataUnitsEiv)(uint32_t mechanism, WQCC_KeyHandle key, uint64_t firstUnit, uint32_t unitSize,
                                 const uint8_t* iv, uint32_t ivLength, const uint8_t* extra,
                                 uint32_t extraLength, const uint8_t* in, uint32_t inLength, uint8_t* out);  // 48
  HRESULT (*HmacCompute)(WQCC_KeyHandle key, uint32_t mechanism, const uint8_t* data, uint32_t length,
                         uint8_t* out);  // 49
  HRESULT (*GenerateKeyIvValueNoFlag)(uint32_t type, uint32_t keyLength, WQCC_KeyHandle* key, uint8_t* iv,
                                      uint32_t ivLength, uint8_t* keyCopy);  // 50
  HRESULT (*GenerateKeyEx)(uint32_t type, uint32_t keyLength, uint32_t flag, WQCC_KeyHandle* key, uint8_t* iv,
                           uint32_t ivLength, uint8_t* keyCopy);  // 51
};

constexpr size_t WQCC_PROVIDER_SLOTS = 52;
static_assert(sizeof(WQCryptoProviderTable) == WQCC_PROVIDER_SLOTS * sizeof(void*), "52 slots");
static_assert(offsetof(WQCryptoProviderTable, GenerateKeyEx) == 51 * sizeof(void*), "slot order");
