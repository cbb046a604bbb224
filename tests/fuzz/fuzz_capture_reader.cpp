// SPDX-License-Identifier: Apache-2.0
// A capture file -> tethyctl's capture reader and the monitor's decoding: the blocks read
// dump back to the same blocks, problems are one line each, and every decoded block prints
// without control bytes, one line per member, keys hidden unless asked for.
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzExpand.h"
#include "FuzzRequire.h"
#include "Output.h"
#include "ReplyReader.h"
#include "tethy/Capture.h"
#include "tethy/Monitor.h"

namespace {

using tethy::peer::CaptureBlock;

// The block as socat dumps it.
std::string dump(const CaptureBlock& block) {
    std::string out = std::string(block.toDevice ? ">" : "<") + " " + block.time +
                      "  length=" + std::to_string(block.bytes.size()) + " from=0 to=0\n";
    for (std::size_t at = 0; at < block.bytes.size(); at += 16) {
        std::string hex;
        for (std::size_t i = at; i < at + 16 && i < block.bytes.size(); ++i) {
            char group[4];
            std::snprintf(group, sizeof group, " %02x", static_cast<unsigned char>(block.bytes[i]));
            hex += group;
        }
        hex.resize(48, ' ');
        out += hex + "  ................\n";
    }
    return out + "--\n";
}

std::vector<CaptureBlock> read(const std::string& text, std::vector<std::string>& problems) {
    std::istringstream in(text);
    return tethy::peer::readCapture(in, problems);
}

void checkDecoded(const tethy::peer::Decoded& d, bool showSecrets) {
    const std::string shown = tethyctl::formatDecoded(d);
    std::size_t lines = 0;
    for (const unsigned char c : shown) {
        require(c == '\n' || c >= 0x20);
        lines += c == '\n' ? 1 : 0;
    }
    require(!shown.empty() && shown.back() == '\n');
    require(lines == 1 + d.members.size());
    for (const auto& member : d.members) {
        require(showSecrets || !tethy::peer::isSecretMember(member.first) ||
                member.second == "(hidden)");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte: secrets shown (low bit); the rest is the capture, expanded in the
    // _expand build.
    const bool showSecrets = (data[0] & 1) != 0;
    const bool expanded = kExpandInputs;
    const std::string capture =
        expanded ? expand(data + 1, size - 1)
                 : std::string(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<std::string> problems;
    const std::vector<CaptureBlock> blocks = read(capture, problems);
    for (const std::string& problem : problems) {
        require(problem.find('\n') == std::string::npos);
    }

    std::string again;
    std::size_t printed = 0;
    bool longTime = false;  // a header that grows past the line limit when dumped again
    for (const CaptureBlock& block : blocks) {
        longTime = longTime || block.time.size() > tethy::peer::kMaxCaptureLineBytes - 64;
        again += dump(block);
        const std::vector<tethy::peer::Decoded> decoded =
            block.toDevice ? std::vector<tethy::peer::Decoded>{tethy::peer::decodeRequest(
                                 block.bytes, showSecrets)}
                           : tethy::peer::decodeReplies(block.bytes, showSecrets);
        for (const tethy::peer::Decoded& d : decoded) {
            // A flood's frames are alike: printing the first ones tells as much as all.
            if (!expanded || printed++ < 256) {
                checkDecoded(d, showSecrets);
            }
        }
    }
    if (longTime) {
        return 0;
    }
    // The blocks dumped again read back as they are, with nothing to report: each header
    // was taken whole and each dump line byte for byte.
    std::vector<std::string> none;
    const std::vector<CaptureBlock> reread = read(again, none);
    require(none.empty());
    require(reread.size() == blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        require(reread[i].toDevice == blocks[i].toDevice);
        require(reread[i].time == blocks[i].time);
        require(reread[i].bytes == blocks[i].bytes);
    }
    return 0;
}
