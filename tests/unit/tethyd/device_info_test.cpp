// SPDX-License-Identifier: Apache-2.0
// Device facts: the commands read, the buffer limits, the reply texts and log lines.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "DataHandler.h"
#include "FakePlatform.h"
#include "HandlerTest.h"
#include "text/Json.h"

namespace {

// Runs device fact requests through the handler against a fake platform and compares the replies
// and log lines they leave. A test scripts a command's output or writes /etc/version under the
// test root, sends a request code with an empty payload, then reads what the channel recorded.
// Commands and files stay scripted from one case to the next, so a case has to overwrite or remove
// what the previous one left. A command that runs but prints nothing is a success with an empty
// value, while one that cannot start is a failure.
const char* const kFwVersionCmd = "cat /sys/bus/i2c/devices/2-002b/fw_version";
const char* const kSerialCmd = "cat /proc/cpuinfo | grep Serial | awk '{print $3}'";
const char* const kMacCmd = "cat /sys/class/net/wlan0/address";
const char* const kGadgetCmd =
    "cat /sys/kernel/config/usb_gadget/rockchip/configs/b.1/strings/0x409/configuration";

class DeviceInfo : public tethytest::HandlerTest<> {
  protected:
    // The replies to one request with an empty payload.
    std::vector<std::string> ask(uint16_t code) {
        request(code);
        return channel.replies();
    }
};

// Puts jsonValue between the quotes as it stands, so the caller passes text that is already
// escaped: a line end is written "\\n" here, which is a backslash and an n in the reply.
std::string reply(int code, const std::string& key, const std::string& jsonValue) {
    return "sendMessage: " + std::to_string(code) + " #{\"" + key + "\":\"" + jsonValue + "\"}";
}

TEST(AppendJsonReply, EscapesOnlyWhatJsonNeeds) {
    struct Case {
        std::string value;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"RV1126B", "#{\"K\":\"RV1126B\"}"},
        {"", "#{\"K\":\"\"}"},
        {"a\"b\\c", "#{\"K\":\"a\\\"b\\\\c\"}"},
        {"\b\t\n\f\r", "#{\"K\":\"\\b\\t\\n\\f\\r\"}"},
        {std::string("\x01\x1f", 2), "#{\"K\":\"\\u0001\\u001F\"}"},
        {"/ é \x7f", "#{\"K\":\"/ é \x7f\"}"},
    };
    for (const auto& c : cases) {
        std::string text;
        ORLA::appendJsonReply(text, "K", c.value);
        EXPECT_EQ(text, c.json) << c.value;
    }
    // Starts from text that already holds one object, to show that the function appends to the
    // string and neither clears it nor adds a separator.
    std::string text = "#{\"A\":\"1\"}";
    ORLA::appendJsonReply(text, "RK_MODEL", "RV1126B");
    EXPECT_EQ(text, "#{\"A\":\"1\"}#{\"RK_MODEL\":\"RV1126B\"}");
}

TEST_F(DeviceInfo, CommandSetVersionAlwaysAnswers) {
    EXPECT_EQ(ask(3001), std::vector<std::string>{reply(3002, "UARTCMD_VER", "v1.11")});
    EXPECT_EQ(platform.logTexts().back(),
              "ZELK UART command version: #{\"UARTCMD_VER\":\"v1.11\"}\n");
}

// Commands whose output is read once into a small buffer, the way fgets reads it.
TEST_F(DeviceInfo, SingleLineReadsKeepTheirBufferLimits) {
    struct Case {
        uint16_t code;
        const char* command;
        const char* output;
        std::string expected;
    };
    // A firmware version keeps its line end when it fits, and a long one is cut to 11 characters,
    // which is what fgets leaves in 12 bytes: "0123456789abcdef" becomes "0123456789a". The MAC
    // reply ends after its 17 characters, without the line end. For the gadget, "adb" may stand
    // anywhere in the text, so "rndis_adb_ums" is true and "ums_acm" is false.
    const std::vector<Case> cases = {
        {2201, kFwVersionCmd, "V1.2.3\n", reply(2202, "LT7911_VER", "V1.2.3\\n")},
        {2201, kFwVersionCmd, "0123456789abcdef\n", reply(2202, "LT7911_VER", "0123456789a")},
        {2201, kFwVersionCmd, "", reply(2202, "LT7911_VER", "")},
        {2001, kMacCmd, "aa:bb:cc:dd:ee:ff\n", reply(2002, "MAC_ADDR", "aa:bb:cc:dd:ee:ff")},
        {2001, kMacCmd, "", reply(2002, "MAC_ADDR", "")},
        {1711, kGadgetCmd, "adb\n", reply(1712, "usb_adb", "true")},
        {1711, kGadgetCmd, "rndis_adb_ums\n", reply(1712, "usb_adb", "true")},
        {1711, kGadgetCmd, "ums_acm\n", reply(1712, "usb_adb", "false")},
        {1711, kGadgetCmd, "", reply(1712, "usb_adb", "false")},
    };
    for (const auto& c : cases) {
        platform.outputs[c.command] = c.output;
        EXPECT_EQ(ask(c.code), std::vector<std::string>{c.expected}) << c.output;
        // Several cases share a command, yet the count is 1 after each of them, so it covers the
        // latest request and not the whole loop.
        EXPECT_EQ(platform.readCount(c.command), 1);
    }
}

