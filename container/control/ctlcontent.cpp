// Control content and control properties with their records.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <utility>

#include "access/wqctl.h"
#include "container/wqctlcontent.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqtlv.h"

namespace {

// Scope guard for a TLV context. Encode and Decode have many early returns, and the destructor
// covers each of them, so no path needs its own destroy call.
struct Tlv {
  WQTlvContext* p = nullptr;
  ~Tlv() { WQTLV_Destroy(p); }
};

// A finished writer's record as a malloc copy (NULL and 0 when empty).
HRESULT Hand(WQTlvContext* t, uint8_t** bytes, uint32_t* size) {
  // The record is read through a const pointer and must be copied, because the Tlv guard in Encode
  // destroys the context as soon as Encode returns.
  const uint8_t* record = nullptr;
  uint32_t n = 0;
  HRESULT hr = WQTLV_Finish(t, &record, &n);
  if (FAILED(hr)) {
    return hr;
  }
  // Both Encode methods preset the outputs to null and 0, so an empty record needs no work here.
  // The size is stored last, so a failed allocation leaves null and 0 behind as well. The caller
  // owns the buffer and releases it with free.
  if (n != 0) {
    *bytes = static_cast<uint8_t*>(malloc(n));
    if (*bytes == nullptr) {
      return E_OUTOFMEMORY;
    }
    memcpy(*bytes, record, n);
  }
  *size = n;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Content

constexpr uint16_t kTagValue = 0x8090;
constexpr uint16_t kTagData = 0x8091;
// The table is handed to WQTLV_Create without a length, so the all-zero row has to stay last. The
// writer and the reader share this table, which keeps the two directions in step.
constexpr WQTlvSchemaRow kContentSchema[] = {
    {kTagValue, 0, WQTLV_TYPE_GUID, 1, 1},
    {kTagData, 0, WQTLV_TYPE_BLOB, 1, 1},
    {0, 0, 0, 0, 0},
};

// Pairs a 16-byte value with a length-counted data string. The data decides whether there is
// anything to store: without it Encode yields no record, even when a value has been set.
class CCtlContent : public CWQInternalComRootTpl<CCtlContent>,
                    public virtual iCtlContent,
                    public virtual iCtlEncoderDecoder,
                    public virtual iCtlObject {
 public:
  using Interfaces = WQInterfaces<CCtlContent, iCtlContent, iCtlEncoderDecoder, iCtlObject>;

  ~CCtlContent() override { WQBSTR_Free(data_); }

  HRESULT GetGuid(uint8_t value[16]) override {
    if (value == nullptr) {
      return E_POINTER;
    }
    memcpy(value, value_, 16);
    return S_OK;
  }
  HRESULT SetGuid(const uint8_t value[16]) override {
    if (value == nullptr) {
      return E_INVALIDARG;
    }
    memcpy(value_, value, 16);
    return S_OK;
  }
  HRESULT GetData(WQBstr* data) override {
    if (data == nullptr) {
      return E_POINTER;
    }
    // Without data the result is S_FALSE and *data is left untouched, so callers must test for
    // S_OK and not just for success before they use the output.
    if (data_ == nullptr) {
      return S_FALSE;
    }
    // The length is taken in bytes and not from a terminator, so embedded zeros survive. The
    // caller gets its own copy and must free it.
    WQBstr copy = WQBSTR_AllocBytes(data_, WQBSTR_ByteLen(data_));
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    *data = copy;
    return S_OK;
  }
  HRESULT SetData(const WQBstr data) override {
    // The copy is made before the old string is freed. That keeps the old data when allocation
    // fails, and it also lets a caller pass in the string this object already holds. Null clears
    // the data.
    WQBstr copy = nullptr;
    if (data != nullptr) {
      copy = WQBSTR_AllocBytes(data, WQBSTR_ByteLen(data));
      if (copy == nullptr) {
        return E_OUTOFMEMORY;
      }
    }
    WQBSTR_Free(data_);
    data_ = copy;
    return S_OK;
  }

  HRESULT Encode(uint8_t** bytes, uint32_t* size) override {
    if (bytes == nullptr || size == nullptr) {
      return E_POINTER;
    }
    *bytes = nullptr;
    *size = 0;
    // No data is a success with null and 0, not an error, so callers have to check the size before
    // storing the result.
    if (data_ == nullptr) {
      return S_OK;
    }
    Tlv t;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_WRITER, kContentSchema, nullptr, nullptr, &t.p);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutGuid(t.p, kTagValue, value_);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutBlob(t.p, kTagData, data_, WQBSTR_ByteLen(data_));
    }
    return SUCCEEDED(hr) ? Hand(t.p, bytes, size) : hr;
  }

