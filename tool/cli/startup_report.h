// Plain lines for start-up failures that come before the message catalogue
// is open, when the catalogue's own texts cannot say what went wrong.
#pragma once

#include "foundation/wqtypes.h"

// setlocale(LC_ALL, "") failed with code: names the variable and the locale
// it asked for.
void ReportLocaleFailure(const char* argv0, HRESULT code);

// Start-up failed with code: when the catalogue could not be opened, names
// the file that was tried and returns true. Prints nothing for other
// failures and returns false.
bool ReportCatalogueFailure(const char* argv0, HRESULT code);
