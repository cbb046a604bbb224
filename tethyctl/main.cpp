// SPDX-License-Identifier: Apache-2.0
// tethyctl: the peer's side of the appliance's serial link, one request per run.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Capture.h"
#include "Cli.h"
#include "CommandTable.h"
#include "JsonOutput.h"
#include "Monitor.h"
#include "Progress.h"
#include "Protocol.h"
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
// Commands whose usual wait is this long show a progress line.
constexpr double kLongWaitSeconds = 20;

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

// A wait of at most waitMs, shortened so that the progress line stays current.
int tick(int waitMs, Progress& progress) {
    progress.update();
    return progress.tickMs() < 0 ? waitMs : std::min(waitMs, progress.tickMs());
}

// Hands `take` what arrives until it wants no more, the deadline passes, a quiet spell of
// quietMs() follows the last data (a negative value: no spell ends the wait yet) or the link
// hangs up. False on a hang-up, with `error` set.
bool readUntilQuiet(int fd, Clock::time_point deadline, Progress& progress, std::string& error,
                    const std::function<int()>& quietMs,
                    const std::function<bool(const std::string&)>& take) {
    Clock::time_point last{};
    for (;;) {
        int wait = remainingMs(deadline);
        const int quiet = quietMs();
        if (quiet >= 0) {
            wait = std::min(wait, remainingMs(last + std::chrono::milliseconds(quiet)));
        }
        if (wait == 0) {
            return true;
        }
        wait = tick(wait, progress);
        std::string bytes;
        switch (readSome(fd, wait, bytes, error)) {
            case ReadResult::Data:
                last = Clock::now();
                if (!take(bytes)) {
                    return true;
                }
                break;
            case ReadResult::Quiet:
                break;
            case ReadResult::HangUp:
                return false;
        }
    }
}

// Everything that arrives from the first byte until a quiet spell.
bool readBurst(int fd, Clock::time_point deadline, Progress& progress, std::string& all,
               std::string& error) {
    readUntilQuiet(
        fd, deadline, progress, error, [&] { return all.empty() ? -1 : kBurstQuietMs; },
        [&](const std::string& bytes) {
            all += bytes;
            return true;
        });
    return !all.empty();
}

// The time of day to the millisecond, for the lines of a live monitor.
std::string timeOfDay() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms));
    return text;
}

void printDecoded(const std::string& time, const std::vector<Decoded>& decoded) {
    for (const Decoded& d : decoded) {
        std::printf("%s %s", time.c_str(), formatDecoded(d).c_str());
    }
    std::fflush(stdout);
}

// monitor: a recorded capture, or one end of a live link followed without sending.
int monitor(const Args& args, const std::string& device, uint32_t baud, double seconds,
            bool showSecrets) {
    if (const std::string* file = args.value("capture")) {
        std::ifstream in(*file);
        if (!in) {
            std::fprintf(stderr, "tethyctl: cannot read %s: %s\n", file->c_str(),
                         std::strerror(errno));
            return kExitDevice;
        }
        std::vector<std::string> problems;
        for (const CaptureBlock& block : readCapture(in, problems)) {
            // "2026/12/21 03:23:58.000725182": the time of day is enough to follow an exchange
            const std::string time = block.time.substr(block.time.find(' ') + 1);
            printDecoded(time, block.toDevice
                                   ? std::vector<Decoded>{decodeRequest(block.bytes, showSecrets)}
                                   : decodeReplies(block.bytes, showSecrets));
        }
        for (const std::string& problem : problems) {
            std::fprintf(stderr, "tethyctl: %s: %s\n", file->c_str(), problem.c_str());
        }
        return kExitSuccess;
    }
    std::string error;
    const int fd = openRawSerial(device, baud, error);
    if (fd < 0) {
        std::fprintf(stderr, "tethyctl: %s\n", error.c_str());
        return kExitDevice;
    }
    const bool forever = seconds <= 0;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    for (;;) {
        const int wait = forever ? -1 : remainingMs(deadline);
        if (wait == 0) {
            break;
        }
        std::string bytes;
        const ReadResult r = readSome(fd, wait, bytes, error);
        if (r == ReadResult::HangUp) {
            std::fprintf(stderr, "tethyctl: %s: %s\n", device.c_str(), error.c_str());
            break;
        }
        if (r == ReadResult::Data) {
            printDecoded(timeOfDay(), decodeEither(bytes, showSecrets));
        }
    }
    closeSerial(fd);
    return kExitSuccess;
}

