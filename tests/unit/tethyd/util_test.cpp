// SPDX-License-Identifier: Apache-2.0
// The text helpers.
#include <gtest/gtest.h>

#include "text/Util.h"

namespace {

using ORLA::splitString;

// Checks the two text helpers on edge cases: n separators always give n + 1 pieces, so "a##b"
// gives three and an empty text gives one empty piece.
TEST(SplitString, KeepsEveryEmptyPiece) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"abc", {"abc"}},         {"", {""}},      {"#a", {"", "a"}}, {"a#", {"a", ""}},
        {"a##b", {"a", "", "b"}}, {"#", {"", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitString(c.text, "#"), c.pieces) << c.text;
    }
}

// Three line feeds go, and the carriage return stays.
TEST(RemoveNewlines, DropsOnlyLineFeeds) {
    EXPECT_EQ(ORLA::removeNewlines("a\nb\r\n\n"), "ab\r");
}

}  // namespace
