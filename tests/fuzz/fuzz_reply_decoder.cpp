// SPDX-License-Identifier: Apache-2.0
// Bytes from the device -> tethyctl's reply decoder: how reads split the stream never changes
// the reply it assembles, no frame holds more than a reply may, and every decoded frame prints
// as one line per member with keys hidden unless asked for, however deep its JSON nests.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzExpand.h"
#include "FuzzRequire.h"
#include "Output.h"
#include "ReplyReader.h"

namespace {

using tethy::peer::Frame;
using tethy::peer::ReplyAssembler;

const uint16_t kAwaited[] = {0, 1002, 1102, 1202, 2102, 2402, 2802, 3002, 3202};
const char* const kSecretKeys[] = {"WIFIPWD", "EAPPW", "psk", "eap_pwd", "wep_key"};

bool sameFrame(const Frame& a, const Frame& b) {
    return a.code == b.code && a.text == b.text && a.refused == b.refused;
}

bool isSecret(const std::string& key) {
    for (const char* secret : kSecretKeys) {
        if (key == secret) {
            return true;
        }
    }
    return false;
}

size_t count(const std::string& text, char c) {
    size_t n = 0;
    for (char x : text) {
        n += x == c ? 1 : 0;
    }
    return n;
}

void checkPrinted(const Frame& frame) {
    require(tethy::peer::frameSize(frame) <= tethy::peer::kMaxReplyBytes);
    require(!frame.refused || frame.text.empty());
    const std::string shown = tethyctl::formatReply(frame, false);
    require(!shown.empty() && shown.back() == '\n');
    const auto members = tethy::peer::parseReplyText(frame.text);
    if (frame.text.empty() && !frame.refused) {
        require(count(shown, '\n') == 1);
    } else if (!members) {
        require(count(shown, '\n') == 2);
    } else {
        // A header, then one line per member, whatever bytes the values hold.
        require(count(shown, '\n') == 1 + members->size());
        for (const auto& member : *members) {
            if (isSecret(member.first)) {
                require(shown.find("\n" + member.first + ": (hidden)\n") != std::string::npos);
            }
        }
    }
    for (unsigned char c : shown) {
        require(c == '\n' || c >= 0x20);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    // The first byte picks the reply the request waits for (0: any), the second the size of
    // the reads (low 4 bits); the rest is the stream, expanded in the _expand build.
    const uint16_t code = kAwaited[data[0] % (sizeof kAwaited / sizeof kAwaited[0])];
    const std::vector<uint16_t> expected =
        code == 0 ? std::vector<uint16_t>{} : std::vector<uint16_t>{code};
    const size_t readSize = 1 + data[1] % 16;
    const bool expanded = kExpandInputs;
    const std::string stream = expanded
                                   ? expand(data + 2, size - 2)
                                   : std::string(reinterpret_cast<const char*>(data) + 2, size - 2);

    ReplyAssembler whole(expected);
    whole.feed(stream);
    whole.finish();
    ReplyAssembler pieces(expected);
    for (size_t at = 0; at < stream.size(); at += readSize) {
        pieces.feed(stream.data() + at, std::min(readSize, stream.size() - at));
    }
    pieces.finish();
    require(whole.state() == pieces.state());
    require(sameFrame(whole.reply(), pieces.reply()));
    require(whole.skipped().size() == pieces.skipped().size());
    for (size_t i = 0; i < whole.skipped().size(); ++i) {
        require(sameFrame(whole.skipped()[i], pieces.skipped()[i]));
    }
    require(whole.skippedCount() == pieces.skippedCount());
    require(whole.discarded() == pieces.discarded());

    if (whole.state() == ReplyAssembler::State::Done ||
        whole.state() == ReplyAssembler::State::TooLong) {
        require(whole.reply().refused == (whole.state() == ReplyAssembler::State::TooLong));
        checkPrinted(whole.reply());
    }
    size_t taken = 0;
    size_t printed = 0;
    for (const Frame& frame : tethy::peer::splitFrames(stream)) {
        require(frame.text.empty() || frame.text[0] == '#');
        // A flood's frames are alike: printing the first ones tells as much as all.
        if (!expanded || printed++ < 256) {
            checkPrinted(frame);
        }
        taken += tethy::peer::frameSize(frame);
    }
    // Every byte belongs to one frame (a lone last byte counts as a frame of two).
    require(taken == stream.size() || taken == stream.size() + 1);
    return 0;
}
