// SPDX-License-Identifier: Apache-2.0
// The port list, read from sysfs and /dev/serial/by-id as udev lays them out.
#include "Ports.h"

#include <dirent.h>
#include <limits.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "SerialLink.h"

namespace tethyctl {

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
void readUsb(const std::string& deviceDir, const std::string& top, Port& port) {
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
std::multimap<std::string, std::string> byIdNames() {
    std::multimap<std::string, std::string> names;
    const std::string dir = systemPath("/dev/serial/by-id");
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

std::vector<Port> listPorts(const std::string& extra) {
    std::vector<Port> ports;
    const auto byId = byIdNames();
    const std::string classDir = systemPath("/sys/class/tty");
    const std::string sysTop = realPath(systemPath("/sys"));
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
        Port port;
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
        const bool listed = std::any_of(ports.begin(), ports.end(), [&](const Port& p) {
            return p.device == extra || (!target.empty() && realPath(p.device) == target);
        });
        if (!listed && ::stat(extra.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
            Port port;
            port.device = extra;
            // Pseudo terminal slaves: majors 136 to 143 (and 3 for the old BSD ones).
            const unsigned m = major(st.st_rdev);
            port.driver = (m >= 136 && m <= 143) || m == 3 ? "pty" : "";
            ports.push_back(port);
        }
    }
    return ports;
}

std::string formatPort(const Port& port) {
    std::string out = port.device;
    const std::string real = realPath(port.device);
    if (!real.empty() && real != port.device) {
        out += " -> " + real;
    }
    if (!port.driver.empty()) {
        out += "  " + port.driver;
    }
    if (!port.vendorId.empty()) {
        out += "  usb " + port.vendorId + ":" + port.productId;
        for (const std::string* s : {&port.manufacturer, &port.product}) {
            if (!s->empty()) {
                out += " " + *s;
            }
        }
        if (!port.serial.empty()) {
            out += " serial " + port.serial;
        }
    }
    for (const std::string& id : port.byId) {
        out += "  by-id " + id;
    }
    return out + "\n";
}

std::string portJson(const Port& port) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    auto member = [&](const char* key, const std::string& value) {
        w.Key(key);
        if (value.empty()) {
            w.Null();
        } else {
            w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
        }
    };
    w.StartObject();
    member("device", port.device);
    w.Key("by_id");
    w.StartArray();
    for (const std::string& id : port.byId) {
        w.String(id.data(), static_cast<rapidjson::SizeType>(id.size()));
    }
    w.EndArray();
    member("driver", port.driver);
    member("vendor_id", port.vendorId);
    member("product_id", port.productId);
    member("manufacturer", port.manufacturer);
    member("product", port.product);
    member("serial", port.serial);
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace tethyctl
