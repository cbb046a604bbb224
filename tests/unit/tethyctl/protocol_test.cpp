// SPDX-License-Identifier: Apache-2.0
// The peer's encoding of requests and its assembly and display of replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Protocol.h"

namespace {

using tethyctl::encodeRequest;
using tethyctl::Frame;
using tethyctl::jsonPayload;
using tethyctl::Members;
using tethyctl::ReplyAssembler;
using State = tethyctl::ReplyAssembler::State;

// The pieces the device makes of a payload before it parses any of them.
std::vector<std::string> splitAtHash(const std::string& text) {
    std::vector<std::string> pieces(1);
    for (const char c : text) {
        if (c == '#') {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(c);
        }
    }
    return pieces;
}

TEST(Request, BytesOnTheWire) {
    struct Case {
        uint16_t code;
        std::string payload;
        std::string bytes;
    } cases[] = {
        {1001, "", std::string("\xE9\x03", 2)},
        {1501, jsonPayload({{"usb_adb", "true"}}), "\xDD\x05#{\"usb_adb\":\"true\"}"},
        {2111, jsonPayload({{"SerialNum", "AB 12 \"x\" \\"}}),
         "\x3F\x08#{\"SerialNum\":\"AB 12 \\\"x\\\" \\\\\"}"},
        {1211, "", "\xBB\x04"},
        {0x0300, "", std::string("\x00\x03", 2)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeRequest(c.code, c.payload), c.bytes) << c.code;
    }
}

// Only the pairing command glues "#"-cut pieces together on the device, so a "#" in any value
// must not reach the wire as a "#".
TEST(Request, HashInsideValuesSurvivesTheDeviceSplit) {
    const Members pair = {{"essid", "café #1"},
                          {"wifisec", "wpa2psk/aes"},
                          {"psk", "p#ss##w\"ord#"},
                          {"target_addr", "10.0.0.2"}};
    const Members serial = {{"SerialNum", "SN#42"}};
    for (const Members& members : {pair, serial}) {
        const std::string payload = jsonPayload(members);
        const auto pieces = splitAtHash(payload);
        ASSERT_EQ(pieces.size(), 2u) << payload;
        EXPECT_EQ(pieces[0], "");
        // What the device parses is the one object, with every value intact.
        const auto parsed = tethyctl::parseReplyText("#" + pieces[1]);
        ASSERT_TRUE(parsed) << payload;
        EXPECT_EQ(*parsed, members);
    }
}

TEST(Request, MustFitOneReadOfTheDevice) {
    const std::string fits = encodeRequest(2111, std::string(253, 'x'));
    const std::string tooLong = encodeRequest(2111, std::string(254, 'x'));
    EXPECT_EQ(fits.size(), tethyctl::kMaxRequestBytes);
    EXPECT_EQ(tethyctl::requestProblem(fits), "");
    EXPECT_NE(tethyctl::requestProblem(tooLong).find("at most 255 bytes"), std::string::npos);
    EXPECT_NE(tethyctl::requestProblem(std::string("ab\0cd", 5)), "");
}

struct Feed {
    const char* name;
    std::vector<uint16_t> expect;
    std::vector<std::string> reads;
    State beforeFinish;
    uint16_t code;
    std::string text;
    std::vector<uint16_t> skipped;
    std::size_t discarded;
};

TEST(ReplyAssembler, CollectsTheAskedReplyFromAnUnframedStream) {
    const std::string adb = "#{\"usb_adb\":\"true\"}";
    const std::string braces = "#{\"SerialNum\":\"a}\\\"{\",\"x\":[{}]}";
    const Feed cases[] = {
        {"bare code may still get a text", {1002}, {"\xEA\x03"}, State::Pending, 1002, "", {}, 0},
        {"code and text in one read",
         {1712, 1713},
         {"\xB0\x06" + adb},
         State::Done,
         1712,
         adb,
         {},
         0},
        {"text split across reads",
         {1712, 1713},
         {"\xB0\x06#{\"usb_", "adb\":\"tr", "ue\"}"},
         State::Done,
         1712,
         adb,
         {},
         0},
        {"code split across reads", {1002}, {"\xEA", "\x03"}, State::Pending, 1002, "", {}, 0},
        {"braces and quotes inside strings",
         {2102, 2103},
         {"\x36\x08" + braces.substr(0, 18), braces.substr(18)},
         State::Done,
         2102,
         braces,
         {},
         0},
        {"failure code", {2112, 2113}, {"\x41\x08"}, State::Pending, 2113, "", {}, 0},
        {"next frame ends a bare code", {1002}, {"\xEA\x03\xB3\x04"}, State::Done, 1002, "", {}, 0},
        {"late start-up report is set aside",
         {1002},
         {"\xB3\x04", "\xEA\x03"},
         State::Pending,
         1002,
         "",
         {1203},
         0},
        {"stale reply with text is set aside whole",
         {1712, 1713},
         {"\x82\x0C#{\"WIFISSID\":\"\xB0\x06\"}\xB0\x06" + adb},
         State::Done,
         1712,
         adb,
         {3202},
         0},
        {"stray bytes are dropped until a frame lines up",
         {1002},
         {std::string("\x00\x7F", 2), "\xEA\x03"},
         State::Pending,
         1002,
         "",
         {},
         2},
        {"truncated text is kept as it came",
         {1712, 1713},
         {"\xB0\x06#{\"usb"},
         State::Open,
         1712,
         "#{\"usb",
         {},
         0},
    };
    for (const auto& c : cases) {
        ReplyAssembler a(c.expect);
        for (const auto& r : c.reads) {
            a.feed(r);
        }
        EXPECT_EQ(a.state(), c.beforeFinish) << c.name;
        a.finish();
        ASSERT_EQ(a.state(), State::Done) << c.name;
        EXPECT_EQ(a.reply().code, c.code) << c.name;
        EXPECT_EQ(a.reply().text, c.text) << c.name;
        std::vector<uint16_t> skipped;
        for (const auto& f : a.skipped()) {
            skipped.push_back(f.code);
        }
        EXPECT_EQ(skipped, c.skipped) << c.name;
        EXPECT_EQ(a.discarded(), c.discarded) << c.name;
    }
}

TEST(ReplyAssembler, StaysWaitingWithoutTheAskedCode) {
    ReplyAssembler a({1002});
    a.feed("\xB3\x04");
    a.feed("\x0C");
    a.finish();
    EXPECT_EQ(a.state(), State::Waiting);
    ASSERT_EQ(a.skipped().size(), 1u);
    EXPECT_EQ(a.skipped()[0].code, 1203);
}

TEST(SplitFrames, ReadsEveryFrameWhateverItsCode) {
    const auto frames =
        tethyctl::splitFrames("\xEA\x03\xBA\x0B#{\"UARTCMD_VER\":\"v1.11\"}\x34\x12");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].code, 1002);
    EXPECT_EQ(frames[1].code, 3002);
    EXPECT_EQ(frames[1].text, "#{\"UARTCMD_VER\":\"v1.11\"}");
    EXPECT_EQ(frames[2].code, 0x1234);
}

