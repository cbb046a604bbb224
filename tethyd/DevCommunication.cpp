#include "DevCommunication.h"

#include "UartPort.h"

namespace ORLA {

DevCommunication::DevCommunication() = default;
DevCommunication::~DevCommunication() = default;
int DevCommunication::initChannel(const PortSettings&, cb_interface*) { return 1; }
int DevCommunication::sendCode(const std::vector<uint16_t>&) { return 1; }
int DevCommunication::sendMessage(uint16_t, char*, int32_t) { return 1; }
int DevCommunication::sendString(uint32_t, const std::vector<std::string>&) { return 1; }
int DevCommunication::closePort() { return 1; }
int DevCommunication::stopChannel() { return 1; }
void DevCommunication::messageLoop() {}

}  // namespace ORLA
