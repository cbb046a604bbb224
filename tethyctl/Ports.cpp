// SPDX-License-Identifier: Apache-2.0
// The port list as text and as JSON.
#include "Ports.h"

#include <limits.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdlib.h>

namespace tethyctl {

using tethy::peer::PortInfo;

namespace {

// The buffer must hold PATH_MAX bytes, as realpath() requires of a caller's buffer. An empty
// result means that the path could not be resolved.
std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

}  // namespace

std::string formatPort(const PortInfo& port) {
    std::string out = port.device;
    const std::string real = realPath(port.device);
    // The target is shown only when it differs, so a link prints as "/dev/link -> /dev/ttyUSB0"
    // and a plain device prints once.
    if (!real.empty() && real != port.device) {
        out += " -> " + real;
    }
    if (!port.driver.empty()) {
        out += "  " + port.driver;
    }
    // The vendor id decides whether the port counts as USB: without it, the product id, names and
    // serial number are left out of the text, though portJson() still writes them.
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

std::string portJson(const PortInfo& port) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    // Empty values become null, so every object has the same keys. The by_id list differs: with no
    // entries it is an empty array, which a script can loop over without a test.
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
