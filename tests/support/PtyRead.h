// SPDX-License-Identifier: Apache-2.0
// Reading what a port wrote to a pty, with a deadline.
#pragma once

#include <chrono>
#include <string>

namespace tethytest {

// What arrives on fd (a pty master), up to count bytes or until patience runs out.
std::string readUpTo(int fd, size_t count,
                     std::chrono::milliseconds patience = std::chrono::seconds(5));

}  // namespace tethytest
