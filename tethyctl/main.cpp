// tethyctl: the peer's side of the appliance's serial link, one request per run.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Cli.h"
#include "CommandTable.h"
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
