// SPDX-License-Identifier: Apache-2.0
// The old bare-JSON protocol: each kind of piece, its replies, and what reaches the log.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdio>
#include <string>
#include <vector>

#include "DataHandler.h"
#include "FakePlatform.h"
#include "HandlerTest.h"
#include "TokenShell.h"
#include "Versions.h"
#include "platform/Led.h"

namespace {

using tethytest::FakePlatform;
using Trace = std::vector<std::string>;

const char* const kIni = "/userdata/cfg/target.ini";
using tethytest::kVersionCommand;

// Device calls and replies in order, logs left out: LED signals as "LED n", shell commands and
// replies as their text.
Trace trace(const FakePlatform& platform) {
    return tethytest::deviceTrace(platform, {"system: ", "sendString: "});
}

// Lets a row spell its expected trace as a sum of phases, such as kPaired + kSync. The left side
// is taken by value, so the shared constants stay as they are.
Trace operator+(Trace a, const Trace& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The old protocol's replies: its tag and the field.
std::string pairReply(const std::string& field) {
    // Read from the lowest byte up, 70 61 69 72 are the letters p, a, i, r.
    return "0x72696170 " + field;  // "pair"
}

// A pairing piece with target.ini written: the reply leaves before the outcome LED.
Trace pairing(const std::string& reply, int led) {
    return {"touch /tmp/pairring && sync", "LED 20", "sleep: 3000", pairReply(reply),
            "LED " + std::to_string(led),  "sync"};
}

// 23 is the LED_PAIR_COMPLETED signal. A failed pairing shows 25, the same signal as
// LED_UPDATE_FAIL.
const Trace kPaired = pairing("pair_success", 23);
const Trace kFailed = pairing("pair_fail", 25);
// The sync that closes a handled piece, apart from the one inside the pairing itself. Two pairing
// pieces therefore give two syncs each.
const Trace kSync = {"sync"};
// The port is closed before the script restarts the gadget.
const Trace kRestartGadget = {"closePort", "/etc/init.d/S40usbdevice.sh restart"};

class OldProtocol : public tethytest::HandlerTest<> {
  protected:
    // The switches check what their commands made of the token files, which start absent.
    void SetUp() override {
        // Both directories must exist before a command can create a token file in them.
        root.mkdirs("/tmp");
        root.mkdirs("/etc/init.d");
        shell.install(platform);
    }
    // Called before each row, since the switches of an earlier row leave their tokens behind.
    // Removing a file that is not there just fails, and that result is ignored.
    void removeTokenFiles() {
        std::remove((root.path() + "/tmp/.usb_config").c_str());
        std::remove((root.path() + "/etc/init.d/.usb_config").c_str());
    }
    // root belongs to the base class and is therefore ready when this member is built from its
    // path.
    tethytest::TokenShell shell{root.path()};
    void receive(const std::string& text) {
        // The full length is passed, zero bytes included, so stopping at the first zero byte is
        // the handler's doing and not this helper's.
        handler.dataReceivedOld(text.c_str(), static_cast<int>(text.size()), &channel, 0);
    }
};

TEST_F(OldProtocol, HandlesEachKindOfPiece) {
    // Carries no # of its own. Alone it is ignored, and with a # after it the same text is a piece
    // and pairs.
    const std::string pskPair =
        R"({"essid":"net","wifisec":"wpa2psk/aes","psk":"pw","target_addr":"t"})";
    const std::string pskIni =
        "WIFISSID=\"net\"\nWIFISEC=\"wpa2psk/aes\"\nWIFIPWD=\"pw\"\nTARGETADDR=\"t\"\n";
    // An ini of "OLD\n" means target.ini was never opened; an empty one means it was opened, which
    // cuts it to nothing, but no field was there to write. So a piece with only usb_adb_en counts
    // as a failed pairing and empties the file, yet its USB switch is still carried out.
    const struct Case {
        const char* name;
        std::string text;
        std::string ini;
        Trace trace;
    } cases[] = {
        {"no #", pskPair, "OLD\n", {}},
        {"text ends at the first zero byte",
         pskPair + std::string(1, '\0') + "#" + pskPair,
         "OLD\n",
         {}},
        {"trailing #", pskPair + "#", pskIni, kPaired + kSync},
        {"update true wins over pairing fields",
         R"(#{"update":"true","essid":"x","target_addr":"t"}#{"sync":"true"})",
         "OLD\n",
         {"0x75704350 update_ack", "/etc/init.d/xS99_checkUpdate start", "reboot"}},
        {"update not true", R"(#{"update":"no"}#{"sync":"true"})", "OLD\n", {"LED 25", "sync"}},
        {"sync false stops later pieces", "#{\"sync\":\"false\"}#" + pskPair, "OLD\n", {}},
        {"sync true", R"({"sync":"true"}#{"reboot":"true"})", "OLD\n", {"sync"}},
        {"reboot true", R"(#{"reboot":"true"})", "OLD\n", {"reboot"}},
        {"reboot not true ends the call", "#{\"reboot\":\"1\"}#" + pskPair, "OLD\n", {}},
        {"only usb_adb_en", R"(#{"usb_adb_en":"true"})", "",
         kFailed +
             Trace{"sed -i '/usb_adb_en/d' /tmp/.usb_config /etc/init.d/.usb_config",
                   "echo usb_adb_en | tee -a /tmp/.usb_config /etc/init.d/.usb_config"} +
             kRestartGadget + kSync},
        {"ums on and adb off after a pairing without wifisec",
         R"(#{"essid":"n","target_addr":"t","usb_ums_en":"true","usb_adb_en":"0"})",
         "WIFISSID=\"n\"\nTARGETADDR=\"t\"\n",
         kPaired +
             Trace{"sed -i '/usb_adb_en/d' /tmp/.usb_config /etc/init.d/.usb_config",
                   "sed -i '/usb_ums_en/d' /tmp/.usb_config /etc/init.d/.usb_config",
                   "echo usb_ums_en | tee -a /tmp/.usb_config /etc/init.d/.usb_config"} +
             kRestartGadget + kSync},
        {"wpa3sae/aes writes no key, auto_present ignored",
         R"(#{"essid":"n","wifisec":"wpa3sae/aes","psk":"pw","target_addr":"t","auto_present":"1"})",
         "WIFISSID=\"n\"\nWIFISEC=\"wpa3sae/aes\"\nTARGETADDR=\"t\"\n", kPaired + kSync},
        {"psk stored as received",
         R"(#{"essid":"n","wifisec":"wpa2psk/aes","psk":"\"p$w\"","target_addr":"t"})",
         "WIFISSID=\"n\"\nWIFISEC=\"wpa2psk/aes\"\nWIFIPWD=\"\"p$w\"\"\nTARGETADDR=\"t\"\n",
         kPaired + kSync},
        {"psk missing", R"(#{"essid":"n","wifisec":"wpa2psk/aes","target_addr":"t"})",
         "WIFISSID=\"n\"\nWIFISEC=\"wpa2psk/aes\"\nTARGETADDR=\"t\"\n", kPaired + kSync},
        {"ssid quote escaped", R"(#{"essid":"a\"b","wifisec":"none","target_addr":"t"})",
         "WIFISSID=\"a\\\"b\"\nWIFISEC=\"none\"\nKEYMGMT=\"NONE\"\nTARGETADDR=\"t\"\n",
         kPaired + kSync},
        {"json split by # is ignored", R"(#{"essid":"a#b","target_addr":"t"})", "OLD\n", {}},
        {"first of two pairings lacks target_addr",
         R"(#{"essid":"a","wifisec":"none"}#{"essid":"b","wifisec":"none","target_addr":"t"})",
         "WIFISSID=\"b\"\nWIFISEC=\"none\"\nKEYMGMT=\"NONE\"\nTARGETADDR=\"t\"\n",
         kFailed + kSync + kFailed + kSync},
        {"root not an object", "#5", "", kFailed + kSync},
        {"newer firmware switches to update mode and ends the call",
         R"(#{"essid":"n","target_addr":"t","fw_ver":"9.0.0.0","usb_adb_en":"true"}#{"reboot":"true"})",
         "WIFISSID=\"n\"\nTARGETADDR=\"t\"\n",
         kPaired + Trace{std::string("popen: ") + kVersionCommand, "closePort",
                         "sed -i '/usb_ums_en/d' /tmp/.usb_config",
                         "echo usb_ums_en >> /tmp/.usb_config", "sync",
                         "/etc/init.d/S40usbdevice.sh restart", "LED 21", "sync"}},
        {"older firmware goes on",
         R"(#{"essid":"n","target_addr":"t","fw_ver":"0.9.0.0"}#{"reboot":"true"})",
         "WIFISSID=\"n\"\nTARGETADDR=\"t\"\n",
         kPaired + Trace{std::string("popen: ") + kVersionCommand, "sync", "reboot"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A known old content tells an untouched file from an emptied one.
        root.write(kIni, "OLD\n");
        removeTokenFiles();
        platform.clear();
        platform.outputs[kVersionCommand] = "1.0.0.0\n";
        receive(c.text);
        EXPECT_EQ(root.read(kIni), c.ini);
        EXPECT_EQ(trace(platform), c.trace);
    }
}

TEST_F(OldProtocol, LogsAtNoticeWithoutKeys) {
    root.mkdirs("/userdata/cfg");
    // One key in each field that can hold one, and a last piece that never parses, so the text of
    // a broken piece is covered as well.
    const std::string text =
        R"(#{"essid":"n","wifisec":"wpa2psk/aes","psk":"S3cr3t","target_addr":"t"})"
        R"(#{"essid":"n","wifisec":"wpaeap","eap_pwd":"S3cr3t","target_addr":"t"})"
        R"(#{"essid":"n","wifisec":"open/wep","wep_key":"S3cr3t","target_addr":"t"})"
        R"(#{"psk":"S3cr3t)";
    receive(text);
    const auto logs = platform.logs();
    ASSERT_FALSE(logs.empty());
    const std::string length = std::to_string(text.size());
    // The place after "Data:" holds the length again, not the received text.
    EXPECT_EQ(logs.front().second, "dataReceivedOld - Data: " + length + ",  len:" + length + "\n");
    for (const auto& line : logs) {
        EXPECT_EQ(line.first, LOG_NOTICE) << line.second;
        // The middle of the key is searched for, so a copy that lost its first or last character
        // is found too.
        EXPECT_EQ(line.second.find("3cr3"), std::string::npos) << line.second;
    }
}

