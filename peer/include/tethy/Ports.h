// SPDX-License-Identifier: Apache-2.0
// This host's serial ports as the kernel lists them in sysfs, with their stable
// /dev/serial/by-id names and, for USB ones, vendor and product.
#pragma once

#include <string>
#include <vector>

#include "Export.h"

namespace tethy {
namespace peer {

struct PortInfo {
    std::string device;             // "/dev/ttyACM0"
    std::vector<std::string> byId;  // "/dev/serial/by-id/usb-...-if00"
    std::string driver;             // "cdc_acm", "ftdi_sio", "serial8250", "pty"
    std::string vendorId;           // USB only, as sysfs gives them: "2207"
    std::string productId;
    std::string manufacturer;
    std::string product;
    std::string serial;
};

// The ports below SYSROOT/sys/class/tty that have a device behind them (serial-core ports the
// probe found no hardware for left out), sorted by name. `extra` (a device the program was
// told to use) is added when it is a terminal not already listed, such as a pseudo terminal.
// `sysroot` puts /sys and /dev below another root (tests); empty: the system's own.
TETHY_PEER_API std::vector<PortInfo> listPorts(const std::string& extra = {},
                                               const std::string& sysroot = {});

}  // namespace peer
}  // namespace tethy
