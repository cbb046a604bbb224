// SPDX-License-Identifier: Apache-2.0
// The peer's end of the serial link: a TTY in raw 8-bit mode at any bit rate, and every read,
// write and wait on it. Internal to the library.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "SecretMask.h"

namespace tethy {
namespace peer {

class Port {
  public:
    using Clock = std::chrono::steady_clock;

    enum class OpenFailure {
        Busy,        // another program holds the port
        Permission,  // this user may not open it
        Other,
        Missing,  // no such node
    };
    enum class ReadResult { Data, Quiet, HangUp, Interrupted };

    // Opens `path` non-blocking and without making it the controlling terminal, takes it for
    // this process alone (flock, then TIOCEXCL for programs that do not lock), and sets raw
    // 8-bit mode, no parity, no flow control and `baud` bits per second in both directions.
    // nullptr with `error` and `why` set when it cannot. The settings as found are kept by
    // this Port, and also in the table restoreOpenPorts() walks.
    static std::unique_ptr<Port> open(const std::string& path, uint32_t baud, std::string& error,
                                      OpenFailure& why);

    // The settings as they were found, the exclusive mode cleared (it belongs to the terminal,
    // not to the descriptor: a plain close would leave it set), then closed.
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

    // Every byte both ways, with the time of day, as lines on `out` (nullptr: none); the bytes
    // of key members masked unless showSecrets.
    void trace(std::FILE* out, bool showSecrets);

    // One write, so that the device reads the request as one chunk; waits for room until
    // `deadline`.
    bool write(const std::string& bytes, Clock::time_point deadline, std::string& error);

    // Waits up to waitMs (negative: without end) for data and takes what one read returns;
    // HangUp with `error` set. A signal during the wait gives Interrupted when `interrupted`
    // says so, else the wait goes on.
    ReadResult read(int waitMs, std::string& bytes, std::string& error,
                    const std::function<bool()>& interrupted = {});

    // What is already waiting in the input, without waiting, at most `max` bytes.
    std::string waiting(std::size_t max);

    // Returns once the bytes written have left the port.
    void drain();

    // Whether the bit rate matters on this port: a real UART, not a USB CDC-ACM function or a
    // pseudo terminal, which carry bytes at whatever rate is set.
    bool rateMatters(const std::string& sysroot) const;

  private:
    struct Saved;
    Port(int fd, std::string path, int slot);
    void traceBytes(const char* direction, const std::string& bytes);

    int fd_;
    std::string path_;
    int slot_;  // this port's entry in the table of open ports, -1 when it is full
    std::unique_ptr<Saved> saved_;
    std::FILE* trace_ = nullptr;
    bool showSecrets_ = false;
    std::unique_ptr<SecretMask> maskOut_;
    std::unique_ptr<SecretMask> maskIn_;
};

// Milliseconds from now to `until`, 0 once it has passed.
int remainingMs(Port::Clock::time_point until);

}  // namespace peer
}  // namespace tethy
