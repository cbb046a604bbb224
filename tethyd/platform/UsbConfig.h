// SPDX-License-Identifier: Apache-2.0
// The USB gadget's function tokens in its configuration files: the one place that writes them.
#pragma once

#include <string>

namespace ORLA {

class Platform;

struct GadgetFunction {
    const char* token;  // the line that turns the function on
    const char* enableText;
    const char* disableText;
};

constexpr GadgetFunction GADGET_ADB{"usb_adb_en", "Enable adb", "Disable adb"};
constexpr GadgetFunction GADGET_UMS{"usb_ums_en", "Enable ums", "Disable ums"};
constexpr const char* GADGET_ACM_TOKEN = "usb_acm_en";

// "sed -i '/TOKEN/d' FILE...": the running configuration, with persistent also the one kept
// over a reboot.
std::string removeGadgetToken(const char* token, bool persistent);
// "echo TOKEN >> FILE", or with persistent "echo TOKEN | tee -a FILE FILE".
std::string appendGadgetToken(const char* token, bool persistent);
// "echo TOKEN > FILE": the running configuration holds only this token.
std::string replaceGadgetTokens(const char* token);

// Logs "CALLER - Enable adb" (or the like) and switches the function in both configurations.
void switchGadgetFunction(Platform& platform, const GadgetFunction& function, bool enable,
                          const char* caller);

}  // namespace ORLA
