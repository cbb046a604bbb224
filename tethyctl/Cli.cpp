// SPDX-License-Identifier: Apache-2.0
// The command line: which options take a value, and how words become Args.
#include "Cli.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tethyctl {

namespace {

// Turns argv into an Args in one left-to-right pass, and offers strict parsers for the numbers
// that callers later take out of it as text. Option names are checked here only against one fixed
// vocabulary; kGlobalOptions lets a later step decide which of them suit a given command. Bad
// input leaves as a UsageError, so a partly filled Args is not returned.
const std::set<std::string> kValueOptions = {
    "device",   "baud",    "timeout",      "essid",        "wifisec",      "psk",
    "psk-file", "target",  "fw-ver",       "auto-present", "eap-method",   "phase2",
    "eap-id",   "eap-pwd", "eap-pwd-file", "wep-key",      "wep-key-file", "adb",
    "ums",      "code",    "name",         "version",      "capture"};
const std::set<std::string> kFlagOptions = {"help", "show-secrets", "no-wait", "keep-daemon",
                                            "json", "quiet",        "trace",   "no-confirm"};
// The short forms serial-tool users type: -d PATH, -b RATE, -t SECONDS (or -dPATH before the
// command).
const std::map<char, std::string> kShortOptions = {
    {'d', "device"}, {'b', "baud"}, {'t', "timeout"}};
const std::map<char, std::string> kShortFlags = {{'h', "help"}, {'q', "quiet"}, {'v', "trace"}};

// lt7911-upgrade's --version is its firmware version; everywhere else the program's.
bool versionTakesValue(const Args& args) {
    // Sees only the words collected so far, so the order on the command line counts:
    // "lt7911-upgrade --version 2" stores a value, "--version lt7911-upgrade" sets the flag.
    return !args.positional.empty() && args.positional[0] == "lt7911-upgrade";
}

}  // namespace

// These are the names as parseArgs stores them, hence "show-version" and not "version".
const std::set<std::string> kGlobalOptions = {"device",       "baud",       "timeout",     "help",
                                              "show-secrets", "no-wait",    "json",        "quiet",
                                              "trace",        "no-confirm", "show-version"};

Args parseArgs(int argc, char** argv) {
    Args args;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The length test makes a lone "-" positional and guarantees that arg[1] exists below.
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            args.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        // Short flags match only as exact two-character words; "-qv" is not split into two flags.
        if (const auto flag = kShortFlags.find(arg[1]);
            arg.size() == 2 && flag != kShortFlags.end()) {
            args.flags.insert(flag->second);
            continue;
        }
        const auto shortOption = kShortOptions.find(arg[1]);
        // A glued value counts only before the command: "-b9600" sets baud there, but after the
        // command it is kept as a positional word.
        if (shortOption != kShortOptions.end() && (arg.size() == 2 || args.positional.empty())) {
            if (arg.size() > 2) {
                args.values[shortOption->second] = arg.substr(2);
            } else if (i + 1 < argc) {
                args.values[shortOption->second] = argv[++i];
            } else {
                throw UsageError("option " + arg + " needs a value");
            }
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
        // "--version=2" skips this branch and is stored as a value, whatever the command.
        if (name == "version" && !inlineValue && !versionTakesValue(args)) {
            args.flags.insert("show-version");
        } else if (kFlagOptions.count(name) != 0) {
            if (inlineValue) {
                throw UsageError("option --" + name + " takes no value");
            }
            args.flags.insert(name);
        } else if (kValueOptions.count(name) != 0) {
            if (!inlineValue) {
                if (i + 1 >= argc) {
                    throw UsageError("option --" + name + " needs a value");
                }
                // The next word is taken even if it starts with a dash; a repeated option keeps
                // its last value.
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
    // strtoul signals overflow through errno but does not clear it on success, so a stale error
    // would reject a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(text.c_str(), &end, base);
    // The end pointer catches trailing text: "12x" stops at the x.
    if (errno != 0 || *end != '\0' || n > max) {
        throw UsageError(std::string("bad ") + what + " '" + text + "'");
    }
    return n;
}

double parseSeconds(const std::string& text) {
    char* end = nullptr;
    const double s = std::strtod(text.c_str(), &end);
    // NaN compares false with both limits, so only isfinite keeps it out.
    if (text.empty() || *end != '\0' || !std::isfinite(s) || s <= 0 || s > 86400) {
        throw UsageError("bad timeout '" + text + "' (seconds, above 0)");
    }
    return s;
}

}  // namespace tethyctl
