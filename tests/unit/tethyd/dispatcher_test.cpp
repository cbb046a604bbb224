// SPDX-License-Identifier: Apache-2.0
// The dispatcher: chunk decoding, request logging, table lookup, reply forms and follow-ups.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "Commands.h"
#include "DataHandler.h"
#include "FakePlatform.h"
#include "HandlerTest.h"
#include "TokenShell.h"
#include "platform/Led.h"

using tethytest::FakePlatform;
using tethytest::requestBytes;

namespace {

// Records what reaches the old-protocol entry instead of handling it.
class SpyHandler : public tethytest::StateHandler {
  public:
    using StateHandler::StateHandler;
    // Builds the copy from the length and not from a terminator, so bytes behind a NUL in the
    // chunk are kept and can be compared.
    void dataReceivedOld(const char* data, int length, ORLA::DevCommunication* channel,
                         int reserved) override {
        oldChunks.emplace_back(data, static_cast<size_t>(length));
        oldChannel = channel;
        oldReserved = reserved;
    }
    // Gets one entry per call, so an empty list proves that no chunk went to the old protocol.
    std::vector<std::string> oldChunks;
    ORLA::DevCommunication* oldChannel = nullptr;
    // Starts at -1 so that a recorded 0 can come from nothing but a call.
    int oldReserved = -1;
};

// Puts the spy in place of the plain handler, so a test can tell a request answered from the table
// from one handed on to the old protocol.
class Dispatcher : public tethytest::HandlerTest<FakePlatform, SpyHandler> {
  protected:
    // Not 0, so that the old-protocol entry shows it is not passed on.
    void send(const std::string& bytes) { HandlerTest::send(bytes, 7); }
    // Gives the event text that a LED change leaves, built with the same function the daemon code
    // offers, so the shell command is not spelled out here.
    static std::string led(ORLA::LedState state) {
        return "system: " + ORLA::ledSignalCommand(state);
    }
};

TEST_F(Dispatcher, ChunkDecoding) {
    // One byte cannot hold a two-byte code, so the chunk is dropped without a log line, a reply or
    // a call to the old protocol.
    send(std::string(1, '\xE9'));
    EXPECT_TRUE(platform.events().empty());
    EXPECT_TRUE(handler.oldChunks.empty());

    // The code comes low byte first: 0xE9 is 233 and 0x03 counts 3 * 256 = 768, together 1001. Two
    // bytes are already a full request with an empty payload.
    send("\xE9\x03");
    EXPECT_EQ(
        platform.events(),
        (std::vector<std::string>{"log: request cmmmand code: 1001, data:\n", "sendCode: 1002"}));

    // The length 5 keeps the NUL inside the payload. The log then shows "ab", because the payload
    // ends at that NUL. The reply comes before the sync it announces.
    send(requestBytes(1401, std::string("ab\0cd", 5)));
    EXPECT_EQ(platform.events(), (std::vector<std::string>{
                                     "log: request cmmmand code: 1401, data:ab\n", "sendCode: 1402",
                                     "log: dataReceived - sync\n", "system: sync"}));
    EXPECT_EQ(platform.logs().front().first, LOG_NOTICE);

    // The high byte counts fully: 0xFFFF is no table code.
    send("\xFF\xFF");
    // The 0 is the size of the empty payload, since a code outside the table has its payload
    // logged by size and not by content.
    EXPECT_EQ(platform.logTexts().front(), "request cmmmand code: 65535, data:0\n");
}

TEST_F(Dispatcher, UnknownCodeGoesWholeToTheOldProtocol) {
    // Needs the explicit length, 31 characters of JSON, the NUL and 4 more, because a string built
    // from the literal alone would stop at the NUL. The payload is 31 - 2 = 29 bytes, as the first
    // two characters are taken for the code.
    const std::string text = std::string("{\"essid\":\"net\",\"psk\":\"hunter2\"}\0tail", 36);
    send(text);
    ASSERT_EQ(handler.oldChunks.size(), 1u);
    EXPECT_EQ(handler.oldChunks[0], text);
    EXPECT_EQ(handler.oldChannel, &channel);
    // The fixture sends 7 as the last argument, so a 0 here shows that the dispatcher passes its
    // own value.
    EXPECT_EQ(handler.oldReserved, 0);
    // The code is '{' + 256 * '"'; the payload ends at the NUL and only its size is logged.
    EXPECT_EQ(platform.events(),
              (std::vector<std::string>{"log: request cmmmand code: 8827, data:29\n",
                                        "log: Unknow Command code, it's old protocol\n"}));
}

TEST_F(Dispatcher, PairingRequestLogsOnlyThePayloadSize) {
    const std::string payload =
        "#{\"essid\":\"n\",\"psk\":\"hunter2\",\"target_addr\":\"1.2.3.4\"}";
    send(requestBytes(1101, payload));
    EXPECT_EQ(platform.logTexts().front(),
              "request cmmmand code: 1101, data:" + std::to_string(payload.size()) + "\n");
    // Checks all lines of the request, since a later step of the pairing could print the key just
    // as the request line could.
    for (const auto& line : platform.logTexts()) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }
    // Other codes log their payload as written.
    send(requestBytes(2111, "#{\"SerialNum\":\"SN1\"}"));
    EXPECT_EQ(platform.logTexts().front(),
              "request cmmmand code: 2111, data:#{\"SerialNum\":\"SN1\"}\n");
}

