#include "DataHandler.h"

namespace ORLA {

void DataHandler::getAdbStatus(DevCommunication*, std::string&) {}
void DataHandler::reportRkVersion(DevCommunication*, std::string&) {}
void DataHandler::reportRkModel(DevCommunication*, std::string&) {}
bool DataHandler::getMacAddr(std::string&) { return false; }
bool DataHandler::getSerialNum(std::string&) { return false; }
bool DataHandler::getLt7911Version(std::string&) { return false; }
void DataHandler::getUartCmdVersion(std::string&) {}

}  // namespace ORLA
