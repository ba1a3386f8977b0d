// Helpers shared by the safe storages, the index and the resources.
#pragma once

#include <string>
#include <vector>

#include "foundation/wqtypes.h"

namespace pki {

// A store, folder or item name as one path component in the locale's code
// set; E_INVALIDARG for NULL, empty, ".", ".." and names holding '/'.
HRESULT NameToComponent(const wchar_t* name, std::string* out);
bool IsComponentName(const wchar_t* name);

// Locale names into the hand-out forms of ListFolders and ListItems.
HRESULT HandOutFolderNames(const std::vector<std::string>& names, wchar_t*** out, uint32_t* count);
HRESULT HandOutItemNames(const std::vector<std::string>& names, WQBstr** out, uint32_t* count);

wchar_t* CopyText(const wchar_t* text);

}  // namespace pki
