// SPDX-License-Identifier: Apache-2.0
// The 1101 pairing: target.ini per piece, split pieces, failures, keys kept out of the log.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "DataHandler.h"
#include "FakePlatform.h"
#include "HandlerTest.h"
#include "Versions.h"
#include "platform/Led.h"

namespace {

using tethytest::FakePlatform;
using tethytest::TempDir;

const char* const kIni = "/userdata/cfg/target.ini";
using tethytest::kVersionCommand;

// Device calls in order, logs left out: LED signals as "LED n", shell commands as their text.
std::vector<std::string> trace(const FakePlatform& platform) {
    // The named prefix is cut off; other events, such as "sleep: 3000" and "sendCode: 1102", stay
    // whole.
    return tethytest::deviceTrace(platform, {"system: "});
}

// One parsed piece with target.ini written: announcement, pause, outcome LED, sync.
std::vector<std::string> pairingRun(int led) {
    // led is 23 for a good pairing and 25 for a failed one. Unlike in the old protocol, no reply
    // stands in this sequence: over the dispatcher it comes after the sync.
    return {"touch /tmp/pairring && sync", "LED 20", "sleep: 3000", "LED " + std::to_string(led),
            "sync"};
}

// For payloads with two parsed pieces, each of which runs the whole sequence. The copy is needed
// because a vector must not insert a range of its own elements.
std::vector<std::string> twice(std::vector<std::string> run) {
    std::vector<std::string> out = run;
    out.insert(out.end(), run.begin(), run.end());
    return out;
}

class Pairing : public ::testing::Test {
  protected:
    void SetUp() override { root.write(kIni, "OLD\n"); }

