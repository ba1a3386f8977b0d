// Lookup of the provider that serves a path, for the enumeration code.
#pragma once

#include "foundation/wqfs.h"

// The functions of the provider that serves path and the rest of the path;
// NULL functions and the whole path when the native layer serves it.
void WQFS_GetProviderFuncs(const wchar_t* path, const WQFsProviderFuncs** funcs, const wchar_t** rest);
