// The XML certificate index: for each store of a certificate store, the
// certificates kept in it with what is needed to find one without decoding
// it. Queries hand out stored-certificate objects carrying that information
// and the item's file name. One object serves one caller at a time.
#pragma once

#include <cstdint>

#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

struct iAsnObject;

inline constexpr IID IID_iCertStoreXML = WQIID_Main(0x00000274);

enum : uint32_t {
  WQCSX_OPEN_NEW = 0x1,       // Open: start an empty index even when the file exists
  WQCSX_STORE_REPLACE = 0x1,  // AddStore: an existing store comes back empty
  WQCSX_WITH_SKI = 0x2,
  WQCSX_WITH_AKI = 0x4,
  WQCSX_WITH_VALIDITY = 0x8,
  WQCSX_ALL = 0xF,
};

// Names of stores and index files are single path components; search texts
// and names reach XPath only as quoted literals, so any text is safe.
struct iCertStoreXML : public virtual IUnknown {
  static constexpr IID kIid = IID_iCertStoreXML;

  virtual HRESULT Open(const wchar_t* name, uint32_t flags) = 0;
  virtual HRESULT Create(const wchar_t* name, WQBstr index) = 0;
  virtual HRESULT Save() = 0;
  virtual HRESULT DeleteFile(const wchar_t* name) = 0;
  virtual HRESULT SaveToMemory(WQBstr* index) = 0;
  virtual HRESULT Validate(uint32_t* valid) = 0;
  virtual HRESULT AddStore(const wchar_t* store, uint32_t flags) = 0;
  virtual HRESULT DeleteStore(const wchar_t* store) = 0;
  virtual HRESULT AddCertificate(iAsnObject* object, const wchar_t* store, uint32_t options) = 0;
  virtual HRESULT DeleteCertificate(const wchar_t* store, const wchar_t* fileName) = 0;
  // Name lists: counted strings (WQBSTR_Free), the array freed with free.
  virtual HRESULT StoresOfFile(const wchar_t* fileName, WQBstr** names, uint32_t* count) = 0;
  virtual HRESULT ListStores(WQBstr** names, uint32_t* count) = 0;
  // Object lists: one reference each (WQPKI_FreeObjects).
  virtual HRESULT GetCertificates(const wchar_t* store, iAsnObject*** objects, uint32_t* count) = 0;
  virtual HRESULT Search(const wchar_t* store, const wchar_t* text, int32_t matchCase, iAsnObject*** objects,
                         uint32_t* count) = 0;
  virtual HRESULT FindByFileName(const wchar_t* store, const wchar_t* text, iAsnObject** object) = 0;
  virtual HRESULT GetCACertificates(const wchar_t* store, iAsnObject*** objects, uint32_t* count) = 0;
  virtual HRESULT FindIssuerCertificates(const wchar_t* store, const wchar_t* subjectDigest, const wchar_t* keyId,
                                         iAsnObject*** objects, uint32_t* count) = 0;
};

// E_INVALIDARG for a NULL out; an unopened index with one reference.
HRESULT WQPKI_CreateCertStoreXML(iCertStoreXML** out);

// Settings: the folder of the indexes' own files ("/WQ/XML_CertStore") and
// the XML file whose internal subset is the index DTD
// ("/WQ/Traces/index.dtd"). NULL restores a default.
HRESULT WQPKI_SetCertIndexLocations(const wchar_t* indexFolder, const wchar_t* dtdFile);

// Releases each object and frees the array; NULL is ignored.
void WQPKI_FreeObjects(iAsnObject** objects, uint32_t count);
