// SPDX-License-Identifier: Apache-2.0
// The form of "fw_ver": four runs of ASCII digits, checked case by case and exhaustively.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "Link.h"

namespace {

TEST(DottedQuad, AcceptsFourAsciiDigitRunsOnly) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {"1.2.3.4", true},
        {"0.0.0.0", true},
        {"01.002.3.40", true},
        {"12345678901234567890.1.1.1", true},  // no range on a part
        {"", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1..3.4", false},  // empty runs
        {"....", false},
        {"...", false},
        {".1.2.3.4", false},
        {"1.2.3.4.", false},
        {".2.3.4", false},
        {"1.2.3.", false},
        {" 1.2.3.4", false},
        {"1.2.3.4 ", false},
        {"1.2.3.4\n", false},
        {"1.2.3.4\r", false},
        {"+1.2.3.4", false},
        {"1.-2.3.4", false},
        {"1,2,3,4", false},
        {"a.b.c.d", false},
        {"1.2.3.4a", false},
        {"1.2\0.3.4"s, false},
        {"\xd9\xa1.\xd9\xa2.\xd9\xa3.\xd9\xa4", false},  // Arabic-Indic digits
        {"\xef\xbc\x91.2.3.4", false},                   // fullwidth one
        {"1.2.3.\xc2\xb2", false},                       // superscript two
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tethy::protocol::isDottedQuad(c.text), c.accepted) << '"' << c.text << '"';
    }
}

// Every text of up to eight characters over digits, dots and non-digits is judged as the
// expression that defines a firmware version judges it.
TEST(DottedQuad, AgreesWithTheVersionExpressionOnAllShortTexts) {
    const std::regex quad("^\\d+\\.\\d+\\.\\d+\\.\\d+$", std::regex::ECMAScript);
    const char alphabet[] = {'7', '.', 'x', '\xd9'};
    std::string text;
    int checked = 0;
    int mismatches = 0;
    // Odometer over all lengths 0..8.
    for (size_t length = 0; length <= 8; ++length) {
        std::vector<size_t> digit(length, 0);
        for (;;) {
            text.clear();
            for (size_t d : digit) {
                text += alphabet[d];
            }
            ++checked;
            if (tethy::protocol::isDottedQuad(text) != std::regex_match(text, quad) &&
                ++mismatches <= 5) {
                ADD_FAILURE() << '"' << text << '"';
            }
            size_t i = 0;
            while (i < length && ++digit[i] == sizeof alphabet) {
                digit[i++] = 0;
            }
            if (i == length) {
                break;
            }
        }
    }
    EXPECT_EQ(mismatches, 0) << "of " << checked;
}

}  // namespace
