// SPDX-License-Identifier: Apache-2.0
// The port guard: every driver call of the channel, its exceptions turned into an error line
// and the result 1.
#include "link/UartPort.h"

#include <cstdio>
#include <exception>

#include "serial/SerialPort.h"

namespace ORLA {

namespace {

void report(const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    std::fflush(stderr);
}

// 0 when the driver call returned, 1 when it threw (reported unless reportFailure is false).
template <typename Call>
int guarded(Call&& call, bool reportFailure = true) {
    try {
        call();
    } catch (const std::exception& error) {
        if (reportFailure) {
            report(error);
        }
        return 1;
    }
    return 0;
}

}  // namespace

UartPort::UartPort(const std::string& device, uint32_t rate)
    : port(std::make_unique<serial::SerialPort>(device, static_cast<serial::speed_t>(rate))) {}

UartPort::~UartPort() = default;

int UartPort::open(bool reportFailure) {
    return guarded(
        [&] {
            port->SetTimeout(kReadTimeoutMs);
            port->Open();
        },
        reportFailure);
}

int UartPort::read(std::string& data) {
    return guarded([&] { port->Read(data); });
}

bool UartPort::hungUp() const {
    return port->HungUp();
}

int UartPort::write(const std::string& text) {
    return guarded([&] { port->Write(text); });
}

int UartPort::writeRawCmd(char* twoBytes) {
    return guarded([&] { port->WriteRawCmd(twoBytes); });
}

int UartPort::writeRawMsg(uint16_t code, char* data, int32_t length) {
    return guarded([&] { port->WriteRawMsg(code, data, length); });
}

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
