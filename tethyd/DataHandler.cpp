#include "DataHandler.h"

#include <syslog.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>

#include "PairingSteps.h"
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

namespace {

// The 26 codes of the command table; every other code is old-protocol text.
constexpr uint16_t kCommandCodes[] = {1001, 1101, 1201, 1211, 1221, 1231, 1301, 1401, 1501,
                                      1601, 1701, 1711, 1801, 1901, 2001, 2101, 2111, 2201,
                                      2301, 2401, 2801, 2901, 3001, 3101, 3201, 3301};

bool isTableCode(uint16_t code) {
    return std::find(std::begin(kCommandCodes), std::end(kCommandCodes), code) !=
           std::end(kCommandCodes);
}

void sendText(DevCommunication* channel, uint16_t code, std::string& text) {
    channel->sendMessage(code, &text[0], static_cast<int32_t>(text.size()));
}

// N+1 for true, N+2 for false.
void sendResult(DevCommunication* channel, uint16_t request, bool ok) {
    channel->sendCode({static_cast<uint16_t>(request + (ok ? 1 : 2))});
}

// Text replies: N+1 with the text, or the bare N+2.
void sendTextResult(DevCommunication* channel, uint16_t request, bool ok, std::string& text) {
    if (ok) {
        sendText(channel, static_cast<uint16_t>(request + 1), text);
    } else {
        channel->sendCode({static_cast<uint16_t>(request + 2)});
    }
}

void pairingReply(DataHandler& handler, DevCommunication* channel, bool paired) {
    channel->sendCode({static_cast<uint16_t>(paired ? 1102 : 1103)});
    if (!handler.updatePending) {
        return;
    }
    // The peer offered newer firmware: expose the mass-storage image and come back in
    // update mode.
    handler.updatePending = false;
    enterUpdateMode(handler, channel, "dataReceived");
    handler.device().runShell("/etc/init.d/S41_tethyd restart");
}

void usbFunctionsReply(DataHandler& handler, DevCommunication* channel, uint16_t request, bool ok) {
    sendResult(channel, request, ok);
    if (!ok) {
        return;
    }
    handler.sleepSeconds(1);
    // The gadget restart takes the serial device away.
    channel->closePort();
    handler.log(LOG_NOTICE, "%s - restart S40usbdevice.sh\n", "dataReceived");
    handler.device().runShell("/etc/init.d/S40usbdevice.sh restart");
    if (request != 1701) {
        handler.device().runShell("/etc/init.d/S41_tethyd restart");
    }
}

}  // namespace

void DataHandler::dataReceived(const char* data, int length, DevCommunication* channel,
                               int reserved) {
    (void)reserved;
    if (data == nullptr || length < 2) {
        return;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    const auto code = static_cast<uint16_t>(bytes[0] + 256 * bytes[1]);
    std::string payload;
    if (length > 2) {
        const char* begin = data + 2;
        const auto* nul =
            static_cast<const char*>(std::memchr(begin, '\0', static_cast<size_t>(length - 2)));
        payload.assign(begin, nul != nullptr ? nul : data + length);
    }

    const bool known = isTableCode(code);
    // Pairing requests and old-protocol text carry Wi-Fi keys: only their size is logged.
    if (code == 1101 || !known) {
        log(LOG_NOTICE, "request cmmmand code: %d, data:%s\n", code,
            std::to_string(payload.size()).c_str());
    } else {
        log(LOG_NOTICE, "request cmmmand code: %d, data:%s\n", code, payload.c_str());
    }
    if (!known) {
        log(LOG_NOTICE, "Unknow Command code, it's old protocol\n");
        dataReceivedOld(data, length, channel, 0);
        return;
    }

    std::string reply;
    switch (code) {
        case 1001:  // checkAlive
            channel->sendCode({1002});
            break;
        case 1101:
            pairingReply(*this, channel, paring_process(payload));
            break;
        case 1201:
            runUpdate(channel);
            break;
        case 1211:
        case 1221:
        case 1231:
            DoUpdateFail(code);
            break;
        case 1301:  // rebootDevice
            channel->sendCode({1302});
            log(LOG_NOTICE, "%s - reboot\n", "dataReceived");
            sleepSeconds(2);
            platform.runShell("reboot");
            break;
        case 1401:  // syncStorage
            channel->sendCode({1402});
            log(LOG_NOTICE, "%s - sync\n", "dataReceived");
            platform.runShell("sync");
            break;
        case 1501:
        case 1601:
        case 1701:
            usbFunctionsReply(*this, channel, code, USBCtrlFun(payload));
            break;
        case 1711:
            getAdbStatus(channel, reply);
            break;
        case 1801:
            reportRkVersion(channel, reply);
            break;
        case 1901:
            reportRkModel(channel, reply);
            break;
        case 2001:
            sendTextResult(channel, code, getMacAddr(reply), reply);
            break;
        case 2101:
            sendTextResult(channel, code, getSerialNum(reply), reply);
            break;
        case 2111:
            sendResult(channel, code, setSerNum(payload));
            break;
        case 2201:
            sendTextResult(channel, code, getLt7911Version(reply), reply);
            break;
        case 2301:
            sendResult(channel, code, lt7911Upgrade(payload));
            break;
        case 2401: {  // getUpgradeState
            const uint32_t state = upgradeState.load();
            channel->sendCode({state == 0 || state == 1 ? uint16_t{2402}
                               : state == 3             ? uint16_t{2404}
                                                        : uint16_t{2403}});
            break;
        }
        case 2801: {
            const uint16_t answer = checkDpSupport();
            channel->sendCode({answer == 2802 || answer == 2803 ? answer : uint16_t{2804}});
            break;
        }
        case 2901:
            ctrlLEDtoUpdating(channel);
            break;
        case 3001:
            getUartCmdVersion(reply);
            sendText(channel, 3002, reply);
            break;
        case 3101:
            ctrlLEDtoUpdateFail(channel);
            break;
        case 3201:
            sendTextResult(channel, code, getPairData(reply), reply);
            break;
        case 3301:
            sendResult(channel, code, setAutoPresent(payload));
            break;
        default:
            break;
    }
}

}  // namespace ORLA
