// SPDX-License-Identifier: Apache-2.0
// One received chunk through the dispatcher over a scripted device: commands are only
// recorded, sleeps return at once, and fixed paths lie below a private temporary root, so no
// input touches the real system.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "Commands.h"
#include "DataHandler.h"
#include "FakePlatform.h"
#include "FuzzRequire.h"
#include "Link.h"

namespace {

constexpr size_t kMaxChunk =
    tethy::protocol::kMaxRequestBytes;  // what one read of the channel can deliver

struct Device {
    tethytest::TempDir root;
    tethytest::FakePlatform platform{root.path()};

    Device() {
        root.write("/etc/version", "RK_VERSION=1.0.0.12\nRK_MODEL=RV1126B\n");
        root.write("/userdata/cfg/target.ini", "WIFISSID=\"net\"\nTARGETADDR=\"10.0.0.2\"\n");
        root.mkdirs("/mnt/ums");
        platform.outputs["cat /sys/bus/i2c/devices/2-002b/rx_hdp"] = "0\n1\n";
        platform.outputs["cat /sys/bus/i2c/devices/2-002b/fw_version"] = "V1.2.3\n";
        platform.outputs["cat /proc/cpuinfo | grep Serial | awk '{print $3}'"] = "a1b2c3\n";
        platform.outputs["cat /sys/class/net/wlan0/address"] = "aa:bb:cc:dd:ee:ff\n";
        platform.directories[platform.path("/etc/init.d")] = {".", "..", "S99zZelkDaemon"};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Device device;
    device.platform.clear();
    // The channel always puts a NUL after the chunk; std::string does the same.
    const std::string chunk(reinterpret_cast<const char*>(data), std::min(size, kMaxChunk));
    tethytest::RecordingChannel channel(device.platform);
    ORLA::DataHandler handler(device.platform);
    handler.dataReceived(chunk.data(), static_cast<int>(chunk.size()), &channel, 0);
    handler.waitForUpgrades();

    if (chunk.size() < 2) {
        require(device.platform.events().empty());
        return 0;
    }
    const uint16_t code = tethy::protocol::decodeCode(chunk.data());
    const auto logs = device.platform.logTexts();
    require(!logs.empty() &&
            logs[0].rfind("request cmmmand code: " + std::to_string(code) + ", data:", 0) == 0);
    const bool oldProtocol =
        logs.size() > 1 && logs[1] == "Unknow Command code, it's old protocol\n";
    const std::string payload(chunk.c_str() + tethy::protocol::kCodeBytes);
    if (oldProtocol || code == tethy::protocol::kPairing ||
        payload.find(tethy::protocol::member::kPsk) != std::string::npos) {
        // These payloads may carry a Wi-Fi key: the request line shows only its size.
        require(logs[0] == "request cmmmand code: " + std::to_string(code) +
                               ", data:" + std::to_string(payload.size()) + "\n");
    }
    if (oldProtocol) {
        // The dispatcher itself answers nothing; the old protocol speaks only text replies.
        for (const auto& reply : channel.replies()) {
            require(reply.rfind("sendString: ", 0) == 0);
        }
    } else {
        // A table code gets exactly one reply, one the table lists; the update-failure reports
        // get none.
        const tethy::protocol::Command* command = tethy::protocol::findCommand(code);
        require(command != nullptr);
        const auto replies = channel.replies();
        if (command->kind == tethy::protocol::ReplyKind::None) {
            require(replies.empty());
        } else {
            require(replies.size() == 1);
            const auto sent =
                static_cast<uint16_t>(std::stoi(replies[0].substr(replies[0].find(' ') + 1)));
            require(std::any_of(std::begin(command->replies), std::end(command->replies),
                                [&](const tethy::protocol::Reply& r) { return r.code == sent; }));
        }
    }
    return 0;
}
