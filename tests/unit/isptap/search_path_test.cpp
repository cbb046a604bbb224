// SPDX-License-Identifier: Apache-2.0
// The library search table built from the shell's export output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DumpVersion.h"

namespace {

using namespace isptap;

// The rows that follow the directories from the environment, the two empty ones included.
const std::vector<std::string> kBuiltins = {
    "/lib/", "/lib64/", "/oem/usr/lib", "/usr/lib", "/vendor/lib", "/system/lib", "", ""};

std::vector<std::string> table(std::vector<std::string> front) {
    front.insert(front.end(), kBuiltins.begin(), kBuiltins.end());
    // Pads with empty strings to the full table, so the comparison covers the unused rows too.
    front.resize(kSearchPathEntries);
    return front;
}

TEST(SearchPath, EntriesFromTheQuotedValueThenBuiltins) {
    struct Case {
        const char* exportOutput;
        std::vector<std::string> front;
    };
    // Empty parts between colons give no row, and a value without quotes gives none at all. In the
    // last case the second variable's name merely ends in the one looked for, and "/y" must stay
    // out.
    const Case cases[] = {
        {"", {}},
        {"export LD_LIBRARY_PATH='/a::/b'\n", {"/a", "/b"}},
        {"export LD_LIBRARY_PATH=':/only:'\n", {"/only"}},
        {"export LD_LIBRARY_PATH=''\n", {}},
        {"export LD_LIBRARY_PATH=unquoted\n", {}},
        {"export LD_LIBRARY_PATH='/x'\nexport OLD_LD_LIBRARY_PATH='/y'\n", {"/x"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseSearchPath(c.exportOutput), table(c.front)) << c.exportOutput;
    }
}

TEST(SearchPath, KeepsFirst22DirectoriesAndEveryBuiltinRow) {
    std::string value;
    std::vector<std::string> first22;
    for (int i = 0; i < 40; ++i) {
        std::string dir = "/d" + std::to_string(i);
        value += (i ? ":" : "") + dir;
        // "/d0" to "/d21" are expected, "/d22" to "/d39" are dropped.
        if (i < 22) {
            first22.push_back(dir);
        }
    }
    EXPECT_EQ(parseSearchPath("export LD_LIBRARY_PATH='" + value + "'\n"), table(first22));
}

TEST(SearchPath, LongEntryIsCutTo1023Characters) {
    std::string dir = "/" + std::string(1500, 'd');
    auto entries = parseSearchPath("export LD_LIBRARY_PATH='" + dir + ":/next'\n");
    // Of 1501 characters the last 478 are dropped; they do not spill into the next row.
    EXPECT_EQ(entries[0], dir.substr(0, 1023));
    EXPECT_EQ(entries[1], "/next");
}

}  // namespace
