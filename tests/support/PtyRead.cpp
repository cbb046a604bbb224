// SPDX-License-Identifier: Apache-2.0
// Reading what a port wrote to a pty, with a deadline; hanging one up.
#include "PtyRead.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

int hangUp(int fd) {
    return ioctl(fd, TIOCVHANGUP) == 0 ? 0 : errno;
}

std::string hangUpSkipReason(int error) {
    switch (error) {
        case EPERM:
            return "hanging up a terminal needs CAP_SYS_ADMIN";
        case ENOSYS:
            // qemu-user answers every ioctl it does not know so.
            return "the emulator does not pass TIOCVHANGUP through";
        default:
            return std::string("hanging up a terminal failed: ") + std::strerror(error);
    }
}

}  // namespace tethytest
