// SPDX-License-Identifier: Apache-2.0
// The real tethyctl binary as serial-tool users drive it: JSON output, the port taken for
// itself, errors that say what to look at, the progress line, and the monitor.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "Monitor.h"
#include "Protocol.h"
#include "SourceTree.h"
#include "ToolRun.h"

namespace {

using tooltest::Pty;
using tooltest::readChunk;
using tooltest::runTool;
using tooltest::ToolOptions;
using tooltest::ToolRun;
using tooltest::topDir;
using tooltest::writeAll;

constexpr uid_t kNobody = 65534;

// A device that answers the request with `reply` (nothing when empty).
std::function<void()> answering(const Pty& pty, const std::string& reply) {
    return [&pty, reply] {
        if (!readChunk(pty.master).empty() && !reply.empty()) {
            writeAll(pty.master, reply);
        }
    };
}

TEST(Json, OneObjectPerReplyWithTheExitStatusUnchanged) {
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
        std::vector<std::string> args = {"--json", "-d", pty.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolOptions options;
        options.device = answering(pty, c.reply);
        const ToolRun run = runTool(args, options);
        EXPECT_EQ(run.status, c.status) << run.err;
        ASSERT_FALSE(run.out.empty()) << run.err;
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
        rapidjson::Document doc;
        doc.Parse(run.out.c_str());
        ASSERT_FALSE(doc.HasParseError()) << run.out;
        ASSERT_TRUE(doc.IsObject());
        EXPECT_EQ(doc["code"].IsNull() ? std::string("null") : std::to_string(doc["code"].GetInt()),
                  c.code);
        EXPECT_STREQ(doc["command"].GetString(), c.command);
        EXPECT_STREQ(doc["status"].GetString(), c.jsonStatus);
        ASSERT_TRUE(doc["members"].IsObject());
        std::vector<std::pair<std::string, std::string>> members;
        for (const auto& m : doc["members"].GetObject()) {
            members.emplace_back(m.name.GetString(), m.value.GetString());
        }
        EXPECT_EQ(members, c.members);
        if (std::string(c.jsonStatus) == "timeout") {
            EXPECT_NE(std::string(doc["error"].GetString()).find("no reply"), std::string::npos);
        }
    }
}

// A second process that holds the port: flock, as another tethyctl does.
class LockHolder {
  public:
    explicit LockHolder(const std::string& path) {
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char ok = 'n';
        held_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~LockHolder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool held() const { return held_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool held_ = false;
};

TEST(Port, HeldByAnotherProgramIsBusy) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    LockHolder holder(pty.path);
    ASSERT_TRUE(holder.held());
    const ToolRun run = runTool({"-d", pty.path, "alive"});
    EXPECT_EQ(run.status, tethyctl::kExitDevice);
    EXPECT_NE(run.err.find(pty.path + " is busy"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("process " + std::to_string(holder.pid())), std::string::npos)
        << run.err;
    EXPECT_EQ(readChunk(pty.master, 0), "") << "sent a request on a busy port";
}

TEST(Port, TakenForTheExchangeAndGivenBackAfter) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    int exclusive = -1;
    bool lockedOut = false;
    ToolOptions options;
    options.device = [&] {
        const std::string request = readChunk(pty.master);
        ::ioctl(pty.slave, TIOCGEXCL, &exclusive);
        const int other = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY);
        lockedOut = ::flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(other);
        writeAll(pty.master, "\xea\x03");
    };
    const ToolRun run = runTool({"-d", pty.path, "alive"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(exclusive, 1) << "no TIOCEXCL during the exchange";
    EXPECT_TRUE(lockedOut) << "no flock during the exchange";
    ::ioctl(pty.slave, TIOCGEXCL, &exclusive);
    EXPECT_EQ(exclusive, 0) << "exclusive mode left set";
    const int other = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

// Opening as another user: the kernel's refusals, as a user without root meets them.
TEST(Port, RefusalsSayWhatToDo) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the tool as another user";
    }
    struct Case {
        const char* what;
        mode_t mode;
        bool exclusive;
        std::vector<std::string> said;
    };
    // A copy of the tool that the other user can run wherever the build tree lies.
    char dir[] = "/tmp/tethyctl-test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string binary = std::string(dir) + "/tethyctl";
    {
        std::ifstream from(TETHYCTL_BINARY, std::ios::binary);
        std::ofstream to(binary, std::ios::binary);
        to << from.rdbuf();
    }
    ASSERT_EQ(::chmod(dir, 0755), 0);
    ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);
    const std::vector<Case> cases = {
        {"no permission", 0600, false, {"Permission denied", "group dialout", "ls -l", "usermod"}},
        {"held in exclusive mode", 0666, true, {"is busy", "exclusive"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pty pty;
        ASSERT_FALSE(pty.path.empty());
        ASSERT_EQ(::chmod(pty.path.c_str(), c.mode), 0);
        if (c.exclusive) {
            ASSERT_EQ(::ioctl(pty.slave, TIOCEXCL), 0);
        }
        ToolOptions options;
        options.uid = kNobody;
        options.binary = binary;
        const ToolRun run = runTool({"-d", pty.path, "alive"}, options);
        ::ioctl(pty.slave, TIOCNXCL);
        EXPECT_EQ(run.status, tethyctl::kExitDevice) << run.err;
        for (const std::string& s : c.said) {
            EXPECT_NE(run.err.find(s), std::string::npos) << run.err;
        }
        EXPECT_EQ(readChunk(pty.master, 0), "");
    }
    ::unlink(binary.c_str());
    ::rmdir(dir);
}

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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pty pty;
        ASSERT_FALSE(pty.path.empty());
        // The device stays silent: the tool waits for its whole time-out.
        std::vector<std::string> args = {"-d", pty.path, "-t", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolOptions options;
        options.stderrIsTerminal = c.terminal;
        const ToolRun run = runTool(args, options);
        EXPECT_EQ(run.status, tethyctl::kExitTimeout) << run.err;
        EXPECT_NE(run.err.find("no reply"), std::string::npos) << run.err;
        const auto line = run.err.find("\rtethyctl: waiting for the reply to ");
        EXPECT_EQ(line != std::string::npos, c.shown) << run.err;
        if (c.shown) {
            EXPECT_NE(run.err.find(" s\033[K", line), std::string::npos) << run.err;
            // Cleared before the error, which starts on a clean line.
            EXPECT_NE(run.err.find("\r\033[Ktethyctl: no reply"), std::string::npos) << run.err;
        }
        EXPECT_EQ(run.err.find('\033') != std::string::npos, c.shown) << run.err;
    }
}

TEST(Monitor, DecodesRecordedCaptures) {
    struct Case {
        const char* capture;
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"pairing.wire.log",
         {},
         "03:23:58.000725182 > 1101 pair\n"
         "    essid: lab-net\n"
         "    wifisec: wpa2psk/aes\n"
         "    psk: (hidden)\n"
         "    target_addr: 192.168.10.2\n"
         "    auto_present: 1\n"
         "03:24:01.000774922 < 1102 pair ok\n"
         "03:24:01.000929555 > 3201 pair-data\n"
         "03:24:01.000930053 < 3202 pair-data ok\n"
         "    WIFISSID: lab-net\n"
         "    WIFISEC: wpa2psk/aes\n"
         "    WIFIPWD: (hidden)\n"
         "    TARGETADDR: 192.168.10.2\n"
         "    AUTO_PRESENTING: 1\n"},
        {"device_facts.wire.log",
         {},
         "03:24:01.000937030 > 3001 cmd-version\n"
         "03:24:01.000937440 < 3002 cmd-version ok\n"
         "    UARTCMD_VER: v1.11\n"
         "03:24:01.000940472 > 1801 version\n"
         "03:24:01.000940827 < 1802 version ok\n"
         "    RK_VERSION: 1.0.0.12\n"
         "03:24:01.000943471 > 1901 model\n"
         "03:24:01.000943783 < 1902 model ok\n"
         "    RK_MODEL: RV1126B\n"
         "03:24:01.000946329 > 2001 mac\n"
         "03:24:01.000948957 < 2002 mac ok\n"
         "    MAC_ADDR: a4:7b:9d:01:2c:3e\n"
         "03:24:01.000951691 > 2101 serial\n"
         "03:24:01.000957245 < 2102 serial ok\n"
         "    SerialNum: 8a3f2c5d9e104b67\n"
         "03:24:01.000960724 > 2201 lt7911-version\n"
         "03:24:01.000963714 < 2202 lt7911-version ok\n"
         "    LT7911_VER: v1.2.5\\n\n"
         "03:24:01.000967128 > 1711 adb-state\n"
         "03:24:01.000969677 < 1712 adb-state ok\n"
         "    usb_adb: true\n"},
        {"old_protocol.wire.log",
         {"--show-secrets"},
         "03:24:01.000976628 > old protocol\n"
         "    essid: lab-net\n"
         "    wifisec: wpa2psk/aes\n"
         "    psk: s3cret\n"
         "    target_addr: 192.168.10.2\n"
         "03:24:04.000999997 < text: pair,pair_success\n"
         "03:24:05.000203756 > old protocol\n"
         "    essid: lab-net\n"
         "03:24:08.000225747 < text: pair,pair_fail\n"
         "03:24:08.000431459 > old protocol\n"
         "    sync: true\n"
         "03:24:08.000938258 > 1001 alive\n"
         "03:24:08.000938579 < 1002 alive ok\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capture);
        std::vector<std::string> args = {"monitor", "--capture",
                                         topDir() + "/tests/data/captures/" + c.capture};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
}

TEST(Monitor, FollowsTheDeviceLiveWithoutSending) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    ToolOptions options;
    options.device = [&] {
        // The tool sets exclusive mode once the port is raw and its own.
        const auto deadline = tooltest::Clock::now() + std::chrono::milliseconds(tooltest::kWaitMs);
        int exclusive = 0;
        while ((::ioctl(pty.slave, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) &&
               tooltest::msLeft(deadline) > 0) {
            ::poll(nullptr, 0, 10);
        }
        // What reaches this end: a late start-up report and an old-protocol reply.
        writeAll(pty.master, "\xb3\x04");
        writeAll(pty.master, "pair,pair_success");
    };
    const ToolRun run = runTool({"monitor", "-d", pty.path, "-t", "1"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(" < 1203 update fail\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" < text: pair,pair_success\n"), std::string::npos) << run.out;
    EXPECT_EQ(readChunk(pty.master, 0), "") << "the monitor sent something";
}

// A peer that does not escape "#" splits its key between pieces that do not parse: the monitor
// shows their size only, in the pairing and in old-protocol text alike.
TEST(Monitor, KeysInPiecesThatDoNotParseStayHidden) {
    for (const std::string& request : {std::string("\x4d\x04#{\"essid\":\"n\",\"psk\":\"zq#xw\"}"),
                                       std::string("{\"essid\":\"n\",\"psk\":\"zq#xw\"}#")}) {
        SCOPED_TRACE(request);
        const tethyctl::Decoded d = tethyctl::decodeRequest(request, false);
        const std::string shown = tethyctl::formatDecoded(d);
        EXPECT_EQ(shown.find("zq"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("xw"), std::string::npos) << shown;
        EXPECT_NE(shown.find("bytes hidden"), std::string::npos) << shown;
        EXPECT_NE(tethyctl::formatDecoded(tethyctl::decodeRequest(request, true)).find("zq"),
                  std::string::npos);
    }
}

}  // namespace
