// SPDX-License-Identifier: Apache-2.0
// The serial numbers: the CPU's as 2101 reports it, the device's as 2111 writes it.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "DataHandler.h"
#include "FakePlatform.h"
#include "HandlerTest.h"

namespace {

using tethytest::FakePlatform;

const char* const kSerialCmd = "cat /proc/cpuinfo | grep Serial | awk '{print $3}'";

class CpuSerialNumber : public tethytest::HandlerTest<> {
  protected:
    std::vector<std::string> ask(uint16_t code) {
        request(code);
        return channel.replies();
    }
};

std::string reply(int code, const std::string& key, const std::string& jsonValue) {
    return "sendMessage: " + std::to_string(code) + " #{\"" + key + "\":\"" + jsonValue + "\"}";
}

TEST_F(CpuSerialNumber, IsTheLastLineWithoutItsLineEnd) {
    struct Case {
        const char* output;
        const char* value;
    };
    for (const Case& c : {Case{"a1b2c3d4e5f60718\n", "a1b2c3d4e5f60718"}, Case{"", ""},
                          Case{"first\nsecond\n", "second"}}) {
        platform.outputs[kSerialCmd] = c.output;
        EXPECT_EQ(ask(2101), std::vector<std::string>{reply(2102, "SerialNum", c.value)})
            << c.output;
    }
    platform.outputs[kSerialCmd] = "first\nsecond\n";
    ask(2101);
    const std::vector<std::string> logs = platform.logTexts();
    EXPECT_EQ(std::vector<std::string>(logs.begin() + 1, logs.end()),
              (std::vector<std::string>{"ZelkSn:: first\n\n", "ZelkSn:: second\n\n",
                                        "SerialNum: #{\"SerialNum\":\"second\"}\n"}));
}

TEST(SetSerNum, PassesTheSerialNumberAsOneArgument) {
    FakePlatform platform;
    ORLA::DataHandler handler(platform);
    std::vector<std::vector<std::string>> runs;
    platform.onProgram = [&runs](const std::vector<std::string>& argv) { runs.push_back(argv); };
    const std::string serial = "SN 1 \"q\" 'x' $(reboot); `id` | rm -rf / &";

    EXPECT_TRUE(handler.setSerNum(R"(#{"SerialNum":"old"}#{"SerialNum":"SN 1 \"q\" 'x' )"
                                  R"($(reboot); `id` | rm -rf / &\n"})"));

    const std::vector<std::vector<std::string>> expected = {
        {"vendor_storage", "-w", "VENDOR_SN_ID", "-t", "string", "-i", serial}};
    EXPECT_EQ(runs, expected);
    EXPECT_TRUE(platform.eventsWith("system").empty());
    EXPECT_TRUE(platform.eventsWith("popen").empty());
    const std::vector<std::pair<int, std::string>> logs = {
        {LOG_NOTICE, "setSerNum - Get SerialNum old\n"},
        {LOG_NOTICE, "setSerNum - Get SerialNum " + serial + "\n"},
        {LOG_NOTICE,
         "setSerNum - run vendor_storage -w VENDOR_SN_ID -t string -i " + serial + "\n"},
    };
    EXPECT_EQ(platform.logs(), logs);
}

TEST(SetSerNum, FailsWithoutAUsableNumberOrWhenTheToolFails) {
    const std::string exec = "exec: vendor_storage -w VENDOR_SN_ID -t string -i SN1";
    const struct Case {
        const char* name;
        const char* payload;
        int toolStatus;  // -1: cannot start
        bool runs;
        bool result;
    } cases[] = {
        {"written", R"(#{"SerialNum":"SN1"})", 0, true, true},
        {"no #", R"({"SerialNum":"SN1"})", 0, false, false},
        {"not a string", R"(#{"SerialNum":1})", 0, false, false},
        {"emptied by a later piece", R"(#{"SerialNum":"SN1"}#{"SerialNum":"\n"})", 0, false, false},
        {"tool exits 1", R"(#{"SerialNum":"SN1"})", 1, true, false},
        {"tool cannot start", R"(#{"SerialNum":"SN1"})", -1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform platform;
        ORLA::DataHandler handler(platform);
        if (c.toolStatus < 0) {
            platform.unstartable.insert(exec.substr(6));
        } else {
            platform.results[exec.substr(6)] = c.toolStatus;
        }
        EXPECT_EQ(handler.setSerNum(c.payload), c.result);
        EXPECT_EQ(platform.eventsWith("exec: ").size(), c.runs ? 1u : 0u);
    }
}

}  // namespace
