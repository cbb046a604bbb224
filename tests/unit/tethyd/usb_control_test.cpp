// SPDX-License-Identifier: Apache-2.0
// USB gadget switching: the gadget configuration edits and their log lines.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "DataHandler.h"
#include "FakePlatform.h"
#include "HandlerTest.h"
#include "TokenShell.h"

namespace {

using tethytest::FakePlatform;
using tethytest::TempDir;
using tethytest::TokenShell;

const char* const kAdbOff =
    "system: sed -i '/usb_adb_en/d' /tmp/.usb_config /etc/init.d/.usb_config";
const char* const kAdbOn =
    "system: echo usb_adb_en | tee -a /tmp/.usb_config /etc/init.d/.usb_config";
const char* const kUmsOn1 = "system: echo usb_acm_en > /tmp/.usb_config";
const char* const kUmsOn2 = "system: echo usb_ums_en >> /tmp/.usb_config";
const char* const kUmsOff = "system: sed -i '/usb_ums_en/d' /tmp/.usb_config";
const char* const kSync = "system: sync";
const char* const kKeepR = "system: cp -p /tmp/.usb_config /tmp/.usb_config.keep";
const char* const kKeepP = "system: cp -p /etc/init.d/.usb_config /etc/init.d/.usb_config.keep";
const char* const kDropR = "system: rm -f /tmp/.usb_config.keep";
const char* const kDropP = "system: rm -f /etc/init.d/.usb_config.keep";
const char* const kRunning = "/tmp/.usb_config";
const char* const kPersistent = "/etc/init.d/.usb_config";
const char* const kTokens = "usb_acm_en\nusb_adb_en\n";

// A device whose token files hold kTokens and whose shell really edits them.
struct GadgetDevice {
    GadgetDevice() {
        root.write(kRunning, kTokens);
        root.write(kPersistent, kTokens);
        shell.install(platform);
    }
    TempDir root;
    FakePlatform platform{root.path()};
    TokenShell shell{root.path()};
    ORLA::DataHandler handler{platform};
};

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
    const struct Case {
        const char* payload;
        std::vector<std::string> calls;
        bool result;
    } cases[] = {
        {R"(#{"usb_adb":"true"})", {kKeepR, kKeepP, kAdbOff, kAdbOn, kDropR, kDropP, kSync}, true},
        {R"(#{"usb_adb":"fal\nse"})", {kKeepR, kKeepP, kAdbOff, kDropR, kDropP, kSync}, true},
        {R"(#{"usb_adb":true})", {}, false},
        {R"(#{"usb_ums":"TRUE"})", {}, false},
        {R"(#{"usb_ums":"false"})", {kKeepR, kKeepP, kUmsOff, kSync, kDropR, kDropP, kSync}, true},
        // The adb value carries over and is applied again for the second piece.
        {R"(#{"usb_adb":"true"}#{"usb_ums":"true"})",
         {kKeepR, kKeepP, kAdbOff, kAdbOn, kAdbOff, kAdbOn, kUmsOn1, kUmsOn2, kDropR, kDropP,
          kSync},
         true},
        // A later unusable value drops the earlier one.
        {R"(#{"usb_adb":"true"}#{"usb_adb":"yes"})",
         {kKeepR, kKeepP, kAdbOff, kAdbOn, kDropR, kDropP},
         false},
        // Pieces that do not parse or are not objects are skipped.
        {R"(#["usb_adb"]#{"usb_adb":"tr#{"usb_ums":"false"} x)", {}, false},
        {R"(#"true"##{"usb_ums":"true"}#)",
         {kKeepR, kKeepP, kUmsOn1, kUmsOn2, kDropR, kDropP, kSync},
         true},
        {R"({"usb_adb":"true"})", {}, false},
        {R"(#{"other":"true"})", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        GadgetDevice device;
        EXPECT_EQ(device.handler.USBCtrlFun(c.payload), c.result);
        EXPECT_EQ(calls(device.platform), c.calls);
    }
}

TEST(UsbCtrlFun, EditsTheTokenFiles) {
    const struct Case {
        const char* payload;
        const char* running;
        const char* persistent;
    } cases[] = {
        {R"(#{"usb_adb":"false"})", "usb_acm_en\n", "usb_acm_en\n"},
        {R"(#{"usb_adb":"true"})", kTokens, kTokens},
        {R"(#{"usb_ums":"true"})", "usb_acm_en\nusb_ums_en\n", kTokens},
        {R"(#{"usb_ums":"true"}#{"usb_ums":"false"})", "usb_acm_en\n", kTokens},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        GadgetDevice device;
        EXPECT_TRUE(device.handler.USBCtrlFun(c.payload));
        EXPECT_EQ(device.root.read(kRunning), c.running);
        EXPECT_EQ(device.root.read(kPersistent), c.persistent);
    }
}

// On a full /userdata BusyBox's sed -i renames an empty file over the persistent tokens and
// appends write nothing. With room for the copies, the edit runs until a file is wrong and
// the copies are moved back; without, nothing is edited. Either way the old tokens stay, the
// answer is false and no command follows the failed one.
TEST(UsbCtrlFun, AFailedEditKeepsTheOldTokensAndAnswersFalse) {
    const char* const kBackP = "system: mv -f /etc/init.d/.usb_config.keep /etc/init.d/.usb_config";
    const char* const kBackR = "system: mv -f /tmp/.usb_config.keep /tmp/.usb_config";
    const struct Case {
        const char* payload;
        std::vector<std::string> full;
        bool copiesFit;
        std::vector<std::string> calls;
    } cases[] = {
        {R"(#{"usb_adb":"false"})", {kPersistent}, true, {kKeepR, kKeepP, kAdbOff, kBackR, kBackP}},
        {R"(#{"usb_adb":"true"})", {kPersistent}, true, {kKeepR, kKeepP, kAdbOff, kBackR, kBackP}},
        {R"(#{"usb_adb":"true"}#{"usb_ums":"true"})",
         {kPersistent},
         true,
         {kKeepR, kKeepP, kAdbOff, kBackR, kBackP}},
        {R"(#{"usb_ums":"true"})", {kRunning}, true, {kKeepR, kKeepP, kUmsOn1, kBackR, kDropP}},
        {R"(#{"usb_ums":"false"})", {kRunning}, true, {kKeepR, kKeepP, kUmsOff, kBackR, kDropP}},
        // No room for the copy: nothing is edited.
        {R"(#{"usb_adb":"false"})",
         {kPersistent},
         false,
         {kKeepR, kKeepP, "system: rm -f /etc/init.d/.usb_config.keep", kDropR}},
        {R"(#{"usb_ums":"true"})",
         {kRunning},
         false,
         {kKeepR, "system: rm -f /tmp/.usb_config.keep"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload + std::string(c.copiesFit ? "" : ", no room for copies"));
        GadgetDevice device;
        device.shell.full.insert(c.full.begin(), c.full.end());
        device.shell.copiesFit = c.copiesFit;
        EXPECT_FALSE(device.handler.USBCtrlFun(c.payload));
        EXPECT_EQ(calls(device.platform), c.calls);
        EXPECT_EQ(device.root.read(kRunning), kTokens);
        EXPECT_EQ(device.root.read(kPersistent), kTokens);
        EXPECT_FALSE(device.root.exists(std::string(kRunning) + ".keep"));
        EXPECT_FALSE(device.root.exists(std::string(kPersistent) + ".keep"));
        const auto logs = device.platform.logs();
        ASSERT_FALSE(logs.empty());
        EXPECT_EQ(logs.back(), (std::pair<int, std::string>{
                                   LOG_ERR, "USBCtrlFun - cannot edit " + c.full.front() +
                                                ", the old tokens are kept\n"}));
    }
}

// A missing persistent file is no failure: tee makes it.
TEST(UsbCtrlFun, MakesAMissingPersistentFile) {
    GadgetDevice device;
    ASSERT_EQ(::unlink((device.root.path() + kPersistent).c_str()), 0);
    EXPECT_TRUE(device.handler.USBCtrlFun(R"(#{"usb_adb":"true"})"));
    EXPECT_EQ(device.root.read(kPersistent), "usb_adb_en\n");
}

// Through the dispatcher: the failure code, and the gadget and the daemon stay as they are.
class FullUserdata : public tethytest::HandlerTest<> {
  protected:
    void SetUp() override {
        root.write(kRunning, kTokens);
        root.write(kPersistent, kTokens);
        shell.install(platform);
        shell.full.insert(kPersistent);
    }
    TokenShell shell{root.path()};
};

TEST_F(FullUserdata, AnswersTheFailureCodeAndRestartsNothing) {
    for (uint16_t code : {1501, 1601, 1701}) {
        SCOPED_TRACE(code);
        request(code, R"(#{"usb_adb":"false"})");
        EXPECT_EQ(channel.replies(),
                  std::vector<std::string>{"sendCode: " + std::to_string(code + 2)});
        EXPECT_TRUE(platform.eventsWith("closePort").empty());
        EXPECT_TRUE(platform.eventsWith("system: /etc/init.d/").empty());
        EXPECT_EQ(root.read(kPersistent), kTokens);
    }
}

TEST(UsbCtrlFun, LogsEachSwitch) {
    GadgetDevice device;
    FakePlatform& platform = device.platform;
    device.handler.USBCtrlFun(R"(#{"usb_adb":"false","usb_ums":"true"})");
    const std::vector<std::pair<int, std::string>> logs = {
        {LOG_NOTICE, "USBCtrlFun - Disable adb\n"},
        {LOG_NOTICE, "USBCtrlFun - Enable ums\n"},
    };
    EXPECT_EQ(platform.logs(), logs);
}

}  // namespace
