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
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PeerLink.h"

namespace {

using peer::Clock;
using peer::codeBytes;
using peer::Link;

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

int alive(Link& link, long seconds) {
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::seconds(seconds);
    link.drain(std::chrono::milliseconds(0));
    const std::string want = codeBytes(1002);
    std::string got;
    while (Clock::now() < deadline) {
        if (!link.send(codeBytes(1001))) {
            return deviceError("cannot write to", "the link");
        }
        // A reply to an earlier request may still come first: look for 1002 in what arrives.
        const auto until = std::min(deadline, Clock::now() + std::chrono::seconds(1));
        unsigned char c;
        while (link.next(c, until)) {
            got += static_cast<char>(c);
            if (got.size() >= 2 && got.compare(got.size() - 2, 2, want) == 0) {
                const auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
                        .count();
                std::printf("%lld\n", static_cast<long long>(ms));
                return 0;
            }
        }
    }
    std::printf("none\n");
    return 1;
}

// A request written while the daemon is busy may share one read with the next write: a caller
// that needs its request taken alone waits here for the reply first.
int call(Link& link, long seconds, const std::string& request) {
    link.drain(std::chrono::milliseconds(0));
    if (!link.send(request)) {
        return deviceError("cannot write to", "the link");
    }
    const unsigned code = tethy::protocol::decodeCode(request.data());
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    unsigned char low;
    unsigned char high;
    // Late bare replies to earlier requests (a keep-alive sent twice) are passed over.
    while (link.next(low, deadline) && link.next(high, deadline)) {
        const unsigned reply = tethy::protocol::decodeCode(low, high);
        if (reply > code && reply <= code + 3) {
            std::printf("%u\n", reply);
            return 0;
        }
    }
    std::printf("none\n");
    return 1;
}

int noise(Link& link, long bytes, unsigned long seed) {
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
        if (!link.send(chunk)) {
            return deviceError("cannot write to", "the link");
        }
        sent += size;
        received += static_cast<long>(link.drain(std::chrono::milliseconds(0)).size());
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
    Link link(argv[2]);
    if (!link.ok()) {
        return deviceError("cannot open", argv[2]);
    }
    if (action == "alive" && argc == 4) {
        return alive(link, std::strtol(argv[3], nullptr, 10));
    }
    if (action == "send" && (argc == 4 || argc == 5)) {
        std::string request = codeBytes(static_cast<uint16_t>(std::strtol(argv[3], nullptr, 10)));
        if (argc == 5) {
            request += argv[4];
        }
        return link.send(request) ? 0 : deviceError("cannot write to", argv[2]);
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
