// SPDX-License-Identifier: Apache-2.0
// 1201: the firmware update and, after the reboot, its result; 1211, 1221, 1231: failures
// the peer reports; 2901, 3101: the LED for an update.
#include <syslog.h>

#include <string>

#include "DataHandler.h"
#include "platform/DevicePaths.h"
#include "platform/Led.h"
#include "platform/Platform.h"
#include "text/Util.h"

namespace ORLA {

void DataHandler::runUpdate() {
    sleepSeconds(2);
    platform.runShell(RUN_UPDATE_SCRIPT);

    // The script leaves the result file behind only when it applied an update.
    const std::string resultFile = platform.path(UPDATE_RESULT_FILE);
    std::string result;
    if (platform.readFile(resultFile, result) != FileRead::CannotOpen) {
        platform.runShell("echo 'result=Success' >> " + resultFile);
        platform.runShell("sync");
        log(LOG_NOTICE, "upgrade completed. please reboot\n");
    } else {
        platform.runShell("echo 'result=Failure' >> " + resultFile);
        platform.runShell("sync");
    }

    sleepSeconds(2);
    log(LOG_NOTICE, "%s - after update, reboot\n", "dataReceived");
    platform.runShell("reboot");
}

void DataHandler::DoUpdateFail(uint16_t code) {
    log(LOG_NOTICE, "Update failed. error code:%d\n", static_cast<int>(code));
    log(LOG_NOTICE, "%s - Set LED to update fail status\n", "DoUpdateFail");
    signalLed(platform, LED_UPDATE_FAIL);
    platform.runShell("sync");
}

void DataHandler::ctrlLEDtoUpdating() {
    log(LOG_NOTICE, "%s - Set LED to updating status\n", "ctrlLEDtoUpdating");
    signalLed(platform, LED_UPDATING);
}

void DataHandler::ctrlLEDtoUpdateFail() {
    log(LOG_NOTICE, "%s - Set LED to update fail status\n", "ctrlLEDtoUpdateFail");
    signalLed(platform, LED_UPDATE_FAIL);
}

void DataHandler::reportUpdateResult(DevCommunication* channel) {
    std::string content;
    if (platform.readFile(platform.path(UPDATE_RESULT_FILE), content) == FileRead::CannotOpen) {
        log(LOG_NOTICE, "Zelk is not under Update process.\n");
        return;
    }

    // The first line that mentions "result=" decides; other lines are the script's.
    std::string value;
    for (const std::string& line : splitString(content, "\n")) {
        if (line.find("result=") != std::string::npos) {
            value = line.substr(line.find('=') + 1);
            break;
        }
    }

    log(LOG_NOTICE, "Update completed. Result:%s\n", value.c_str());
    sleepSeconds(1);
    const Outcome outcome = value == "Success" ? Outcome::Success : Outcome::Failure;
    const int sent = channel->sendCode(protocol::replyCode(protocol::kRunUpdate, outcome, true));

    if (sent == 0) {
        platform.runShell("rm " + platform.path(UPDATE_RESULT_FILE));
    } else {
        // Deleting it now would lose the only record of the update; the next start reports it.
        log(LOG_NOTICE, "Update result not sent, kept for the next start.\n");
    }
    platform.runShell("sync");
    sleepSeconds(1);
}

}  // namespace ORLA
