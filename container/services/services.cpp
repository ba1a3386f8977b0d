// Fills the function tables through which lower layers reach container
// services without including the container.
#include "access/wqacccache.h"
#include "cfstorage/cfobjects.h"
#include "pki/safestorage.h"
#include "container/wqvyrstorage.h"
#include "container/wqwipe.h"
#include "container/wqyfsservices.h"

void WQYFS_RegisterServices() {
  // Temporary files of the compound-file layer are overwritten before they go.
  WQSTG_SetFileWiper(WQWIPE_WipeAndDelete);
  // Certificate stores of storage kind 0 live inside containers.
  WQPKI_SetContainerStorageFactory(WQYFS_CreateCertStoreSafeStorage);
  // The access-file cache embedded in containers is a storage of theirs.
  WQACC_SetStorageServices(WQYFS_GetAccessCacheStorageServices());
}
