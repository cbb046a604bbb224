// SPDX-License-Identifier: Apache-2.0
// 1501, 1601, 1701: the USB gadget's adb and mass-storage functions.
#include <syslog.h>

#include <string>

#include "DataHandler.h"
#include "platform/DevicePaths.h"
#include "platform/Platform.h"
#include "platform/UsbConfig.h"
#include "text/Json.h"
#include "text/Util.h"

namespace ORLA {

bool DataHandler::USBCtrlFun(const std::string& payload) {
    static const char* const caller = "USBCtrlFun";
    if (payload.find(delimiter) == std::string::npos) {
        return false;
    }
    // Both values carry over from piece to piece, so a later piece applies them again.
    std::string adbValue;
    std::string umsValue;
    CheckedGadgetEdit edit(platform, caller);
    forEachObjectPiece(payload, delimiter, [&](const rapidjson::Document& document) {
        findString(document, "usb_adb", adbValue);
        findString(document, "usb_ums", umsValue);
        if (adbValue == "true" || adbValue == "false") {
            edit.switchFunction(GADGET_ADB, adbValue == "true");
        } else {
            adbValue.clear();
        }
        // Mass storage is switched in the running configuration only. After a failed edit
        // nothing more runs (nor is said).
        if (umsValue == "true") {
            if (!edit.failed()) {
                log(LOG_NOTICE, "%s - %s\n", caller, GADGET_UMS.enableText);
                edit.replaceTokens(GADGET_ACM_TOKEN);
                edit.appendToken(GADGET_UMS.token, false);
            }
        } else if (umsValue == "false") {
            if (!edit.failed()) {
                log(LOG_NOTICE, "%s - %s\n", caller, GADGET_UMS.disableText);
                edit.removeToken(GADGET_UMS.token, false);
            }
            if (!edit.failed()) {
                platform.runShell("sync");
            }
        } else {
            umsValue.clear();
        }
    });
    // An edit that did not happen is never answered as done (and nothing is restarted).
    if (edit.failed()) {
        edit.restore();
        return false;
    }
    edit.commit();
    if (adbValue.empty() && umsValue.empty()) {
        return false;
    }
    platform.runShell("sync");
    return true;
}

void DataHandler::afterUsbSwitch(Request& request, Outcome outcome) {
    if (outcome != Outcome::Success) {
        return;
    }
    sleepSeconds(1);
    // The gadget restart takes the serial device away.
    request.channel->closePort();
    log(LOG_NOTICE, "%s - restart S40usbdevice.sh\n", "dataReceived");
    platform.runShell(RESTART_USB_GADGET);
    if (request.code != protocol::kUsbFunctionsKeepDaemon) {
        platform.runShell(RESTART_DAEMON);
    }
}

}  // namespace ORLA
