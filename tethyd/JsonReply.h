#pragma once

#include <string>

namespace ORLA {

// Appends "#" and the compact JSON object {key: value} to reply. The value is escaped as
// JSON requires; every other byte is copied unchanged.
void appendJsonReply(std::string& reply, const char* key, const std::string& value);

}  // namespace ORLA