    // The order of these members matters: the platform is built from the root's path and the
    // handler from the platform, and they are destroyed in reverse.
    TempDir root;
    FakePlatform platform{root.path()};
    tethytest::StateHandler handler{platform};
};

// A piece that does not parse is kept and joined to the next one with the # put back, which is how
// a key "a#b" or "a##b" survives the splitting. Whatever stands before the first # is not treated
// as a piece, so a complete object without one pairs nothing.
TEST_F(Pairing, WritesTargetIniPerPiece) {
    const struct Case {
        const char* name;
        std::string payload;
        // Each parsed piece rewrites the file, so the last one's lines remain. "OLD\n" means that
        // no piece parsed; an empty text means that one parsed but had no field to write.
        std::string ini;
        std::vector<std::string> trace;
        // One failed piece fails the whole payload: when the first of two objects lacks
        // target_addr, the complete second one signals 25 as well. A trailing piece that never
        // parses does not spoil an earlier success, but a payload in which nothing parsed is a
        // failure.
        bool result;
    } cases[] = {
        {"psk with one #",
         R"(#{"essid":"net","wifisec":"wpa2psk/aes","psk":"a#b","target_addr":"t"})",
         "WIFISSID=\"net\"\nWIFISEC=\"wpa2psk/aes\"\nWIFIPWD=\"a#b\"\nTARGETADDR=\"t\"\n",
         pairingRun(23), true},
        {"psk with two # in a row, trailing #",
         R"(#{"essid":"net","wifisec":"wpa2psk/aes","psk":"a##b","target_addr":"t"}#)",
         "WIFISSID=\"net\"\nWIFISEC=\"wpa2psk/aes\"\nWIFIPWD=\"a##b\"\nTARGETADDR=\"t\"\n",
         pairingRun(23), true},
        {"quoted psk is unquoted and encoded",
         R"(#{"essid":"net","wifisec":"wpa3mix","psk":"\"p$w\"","target_addr":"t"})",
         "WIFISSID=\"net\"\nWIFISEC=\"wpa3mix\"\nWIFIPWD=\"p\\$w\"\nTARGETADDR=\"t\"\n",
         pairingRun(23), true},
        {"psk missing", R"(#{"essid":"net","wifisec":"wpa3sae/aes","target_addr":"t"})",
         "WIFISSID=\"net\"\nWIFISEC=\"wpa3sae/aes\"\nTARGETADDR=\"t\"\n", pairingRun(23), true},
        {"wifisec none", R"(#{"essid":"net","wifisec":"none","psk":"pw","target_addr":"t"})",
         "WIFISSID=\"net\"\nWIFISEC=\"none\"\nKEYMGMT=\"NONE\"\nTARGETADDR=\"t\"\n", pairingRun(23),
         true},
        {"wifisec in upper case is unknown",
         R"(#{"essid":"net","wifisec":"WPA2PSK/AES","psk":"pw","target_addr":"t"})",
         "WIFISSID=\"net\"\nWIFISEC=\"WPA2PSK/AES\"\nTARGETADDR=\"t\"\n", pairingRun(25), false},
        {"wifisec missing", R"(#{"essid":"net","psk":"pw","target_addr":"t"})",
         "WIFISSID=\"net\"\nTARGETADDR=\"t\"\n", pairingRun(25), false},
        {"wpaeap writes its non-empty lines",
         R"(#{"essid":"e","wifisec":"wpaeap","eap_method":"peap","phase2_method":"mschapv2",)"
         R"("eap_id":"me","eap_pwd":"","psk":"pw","target_addr":"t"})",
         "WIFISSID=\"e\"\nWIFISEC=\"wpaeap\"\nEAPMETHOD=\"peap\"\nEAPPHASE2=\"mschapv2\"\n"
         "EAPID=\"me\"\nTARGETADDR=\"t\"\n",
         pairingRun(23), true},
        {"wep key as received",
         R"(#{"essid":"w","wifisec":"shared/wep","wep_key":"k$y","target_addr":"t"})",
         "WIFISSID=\"w\"\nWIFISEC=\"shared/wep\"\nWIFIPWD=\"k$y\"\nTARGETADDR=\"t\"\n",
         pairingRun(23), true},
        {"essid as a number", R"(#{"essid":5,"wifisec":"none","target_addr":"t"})",
         "TARGETADDR=\"t\"\n", pairingRun(25), false},
        {"first of two objects lacks target_addr",
         R"(#{"essid":"a","wifisec":"none"}#{"essid":"b","wifisec":"none","target_addr":"t"})",
         "WIFISSID=\"b\"\nWIFISEC=\"none\"\nKEYMGMT=\"NONE\"\nTARGETADDR=\"t\"\n",
         twice(pairingRun(25)), false},
        {"doubled # before and between objects",
         R"(##{"essid":"a","wifisec":"none","target_addr":"t"}##{"essid":"b","wifisec":"none",)"
         R"("target_addr":"u"})",
         "WIFISSID=\"b\"\nWIFISEC=\"none\"\nKEYMGMT=\"NONE\"\nTARGETADDR=\"u\"\n",
         twice(pairingRun(23)), true},
        {"line feeds removed, auto_present kept",
         R"(#{"essid":"ne\nt","wifisec":"none","target_addr":"t\n1","auto_present":"\non"})",
         "WIFISSID=\"net\"\nWIFISEC=\"none\"\nKEYMGMT=\"NONE\"\nTARGETADDR=\"t1\"\n"
         "AUTO_PRESENTING=\"on\"\n",
         pairingRun(23), true},
        {"ssid escaped, first duplicate counts",
         R"(#{"essid":"a\"b","essid":"x","wifisec":"none","target_addr":"t"})",
         "WIFISSID=\"a\\\"b\"\nWIFISEC=\"none\"\nKEYMGMT=\"NONE\"\nTARGETADDR=\"t\"\n",
         pairingRun(23), true},
        {"root not an object", "#[1]", "", pairingRun(25), false},
        {"a parsed piece, then one that never parses",
         R"(#{"essid":"net","wifisec":"none","target_addr":"t"}#{"essid":)",
         "WIFISSID=\"net\"\nWIFISEC=\"none\"\nKEYMGMT=\"NONE\"\nTARGETADDR=\"t\"\n", pairingRun(23),
         true},
        // Nothing paired: a failure, though nothing is signalled or written.
        {"no # at all",
         R"({"essid":"net","wifisec":"none","target_addr":"t"})",
         "OLD\n",
         {},
         false},
        {"never parses", R"(#{"essid":"net",)", "OLD\n", {}, false},
        {"empty", "", "OLD\n", {}, false},
        {"only #", "##", "OLD\n", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Put back for each row, because the previous one may have rewritten it.
        root.write(kIni, "OLD\n");
        platform.clear();
        EXPECT_EQ(handler.paring_process(c.payload), c.result);
        EXPECT_EQ(root.read(kIni), c.ini);
        EXPECT_EQ(trace(platform), c.trace);
        // No row carries fw_ver, so none may ask for an update.
        EXPECT_FALSE(handler.updateIsPending());
    }
}

