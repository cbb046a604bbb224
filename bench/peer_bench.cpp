// SPDX-License-Identifier: Apache-2.0
// The peer side's figures: a request through the peer library against the least a program does
// for it on the same open port, and a whole tethyctl run against a minimal C peer's whole run
// (bench_peer_once), the two sides taking turns.
//
//   bench_peer rtt CODE ROUNDS DEVICE     prints "baseline library" median round trips in ns
//   bench_peer runs ROUNDS DEVICE ONCE CODE LENGTH -- TOOL [ARG]...
//                                         prints "baseline tool" median whole runs in ns
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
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

#include "tethy/Peer.h"

namespace {

namespace peer = tethy::peer;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench_peer: %s\n", what);
    std::exit(1);
}

int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t median(std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Bytes read until nothing has come for quietMs, or until want bytes (want > 0).
size_t collect(int fd, size_t want, int quietMs) {
    char buffer[4096];
    size_t total = 0;
    while (want == 0 || total < want) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, quietMs);
        if (ready <= 0) {
            break;
        }
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            die("read failed");
        }
        total += static_cast<size_t>(got);
    }
    return total;
}

void sendCode(int fd, uint16_t code) {
    const std::string request = tethy::protocol::frame(code);
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        die("write failed");
    }
}

int rtt(uint16_t code, long rounds, const char* device) {
    // The baseline's descriptor is opened first: the library's exclusive mode then stops
    // nobody, and both read the same port in turn.
    const int fd = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        die("cannot open the device");
    }
    std::string error;
    peer::Peer::OpenFailure why{};
    auto link = peer::Peer::open(device, tethy::protocol::kDefaultBaud, error, why);
    if (!link) {
        die(error.c_str());
    }
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    collect(fd, 0, 50);
    sendCode(fd, code);
    const size_t length = collect(fd, 0, 500);  // the baseline knows the reply's length
    if (length == 0) {
        die("no reply");
    }
    std::vector<int64_t> base;
    std::vector<int64_t> lib;
    for (long i = 0; i < rounds; ++i) {
        int64_t t = nowNs();
        sendCode(fd, code);
        if (collect(fd, length, 5000) != length) {
            die("reply lost");
        }
        base.push_back(nowNs() - t);
        t = nowNs();
        const peer::Exchange e = link->request(code, "", std::chrono::seconds(5));
        if (e.result != peer::Result::Reply) {
            die("no reply through the library");
        }
        lib.push_back(nowNs() - t);
    }
    std::printf("%lld %lld\n", static_cast<long long>(median(base)),
                static_cast<long long>(median(lib)));
    return 0;
}

int64_t timedRun(char* const argv[]) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int64_t t = nowNs();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) {
        die("cannot start a run");
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const int64_t elapsed = nowNs() - t;
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_peer: %s ended with %d\n", argv[0], status);
        std::exit(1);
    }
    return elapsed;
}

int runs(long rounds, char* device, char* once, char* code, char* length, char** tool) {
    char* base[] = {once, code, length, device, nullptr};
    std::vector<int64_t> b;
    std::vector<int64_t> t;
    for (long i = 0; i < rounds; ++i) {
        b.push_back(timedRun(base));
        t.push_back(timedRun(tool));
    }
    std::printf("%lld %lld\n", static_cast<long long>(median(b)),
                static_cast<long long>(median(t)));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "rtt") == 0) {
        return rtt(static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 10)),
                   std::strtol(argv[3], nullptr, 10), argv[4]);
    }
    if (argc >= 10 && std::strcmp(argv[1], "runs") == 0 && std::strcmp(argv[7], "--") == 0) {
        return runs(std::strtol(argv[2], nullptr, 10), argv[3], argv[4], argv[5], argv[6],
                    argv + 8);
    }
    std::fprintf(stderr,
                 "usage: bench_peer rtt CODE ROUNDS DEVICE | runs ROUNDS DEVICE ONCE CODE LENGTH "
                 "-- TOOL [ARG]...\n");
    return 64;
}
