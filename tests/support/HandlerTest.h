// SPDX-License-Identifier: Apache-2.0
// The set-up of the tests that hand requests to a handler: a scripted device whose paths lie
// below a fresh directory, and a channel that records the replies among the device's events.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DataHandler.h"
#include "FakePlatform.h"
#include "Link.h"

namespace tethytest {

// A request as the channel hands it over: the code, low byte first, then the payload.
inline std::string requestBytes(uint16_t code, const std::string& payload = "") {
    return tethy::protocol::frame(code, payload);
}

// The handler with the state it carries from one request to the next open to the test.
class StateHandler : public ORLA::DataHandler {
  public:
    using ORLA::DataHandler::DataHandler;
    uint32_t upgradeStateNow() const { return upgradeState.load(); }
    bool updateIsPending() const { return updatePending; }
    bool zelkDaemonWasKilled() const { return zelkDaemonKilled; }
    void setUpgradeState(uint32_t state) { upgradeState.store(state); }
    void setUpdatePending(bool pending) { updatePending = pending; }
    void setZelkDaemonKilled(bool killed) { zelkDaemonKilled = killed; }
};

// Device and Handler: stand-ins that need more than the plain fake or handler.
template <class Device = FakePlatform, class Handler = StateHandler>
class HandlerTest : public ::testing::Test {
  protected:
    TempDir root;
    Device platform{root.path()};
    RecordingChannel channel{platform};
    Handler handler{platform};

    // One chunk on a cleared event list.
    void send(const std::string& bytes, int reserved = 0) {
        platform.clear();
        handler.dataReceived(bytes.data(), static_cast<int>(bytes.size()), &channel, reserved);
    }
    void request(uint16_t code, const std::string& payload = "") {
        send(requestBytes(code, payload));
    }
    // Events after the request log line.
    std::vector<std::string> effects() const {
        const auto events = platform.events();
        return events.empty() ? events : std::vector<std::string>(events.begin() + 1, events.end());
    }
};

}  // namespace tethytest
