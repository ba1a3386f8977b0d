// The user identity.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "access/wqidentity.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"

namespace {

// Holds one user identity as nine texts, a number, a list of values and a list of records, and
// converts it to and from TLV bytes. The setters copy what they are given and the list getters
// return copies, so the lists are not shared with callers. SetRecords also feeds the values and
// Text2 from the records. A stored record is nested two levels deep, a pair inside an item inside
// the identity, and each level has its own schema and context. Clone goes through the encoded
// form, so it keeps only what Encode writes and Decode reads.
enum : uint16_t {
  kTagText2 = 0x80F4,
  kTagText3 = 0x80F5,
  kTagText5 = 0x80F6,
  kTagText8 = 0x80F7,
  kTagReserved1 = 0x80F8,
  kTagText4 = 0x00F9,
  kTagText6 = 0x00FA,
  kTagText7 = 0x00FB,
  kTagValue = 0x00FC,
  kTagEmpty = 0x00FD,
  kTagText9 = 0x00FE,
  kTagReserved2 = 0x00FF,
  kTagRecord = 0x00F3,
  kTagKind = 0x00F1,  // item; the pair's name
  kTagPair = 0x00F2,  // item; the pair's value
};

// kTagReserved1 and kTagReserved2 appear in this schema only; Encode does not write them and
// Decode does not read them. kTagEmpty is written but not read.
constexpr WQTlvSchemaRow kIdentitySchema[] = {
    {kTagText2, 0, WQTLV_TYPE_STRING, 0, 1},   {kTagText3, 0, WQTLV_TYPE_STRING, 0, 1},
    {kTagText5, 0, WQTLV_TYPE_STRING, 0, 1},   {kTagText8, 0, WQTLV_TYPE_STRING, 0, 1},
    {kTagReserved1, 0, WQTLV_TYPE_BOOL, 0, 1}, {kTagText4, 0, WQTLV_TYPE_STRING, 0, 1},
    {kTagText6, 0, WQTLV_TYPE_STRING, 0, 1},   {kTagText7, 0, WQTLV_TYPE_STRING, 0, 1},
    {kTagValue, 0, WQTLV_TYPE_STRING, 0, 65535}, {kTagEmpty, 0, WQTLV_TYPE_BOOL, 0, 1},
    {kTagText9, 0, WQTLV_TYPE_STRING, 0, 1},   {kTagReserved2, 0, WQTLV_TYPE_BOOL, 0, 1},
    {kTagRecord, 0, WQTLV_TYPE_RECORD, 0, 65535}, {0, 0, 0, 0, 0},
};
constexpr WQTlvSchemaRow kItemSchema[] = {
    {kTagKind, 0, WQTLV_TYPE_UINT32, 1, 1},
    {kTagPair, 0, WQTLV_TYPE_RECORD, 0, 1},
    {0, 0, 0, 0, 0},
};
// Uses the item's two tag numbers again, here for strings. They do not clash, because item and
// pair go through separate contexts.
constexpr WQTlvSchemaRow kPairSchema[] = {
    {kTagKind, 0, WQTLV_TYPE_STRING, 1, 1},
    {kTagPair, 0, WQTLV_TYPE_STRING, 1, 1},
    {0, 0, 0, 0, 0},
};

// Stored texts in writing order, by their index (1 to 9).
struct TextTag {
  uint16_t tag;
  uint32_t index;
};
// Text 1 has no tag, so Encode leaves it out and Decode does not set it; InsertApproved computes
// it again from the certificate. The order goes by index, not by tag number.
constexpr TextTag kTextTags[] = {{kTagText2, 2}, {kTagText3, 3}, {kTagText4, 4}, {kTagText5, 5},
                                 {kTagText6, 6}, {kTagText7, 7}, {kTagText8, 8}, {kTagText9, 9}};

struct Tlv {
  WQTlvContext* p = nullptr;
  ~Tlv() { WQTLV_Destroy(p); }
};

// A null source is a success with a null target, so false means out of memory and nothing else. An
// empty source still goes through the allocation instead of becoming null.
bool CopyText(const wchar_t* source, WQBstr* target) {
  *target = nullptr;
  if (source == nullptr) {
    return true;
  }
  *target = WQBSTR_AllocLen(source, static_cast<uint32_t>(wcslen(source)));
  return *target != nullptr;
}

// Accepts null, and also half-built records, in which calloc leaves null wherever nothing has been
// filled in yet.
void FreeRecord(WQIdentityRecord* r) {
  if (r == nullptr) {
    return;
  }
  if (r->pair != nullptr) {
    WQBSTR_Free(r->pair->name);
    WQBSTR_Free(r->pair->value);
    free(r->pair);
  }
  free(r);
}

// Makes a deep copy with its own pair, name and value. calloc matters here, because a copy that
// fails midway goes to FreeRecord, which looks at the pointers.
WQIdentityRecord* CopyRecord(const WQIdentityRecord* source) {
  auto* r = static_cast<WQIdentityRecord*>(calloc(1, sizeof(WQIdentityRecord)));
  if (r == nullptr) {
    return nullptr;
  }
  r->kind = source->kind;
  if (source->pair != nullptr) {
    r->pair = static_cast<WQIdentityPair*>(calloc(1, sizeof(WQIdentityPair)));
    if (r->pair == nullptr || !CopyText(source->pair->name, &r->pair->name) ||
        !CopyText(source->pair->value, &r->pair->value)) {
      FreeRecord(r);
      return nullptr;
    }
  }
  return r;
}

void FreeTexts(WQBstr* texts, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    WQBSTR_Free(texts[i]);
  }
  free(texts);
}

