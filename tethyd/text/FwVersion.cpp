// SPDX-License-Identifier: Apache-2.0
// The firmware version check: the running RK_VERSION against the one a peer offers.
#include "text/FwVersion.h"

#include <syslog.h>

#include <algorithm>
#include <cstdlib>

#include "Link.h"
#include "platform/DevicePaths.h"
#include "platform/Platform.h"
#include "text/Util.h"

namespace ORLA {
namespace {

// strtol in base 10 (white space, sign, digits up to the first non-digit, 0 without digits),
// cut to its low 32 bits.
uint32_t componentValue(const std::string& piece) {
    const long value = std::strtol(piece.c_str(), nullptr, 10);
    return static_cast<uint32_t>(static_cast<unsigned long>(value));
}

}  // namespace

bool checkFwVersion(Platform& platform, const char* peerVersion) {
    if (peerVersion == nullptr || !tethy::protocol::isDottedQuad(peerVersion)) {
        return false;
    }
    const std::string running = getRkVersion(platform);
    if (running.empty()) {
        return false;
    }
    return compareVersions(peerVersion, running) > 0;
}

std::string getRkVersion(Platform& platform) {
    auto output = platform.readCommand(READ_RK_VERSION);
    if (!output) {
        platform.log(LOG_NOTICE, "Failed to run command\n");
        return {};
    }
    // fgets-sized reads: a line longer than 95 bytes arrives as several lines.
    char buffer[96];
    std::string line;
    bool matched = false;
    while (output->readLine(buffer, sizeof buffer)) {
        line = buffer;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        if (tethy::protocol::isDottedQuad(line)) {
            matched = true;
            break;
        }
    }
    output->close();
    if (!matched && line.empty()) {
        return "0";
    }
    return line;
}

int32_t compareVersions(const std::string& a, const std::string& b) {
    const auto piecesA = splitString(a, ".");
    const auto piecesB = splitString(b, ".");
    const size_t n = std::min(piecesA.size(), piecesB.size());
    for (size_t i = 0; i < n; ++i) {
        // Two's-complement difference computed unsigned, so it wraps instead of overflowing.
        const uint32_t diff = componentValue(piecesA[i]) - componentValue(piecesB[i]);
        if (diff != 0) {
            return static_cast<int32_t>(diff);
        }
    }
    return 0;
}

}  // namespace ORLA