  HRESULT Decode(const uint8_t* bytes, uint32_t size) override {
    // The old content is dropped before parsing, so a failed decode leaves the object empty and
    // never with its previous content. DecodeInto depends on this too: it assigns data_ without
    // freeing what was there.
    Clear();
    HRESULT hr = DecodeInto(bytes, size);
    if (FAILED(hr)) {
      Clear();
    }
    return hr;
  }

  HRESULT Clone(iCtlObject** out) override {
    if (out == nullptr) {
      return E_POINTER;
    }
    // The copy is filled through its public setters, so it gets its own data string and shares
    // nothing with this object. If a step fails, the smart pointer releases the half-built copy.
    // On success QueryInterface gives the caller a separate reference that outlives the smart
    // pointer.
    WQComPtr<iCtlContent> copy;
    HRESULT hr = CreateInstance(IID_iCtlContent, copy.PutVoid());
    if (SUCCEEDED(hr)) {
      hr = copy->SetGuid(value_);
    }
    if (SUCCEEDED(hr)) {
      hr = copy->SetData(data_);
    }
    if (SUCCEEDED(hr)) {
      hr = copy->QueryInterface(IID_iCtlObject, reinterpret_cast<void**>(out));
    }
    return hr;
  }
  // Attachments are not kept: the setter ignores its arguments and the getter returns null for
  // every index. Clone therefore has nothing of this kind to carry over.
  void SetAttached(uint32_t, IUnknown*) override {}
  IUnknown* GetAttached(uint32_t) override { return nullptr; }

 private:
  void Clear() {
    WQBSTR_Free(data_);
    // Nulling the pointer matters because Clear can run twice in one Decode and the destructor
    // frees data_ again.
    data_ = nullptr;
    memset(value_, 0, sizeof(value_));
  }
  HRESULT DecodeInto(const uint8_t* bytes, uint32_t size) {
    Tlv t;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_READER, kContentSchema, nullptr, nullptr, &t.p);
    if (SUCCEEDED(hr)) {
      hr = WQTLV_Load(t.p, bytes, size);
    }
    // The value is read into a local and copied to the member only at the end, so the members
    // change only once both fields have been read and the data has been accepted.
    uint8_t value[16];
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetGuid(t.p, kTagValue, 1, value);
    }
    const uint8_t* data = nullptr;
    uint32_t n = 0;
    if (SUCCEEDED(hr)) {
      hr = WQTLV_GetBlob(t.p, kTagData, 1, &data, &n);
    }
    if (FAILED(hr)) {
      return hr;
    }
    // A record whose data field is present but empty is rejected, so a successful Decode always
    // leaves data_ set.
    if (n == 0) {
      return E_INVALID_DATA;
    }
    // Copied while the context is still alive, since the guard destroys it on return.
    data_ = WQBSTR_AllocBytes(data, n);
    if (data_ == nullptr) {
      return E_OUTOFMEMORY;
    }
    memcpy(value_, value, 16);
    return S_OK;
  }

  WQBstr data_ = nullptr;
  uint8_t value_[16] = {};
};

// ---------------------------------------------------------------------------
// Properties

constexpr uint16_t kTagProductCode = 192;
constexpr uint16_t kTagLinkType = 193;
constexpr uint16_t kTagLinkId = 194;
constexpr uint16_t kTagLinkText = 195;
constexpr uint16_t kTagCreationTime = 196;
constexpr uint16_t kTagPoliciesId = 197;
constexpr uint16_t kTagWatermarkPath = 198;
// 0x80C7 is 199 (0xC7) with the top bit set, so it takes the place between 198 and 200 in the
// sequence.
constexpr uint16_t kTagWatermarkForced = 0x80C7;
constexpr uint16_t kTagNumberA = 200;
constexpr uint16_t kTagNumberB = 201;

