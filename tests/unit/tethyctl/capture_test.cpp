// SPDX-License-Identifier: Apache-2.0
// The capture reader: the recorded exchanges in tests/data, the header and hex-dump forms, and
// the line limit.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Output.h"
#include "ReplyReader.h"
#include "SourceTree.h"
#include "tethy/Capture.h"

namespace {

std::string capturePath(const std::string& name) {
    return tooltest::topDir() + "/tests/data/captures/" + name;
}

TEST(Capture, ReadsBothDirectionsOfARecordedPairing) {
    std::ifstream in(capturePath("pairing.wire.log"));
    ASSERT_TRUE(in) << capturePath("pairing.wire.log");
    std::vector<std::string> problems;
    const auto blocks = tethy::peer::readCapture(in, problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_TRUE(blocks[0].toDevice);
    EXPECT_EQ(blocks[0].time, "2026/12/21 03:23:58.000725182");
    EXPECT_EQ(blocks[0].bytes.size(), 116u);
    EXPECT_EQ(blocks[0].bytes.substr(0, 12), std::string("\x4d\x04#{\"essid\":"));
    EXPECT_EQ(blocks[0].bytes.back(), '}');
    EXPECT_FALSE(blocks[1].toDevice);
    EXPECT_EQ(tethy::peer::hexBytes(blocks[1].bytes), "4e 04");
    EXPECT_TRUE(blocks[2].toDevice);
    EXPECT_EQ(tethy::peer::hexBytes(blocks[2].bytes), "81 0c");
    EXPECT_EQ(blocks[3].bytes.size(), 122u);
}

TEST(Capture, TakesOnlyTheHexColumn) {
    struct Case {
        const char* what;
        std::string capture;
        std::string bytes;
        std::size_t problems;
    };
    const std::vector<Case> cases = {
        {"characters that look like hex",
         "< 2026/12/21 03:24:01.000930053  length=2 from=0 to=1\n"
         " 61 62                                            ab\n--\n",
         "ab", 0},
        {"a full line whose characters look like hex",
         "> 2026/12/21 03:24:01.000930053  length=16 from=0 to=15\n"
         " 61 62 63 64 65 66 61 62 63 64 65 66 61 62 63 64  abcdefabcdefabcd\n--\n",
         "abcdefabcdefabcd", 0},
        {"a block cut short",
         "> 2026/12/21 03:24:01.000930053  length=4 from=0 to=3\n"
         " e9 03                                            ..\n",
         "\xe9\x03", 1},
        {"lines outside any block",
         "2026/12/21 socat[1] N opening\n--\n"
         "< 2026/12/21 03:24:01.000930053  length=2 from=0 to=1\r\n"
         " ea 03                                            ..\r\n--\r\n",
         "\xea\x03", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.capture);
        std::vector<std::string> problems;
        const auto blocks = tethy::peer::readCapture(in, problems);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(tethy::peer::hexBytes(blocks[0].bytes), tethy::peer::hexBytes(c.bytes));
        EXPECT_EQ(problems.size(), c.problems);
    }
}

TEST(Capture, HeadersAndLinesThatStartNoBlock) {
    const std::string dump = " ea 03                                            ..\n";
    struct Case {
        const char* what;
        std::string header;
        bool block;
    };
    const std::vector<Case> cases = {
        {"tab before length", "< 2026/12/21 03:24:01.000930053\tlength=2 from=0 to=1\n", true},
        {"nothing after the length", "< 2026/12/21 03:24:01.000930053  length=2\n", true},
        {"length runs into a word", "< 2026/12/21 03:24:01.000930053  length=2x\n", false},
        {"no time", "< 2026/12/21  length=2\n", false},
        {"no space after the direction", "<2026/12/21 03:24:01.000930053  length=2\n", false},
        {"no length", "< 2026/12/21 03:24:01.000930053  size=2\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.header + dump + "--\n");
        std::vector<std::string> problems;
        const auto blocks = tethy::peer::readCapture(in, problems);
        ASSERT_EQ(blocks.size(), c.block ? 1u : 0u);
        if (c.block) {
            EXPECT_EQ(blocks[0].time, "2026/12/21 03:24:01.000930053");
            EXPECT_EQ(tethy::peer::hexBytes(blocks[0].bytes), "ea 03");
        }
        EXPECT_TRUE(problems.empty());
    }
}

// A line past the limit is read through, not kept: it is reported, ends its block, and the
// blocks after it read as usual.
TEST(Capture, SkipsLinesPastTheLimit) {
    const std::string header = "< 2026/12/21 03:24:01.000930053  length=2 from=0 to=1\n";
    const std::string dump = " ea 03" + std::string(42, ' ') + "  ..";
    const std::size_t max = tethy::peer::kMaxCaptureLineBytes;
    const std::string announces = "block at 2026/12/21 03:24:01.000930053 announces 2 bytes, ";
    struct Case {
        const char* what;
        std::string line;
        std::vector<std::string> problems;
    };
    const std::vector<Case> cases = {
        {"a dump line at the limit",
         dump + std::string(max - dump.size(), '.'),
         {announces + "holds 4"}},
        {"a dump line one byte over",
         dump + std::string(max + 1 - dump.size(), '.'),
         {announces + "holds 0", "line 2 is longer than 4096 bytes; skipped"}},
        {"a header with a 1 MB token",
         "< " + std::string(1 << 20, 'x') + " y  length=2",
         {announces + "holds 0", "line 2 is longer than 4096 bytes; skipped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream in(header + c.line + "\n" + dump + "\n" + header + dump + "\n--\n");
        std::vector<std::string> problems;
        const auto blocks = tethy::peer::readCapture(in, problems);
        ASSERT_EQ(blocks.size(), 2u);
        // At the limit the first block holds both dump lines; past it, the line and what
        // follows it up to the next header are no part of any block.
        EXPECT_EQ(tethy::peer::hexBytes(blocks[0].bytes), c.line.size() > max ? "" : "ea 03 ea 03");
        EXPECT_EQ(tethy::peer::hexBytes(blocks[1].bytes), "ea 03");
        EXPECT_EQ(problems, c.problems);
    }
}

}  // namespace
