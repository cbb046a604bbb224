// SPDX-License-Identifier: Apache-2.0
// Comparing firmware versions: the running one and the one a pairing peer offers.
#pragma once

#include <cstdint>
#include <string>

namespace ORLA {

class Platform;

// True when peerVersion is a dotted quad newer than the running firmware.
bool checkFwVersion(Platform& platform, const char* peerVersion);

// RK_VERSION of /etc/version as the firmware reports it; empty when the command cannot run.
std::string getRkVersion(Platform& platform);

// > 0 when a is newer, 0 when the compared components are equal, < 0 when a is older.
int32_t compareVersions(const std::string& a, const std::string& b);

}  // namespace ORLA
