// CWQJSONItem: the COM-like JSON item over the node tree.
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/rtc.h"
#include "foundation/wqconv.h"
#include "foundation/wqjson.h"
#include "json/json_internal.h"

namespace {

// A UTF-8 copy of a wide argument for the length of one call.
class Utf8 {
 public:
  Utf8() = default;
  ~Utf8() { free(text_); }
  Utf8(const Utf8&) = delete;
  Utf8& operator=(const Utf8&) = delete;
  HRESULT From(const wchar_t* wide) {
    if (wide == nullptr) {
      return E_INVALIDARG;
    }
    return WQSTR_WideToUtf8(wide, &text_);
  }
  const char* c_str() const { return text_; }

 private:
  char* text_ = nullptr;
};

class CWQJSONItem : public CWQInternalComRootTpl<CWQJSONItem>, public virtual iWQJSONItem {
 public:
  using Interfaces = WQInterfaces<CWQJSONItem, iWQJSONItem>;

  CWQJSONItem() = default;
  ~CWQJSONItem() override {
    if (m_hasNode != 0 && m_owns != 0) {
      WQJNODE_Delete(m_node);
    }
    WipeAndFreeText(m_text);
  }

  // Refers to node; with owns set the item deletes the tree when it goes.
  void Attach(WQJSONNode* node, int32_t owns) {
    m_hasNode = 1;
    m_owns = owns;
    m_node = node;
    m_cursor = nullptr;
    m_cursorIndex = -1;
  }

  HRESULT ParseUtf8(const char* text, uint32_t size) override {
    if (text == nullptr || size == 0) {
      return E_INVALIDARG;
    }
    size_t length = strnlen(text, size);
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
    memcpy(copy, text, length);
    copy[length] = '\0';
    WQJSONNode* root = WQJNODE_Parse(copy);
    if (root == nullptr) {
      WQJSONParseError why = WQJNODE_GetErrorKind();
      WipeAndFreeText(copy);
      if (why == eWQJSONError_OutOfMemory) {
        return E_OUTOFMEMORY;
      }
      return why == eWQJSONError_TooDeep ? E_JSON_TOO_DEEP : E_INVALID_DATA;
    }
    // Items taken from the earlier tree must no longer be in use.
    if (m_hasNode != 0 && m_owns != 0) {
      WQJNODE_Delete(m_node);
    }
    Attach(root, 1);
    WipeAndFreeText(m_text);
    m_text = copy;
    return S_OK;
  }

  HRESULT ParseText(const wchar_t* text) override {
    if (text == nullptr) {
      return E_INVALIDARG;
    }
    Utf8 utf8;
    HRESULT hr = utf8.From(text);
    if (FAILED(hr)) {
      return hr;
    }
    size_t length = strlen(utf8.c_str());
    if (length == 0 || length > UINT32_MAX) {
      return length == 0 ? E_INVALID_DATA : E_INVALIDARG;
    }
    return ParseUtf8(utf8.c_str(), static_cast<uint32_t>(length));
  }

