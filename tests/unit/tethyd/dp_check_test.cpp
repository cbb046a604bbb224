// SPDX-License-Identifier: Apache-2.0
// The DisplayPort check: support detection, stopping the main application, the LED.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Commands.h"
#include "DataHandler.h"
#include "FakePlatform.h"
#include "HandlerTest.h"
#include "platform/Led.h"

using tethytest::FakePlatform;
using tethytest::RecordingChannel;

namespace {

// Runs the DisplayPort check against scripted command output and compares its result, its side
// effects and their order. The check reads the rx_hdp line first; without support it goes straight
// to the LED. With support it stops wpa_supplicant and looks for the Zelk process, then kills it
// by PID or, if there is none, looks for its script in /etc/init.d. The handler keeps a flag
// between checks that says whether that script was already stopped, and the flag sets how long the
// next search polls.
const char* const kHdpCmd = "cat /sys/bus/i2c/devices/2-002b/rx_hdp";
const char* const kPidofCmd = "pidof Zelk";

class DpCheck : public ::testing::Test {
  protected:
    FakePlatform platform;
    // Takes the platform by reference, so it has to be declared after it: members are built in
    // this order and destroyed in reverse.
    tethytest::StateHandler handler{platform};

    // Support is the default, so a test that is about the process search need not script this
    // line.
    void SetUp() override { platform.outputs[kHdpCmd] = "1\n"; }

    // The reply code the outcome stands for.
    uint16_t check() {
        platform.clear();
        return tethy::protocol::replyCode(tethy::protocol::kDpCheck, handler.checkDpSupport());
    }

    // Every outcome signals the DP check exactly once, and nothing runs after it.
    void expectLedLast() const {
        const std::string led = "system: " + ORLA::ledSignalCommand(ORLA::LED_DP_CHECK);
        const auto events = platform.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), led);
        EXPECT_EQ(std::count(events.begin(), events.end(), led), 1);
        // Counts LED commands of whatever state by their common start, so a second signal with
        // another state is caught too.
        EXPECT_EQ(platform.eventsWith("system: eval").size(), 1u);
    }

    // Matches the whole event text, unlike eventsWith, which goes by the start of it.
    size_t count(const std::string& event) const {
        const auto events = platform.events();
        return static_cast<size_t>(std::count(events.begin(), events.end(), event));
    }
};

TEST_F(DpCheck, HdpLineDecidesSupport) {
    struct Case {
        const char* output;  // nullptr: cat cannot start
        bool supported;
        const char* logLine;
    };
    // A line with 1 decides wherever it stands: "0\n1\n" and "1\n0\n" are both supported and both
    // log the 1. With no output the log shows a plain 0, without the line end that a line read
    // would bring.
    const std::vector<Case> cases = {
        {"0\n", false, "checkDpSupport - rx_hdp=0\n, supported is 0\n"},
        {"", false, "checkDpSupport - rx_hdp=0, supported is 0\n"},
        {nullptr, false, "Failed to run command\n"},
        {"0\n1\n", true, "checkDpSupport - rx_hdp=1\n, supported is 1\n"},
        {"1\n0\n", true, "checkDpSupport - rx_hdp=1\n, supported is 1\n"},
    };
    // Gives the supported cases a process to find, so they answer 2802 and not 2804.
    platform.outputs[kPidofCmd] = "42\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output != nullptr ? c.output : "(unstartable)");
        if (c.output == nullptr) {
            platform.unstartable.insert(kHdpCmd);
        } else {
            // The command stays unstartable until it is erased, which would make the cases after
            // the nullptr one fail.
            platform.unstartable.erase(kHdpCmd);
            platform.outputs[kHdpCmd] = c.output;
        }
        EXPECT_EQ(check(), c.supported ? 2802 : 2803);
        const auto logs = platform.logTexts();
        EXPECT_NE(std::find(logs.begin(), logs.end(), c.logLine), logs.end());
        expectLedLast();
        // Without support the network and the main application must be left alone: no supplicant
        // stopped, no PID looked up and no signal sent.
        if (!c.supported) {
            EXPECT_EQ(logs.back(), "USB doesn't support DP\n");
            EXPECT_EQ(count("system: killall wpa_supplicant"), 0u);
            EXPECT_TRUE(platform.eventsWith("kill:").empty());
            EXPECT_TRUE(platform.eventsWith("popen: pidof").empty());
        }
    }
}

TEST_F(DpCheck, RunningZelkIsKilledByItsFirstPid) {
    platform.outputs[kPidofCmd] = "1234 567\n";
    // The flag sets the number of polls still available, 20 at first and 1 once the script was
    // stopped. Finding the process at once leaves both that number and the flag unchanged.
    for (bool killedBefore : {false, true}) {
        handler.setZelkDaemonKilled(killedBefore);
        EXPECT_EQ(check(), 2802);
        EXPECT_EQ(handler.zelkDaemonWasKilled(), killedBefore);
        const auto events = platform.events();
        // The last 8 events are compared in order: the signal, then a 200 ms pause, and the LED at
        // the very end.
        const std::vector<std::string> tail(events.end() - 8, events.end());
        EXPECT_EQ(tail, (std::vector<std::string>{
                            "system: killall wpa_supplicant",
                            "popen: pidof Zelk",
                            std::string("log: pool time is ") + (killedBefore ? "1" : "20") + "\n",
                            "log: find Zelk PID\n",
                            "kill: 1234 " + std::to_string(SIGKILL),
                            "log: kill pid: 1234 ,ret:0\n",
                            "sleep: 200",
                            "system: " + ORLA::ledSignalCommand(ORLA::LED_DP_CHECK),
                        }));
    }
}

