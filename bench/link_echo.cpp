// SPDX-License-Identifier: Apache-2.0
// The baseline of the link figures: the least a daemon must do to answer on the serial link.
// It opens and configures the device exactly as tethyd's driver does (same flags, same
// termios2 settings, same one-second read timeout), reads at most 255 bytes per read and
// answers each request with code + 1 padded to the reply length tethyd gives that code, in
// one write. With --log it also writes the outputs the daemon must: one system-log line per
// request, and for a code given with OUTPUTS, per letter "l" one more log line holding the
// reply text and per "u" the reply's line on standard output ("uart send: ..."), flushed.
//
//   bench_link_echo [--log] DEVICE RATE [CODE:LENGTH[:OUTPUTS]]...
#include <fcntl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Link.h"
#include "serial/SerialPort.h"

namespace {

struct ReplyLength {
    unsigned code;
    unsigned length;
    unsigned logLines;   // log lines beyond the request's own
    unsigned sentLines;  // "uart send" lines on standard output
};

}  // namespace

int main(int argc, char** argv) {
    const bool log = argc > 1 && std::strcmp(argv[1], "--log") == 0;
    if (log) {
        // As the daemon does: the pid in the ident, not looked up for every line.
        static char ident[32];
        std::snprintf(ident, sizeof ident, "bench_link_echo[%d]", static_cast<int>(getpid()));
        openlog(ident, 0, LOG_DAEMON);
        --argc;
        ++argv;
    }
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: bench_link_echo [--log] DEVICE RATE [CODE:LENGTH[:OUTPUTS]]...\n");
        return 64;
    }
    // A C++ program like the daemon: the table uses the C++ library, so its runtime is
    // loaded as the daemon's is.
    std::vector<ReplyLength> table;
    for (int i = 3; i < argc; ++i) {
        char* colon = nullptr;
        char* rest = nullptr;
        const auto code = static_cast<unsigned>(std::strtoul(argv[i], &colon, 10));
        const auto length =
            *colon == ':' ? static_cast<unsigned>(std::strtoul(colon + 1, &rest, 10)) : 0U;
        ReplyLength entry{code, length, 0, 0};
        bool good = length >= 2 && length < 4096;
        if (good && *rest == ':') {
            for (const char* c = rest + 1; *c != '\0'; ++c) {
                entry.logLines += *c == 'l' ? 1 : 0;
                entry.sentLines += *c == 'u' ? 1 : 0;
                good = good && (*c == 'l' || *c == 'u');
            }
        } else {
            good = good && *rest == '\0';
        }
        if (!good) {
            std::fprintf(stderr, "bench_link_echo: bad CODE:LENGTH[:OUTPUTS] %s\n", argv[i]);
            return 64;
        }
        table.push_back(entry);
    }
    const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    serial::detail::applyTermios2(fd, static_cast<speed_t>(std::strtol(argv[2], nullptr, 10)), 1000,
                                  false);
    unsigned char request[256];
    char reply[4096];
    std::memset(reply, '.', sizeof reply);
    for (;;) {
        const ssize_t got = read(fd, request, 255);
        if (got < 0) {
            std::perror("read");
            return 1;
        }
        if (got < 2) {
            continue;
        }
        const unsigned code = tethy::protocol::decodeCode(request[0], request[1]);
        if (log) {
            request[got] = 0;
            syslog(LOG_NOTICE, "request cmmmand code: %u, data:%s\n", code,
                   reinterpret_cast<char*>(request + 2));
        }
        ReplyLength outputs{code, 2, 0, 0};
        for (const auto& entry : table) {
            if (entry.code == code) {
                outputs = entry;
            }
        }
        const unsigned length = outputs.length;
        tethy::protocol::encodeCode(static_cast<uint16_t>(code + 1), reply);
        if (log) {
            // The reply as text, as the daemon logs and prints it.
            reply[length] = '\0';
            for (unsigned i = 0; i < outputs.logLines; ++i) {
                syslog(LOG_NOTICE, "ZELK UART command version: %s\n", reply + 2);
            }
            for (unsigned i = 0; i < outputs.sentLines; ++i) {
                std::printf("uart send: %s\n\n", reply);
                std::fflush(stdout);
            }
            reply[length] = '.';
        }
        if (write(fd, reply, length) != static_cast<ssize_t>(length)) {
            std::perror("write");
            return 1;
        }
    }
}
