// SPDX-License-Identifier: Apache-2.0
// The serial channel: the receive thread, the sends and the callback interface to the
// command handler.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ORLA {

class DevCommunication;
class Platform;
class UartPort;

// Callback interface between the channel and the command handler.
class cb_interface {
  public:
    virtual ~cb_interface() = default;
    // A chunk of length bytes arrived on channel; data[length] is always 0.
    virtual void dataReceived(const char* data, int length, DevCommunication* channel,
                              int reserved) = 0;
    // The older bare-text protocol; called by the dispatcher, never by the channel.
    virtual void dataReceivedOld(const char* data, int length, DevCommunication* channel,
                                 int reserved) = 0;
};

struct PortSettings {
    std::string device;
    int32_t baudRate = 0;
};

// The serial channel: owns the port, runs the receive thread and offers the sends.
// The send operations and closePort are virtual so that the handler can be driven
// against a recording channel in tests.
class DevCommunication {
  public:
    // The channel's system log lines go to platform; without one (a channel that tests
    // drive) they are dropped. The platform must outlive the channel.
    explicit DevCommunication(Platform* platform = nullptr);
    virtual ~DevCommunication();
    DevCommunication(const DevCommunication&) = delete;
    DevCommunication& operator=(const DevCommunication&) = delete;

    int initChannel(const PortSettings& settings, cb_interface* handler);
    // One bare reply code: a reply is always exactly one.
    virtual int sendCode(uint16_t code);
    virtual int sendMessage(uint16_t code, char* data, int32_t length);
    virtual int sendString(uint32_t tag, const std::vector<std::string>& fields);
    // Closes and destroys the port; once the calling handler has returned, the receive
    // loop waits for the device and opens it again.
    virtual int closePort();
    int stopChannel();

  private:
    // opened false: the device did not open at the start; the loop first waits for it.
    void messageLoop(bool opened);
    // Tries the device once a second, quietly, until it opens (true) or stop is set (false).
    bool awaitDevice();
    // The link is gone (cause says how): releases what is left of the port, waits for the
    // device node and opens it again with the same settings. False once stop is set.
    bool relink(const char* cause);
    // Closes and destroys the port under the send lock: 0, or 1 when there was none.
    int releasePort();
    void log(int priority, const std::string& text);

    Platform* const platform;
    PortSettings settings;
    std::thread thread;
    std::atomic<bool> stop{true};
    std::atomic<cb_interface*> handler{nullptr};
    std::unique_ptr<UartPort> port;
    // The start-up reply is sent from the main thread while the receive thread may close or
    // reopen the port: sends and every change of port hold this lock, so the port is never
    // destroyed under a send. The receive thread's own reads need none, as only that thread
    // changes port while it runs.
    std::mutex portMutex;
    // Wakes a receive loop that waits for its device once stop is set, and keeps the loop's
    // exit line behind stopChannel's waiting line.
    std::mutex idleMutex;
    std::condition_variable idleWake;
    // The receive loop runs (the device has opened): only then has stopChannel a loop to
    // wait for. Guarded by idleMutex.
    bool receiving = false;
};

}  // namespace ORLA
