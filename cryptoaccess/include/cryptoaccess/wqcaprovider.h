// The software provider behind the crypto core's function table: filling
// the table, the process-wide counted start and release (random generator
// chosen by policy, its settings and persisted state, the optional
// crypto-extension module), slot 0 and the fixed forms of key generation.
#pragma once

#include <cstdint>

#include "cryptocore/provider.h"

// Fills all 52 slots (slot 41 with nothing); starts nothing. E_INVALIDARG
// for a missing table.
HRESULT WQCC_InitProviderTable(WQCryptoProviderTable* table);

// Starts the provider behind a filled table: the software table starts the
// crypto core (WQCA_StartCryptoCore), the alternative provider's table gives
// E_FAIL, any other E_UNEXPECTED. E_INVALIDARG for a missing table.
HRESULT WQCA_StartProvider(const WQCryptoProviderTable* table);
// Counted per process. The first start reads the policies CryptoExtension
// and RandomGenerator, the generator settings and the saved generator state,
// loads the extension module, starts the random layer and then the core with
// its self tests; later starts return S_FALSE. A first start whose random
// layer or core fails undoes itself and returns the failure (nothing to
// release). E_UNEXPECTED when slot 1 is not WQCC_ReleaseProvider.
HRESULT WQCA_StartCryptoCore(const WQCryptoProviderTable* table);

// Slot 0: always E_FAIL.
HRESULT WQCC_Unsupported();
// Slot 1: releases one start; the last stops the core, the random layer and
// the extension module, in that order.
void WQCC_ReleaseProvider();
// Slots 19, 42, 46 and 50: WQCC_GenerateKeyEx with flag 1 (50: 0) and no IV
// or key copy where the slot has none.
HRESULT WQCC_GenerateKey(uint32_t type, uint32_t keyLength, WQCC_KeyHandle* key);
HRESULT WQCC_GenerateKeyIv(uint32_t type, uint32_t keyLength, WQCC_KeyHandle* key, uint8_t* iv, uint32_t ivLength);
HRESULT WQCC_GenerateKeyIvValue(uint32_t type, uint32_t keyLength, WQCC_KeyHandle* key, uint8_t* iv,
                                uint32_t ivLength, uint8_t* keyCopy);
HRESULT WQCC_GenerateKeyIvValueNoFlag(uint32_t type, uint32_t keyLength, WQCC_KeyHandle* key, uint8_t* iv,
                                      uint32_t ivLength, uint8_t* keyCopy);

// Where the first start reads "AdditionalInput" and "MaxSeedLen" (at first
// the product key under the machine root, key "(common)"). E_INVALIDARG for
// a NULL path or root 0; E_ALREADY_INITIALIZED while a provider runs.
HRESULT WQCA_SetProviderSettingsLocation(uint64_t root, const wchar_t* keyPath);

// The random layer's persistence callback: stores the generator state as the
// value "Rizezez" of the current user's product key, protected with the
// record-protection key (16-byte IV, then the enciphered state), and keeps
// the registry file readable by its owner only. Nothing is stored when the
// state cannot be protected.
HRESULT WQCA_SaveGeneratorState(const uint8_t* state, uint32_t length);
// The saved state deciphered into a new buffer (malloc; the caller wipes and
// frees it). E_NOTFOUND without a usable saved value.
HRESULT WQCA_LoadGeneratorState(uint8_t** state, uint32_t* length);

// The alternative (device) provider: not available on this platform. Its
// set-up leaves the table as it is and returns E_FAIL, its start E_FAIL.
HRESULT WQCA_SetUpAlternativeProvider(WQCryptoProviderTable* table);
HRESULT WQCA_StartAlternativeProvider(const WQCryptoProviderTable* table);
// Its marker routine in slot 2 of its table; returns 0.
uint32_t WQCA_AlternativeMarker(uint32_t mechanism);

// 1 when the alternative provider's device node (the device folder's "0",
// see WQSYS_SetDeviceFolder) opens for reading and writing.
int WQCA_AlternativeDevicePresent();

// The crypto-extension module is loaded only from an absolute path to a
// regular file that neither the file nor its folder lets the group or
// others write. S_OK when path may be loaded.
HRESULT WQCA_CheckExtensionPath(const char* path);
