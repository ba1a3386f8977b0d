// Extra records an access can carry in its extension map: a GUID with an
// optional text, an entry list (entries of up to six texts and a flag) and
// a titled entry list (the same entries without flag, and a text of its
// own). Each is a tagged record under a fixed extension id.
#pragma once

#include <cstdint>

#include "access/wqctl.h"
#include "foundation/wqcom.h"
#include "foundation/wqtypes.h"

inline constexpr GUID EXTID_GuidText = WQIID_Second(0xF0000050);
inline constexpr GUID EXTID_EntryList = WQIID_Main(0x00000253);
inline constexpr GUID EXTID_TitledEntryList = WQIID_Main(0x00000254);

struct WQGuidTextRecord {
  uint32_t version;
  uint8_t guid[16];  // all zero: none
  wchar_t* text;     // malloc, or NULL
};

// An item of either list; its id is the MD5 of text1's UTF-32LE bytes.
struct WQEntry {
  uint8_t id[16];
  WQBstr text1;  // required in the stored form
  WQBstr text2;
  WQBstr text3;
  WQBstr text4;
  WQBstr text5;
  WQBstr text6;
  uint32_t flag;  // entry lists only
};

struct WQEntryList {
  uint32_t version;
  WQEntry** items;
  uint32_t count;
};

struct WQTitledEntryList {
  uint32_t version;
  WQEntry** items;
  uint32_t count;
  WQBstr text;
};

struct WQEntryPair {
  WQBstr first;   // an item's text4
  WQBstr second;  // its text2
};

// GUID-and-text record.
void WQACC_InitGuidText(WQGuidTextRecord* record);
void WQACC_ClearGuidText(WQGuidTextRecord* record);
void WQACC_FreeGuidTextText(WQGuidTextRecord* record);
// E_INVALIDARG for an all-zero GUID (record unchanged).
HRESULT WQACC_SetGuidTextGuid(WQGuidTextRecord* record, const uint8_t* guid);
// E_NOTFOUND when the GUID is zero.
HRESULT WQACC_GetGuidTextGuid(const WQGuidTextRecord* record, uint8_t* guid);
HRESULT WQACC_SetGuidTextText(WQGuidTextRecord* record, const wchar_t* text);
// A malloc copy; E_NOTFOUND without a text.
HRESULT WQACC_GetGuidTextText(const WQGuidTextRecord* record, wchar_t** text);
// The stored form as a new counted byte string; a record without GUID
// fails with E_WQTLV_TOO_FEW.
HRESULT WQACC_EncodeGuidText(const WQGuidTextRecord* record, WQBstr* out);
// E_VERSION for a version other than 1.
HRESULT WQACC_DecodeGuidText(WQGuidTextRecord* record, const WQBstr bytes);
// On an object's extension map (obj: any interface of it).
HRESULT WQACC_SetGuidTextExtension(IUnknown* obj, const uint8_t* guid, const wchar_t* text);
// Each out optional; no record: present 0, S_OK. A copy of the text (free).
HRESULT WQACC_GetGuidTextExtension(IUnknown* obj, uint32_t* present, uint8_t* guid, wchar_t** text);

// Entry lists.
void WQACC_InitEntryList(WQEntryList* list);
void WQACC_InitTitledEntryList(WQTitledEntryList* list);
void WQACC_FreeEntryList(WQEntryList* list);
void WQACC_FreeTitledEntryList(WQTitledEntryList* list);
// Appends an item with copies of the texts and its id computed from text1.
HRESULT WQACC_AddEntry(WQEntryList* list, const WQBstr text1, const wchar_t* text2, const wchar_t* text3,
                       const wchar_t* text4, const wchar_t* text5, const wchar_t* text6, uint32_t flag);
HRESULT WQACC_AddTitledEntry(WQTitledEntryList* list, const WQBstr text1, const wchar_t* text2,
                             const wchar_t* text3, const wchar_t* text4, const wchar_t* text5,
                             const wchar_t* text6);
HRESULT WQACC_SetTitledEntryListText(WQTitledEntryList* list, const WQBstr text);
int32_t WQACC_EntryListContainsId(WQEntry* const* items, uint32_t count, const uint8_t* id);
void WQACC_ComputeEntryId(const WQBstr text, WQEntry* item);
// E_INVALID_DATA for an item without text1 (its reader would refuse it).
HRESULT WQACC_EncodeEntryList(const WQEntryList* list, WQBstr* out);
HRESULT WQACC_EncodeTitledEntryList(const WQTitledEntryList* list, WQBstr* out);
// Into an initialised list; E_VERSION, E_NOTFOUND for an item without
// text1; items read before a failure stay for the caller to free. Empty
// item records leave NULL slots.
HRESULT WQACC_DecodeEntryList(WQEntryList* list, const WQBstr bytes);
HRESULT WQACC_DecodeTitledEntryList(WQTitledEntryList* list, const WQBstr bytes);
// The titled entry list of a wrapping: pairs {text4, text2} per item (a
// new array, each pair's strings and the array freed by the caller), the
// list's text. Each out optional; no list: present 0, S_OK.
HRESULT WQACC_GetEntryListExtension(IUnknown* wrapping, uint32_t* present, WQEntryPair** pairs, uint32_t* count,
                                    WQBstr* text);
