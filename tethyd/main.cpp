#include <syslog.h>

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
#include "DevCommunication.h"
#include "Platform.h"
#include "TethyVersion.h"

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

void onSigint(int signo) {
    caughtSignal.store(signo);
    caughtCount.fetch_add(1);
    exitRequested.store(true);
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
    struct sigaction action {};
    action.sa_handler = onSigint;
    sigemptyset(&action.sa_mask);
    // Reads on the serial port resume; nanosleep still returns early, which wakes main.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

// Sleeps in whole seconds until SIGINT; an interrupted second is slept to its end.
void waitForExitRequest() {
    for (;;) {
        reportCaughtSignals();
        if (exitRequested.load()) {
            return;
        }
        struct timespec request {
            1, 0
        };
        struct timespec remaining {};
        while (nanosleep(&request, &remaining) == -1 && errno == EINTR) {
            reportCaughtSignals();
            request = remaining;
        }
    }
}

void printUsage(const char* program) {
    std::printf("Usage:\n");
    std::printf("   %s %s\n", program, "<device-path> <baud rate>");
    std::printf("   for example: %s /dev/ttyACM0 %s\n", program, "1500000");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tethyd %s\n", TETHY_VERSION);
        return 0;
    }
    openlog("tethyd", LOG_PID, LOG_DAEMON);
    if (argc < 3) {  // the device path and the rate
        printUsage(argc > 0 && argv[0] != nullptr ? argv[0] : "tethyd");
        return 0;
    }
    installSigintHandler();

    // The platform outlives the handler that uses it.
    std::unique_ptr<ORLA::Platform> platform = ORLA::makePosixPlatform();
    ORLA::DevCommunication channel;
    auto handlerOwner = std::make_unique<ORLA::DataHandler>(*platform);
    ORLA::DataHandler& handler = *handlerOwner;
    ORLA::PortSettings settings;
    settings.device = argv[1];
    settings.baudRate = static_cast<int32_t>(std::strtol(argv[2], nullptr, 10));

    // Without a device the daemon still stays up; the channel has reported why.
    (void)channel.initChannel(settings, &handler);

    handler.log(LOG_NOTICE, "tethyd version:%s\n", TETHY_VERSION);
    handler.log(LOG_NOTICE, "UART command version:%s\n", ORLA::COMMAND_SET_VERSION);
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
