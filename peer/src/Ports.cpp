// SPDX-License-Identifier: Apache-2.0
// The port list, read from sysfs and /dev/serial/by-id as udev lays them out.
#include "tethy/Ports.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace tethy {
namespace peer {

namespace {

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

std::string baseName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The USB device above a tty's device directory: the first one up that has idVendor.
void readUsb(const std::string& deviceDir, const std::string& top, PortInfo& port) {
    for (std::string dir = deviceDir;
         dir.size() > top.size() && dir.compare(0, top.size(), top) == 0;
         dir.resize(dir.rfind('/'))) {
        if (exists(dir + "/idVendor")) {
            port.vendorId = firstLine(dir + "/idVendor");
            port.productId = firstLine(dir + "/idProduct");
            port.manufacturer = firstLine(dir + "/manufacturer");
            port.product = firstLine(dir + "/product");
            port.serial = firstLine(dir + "/serial");
            return;
        }
    }
}

// The driver of a tty's device. Serial-core lines sit below the serial core's own "port" and
// "ctrl" devices; the hardware's driver is the first one above them.
std::string driverOf(const std::string& deviceDir, const std::string& top) {
    for (std::string dir = deviceDir;
         dir.size() > top.size() && dir.compare(0, top.size(), top) == 0;
         dir.resize(dir.rfind('/'))) {
        std::string driver = baseName(realPath(dir + "/driver"));
        if (!driver.empty() && driver != "port" && driver != "ctrl") {
            return driver;
        }
    }
    return "";
}

// by-id link targets resolved to the device name they point at ("ttyACM0").
std::multimap<std::string, std::string> byIdNames(const std::string& sysroot) {
    std::multimap<std::string, std::string> names;
    const std::string dir = sysroot + "/dev/serial/by-id";
    for (const std::string& link : entries(dir)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink((dir + "/" + link).c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            names.emplace(baseName(target), "/dev/serial/by-id/" + link);
        }
    }
    return names;
}

}  // namespace

std::vector<PortInfo> listPorts(const std::string& extra, const std::string& sysroot) {
    std::vector<PortInfo> ports;
    const auto byId = byIdNames(sysroot);
    const std::string classDir = sysroot + "/sys/class/tty";
    const std::string sysTop = realPath(sysroot + "/sys");
    for (const std::string& name : entries(classDir)) {
        const std::string dir = classDir + "/" + name;
        const std::string device = realPath(dir + "/device");
        if (device.empty()) {
            continue;  // virtual consoles, ptmx and the like
        }
        // Serial-core lines the probe found no hardware for (the 8250's ttyS placeholders).
        if (exists(dir + "/type") && firstLine(dir + "/type") == "0") {
            continue;
        }
        PortInfo port;
        port.device = "/dev/" + name;
        port.driver = driverOf(device, sysTop);
        readUsb(device, sysTop, port);
        for (auto [it, end] = byId.equal_range(name); it != end; ++it) {
            port.byId.push_back(it->second);
        }
        ports.push_back(port);
    }
    if (!extra.empty()) {
        struct stat st {};
        const std::string target = realPath(extra);
        const bool listed = std::any_of(ports.begin(), ports.end(), [&](const PortInfo& p) {
            return p.device == extra || (!target.empty() && realPath(p.device) == target);
        });
        if (!listed && ::stat(extra.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
            PortInfo port;
            port.device = extra;
            // Pseudo terminal slaves: majors 136 to 143 (and 3 for the old BSD ones).
            const unsigned m = major(st.st_rdev);
            port.driver = (m >= 136 && m <= 143) || m == 3 ? "pty" : "";
            ports.push_back(port);
        }
    }
    return ports;
}

}  // namespace peer
}  // namespace tethy
