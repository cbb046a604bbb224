// SPDX-License-Identifier: Apache-2.0
// The USB gadget's configuration files: the shell commands that edit their function tokens.
#include "platform/UsbConfig.h"

#include <syslog.h>

#include "platform/DevicePaths.h"
#include "platform/Platform.h"

namespace ORLA {

// Builds the shell commands that edit the gadget's token files, and runs them to switch one
// function on or off. The sed pattern deletes every line that contains the token, not just exact
// matches.
std::string removeGadgetToken(const char* token, bool persistent) {
    std::string command = std::string("sed -i '/") + token + "/d' " + USB_CONFIG;
    return persistent ? command + " " + USB_CONFIG_PERSISTENT : command;
}

std::string appendGadgetToken(const char* token, bool persistent) {
    if (persistent) {
        // tee appends the one echoed line to both files.
        return std::string("echo ") + token + " | tee -a " + USB_CONFIG + " " +
               USB_CONFIG_PERSISTENT;
    }
    return std::string("echo ") + token + " >> " + USB_CONFIG;
}

std::string replaceGadgetTokens(const char* token) {
    // The single > truncates the file first, which drops the other tokens.
    return std::string("echo ") + token + " > " + USB_CONFIG;
}

void switchGadgetFunction(Platform& platform, const GadgetFunction& function, bool enable,
                          const char* caller) {
    platform.logf(LOG_NOTICE, "%s - %s\n", caller,
                  enable ? function.enableText : function.disableText);
    // Removing comes first even when enabling, so repeated enabling leaves one line, not
    // duplicates.
    platform.runShell(removeGadgetToken(function.token, true));
    if (enable) {
        platform.runShell(appendGadgetToken(function.token, true));
    }
}

}  // namespace ORLA
