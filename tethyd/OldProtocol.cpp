#include "DataHandler.h"

namespace ORLA {

void DataHandler::dataReceivedOld(const char*, int, DevCommunication*, int) {}

}  // namespace ORLA
