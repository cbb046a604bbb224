// SPDX-License-Identifier: Apache-2.0
// Firmware versions as the tests script them: the command that reads the running one, and
// pairs of versions whose order every check of a peer's offer must agree on.
#pragma once

namespace tethytest {

// The device command whose output is the running RK_VERSION.
constexpr const char* kVersionCommand = "cat /etc/version | grep RK_VERSION | cut -d '=' -f2";

struct VersionOrder {
    const char* offered;
    const char* running;
    int order;  // 1: offered is newer, 0: the same, -1: older
};

constexpr VersionOrder kVersionOrders[] = {
    {"1.2.3.10", "1.2.3.9", 1},  // numeric, not textual
    {"1.2.3.9", "1.2.3.10", -1}, {"1.2.3.4", "1.2.3.4", 0},
    {"01.2.3.4", "1.2.3.4", 0},  // leading zeros do not count
    {"2.0.0.0", "1.9", 1},       // first component decides
    {"2.0.0.0", "2.0", 0},       // only two components compared
    {"1.2.2.9", "1.2.3.4", -1},
};

}  // namespace tethytest
