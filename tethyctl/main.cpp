// SPDX-License-Identifier: Apache-2.0
// tethyctl: the peer's side of the appliance's serial link, one request per run. The command
// line, the commands that open no exchange (monitor, ports), and the signals.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Cli.h"
#include "CommandTable.h"
#include "ExitStatus.h"
#include "JsonOutput.h"
#include "Output.h"
#include "Ports.h"
#include "Secret.h"
#include "Session.h"
#include "TethyVersion.h"
#include "tethy/Capture.h"
#include "tethy/Monitor.h"
#include "tethy/Peer.h"
#include "tethy/Ports.h"

namespace tethyctl {
namespace {

namespace peer = tethy::peer;
using Clock = peer::Clock;

// A signal that ends the run gives the port back with its settings as found (Ctrl-\ too).
void giveBackAndDie(int sig) {
    peer::restoreOpenPorts();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void giveBackOnSignals() {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            continue;  // left ignored, as nohup and the like asked
        }
        struct sigaction sa {};
        sa.sa_handler = giveBackAndDie;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
}

int exitFor(peer::Peer::OpenFailure why) {
    switch (why) {
        case peer::Peer::OpenFailure::Busy:
            return kExitBusy;
        case peer::Peer::OpenFailure::Permission:
            return kExitNoPermission;
        case peer::Peer::OpenFailure::Other:
        case peer::Peer::OpenFailure::Missing:
            break;
    }
    return kExitDevice;
}

std::unique_ptr<peer::Peer> openPeer(const Settings& s, const char* command, int& status) {
    std::string error;
    peer::Peer::OpenFailure why{};
    std::unique_ptr<peer::Peer> p = peer::Peer::open(s.device, s.baud, error, why);
    if (!p) {
        std::fprintf(stderr, "tethyctl: %s\n", error.c_str());
        if (s.json && command != nullptr) {
            std::fputs(noReplyJson(command, "error", error.substr(0, error.find('\n'))).c_str(),
                       stdout);
        }
        status = exitFor(why);
        return nullptr;
    }
    p->trace(s.trace ? stderr : nullptr, s.showSecrets);
    return p;
}

void printDecoded(const std::string& time, const std::vector<peer::Decoded>& decoded, bool json) {
    for (const peer::Decoded& d : decoded) {
        std::fputs((json ? decodedJson(time, d) : time + " " + formatDecoded(d)).c_str(), stdout);
    }
    std::fflush(stdout);
}

// monitor: a recorded capture, or one end of a live link followed without sending.
int monitor(const Args& args, const Settings& s) {
    if (const std::string* file = args.value("capture")) {
        std::vector<peer::CaptureBlock> blocks;
        std::vector<std::string> problems;
        std::string error;
        const bool read = peer::readCaptureFile(*file, blocks, problems, error);
        for (const peer::CaptureBlock& block : blocks) {
            printDecoded(captureTime(block.time),
                         block.toDevice ? std::vector<peer::Decoded>{peer::decodeRequest(
                                              block.bytes, s.showSecrets)}
                                        : peer::decodeReplies(block.bytes, s.showSecrets),
                         s.json);
        }
        for (const std::string& problem : problems) {
            std::fprintf(stderr, "tethyctl: %s: %s\n", file->c_str(), problem.c_str());
        }
        if (!read) {
            std::fprintf(stderr, "tethyctl: %s\n", error.c_str());
            return kExitDevice;
        }
        return kExitSuccess;
    }
    int status = kExitSuccess;
    const std::unique_ptr<peer::Peer> link = openPeer(s, nullptr, status);
    if (!link) {
        return status;
    }
    const bool forever = s.timeout <= 0;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long long>(s.timeout * 1000));
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int wait = forever ? -1 : left < 0 ? 0 : static_cast<int>(left);
        if (wait == 0) {
            break;
        }
        const peer::Exchange e = link->readBytes(wait);
        if (e.result == peer::Result::HungUp) {
            std::fprintf(stderr, "tethyctl: %s: %s\n", s.device.c_str(), e.error.c_str());
            break;
        }
        if (e.result == peer::Result::Burst) {
            printDecoded(peer::timeOfDay(), peer::decodeEither(e.bytes, s.showSecrets), s.json);
        }
    }
    return kExitSuccess;
}

int ports(const Settings& s, const Args& args) {
    // The device is shown beside the host's ports only when it was named.
    const char* env = std::getenv("TETHY_DEVICE");
    const std::string named = args.value("device") ? *args.value("device")
                              : env != nullptr     ? env
                                                   : "";
    const std::vector<peer::PortInfo> found = peer::listPorts(named, systemRoot());
    for (const peer::PortInfo& port : found) {
        std::fputs((s.json ? portJson(port) : formatPort(port)).c_str(), stdout);
    }
    if (found.empty()) {
        std::fprintf(stderr, "tethyctl: no serial ports found\n");
    }
    return kExitSuccess;
}

