// SPDX-License-Identifier: Apache-2.0
// Which request each command line sends and which replies it waits for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Cli.h"
#include "CommandTable.h"
#include "Output.h"
#include "ReplyReader.h"

namespace {

using tethyctl::Kind;

// Checks the command table without a device: the words of a command line go through parseArgs,
// findCommand and planFor, and the plan that comes out is compared with fixed codes. plan() does
// this walk for both tests. The first test gives it whole command lines; the second walks
// kCommands by name and looks the awaited codes up with tethy::peer::findReply. argv points into
// the strings of the by-value parameter, so they must live until planFor has returned.
tethyctl::Plan plan(std::vector<std::string> words) {
    std::vector<char*> argv{const_cast<char*>("tethyctl")};
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    const tethyctl::Args args = tethyctl::parseArgs(static_cast<int>(argv.size()), argv.data());
    const tethyctl::Command* command = tethyctl::findCommand(args.positional.at(0));
    EXPECT_NE(command, nullptr);
    return tethyctl::planFor(*command, args);
}

TEST(CommandTable, RequestsAndTheRepliesTheyWaitFor) {
    struct Case {
        std::vector<std::string> words;
        uint16_t code;
        std::vector<uint16_t> expect;
        // False goes with an empty expect: update-failed sends 1221 and has no reply code to wait
        // for.
        bool replies;
    };
    const Case cases[] = {
        {{"alive"}, 1001, {1002}, true},
        {{"pair-data"}, 3201, {3202, 3203}, true},
        {{"fw-version"}, 1801, {1802, 1803}, true},
        {{"update"}, 1201, {1204}, true},
        {{"update-result"}, 1201, {1202, 1203}, true},
        {{"update-failed", "1221"}, 1221, {}, false},
        {{"upgrade-state"}, 2401, {2402, 2403, 2404}, true},
        {{"dp-check"}, 2801, {2802, 2803, 2804}, true},
        {{"led", "fail"}, 3101, {3102}, true},
        {{"usb", "--adb", "on", "--keep-daemon"}, 1701, {1702, 1703}, true},
        {{"usb", "--ums", "off", "--code", "1601"}, 1601, {1602, 1603}, true},
        {{"cmd-version"}, 3001, {3002}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.front() + (c.words.size() > 1 ? " " + c.words[1] : ""));
        const tethyctl::Plan p = plan(c.words);
        EXPECT_EQ(p.code, c.code);
        EXPECT_EQ(p.expect, c.expect);
        EXPECT_EQ(p.replies, c.replies);
        // update and update-result both carry code 1201, so the kind is what sets them apart.
        EXPECT_EQ(p.kind, c.words.front() == "update-result" ? Kind::Listen : Kind::Request);
    }
}

// Every reply a command waits for is shown under that command's name.
TEST(CommandTable, AwaitedRepliesAreNamedAfterTheirCommand) {
    for (const tethyctl::Command& command : tethyctl::kCommands) {
        if (command.code == 0 || command.build != nullptr) {
            continue;  // the arguments choose the request
        }
        const tethyctl::Plan p = plan({command.name});
        for (uint16_t code : p.expect) {
            const tethy::peer::ReplyInfo* info = tethy::peer::findReply(code);
            // An assertion that ends the test, because info is dereferenced below.
            ASSERT_NE(info, nullptr) << code;
            const std::string name = command.name;
            // update-result waits for 1202 and 1203, which the tool shows under the name update,
            // so its name cannot match here.
            EXPECT_TRUE(name == info->command || name == "fw-version" || name == "update-result")
                << name << " " << code << " " << info->command;
        }
    }
}

}  // namespace
