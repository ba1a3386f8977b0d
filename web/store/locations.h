// What the web-store code shares inside the library.
#pragma once

#include <string>

#include "web/wqwebstore.h"

namespace wqweb {

// WQWEB_ParseWebStoreLocation with the host suffix given rather than read
// from the settings.
HRESULT ParseLocationWithSuffix(const wchar_t* location, const std::wstring& suffix, WQWebStoreLocation* out);

// The stored sign-in of the tenant made for the site root's origin (scheme,
// host and port); E_NOTFOUND when there is none.
HRESULT FindTenantSignIn(const std::wstring& tenant, const std::wstring& siteRoot, GUID* webAuthId);

}  // namespace wqweb
