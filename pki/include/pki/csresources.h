// Certificate-store resources: one safe storage holding the certificate
// bytes joined with one XML index describing them, kept in step. At most one
// certificate store (a store of the storage) is open at a time; its stores
// are the storage's folders and the index's store elements. No lock.
#pragma once

#include <cstdint>

#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

struct iAsnObject;

inline constexpr IID IID_iCertStoreResources = WQIID_Main(0x00000272);

enum : int32_t {
  WQCSR_KIND_CONTAINER = 0,  // stores inside containers
  WQCSR_KIND_DIRECTORY = 1,  // the certificate-store folder
  WQCSR_KIND_MEMORY = 2,
};

struct iCertStoreResources : public virtual IUnknown {
  static constexpr IID kIid = IID_iCertStoreResources;

  virtual HRESULT Open(int32_t kind) = 0;
  virtual HRESULT CreateCertStore(const wchar_t* name, uint32_t flags) = 0;
  // NULL opens "safe".
  virtual HRESULT OpenCertStore(const wchar_t* name) = 0;
  virtual HRESULT DeleteCertStore(const wchar_t* name, uint32_t flags) = 0;
  virtual HRESULT ReplaceAccess(const void* access, const void* accessId, uint32_t reserved, void* data) = 0;
  virtual HRESULT CloseCertStore() = 0;
  virtual HRESULT CreateStore(const wchar_t* name, uint32_t flags) = 0;
  virtual HRESULT DeleteStore(const wchar_t* name, uint32_t flags) = 0;
  virtual HRESULT AddCertificate(iAsnObject* object, const wchar_t* store) = 0;
  virtual HRESULT RemoveCertificate(iAsnObject* object, const wchar_t* store) = 0;
  virtual HRESULT LoadCertificate(iAsnObject* object, const wchar_t* store) = 0;
  virtual HRESULT GetCertificateStores(iAsnObject* object, WQBstr** names, uint32_t* count) = 0;
  virtual HRESULT FindIssuerCertificates(iAsnObject* object, const wchar_t* const* stores, uint32_t storeCount,
                                         iAsnObject*** objects, uint32_t* count) = 0;
  virtual HRESULT Reserved18() = 0;
  virtual HRESULT Reserved19() = 0;
  virtual HRESULT Reserved20() = 0;
  virtual HRESULT Reserved21() = 0;
  virtual HRESULT StoreExists(const wchar_t* name, int32_t* exists) = 0;
  virtual HRESULT ListStores(WQBstr** names, uint32_t* count) = 0;
  virtual HRESULT GetCertificates(const wchar_t* store, iAsnObject*** objects, uint32_t* count) = 0;
  virtual HRESULT Search(const wchar_t* store, const wchar_t* text, int32_t matchCase, iAsnObject*** objects,
                         uint32_t* count) = 0;
  virtual HRESULT FindByFileName(const wchar_t* store, const wchar_t* text, iAsnObject** object) = 0;
  virtual HRESULT ValidateIndexFile(const wchar_t* name, int32_t rebuild, int32_t* valid) = 0;
  virtual HRESULT RebuildIndex(const wchar_t* name) = 0;
  // 1 for "*.cer", 2 for "*.crl" (exact case), else E_NOTFOUND.
  virtual HRESULT FileKind(const wchar_t* item, int32_t* kind) = 0;
  virtual HRESULT SaveIndex() = 0;
};

// E_INVALIDARG for a NULL out; an object with no storage, one reference.
HRESULT WQPKI_CreateCertStoreResources(iCertStoreResources** out);

// The item name of a content: the MD5 of the bytes as a GUID text, then
// ".cer" for kind 1 and ".crl" for any other; a malloc'd wide string.
HRESULT WQPKI_MakeItemName(WQBstr content, int32_t kind, wchar_t** name);
