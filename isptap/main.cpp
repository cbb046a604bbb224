// SPDX-License-Identifier: Apache-2.0
// isptap's entry: one DumpTool for the run; its result is the exit status.
#include <csignal>

#include "DumpTool.h"

int main(int argc, char** argv) {
    // A closed peer or standard output must give a write error, not end the run.
    signal(SIGPIPE, SIG_IGN);
    isptap::DumpTool tool;
    return tool.runCommandLine(argc, argv);
}