// The key "a#b" is cut at its #. The head has 45 characters and does not parse, so 46 are carried
// over, the # included; with the 21 of the tail the second attempt parses 67.
TEST_F(Pairing, LogsLengthsAndJoinsSplitPieces) {
    const std::string head = R"({"essid":"n","wifisec":"wpa2psk/aes","psk":"a)";
    const std::string tail = R"(b","target_addr":"t"})";
    const auto len = [](size_t n) { return std::to_string(n); };

    EXPECT_TRUE(handler.paring_process("#" + head + "#" + tail));

    // The complete log in order, so an extra line fails the test as well. Loop1 is the empty text
    // before the leading #. The key appears only as its length, 3 for "a#b".
    const std::vector<std::pair<int, std::string>> logs = {
        {LOG_DEBUG, "paring_process - Loop1: input_str is empty"},
        {LOG_NOTICE, "paring_process - Next Data will prepend: 0"},
        {LOG_DEBUG, "paring_process - Loop2: input_str: " + len(head.size())},
        {LOG_NOTICE, "paring_process - Parse Data: " + len(head.size()) + "\n"},
        {LOG_NOTICE, "paring_process - Json parse fail!!"},
        {LOG_NOTICE, "paring_process - Next Data will prepend: " + len(head.size() + 1)},
        {LOG_DEBUG, "paring_process - Loop3: input_str: " + len(tail.size())},
        {LOG_NOTICE, "paring_process - Parse Data: " + len(head.size() + 1 + tail.size()) + "\n"},
        {LOG_NOTICE, "paring_process - Set LED to pairing status\n"},
        {LOG_DEBUG, "paring_process - WIFIPWD: 3\n"},
        {LOG_DEBUG, "encode_wifipassd - output: 3"},
        {LOG_DEBUG, "paring_process - encoded WIFIPWD: 3\n"},
        {LOG_NOTICE, "paring_process - Set LED to pair compeleted status\n"},
        {LOG_NOTICE, "paring_process - fw_ver is empty\n"},
    };
    EXPECT_EQ(platform.logs(), logs);
    // Two loops looked at data, but only one object parsed, so the device sees a single pairing.
    EXPECT_EQ(trace(platform), pairingRun(23));
}

TEST_F(Pairing, FailureIsLoggedAndQuoteRemovalReported) {
    // The psk value is a pair of quotes, which leaves an empty key once they are removed. The
    // pairing fails for another reason: target_addr is missing.
    EXPECT_FALSE(handler.paring_process(R"(#{"essid":"n","wifisec":"wpa2psk/aes","psk":"\"\""})"));
    const auto texts = platform.logTexts();
    // The text must match the handler's message letter by letter, spelling included.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "paring_process - remove qoute WIFIPWD: 0\n"),
              texts.end());
    EXPECT_EQ(texts.back(), "paring failed\n");
    // An empty key still gets its WIFIPWD line, whereas a missing psk gets none.
    EXPECT_EQ(root.read(kIni), "WIFISSID=\"n\"\nWIFISEC=\"wpa2psk/aes\"\nWIFIPWD=\"\"\n");
}

TEST_F(Pairing, NoKeyReachesTheLog) {
    // Covers a key cut in two by #, one that is unquoted and encoded, the EAP and WEP keys, and a
    // piece that never parses.
    const std::string payloads[] = {
        R"(#{"essid":"n","wifisec":"wpa2psk/aes","psk":"S3cr3tA#S3cr3tB","target_addr":"t"})",
        R"(#{"essid":"n","wifisec":"wpa3mix","psk":"\"S3cr3t\\$|\"","target_addr":"t"})",
        R"(#{"essid":"n","wifisec":"wpaeap","eap_id":"u","eap_pwd":"S3cr3t","target_addr":"t"})",
        R"(#{"essid":"n","wifisec":"open/wep","wep_key":"S3cr3t","target_addr":"t"})",
        R"(#{"psk":"S3cr3t",)",
    };
    for (const std::string& payload : payloads) {
        // The result does not matter here; the last payload fails by design. The log is not
        // cleared in between, so the loop below reads the lines of all payloads.
        handler.paring_process(payload);
    }
    for (const std::string& text : platform.logTexts()) {
        // Looks for the middle of the key, so a copy without its first or last character is caught
        // too.
        EXPECT_EQ(text.find("3cr3"), std::string::npos) << text;
    }
}

TEST_F(Pairing, UnwritableTargetIniFailsThePairing) {
    // target.ini in place of a file is a directory: it cannot be opened for writing.
    std::remove((root.path() + kIni).c_str());
    // SetUp wrote a file of this name, which had to go before a directory could take its place.
    root.mkdirs(kIni);
    EXPECT_FALSE(handler.paring_process(R"(#{"essid":"net","wifisec":"none","target_addr":"t"})"));
    // As in a normal run up to LED 20, but the pause is left out and the failure is signalled at
    // once.
    const std::vector<std::string> expected = {"touch /tmp/pairring && sync", "LED 20", "LED 25",
                                               "sync"};
    EXPECT_EQ(trace(platform), expected);
}