TEST_F(OldProtocol, UnwritableTargetIniAnswersPairFail) {
    root.mkdirs(kIni);  // a directory cannot be opened for writing
    receive(R"(#{"essid":"n","wifisec":"none","target_addr":"t"})");
    // Without the file there is no three-second pause, but the reply still leaves before the LED
    // signal. The two syncs are the pairing's and the piece's.
    const Trace expected = {
        "touch /tmp/pairring && sync", "LED 20", pairReply("pair_fail"), "LED 25", "sync", "sync"};
    EXPECT_EQ(trace(platform), expected);
}

// On a full /userdata the old protocol's switch keeps the old tokens and restarts nothing;
// the pairing's reply has gone already.
TEST_F(OldProtocol, AFailedSwitchKeepsTheTokensAndRestartsNothing) {
    // A switch that worked would take usb_adb_en out and leave usb_acm_en.
    const std::string tokens = "usb_acm_en\nusb_adb_en\n";
    root.write("/tmp/.usb_config", tokens);
    root.write("/etc/init.d/.usb_config", tokens);
    // Only the /etc/init.d file is full. The one in /tmp must keep its old tokens too, or the two
    // files would disagree.
    shell.full.insert("/etc/init.d/.usb_config");
    shell.copiesFit = true;
    receive(R"(#{"essid":"n","target_addr":"t","usb_adb_en":"0"})");
    EXPECT_EQ(root.read("/tmp/.usb_config"), tokens);
    EXPECT_EQ(root.read("/etc/init.d/.usb_config"), tokens);
    // The outcome of the edit is known before the port is touched, so a failed switch does not cut
    // the connection.
    EXPECT_TRUE(platform.eventsWith("closePort").empty());
    EXPECT_TRUE(platform.eventsWith("system: /etc/init.d/S40usbdevice.sh").empty());
    EXPECT_EQ(platform.logTexts().back(),
              "dataReceivedOld - cannot edit /etc/init.d/.usb_config, the old tokens are kept\n");
}

}  // namespace
