// Certificate stores kept inside encrypted containers: a safe storage whose
// stores are container files in its location folder, whose folders are
// folder entries of a container's root folder, whose items are file entries
// of those folders and whose index is the root entry "index.xml". Stores
// open with the keys loaded in the container code's crypto access object.
#pragma once

#include "pki/safestorage.h"

// No location until SetRoot.
HRESULT WQYFS_CreateContainerSafeStorage(iSafeStorage** out);
// Located in the process-wide certificate-store folder; E_OUTOFMEMORY while
// none is set.
HRESULT WQYFS_CreateCertStoreSafeStorage(iSafeStorage** out);
