// SPDX-License-Identifier: Apache-2.0
// How `tethyctl ports` shows the library's port list.
#pragma once

#include <string>

#include "tethy/Ports.h"

namespace tethyctl {

// "/dev/ttyACM0  usb 2207:0019 Rockchip RV1126B serial 8a3f  by-id /dev/serial/by-id/...".
std::string formatPort(const tethy::peer::PortInfo& port);
std::string portJson(const tethy::peer::PortInfo& port);

}  // namespace tethyctl