// A pairing that arrives in the same read as another request rides in that request's payload.
TEST_F(Dispatcher, KeysBehindAnotherCodeAreNotLogged) {
    // The code 1101 is 4 * 256 + 77, so neither of its bytes is 0 and the embedded request does
    // not cut the outer payload short. The size expected in the log is therefore that of the whole
    // payload.
    const std::string pairing = requestBytes(1101, "#{\"essid\":\"n\",\"psk\":\"hunter2\"}");
    const struct {
        uint16_t code;
        std::string payload;
    } cases[] = {
        {1001, pairing},
        {1401, "#{\"wep_key\":\"hunter2\"}"},
        {2111, "#{\"eap_pwd\":\"hunter2\"}"},
        {2111, "#{\"\\u0070sk\":\"hunter2\"}"},  // the same member name, escaped
    };
    for (const auto& c : cases) {
        platform.clear();
        send(requestBytes(c.code, c.payload));
        // The size stands in for the payload although these codes normally log it as written; the
        // names psk, wep_key and eap_pwd inside it make the difference, not the request code.
        EXPECT_EQ(platform.logTexts().front(), "request cmmmand code: " + std::to_string(c.code) +
                                                   ", data:" + std::to_string(c.payload.size()) +
                                                   "\n")
            << c.payload;
        for (const auto& line : platform.logTexts()) {
            EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        }
    }
}

