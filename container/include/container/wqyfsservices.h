// What the encrypted container lends the layers below it. Programs that link
// the container call this once at start-up.
#pragma once

void WQYFS_RegisterServices();

struct IStorage;
struct WQACCStorageServices;

// The compound-file services of the embedded access-file cache.
const WQACCStorageServices* WQYFS_GetAccessCacheStorageServices();
// How a container storage is handed to the access layer (its IUnknown).
void* WQYFS_AccessCacheStorage(IStorage* storage);
