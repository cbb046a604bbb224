// SPDX-License-Identifier: Apache-2.0
// A peer program on the tethy-peer library: the firmware version of the appliance on DEVICE,
// and whatever the device had sent unasked before the request.
#include <tethy/Peer.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    namespace peer = tethy::peer;
    const std::string device = argc > 1 ? argv[1] : tethy::protocol::kDefaultDevice;
    std::string error;
    peer::Peer::OpenFailure why{};
    const auto link = peer::Peer::open(device, tethy::protocol::kDefaultBaud, error, why);
    if (!link) {
        std::fprintf(stderr, "peer_example: %s\n", error.c_str());
        return why == peer::Peer::OpenFailure::Busy ? 75 : 74;
    }
    peer::Unasked before;
    const peer::Exchange e =
        link->request(tethy::protocol::kRkVersion, "", std::chrono::seconds(5), &before);
    for (const peer::Frame& f : before.frames) {
        std::printf("unsolicited: %u\n", static_cast<unsigned>(f.code));
    }
    if (e.result != peer::Result::Reply) {
        std::fprintf(stderr, "peer_example: no reply from %s\n", device.c_str());
        return 2;
    }
    const peer::Meaning meaning = peer::meaningOf(e.reply.code);
    std::printf("%u %s %s\n", static_cast<unsigned>(e.reply.code),
                meaning.command != nullptr ? meaning.command : "unknown",
                meaning.status != nullptr ? meaning.status : "");
    if (const auto members = peer::membersOf(e.reply)) {
        for (const auto& [key, value] : *members) {
            std::printf("%s: %s\n", key.c_str(),
                        peer::isSecretMember(key) ? "(hidden)" : value.c_str());
        }
    }
    return meaning.outcome == tethy::protocol::Outcome::Success ? 0 : 1;
}
