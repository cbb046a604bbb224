// SPDX-License-Identifier: Apache-2.0
// The peer tool's commands: one row each, from its name to the request it sends and the
// replies it waits for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "Cli.h"

namespace tethyctl {

enum class Kind {
    Request,  // sends a coded request, waits for one of its replies
    Listen,   // sends nothing, waits for a report the daemon sends at start-up
    Raw,      // sends a coded request, shows every frame that comes
    Legacy,   // sends bare old-protocol text, shows the text that comes
    Monitor,  // sends nothing, decodes a capture or what arrives on the device
    Ports,    // opens nothing, lists this host's serial ports
};

struct Plan {
    Kind kind = Kind::Request;
    uint16_t code = 0;
    std::string payload;  // for Legacy the whole text
    std::vector<uint16_t> expect;
    bool replies = true;  // false: the device answers nothing, a keep-alive confirms it
};

struct Command {
    const char* name;
    const char* synopsis;
    const char* help;
    double timeout;  // seconds; --timeout overrides; 0: until interrupted
    Kind kind;
    uint16_t code;                  // 0: the arguments choose it
    std::set<std::string> options;  // besides the global ones
    std::size_t minWords;           // words after the command name
    std::size_t maxWords;
    // Fills in the payload (and the code, where the arguments choose it); throws UsageError.
    void (*build)(const Command& command, const Args& args, Plan& plan);
};

extern const std::vector<Command> kCommands;

// nullptr for a name that is no command.
const Command* findCommand(const std::string& name);

// What to send and what to wait for; throws UsageError for arguments the command does not take.
Plan planFor(const Command& command, const Args& args);

void printHelp(std::FILE* out, uint32_t defaultBaud);

}  // namespace tethyctl
