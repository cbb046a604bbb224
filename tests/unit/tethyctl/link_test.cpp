// SPDX-License-Identifier: Apache-2.0
// The real tethyctl binary against a fake device: the test holds the master side of a pty and
// plays the daemon, the tool opens the slave side as its serial device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ExitStatus.h"
#include "Output.h"
#include "ReplyReader.h"
#include "ToolRun.h"

namespace {

using tooltest::Pty;
using tooltest::readChunk;
using tooltest::readUntil;
using tooltest::runTool;
using tooltest::ToolOptions;
using tooltest::ToolRun;
using tooltest::writeAll;

// Runs the tool against a pty and checks the bytes that reach the device, the text that comes back
// and the exit status. A typical test passes the pty's path as the device and plays the daemon in
// options.device, a callback that reads the request from the master side and writes the reply.
// Where the device must have spoken first, makeRaw has to come before the first write. Later tests
// send floods and oversized replies to check limits on time, output and memory. Codes travel low
// byte first: 1001 is 0x03E9, so the keep-alive is E9 03.
const std::string kAlive = "\xE9\x03";
// 1002, or 0x03EA, low byte first: the answer that both the alive command and the keep-alive after
// a request wait for.
const std::string kAliveOk = "\xEA\x03";

// The tool's own settings before it runs, so that bytes written ahead reach it unchanged.
void makeRaw(const Pty& pty) {
    struct termios tio {};
    // A failed assertion leaves this function only; the test that called it goes on.
    ASSERT_EQ(::tcgetattr(pty.slave, &tio), 0);
    ::cfmakeraw(&tio);
    // Takes effect at once, so bytes written to the master after this call already pass through
    // unchanged.
    ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &tio), 0);
}

struct Exchange {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // The exact bytes the device must receive, code and text together.
    std::string request;
    std::string reply;  // empty: the device stays silent
    int status;
    std::string out;
    // A part that standard error must contain. An empty string is found in any text, so it checks
    // nothing.
    const char* errHas;
};

