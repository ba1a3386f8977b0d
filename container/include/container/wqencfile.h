// The container's control file: its content key, the wrappings through
// which users reach that key, the SOS list, the control content and
// properties, the compression level of the entry streams and, for kind 2,
// the wrapped MAC key and the seal settings. Stored as an image with a plain
// head, an enciphered tagged body and a plain tail, which may stand at the
// end of another file.
#pragma once

#include <cstdint>

#include "access/wqenckey.h"
#include "access/wqsos.h"
#include "access/wqwrap.h"
#include "container/wqctlcontent.h"
#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

inline constexpr IID IID_iEncryptedFile = WQIID_Main(0x000000C7);

// An image or body that cannot be read; an image of an unknown version.
inline constexpr HRESULT E_YFS_CTL_FORMAT = static_cast<HRESULT>(0x807A0273u);
inline constexpr HRESULT E_YFS_CTL_VERSION = static_cast<HRESULT>(0x807A0274u);
// An operation that needs a control kind of 2 or more.
inline constexpr HRESULT E_YFS_CTL_KIND = static_cast<HRESULT>(0x807A0008u);

inline constexpr uint32_t WQYFS_CTL_HEAD_SIZE = 34;
inline constexpr uint32_t WQYFS_CTL_TAIL_SIZE = 36;
inline constexpr uint8_t WQYFS_CTL_MAGIC[16] = {0x07, 0x65, 0x92, 0x1A, 0x2A, 0x07, 0x74, 0x53,
                                                0x47, 0x52, 0x07, 0x33, 0x61, 0x71, 0x93, 0x00};
inline constexpr char WQYFS_CTL_MARKER[16] = "Quillemarde (R)";

struct iEncryptedFile : public virtual IUnknown {
  static constexpr IID kIid = IID_iEncryptedFile;
  // A new control file of kind 1 or 2 with an empty wrappings collection
  // and a content key object without a value.
  virtual HRESULT Init(uint32_t kind) = 0;  // 5
  // flag set: the product's own cipher-mode policy.
  virtual HRESULT GenerateContentKey(IUnknown* cryptoAccess, uint32_t flag) = 0;  // 6
  // The image at the end of the file; its length to *imageLength.
  virtual HRESULT LoadFromFile(const wchar_t* path, uint32_t reserved, uint32_t* imageLength) = 0;  // 7
  // The caller's bytes are never changed: the body is deciphered in a copy.
  virtual HRESULT LoadFromBuffer(const uint8_t* image, uint32_t length) = 0;  // 8
  virtual HRESULT Encode(WQBstr* image) = 0;  // 9
  // Replaces an image at the end of the file, or appends one.
  virtual HRESULT SaveToFile(const wchar_t* path) = 0;  // 10
  virtual uint32_t GetKind() = 0;  // 11
  virtual HRESULT GetId(uint8_t id[16]) = 0;  // 12
  // NULL: a new random id. The content key gets the same id.
  virtual HRESULT RenewId(const GUID* id) = 0;  // 13
  virtual const wchar_t* GetLabel() = 0;  // 14
  virtual HRESULT GetWrappings(iCtlWrappings** out) = 0;  // 15
  virtual HRESULT SetWrappings(iCtlWrappings* wrappings) = 0;  // 16
  virtual HRESULT GetContent(iCtlContent** out) = 0;  // 17
  virtual HRESULT GetSos(iCtlSos** out) = 0;  // 18
  virtual HRESULT SetSos(iCtlSos* sos) = 0;  // 19
  virtual HRESULT GetProperties(iEncryptedFileProperties** out) = 0;  // 20
  virtual HRESULT GetKey(iEncryptionKey** out) = 0;  // 21
  virtual iEncryptionKey* PeekKey() = 0;  // 22
  virtual uint32_t GetCompressionLevel() = 0;  // 23
  // Each out optional; E_NOTFOUND below kind 2.
  virtual HRESULT GetMacKeyInfo(WQBstr* wrapped, uint32_t* mechanism, WQBstr* iv, uint8_t* id,
                                uint32_t* length) = 0;  // 24
  virtual HRESULT CreateMacKey(IUnknown* cryptoAccess) = 0;  // 25
  virtual uint32_t GetFormatKind() = 0;  // 26
  virtual void SetFormatKind(uint32_t kind) = 0;  // 27
  virtual uint32_t GetDigestKind() = 0;  // 28
  virtual uint32_t GetMacAlgorithm() = 0;  // 29
  // The kind stored in an image, checked as a load checks it.
  virtual HRESULT ReadVersion(const uint8_t* image, uint32_t length, uint32_t* version) = 0;  // 30
};

HRESULT WQYFS_CreateEncryptedFile(iEncryptedFile** out);

// The plain body record of an image: read as a load reads it for a head of
// the given version, and written as an encoding writes it (a malloc buffer
// the caller wipes and frees).
HRESULT WQYFS_LoadControlFileBody(iEncryptedFile* file, const uint8_t* body, uint32_t length, uint32_t headVersion);
HRESULT WQYFS_EncodeControlFileBody(iEncryptedFile* file, uint8_t** body, uint32_t* length);
