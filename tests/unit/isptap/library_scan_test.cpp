// SPDX-License-Identifier: Apache-2.0
// The library scan: which runs of printable bytes are kept and matched, and its errors.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "DumpVersion.h"
#include "TestFiles.h"

namespace {

using namespace isptap;

using isptaptest::TempDir;
using isptaptest::writeFile;

// A string of one zero byte, to be joined with others; made from the literal "\0" it would be
// empty.
const std::string kNul(1, '\0');

// result is 1 once something matched, even where listing all yields two lines. text is what the
// scan appends, each kept run followed by a newline.
struct ScanCase {
    const char* name;
    std::string content;
    const char* pattern;
    bool listAll;
    int result;
    std::string text;
};

// Keeps the case's name, not its bytes, in test listings.
void PrintTo(const ScanCase& c, std::ostream* out) {
    *out << c.name;
}

class ScanLibrary : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanLibrary, CollectsMatchingRuns) {
    const ScanCase& c = GetParam();
    TempDir dir;
    writeFile(dir.file("lib.so"), c.content);
    // Text already present shows that the scan appends and does not overwrite.
    std::string text = "before\n";
    EXPECT_EQ(scanLibrary(dir.file("lib.so").c_str(), c.pattern, text, c.listAll), c.result);
    EXPECT_EQ(text, "before\n" + c.text);
}

// The longest run kept in one piece. Cutting characters off the front places a match against the
// limit: 4090 of them plus "AIQ v" is exactly 4095 and matches. With 4093 the run is full after
// "AI", the "Q" is lost, and the " v6" left over no longer matches.
const std::string kRunLimit(4095, 'x');
// A read chunk is 64 KiB: runs that cross a chunk boundary must stay whole.
const std::string kChunkFill(65536 - 3, '\x01');

// The chunk fill is 65533 bytes that belong to no run, so three characters of what follows end the
// first chunk: "AIQ" there, " v9.9" in the next. In the last case three of the 4095 "y" fall
// before the boundary, the "Q" after them is lost, and "AIQ v8" starts a new run.
INSTANTIATE_TEST_SUITE_P(
    Runs, ScanLibrary,
    testing::Values(
        ScanCase{"ThreeCharacterRunIsDropped", kNul + "v2." + kNul, "v2", false, 0, ""},
        ScanCase{"FourCharacterRunCounts", kNul + "v2.1" + kNul, "v2", false, 1, "v2.1\n"},
        ScanCase{"RunAtEndOfFileCounts", "\x01v2.1", "v2", false, 1, "v2.1\n"},
        ScanCase{"TabExtendsRun",
                 "\x02"
                 "a\tAIQ v1\x7f",
                 "AIQ v", false, 1, "a\tAIQ v1\n"},
        ScanCase{"HighBytesEndRuns",
                 "\xc3\xa9"
                 "AIQ v3\xff",
                 "AIQ v", false, 1, "AIQ v3\n"},
        ScanCase{"FirstMatchOnly", "AIQ v1" + kNul + "AIQ v2" + kNul, "AIQ v", false, 1,
                 "AIQ v1\n"},
        ScanCase{"ListAllKeepsGoing", "AIQ v1" + kNul + "other" + kNul + "AIQ v2", "AIQ v", true, 1,
                 "AIQ v1\nAIQ v2\n"},
        ScanCase{"ListAllWithoutMatch", "nothing here" + kNul, "AIQ v", true, 0, ""},
        // The byte after 4095 run characters ends the run and is lost.
        ScanCase{"ByteBeyondLimitIsLost", kRunLimit + "ZAIQ v7" + kNul, "AIQ v", false, 1,
                 "AIQ v7\n"},
        ScanCase{"RunOfExactlyTheLimit", kRunLimit.substr(5) + "AIQ v" + kNul, "AIQ v", false, 1,
                 kRunLimit.substr(5) + "AIQ v\n"},
        ScanCase{"MatchAcrossLimitIsMissed", kRunLimit.substr(2) + "AIQ v6" + kNul, "AIQ v", true,
                 0, ""},
        ScanCase{"RunAcrossReadChunks", kChunkFill + "AIQ v9.9" + kNul, "AIQ v", false, 1,
                 "AIQ v9.9\n"},
        ScanCase{"LimitAcrossReadChunks", kChunkFill + std::string(4095, 'y') + "QAIQ v8" + kNul,
                 "AIQ v", false, 1, "AIQ v8\n"}),
    [](const testing::TestParamInfo<ScanCase>& param) { return param.param.name; });

TEST(ScanLibraryErrors, UnopenableFileIsReportedAndGivesNothing) {
    TempDir dir;
    std::string missing = dir.file("missing.so");
    std::string text;
    // The message goes to standard error, while the return value is the same 0 as for a file
    // without a match.
    testing::internal::CaptureStderr();
    EXPECT_EQ(scanLibrary(missing.c_str(), "AIQ v", text, false), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "open " + missing + " error.\n");
    EXPECT_EQ(text, "");
}

}  // namespace
