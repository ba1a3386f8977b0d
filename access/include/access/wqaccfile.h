// The access file (".yaf"): an RSA key pair whose private key is stored
// encrypted under a content key, and the accesses that open that content
// key. On disk: a fixed head of 290 bytes, then the tagged record of the
// file enciphered with the record-protection key (no padding, no trailer).
//
// The record-protection encipherment only obfuscates: the key is an
// installation setting that every reader holds. Confidentiality rests on
// the accesses (password, certificate and indirect wrappings).
#pragma once

#include <cstdint>

#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

struct IWQCA;
struct WQFsHandle;
struct iCtlWrappings;
struct iCtlSos;
struct iEncryptionKey;

inline constexpr IID IID_iAccessFile = WQIID_Main(0x00000088);

// Origin kinds of a loaded access file.
enum eWQAFOrigin : uint32_t {
  eWQAFOrigin_None = 0,
  eWQAFOrigin_Personal = 3,
  eWQAFOrigin_AccessFileFolder = 4,
  eWQAFOrigin_OtherPlace = 5,
  eWQAFOrigin_ExplicitPath = 6,
  eWQAFOrigin_CacheFolder = 7,
  eWQAFOrigin_ContainerCache = 8,
};

// Layout of the file.
inline constexpr uint32_t WQACCFILE_HEAD_SIZE = 290;
inline constexpr uint32_t WQACCFILE_MAGIC_OFFSET = 256;
inline constexpr uint32_t WQACCFILE_FORMAT_OFFSET = 272;
inline constexpr uint32_t WQACCFILE_IV_OFFSET = 274;
inline constexpr uint32_t WQACCFILE_MAX_SIZE = 0xFFFFEFFEu;
// Real access files stay far below this; a larger file is refused before it
// is read (E_FILE_TOO_LARGE).
inline constexpr uint32_t WQACCFILE_MAX_READ_SIZE = 64u << 20;

// Technical settings read by the loader and the key generation.
inline constexpr uint32_t kWQTechnicalPgiFileReadEx = 50;
inline constexpr uint32_t kWQPolicyYafRSAKeySize = 75;

// Hash ids of the mandatory digests.
enum : uint32_t {
  WQACCFILE_DIGEST_SHA256 = 3,
  WQACCFILE_DIGEST_SHA512 = 4,
};

struct iAccessFile : public virtual IUnknown {
  static constexpr IID kIid = IID_iAccessFile;
  // Reads the whole file behind an open handle and loads it.
  virtual HRESULT LoadFromHandle(WQFsHandle* handle, const wchar_t* path, uint32_t origin) = 0;  // 5
  virtual HRESULT LoadFromPath(const wchar_t* path, uint32_t origin) = 0;  // 6
  // Loads an image held by the caller; the caller's bytes are deciphered in
  // place.
  virtual HRESULT LoadFromMemory(uint8_t* bytes, uint32_t size, const wchar_t* path, uint32_t origin) = 0;  // 7
  // A new file: id given or random, creation time now, empty collection of
  // accesses, a content key carrying the id, an empty SOS list.
  virtual HRESULT InitNew(const uint8_t* id) = 0;  // 8
  // The content key and the RSA key pair through the crypto access object.
  virtual HRESULT GenerateKeys(IWQCA* cryptoAccess) = 0;  // 9
  // Writes the whole image; the old file stays until the new one is
  // complete.
  virtual HRESULT SaveToFile(const wchar_t* path) = 0;  // 10
  virtual HRESULT ExportToBuffer(WQBstr* image) = 0;  // 11
  virtual uint32_t GetFormatVersion() = 0;  // 12
  virtual HRESULT GetId(uint8_t* id) = 0;  // 13
  virtual HRESULT SetId(const uint8_t* id) = 0;  // 14
  virtual HRESULT GetLabel(WQBstr* label) = 0;  // 15
  virtual HRESULT SetLabel(const wchar_t* label) = 0;  // 16
  virtual HRESULT GetPublicKey(WQBstr* publicKey) = 0;  // 17
  virtual HRESULT SetPublicKey(const WQBstr publicKey) = 0;  // 18
  virtual HRESULT GetFileFlag(uint32_t* flag) = 0;  // 19
  virtual HRESULT SetFileFlag(uint32_t flag) = 0;  // 20
  virtual HRESULT GetKeyVersion(uint32_t* version) = 0;  // 21
  virtual HRESULT SetKeyVersion(uint32_t version) = 0;  // 22
  virtual HRESULT ClearKeyVersion() = 0;  // 23
  virtual HRESULT GetSource(WQBstr* path, uint32_t* origin) = 0;  // 24
  virtual HRESULT GetEncryptedPrivateKey(WQBstr* iv, WQBstr* encryptedKey) = 0;  // 25
  virtual HRESULT SetEncryptedPrivateKey(const WQBstr iv, const WQBstr encryptedKey) = 0;  // 26
  virtual HRESULT GetWrappings(iCtlWrappings** wrappings) = 0;  // 27
  virtual HRESULT SetWrappings(iCtlWrappings* wrappings) = 0;  // 28
  virtual HRESULT GetSos(iCtlSos** sos) = 0;  // 29
  virtual HRESULT SetSos(iCtlSos* sos) = 0;  // 30
  // The digest of the file bytes last loaded or saved.
  virtual HRESULT GetMandatoryDigest(uint32_t hashId, WQBstr* digest) = 0;  // 31
  virtual HRESULT GetEncKey(iEncryptionKey** key) = 0;  // 32
  virtual iEncryptionKey* GetEncKeyPtr() = 0;  // 33
  // SHA-1 of the record without times and product codes.
  virtual HRESULT ComputeDigest(WQBstr* digest) = 0;  // 34
  virtual HRESULT GetPublicKeyBits(uint32_t* bits) = 0;  // 35
  virtual const wchar_t* GetCreatorProductCode() = 0;  // 36
  virtual const wchar_t* GetWriterProductCode() = 0;  // 37
  virtual WQFileTime GetCreationTime() = 0;  // 38
  virtual HRESULT GetCreationTimeTo(WQFileTime* time) = 0;  // 39
  virtual WQFileTime GetSaveTime() = 0;  // 40
  virtual HRESULT GetSaveTimeTo(WQFileTime* time) = 0;  // 41
};

// A new access file in the reset state with one reference.
HRESULT WQACC_CreateAccessFile(iAccessFile** out);
// Loads the deciphered body of an access file (the record without the
// head), measured and decoded as a file's body is.
HRESULT WQACC_LoadAccessFileRecord(iAccessFile* file, const uint8_t* body, uint32_t length);
// S_OK when the two files have the same id, public key, label, accesses and
// SOS entries; S_FALSE at the first difference.
HRESULT WQACC_CompareAccessFiles(iAccessFile* file, iAccessFile* reference);