  HRESULT PrintUtf8(char** out, int32_t formatted) override {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    *out = nullptr;
    if (m_hasNode == 0) {
      return E_OUTOFMEMORY;
    }
    *out = formatted != 0 ? WQJNODE_Print(m_node) : WQJNODE_PrintUnformatted(m_node);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT PrintText(wchar_t** out, int32_t formatted) override {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    *out = nullptr;
    char* text = nullptr;
    HRESULT hr = PrintUtf8(&text, formatted);
    if (SUCCEEDED(hr)) {
      hr = WQSTR_Utf8ToWide(text, out);
      free(text);
    }
    return hr;
  }

  uint32_t GetCount() override { return m_hasNode != 0 ? static_cast<uint32_t>(WQJNODE_Count(m_node)) : 0; }

  HRESULT GetMember(const wchar_t* name, iWQJSONItem** out, int32_t deep) override {
    HRESULT hr = CheckOut(out);
    if (FAILED(hr)) {
      return hr;
    }
    Utf8 utf8;
    hr = utf8.From(name);
    if (FAILED(hr)) {
      return hr;
    }
    WQJSONNode* found =
        deep != 0 ? WQJNODE_FindMemberDeep(m_node, utf8.c_str()) : WQJNODE_FindMember(m_node, utf8.c_str());
    return HandOut(found, out);
  }

  WQJSONNode* ElementAt(int32_t index) {
    if (m_hasNode == 0 || m_node == nullptr || index < 0) {
      return m_hasNode != 0 ? WQJNODE_GetAt(m_node, index) : nullptr;
    }
    WQJSONNode* at = nullptr;
    if (m_cursor != nullptr && index == m_cursorIndex) {
      at = m_cursor;
    } else if (m_cursor != nullptr && index == m_cursorIndex + 1) {
      at = m_cursor->next;
    } else {
      at = WQJNODE_GetAt(m_node, index);
    }
    if (at != nullptr) {
      m_cursor = at;
      m_cursorIndex = index;
    }
    return at;
  }

  HRESULT GetElement(int32_t index, iWQJSONItem** out) override {
    HRESULT hr = CheckOut(out);
    if (FAILED(hr)) {
      return hr;
    }
    return HandOut(ElementAt(index), out);
  }

  HRESULT GetName(wchar_t** out) override { return WideOf(out, m_hasNode != 0 ? m_node->name : nullptr); }

  HRESULT GetString(wchar_t** out) override { return WideOf(out, m_hasNode != 0 ? m_node->string : nullptr); }

  HRESULT GetDouble(double* out) override {
    return Read(out, [this] { return (m_node->type & 0xFF) == eWQJSON_Number ? m_node->number : 0.0; });
  }

  HRESULT GetInt(int32_t* out) override {
    return Read(out, [this] { return static_cast<int32_t>(static_cast<uint64_t>(m_node->integer)); });
  }

  HRESULT GetInt64(int64_t* out) override {
    return Read(out, [this] { return m_node->integer; });
  }

  HRESULT GetBool(int32_t* out) override {
    return Read(out, [this] { return static_cast<int32_t>(m_node->type == eWQJSON_True ? 1 : 0); });
  }

  HRESULT GetKind(int32_t* out) override {
    return Read(out, [this] {
      switch (m_node->type) {
        case eWQJSON_False:
        case eWQJSON_True: return static_cast<int32_t>(eWQJSONKind_Bool);
        case eWQJSON_Number: return static_cast<int32_t>(eWQJSONKind_Number);
        case eWQJSON_String: return static_cast<int32_t>(eWQJSONKind_String);
        case eWQJSON_Array: return static_cast<int32_t>(eWQJSONKind_Array);
        case eWQJSON_Object: return static_cast<int32_t>(eWQJSONKind_Object);
        default: return static_cast<int32_t>(eWQJSONKind_Null);
      }
    });
  }

  HRESULT AddItem(const wchar_t* name, iWQJSONItem* other) override {
    if (m_hasNode == 0) {
      return E_NOT_INITIALIZED;
    }
    WQJSONNode* copy = nullptr;
    HRESULT hr = CopyOf(other, &copy);
    if (FAILED(hr)) {
      return hr;
    }
    return AddNode(name, copy);
  }

  HRESULT AddNull(const wchar_t* name) override { return AddNode(name, WQJNODE_NewNull()); }

  HRESULT AddString(const wchar_t* name, const wchar_t* value) override {
    if (m_hasNode == 0) {
      return E_NOT_INITIALIZED;
    }
    Utf8 utf8;
    HRESULT hr = utf8.From(value);
    if (FAILED(hr)) {
      return hr;
    }
    return AddNode(name, WQJNODE_NewString(utf8.c_str()));
  }

  HRESULT AddInt(const wchar_t* name, int32_t value) override {
    return AddNode(name, WQJNODE_NewNumber(static_cast<double>(value)));
  }

  HRESULT AddInt64(const wchar_t* name, int64_t value) override {
    return AddNode(name, WQJNODE_NewNumber(static_cast<double>(value)));
  }

  HRESULT AddDouble(const wchar_t* name, double value) override {
    return AddNode(name, WQJNODE_NewNumber(value));
  }

  HRESULT AddBool(const wchar_t* name, int32_t value) override {
    return AddNode(name, WQJNODE_NewBool(value));
  }

  HRESULT AddStringArray(const wchar_t* name, const wchar_t* const* values, uint32_t count) override {
    if (m_hasNode == 0) {
      return E_NOT_INITIALIZED;
    }
    if ((values == nullptr && count != 0) || count > INT32_MAX) {
      return E_INVALIDARG;
    }
    char** texts = static_cast<char**>(calloc(count + 1, sizeof(char*)));
    if (texts == nullptr) {
      return E_OUTOFMEMORY;
    }
    HRESULT hr = S_OK;
    for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
      hr = values[i] != nullptr ? WQSTR_WideToUtf8(values[i], &texts[i]) : E_INVALIDARG;
    }
    if (SUCCEEDED(hr)) {
      hr = AddNode(name, WQJNODE_NewStringArray(texts, static_cast<int>(count)));
    }
    for (uint32_t i = 0; i < count; ++i) {
      free(texts[i]);
    }
    free(texts);
    return hr;
  }

  HRESULT AddIntArray(const wchar_t* name, const int32_t* values, int32_t count) override {
    return AddArrayOf(name, values, count, WQJNODE_NewIntArray);
  }

