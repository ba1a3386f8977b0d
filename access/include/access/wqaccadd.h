// Adding and replacing the accesses of a content key: password, certificate
// and indirect (access-file) accesses, computed through the crypto access
// object and appended to the content key's collection; replacing an access
// by another (optionally keeping the old one as a replaced access) and
// changing the password of a password access in place.
//
// A replace operation makes the new access in full and checks that its id
// is free before the old access is removed or marked replaced, so a
// replacement that cannot be made leaves the collection as it was. Out ids
// are written only on success.
#pragma once

#include <cstdint>

#include "foundation/wqtypes.h"

struct IWQCA;
struct iCtlWrapping;
struct iCtlWrappings;
struct iEncryptionKey;
struct iAccessFile;
struct WQAccessDescription;

// Policies read.
inline constexpr uint32_t kWQPolicyPBxSaltLen = 59;
inline constexpr uint32_t kWQPolicyPBxIterationCount = 60;
inline constexpr uint32_t kWQPolicyPBxVectorLen = 61;
inline constexpr uint32_t kWQPolicyRSAES = 74;

// The RSAES policy names no scheme this system uses.
inline constexpr HRESULT E_WQ_WQKI_RSAES_UNSUPPORTED = static_cast<HRESULT>(0x807A0355u);
// An access file with a key version for a content key without one.
inline constexpr HRESULT E_WQ_WQKI_KEY_VERSION_MISMATCH = static_cast<HRESULT>(0x807A027Bu);
// The access file is the reference access file itself.
inline constexpr HRESULT E_WQ_WQKI_ACCFILE_IS_REFERENCE = static_cast<HRESULT>(0x807A0286u);

// Key-proof kind of new certificate and indirect accesses.
inline constexpr uint32_t WQACC_PROOF_KIND = 160;

// Option word of the replace and change operations.
inline constexpr uint32_t WQACC_KEEP_REPLACED = 0x01;

// --- adding ----------------------------------------------------------------

// Exactly one password source is used, in this order: a registered
// password-key handle (stays the caller's), a password, a platform password
// object.
HRESULT WQACC_AddPasswordAccess(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                const WQBstr label, uint64_t passwordKey, const WQBstr password,
                                uint64_t platformPassword, uint32_t flags, uint8_t* id);
HRESULT WQACC_AddCertificateAccess(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                   const WQBstr modulus, const WQBstr exponent, const WQBstr certificate,
                                   const WQBstr label, uint32_t flags, uint8_t* id);
// reference: optional; the same access file as it is refused.
HRESULT WQACC_AddAccessFileAccess(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                  iAccessFile* accessFile, const WQBstr name, uint32_t flags, uint8_t* id,
                                  iAccessFile* reference);
HRESULT WQACC_AddAccessFileAccessFromKey(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                         const WQBstr publicKey, const WQBstr label, const WQBstr name,
                                         uint32_t flags, uint32_t keyVersion, uint8_t* id);

// Re-create a listed access on a (new) content key; with another content
// key that holds a handle, the description's key proof must be one made for
// that key.
HRESULT WQACC_AddCertificateAccessFromDescription(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                                  const WQAccessDescription* description, iEncryptionKey* other);
HRESULT WQACC_AddAccessFileAccessFromDescription(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                                 const WQAccessDescription* description, iEncryptionKey* other);
HRESULT WQACC_AddPasswordAccessFromDescription(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                               const WQAccessDescription* description);

// --- replacing and changing --------------------------------------------------

HRESULT WQACC_ReplaceCertificateAccess(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                       const uint8_t* oldId, uint64_t newKey, uint32_t options);
HRESULT WQACC_ReplaceCertificateAccessWithCertificate(IWQCA* cryptoAccess, iCtlWrappings* wrappings,
                                                      iEncryptionKey* key, const uint8_t* oldId,
                                                      const WQBstr certificate, uint32_t options);
HRESULT WQACC_ReplacePasswordAccess(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                    const WQBstr oldLabel, uint64_t newKey, uint32_t options);
HRESULT WQACC_ReplacePasswordAccessById(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                        const uint8_t* oldId, uint64_t newKey, uint32_t options);
HRESULT WQACC_ReplacePasswordAccessWithCertificate(IWQCA* cryptoAccess, iCtlWrappings* wrappings,
                                                   iEncryptionKey* key, const uint8_t* oldId,
                                                   const WQBstr certificate, uint32_t options);
// New password for the password access of a label, kept in its place. The
// password comes from a password-key handle (the access then takes the
// key's label), a password or a platform password object; passwordKeyOut
// (optional) receives a handle registered here instead of its release.
HRESULT WQACC_ChangePasswordAccess(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                   const WQBstr label, uint64_t passwordKey, const WQBstr password,
                                   uint64_t platformPassword, uint32_t options, uint64_t* passwordKeyOut);
HRESULT WQACC_ChangePasswordAccessById(IWQCA* cryptoAccess, iCtlWrappings* wrappings, iEncryptionKey* key,
                                       const uint8_t* oldId, uint64_t passwordKey, uint32_t options);

// --- supporting ---------------------------------------------------------------

// S_OK when no access has the id; else the already-exists code of the kind
// found.
HRESULT WQACC_CheckAccessIdFree(iCtlWrappings* wrappings, const uint8_t* id);
// 1 when an access replaced by the one of this id is kept, else 0.
uint32_t WQACC_HasReplacementOf(iCtlWrappings* wrappings, const uint8_t* id);
// Flags 0x100, linked id, label + " OLD", modification time now; a password
// access also takes the digest of its new label as its id.
HRESULT WQACC_MarkAccessReplaced(iCtlWrapping* wrapping, const uint8_t* newId);
// The parameters of a new password access from the policies; each out
// optional. An iteration count the policy cannot give is handed out as 0.
void WQACC_GetPasswordAccessParams(uint32_t* wrapMechanism, uint32_t* verifierMechanism, uint32_t* saltLength,
                                   uint32_t* iterations, uint32_t* verifierLength);
// The RSA scheme of new certificate and indirect accesses from RSAES.
HRESULT WQACC_GetRsaSchemeFromPolicy(uint32_t* scheme);
