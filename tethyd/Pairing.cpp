/*
 * Answers false to each pairing request, whatever its text.
 */
#include "DataHandler.h"

namespace ORLA {

bool DataHandler::paring_process(const std::string&) { return false; }

}  // namespace ORLA
