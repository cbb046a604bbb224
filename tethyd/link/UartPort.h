// SPDX-License-Identifier: Apache-2.0
// The port guard: owns the serial port of the channel and reports its driver errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace serial {
class SerialPort;
}

namespace ORLA {

// How long one read of the port waits for a request before it returns empty: the receive loop
// looks at its stop flag and at hang-ups this often while the link is idle.
constexpr int32_t kReadTimeoutMs = 1000;

// Port guard: owns one SerialPort and turns driver exceptions into an error line on
// standard error and the result 1.
class UartPort {
  public:
    UartPort(const std::string& device, uint32_t rate);
    ~UartPort();
    UartPort(const UartPort&) = delete;
    UartPort& operator=(const UartPort&) = delete;

    // reportFailure false keeps a failed open quiet (retries while the link is down).
    int open(bool reportFailure = true);
    int read(std::string& data);
    // True when the port's terminal has hung up or failed (no exception).
    bool hungUp() const;
    int write(const std::string& text);
    int writeRawCmd(char* twoBytes);
    int writeRawMsg(uint16_t code, char* data, int32_t length);
    int close();

  private:
    std::unique_ptr<serial::SerialPort> port;
};

}  // namespace ORLA
