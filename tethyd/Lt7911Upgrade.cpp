#include "DataHandler.h"

namespace ORLA {

bool DataHandler::lt7911Upgrade(std::string&) { return false; }
void DataHandler::upgradeThread(std::string) {}

}  // namespace ORLA
