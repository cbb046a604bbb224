// SPDX-License-Identifier: Apache-2.0
// This host's serial ports as the kernel lists them in sysfs, with their stable
// /dev/serial/by-id names and, for USB ones, vendor and product.
#pragma once

#include <string>
#include <vector>

namespace tethyctl {

struct Port {
    std::string device;             // "/dev/ttyACM0"
    std::vector<std::string> byId;  // "/dev/serial/by-id/usb-...-if00"
    std::string driver;             // "cdc_acm", "ftdi_sio", "serial8250", "pty"
    std::string vendorId;           // USB only, as sysfs gives them: "2207"
    std::string productId;
    std::string manufacturer;
    std::string product;
    std::string serial;
};

// The ports below systemPath("/sys/class/tty") that have a device behind them (serial-core
// ports the probe found no hardware for left out), sorted by name. `extra` (the device the
// options or $TETHY_DEVICE name) is added when it is a terminal not already listed, such as
// a pseudo terminal.
std::vector<Port> listPorts(const std::string& extra);

// "/dev/ttyACM0  usb 2207:0019 Rockchip RV1126B serial 8a3f  by-id /dev/serial/by-id/...".
std::string formatPort(const Port& port);
std::string portJson(const Port& port);

}  // namespace tethyctl
