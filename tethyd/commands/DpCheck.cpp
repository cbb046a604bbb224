// SPDX-License-Identifier: Apache-2.0
// 2801: when the USB link carries DisplayPort, the main application has to give way; the
// zZelkDaemon that would restart it goes too.
#include <signal.h>
#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "DataHandler.h"
#include "FrozenTexts.h"
#include "platform/DevicePaths.h"
#include "platform/Led.h"
#include "platform/Platform.h"
#include "text/Util.h"

namespace ORLA {

namespace {

constexpr int kZelkPolls = 20;
constexpr unsigned kPollIntervalMs = 500;
constexpr unsigned kAfterKillMs = 200;
constexpr int kLineSize = 96;

// The first decimal number of pidof's output, or -1. A zero or negative PID would make
// kill(2) hit our own process group or every process, so only real PIDs come back.
pid_t firstPid(const char* text) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value <= 0 || value > INT_MAX) {
        return -1;
    }
    return static_cast<pid_t>(value);
}

}  // namespace

Outcome DataHandler::checkDpSupport() {
    bool supported = false;
    auto hdp = platform.readCommand(READ_LT7911_HDP);
    if (!hdp) {
        log(LOG_NOTICE, "Failed to run command\n");
    } else {
        char line[kLineSize] = {'0'};
        while (hdp->readLine(line, kLineSize)) {
            if (line[0] == '1') {
                supported = true;
                break;
            }
        }
        log(LOG_NOTICE, "%s - rx_hdp=%s, supported is %d\n", "checkDpSupport", line,
            supported ? 1 : 0);
        hdp->close();
    }
    if (!supported) {
        log(LOG_NOTICE, "USB doesn't support DP\n");
        signalLed(platform, LED_DP_CHECK);
        return Outcome::Failure;
    }

    platform.runShell(STOP_WIFI_SUPPLICANT);
    auto pidof = platform.readCommand(FIND_MAIN_APPLICATION);
    int polls = zelkDaemonKilled ? 1 : kZelkPolls;
    char line[kLineSize] = {};
    bool found = false;
    while (pidof) {
        log(LOG_NOTICE, TEXT_POLL_TIME, polls);
        if (pidof->readLine(line, kLineSize)) {
            found = true;
            break;
        }
        if (--polls < 0) {
            break;
        }
        platform.sleepMs(kPollIntervalMs);
    }

    if (found) {
        log(LOG_NOTICE, "find Zelk PID\n");
        pidof->close();
        const pid_t pid = firstPid(line);
        const int ret = pid > 0 ? platform.sendSignal(pid, SIGKILL) : -1;
        log(LOG_NOTICE, "kill pid: %d ,ret:%d\n", static_cast<int>(pid), ret);
        platform.sleepMs(kAfterKillMs);
        signalLed(platform, LED_DP_CHECK);
        return Outcome::Success;
    }

    log(LOG_NOTICE, "Can't find Zelk PID\n");
    kill_zZelkDaemon();
    if (pidof) {
        pidof->close();
    }
    signalLed(platform, LED_DP_CHECK);
    return Outcome::Other;
}

void DataHandler::kill_zZelkDaemon() {
    std::vector<std::string> names;
    if (!platform.readDirectory(platform.path(INIT_DIR), names)) {
        log(LOG_NOTICE, "%s - Can not open %s\n", "kill_zZelkDaemon", INIT_DIR);
        zelkDaemonKilled = false;
        return;
    }
    zelkDaemonKilled = false;
    for (const auto& name : names) {
        if (name.find("zZelkDaemon") == std::string::npos) {
            continue;
        }
        log(LOG_NOTICE, "%s - Find %s\n", "kill_zZelkDaemon", name.c_str());
        // The entry name is a file name; quoted, it stays one word for the shell.
        const std::string command = "killall " + shellQuote(name);
        log(LOG_NOTICE, "%s - command: %s\n", "kill_zZelkDaemon", command.c_str());
        platform.runShell(command);
        zelkDaemonKilled = true;
        break;
    }
}

}  // namespace ORLA
