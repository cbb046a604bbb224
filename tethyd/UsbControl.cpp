// 1501, 1601, 1701: the USB gadget's adb and mass-storage functions; 2111: the serial
// number in vendor storage.
#include <syslog.h>

#include <string>
#include <vector>

#include "DataHandler.h"
#include "PairingSteps.h"
#include "Platform.h"
#include "Util.h"

namespace ORLA {

// Edits the USB configuration; restarting the gadget is left to afterUsbSwitch. True means that at
// least one of the two values was "true" or "false" at the end.
bool DataHandler::USBCtrlFun(const std::string& payload) {
    static const char* const caller = "USBCtrlFun";
    if (payload.find(delimiter) == std::string::npos) {
        return false;
    }
    // Both values carry over from piece to piece, so a later piece applies them again.
    std::string adbValue;
    std::string umsValue;
    forEachObjectPiece(payload, delimiter, [&](const rapidjson::Document& document) {
        findString(document, "usb_adb", adbValue);
        findString(document, "usb_ums", umsValue);
        if (!adbValue.empty()) {
            if (adbValue == "true") {
                log(LOG_NOTICE, "%s - Enable adb\n", caller);
                device().runShell(
                    "sed -i '/usb_adb_en/d' /tmp/.usb_config /etc/init.d/.usb_config");
                device().runShell(
                    "echo usb_adb_en | tee -a /tmp/.usb_config /etc/init.d/.usb_config");
            } else if (adbValue == "false") {
                log(LOG_NOTICE, "%s - Disable adb\n", caller);
                device().runShell(
                    "sed -i '/usb_adb_en/d' /tmp/.usb_config /etc/init.d/.usb_config");
            } else {
                // Another word is forgotten, so later pieces do not carry it on and it does not
                // count as success: {"usb_adb":"yes"} alone returns false.
                adbValue.clear();
            }
        }
        if (!umsValue.empty()) {
            if (umsValue == "true") {
                log(LOG_NOTICE, "%s - Enable ums\n", caller);
                // The single > starts the file afresh, so it then holds exactly usb_acm_en and
                // usb_ums_en. Mass storage is switched in the /tmp copy alone, while adb is also
                // edited in /etc/init.d.
                device().runShell("echo usb_acm_en > /tmp/.usb_config");
                device().runShell("echo usb_ums_en >> /tmp/.usb_config");
            } else if (umsValue == "false") {
                log(LOG_NOTICE, "%s - Disable ums\n", caller);
                device().runShell("sed -i '/usb_ums_en/d' /tmp/.usb_config");
                device().runShell("sync");
            } else {
                umsValue.clear();
            }
        }
    });
    if (adbValue.empty() && umsValue.empty()) {
        return false;
    }
    device().runShell("sync");
    return true;
}

// Restarts the gadget after a successful switch; other outcomes leave it running. On success the
// request must have a channel, because it is used without a null test.
void DataHandler::afterUsbSwitch(Request& request, Outcome outcome) {
    if (outcome != Outcome::Success) {
        return;
    }
    sleepSeconds(1);
    // The gadget restart takes the serial device away.
    request.channel->closePort();
    log(LOG_NOTICE, "%s - restart S40usbdevice.sh\n", "dataReceived");
    platform.runShell("/etc/init.d/S40usbdevice.sh restart");
    // The daemon's restart comes last, since steps behind it could not count on running. The one
    // code excluded here restarts the gadget and keeps the daemon.
    if (request.code != protocol::kUsbFunctionsKeepDaemon) {
        platform.runShell("/etc/init.d/S41_tethyd restart");
    }
}

bool DataHandler::setSerNum(const std::string& payload) {
    static const char* const caller = "setSerNum";
    if (payload.find(delimiter) == std::string::npos) {
        return false;
    }
    std::string serialNumber;
    forEachObjectPiece(payload, delimiter, [&](const rapidjson::Document& document) {
        // A SerialNum found in a later piece replaces the one from an earlier piece.
        if (findString(document, "SerialNum", serialNumber)) {
            log(LOG_NOTICE, "%s - Get SerialNum %s\n", caller, serialNumber.c_str());
        }
    });
    if (serialNumber.empty()) {
        return false;
    }
    // The peer's text goes to the tool as one argument; no shell ever sees it.
    const std::vector<std::string> argv{"vendor_storage", "-w", "VENDOR_SN_ID", "-t",
                                        "string",         "-i", serialNumber};
    // Joined for the log alone: a serial number with spaces looks like several words there but is
    // still one argument in argv.
    std::string commandLine;
    for (const std::string& arg : argv) {
        commandLine += (commandLine.empty() ? "" : " ") + arg;
    }
    log(LOG_NOTICE, "%s - run %s\n", caller, commandLine.c_str());
    // Exit status 0 is the sole success; each other result is returned as false.
    return device().runProgram(argv) == 0;
}

}  // namespace ORLA
