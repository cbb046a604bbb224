// SPDX-License-Identifier: Apache-2.0
// The shell quoting shared by both programs, checked against the shell itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ShellQuote.h"

namespace {

// What the shell makes of a command line: printf echoes the one word back.
std::string echoedByShell(const std::string& word) {
    const std::string command = "printf %s " + word;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "(popen failed)";
    }
    std::string out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

TEST(ShellQuote, OneWordWhateverTheText) {
    for (const std::string text : {"plain", "with blank", "it's", "''", "$(x) `y` \\ \"z\"",
                                   "fw$(touch /tmp/p)'; `x` \"y\"", "-n", "a\nb", "*", ""}) {
        EXPECT_EQ(echoedByShell(tethy::shellQuote(text)), text);
    }
}

}  // namespace
