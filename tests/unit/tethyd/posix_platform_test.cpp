// SPDX-License-Identifier: Apache-2.0
// The production platform against the real system, in temporary directories.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "FakePlatform.h"
#include "platform/Platform.h"

using tethytest::TempDir;

namespace {

// Runs the platform returned by makePosixPlatform against real files, shells and signals, so that
// the behaviour the other tests fake is checked once for real. Each test gets its own platform and
// temporary directory. The return conventions differ and matter to callers: the shell calls and
// close give a wait status to be taken apart, while runProgram gives the plain exit code or -1.
// The helper here returns an empty string when the directory cannot be determined.
std::string cwd() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

// Resolves links, because the temporary directory may be reached through one while the shell's pwd
// reports the real location. Gives an empty string on failure.
std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? buffer : "";
}

class PosixPlatform : public ::testing::Test {
  protected:
    std::unique_ptr<ORLA::Platform> platform = ORLA::makePosixPlatform();
    TempDir dir;
};

TEST_F(PosixPlatform, ReadLineHasFgetsSemantics) {
    auto output = platform->readCommand("printf 'ab\\ncdefg'; exit 3");
    ASSERT_NE(output, nullptr);
    std::vector<std::string> pieces;
    // Four bytes hold three characters and the terminator: "ab\n" ends at its line feed, and
    // "cdefg" is split into "cde" and "fg".
    char buffer[4];
    while (output->readLine(buffer, sizeof buffer)) {
        pieces.emplace_back(buffer);
    }
    EXPECT_EQ(pieces, (std::vector<std::string>{"ab\n", "cde", "fg"}));
    // Once the output has ended, further reads keep failing.
    EXPECT_FALSE(output->readLine(buffer, sizeof buffer));
    const int status = output->close();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST_F(PosixPlatform, FileReadsTellAMissingFileFromAFailedRead) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL, which a plain literal would end at, so a read that
    // stops at a NUL is noticed.
    const std::string bytes = "A=\"1\"\n\0B=2"s + std::string(9000, 'x');  // past one buffer
    dir.write("/f", bytes);
    dir.mkdirs("/d");
    const struct {
        const char* name;
        ORLA::FileRead result;
        std::string content;
    } cases[] = {
        {"/f", ORLA::FileRead::Complete, "kept|" + bytes},
        {"/missing", ORLA::FileRead::CannotOpen, "kept|"},
        {"/d", ORLA::FileRead::Failed, "kept|"},
    };
    for (const auto& c : cases) {
        // The start value shows that readFile appends, and that it adds nothing when the open or
        // the read fails. A directory can be opened but not read, which gives the third result.
        std::string content = "kept|";
        EXPECT_EQ(platform->readFile(dir.path() + c.name, content), c.result) << c.name;
        EXPECT_EQ(content, c.content) << c.name;
    }
}

TEST_F(PosixPlatform, ShellInADirectoryLeavesOurDirectoryAlone) {
    const std::string before = cwd();
    // The relative name "where" must land in the given directory, while the working directory of
    // this process, shared by all its threads, stays unchanged.
    const int status = platform->runShellIn("pwd > where; exit 4", dir.path());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_EQ(dir.read("/where"), realPath(dir.path()) + "\n");
    EXPECT_EQ(cwd(), before);
    EXPECT_EQ(platform->runShellIn("true", dir.path() + "/missing"), -1);
    EXPECT_EQ(cwd(), before);
}

TEST_F(PosixPlatform, ProgramsGetTheirArgumentsWithoutAShell) {
    // A shell would split this name at the blank and the semicolon and run the touch and id inside
    // it; then /x would exist.
    const std::string name = "/a b;touch x$(id)'\"";
    EXPECT_EQ(platform->runProgram({"touch", dir.path() + name}), 0);
    EXPECT_TRUE(dir.exists(name));
    EXPECT_FALSE(dir.exists("/x"));

    struct Case {
        std::vector<std::string> argv;
        int result;
    };
    // Death by a signal, a program that cannot be started and an empty argument list all give -1,
    // so none of them can be taken for an exit code.
    const std::vector<Case> cases = {
        {{"sh", "-c", "exit 5"}, 5},
        {{"sh", "-c", "kill -9 $$"}, -1},
        {{"tethy-no-such-program"}, -1},
        {{dir.path() + "/missing"}, -1},
        {{}, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform->runProgram(c.argv), c.result)
            << (c.argv.empty() ? "(empty)" : c.argv.back());
    }
}

TEST_F(PosixPlatform, ShellAndDirectories) {
    const int status = platform->runShell("exit 2");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);

    dir.write("/S99zZelkDaemon", "");
    // The old entry must be gone afterwards: readDirectory replaces the list, unlike readFile,
    // which appends.
    std::vector<std::string> names = {"left over"};
    ASSERT_TRUE(platform->readDirectory(dir.path(), names));
    // The system returns directory entries in no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "S99zZelkDaemon"}));
    EXPECT_FALSE(platform->readDirectory(dir.path() + "/missing", names));
    EXPECT_EQ(platform->path("/etc/init.d"), "/etc/init.d");
}

// The daemon stops on SIGINT, also while the receive thread runs a command.
TEST_F(PosixPlatform, SigintDuringAShellCommandIsNotLost) {
    // Static, so that the handler below can reach it without a capture; a lambda with a capture
    // does not convert to the plain function pointer that sigaction needs.
    static std::atomic<int> caught;
    caught = 0;
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = [](int) { caught.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &action, &old), 0);
    // The shell's parent is this process, so the signal arrives while runShell is waiting. The
    // standard system() ignores SIGINT in the caller during that time and would lose it.
    const int status = platform->runShell("kill -INT $PPID");
    // Allows for a signal that is handled slightly after the command ends; the limit keeps a lost
    // one from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (caught.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    sigaction(SIGINT, &old, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(caught.load(), 1);
}

}  // namespace
