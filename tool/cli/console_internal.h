// Shared by the console files.
#pragma once

#include <cwchar>

// Gives a line read from standard input to the output hook (kind 0) when
// input mirroring is on.
void ConsoleMirrorInput(const wchar_t* line);
