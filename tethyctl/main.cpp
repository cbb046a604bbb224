// SPDX-License-Identifier: Apache-2.0
// tethyctl: the peer's side of the appliance's serial link, one request per run.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Capture.h"
#include "Cli.h"
#include "CommandTable.h"
#include "ExitStatus.h"
#include "JsonOutput.h"
#include "Link.h"
#include "Monitor.h"
#include "Output.h"
#include "Ports.h"
#include "Progress.h"
#include "Protocol.h"
#include "SerialLink.h"
#include "TethyVersion.h"
#include "tethy/Peer.h"

namespace tethyctl {
namespace {

namespace peer = tethy::peer;
using Clock = SerialLink::Clock;
using ReadResult = SerialLink::ReadResult;

// Commands whose usual wait is this long show a progress line.
constexpr double kLongWaitSeconds = 20;
// Text shown of old-protocol bytes that were waiting in the port.
constexpr std::size_t kShownTextBytes = 200;

struct Settings {
    std::string device = tethy::protocol::kDefaultDevice;
    uint32_t baud = tethy::protocol::kDefaultBaud;
    double timeout = 0;
    bool json = false;
    bool showSecrets = false;
    bool quiet = false;
    bool trace = false;
};

int exitFor(SerialLink::OpenFailure why) {
    switch (why) {
        case SerialLink::OpenFailure::Busy:
            return kExitBusy;
        case SerialLink::OpenFailure::Permission:
            return kExitNoPermission;
        case SerialLink::OpenFailure::Other:
            break;
    }
    return kExitDevice;
}

std::unique_ptr<SerialLink> openLink(const Settings& s, int& status, std::string& error) {
    SerialLink::OpenFailure why{};
    std::unique_ptr<SerialLink> link = SerialLink::open(s.device, s.baud, error, why);
    if (!link) {
        std::fprintf(stderr, "tethyctl: %s\n", error.c_str());
        status = exitFor(why);
        return nullptr;
    }
    link->trace(s.trace ? stderr : nullptr);
    return link;
}

// A wait of at most waitMs, shortened so that the progress line stays current.
int tick(int waitMs, Progress& progress) {
    progress.update();
    return progress.tickMs() < 0 ? waitMs : std::min(waitMs, progress.tickMs());
}

// One reply on one line: its head, then its members separated by "; ", cut to a line's length.
std::string oneLine(const Frame& frame, bool showSecrets) {
    const std::string text = formatReply(frame, showSecrets);
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size() && out.size() < kShownTextBytes; ++i) {
        out += text[i] == '\n' ? std::string("; ") : std::string(1, text[i]);
    }
    return out.size() < kShownTextBytes ? out : out.substr(0, kShownTextBytes) + "...";
}

Frame frameOf(const peer::Frame& f) {
    return Frame{f.code, f.text};
}

// Replies set aside while waiting: the first few one by one, the rest counted.
void reportSkipped(const peer::Unasked& u, bool showSecrets) {
    for (const peer::Frame& f : u.frames) {
        std::string line = formatReply(frameOf(f), showSecrets);
        line.resize(line.find('\n'));
        std::fprintf(stderr, "tethyctl: ignored a reply that was not asked for: %s\n",
                     line.c_str());
    }
    if (u.count > u.frames.size()) {
        std::fprintf(stderr, "tethyctl: ignored %zu more replies that were not asked for\n",
                     u.count - u.frames.size());
    }
    if (u.strayBytes != 0) {
        std::fprintf(stderr, "tethyctl: ignored %zu stray bytes\n", u.strayBytes);
    }
}

// What the device sent before this run's request: reports, and answers to requests whose
// sender stopped waiting. Shown, never thrown away.
void reportWaiting(const peer::Unasked& u, const Settings& s) {
    if (!u.text.empty()) {
        const std::string shown = u.text.substr(0, kShownTextBytes);
        std::fprintf(stderr,
                     "tethyctl: text that was not asked for was waiting in the port: %s%s\n",
                     escapeText(shown).c_str(), shown.size() < u.text.size() ? "..." : "");
        if (s.json) {
            std::fputs(unsolicitedJson(legacyJson(shown)).c_str(), stdout);
        }
        return;
    }
    for (const peer::Frame& f : u.frames) {
        std::fprintf(stderr,
                     "tethyctl: a reply that was not asked for was waiting in the port: %s\n",
                     oneLine(frameOf(f), s.showSecrets).c_str());
        if (s.json) {
            std::fputs(unsolicitedJson(replyJson(frameOf(f), s.showSecrets)).c_str(), stdout);
        }
    }
    if (u.count > u.frames.size()) {
        std::fprintf(
            stderr, "tethyctl: %zu more replies that were not asked for were waiting in the port\n",
            u.count - u.frames.size());
    }
    if (u.strayBytes != 0) {
        std::fprintf(stderr, "tethyctl: ignored %zu stray bytes\n", u.strayBytes);
    }
}

void printDecoded(const std::string& time, const std::vector<Decoded>& decoded, bool json) {
    for (const Decoded& d : decoded) {
        std::fputs((json ? decodedJson(time, d) : time + " " + formatDecoded(d)).c_str(), stdout);
    }
    std::fflush(stdout);
}

// monitor: a recorded capture, or one end of a live link followed without sending.
int monitor(const Args& args, const Settings& s) {
    if (const std::string* file = args.value("capture")) {
        std::ifstream in(*file);
        if (!in) {
            std::fprintf(stderr, "tethyctl: cannot read %s: %s\n", file->c_str(),
                         std::strerror(errno));
            return kExitDevice;
        }
        std::vector<std::string> problems;
        for (const CaptureBlock& block : readCapture(in, problems)) {
            printDecoded(captureTime(block.time),
                         block.toDevice
                             ? std::vector<Decoded>{decodeRequest(block.bytes, s.showSecrets)}
                             : decodeReplies(block.bytes, s.showSecrets),
                         s.json);
        }
        for (const std::string& problem : problems) {
            std::fprintf(stderr, "tethyctl: %s: %s\n", file->c_str(), problem.c_str());
        }
        return kExitSuccess;
    }
    int status = kExitSuccess;
    std::string error;
    const std::unique_ptr<SerialLink> link = openLink(s, status, error);
    if (!link) {
        return status;
    }
    const bool forever = s.timeout <= 0;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long long>(s.timeout * 1000));
    for (;;) {
        const int wait = forever ? -1 : remainingMs(deadline);
        if (wait == 0) {
            break;
        }
        std::string bytes;
        const ReadResult r = link->read(wait, bytes, error);
        if (r == ReadResult::HangUp) {
            std::fprintf(stderr, "tethyctl: %s: %s\n", s.device.c_str(), error.c_str());
            break;
        }
        if (r == ReadResult::Data) {
            printDecoded(timeOfDay(), decodeEither(bytes, s.showSecrets), s.json);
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
    const std::vector<Port> found = listPorts(named);
    for (const Port& port : found) {
        std::fputs((s.json ? portJson(port) : formatPort(port)).c_str(), stdout);
    }
    if (found.empty()) {
        std::fprintf(stderr, "tethyctl: no serial ports found\n");
    }
    return kExitSuccess;
}

// One exchange on an open link: what was waiting, the request, then its reply or, for a
// request without one, the keep-alive that confirms the device took it alone.
class Session {
  public:
    Session(peer::Peer& peer, const Command& cmd, const Plan& plan, const Settings& s)
        : peer_(peer),
          cmd_(cmd),
          plan_(plan),
          s_(s),
          sends_(plan.kind != Kind::Listen),
          what_(plan.kind == Kind::Legacy ? std::string("the text request")
                : sends_                  ? std::to_string(plan.code) + " (" + cmd.name + ")"
                                          : std::string("nothing")),
          deadline_(Clock::now() +
                    std::chrono::milliseconds(static_cast<long long>(s.timeout * 1000))),
          // Long waits (a pairing's pause, the update report, the LT7911 flash) show how long
          // they have lasted, on a terminal.
          progress_(sends_ ? "the reply to " + what_ : std::string("the update result"),
                    cmd.timeout >= kLongWaitSeconds && !s.quiet && !s.trace ? stderr : nullptr) {
        peer_.onWait([this](int waitMs) { return tick(waitMs, progress_); });
    }
    ~Session() { peer_.onWait(nullptr); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int run(const std::string& request, bool wait, bool confirm) {
        // A waiting 1202/1203 is what update-result listens for; before a request, whatever
        // waits is no answer to it.
        if (plan_.kind == Kind::Listen) {
            return reply(peer_.listen(plan_.expect, deadline_));
        }
        reportWaiting(peer_.waiting(), s_);
        std::string error;
        if (!peer_.send(request, deadline_, error)) {
            return deviceError(error);
        }
        if (!wait) {
            return kExitSuccess;
        }
        if (!plan_.replies) {
            return confirm ? confirmed(peer_.confirm(deadline_)) : kExitSuccess;
        }
        if (plan_.kind == Kind::Raw || plan_.kind == Kind::Legacy) {
            return burst(peer_.awaitBurst(deadline_));
        }
        return reply(peer_.awaitReply(plan_.expect, deadline_));
    }

  private:
    int deviceError(const std::string& error) {
        std::fprintf(stderr, "tethyctl: %s: %s\n", s_.device.c_str(), error.c_str());
        if (s_.json) {
            std::fputs(noReplyJson(cmd_.name, "error", error).c_str(), stdout);
        }
        return kExitDevice;
    }

    int tooLong() {
        char text[256];
        std::snprintf(text, sizeof text,
                      "the reply to %s is over %zu bytes, more than any reply may hold; refused",
                      what_.c_str(), kMaxReplyBytes);
        return deviceError(text);
    }

    int timedOut(const std::string& why) {
        char text[256];
        if (!why.empty()) {
            std::snprintf(text, sizeof text, "%s: %s before a reply to %s came", s_.device.c_str(),
                          why.c_str(), what_.c_str());
        } else if (sends_) {
            std::snprintf(text, sizeof text, "no reply to %s within %g s on %s", what_.c_str(),
                          s_.timeout, s_.device.c_str());
        } else {
            std::snprintf(text, sizeof text, "no update result within %g s on %s", s_.timeout,
                          s_.device.c_str());
        }
        std::fprintf(stderr, "tethyctl: %s\n", text);
        if (why.empty()) {
            // The rate matters only where bits go over a wire at that rate.
            if (peer_.rateMatters()) {
                std::fprintf(stderr,
                             "  Check the rate (-b; %u unless the daemon was started with "
                             "another), whether tethyd runs on the appliance,\n",
                             static_cast<unsigned>(tethy::protocol::kDefaultBaud));
            } else {
                std::fprintf(stderr, "  Check whether tethyd runs on the appliance,\n");
            }
            std::fprintf(stderr,
                         "  and whether another program reads the port (it takes the replies).\n");
        }
        if (s_.json) {
            std::fputs(noReplyJson(cmd_.name, why.empty() ? "timeout" : "error", text).c_str(),
                       stdout);
        }
        return why.empty() ? kExitTimeout : kExitDevice;
    }

    void show(const Frame& frame) {
        std::fputs((s_.json ? replyJson(frame, s_.showSecrets) : formatReply(frame, s_.showSecrets))
                       .c_str(),
                   stdout);
    }

    // Raw and old-protocol replies: everything from the first byte until a quiet spell.
    int burst(const peer::Exchange& e) {
        progress_.clear();
        switch (e.result) {
            case peer::Result::TooLong:
                return tooLong();
            case peer::Result::Burst:
                break;
            default:
                return timedOut(e.result == peer::Result::HungUp ? e.error : std::string());
        }
        if (plan_.kind == Kind::Legacy) {
            if (s_.json) {
                std::fputs(legacyJson(e.bytes).c_str(), stdout);
            } else {
                std::printf("reply: %s\n", escapeText(e.bytes).c_str());
            }
            return exitCodeFor(legacyOutcome(e.bytes));
        }
        if (!s_.json) {
            std::printf("bytes: %s\n", hexBytes(e.bytes).c_str());
        }
        for (const Frame& f : splitFrames(e.bytes)) {
            show(f);
        }
        return kExitSuccess;
    }

    int reply(const peer::Exchange& e) {
        progress_.clear();
        reportSkipped(e.unasked, s_.showSecrets);
        switch (e.result) {
            case peer::Result::TooLong:
                return tooLong();
            case peer::Result::Reply:
                show(frameOf(e.reply));
                return exitCodeFor(frameOf(e.reply));
            default:
                return timedOut(e.result == peer::Result::HungUp ? e.error : std::string());
        }
    }

    int confirmed(const peer::Exchange& e) {
        progress_.clear();
        reportSkipped(e.unasked, s_.showSecrets);
        if (e.result == peer::Result::Confirmed) {
            return kExitSuccess;
        }
        if (e.result == peer::Result::WriteFailed) {
            return deviceError(e.error);
        }
        const bool hungUp = e.result == peer::Result::HungUp;
        char text[256];
        std::snprintf(text, sizeof text,
                      "%s: no reply to the keep-alive after %s within %g s%s%s: the device "
                      "may not have taken the request",
                      s_.device.c_str(), what_.c_str(), s_.timeout, hungUp ? "; " : "",
                      hungUp ? e.error.c_str() : "");
        std::fprintf(stderr, "tethyctl: %s\n", text);
        if (s_.json) {
            std::fputs(noReplyJson(cmd_.name, hungUp ? "error" : "timeout", text).c_str(), stdout);
        }
        return hungUp ? kExitDevice : kExitTimeout;
    }

    peer::Peer& peer_;
    const Command& cmd_;
    const Plan& plan_;
    const Settings& s_;
    const bool sends_;
    const std::string what_;
    const Clock::time_point deadline_;
    Progress progress_;
};

// Option, else environment, else default.
Settings settingsFor(const Args& args, const Command& cmd) {
    Settings s;
    auto fromEnv = [](const char* name) -> const char* {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0' ? v : nullptr;
    };
    if (const char* env = fromEnv("TETHY_DEVICE")) {
        s.device = env;
    }
    if (const std::string* d = args.value("device")) {
        s.device = *d;
    }
    const char* baudEnv = fromEnv("TETHY_BAUD");
    if (const std::string* b = args.value("baud"); b != nullptr || baudEnv != nullptr) {
        const std::string text = b != nullptr ? *b : baudEnv;
        const char* what = b != nullptr ? "baud rate" : "baud rate in $TETHY_BAUD";
        s.baud = static_cast<uint32_t>(parseNumber(text, what, 4000000000UL, 10));
        if (s.baud == 0) {
            throw UsageError(std::string("bad ") + what + " '0'");
        }
    }
    s.timeout = cmd.timeout;
    if (const std::string* t = args.value("timeout")) {
        s.timeout = parseSeconds(*t);
    } else if (const char* env = fromEnv("TETHY_TIMEOUT")) {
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
    if (plan.kind == Kind::Ports) {
        return ports(s, args);
    }
    if (plan.kind == Kind::Monitor) {
        return monitor(args, s);
    }
    const std::string request =
        plan.kind == Kind::Legacy ? plan.payload : encodeRequest(plan.code, plan.payload);
    if (sends) {
        if (const std::string problem = requestProblem(request); !problem.empty()) {
            throw UsageError(problem);
        }
    }

    std::string error;
    peer::Peer::OpenFailure why{};
    const std::unique_ptr<peer::Peer> link = peer::Peer::open(s.device, s.baud, error, why);
    if (!link) {
        std::fprintf(stderr, "tethyctl: %s\n", error.c_str());
        if (s.json) {
            std::fputs(noReplyJson(cmd->name, "error", error.substr(0, error.find('\n'))).c_str(),
                       stdout);
        }
        return why == peer::Peer::OpenFailure::Busy         ? kExitBusy
               : why == peer::Peer::OpenFailure::Permission ? kExitNoPermission
                                                            : kExitDevice;
    }
    link->trace(s.trace ? stderr : nullptr);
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
    }
}
