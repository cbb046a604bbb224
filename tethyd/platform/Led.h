// SPDX-License-Identifier: Apache-2.0
// The status LED's state codes and the signal that carries them to the LED owner.
#pragma once

#include <string>

namespace ORLA {

class Platform;

// State codes understood by the LED owner.
enum LedState : int {
    LED_PAIRING = 20,
    LED_UPDATING = 21,
    LED_PAIR_COMPLETED = 23,
    LED_UPDATE_FAIL = 25,
    LED_DP_CHECK = 26,
};

// The shell command that emits the D-Bus "update" signal carrying code.
std::string ledSignalCommand(LedState code);

// Emits the signal; the result is not examined.
void signalLed(Platform& platform, LedState code);

}  // namespace ORLA
