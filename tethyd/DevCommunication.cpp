// The serial channel: the receive loop that hands chunks to the handler, and the sends.
#include "DevCommunication.h"

#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "Platform.h"
#include "UartPort.h"

namespace ORLA {

namespace {

constexpr int kReadRetryPauseMs = 100;
// Far below the port's 1000 ms read timeout.
constexpr int kHangupThresholdMs = 20;

void printLine(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

int notReady() {
    std::fprintf(stderr, "Channel is not ready\n");
    std::fflush(stderr);
    return 1;
}

// An exception that left the handler would end the receive thread and with it the
// process; the chunk is dropped and the loop reads on.
void dispatch(cb_interface& target, const std::string& data, DevCommunication* channel) {
    try {
        // c_str() keeps the zero byte behind the chunk that receivers rely on.
        target.dataReceived(data.c_str(), static_cast<int>(data.size()), channel, 0);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        std::fflush(stderr);
    } catch (...) {
    }
}

}  // namespace

DevCommunication::DevCommunication(Platform* platform) : devicePlatform(platform) {}

DevCommunication::~DevCommunication() {
    if (port || thread.joinable()) {
        try {
            stopChannel();
        } catch (...) {
        }
    }
}

int DevCommunication::initChannel(const PortSettings& settings, cb_interface* handler_) {
    if (thread.joinable()) {
        return 1;  // the receive thread runs once per channel
    }
    port = std::make_unique<UartPort>(settings.device, static_cast<uint32_t>(settings.baudRate));
    handler = handler_;
    if (port->open() != 0) {
        // No closed port is kept: sends then say the channel is not ready.
        port.reset();
        return 1;
    }
    stop = false;
    thread = std::thread(&DevCommunication::messageLoop, this);
    return 0;
}

void DevCommunication::messageLoop() {
    printLine("start messageLoop...");
    std::string data;
    for (;;) {
        if (!port) {
            // A handler closed the port before restarting the USB gadget; there is nothing
            // to read until the channel is stopped.
            std::unique_lock<std::mutex> lock(idleMutex);
            while (!stop) {
                idleWake.wait_for(lock, std::chrono::seconds(1));
            }
            break;
        }
        const auto readStart = std::chrono::steady_clock::now();
        bool pause = false;
        if (port->read(data) == 0) {
            cb_interface* const target = handler.load();
            if (target != nullptr && !data.empty()) {
                dispatch(*target, data, this);
            } else if (data.empty()) {
                // An empty read that did not wait out the timeout means the far end hung up;
                // such reads return at once.
                pause = std::chrono::steady_clock::now() - readStart <
                        std::chrono::milliseconds(kHangupThresholdMs);
            }
            data.clear();
        } else {
            std::fprintf(stderr, "something wrong in read...\n");
            std::fflush(stderr);
            pause = true;
        }
        if (pause) {
            // A port that keeps failing or hung up would otherwise spin the CPU (and flood
            // the error stream); a short pause that stop cuts short.
            std::unique_lock<std::mutex> lock(idleMutex);
            if (!stop) {
                idleWake.wait_for(lock, std::chrono::milliseconds(kReadRetryPauseMs));
            }
        }
        if (stop) {
            break;
        }
    }
    {
        // stopChannel holds the lock until its waiting line is out.
        std::lock_guard<std::mutex> lock(idleMutex);
    }
    if (devicePlatform != nullptr) {
        devicePlatform->log(LOG_DEBUG, "messageLoop - Exit!!!\n");
    }
    std::printf("exit %s\n", "messageLoop");
    std::fflush(stdout);
}

int DevCommunication::sendCode(uint16_t code) {
    std::lock_guard<std::mutex> lock(portMutex);
    if (!port) {
        return notReady();
    }
    char buffer[2] = {static_cast<char>(code & 0xFF), static_cast<char>(code >> 8)};
    return port->writeRawCmd(buffer);
}

int DevCommunication::sendCode(const std::vector<uint16_t>& codes) {
    if (codes.empty()) {
        std::lock_guard<std::mutex> lock(portMutex);
        return port ? 1 : notReady();
    }
    return sendCode(codes.back());
}

int DevCommunication::sendMessage(uint16_t code, char* data, int32_t length) {
    std::lock_guard<std::mutex> lock(portMutex);
    if (!port) {
        return notReady();
    }
    return port->writeRawMsg(code, data, length);
}

int DevCommunication::sendString(uint32_t tag, const std::vector<std::string>& fields) {
    std::lock_guard<std::mutex> lock(portMutex);
    if (!port) {
        return notReady();
    }
    std::string text;
    for (int shift = 0; shift < 32; shift += 8) {
        const char c = static_cast<char>((tag >> shift) & 0xFF);
        if (c == '\0') {
            break;
        }
        text += c;
    }
    for (const std::string& field : fields) {
        text += ',';
        text += field;
    }
    return port->write(text);
}

int DevCommunication::closePort() {
    return releasePort();
}

int DevCommunication::releasePort() {
    std::lock_guard<std::mutex> lock(portMutex);
    if (!port) {
        return 1;
    }
    port->close();  // a failure is reported and the port released all the same
    port.reset();
    return 0;
}

int DevCommunication::stopChannel() {
    const bool running = thread.joinable();
    {
        // The loop takes this lock before its exit line, so the waiting line comes first.
        std::lock_guard<std::mutex> lock(idleMutex);
        stop = true;
        handler = nullptr;
        if (running) {
            printLine("waiting for messageLoop thread exit!!");
        }
    }
    idleWake.notify_all();
    if (running) {
        thread.join();
    }
    return releasePort();
}

}  // namespace ORLA
