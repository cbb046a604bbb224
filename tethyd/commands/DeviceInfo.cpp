// SPDX-License-Identifier: Apache-2.0
// 1711, 1801, 1901, 2001, 2201, 3001: device facts for the peer, each answered with "#"
// and a one-member JSON object.
#include <syslog.h>

#include <cstring>

#include "DataHandler.h"
#include "platform/DevicePaths.h"
#include "platform/Platform.h"
#include "text/Json.h"
#include "text/Util.h"

namespace ORLA {

namespace {

// One line of a line-oriented read, into a zeroed fixed buffer like the C tools do.
template <size_t N>
struct LineBuffer {
    char text[N] = {};
    bool read(CommandOutput& output) { return output.readLine(text, static_cast<int>(N)); }
};

// Everything after the first '=' of the first line of /etc/version that holds the marker.
std::string versionValue(Platform& platform, const char* marker) {
    std::string content;
    platform.readFile(platform.path(ETC_VERSION), content);
    for (const std::string& line : splitString(content, "\n")) {
        if (line.find(marker) != std::string::npos) {
            return line.substr(line.find('=') + 1);
        }
    }
    return std::string();
}

}  // namespace

void DataHandler::getUartCmdVersion(std::string& reply) {
    // The same text for every request: built once, not with a JSON writer each time (and
    // never destroyed, so that no exit races the receive thread over it).
    static const std::string& text = *[] {
        auto* built = new std::string;
        appendJsonReply(*built, "UARTCMD_VER", COMMAND_SET_VERSION);
        return built;
    }();
    reply = text;
    log(LOG_NOTICE, "ZELK UART command version: %s\n", reply.c_str());
}

bool DataHandler::getLt7911Version(std::string& reply) {
    auto output = platform.readCommand(READ_LT7911_VERSION);
    if (!output) {
        return false;
    }
    // Eleven characters hold any version the chip reports; a shorter line keeps its line
    // end, which the JSON text carries as \n.
    LineBuffer<12> line;
    line.read(*output);
    log(LOG_NOTICE, "lt7911VER:: %s\n", line.text);
    output->close();
    appendJsonReply(reply, "LT7911_VER", line.text);
    log(LOG_NOTICE, "LT79VER: %s\n", reply.c_str());
    return true;
}

bool DataHandler::getMacAddr(std::string& reply) {
    auto output = platform.readCommand(READ_WLAN_ADDRESS);
    if (!output) {
        return false;
    }
    // Seventeen characters are exactly aa:bb:cc:dd:ee:ff, so its line end stays unread.
    LineBuffer<18> line;
    if (line.read(*output)) {
        log(LOG_NOTICE, "fget:: %s\n", line.text);
    }
    output->close();
    appendJsonReply(reply, "MAC_ADDR", line.text);
    log(LOG_NOTICE, "MAC: %s\n", reply.c_str());
    return true;
}

bool DataHandler::getAdbStatus(std::string& reply) {
    auto output = platform.readCommand(READ_GADGET_CONFIGURATION);
    if (!output) {
        log(LOG_NOTICE, "%s - Failed to run command\n", "getAdbStatus");
        return false;
    }
    LineBuffer<96> line;
    line.read(*output);
    output->close();
    log(LOG_NOTICE, "%s - output: %s\n", "getAdbStatus", line.text);
    appendJsonReply(reply, "usb_adb", std::strstr(line.text, "adb") != nullptr ? "true" : "false");
    log(LOG_NOTICE, "ADB enabled: %s\n", reply.c_str());
    return true;
}

bool DataHandler::reportRkVersion(std::string& reply) {
    const std::string value = versionValue(platform, "RK_VERSION=");
    if (value.empty()) {
        return false;
    }
    appendJsonReply(reply, "RK_VERSION", value);
    log(LOG_NOTICE, "FIND VERSIONx: %s\n", reply.c_str());
    return true;
}

bool DataHandler::reportRkModel(std::string& reply) {
    const std::string value = versionValue(platform, "RK_MODEL=");
    if (value.empty()) {
        return false;
    }
    appendJsonReply(reply, "RK_MODEL", value);
    log(LOG_NOTICE, "FIND Model: %s\n", reply.c_str());
    return true;
}

}  // namespace ORLA
