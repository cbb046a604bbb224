// SPDX-License-Identifier: Apache-2.0
// The peer side of the link figures: sends requests on the peer end of a relay and waits for
// the whole reply. Deliberately not on the peer library: it is the least a peer does, the
// baseline the daemon's figures and the library's are measured against.
//
//   bench_link_peer length CODE DEVICE          the reply length of CODE (read until quiet)
//   bench_link_peer rtt CODE ROUNDS DEVICE...   round trips, the devices taking turns;
//                                               prints "median p99" in ns for each
//   bench_link_peer turns CODE ROUNDS LENGTH DEVICE...
//                                               round trips, the devices taking turns, all
//                                               answering with LENGTH bytes; prints nothing
//   bench_link_peer burst CODE COUNT DEVICE [LENGTH]
//                                               COUNT requests one after another; without
//                                               LENGTH one more first, to learn the length
//   bench_link_peer first CODE DEVICE           writes one request, prints "sent", then
//                                               the CLOCK_MONOTONIC ns of the reply's end
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Link.h"

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench_link_peer: %s\n", what);
    std::exit(1);
}

int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int openPeer(const char* path) {
    const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(path);
        std::exit(1);
    }
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
}

void sendRequest(int fd, unsigned code) {
    char request[tethy::protocol::kCodeBytes];
    tethy::protocol::encodeCode(static_cast<uint16_t>(code), request);
    if (write(fd, request, 2) != 2) {
        die("write failed");
    }
}

// Bytes read until nothing has come for quietMs (or until want bytes, when want > 0).
size_t collect(int fd, size_t want, int quietMs) {
    unsigned char buffer[4096];
    size_t total = 0;
    while (want == 0 || total < want) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, quietMs);
        if (ready == 0) {
            break;
        }
        if (ready < 0) {
            die("poll failed");
        }
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            die("read failed");
        }
        total += static_cast<size_t>(got);
    }
    return total;
}

size_t replyLength(int fd, unsigned code) {
    collect(fd, 0, 50);  // whatever an earlier run left
    sendRequest(fd, code);
    const size_t length = collect(fd, 0, 500);
    if (length == 0) {
        die("no reply");
    }
    return length;
}

int64_t exchange(int fd, unsigned code, size_t length) {
    const int64_t start = nowNs();
    sendRequest(fd, code);
    if (collect(fd, length, 5000) != length) {
        die("reply lost");
    }
    return nowNs() - start;
}

void printStats(std::vector<int64_t>& times) {
    std::sort(times.begin(), times.end());
    const size_t n = times.size();
    std::printf("%lld %lld\n", static_cast<long long>(times[n / 2]),
                static_cast<long long>(times[std::min(n - 1, n * 99 / 100)]));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        die("usage: length|rtt|burst|first CODE ...");
    }
    const std::string mode = argv[1];
    const auto code = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    if (mode == "length") {
        std::printf("%zu\n", replyLength(openPeer(argv[3]), code));
    } else if (mode == "rtt" && argc >= 5) {
        const long rounds = std::strtol(argv[3], nullptr, 10);
        const size_t sides = static_cast<size_t>(argc - 4);
        std::vector<int> fds;
        std::vector<size_t> lengths;
        for (size_t i = 0; i < sides; ++i) {
            fds.push_back(openPeer(argv[4 + i]));
            lengths.push_back(replyLength(fds.back(), code));
        }
        std::vector<std::vector<int64_t>> times(sides);
        for (long round = 0; round < rounds; ++round) {
            // Who goes first rotates too, so no side always finds the caches warm.
            for (size_t k = 0; k < sides; ++k) {
                const size_t i = (static_cast<size_t>(round) + k) % sides;
                times[i].push_back(exchange(fds[i], code, lengths[i]));
            }
        }
        for (auto& t : times) {
            printStats(t);
        }
    } else if (mode == "turns" && argc >= 6) {
        const long rounds = std::strtol(argv[3], nullptr, 10);
        const size_t length = std::strtoul(argv[4], nullptr, 10);
        std::vector<int> fds;
        for (int i = 5; i < argc; ++i) {
            fds.push_back(openPeer(argv[i]));
        }
        for (long round = 0; round < rounds; ++round) {
            for (size_t k = 0; k < fds.size(); ++k) {
                exchange(fds[(static_cast<size_t>(round) + k) % fds.size()], code, length);
            }
        }
    } else if (mode == "burst" && (argc == 5 || argc == 6)) {
        const long count = std::strtol(argv[3], nullptr, 10);
        const int fd = openPeer(argv[4]);
        const size_t length =
            argc == 6 ? std::strtoul(argv[5], nullptr, 10) : replyLength(fd, code);
        for (long i = 0; i < count; ++i) {
            exchange(fd, code, length);
        }
    } else if (mode == "first") {
        const int fd = openPeer(argv[3]);
        collect(fd, 0, 50);
        sendRequest(fd, code);
        std::printf("sent\n");
        std::fflush(stdout);
        // The reply's first poll wake-up is the moment; the rest only confirms it came.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) {
            die("no first reply");
        }
        const int64_t at = nowNs();
        collect(fd, 0, 100);
        std::printf("%lld\n", static_cast<long long>(at));
    } else {
        die("bad arguments");
    }
    return 0;
}
