// SPDX-License-Identifier: Apache-2.0
// The serial command set, shared by the daemon and the peer tool: every request code, its name
// and the replies it can get. One row per code; both programs read their codes from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tethy::protocol {

// What a reply means to the peer.
enum class Outcome : uint8_t { Success, Failure, Other };

// When and how the daemon answers a request.
enum class ReplyKind : uint8_t {
    None,        // no reply at all
    Ack,         // the one code, once the work is done
    AckFirst,    // the one code, before the work (which may end in a reboot)
    Result,      // success or failure code, once the work is done
    TextResult,  // the success code with "#"-JSON text, or the bare failure code
    Text,        // the success code with "#"-JSON text; the work cannot fail
    Choice,      // the work picks one of the listed codes by its outcome
};

struct Reply {
    uint16_t code;
    const char* status;  // as the peer tool shows it
    Outcome outcome;
    bool afterRestart;    // sent by the daemon's next start, not in answer to the request
    bool secret = false;  // its text may carry a Wi-Fi key: never printed or logged
};

constexpr std::size_t kMaxReplies = 3;

struct Command {
    uint16_t code;
    const char* name;  // the peer tool's command
    ReplyKind kind;
    bool secretPayload;          // the payload may carry a Wi-Fi key: log its size only
    Reply replies[kMaxReplies];  // code 0 marks an unused entry
    uint16_t timeoutSeconds;     // how long a peer waits for the reply by default
};

// The peer's default wait for a reply, and for the report the daemon sends at its next start
// after an update (the update and the reboot come first).
constexpr uint16_t kDefaultTimeoutSeconds = 5;
constexpr uint16_t kReportTimeoutSeconds = 120;

// Request codes.
constexpr uint16_t kCheckAlive = 1001;
constexpr uint16_t kPairing = 1101;
constexpr uint16_t kRunUpdate = 1201;
constexpr uint16_t kUpdateFailed1 = 1211;
constexpr uint16_t kUpdateFailed2 = 1221;
constexpr uint16_t kUpdateFailed3 = 1231;
constexpr uint16_t kReboot = 1301;
constexpr uint16_t kSyncStorage = 1401;
constexpr uint16_t kUsbFunctions = 1501;
constexpr uint16_t kUsbFunctionsAlt = 1601;
constexpr uint16_t kUsbFunctionsKeepDaemon = 1701;
constexpr uint16_t kAdbStatus = 1711;
constexpr uint16_t kRkVersion = 1801;
constexpr uint16_t kRkModel = 1901;
constexpr uint16_t kMacAddress = 2001;
constexpr uint16_t kSerialNumber = 2101;
constexpr uint16_t kSetSerialNumber = 2111;
constexpr uint16_t kLt7911Version = 2201;
constexpr uint16_t kLt7911Upgrade = 2301;
constexpr uint16_t kUpgradeState = 2401;
constexpr uint16_t kDpCheck = 2801;
constexpr uint16_t kLedUpdating = 2901;
constexpr uint16_t kCommandSetVersion = 3001;
constexpr uint16_t kLedUpdateFail = 3101;
constexpr uint16_t kPairData = 3201;
constexpr uint16_t kAutoPresent = 3301;

namespace detail {

constexpr Reply ok(uint16_t request) {
    return {static_cast<uint16_t>(request + 1), "ok", Outcome::Success, false};
}
constexpr Reply fail(uint16_t request) {
    return {static_cast<uint16_t>(request + 2), "fail", Outcome::Failure, false};
}
constexpr Command none(uint16_t code, const char* name) {
    return {code, name, ReplyKind::None, false, {}, kDefaultTimeoutSeconds};
}
constexpr Command one(uint16_t code, const char* name, ReplyKind kind,
                      uint16_t timeout = kDefaultTimeoutSeconds) {
    return {code, name, kind, false, {ok(code)}, timeout};
}
constexpr Command okFail(uint16_t code, const char* name, ReplyKind kind,
                         uint16_t timeout = kDefaultTimeoutSeconds) {
    return {code, name, kind, false, {ok(code), fail(code)}, timeout};
}
constexpr Command choice(uint16_t code, const char* name, const char* otherStatus,
                         uint16_t timeout = kDefaultTimeoutSeconds) {
    return {code,
            name,
            ReplyKind::Choice,
            false,
            {ok(code),
             fail(code),
             {static_cast<uint16_t>(code + 3), otherStatus, Outcome::Other, false}},
            timeout};
}
// The request's payload may carry a key.
constexpr Command secretPayload(Command c) {
    c.secretPayload = true;
    return c;
}
// The success reply's text may carry a key.
constexpr Command secretReply(Command c) {
    c.replies[0].secret = true;
    return c;
}

}  // namespace detail