// Reply codes 1002 and 1302 hold the bytes 0x03 (VINTR) and 0x16 (VLNEXT), the raw request
// holds CR and LF: a link that is not raw in both directions changes or eats them.
TEST(Link, OneRequestOneReply) {
    const std::string pairJson =
        "#{\"essid\":\"net\",\"wifisec\":\"wpa2psk/aes\",\"psk\":\"p\\u0023ss\\\"w\","
        "\"target_addr\":\"10.0.0.2\"}";
    const std::vector<std::string> pairArgs = {"pair",        "--essid",  "net",     "--wifisec",
                                               "wpa2psk/aes", "--target", "10.0.0.2"};
    std::vector<std::string> pairArgv = pairArgs;
    pairArgv.insert(pairArgv.end(), {"--psk", "p#ss\"w"});
    // The code bytes can be checked by hand: 4D 04 is 0x044D, 1101. Its answers are 1102 (4E 04),
    // which gives status 0, and 1103 (4F 04), a failure, which gives status 1.
    const Exchange cases[] = {
        {"alive", {"alive"}, {}, "\xE9\x03", "\xEA\x03", 0, "1002 alive ok\n", ""},
        {"reply with text",
         {"adb-state"},
         {},
         "\xAF\x06",
         "\xB0\x06#{\"usb_adb\":\"true\"}",
         0,
         "1712 adb-state ok\nusb_adb: true\n",
         ""},
        {"failure reply",
         {"set-serial", "AB 12"},
         {},
         "\x3F\x08#{\"SerialNum\":\"AB 12\"}",
         "\x41\x08",
         1,
         "2113 set-serial fail\n",
         ""},
        {"usb",
         {"usb", "--adb", "on"},
         {},
         "\xDD\x05#{\"usb_adb\":\"true\"}",
         "\xDE\x05",
         0,
         "1502 usb ok\n",
         ""},
        {"usb with both switches as 1601",
         {"usb", "--ums", "on", "--adb", "off", "--code", "1601"},
         {},
         "\x41\x06#{\"usb_adb\":\"false\",\"usb_ums\":\"true\"}",
         "\x42\x06",
         0,
         "1602 usb ok\n",
         ""},
        {"psk from the environment",
         pairArgs,
         {"TETHY_PSK=p#ss\"w"},
         "\x4D\x04" + pairJson,
         "\x4E\x04",
         0,
         "1102 pair ok\n",
         ""},
        {"psk on the command line warns",
         pairArgv,
         {},
         "\x4D\x04" + pairJson,
         "\x4F\x04",
         1,
         "1103 pair fail\n",
         "visible to other users"},
        {"late start-up report before the answer",
         {"alive"},
         {},
         "\xE9\x03",
         "\xB3\x04\xEA\x03",
         0,
         "1002 alive ok\n",
         "1203 update fail"},
        {"raw bytes both ways",
         {"raw", "0x0a0d", "x\r\n"},
         {},
         "\x0D\x0Ax\r\n",
         "\x16\x05",
         0,
         "bytes: 16 05\n1302 reboot ok\n",
         ""},
        {"legacy text",
         {"legacy", "{\"essid\":\"n\"}#"},
         {},
         "{\"essid\":\"n\"}#",
         "pair,pair_fail",
         1,
         "reply: pair,pair_fail\n",
         ""},
        {"no reply expected, not confirmed",
         {"--no-confirm", "update-failed", "1211"},
         {},
         "\xBB\x04",
         "",
         0,
         "",
         ""},
        {"time-out", {"--timeout", "1", "alive"}, {}, "\xE9\x03", "", 2, "", "no reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        ASSERT_FALSE(pty.path.empty());
        std::vector<std::string> args = {"--device", pty.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Filled by the callback while the tool runs and compared after runTool has returned.
        std::string request;
        ToolOptions options;
        options.env = c.env;
        options.device = [&] {
            // The request is read before the reply is written: bytes already in the port when the
            // tool starts count as not asked for.
            request = readChunk(pty.master);
            if (!c.reply.empty()) {
                writeAll(pty.master, c.reply);
            }
        };
        const ToolRun run = runTool(args, options);
        // Compared as hex, so that a mismatch in control bytes can be read in the failure message.
        EXPECT_EQ(tethy::peer::hexBytes(request), tethy::peer::hexBytes(c.request));
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.errHas), std::string::npos) << run.err;
        // Looks for the tail of the psk in both outputs. The cases without a psk pass it
        // trivially.
        EXPECT_EQ((run.out + run.err).find("ss\"w"), std::string::npos) << "psk shown";
    }
}

TEST(Link, UsageErrorsSendNothing) {
    // The long serial number shows the size limit at work: two code bytes, the #, 14 bytes of JSON
    // before the value, 240 x's and 2 bytes after it make 259, which is over 255.
    const std::vector<std::vector<std::string>> cases = {
        {"bogus"},
        // A pairing replaces the stored one: without all three it would lose the rest.
        {"pair", "--wifisec", "none", "--target", "t"},
        {"pair", "--essid", "n", "--target", "t"},
        {"pair", "--essid", "n", "--wifisec", "none"},
        {"pair"},
        // Only what the device takes.
        {"pair", "--essid", "n", "--wifisec", "wpa2psk", "--target", "t"},
        {"pair", "--essid", "n", "--wifisec", "WPA2PSK/AES", "--target", "t"},
        {"pair", "--essid", "n", "--wifisec", "none", "--target", "t", "--fw-ver", "1.2.3"},
        {"pair", "--essid", "n", "--wifisec", "none", "--target", "t", "--fw-ver", "1.2.3.x"},
        {"pair", "--essid", "n", "--wifisec", "none", "--target", "t", "--fw-ver", "1..2.3"},
        {"update-result", "--no-wait"},
        {"monitor", "--no-confirm"},
        {"usb"},
        {"usb", "--adb", "maybe"},
        {"led", "blink"},
        {"alive", "--adb", "on"},
        {"alive", "extra"},
        {"update-failed", "1212"},
        {"raw", "70000"},
        {"--timeout", "0", "alive"},
        {"set-serial", std::string(240, 'x')},  // over 255 bytes once framed
        {"pair", "--psk", "a", "--psk-file", "/dev/null"},
        // A psk type with no psk anywhere and no terminal to ask on.
        {"pair", "--essid", "n", "--wifisec", "wpa3mix", "--target", "t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        Pty pty;
        std::vector<std::string> args = {"--device", pty.path};
        args.insert(args.end(), c.begin(), c.end());
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, tethyctl::kExitUsage) << run.err;
        // rfind with position 0 looks at the very start only, so this is a test for a prefix.
        EXPECT_EQ(run.err.rfind("tethyctl: ", 0), 0u) << run.err;
        // The tool has ended by now, so anything it sent would already be in the port. An empty
        // chunk shows that the error was found before the first write.
        EXPECT_EQ(readChunk(pty.master, 0), "");
    }
}

