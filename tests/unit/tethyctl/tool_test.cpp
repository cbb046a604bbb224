// SPDX-License-Identifier: Apache-2.0
// The real tethyctl binary as serial-tool users drive it: JSON output, the port taken for
// itself, errors that say what to look at, the progress line, and the monitor.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ExitStatus.h"
#include "Output.h"
#include "ReplyReader.h"
#include "SourceTree.h"
#include "ToolRun.h"
#include "tethy/Monitor.h"

namespace {

using tooltest::Pty;
using tooltest::readChunk;
using tooltest::readUntil;
using tooltest::runTool;
using tooltest::ToolOptions;
using tooltest::ToolRun;
using tooltest::topDir;
using tooltest::writeAll;

// Each test plays the device at the master end of a pseudo-terminal: it builds a Pty, puts a
// callback and other settings into ToolOptions, lets runTool run the tool on the slave path, and
// then checks exit status, stdout and stderr in the returned ToolRun. The callback acts while the
// tool is running, so it is also where the state of the port during an exchange is sampled.
// LockHolder stands in for a competing process and FakeSystem for the host's device tree. Many
// tests are tables of cases that take a fresh Pty per row, so that one row's bytes or settings
// cannot reach the next. The key-hiding test calls the decoder and formatter directly, without a
// run.
constexpr uid_t kNobody = 65534;

// A device that answers the request with `reply` (nothing when empty).
std::function<void()> answering(const Pty& pty, const std::string& reply) {
    // The terminal is captured by reference, so the Pty must outlive the run. The reply is
    // captured by copy, because the parameter may refer to a temporary that is gone when the
    // callback runs.
    return [&pty, reply] {
        // The read comes first even for an empty reply: the request is consumed, and an answer is
        // written only after a request has really arrived.
        if (!readChunk(pty.master).empty() && !reply.empty()) {
            writeAll(pty.master, reply);
        }
    };
}

// Every row runs the tool with --json and parses the single line it prints. A null code stands
// where no coded reply was received, as in the rows for a time-out, --no-wait or the old protocol.
TEST(Json, OneObjectPerReplyWithTheExitStatusUnchanged) {
    // A frame starts with its code, low byte first: 82 0c is 0x0c82, which is 3202, the code both
    // pair-data rows expect. The JSON members follow after the '#'. The same bytes serve the
    // hidden and the shown row, so the option alone makes the difference.
    const std::string pairData =
        "\x82\x0c#{\"WIFISSID\":\"lab\",\"WIFIPWD\":\"s3cret\",\"TARGETADDR\":\"10.0.0.2\"}";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string reply;
        int status;
        const char* code;  // as JSON text
        const char* command;
        const char* jsonStatus;
        std::vector<std::pair<std::string, std::string>> members;
    };
    // In the same byte order ea 03 is 1002, 6e 07 is 1902 and 41 08 is 2113. The status column is
    // the exit status and must be the one the command has without --json.
    const std::vector<Case> cases = {
        {"success", {"alive"}, "\xea\x03", 0, "1002", "alive", "ok", {}},
        {"reply with members",
         {"-b", "115200", "model"},
         "\x6e\x07#{\"RK_MODEL\":\"RV1126B\"}",
         0,
         "1902",
         "model",
         "ok",
         {{"RK_MODEL", "RV1126B"}}},
        {"failure", {"set-serial", "SN 1"}, "\x41\x08", 1, "2113", "set-serial", "fail", {}},
        {"keys hidden",
         {"pair-data"},
         pairData,
         0,
         "3202",
         "pair-data",
         "ok",
         {{"WIFISSID", "lab"}, {"WIFIPWD", "(hidden)"}, {"TARGETADDR", "10.0.0.2"}}},
        {"keys shown on request",
         {"pair-data", "--show-secrets"},
         pairData,
         0,
         "3202",
         "pair-data",
         "ok",
         {{"WIFISSID", "lab"}, {"WIFIPWD", "s3cret"}, {"TARGETADDR", "10.0.0.2"}}},
        {"time-out", {"-t", "1", "alive"}, "", 2, "null", "alive", "timeout", {}},
        {"sent without waiting", {"--no-wait", "alive"}, "", 0, "null", "alive", "sent", {}},
        // The keep-alive after the request is answered.
        {"request without reply, confirmed",
         {"update-failed", "1211"},
         "\xea\x03",
         0,
         "null",
         "update-failed",
         "confirmed",
         {}},
        {"request without reply, not confirmed",
         {"--no-confirm", "update-failed", "1211"},
         "",
         0,
         "null",
         "update-failed",
         "sent",
         {}},
        {"old protocol",
         {"legacy", "{\"essid\":\"n\"}#"},
         "pair,pair_fail",
         1,
         "null",
         "legacy",
         "fail",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pty pty;
        ASSERT_FALSE(pty.path.empty());
        // The common options go in front, so a row can add options of its own before or after its
        // command name.
        std::vector<std::string> args = {"--json", "-d", pty.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolOptions options;
        options.device = answering(pty, c.reply);
        const ToolRun run = runTool(args, options);
        EXPECT_EQ(run.status, c.status) << run.err;
        // An empty output must stop here: find would return npos, and size() - 1 would wrap round
        // to the same value, so the one-line check below would pass on nothing.
        ASSERT_FALSE(run.out.empty()) << run.err;
        // The first newline has to be the last character, which rules out both a second line and a
        // missing line end.
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
        rapidjson::Document doc;
        doc.Parse(run.out.c_str());
        ASSERT_FALSE(doc.HasParseError()) << run.out;
        ASSERT_TRUE(doc.IsObject());
        // The code is turned into text so that one column can hold a number as well as null.
        EXPECT_EQ(doc["code"].IsNull() ? std::string("null") : std::to_string(doc["code"].GetInt()),
                  c.code);
        EXPECT_STREQ(doc["command"].GetString(), c.command);
        EXPECT_STREQ(doc["status"].GetString(), c.jsonStatus);
        ASSERT_TRUE(doc["members"].IsObject());
        // A vector of pairs keeps the order in which members appear, so the comparison also fails
        // when they come out in another order or twice.
        std::vector<std::pair<std::string, std::string>> members;
        for (const auto& m : doc["members"].GetObject()) {
            members.emplace_back(m.name.GetString(), m.value.GetString());
        }
        EXPECT_EQ(members, c.members);
        // The error text is read for the time-out row alone, since rapidjson's operator[] requires
        // the member to exist.
        if (std::string(c.jsonStatus) == "timeout") {
            EXPECT_NE(std::string(doc["error"].GetString()).find("no reply"), std::string::npos);
        }
    }
}

// The device sends 1203, 1002 and 2402 in one go. The answer to the request must be printed first
// although it came second, and the other two follow in order of arrival, marked as unsolicited.
TEST(Json, WhatCameUnaskedDuringTheWaitFollowsTheReply) {
    Pty pty;
    ToolOptions options;
    // A late start-up report, the reply, and another frame in the same read.
    options.device = answering(pty, "\xb3\x04\xea\x03\x62\x09");
    const ToolRun run = runTool({"--json", "-d", pty.path, "alive"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    // Compared as a whole, so the order of lines, the order of keys and the absence of
    // "unsolicited" on the real answer are all fixed by this text.
    EXPECT_EQ(run.out,
              "{\"code\":1002,\"command\":\"alive\",\"status\":\"ok\",\"members\":{}}\n"
              "{\"code\":1203,\"command\":\"update\",\"status\":\"fail\",\"members\":{},"
              "\"unsolicited\":true}\n"
              "{\"code\":2402,\"command\":\"upgrade-state\",\"status\":\"ok\",\"members\":{},"
              "\"unsolicited\":true}\n");
    // The frame that came before the answer is reported on stderr as well, which keeps stdout
    // purely JSON.
    EXPECT_NE(run.err.find("ignored a reply that was not asked for: 1203 update fail"),
              std::string::npos)
        << run.err;
}

// With raw the caller gives the request code as a number, and the exit status still follows the
// reply: 2113 is a failure, 2404 is neither success nor failure, and silence is a time-out.
TEST(Raw, ExitsByTheMeaningOfWhatCame) {
    const struct {
        const char* code;
        std::string reply;
        int status;
    } cases[] = {
        {"1001", "\xea\x03", tethyctl::kExitSuccess},
        {"2111", "\x41\x08", tethyctl::kExitFailure},
        {"2401", "\x64\x09", tethyctl::kExitOther},  // 2404 running
        {"1001", "", tethyctl::kExitTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code + std::string(" ") + std::to_string(c.status));
        Pty pty;
        ToolOptions options;
        options.device = answering(pty, c.reply);
        // The one-second limit is there for the silent row; the others end as soon as their reply
        // is read.
        const ToolRun run = runTool({"-d", pty.path, "-t", "1", "raw", c.code}, options);
        EXPECT_EQ(run.status, c.status) << run.err;
    }
}

// A second process that holds the port: flock, as another tethyctl does.
class LockHolder {
  public:
    // Returns once the child has reported through the pipe, so a test that sees held() can start
    // the tool at once without racing the child for the lock. The child then sleeps in pause()
    // with the descriptor open, because the lock lasts only as long as that open file does.
    explicit LockHolder(const std::string& path) {
        int ready[2];
        // Without a pipe there is no child: pid_ stays -1 and held_ stays false, which the test
        // sees through held().
        if (::pipe(ready) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
            // The && order matters: flock is tried only on a descriptor that was opened. A failure
            // of either step is reported as 'n' instead of leaving the parent to wait.
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        // The parent has closed its write end by now, so if the fork failed or the child died
        // early, read returns 0 at end of file instead of blocking, and the lock counts as not
        // held.
        char ok = 'n';
        held_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~LockHolder() {
        // The guard is essential: pid_ is -1 when no child was made, and kill with -1 signals
        // every process the caller may signal. Waiting after the kill reaps the child and makes
        // sure its lock is gone when the destructor returns.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would kill and wait for the same child a second time, when its number may belong to
    // another process.
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    // Must be checked before relying on the lock, as the constructor reports its failures in no
    // other way.
    bool held() const { return held_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// A real second process is used because the error message must name the holder's process number as
// well as the port.
TEST(Port, HeldByAnotherProgramIsBusy) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    LockHolder holder(pty.path);
    ASSERT_TRUE(holder.held());
    const ToolRun run = runTool({"-d", pty.path, "alive"});
    EXPECT_EQ(run.status, tethyctl::kExitBusy);
    EXPECT_NE(run.err.find(pty.path + " is busy"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("process " + std::to_string(holder.pid())), std::string::npos)
        << run.err;
    // Anything the tool had written would still be waiting at the master after its exit, so an
    // empty read shows that it gave up before sending.
    EXPECT_EQ(readChunk(pty.master, 0), "") << "sent a request on a busy port";
}

// Looks at the port twice, from the callback while the tool waits for its reply and again after it
// has exited, for both means of claiming it: exclusive mode and flock.
TEST(Port, TakenForTheExchangeAndGivenBackAfter) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    // Starts at -1, which is neither expected value, so a callback that did not run or an ioctl
    // that failed cannot pass for 1.
    int exclusive = -1;
    bool lockedOut = false;
    ToolOptions options;
    options.device = [&] {
        // Reading the request first fixes the moment: the tool has opened and claimed the port and
        // is now waiting for its answer.
        const std::string request = readChunk(pty.master);
        ::ioctl(pty.slave, TIOCGEXCL, &exclusive);
        const int other = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY);
        // flock belongs to an open file description, so the port was opened anew to compete with
        // the tool. LOCK_NB makes the attempt return at once, and EWOULDBLOCK tells a lock held
        // elsewhere from other errors.
        lockedOut = ::flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(other);
        // Sent after the probes, since the reply ends the exchange and the tool may release the
        // port right away.
        writeAll(pty.master, "\xea\x03");
    };
    const ToolRun run = runTool({"-d", pty.path, "alive"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(exclusive, 1) << "no TIOCEXCL during the exchange";
    EXPECT_TRUE(lockedOut) << "no flock during the exchange";
    ::ioctl(pty.slave, TIOCGEXCL, &exclusive);
    // The test's own slave descriptor keeps the terminal alive between the two looks, so a flag
    // the tool had left set would still be visible here.
    EXPECT_EQ(exclusive, 0) << "exclusive mode left set";
    const int other = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

// Opening as another user: the kernel's refusals, as a user without root meets them.
TEST(Port, RefusalsSayWhatToDo) {
    // Root is needed to switch to another user, and the switch is needed because root passes the
    // mode bits and exclusive mode that these cases depend on.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the tool as another user";
    }
    // The mode is applied to the pty's device node, exclusive sets TIOCEXCL on it beforehand, and
    // said lists pieces that must all occur in the error text.
    struct Case {
        const char* what;
        mode_t mode;
        bool exclusive;
        int status;
        std::vector<std::string> said;
    };
    // A copy of the tool that the other user can run wherever the build tree lies.
    char dir[] = "/tmp/tethyctl-test.XXXXXX";
    // mkdtemp replaces the X characters in dir itself, so the array holds the real name from here
    // on.
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string binary = std::string(dir) + "/tethyctl";
    {
        // The enclosing braces close the copy before it is run. Linux refuses to execute a file
        // that is still open for writing, and buffered bytes might not have been written yet.
        std::ifstream from(TETHYCTL_BINARY, std::ios::binary);
        std::ofstream to(binary, std::ios::binary);
        to << from.rdbuf();
    }
    // mkdtemp creates the directory with mode 0700; without this step the other user could not
    // reach the binary inside it.
    ASSERT_EQ(::chmod(dir, 0755), 0);
    ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);
    // Opened just to learn which group owns pty nodes here, as that differs between systems and
    // the expected message has to name it.
    Pty probe;
    struct stat st {};
    ASSERT_EQ(::stat(probe.path.c_str(), &st), 0);
    const struct group* g = ::getgrgid(st.st_gid);
    ASSERT_NE(g, nullptr);
    // Copied into a string because getgrgid returns a pointer to storage that a later lookup may
    // overwrite.
    const std::string group = g->gr_name;
    const std::vector<Case> cases = {
        {"owner-only",
         0600,
         false,
         tethyctl::kExitNoPermission,
         {"Permission denied", "is owner-only (mode 0600, owner root)", "ls -l"}},
        // The pty's group has write only: naming it would not help.
        {"group may write only",
         0620,
         false,
         tethyctl::kExitNoPermission,
         {"Permission denied", "is owner-only (mode 0620"}},
        {"group may read and write",
         0660,
         false,
         tethyctl::kExitNoPermission,
         {"Permission denied", "is open to the group " + group + " (mode 0660)",
          "usermod -aG " + group + " "}},
        {"held in exclusive mode", 0666, true, tethyctl::kExitBusy, {"is busy", "exclusive"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pty pty;
        ASSERT_FALSE(pty.path.empty());
        ASSERT_EQ(::chmod(pty.path.c_str(), c.mode), 0);
        // Set through the descriptor the test already holds. The row's mode is 0666, so the
        // permission bits allow the open and exclusive mode is the one thing left to refuse it.
        if (c.exclusive) {
            ASSERT_EQ(::ioctl(pty.slave, TIOCEXCL), 0);
        }
        ToolOptions options;
        options.uid = kNobody;
        options.binary = binary;
        const ToolRun run = runTool({"-d", pty.path, "alive"}, options);
        ::ioctl(pty.slave, TIOCNXCL);
        EXPECT_EQ(run.status, c.status) << run.err;
        for (const std::string& said : c.said) {
            EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
        }
        // Joining the group helps only where the group may both read and write, so in the other
        // rows the advice must not appear.
        if (c.mode != 0660) {
            EXPECT_EQ(run.err.find("usermod"), std::string::npos) << run.err;
        }
        EXPECT_EQ(readChunk(pty.master, 0), "");
    }
    ::unlink(binary.c_str());
    ::rmdir(dir);
}

// The waiting line is expected only if stderr is a terminal that can draw it, the command is a
// long one and --quiet is absent. The last four rows each take away one of these conditions.
TEST(Progress, ALineOnATerminalOnlyForLongWaits) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool terminal;
        bool shown;
    };
    const std::vector<Case> cases = {
        {"pair on a terminal",
         {"pair", "--essid", "n", "--wifisec", "none", "--target", "t"},
         true,
         true},
        {"pair on a pipe",
         {"pair", "--essid", "n", "--wifisec", "none", "--target", "t"},
         false,
         false},
        {"a quick command on a terminal", {"alive"}, true, false},
        {"--quiet",
         {"-q", "pair", "--essid", "n", "--wifisec", "none", "--target", "t"},
         true,
         false},
        {"a terminal that cannot draw it",
         {"pair", "--essid", "n", "--wifisec", "none", "--target", "t", "TERM=dumb"},
         true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pty pty;
        ASSERT_FALSE(pty.path.empty());
        // The device stays silent: the tool waits for its whole time-out.
        std::vector<std::string> args = {"-d", pty.path, "-t", "1"};
        ToolOptions options;
        // Splits a row's words into environment and arguments: a word with '=' that does not start
        // with '-' is a variable. TERM=dumb goes to options.env, while --essid and n stay
        // arguments. Looking at a[0] is valid because a word containing '=' is not empty.
        for (const std::string& a : c.args) {
            (a.find('=') != std::string::npos && a[0] != '-' ? options.env : args).push_back(a);
        }
        options.stderrIsTerminal = c.terminal;
        const ToolRun run = runTool(args, options);
        // The outcome is the same in every row, a time-out with its error, so the rows differ in
        // the waiting line alone.
        EXPECT_EQ(run.status, tethyctl::kExitTimeout) << run.err;
        EXPECT_NE(run.err.find("no reply"), std::string::npos) << run.err;
        // The leading carriage return is part of the match: the line is redrawn in place from the
        // first column.
        const auto line = run.err.find("\rtethyctl: waiting for the reply to ");
        EXPECT_EQ(line != std::string::npos, c.shown) << run.err;
        if (c.shown) {
            // Searched from the start of the waiting line. The erase sequence after the unit
            // clears the rest of the row, so a shorter text leaves nothing of a longer one behind.
            EXPECT_NE(run.err.find(" s\033[K", line), std::string::npos) << run.err;
            // Cleared before the error, which starts on a clean line.
            EXPECT_NE(run.err.find("\r\033[Ktethyctl: no reply"), std::string::npos) << run.err;
        }
        // Looks for any escape byte at all, so where no line is due, no stray control sequence may
        // reach a pipe or a simple terminal either.
        EXPECT_EQ(run.err.find('\033') != std::string::npos, c.shown) << run.err;
    }
}

// Runs the monitor on capture files from the source tree and compares the complete output,
// including the times taken from the capture.
TEST(Monitor, DecodesRecordedCaptures) {
    struct Case {
        const char* capture;
        std::vector<std::string> args;
        std::string out;
    };
    // The old-protocol capture is used twice, once with --show-secrets and once as JSON, where the
    // key is hidden by default. In the version row the doubled backslash means that a backslash
    // and an n are printed as two characters before the real line end.
    const std::vector<Case> cases = {
        {"pairing.wire.log",
         {},
         "03:23:58.725182 > 1101 pair\n"
         "    essid: lab-net\n"
         "    wifisec: wpa2psk/aes\n"
         "    psk: (hidden)\n"
         "    target_addr: 192.168.10.2\n"
         "    auto_present: 1\n"
         "03:24:01.774922 < 1102 pair ok\n"
         "03:24:01.929555 > 3201 pair-data\n"
         "03:24:01.930053 < 3202 pair-data ok\n"
         "    WIFISSID: lab-net\n"
         "    WIFISEC: wpa2psk/aes\n"
         "    WIFIPWD: (hidden)\n"
         "    TARGETADDR: 192.168.10.2\n"
         "    AUTO_PRESENTING: 1\n"},
        {"device_facts.wire.log",
         {},
         "03:24:01.937030 > 3001 cmd-version\n"
         "03:24:01.937440 < 3002 cmd-version ok\n"
         "    UARTCMD_VER: v1.11\n"
         "03:24:01.940472 > 1801 version\n"
         "03:24:01.940827 < 1802 version ok\n"
         "    RK_VERSION: 1.0.0.12\n"
         "03:24:01.943471 > 1901 model\n"
         "03:24:01.943783 < 1902 model ok\n"
         "    RK_MODEL: RV1126B\n"
         "03:24:01.946329 > 2001 mac\n"
         "03:24:01.948957 < 2002 mac ok\n"
         "    MAC_ADDR: a4:7b:9d:01:2c:3e\n"
         "03:24:01.951691 > 2101 serial\n"
         "03:24:01.957245 < 2102 serial ok\n"
         "    SerialNum: 8a3f2c5d9e104b67\n"
         "03:24:01.960724 > 2201 lt7911-version\n"
         "03:24:01.963714 < 2202 lt7911-version ok\n"
         "    LT7911_VER: v1.2.5\\n\n"
         "03:24:01.967128 > 1711 adb-state\n"
         "03:24:01.969677 < 1712 adb-state ok\n"
         "    usb_adb: true\n"},
        {"old_protocol.wire.log",
         {"--show-secrets"},
         "03:24:01.976628 > old protocol\n"
         "    essid: lab-net\n"
         "    wifisec: wpa2psk/aes\n"
         "    psk: s3cret\n"
         "    target_addr: 192.168.10.2\n"
         "03:24:04.999997 < text: pair,pair_success\n"
         "03:24:05.203756 > old protocol\n"
         "    essid: lab-net\n"
         "03:24:08.225747 < text: pair,pair_fail\n"
         "03:24:08.431459 > old protocol\n"
         "    sync: true\n"
         "03:24:08.938258 > 1001 alive\n"
         "03:24:08.938579 < 1002 alive ok\n"},
        {"old_protocol.wire.log",
         {"--json"},
         "{\"time\":\"03:24:01.976628\",\"direction\":\"request\",\"form\":\"text\",\"code\":"
         "null,\"command\":null,\"status\":null,\"members\":{\"essid\":\"lab-net\","
         "\"wifisec\":\"wpa2psk/aes\",\"psk\":\"(hidden)\",\"target_addr\":\"192.168.10.2\"}}\n"
         "{\"time\":\"03:24:04.999997\",\"direction\":\"reply\",\"form\":\"text\",\"code\":"
         "null,\"command\":null,\"status\":null,\"members\":{},\"text\":\"pair,pair_success\"}\n"
         "{\"time\":\"03:24:05.203756\",\"direction\":\"request\",\"form\":\"text\",\"code\":"
         "null,\"command\":null,\"status\":null,\"members\":{\"essid\":\"lab-net\"}}\n"
         "{\"time\":\"03:24:08.225747\",\"direction\":\"reply\",\"form\":\"text\",\"code\":"
         "null,\"command\":null,\"status\":null,\"members\":{},\"text\":\"pair,pair_fail\"}\n"
         "{\"time\":\"03:24:08.431459\",\"direction\":\"request\",\"form\":\"text\",\"code\":"
         "null,\"command\":null,\"status\":null,\"members\":{\"sync\":\"true\"}}\n"
         "{\"time\":\"03:24:08.938258\",\"direction\":\"request\",\"form\":\"coded\",\"code\":"
         "1001,\"command\":\"alive\",\"status\":null,\"members\":{}}\n"
         "{\"time\":\"03:24:08.938579\",\"direction\":\"reply\",\"form\":\"coded\",\"code\":"
         "1002,\"command\":\"alive\",\"status\":\"ok\",\"members\":{}}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capture);
        std::vector<std::string> args = {"monitor", "--capture",
                                         topDir() + "/tests/data/captures/" + c.capture};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        // Nothing may be said on stderr, so a complaint about a block in these captures fails the
        // test even if the decoded text is right.
        EXPECT_EQ(run.err, "");
    }
}

// Here nothing is asked, so the callback cannot wait for a request as the others do; it watches
// the port's exclusive flag to learn when the monitor is listening.
TEST(Monitor, FollowsTheDeviceLiveWithoutSending) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    ToolOptions options;
    options.device = [&] {
        // The tool sets exclusive mode once the port is raw and its own.
        const auto deadline = tooltest::Clock::now() + std::chrono::milliseconds(tooltest::kWaitMs);
        int exclusive = 0;
        // Looks every 10 ms, with poll used as a plain sleep. A failed ioctl counts as not ready
        // yet, and the deadline ends the loop, so a tool that never claims the port leads to
        // failed checks below and not to an endless wait.
        while ((::ioctl(pty.slave, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) &&
               tooltest::msLeft(deadline) > 0) {
            ::poll(nullptr, 0, 10);
        }
        // What reaches this end: a late start-up report and an old-protocol reply.
        writeAll(pty.master, "\xb3\x04");
        // Follows the coded frame directly and may reach the tool in the same read, so the monitor
        // has to find where the frame ends and the text begins.
        writeAll(pty.master, "pair,pair_success");
    };
    // For the monitor, -t limits how long it listens: reaching the limit is its normal end, with
    // status 0.
    const ToolRun run = runTool({"monitor", "-d", pty.path, "-t", "1"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    // Starts at the space before the direction sign, because the time in front of it differs from
    // run to run.
    EXPECT_NE(run.out.find(" < 1203 update fail\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" < text: pair,pair_success\n"), std::string::npos) << run.out;
    EXPECT_EQ(readChunk(pty.master, 0), "") << "the monitor sent something";
}

// A peer that does not escape "#" splits its key between pieces that do not parse: the monitor
// shows their size only, in the pairing and in old-protocol text alike.
TEST(Monitor, KeysInPiecesThatDoNotParseStayHidden) {
    // The first request is coded, 4d 04 being 1101 for pair; the second is old-protocol text,
    // closed by '#'. The '#' inside the key zq#xw cuts it into one half per piece, and neither
    // letter pair occurs elsewhere in the request.
    for (const std::string& request : {std::string("\x4d\x04#{\"essid\":\"n\",\"psk\":\"zq#xw\"}"),
                                       std::string("{\"essid\":\"n\",\"psk\":\"zq#xw\"}#")}) {
        SCOPED_TRACE(request);
        const tethy::peer::Decoded d = tethy::peer::decodeRequest(request, false);
        const std::string shown = tethyctl::formatDecoded(d);
        EXPECT_EQ(shown.find("zq"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("xw"), std::string::npos) << shown;
        EXPECT_NE(shown.find("bytes hidden"), std::string::npos) << shown;
        // The counter-check: with secrets allowed the first half does appear, so its absence above
        // comes from hiding and not from a decoder that dropped it.
        EXPECT_NE(tethyctl::formatDecoded(tethy::peer::decodeRequest(request, true)).find("zq"),
                  std::string::npos);
    }
}

// The kernel's termios2, for the rate set with BOTHER that <termios.h> cannot read; its header
// clashes with <termios.h>, so the layout is restated here.
struct KernelTermios2 {
    // Order and widths must match the kernel's structure exactly, as the ioctl fills this memory
    // without looking at the names.
    tcflag_t iflag, oflag, cflag, lflag;
    cc_t line;
    // 19 entries as in the kernel, not NCCS from <termios.h>, which is 32 in glibc. With four
    // flags of 4 bytes, 1 + 19 bytes of characters and two 4-byte speeds the structure has 44
    // bytes.
    cc_t cc[19];
    speed_t ispeed, ospeed;
};

// Gives the rate as a plain number of bits per second, not as a B constant, or 0 if the ioctl
// fails; 0 matches no rate the test expects.
speed_t outputRate(int fd) {
    KernelTermios2 tio{};
    // _IOR puts the structure's size into the request number, so a changed layout makes a
    // different request, which the kernel does not take for this one.
    return ::ioctl(fd, _IOR('T', 0x2A, KernelTermios2), &tio) == 0 ? tio.ospeed : 0;
}

// The process other than this one that has `path` open, or -1.
pid_t holderOf(const std::string& path) {
    DIR* proc = ::opendir("/proc");
    pid_t found = -1;
    // Walks the process directories until a match is found or the list ends; a /proc that cannot
    // be opened ends the loop at once and leaves -1.
    while (const dirent* e = proc != nullptr && found < 0 ? ::readdir(proc) : nullptr) {
        // Names that are not numbers, such as "self" or "..", become 0 and are skipped by the pid
        // > 0 test below.
        const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        const std::string fds = std::string("/proc/") + e->d_name + "/fd";
        // This process is left out because it holds the slave open itself and would be found as
        // well. A process that has just ended or belongs to another user may give no directory,
        // and it is passed over.
        DIR* dir = pid > 0 && pid != ::getpid() ? ::opendir(fds.c_str()) : nullptr;
        while (const dirent* fd = dir != nullptr ? ::readdir(dir) : nullptr) {
            char target[256];
            // readlink adds no terminating zero, so the length it returns builds the string.
            // Entries that are not links, such as "." and "..", give -1 and are ignored.
            const ssize_t n =
                ::readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) {
                found = pid;
            }
        }
        if (dir != nullptr) {
            ::closedir(dir);
        }
    }
    if (proc != nullptr) {
        ::closedir(proc);
    }
    return found;
}

// Compares member by member, since memcmp would also look at padding. The speeds are read through
// the cfget functions, which know where the system stores them.
bool sameSettings(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc) &&
           ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

// The port as another program left it: cooked, echoing, 9600 bit/s; raw during the exchange.
TEST(Port, SettingsAreAsFoundAfterTheRun) {
    // A signal of 0 means that none is sent. The rows that end the tool by a signal expect status
    // -1 instead of an exit code.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool answer;
        int status;
        int signal;  // sent while the tool waits
    };
    // The signal rows wait up to 60 seconds, long enough that the signal and not the time-out ends
    // the run.
    const Case cases[] = {
        {"a reply", {"alive"}, true, 0, 0},
        {"a time-out", {"-t", "0.5", "alive"}, false, tethyctl::kExitTimeout, 0},
        {"another rate from the environment", {"alive"}, true, 0, 0},
        {"ended by SIGTERM while it waits", {"-t", "60", "alive"}, false, -1, SIGTERM},
        {"ended by SIGINT (Ctrl-C)", {"-t", "60", "alive"}, false, -1, SIGINT},
        {"ended by SIGQUIT (Ctrl-\\)", {"-t", "60", "alive"}, false, -1, SIGQUIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pty pty;
        ASSERT_FALSE(pty.path.empty());
        struct termios before {};
        ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
        ::cfsetspeed(&before, B9600);
        // Canonical mode and echo are switched on explicitly, so that the raw mode checked later
        // must be the tool's work.
        before.c_lflag |= ICANON | ECHO;
        ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &before), 0);
        // Read back because tcsetattr succeeds even if only part of a request was applied; the
        // baseline has to be what the terminal really holds.
        ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
        struct termios during {};
        speed_t rate = 0;
        std::vector<std::string> args = {"-d", pty.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolOptions options;
        // The row is recognised by the word "environment" in its description, so rewording that
        // text would silently drop the variable and make the row a repeat of the first.
        if (std::string(c.what).find("environment") != std::string::npos) {
            options.env = {"TETHY_BAUD=115200"};
        }
        options.device = [&] {
            // Once the request is here the tool has made its settings, and they can be read
            // through the test's own slave descriptor because settings belong to the terminal, not
            // to a descriptor.
            readChunk(pty.master);
            ::tcgetattr(pty.slave, &during);
            rate = outputRate(pty.slave);
            if (c.answer) {
                writeAll(pty.master, "\xea\x03");
            }
            if (c.signal != 0) {
                // The callback is given no process number, so the tool is found by the port it
                // holds open.
                const pid_t tool = holderOf(pty.path);
                // Has to stop the callback on failure: holderOf returns -1 when nothing is found,
                // and kill with -1 would signal every process within reach.
                ASSERT_GT(tool, 0);
                ::kill(tool, c.signal);
            }
        };
        const ToolRun run = runTool(args, options);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u) << "not raw during the exchange";
        // With no variable set the tool must use 1500000 bit/s; the environment row expects the
        // 115200 given in TETHY_BAUD.
        EXPECT_EQ(rate, options.env.empty() ? 1500000u : 115200u);
        struct termios after {};
        ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
        // Holds for the signal rows too, so the tool must put the settings back before a signal
        // ends it.
        EXPECT_TRUE(sameSettings(before, after)) << "settings changed by the run";
    }
}

// A tree such as sysfs and udev lay out, below $TETHYCTL_SYSROOT.
class FakeSystem {
  public:
    // If the directory cannot be made, root_ stays empty; tests check root() before they build on
    // it, since paths would otherwise start at the real root.
    FakeSystem() {
        char dir[] = "/tmp/tethyctl-sys.XXXXXX";
        root_ = ::mkdtemp(dir) != nullptr ? dir : "";
    }
    ~FakeSystem() {
        // Removes the tree only if the constructor made one.
        if (!root_.empty()) {
            [[maybe_unused]] const int r = std::system(("rm -rf '" + root_ + "'").c_str());
        }
    }
    // Two objects with the same root would each delete it, the first one while the other is still
    // in use.
    FakeSystem(const FakeSystem&) = delete;
    FakeSystem& operator=(const FakeSystem&) = delete;

    const std::string& root() const { return root_; }
    // The path is appended to the root as it is, so rel must start with a slash, and it stands in
    // single quotes in a shell command, so it must not contain one. Existing directories are
    // accepted, which lets calls overlap.
    void dir(const std::string& rel) const {
        [[maybe_unused]] const int r = std::system(("mkdir -p '" + root_ + rel + "'").c_str());
    }
    void file(const std::string& rel, const std::string& text) const {
        // Makes the parent first: for "/a/b" the part before the last slash is "/a".
        dir(rel.substr(0, rel.rfind('/')));
        // Adds the line end that sysfs attributes have too, so a reader must strip it. The
        // temporary stream is closed when the statement ends.
        std::ofstream(root_ + rel) << text << "\n";
    }
    // The target is stored unchanged and need not exist. A relative one counts from the directory
    // that holds the link, not from the tree's root.
    void link(const std::string& rel, const std::string& target) const {
        dir(rel.substr(0, rel.rfind('/')));
        EXPECT_EQ(::symlink(target.c_str(), (root_ + rel).c_str()), 0) << rel;
    }

  private:
    std::string root_;
};

// Builds a tree with four kinds of port and a console, then checks which are listed and with what
// details, as text and as JSON.
TEST(Port, ListedWithStableNamesAndUsbIds) {
    FakeSystem sys;
    ASSERT_FALSE(sys.root().empty());
    // A CDC-ACM function of a USB device, a USB serial converter without by-id link, an 8250
    // line the probe found nothing behind, and a virtual console.
    const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    sys.file(usb + "/idVendor", "2207");
    sys.file(usb + "/idProduct", "0019");
    sys.file(usb + "/manufacturer", "Rockchip");
    sys.file(usb + "/product", "RV1126B");
    sys.file(usb + "/serial", "8a3f2c5d");
    sys.dir(usb + "/1-2:1.0/tty/ttyACM0");
    sys.dir("/sys/bus/usb/drivers/cdc_acm");
    // Counted from the interface directory 1-2:1.0, the six steps up pass 1-2, usb1, 0000:00:14.0,
    // pci0000:00 and devices and end in /sys.
    sys.link(usb + "/1-2:1.0/driver", "../../../../../../bus/usb/drivers/cdc_acm");
    sys.link("/sys/class/tty/ttyACM0",
             "../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/tty/ttyACM0");
    // Three steps up from tty/ttyACM0 lead to 1-2, so the link points at the interface 1-2:1.0,
    // which has the driver link; the USB ids lie one level above it.
    sys.link(usb + "/1-2:1.0/tty/ttyACM0/device", "../../../1-2:1.0");
    const std::string ftdi = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3";
    // Only the two ids are given, and no driver link, so the listing must do without a driver and
    // the JSON shows null for the strings that are absent.
    sys.file(ftdi + "/idVendor", "0403");
    sys.file(ftdi + "/idProduct", "6001");
    sys.dir(ftdi + "/1-3:1.0/ttyUSB0/tty/ttyUSB0");
    sys.link("/sys/class/tty/ttyUSB0",
             "../../devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/ttyUSB0/tty/ttyUSB0");
    sys.link(ftdi + "/1-3:1.0/ttyUSB0/tty/ttyUSB0/device", "../../../ttyUSB0");
    sys.dir("/sys/devices/platform/serial8250/tty/ttyS3");
    // Type 0 is what keeps this line out of the expected lists; ttyS4 below has type 4 and is
    // listed.
    sys.file("/sys/devices/platform/serial8250/tty/ttyS3/type", "0");
    sys.link("/sys/devices/platform/serial8250/tty/ttyS3/device", "../../../serial8250");
    sys.link("/sys/class/tty/ttyS3", "../../devices/platform/serial8250/tty/ttyS3");
    // A UART below the serial core's port and controller devices (kernels from 6.3 on).
    const std::string uart = "/sys/devices/pnp0/00:01";
    // Each of the three levels gets a driver of its own. The listing must name "serial" from the
    // outermost one, so "port" and "ctrl" have to be passed over on the way up.
    for (const auto& [rel, driver] : std::vector<std::pair<std::string, std::string>>{
             {"", "serial"}, {"/00:01:0", "ctrl"}, {"/00:01:0/00:01:0.0", "port"}}) {
        sys.dir("/sys/bus/drivers/" + driver);
        sys.dir(uart + rel);
        // One absolute target fits all three depths. It needs the tree's root in front, because
        // the system resolves absolute links from the real root.
        EXPECT_EQ(::symlink((sys.root() + "/sys/bus/drivers/" + driver).c_str(),
                            (sys.root() + uart + rel + "/driver").c_str()),
                  0);
    }
    sys.dir(uart + "/00:01:0/00:01:0.0/tty/ttyS4");
    sys.file(uart + "/00:01:0/00:01:0.0/tty/ttyS4/type", "4");
    // Two steps up from tty/ttyS4 give 00:01:0.0, the innermost of the three devices, where the
    // search for the driver starts.
    sys.link(uart + "/00:01:0/00:01:0.0/tty/ttyS4/device", "../..");
    sys.link("/sys/class/tty/ttyS4", "../../devices/pnp0/00:01/00:01:0/00:01:0.0/tty/ttyS4");
    // The console has no device link, and it must not be listed.
    sys.dir("/sys/devices/virtual/tty/tty1");
    sys.link("/sys/class/tty/tty1", "../../devices/virtual/tty/tty1");
    sys.link("/dev/serial/by-id/usb-Rockchip_RV1126B_8a3f2c5d-if00", "../../ttyACM0");
    // A second stable name for the same port, by its place on the bus; the expected output gives
    // the by-id name alone.
    sys.link("/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0", "../../ttyACM0");

    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string out;
    };
    // Host ports come in order of name, and the port named by -d or TETHY_DEVICE follows them. It
    // is a real pty outside the fake tree, yet it is listed with the driver "pty".
    const std::vector<Case> cases = {
        {"the host's ports",
         {"ports"},
         {},
         "/dev/ttyACM0  cdc_acm  usb 2207:0019 Rockchip RV1126B serial 8a3f2c5d  by-id "
         "/dev/serial/by-id/usb-Rockchip_RV1126B_8a3f2c5d-if00\n"
         "/dev/ttyS4  serial\n"
         "/dev/ttyUSB0  usb 0403:6001\n"},
        {"and the pty the options name",
         {"-d", pty.path, "ports"},
         {},
         "/dev/ttyACM0  cdc_acm  usb 2207:0019 Rockchip RV1126B serial 8a3f2c5d  by-id "
         "/dev/serial/by-id/usb-Rockchip_RV1126B_8a3f2c5d-if00\n"
         "/dev/ttyS4  serial\n"
         "/dev/ttyUSB0  usb 0403:6001\n" +
             pty.path + "  pty\n"},
        {"as JSON",
         {"--json", "ports"},
         {"TETHY_DEVICE=" + pty.path},
         "{\"device\":\"/dev/ttyACM0\",\"by_id\":[\"/dev/serial/by-id/"
         "usb-Rockchip_RV1126B_8a3f2c5d-if00\"],\"driver\":\"cdc_acm\",\"vendor_id\":\"2207\","
         "\"product_id\":\"0019\",\"manufacturer\":\"Rockchip\",\"product\":\"RV1126B\","
         "\"serial\":\"8a3f2c5d\"}\n"
         "{\"device\":\"/dev/ttyS4\",\"by_id\":[],\"driver\":\"serial\",\"vendor_id\":null,"
         "\"product_id\":null,\"manufacturer\":null,\"product\":null,\"serial\":null}\n"
         "{\"device\":\"/dev/ttyUSB0\",\"by_id\":[],\"driver\":null,\"vendor_id\":\"0403\","
         "\"product_id\":\"6001\",\"manufacturer\":null,\"product\":null,\"serial\":null}\n"
         "{\"device\":\"" +
             pty.path +
             "\",\"by_id\":[],\"driver\":\"pty\",\"vendor_id\":null,\"product_id\":null,"
             "\"manufacturer\":null,\"product\":null,\"serial\":null}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolOptions options;
        options.env = c.env;
        // Added to whatever variables the row brings, so the real host's ports cannot get into the
        // result.
        options.env.push_back("TETHYCTL_SYSROOT=" + sys.root());
        const ToolRun run = runTool(c.args, options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
}

// Covers an empty class directory and a root that does not exist; both must look the same to the
// user.
TEST(Port, NoneListedOnASystemWithout) {
    FakeSystem sys;
    ASSERT_FALSE(sys.root().empty());
    sys.dir("/sys/class/tty");
    for (const bool withTree : {true, false}) {
        ToolOptions options;
        options.env = {"TETHYCTL_SYSROOT=" + sys.root() + (withTree ? "" : "/nothing")};
        const ToolRun run = runTool({"ports"}, options);
        // Finding nothing is not an error: the status is 0 and the remark goes to stderr, so a
        // script that reads stdout gets no lines.
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "tethyctl: no serial ports found\n");
    }
}

// The rate is named only where it matters: a UART, not a pty or a CDC-ACM function.
TEST(Port, TheTimeOutHintNamesTheRateOnAUartOnly) {
    struct Case {
        const char* driver;  // behind the pty's device number in the fake sysfs; "": none
        bool rate;
    };
    const Case cases[] = {{"", false}, {"serial8250", true}, {"cdc_acm", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        Pty pty;
        ASSERT_FALSE(pty.path.empty());
        FakeSystem sys;
        // The lookup goes by device number, not by name: st_rdev is the number of the device the
        // node stands for.
        struct stat st {};
        ASSERT_EQ(::stat(pty.path.c_str(), &st), 0);
        if (*c.driver != '\0') {
            // For major 136 and minor 3 this gives /sys/dev/char/136:3. The row without a driver
            // leaves the entry out, as if sysfs did not know the device.
            const std::string node = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                                     std::to_string(minor(st.st_rdev));
            sys.dir("/sys/devices/port0");
            sys.dir(std::string("/sys/drivers/") + c.driver);
            sys.link("/sys/devices/port0/driver", std::string("../../drivers/") + c.driver);
            sys.dir(node);
            // Three steps up from the node lead to /sys, so the link ends at port0, whose own
            // driver link decides the case.
            sys.link(node + "/device", "../../../devices/port0");
        }
        ToolOptions options;
        options.env = {"TETHYCTL_SYSROOT=" + sys.root()};
        const ToolRun run = runTool({"-d", pty.path, "-t", "0.5", "alive"}, options);
        EXPECT_EQ(run.status, tethyctl::kExitTimeout);
        // Compared with the flag, so the hint must be there for the UART and missing for the other
        // two, while the two general hints below belong to every time-out.
        EXPECT_EQ(run.err.find("Check the rate") != std::string::npos, c.rate) << run.err;
        EXPECT_NE(run.err.find("whether tethyd runs on the appliance"), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("The device may still be busy with an earlier request"),
                  std::string::npos)
            << run.err;
    }
}

TEST(Port, TraceShowsEveryByteBothWaysWithTheTime) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    ToolOptions options;
    // The device sends an unasked 1203 before the answer 1002. Stdout must show only the answer,
    // while the trace has to show both.
    options.device = answering(pty, "\xb3\x04\xea\x03");
    for (const char* flag : {"-v", "--trace"}) {
        SCOPED_TRACE(flag);
        const ToolRun run = runTool({flag, "-d", pty.path, "alive"}, options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "1002 alive ok\n");
        // The request 1001 appears as e9 03, low byte first, and the four reply bytes share one
        // line. The two trace lines must follow each other directly, but regex_search allows other
        // messages around them.
        const std::regex line(
            "tethy-peer: trace [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{6} > e9 03\n"
            "tethy-peer: trace [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{6} < b3 04 ea 03\n");
        EXPECT_TRUE(std::regex_search(run.err, line)) << run.err;
    }
}

}  // namespace

namespace {

// Waits until the bytes in a pty slave's input number `want` (0: a reader took them).
bool slaveHolds(int slave, bool some) {
    const auto deadline = tooltest::Clock::now() + std::chrono::milliseconds(tooltest::kWaitMs);
    // The 5 ms sleep is the loop's step, so it follows each look and a condition that already
    // holds returns without delay.
    for (; tooltest::msLeft(deadline) > 0; ::poll(nullptr, 0, 5)) {
        int waiting = 0;
        if (::ioctl(slave, FIONREAD, &waiting) != 0) {
            return false;
        }
        if ((waiting > 0) == some) {
            return true;
        }
    }
    return false;
}

// The header announces 4 bytes but only two follow, so the block is incomplete. The nine digits
// after the seconds are microseconds with leading zeros: 000725182 is printed as .725182.
const std::string kCutCapture =
    "> 2026/12/21 03:23:58.000725182  length=4 from=0 to=3\n"
    " e9 03\n";

TEST(BadFile, AFileThatCannotBeReadEndsTheRunWithItsOwnMessage) {
    char dirTemplate[] = "/tmp/tethyctl-badfile-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    };
    // A missing file fails when it is opened; a directory and /proc/self/mem can be opened for
    // reading and fail at the first read. Both ways must lead to the same form of message with the
    // system's own reason.
    const std::vector<Case> cases = {
        {"a directory as capture",
         {"monitor", "--capture", dir},
         "tethyctl: cannot read " + dir + ": Is a directory\n"},
        {"a file whose reads fail",
         {"monitor", "--capture", "/proc/self/mem"},
         "tethyctl: cannot read /proc/self/mem: Input/output error\n"},
        {"a missing capture",
         {"monitor", "--capture", dir + "/none"},
         "tethyctl: cannot read " + dir + "/none: No such file or directory\n"},
        {"a directory as secret file",
         {"pair", "--essid", "n", "--wifisec", "wpa2psk/aes", "--target", "t", "--psk-file", dir},
         "tethyctl: cannot read " + dir + ": Is a directory\n"},
    };
    for (const Case& c : cases) {
        const tooltest::ToolRun run = runTool(c.args);
        EXPECT_EQ(run.status, tethyctl::kExitDevice) << c.name << ": " << run.err;
        // An exact match, so no second message, such as one about a missing key, may follow the
        // read error.
        EXPECT_EQ(run.err, c.err) << c.name;
    }
    ::rmdir(dir.c_str());
}

TEST(BadFile, AReadThatFailsPartWayKeepsWhatCameBefore) {
    Pty pty;
    // Without raw mode the terminal would echo the capture to the master and hold or alter input
    // by its line rules.
    struct termios raw {};
    ::tcgetattr(pty.slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(pty.slave, TCSANOW, &raw);
    // The capture waits in the terminal before the tool starts; once the tool has taken it,
    // the terminal hangs up and the tool's next read fails.
    writeAll(pty.master,
             "> 2026/12/21 03:23:58.000725182  length=2 from=0 to=1\n"
             " e9 03\n");
    // Makes sure the bytes have arrived at the slave before the tool starts, so that its first
    // read finds them.
    ASSERT_TRUE(slaveHolds(pty.slave, true));
    tooltest::ToolOptions options;
    options.device = [&] {
        // The hang-up must not come before the tool has taken the capture, or unread bytes could
        // be lost and the run would fail for another reason.
        ASSERT_TRUE(slaveHolds(pty.slave, false));
        ::close(pty.master);
        // Marks the descriptor as closed, since its number may soon belong to another file.
        pty.master = -1;
    };
    const tooltest::ToolRun run = runTool({"monitor", "--capture", pty.path}, options);
    EXPECT_EQ(run.status, tethyctl::kExitDevice) << run.err;
    // The complete block read before the failure is still decoded and printed, even though the run
    // ends with an error status.
    EXPECT_EQ(run.out, "03:23:58.725182 > 1001 alive\n");
    EXPECT_NE(run.err.find("tethyctl: cannot read " + pty.path + ": Input/output error after "),
              std::string::npos)
        << run.err;
}

// A writer that closes is an ordinary end of file, unlike the hang-up above: what came is decoded,
// the shortfall is reported, and the status stays 0.
TEST(BadFile, AFifoClosedEarlyIsACutCapture) {
    char dirTemplate[] = "/tmp/tethyctl-fifo-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string fifo = std::string(dirTemplate) + "/wire.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    tooltest::ToolOptions options;
    options.device = [&] {
        // Opening a FIFO for writing blocks until a reader has it open, so no other
        // synchronisation with the tool is needed.
        const int fd = ::open(fifo.c_str(), O_WRONLY);  // once the tool opens it
        ASSERT_GE(fd, 0);
        writeAll(fd, kCutCapture);
        ::close(fd);
    };
    const tooltest::ToolRun run = runTool({"monitor", "--capture", fifo}, options);
    ::unlink(fifo.c_str());
    ::rmdir(dirTemplate);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "03:23:58.725182 > 1001 alive\n");
    // The two bytes present make a whole frame, 1001, so it is printed above while this message
    // tells that 2 of the 4 announced bytes are absent.
    EXPECT_EQ(run.err, "tethyctl: " + fifo +
                           ": block at 2026/12/21 03:23:58.000725182 announces 4 bytes, holds 2\n");
}

}  // namespace
