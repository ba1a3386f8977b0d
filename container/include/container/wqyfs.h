// The interface of an open container, through which its control object,
// catalogue and entry streams reach it, and the control object's interface.
#pragma once

#include <cstdint>

#include "access/wqenckey.h"
#include "access/wqwrap.h"
#include "cfstorage/stginterfaces.h"
#include "container/wqcfseal.h"
#include "container/wqencfile.h"
#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

inline constexpr IID IID_iYFS = WQIID_Main(0x0000AF01);
inline constexpr IID IID_iYFSCtl = WQIID_Main(0x0000AF03);

struct iYFSCat;
struct iYFSCtl;

struct iYFS : public virtual IUnknown {
  static constexpr IID kIid = IID_iYFS;
  virtual HRESULT GetCatalog(iYFSCat** out) = 0;  // 5
  virtual HRESULT GetControl(iYFSCtl** out) = 0;  // 6
  virtual HRESULT SaveControlData() = 0;  // 7
  virtual HRESULT UnlockWithPassword(const WQBstr label, const WQBstr password) = 0;  // 8
  virtual HRESULT UnlockWithKeyFile(const WQBstr path, const WQBstr password) = 0;  // 9
  virtual HRESULT UnlockWithLoadedKeys(uint32_t flags) = 0;  // 10
  virtual HRESULT OpenEntryStream(const uint8_t id[16], IStream** out) = 0;  // 11
  virtual HRESULT OpenRawEntryStream(const uint8_t id[16], IStream** out) = 0;  // 12
  virtual HRESULT CreateEntryStream(const uint8_t id[16], IStream** out) = 0;  // 13
  virtual HRESULT DeleteEntryStream(const uint8_t id[16]) = 0;  // 14
  virtual HRESULT Flush(uint32_t light) = 0;  // 15
  virtual HRESULT GetCryptoAccess(IUnknown** out) = 0;  // 16
  virtual HRESULT GetContainerKey(iEncryptionKey** out) = 0;  // 17
  virtual int32_t IsUnlocked() = 0;  // 18
  virtual HRESULT OpenPropertySet(const GUID* formatId, IPropertyStorage** out) = 0;  // 19
  virtual HRESULT DeletePropertySet(const GUID* formatId) = 0;  // 20
  virtual HRESULT CreatePropertySet(const GUID* formatId, const GUID* classId, IPropertyStorage** out) = 0;  // 21
  virtual uint32_t GetControlKind() = 0;  // 22
  virtual HRESULT GetMacKey(uint64_t* key) = 0;  // 23
  virtual int32_t IsSealBroken() = 0;  // 24
  virtual int32_t IsSealed() = 0;  // 25
  virtual HRESULT VerifyEntry(const wchar_t* folder, const wchar_t* name) = 0;  // 26
  virtual HRESULT VerifyControlSeals() = 0;  // 27
  virtual int32_t HasContainerSeal() = 0;  // 28
  virtual HRESULT VerifyContainerSeal() = 0;  // 29
  virtual HRESULT GetFormatKind(uint32_t* kind) = 0;  // 30
  virtual HRESULT WriteContainerSeal(WQCFSealProgress progress, void* context) = 0;  // 31
  virtual IStorage* GetRootStorage() = 0;  // 32
  virtual HRESULT GetWatermark(WQBstr* image) = 0;  // 33
  virtual HRESULT SetWatermark(const WQBstr image, const wchar_t* extension) = 0;  // 34
  virtual int32_t IsWatermarkVerified() = 0;  // 35
  virtual const wchar_t* GetOpenText() = 0;  // 36
  virtual const wchar_t* GetPath() = 0;  // 37
  virtual int32_t IsReadOnly() = 0;  // 38
  virtual void SetReadOnly(uint32_t readOnly) = 0;  // 39
  virtual void SetModified() = 0;  // 40
  virtual int32_t NeedsSave() = 0;  // 41
  // Helpers for the container's own parts (not reached from outside).
  // Releases the container key's handle and clears the catalogue's key.
  virtual void DropKeyHandles() = 0;  // 42
  // After entry operations: the catalogue's changes reach the file without
  // the whole catalogue being written again (which happens once the changes
  // have grown as large as it, and at every SaveControlData).
  virtual HRESULT SaveEntryChanges() = 0;  // 43
  // At a close whose seal a full disk stopped: what no commit took is given
  // up, the store writes nothing more, and the seal is written in place
  // over the file as the last commit left it.
  virtual HRESULT SealCommitted(WQCFSealProgress progress, void* context) = 0;  // 44
};

