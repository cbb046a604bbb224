// SPDX-License-Identifier: Apache-2.0
// The peer tool's commands and how each one's arguments become a request.
#include "CommandTable.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdlib>

#include "Secret.h"
#include "tethy/Frames.h"

namespace tethyctl {

namespace {

namespace p = tethy::protocol;
using tethy::peer::jsonPayload;
using tethy::peer::Members;

// A command's default wait: the command table's for its code.
double waitFor(uint16_t code) {
    return static_cast<double>(tethy::peer::defaultTimeout(code).count()) / 1000;
}

// Turns parsed Args into a Plan: the request code, its payload and the reply codes to wait for. A
// caller finds a row of kCommands with findCommand and hands it to planFor, which checks options
// and word count before it runs the row's build function; the builders rely on that check when
// they index the positional words. A builder may replace the row's code, so the expected replies
// are looked up only afterwards. Arguments that do not fit leave as UsageError, and no Plan is
// returned then. The help text lists the commands from the same table.
[[noreturn]] void usage(const Command& command) {
    throw UsageError(std::string("usage: tethyctl ") + command.synopsis);
}

// Value options and flags go into one list because the same rule holds for both: a name must be
// global or in the row's own set. "alive --psk x" fails here, since psk is in neither, instead of
// the option being dropped unnoticed.
void allowOnly(const Args& args, const Command& command) {
    std::vector<std::string> used;
    for (const auto& v : args.values) {
        used.push_back(v.first);
    }
    used.insert(used.end(), args.flags.begin(), args.flags.end());
    for (const auto& name : used) {
        if (kGlobalOptions.count(name) == 0 && command.options.count(name) == 0) {
            throw UsageError("option --" + name + " does not apply to " + command.name);
        }
    }
}

// A key or password: from a file, the command line (with a warning), the environment or, when
// the security type needs it, a prompt. Returns false when there is none.
bool resolveSecret(const Args& args, const std::string& option, const char* envName, bool needed,
                   std::string& secret) {
    const std::string* file = args.value(option + "-file");
    const std::string* inline_ = args.value(option);
    if (file != nullptr && inline_ != nullptr) {
        throw UsageError("give --" + option + " or --" + option + "-file, not both");
    }
    std::string error;
    if (file != nullptr) {
        if (!readSecretFile(*file, secret, error)) {
            throw FileError(error);
        }
        return true;
    }
    if (inline_ != nullptr) {
        std::fprintf(stderr,
                     "tethyctl: warning: --%s on the command line is visible to other users; use "
                     "--%s-file or $%s\n",
                     option.c_str(), option.c_str(), envName);
        secret = *inline_;
        return true;
    }
    if (const char* env = std::getenv(envName)) {
        secret = env;
        return true;
    }
    if (!needed) {
        return false;
    }
    if (!promptSecret(option + ": ", secret, error)) {
        throw UsageError("no " + option + " given (--" + option + "-file, $" + envName +
                         " or a terminal): " + error);
    }
    return true;
}

std::string securityTypes() {
    std::string names;
    // Joins the names in table order, so that the --wifisec error and the help show the same list.
    for (const p::SecurityType& type : p::kSecurityTypes) {
        names += (names.empty() ? "" : ", ") + std::string(type.name);
    }
    return names;
}

void pairPayload(const Command& command, const Args& args, Plan& plan) {
    // The device replaces the stored pairing with what comes: a part would lose the rest.
    if (!args.has("essid") || !args.has("wifisec") || !args.has("target")) {
        throw UsageError("pair needs --essid, --wifisec and --target (usage: tethyctl " +
                         std::string(command.synopsis) + ")");
    }
    const std::string& sec = *args.value("wifisec");
    const p::SecurityType* type = p::findSecurityType(sec);
    if (type == nullptr) {
        throw UsageError("--wifisec takes " + securityTypes() + "; not '" + sec + "'");
    }
    if (const std::string* fw = args.value("fw-ver"); fw != nullptr && !p::isDottedQuad(*fw)) {
        throw UsageError("--fw-ver takes four numbers joined by dots, such as 1.0.0.12; not '" +
                         *fw + "'");
    }
    const bool pskType = type->key == p::KeyMember::Psk;
    const bool eapType = type->key == p::KeyMember::Eap;
    const bool wepType = type->key == p::KeyMember::WepKey;

    std::string psk;
    std::string eapPwd;
    std::string wepKey;
    const bool hasPsk = resolveSecret(args, "psk", "TETHY_PSK", pskType, psk);
    const bool hasEapPwd = resolveSecret(args, "eap-pwd", "TETHY_EAP_PWD", eapType, eapPwd);
    const bool hasWepKey = resolveSecret(args, "wep-key", "TETHY_WEP_KEY", wepType, wepKey);

    Members members;
    auto add = [&](const char* option, const char* key) {
        if (const std::string* v = args.value(option)) {
            members.emplace_back(key, *v);
        }
    };
    add("essid", "essid");
    add("wifisec", "wifisec");
    if (hasPsk) {
        members.emplace_back(tethy::protocol::member::kPsk, psk);
    }
    add("target", "target_addr");
    add("eap-method", "eap_method");
    add("phase2", "phase2_method");
    add("eap-id", "eap_id");
    if (hasEapPwd) {
        members.emplace_back(tethy::protocol::member::kEapPassword, eapPwd);
    }
    if (hasWepKey) {
        members.emplace_back(tethy::protocol::member::kWepKey, wepKey);
    }
    add("fw-ver", "fw_ver");
    add("auto-present", "auto_present");
    plan.payload = jsonPayload(members);
}

// The result is text, not a bool, because it becomes the string value of a payload member: "on"
// and "true" both give "true".
std::string onOff(const std::string& value, const char* option) {
    if (value == "on" || value == "true") {
        return "true";
    }
    if (value == "off" || value == "false") {
        return "false";
    }
    throw UsageError(std::string("--") + option + " takes on or off");
}

void usbPayload(const Command&, const Args& args, Plan& plan) {
    // The flag picks the default code; an explicit --code may replace it below, but not contradict
    // it.
    plan.code = args.has("keep-daemon") ? p::kUsbFunctionsKeepDaemon : p::kUsbFunctions;
    if (const std::string* c = args.value("code")) {
        const auto n = parseNumber(*c, "code", 0xffff, 10);
        // --keep-daemon admits only its own code, so "--keep-daemon --code 1501" is refused, while
        // "--code 1701" without the flag is accepted.
        if ((n != p::kUsbFunctions && n != p::kUsbFunctionsAlt &&
             n != p::kUsbFunctionsKeepDaemon) ||
            (args.has("keep-daemon") && n != p::kUsbFunctionsKeepDaemon)) {
            throw UsageError("--code takes 1501, 1601 or 1701 (1701 with --keep-daemon)");
        }
        plan.code = static_cast<uint16_t>(n);
    }
    // Only the switches that were given are sent. With "--adb on" alone the payload has usb_adb
    // and no usb_ums, so an omitted switch is not mistaken for "off".
    Members members;
    if (const std::string* v = args.value("adb")) {
        members.emplace_back("usb_adb", onOff(*v, "adb"));
    }
    if (const std::string* v = args.value("ums")) {
        members.emplace_back("usb_ums", onOff(*v, "ums"));
    }
    if (members.empty()) {
        throw UsageError("usb needs --adb or --ums");
    }
    plan.payload = jsonPayload(members);
}

void lt7911Payload(const Command& command, const Args& args, Plan& plan) {
    const std::string* file = args.value("name");
    const std::string* version = args.value("version");
    // allowOnly refuses foreign options but does not notice absent ones, so the builder itself
    // must insist on both before dereferencing them.
    if (file == nullptr || version == nullptr) {
        usage(command);
    }
    plan.payload = jsonPayload({{"name", *file}, {"version", *version}});
}

void autoPresentPayload(const Command&, const Args& args, Plan& plan) {
    // The row asks for exactly one word and planFor has checked it, so index 1 exists. The word is
    // sent as typed, without the on/off mapping that usb applies.
    plan.payload = jsonPayload({{"auto_present", args.positional[1]}});
}

void serialPayload(const Command&, const Args& args, Plan& plan) {
    plan.payload = jsonPayload({{"SerialNum", args.positional[1]}});
}

void ledCode(const Command& command, const Args& args, Plan& plan) {
    const std::string& state = args.positional[1];
    // Once this test has passed, the state is one of two words, so the choice below can treat
    // everything but "updating" as "fail".
    if (state != "updating" && state != "fail") {
        usage(command);
    }
    plan.code = state == "updating" ? p::kLedUpdating : p::kLedUpdateFail;
}

void failureCode(const Command& command, const Args& args, Plan& plan) {
    // Text that is no number gets parseNumber's message, and a number outside the three known
    // codes gets the usage line. The 0xffff limit also keeps the cast to uint16_t lossless.
    const auto n = parseNumber(args.positional[1], "code", 0xffff, 10);
    if (n != p::kUpdateFailed1 && n != p::kUpdateFailed2 && n != p::kUpdateFailed3) {
        usage(command);
    }
    plan.code = static_cast<uint16_t>(n);
}

void rawRequest(const Command&, const Args& args, Plan& plan) {
    // Base 0 follows C prefixes: 1101 and 0x44d are the same code, but a leading zero means octal,
    // so 01101 is 577.
    plan.code = static_cast<uint16_t>(parseNumber(args.positional[1], "code", 0xffff, 0));
    // Three words are the command name, the code and the payload. Without the third the payload
    // stays empty.
    if (args.positional.size() == 3) {
        plan.payload = args.positional[2];
    }
}

// Whether the device answers old-protocol text at all. It needs a "#", then walks the
// "#"-separated pieces that parse as one JSON value; the first decides: "update" "true" is
// acknowledged, any other "update", "sync" or "reboot" is done without a word, everything else
// is a pairing, which is answered.
bool legacyAnswered(const std::string& text) {
    if (text.find(p::kPieceSeparator) == std::string::npos) {
        return false;
    }
    std::size_t from = 0;
    // Pieces that are empty or do not parse are passed over. In x#{"update":"true"}# the piece "x"
    // fails, the second one parses, and its "true" gives the answer; nothing after it is looked
    // at.
    for (;;) {
        const std::size_t at = text.find(p::kPieceSeparator, from);
        // For the last piece `at` is npos, which substr takes as "up to the end", so text after
        // the final separator is examined too.
        const std::string piece = text.substr(from, at == std::string::npos ? at : at - from);
        rapidjson::Document doc;
        if (!piece.empty() && !doc.Parse(piece.c_str()).HasParseError()) {
            // A missing member, one that is not a string and an empty one all come back as "", so
            // {"sync":1} is treated as having no sync at all.
            auto value = [&](const char* name) -> std::string {
                if (!doc.IsObject()) {
                    return "";
                }
                const auto m = doc.FindMember(name);
                if (m == doc.MemberEnd() || !m->value.IsString()) {
                    return "";
                }
                std::string v(m->value.GetString(), m->value.GetStringLength());
                // Line feeds are dropped before comparing: "true\n" equals "true", and a value
                // made only of line feeds counts as absent.
                v.erase(std::remove(v.begin(), v.end(), '\n'), v.end());
                return v;
            };
            const std::string update = value("update");
            // update is tested before sync and reboot, so it decides even when the object holds
            // those as well.
            if (!update.empty()) {
                return update == "true";
            }
            // Valid JSON that is not an object, such as 5, has no members and therefore ends here
            // as a pairing, with true.
            return value("sync").empty() && value("reboot").empty();
        }
        // The pieces have run out and none was JSON, so no reply is to be expected.
        if (at == std::string::npos) {
            return false;
        }
        from = at + 1;
    }
}

void legacyText(const Command&, const Args& args, Plan& plan) {
    plan.payload = args.positional[1];
    // This only warns; the text is still sent unchanged.
    if (plan.payload.find('#') == std::string::npos) {
        std::fprintf(stderr,
                     "tethyctl: warning: the text has no '#'; the device ignores such a request\n");
    }
    // planFor returns early for this kind, so the prediction made here is not overwritten by the
    // lookup in the protocol table.
    plan.replies = legacyAnswered(plan.payload);
}

// A name listed here must also be known to parseArgs, which rejects unknown options before
// allowOnly compares them with this set.
const std::set<std::string> kPairOptions = {
    "essid",      "wifisec", "psk",    "psk-file", "target",       "fw-ver",  "auto-present",
    "eap-method", "phase2",  "eap-id", "eap-pwd",  "eap-pwd-file", "wep-key", "wep-key-file"};

}  // namespace

// clang-format off
const std::vector<Command> kCommands = {
    {"alive", "alive", "check that the daemon answers (1001)", waitFor(p::kCheckAlive),
     Kind::Request, p::kCheckAlive, {}, 0, 0, nullptr},
    {"pair", "pair [PAIR OPTIONS]", "pair with a Wi-Fi network and a target (1101)", waitFor(p::kPairing),
     Kind::Request, p::kPairing, kPairOptions, 0, 0, pairPayload},
    {"pair-data", "pair-data", "show the stored pairing data (3201)", waitFor(p::kPairData),
     Kind::Request, p::kPairData, {}, 0, 0, nullptr},
    {"auto-present", "auto-present VALUE", "store the auto-present setting (3301)", waitFor(p::kAutoPresent),
     Kind::Request, p::kAutoPresent, {}, 1, 1, autoPresentPayload},
    {"usb", "usb [--adb on|off] [--ums on|off]", "switch the adb and mass-storage functions (1501)",
     waitFor(p::kUsbFunctions), Kind::Request, 0, {"adb", "ums", "keep-daemon", "code"}, 0, 0, usbPayload},
    {"adb-state", "adb-state", "show whether adb is active (1711)", waitFor(p::kAdbStatus),
     Kind::Request, p::kAdbStatus, {}, 0, 0, nullptr},
    {"version", "version", "show RK_VERSION, the firmware version (1801)", waitFor(p::kRkVersion),
     Kind::Request, p::kRkVersion, {}, 0, 0, nullptr},
    {"fw-version", "fw-version", "same as version", waitFor(p::kRkVersion),
     Kind::Request, p::kRkVersion, {}, 0, 0, nullptr},
    {"model", "model", "show RK_MODEL (1901)", waitFor(p::kRkModel),
     Kind::Request, p::kRkModel, {}, 0, 0, nullptr},
    {"mac", "mac", "show the Wi-Fi MAC address (2001)", waitFor(p::kMacAddress),
     Kind::Request, p::kMacAddress, {}, 0, 0, nullptr},
    {"serial", "serial", "show the CPU serial number (2101)", waitFor(p::kSerialNumber),
     Kind::Request, p::kSerialNumber, {}, 0, 0, nullptr},
    {"set-serial", "set-serial SN", "write the serial number into vendor storage (2111)", waitFor(p::kSetSerialNumber),
     Kind::Request, p::kSetSerialNumber, {}, 1, 1, serialPayload},
    {"lt7911-version", "lt7911-version", "show the LT7911 bridge firmware version (2201)", waitFor(p::kLt7911Version),
     Kind::Request, p::kLt7911Version, {}, 0, 0, nullptr},
    {"lt7911-upgrade", "lt7911-upgrade --name F --version V",
     "flash the LT7911 from checksum list F in the UMS image (2301)", waitFor(p::kLt7911Upgrade),
     Kind::Request, p::kLt7911Upgrade, {"name", "version"}, 0, 0, lt7911Payload},
    {"upgrade-state", "upgrade-state", "show how the LT7911 upgrade stands (2401)", waitFor(p::kUpgradeState),
     Kind::Request, p::kUpgradeState, {}, 0, 0, nullptr},
    {"dp-check", "dp-check", "check DisplayPort support, stop the main application (2801)", waitFor(p::kDpCheck),
     Kind::Request, p::kDpCheck, {}, 0, 0, nullptr},
    {"led", "led updating|fail", "set the LED to updating (2901) or update fail (3101)",
     waitFor(p::kLedUpdating),
     Kind::Request, 0, {}, 1, 1, ledCode},
    {"update", "update", "run the firmware update and reboot (1201, answered 1204)", waitFor(p::kRunUpdate),
     Kind::Request, p::kRunUpdate, {}, 0, 0, nullptr},
    {"update-result", "update-result", "send nothing, wait for the post-update report (1202/1203)",
     p::kReportTimeoutSeconds, Kind::Listen, p::kRunUpdate, {}, 0, 0, nullptr},
    {"update-failed", "update-failed 1211|1221|1231", "report an update failure (no reply)",
     waitFor(p::kUpdateFailed1),
     Kind::Request, 0, {}, 1, 1, failureCode},
    {"reboot", "reboot", "reboot the device (1301)", waitFor(p::kReboot),
     Kind::Request, p::kReboot, {}, 0, 0, nullptr},
    {"sync", "sync", "flush the device's storage (1401)", waitFor(p::kSyncStorage),
     Kind::Request, p::kSyncStorage, {}, 0, 0, nullptr},
    {"cmd-version", "cmd-version", "show the command-set version (3001)", waitFor(p::kCommandSetVersion),
     Kind::Request, p::kCommandSetVersion, {}, 0, 0, nullptr},
    {"raw", "raw CODE [PAYLOAD]", "send CODE (decimal, 0x hex) and PAYLOAD, show all that comes", 5,
     Kind::Raw, 0, {}, 1, 2, rawRequest},
    {"legacy", "legacy TEXT", "send TEXT exactly as given (old protocol), show the reply", 20,
     Kind::Legacy, 0, {}, 1, 1, legacyText},
    {"monitor", "monitor [--capture FILE]",
     "decode requests and replies: a wire.log capture, else what arrives on the device", 0,
     Kind::Monitor, 0, {"capture"}, 0, 0, nullptr},
    {"ports", "ports", "list this host's serial ports: by-id names, USB vendor and product", 0,
     Kind::Ports, 0, {}, 0, 0, nullptr},
};
// clang-format on

const Command* findCommand(const std::string& name) {
    // Names must match exactly; abbreviations are not tried. The result points into kCommands, so
    // the caller does not own it.
    for (const Command& command : kCommands) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

Plan planFor(const Command& command, const Args& args) {
    allowOnly(args, command);
    // The command name must be in positional, as it is what the 1 stands for: "raw 1101 {}" has 3
    // words, which leaves 2, the most that raw takes.
    const std::size_t words = args.positional.size() - 1;
    if (words < command.minWords || words > command.maxWords) {
        usage(command);
    }
    Plan plan;
    plan.kind = command.kind;
    plan.code = command.code;
    // Rows without a builder send their fixed code with an empty payload.
    if (command.build != nullptr) {
        command.build(command, args, plan);
    }
    // These kinds do not wait for particular reply codes, so `expect` stays empty and `replies`
    // keeps its default or what the builder set.
    if (plan.kind == Kind::Raw || plan.kind == Kind::Legacy || plan.kind == Kind::Monitor ||
        plan.kind == Kind::Ports) {
        return plan;
    }
    // The replies to wait for come from the protocol table: the request's own, or for a
    // listener the ones the daemon sends when it starts again.
    const p::Command* row = p::findCommand(plan.code);
    // update and update-result share the code kRunUpdate, and this flag tells them apart: update
    // waits for the replies not marked afterRestart, update-result for those that are.
    const bool afterRestart = plan.kind == Kind::Listen;
    // A code that is not in the protocol table is treated like one without a reply: `replies` is
    // false and `expect` stays empty.
    plan.replies = row != nullptr && row->kind != p::ReplyKind::None;
    if (row != nullptr) {
        for (const p::Reply& reply : row->replies) {
            // An entry with code 0 is not something to wait for, so it is skipped whichever side
            // of the restart it is on.
            if (reply.code != 0 && reply.afterRestart == afterRestart) {
                plan.expect.push_back(reply.code);
            }
        }
    }
    return plan;
}

void printHelp(std::FILE* out, uint32_t defaultBaud) {
    std::fprintf(out,
                 "usage: tethyctl [-d|--device PATH] [-b|--baud N] [-t|--timeout S] [--json] "
                 "[--show-secrets] [--no-wait] [--no-confirm] [-q|--quiet] [-v|--trace] "
                 "COMMAND [ARGS]\n\n"
                 "Sends one request to the appliance's daemon over its serial link and prints "
                 "the reply:\n"
                 "\"CODE COMMAND STATUS\", then one \"key: value\" line per reply member.\n"
                 "Device: --device, else $TETHY_DEVICE, else %s; %u bit/s unless "
                 "--baud or $TETHY_BAUD.\n\ncommands:\n",
                 tethy::protocol::kDefaultDevice, static_cast<unsigned>(defaultBaud));
    for (const auto& c : kCommands) {
        std::fprintf(out, "  %-36s %s\n", c.synopsis, c.help);
    }
    std::fprintf(
        out,
        "\npair options: --essid S --wifisec T --target ADDR [--fw-ver V] [--auto-present V]\n"
        "  [--eap-method M] [--phase2 M] [--eap-id ID]\n"
        "  T: %s; V: four numbers, such as 1.0.0.12\n"
        "  secrets: --psk-file F | $TETHY_PSK | prompt (--psk S works but is visible to other "
        "users);\n"
        "  likewise --eap-pwd-file/$TETHY_EAP_PWD/--eap-pwd and "
        "--wep-key-file/$TETHY_WEP_KEY/--wep-key.\n"
        "  A missing secret that the security type needs is asked for on the terminal.\n"
        "usb options: --keep-daemon sends 1701, which leaves the daemon running; --code "
        "1501|1601|1701\n"
        "monitor: --capture FILE reads a wire.log hex capture (both directions); without it the\n"
        "  device is followed live, nothing is sent, until Ctrl-C or --timeout. Each write is\n"
        "  shown as it was sent: the device may read two quick writes as one request.\n"
        "  --json: one object per frame\n"
        "--json          one JSON object per reply: code, command, status, members; replies\n"
        "                that were waiting in the port before the request come first, marked\n"
        "                \"unsolicited\":true\n"
        "--show-secrets  show WIFIPWD and other keys in replies instead of (hidden)\n"
        "--no-wait       send the request and exit without waiting for a reply\n"
        "--no-confirm    after a request that gets no reply (update-failed, some legacy texts)\n"
        "                exit at once instead of confirming with a keep-alive that the device\n"
        "                took it alone\n"
        "--timeout S     seconds to wait for the reply (default per command, 5 to 120; "
        "$TETHY_TIMEOUT)\n"
        "-q, --quiet     no progress line during long waits\n"
        "-v, --trace     every byte both ways on stderr, with the time of day\n"
        "--version       print tethyctl's version\n"
        "\nA reply may hold at most %zu bytes; a longer one is refused as a device error.\n"
        "exit status: 0 success reply, 1 failure reply, 2 no reply in time, 3 other reply\n"
        "  (2404 running, 2804 no-zelk, unknown code), 64 usage error, 74 device error,\n"
        "  75 port busy (try again), 77 permission denied\n",
        securityTypes().c_str(), tethy::peer::kMaxReplyBytes);
}

}  // namespace tethyctl
