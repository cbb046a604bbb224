// SPDX-License-Identifier: Apache-2.0
// The USB gadget's configuration files: the shell commands that edit their function tokens.
#include "platform/UsbConfig.h"

#include <syslog.h>

#include "platform/DevicePaths.h"
#include "platform/Platform.h"
#include "text/Util.h"

namespace ORLA {

std::string removeGadgetToken(const char* token, bool persistent) {
    return concat({"sed -i '/", token, "/d' ", USB_CONFIG, persistent ? " " : "",
                   persistent ? USB_CONFIG_PERSISTENT : ""});
}

std::string appendGadgetToken(const char* token, bool persistent) {
    if (persistent) {
        return concat({"echo ", token, " | tee -a ", USB_CONFIG, " ", USB_CONFIG_PERSISTENT});
    }
    return concat({"echo ", token, " >> ", USB_CONFIG});
}

std::string replaceGadgetTokens(const char* token) {
    return concat({"echo ", token, " > ", USB_CONFIG});
}

void switchGadgetFunction(Platform& platform, const GadgetFunction& function, bool enable,
                          const char* caller) {
    platform.logf(LOG_NOTICE, "%s - %s\n", caller,
                  enable ? function.enableText : function.disableText);
    platform.runShell(removeGadgetToken(function.token, true));
    if (enable) {
        platform.runShell(appendGadgetToken(function.token, true));
    }
}

}  // namespace ORLA
