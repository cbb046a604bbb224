#include "DataHandler.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <thread>

#include "Platform.h"

namespace ORLA {

const char* const COMMAND_SET_VERSION = "v1.11";

DataHandler::DataHandler(Platform& platform_) : platform(platform_) {}

DataHandler::~DataHandler() = default;

void DataHandler::log(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) {
        va_end(args);
        return;
    }
    if (static_cast<size_t>(needed) < sizeof small) {
        platform.log(priority, std::string(small, static_cast<size_t>(needed)));
    } else {
        std::string text(static_cast<size_t>(needed) + 1, '\0');
        std::vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<size_t>(needed));
        platform.log(priority, text);
    }
    va_end(args);
}

void DataHandler::sleepSeconds(unsigned seconds) {
    platform.sleepMs(seconds * 1000U);
}

void DataHandler::signal(LedState code) {
    signalLed(platform, code);
}

void DataHandler::waitForUpgrades() {
    while (upgradesRunning.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// --- dispatcher -----------------------------------------------------------------------

void DataHandler::dataReceived(const char* data, int length, DevCommunication* channel,
                               int reserved) {
    (void)data;
    (void)length;
    (void)channel;
    (void)reserved;
}

}  // namespace ORLA
