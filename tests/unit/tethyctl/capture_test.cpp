// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Capture.h"
#include "Protocol.h"
#include "SourceTree.h"

namespace {

std::string capturePath(const std::string& name) {
    return tooltest::topDir() + "/tests/data/captures/" + name;
}

TEST(Capture, ReadsBothDirectionsOfARecordedPairing) {
    std::ifstream in(capturePath("pairing.wire.log"));
    ASSERT_TRUE(in) << capturePath("pairing.wire.log");
    std::vector<std::string> problems;
    const auto blocks = tethyctl::readCapture(in, problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_TRUE(blocks[0].toDevice);
    EXPECT_EQ(blocks[0].time, "2026/12/21 03:23:58.000725182");
    EXPECT_EQ(blocks[0].bytes.size(), 116u);
    EXPECT_EQ(blocks[0].bytes.substr(0, 12), std::string("\x4d\x04#{\"essid\":"));
    EXPECT_EQ(blocks[0].bytes.back(), '}');
    EXPECT_FALSE(blocks[1].toDevice);
    EXPECT_EQ(tethyctl::hexBytes(blocks[1].bytes), "4e 04");
    EXPECT_TRUE(blocks[2].toDevice);
    EXPECT_EQ(tethyctl::hexBytes(blocks[2].bytes), "81 0c");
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
        const auto blocks = tethyctl::readCapture(in, problems);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(tethyctl::hexBytes(blocks[0].bytes), tethyctl::hexBytes(c.bytes));
        EXPECT_EQ(problems.size(), c.problems);
    }
}

}  // namespace
