// Certificate stores: the per-user folder that holds them, the fixed store
// names, the policy certificate lists and the preparation of the store
// "safe" that trust evaluation reads.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

struct iCertStoreResources;

// Start-up of the certificate stores under baseFolder (environment
// references expanded, e.g. "$HOME/.korvo"): the base folder with its
// missing parents and its "certstores" folder are created when absent
// (mode 0700 whatever the umask, owned like the folder that receives them)
// and the path of "certstores" is kept for the process; then the
// certificate store "cache" with its store "untrusted_pol" is made when
// missing and its index written. A planted symbolic link in place of the
// base or "certstores" is refused; a folder that cannot be made is reported.
// The edition id is not used.
HRESULT WQPKI_InitCertStores(const wchar_t* baseFolder, const wchar_t* editionId);

// Frees the kept certificate-store folder path.
void WQPKI_FreeCertStoresPath();

const wchar_t* WQPKI_GetSafeStoreName();
const wchar_t* WQPKI_GetCacheStoreName();
const wchar_t* WQPKI_GetInternalCacheStoreName();
const wchar_t* WQPKI_GetTrustedStoreName();
const wchar_t* WQPKI_GetUntrustedStoreName();
const wchar_t* WQPKI_GetTrustedPolicyStoreName();
const wchar_t* WQPKI_GetUntrustedPolicyStoreName();

// Catalogue ids of the four store names; E_NOTFOUND for any other name.
HRESULT WQPKI_GetStoreDisplayId(const wchar_t* name, uint32_t* id);
// The catalogue text as a malloc'd wide string.
HRESULT WQPKI_GetStoreDisplayName(const wchar_t* name, wchar_t** text);
HRESULT WQPKI_IsKnownStoreName(const wchar_t* name, int32_t* known);

// The list policies of certificates put into "trusted_pol" and
// "untrusted_pol".
inline constexpr uint32_t kWQPolicyTrustedCertificates = 49;
inline constexpr uint32_t kWQPolicyDistrustedCertificates = 50;

// One item of such a policy: a certificate given by content, or a file named
// by the item and checked against a digest (3 SHA-256, 4 SHA-512).
struct WQPolicyCertEntry {
  wchar_t* name;
  uint32_t digestKind;  // 0 for a content entry
  WQBstr digest;
  WQBstr content;
};

struct WQPolicyCertList {
  WQPolicyCertEntry* entries;
  uint32_t count;
};

// Frees the entries and leaves the list empty.
void WQPKI_ClearPolicyCertList(WQPolicyCertList* list);
HRESULT WQPKI_ParsePolicyCertList(WQPolicyCertList* list, uint32_t policyIndex);
// The DER certificates a policy names (each freed with WQBSTR_Free, the
// array with free).
HRESULT LoadPolicyCertificates(uint32_t policyIndex, WQBstr** blobs, uint32_t* count);

// Reads the certificates of a file named by a digest item and the digest of
// its whole content. The default reader takes the name as a path and reads a
// certificate or PKCS #7 list in DER or base64; a higher layer that finds
// such files by name installs its own (NULL restores the default).
typedef HRESULT (*WQPKIPolicyFileReader)(const wchar_t* name, uint32_t digestKind, WQBstr** certificates,
                                         uint32_t* count, WQBstr* digest);
void WQPKI_SetPolicyFileReader(WQPKIPolicyFileReader reader);

HRESULT WQPKI_SyncPolicyStores(iCertStoreResources* resources);
HRESULT WQPKI_OpenLocalSafeStore(iCertStoreResources* resources);
HRESULT WQPKI_CreatePolicySafeStore(iCertStoreResources* resources);
HRESULT WQPKI_ReplaceSafeStoreAccess(const void* access, const void* accessId, uint32_t reserved, void* data);
