// State of the message catalogue, shared by the files of this folder.
#pragma once

#include <nl_types.h>

#include <cstdint>

#include "foundation/wqmsgtext.h"

namespace wqres {

struct CatalogState {
  nl_catd catalog = reinterpret_cast<nl_catd>(-1);  // -1: closed
  wchar_t* resourceFolder = nullptr;                // the catalogue's copy
  wchar_t* layerResourceFolder = nullptr;           // the layer's copy
  const WQErrorTextRow* table = nullptr;
  const WQErrorTextRow* table2 = nullptr;
  const wchar_t* productName = L"#PRODUCTNAME#";
  uint32_t productNameLength = 13;
  uint32_t languageId = 0;
};

extern CatalogState g_state;

// first + "/" + second with exactly one '/' between them.
HRESULT JoinPath(const wchar_t* first, const wchar_t* second, wchar_t** out);

// The static text handed out when memory runs out; never freed.
extern wchar_t g_mallocError[];
extern char g_mallocErrorA[];

}  // namespace wqres
