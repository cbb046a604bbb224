// tethyctl: the peer's side of the appliance's serial link, one request per run.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Protocol.h"
#include "Secret.h"
#include "SerialLink.h"
#include "TethyVersion.h"

namespace tethyctl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kDefaultBaud = 1500000;
// The daemon answers with one write; a gap this long means the reply is over.
constexpr int kQuietMs = 150;
// A JSON text that has begun but not closed gets more time before we settle for a part of it.
constexpr int kOpenTextQuietMs = 1000;
// Old-protocol and raw replies have no shape to wait for.
constexpr int kBurstQuietMs = 200;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Command {
    const char* name;
    const char* synopsis;
    const char* help;
    double timeout;  // seconds; --timeout overrides
};

// clang-format off
const Command kCommands[] = {
    {"alive", "alive", "check that the daemon answers (1001)", 5},
    {"pair", "pair [PAIR OPTIONS]", "pair with a Wi-Fi network and a target (1101)", 20},
    {"pair-data", "pair-data", "show the stored pairing data (3201)", 5},
    {"auto-present", "auto-present VALUE", "store the auto-present setting (3301)", 10},
    {"usb", "usb [--adb on|off] [--ums on|off]", "switch the adb and mass-storage functions (1501)",
     10},
    {"adb-state", "adb-state", "show whether adb is active (1711)", 5},
    {"version", "version", "show RK_VERSION, the firmware version (1801)", 5},
    {"fw-version", "fw-version", "same as version", 5},
    {"model", "model", "show RK_MODEL (1901)", 5},
    {"mac", "mac", "show the Wi-Fi MAC address (2001)", 5},
    {"serial", "serial", "show the CPU serial number (2101)", 5},
    {"set-serial", "set-serial SN", "write the serial number into vendor storage (2111)", 10},
    {"lt7911-version", "lt7911-version", "show the LT7911 bridge firmware version (2201)", 5},
    {"lt7911-upgrade", "lt7911-upgrade --name F --version V",
     "flash the LT7911 from checksum list F in the UMS image (2301)", 30},
    {"upgrade-state", "upgrade-state", "show how the LT7911 upgrade stands (2401)", 5},
    {"dp-check", "dp-check", "check DisplayPort support, stop the main application (2801)", 20},
    {"led", "led updating|fail", "set the LED to updating (2901) or update fail (3101)", 10},
    {"update", "update", "run the firmware update and reboot (1201, answered 1204)", 10},
    {"update-result", "update-result", "send nothing, wait for the post-update report (1202/1203)",
     120},
    {"update-failed", "update-failed 1211|1221|1231", "report an update failure (no reply)", 5},
    {"reboot", "reboot", "reboot the device (1301)", 5},
    {"sync", "sync", "flush the device's storage (1401)", 5},
    {"cmd-version", "cmd-version", "show the command-set version (3001)", 5},
    {"raw", "raw CODE [PAYLOAD]", "send CODE (decimal, 0x hex) and PAYLOAD, show all that comes", 5},
    {"legacy", "legacy TEXT", "send TEXT exactly as given (old protocol), show the reply", 20},
};
// clang-format on

const std::set<std::string> kValueOptions = {
    "device",   "baud",    "timeout",      "essid",        "wifisec",      "psk",
    "psk-file", "target",  "fw-ver",       "auto-present", "eap-method",   "phase2",
    "eap-id",   "eap-pwd", "eap-pwd-file", "wep-key",      "wep-key-file", "adb",
    "ums",      "code",    "name",         "version"};
const std::set<std::string> kFlagOptions = {"help", "show-secrets", "no-wait", "keep-daemon"};
const std::set<std::string> kGlobalOptions = {"device", "baud",         "timeout",
                                              "help",   "show-secrets", "no-wait"};

