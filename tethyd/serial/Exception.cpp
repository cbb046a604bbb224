// SPDX-License-Identifier: Apache-2.0
// The driver's exception: the "file:line: message" text.
#include "Exception.h"

namespace serial {

Exception::Exception(const char* file, int line, const std::string& message)
    : std::runtime_error(message),
      text(std::string(file) + ":" + std::to_string(line) + ": " + message) {}

Exception::~Exception() noexcept = default;

const char* Exception::what() const noexcept {
    return text.c_str();
}

}  // namespace serial
