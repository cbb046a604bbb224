// SPDX-License-Identifier: Apache-2.0
// The real tethyctl binary against a fake device: the test holds the master side of a pty and
// plays the daemon, the tool opens the slave side as its serial device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Protocol.h"
#include "ToolRun.h"

namespace {

using tooltest::Pty;
using tooltest::readChunk;
using tooltest::readUntil;
using tooltest::runTool;
using tooltest::ToolOptions;
using tooltest::ToolRun;
using tooltest::writeAll;

struct Exchange {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string request;
    std::string reply;  // empty: the device stays silent
    int status;
    std::string out;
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
        {"no reply expected", {"update-failed", "1211"}, {}, "\xBB\x04", "", 0, "", ""},
        {"time-out", {"--timeout", "1", "alive"}, {}, "\xE9\x03", "", 2, "", "no reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        ASSERT_FALSE(pty.path.empty());
        std::vector<std::string> args = {"--device", pty.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string request;
        ToolOptions options;
        options.env = c.env;
        options.device = [&] {
            request = readChunk(pty.master);
            if (!c.reply.empty()) {
                writeAll(pty.master, c.reply);
            }
        };
        const ToolRun run = runTool(args, options);
        EXPECT_EQ(tethyctl::hexBytes(request), tethyctl::hexBytes(c.request));
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.errHas), std::string::npos) << run.err;
        EXPECT_EQ((run.out + run.err).find("ss\"w"), std::string::npos) << "psk shown";
    }
}

TEST(Link, UsageErrorsSendNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"bogus"},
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
        EXPECT_EQ(run.err.rfind("tethyctl: ", 0), 0u) << run.err;
        EXPECT_EQ(readChunk(pty.master, 0), "");
    }
}

TEST(Link, MissingDeviceIsADeviceError) {
    const ToolRun run = runTool({"--device", "/nonexistent/tty", "alive"});
    EXPECT_EQ(run.status, tethyctl::kExitDevice);
    EXPECT_NE(run.err.find("/nonexistent/tty"), std::string::npos);
}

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
    EXPECT_EQ(afterAnswer.find("se"), std::string::npos) << "echoed: " << afterAnswer;
    EXPECT_EQ(request,
              "\x4D\x04#{\"essid\":\"n\",\"wifisec\":\"wpa2psk/aes\",\"psk\":\"se\\u0023cret\","
              "\"target_addr\":\"t\"}");
    EXPECT_EQ(run.out, "1102 pair ok\n");
    EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
