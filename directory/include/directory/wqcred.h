// Protected blobs and the process secret cache.
//
// A protected blob is the stored form of a secret kept for later (a cached
// sign-in pair, a stored token, the bind password of a directory server
// definition): a header text, a fresh random 16-byte IV and the secret
// enciphered with AES in CBC-stream mode (no padding, so the ciphertext is as
// long as the secret). The form carries no integrity check: a blob opened
// with another key gives other bytes and no failure.
//
// The system's blobs use the header "_wq_" and the 16-byte protection key,
// a deployment setting read from WQCRED_PROTECTION_KEY_FILE (32 hexadecimal
// digits, optionally followed by a line feed) for every call and wiped once
// the call is done.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

inline constexpr const char* WQCRED_PROTECTION_KEY_FILE = "/etc/korvo/secret-protection.key";
inline constexpr const char* WQCRED_BLOB_HEADER = "_wq_";
inline constexpr uint32_t WQCRED_IV_SIZE = 16;

// Generic forms: any key length AES accepts (16, 24, 32; else E_FAIL) and
// any ASCII header (NULL for none). Protect: a failure of the random source
// is returned unchanged. Unprotect: E_INVALID_DATA for a blob shorter than
// header and IV or with another header. The out buffer is a new WQBstr.
HRESULT ProtectSecretBlob(const uint8_t* plain, uint32_t length, const uint8_t* key, uint32_t keyLength,
                          const char* header, WQBstr* out);
HRESULT UnprotectSecretBlob(const uint8_t* blob, uint32_t length, const uint8_t* key, uint32_t keyLength,
                            const char* header, WQBstr* out);

// The system's blobs: header "_wq_" and the key of the setting (its read
// failure is returned: E_FILE_NOT_FOUND, E_WQ_CRYPTO_KEY_INVALID, ...).
HRESULT WQCRED_ProtectBlob(WQBstr plain, WQBstr* out);
HRESULT WQCRED_UnprotectBlob(WQBstr blob, WQBstr* out);
// The same two for web-authentication tokens; positive results become S_OK.
HRESULT WQCRED_ProtectSecret(WQBstr plain, WQBstr* out);
HRESULT WQCRED_UnprotectSecret(WQBstr blob, WQBstr* out);

// Reads and parses the protection-key setting; the caller wipes the key.
HRESULT WQCRED_ReadProtectionKey(uint8_t key[16]);

// Wipes the bytes of a counted string, then frees it; NULL is ignored.
void WQCRED_FreeSecret(WQBstr secret);

// ---------------------------------------------------------------------------
// The process secret cache: name (case-insensitive) -> protected blob, for
// the life of the process. Every access takes the cache's recursive mutex;
// protecting and opening run outside it.

// Hooks a host may install to keep the secrets elsewhere. The get hook
// receives NULL when only existence is asked; it answers E_NOTFOUND for a
// missing secret. The put hook receives NULL to remove.
typedef HRESULT (*WQCRED_GetSecretHook)(const wchar_t* name, WQBstr* protectedBlob);
typedef HRESULT (*WQCRED_PutSecretHook)(const wchar_t* name, WQBstr protectedBlob);

// S_OK with a new plain copy (the caller wipes and frees it with
// WQCRED_FreeSecret), or S_OK alone for a NULL out when the secret exists;
// E_NOTFOUND when there is none.
HRESULT WQCRED_GetCachedSecret(const wchar_t* name, WQBstr* secret);
// Stores the secret under the name, replacing any previous one; NULL removes.
HRESULT WQCRED_PutCachedSecret(const wchar_t* name, WQBstr secret);
// Replaces both hooks; set once, before any thread uses the cache.
void WQCRED_SetSecretCacheHooks(WQCRED_GetSecretHook get, WQCRED_PutSecretHook put);
