#include "DataHandler.h"

namespace ORLA {

bool DataHandler::USBCtrlFun(const std::string&) { return false; }
bool DataHandler::setSerNum(const std::string&) { return false; }

}  // namespace ORLA
