// SPDX-License-Identifier: Apache-2.0
// USB gadget switching: the gadget configuration edits and their log lines.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "DataHandler.h"
#include "FakePlatform.h"

namespace {

using tethytest::FakePlatform;

const char* const kAdbOff =
    "system: sed -i '/usb_adb_en/d' /tmp/.usb_config /etc/init.d/.usb_config";
const char* const kAdbOn =
    "system: echo usb_adb_en | tee -a /tmp/.usb_config /etc/init.d/.usb_config";
const char* const kUmsOn1 = "system: echo usb_acm_en > /tmp/.usb_config";
const char* const kUmsOn2 = "system: echo usb_ums_en >> /tmp/.usb_config";
const char* const kUmsOff = "system: sed -i '/usb_ums_en/d' /tmp/.usb_config";
const char* const kSync = "system: sync";

// Everything but log lines.
std::vector<std::string> calls(const FakePlatform& platform) {
    std::vector<std::string> out;
    for (const std::string& event : platform.events()) {
        if (event.rfind("log: ", 0) != 0) {
            out.push_back(event);
        }
    }
    return out;
}

TEST(UsbCtrlFun, SwitchesGadgetFunctions) {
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
    EXPECT_EQ(platform.logs(), logs);
}

}  // namespace
