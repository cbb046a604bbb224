// SPDX-License-Identifier: Apache-2.0
// Where the soak peer takes a reply's JSON object to end.
#include "JsonObjectScanner.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The number of bytes fed until the scanner saw the end, or npos when it saw none.
std::string::size_type endOf(const std::string& text) {
    peer::JsonObjectScanner scanner;
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        if (scanner.feed(text[i])) {
            return i + 1;
        }
    }
    return std::string::npos;
}

TEST(JsonObjectScanner, EndsWithTheOutermostObject) {
    struct Case {
        const char* text;
        std::string::size_type end;
    } cases[] = {
        {R"j({"a":"b"}tail)j", 9},
        {R"j({"a":{"b":{}},"c":[{}]}{})j", 23},
        // Braces and quotes inside strings, escaped quotes and backslashes.
        {R"j({"a":"}{"})j", 10},
        {R"j({"a":"x\"}"})j", 12},
        {R"j({"a":"x\\"})j", 11},
        {R"j({"a":"x\\\"}"})j", 14},
        {R"j({"a":"\\\\"}})j", 12},
        {"}", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(endOf(c.text), c.end) << c.text;
    }
}

TEST(JsonObjectScanner, WaitsForTheRestOfAnOpenObject) {
    for (const char* text :
         {R"j({"a":"b")j", R"j({"a":"x\"})j", R"j({"a":{"b":1})j", R"j({"a":"\)j"}) {
        EXPECT_EQ(endOf(text), std::string::npos) << text;
    }
}

}  // namespace
