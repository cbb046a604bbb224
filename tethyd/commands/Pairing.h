// SPDX-License-Identifier: Apache-2.0
// Steps shared by the 1101 pairing and the old bare-JSON protocol.
#pragma once

#include <string>

#include "commands/PairConfig.h"
#include "text/Json.h"

namespace ORLA {

class DevCommunication;
class Platform;

// The fields of one parsed piece; members that are absent or no string are empty.
PairingRequest readPairingRequest(const rapidjson::Value& root);

// Marker file, log line, LED "pairing".
void announcePairing(Platform& platform, const char* caller);

// Rewrites target.ini from the request, then pauses 3 s: true when the file now holds a
// pairing of the device (false when the request cannot pair it or the file could not be
// stored).
bool writePairingConfig(Platform& platform, const PairingRequest& request, PairingDialect dialect,
                        const char* caller);

// The peer offers newer firmware: close the link, add mass storage to the gadget, restart
// the gadget and show the updating LED (the daemon's own restart, where wanted, is the
// caller's).
void enterUpdateMode(Platform& platform, DevCommunication* channel, const char* caller);

}  // namespace ORLA