TEST(Link, SettingsFromTheEnvironmentAreCheckedLikeOptions) {
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> args;
        int status;
        const char* errHas;
    };
    // The last case pairs a bad value with -t: it must reach the time-out of 0.5 s and not a usage
    // error, because the option takes the place of the variable.
    const Case cases[] = {
        {{"TETHY_BAUD=fast"}, {"alive"}, tethyctl::kExitUsage, "$TETHY_BAUD"},
        {{"TETHY_BAUD=0"}, {"alive"}, tethyctl::kExitUsage, "$TETHY_BAUD"},
        {{"TETHY_TIMEOUT=-1"}, {"alive"}, tethyctl::kExitUsage, "$TETHY_TIMEOUT"},
        // The device stays silent: the time-out of the environment, unless --timeout.
        {{"TETHY_TIMEOUT=0.5"}, {"alive"}, tethyctl::kExitTimeout, "within 0.5 s"},
        {{"TETHY_TIMEOUT=fast"}, {"-t", "0.5", "alive"}, tethyctl::kExitTimeout, "within 0.5 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env[0]);
        Pty pty;
        std::vector<std::string> args = {"--device", pty.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolOptions options;
        options.env = c.env;
        const ToolRun run = runTool(args, options);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.errHas), std::string::npos) << run.err;
    }
}

