// The container object's plain functions as the handle API calls them.
#pragma once

#include <cstdint>

#include "container/wqcfseal.h"
#include "container/wqyfs.h"

// Declares opening, creating and rewriting a container, and starting and stopping crypto access.
// Open and create hand the container back through an iYFS out pointer; the rewrites take a file's
// path and return no object.
HRESULT WQYFS_OpenContainer(const wchar_t* path, uint32_t readOnly, void* reserved, const wchar_t* openText,
                            iYFS** out);
HRESULT WQYFS_CreateContainer(const wchar_t* path, void* reserved, iYFS** out);
HRESULT WQYFS_RewriteContainerFile(const wchar_t* path);
HRESULT WQYFS_RewriteSealedContainerFile(const wchar_t* path, iWQCFSTGSeal* seal, iEncryptionKey* key,
                                         IUnknown* cryptoAccess, WQCFSealProgress progress, void* context);
HRESULT WQYFS_StartCryptoAccess();
void WQYFS_StopCryptoAccess();
