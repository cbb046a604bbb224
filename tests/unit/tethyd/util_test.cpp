// The text helpers.
#include <gtest/gtest.h>

#include "Util.h"

namespace {

using ORLA::splitString;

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

TEST(RemoveNewlines, DropsOnlyLineFeeds) {
    EXPECT_EQ(ORLA::removeNewlines("a\nb\r\n\n"), "ab\r");
}

TEST(ShellQuote, SurvivesTheShellAsOneWord) {
    const std::string nasty = "fw$(touch /tmp/p)'; `x` \"y\"";
    const std::string cmd = "printf %s " + ORLA::shellQuote(nasty);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(buf, n), nasty);
}

}  // namespace
