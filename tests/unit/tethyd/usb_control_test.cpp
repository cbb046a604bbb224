// SPDX-License-Identifier: Apache-2.0
// USB gadget switching and writing the serial number into vendor storage.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "DataHandler.h"
#include "FakePlatform.h"

namespace {

using tethytest::FakePlatform;

// Feeds JSON payloads to the handler's USB switch and serial number methods and checks the
// commands they issue on a fake platform. Payloads are split at # into pieces, and a value from
// one piece stays in force until a later one replaces it. USB switching edits the gadget
// configuration through shell commands, while the serial number goes to its tool as an argument
// list. The adb commands edit two configuration files, the ums ones only the copy in /tmp.
const char* const kAdbOff =
    "system: sed -i '/usb_adb_en/d' /tmp/.usb_config /etc/init.d/.usb_config";
// This appends, so the handler issues kAdbOff first; otherwise repeated enabling would pile up
// duplicate lines.
const char* const kAdbOn =
    "system: echo usb_adb_en | tee -a /tmp/.usb_config /etc/init.d/.usb_config";
// The single > replaces the whole file, so this must run before kUmsOn2, which appends; in reverse
// order the ums entry would be lost.
const char* const kUmsOn1 = "system: echo usb_acm_en > /tmp/.usb_config";
const char* const kUmsOn2 = "system: echo usb_ums_en >> /tmp/.usb_config";
const char* const kUmsOff = "system: sed -i '/usb_ums_en/d' /tmp/.usb_config";
const char* const kSync = "system: sync";

// Everything but log lines.
std::vector<std::string> calls(const FakePlatform& platform) {
    std::vector<std::string> out;
    for (const std::string& event : platform.events()) {
        // With start position 0, rfind can match only at the beginning, so an event that merely
        // contains the prefix further in is kept.
        if (event.rfind("log: ", 0) != 0) {
            out.push_back(event);
        }
    }
    return out;
}

TEST(UsbCtrlFun, SwitchesGadgetFunctions) {
    // Only the strings true and false are accepted, in lower case and after line feeds are
    // dropped: the JSON escape in "fal\nse" decodes to a line feed and still disables adb. A JSON
    // boolean is refused. A false result goes with no closing sync, even where earlier commands
    // already ran.
    const struct Case {
        const char* payload;
        std::vector<std::string> calls;
        bool result;
    } cases[] = {
        {R"(#{"usb_adb":"true"})", {kAdbOff, kAdbOn, kSync}, true},
        {R"(#{"usb_adb":"fal\nse"})", {kAdbOff, kSync}, true},
        {R"(#{"usb_adb":true})", {}, false},
        {R"(#{"usb_ums":"TRUE"})", {}, false},
        {R"(#{"usb_ums":"false"})", {kUmsOff, kSync, kSync}, true},
        // The adb value carries over and is applied again for the second piece.
        {R"(#{"usb_adb":"true"}#{"usb_ums":"true"})",
         {kAdbOff, kAdbOn, kAdbOff, kAdbOn, kUmsOn1, kUmsOn2, kSync},
         true},
        // A later unusable value drops the earlier one.
        {R"(#{"usb_adb":"true"}#{"usb_adb":"yes"})", {kAdbOff, kAdbOn}, false},
        // Pieces that do not parse or are not objects are skipped.
        {R"(#["usb_adb"]#{"usb_adb":"tr#{"usb_ums":"false"} x)", {}, false},
        {R"(#"true"##{"usb_ums":"true"}#)", {kUmsOn1, kUmsOn2, kSync}, true},
        {R"({"usb_adb":"true"})", {}, false},
        {R"(#{"other":"true"})", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // A new platform and handler for each case keep recorded events and carried-over values
        // from leaking into the next one.
        FakePlatform platform;
        ORLA::DataHandler handler(platform);
        EXPECT_EQ(handler.USBCtrlFun(c.payload), c.result);
        EXPECT_EQ(calls(platform), c.calls);
    }
}

TEST(UsbCtrlFun, LogsEachSwitch) {
    FakePlatform platform;
    ORLA::DataHandler handler(platform);
    handler.USBCtrlFun(R"(#{"usb_adb":"false","usb_ums":"true"})");
    const std::vector<std::pair<int, std::string>> logs = {
        {LOG_NOTICE, "USBCtrlFun - Disable adb\n"},
        {LOG_NOTICE, "USBCtrlFun - Enable ums\n"},
    };
    // Comparing the full list fixes the severity and the order, adb before ums, as well as the
    // text.
    EXPECT_EQ(platform.logs(), logs);
}

TEST(SetSerNum, PassesTheSerialNumberAsOneArgument) {
    FakePlatform platform;
    ORLA::DataHandler handler(platform);
    std::vector<std::vector<std::string>> runs;
    platform.onProgram = [&runs](const std::vector<std::string>& argv) { runs.push_back(argv); };
    // Quotes, spaces and shell operators in one value: if it passed through a shell, it would be
    // split or expanded.
    const std::string serial = "SN 1 \"q\" 'x' $(reboot); `id` | rm -rf / &";

    // The two adjacent literals form one payload. The second piece overrides "old", and its
    // trailing JSON line feed is stripped, which leaves exactly the text in serial.
    EXPECT_TRUE(handler.setSerNum(R"(#{"SerialNum":"old"}#{"SerialNum":"SN 1 \"q\" 'x' )"
                                  R"($(reboot); `id` | rm -rf / &\n"})"));

    // One run with seven arguments, the last being the whole serial number, spaces included.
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
    // The prefix "exec: " is six characters long, so substr(6) below yields the bare command line
    // under which the fake looks up its outcome.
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
        // A tool that cannot start still counts as one attempt, while an unusable payload must
        // never get that far. In the emptied case the later "\n" strips down to nothing and
        // replaces SN1.
        EXPECT_EQ(platform.eventsWith("exec: ").size(), c.runs ? 1u : 0u);
    }
}

}  // namespace
