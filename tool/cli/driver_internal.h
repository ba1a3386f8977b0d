// Shared by the driver files.
#pragma once

#include "tool/driver.h"

// The row of a command word (long name in any case, short name exactly).
const WQCommandRow* FindCommandRow(const wchar_t* word, const WQCommandRow* table);
// The table of the running command line, whose option tables mask secrets in
// echoed lines; NULL before the first run.
const WQCommandRow* ResponseEchoTable();
// Prints the words each followed by a blank, secrets masked.
HRESULT EchoCommandWords(uint32_t count, wchar_t* const* words, const WQCommandRow* table);
