/*
 * Defines update and LED handlers with empty bodies, so calling them has no effect.
 */
#include "DataHandler.h"

namespace ORLA {

void DataHandler::runUpdate(DevCommunication*) {}
void DataHandler::DoUpdateFail(uint16_t) {}
void DataHandler::ctrlLEDtoUpdating(DevCommunication*) {}
void DataHandler::ctrlLEDtoUpdateFail(DevCommunication*) {}
void DataHandler::reportUpdateResult(DevCommunication*) {}

}  // namespace ORLA