// In the order the daemon has always listed them. Inline: one table for the whole program, so
// that pointers and indexes into it agree between files.
inline constexpr Command kCommands[] = {
    detail::one(kCheckAlive, "alive", ReplyKind::AckFirst),
    detail::secretPayload(detail::okFail(kPairing, "pair", ReplyKind::Result, 20)),
    {kRunUpdate,
     "update",
     ReplyKind::AckFirst,
     false,
     {{1204, "accepted", Outcome::Success, false},
      {1202, "ok", Outcome::Success, true},
      {1203, "fail", Outcome::Failure, true}},
     10},
    detail::none(kUpdateFailed1, "update-failed"),
    detail::none(kUpdateFailed2, "update-failed"),
    detail::none(kUpdateFailed3, "update-failed"),
    detail::one(kReboot, "reboot", ReplyKind::AckFirst),
    detail::one(kSyncStorage, "sync", ReplyKind::AckFirst),
    detail::okFail(kUsbFunctions, "usb", ReplyKind::Result, 10),
    detail::okFail(kUsbFunctionsAlt, "usb", ReplyKind::Result, 10),
    detail::okFail(kUsbFunctionsKeepDaemon, "usb", ReplyKind::Result, 10),
    detail::okFail(kAdbStatus, "adb-state", ReplyKind::TextResult),
    detail::okFail(kRkVersion, "version", ReplyKind::TextResult),
    detail::okFail(kRkModel, "model", ReplyKind::TextResult),
    detail::okFail(kMacAddress, "mac", ReplyKind::TextResult),
    detail::okFail(kSerialNumber, "serial", ReplyKind::TextResult),
    detail::okFail(kSetSerialNumber, "set-serial", ReplyKind::Result, 10),
    detail::okFail(kLt7911Version, "lt7911-version", ReplyKind::TextResult),
    detail::okFail(kLt7911Upgrade, "lt7911-upgrade", ReplyKind::Result, 30),
    detail::choice(kUpgradeState, "upgrade-state", "running"),
    detail::choice(kDpCheck, "dp-check", "no-zelk", 20),
    detail::one(kLedUpdating, "led", ReplyKind::Ack, 10),
    detail::one(kCommandSetVersion, "cmd-version", ReplyKind::Text),
    detail::one(kLedUpdateFail, "led", ReplyKind::Ack, 10),
    detail::secretReply(detail::okFail(kPairData, "pair-data", ReplyKind::TextResult)),
    detail::okFail(kAutoPresent, "auto-present", ReplyKind::Result, 10),
};

constexpr std::size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

// The index of a request code's row; kCommandCount for a code outside the table.
constexpr std::size_t commandIndex(uint16_t code) {
    std::size_t i = 0;
    while (i < kCommandCount && kCommands[i].code != code) {
        ++i;
    }
    return i;
}

// The row of a request code; null for a code outside the table (old-protocol text).
constexpr const Command* findCommand(uint16_t code) {
    const std::size_t i = commandIndex(code);
    return i == kCommandCount ? nullptr : &kCommands[i];
}

// The code that answers a request with this outcome (afterRestart: the report at the next
// start); 0 when the row has none.
constexpr uint16_t replyCode(const Command& command, Outcome outcome, bool afterRestart = false) {
    for (const Reply& reply : command.replies) {
        if (reply.code != 0 && reply.outcome == outcome && reply.afterRestart == afterRestart) {
            return reply.code;
        }
    }
    return 0;
}

constexpr uint16_t replyCode(uint16_t request, Outcome outcome, bool afterRestart = false) {
    const Command* command = findCommand(request);
    return command == nullptr ? 0 : replyCode(*command, outcome, afterRestart);
}

// The row of the request a reply code answers, with the reply's entry; false for a code that
// answers nothing in the table. A code listed twice gives the table's first row.
constexpr bool findReply(uint16_t replyCode, const Command** command, const Reply** reply) {
    for (const Command& c : kCommands) {
        for (const Reply& r : c.replies) {
            if (r.code != 0 && r.code == replyCode) {
                *command = &c;
                *reply = &r;
                return true;
            }
        }
    }
    return false;
}

// Whether a reply carries "#"-JSON text after its code: the success reply of a kind with text.
constexpr bool carriesText(const Command& command, const Reply& reply) {
    return (command.kind == ReplyKind::Text || command.kind == ReplyKind::TextResult) &&
           reply.outcome == Outcome::Success && !reply.afterRestart;
}

// Whether the text of a reply code may carry a key (the pair data).
constexpr bool isSecretReply(uint16_t replyCode) {
    const Command* command = nullptr;
    const Reply* reply = nullptr;
    return findReply(replyCode, &command, &reply) && reply->secret;
}

namespace detail {

constexpr bool answers(const Command& c, Outcome outcome) {
    return replyCode(c, outcome) != 0;
}

// Every outcome a kind can produce has its code, and no two rows share a request code.
constexpr bool wellFormed() {
    for (std::size_t i = 0; i < kCommandCount; ++i) {
        const Command& c = kCommands[i];
        for (std::size_t j = i + 1; j < kCommandCount; ++j) {
            if (kCommands[j].code == c.code) {
                return false;
            }
        }
        switch (c.kind) {
            case ReplyKind::None:
                if (c.replies[0].code != 0) {
                    return false;
                }
                break;
            case ReplyKind::Ack:
            case ReplyKind::AckFirst:
            case ReplyKind::Text:
                if (!answers(c, Outcome::Success)) {
                    return false;
                }
                break;
            case ReplyKind::Result:
            case ReplyKind::TextResult:
                if (!answers(c, Outcome::Success) || !answers(c, Outcome::Failure)) {
                    return false;
                }
                break;
            case ReplyKind::Choice:
                if (!answers(c, Outcome::Success) || !answers(c, Outcome::Failure) ||
                    !answers(c, Outcome::Other)) {
                    return false;
                }
                break;
        }
    }
    return true;
}

static_assert(wellFormed(), "a row lacks a reply code its kind needs, or a code is listed twice");

}  // namespace detail

// The old protocol: bare "#"-separated JSON without a code, answered by a tag and a text.
namespace legacy {

constexpr uint32_t kPairTag = 0x72696170;    // "pair"
constexpr uint32_t kUpdateTag = 0x75704350;  // "PCpu"
constexpr const char* kPairSuccess = "pair_success";
constexpr const char* kPairFail = "pair_fail";
constexpr const char* kUpdateAck = "update_ack";

}  // namespace legacy

}  // namespace tethy::protocol
