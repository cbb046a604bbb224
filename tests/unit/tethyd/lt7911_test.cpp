// SPDX-License-Identifier: Apache-2.0
// The LT7911 upgrade: image mount, check-list validation, the flash thread and its state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "DataHandler.h"
#include "FakePlatform.h"
#include "HandlerTest.h"
#include "text/Util.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using tethytest::FakePlatform;

// The fake records runShellIn as "system@<working directory>: <command>", so this is umount run
// from "/". A shell whose working directory lay inside /mnt/ums would itself keep the mount busy.
const char* const kUmount = "system@/: umount /mnt/ums/";
// Ends in a space because it serves as a prefix: the shell-quoted firmware name follows it
// directly in the command and in the recorded event.
const char* const kTool = "lt7911d_update /dev/i2c-4 ";

// Runs the checksum command for real below the temporary root and holds the flashing tool
// until the test lets it finish with a chosen status.
class DevicePlatform : public FakePlatform {
  public:
    explicit DevicePlatform(const std::string& root) : FakePlatform(root), root_(root) {}

    // The base class is called first for every command, so the event is recorded even while the
    // tool is held. Then there are three ways out: a checksum check of a list in the image runs
    // for real, the flashing tool blocks its calling thread until releaseTool, and anything else
    // returns the scripted result.
    int runShellIn(const std::string& command, const std::string& workDir) override {
        const int scripted = FakePlatform::runShellIn(command, workDir);
        const std::string check = "md5sum -c '";
        // The root is inserted right after the opening quote: "md5sum -c '/mnt/ums/fw.md5'"
        // becomes "md5sum -c '<root>/mnt/ums/fw.md5'", the closing quote coming along with the
        // rest of the command. The cd is needed as well, since the names inside a list are
        // resolved against the working directory. Standard input is /dev/null, so a list entry "-"
        // cannot wait for a terminal.
        if (command.rfind(check + "/mnt/ums/", 0) == 0) {
            // The command names the device path; here the image lives below the root.
            const std::string real = "cd " + ORLA::shellQuote(root_ + workDir) + " && " + check +
                                     root_ + command.substr(check.size()) +
                                     " >/dev/null 2>&1 </dev/null";
            // A wait status rather than an exit code: 0 when each listed file matches, 256 when
            // md5sum exits with 1.
            return std::system(real.c_str());
        }
        if (command.rfind(kTool, 0) != 0) {
            return scripted;
        }
        // From here on this is the upgrade thread. The wait gives the mutex up while it blocks,
        // which lets waitForTool and releaseTool take it.
        std::unique_lock<std::mutex> lock(mutex_);
        toolStarted_ = true;
        changed_.notify_all();
        // Waiting on the flag and not just on the notification lets a release that came before the
        // tool started count too. released_ is never reset, so later tool runs on the same
        // platform pass straight through.
        changed_.wait(lock, [this] { return released_; });
        return toolStatus_;
    }

    // Gives up after 30 seconds and returns false, so an upgrade that never reaches the tool fails
    // the test instead of hanging it. toolStarted_ is never reset, so only the first start can be
    // waited for.
    bool waitForTool() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return toolStarted_; });
    }

    // The status is in the form system() returns: 0 for success, 256 for exit code 1. It is set
    // under the same lock as released_, so the woken tool thread sees both. A second call could
    // still replace it before that thread wakes; the tests therefore wait for the upgrade before
    // the fixture's destructor releases again.
    void releaseTool(int status) {
        std::lock_guard<std::mutex> lock(mutex_);
        toolStatus_ = status;
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::string root_;
    // Guards the three fields below, which the test thread and the upgrade thread share.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool toolStarted_ = false;
    bool released_ = false;
    int toolStatus_ = 0;
};

// Lays out the mounted image below the temporary root: fw.bin with a valid check list fw.md5, and
// other.bin, which that list does not name. A test starts an upgrade, waits until the tool is
// held, looks at the events so far, then releases the tool and waits for the thread before it
// reads the final state.
struct Lt7911Test : tethytest::HandlerTest<DevicePlatform> {
    Lt7911Test() {
        root.write("/mnt/ums/fw.bin", "firmware image\n");
        root.write("/mnt/ums/other.bin", "another image\n");
        md5sum("fw.bin", "fw.md5");
    }
    ~Lt7911Test() override {
        // Never leave an upgrade thread behind on a platform that is about to go away.
        platform.releaseTool(256);
        // Has to follow the release: a tool still held would keep this wait from ever ending.
        handler.waitForUpgrades();
    }