TEST_F(Dispatcher, SimpleCommandsAnswerAsTheTableSays) {
    // Gives request 3201 an SSID to report; without that line in the file it answers 3203, as the
    // end of the test shows.
    root.write("/userdata/cfg/target.ini", "WIFISSID=\"abc\"\n");
    struct Case {
        uint16_t code;
        std::string payload;
        std::string firstReply;  // empty: no reply at all
    };
    // Switch values must be the string "true" in lower case: "TRUE" and a bare true both fail. The
    // serial number "SN 1;x" is accepted with its space and semicolon. The three codes with an
    // empty firstReply must stay silent.
    const std::vector<Case> cases = {
        {1001, "ignored", "sendCode: 1002"},
        {1201, "", "sendCode: 1204"},
        {1211, "", ""},
        {1221, "", ""},
        {1231, "", ""},
        {1401, "", "sendCode: 1402"},
        {1501, "no pieces", "sendCode: 1503"},
        {1601, "#{\"usb_ums\":\"TRUE\"}", "sendCode: 1603"},
        {1701, "#{\"usb_adb\":true}", "sendCode: 1703"},
        {2111, "no pieces", "sendCode: 2113"},
        {2111, "#{\"SerialNum\":\"SN 1;x\"}", "sendCode: 2112"},
        {2301, "{\"name\":\"fw.md5\"}", "sendCode: 2303"},
        {2901, "", "sendCode: 2902"},
        {3101, "", "sendCode: 3102"},
        {3201, "", "sendMessage: 3202 #{\"WIFISSID\":\"abc\"}"},
        {3301, "no pieces", "sendCode: 3303"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        send(requestBytes(c.code, c.payload));
        const auto replies = channel.replies();
        if (c.firstReply.empty()) {
            EXPECT_TRUE(replies.empty());
        } else {
            // Must stop the test when nothing was answered, because front() on an empty list is
            // undefined.
            ASSERT_FALSE(replies.empty());
            EXPECT_EQ(replies.front(), c.firstReply);
        }
        EXPECT_TRUE(handler.oldChunks.empty());
    }
    root.write("/userdata/cfg/target.ini", "TARGETADDR=\"x\"\n");
    send(requestBytes(3201));
    EXPECT_EQ(channel.replies(), std::vector<std::string>{"sendCode: 3203"});
}

// Whatever a handler decides, the reply is one the command table lists for the request, in the
// form its kind gives.
TEST_F(Dispatcher, EveryTableCodeAnswersWithAListedReply) {
    for (const tethy::protocol::Command& command : tethy::protocol::kCommands) {
        SCOPED_TRACE(command.code);
        send(requestBytes(command.code));
        const auto replies = channel.replies();
        EXPECT_TRUE(handler.oldChunks.empty());
        if (command.kind == tethy::protocol::ReplyKind::None) {
            EXPECT_TRUE(replies.empty());
            continue;
        }
        ASSERT_EQ(replies.size(), 1u);
        const std::string& reply = replies.front();
        const auto space = reply.find(' ');
        const uint16_t code = static_cast<uint16_t>(std::stoi(reply.substr(space + 1)));
        const auto listed = std::find_if(
            std::begin(command.replies), std::end(command.replies),
            [&](const tethy::protocol::Reply& r) { return r.code == code && !r.afterRestart; });
        ASSERT_NE(listed, std::end(command.replies)) << reply;
        const bool withText = (command.kind == tethy::protocol::ReplyKind::Text ||
                               command.kind == tethy::protocol::ReplyKind::TextResult) &&
                              listed->outcome == tethy::protocol::Outcome::Success;
        EXPECT_EQ(reply.compare(0, space, withText ? "sendMessage:" : "sendCode:"), 0) << reply;
    }
}

TEST_F(Dispatcher, UpgradeStateReplies) {
    struct Case {
        uint32_t state;
        const char* reply;
    };
    // States 0 and 1 share the reply 2402 and 3 has its own. The 7 shows that a value outside this
    // range is answered like 2, with 2403.
    for (const Case& c :
         {Case{0, "sendCode: 2402"}, Case{1, "sendCode: 2402"}, Case{2, "sendCode: 2403"},
          Case{3, "sendCode: 2404"}, Case{7, "sendCode: 2403"}}) {
        handler.setUpgradeState(c.state);
        send(requestBytes(2401));
        EXPECT_EQ(channel.replies(), std::vector<std::string>{c.reply});
        // Asking must not change the state, so a peer can poll it repeatedly.
        EXPECT_EQ(handler.upgradeStateNow(), c.state);
    }
}

TEST_F(Dispatcher, RebootAnswersFirst) {
    send(requestBytes(1301));
    // The order matters: the reply goes out first and the 2000 ms pause follows, because nothing
    // can be sent once the reboot runs.
    EXPECT_EQ(effects(), (std::vector<std::string>{"sendCode: 1302", "log: dataReceived - reboot\n",
                                                   "sleep: 2000", "system: reboot"}));
}

TEST_F(Dispatcher, PairingWithoutPendingUpdateOnlyAnswers) {
    // Nothing to pair in it: a failure, and nothing else happens.
    send(requestBytes(1101, "no delimiter"));
    EXPECT_EQ(effects(), std::vector<std::string>{"sendCode: 1103"});
}

TEST_F(Dispatcher, PendingUpdateSwitchesToUpdateModeAfterEitherReply) {
    // The sed removes an old usb_ums_en line before echo adds one, so repeated switches do not
    // pile up entries. The restart of tethyd stands last because it replaces the daemon that runs
    // these steps.
    const std::vector<std::string> updateMode = {
        "closePort",
        "system: sed -i '/usb_ums_en/d' /tmp/.usb_config",
        "system: echo usb_ums_en >> /tmp/.usb_config",
        "system: sync",
        "system: /etc/init.d/S40usbdevice.sh restart",
        "log: dataReceived - Set LED to updating status\n",
        led(ORLA::LED_UPDATING),
        "system: sync",
        "system: /etc/init.d/S41_tethyd restart",
    };
    handler.setUpdatePending(true);
    send(requestBytes(1101, "no delimiter"));
    std::vector<std::string> expected = {"sendCode: 1103"};
    expected.insert(expected.end(), updateMode.begin(), updateMode.end());
    EXPECT_EQ(effects(), expected);
    // The flag is used up by the switch; left set, the next pairing request would start update
    // mode again.
    EXPECT_FALSE(handler.updateIsPending());

    // A failed pairing (no essid) answers 1103 and still switches.
    handler.setUpdatePending(true);
    // The first round closed the port, so it is opened again to let the second round start from
    // the same state.
    channel.portOpen = true;
    send(requestBytes(1101, "#{\"target_addr\":\"10.0.0.2\"}"));
    EXPECT_EQ(channel.replies().front(), "sendCode: 1103");
    const auto events = platform.events();
    const auto reply = std::find(events.begin(), events.end(), "sendCode: 1103");
    // Compares from behind the reply, because a pairing that gets past parsing may leave events of
    // its own before it.
    EXPECT_EQ(std::vector<std::string>(reply + 1, events.end()), updateMode);
    EXPECT_FALSE(handler.updateIsPending());
}

TEST_F(Dispatcher, UsbFunctionSwitchRestartsTheGadgetAndMaybeTheDaemon) {
    struct Case {
        uint16_t code;
        bool restartsDaemon;
    };
    // The switch checks what its commands made of the token files.
    root.mkdirs("/tmp");
    root.mkdirs("/etc/init.d");
    tethytest::TokenShell shell(root.path());
    shell.install(platform);
    for (const Case& c : {Case{1501, true}, Case{1601, true}, Case{1701, false}}) {
        SCOPED_TRACE(c.code);
        channel.portOpen = true;
        send(requestBytes(c.code, "#{\"usb_adb\":\"true\"}"));
        const auto events = platform.events();
        const std::string ok = "sendCode: " + std::to_string(c.code + 1);
        const auto reply = std::find(events.begin(), events.end(), ok);
        ASSERT_NE(reply, events.end());
        std::vector<std::string> expected = {"sleep: 1000", "closePort",
                                             "log: dataReceived - restart S40usbdevice.sh\n",
                                             "system: /etc/init.d/S40usbdevice.sh restart"};
        if (c.restartsDaemon) {
            expected.emplace_back("system: /etc/init.d/S41_tethyd restart");
        }
        EXPECT_EQ(std::vector<std::string>(reply + 1, events.end()), expected);
        EXPECT_EQ(channel.replies(), std::vector<std::string>{ok});
    }
}

TEST_F(Dispatcher, FailedUsbFunctionSwitchRestartsNothing) {
    for (uint16_t code : {1501, 1601, 1701}) {
        send(requestBytes(code, "#{\"other\":\"true\"}"));
        EXPECT_EQ(channel.replies(),
                  std::vector<std::string>{"sendCode: " + std::to_string(code + 2)});
        // A failed switch may still run shell commands, so the test forbids closing the port and
        // any command with "restart" in it, and not system calls as such.
        EXPECT_TRUE(platform.eventsWith("closePort").empty());
        for (const auto& e : platform.eventsWith("system: ")) {
            EXPECT_EQ(e.find("restart"), std::string::npos) << e;
        }
    }
}

}  // namespace
