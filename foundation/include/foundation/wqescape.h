// Text from outside (files, certificates, command lines) made fit to show.
#pragma once

#include "foundation/wqtypes.h"

// A copy fit to show on a terminal or in a log: every control character
// (C0 but line end and tab, DEL, C1) becomes \xNN and every bidirectional
// embedding, override or isolate \uNNNN, so text from files and certificates
// can neither steer the terminal nor hide or reorder what is printed. A
// backslash is kept as it is.
HRESULT WQSTR_EscapeControls(const wchar_t* src, wchar_t** out);
// True when src holds a character WQSTR_EscapeControls would change.
bool WQSTR_HasControls(const wchar_t* src);