TEST_F(Pairing, NewerFirmwareSetsUpdatePending) {
    struct Case {
        std::string fwVer;
        std::string running;
        bool pending;
        // Tells a version that was compared and found not newer from one that was never compared;
        // pending is false for both.
        bool readsVersion;
    };
    // Not dotted quads: the running version is not even read.
    std::vector<Case> cases = {{"1.2.3", "1.0.0.0\n", false, false},
                               {"v2.0.0.0", "1.0.0.0\n", false, false}};
    for (const auto& c : tethytest::kVersionOrders) {
        // Only an offered version above the running one sets the flag; an equal or older one is
        // read and compared but leaves it clear.
        cases.push_back({c.offered, std::string(c.running) + "\n", c.order > 0, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fwVer);
        // Cleared before each row, so a set flag can only come from this row's request.
        handler.setUpdatePending(false);
        platform.clear();
        platform.outputs[kVersionCommand] = c.running;
        // The pairing fields are complete in each row, so the result is true whatever the version
        // says.
        EXPECT_TRUE(handler.paring_process(std::string(R"(#{"essid":"n","wifisec":"none",)") +
                                           R"("target_addr":"t","fw_ver":")" + c.fwVer + "\"}"));
        EXPECT_EQ(handler.updateIsPending(), c.pending);
        // One popen is the single reading of the running version.
        EXPECT_EQ(platform.eventsWith("popen: ").size(), c.readsVersion ? 1u : 0u);
    }
}

TEST_F(Pairing, FailedPairingStillAsksForNewerFirmware) {
    platform.outputs[kVersionCommand] = "1.0.0.0\n";
    EXPECT_FALSE(handler.paring_process(R"(#{"essid":"n","wifisec":"none","fw_ver":"2.0.0.0"})"));
    EXPECT_TRUE(handler.updateIsPending());
}

// Over the dispatcher: a request that pairs nothing answers 1103 and leaves the device as it
// was; one that pairs answers 1102 through the same checks.
class PairingRequest : public tethytest::HandlerTest<> {};

TEST_F(PairingRequest, NothingParsedAnswersFailureAndTouchesNothing) {
    const std::string complete = R"({"essid":"net","wifisec":"none","target_addr":"t"})";
    const struct {
        const char* name;
        std::string payload;
        std::string reply;
        bool paired;
    } cases[] = {
        {"empty payload", "", "sendCode: 1103", false},
        {"only #", "#", "sendCode: 1103", false},
        {"broken object", R"(#{"essid":#not json)", "sendCode: 1103", false},
        {"object without #", complete, "sendCode: 1103", false},
        {"object after #", "#" + complete, "sendCode: 1102", true},
    };
    // The reply comes last, after the LED signal and the sync.
    std::vector<std::string> pairedTrace = pairingRun(23);
    pairedTrace.emplace_back("sendCode: 1102");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        root.write(kIni, "OLD\n");
        request(1101, c.payload);
        // Exactly one reply for each request, so a failure cannot be followed by a success code.
        EXPECT_EQ(channel.replies(), std::vector<std::string>{c.reply});
        // No marker, no LED state, no sync: only the reply.
        EXPECT_EQ(trace(platform), c.paired ? pairedTrace : std::vector<std::string>{c.reply});
        // The old content must survive a request that pairs nothing, so a broken request does not
        // cost the device its last pairing.
        EXPECT_EQ(root.read(kIni), c.paired ? "WIFISSID=\"net\"\nWIFISEC=\"none\"\n"
                                              "KEYMGMT=\"NONE\"\nTARGETADDR=\"t\"\n"
                                            : "OLD\n");
    }

    // The log is what it always was for such a payload: lengths of the pieces, no "paring
    // failed".
    request(1101, R"(#{"essid":#not json)");
    // The lengths follow the joining: the first piece has 9 characters and carries over 10 with
    // its #, the next adds 8 to make 18, and 19 would be carried on. Since effects() is compared
    // whole, a marker, an LED signal or a sync would show up here as well.
    const std::vector<std::string> expected = {
        "log: paring_process - Loop1: input_str is empty",
        "log: paring_process - Next Data will prepend: 0",
        "log: paring_process - Loop2: input_str: 9",
        "log: paring_process - Parse Data: 9\n",
        "log: paring_process - Json parse fail!!",
        "log: paring_process - Next Data will prepend: 10",
        "log: paring_process - Loop3: input_str: 8",
        "log: paring_process - Parse Data: 18\n",
        "log: paring_process - Json parse fail!!",
        "log: paring_process - Next Data will prepend: 19",
        "sendCode: 1103",
    };
    EXPECT_EQ(effects(), expected);
}

}  // namespace
