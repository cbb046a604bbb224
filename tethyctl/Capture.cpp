// SPDX-License-Identifier: Apache-2.0
#include "Capture.h"

#include <cctype>
#include <cstdlib>
#include <regex>

namespace tethyctl {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A dump line is " xx xx ... xx", up to 16 bytes, then two spaces and the same bytes as
// characters. The character column may itself look like hex, so only the first 16 groups of
// " xx" count, and the first group that is not one ends the bytes.
bool dumpLine(const std::string& line, std::string& bytes) {
    std::size_t pos = 0;
    int n = 0;
    while (n < 16 && pos + 3 <= line.size() && line[pos] == ' ') {
        const int hi = hexValue(line[pos + 1]);
        const int lo = hexValue(line[pos + 2]);
        if (hi < 0 || lo < 0 || (pos + 3 < line.size() && line[pos + 3] != ' ')) {
            break;
        }
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        pos += 3;
        ++n;
    }
    return n > 0;
}

}  // namespace

std::vector<CaptureBlock> readCapture(std::istream& in, std::vector<std::string>& problems) {
    static const std::regex header(R"(^([<>]) (\S+ \S+)\s+length=(\d+)\b.*$)");
    std::vector<CaptureBlock> blocks;
    std::size_t expected = 0;
    bool inBlock = false;
    auto close = [&]() {
        if (inBlock && blocks.back().bytes.size() != expected) {
            problems.push_back("block at " + blocks.back().time + " announces " +
                               std::to_string(expected) + " bytes, holds " +
                               std::to_string(blocks.back().bytes.size()));
        }
        inBlock = false;
    };
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (std::regex_match(line, m, header)) {
            close();
            CaptureBlock block;
            block.toDevice = m[1] == ">";
            block.time = m[2];
            blocks.push_back(block);
            expected = std::strtoul(m[3].str().c_str(), nullptr, 10);
            inBlock = true;
        } else if (line == "--") {
            close();
        } else if (inBlock) {
            dumpLine(line, blocks.back().bytes);
        }
    }
    close();
    return blocks;
}

}  // namespace tethyctl
