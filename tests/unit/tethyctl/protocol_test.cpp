// SPDX-License-Identifier: Apache-2.0
// The peer's encoding of requests and its assembly and display of replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExitStatus.h"
#include "Output.h"
#include "ReplyReader.h"

namespace {

using tethy::peer::encodeRequest;
using tethy::peer::Frame;
using tethy::peer::jsonPayload;
using tethy::peer::Members;
using tethy::peer::ReplyAssembler;
using State = tethy::peer::ReplyAssembler::State;

// The pieces the device makes of a payload before it parses any of them.
std::vector<std::string> splitAtHash(const std::string& text) {
    // The list starts with one empty piece, so n "#" signs give n + 1 pieces. "#{}" becomes an
    // empty piece and "{}", and text without any "#" stays whole.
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

// The code goes out low byte first: 1001 is 0x03E9 and is sent as E9 03. jsonPayload() supplies
// the leading "#" itself, so encodeRequest() only puts the two code bytes in front and an empty
// payload leaves a bare code.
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
        const auto parsed = tethy::peer::parseReplyText("#" + pieces[1]);
        ASSERT_TRUE(parsed) << payload;
        EXPECT_EQ(*parsed, members);
    }
}

TEST(Request, MustFitOneReadOfTheDevice) {
    const std::string fits = encodeRequest(2111, std::string(253, 'x'));
    const std::string tooLong = encodeRequest(2111, std::string(254, 'x'));
    EXPECT_EQ(fits.size(), tethy::peer::kMaxRequestBytes);
    EXPECT_EQ(tethy::peer::requestProblem(fits), "");
    EXPECT_NE(tethy::peer::requestProblem(tooLong).find("at most 255 bytes"), std::string::npos);
    EXPECT_NE(tethy::peer::requestProblem(std::string("ab\0cd", 5)), "");
}

// One run of the assembler: the codes it waits for, the reads in the order they arrive, and what
// it must hold afterwards.
struct Feed {
    const char* name;
    std::vector<uint16_t> expect;
    std::vector<std::string> reads;
    // The state after the last read but before finish(). Pending is a bare code that may still get
    // a text, Open is a text not yet closed, and Done needs no further input.
    State beforeFinish;
    uint16_t code;
    std::string text;
    // Codes of whole frames that arrived before the asked one, in order of arrival. Bytes that
    // belong to no frame are counted in `discarded` instead.
    std::vector<uint16_t> skipped;
    std::size_t discarded;
};

