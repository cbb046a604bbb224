#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "DataHandler.h"
#include "FakePlatform.h"
#include "Led.h"

using tethytest::FakePlatform;

namespace {

TEST(LedSignal, CommandCarriesTheStateCode) {
    const std::regex form(
        "eval `dbus-launch --auto-syntax` && source /tmp/dbus_env && dbus-send --session "
        "--type=signal (/(\\w+)/(\\w+)/(\\w+)/sys) ((\\w+)\\.(\\w+)\\.(\\w+)\\.sys)\\.update "
        "int32:(\\d+)");
    struct Case {
        ORLA::LedState state;
        const char* code;
    };
    for (const Case& c : {Case{ORLA::LED_PAIRING, "20"}, Case{ORLA::LED_UPDATING, "21"},
                          Case{ORLA::LED_PAIR_COMPLETED, "23"}, Case{ORLA::LED_UPDATE_FAIL, "25"},
                          Case{ORLA::LED_DP_CHECK, "26"}}) {
        const std::string command = ORLA::ledSignalCommand(c.state);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(command, m, form)) << command;
        EXPECT_EQ(m[9], c.code);
        // The interface names the same components as the object path, dotted.
        for (int i = 2; i <= 4; ++i) {
            EXPECT_EQ(m[i], m[i + 4]) << command;
        }
    }
}

TEST(LedSignal, EachSignalIsOneShellCommand) {
    FakePlatform platform;
    platform.results[ORLA::ledSignalCommand(ORLA::LED_UPDATE_FAIL)] = 256;
    ORLA::signalLed(platform, ORLA::LED_UPDATE_FAIL);
    ORLA::DataHandler handler(platform);
    handler.signal(ORLA::LED_PAIRING);
    EXPECT_EQ(platform.events(),
              (std::vector<std::string>{"system: " + ORLA::ledSignalCommand(ORLA::LED_UPDATE_FAIL),
                                        "system: " + ORLA::ledSignalCommand(ORLA::LED_PAIRING)}));
}

}  // namespace