TEST(Link, VersionAndHelpAnywhereAmongTheOptions) {
    struct Case {
        std::vector<std::string> args;
        const char* outStarts;
    };
    // Help wins when both options are given. The path /nonexistent does no harm in the third case,
    // since the version is printed with status 0 and nothing on standard error.
    const Case cases[] = {
        {{"--version"}, "tethyctl "},
        {{"--json", "--version"}, "tethyctl "},
        {{"-d", "/nonexistent", "alive", "--version"}, "tethyctl "},
        {{"--json", "--help"}, "usage: tethyctl"},
        {{"alive", "-h"}, "usage: tethyctl"},
        {{"--version", "--help"}, "usage: tethyctl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const ToolRun run = runTool(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.rfind(c.outStarts, 0), 0u) << run.out;
        EXPECT_EQ(run.err, "");
    }
}

TEST(Link, MissingDeviceIsADeviceError) {
    // There is no pty in this test: the open itself has to fail, and the message has to carry the
    // path.
    const ToolRun run = runTool({"--device", "/nonexistent/tty", "alive"});
    EXPECT_EQ(run.status, tethyctl::kExitDevice);
    EXPECT_NE(run.err.find("/nonexistent/tty"), std::string::npos);
}

// Uses two ptys: link is the serial device, and terminal is the controlling terminal on which the
// tool asks. The callback plays both, in the order the tool needs them: prompt, typed psk,
// request, reply.
TEST(Link, PromptsForThePskWithoutEcho) {
    Pty link;
    Pty terminal;
    ASSERT_FALSE(link.path.empty());
    ASSERT_FALSE(terminal.path.empty());
    std::string prompt;
    std::string request;
    std::string afterAnswer;
    ToolOptions options;
    options.controllingTty = terminal.path;
    options.device = [&] {
        // Waiting for the prompt matters: a psk typed earlier could reach the terminal while it
        // still echoes, and the echo check below would fail.
        prompt = readUntil(terminal.master, "psk: ");
        writeAll(terminal.master, "se#cret\n");
        request = readChunk(link.master);
        writeAll(link.master, "\x4E\x04");
        afterAnswer = readUntil(terminal.master, "\n");
    };
    const ToolRun run = runTool({"--device", link.path, "pair", "--essid", "n", "--wifisec",
                                 "wpa2psk/aes", "--target", "t"},
                                options);
    EXPECT_NE(prompt.find("psk: "), std::string::npos);
    // The psk begins with "se", so a terminal that still echoes would show it here.
    EXPECT_EQ(afterAnswer.find("se"), std::string::npos) << "echoed: " << afterAnswer;
    EXPECT_EQ(request,
              "\x4D\x04#{\"essid\":\"n\",\"wifisec\":\"wpa2psk/aes\",\"psk\":\"se\\u0023cret\","
              "\"target_addr\":\"t\"}");
    EXPECT_EQ(run.out, "1102 pair ok\n");
    EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace

namespace {

// The device gets the request alone, then a keep-alive alone; it answers the keep-alive the
// `answered`-th time one comes (0: never).
TEST(Link, RequestsWithoutReplyAreConfirmedByAKeepAlive) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string request;
        int answered;
        int status;
        const char* errHas;
    };
    const Case cases[] = {
        {"update-failed", {"update-failed", "1231"}, "\xCF\x04", 1, 0, ""},
        {"a keep-alive read with the request is sent again",
         {"update-failed", "1221"},
         "\xC5\x04",
         2,
         0,
         ""},
        {"old-protocol sync", {"legacy", "{\"sync\":\"true\"}#"}, "{\"sync\":\"true\"}#", 1, 0, ""},
        {"old-protocol text without '#'", {"legacy", "sync"}, "sync", 1, 0, "no '#'"},
        {"old-protocol update that is no update",
         {"legacy", "x#{\"update\":\"false\"}#"},
         "x#{\"update\":\"false\"}#",
         1,
         0,
         ""},
        {"never confirmed",
         {"-t", "2", "update-failed", "1211"},
         "\xBB\x04",
         0,
         tethyctl::kExitTimeout,
         "no reply to the keep-alive after 1211 (update-failed) within 2 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        ASSERT_FALSE(pty.path.empty());
        std::vector<std::string> args = {"--device", pty.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<std::string> chunks;
        ToolOptions options;
        options.device = [&] {
            // The first chunk has to be the request alone. The tool must leave a gap before its
            // keep-alive, or both would arrive in one read and the comparison of chunks[0] would
            // fail.
            chunks.push_back(readChunk(pty.master));
            // Reads at least one keep-alive, even if none will be answered. With answered at 2 it
            // reads two and answers the second; with 0 it reads one and answers none, as n starts
            // at 1.
            for (int n = 1; n <= std::max(c.answered, 1); ++n) {
                const std::string chunk = readChunk(pty.master);
                // Nothing more came. Leaving the loop keeps chunks short, and the count below
                // reports it.
                if (chunk.empty()) {
                    break;
                }
                chunks.push_back(chunk);
                if (n == c.answered) {
                    writeAll(pty.master, kAliveOk);
                }
            }
        };
        const ToolRun run = runTool(args, options);
        EXPECT_EQ(run.status, c.status) << run.err;
        // The answer to the keep-alive serves as confirmation and is not printed as a reply.
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.errHas), std::string::npos) << run.err;
        ASSERT_GE(chunks.size(), 2u);
        EXPECT_EQ(chunks[0], c.request);
        for (std::size_t i = 1; i < chunks.size(); ++i) {
            EXPECT_EQ(tethy::peer::hexBytes(chunks[i]), tethy::peer::hexBytes(kAlive)) << i;
        }
        // One chunk for the request and one for each keep-alive read: answered at 2 gives three,
        // answered at 0 or 1 gives two.
        EXPECT_EQ(chunks.size(), static_cast<std::size_t>(std::max(c.answered, 1)) + 1);
        std::string rest;
        for (std::string chunk; !(chunk = readChunk(pty.master, 0)).empty();) {
            rest += chunk;
        }
        // After a confirmation nothing may follow. Without one, the tool may have sent more
        // keep-alives until its time-out, so rest may hold some.
        if (c.answered != 0) {
            EXPECT_EQ(rest, "") << "more sent after the confirmation";
        }
        // Goes through the rest two bytes at a time. A piece cut off at the end is shorter than
        // kAlive and fails as well.
        for (std::size_t at = 0; at < rest.size(); at += kAlive.size()) {
            EXPECT_EQ(rest.substr(at, kAlive.size()), kAlive) << "not a keep-alive sent again";
        }
    }
}

TEST(Link, NoConfirmSendsTheRequestOnly) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"update-failed", "1211", "--no-confirm"},
          std::vector<std::string>{"--no-confirm", "legacy", "{\"sync\":\"true\"}#"}}) {
        Pty pty;
        std::vector<std::string> args = {"-d", pty.path};
        args.insert(args.end(), words.begin(), words.end());
        // Nobody answers on the pty, and the status must still be 0: with --no-confirm the tool is
        // done once the request is written.
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 0) << run.err;
        // This read takes the request out of the pty, so whatever the next one finds was sent in
        // addition to it.
        EXPECT_NE(readChunk(pty.master), "");
        EXPECT_EQ(readChunk(pty.master, 0), "") << "a keep-alive after --no-confirm";
    }
}

