/*
 * Wraps a serial port so that callers get return codes instead of exceptions. Each call is passed
 * on to the serial library; an exception is printed to stderr and becomes 1, and 0 means that
 * nothing was thrown. The port is created in the constructor but opened by open().
 */
#include "UartPort.h"

#include <cstdio>
#include <exception>

#include "serial/SerialPort.h"

namespace ORLA {

namespace {

// stderr is unbuffered, but a flush keeps the line whole next to other writers.
void report(const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    std::fflush(stderr);
}

}  // namespace

UartPort::UartPort(const std::string& device, uint32_t rate)
    : port(std::make_unique<serial::SerialPort>(device, static_cast<serial::speed_t>(rate))) {}

// Defined here because unique_ptr needs the complete SerialPort type to delete it.
UartPort::~UartPort() = default;

int UartPort::open() {
    try {
        port->SetTimeout(1000);
        port->Open();
    } catch (const std::exception& error) {
        report(error);
        return 1;
    }
    return 0;
}

int UartPort::read(std::string& data) {
    try {
        port->Read(data);
    } catch (const std::exception& error) {
        report(error);
        return 1;
    }
    return 0;
}

int UartPort::write(const std::string& text) {
    try {
        port->Write(text);
    } catch (const std::exception& error) {
        report(error);
        return 1;
    }
    return 0;
}

int UartPort::writeRawCmd(char* twoBytes) {
    try {
        port->WriteRawCmd(twoBytes);
    } catch (const std::exception& error) {
        report(error);
        return 1;
    }
    return 0;
}

int UartPort::writeRawMsg(uint16_t code, char* data, int32_t length) {
    try {
        port->WriteRawMsg(code, data, length);
    } catch (const std::exception& error) {
        report(error);
        return 1;
    }
    return 0;
}

// Unlike the other calls, it also stops exceptions outside std::exception. Those that are not a
// serial::Exception get a fixed text.
int UartPort::close() {
    try {
        port->Close();
    } catch (const serial::Exception& error) {
        report(error);
        return 1;
    } catch (...) {
        std::fprintf(stderr, "close something wrong...\n");
        std::fflush(stderr);
        return 1;
    }
    return 0;
}

}  // namespace ORLA