TEST(FormatReply, NamesTheReplyAndListsItsMembers) {
    struct Case {
        Frame frame;
        bool showSecrets;
        std::string out;
    } cases[] = {
        {{1712, "#{\"usb_adb\":\"true\"}"}, false, "1712 adb-state ok\nusb_adb: true\n"},
        {{1103, ""}, false, "1103 pair fail\n"},
        {{2404, ""}, false, "2404 upgrade-state running\n"},
        {{2202, "#{\"LT7911_VER\":\"1.2.3\\n\"}"},
         false,
         "2202 lt7911-version ok\nLT7911_VER: 1.2.3\\n\n"},
        {{3202, "#{\"WIFISSID\":\"net\",\"WIFIPWD\":\"s3cret\",\"TARGETADDR\":\"t\"}"},
         false,
         "3202 pair-data ok\nWIFISSID: net\nWIFIPWD: (hidden)\nTARGETADDR: t\n"},
        {{3202, "#{\"WIFISSID\":\"net\",\"WIFIPWD\":\"s3cret\"}"},
         true,
         "3202 pair-data ok\nWIFISSID: net\nWIFIPWD: s3cret\n"},
        {{4660, "#{\"n\":5,\"b\":true}"}, false, "4660 unknown\nn: 5\nb: true\n"},
        {{1712, "#{\"usb"}, false, "1712 adb-state ok\ntext: #{\"usb\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tethyctl::formatReply(c.frame, c.showSecrets), c.out) << c.frame.code;
    }
}

TEST(ExitCode, FollowsTheMeaningOfTheReply) {
    struct Case {
        uint16_t code;
        int exit;
    } cases[] = {
        {1002, tethyctl::kExitSuccess}, {1102, tethyctl::kExitSuccess},
        {1103, tethyctl::kExitFailure}, {1204, tethyctl::kExitSuccess},
        {1203, tethyctl::kExitFailure}, {2402, tethyctl::kExitSuccess},
        {2403, tethyctl::kExitFailure}, {2404, tethyctl::kExitOther},
        {2803, tethyctl::kExitFailure}, {2804, tethyctl::kExitOther},
        {3203, tethyctl::kExitFailure}, {9999, tethyctl::kExitOther},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tethyctl::exitCodeFor(Frame{c.code, ""}), c.exit) << c.code;
    }
}

TEST(LegacyOutcome, AnyFailedPairingFailsTheRequest) {
    using tethyctl::Outcome;
    EXPECT_EQ(tethyctl::legacyOutcome("pair,pair_success"), Outcome::Success);
    EXPECT_EQ(tethyctl::legacyOutcome("PCpu,update_ack"), Outcome::Success);
    EXPECT_EQ(tethyctl::legacyOutcome("pair,pair_successpair,pair_fail"), Outcome::Failure);
    EXPECT_EQ(tethyctl::legacyOutcome("garbage"), Outcome::Other);
}

}  // namespace
