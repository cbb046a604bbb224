// SPDX-License-Identifier: Apache-2.0
// The probes' shell helpers: running a command for its output, and section headers.
#pragma once

#include <string>

namespace isptap {

// Runs command through the shell and appends its output to out, read in pieces of at most
// 4095 characters (a longer line arrives as several pieces, each counted as a line). With
// allLines every piece is kept, otherwise only the first. Returns the count kept; 0 also when
// the command cannot be started.
int runCommand(const char* command, std::string& out, bool allLines);

// Appends "----------------- name -----------------\n".
void appendHeader(const char* name, std::string& out);

}  // namespace isptap
