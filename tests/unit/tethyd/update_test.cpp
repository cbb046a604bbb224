// SPDX-License-Identifier: Apache-2.0
// The firmware update flow: the update run, the start-up report, failures and LED commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdio>

#include "DataHandler.h"
#include "FakePlatform.h"
#include "HandlerTest.h"
#include "platform/Led.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Drives the handler through its update commands and compares the ordered list of replies, sleeps,
// shell commands and log lines that the fake platform records. The result file links the two
// halves of the flow: the update run appends a result line to it, and the start-up report reads
// that line, sends a code for it and removes the file. Order is part of what is tested, because
// the expected lists are matched whole and in sequence.
const char* const kResultFile = "/userdata/cfg/.rUpdateCfg";

// The code under test opens the file below the test root, so the expected shell commands must
// carry the same prefix. The fixture's own file helpers take the bare kResultFile instead.
struct UpdateTest : tethytest::HandlerTest<> {
    // Where the result file lies for the commands that write and remove it.
    const std::string resultFile = root.path() + kResultFile;
};

// Success is judged by whether the result file exists after the script, not by the script's exit
// status. The reply 1204 has to come before the script, and the reboot comes last whatever the
// outcome. With the file present nine events are expected, without it eight, since only success
// logs the completion line.
TEST_F(UpdateTest, RunUpdateAnswersFirstThenRecordsWhetherTheScriptLeftTheResultFile) {
    struct Case {
        bool scriptLeavesFile;
        std::vector<std::string> recorded;
    };
    const Case cases[] = {
        {true,
         {"system: echo 'result=Success' >> " + resultFile, "system: sync",
          "log: upgrade completed. please reboot\n"}},
        {false, {"system: echo 'result=Failure' >> " + resultFile, "system: sync"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scriptLeavesFile);
        // The first case leaves the file behind; without this removal the second case would find
        // it and look like a success.
        std::remove((root.path() + kResultFile).c_str());
        // The hook stands in for the script: it creates the file only when the start command
        // itself is issued, so a check made before that point would not see it.
        platform.onShell = [&](const std::string& command, const std::string&) {
            if (c.scriptLeavesFile && command == "/etc/init.d/xS99_checkUpdate start") {
                root.write(kResultFile, "step=flashed\n");
            }
        };
        request(1201);
        std::vector<std::string> expected = {"sendCode: 1204", "sleep: 2000",
                                             "system: /etc/init.d/xS99_checkUpdate start"};
        expected.insert(expected.end(), c.recorded.begin(), c.recorded.end());
        expected.insert(
            expected.end(),
            {"sleep: 2000", "log: dataReceived - after update, reboot\n", "system: reboot"});
        EXPECT_THAT(effects(), ElementsAreArray(expected));
    }
}

TEST_F(UpdateTest, StartUpReportsTheFirstResultLineAndRemovesTheFile) {
    // The value runs to the line feed and must equal Success exactly: a trailing carriage return
    // or a lower-case s gives 1203. The first matching line wins, even with a # before it. A file
    // without a result line counts as an empty value and also gives 1203.
    struct Case {
        const char* content;
        const char* value;
        int code;
    } cases[] = {
        {"result=Success\n", "Success", 1202},
        {"result=Success", "Success", 1202},
        {"result=Failure\n", "Failure", 1203},
        {"result=Success\r\n", "Success\r", 1203},
        {"result=success\n", "success", 1203},
        {"result=\n", "", 1203},
        {"step=flashed\nother\n", "", 1203},
        {"step=flashed\nresult=Failure\nresult=Success\n", "Failure", 1203},
        {"step=flashed\n#result=Success\nresult=Failure\n", "Success", 1202},
    };
    for (const auto& c : cases) {
        platform.clear();
        root.write(kResultFile, c.content);
        handler.reportUpdateResult(&channel);
        EXPECT_THAT(platform.events(),
                    ElementsAre("log: Update completed. Result:" + std::string(c.value) + "\n",
                                "sleep: 1000", "sendCode: " + std::to_string(c.code),
                                "system: rm " + resultFile, "system: sync", "sleep: 1000"))
            << c.content;
    }
}

TEST_F(UpdateTest, StartUpKeepsAResultThatCouldNotBeSent) {
    root.write(kResultFile, "result=Success\n");
    // The attempt still shows up as sendCode 1202, but the rm command is absent from the expected
    // events, so the result can be reported on the next start.
    channel.portOpen = false;  // the link's device could not be opened
    handler.reportUpdateResult(&channel);
    EXPECT_THAT(
        platform.events(),
        ElementsAre("log: Update completed. Result:Success\n", "sleep: 1000", "sendCode: 1202",
                    "log: Update result not sent, kept for the next start.\n", "system: sync",
                    "sleep: 1000"));
    EXPECT_TRUE(root.exists(kResultFile));
}

// The exact match on a single log line also rules out any sleep, sync or reply on a normal start.
TEST_F(UpdateTest, StartUpWithoutResultFileSendsNothing) {
    handler.reportUpdateResult(&channel);
    EXPECT_THAT(platform.events(), ElementsAre("log: Zelk is not under Update process.\n"));
}

TEST_F(UpdateTest, FailureReportIsLoggedAndShownButNotAnswered) {
    for (uint16_t code : {1211, 1221, 1231}) {
        platform.clear();
        handler.DoUpdateFail(code);
        EXPECT_THAT(platform.events(),
                    ElementsAre("log: Update failed. error code:" + std::to_string(code) + "\n",
                                "log: DoUpdateFail - Set LED to update fail status\n",
                                "system: " + ORLA::ledSignalCommand(ORLA::LED_UPDATE_FAIL),
                                "system: sync"));
        EXPECT_TRUE(channel.replies().empty());
    }
    // The event text does not carry the severity, so it is checked here through the separate log
    // list.
    for (const auto& entry : platform.logs()) {
        EXPECT_EQ(entry.first, LOG_NOTICE) << entry.second;
    }
}

// The LED is signalled before the reply goes out, so 2902 and 3102 tell the peer that the command
// was already issued.
TEST_F(UpdateTest, LedCommandsSignalThenAnswer) {
    request(2901);
    EXPECT_THAT(effects(),
                ElementsAreArray(std::vector<std::string>{
                    "log: ctrlLEDtoUpdating - Set LED to updating status\n",
                    "system: " + ORLA::ledSignalCommand(ORLA::LED_UPDATING), "sendCode: 2902"}));
    request(3101);
    EXPECT_THAT(effects(),
                ElementsAreArray(std::vector<std::string>{
                    "log: ctrlLEDtoUpdateFail - Set LED to update fail status\n",
                    "system: " + ORLA::ledSignalCommand(ORLA::LED_UPDATE_FAIL), "sendCode: 3102"}));
}

}  // namespace