// A broken seal reported once under this CheckSeals flag is accepted later.
inline constexpr uint32_t WQYFS_SEAL_ACKNOWLEDGE = 8;

struct iYFSCtl : public virtual IUnknown {
  static constexpr IID kIid = IID_iYFSCtl;
  virtual HRESULT AddPasswordAccess(const wchar_t* label, const wchar_t* password, uint8_t id[16]) = 0;  // 5
  virtual HRESULT AddCertificateAccess(const WQBstr certificate, uint8_t* keyId) = 0;  // 6
  virtual HRESULT AddAccessFileAccess(const wchar_t* name, uint8_t* fileId) = 0;  // 7
  virtual HRESULT RemoveAccess(const uint8_t id[16]) = 0;  // 8
  // malloc'd array of 16-byte ids (NULL and 0 when none).
  virtual HRESULT ListAccesses(uint8_t** ids, uint32_t* count) = 0;  // 9
  virtual HRESULT GetAccessDescription(const uint8_t id[16], WQAccessDescription* description) = 0;  // 10
  virtual HRESULT CloneWrappings(iCtlWrappings** out) = 0;  // 11
  virtual HRESULT SetWrappings(iCtlWrappings* wrappings) = 0;  // 12
  virtual HRESULT GetContainerKey(iEncryptionKey** out) = 0;  // 13
  virtual HRESULT GetControlFile(iEncryptedFile** out) = 0;  // 14
  virtual HRESULT GetUnlockInfo(uint8_t* id, uint32_t* privileged) = 0;  // 15
  virtual uint32_t GetControlKind() = 0;  // 16
  virtual HRESULT CheckSeals(void* context, uint32_t flags) = 0;  // 17
  virtual HRESULT SetAccessLabel(const uint8_t id[16], const wchar_t* label, uint8_t* newId) = 0;  // 18
  virtual HRESULT SetLink(const wchar_t* text, const uint8_t id[16]) = 0;  // 19
  virtual HRESULT GetLink(uint32_t* present, wchar_t** text, uint8_t* id) = 0;  // 20
};

// The control object of a container: the container (not referenced; it
// outlives its control object), its crypto access object and its path.
HRESULT WQYFS_CreateControl(iYFS* container, IUnknown* cryptoAccess, const wchar_t* path, iYFSCtl** out);
// The control file behind a control object: loaded from its image, or
// written as one.
HRESULT WQYFS_LoadControlFile(iYFSCtl* control, const uint8_t* image, uint32_t length, iEncryptionKey** key);
HRESULT WQYFS_EncodeControlFile(iYFSCtl* control, WQBstr* image);
// A new control file of the kind the format policy names, its properties
// filled, its content key generated, the mandatory accesses applied and,
// from kind 2, its MAC key made; key (optional) gets the content key.
HRESULT WQYFS_CreateControlFile(iYFSCtl* control, iEncryptionKey** key);
// The container key unwrapped with a password, the private keys of a key
// file or keys already loaded in the crypto access object; S_FALSE when the
// container is unlocked already. The password key and the key file's keys
// are released after the unwrap.
HRESULT WQYFS_UnwrapWithPassword(iYFSCtl* control, const WQBstr label, const WQBstr password);
HRESULT WQYFS_UnwrapWithKeyFile(iYFSCtl* control, const WQBstr path, const WQBstr password);
HRESULT WQYFS_UnwrapWithLoadedKeys(iYFSCtl* control, uint32_t flags);
// With on set, every later unlock checks the seals under
// WQYFS_SEAL_ACKNOWLEDGE: a broken seal fails the first unlock and is
// accepted by the next.
HRESULT WQYFS_AcknowledgeSealOnUnlock(iYFSCtl* control, uint32_t on);
// Whether a broken seal was reported under the acknowledging flag and is
// being accepted.
bool WQYFS_IsBrokenSealAccepted(iYFSCtl* control);