// As with the content table, the zero row ends the list. A tag missing from a record is normal
// here: Decode treats E_NOTFOUND as an unset property.
constexpr WQTlvSchemaRow kPropsSchema[] = {
    {kTagProductCode, 0, WQTLV_TYPE_STRING, 0, 1},   {kTagLinkType, 0, WQTLV_TYPE_GUID, 0, 1},
    {kTagLinkId, 0, WQTLV_TYPE_GUID, 0, 1},          {kTagLinkText, 0, WQTLV_TYPE_STRING, 0, 1},
    {kTagCreationTime, 0, WQTLV_TYPE_BLOB, 0, 1},    {kTagPoliciesId, 0, WQTLV_TYPE_STRING, 0, 1},
    {kTagWatermarkPath, 0, WQTLV_TYPE_STRING, 0, 1}, {kTagWatermarkForced, 0, WQTLV_TYPE_BOOL, 0, 1},
    {kTagNumberA, 0, WQTLV_TYPE_UINT32, 0, 1},       {kTagNumberB, 0, WQTLV_TYPE_UINT32, 0, 1},
    {0, 0, 0, 0, 0},
};

// The count excludes the terminator: 5 characters allocate room for 6, and the last one is set to
// zero. The source need not be terminated, which Decode relies on when it passes a pointer and a
// length.
wchar_t* CopyText(const wchar_t* text, size_t chars) {
  auto* copy = static_cast<wchar_t*>(malloc((chars + 1) * sizeof(wchar_t)));
  if (copy != nullptr) {
    wmemcpy(copy, text, chars);
    copy[chars] = L'\0';
  }
  return copy;
}

