// SPDX-License-Identifier: Apache-2.0
// Version comparison and the check of a peer's offered firmware against the running one.
#include <gtest/gtest.h>
#include <syslog.h>

#include <iterator>
#include <string>
#include <vector>

#include "FakePlatform.h"
#include "Versions.h"
#include "text/FwVersion.h"

namespace {

using tethytest::FakePlatform;
using tethytest::kVersionOrders;

const std::string kVersionCommand = tethytest::kVersionCommand;

int sign(int32_t v) {
    return v > 0 ? 1 : (v < 0 ? -1 : 0);
}

TEST(CompareVersions, NumericPerComponentOverTheShorterList) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"1.2.3.4", "1.2.3.4\r", 0}, {"1.0.0.0", "0", 1},    // no usable running version
        {"0.9.9.9", "0", 0},         {"1.0.0.0", "abc", 1},  // no digits reads as 0
        {"1.0", " +1.x", 0},  // strtol: white space, sign, digits up to a non-digit
        {"0.0.0.0", "-1", 1},
    };
    for (const auto& c : kVersionOrders) {
        EXPECT_EQ(sign(ORLA::compareVersions(c.offered, c.running)), c.order)
            << c.offered << " vs " << c.running;
    }
    for (const auto& c : cases) {
        EXPECT_EQ(sign(ORLA::compareVersions(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(CompareVersions, DifferenceWrapsInThirtyTwoBits) {
    // INT32_MAX - (-1) does not fit an int32_t: the two's-complement difference is negative.
    EXPECT_LT(ORLA::compareVersions("2147483647", "-1"), 0);
    if (sizeof(long) == 8) {
        // Only the low 32 bits count: 2^32 + 1 compares like 1.
        EXPECT_EQ(ORLA::compareVersions("4294967297", "1"), 0);
    }
}

TEST(CheckFwVersion, ComparesAgainstTheRunningVersion) {
    struct Case {
        const char* peer;
        std::string output;  // of the RK_VERSION command
        bool newer;
    };
    std::vector<Case> cases;
    for (const auto& c : kVersionOrders) {
        cases.push_back({c.offered, std::string(c.running) + "\n", c.order > 0});
    }
    const Case more[] = {
        // The \r keeps it from matching, but it is the last line and its digits count.
        {"1.2.3.5", "1.2.3.4\r\n", true},
        {"1.2.3.4", "1.2.3.4\r\n", false},
        // No RK_VERSION line at all: running version "0".
        {"1.0.0.0", "", true},
        {"0.9.9.9", "", false},
        // Last line empty and nothing matched: "0".
        {"1.0.0.0", "7\n\n", true},
        // Only the second line is a dotted quad: it is used.
        {"1.5.0.0", "1.9\n1.2.3.4\n", true},
        {"1.0.0.0", "0.1\n2.0.0.0\n", false},
        // Both are dotted quads: the first one is used.
        {"1.5.0.0", "1.2.3.4\n9.9.9.9\n", true},
        // A line longer than 95 bytes arrives in pieces; the tail that matches is used.
        {"1.2.3.4", std::string(95, 'x') + "1.2.3.4\n", false},
        {"1.2.3.5", std::string(95, 'x') + "1.2.3.4\n", true},
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));
    for (const auto& c : cases) {
        FakePlatform platform;
        platform.outputs[kVersionCommand] = c.output;
        EXPECT_EQ(ORLA::checkFwVersion(platform, c.peer), c.newer)
            << c.peer << " vs output \"" << c.output << "\"";
        EXPECT_EQ(platform.events(), std::vector<std::string>{"popen: " + kVersionCommand});
    }
}

TEST(CheckFwVersion, RejectsANonDottedQuadWithoutReadingTheRunningVersion) {
    const char* peers[] = {"1.2.3",     "1.2.3.4 ", " 1.2.3.4", "1.2.3.4\n", "a.b.c.d",
                           "1.2.3.4.5", "",         "1..2.3",   "+1.2.3.4",  "1.2.3.-4"};
    for (const char* peer : peers) {
        FakePlatform platform;
        platform.outputs[kVersionCommand] = "0.0.0.1\n";
        EXPECT_FALSE(ORLA::checkFwVersion(platform, peer)) << '"' << peer << '"';
        EXPECT_TRUE(platform.events().empty()) << '"' << peer << '"';
    }
    FakePlatform platform;
    EXPECT_FALSE(ORLA::checkFwVersion(platform, nullptr));
    EXPECT_TRUE(platform.events().empty());
}

TEST(GetRkVersion, StopsReadingAtTheFirstDottedQuad) {
    FakePlatform platform;
    platform.outputs[kVersionCommand] = "1.2.3.4\n5.6.7.8\n";
    EXPECT_EQ(ORLA::getRkVersion(platform), "1.2.3.4");
    EXPECT_EQ(platform.readCount(kVersionCommand), 1);
}

TEST(GetRkVersion, CommandThatCannotStart) {
    FakePlatform platform;
    platform.unstartable.insert(kVersionCommand);
    EXPECT_EQ(ORLA::getRkVersion(platform), "");
    EXPECT_EQ(platform.logs(),
              (std::vector<std::pair<int, std::string>>{{LOG_NOTICE, "Failed to run command\n"}}));

    platform.clear();
    EXPECT_FALSE(ORLA::checkFwVersion(platform, "9.9.9.9"));
    EXPECT_EQ(platform.logTexts(), std::vector<std::string>{"Failed to run command\n"});
}

}  // namespace
