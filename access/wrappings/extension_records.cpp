// The extra records of accesses: GUID and text, entry lists.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "access/wqaccalg.h"
#include "access/wqextrec.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"

namespace {

// The same tag has different contents depending on the schema: 33010 is a GUID in the GUID and
// text record but the item count in a list, and 33011 is a text in the one and an item record in
// the other.
enum : uint16_t {
  kTagVersion = 33009,
  kTagGuidOrCount = 33010,
  kTagTextOrItem = 33011,
  kTagItemId = 33012,
  kTagText1 = 33013,
  kTagListText = 244,
  kTagFlag = 251,
};

constexpr WQTlvSchemaRow kGuidTextSchema[] = {
    {kTagVersion, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagGuidOrCount, 0, WQTLV_TYPE_GUID, 1, 1},
    {kTagTextOrItem, 0, WQTLV_TYPE_STRING, 0, 1},
    {0, 0, 0, 0, 0},
};
constexpr WQTlvSchemaRow kListSchema[] = {
    {kTagVersion, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagGuidOrCount, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagTextOrItem, 0, WQTLV_TYPE_RECORD, 0, 65535},
    {0, 0, 0, 0, 0},
};
// Differs from kListSchema by the text row alone, which is why a text for the whole list can be
// written only through this schema.
constexpr WQTlvSchemaRow kTitledListSchema[] = {
    {kTagVersion, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagGuidOrCount, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagTextOrItem, 0, WQTLV_TYPE_RECORD, 0, 65535},
    {kTagListText, 0, WQTLV_TYPE_STRING, 0, 1},
    {0, 0, 0, 0, 0},
};
// The six texts have consecutive tags, 33013 to 33018. EncodeItems and DecodeItem count on that
// and compute the tag as kTagText1 + t, so t = 3 gives 33016.
constexpr WQTlvSchemaRow kItemSchema[] = {
    {kTagItemId, 0, WQTLV_TYPE_GUID, 1, 1},   {kTagText1, 0, WQTLV_TYPE_STRING, 1, 1},
    {33014, 0, WQTLV_TYPE_STRING, 0, 1},      {33015, 0, WQTLV_TYPE_STRING, 0, 1},
    {33016, 0, WQTLV_TYPE_STRING, 0, 1},      {33017, 0, WQTLV_TYPE_STRING, 0, 1},
    {33018, 0, WQTLV_TYPE_STRING, 0, 1},      {kTagFlag, 0, WQTLV_TYPE_BOOL, 0, 1},
    {0, 0, 0, 0, 0},
};

// Owns one TLV context and destroys it at the end of the scope. Bytes taken from a reader or
// writer must therefore be copied before the function returns.
struct Tlv {
  WQTlvContext* p = nullptr;
  ~Tlv() { WQTLV_Destroy(p); }
};

// An all-zero GUID stands for "not set" throughout the GUID and text functions.
bool IsZero(const uint8_t* guid) {
  for (int i = 0; i < 16; ++i) {
    if (guid[i] != 0) {
      return false;
    }
  }
  return true;
}

WQBstr Copy(const wchar_t* text) { return WQBSTR_AllocLen(text, static_cast<uint32_t>(wcslen(text))); }

WQBstr* Texts(WQEntry* e) { return &e->text1; }  // text1 to text6 follow one another

// Also serves entries built only in part: they come from calloc, so a text not yet allocated is
// null.
void FreeEntry(WQEntry* e) {
  if (e == nullptr) {
    return;
  }
  for (int i = 0; i < 6; ++i) {
    WQBSTR_Free(Texts(e)[i]);
  }
  free(e);
}

// Slots may be null, because DecodeItems stores an empty record that way.
void FreeItems(WQEntry** items, uint32_t count) {
  if (items == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    FreeEntry(items[i]);
  }
  free(items);
}

// A new item: text1 counted, the others NUL-terminated, each optional.
HRESULT NewEntry(const WQBstr text1, const wchar_t* const* others, uint32_t flag, WQEntry** out) {
  auto* e = static_cast<WQEntry*>(calloc(1, sizeof(WQEntry)));
  if (e == nullptr) {
    return E_OUTOFMEMORY;
  }
  bool ok = true;
  if (text1 != nullptr) {
    // Copied by byte length, so a NUL inside text1 survives. The other texts end at their first
    // NUL.
    e->text1 = WQBSTR_AllocBytes(text1, WQBSTR_ByteLen(text1));
    ok = e->text1 != nullptr;
    // The id depends on text1 alone, so two entries with the same first text get the same id
    // whatever the rest says. Without text1 the id stays zero, and EncodeItems will refuse such an
    // entry.
    WQACC_ComputeEntryId(text1, e);
  }
  for (int i = 0; ok && i < 5; ++i) {
    if (others[i] != nullptr) {
      // others starts with text2, so others[0] belongs in slot 1 of the texts and others[4] in
      // slot 5, which is text6.
      Texts(e)[i + 1] = Copy(others[i]);
      ok = Texts(e)[i + 1] != nullptr;
    }
  }
  if (!ok) {
    FreeEntry(e);
    return E_OUTOFMEMORY;
  }
  e->flag = flag;
  *out = e;
  return S_OK;
}

// Takes ownership of e in either case: it is stored in the array or freed on failure. The caller's
// array and count are unchanged when realloc fails, so the list can still be used and freed.
HRESULT Append(WQEntry*** items, uint32_t* count, WQEntry* e) {
  auto* grown = static_cast<WQEntry**>(realloc(*items, (*count + 1) * sizeof(WQEntry*)));
  if (grown == nullptr) {
    FreeEntry(e);
    return E_OUTOFMEMORY;
  }
  *items = grown;
  grown[(*count)++] = e;
  return S_OK;
}

HRESULT NewCounted(const uint8_t* bytes, uint32_t length, WQBstr* out) {
  *out = WQBSTR_AllocBytes(bytes, length);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Builds each item with a second writer and nests its bytes in the outer one. The version written
// is the constant 1, whatever the list's own version field holds. *out is null unless everything
// succeeded.
HRESULT EncodeItems(const WQTlvSchemaRow* schema, WQEntry* const* items, uint32_t count, bool withFlag,
                    const WQBstr listText, WQBstr* out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  Tlv w;
  Tlv item;
  HRESULT hr = WQTLV_Create(WQTLV_MODE_WRITER, schema, nullptr, nullptr, &w.p);
  if (SUCCEEDED(hr)) {
    // One item writer serves all entries, which is why it is reset at the end of each round.
    hr = WQTLV_Create(WQTLV_MODE_WRITER, kItemSchema, nullptr, nullptr, &item.p);
  }
  if (SUCCEEDED(hr)) {
    hr = WQTLV_PutUInt32(w.p, kTagVersion, 1);
  }
  if (SUCCEEDED(hr)) {
    hr = WQTLV_PutUInt32(w.p, kTagGuidOrCount, count);
  }
  for (uint32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    WQEntry* e = items[i];
    // The reader refuses an item without its first text.
    if (e == nullptr || WQBSTR_Len(e->text1) == 0) {
      hr = E_INVALID_DATA;
      break;
    }
    hr = WQTLV_PutGuid(item.p, kTagItemId, e->id);
    for (int t = 0; SUCCEEDED(hr) && t < 6; ++t) {
      const WQBstr text = Texts(e)[t];
      // Null texts are left out, while an empty but non-null text is written. DecodeItem leaves
      // both as null, so the difference is lost in a round trip.
      if (text != nullptr) {
        hr = WQTLV_PutString(item.p, static_cast<uint16_t>(kTagText1 + t), text, WQBSTR_Len(text));
      }
    }
    // A zero flag is not stored; the reader takes its absence for 0.
    if (SUCCEEDED(hr) && withFlag && e->flag != 0) {
      hr = WQTLV_PutBool(item.p, kTagFlag, 1);
    }
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Finish(item.p, &bytes, &length);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutRecord(w.p, kTagTextOrItem, bytes, length);
    }
    // Follows WQTLV_PutRecord because bytes came from this writer. Without the reset the next
    // entry would add its elements to those of this one.
    WQTLV_Reset(item.p);
  }
  if (SUCCEEDED(hr) && listText != nullptr) {
    hr = WQTLV_PutString(w.p, kTagListText, listText, WQBSTR_Len(listText));
  }
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  if (SUCCEEDED(hr)) {
    hr = WQTLV_Finish(w.p, &bytes, &length);
  }
  if (SUCCEEDED(hr)) {
    hr = NewCounted(bytes, length, out);
  }
  return hr;
}

// Loads one item record into the shared reader and builds an entry the caller owns. *out is
// written only on success.
HRESULT DecodeItem(WQTlvContext* reader, const uint8_t* bytes, uint32_t length, bool withFlag, WQEntry** out) {
  HRESULT hr = WQTLV_Load(reader, bytes, length);
  const wchar_t* text = nullptr;
  uint32_t chars = 0;
  if (SUCCEEDED(hr)) {
    hr = WQTLV_GetString(reader, kTagText1, 1, &text, &chars);
  }
  // An empty first text is handled like a missing one, in line with EncodeItems, which refuses to
  // write such an item.
  if (SUCCEEDED(hr) && chars == 0) {
    hr = E_NOTFOUND;
  }
  if (FAILED(hr)) {
    return hr;
  }
  auto* e = static_cast<WQEntry*>(calloc(1, sizeof(WQEntry)));
  // Covers both allocations in one test; if only the text failed, FreeEntry gives back the entry.
  if (e == nullptr || (e->text1 = WQBSTR_AllocLen(text, chars)) == nullptr) {
    FreeEntry(e);
    return E_OUTOFMEMORY;
  }
  // The stored id is not trusted: it is recomputed from the text.
  WQACC_ComputeEntryId(e->text1, e);
  for (int t = 1; SUCCEEDED(hr) && t < 6; ++t) {
    hr = WQTLV_GetString(reader, static_cast<uint16_t>(kTagText1 + t), 1, &text, &chars);
    // Texts 2 to 6 are optional: a missing or empty one leaves the zeroed slot null and the loop
    // goes on.
    if (hr == E_NOTFOUND) {
      hr = S_OK;
    } else if (SUCCEEDED(hr) && chars != 0) {
      Texts(e)[t] = WQBSTR_AllocLen(text, chars);
      hr = Texts(e)[t] != nullptr ? S_OK : E_OUTOFMEMORY;
    }
  }
  if (SUCCEEDED(hr) && withFlag) {
    int flag = 0;
    hr = WQTLV_GetBool(reader, kTagFlag, 1, &flag);
    if (SUCCEEDED(hr)) {
      // Reduced to 0 or 1, so an entry added with flag 5 comes back with flag 1.
      e->flag = flag != 0 ? 1 : 0;
    } else if (hr == E_NOTFOUND) {
      hr = S_OK;
    }
  }
  if (FAILED(hr)) {
    FreeEntry(e);
    return hr;
  }
  *out = e;
  return S_OK;
}

// Reads the outer record into items; the reader stays loaded for the
// caller's further elements.
HRESULT DecodeItems(WQTlvContext* r, const WQBstr bytes, bool withFlag, WQEntry*** items, uint32_t* count) {
  HRESULT hr = WQTLV_Load(r, bytes, WQBSTR_ByteLen(bytes));
  uint32_t version = 0;
  uint32_t n = 0;
  if (SUCCEEDED(hr)) {
    hr = WQTLV_GetUInt32(r, kTagVersion, 1, &version);
  }
  // Checked before the count, so a record of another version is turned away before anything is
  // appended.
  if (SUCCEEDED(hr) && version != 1) {
    hr = E_VERSION;
  }
  if (SUCCEEDED(hr)) {
    hr = WQTLV_GetUInt32(r, kTagGuidOrCount, 1, &n);
  }
  Tlv item;
  if (SUCCEEDED(hr)) {
    hr = WQTLV_Create(WQTLV_MODE_READER, kItemSchema, nullptr, nullptr, &item.p);
  }
  // The stored count rules the loop. If it says 3 and there are only 2 records, the third
  // WQTLV_GetRecord fails and so does the whole decode; records beyond the count are not read.
  for (uint32_t i = 1; SUCCEEDED(hr) && i <= n; ++i) {
    const uint8_t* record = nullptr;
    uint32_t length = 0;
    hr = WQTLV_GetRecord(r, kTagTextOrItem, i, &record, &length);
    WQEntry* e = nullptr;
    if (SUCCEEDED(hr) && length != 0) {
      hr = DecodeItem(item.p, record, length, withFlag, &e);
    }
    if (SUCCEEDED(hr)) {
      hr = Append(items, count, e);  // an empty record leaves a NULL slot
    }
  }
  return hr;
}

// On success the caller holds a reference on the map and must release it.
HRESULT ExtensionsOf(IUnknown* obj, iCtlExtensions** map) {
  if (obj == nullptr) {
    return E_INVALIDARG;
  }
  return obj->QueryInterface(IID_iCtlExtensions, reinterpret_cast<void**>(map));
}

const uint8_t* IdBytes(const GUID& id) { return reinterpret_cast<const uint8_t*>(&id); }

}  // namespace