  HRESULT AddInt64Array(const wchar_t* name, const int64_t* values, int32_t count) override {
    return AddArrayOf(name, values, count, WQJNODE_NewInt64Array);
  }

  HRESULT AddDoubleArray(const wchar_t* name, const double* values, int32_t count) override {
    return AddArrayOf(name, values, count, WQJNODE_NewDoubleArray);
  }

  HRESULT AddBoolArray(const wchar_t* name, const int32_t* values, int32_t count) override {
    return AddArrayOf(name, values, count, WQJNODE_NewBoolArray);
  }

  HRESULT AddArray(const wchar_t* name) override { return AddNode(name, WQJNODE_NewArray()); }

  HRESULT AppendNull(const wchar_t* arrayName) override { return AppendNode(arrayName, [] { return WQJNODE_NewNull(); }); }

  HRESULT AppendString(const wchar_t* arrayName, const wchar_t* value) override {
    if (m_hasNode == 0) {
      return E_NOT_INITIALIZED;
    }
    Utf8 utf8;
    HRESULT hr = utf8.From(value);
    if (FAILED(hr)) {
      return hr;
    }
    return AppendNode(arrayName, [&] { return WQJNODE_NewString(utf8.c_str()); });
  }

  HRESULT AppendInt(const wchar_t* arrayName, int32_t value) override {
    return AppendNode(arrayName, [value] { return WQJNODE_NewNumber(static_cast<double>(value)); });
  }

  HRESULT AppendInt64(const wchar_t* arrayName, int64_t value) override {
    return AppendNode(arrayName, [value] { return WQJNODE_NewNumber(static_cast<double>(value)); });
  }

  HRESULT AppendDouble(const wchar_t* arrayName, double value) override {
    return AppendNode(arrayName, [value] { return WQJNODE_NewNumber(value); });
  }

  HRESULT AppendBool(const wchar_t* arrayName, int32_t value) override {
    return AppendNode(arrayName, [value] { return WQJNODE_NewBool(value); });
  }

  HRESULT AppendItem(const wchar_t* arrayName, iWQJSONItem* other) override {
    if (m_hasNode == 0) {
      return E_NOT_INITIALIZED;
    }
    // The copy is made first and freed again when the member is missing.
    WQJSONNode* copy = nullptr;
    HRESULT hr = CopyOf(other, &copy);
    if (FAILED(hr)) {
      return hr;
    }
    WQJSONNode* target = nullptr;
    hr = FindArray(arrayName, &target);
    if (FAILED(hr)) {
      WQJNODE_Delete(copy);
      return hr;
    }
    WQJNODE_Append(target, copy);
    return S_OK;
  }

 private:
  HRESULT CheckOut(iWQJSONItem** out) {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    *out = nullptr;
    return m_hasNode != 0 ? S_OK : E_NOT_INITIALIZED;
  }

  template <class T, class Get>
  HRESULT Read(T* out, Get get) {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    if (m_hasNode == 0) {
      return E_NOT_INITIALIZED;
    }
    *out = get();
    return S_OK;
  }

  HRESULT WideOf(wchar_t** out, const char* text) {
    if (out == nullptr) {
      return E_INVALIDARG;
    }
    *out = nullptr;
    if (m_hasNode == 0) {
      return E_NOT_INITIALIZED;
    }
    return text != nullptr ? WQSTR_Utf8ToWide(text, out) : S_OK;
  }

  // A new item for node (E_NOTFOUND for none) that points into this tree.
  static HRESULT HandOut(WQJSONNode* node, iWQJSONItem** out) {
    if (node == nullptr) {
      return E_NOTFOUND;
    }
    iWQJSONItem* item = nullptr;
    HRESULT hr = CWQJSONItem::CreateInstance(iWQJSONItem::kIid, reinterpret_cast<void**>(&item));
    if (FAILED(hr)) {
      return hr;
    }
    dynamic_cast<CWQJSONItem*>(item)->Attach(node, 0);
    *out = item;
    return S_OK;
  }

