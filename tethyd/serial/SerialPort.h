#pragma once

namespace serial {
class SerialPort {
public:
    virtual ~SerialPort() = default;
};
}  // namespace serial
