// SPDX-License-Identifier: Apache-2.0
// 2101, 2111: the serial numbers. 2101 reports the CPU's serial number from /proc/cpuinfo;
// 2111 writes the device's serial number into vendor storage.
#include <syslog.h>

#include <cstring>
#include <string>
#include <vector>

#include "DataHandler.h"
#include "platform/DevicePaths.h"
#include "platform/Platform.h"
#include "text/Json.h"
#include "text/Util.h"

namespace ORLA {

bool DataHandler::getSerialNum(std::string& reply) {
    auto output = platform.readCommand(READ_CPU_SERIAL);
    if (!output) {
        return false;
    }
    // Read in pieces of 31 bytes, as the C tools do; the last piece is the value.
    char piece[32] = {};
    while (output->readLine(piece, sizeof piece)) {
        log(LOG_NOTICE, "ZelkSn:: %s\n", piece);
    }
    output->close();
    // The buffer still holds the last piece read.
    std::string value(piece, std::strcspn(piece, "\n"));
    appendJsonReply(reply, "SerialNum", value);
    log(LOG_NOTICE, "SerialNum: %s\n", reply.c_str());
    return true;
}

bool DataHandler::setSerNum(const std::string& payload) {
    static const char* const caller = "setSerNum";
    if (payload.find(delimiter) == std::string::npos) {
        return false;
    }
    std::string serialNumber;
    forEachObjectPiece(payload, delimiter, [&](const rapidjson::Document& document) {
        if (findString(document, "SerialNum", serialNumber)) {
            log(LOG_NOTICE, "%s - Get SerialNum %s\n", caller, serialNumber.c_str());
        }
    });
    if (serialNumber.empty()) {
        return false;
    }
    // The peer's text goes to the tool as one argument; no shell ever sees it.
    const std::vector<std::string> argv{"vendor_storage", "-w", "VENDOR_SN_ID", "-t",
                                        "string",         "-i", serialNumber};
    std::string commandLine;
    for (const std::string& arg : argv) {
        commandLine += (commandLine.empty() ? "" : " ") + arg;
    }
    log(LOG_NOTICE, "%s - run %s\n", caller, commandLine.c_str());
    return platform.runProgram(argv) == 0;
}

}  // namespace ORLA