TEST_F(DpCheck, PidofTextWithoutAPidKillsNothing) {
    // kill(0) or kill(-1) would hit the daemon's own group or every process.
    for (const char* output : {"\n", "zelk\n", "0\n", "-1\n", "99999999999999999999\n"}) {
        platform.outputs[kPidofCmd] = output;
        EXPECT_EQ(check(), 2802) << output;
        EXPECT_TRUE(platform.eventsWith("kill:").empty()) << output;
        expectLedLast();
    }
}

TEST_F(DpCheck, AbsentZelkStopsTheDaemonScriptThenPollsBriefly) {
    // Two names contain zZelkDaemon, but the search ends at the first one, so a single killall for
    // it is expected.
    platform.directories["/etc/init.d"] = {".", "..", "S40usbdevice.sh", "S99zZelkDaemon",
                                           "S99zZelkDaemon.bak"};
    EXPECT_EQ(check(), 2804);
    // One look at the start and one after each of 20 pauses make 21 reads, and 20 * 500 ms is a
    // wait of 10 seconds.
    EXPECT_EQ(platform.readCount(kPidofCmd), 21);
    EXPECT_EQ(count("sleep: 500"), 20u);
    EXPECT_TRUE(handler.zelkDaemonWasKilled());
    EXPECT_EQ(platform.eventsWith("system: killall"),
              (std::vector<std::string>{"system: killall wpa_supplicant",
                                        "system: killall 'S99zZelkDaemon'"}));
    const auto logs = platform.logTexts();
    const std::vector<std::string> tail(logs.end() - 4, logs.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"pool time is 0\n", "Can't find Zelk PID\n",
                                        "kill_zZelkDaemon - Find S99zZelkDaemon\n",
                                        "kill_zZelkDaemon - command: killall 'S99zZelkDaemon'\n"}));
    expectLedLast();

    EXPECT_EQ(check(), 2804);
    // The flag is now set, so one poll remains: 2 reads and one pause.
    EXPECT_EQ(platform.readCount(kPidofCmd), 2);
    EXPECT_EQ(count("sleep: 500"), 1u);
    expectLedLast();
}

TEST_F(DpCheck, DaemonScriptNameReachesTheShellAsOneWord) {
    platform.directories["/etc/init.d"] = {"S99zZelkDaemon;reboot", "x"};
    EXPECT_EQ(check(), 2804);
    // The name goes into single quotes, so the semicolon does not end the command. The last
    // killall is taken because the first one is for wpa_supplicant.
    EXPECT_EQ(platform.eventsWith("system: killall").back(),
              "system: killall 'S99zZelkDaemon;reboot'");
    platform.directories["/etc/init.d"] = {"it's_zZelkDaemon"};
    check();
    // A quote inside the name closes the quoting, adds an escaped quote and opens it again: it's
    // becomes 'it'\''s'.
    EXPECT_EQ(platform.eventsWith("system: killall").back(),
              "system: killall 'it'\\''s_zZelkDaemon'");
}

TEST_F(DpCheck, NoDaemonScriptClearsTheFlag) {
    struct Case {
        bool listed;
        const char* lastLog;
    };
    // Covers a directory without a match, where "ZelkDaemon" lacks the leading z, and a directory
    // that cannot be opened. Both end in 2804 but with different last log lines.
    for (const Case& c : {Case{true, "Can't find Zelk PID\n"},
                          Case{false, "kill_zZelkDaemon - Can not open /etc/init.d\n"}}) {
        if (c.listed) {
            platform.directories["/etc/init.d"] = {".", "..", "S50zelk", "ZelkDaemon"};
        } else {
            platform.directories.clear();
        }
        // Set beforehand so that the clearing is visible. A cleared flag gives the next check its
        // 20 polls back.
        handler.setZelkDaemonKilled(true);
        EXPECT_EQ(check(), 2804);
        EXPECT_FALSE(handler.zelkDaemonWasKilled());
        EXPECT_EQ(platform.logTexts().back(), c.lastLog);
        // The one killall left is that for wpa_supplicant, which runs before the process search.
        EXPECT_EQ(platform.eventsWith("system: killall").size(), 1u);
        expectLedLast();
    }
}

TEST_F(DpCheck, UnstartablePidofCountsAsAbsent) {
    platform.unstartable.insert(kPidofCmd);
    platform.directories["/etc/init.d"] = {"S99zZelkDaemon"};
    EXPECT_EQ(check(), 2804);
    EXPECT_TRUE(handler.zelkDaemonWasKilled());
    // A command that cannot start ends the search at once, whereas empty output is polled again
    // after a pause. The script is still stopped.
    EXPECT_TRUE(platform.eventsWith("sleep:").empty());
    expectLedLast();
}

TEST_F(DpCheck, DispatcherAnswersTheCheckResult) {
    RecordingChannel channel(platform);
    const std::string chunk = tethytest::requestBytes(2801);
    struct Case {
        const char* hdp;
        const char* pidof;
        const char* reply;
    };
    // An empty list can be opened but holds no script, unlike a directory that is not listed at
    // all.
    platform.directories["/etc/init.d"] = {};
    for (const Case& c : {Case{"0\n", "", "sendCode: 2803"}, Case{"1\n", "7\n", "sendCode: 2802"},
                          Case{"1\n", "", "sendCode: 2804"}}) {
        platform.outputs[kHdpCmd] = c.hdp;
        platform.outputs[kPidofCmd] = c.pidof;
        platform.clear();
        handler.dataReceived(chunk.data(), static_cast<int>(chunk.size()), &channel, 0);
        EXPECT_EQ(channel.replies(), std::vector<std::string>{c.reply});
        // The reply is the last event, after the LED, so the peer hears the result when the whole
        // check is done. This works because the channel records into the same platform.
        EXPECT_EQ(platform.events().back(), c.reply);
    }
}

}  // namespace
