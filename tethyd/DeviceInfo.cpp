// 1711, 1801, 1901, 2001, 2101, 2201, 3001: device facts for the peer, each answered with "#"
// and a one-member JSON object.
#include <syslog.h>

#include <cstring>
#include <fstream>

#include "DataHandler.h"
#include "JsonReply.h"
#include "Platform.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace ORLA {

void appendJsonReply(std::string& reply, const char* key, const std::string& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key(key);
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    writer.EndObject();
    reply += '#';
    reply.append(buffer.GetString(), buffer.GetSize());
}

namespace {

// One line of a line-oriented read, into a zeroed fixed buffer like the C tools do.
template <size_t N>
struct LineBuffer {
    char text[N] = {};
    bool read(CommandOutput& output) { return output.readLine(text, static_cast<int>(N)); }
};

// Everything after the first '=' of the first line of /etc/version that holds the marker.
std::string versionValue(Platform& platform, const char* marker) {
    std::ifstream file(platform.path("/etc/version"), std::ios::binary);
    std::string line;
    while (file && std::getline(file, line)) {
        if (line.find(marker) != std::string::npos) {
            return line.substr(line.find('=') + 1);
        }
    }
    return std::string();
}

}  // namespace

void DataHandler::getUartCmdVersion(std::string& reply) {
    reply.clear();
    appendJsonReply(reply, "UARTCMD_VER", COMMAND_SET_VERSION);
    log(LOG_NOTICE, "ZELK UART command version: %s\n", reply.c_str());
}

bool DataHandler::getLt7911Version(std::string& reply) {
    auto output = platform.readCommand("cat /sys/bus/i2c/devices/2-002b/fw_version");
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

bool DataHandler::getSerialNum(std::string& reply) {
    auto output = platform.readCommand("cat /proc/cpuinfo | grep Serial | awk '{print $3}'");
    if (!output) {
        return false;
    }
    LineBuffer<32> piece;
    while (piece.read(*output)) {
        log(LOG_NOTICE, "ZelkSn:: %s\n", piece.text);
    }
    output->close();
    // The buffer still holds the last piece read.
    std::string value(piece.text, std::strcspn(piece.text, "\n"));
    appendJsonReply(reply, "SerialNum", value);
    log(LOG_NOTICE, "SerialNum: %s\n", reply.c_str());
    return true;
}

bool DataHandler::getMacAddr(std::string& reply) {
    auto output = platform.readCommand("cat /sys/class/net/wlan0/address");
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
    auto output = platform.readCommand(
        "cat /sys/kernel/config/usb_gadget/rockchip/configs/b.1/strings/0x409/configuration");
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
