// Cache copies of a file the caller has loaded: the copy is refused unless
// its bytes are those the loaded file came from.
#pragma once

#include "access/wqaccfile.h"
#include "foundation/wqtypes.h"

HRESULT WQACC_CopyLoadedAccessFileToCacheFolders(const wchar_t* path, iAccessFile* loaded);
HRESULT WQACC_CopyLoadedFolderFileToCacheFolders(const wchar_t* folder, const wchar_t* name, iAccessFile* loaded);

// Called with the path of a file about to be copied into the caches, after
// it was opened and checked and before it is read (tests change the file
// there).
using WQACCCacheCopyHook = void (*)(const wchar_t* path);
void WQACC_SetCacheCopyHook(WQACCCacheCopyHook hook);