void printHelp(std::FILE* out) {
    std::fprintf(out,
                 "usage: tethyctl [--device PATH] [--baud N] [--timeout S] [--show-secrets] "
                 "[--no-wait] COMMAND [ARGS]\n\n"
                 "Sends one request to the appliance's daemon over its serial link and prints "
                 "the reply:\n"
                 "\"CODE COMMAND STATUS\", then one \"key: value\" line per reply member.\n"
                 "Device: --device, else $TETHY_DEVICE, else /dev/ttyACM0; %u bit/s unless "
                 "--baud.\n\ncommands:\n",
                 static_cast<unsigned>(kDefaultBaud));
    for (const auto& c : kCommands) {
        std::fprintf(out, "  %-36s %s\n", c.synopsis, c.help);
    }
    std::fprintf(
        out,
        "\npair options: --essid S --wifisec T --target ADDR [--fw-ver V] [--auto-present V]\n"
        "  [--eap-method M] [--phase2 M] [--eap-id ID]\n"
        "  secrets: --psk-file F | $TETHY_PSK | prompt (--psk S works but is visible to other "
        "users);\n"
        "  likewise --eap-pwd-file/$TETHY_EAP_PWD/--eap-pwd and "
        "--wep-key-file/$TETHY_WEP_KEY/--wep-key.\n"
        "  A missing secret that the security type needs is asked for on the terminal.\n"
        "usb options: --keep-daemon sends 1701, which leaves the daemon running; --code "
        "1501|1601|1701\n"
        "--show-secrets  show WIFIPWD and other keys in replies instead of (hidden)\n"
        "--no-wait       send the request and exit without waiting for a reply\n"
        "--timeout S     seconds to wait for the reply (default per command, 5 to 120)\n"
        "\nexit status: 0 success reply, 1 failure reply, 2 no reply in time, 3 other reply\n"
        "  (2404 running, 2804 no-zelk, unknown code), 64 usage error, 74 device error\n");
}

struct Args {
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    std::vector<std::string> positional;

    bool has(const std::string& name) const {
        return values.count(name) != 0 || flags.count(name) != 0;
    }
    const std::string* value(const std::string& name) const {
        auto it = values.find(name);
        return it == values.end() ? nullptr : &it->second;
    }
};

Args parseArgs(int argc, char** argv) {
    Args args;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            args.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        if (arg == "-h") {
            args.flags.insert("help");
            continue;
        }
        if (arg.compare(0, 2, "--") != 0) {
            if (!args.positional.empty()) {
                args.positional.push_back(arg);  // a value such as a negative number
                continue;
            }
            throw UsageError("unknown option " + arg);
        }
        std::string name = arg.substr(2);
        std::string value;
        bool inlineValue = false;
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inlineValue = true;
        }
        if (kFlagOptions.count(name) != 0) {
            if (inlineValue) {
                throw UsageError("option --" + name + " takes no value");
            }
            args.flags.insert(name);
        } else if (kValueOptions.count(name) != 0) {
            if (!inlineValue) {
                if (i + 1 >= argc) {
                    throw UsageError("option --" + name + " needs a value");
                }
                value = argv[++i];
            }
            args.values[name] = value;
        } else {
            throw UsageError("unknown option --" + name);
        }
    }
    return args;
}

unsigned long parseNumber(const std::string& text, const char* what, unsigned long max, int base) {
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        throw UsageError(std::string("bad ") + what + " '" + text + "'");
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || n > max) {
        throw UsageError(std::string("bad ") + what + " '" + text + "'");
    }
    return n;
}

double parseSeconds(const std::string& text) {
    char* end = nullptr;
    const double s = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(s) || s <= 0 || s > 86400) {
        throw UsageError("bad timeout '" + text + "' (seconds, above 0)");
    }
    return s;
}

enum class Kind { Request, Listen, Raw, Legacy };

struct Plan {
    Kind kind = Kind::Request;
    uint16_t code = 0;
    std::string payload;  // for Legacy the whole text
    std::vector<uint16_t> expect;
    bool replies = true;
};

void allowOnly(const Args& args, const std::string& command, const std::set<std::string>& own) {
    std::vector<std::string> used;
    for (const auto& v : args.values) {
        used.push_back(v.first);
    }
    used.insert(used.end(), args.flags.begin(), args.flags.end());
    for (const auto& name : used) {
        if (kGlobalOptions.count(name) == 0 && own.count(name) == 0) {
            throw UsageError("option --" + name + " does not apply to " + command);
        }
    }
}

