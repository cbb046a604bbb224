// SPDX-License-Identifier: Apache-2.0
// The serial port driver: opening, termios2 settings, reads and the link's write layouts.
#include "SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

namespace serial {

namespace {

const char* const kWriteSignature = "void serial::SerialPort::Write(const std::string&)";
const char* const kWriteRawCmdSignature = "void serial::SerialPort::WriteRawCmd(char*)";
const char* const kWriteRawMsgSignature =
    "void serial::SerialPort::WriteRawMsg(uint16_t, char*, int32_t)";
const char* const kSetTimeoutSignature = "void serial::SerialPort::SetTimeout(int32_t)";
const char* const kConfigureSignature = "void serial::SerialPort::ConfigureTermios()";

const speed_t kStandardRates[] = {0,     50,    75,    110,    134,    150,   200,
                                  300,   600,   1200,  1800,   2400,   4800,  9600,
                                  19200, 38400, 57600, 115200, 230400, 460800};

constexpr size_t kStackFrameSize = 512;

std::string cannotOpen(const std::string& device) {
    return "Could not open device " + device +
           ". Is the device name correct and do you have read/write permission?";
}

// Called right after the failing system call, while errno still holds its reason.
[[noreturn]] void throwIoError() {
    throw std::system_error(errno, std::system_category());
}

}  // namespace

SerialPort::SerialPort(const std::string& device_, speed_t rate) {
    readBuffer.resize(readBufferSize);
    device = device_;
    rateMode = RateMode::CUSTOM;
    customRate = rate;
}

SerialPort::SerialPort(const std::string& device_, StandardRate index) {
    readBuffer.resize(readBufferSize);
    device = device_;
    rateMode = RateMode::STANDARD;
    standardRate = index;
}

SerialPort::~SerialPort() {
    try {
        Close();
    } catch (...) {
    }
}

void SerialPort::SetTimeout(int32_t timeout_ms_) {
    if (timeout_ms_ < -1) {
        SERIAL_THROW(std::string("timeout_ms provided to ") + kSetTimeoutSignature +
                     " was < -1, which is invalid.");
    }
    if (timeout_ms_ > 25500) {
        SERIAL_THROW(std::string("timeout_ms provided to ") + kSetTimeoutSignature +
                     " was > 25500, which is invalid.");
    }
    if (state == State::OPEN) {
        SERIAL_THROW(std::string(kSetTimeoutSignature) + " called while state == OPEN.");
    }
    timeout_ms = timeout_ms_;
}

void SerialPort::Open() {
    if (device.empty()) {
        SERIAL_THROW("Attempted to open file when file path has not been assigned to.");
    }
    // Close-on-exec: every shell command and script the daemon starts (some of them stay,
    // like the bus daemons of the LED signal) would otherwise hold the link open. No
    // controlling terminal: a daemon that leads its own session would otherwise take the
    // link as one, and a hang-up of the link would end it with SIGHUP.
    fileDesc = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fileDesc == -1) {
        SERIAL_THROW(cannotOpen(device));
    }
    // Two readers of one link would split the peer's requests between them: the port is
    // held with an exclusive advisory lock, which goes with the descriptor.
    if (::flock(fileDesc, LOCK_EX | LOCK_NB) != 0) {
        const int reason = errno;
        ::close(fileDesc);
        fileDesc = -1;
        SERIAL_THROW(cannotOpen(device) + " (" +
                     (reason == EWOULDBLOCK ? std::string("locked by another process: ") : "") +
                     std::strerror(reason) + ")");
    }
    ConfigureTermios();
    state = State::OPEN;
}

void SerialPort::ConfigureTermios() {
    speed_t speed = customRate;
    if (rateMode == RateMode::STANDARD) {
        const auto index = static_cast<int32_t>(standardRate);
        if (index < 0 || index > 19) {
            SERIAL_THROW(std::string("baudRate passed to ") + kConfigureSignature +
                         " unrecognized.");
        }
        speed = kStandardRates[index];
    }
    detail::applyTermios2(fileDesc, speed, timeout_ms, echo);
}

