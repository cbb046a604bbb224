// SPDX-License-Identifier: Apache-2.0
// The driver's exception, whose text names the throw site, and the macro that throws it.
#pragma once

#include <stdexcept>
#include <string>

namespace serial {

// Driver error. The base keeps the bare message; what() shows where it was thrown as
// "file:line: message", so a report on standard error points at the throw site.
class Exception : public std::runtime_error {
  public:
    Exception(const char* file, int line, const std::string& message);
    ~Exception() noexcept override;
    const char* what() const noexcept override;

  private:
    std::string text;
};

}  // namespace serial

// Throws a serial::Exception that records the throw site.
#define SERIAL_THROW(message) throw ::serial::Exception(__FILE__, __LINE__, (message))
