// SPDX-License-Identifier: Apache-2.0
// Every code outside the command table: old peers send bare "#"-separated JSON (pairing,
// USB functions, update, sync, reboot) and get a tagged text back.
#include <syslog.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Commands.h"
#include "DataHandler.h"
#include "FrozenTexts.h"
#include "commands/Pairing.h"
#include "platform/DevicePaths.h"
#include "platform/Led.h"
#include "platform/Platform.h"
#include "platform/UsbConfig.h"
#include "text/FwVersion.h"
#include "text/Util.h"

namespace ORLA {

namespace {

using protocol::legacy::kPairTag;
using protocol::legacy::kUpdateTag;

const char* const caller = "dataReceivedOld";

struct OldRequest {
    PairingRequest pairing;
    std::string usb_adb_en;
    std::string usb_ums_en;
    std::string update;
    std::string sync;
    std::string reboot;
};

OldRequest readOldRequest(const rapidjson::Value& root) {
    OldRequest request;
    request.pairing = readPairingRequest(root);
    request.usb_adb_en = jsonString(root, "usb_adb_en");
    request.usb_ums_en = jsonString(root, "usb_ums_en");
    request.update = jsonString(root, "update");
    request.sync = jsonString(root, "sync");
    request.reboot = jsonString(root, "reboot");
    return request;
}

// The old protocol is outside the command table, so it answers here rather than through the
// dispatcher: each piece of a request gets its tagged text as it is handled, an update's
// before the reboot it ends in.
void reply(DevCommunication* channel, uint32_t tag, const char* field) {
    if (channel != nullptr) {
        channel->sendString(tag, {field});
    }
}

void closeChannel(DevCommunication* channel) {
    if (channel != nullptr) {
        channel->closePort();
    }
}

}  // namespace

void DataHandler::dataReceivedOld(const char* data, int length, DevCommunication* channel,
                                  int reserved) {
    (void)reserved;
    const std::string text = data == nullptr || length <= 0
                                 ? std::string()
                                 : std::string(data, strnlen(data, static_cast<size_t>(length)));
    // The text carries Wi-Fi keys: only its length is logged.
    log(LOG_NOTICE, "%s - Data: %s,  len:%d\n", caller, std::to_string(text.size()).c_str(),
        length);
    if (text.find(delimiter) == std::string::npos) {
        return;
    }
    bool pairingFailed = false;
    // Any JSON value counts, not only objects: a piece that is no object pairs with nothing.
    forEachJsonPiece(text, delimiter, [&](const rapidjson::Document& document) {
        const OldRequest request = readOldRequest(document);

        if (!request.update.empty()) {
            if (request.update == "true") {
                reply(channel, kUpdateTag, protocol::legacy::kUpdateAck);
                log(LOG_NOTICE, "%s - update\n", caller);
                platform.runShell(RUN_UPDATE_SCRIPT);
                log(LOG_NOTICE, "%s - after update, reboot\n", caller);
                platform.runShell("reboot");
            } else {
                log(LOG_NOTICE, "%s - Set LED to update fail status\n", caller);
                signalLed(platform, LED_UPDATE_FAIL);
                platform.runShell("sync");
            }
            return false;
        }
        if (!request.sync.empty()) {
            if (request.sync == "true") {
                log(LOG_NOTICE, "%s - sync\n", caller);
                platform.runShell("sync");
            }
            return false;
        }
        if (!request.reboot.empty()) {
            if (request.reboot == "true") {
                log(LOG_NOTICE, "%s - reboot\n", caller);
                platform.runShell("reboot");
            }
            return false;
        }

        // Every other piece is a pairing.
        announcePairing(platform, caller);
        if (!writePairingConfig(platform, request.pairing, PairingDialect::Old, caller)) {
            pairingFailed = true;
        }
        log(LOG_NOTICE, TEXT_PAIR_COMPLETED, caller);
        if (pairingFailed) {
            reply(channel, kPairTag, protocol::legacy::kPairFail);
            signalLed(platform, LED_UPDATE_FAIL);
        } else {
            reply(channel, kPairTag, protocol::legacy::kPairSuccess);
            signalLed(platform, LED_PAIR_COMPLETED);
        }
        platform.runShell("sync");

        const std::string& fwVer = request.pairing.fw_ver;
        if (fwVer.empty()) {
            log(LOG_NOTICE, "%s - fw_ver is empty\n", caller);
        } else if (checkFwVersion(platform, fwVer.c_str())) {
            log(LOG_NOTICE, "%s - need update FW to %s\n", caller, fwVer.c_str());
            enterUpdateMode(platform, channel, caller);
            return false;
        }

        // Old peers switch both functions for good; any value but "true" turns one off.
        if (!request.usb_adb_en.empty() || !request.usb_ums_en.empty()) {
            CheckedGadgetEdit edit(platform, caller);
            if (!request.usb_adb_en.empty()) {
                edit.switchFunction(GADGET_ADB, request.usb_adb_en == "true");
            }
            if (!request.usb_ums_en.empty()) {
                edit.switchFunction(GADGET_UMS, request.usb_ums_en == "true");
            }
            // An edit that did not happen restarts nothing.
            if (edit.failed()) {
                edit.restore();
            } else {
                edit.commit();
                log(LOG_NOTICE, "%s - restart S40usbdevice.sh\n", caller);
                closeChannel(channel);
                platform.runShell(RESTART_USB_GADGET);
            }
        }
        platform.runShell("sync");
        return true;
    });
}

}  // namespace ORLA
