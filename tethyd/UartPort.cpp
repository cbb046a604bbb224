#include "UartPort.h"

#include "serial/SerialPort.h"

namespace ORLA {

UartPort::UartPort(const std::string&, uint32_t) {}
UartPort::~UartPort() = default;
int UartPort::open() { return 1; }
int UartPort::read(std::string&) { return 1; }
int UartPort::write(const std::string&) { return 1; }
int UartPort::writeRawCmd(char*) { return 1; }
int UartPort::writeRawMsg(uint16_t, char*, int32_t) { return 1; }
int UartPort::close() { return 1; }

}  // namespace ORLA
