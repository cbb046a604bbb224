// SPDX-License-Identifier: Apache-2.0
// The probes' shell helpers.
#include "Shell.h"

#include <cstdio>

namespace isptap {

int runCommand(const char* command, std::string& out, bool allLines) {
    // The tool's commands are fixed texts, a path only as a shellQuote'd word.
    FILE* pipe = popen(command, "r");  // NOLINT(cert-env33-c)
    if (pipe == nullptr) {
        return 0;
    }
    char line[4096];
    int count = 0;
    while (fgets(line, sizeof line, pipe) != nullptr) {
        if (allLines || count == 0) {
            out += line;
            ++count;
        }
        // The rest is read and dropped rather than cut off: SIGPIPE is ignored in this
        // process and so in the command, which would report a broken pipe instead.
    }
    pclose(pipe);
    return count;
}

void appendHeader(const char* name, std::string& out) {
    char header[1024];
    snprintf(header, sizeof header, "----------------- %s -----------------\n", name);
    out += header;
}

}  // namespace isptap
