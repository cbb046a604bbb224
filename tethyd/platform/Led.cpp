// SPDX-License-Identifier: Apache-2.0
// The status LED: the D-Bus signal that tells its owner about a state change.
#include "platform/Led.h"

#include "platform/Platform.h"

// LED_SIGNAL_PATH and LED_SIGNAL_INTERFACE come from the build (TETHY_LED_SIGNAL_*).

namespace ORLA {

std::string ledSignalCommand(LedState code) {
    // /tmp/dbus_env is sourced after dbus-launch's output so that the device's own bus
    // address wins. The bus dbus-launch started is then unused and would live on: the shell
    // ends it on exit, by the PID dbus-launch printed. That PID is written into the trap
    // before the file is read, so nothing the file sets chooses what is signalled; 0, 1 and
    // anything but a plain number are never signalled, nor the device's bus itself.
    // One literal up to the code: the build's names are literals too.
    static const char command[] =
        "eval `dbus-launch --auto-syntax`"
        R"( && case $DBUS_SESSION_BUS_PID in ''|*[!0-9]*|0*|1) ;; )"
        R"(*) trap "[ \"\${DBUS_SESSION_BUS_PID:-}\" = $DBUS_SESSION_BUS_PID ] )"
        R"(|| kill $DBUS_SESSION_BUS_PID 2>/dev/null" EXIT ;; esac)"
        " && unset DBUS_SESSION_BUS_PID && source /tmp/dbus_env"
        " && dbus-send --session --type=signal " LED_SIGNAL_PATH " " LED_SIGNAL_INTERFACE
        ".update int32:";
    return command + std::to_string(static_cast<int>(code));
}

void signalLed(Platform& platform, LedState code) {
    platform.runShell(ledSignalCommand(code));
}

}  // namespace ORLA