void SerialPort::Read(std::string& data) {
    data.clear();
    // A closed port holds -1; 0 is a valid descriptor when the daemon starts without stdin.
    if (fileDesc < 0) {
        SERIAL_THROW(
            "Read() was called but file descriptor (fileDesc) was 0, indicating file has not "
            "been opened.");
    }
    const ssize_t n = ::read(fileDesc, readBuffer.data(), readBufferSize);
    if (n < 0) {
        throwIoError();
    }
    if (n > 0) {
        data.assign(reinterpret_cast<const char*>(readBuffer.data()), static_cast<size_t>(n));
    }
}

namespace {

void requireWritable(State state, int32_t fileDesc, const char* signature) {
    if (state != State::OPEN) {
        SERIAL_THROW(std::string(signature) +
                     " called but state != OPEN. Please call Open() first.");
    }
    if (fileDesc < 0) {
        SERIAL_THROW(std::string(signature) +
                     " called but file descriptor < 0, indicating file has not been opened.");
    }
}

}  // namespace

void SerialPort::Write(const std::string& data) {
    requireWritable(state, fileDesc, kWriteSignature);
    if (::write(fileDesc, data.data(), data.size()) == -1) {
        throwIoError();
    }
}

void SerialPort::WriteRawCmd(char* data) {
    requireWritable(state, fileDesc, kWriteRawCmdSignature);
    if (::write(fileDesc, data, 2) == -1) {
        throwIoError();
    }
}

void SerialPort::WriteRawMsg(uint16_t code, char* data, int32_t length) {
    requireWritable(state, fileDesc, kWriteRawMsgSignature);
    const size_t payloadSize = length > 0 ? static_cast<size_t>(length) : 0;
    // Code, payload and a terminating zero (the channel prints the frame as text before it
    // sends). Replies are one short JSON object, so a frame is built on the stack unless it is
    // long.
    const size_t frameSize = payloadSize + 3;
    char stackFrame[kStackFrameSize];
    std::unique_ptr<char[]> longFrame;
    char* frame = stackFrame;
    if (frameSize > sizeof stackFrame) {
        longFrame = std::make_unique<char[]>(frameSize);
        frame = longFrame.get();
    }
    protocol::encodeCode(code, frame);
    // Copied from byte 2 even when a code byte is zero; the payload ends at its first zero,
    // and the rest of the frame is zeros.
    const size_t copied = data != nullptr ? strnlen(data, payloadSize) : 0;
    if (copied > 0) {
        std::memcpy(frame + 2, data, copied);
    }
    std::memset(frame + 2 + copied, 0, frameSize - 2 - copied);
    if (::write(fileDesc, frame, payloadSize + 2) == -1) {
        throwIoError();
    }
}

void SerialPort::Close() {
    if (fileDesc != -1) {
        const int result = ::close(fileDesc);
        if (result != 0) {
            // Linux releases the descriptor even when close reports an error; closing the
            // number again later could hit a file opened since by another thread.
            fileDesc = -1;
            SERIAL_THROW("Tried to close serial port " + device + ", but close() failed.");
        }
        fileDesc = -1;
    }
    state = State::CLOSED;
}

bool SerialPort::HungUp() const {
    if (fileDesc < 0) {
        return true;
    }
    pollfd pfd{fileDesc, 0, 0};
    return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void SerialPort::SetDevicePath(const std::string& device_) {
    device = device_;
    if (state == State::OPEN) {
        ConfigureTermios();
    }
}

void SerialPort::SetStandardRate(StandardRate index) {
    std::printf("standard called\n");
    std::fflush(stdout);
    rateMode = RateMode::STANDARD;
    standardRate = index;
    if (state == State::OPEN) {
        ConfigureTermios();
    }
}

void SerialPort::SetCustomRate(speed_t rate) {
    std::printf(" custom called\n");
    std::fflush(stdout);
    customRate = rate;
    rateMode = RateMode::CUSTOM;
    if (state == State::OPEN) {
        ConfigureTermios();
    }
}

void SerialPort::SetEchoMode(bool echo_) {
    echo = echo_;
    ConfigureTermios();
}

}  // namespace serial
