// Certificate files: one X.509 certificate or a PKCS #7 list of them, in DER
// or base64, read into decoded certificate objects; by default only those
// fit for wrapping a key are kept.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

struct iCertApi;

// Load flag: keep every certificate, not only those fit for wrapping.
inline constexpr uint32_t WQPKI_CERTFILE_KEEP_ALL = 0x1;

// What finding files by name and judging them for wrapping take from the
// access layer, which installs its own at start-up. Until then a name is
// found only as a path with a slash to an existing file, and a certificate
// is fit for wrapping when its own usage and validity check says so.
struct WQPKICertFileServices {
  // A malloc'd full path, or E_FILE_NOT_FOUND.
  HRESULT (*findPath)(const wchar_t* name, void* userContext, uint32_t option, wchar_t** path);
  HRESULT (*findCachedPath)(const wchar_t* name, void* userContext, uint32_t option, wchar_t** path);
  // A success code with the usable flag, or a failure.
  HRESULT (*checkForWrapping)(iCertApi* certificate, uint32_t privateUse, uint32_t* usable);
};
// NULL, or a NULL member, restores the built-in service.
void WQPKI_SetCertFileServices(const WQPKICertFileServices* services);

// Outputs may be NULL. Objects are released and their array freed; DER
// buffers freed with WQBSTR_Free and their array with free. E_NOTFOUND when
// no certificate is kept, E_WQASN_INVALID_FILE for anything but a
// certificate or a certificate list.
HRESULT WQPKI_LoadCertificatesFromFile(const wchar_t* path, uint32_t flags, iCertApi*** objects, WQBstr** ders,
                                       uint32_t* count, WQBstr* content);
// The same over the bytes of a file already read.
HRESULT WQPKI_LoadCertificatesFromBlob(WQBstr file, uint32_t flags, iCertApi*** objects, WQBstr** ders,
                                       uint32_t* count);

// Finds the file as access files are found (useCache: only in the cache
// folders), loads it and, for a hash id 1 MD5, 2 SHA-1, 3 SHA-256 or
// 4 SHA-512, hands out the digest of the file as stored.
HRESULT WQPKI_ReadCertificateFile(const wchar_t* name, void* userContext, uint32_t loadFlags, uint32_t searchOption,
                                  int32_t useCache, int32_t hashId, iCertApi*** objects, WQBstr** ders,
                                  uint32_t* count, wchar_t** path, WQBstr* digest);

// Frees what the readers hand out; NULL arrays are ignored.
void WQPKI_FreeCertificateObjects(iCertApi** objects, uint32_t count);
void WQPKI_FreeCertificateBuffers(WQBstr* ders, uint32_t count);
