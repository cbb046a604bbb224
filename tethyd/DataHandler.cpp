// SPDX-License-Identifier: Apache-2.0
// The dispatcher: decodes a chunk, finds its row in the command table, runs its handler and
// sends the reply the table gives; also the handler's shared helpers and 1001, 1301, 1401.
#include "DataHandler.h"

#include <syslog.h>

#include <cstdarg>
#include <cstring>

#include "FrozenTexts.h"
#include "Link.h"
#include "platform/Platform.h"
#include "text/Util.h"

namespace ORLA {

const char* const COMMAND_SET_VERSION = "v1.11";

DataHandler::DataHandler(Platform& platform_) : platform(platform_) {}

DataHandler::~DataHandler() = default;

// printf-style for the design's log calls; the declaration's format attribute has the
// compiler check every call.
void DataHandler::log(int priority, const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
    va_list args;
    va_start(args, format);
    platform.vlog(priority, format, args);
    va_end(args);
}

void DataHandler::sleepSeconds(unsigned seconds) {
    platform.sleepMs(seconds * 1000U);
}

void DataHandler::waitForUpgrades() {
    std::unique_lock<std::mutex> lock(upgradesMutex);
    upgradesEnded.wait(lock, [this] { return upgradesRunning.load() == 0; });
}

// --- dispatcher -----------------------------------------------------------------------

namespace {

// The members that carry keys, and "\u" since a member name may be written with escapes.
bool mayHoldKey(const std::string& payload) {
    if (payload.empty()) {
        return false;  // the usual request: no scan
    }
    for (const char* secret : protocol::kSecretMembers) {
        if (payload.find(secret) != std::string::npos) {
            return true;
        }
    }
    return payload.find("\\u") != std::string::npos;
}

Outcome result(bool ok) {
    return ok ? Outcome::Success : Outcome::Failure;
}

// Adapters from the handlers' own signatures to the one the dispatcher calls.
Outcome call(DataHandler& handler, Request& request, bool (DataHandler::*run)(const std::string&)) {
    return result((handler.*run)(request.payload));
}
Outcome call(DataHandler& handler, Request& request, bool (DataHandler::*run)(std::string&)) {
    return result((handler.*run)(request.reply));
}
Outcome call(DataHandler& handler, Request& request, void (DataHandler::*run)(std::string&)) {
    (handler.*run)(request.reply);
    return Outcome::Success;
}
Outcome call(DataHandler& handler, Request& request, void (DataHandler::*run)(uint16_t)) {
    (handler.*run)(request.code);
    return Outcome::Success;
}
Outcome call(DataHandler& handler, Request&, void (DataHandler::*run)()) {
    (handler.*run)();
    return Outcome::Success;
}
Outcome call(DataHandler& handler, Request&, Outcome (DataHandler::*run)()) {
    return (handler.*run)();
}

template <auto Run>
Outcome serve(DataHandler& handler, Request& request) {
    return call(handler, request, Run);
}

struct Binding {
    uint16_t code;
    Outcome (*run)(DataHandler&, Request&);
    // Runs once the reply is out (the link may go away there).
    void (DataHandler::*afterReply)(Request&, Outcome);
};

namespace p = protocol;

// One handler per row of the command table, in the table's order.
constexpr Binding kBindings[] = {
    {p::kCheckAlive, serve<&DataHandler::checkAlive>, nullptr},
    {p::kPairing, serve<&DataHandler::paring_process>, &DataHandler::afterPairing},
    {p::kRunUpdate, serve<&DataHandler::runUpdate>, nullptr},
    {p::kUpdateFailed1, serve<&DataHandler::DoUpdateFail>, nullptr},
    {p::kUpdateFailed2, serve<&DataHandler::DoUpdateFail>, nullptr},
    {p::kUpdateFailed3, serve<&DataHandler::DoUpdateFail>, nullptr},
    {p::kReboot, serve<&DataHandler::rebootDevice>, nullptr},
    {p::kSyncStorage, serve<&DataHandler::syncStorage>, nullptr},
    {p::kUsbFunctions, serve<&DataHandler::USBCtrlFun>, &DataHandler::afterUsbSwitch},
    {p::kUsbFunctionsAlt, serve<&DataHandler::USBCtrlFun>, &DataHandler::afterUsbSwitch},
    {p::kUsbFunctionsKeepDaemon, serve<&DataHandler::USBCtrlFun>, &DataHandler::afterUsbSwitch},
    {p::kAdbStatus, serve<&DataHandler::getAdbStatus>, nullptr},
    {p::kRkVersion, serve<&DataHandler::reportRkVersion>, nullptr},
    {p::kRkModel, serve<&DataHandler::reportRkModel>, nullptr},
    {p::kMacAddress, serve<&DataHandler::getMacAddr>, nullptr},
    {p::kSerialNumber, serve<&DataHandler::getSerialNum>, nullptr},
    {p::kSetSerialNumber, serve<&DataHandler::setSerNum>, nullptr},
    {p::kLt7911Version, serve<&DataHandler::getLt7911Version>, nullptr},
    {p::kLt7911Upgrade, serve<&DataHandler::lt7911Upgrade>, nullptr},
    {p::kUpgradeState, serve<&DataHandler::getUpgradeState>, nullptr},
    {p::kDpCheck, serve<&DataHandler::checkDpSupport>, nullptr},
    {p::kLedUpdating, serve<&DataHandler::ctrlLEDtoUpdating>, nullptr},
    {p::kCommandSetVersion, serve<&DataHandler::getUartCmdVersion>, nullptr},
    {p::kLedUpdateFail, serve<&DataHandler::ctrlLEDtoUpdateFail>, nullptr},
    {p::kPairData, serve<&DataHandler::getPairData>, nullptr},
    {p::kAutoPresent, serve<&DataHandler::setAutoPresent>, nullptr},
};

constexpr bool bindingsMatchTable() {
    if (sizeof kBindings / sizeof kBindings[0] != p::kCommandCount) {
        return false;
    }
    for (std::size_t i = 0; i < p::kCommandCount; ++i) {
        if (kBindings[i].code != p::kCommands[i].code) {
            return false;
        }
    }
    return true;
}

static_assert(bindingsMatchTable(), "every command of the table needs exactly one handler");

constexpr bool bindingsAscend() {
    for (std::size_t i = 1; i < p::kCommandCount; ++i) {
        if (kBindings[i - 1].code >= kBindings[i].code) {
            return false;
        }
    }
    return true;
}

static_assert(bindingsAscend(), "the row lookup halves the table: its codes must ascend");

// The row of a request code (kCommandCount outside the table): a binary search, where the
// table's own linear scan takes a few dozen compares for the later codes on every request.
constexpr std::size_t rowOf(uint16_t code) {
    std::size_t low = 0;
    std::size_t high = p::kCommandCount;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (kBindings[middle].code < code) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low < p::kCommandCount && kBindings[low].code == code ? low : p::kCommandCount;
}

// The search finds what the table's scan finds, for every code of the table and its
// neighbours.
constexpr bool rowOfMatchesTable() {
    for (const p::Command& command : p::kCommands) {
        for (int offset = -1; offset <= 1; ++offset) {
            const auto code = static_cast<uint16_t>(command.code + offset);
            if (rowOf(code) != p::commandIndex(code)) {
                return false;
            }
        }
    }
    return rowOf(0) == p::kCommandCount && rowOf(0xFFFF) == p::kCommandCount;
}

static_assert(rowOfMatchesTable(), "the row lookup must agree with the table");

void sendReply(const p::Command& command, Request& request, Outcome outcome) {
    switch (command.kind) {
        case p::ReplyKind::None:
        case p::ReplyKind::AckFirst:
            return;
        case p::ReplyKind::Ack:
        case p::ReplyKind::Result:
        case p::ReplyKind::Choice:
            request.channel->sendCode(p::replyCode(command, outcome));
            return;
        case p::ReplyKind::Text:
        case p::ReplyKind::TextResult:
            if (outcome == Outcome::Success) {
                request.channel->sendMessage(p::replyCode(command, outcome), request.reply.data(),
                                             static_cast<int32_t>(request.reply.size()));
            } else {
                request.channel->sendCode(p::replyCode(command, outcome));
            }
            return;
    }
}

}  // namespace

void DataHandler::dataReceived(const char* data, int length, DevCommunication* channel,
                               int reserved) {
    (void)reserved;
    if (data == nullptr || length < static_cast<int>(p::kCodeBytes)) {
        return;
    }
    Request request;
    request.code = p::decodeCode(data);
    request.channel = channel;
    const char* begin = data + p::kCodeBytes;
    const auto* nul = static_cast<const char*>(
        std::memchr(begin, '\0', static_cast<size_t>(length) - p::kCodeBytes));
    const char* const end = nul != nullptr ? nul : data + length;
    if (end != begin) {
        request.payload.assign(begin, end);
    }

    const std::size_t row = rowOf(request.code);
    const p::Command* command = row == p::kCommandCount ? nullptr : &p::kCommands[row];
    // Pairing requests and old-protocol text carry Wi-Fi keys: only their size is logged.
    // So is any other payload that may hold one: two writes that arrive in one read put a
    // pairing behind another code.
    if (command == nullptr || command->secretPayload || mayHoldKey(request.payload)) {
        log(LOG_NOTICE, TEXT_REQUEST, request.code, std::to_string(request.payload.size()).c_str());
    } else {
        log(LOG_NOTICE, TEXT_REQUEST, request.code, request.payload.c_str());
    }
    if (command == nullptr) {
        log(LOG_NOTICE, TEXT_UNKNOWN_CODE);
        dataReceivedOld(data, length, channel, 0);
        return;
    }

    const Binding& binding = kBindings[row];
    if (command->kind == p::ReplyKind::AckFirst) {
        channel->sendCode(p::replyCode(*command, Outcome::Success));
    }
    const Outcome outcome = binding.run(*this, request);
    sendReply(*command, request, outcome);
    if (binding.afterReply != nullptr) {
        (this->*binding.afterReply)(request, outcome);
    }
}

void DataHandler::checkAlive() {}

void DataHandler::rebootDevice() {
    log(LOG_NOTICE, "%s - reboot\n", "dataReceived");
    sleepSeconds(2);
    platform.runShell("reboot");
}

void DataHandler::syncStorage() {
    log(LOG_NOTICE, "%s - sync\n", "dataReceived");
    platform.runShell("sync");
}

}  // namespace ORLA
