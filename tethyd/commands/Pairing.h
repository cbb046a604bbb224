// SPDX-License-Identifier: Apache-2.0
// Steps shared by the 1101 pairing and the old bare-JSON protocol.
#pragma once

#include <string>

#include "text/Json.h"

namespace ORLA {

class DevCommunication;
class Platform;

// The fields one pairing piece may carry; absent ones are empty.
struct PairingRequest {
    std::string essid;
    std::string psk;
    std::string target_addr;
    std::string wifisec;
    std::string eap_method;
    std::string phase2_method;
    std::string eap_id;
    std::string eap_pwd;
    std::string wep_key;
    std::string fw_ver;
    std::string auto_present;
};

PairingRequest readPairingRequest(const rapidjson::Value& root);

// The old peers know fewer security types, send the key unencoded and have no
// auto-present setting.
enum class PairingDialect { Current, Old };

// Marker file, log line, LED "pairing".
void announcePairing(Platform& platform, const char* caller);

// The peer offers newer firmware: close the link, add mass storage to the gadget, restart
// the gadget and show the updating LED (the daemon's own restart, where wanted, is the
// caller's).
void enterUpdateMode(Platform& platform, DevCommunication* channel, const char* caller);

// Rewrites target.ini from the request; sets pairingFailed when the request cannot pair
// the device or the file could not be stored.
void writePairingConfig(Platform& platform, const PairingRequest& request, PairingDialect dialect,
                        const char* caller, bool& pairingFailed);

}  // namespace ORLA
