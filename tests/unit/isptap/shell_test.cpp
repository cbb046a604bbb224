// SPDX-License-Identifier: Apache-2.0
// runCommand's line pieces, and the version fallback's handling of hostile library paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "DumpVersion.h"
#include "Shell.h"
#include "TestFiles.h"

namespace {

using namespace isptap;

using isptaptest::TempDir;
using isptaptest::writeFile;

TEST(RunCommand, LongLinesArriveInPiecesOf4095) {
    const std::string command = "printf '%5000s\\nshort\\n' x";
    const std::string line = std::string(4999, ' ') + "x\n";

    std::string all = "kept:";
    EXPECT_EQ(runCommand(command.c_str(), all, true), 3);
    EXPECT_EQ(all, "kept:" + line + "short\n");

    std::string first;
    EXPECT_EQ(runCommand(command.c_str(), first, false), 1);
    EXPECT_EQ(first, line.substr(0, 4095));

    // The tool ignores SIGPIPE, and so do its commands: the output must not be cut off under
    // a command that is still writing.
    sighandler_t previous = signal(SIGPIPE, SIG_IGN);
    std::string firstOfMany;
    testing::internal::CaptureStderr();
    EXPECT_EQ(runCommand("seq 200000", firstOfMany, false), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(firstOfMany, "1\n");
    signal(SIGPIPE, previous);

    std::string none;
    EXPECT_EQ(runCommand("true", none, true), 0);
    EXPECT_EQ(none, "");
}

// A library directory comes from the environment; its name must not act on the shell of the
// strings fallback, nor on strings itself. The fallback runs when the scan misses a match cut
// at the run limit.
TEST(ReadLibraryVersion, FallbackTakesThePathAsOneFile) {
    TempDir dir;
    char original[4096];
    ASSERT_NE(getcwd(original, sizeof original), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const std::string run = std::string(4093, 'x') + "AIQ v6.1";
    const std::string libDirs[] = {dir.file("lib'$(touch injected)'; touch injected2 #"), "-a",
                                   "@opts"};
    for (const std::string& libDir : libDirs) {
        ASSERT_EQ(mkdir(libDir.c_str(), 0755), 0) << libDir;
        writeFile(libDir + "/librkaiq.so", std::string(1, '\0') + run + std::string(1, '\0'));

        DumpVersion probe;
        probe.setListAll(true);
        std::string text;
        EXPECT_EQ(probe.readLibraryVersion(libDir + "/librkaiq.so", "AIQ v", text), 2) << libDir;
        EXPECT_EQ(text, run + "\n") << libDir;
    }
    EXPECT_NE(access("injected", F_OK), 0);
    EXPECT_NE(access("injected2", F_OK), 0);
    ASSERT_EQ(chdir(original), 0);
}

}  // namespace