// Null equals only null; an empty text differs from an absent one.
bool SameIgnoringCase(const wchar_t* a, const wchar_t* b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return wcscasecmp(a, b) == 0;
}

// Lower kind first; then by value and name, an absent one first, the
// greater one first among two present ones.
bool RecordBefore(const WQIdentityRecord* a, const WQIdentityRecord* b) {
  if (a->kind != b->kind) {
    return a->kind < b->kind;
  }
  if (a->pair == nullptr || b->pair == nullptr) {
    return false;
  }
  // The value decides before the name. With values "b" and "a", wcscasecmp is positive, so the
  // record with "b" sorts first.
  for (auto field : {&WQIdentityPair::value, &WQIdentityPair::name}) {
    const wchar_t* x = a->pair->*field;
    const wchar_t* y = b->pair->*field;
    if ((x == nullptr) != (y == nullptr)) {
      return x == nullptr;
    }
    if (x != nullptr) {
      const int c = wcscasecmp(x, y);
      if (c != 0) {
        return c > 0;
      }
    }
  }
  return false;
}

// valueCount_ and recordCount_ cover filled slots only. SetValues and SetRecords build a full
// replacement before they touch the members, so when they fail the object stays as it was.
class CUserIdentity : public CWQInternalComRootTpl<CUserIdentity>, public virtual iWQUserIdentity {
 public:
  using Interfaces = WQInterfaces<CUserIdentity, iWQUserIdentity>;

  ~CUserIdentity() override { Clear(); }

  // Also returns int_ to its initial 1. With pointers and counts reset, the destructor can run
  // this again after an explicit Clear.
  void Clear() override {
    for (WQBstr& t : texts_) {
      WQBSTR_Free(t);
      t = nullptr;
    }
    FreeTexts(values_, valueCount_);
    values_ = nullptr;
    valueCount_ = 0;
    WQACC_FreeIdentityRecords(records_, recordCount_);
    records_ = nullptr;
    recordCount_ = 0;
    int_ = 1;
  }

  HRESULT Clone(iWQUserIdentity** out) override {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    *out = nullptr;
    WQBstr encoded = nullptr;
    HRESULT hr = Encode(&encoded);
    if (FAILED(hr)) {
      return hr;
    }
    // The copy is filled by Decode from the bytes of Encode. Text1 and the Int value are not in
    // those bytes, so the copy does not take them over.
    hr = CreateInstanceFilled(IID_iWQUserIdentity, reinterpret_cast<void**>(out), [&](CUserIdentity* copy) {
      return copy->Decode(reinterpret_cast<const uint8_t*>(encoded), WQBSTR_ByteLen(encoded));
    });
    WQBSTR_Free(encoded);
    return hr;
  }

