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
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tethy/Peer.h"

namespace {

namespace peer = tethy::peer;
using peer::Clock;

std::string codeBytes(uint16_t code) {
    return tethy::protocol::frame(code);
}

std::string printable(const std::string& bytes) {
    std::string out;
    char hex[8];
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// What came unasked, as the bytes it came in.
std::string bytesOf(const peer::Unasked& u) {
    std::string bytes = u.text;
    for (const peer::Frame& f : u.frames) {
        bytes += codeBytes(f.code) + f.text;
    }
    if (u.strayBytes + u.pushedOut != 0) {
        bytes += "(" + std::to_string(u.strayBytes) + " stray bytes, " +
                 std::to_string(u.pushedOut) + " frames more)";
    }
    return bytes;
}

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

    std::string error;
    peer::Peer::OpenFailure why{};
    const auto link = peer::Peer::open(argv[1], tethy::protocol::kDefaultBaud, error, why);
    if (!link) {
        std::fprintf(stderr, "soak_peer: %s\n", error.c_str());
        return 74;
    }
    long lost = 0;
    long wrong = 0;
    int examples = 0;
    const auto started = Clock::now();
    std::string reply;
    for (long i = first; i < first + count; ++i) {
        const uint16_t code = requestCode(i);
        const std::string payload = code == 1101 ? kPairing : "";
        // What came after the last reply belongs to no request.
        const std::string stray = bytesOf(link->waiting());
        if (!stray.empty()) {
            ++wrong;
            if (examples++ < kExamples) {
                std::printf("before request %ld: unexpected [%s]\n", i, printable(stray).c_str());
            }
        }
        const peer::Exchange e = link->request(code, payload, kReplyTimeout);
        if (e.result == peer::Result::WriteFailed || e.result == peer::Result::HungUp) {
            std::fprintf(stderr, "soak_peer: %s\n", e.error.c_str());
            return 74;
        }
        if (e.result != peer::Result::Reply) {
            ++lost;
            const std::string late =
                link->awaitBurst(Clock::now() + kQuiet).bytes + bytesOf(link->waiting());
            if (examples++ < kExamples) {
                std::printf("request %ld (%u): no reply in time; then [%s]\n", i, code,
                            printable(late).c_str());
            }
            continue;
        }
        reply = codeBytes(e.reply.code) + e.reply.text;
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
    const std::string trailing =
        link->awaitBurst(Clock::now() + kQuiet).bytes + bytesOf(link->waiting());
    if (!trailing.empty()) {
        ++wrong;
        std::printf("after the last request: unexpected [%s]\n", printable(trailing).c_str());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("requests %ld lost %ld wrong %ld seconds %.1f\n", count, lost, wrong, seconds);
    return lost == 0 && wrong == 0 ? 0 : 1;
}
