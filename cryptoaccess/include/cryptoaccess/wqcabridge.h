// A locking proxy over a crypto access object: several threads share one
// object through it, one call at a time, and its owner can set, replace or
// drop the inner object (SetParent) while the bridge stays in use.
#pragma once

#include "cryptoaccess/wqca.h"

// A new, empty bridge with one reference to its IWQCA.
HRESULT WQCA_CreateCryptoAccessBridge(IWQCA** out);
HRESULT WQCA_CreateCryptoAccessBridgeInstance(IWQCA** out);