int run(int argc, char** argv) {
    const Args args = parseArgs(argc, argv);
    if (args.has("help") || args.positional.empty() || args.positional[0] == "help") {
        printHelp(args.has("help") || !args.positional.empty() ? stdout : stderr, kDefaultBaud);
        return args.positional.empty() && !args.has("help") ? kExitUsage : kExitSuccess;
    }
    const Command* cmd = findCommand(args.positional[0]);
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
    const bool json = args.has("json");

    const Plan plan = planFor(*cmd, args);
    if (plan.kind == Kind::Monitor) {
        if (args.has("no-wait") || json) {
            throw UsageError(std::string("--") + (json ? "json" : "no-wait") +
                             " does not apply to monitor");
        }
        return monitor(args, device, baud, timeout, showSecrets);
    }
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
        if (json) {
            std::fputs(noReplyJson(cmd->name, "error", error.substr(0, error.find('\n'))).c_str(),
                       stdout);
        }
        return kExitDevice;
    }
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
    if (sends) {
        discardInput(fd);
        if (!writeOnce(fd, request, deadline, error)) {
            std::fprintf(stderr, "tethyctl: %s: %s\n", device.c_str(), error.c_str());
            closeSerial(fd);
            return kExitDevice;
        }
    }
    if (!plan.replies || args.has("no-wait")) {
        closeSerial(fd);
        return kExitSuccess;
    }
    const std::string what = plan.kind == Kind::Legacy ? std::string("the text request")
                             : sends ? std::to_string(plan.code) + " (" + cmd->name + ")"
                                     : std::string("nothing");

    // Long waits (a pairing's pause, the update report, the LT7911 flash) show how long they
    // have lasted, on a terminal.
    Progress progress(sends ? "the reply to " + what : std::string("the update result"),
                      cmd->timeout >= kLongWaitSeconds ? stderr : nullptr);
    auto timedOut = [&](const std::string& why) {
        progress.clear();
        char text[256];
        if (!why.empty()) {
            std::snprintf(text, sizeof text, "%s: %s before a reply to %s came", device.c_str(),
                          why.c_str(), what.c_str());
        } else if (sends) {
            std::snprintf(text, sizeof text, "no reply to %s within %g s on %s", what.c_str(),
                          timeout, device.c_str());
        } else {
            std::snprintf(text, sizeof text, "no update result within %g s on %s", timeout,
                          device.c_str());
        }
        std::fprintf(stderr, "tethyctl: %s\n", text);
        if (why.empty()) {
            std::fprintf(stderr,
                         "  Check the rate (-b; %u unless the daemon was started with another), "
                         "whether tethyd runs on the appliance,\n"
                         "  and whether another program reads the port (it takes the replies).\n",
                         static_cast<unsigned>(kDefaultBaud));
        }
        if (json) {
            std::fputs(noReplyJson(cmd->name, why.empty() ? "timeout" : "error", text).c_str(),
                       stdout);
        }
        return why.empty() ? kExitTimeout : kExitDevice;
    };
    auto show = [&](const Frame& frame) {
        std::fputs((json ? replyJson(frame, showSecrets) : formatReply(frame, showSecrets)).c_str(),
                   stdout);
    };

    if (plan.kind == Kind::Raw || plan.kind == Kind::Legacy) {
        std::string all;
        const bool got = readBurst(fd, deadline, progress, all, error);
        closeSerial(fd);
        if (!got) {
            return timedOut(error);
        }
        progress.clear();
        if (plan.kind == Kind::Legacy) {
            if (json) {
                std::fputs(legacyJson(all).c_str(), stdout);
            } else {
                std::printf("reply: %s\n", escapeText(all).c_str());
            }
            return exitCodeFor(legacyOutcome(all));
        }
        if (!json) {
            std::printf("bytes: %s\n", hexBytes(all).c_str());
        }
        for (const Frame& f : splitFrames(all)) {
            show(f);
        }
        return kExitSuccess;
    }

    ReplyAssembler reply(plan.expect);
    const bool hungUp = !readUntilQuiet(
        fd, deadline, progress, error,
        [&] {
            switch (reply.state()) {
                case ReplyAssembler::State::Waiting:
                    return -1;
                case ReplyAssembler::State::Open:
                    return kOpenTextQuietMs;
                default:
                    return kQuietMs;
            }
        },
        [&](const std::string& bytes) {
            reply.feed(bytes);
            return reply.state() != ReplyAssembler::State::Done &&
                   reply.state() != ReplyAssembler::State::TooLong;
        });
    closeSerial(fd);
    progress.clear();
    reply.finish();
    for (const Frame& f : reply.skipped()) {
        std::string line = formatReply(f, showSecrets);
        line.resize(line.find('\n'));
        std::fprintf(stderr, "tethyctl: ignored a reply that was not asked for: %s\n",
                     line.c_str());
    }
    if (reply.skippedCount() > reply.skipped().size()) {
        std::fprintf(stderr, "tethyctl: ignored %zu more replies that were not asked for\n",
                     reply.skippedCount() - reply.skipped().size());
    }
    if (reply.discarded() != 0) {
        std::fprintf(stderr, "tethyctl: ignored %zu stray bytes\n", reply.discarded());
    }
    if (reply.state() == ReplyAssembler::State::TooLong) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "the reply to %s is over %zu bytes, more than any reply may hold; refused",
                      what.c_str(), kMaxReplyBytes);
        std::fprintf(stderr, "tethyctl: %s: %s\n", device.c_str(), text);
        if (json) {
            std::fputs(noReplyJson(cmd->name, "error", text).c_str(), stdout);
        }
        return kExitDevice;
    }
    if (reply.state() != ReplyAssembler::State::Done) {
        return timedOut(hungUp ? error : std::string());
    }
    show(reply.reply());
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
