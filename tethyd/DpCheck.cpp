/*
 * Gives a fixed check result; no process is looked up or killed.
 */
#include "DataHandler.h"

namespace ORLA {

uint16_t DataHandler::checkDpSupport() { return 2804; }
void DataHandler::kill_zZelkDaemon() {}

}  // namespace ORLA
