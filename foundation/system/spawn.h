// Running a system program by absolute path with an argument vector (no
// shell) and reading the first line of its standard output.
#pragma once

#include <string>
#include <vector>

#include "foundation/wqresult.h"

// The first executable of the system program folders (/usr/bin, /bin,
// /usr/sbin, /sbin) that holds the program; empty when none does.
std::string WQSYS_FindSystemProgram(const char* name);

// Runs the program found by WQSYS_FindSystemProgram with the arguments after
// argv[0] and collects at most maxBytes of the first output line (the line
// feed included when it fits). Standard input and error are /dev/null.
// E_INVALIDARG when the program cannot be found or started.
HRESULT WQSYS_RunFirstLine(const std::vector<std::string>& argv, size_t maxBytes, std::string* line);