// What each reply writes to the log after the request line, at notice priority.
TEST_F(DeviceInfo, LogLines) {
    // Request 1801 takes its value from this file and not from a command, which is why its case
    // below has no command to script.
    root.write("/etc/version", "RK_VERSION=1.0\n");
    struct Case {
        uint16_t code;
        const char* command;  // nullptr: no command output to script
        const char* output;
        std::vector<std::string> logs;
    };
    // Where a log text ends in two line ends, the first came with the command output and the
    // second belongs to the message. The MAC line has one, because its value was read without the
    // line end.
    const std::vector<Case> cases = {
        {2201,
         kFwVersionCmd,
         "V1.2\n",
         {"lt7911VER:: V1.2\n\n", "LT79VER: #{\"LT7911_VER\":\"V1.2\\n\"}\n"}},
        {2001,
         kMacCmd,
         "aa:bb:cc:dd:ee:ff\n",
         {"fget:: aa:bb:cc:dd:ee:ff\n", "MAC: #{\"MAC_ADDR\":\"aa:bb:cc:dd:ee:ff\"}\n"}},
        // Nothing read, nothing to show.
        {2001, kMacCmd, "", {"MAC: #{\"MAC_ADDR\":\"\"}\n"}},
        {1711,
         kGadgetCmd,
         "b_adb\n",
         {"getAdbStatus - output: b_adb\n\n", "ADB enabled: #{\"usb_adb\":\"true\"}\n"}},
        {1801, nullptr, "", {"FIND VERSIONx: #{\"RK_VERSION\":\"1.0\"}\n"}},
    };
    for (const auto& c : cases) {
        if (c.command != nullptr) {
            platform.outputs[c.command] = c.output;
        }
        ask(c.code);
        const auto logs = platform.logs();
        // Has to stop the test here, because the loop below starts at begin() + 1 and an empty
        // list has no such position.
        ASSERT_FALSE(logs.empty());
        std::vector<std::string> texts;
        for (auto it = logs.begin() + 1; it != logs.end(); ++it) {
            EXPECT_EQ(it->first, LOG_NOTICE) << it->second;
            texts.push_back(it->second);
        }
        // Compares the complete list, so an extra, missing or reordered line fails as well as a
        // wrong text.
        EXPECT_EQ(texts, c.logs) << c.code;
    }
}

TEST_F(DeviceInfo, CommandThatCannotStartAnswersFailure) {
    struct Case {
        uint16_t code;
        const char* command;
        uint16_t failure;
    };
    // The failure code is the request code plus 2, so 2201 answers 2203, and it goes out as a bare
    // code without a JSON text.
    for (const Case& c : {Case{2201, kFwVersionCmd, 2203}, Case{2001, kMacCmd, 2003},
                          Case{2101, kSerialCmd, 2103}, Case{1711, kGadgetCmd, 1713}}) {
        platform.unstartable.insert(c.command);
        EXPECT_EQ(ask(c.code), std::vector<std::string>{"sendCode: " + std::to_string(c.failure)});
    }
    // Belongs to request 1711, the last case of the loop; reordering the cases changes which
    // message is found here.
    EXPECT_EQ(platform.logTexts().back(), "getAdbStatus - Failed to run command\n");
}

TEST_F(DeviceInfo, VersionFileValues) {
    struct Case {
        const char* file;  // nullptr: no /etc/version
        uint16_t code;
        std::string expected;
    };
    // The value starts after the first '=', so "1.0=beta" stays whole, and the key is found behind
    // "export " too. The first line with the key decides: of 1 and 2 the reply is 1, and an empty
    // first value answers 1803 even though a later line has one.
    const std::vector<Case> cases = {
        {"RK_VERSION=1.0.0.12\n", 1801, reply(1802, "RK_VERSION", "1.0.0.12")},
        {"RK_VERSION=1.0=beta\n", 1801, reply(1802, "RK_VERSION", "1.0=beta")},
        {"NAME=x\nexport RK_VERSION=2.1\n", 1801, reply(1802, "RK_VERSION", "2.1")},
        {"RK_VERSION=1\nRK_VERSION=2\n", 1801, reply(1802, "RK_VERSION", "1")},
        {"RK_VERSION=3.0", 1801, reply(1802, "RK_VERSION", "3.0")},
        {"RK_VERSION=\nRK_VERSION=2\n", 1801, "sendCode: 1803"},
        {"RK_MODEL=RV1126B\n", 1801, "sendCode: 1803"},
        {nullptr, 1801, "sendCode: 1803"},
        {"RK_VERSION=1\nRK_MODEL=RV1126B\n", 1901, reply(1902, "RK_MODEL", "RV1126B")},
        {"RK_VERSION=1\n", 1901, "sendCode: 1903"},
        {nullptr, 1901, "sendCode: 1903"},
    };
    for (const auto& c : cases) {
        if (c.file != nullptr) {
            root.write("/etc/version", c.file);
        } else if (root.exists("/etc/version")) {
            // The test root outlives a case, so the file of the previous case must go before a
            // case without a file can mean anything.
            std::remove((root.path() + "/etc/version").c_str());
        }
        EXPECT_EQ(ask(c.code), std::vector<std::string>{c.expected})
            << (c.file != nullptr ? c.file : "(no file)");
    }
    root.write("/etc/version", "RK_MODEL=RV1126B\n");
    ask(1901);
    EXPECT_EQ(platform.logTexts().back(), "FIND Model: #{\"RK_MODEL\":\"RV1126B\"}\n");
}

}  // namespace
