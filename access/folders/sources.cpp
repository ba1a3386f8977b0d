// Copies of the places a caller hands to the resolver, for callers that
// keep them beyond the call.
#include <cstdlib>

#include "access/wqacccache.h"
#include "access/wqaccresolve.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

// Makes and releases deep copies of a tagged source, where kind decides what value points to.
// WQACC_CopySource first copies the struct as it is, then allocates or references value according
// to kind, calling itself for the entries of a list. WQACC_FreeSource undoes this by the same
// kinds, so a kind that gains an owned value in one switch needs its counterpart in the other.
HRESULT WQACC_CopySource(const WQAccessFileSource* source, WQAccessFileSource* copy) {
  if (source == nullptr || copy == nullptr) {
    return E_INVALIDARG;
  }
  *copy = *source;
  if (source->value == nullptr) {
    return S_OK;
  }
  switch (source->kind) {
    case eWQAFSource_Folder:
    case eWQAFSource_Unsupported:
      copy->value = WQBSTR_Alloc(static_cast<const wchar_t*>(source->value));
      return copy->value != nullptr ? S_OK : E_OUTOFMEMORY;
    case eWQAFSource_ContainerStorage:
      WQACC_AddRefStorage(const_cast<void*>(source->value));
      return S_OK;
    case eWQAFSource_List: {
      const auto* items = static_cast<const WQAccessFileSource*>(source->value);
      size_t n = 0;
      while (items[n].kind != eWQAFSource_None) {
        ++n;
      }
      // The extra entry stays zeroed by calloc and serves as the eWQAFSource_None that ends the
      // list, so 3 sources take 4 entries.
      auto* list = static_cast<WQAccessFileSource*>(calloc(n + 1, sizeof(WQAccessFileSource)));
      if (list == nullptr) {
        copy->value = nullptr;
        return E_OUTOFMEMORY;
      }
      for (size_t i = 0; i < n; ++i) {
        const HRESULT hr = WQACC_CopySource(&items[i], &list[i]);
        if (FAILED(hr)) {
          list[i] = {};  // the end of what is freed
          // If entry 2 fails, entries 0 and 1 are released through this temporary list.
          WQAccessFileSource partial = {eWQAFSource_List, list, 0, nullptr, nullptr};
          WQACC_FreeSource(&partial);
          copy->value = nullptr;
          return hr;
        }
      }
      copy->value = list;
      return S_OK;
    }
    default:
      return S_OK;
  }
}

void WQACC_FreeSource(WQAccessFileSource* copy) {
  if (copy == nullptr) {
    return;
  }
  if (copy->value != nullptr) {
    switch (copy->kind) {
      case eWQAFSource_Folder:
      case eWQAFSource_Unsupported:
        WQBSTR_Free(static_cast<WQBstr>(const_cast<void*>(copy->value)));
        break;
      case eWQAFSource_ContainerStorage:
        WQACC_ReleaseStorage(const_cast<void*>(copy->value));
        break;
      case eWQAFSource_List: {
        auto* list = static_cast<WQAccessFileSource*>(const_cast<void*>(copy->value));
        size_t n = 0;
        while (list[n].kind != eWQAFSource_None) {
          ++n;
        }
        for (size_t i = 0; i < n; ++i) {
          WQACC_FreeSource(&list[i]);
        }
        free(list);
        break;
      }
      // For other kinds value was copied as a bare pointer, so it is not the copy's to free.
      default:
        break;
    }
  }
  *copy = {};
}