// Must run on a fresh record before the other functions see it, since the setters and the decoder
// free the old text pointer.
void WQACC_InitGuidText(WQGuidTextRecord* record) {
  if (record != nullptr) {
    memset(record, 0, sizeof *record);
  }
}

void WQACC_FreeGuidTextText(WQGuidTextRecord* record) {
  if (record != nullptr) {
    free(record->text);
    record->text = nullptr;
  }
}

// The text has to be freed before the record is zeroed, or its pointer would be lost.
void WQACC_ClearGuidText(WQGuidTextRecord* record) {
  WQACC_FreeGuidTextText(record);
  WQACC_InitGuidText(record);
}

// Refuses the zero GUID, because the getter could not tell it from one that was never set.
HRESULT WQACC_SetGuidTextGuid(WQGuidTextRecord* record, const uint8_t* guid) {
  if (record == nullptr || guid == nullptr || IsZero(guid)) {
    return E_INVALIDARG;
  }
  memcpy(record->guid, guid, 16);
  return S_OK;
}

HRESULT WQACC_GetGuidTextGuid(const WQGuidTextRecord* record, uint8_t* guid) {
  if (record == nullptr || guid == nullptr) {
    return E_INVALIDARG;
  }
  if (IsZero(record->guid)) {
    return E_NOTFOUND;
  }
  memcpy(guid, record->guid, 16);
  return S_OK;
}

