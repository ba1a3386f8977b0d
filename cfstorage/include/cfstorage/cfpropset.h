// Property sets inside a compound file: one section, Unicode names and the
// value types VT_I2, VT_BSTR, VT_UI4, VT_BLOB and VT_STREAM, over engine
// handles. Results are engine codes (facility 0x54).
#pragma once

#include <cstdint>

#include "cfstorage/cfapi.h"
#include "cfstorage/stginterfaces.h"


// Creation flag: a storage holding "CONTENTS" and the value streams.
inline constexpr uint32_t CFPROP_NONSIMPLE = 0x10;
// Open flags.
inline constexpr uint32_t CFPROP_READONLY = 0x01;
inline constexpr uint32_t CFPROP_CREATE = 0x04;

inline constexpr HRESULT CF_E_SMALLBUFFER = static_cast<HRESULT>(0x8054007Au);
inline constexpr HRESULT CF_E_SECTIONS = static_cast<HRESULT>(0x80540104u);

struct CfPropSet;
struct CfPropEnum;

// One value asked for or written. Read: type and size come back; without a
// buffer only the size needed. A VT_BSTR value is the counted string's bytes
// followed by its 4 zero bytes, size counting them. A VT_BLOB value written
// without a buffer takes its size bytes from source.
struct CfPropValue {
  const wchar_t* name;
  uint32_t id;
  uint32_t type;
  uint32_t size;
  void* buffer;
  WQCFContentSource* source = nullptr;
};

struct CfPropInfo {
  wchar_t* name;  // malloc'ed, NULL for a property without a name
  uint32_t id;
  uint32_t type;
};

void CfFmtIdToName(const uint8_t fmtid[16], wchar_t out[28]);
void CfNameToFmtId(uint32_t length, const wchar_t* name, uint8_t fmtid[16]);

HRESULT CfPropSetCreate(StorageHandle* storage, const uint8_t fmtid[16], const wchar_t* name,
                        const uint8_t* classId, uint32_t flags, CfPropSet** out);
HRESULT CfPropSetOpen(StorageHandle* storage, const uint8_t fmtid[16], const wchar_t* name, uint32_t flags,
                      CfPropSet** out);
HRESULT CfPropSetDelete(StorageHandle* storage, const uint8_t fmtid[16], const wchar_t* name);
HRESULT CfPropSetClose(CfPropSet* set);
HRESULT CfPropSetRead(CfPropSet* set, CfPropValue* request);
// size bytes of a VT_BLOB value from offset on into buffer; the range must
// lie inside the value. S_FALSE when the set has no such value.
HRESULT CfPropSetReadPart(CfPropSet* set, const CfPropValue* request, uint32_t offset);
HRESULT CfPropSetWrite(CfPropSet* set, uint32_t count, CfPropValue* requests, uint32_t firstId);
HRESULT CfPropSetGetClass(CfPropSet* set, uint8_t classId[16]);

HRESULT CfPropSetEnumFirst(CfPropSet* set, CfPropInfo* info, CfPropEnum** out);
HRESULT CfPropSetEnumNext(CfPropEnum* e, CfPropInfo* info);
HRESULT CfPropSetEnumClose(CfPropEnum* e);

// The property sets held directly in the storage: the names of 27
// characters beginning with 0x0005, with their format ids. count is
// required; names and fmtids are optional new malloc'ed arrays (each name
// malloc'ed too), NULL when there are none.
HRESULT CfPropSetList(StorageHandle* storage, uint32_t* count, wchar_t*** names, uint8_t (**fmtids)[16]);