// Frames the device sent before the run: reported, or taken by update-result.
TEST(Link, WaitingRepliesAreReportedNotDropped) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Written to the port before the tool starts.
        std::string waiting;
        std::string reply;  // to the request, if one is sent
        std::string out;
        std::string errHas;
        int status = 0;
    };
    // In the second case EA 03 B3 04 holds two frames, 1002 and 1203. update-result reports the
    // first as ignored and takes the second, a failed update, which gives status 1.
    const Case cases[] = {
        {"update-result takes a waiting 1202",
         {"update-result"},
         "\xB2\x04",
         "",
         "1202 update ok\n",
         ""},
        {"update-result takes 1203 after another report",
         {"update-result"},
         "\xEA\x03\xB3\x04",
         "",
         "1203 update fail\n",
         "ignored a reply that was not asked for: 1002 alive ok",
         1},
        {"another command reports it first",
         {"alive"},
         "\xB2\x04",
         kAliveOk,
         "1002 alive ok\n",
         "tethyctl: a reply that was not asked for was waiting in the port: 1202 update ok\n"},
        {"a stale answer is no answer to this request",
         {"alive"},
         kAliveOk + "\xB0\x06#{\"usb_adb\":\"true\"}",
         kAliveOk,
         "1002 alive ok\n",
         "waiting in the port: 1002 alive ok\ntethyctl: a reply that was not asked for was "
         "waiting in the port: 1712 adb-state ok; usb_adb: true\n"},
        {"old-protocol text",
         {"alive"},
         "pair,pair_success",
         kAliveOk,
         "1002 alive ok\n",
         "text that was not asked for was waiting in the port: pair,pair_success\n"},
        {"json: unsolicited objects first",
         {"--json", "alive"},
         "\xB2\x04",
         kAliveOk,
         "{\"code\":1202,\"command\":\"update\",\"status\":\"ok\",\"members\":{},"
         "\"unsolicited\":true}\n"
         "{\"code\":1002,\"command\":\"alive\",\"status\":\"ok\",\"members\":{}}\n",
         "waiting in the port: 1202 update ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        ASSERT_FALSE(pty.path.empty());
        // Must come before the write. With a terminal's default settings the input would be held
        // back for a newline, and the 0x04 in 1202 (B2 04) is the end-of-file character, which
        // would not be delivered.
        makeRaw(pty);
        writeAll(pty.master, c.waiting);
        std::vector<std::string> args = {"-d", pty.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolOptions options;
        options.device = [&] {
            // Waits for a request only in the cases that have a reply to give. update-result sends
            // none, so its callback returns at once.
            if (!c.reply.empty() && !readChunk(pty.master).empty()) {
                writeAll(pty.master, c.reply);
            }
        };
        const ToolRun run = runTool(args, options);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_NE(run.err.find(c.errHas), std::string::npos) << run.err;
        if (c.reply.empty()) {
            EXPECT_EQ(readChunk(pty.master, 0), "") << "update-result sent something";
        }
    }
}

// A device that writes `pattern` over and over until the test ends.
class Flood {
  public:
    // Doubles the pattern until it holds at least 4096 bytes, so that one write hands over a large
    // piece: two bytes grow to exactly 4096. The pattern must not be empty, or the loop would not
    // end.
    Flood(const Pty& pty, std::string pattern) : fd_(pty.master), pattern_(std::move(pattern)) {
        while (pattern_.size() < 4096) {
            pattern_ += pattern_;
        }
    }
    // Joins the thread before the members it uses are gone; destroying a std::thread that is still
    // joinable would terminate the program.
    ~Flood() { stop(); }
    // The running thread holds a pointer to this object, so the object must stay where it is.
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    // Writes from a thread of its own. poll waits 20 ms at most, so a full port cannot keep the
    // thread from seeing stop_. The descriptor must be non-blocking, or a write larger than the
    // free room could hang where stop() cannot reach it. EAGAIN is tried again, other errors end
    // the thread, and after a partial write the pattern starts over.
    void start() {
        thread_ = std::thread([this] {
            while (!stop_) {
                struct pollfd p = {fd_, POLLOUT, 0};
                if (::poll(&p, 1, 20) == 1 && ::write(fd_, pattern_.data(), pattern_.size()) < 0 &&
                    errno != EAGAIN) {
                    return;
                }
            }
        });
    }
    // Can be called twice, as happens when a test stops the flood and the destructor follows:
    // joinable() is false after the first join.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    int fd_;
    std::string pattern_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string randomBytes(std::size_t n) {
    // A fixed seed: the same bytes every run, so a failure repeats.
    std::mt19937 random(20261221);  // NOLINT(cert-msc51-cpp)
    std::string out(n, '\0');
    for (char& c : out) {
        // Keeps the low eight bits of each 32-bit number. The generator's sequence is fixed by the
        // C++ standard, so other platforms get the same bytes.
        c = static_cast<char>(random() & 0xff);
    }
    return out;
}

// Counts line ends, so text after the last newline does not count as a line.
std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Every command ends by its deadline whatever the device sends, with bounded output and
// memory, and says what happened.
TEST(Link, AHostileDeviceCannotHoldTheTool) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string pattern;
        int status;
        const char* errHas;
    };
    // The expected status depends on how the tool reads the flood. raw, legacy and the unclosed
    // text gather bytes as one reply until it passes the cap, a device error. alive sees complete
    // frames of another code and drops them one after the other, so its time-out is what ends the
    // run.
    const Case cases[] = {
        {"raw against a device that never stops",
         {"raw", "3001"},
         "\xBA\x0B#{\"UARTCMD_VER\":\"v1.11\"}",
         tethyctl::kExitDevice,
         "more than any reply may hold"},
        {"legacy against a random flood",
         {"legacy", "{\"essid\":\"n\"}#"},
         randomBytes(4096),
         tethyctl::kExitDevice,
         "more than any reply may hold"},
        {"alive against a flood of other codes",
         {"alive"},
         "\xB3\x04",
         tethyctl::kExitTimeout,
         "more replies that were not asked for"},
        {"a reply text that never closes",
         {"pair-data"},
         "\x82\x0c#{\"WIFISSID\":\"" + std::string(4000, 'x'),
         tethyctl::kExitDevice,
         "more than any reply may hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        ASSERT_FALSE(pty.path.empty());
        makeRaw(pty);
        ::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK);
        // Declared after pty and so destroyed before it: the thread is joined while the pty object
        // still exists.
        Flood flood(pty, c.pattern);
        // A time-out of 2 s keeps the alive case short, as it has to run all the way to the
        // deadline.
        std::vector<std::string> args = {"-d", pty.path, "-t", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolOptions options;
        options.device = [&] { flood.start(); };
        const ToolRun run = runTool(args, options);
        flood.stop();
        EXPECT_EQ(run.status, c.status) << run.err.substr(0, 2000);
        EXPECT_NE(run.err.find(c.errHas), std::string::npos) << run.err.substr(0, 2000);
        // The flood holds far more than 30 replies, so this bound fails if each one is reported on
        // a line of its own.
        EXPECT_LT(lines(run.err), 30u) << run.err.substr(0, 2000);
        EXPECT_LT(run.out.size() + run.err.size(), 16384u)
            << run.out.substr(0, 2000) << run.err.substr(0, 2000);
        // The limit is 100 MiB, written in KiB as the field's name has it.
        EXPECT_LT(run.maxRssKb, 100 * 1024) << "memory grows with the flood";
    }
}

// The reply asked for, after a flood of others (several megabytes) that is summarised.
TEST(Link, TheReplyIsFoundAfterAFloodOfOthers) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    std::string flood;
    // 1 << 20 frames of two bytes each, 2 MiB in all, each of them the code 1203.
    for (int i = 0; i < 1 << 20; ++i) {
        flood += "\xB3\x04";
    }
    ToolOptions options;
    options.device = [&] {
        // Taking the request first makes sure that the flood comes after it, and so counts as
        // ignored replies and not as ones that were waiting in the port.
        readChunk(pty.master);
        writeAll(pty.master, flood);
        writeAll(pty.master, kAliveOk);
    };
    const ToolRun run = runTool({"-d", pty.path, "-t", "60", "alive"}, options);
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
    EXPECT_EQ(run.out, "1002 alive ok\n");
    // Of the 1048576 frames, five are reported one by one and the other 1048571 in a single
    // summary. Together that makes the six lines expected below.
    EXPECT_NE(run.err.find("ignored " + std::to_string((1 << 20) - 5) +
                           " more replies that were not asked for"),
              std::string::npos)
        << run.err.substr(0, 2000);
    EXPECT_EQ(lines(run.err), 6u) << run.err.substr(0, 2000);
}

