// SPDX-License-Identifier: Apache-2.0
// The peer's end of the serial link for the soak and fault tools: raw mode, one write per
// request, reads with a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Link.h"

namespace peer {

using Clock = std::chrono::steady_clock;

inline std::string codeBytes(uint16_t code) {
    return tethy::protocol::frame(code);
}

// Makes bytes readable in a message: 0x20 to 0x7e stay as they are, and the rest become four
// characters, so a newline turns into \x0a.
inline std::string printable(const std::string& bytes) {
    std::string out;
    char hex[8];
    // The loop variable is unsigned because a signed char of 0x80 would widen to a negative int
    // and print as ffffff80.
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Owns the descriptor, so copying is deleted: two owners would close it twice. pending_ holds
// bytes already read but not yet handed out.
class Link {
  public:
    explicit Link(const char* path) : fd_(::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        termios settings{};
        if (fd_ >= 0 && tcgetattr(fd_, &settings) == 0) {
            // Raw mode stops the terminal layer from echoing, waiting for whole lines or
            // translating line ends. When tcgetattr fails, the descriptor is used with its
            // settings unchanged.
            cfmakeraw(&settings);
            tcsetattr(fd_, TCSANOW, &settings);
        }
    }
    ~Link() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool ok() const { return fd_ >= 0; }

    // Repeats after short writes until all bytes are out. On false, part of the request may
    // already have been sent.
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // The next byte, waiting until the deadline; false when none came.
    bool next(unsigned char& byte, Clock::time_point deadline) {
        // Buffered bytes are handed out first, even when the deadline has passed.
        while (pending_.empty()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            // A passed deadline gives a timeout of 0, not a negative one, which would make poll
            // wait forever. Input that is already there is still read.
            const int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                return false;
            }
            char buffer[512];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            pending_.append(buffer, static_cast<size_t>(n));
        }
        byte = static_cast<unsigned char>(pending_[0]);
        pending_.erase(0, 1);
        return true;
    }

    // Everything that arrives until the link has been quiet for the given time.
    std::string drain(std::chrono::milliseconds quiet) {
        std::string bytes;
        unsigned char c;
        // Each byte starts a new quiet period, so a steady stream keeps this loop running.
        while (next(c, Clock::now() + quiet)) {
            bytes += static_cast<char>(c);
        }
        return bytes;
    }

  private:
    int fd_;
    std::string pending_;
};

}  // namespace peer