void wantPositional(const Args& args, std::size_t n, const char* synopsis) {
    if (args.positional.size() != n + 1) {
        throw UsageError(std::string("usage: tethyctl ") + synopsis);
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
            throw UsageError(error);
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

std::string pairPayload(const Args& args) {
    const std::string* wifisec = args.value("wifisec");
    const std::string sec = wifisec != nullptr ? *wifisec : "";
    const bool pskType = sec == "wpa2psk/aes" || sec == "wpa3sae/aes" || sec == "wpa3mix";
    const bool eapType = sec == "wpaeap";
    const bool wepType = sec == "open/wep" || sec == "shared/wep";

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
        members.emplace_back("psk", psk);
    }
    add("target", "target_addr");
    add("eap-method", "eap_method");
    add("phase2", "phase2_method");
    add("eap-id", "eap_id");
    if (hasEapPwd) {
        members.emplace_back("eap_pwd", eapPwd);
    }
    if (hasWepKey) {
        members.emplace_back("wep_key", wepKey);
    }
    add("fw-ver", "fw_ver");
    add("auto-present", "auto_present");
    return jsonPayload(members);
}

std::string onOff(const std::string& value, const char* option) {
    if (value == "on" || value == "true") {
        return "true";
    }
    if (value == "off" || value == "false") {
        return "false";
    }
    throw UsageError(std::string("--") + option + " takes on or off");
}

Plan simple(uint16_t code) {
    Plan p;
    p.code = code;
    p.expect = {static_cast<uint16_t>(code + 1), static_cast<uint16_t>(code + 2)};
    return p;
}

Plan planFor(const Command& cmd, const Args& args) {
    const std::string name = cmd.name;
    Plan plan;
    if (name == "pair") {
        allowOnly(args, name,
                  {"essid", "wifisec", "psk", "psk-file", "target", "fw-ver", "auto-present",
                   "eap-method", "phase2", "eap-id", "eap-pwd", "eap-pwd-file", "wep-key",
                   "wep-key-file"});
        wantPositional(args, 0, cmd.synopsis);
        plan = simple(1101);
        plan.payload = pairPayload(args);
        return plan;
    }
    if (name == "usb") {
        allowOnly(args, name, {"adb", "ums", "keep-daemon", "code"});
        wantPositional(args, 0, cmd.synopsis);
        uint16_t code = args.has("keep-daemon") ? 1701 : 1501;
        if (const std::string* c = args.value("code")) {
            const auto n = parseNumber(*c, "code", 0xffff, 10);
            if ((n != 1501 && n != 1601 && n != 1701) || (args.has("keep-daemon") && n != 1701)) {
                throw UsageError("--code takes 1501, 1601 or 1701 (1701 with --keep-daemon)");
            }
            code = static_cast<uint16_t>(n);
        }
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
        plan = simple(code);
        plan.payload = jsonPayload(members);
        return plan;
    }
    if (name == "lt7911-upgrade") {
        allowOnly(args, name, {"name", "version"});
        wantPositional(args, 0, cmd.synopsis);
        const std::string* file = args.value("name");
        const std::string* version = args.value("version");
        if (file == nullptr || version == nullptr) {
            throw UsageError(std::string("usage: tethyctl ") + cmd.synopsis);
        }
        plan = simple(2301);
        plan.payload = jsonPayload({{"name", *file}, {"version", *version}});
        return plan;
    }

    allowOnly(args, name, {});
    if (name == "auto-present" || name == "set-serial") {
        wantPositional(args, 1, cmd.synopsis);
        const bool serial = name == "set-serial";
        plan = simple(serial ? 2111 : 3301);
        plan.payload = jsonPayload({{serial ? "SerialNum" : "auto_present", args.positional[1]}});
        return plan;
    }
    if (name == "led") {
        wantPositional(args, 1, cmd.synopsis);
        const std::string& state = args.positional[1];
        if (state != "updating" && state != "fail") {
            throw UsageError(std::string("usage: tethyctl ") + cmd.synopsis);
        }
        plan = simple(state == "updating" ? 2901 : 3101);
        plan.expect.pop_back();
        return plan;
    }
    if (name == "update-failed") {
        wantPositional(args, 1, cmd.synopsis);
        const auto n = parseNumber(args.positional[1], "code", 0xffff, 10);
        if (n != 1211 && n != 1221 && n != 1231) {
            throw UsageError(std::string("usage: tethyctl ") + cmd.synopsis);
        }
        plan.code = static_cast<uint16_t>(n);
        plan.replies = false;
        return plan;
    }
    if (name == "update-result") {
        wantPositional(args, 0, cmd.synopsis);
        plan.kind = Kind::Listen;
        plan.expect = {1202, 1203};
        return plan;
    }
    if (name == "raw") {
        if (args.positional.size() != 2 && args.positional.size() != 3) {
            throw UsageError(std::string("usage: tethyctl ") + cmd.synopsis);
        }
        plan.kind = Kind::Raw;
        plan.code = static_cast<uint16_t>(parseNumber(args.positional[1], "code", 0xffff, 0));
        if (args.positional.size() == 3) {
            plan.payload = args.positional[2];
        }
        return plan;
    }
    if (name == "legacy") {
        wantPositional(args, 1, cmd.synopsis);
        plan.kind = Kind::Legacy;
        plan.payload = args.positional[1];
        if (plan.payload.find('#') == std::string::npos) {
            std::fprintf(stderr,
                         "tethyctl: warning: the text has no '#'; the device ignores such a "
                         "request\n");
        }
        return plan;
    }

    wantPositional(args, 0, cmd.synopsis);
    static const std::map<std::string, uint16_t> kPlain = {
        {"alive", 1001},          {"pair-data", 3201},     {"adb-state", 1711}, {"version", 1801},
        {"fw-version", 1801},     {"model", 1901},         {"mac", 2001},       {"serial", 2101},
        {"lt7911-version", 2201}, {"update", 1201},        {"reboot", 1301},    {"sync", 1401},
        {"cmd-version", 3001},    {"upgrade-state", 2401}, {"dp-check", 2801}};
    plan = simple(kPlain.at(name));
    if (name == "update") {
        plan.expect = {1204};
    } else if (name == "upgrade-state" || name == "dp-check") {
        plan.expect.push_back(static_cast<uint16_t>(plan.code + 3));
    } else if (name == "alive" || name == "reboot" || name == "sync" || name == "cmd-version") {
        plan.expect.pop_back();
    }
    return plan;
}

int remainingMs(Clock::time_point until) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

// One write, so that the device reads the request as one chunk.
bool writeOnce(int fd, const std::string& bytes, Clock::time_point deadline, std::string& error) {
    for (;;) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n == static_cast<ssize_t>(bytes.size())) {
            return true;
        }
        if (n >= 0) {
            error = "short write (" + std::to_string(n) + " of " + std::to_string(bytes.size()) +
                    " bytes)";
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            error = std::string("write failed: ") + std::strerror(errno);
            return false;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        if (::poll(&p, 1, remainingMs(deadline)) == 0) {
            error = "the device takes no data";
            return false;
        }
    }
}

