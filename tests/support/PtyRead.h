// SPDX-License-Identifier: Apache-2.0
// Reading what a port wrote to a pty, with a deadline; hanging one up.
#pragma once

#include <chrono>
#include <string>

namespace tethytest {

// What arrives on fd (a pty master), up to count bytes or until patience runs out.
std::string readUpTo(int fd, size_t count,
                     std::chrono::milliseconds patience = std::chrono::seconds(5));

// Hangs up the terminal fd (what a gadget teardown or a cable pull does): 0, or the errno.
int hangUp(int fd);

// Why a test that needs hangUp skips after it failed with error.
std::string hangUpSkipReason(int error);

}  // namespace tethytest