HRESULT GetText(const wchar_t* field, wchar_t** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  // An unset field gives S_FALSE with a null output, which differs from an allocation failure. On
  // S_OK the caller owns the copy and releases it with free.
  if (field == nullptr) {
    return S_FALSE;
  }
  *out = CopyText(field, wcslen(field));
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Null clears the field. The new text is copied before the old one is freed, so the old text
// survives a failed allocation and a pointer to the current text is a valid argument.
HRESULT SetText(wchar_t** field, const wchar_t* text) {
  wchar_t* copy = nullptr;
  if (text != nullptr) {
    copy = CopyText(text, wcslen(text));
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  free(*field);
  *field = copy;
  return S_OK;
}

HRESULT GetBlock(const uint8_t* field, size_t size, uint8_t** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  if (field == nullptr) {
    return S_FALSE;
  }
  *out = static_cast<uint8_t*>(malloc(size));
  if (*out == nullptr) {
    return E_OUTOFMEMORY;
  }
  memcpy(*out, field, size);
  return S_OK;
}

// Same contract as SetText, for blocks of fixed size. The caller must supply at least size
// readable bytes: 16 for the identifiers, 8 for the time. The void pointer lets both byte arrays
// and a uint64_t be passed.
HRESULT SetBlock(uint8_t** field, size_t size, const void* value) {
  uint8_t* copy = nullptr;
  if (value != nullptr) {
    copy = static_cast<uint8_t*>(malloc(size));
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    memcpy(copy, value, size);
  }
  free(*field);
  *field = copy;
  return S_OK;
}

// Holds optional properties as separately allocated blocks, where a null pointer means unset. The
// flag and the two numbers are plain integers with no unset state, so their getters return S_OK
// even if nothing was ever assigned.
class CCtlEncFileProps : public CWQInternalComRootTpl<CCtlEncFileProps>,
                         public virtual iEncryptedFileProperties,
                         public virtual iCtlEncoderDecoder {
 public:
  using Interfaces = WQInterfaces<CCtlEncFileProps, iEncryptedFileProperties, iCtlEncoderDecoder>;

  ~CCtlEncFileProps() override {
    free(product_);
    free(linkText_);
    free(policies_);
    free(watermark_);
    free(linkType_);
    free(linkId_);
    free(time_);
    forced_ = 0;
    a_ = 0;
    b_ = 0;
  }

  HRESULT GetProductCode(wchar_t** t) override { return GetText(product_, t); }
  HRESULT SetProductCode(const wchar_t* t) override { return SetText(&product_, t); }
  HRESULT GetLinkType(uint8_t** v) override { return GetBlock(linkType_, 16, v); }
  HRESULT SetLinkType(const uint8_t* v) override { return SetBlock(&linkType_, 16, v); }
  HRESULT GetLinkId(uint8_t** v) override { return GetBlock(linkId_, 16, v); }
  HRESULT SetLinkId(const uint8_t* v) override { return SetBlock(&linkId_, 16, v); }
  HRESULT GetLinkText(wchar_t** t) override { return GetText(linkText_, t); }
  HRESULT SetLinkText(const wchar_t* t) override { return SetText(&linkText_, t); }
  // Copies into the caller's variable, so unlike the text getters there is nothing to free. When
  // the time is unset the variable keeps its old content and the result is S_FALSE.
  HRESULT GetCreationTime(uint64_t* time) override {
    if (time == nullptr) {
      return E_POINTER;
    }
    if (time_ == nullptr) {
      return S_FALSE;
    }
    memcpy(time, time_, 8);
    return S_OK;
  }
  HRESULT SetCreationTime(const uint64_t* time) override { return SetBlock(&time_, 8, time); }
  HRESULT GetPoliciesId(wchar_t** t) override { return GetText(policies_, t); }
  HRESULT SetPoliciesId(const wchar_t* t) override { return SetText(&policies_, t); }
  HRESULT GetWatermarkPath(wchar_t** t) override { return GetText(watermark_, t); }
  HRESULT SetWatermarkPath(const wchar_t* t) override { return SetText(&watermark_, t); }
  HRESULT GetWatermarkForced(uint32_t* forced) override {
    if (forced == nullptr) {
      return E_POINTER;
    }
    *forced = forced_;
    return S_OK;
  }
  HRESULT SetWatermarkForced(uint32_t forced) override {
    forced_ = forced;
    return S_OK;
  }
  HRESULT GetNumbers(uint32_t* a, uint32_t* b) override {
    // Both pointers are checked before either is written, so a failing call changes neither
    // output.
    if (a == nullptr || b == nullptr) {
      return E_POINTER;
    }
    *a = a_;
    *b = b_;
    return S_OK;
  }
  HRESULT SetNumbers(uint32_t a, uint32_t b) override {
    a_ = a;
    b_ = b;
    return S_OK;
  }

  HRESULT Encode(uint8_t** bytes, uint32_t* size) override {
    if (bytes == nullptr || size == nullptr) {
      return E_POINTER;
    }
    *bytes = nullptr;
    *size = 0;
    Tlv t;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_WRITER, kPropsSchema, nullptr, nullptr, &t.p);
    // The result is threaded through each helper, so the first failure, including one from
    // WQTLV_Create, skips all later writes and is what Encode returns.
    hr = PutText(t.p, hr, kTagProductCode, product_);
    hr = PutGuid(t.p, hr, kTagLinkType, linkType_);
    hr = PutGuid(t.p, hr, kTagLinkId, linkId_);
    hr = PutText(t.p, hr, kTagLinkText, linkText_);
    if (SUCCEEDED(hr) && time_ != nullptr) {
      // The 8 bytes go out exactly as they lie in memory, with no byte order conversion.
      hr = WQTLV_PutBlob(t.p, kTagCreationTime, time_, 8);
    }
    hr = PutText(t.p, hr, kTagPoliciesId, policies_);
    hr = PutText(t.p, hr, kTagWatermarkPath, watermark_);
    // Written only when set, so readers that do not know the flag can still
    // read records without it.
    if (SUCCEEDED(hr) && forced_ != 0) {
      // Any nonzero flag is written as 1, so a flag set to 5 is not stored as 5.
      hr = WQTLV_PutBool(t.p, kTagWatermarkForced, 1);
    }
    if (SUCCEEDED(hr)) {
      // The numbers are written even when zero, so an object with no other property set still puts
      // two fields in its record.
      hr = WQTLV_PutUInt32(t.p, kTagNumberA, a_);
    }
    if (SUCCEEDED(hr)) {
      hr = WQTLV_PutUInt32(t.p, kTagNumberB, b_);
    }
    return SUCCEEDED(hr) ? Hand(t.p, bytes, size) : hr;
  }

  HRESULT Decode(const uint8_t* bytes, uint32_t size) override {
    Tlv t;
    HRESULT hr = WQTLV_Create(WQTLV_MODE_READER, kPropsSchema, nullptr, nullptr, &t.p);
    if (SUCCEEDED(hr)) {
      // Loading comes before any member is touched, so a record rejected at this point leaves the
      // existing properties as they were.
      hr = WQTLV_Load(t.p, bytes, size);
    }
    if (FAILED(hr)) {
      return hr;
    }
    // Each entry ties a tag to the address of its member, so one loop serves all four texts. A new
    // text property needs an entry here as well as a PutText call in Encode.
    const struct {
      uint16_t tag;
      wchar_t** field;
    } texts[] = {{kTagProductCode, &product_},
                 {kTagLinkText, &linkText_},
                 {kTagPoliciesId, &policies_},
                 {kTagWatermarkPath, &watermark_}};
    for (const auto& x : texts) {
      // Freed and nulled before the lookup, so an absent tag ends up as unset, and an early return
      // cannot leave a dangling pointer for the destructor.
      free(*x.field);
      *x.field = nullptr;
      const wchar_t* text = nullptr;
      uint32_t chars = 0;
      hr = WQTLV_GetString(t.p, x.tag, 1, &text, &chars);
      // E_NOTFOUND counts as a failure code, so it has to be tested before the general FAILED
      // check.
      if (hr == E_NOTFOUND) {
        continue;
      }
      if (FAILED(hr)) {
        return hr;
      }
      // A zero-length text stays null, so a property stored as an empty string reads back as
      // unset.
      if (chars != 0) {
        *x.field = CopyText(text, chars);
        if (*x.field == nullptr) {
          return E_OUTOFMEMORY;
        }
      }
    }
    const struct {
      uint16_t tag;
      uint8_t** field;
    } guids[] = {{kTagLinkType, &linkType_}, {kTagLinkId, &linkId_}};
    for (const auto& x : guids) {
      free(*x.field);
      *x.field = nullptr;
      uint8_t value[16];
      hr = WQTLV_GetGuid(t.p, x.tag, 1, value);
      if (hr == E_NOTFOUND) {
        continue;
      }
      if (FAILED(hr)) {
        return hr;
      }
      // The member is already null here, so SetBlock only allocates and copies the 16 bytes.
      hr = SetBlock(x.field, 16, value);
      if (FAILED(hr)) {
        return hr;
      }
    }
    const uint8_t* time = nullptr;
    uint32_t n = 0;
    hr = WQTLV_GetBlob(t.p, kTagCreationTime, 1, &time, &n);
    // A blob carries its own length, so it is checked before 8 bytes are copied from it. A length
    // of 5, for example, ends in E_INVALID_DATA.
    if (SUCCEEDED(hr) && n == 8) {
      hr = SetBlock(&time_, 8, time);
    } else if (SUCCEEDED(hr) && n != 0) {
      hr = E_INVALID_DATA;
    }
    if (FAILED(hr) && hr != E_NOTFOUND) {
      return hr;
    }
    int forced = 0;
    hr = WQTLV_GetBool(t.p, kTagWatermarkForced, 1, &forced);
    if (SUCCEEDED(hr)) {
      forced_ = static_cast<uint32_t>(forced);
    } else if (hr != E_NOTFOUND) {
      return hr;
    }
    for (auto [tag, field] : {std::pair{kTagNumberA, &a_}, std::pair{kTagNumberB, &b_}}) {
      // Read into a local so that the member is written only after a successful lookup.
      uint32_t v = 0;
      hr = WQTLV_GetUInt32(t.p, tag, 1, &v);
      if (SUCCEEDED(hr)) {
        *field = v;
      } else if (hr != E_NOTFOUND) {
        return hr;
      }
    }
    // Returned explicitly, because hr may still hold E_NOTFOUND from the last optional tag.
    return S_OK;
  }

 private:
  // Passes an earlier failure through and skips unset text, so Encode can call it without checks.
  // The length written excludes the terminator, matching how Decode rebuilds the string.
  static HRESULT PutText(WQTlvContext* t, HRESULT hr, uint16_t tag, const wchar_t* text) {
    if (FAILED(hr) || text == nullptr) {
      return hr;
    }
    return WQTLV_PutString(t, tag, text, static_cast<uint32_t>(wcslen(text)));
  }
  static HRESULT PutGuid(WQTlvContext* t, HRESULT hr, uint16_t tag, const uint8_t* value) {
    if (FAILED(hr) || value == nullptr) {
      return hr;
    }
    return WQTLV_PutGuid(t, tag, value);
  }

  wchar_t* product_ = nullptr;
  uint8_t* linkType_ = nullptr;
  uint8_t* linkId_ = nullptr;
  wchar_t* linkText_ = nullptr;
  // Kept as an allocated 8-byte block and not as an integer, so that null can mark an unset time.
  uint8_t* time_ = nullptr;
  wchar_t* policies_ = nullptr;
  wchar_t* watermark_ = nullptr;
  uint32_t forced_ = 0;
  uint32_t a_ = 0;
  uint32_t b_ = 0;
};

}  // namespace

HRESULT WQYFS_CreateCtlContent(iCtlContent** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  // The interface ID must match the type of out, because the cast to void** removes any compiler
  // check between the two.
  return CCtlContent::CreateInstance(IID_iCtlContent, reinterpret_cast<void**>(out));
}

HRESULT WQYFS_CreateEncFileProperties(iEncryptedFileProperties** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CCtlEncFileProps::CreateInstance(IID_iEncryptedFileProperties, reinterpret_cast<void**>(out));
}
