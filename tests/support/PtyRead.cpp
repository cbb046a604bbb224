// SPDX-License-Identifier: Apache-2.0
// Reading what a port wrote to a pty, with a deadline.
#include "PtyRead.h"

#include <poll.h>
#include <unistd.h>

namespace tethytest {

std::string readUpTo(int fd, size_t count, std::chrono::milliseconds patience) {
    using Clock = std::chrono::steady_clock;
    std::string got;
    const auto deadline = Clock::now() + patience;
    while (got.size() < count && Clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) == 1 && (pfd.revents & POLLIN)) {
            char buffer[256];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                got.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    return got;
}

}  // namespace tethytest
