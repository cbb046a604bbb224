// SPDX-License-Identifier: Apache-2.0
// The serial port driver: one raw TTY at any integer rate, with the link's write layouts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Exception.h"
#include "Link.h"

namespace serial {

namespace protocol = tethy::protocol;

// The kernel's speed type; declared here so that users need neither <termios.h> nor
// <asm/termbits.h>, which cannot be included together.
using speed_t = unsigned int;

enum class State : int32_t { CLOSED = 0, OPEN = 1 };
enum class RateMode : int32_t { STANDARD = 0, CUSTOM = 1 };

// Index into the table of standard rates (0 = 0 bit/s ... 19 = 460800 bit/s).
enum class StandardRate : int32_t {
    B_0 = 0,
    B_50,
    B_75,
    B_110,
    B_134,
    B_150,
    B_200,
    B_300,
    B_600,
    B_1200,
    B_1800,
    B_2400,
    B_4800,
    B_9600,
    B_19200,
    B_38400,
    B_57600,
    B_115200,
    B_230400,
    B_460800,
};

// One serial TTY in raw 8N1 mode at any integer rate. Errors are thrown: Exception for
// misuse and open/close failures, std::system_error for failed reads and writes. No lock:
// the owner orders calls so that the port is never closed while another thread uses it.
class SerialPort {
  public:
    SerialPort(const std::string& device, speed_t rate);
    SerialPort(const std::string& device, StandardRate index);
    virtual ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Read timeout in milliseconds, applied at the next Open: -1 waits for at least one
    // byte, 0 never waits, otherwise the wait in tenths of a second (up to 25500).
    void SetTimeout(int32_t timeout_ms);
    void Open();
    // One system read of up to protocol::kMaxRequestBytes; data is empty when the wait passed.
    void Read(std::string& data);
    void Write(const std::string& data);
    // Writes exactly the two bytes at data.
    void WriteRawCmd(char* data);
    // Writes code (low byte first) and length payload bytes; the payload stops at its first
    // zero byte and the rest of the frame is zero-filled.
    void WriteRawMsg(uint16_t code, char* data, int32_t length);
    void Close();
    // True when the terminal reports a hang-up or an error, or no device is open: a hung-up
    // terminal reads as empty at once, which Read cannot tell from a timeout.
    bool HungUp() const;

    void SetDevicePath(const std::string& device);
    void SetStandardRate(StandardRate index);
    void SetCustomRate(speed_t rate);
    void SetEchoMode(bool echo);

  private:
    void ConfigureTermios();

    State state = State::CLOSED;
    std::string device;
    RateMode rateMode = RateMode::STANDARD;
    StandardRate standardRate = StandardRate::B_115200;
    speed_t customRate = 0;
    int32_t fileDesc = -1;
    bool echo = false;
    int32_t timeout_ms = -1;
    std::vector<unsigned char> readBuffer;
    // One read is one request.
    static_assert(protocol::kMaxRequestBytes <= UINT8_MAX, "the read size is one byte");
    uint8_t readBufferSize = protocol::kMaxRequestBytes;
};

namespace detail {
// Applies raw 8N1 settings, both speeds and the read timing to fd through termios2. Kept
// apart because <asm/termbits.h> clashes with glibc's <termios.h>. Failures are ignored.
void applyTermios2(int fd, speed_t speed, int32_t timeout_ms, bool echo);
}  // namespace detail

}  // namespace serial
