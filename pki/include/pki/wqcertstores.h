// Certificate stores: the per-user folder that holds them.
#pragma once

#include "foundation/wqtypes.h"

// Start-up of the certificate stores under baseFolder (environment
// references expanded, e.g. "$HOME/.korvo"): the base folder and its
// "certstores" folder are created when absent (mode 0700, owned like the
// folder that receives them) and the path of "certstores" is kept for the
// process. A planted symbolic link in place of either folder is refused.
// The edition id is not used.
HRESULT WQPKI_InitCertStores(const wchar_t* baseFolder, const wchar_t* editionId);

// Frees the kept certificate-store folder path.
void WQPKI_FreeCertStoresPath();
