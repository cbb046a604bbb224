// Every code outside the command table: old peers send bare "#"-separated JSON (pairing,
// USB functions, update, sync, reboot) and get a tagged text back.
#include <syslog.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Commands.h"
#include "DataHandler.h"
#include "FwVersion.h"
#include "PairingSteps.h"
#include "Platform.h"
#include "Util.h"

namespace ORLA {

namespace {

using protocol::legacy::kPairTag;
using protocol::legacy::kUpdateTag;

const char* const caller = "dataReceivedOld";

// One piece of the peer's text. An empty member means that the piece does not ask for that action;
// dataReceivedOld tests for emptiness first and for "true" second.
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

// Without a channel the answer is dropped and the requested work still goes on.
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
    // The text ends at the first NUL or at length, whichever comes first: "#{}" followed by a NUL
    // in a 10-byte buffer gives 3 characters. Null data or a length of zero or less gives an empty
    // text.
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
    for (const std::string& piece : splitString(text, delimiter)) {
        // A text that begins with the delimiter yields an empty first piece.
        if (piece.empty()) {
            continue;
        }
        rapidjson::Document document;
        if (!parseJsonPiece(piece, document)) {
            continue;
        }
        const OldRequest request = readOldRequest(document);

        // Update, sync and reboot are tested in this order before pairing. The first one present
        // decides the piece and returns, so other members of the piece and later pieces are
        // ignored.
        if (!request.update.empty()) {
            if (request.update == "true") {
                // Acknowledged first, because the reboot below ends the connection.
                reply(channel, kUpdateTag, protocol::legacy::kUpdateAck);
                log(LOG_NOTICE, "%s - update\n", caller);
                device().runShell("/etc/init.d/xS99_checkUpdate start");
                log(LOG_NOTICE, "%s - after update, reboot\n", caller);
                device().runShell("reboot");
            } else {
                // Each non-empty value other than "true" lands here and is shown as a failed
                // update.
                log(LOG_NOTICE, "%s - Set LED to update fail status\n", caller);
                signal(LED_UPDATE_FAIL);
                device().runShell("sync");
            }
            return;
        }
        if (!request.sync.empty()) {
            if (request.sync == "true") {
                log(LOG_NOTICE, "%s - sync\n", caller);
                device().runShell("sync");
            }
            return;
        }
        if (!request.reboot.empty()) {
            // {"reboot":"false"} does not reboot, yet it still ends the handling of the text.
            if (request.reboot == "true") {
                log(LOG_NOTICE, "%s - reboot\n", caller);
                device().runShell("reboot");
            }
            return;
        }

        // Every other piece is a pairing.
        announcePairing(*this, caller);
        writePairingConfig(*this, request.pairing, PairingDialect::Old, caller, pairingFailed);
        log(LOG_NOTICE, "%s - Set LED to pair compeleted status\n", caller);
        // A failed pairing shows the same LED state as a failed update; the tag and text of the
        // reply tell them apart.
        if (pairingFailed) {
            reply(channel, kPairTag, protocol::legacy::kPairFail);
            signal(LED_UPDATE_FAIL);
        } else {
            reply(channel, kPairTag, protocol::legacy::kPairSuccess);
            signal(LED_PAIR_COMPLETED);
        }
        // Flushes the pairing to disk before update mode or a USB restart can follow.
        device().runShell("sync");

        const std::string& fwVer = request.pairing.fw_ver;
        if (fwVer.empty()) {
            log(LOG_NOTICE, "%s - fw_ver is empty\n", caller);
        } else if (checkFwVersion(device(), fwVer.c_str())) {
            log(LOG_NOTICE, "%s - need update FW to %s\n", caller, fwVer.c_str());
            // The update takes precedence: the USB switches of this piece and the pieces behind it
            // are not applied.
            enterUpdateMode(*this, channel, caller);
            return;
        }

        if (!request.usb_adb_en.empty()) {
            if (request.usb_adb_en == "true") {
                log(LOG_NOTICE, "%s - Enable adb\n", caller);
                // Deleting the line before appending it keeps a single usb_adb_en however often
                // adb is enabled. sed and tee treat both copies of the file alike.
                device().runShell(
                    "sed -i '/usb_adb_en/d' /tmp/.usb_config /etc/init.d/.usb_config");
                device().runShell(
                    "echo usb_adb_en | tee -a /tmp/.usb_config /etc/init.d/.usb_config");
            } else {
                // Here each value but "true" disables, unlike USBCtrlFun, which acts on "false"
                // and drops other words.
                log(LOG_NOTICE, "%s - Disable adb\n", caller);
                device().runShell(
                    "sed -i '/usb_adb_en/d' /tmp/.usb_config /etc/init.d/.usb_config");
            }
        }
        if (!request.usb_ums_en.empty()) {
            if (request.usb_ums_en == "true") {
                log(LOG_NOTICE, "%s - Enable ums\n", caller);
                device().runShell(
                    "sed -i '/usb_ums_en/d' /tmp/.usb_config /etc/init.d/.usb_config");
                device().runShell(
                    "echo usb_ums_en | tee -a /tmp/.usb_config /etc/init.d/.usb_config");
            } else {
                log(LOG_NOTICE, "%s - Disable ums\n", caller);
                device().runShell(
                    "sed -i '/usb_ums_en/d' /tmp/.usb_config /etc/init.d/.usb_config");
            }
        }
        // Both switches are written before this point, so a piece that sets the two restarts the
        // gadget once. The channel is closed first because the restart takes its device away.
        if (!request.usb_adb_en.empty() || !request.usb_ums_en.empty()) {
            log(LOG_NOTICE, "%s - restart S40usbdevice.sh\n", caller);
            closeChannel(channel);
            device().runShell("/etc/init.d/S40usbdevice.sh restart");
        }
        device().runShell("sync");
    }
}

}  // namespace ORLA
