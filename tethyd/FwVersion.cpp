/*
 * Gives fixed answers whatever the arguments: check false, version text empty, comparison 0.
 */
#include "FwVersion.h"

namespace ORLA {

bool checkFwVersion(Platform&, const char*) { return false; }
std::string getRkVersion(Platform&) { return {}; }
int32_t compareVersions(const std::string&, const std::string&) { return 0; }

}  // namespace ORLA
