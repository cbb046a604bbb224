// SPDX-License-Identifier: Apache-2.0
// The peer side of scripts/faults: one small action on the serial link per run.
//
//   fault_peer alive DEVICE SECONDS       drops what is pending, then sends 1001 once a
//                                         second until 1002 comes; prints the milliseconds
//   fault_peer send DEVICE CODE [PAYLOAD] one request in one write, no wait
//   fault_peer call DEVICE SECONDS CODE [PAYLOAD]
//                                         one request, then prints the reply code
//   fault_peer noise DEVICE BYTES SEED    BYTES pseudo-random bytes in writes of random size,
//                                         reading whatever comes back meanwhile
//   fault_peer hangup TTY                 hangs up TTY (TIOCVHANGUP), as a cable pull does
//   fault_peer flush TTY                  drops the input TTY holds unread
//
// Exit status: 0 done (alive: answered), 1 no answer, 64 usage, 74 device error.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tethy/Peer.h"

namespace {

namespace peer = tethy::peer;
using peer::Clock;
using peer::Peer;

std::string codeBytes(uint16_t code) {
    return tethy::protocol::frame(code);
}

int usage() {
    std::fprintf(stderr,
                 "usage: fault_peer alive DEVICE SECONDS | send DEVICE CODE [PAYLOAD] |\n"
                 "       call DEVICE SECONDS CODE [PAYLOAD] | noise DEVICE BYTES SEED |\n"
                 "       hangup TTY | flush TTY\n");
    return 64;
}

int deviceError(const char* what, const char* path) {
    std::fprintf(stderr, "fault_peer: %s %s: %s\n", what, path, std::strerror(errno));
    return 74;
}

int linkError(const std::string& error) {
    std::fprintf(stderr, "fault_peer: %s\n", error.c_str());
    return 74;
}

int alive(Peer& link, long seconds) {
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::seconds(seconds);
    link.waiting();
    std::string error;
    while (Clock::now() < deadline) {
        if (!link.send(codeBytes(1001), deadline, error)) {
            return linkError(error);
        }
        // A reply to an earlier keep-alive may come late: any 1002 that arrives counts.
        const peer::Exchange e =
            link.awaitReply({1002}, std::min(deadline, Clock::now() + std::chrono::seconds(1)));
        if (e.result == peer::Result::Reply) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
                    .count();
            std::printf("%lld\n", static_cast<long long>(ms));
            return 0;
        }
        if (e.result == peer::Result::HungUp) {
            break;
        }
    }
    std::printf("none\n");
    return 1;
}

// A request written while the daemon is busy may share one read with the next write: a caller
// that needs its request taken alone waits here for the reply first.
int call(Peer& link, long seconds, const std::string& request) {
    link.waiting();
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::string error;
    if (!link.send(request, deadline, error)) {
        return linkError(error);
    }
    const auto code = tethy::protocol::decodeCode(request.data());
    // Late bare replies to earlier requests (a keep-alive sent twice) are passed over.
    const peer::Exchange e =
        link.awaitReply({static_cast<uint16_t>(code + 1), static_cast<uint16_t>(code + 2),
                         static_cast<uint16_t>(code + 3)},
                        deadline);
    if (e.result == peer::Result::Reply) {
        std::printf("%u\n", static_cast<unsigned>(e.reply.code));
        return 0;
    }
    std::printf("none\n");
    return 1;
}

int noise(Peer& link, long bytes, unsigned long seed) {
    // xorshift64*: the same seed gives the same bytes on every machine.
    uint64_t state = seed * 2654435761u + 1;
    auto next = [&state]() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1DULL;
    };
    long sent = 0;
    long received = 0;
    std::string chunk;
    while (sent < bytes) {
        const long size = std::min<long>(bytes - sent, 1 + static_cast<long>(next() % 4096));
        chunk.resize(static_cast<size_t>(size));
        for (char& c : chunk) {
            c = static_cast<char>(next() & 0xff);
        }
        // Writes longer than any request are this fault's point, and the library refuses
        // them: they go to the port's descriptor directly.
        for (size_t done = 0; done < chunk.size();) {
            const ssize_t n = ::write(link.fileno(), chunk.data() + done, chunk.size() - done);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (n <= 0) {
                return deviceError("cannot write to", "the link");
            }
            done += static_cast<size_t>(n);
        }
        sent += size;
        for (peer::Exchange e = link.readBytes(0); e.result == peer::Result::Burst;
             e = link.readBytes(0)) {
            received += static_cast<long>(e.bytes.size());
        }
    }
    std::printf("sent %ld received %ld\n", sent, received);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    const std::string action = argv[1];
    if (action == "hangup" || action == "flush") {
        const int fd = ::open(argv[2], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return deviceError("cannot open", argv[2]);
        }
        const int result = action == "hangup" ? ::ioctl(fd, TIOCVHANGUP) : tcflush(fd, TCIFLUSH);
        ::close(fd);
        return result == 0 ? 0 : deviceError("cannot do that to", argv[2]);
    }
    std::string error;
    Peer::OpenFailure why{};
    const auto opened = Peer::open(argv[2], tethy::protocol::kDefaultBaud, error, why);
    if (!opened) {
        return linkError(error);
    }
    Peer& link = *opened;
    if (action == "alive" && argc == 4) {
        return alive(link, std::strtol(argv[3], nullptr, 10));
    }
    if (action == "send" && (argc == 4 || argc == 5)) {
        std::string request = codeBytes(static_cast<uint16_t>(std::strtol(argv[3], nullptr, 10)));
        if (argc == 5) {
            request += argv[4];
        }
        return link.send(request, Clock::now() + std::chrono::seconds(5), error) ? 0
                                                                                 : linkError(error);
    }
    if (action == "call" && (argc == 5 || argc == 6)) {
        std::string request = codeBytes(static_cast<uint16_t>(std::strtol(argv[4], nullptr, 10)));
        if (argc == 6) {
            request += argv[5];
        }
        return call(link, std::strtol(argv[3], nullptr, 10), request);
    }
    if (action == "noise" && argc == 5) {
        return noise(link, std::strtol(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10));
    }
    return usage();
}
