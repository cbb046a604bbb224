#include <csignal>
#include <memory>

#include "DumpTool.h"

int main(int argc, char** argv) {
    // A closed peer or standard output must give a write error, not end the run.
    signal(SIGPIPE, SIG_IGN);
    auto tool = std::make_unique<DumpTool>();
    int status = tool->runCommandLine(argc, argv);
    tool.reset();
    return status;
}
