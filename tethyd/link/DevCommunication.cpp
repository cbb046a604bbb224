// SPDX-License-Identifier: Apache-2.0
// The serial channel: the receive loop that hands chunks to the handler, and the sends.
#include "link/DevCommunication.h"

#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "Commands.h"
#include "Link.h"
#include "link/UartPort.h"
#include "platform/Platform.h"

namespace ORLA {

namespace {

constexpr int kReadRetryPauseMs = 100;
// An empty read that came back in less than this did not wait out the port's read timeout;
// with half of it, a loaded machine that is slow to run the loop again still tells the two.
constexpr int kEarlyEmptyReadMs = kReadTimeoutMs / 2;
// How often a lost link looks for its device: a few times a second.
constexpr int kRelinkPollMs = 250;
// How often a device that did not open at the start is tried again.
constexpr int kOpenRetryMs = 1000;

void printLine(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// "uart send: " and the frame read as text (from its code bytes to its first zero byte), or
// only the payload's size for a reply whose text may carry the Wi-Fi key.
void printSent(uint16_t code, const char* data, int32_t length) {
    const size_t payloadSize = length > 0 ? static_cast<size_t>(length) : 0;
    if (tethy::protocol::isSecretReply(code)) {
        std::printf("uart send: %zu\n\n", payloadSize);
    } else {
        std::string frame(tethy::protocol::kCodeBytes, '\0');
        tethy::protocol::encodeCode(code, frame.data());
        if (data != nullptr) {
            frame.append(data, strnlen(data, payloadSize));
        }
        std::printf("uart send: %s\n\n", frame.c_str());
    }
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

DevCommunication::DevCommunication(Platform* platform_) : platform(platform_) {}

DevCommunication::~DevCommunication() {
    if (port || thread.joinable()) {
        try {
            stopChannel();
        } catch (...) {
        }
    }
}

int DevCommunication::initChannel(const PortSettings& settings_, cb_interface* handler_) {
    if (thread.joinable()) {
        return 1;  // the receive thread runs once per channel
    }
    settings = settings_;
    auto first =
        std::make_unique<UartPort>(settings.device, static_cast<uint32_t>(settings.baudRate));
    handler = handler_;
    // A device that does not open (not there yet, or held by another process) is reported
    // once; the thread then tries it again, so a gadget that comes up late or a port that is
    // released later still gets its daemon. No closed port is kept meanwhile: sends say the
    // channel is not ready.
    const bool opened = first->open() == 0;
    if (opened) {
        port = std::move(first);
    }
    receiving = opened;
    stop = false;
    thread = std::thread(&DevCommunication::messageLoop, this, opened);
    return opened ? 0 : 1;
}

bool DevCommunication::awaitDevice() {
    auto fresh =
        std::make_unique<UartPort>(settings.device, static_cast<uint32_t>(settings.baudRate));
    for (;;) {
        std::unique_lock<std::mutex> lock(idleMutex);
        if (idleWake.wait_for(lock, std::chrono::milliseconds(kOpenRetryMs),
                              [this] { return stop.load(); })) {
            return false;
        }
        lock.unlock();
        if (fresh->open(false) != 0) {
            continue;
        }
        lock.lock();
        // A stop that came during the open finds no loop to wait for: the port goes with
        // fresh, unused.
        if (stop) {
            return false;
        }
        {
            std::lock_guard<std::mutex> portLock(portMutex);
            port = std::move(fresh);
        }
        receiving = true;
        break;
    }
    log(LOG_NOTICE, "messageLoop - serial link up on " + settings.device + "\n");
    return true;
}

void DevCommunication::messageLoop(bool opened) {
    if (!opened && !awaitDevice()) {
        return;
    }
    printLine("start messageLoop...");
    std::string data;
    for (;;) {
        if (!port) {
            // A handler closed the port before restarting the USB gadget.
            if (!relink("port closed")) {
                break;
            }
            continue;
        }
        const auto readStart = std::chrono::steady_clock::now();
        bool pause = false;
        if (port->read(data) == 0) {
            cb_interface* const target = handler.load();
            if (target != nullptr && !data.empty()) {
                dispatch(*target, data, this);
            } else if (data.empty()) {
                // A hang-up ends a read's wait at once, so only an empty read that came back
                // early asks the terminal whether it has hung up: an idle link costs one
                // timed-out read a second and nothing more.
                pause = std::chrono::steady_clock::now() - readStart <
                        std::chrono::milliseconds(kEarlyEmptyReadMs);
                if (pause && port->hungUp()) {
                    // A hung-up terminal reads as empty at once and never carries data
                    // again: only a new open of the device does.
                    if (!relink("hang-up")) {
                        break;
                    }
                    continue;
                }
                // Otherwise an early empty read pauses, or it would spin the loop.
            }
            data.clear();
        } else {
            std::fprintf(stderr, "something wrong in read...\n");
            std::fflush(stderr);
            if (!relink("read error")) {
                break;
            }
            continue;
        }
        if (pause) {
            std::unique_lock<std::mutex> lock(idleMutex);
            idleWake.wait_for(lock, std::chrono::milliseconds(kReadRetryPauseMs),
                              [this] { return stop.load(); });
        }
        if (stop) {
            break;
        }
    }
    {
        // stopChannel holds the lock until its waiting line is out.
        std::lock_guard<std::mutex> lock(idleMutex);
    }
    log(LOG_DEBUG, "messageLoop - Exit!!!\n");
    std::printf("exit %s\n", "messageLoop");
    std::fflush(stdout);
}

bool DevCommunication::relink(const char* cause) {
    log(LOG_NOTICE, std::string("messageLoop - serial link lost (") + cause + "), waiting for " +
                        settings.device + "\n");
    (void)releasePort();
    auto fresh =
        std::make_unique<UartPort>(settings.device, static_cast<uint32_t>(settings.baudRate));
    bool failureReported = false;
    for (;;) {
        {
            // Also before the first attempt: a device that hangs up again at once is then
            // tried a few times a second, not spun on.
            std::unique_lock<std::mutex> lock(idleMutex);
            if (idleWake.wait_for(lock, std::chrono::milliseconds(kRelinkPollMs),
                                  [this] { return stop.load(); })) {
                return false;
            }
        }
        if (::access(settings.device.c_str(), F_OK) != 0) {
            continue;
        }
        // A node that exists but does not open yet is reported once, then retried quietly.
        if (fresh->open(!failureReported) == 0) {
            break;
        }
        failureReported = true;
    }
    {
        std::lock_guard<std::mutex> lock(portMutex);
        port = std::move(fresh);
    }
    log(LOG_NOTICE, "messageLoop - serial link back on " + settings.device + "\n");
    return true;
}

int DevCommunication::sendCode(uint16_t code) {
    std::lock_guard<std::mutex> lock(portMutex);
    if (!port) {
        return notReady();
    }
    char buffer[tethy::protocol::kCodeBytes];
    tethy::protocol::encodeCode(code, buffer);
    return port->writeRawCmd(buffer);
}

int DevCommunication::sendMessage(uint16_t code, char* data, int32_t length) {
    std::lock_guard<std::mutex> lock(portMutex);
    if (!port) {
        return notReady();
    }
    printSent(code, data, length);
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

void DevCommunication::log(int priority, const std::string& text) {
    if (platform != nullptr) {
        platform->log(priority, text);
    }
}

int DevCommunication::stopChannel() {
    const bool running = thread.joinable();
    {
        // The loop takes this lock before its exit line, so the waiting line comes first.
        std::lock_guard<std::mutex> lock(idleMutex);
        stop = true;
        handler = nullptr;
        if (running && receiving) {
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
