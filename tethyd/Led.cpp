// The status LED: the D-Bus signal that tells its owner about a state change.
#include "Led.h"

#include "Platform.h"

// LED_SIGNAL_PATH and LED_SIGNAL_INTERFACE come from the build (TETHY_LED_SIGNAL_*).

namespace ORLA {

std::string ledSignalCommand(LedState code) {
    // /tmp/dbus_env is sourced after dbus-launch's output so that the device's own bus
    // address wins.
    return std::string("eval `dbus-launch --auto-syntax` && source /tmp/dbus_env") +
           " && dbus-send --session --type=signal " + LED_SIGNAL_PATH + " " + LED_SIGNAL_INTERFACE +
           ".update" + " int32:" + std::to_string(static_cast<int>(code));
}

void signalLed(Platform& platform, LedState code) {
    platform.runShell(ledSignalCommand(code));
}

}  // namespace ORLA