TEST(Link, ARepliesSizeIsCapped) {
    struct Case {
        // The length of the JSON value alone. Code, # and the JSON around it add 18 bytes, so
        // 60000 makes a reply of 60018 bytes, while a value of kMaxReplyBytes ends up 18 bytes
        // over the cap.
        std::size_t valueBytes;
        int status;
    };
    // The largest real reply is 1146 bytes; far longer ones still pass up to the cap.
    const Case cases[] = {
        {1146, 0}, {60000, 0}, {tethy::peer::kMaxReplyBytes, tethyctl::kExitDevice}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.valueBytes);
        Pty pty;
        const std::string value(c.valueBytes, 'v');
        ToolOptions options;
        options.device = [&] {
            readChunk(pty.master);
            writeAll(pty.master, "\x82\x0c#{\"WIFISSID\":\"" + value + "\"}");
        };
        const ToolRun run = runTool({"-d", pty.path, "pair-data"}, options);
        EXPECT_EQ(run.status, c.status) << run.err.substr(0, 1000);
        if (c.status == 0) {
            // A plain comparison in EXPECT_TRUE, since EXPECT_EQ would print a value of up to
            // 60000 bytes when it fails; the message shows the first 100.
            EXPECT_TRUE(run.out == "3202 pair-data ok\nWIFISSID: " + value + "\n")
                << run.out.substr(0, 100);
        } else {
            // A refused reply is not shown in part: standard output stays empty and the reason
            // goes to standard error.
            EXPECT_EQ(run.out, "");
            EXPECT_NE(run.err.find("is over " + std::to_string(tethy::peer::kMaxReplyBytes) +
                                   " bytes, more than any reply may hold; refused"),
                      std::string::npos)
                << run.err;
        }
    }
}

}  // namespace
