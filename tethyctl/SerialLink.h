// SPDX-License-Identifier: Apache-2.0
// The peer's end of the serial link: a TTY in raw 8-bit mode at any bit rate, and every read,
// write and wait on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace tethyctl {

class SerialLink {
  public:
    using Clock = std::chrono::steady_clock;

    enum class OpenFailure {
        Busy,        // another program holds the port
        Permission,  // this user may not open it
        Other,
    };
    enum class ReadResult { Data, Quiet, HangUp };

    // Opens `path` non-blocking and without making it the controlling terminal, takes it for
    // this process alone (flock, then TIOCEXCL for programs that do not lock), and sets raw
    // 8-bit mode, no parity, no flow control and `baud` bits per second in both directions.
    // nullptr with `error` and `why` set when it cannot. Until the link is destroyed, SIGINT,
    // SIGTERM and SIGHUP give the port back with its settings as found before they end the
    // process.
    static std::unique_ptr<SerialLink> open(const std::string& path, uint32_t baud,
                                            std::string& error, OpenFailure& why);

    // The settings as they were found, the exclusive mode cleared (it belongs to the terminal,
    // not to the descriptor: a plain close would leave it set), then closed.
    ~SerialLink();
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    const std::string& path() const { return path_; }

    // Every byte both ways, with the time of day, as lines on `out` (nullptr: none).
    void trace(std::FILE* out) { trace_ = out; }

    // One write, so that the device reads the request as one chunk; waits for room until
    // `deadline`.
    bool write(const std::string& bytes, Clock::time_point deadline, std::string& error);

    // Waits up to waitMs for data and takes what one read returns; HangUp with `error` set.
    ReadResult read(int waitMs, std::string& bytes, std::string& error);

    // What is already waiting in the input, without waiting, at most `max` bytes.
    std::string waiting(std::size_t max);

    // Returns once the bytes written have left the port.
    void drain();

    // Whether the bit rate matters on this port: a real UART, not a USB CDC-ACM function or a
    // pseudo terminal, which carry bytes at whatever rate is set.
    bool rateMatters() const;

  private:
    SerialLink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    void traceBytes(const char* direction, const std::string& bytes) const;

    int fd_;
    std::string path_;
    std::FILE* trace_ = nullptr;
};

// Milliseconds from now to `until`, 0 once it has passed.
int remainingMs(SerialLink::Clock::time_point until);

// A path below the root that `ports` and the port checks read /sys and /dev from:
// $TETHYCTL_SYSROOT (for tests), else the path itself.
std::string systemPath(const std::string& path);

}  // namespace tethyctl