// Option, else environment, else default.
Settings settingsFor(const Args& args, const Command& cmd) {
    Settings s;
    auto fromEnv = [](const char* name) -> const char* {
        const char* v = std::getenv(name);
        // A variable that is set but empty counts as unset, so TETHY_DEVICE="" leaves the default
        // device in place.
        return v != nullptr && *v != '\0' ? v : nullptr;
    };
    if (const char* env = fromEnv("TETHY_DEVICE")) {
        s.device = env;
    }
    if (const std::string* d = args.value("device")) {
        s.device = *d;
    }
    const char* baudEnv = fromEnv("TETHY_BAUD");
    // Option and environment share one parse, and what carries the source into the error text, so
    // a bad value in the environment is not blamed on the command line. The limit of 4000000000 is
    // below the uint32_t maximum of 4294967295, so the cast loses nothing. Zero is refused
    // separately.
    if (const std::string* b = args.value("baud"); b != nullptr || baudEnv != nullptr) {
        const std::string text = b != nullptr ? *b : baudEnv;
        const char* what = b != nullptr ? "baud rate" : "baud rate in $TETHY_BAUD";
        s.baud = static_cast<uint32_t>(parseNumber(text, what, 4000000000UL, 10));
        if (s.baud == 0) {
            throw UsageError(std::string("bad ") + what + " '0'");
        }
    }
    // The command's own timeout is the starting value, so the default differs from command to
    // command; an option or $TETHY_TIMEOUT replaces it for whichever command is run.
    s.timeout = cmd.timeout;
    if (const std::string* t = args.value("timeout")) {
        s.timeout = parseSeconds(*t);
    } else if (const char* env = fromEnv("TETHY_TIMEOUT")) {
        // parseSeconds does not know where its text came from, so the variable's name is added
        // here before the error goes on to main.
        try {
            s.timeout = parseSeconds(env);
        } catch (const UsageError& e) {
            throw UsageError(std::string(e.what()) + " in $TETHY_TIMEOUT");
        }
    }
    s.json = args.has("json");
    s.showSecrets = args.has("show-secrets");
    s.quiet = args.has("quiet");
    s.trace = args.has("trace");
    return s;
}

// Takes the option's name without its dashes and throws if it was given, so that an option without
// effect is reported instead of silently ignored.
void refuse(const Args& args, const char* option, const char* command) {
    if (args.has(option)) {
        throw UsageError(std::string("--") + option + " does not apply to " + command);
    }
}

int run(int argc, char** argv) {
    const Args args = parseArgs(argc, argv);
    if (args.has("show-version") && !args.has("help")) {
        std::printf("tethyctl %s\n", TETHY_VERSION);
        return kExitSuccess;
    }
    if (args.has("help") || args.positional.empty() || args.positional[0] == "help") {
        printHelp(args.has("help") || !args.positional.empty() ? stdout : stderr,
                  tethy::protocol::kDefaultBaud);
        return args.positional.empty() && !args.has("help") ? kExitUsage : kExitSuccess;
    }
    const Command* cmd = findCommand(args.positional[0]);
    if (cmd == nullptr) {
        throw UsageError("unknown command '" + args.positional[0] + "' (see tethyctl --help)");
    }
    const Settings s = settingsFor(args, *cmd);
    const Plan plan = planFor(*cmd, args);
    const bool sends =
        plan.kind != Kind::Listen && plan.kind != Kind::Monitor && plan.kind != Kind::Ports;
    if (!sends) {
        refuse(args, "no-wait", cmd->name);
        refuse(args, "no-confirm", cmd->name);
    }
    giveBackOnSignals();
    if (plan.kind == Kind::Ports) {
        return ports(s, args);
    }
    if (plan.kind == Kind::Monitor) {
        return monitor(args, s);
    }
    const std::string request =
        plan.kind == Kind::Legacy ? plan.payload : peer::encodeRequest(plan.code, plan.payload);
    if (sends) {
        if (const std::string problem = peer::requestProblem(request); !problem.empty()) {
            throw UsageError(problem);
        }
    }

    int status = kExitSuccess;
    const std::unique_ptr<peer::Peer> link = openPeer(s, cmd->name, status);
    if (!link) {
        return status;
    }
    Session session(*link, *cmd, plan, s);
    return session.run(request, !args.has("no-wait"), !args.has("no-confirm"));
}

}  // namespace
}  // namespace tethyctl

int main(int argc, char** argv) {
    try {
        return tethyctl::run(argc, argv);
    } catch (const tethyctl::UsageError& e) {
        std::fprintf(stderr, "tethyctl: %s\n", e.what());
        return tethyctl::kExitUsage;
    } catch (const tethyctl::FileError& e) {
        std::fprintf(stderr, "tethyctl: %s\n", e.what());
        return tethyctl::kExitDevice;
    }
}
