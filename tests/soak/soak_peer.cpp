// SPDX-License-Identifier: Apache-2.0
// The peer side of a soak run: sends a fixed mix of requests over the serial link, one
// request per write, waits for each reply and counts the replies that never came and the ones
// that differ from what the device must answer.
//
//   soak_peer DEVICE FIRST COUNT [CODE=TEXT]...
//
// Requests FIRST to FIRST+COUNT-1 of the mix: every thousand starts with a pairing and has
// one LED "updating" and one LED "update fail" signal in its middle; the rest cycle through
// keep-alive, command-set version, serial number, adb state, MAC address and pair data.
// CODE=TEXT gives the text a success reply to CODE must carry; without it the first reply
// seen becomes the reference. Exit status: 0 all replies right, 1 a reply lost or wrong,
// 64 usage, 74 device error.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Commands.h"
#include "JsonObjectScanner.h"
#include "Link.h"
#include "PeerLink.h"

namespace {

using peer::Clock;
using peer::codeBytes;
using peer::Link;
using peer::printable;

const char* const kPairing =
    "#{\"essid\":\"soak-net\",\"wifisec\":\"wpa2psk/aes\",\"psk\":\"soak-key-1234\","
    "\"target_addr\":\"10.9.9.9\"}";
// What the device reports back for that pairing (the key needs no encoding).
const char* const kPairData =
    "#{\"WIFISSID\":\"soak-net\",\"WIFISEC\":\"wpa2psk/aes\",\"WIFIPWD\":\"soak-key-1234\","
    "\"TARGETADDR\":\"10.9.9.9\"}";
const uint16_t kCycle[] = {1001, 3001, 2101, 1711, 2001, 3201};
// A pairing pauses 3 s and signals the LED twice; a loaded machine needs headroom.
constexpr auto kReplyTimeout = std::chrono::seconds(20);
constexpr auto kQuiet = std::chrono::milliseconds(500);
constexpr int kExamples = 5;

uint16_t requestCode(long index) {
    const long k = index % 1000;
    if (k == 0) {
        return 1101;
    }
    if (k == 500) {
        return 2901;
    }
    if (k == 501) {
        return 3101;
    }
    return kCycle[index % (sizeof kCycle / sizeof kCycle[0])];
}

// Whether this reply to that request carries "#" and a JSON object.
bool carriesText(uint16_t request, uint16_t reply) {
    const tethy::protocol::Command* command = tethy::protocol::findCommand(request);
    return command != nullptr &&
           (command->kind == tethy::protocol::ReplyKind::Text ||
            command->kind == tethy::protocol::ReplyKind::TextResult) &&
           reply == tethy::protocol::replyCode(*command, tethy::protocol::Outcome::Success);
}

// One reply: the code, and for the replies that carry it "#" and a whole JSON object.
bool readReply(Link& link, uint16_t request, std::string& reply) {
    const auto deadline = Clock::now() + kReplyTimeout;
    unsigned char c;
    reply.clear();
    for (int i = 0; i < 2; ++i) {
        if (!link.next(c, deadline)) {
            return false;
        }
        reply += static_cast<char>(c);
    }
    const uint16_t code = tethy::protocol::decodeCode(reply.data());
    if (!carriesText(request, code)) {
        return true;
    }
    peer::JsonObjectScanner object;
    while (link.next(c, deadline)) {
        reply += static_cast<char>(c);
        if (reply.size() == 3) {
            if (c != tethy::protocol::kPieceSeparator) {
                return true;  // not the expected form; the comparison reports it
            }
            continue;
        }
        if (object.feed(static_cast<char>(c))) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: soak_peer DEVICE FIRST COUNT [CODE=TEXT]...\n");
        return 64;
    }
    const long first = std::strtol(argv[2], nullptr, 10);
    const long count = std::strtol(argv[3], nullptr, 10);
    if (first < 0 || count < 0) {
        std::fprintf(stderr, "soak_peer: FIRST and COUNT are counts\n");
        return 64;
    }
    // The reference reply to each request code.
    std::map<uint16_t, std::string> expected;
    expected[1101] = codeBytes(1102);
    expected[3201] = codeBytes(3202) + kPairData;
    for (int i = 4; i < argc; ++i) {
        const char* equals = std::strchr(argv[i], '=');
        if (equals == nullptr) {
            std::fprintf(stderr, "soak_peer: expected CODE=TEXT, got %s\n", argv[i]);
            return 64;
        }
        const auto code = static_cast<uint16_t>(std::strtol(argv[i], nullptr, 10));
        expected[code] = codeBytes(static_cast<uint16_t>(code + 1)) + (equals + 1);
    }

    Link link(argv[1]);
    if (!link.ok()) {
        std::fprintf(stderr, "soak_peer: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 74;
    }
    long lost = 0;
    long wrong = 0;
    int examples = 0;
    const auto started = Clock::now();
    std::string reply;
    for (long i = first; i < first + count; ++i) {
        const uint16_t code = requestCode(i);
        std::string request = codeBytes(code);
        if (code == 1101) {
            request += kPairing;
        }
        // Bytes that came after the last reply belong to no request.
        const std::string stray = link.drain(std::chrono::milliseconds(0));
        if (!stray.empty()) {
            ++wrong;
            if (examples++ < kExamples) {
                std::printf("before request %ld: unexpected [%s]\n", i, printable(stray).c_str());
            }
        }
        if (!link.send(request)) {
            std::fprintf(stderr, "soak_peer: write failed: %s\n", std::strerror(errno));
            return 74;
        }
        if (!readReply(link, code, reply)) {
            ++lost;
            const std::string late = link.drain(kQuiet);
            if (examples++ < kExamples) {
                std::printf("request %ld (%u): no reply in time; then [%s]\n", i, code,
                            printable(reply + late).c_str());
            }
            continue;
        }
        auto reference = expected.find(code);
        if (reference == expected.end()) {
            // Learned: the success code; its text, if any, stays the same from now on.
            if (reply.substr(0, 2) == codeBytes(static_cast<uint16_t>(code + 1))) {
                expected[code] = reply;
                continue;
            }
            reference = expected.emplace(code, codeBytes(static_cast<uint16_t>(code + 1))).first;
        }
        if (reply != reference->second) {
            ++wrong;
            if (examples++ < kExamples) {
                std::printf("request %ld (%u): got [%s], expected [%s]\n", i, code,
                            printable(reply).c_str(), printable(reference->second).c_str());
            }
        }
        if ((i + 1) % 10000 == 0) {
            std::fprintf(stderr, "soak_peer: %ld requests\n", i + 1);
        }
    }
    const std::string trailing = link.drain(kQuiet);
    if (!trailing.empty()) {
        ++wrong;
        std::printf("after the last request: unexpected [%s]\n", printable(trailing).c_str());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("requests %ld lost %ld wrong %ld seconds %.1f\n", count, lost, wrong, seconds);
    return lost == 0 && wrong == 0 ? 0 : 1;
}
