// SPDX-License-Identifier: Apache-2.0
// The LED signal: one shell command per state change, run against a stand-in bus, whose
// launched bus always ends and which signals no process it did not launch.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "DataHandler.h"
#include "FakePlatform.h"
#include "platform/Led.h"

using tethytest::FakePlatform;
using tethytest::TempDir;

// <unistd.h> declares it only under _GNU_SOURCE.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

// A child process that only waits to be ended; stands for a bus daemon.
class Sleeper {
  public:
    Sleeper() {
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
        if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
    }
    ~Sleeper() { end(); }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    pid_t pid() const { return pid_; }
    // Ends it and tells the signal that ended it: SIGKILL, unless another fatal signal had
    // been sent before (the kernel fixes the exit code when the first one is sent).
    int end() {
        if (pid_ <= 0) {
            return 0;
        }
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

  private:
    pid_t pid_ = -1;
};

// Runs the LED command as the device does: its shell (busybox ash, which has `source`) with
// stand-ins for dbus-launch and dbus-send first on PATH, and /tmp/dbus_env moved into dir.
class LedCommand : public ::testing::Test {
  protected:
    TempDir dir;

    void SetUp() override {
        // dbus-launch announces a bus whose PID the test chooses.
        dir.write("/bin/dbus-launch",
                  "#!/bin/sh\n"
                  "echo \"DBUS_SESSION_BUS_ADDRESS='unix:path=/launched';\"\n"
                  "echo 'export DBUS_SESSION_BUS_ADDRESS;'\n"
                  "echo \"DBUS_SESSION_BUS_PID=$TEST_LAUNCHED_PID;\"\n");
        // dbus-send records the bus it sends on and its arguments, one a line.
        dir.write("/bin/dbus-send",
                  "#!/bin/sh\n"
                  "{ echo \"$DBUS_SESSION_BUS_ADDRESS\"; for a; do echo \"$a\"; "
                  "done; } >>\"$TEST_DIR/sent\"\n");
        ASSERT_EQ(chmod((dir.path() + "/bin/dbus-launch").c_str(), 0755), 0);
        ASSERT_EQ(chmod((dir.path() + "/bin/dbus-send").c_str(), 0755), 0);
    }

    void deviceEnv(const std::string& text) const { dir.write("/dbus_env", text); }

    // prelude goes before the command text (e.g. a function that records kills).
    int run(ORLA::LedState state, const std::string& launchedPid,
            const std::string& prelude = "") const {
        std::string command = ORLA::ledSignalCommand(state);
        const std::string fixed = "/tmp/dbus_env";
        const auto at = command.find(fixed);
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos) {
            command.replace(at, fixed.size(), dir.path() + "/dbus_env");
        }
        command = prelude + command;
        std::vector<std::string> env = {"PATH=" + dir.path() + "/bin:/usr/bin:/bin",
                                        "TEST_DIR=" + dir.path(),
                                        "TEST_LAUNCHED_PID=" + launchedPid, "SHELL=/bin/sh"};
        std::vector<char*> envp;
        envp.reserve(env.size() + 1);
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> args = {"busybox", "sh", "-c", command};
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, "busybox", nullptr, nullptr, argv.data(), envp.data()) != 0) {
            ADD_FAILURE() << "cannot start busybox sh (scripts/setup installs busybox)";
            return -1;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }

    std::string sent() const { return dir.exists("/sent") ? dir.read("/sent") : ""; }
    std::string kills() const { return dir.exists("/kills") ? dir.read("/kills") : ""; }
};

// The path and interface name the same four components, the last of them sys.
std::string pathOf(const std::string& interface) {
    std::string path = "/" + interface;
    for (char& c : path) {
        c = c == '.' ? '/' : c;
    }
    return path;
}