  // A deep copy of another item's node.
  static HRESULT CopyOf(iWQJSONItem* other, WQJSONNode** copy) {
    CWQJSONItem* source = other != nullptr ? dynamic_cast<CWQJSONItem*>(other) : nullptr;
    if (source == nullptr) {
      return E_INVALIDARG;
    }
    if (source->m_hasNode == 0) {
      return E_NOT_INITIALIZED;
    }
    *copy = WQJNODE_Duplicate(source->m_node, 1);
    return *copy != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  // Appends node under name; node NULL means the creator ran out of memory.
  HRESULT AddNode(const wchar_t* name, WQJSONNode* node) {
    if (m_hasNode == 0) {
      WQJNODE_Delete(node);
      return E_NOT_INITIALIZED;
    }
    Utf8 utf8;
    HRESULT hr = utf8.From(name);
    if (FAILED(hr)) {
      WQJNODE_Delete(node);
      return hr;
    }
    if (node == nullptr) {
      return E_OUTOFMEMORY;
    }
    if (!WQJNODE_AddMember(m_node, utf8.c_str(), node)) {
      WQJNODE_Delete(node);
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  template <class V, class Make>
  HRESULT AddArrayOf(const wchar_t* name, const V* values, int32_t count, Make make) {
    if (m_hasNode == 0) {
      return E_NOT_INITIALIZED;
    }
    if (values == nullptr && count > 0) {
      return E_INVALIDARG;
    }
    return AddNode(name, make(values, count));
  }

  HRESULT FindArray(const wchar_t* arrayName, WQJSONNode** target) {
    Utf8 utf8;
    HRESULT hr = utf8.From(arrayName);
    if (FAILED(hr)) {
      return hr;
    }
    *target = WQJNODE_FindMember(m_node, utf8.c_str());
    return *target != nullptr ? S_OK : E_NOTFOUND;
  }

  template <class Make>
  HRESULT AppendNode(const wchar_t* arrayName, Make make) {
    if (m_hasNode == 0) {
      return E_NOT_INITIALIZED;
    }
    WQJSONNode* target = nullptr;
    HRESULT hr = FindArray(arrayName, &target);
    if (FAILED(hr)) {
      return hr;
    }
    WQJSONNode* node = make();
    if (node == nullptr) {
      return E_OUTOFMEMORY;
    }
    WQJNODE_Append(target, node);
    return S_OK;
  }

  int32_t m_hasNode = 0;
  int32_t m_owns = 1;
  WQJSONNode* m_node = nullptr;
  // The element GetElement handed out last: readers go through an array in
  // order, and each next one is a step from there rather than a walk from
  // the head (a long listing page would cost the square of its items).
  // Elements are only ever appended through an item, so it stays valid.
  WQJSONNode* m_cursor = nullptr;
  int32_t m_cursorIndex = -1;
  char* m_text = nullptr;
};

}  // namespace

HRESULT WQJSON_CreateEmpty(iWQJSONItem** out) {
  WQRTC_CHECK(out != nullptr);
  return CWQJSONItem::CreateInstance(iWQJSONItem::kIid, reinterpret_cast<void**>(out));
}

HRESULT WQJSON_CreateObject(iWQJSONItem** out) {
  WQRTC_CHECK(out != nullptr);
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  return CWQJSONItem::CreateInstanceFilled(iWQJSONItem::kIid, reinterpret_cast<void**>(out), [](CWQJSONItem* item) {
    WQJSONNode* node = WQJNODE_NewObject();
    if (node == nullptr) {
      return E_OUTOFMEMORY;
    }
    item->Attach(node, 1);
    return S_OK;
  });
}

HRESULT WQJSON_Parse(const char* text, uint32_t size, iWQJSONItem** out) {
  WQRTC_CHECK(out != nullptr);
  WQRTC_CHECK(text != nullptr && size != 0);
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  iWQJSONItem* item = nullptr;
  HRESULT hr = WQJSON_CreateEmpty(&item);
  if (FAILED(hr)) {
    return hr;
  }
  hr = item->ParseUtf8(text, size);
  if (FAILED(hr)) {
    item->Release();
    return hr;
  }
  *out = item;
  return S_OK;
}

HRESULT WQJSON_Adopt(WQJSONNode* root, iWQJSONItem** out) {
  WQRTC_CHECK(out != nullptr);
  WQRTC_CHECK(root != nullptr);
  if (out == nullptr || root == nullptr) {
    WQJNODE_Delete(root);
    return E_INVALIDARG;
  }
  *out = nullptr;
  bool attached = false;
  HRESULT hr = CWQJSONItem::CreateInstanceFilled(iWQJSONItem::kIid, reinterpret_cast<void**>(out),
                                                 [root, &attached](CWQJSONItem* item) {
                                                   item->Attach(root, 1);
                                                   attached = true;
                                                   return S_OK;
                                                 });
  if (!attached) {
    WQJNODE_Delete(root);
  }
  return hr;
}

HRESULT WQJSON_ParseWide(const wchar_t* text, iWQJSONItem** out) {
  WQRTC_CHECK(out != nullptr);
  WQRTC_CHECK(text != nullptr);
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  iWQJSONItem* item = nullptr;
  HRESULT hr = WQJSON_CreateEmpty(&item);
  if (FAILED(hr)) {
    return hr;
  }
  hr = item->ParseText(text);
  if (FAILED(hr)) {
    item->Release();
    return hr;
  }
  *out = item;
  return S_OK;
}
