// SPDX-License-Identifier: Apache-2.0
// The command line: options, positional words, and the usage errors they can raise.
#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tethyctl {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file the run must read (a secret, a capture) cannot be read: a device error, status 74.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Args {
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    std::vector<std::string> positional;  // the command name first

    bool has(const std::string& name) const {
        return values.count(name) != 0 || flags.count(name) != 0;
    }
    const std::string* value(const std::string& name) const {
        auto it = values.find(name);
        return it == values.end() ? nullptr : &it->second;
    }
};

// Options that apply to every command.
extern const std::set<std::string> kGlobalOptions;

// "--name value", "--name=value", flags, "--", the short -d, -b, -t and -h, -q, -v; throws
// UsageError. --version is the flag "show-version" anywhere but after lt7911-upgrade, whose
// firmware version it names.
Args parseArgs(int argc, char** argv);

// A whole unsigned number in base (0: C prefixes) up to max; throws UsageError naming what.
unsigned long parseNumber(const std::string& text, const char* what, unsigned long max, int base);

// Seconds above 0, at most a day; throws UsageError.
double parseSeconds(const std::string& text);

}  // namespace tethyctl