HRESULT WQACC_SetGuidTextText(WQGuidTextRecord* record, const wchar_t* text) {
  if (record == nullptr || text == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* copy = nullptr;
  // The copy is made before the old text is freed. A failure thus keeps the old text, and text may
  // even point into the record's own string.
  if (FAILED(WQSTR_Duplicate(text, &copy))) {
    return E_OUTOFMEMORY;
  }
  free(record->text);
  record->text = copy;
  return S_OK;
}

HRESULT WQACC_GetGuidTextText(const WQGuidTextRecord* record, wchar_t** text) {
  if (record == nullptr || text == nullptr) {
    return E_INVALIDARG;
  }
  if (record->text == nullptr) {
    return E_NOTFOUND;
  }
  // The program's allocator, not libc's wcsdup: callers free the copy, and
  // a sanitizer build of vyrcmd exports no allocator for libc to use.
  *text = nullptr;
  return FAILED(WQSTR_Duplicate(record->text, text)) ? E_OUTOFMEMORY : S_OK;
}

HRESULT WQACC_EncodeGuidText(const WQGuidTextRecord* record, WQBstr* out) {
  if (record == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  Tlv w;
  HRESULT hr = WQTLV_Create(WQTLV_MODE_WRITER, kGuidTextSchema, nullptr, nullptr, &w.p);
  if (SUCCEEDED(hr)) {
    hr = WQTLV_PutUInt32(w.p, kTagVersion, 1);
  }
  if (SUCCEEDED(hr) && !IsZero(record->guid)) {
    // The GUID is left out when it is zero, so the record never carries a zero GUID written from
    // here.
    hr = WQTLV_PutGuid(w.p, kTagGuidOrCount, record->guid);
  }
  if (SUCCEEDED(hr) && record->text != nullptr) {
    hr = WQTLV_PutString(w.p, kTagTextOrItem, record->text, static_cast<uint32_t>(wcslen(record->text)));
  }
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  if (SUCCEEDED(hr)) {
    hr = WQTLV_Finish(w.p, &bytes, &length);
  }
  if (SUCCEEDED(hr)) {
    hr = NewCounted(bytes, length, out);
  }
  return hr;
}

// Needs an initialised record. The fields are filled as they are read, so after a failure the
// version or GUID may already have changed.
HRESULT WQACC_DecodeGuidText(WQGuidTextRecord* record, const WQBstr bytes) {
  if (record == nullptr) {
    return E_INVALIDARG;
  }
  Tlv r;
  HRESULT hr = WQTLV_Create(WQTLV_MODE_READER, kGuidTextSchema, nullptr, nullptr, &r.p);
  if (SUCCEEDED(hr)) {
    hr = WQTLV_Load(r.p, bytes, WQBSTR_ByteLen(bytes));
  }
  if (SUCCEEDED(hr)) {
    // The version goes into the record even when it is then refused with E_VERSION.
    hr = WQTLV_GetUInt32(r.p, kTagVersion, 1, &record->version);
  }
  if (SUCCEEDED(hr) && record->version != 1) {
    return E_VERSION;
  }
  if (SUCCEEDED(hr)) {
    hr = WQTLV_GetGuid(r.p, kTagGuidOrCount, 1, record->guid);
  }
  const wchar_t* text = nullptr;
  uint32_t chars = 0;
  if (SUCCEEDED(hr)) {
    hr = WQTLV_GetString(r.p, kTagTextOrItem, 1, &text, &chars);
    // The text is optional. Without one the record keeps the text it had, so a record that is used
    // again should be cleared first.
    if (hr == E_NOTFOUND) {
      return S_OK;
    }
  }
  if (SUCCEEDED(hr) && chars != 0) {
    // The text comes as a pointer and a count, so the copy adds its own terminator: 5 characters
    // take 6 wchar_t.
    wchar_t* copy = static_cast<wchar_t*>(malloc((chars + 1) * sizeof(wchar_t)));
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    wmemcpy(copy, text, chars);
    copy[chars] = L'\0';
    free(record->text);
    record->text = copy;
  }
  return hr;
}

// Encodes the pair in a temporary record first and touches the object's extensions only when that
// has worked. A null text stores the GUID alone.
HRESULT WQACC_SetGuidTextExtension(IUnknown* obj, const uint8_t* guid, const wchar_t* text) {
  if (obj == nullptr || guid == nullptr || IsZero(guid)) {
    return E_INVALIDARG;
  }
  WQGuidTextRecord record;
  WQACC_InitGuidText(&record);
  memcpy(record.guid, guid, 16);
  HRESULT hr = text != nullptr ? WQACC_SetGuidTextText(&record, text) : S_OK;
  WQBstr encoded = nullptr;
  if (SUCCEEDED(hr)) {
    hr = WQACC_EncodeGuidText(&record, &encoded);
  }
  // Clears on every path; the encoded bytes are separate and no longer need the record.
  WQACC_ClearGuidText(&record);
  iCtlExtensions* map = nullptr;
  if (SUCCEEDED(hr)) {
    hr = ExtensionsOf(obj, &map);
  }
  if (SUCCEEDED(hr)) {
    (void)map->Remove(IdBytes(EXTID_GuidText));
    hr = map->SetValue(IdBytes(EXTID_GuidText), encoded);
    map->Release();
  }
  WQBSTR_Free(encoded);
  return FAILED(hr) ? hr : S_OK;
}

// A missing extension is a success with *present 0 and cleared outputs. On any failure the outputs
// stay as they were, so they are meaningful only after S_OK. The caller owns the returned text.
HRESULT WQACC_GetGuidTextExtension(IUnknown* obj, uint32_t* present, uint8_t* guid, wchar_t** text) {
  iCtlExtensions* map = nullptr;
  HRESULT hr = ExtensionsOf(obj, &map);
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr value = nullptr;
  hr = map->GetValue(IdBytes(EXTID_GuidText), &value);
  map->Release();
  if (hr == E_NOTFOUND) {
    if (present != nullptr) {
      *present = 0;
    }
    if (guid != nullptr) {
      memset(guid, 0, 16);
    }
    if (text != nullptr) {
      *text = nullptr;
    }
    return S_OK;
  }
  WQGuidTextRecord record;
  WQACC_InitGuidText(&record);
  if (SUCCEEDED(hr)) {
    hr = WQACC_DecodeGuidText(&record, value);
  }
  WQBSTR_Free(value);
  // A stored zero GUID counts as not set, so it is reported as E_NOTFOUND rather than as present.
  if (SUCCEEDED(hr) && IsZero(record.guid)) {
    hr = E_NOTFOUND;
  }
  // Stays null when the record has no text, and that null is what the caller then gets.
  wchar_t* copy = nullptr;
  if (SUCCEEDED(hr) && text != nullptr && record.text != nullptr) {
    hr = FAILED(WQSTR_Duplicate(record.text, &copy)) ? E_OUTOFMEMORY : S_OK;
  }
  if (SUCCEEDED(hr)) {
    if (present != nullptr) {
      *present = 1;
    }
    if (guid != nullptr) {
      memcpy(guid, record.guid, 16);
    }
    if (text != nullptr) {
      *text = copy;
    }
  }
  WQACC_ClearGuidText(&record);
  return hr;
}

void WQACC_InitEntryList(WQEntryList* list) {
  if (list != nullptr) {
    memset(list, 0, sizeof *list);
  }
}

void WQACC_InitTitledEntryList(WQTitledEntryList* list) {
  if (list != nullptr) {
    memset(list, 0, sizeof *list);
  }
}

// Frees the entries and empties the list, so a second call does nothing. The version field is not
// reset.
void WQACC_FreeEntryList(WQEntryList* list) {
  if (list != nullptr) {
    FreeItems(list->items, list->count);
    list->items = nullptr;
    list->count = 0;
  }
}

void WQACC_FreeTitledEntryList(WQTitledEntryList* list) {
  if (list != nullptr) {
    FreeItems(list->items, list->count);
    WQBSTR_Free(list->text);
    list->items = nullptr;
    list->count = 0;
    list->text = nullptr;
  }
}

// Makes copies of all texts, so the caller keeps his own. The entry goes to the end of the list,
// with no check for an id that is already there.
HRESULT WQACC_AddEntry(WQEntryList* list, const WQBstr text1, const wchar_t* text2, const wchar_t* text3,
                       const wchar_t* text4, const wchar_t* text5, const wchar_t* text6, uint32_t flag) {
  if (list == nullptr) {
    return E_INVALIDARG;
  }
  const wchar_t* others[] = {text2, text3, text4, text5, text6};
  WQEntry* e = nullptr;
  HRESULT hr = NewEntry(text1, others, flag, &e);
  return SUCCEEDED(hr) ? Append(&list->items, &list->count, e) : hr;
}

HRESULT WQACC_AddTitledEntry(WQTitledEntryList* list, const WQBstr text1, const wchar_t* text2,
                             const wchar_t* text3, const wchar_t* text4, const wchar_t* text5,
                             const wchar_t* text6) {
  if (list == nullptr) {
    return E_INVALIDARG;
  }
  const wchar_t* others[] = {text2, text3, text4, text5, text6};
  WQEntry* e = nullptr;
  // The flag is fixed at 0, as entries of this kind of list are encoded and decoded without it.
  HRESULT hr = NewEntry(text1, others, 0, &e);
  return SUCCEEDED(hr) ? Append(&list->items, &list->count, e) : hr;
}

// A null text removes the present one. The new copy is made first, so the old text survives a lack
// of memory.
HRESULT WQACC_SetTitledEntryListText(WQTitledEntryList* list, const WQBstr text) {
  if (list == nullptr) {
    return E_INVALIDARG;
  }
  WQBstr copy = nullptr;
  if (text != nullptr) {
    copy = WQBSTR_AllocBytes(text, WQBSTR_ByteLen(text));
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  WQBSTR_Free(list->text);
  list->text = copy;
  return S_OK;
}

// Returns 1 on the first entry with the same 16 bytes. Null slots are passed over, and a null
// array or id gives 0.
int32_t WQACC_EntryListContainsId(WQEntry* const* items, uint32_t count, const uint8_t* id) {
  for (uint32_t i = 0; items != nullptr && id != nullptr && i < count; ++i) {
    if (items[i] != nullptr && memcmp(items[i]->id, id, 16) == 0) {
      return 1;
    }
  }
  return 0;
}

// If hashing fails or the digest is not 16 bytes long, the id stays as it was, which is zero for
// an entry fresh from calloc.
void WQACC_ComputeEntryId(const WQBstr text, WQEntry* item) {
  if (item == nullptr) {
    return;
  }
  uint8_t* digest = nullptr;
  uint32_t size = 0;
  // Wide characters are 4 little-endian bytes here: the bytes are UTF-32LE.
  if (SUCCEEDED(WQACC_HashBuffer(1, reinterpret_cast<const uint8_t*>(text), WQBSTR_ByteLen(text), &digest,
                                 &size)) &&
      size == 16) {
    memcpy(item->id, digest, 16);
  }
  free(digest);
}

HRESULT WQACC_EncodeEntryList(const WQEntryList* list, WQBstr* out) {
  if (list == nullptr) {
    return E_INVALIDARG;
  }
  // No list text is passed because kListSchema has no row for it.
  return EncodeItems(kListSchema, list->items, list->count, true, nullptr, out);
}

HRESULT WQACC_EncodeTitledEntryList(const WQTitledEntryList* list, WQBstr* out) {
  if (list == nullptr) {
    return E_INVALIDARG;
  }
  return EncodeItems(kTitledListSchema, list->items, list->count, false, list->text, out);
}

// The list must be initialised beforehand, and after a failure it may hold some entries, so it is
// to be freed either way.
HRESULT WQACC_DecodeEntryList(WQEntryList* list, const WQBstr bytes) {
  if (list == nullptr) {
    return E_INVALIDARG;
  }
  Tlv r;
  HRESULT hr = WQTLV_Create(WQTLV_MODE_READER, kListSchema, nullptr, nullptr, &r.p);
  if (SUCCEEDED(hr)) {
    hr = DecodeItems(r.p, bytes, true, &list->items, &list->count);
  }
  if (SUCCEEDED(hr)) {
    list->version = 1;
  }
  return hr;
}

HRESULT WQACC_DecodeTitledEntryList(WQTitledEntryList* list, const WQBstr bytes) {
  if (list == nullptr) {
    return E_INVALIDARG;
  }
  Tlv r;
  HRESULT hr = WQTLV_Create(WQTLV_MODE_READER, kTitledListSchema, nullptr, nullptr, &r.p);
  if (SUCCEEDED(hr)) {
    hr = DecodeItems(r.p, bytes, false, &list->items, &list->count);
  }
  if (SUCCEEDED(hr)) {
    list->version = 1;
    const wchar_t* text = nullptr;
    uint32_t chars = 0;
    // Possible only because DecodeItems uses a reader of its own for the items and leaves r loaded
    // with the outer record.
    hr = WQTLV_GetString(r.p, kTagListText, 1, &text, &chars);
    if (hr == E_NOTFOUND) {
      return S_OK;
    }
    if (SUCCEEDED(hr)) {
      WQBSTR_Free(list->text);
      list->text = WQBSTR_AllocLen(text, chars);
      hr = list->text != nullptr ? S_OK : E_OUTOFMEMORY;
    }
  }
  return hr;
}

// Gives the caller a reduced view of the titled list: for each entry text4 as first and text2 as
// second, plus the text of the list. The caller owns the pairs, their strings and the text.
HRESULT WQACC_GetEntryListExtension(IUnknown* wrapping, uint32_t* present, WQEntryPair** pairs, uint32_t* count,
                                    WQBstr* text) {
  iCtlExtensions* map = nullptr;
  HRESULT hr = ExtensionsOf(wrapping, &map);
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr value = nullptr;
  hr = map->GetValue(IdBytes(EXTID_TitledEntryList), &value);
  map->Release();
  // The outputs are cleared before hr is examined, so they hold empty values both for a missing
  // extension and after a later failure. If the object offers no extensions at all, they are not
  // touched.
  if (present != nullptr) {
    *present = 0;
  }
  if (pairs != nullptr) {
    *pairs = nullptr;
  }
  if (count != nullptr) {
    *count = 0;
  }
  if (text != nullptr) {
    *text = nullptr;
  }
  if (hr == E_NOTFOUND) {
    return S_OK;
  }
  WQTitledEntryList list;
  WQACC_InitTitledEntryList(&list);
  if (SUCCEEDED(hr)) {
    hr = WQACC_DecodeTitledEntryList(&list, value);
  }
  WQBSTR_Free(value);
  WQEntryPair* out = nullptr;
  if (SUCCEEDED(hr) && pairs != nullptr && list.count != 0) {
    // Zeroed memory lets the clean-up below free the strings of every pair, including those that
    // were never filled.
    out = static_cast<WQEntryPair*>(calloc(list.count, sizeof(WQEntryPair)));
    hr = out != nullptr ? S_OK : E_OUTOFMEMORY;
    // An empty item record gives a pair of two NULL texts.
    for (uint32_t i = 0; SUCCEEDED(hr) && i < list.count; ++i) {
      const WQEntry* e = list.items[i];
      if (e == nullptr) {
        continue;
      }
      if ((e->text4 != nullptr && (out[i].first = WQBSTR_AllocBytes(e->text4, WQBSTR_ByteLen(e->text4))) == nullptr) ||
          (e->text2 != nullptr &&
           (out[i].second = WQBSTR_AllocBytes(e->text2, WQBSTR_ByteLen(e->text2))) == nullptr)) {
        hr = E_OUTOFMEMORY;
      }
    }
  }
  WQBstr textCopy = nullptr;
  if (SUCCEEDED(hr) && text != nullptr && list.text != nullptr) {
    textCopy = WQBSTR_AllocBytes(list.text, WQBSTR_ByteLen(list.text));
    hr = textCopy != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  // list.count is still needed to walk the pairs here, so the list is freed after them.
  if (FAILED(hr)) {
    for (uint32_t i = 0; out != nullptr && i < list.count; ++i) {
      WQBSTR_Free(out[i].first);
      WQBSTR_Free(out[i].second);
    }
    free(out);
    WQACC_FreeTitledEntryList(&list);
    return hr;
  }
  // Present means at least one entry. A stored list with a text but no entries gives *present 0
  // and still returns the text.
  if (present != nullptr) {
    *present = list.count != 0 ? 1 : 0;
  }
  if (pairs != nullptr) {
    *pairs = out;
  }
  if (count != nullptr) {
    *count = list.count;
  }
  if (text != nullptr) {
    *text = textCopy;
  }
  WQACC_FreeTitledEntryList(&list);
  return S_OK;
}
