// Text from outside (files, certificates, command lines) made fit to show.
#pragma once

#include <cstdarg>

#include "foundation/wqtypes.h"

// A copy fit to show on a terminal or in a log: every control character
// (C0 with line end and tab, DEL, C1) becomes \xNN and every bidirectional
// embedding, override or isolate, line or paragraph separator and
// invisible format character (zero-width space and joiners, byte-order
// mark, soft hyphen, ...) \uNNNN, so text from files and certificates can
// neither steer the terminal, nor start a line of its own, nor hide or
// reorder what is printed. A backslash is kept as it is.
HRESULT WQSTR_EscapeControls(const wchar_t* src, wchar_t** out);
// The format filled in with every argument's text escaped as
// WQSTR_EscapeControls does, the format's own text (the program's layout,
// its line ends included) kept. asciiOnly: every character outside ASCII,
// of arguments and format alike, is written \uNNNN too (for a locale whose
// code set is ASCII). E_INVALIDARG for a directive printf does not know
// and for %n.
HRESULT WQSTR_FormatShownV(wchar_t** out, const wchar_t* format, va_list args, bool asciiOnly);
// True when src holds a character WQSTR_EscapeControls would change.
bool WQSTR_HasControls(const wchar_t* src);