enum class ReadResult { Data, Quiet, HangUp };

ReadResult readSome(int fd, int waitMs, std::string& bytes, std::string& error) {
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, waitMs);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        return ReadResult::Quiet;
    }
    if (r < 0) {
        error = std::string("poll failed: ") + std::strerror(errno);
        return ReadResult::HangUp;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            bytes.assign(buf, static_cast<std::size_t>(n));
            return ReadResult::Data;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            if ((p.revents & (POLLHUP | POLLERR)) == 0) {
                return ReadResult::Quiet;
            }
            error = "the device closed the link";
        } else {
            error = n == 0 ? "the device closed the link"
                           : std::string("read failed: ") + std::strerror(errno);
        }
        return ReadResult::HangUp;
    }
}

// Everything that arrives from the first byte until a quiet spell.
bool readBurst(int fd, Clock::time_point deadline, std::string& all, std::string& error) {
    Clock::time_point last{};
    for (;;) {
        int wait = remainingMs(deadline);
        if (!all.empty()) {
            const int quiet = remainingMs(last + std::chrono::milliseconds(kBurstQuietMs));
            wait = std::min(wait, quiet);
        }
        if (wait == 0) {
            return !all.empty();
        }
        std::string bytes;
        switch (readSome(fd, wait, bytes, error)) {
            case ReadResult::Data:
                all += bytes;
                last = Clock::now();
                break;
            case ReadResult::Quiet:
                break;
            case ReadResult::HangUp:
                return !all.empty();
        }
    }
}