// --- the container object ---------------------------------------------------

// The control property set (its "_ctlfile", "_catalog" and "_seals" blobs;
// catalogue continuation parts under the ids from 1366 on), the watermark
// property set and the class id of a container file.
inline constexpr GUID WQYFS_FMTID_CONTROL = WQIID_Main(0x000000FF);
inline constexpr CLSID WQYFS_CLSID_CONTROL = WQIID_Main(0x000000FA);
inline constexpr GUID WQYFS_FMTID_WATERMARK = WQIID_Main(0x00000F11);
inline constexpr CLSID WQYFS_CLSID_WATERMARK = WQIID_Main(0x00000F12);
inline constexpr uint32_t WQYFS_CATALOG_PART_BASE = 1365;
inline constexpr uint32_t WQYFS_CATALOG_MAX_PARTS = 100;
// The stream of the whole-file seal.
inline constexpr wchar_t WQYFS_SEAL_STREAM[] = L"~vyrCFSTG_PGI_SEAL_STREAM";
// The catalogue's changes since it was last written whole: a head of
// WQYFS_CHANGES_MAGIC and the SHA-256 digest of that catalogue padded with
// zeros to 4097 bytes, then
// records of a u32 little-endian length, change items of the catalogue, a
// u32 little-endian length and a MAC (sealed containers) over the previous
// record's MAC (the digest, for the first), the length and the items.
inline constexpr wchar_t WQYFS_CHANGES_STREAM[] = L"~vyrCATALOG_CHANGES";
inline constexpr uint8_t WQYFS_CHANGES_MAGIC[8] = {'V', 'Y', 'R', 'C', 'H', 'G', '0', '1'};
// The temporary copy a rewrite makes beside the container.
inline constexpr wchar_t WQYFS_REWRITE_EXTENSION[] = L".~v";

// An existing container file, locked (bit 0 of readOnly: read-only). A
// compound file without control data opens read-write as a new, unlocked
// container; opened read-only it is no container and gives
// E_YFS_CTL_FORMAT. The reserved pointer is not used; openText may be NULL.
HRESULT WQYFS_OpenContainer(const wchar_t* path, uint32_t readOnly, void* reserved, const wchar_t* openText,
                            iYFS** out);
// readOnly flag of WQYFS_OpenContainer: an unlock follows the open, and with
// it the check of the container's seal, which reads the whole file; the
// open's read of the directory is kept for it.
inline constexpr uint32_t WQYFS_OPEN_UNLOCK_FOLLOWS = 2;
// The same over a root storage the caller opened (the container takes a
// reference); path names the container for its access files.
HRESULT WQYFS_OpenContainerOnStorage(IStorage* root, const wchar_t* path, uint32_t readOnly, const wchar_t* openText,
                                     iYFS** out);
// A new container file (the path must not exist), open read-write, unlocked
// and with its catalogue; nothing is stored until its control data is
// saved. When a step after the file's creation fails the file is removed.
HRESULT WQYFS_CreateContainer(const wchar_t* path, void* reserved, iYFS** out);
// Rewrites a container file nobody holds open through a copy under the
// extension ".~v" that then replaces it; the sealed form also writes the
// container seal into the copy. A failure leaves the container file as it
// was and removes a copy the call made (a copy left over from before makes
// the call fail and is kept).
HRESULT WQYFS_RewriteContainerFile(const wchar_t* path);
HRESULT WQYFS_RewriteSealedContainerFile(const wchar_t* path, iWQCFSTGSeal* seal, iEncryptionKey* key,
                                         IUnknown* cryptoAccess, WQCFSealProgress progress, void* context);
// The container code's own crypto access object on the software provider,
// made on first use (one thread sets it up and tears it down).
HRESULT WQYFS_GetCryptoAccess(IUnknown** out);
HRESULT WQYFS_StartCryptoAccess();
void WQYFS_StopCryptoAccess();
// The seal switch: while set, no container counts as sealed.
void WQYFS_IgnoreSeals();
void WQYFS_HonourSeals();
