// SPDX-License-Identifier: Apache-2.0
// tethyd's entry point: the arguments, the signals, the channel and the handler, the start-up
// steps, and the wait for the shutdown request.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "DataHandler.h"
#include "Link.h"
#include "TethyVersion.h"
#include "link/DevCommunication.h"
#include "platform/Platform.h"

namespace {

// Set from the SIGINT handler, so only lock-free atomics: the handler records and returns,
// and the main thread does the printing.
std::atomic<bool> exitRequested{false};
std::atomic<int> caughtSignal{0};
std::atomic<unsigned> caughtCount{0};
static_assert(std::atomic<bool>::is_always_lock_free, "flag must be usable in a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "number must be usable in a signal handler");
static_assert(std::atomic<unsigned>::is_always_lock_free,
              "count must be usable in a signal handler");

// The handler may run on any thread, so it wakes the main thread through a pipe rather than
// by interrupting it: the main thread then sleeps in one read until a signal comes, and no
// signal mask changes that started programs would inherit.
int wakeRead = -1;
int wakeWrite = -1;

void onSigint(int signo) {
    const int savedErrno = errno;
    caughtSignal.store(signo);
    caughtCount.fetch_add(1);
    exitRequested.store(true);
    if (wakeWrite >= 0) {
        const char byte = 0;
        // A full pipe already holds a wake-up.
        (void)!write(wakeWrite, &byte, 1);
    }
    errno = savedErrno;
}

// One line per caught signal, each printed once.
void reportCaughtSignals() {
    static unsigned printed = 0;
    const unsigned caught = caughtCount.load();
    while (printed < caught) {
        std::printf("caught signal: %d\n", caughtSignal.load());
        std::fflush(stdout);
        ++printed;
    }
}

void installSigintHandler() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
        // The handler must never block on a full pipe.
        (void)fcntl(fds[1], F_SETFL, O_NONBLOCK);
        wakeRead = fds[0];
        wakeWrite = fds[1];
    }
    struct sigaction action {};
    action.sa_handler = onSigint;
    sigemptyset(&action.sa_mask);
    // Reads on the serial port resume; the main thread's wait looks at the flag itself.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

// The service script pipes standard output and error to logger. When that logger is gone, the
// next line would end the daemon by SIGPIPE before it answers the request: the signal is caught
// and ignored, the write fails with EPIPE and is dropped like any failed write to the two
// streams. Caught, not SIG_IGN: a caught signal is back at its default in every program the
// daemon starts, so their pipelines behave as before.
void onSigpipe(int) {}

void installSigpipeHandler() {
    struct sigaction action {};
    action.sa_handler = onSigpipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
}

// Blocks until SIGINT has asked for the shutdown. A SIGINT from before the wait has left its
// byte in the pipe, so none is missed.
void waitForExitRequest() {
    for (;;) {
        reportCaughtSignals();
        if (exitRequested.load()) {
            return;
        }
        char bytes[16];
        if (wakeRead < 0) {
            // Without the pipe, fall back to looking at the flag once a second.
            struct timespec second {
                1, 0
            };
            (void)nanosleep(&second, nullptr);
        } else if (read(wakeRead, bytes, sizeof bytes) < 0 && errno != EINTR) {
            wakeRead = -1;
        }
    }
}

void printUsage(const char* program) {
    std::printf("Usage:\n");
    std::printf("   %s %s\n", program, "<device-path> <baud rate>");
    std::printf("   for example: %s %s %s\n", program, tethy::protocol::kDefaultDevice,
                std::to_string(tethy::protocol::kDefaultBaud).c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tethyd %s\n", TETHY_VERSION);
        return 0;
    }
    // The pid goes into the ident once: with LOG_PID the C library asks the kernel for it on
    // every line. The lines read "tethyd[PID]: " either way.
    static char ident[32];
    std::snprintf(ident, sizeof ident, "tethyd[%d]", static_cast<int>(getpid()));
    openlog(ident, 0, LOG_DAEMON);
    if (argc < 3) {  // the device path and the rate
        printUsage(argc > 0 && argv[0] != nullptr ? argv[0] : "tethyd");
        return 0;
    }
    installSigintHandler();
    installSigpipeHandler();

    // The platform outlives the handler that uses it.
    std::unique_ptr<ORLA::Platform> platform = ORLA::makePosixPlatform();
    ORLA::DevCommunication channel(platform.get());
    auto handlerOwner = std::make_unique<ORLA::DataHandler>(*platform);
    ORLA::DataHandler& handler = *handlerOwner;
    ORLA::PortSettings settings;
    settings.device = argv[1];
    settings.baudRate = static_cast<int32_t>(std::strtol(argv[2], nullptr, 10));

    // Without a device the daemon still stays up; the channel has reported why.
    (void)channel.initChannel(settings, &handler);

    handler.log(LOG_NOTICE, "tethyd version:%s\n", TETHY_VERSION);
    handler.log(LOG_NOTICE, "UART command version:%s\n", ORLA::COMMAND_SET_VERSION);
    handler.discardUnfinishedPairing();
    std::string pairData;
    if (!handler.getPairData(pairData)) {
        handler.log(LOG_NOTICE, "Get pair data faild.\n");
    }
    handler.reportUpdateResult(&channel);

    waitForExitRequest();
    channel.stopChannel();
    reportCaughtSignals();
    if (handler.upgradesActive()) {
        // A bridge-chip flash is still running on its detached thread, which uses the
        // handler and the platform: leave both to the process's end rather than destroy
        // them under it (and rather than hold the shutdown for the whole flash).
        (void)handlerOwner.release();
        (void)platform.release();
    }
    return 0;
}