  HRESULT Encode(WQBstr* out) override {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    *out = nullptr;
    // An empty name would read back as none, and lists refuse identities
    // without one.
    if (texts_[2] != nullptr && WQBSTR_Len(texts_[2]) == 0) {
      return E_INVALID_DATA;
    }
    Tlv w;
    Tlv item;
    Tlv pair;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_WRITER, kIdentitySchema, nullptr, nullptr, &w.p);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Create(WQTLV_MODE_WRITER, kItemSchema, nullptr, nullptr, &item.p);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Create(WQTLV_MODE_WRITER, kPairSchema, nullptr, nullptr, &pair.p);
    }
    // wrote ends up in kTagEmpty: an identity with no texts but Text1, no values and no records
    // encodes as that flag alone, set to 1. Otherwise the flag is 0.
    bool wrote = false;
    for (const TextTag& t : kTextTags) {
      if (SUCCEEDED(hr) && texts_[t.index] != nullptr) {
        hr = WQTLV_PutString(w.p, t.tag, texts_[t.index], WQBSTR_Len(texts_[t.index]));
        wrote = true;
      }
    }
    for (uint32_t i = 0; SUCCEEDED(hr) && i < valueCount_; ++i) {
      hr = WQTLV_PutString(w.p, kTagValue, values_[i], WQBSTR_Len(values_[i]));
      wrote = true;
    }
    // PutRecord resets item and pair after use, so one writer of each serves the whole list.
    for (uint32_t i = 0; SUCCEEDED(hr) && i < recordCount_; ++i) {
      hr = PutRecord(w.p, item.p, pair.p, records_[i]);
      wrote = true;
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutBool(w.p, kTagEmpty, wrote ? 0 : 1);
    }
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Finish(w.p, &bytes, &length);
    }
    if (SUCCEEDED(hr)) {
      *out = WQBSTR_AllocBytes(bytes, length);
      hr = *out != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    return hr;
  }

  // Does not clear first: texts found in the bytes replace the old ones, values are appended, and
  // the records are replaced together. Clone, the approval decoder and the list decoder call it on
  // a new object.
  HRESULT Decode(const uint8_t* bytes, uint32_t size) override {
    Tlv r;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_READER, kIdentitySchema, nullptr, nullptr, &r.p);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Load(r.p, bytes, size);
    }
    for (const TextTag& t : kTextTags) {
      if (FAILED(hr)) {
        break;
      }
      const wchar_t* text = nullptr;
      uint32_t chars = 0;
      hr = WQTLV_GetString(r.p, t.tag, 1, &text, &chars);
      // Each text is optional, so absence is no error. A stored empty text is passed over as well
      // and reads back like an absent one.
      if (hr == E_NOTFOUND) {
        hr = S_OK;
      } else if (SUCCEEDED(hr) && chars != 0) {
        WQBstr copy = WQBSTR_AllocLen(text, chars);
        if (copy == nullptr) {
          hr = E_OUTOFMEMORY;
        } else {
          WQBSTR_Free(texts_[t.index]);
          texts_[t.index] = copy;
        }
      }
    }
    // Values share one tag and are read by position, from 1 until E_NOTFOUND. Empty ones are
    // dropped.
    for (uint32_t n = 1; SUCCEEDED(hr); ++n) {
      const wchar_t* text = nullptr;
      uint32_t chars = 0;
      hr = WQTLV_GetString(r.p, kTagValue, n, &text, &chars);
      if (hr == E_NOTFOUND) {
        hr = S_OK;
        break;
      }
      if (SUCCEEDED(hr) && chars != 0) {
        hr = AppendValue(text, chars);
      }
    }
    if (SUCCEEDED(hr)) {
      hr = ReadRecords(r.p);
    }
    return FAILED(hr) ? hr : S_OK;
  }

  // Returns 1 for equal and 0 for different, and also 0 for null or when the other's values cannot
  // be fetched. Text1, Int and the records do not take part.
  int32_t Compare(iWQUserIdentity* other) override {
    if (other == nullptr) {
      return 0;
    }
    const wchar_t* theirs[] = {other->GetText2(), other->GetText3(), other->GetText4(), other->GetText5(),
                               other->GetText6(), other->GetText7(), other->GetText8(), other->GetText9()};
    for (uint32_t i = 0; i < 8; ++i) {
      if (!SameIgnoringCase(texts_[i + 2], theirs[i])) {
        return 0;
      }
    }
    WQBstr* values = nullptr;
    uint32_t count = 0;
    if (FAILED(other->GetValues(&values, &count))) {
      return 0;
    }
    // The counts must match before the values are looked up. The search ignores case and position,
    // so the same values in another order compare equal.
    int32_t same = count == valueCount_ ? 1 : 0;
    for (uint32_t i = 0; same != 0 && i < valueCount_; ++i) {
      bool found = false;
      for (uint32_t j = 0; !found && j < count; ++j) {
        found = wcscasecmp(values_[i], values[j]) == 0;
      }
      same = found ? 1 : 0;
    }
    FreeTexts(values, count);
    return same;
  }

  // The text getters lend the stored text, or null if there is none. Do not use the pointer after
  // that text has been set again or the object cleared.
  const wchar_t* GetText1() override { return texts_[1]; }
  const wchar_t* GetText2() override { return texts_[2]; }
  const wchar_t* GetText3() override { return texts_[3]; }
  const wchar_t* GetText4() override { return texts_[4]; }
  const wchar_t* GetText5() override { return texts_[5]; }
  const wchar_t* GetText6() override { return texts_[6]; }
  const wchar_t* GetText7() override { return texts_[7]; }
  const wchar_t* GetText8() override { return texts_[8]; }
  int32_t GetInt() override { return int_; }
  const wchar_t* GetText9() override { return texts_[9]; }

  // With null for values only the count is given. The caller owns the copies and must free each
  // text and then the array. count is written only on success.
  HRESULT GetValues(WQBstr** values, uint32_t* count) override {
    if (count == nullptr) {
      return E_INVALIDARG;
    }
    if (values != nullptr) {
      *values = nullptr;
      if (valueCount_ != 0) {
        auto* copies = static_cast<WQBstr*>(calloc(valueCount_, sizeof(WQBstr)));
        if (copies == nullptr) {
          return E_OUTOFMEMORY;
        }
        for (uint32_t i = 0; i < valueCount_; ++i) {
          copies[i] = WQBSTR_AllocBytes(values_[i], WQBSTR_ByteLen(values_[i]));
          if (copies[i] == nullptr) {
            // Copies 0 to i - 1 exist at this point, so i is the number to free.
            FreeTexts(copies, i);
            return E_OUTOFMEMORY;
          }
        }
        *values = copies;
      }
    }
    *count = valueCount_;
    return S_OK;
  }

  // Works like GetValues, with deep copies; WQACC_FreeIdentityRecords is the matching release.
  HRESULT GetRecords(WQIdentityRecord*** records, uint32_t* count) override {
    if (count == nullptr) {
      return E_INVALIDARG;
    }
    if (records != nullptr) {
      *records = nullptr;
      if (recordCount_ != 0) {
        auto* copies = static_cast<WQIdentityRecord**>(calloc(recordCount_, sizeof(WQIdentityRecord*)));
        if (copies == nullptr) {
          return E_OUTOFMEMORY;
        }
        for (uint32_t i = 0; i < recordCount_; ++i) {
          copies[i] = CopyRecord(records_[i]);
          if (copies[i] == nullptr) {
            WQACC_FreeIdentityRecords(copies, i);
            return E_OUTOFMEMORY;
          }
        }
        *records = copies;
      }
    }
    *count = recordCount_;
    return S_OK;
  }

  HRESULT SetText1(const wchar_t* text) override { return SetText(1, text); }
  HRESULT SetText2(const wchar_t* text) override { return SetText(2, text); }
  HRESULT SetText3(const wchar_t* text) override { return SetText(3, text); }
  HRESULT SetText4(const wchar_t* text) override { return SetText(4, text); }
  HRESULT SetText5(const wchar_t* text) override { return SetText(5, text); }
  HRESULT SetText6(const wchar_t* text) override { return SetText(6, text); }
  HRESULT SetText7(const wchar_t* text) override { return SetText(7, text); }
  HRESULT SetText8(const wchar_t* text) override { return SetText(8, text); }
  HRESULT SetText9(const wchar_t* text) override { return SetText(9, text); }
  void SetInt(int32_t value) override { int_ = value; }

  // Copies and sorts the full list before the old one is freed. A count of 0 just removes the
  // current values. The records are left alone.
  HRESULT SetValues(const wchar_t* const* values, uint32_t count) override {
    if (count != 0 && values == nullptr) {
      return E_INVALIDARG;
    }
    WQBstr* copies = nullptr;
    if (count != 0) {
      copies = static_cast<WQBstr*>(calloc(count, sizeof(WQBstr)));
      if (copies == nullptr) {
        return E_OUTOFMEMORY;
      }
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (values[i] == nullptr || !CopyText(values[i], &copies[i])) {
        FreeTexts(copies, count);
        return values[i] == nullptr ? E_INVALIDARG : E_OUTOFMEMORY;
      }
    }
    SortValues(copies, count);
    FreeTexts(values_, valueCount_);
    values_ = copies;
    valueCount_ = count;
    return S_OK;
  }

  // Replaces the records and merges their content into the other fields. Take the value "x", no
  // Text2, and kind-1 records with name "ann", value "X" and name "bob", value "b". "X" counts as
  // present and "b" is added, so the values become "b", "x" and Text2 becomes "ann". Values that
  // came from earlier records stay.
  HRESULT SetRecords(WQIdentityRecord* const* records, uint32_t count) override {
    if (count != 0 && records == nullptr) {
      return E_INVALIDARG;
    }
    // Room for the current values and one more per record.
    const uint32_t room = valueCount_ + count;
    // calloc with 0 may return null, which would look like a lack of memory, so at least one slot
    // is asked for. Two values and three records give 5 slots, which is enough because a record
    // adds at most one value.
    auto* values = static_cast<WQBstr*>(calloc(room != 0 ? room : 1, sizeof(WQBstr)));
    auto* copies = static_cast<WQIdentityRecord**>(calloc(count != 0 ? count : 1, sizeof(WQIdentityRecord*)));
    uint32_t valueCount = 0;
    WQBstr pickedName = nullptr;
    bool ok = values != nullptr && copies != nullptr;
    for (uint32_t i = 0; ok && i < valueCount_; ++i) {
      values[i] = WQBSTR_AllocBytes(values_[i], WQBSTR_ByteLen(values_[i]));
      ok = values[i] != nullptr;
      valueCount = i + 1;
    }
    for (uint32_t i = 0; ok && i < count; ++i) {
      // A null entry clears ok just as a failed copy does; HasNull tells the two apart when the
      // error code is chosen.
      ok = records[i] != nullptr && (copies[i] = CopyRecord(records[i])) != nullptr;
    }
    for (uint32_t i = 0; ok && i < count; ++i) {
      const WQIdentityRecord* r = records[i];
      // Other records are kept in the list but add neither a value nor a name.
      if (r->kind != 1 || r->pair == nullptr) {
        continue;
      }
      if (r->pair->value != nullptr) {
        bool present = false;
        // valueCount grows as values are added, so the search also finds those added by earlier
        // records of this call.
        for (uint32_t j = 0; !present && j < valueCount; ++j) {
          present = wcscasecmp(values[j], r->pair->value) == 0;
        }
        if (!present) {
          ok = CopyText(r->pair->value, &values[valueCount]);
          valueCount += ok ? 1 : 0;
        }
      }
      // The first kind-1 record with a name wins, and only when Text2 is not set. The name waits
      // in pickedName so that a later failure leaves Text2 alone.
      if (ok && texts_[2] == nullptr && pickedName == nullptr && r->pair->name != nullptr) {
        ok = CopyText(r->pair->name, &pickedName);
      }
    }
    if (!ok) {
      if (values != nullptr) {
        FreeTexts(values, valueCount);
      }
      if (copies != nullptr) {
        WQACC_FreeIdentityRecords(copies, count);
      }
      WQBSTR_Free(pickedName);
      return records != nullptr && count != 0 && HasNull(records, count) ? E_INVALIDARG : E_OUTOFMEMORY;
    }
    SortValues(values, valueCount);
    std::sort(copies, copies + count, RecordBefore);
    // pickedName was filled only if Text2 was null, so nothing is left over to free when this test
    // is false.
    if (texts_[2] == nullptr) {
      texts_[2] = pickedName;
    }
    FreeTexts(values_, valueCount_);
    WQACC_FreeIdentityRecords(records_, recordCount_);
    values_ = values;
    valueCount_ = valueCount;
    records_ = copies;
    recordCount_ = count;
    return S_OK;
  }

 private:
  static bool HasNull(WQIdentityRecord* const* records, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      if (records[i] == nullptr) {
        return true;
      }
    }
    return false;
  }

  static void SortValues(WQBstr* values, uint32_t count) {
    // Case counts in this order, unlike in the lookups: "B" (66) comes before "a" (97).
    std::sort(values, values + count, [](const WQBstr a, const WQBstr b) { return wcscmp(a, b) < 0; });
  }

  // A null text clears the entry. If the copy fails, the old text is already gone and the entry is
  // null.
  HRESULT SetText(uint32_t index, const wchar_t* text) {
    WQBSTR_Free(texts_[index]);
    texts_[index] = nullptr;
    return CopyText(text, &texts_[index]) ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT AppendValue(const wchar_t* text, uint32_t chars) {
    auto* grown = static_cast<WQBstr*>(realloc(values_, (valueCount_ + 1) * sizeof(WQBstr)));
    if (grown == nullptr) {
      return E_OUTOFMEMORY;
    }
    // The new address is kept at once, because realloc may have freed the old block. The count
    // goes up only after the slot is filled, so a failed text copy leaves a spare slot outside the
    // list.
    values_ = grown;
    values_[valueCount_] = WQBSTR_AllocLen(text, chars);
    if (values_[valueCount_] == nullptr) {
      return E_OUTOFMEMORY;
    }
    ++valueCount_;
    return S_OK;
  }

  static HRESULT PutRecord(WQTlvContext* w, WQTlvContext* item, WQTlvContext* pair, const WQIdentityRecord* r) {
    // A kind-1 item without its pair would not read back.
    if (r->kind == 1 && r->pair == nullptr) {
      return E_INVALID_DATA;
    }
    HRESULT hr = WQTLV_PutUInt32(item, kTagKind, r->kind);
    // Only kind 1 carries its pair; another kind is written as a bare number, which ReadRecords
    // passes over. The work goes from the inside out: the pair is finished into item, then item
    // into w.
    if (SUCCEEDED(hr) && r->kind == 1) {
      const WQIdentityPair& p = *r->pair;
      hr = WQTLV_PutString(pair, kTagKind, p.name, WQBSTR_Len(p.name));
      if (SUCCEEDED(hr)) {
        hr = WQTLV_PutString(pair, kTagPair, p.value, WQBSTR_Len(p.value));
      }
      const uint8_t* bytes = nullptr;
      uint32_t length = 0;
      if (SUCCEEDED(hr)) {
        hr = WQTLV_Finish(pair, &bytes, &length);
      }
      if (SUCCEEDED(hr)) {
        hr = WQTLV_PutRecord(item, kTagPair, bytes, length);
      }
      WQTLV_Reset(pair);
    }
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Finish(item, &bytes, &length);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutRecord(w, kTagRecord, bytes, length);
    }
    // Without the two resets, the next record would start with the fields of this one.
    WQTLV_Reset(item);
    return hr;
  }

  HRESULT ReadRecords(WQTlvContext* r) {
    Tlv item;
    Tlv pair;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_READER, kItemSchema, nullptr, nullptr, &item.p);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Create(WQTLV_MODE_READER, kPairSchema, nullptr, nullptr, &pair.p);
    }
    WQIdentityRecord** records = nullptr;
    uint32_t count = 0;
    for (uint32_t n = 1; SUCCEEDED(hr); ++n) {
      const uint8_t* bytes = nullptr;
      uint32_t length = 0;
      hr = WQTLV_GetRecord(r, kTagRecord, n, &bytes, &length);
      if (hr == E_NOTFOUND) {
        hr = S_OK;
        break;
      }
      uint32_t kind = 0;
      if (SUCCEEDED(hr)) {
        hr = WQTLV_Load(item.p, bytes, length);
      }
      if (SUCCEEDED(hr)) {
        hr = WQTLV_GetUInt32(item.p, kTagKind, 1, &kind);
      }
      // After a failure, continue reaches the loop test and ends the loop. A kind other than 1
      // leaves hr successful, so reading goes on with the next record.
      if (FAILED(hr) || kind != 1) {
        continue;
      }
      WQIdentityRecord* record = nullptr;
      hr = ReadPair(item.p, pair.p, &record);
      if (SUCCEEDED(hr)) {
        auto* grown = static_cast<WQIdentityRecord**>(realloc(records, (count + 1) * sizeof(*records)));
        if (grown == nullptr) {
          // The record is not in the list yet, so the cleanup after the loop would miss it.
          FreeRecord(record);
          hr = E_OUTOFMEMORY;
        } else {
          records = grown;
          records[count++] = record;
        }
      }
    }
    if (FAILED(hr)) {
      WQACC_FreeIdentityRecords(records, count);
      return hr;
    }
    // The old records go only after the whole new list was read, so a failed read keeps them.
    WQACC_FreeIdentityRecords(records_, recordCount_);
    records_ = records;
    recordCount_ = count;
    return S_OK;
  }

  static HRESULT ReadPair(WQTlvContext* item, WQTlvContext* pair, WQIdentityRecord** out) {
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    HRESULT hr = WQTLV_GetRecord(item, kTagPair, 1, &bytes, &length);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Load(pair, bytes, length);
    }
    const wchar_t* name = nullptr;
    const wchar_t* value = nullptr;
    uint32_t nameChars = 0;
    uint32_t valueChars = 0;
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetString(pair, kTagKind, 1, &name, &nameChars);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetString(pair, kTagPair, 1, &value, &valueChars);
    }
    if (FAILED(hr)) {
      return hr;
    }
    auto* r = static_cast<WQIdentityRecord*>(calloc(1, sizeof(WQIdentityRecord)));
    if (r == nullptr) {
      return E_OUTOFMEMORY;
    }
    r->kind = 1;
    r->pair = static_cast<WQIdentityPair*>(calloc(1, sizeof(WQIdentityPair)));
    // The tests run left to right and stop at the first null, so no name is stored into a missing
    // pair. FreeRecord then frees the parts already made.
    if (r->pair == nullptr || (r->pair->name = WQBSTR_AllocLen(name, nameChars)) == nullptr ||
        (r->pair->value = WQBSTR_AllocLen(value, valueChars)) == nullptr) {
      FreeRecord(r);
      return E_OUTOFMEMORY;
    }
    *out = r;
    return S_OK;
  }

  WQBstr texts_[10] = {};  // 1 to 9 used
  WQBstr* values_ = nullptr;
  uint32_t valueCount_ = 0;
  WQIdentityRecord** records_ = nullptr;
  uint32_t recordCount_ = 0;
  int32_t int_ = 1;
};

}  // namespace

// Frees the records and the array that held them. Null entries are accepted because FreeRecord
// checks for them, which SetRecords relies on after a partial copy.
void WQACC_FreeIdentityRecords(WQIdentityRecord** records, uint32_t count) {
  if (records == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    FreeRecord(records[i]);
  }
  free(records);
}

HRESULT WQACC_CreateUserIdentity(iWQUserIdentity** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CUserIdentity::CreateInstance(IID_iWQUserIdentity, reinterpret_cast<void**>(out));
}