TEST_F(LedCommand, EachStateIsOneSignalOnTheDeviceBusAndTheLaunchedBusEnds) {
    struct Case {
        ORLA::LedState state;
        const char* arg;
    };
    for (const Case& c :
         {Case{ORLA::LED_PAIRING, "int32:20"}, Case{ORLA::LED_UPDATING, "int32:21"},
          Case{ORLA::LED_PAIR_COMPLETED, "int32:23"}, Case{ORLA::LED_UPDATE_FAIL, "int32:25"},
          Case{ORLA::LED_DP_CHECK, "int32:26"}}) {
        SCOPED_TRACE(c.arg);
        Sleeper launched;
        Sleeper device;
        deviceEnv(
            "DBUS_SESSION_BUS_ADDRESS='unix:path=/device'; export DBUS_SESSION_BUS_ADDRESS\n"
            "DBUS_SESSION_BUS_PID=" +
            std::to_string(device.pid()) + "\n");
        dir.write("/sent", "");
        const int status = run(c.state, std::to_string(launched.pid()));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);

        const std::string lines = sent();
        std::vector<std::string> got;
        for (size_t from = 0, end; (end = lines.find('\n', from)) != std::string::npos;
             from = end + 1) {
            got.push_back(lines.substr(from, end - from));
        }
        ASSERT_EQ(got.size(), 6u) << lines;
        const std::string interface = got[4].substr(0, got[4].rfind('.'));
        EXPECT_EQ(got, (std::vector<std::string>{"unix:path=/device", "--session", "--type=signal",
                                                 pathOf(interface), interface + ".update", c.arg}));
        EXPECT_EQ(std::count(got[3].begin(), got[3].end(), '/'), 4) << got[3];
        EXPECT_EQ(got[3].substr(got[3].size() - 4), "/sys");

        EXPECT_EQ(launched.end(), SIGTERM) << "the launched bus was not ended";
        EXPECT_EQ(device.end(), SIGKILL) << "the device's bus was signalled";
    }
}

TEST_F(LedCommand, WithoutTheDeviceFileTheLaunchedBusStillEnds) {
    Sleeper launched;
    run(ORLA::LED_UPDATING, std::to_string(launched.pid()));
    EXPECT_EQ(launched.end(), SIGTERM);
}

TEST_F(LedCommand, NeverSignalsAProcessItDidNotLaunch) {
    // kill is recorded, not sent: some of these would reach every process.
    const std::string recordKills = "kill() { echo \"$*\" >>\"$TEST_DIR/kills\"; }; ";
    Sleeper device;
    const std::string devicePid = std::to_string(device.pid());
    struct Case {
        const char* what;
        std::string launchedPid;
        std::string deviceEnv;
    };
    const std::string deviceBus =
        "DBUS_SESSION_BUS_ADDRESS='unix:path=/device'; export DBUS_SESSION_BUS_ADDRESS\n";
    const std::vector<Case> cases = {
        {"no PID", "", deviceBus},
        {"PID 0", "0", deviceBus},
        {"PID 1", "1", deviceBus},
        {"a negative PID", "-1", deviceBus},
        {"a leading zero", "01", deviceBus},
        {"not a number", "12x", deviceBus},
        {"the device bus's own PID", devicePid, deviceBus + "DBUS_SESSION_BUS_PID=" + devicePid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        deviceEnv(c.deviceEnv);
        dir.write("/sent", "");
        dir.write("/kills", "");
        run(ORLA::LED_PAIRING, c.launchedPid, recordKills);
        EXPECT_EQ(kills(), "");
        // The signal itself still goes out on the device's bus.
        EXPECT_EQ(sent().substr(0, sent().find('\n')), "unix:path=/device");
    }
    // A file that names another bus PID does not choose what is signalled.
    Sleeper launched;
    deviceEnv(deviceBus + "DBUS_SESSION_BUS_PID=" + devicePid + "\n");
    dir.write("/kills", "");
    run(ORLA::LED_PAIRING, std::to_string(launched.pid()), recordKills);
    EXPECT_EQ(kills(), std::to_string(launched.pid()) + "\n");
    EXPECT_EQ(device.end(), SIGKILL);
}

TEST(LedSignal, EachSignalIsOneShellCommandWhoseResultIsIgnored) {
    FakePlatform platform;
    platform.results[ORLA::ledSignalCommand(ORLA::LED_UPDATE_FAIL)] = 256;
    ORLA::signalLed(platform, ORLA::LED_UPDATE_FAIL);
    ORLA::signalLed(platform, ORLA::LED_PAIRING);
    EXPECT_EQ(platform.events(),
              (std::vector<std::string>{"system: " + ORLA::ledSignalCommand(ORLA::LED_UPDATE_FAIL),
                                        "system: " + ORLA::ledSignalCommand(ORLA::LED_PAIRING)}));
}

}  // namespace