TEST(ReplyAssembler, CollectsTheAskedReplyFromAnUnframedStream) {
    const std::string adb = "#{\"usb_adb\":\"true\"}";
    const std::string braces = "#{\"SerialNum\":\"a}\\\"{\",\"x\":[{}]}";
    const Feed cases[] = {
        {"a code whose kind has no text is complete at once",
         {1002},
         {"\xEA\x03"},
         State::Done,
         1002,
         "",
         {},
         0},
        {"a code whose kind has text may still get it",
         {1712, 1713},
         {"\xB0\x06"},
         State::Pending,
         1712,
         "",
         {},
         0},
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
        {"code split across reads", {1002}, {"\xEA", "\x03"}, State::Done, 1002, "", {}, 0},
        {"braces and quotes inside strings",
         {2102, 2103},
         {"\x36\x08" + braces.substr(0, 18), braces.substr(18)},
         State::Done,
         2102,
         braces,
         {},
         0},
        {"failure code", {2112, 2113}, {"\x41\x08"}, State::Done, 2113, "", {}, 0},
        {"next frame ends a bare code", {1002}, {"\xEA\x03\xB3\x04"}, State::Done, 1002, "", {}, 0},
        {"late start-up report is set aside",
         {1002},
         {"\xB3\x04", "\xEA\x03"},
         State::Done,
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
         State::Done,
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

// B3 04 is 1203, a whole frame that was not asked for, and the lone 0C is only half a code.
// Neither is an answer, so finish() must not turn Waiting into Done.
TEST(ReplyAssembler, StaysWaitingWithoutTheAskedCode) {
    ReplyAssembler a({1002});
    a.feed("\xB3\x04");
    a.feed("\x0C");
    a.finish();
    EXPECT_EQ(a.state(), State::Waiting);
    ASSERT_EQ(a.skipped().size(), 1u);
    EXPECT_EQ(a.skipped()[0].code, 1203);
}

// A frame runs to kMaxReplyBytes at most, however the stream is split into reads; what comes
// after a refused frame lines up again like any stray bytes.
TEST(ReplyAssembler, RefusesAFrameThatRunsPastTheCap) {
    const std::size_t cap = tethy::peer::kMaxReplyBytes;
    const std::string head = "\x82\x0c#{\"WIFISSID\":\"";
    auto reply = [&](std::size_t size) {  // a 3202 frame of exactly `size` bytes
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    struct Case {
        const char* what;
        std::string stream;
        bool refused;
    };
    const Case cases[] = {
        {"an object of exactly the cap", reply(cap), false},
        {"an object one byte over", reply(cap + 1), true},
        {"an object that never closes", head + std::string(3 * cap, '['), true},
        {"a text that is no object", "\x82\x0c#" + std::string(cap, 'x'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::size_t read : {std::size_t{4096}, c.stream.size()}) {
            ReplyAssembler a({3202, 3203});
            for (std::size_t at = 0; at < c.stream.size(); at += read) {
                a.feed(c.stream.substr(at, read));
            }
            a.finish();
            ASSERT_EQ(a.state(), c.refused ? State::TooLong : State::Done);
            EXPECT_EQ(a.reply().refused, c.refused);
            EXPECT_EQ(a.reply().text.empty(), c.refused);
            EXPECT_EQ(tethyctl::exitCodeFor(a.reply()),
                      c.refused ? tethyctl::kExitDevice : tethyctl::kExitSuccess);
        }
        const auto frames = tethy::peer::splitFrames(c.stream + "\xea\x03");
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.front().refused, c.refused);
        EXPECT_EQ(tethy::peer::frameSize(frames.front()), c.refused ? cap : c.stream.size());
        if (!c.refused) {
            ASSERT_EQ(frames.size(), 2u);
            EXPECT_EQ(frames[1].code, 1002);
        }
    }
    const Frame refused{3202, "", true};
    EXPECT_EQ(tethyctl::formatReply(refused, false),
              "3202 pair-data ok\nerror: the reply is over 65536 bytes, more than any reply may "
              "hold; refused\n");
}

TEST(ParseReplyText, RefusesWhatItCannotShowSafely) {
    auto nested = [](std::size_t depth) {
        return "#{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    struct Case {
        const char* what;
        std::string text;
        const char* problem;  // nullptr: parses
    };
    const Case cases[] = {
        {"nesting at the limit", nested(tethy::peer::kMaxJsonDepth), nullptr},
        {"brackets inside strings do not count",
         "#{\"a\":\"" + std::string(100, '[') + "\",\"b\":[\"\\\"[\"]}", nullptr},
        {"one level deeper", nested(tethy::peer::kMaxJsonDepth + 1), "nests deeper than 32 levels"},
        {"deep within the cap", nested(30000), "nests deeper than 32 levels"},
        {"longer than a reply may be",
         "#{\"a\":\"" + std::string(tethy::peer::kMaxReplyBytes, 'x') + "\"}",
         "is over 65536 bytes"},
        {"no object", "#[1]", "not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string problem;
        const auto members = tethy::peer::parseReplyText(c.text, &problem);
        if (c.problem == nullptr) {
            ASSERT_TRUE(members) << problem;
        } else {
            EXPECT_FALSE(members);
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }
    // A nested value comes back as its compact text.
    const auto members = tethy::peer::parseReplyText(nested(3));
    ASSERT_TRUE(members);
    EXPECT_EQ(*members, (Members{{"a", "[[]]"}}));
    // Shown as text, one line, whatever the depth.
    const std::string deep = tethyctl::formatReply(Frame{3202, nested(30000)}, false);
    EXPECT_EQ(deep.substr(0, 24), "3202 pair-data ok\ntext: ");
    EXPECT_EQ(deep.find('\n'), deep.rfind('\n', deep.size() - 2));
}

TEST(SplitFrames, ReadsEveryFrameWhateverItsCode) {
    const auto frames =
        tethy::peer::splitFrames("\xEA\x03\xBA\x0B#{\"UARTCMD_VER\":\"v1.11\"}\x34\x12");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].code, 1002);
    EXPECT_EQ(frames[1].code, 3002);
    EXPECT_EQ(frames[1].text, "#{\"UARTCMD_VER\":\"v1.11\"}");
    EXPECT_EQ(frames[2].code, 0x1234);
}

TEST(FormatReply, NamesTheReplyAndListsItsMembers) {
    // The status word comes from the code, even when the text is cut short. A newline within a
    // value is printed as a backslash and an n, so a value cannot start a line of its own, and
    // values that are not strings appear as their JSON text.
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

// The meaning has to be known for each code, as the numbers follow no parity rule: 1102 is a
// success and 1103 a failure, but 1203 is a failure and 1204 a success. Codes for work still
// running and unknown codes give kExitOther.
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
    // Old-protocol replies can arrive glued together without a separator. The text then holds both
    // words, and the failure must win although the success comes first.
    EXPECT_EQ(tethyctl::legacyOutcome("pair,pair_successpair,pair_fail"), Outcome::Failure);
    EXPECT_EQ(tethyctl::legacyOutcome("garbage"), Outcome::Other);
}

}  // namespace