int run(int argc, char** argv) {
    const Args args = parseArgs(argc, argv);
    if (args.has("help") || args.positional.empty() || args.positional[0] == "help") {
        printHelp(args.has("help") || !args.positional.empty() ? stdout : stderr);
        return args.positional.empty() && !args.has("help") ? kExitUsage : kExitSuccess;
    }
    const Command* cmd = nullptr;
    for (const auto& c : kCommands) {
        if (args.positional[0] == c.name) {
            cmd = &c;
        }
    }
    if (cmd == nullptr) {
        throw UsageError("unknown command '" + args.positional[0] + "' (see tethyctl --help)");
    }
    std::string device = "/dev/ttyACM0";
    if (const char* env = std::getenv("TETHY_DEVICE"); env != nullptr && *env != '\0') {
        device = env;
    }
    if (const std::string* d = args.value("device")) {
        device = *d;
    }
    uint32_t baud = kDefaultBaud;
    if (const std::string* b = args.value("baud")) {
        baud = static_cast<uint32_t>(parseNumber(*b, "baud rate", 4000000000UL, 10));
        if (baud == 0) {
            throw UsageError("bad baud rate '0'");
        }
    }
    const double timeout =
        args.value("timeout") ? parseSeconds(*args.value("timeout")) : cmd->timeout;
    const bool showSecrets = args.has("show-secrets");

    const Plan plan = planFor(*cmd, args);
    const bool sends = plan.kind != Kind::Listen;
    if (!sends && args.has("no-wait")) {
        throw UsageError("--no-wait does not apply to " + std::string(cmd->name));
    }
    const std::string request =
        plan.kind == Kind::Legacy ? plan.payload : encodeRequest(plan.code, plan.payload);
    if (sends) {
        if (const std::string problem = requestProblem(request); !problem.empty()) {
            throw UsageError(problem);
        }
    }

    std::string error;
    const int fd = openRawSerial(device, baud, error);
    if (fd < 0) {
        std::fprintf(stderr, "tethyctl: %s\n", error.c_str());
        return kExitDevice;
    }
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
    if (sends) {
        discardInput(fd);
        if (!writeOnce(fd, request, deadline, error)) {
            std::fprintf(stderr, "tethyctl: %s: %s\n", device.c_str(), error.c_str());
            ::close(fd);
            return kExitDevice;
        }
    }
    if (!plan.replies || args.has("no-wait")) {
        ::close(fd);
        return kExitSuccess;
    }
    const std::string what = plan.kind == Kind::Legacy ? std::string("the text request")
                             : sends ? std::to_string(plan.code) + " (" + cmd->name + ")"
                                     : std::string("nothing");

    auto timedOut = [&](const std::string& why) {
        if (!why.empty()) {
            std::fprintf(stderr, "tethyctl: %s: %s before a reply to %s came\n", device.c_str(),
                         why.c_str(), what.c_str());
            return kExitDevice;
        }
        if (sends) {
            std::fprintf(stderr, "tethyctl: no reply to %s within %g s on %s\n", what.c_str(),
                         timeout, device.c_str());
        } else {
            std::fprintf(stderr, "tethyctl: no update result within %g s on %s\n", timeout,
                         device.c_str());
        }
        return kExitTimeout;
    };

    if (plan.kind == Kind::Raw || plan.kind == Kind::Legacy) {
        std::string all;
        const bool got = readBurst(fd, deadline, all, error);
        ::close(fd);
        if (!got) {
            return timedOut(error);
        }
        if (plan.kind == Kind::Legacy) {
            std::printf("reply: %s\n", escapeText(all).c_str());
            return exitCodeFor(legacyOutcome(all));
        }
        std::printf("bytes: %s\n", hexBytes(all).c_str());
        for (const Frame& f : splitFrames(all)) {
            std::fputs(formatReply(f, showSecrets).c_str(), stdout);
        }
        return kExitSuccess;
    }

    ReplyAssembler reply(plan.expect);
    Clock::time_point last{};
    bool hungUp = false;
    while (reply.state() != ReplyAssembler::State::Done && !hungUp) {
        int wait = remainingMs(deadline);
        if (reply.state() != ReplyAssembler::State::Waiting) {
            const int quiet =
                reply.state() == ReplyAssembler::State::Open ? kOpenTextQuietMs : kQuietMs;
            wait = std::min(wait, remainingMs(last + std::chrono::milliseconds(quiet)));
        }
        if (wait == 0) {
            break;
        }
        std::string bytes;
        switch (readSome(fd, wait, bytes, error)) {
            case ReadResult::Data:
                reply.feed(bytes);
                last = Clock::now();
                break;
            case ReadResult::Quiet:
                break;
            case ReadResult::HangUp:
                hungUp = true;
                break;
        }
    }
    ::close(fd);
    reply.finish();
    for (const Frame& f : reply.skipped()) {
        std::string line = formatReply(f, showSecrets);
        line.resize(line.find('\n'));
        std::fprintf(stderr, "tethyctl: ignored a reply that was not asked for: %s\n",
                     line.c_str());
    }
    if (reply.discarded() != 0) {
        std::fprintf(stderr, "tethyctl: ignored %zu stray bytes\n", reply.discarded());
    }
    if (reply.state() != ReplyAssembler::State::Done) {
        return timedOut(hungUp ? error : std::string());
    }
    std::fputs(formatReply(reply.reply(), showSecrets).c_str(), stdout);
    return exitCodeFor(reply.reply());
}

}  // namespace
}  // namespace tethyctl

int main(int argc, char** argv) {
    // Alone it asks for the program's version; after a command it is that command's option.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tethyctl %s\n", TETHY_VERSION);
        return 0;
    }
    try {
        return tethyctl::run(argc, argv);
    } catch (const tethyctl::UsageError& e) {
        std::fprintf(stderr, "tethyctl: %s\n", e.what());
        return tethyctl::kExitUsage;
    }
}