    // A check list made by the real tool in the image directory.
    void md5sum(const std::string& args, const std::string& list) {
        // args goes in unquoted so that it can carry options and several files; a caller with an
        // odd file name quotes it itself. list is relative to the image directory, so "../x.md5"
        // lands in /mnt.
        const std::string command = "cd " + ORLA::shellQuote(root.path() + "/mnt/ums") +
                                    " && md5sum " + args + " > " + ORLA::shellQuote(list);
        // A failed ASSERT only leaves this helper; the calling test goes on.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    bool upgrade(const std::string& request) { return handler.lt7911Upgrade(request); }

    // What the peer hears for 2401.
    std::string query() {
        // Not cleared: the tests look at the events before it too.
        const std::string chunk = tethytest::requestBytes(2401);
        // Goes through the dispatcher like a request from the peer. The answer follows the upgrade
        // state: 2402 before an upgrade and after a good one, 2403 after a failed flash, 2404
        // while flashing.
        handler.dataReceived(chunk.data(), static_cast<int>(chunk.size()), &channel, 0);
        const auto replies = channel.replies();
        // Replies add up over the test, so the newest one belongs to this query.
        return replies.empty() ? std::string() : replies.back();
    }

    std::vector<std::string> toolEvents() const {
        return platform.eventsWith(std::string("system@/mnt/ums: ") + kTool);
    }
};

TEST_F(Lt7911Test, VerifiedFirmwareIsFlashedAndTheImageUnmountedAfterwards) {
    EXPECT_EQ(query(), "sendCode: 2402");
    ASSERT_TRUE(upgrade(R"({"name":"fw.md5","version":"1.0"}#)"));
    ASSERT_TRUE(platform.waitForTool());

    const std::string check = "md5sum -c '/mnt/ums/fw.md5'";
    // Taken while the tool is held. The image must not be unmounted yet, because the tool still
    // has to read fw.bin from it.
    const auto events = platform.events();
    EXPECT_THAT(events, Contains("system@/mnt/ums: " + check));
    EXPECT_THAT(events, Contains("log: Find lt7911 fw: " + check + "\n"));
    EXPECT_THAT(events, Contains("log: lt7911 updating....\n"));
    EXPECT_THAT(events, Contains("log: lt7911 upgrade request completed.\n"));
    EXPECT_THAT(toolEvents(), ElementsAre("system@/mnt/ums: lt7911d_update /dev/i2c-4 'fw.bin'"));
    EXPECT_THAT(events, Not(Contains(kUmount)));
    EXPECT_EQ(query(), "sendCode: 2404");

    platform.releaseTool(0);
    handler.waitForUpgrades();
    EXPECT_EQ(handler.upgradeStateNow(), 1U);
    EXPECT_EQ(query(), "sendCode: 2402");
    EXPECT_THAT(platform.eventsWith("system@/:"), ElementsAre(kUmount));
}

TEST_F(Lt7911Test, FailedFlashLeavesTheImageMounted) {
    ASSERT_TRUE(upgrade(R"({"name":"fw.md5","version":"1.0"}#)"));
    ASSERT_TRUE(platform.waitForTool());
    // 256 is exit code 1 as a wait status.
    platform.releaseTool(256);
    handler.waitForUpgrades();
    EXPECT_EQ(handler.upgradeStateNow(), 2U);
    EXPECT_EQ(query(), "sendCode: 2403");
    EXPECT_THAT(platform.events(), Not(Contains(kUmount)));
}

TEST_F(Lt7911Test, RequestWhileFlashingIsRefused) {
    ASSERT_TRUE(upgrade(R"({"name":"fw.md5","version":"1.0"}#)"));
    ASSERT_TRUE(platform.waitForTool());
    // Drops the first request's events, so the exact match below proves that the refused one ran
    // no command at all. An unmount here would hit the image that the tool is using.
    platform.clear();
    EXPECT_FALSE(upgrade(R"({"name":"fw.md5","version":"1.0"}#)"));
    EXPECT_THAT(platform.events(), ElementsAre("log: --- upgrade is in prograss\n"));
    EXPECT_EQ(handler.upgradeStateNow(), 3U);
}

TEST_F(Lt7911Test, OneRequestFlashesTheChipOnce) {
    ASSERT_TRUE(upgrade(R"({"name":"fw.md5","version":"1"}#{"name":"fw.md5","version":"2"}#)"));
    ASSERT_TRUE(platform.waitForTool());
    EXPECT_EQ(toolEvents().size(), 1U);
    // The second object is valid too, but it is not even checked once the first has started a
    // flash.
    EXPECT_EQ(platform.eventsWith("system@/mnt/ums: md5sum").size(), 1U);
}

// The firmware name is the list name with a final .md5 exchanged for .bin: "a.b.md5" gives
// "a.b.bin", and "fw", which has no such ending, gives "fw.bin". Line feeds are dropped from the
// name first, so "f\nw.md5" is fw.md5. The list may name its file with the binary mark, with "./"
// in front or after other files, and pieces that are not complete requests are passed over.
TEST_F(Lt7911Test, NamesAndListFormsThatReachTheTool) {
    struct Case {
        const char* request;
        const char* files;  // md5sum arguments, run in the image directory
        const char* list;
        const char* firmware;
    } cases[] = {
        {R"(#{"name":"a.b.md5","version":"1"})", "a.b.bin", "a.b.md5", "a.b.bin"},
        {R"({"name":"fw","version":"1"}#)", "fw.bin", "fw", "fw.bin"},
        {R"({"name":"f\nw.md5","version":"1\n"}#)", "fw.bin", "fw.md5", "fw.bin"},
        {R"({"name":"fw.md5","version":"1"}#)", "-b fw.bin", "fw.md5", "fw.bin"},
        {R"({"name":"fw.md5","version":"1"}#)", "./fw.bin", "fw.md5", "fw.bin"},
        {R"({"name":"fw.md5","version":"1"}#)", "other.bin fw.bin", "fw.md5", "fw.bin"},
        {R"(junk#{"name":"fw.md5"}#{"name":"fw.md5","version":"1"})", "fw.bin", "fw.md5", "fw.bin"},
        {R"({"name":"sub/fw.md5","version":"1"}#)", "sub/fw.bin", "sub/fw.md5", "sub/fw.bin"},
        // Would read as an option of the tool.
        {R"({"name":"-x.md5","version":"1"}#)", "-- -x.bin", "-x.md5", "./-x.bin"},
    };
    root.write("/mnt/ums/a.b.bin", "dotted\n");
    root.write("/mnt/ums/sub/fw.bin", "nested\n");
    root.write("/mnt/ums/-x.bin", "dashed\n");
    for (const auto& c : cases) {
        // Each row needs its own platform, as the started and released flags never go back, and
        // its own handler, so that its state starts afresh. The handler is declared second and so
        // is destroyed first.
        DevicePlatform device(root.path());
        ORLA::DataHandler fresh(device);
        md5sum(c.files, c.list);
        std::string request = c.request;
        EXPECT_TRUE(fresh.lt7911Upgrade(request)) << c.request;
        // May come before the upgrade thread reaches the tool; the flag stays set, so no
        // waitForTool is needed.
        device.releaseTool(0);
        fresh.waitForUpgrades();
        EXPECT_THAT(
            device.eventsWith("system@/mnt/ums: lt7911d_update"),
            ElementsAre(std::string("system@/mnt/ums: ") + kTool + ORLA::shellQuote(c.firmware)))
            << c.request;
    }
}

TEST_F(Lt7911Test, RequestsThatStartNothingUnmountTheImage) {
    root.write("/mnt/ums/bad.md5", "00000000000000000000000000000000  bad.bin\n");
    root.write("/mnt/ums/bad.bin", "bad\n");
    md5sum("other.bin", "lists-other.md5");  // passes the check, but says nothing of its .bin
    root.write("/mnt/ums/lists-other.bin", "unverified\n");
    const char* const requests[] = {
        R"({"name":"fw.md5","version":"1.0"})",  // no delimiter at all
        R"({"name":"bad.md5","version":"1"}#)",
        R"({"name":"missing.md5","version":"1"}#)",
        R"({"name":"lists-other.md5","version":"1"}#)",
        R"({"name":"fw.md5","version":""}#)",
        R"({"name":"fw.md5","version":1}#)",
        R"({"name":"fw.md5"}#)",
        R"({"name":"\n","version":"1"}#)",
        R"({"name":"fw.md5","version":"1"} garbage#)",
        R"(["fw.md5","1"]#)",
        "#",
    };
    for (const char* request : requests) {
        platform.clear();
        EXPECT_FALSE(upgrade(request)) << request;
        EXPECT_THAT(toolEvents(), IsEmpty()) << request;
        EXPECT_EQ(platform.events().back(), kUmount) << request;
        // A request that never reached the tool leaves state 0; state 2 is for a flash that ran
        // and failed.
        EXPECT_EQ(handler.upgradeStateNow(), 0U) << request;
    }
}

TEST_F(Lt7911Test, NamesOutsideTheImageOrWithShellSyntaxStayInert) {
    // Valid lists one level up, and a checked file whose name is shell syntax.
    md5sum("fw.bin", "../x.md5");
    // Makes "ok/../../x.md5" lead to the same existing list.
    root.mkdirs("/mnt/ums/ok");
    // Would create the files pwned and pwned2 if a shell ever expanded the name.
    const std::string nasty = "fw$(touch pwned)`touch pwned2`";
    root.write("/mnt/ums/" + nasty + ".bin", "odd\n");
    md5sum(ORLA::shellQuote(nasty + ".bin"), nasty + ".md5");

    for (const char* name : {"../x.md5", "ok/../../x.md5", "/etc/x.md5"}) {
        platform.clear();
        EXPECT_FALSE(upgrade(std::string(R"({"name":")") + name + R"(","version":"1"}#)")) << name;
        // Only the mount query and the unmount ran, so the name was refused before md5sum saw it.
        EXPECT_THAT(platform.eventsWith("system"),
                    ElementsAre("system: df | grep /mnt/um", kUmount))
            << name;
    }

    // Lists that pass md5sum -c only by reading outside the image: there a device node or
    // the standard input ("-") could block the receive thread for ever.
    const std::string empty = "d41d8cd98f00b204e9800998ecf8427e";  // of an empty file
    root.write("/mnt/outside.bin", "");
    // The valid fw.bin line stays in front of each extra line, so the extra line alone causes the
    // refusal.
    const std::string listed = root.read("/mnt/ums/fw.md5");
    // The spellings vary the separator, the escape and binary marks, and the order of digest and
    // name, so a check that knows only the common form would let some through.
    for (const std::string& line :
         {empty + "  /dev/null", empty + "\t/dev/null", " \\" + empty + "  /dev/null",
          empty + " *../outside.bin", empty + "  ok/../../outside.bin", empty + "  -\r",
          "MD5(/dev/null)= " + empty, "MD5 (ok/../../outside.bin) = " + empty}) {
        root.write("/mnt/ums/fw.md5", listed + line + "\n");
        platform.clear();
        EXPECT_FALSE(upgrade(R"({"name":"fw.md5","version":"1"}#)")) << line;
        EXPECT_THAT(platform.eventsWith("system"),
                    ElementsAre("system: df | grep /mnt/um", kUmount))
            << line;
    }

    platform.clear();
    ASSERT_TRUE(upgrade(R"({"name":")" + nasty + R"(.md5","version":"1"}#)"));
    ASSERT_TRUE(platform.waitForTool());
    EXPECT_THAT(toolEvents(), ElementsAre(std::string("system@/mnt/ums: ") + kTool +
                                          ORLA::shellQuote(nasty + ".bin")));
    for (const auto& event : platform.eventsWith("system")) {
        // In single quotes the name follows a space and a quote; directly after a space it would
        // be open to the shell.
        EXPECT_THAT(event, Not(HasSubstr(" " + nasty))) << event;
    }
    // The checksum command ran for real with the image directory as its working directory, so an
    // expansion there would have left these files.
    EXPECT_FALSE(root.exists("/mnt/ums/pwned"));
    EXPECT_FALSE(root.exists("/mnt/ums/pwned2"));
}

TEST_F(Lt7911Test, MountsTheImageWhenNeeded) {
    const std::string df = "df | grep /mnt/um";
    const std::string mount = "mount /userdata/ums_shared.img /mnt/ums/";
    // grep exits with 1 when it finds no line, which means the image is not mounted.
    platform.results[df] = 256;
    platform.results[mount] = 256;
    EXPECT_FALSE(upgrade(R"({"name":"fw.md5","version":"1"}#)"));
    // After a failed mount there is nothing to unmount, so no umount follows.
    EXPECT_THAT(platform.events(),
                ElementsAre("system: " + df, "log: mount ums image.\n", "system: " + mount,
                            "log: upgrade lt7911 failed: mount ums error.\n"));

    platform.clear();
    platform.results[mount] = 0;
    // df still reports no mount, but it is not asked again: a mount command that returns 0 is
    // enough to go on.
    EXPECT_TRUE(upgrade(R"({"name":"fw.md5","version":"1"}#)"));
    EXPECT_THAT(platform.eventsWith("system: "), ElementsAre("system: " + df, "system: " + mount));
    for (const auto& entry : platform.logs()) {
        EXPECT_EQ(entry.first, LOG_NOTICE) << entry.second;
    }
}

}  // namespace
