// SPDX-License-Identifier: Apache-2.0
// 1101: pairing with a Wi-Fi network and a target, and the steps it shares with the old
// protocol.
#include <syslog.h>

#include <string>

#include "DataHandler.h"
#include "FrozenTexts.h"
#include "Link.h"
#include "commands/PairConfig.h"
#include "commands/Pairing.h"
#include "platform/DevicePaths.h"
#include "platform/Led.h"
#include "platform/Platform.h"
#include "platform/UsbConfig.h"
#include "text/FwVersion.h"
#include "text/Util.h"

namespace ORLA {

// writePairingConfig tests these fields for emptiness, not presence, so an empty string in the
// JSON counts the same as an absent member.
PairingRequest readPairingRequest(const rapidjson::Value& root) {
    PairingRequest request;
    request.essid = jsonString(root, "essid");
    request.psk = jsonString(root, protocol::member::kPsk);
    request.target_addr = jsonString(root, "target_addr");
    request.wifisec = jsonString(root, "wifisec");
    request.eap_method = jsonString(root, "eap_method");
    request.phase2_method = jsonString(root, "phase2_method");
    request.eap_id = jsonString(root, "eap_id");
    request.eap_pwd = jsonString(root, protocol::member::kEapPassword);
    request.wep_key = jsonString(root, protocol::member::kWepKey);
    request.fw_ver = jsonString(root, "fw_ver");
    request.auto_present = jsonString(root, "auto_present");
    return request;
}

void enterUpdateMode(Platform& platform, DevCommunication* channel, const char* caller) {
    // Closed before the gadget restart, which takes the serial device away. Replies have to go out
    // before this call, since sends on a channel without a port only report that it is not ready.
    // A null channel skips just this step.
    if (channel != nullptr) {
        channel->closePort();
    }
    // Removal comes before the append so that a token already present is not added a second time.
    platform.runShell(removeGadgetToken(GADGET_UMS.token, false));
    platform.runShell(appendGadgetToken(GADGET_UMS.token, false));
    platform.runShell("sync");
    platform.runShell(RESTART_USB_GADGET);
    platform.logf(LOG_NOTICE, "%s - Set LED to updating status\n", caller);
    signalLed(platform, LED_UPDATING);
    platform.runShell("sync");
}

void announcePairing(Platform& platform, const char* caller) {
    platform.runShell(MARK_PAIRING);
    platform.logf(LOG_NOTICE, "%s - Set LED to pairing status\n", caller);
    signalLed(platform, LED_PAIRING);
}

bool writePairingConfig(Platform& platform, const PairingRequest& request, PairingDialect dialect,
                        const char* caller) {
    TargetIniWriter file(platform, platform.path(TARGET_INI));
    if (!file.open()) {
        // Nothing is stored, so the device is not paired.
        return false;
    }
    const bool pairable = writePairingLines(platform, file, request, dialect, caller);
    const bool stored = file.close();
    platform.sleepMs(3000);
    return pairable && stored;
}

bool DataHandler::paring_process(const std::string& payload) {
    static const char* const caller = "paring_process";
    // Nothing paired (no "#", or no piece that parses) is a failure: a peer must not believe
    // the camera paired when target.ini was never written.
    if (payload.find(delimiter) == std::string::npos) {
        return false;
    }
    // A "#" inside a JSON string splits the object; the unparsable head is carried into the
    // next piece with its "#" restored.
    std::string pendingText;
    bool pairingFailed = false;
    bool parsedAny = false;
    int n = 1;
    for (const std::string& piece : splitString(payload, delimiter)) {
        const int loop = n++;
        if (piece.empty()) {
            log(LOG_DEBUG, "%s - Loop%d: input_str is empty", caller, loop);
            // Restores a "#" only inside a split string; before a fresh piece (a leading "#",
            // or "##" between two objects) it would make that piece and all after it
            // unparsable.
            if (!pendingText.empty()) {
                pendingText += delimiter;
            }
            log(LOG_NOTICE, "%s - Next Data will prepend: %s", caller,
                lengthOf(pendingText).c_str());
            continue;
        }
        log(LOG_DEBUG, "%s - Loop%d: input_str: %s", caller, loop, lengthOf(piece).c_str());
        const std::string text = pendingText.empty() ? piece : pendingText + piece;
        log(LOG_NOTICE, "%s - Parse Data: %s\n", caller, lengthOf(text).c_str());
        rapidjson::Document document;
        if (!parseJsonPiece(text, document)) {
            log(LOG_NOTICE, "%s - Json parse fail!!", caller);
            pendingText = text + delimiter;
            log(LOG_NOTICE, "%s - Next Data will prepend: %s", caller,
                lengthOf(pendingText).c_str());
            continue;
        }
        pendingText.clear();
        parsedAny = true;
        const PairingRequest request = readPairingRequest(document);

        announcePairing(platform, caller);
        if (!writePairingConfig(platform, request, PairingDialect::Current, caller)) {
            pairingFailed = true;
        }

        log(LOG_NOTICE, TEXT_PAIR_COMPLETED, caller);
        signalLed(platform, pairingFailed ? LED_UPDATE_FAIL : LED_PAIR_COMPLETED);
        platform.runShell("sync");

        if (request.fw_ver.empty()) {
            log(LOG_NOTICE, "%s - fw_ver is empty\n", caller);
        } else if (checkFwVersion(platform, request.fw_ver.c_str())) {
            updatePending = true;
        }
    }
    if (pairingFailed) {
        log(LOG_NOTICE, TEXT_PAIRING_FAILED);
        return false;
    }
    return parsedAny;
}

// The outcome is ignored on purpose of the flag alone: a firmware offer is followed up whether or
// not the pairing succeeded.
void DataHandler::afterPairing(Request& request, Outcome) {
    if (!updatePending) {
        return;
    }
    // The peer offered newer firmware: expose the mass-storage image and come back in
    // update mode.
    updatePending = false;
    // The flag is cleared first, so a later call does not enter update mode again without a new
    // offer.
    enterUpdateMode(platform, request.channel, "dataReceived");
    platform.runShell(RESTART_DAEMON);
}

}  // namespace ORLA
