// SPDX-License-Identifier: Apache-2.0
// socat's hex dump read line by line, each line bounded and looked at once.
#include "tethy/Capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <sstream>
#include <streambuf>

#include "Hex.h"

namespace tethy {
namespace peer {

namespace {

// A dump line is " xx xx ... xx", up to 16 bytes, then two spaces and the same bytes as
// characters. The character column may itself look like hex, so only the first 16 groups of
// " xx" count, and the first group that is not one ends the bytes.
bool dumpLine(const std::string& line, std::string& bytes) {
    std::size_t pos = 0;
    int n = 0;
    while (n < 16 && pos + 3 <= line.size() && line[pos] == ' ') {
        const int hi = hexDigit(line[pos + 1]);
        const int lo = hexDigit(line[pos + 2]);
        if (hi < 0 || lo < 0 || (pos + 3 < line.size() && line[pos + 3] != ' ')) {
            break;
        }
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        pos += 3;
        ++n;
    }
    return n > 0;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isWordChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The end of the run of characters from pos on for which `in` holds.
template <typename Pred>
std::size_t runEnd(const std::string& line, std::size_t pos, Pred in) {
    while (pos < line.size() && in(line[pos])) {
        ++pos;
    }
    return pos;
}

// "> DATE TIME  length=N ..." (or "<"): the direction, the time and N. Each part is a maximal
// run, so one pass decides.
bool header(const std::string& line, CaptureBlock& block, std::size_t& length) {
    if (line.size() < 2 || (line[0] != '<' && line[0] != '>') || line[1] != ' ') {
        return false;
    }
    auto notSpace = [](char c) { return !isSpace(c); };
    const std::size_t dateEnd = runEnd(line, 2, notSpace);
    if (dateEnd == 2 || dateEnd == line.size() || line[dateEnd] != ' ') {
        return false;
    }
    const std::size_t timeEnd = runEnd(line, dateEnd + 1, notSpace);
    if (timeEnd == dateEnd + 1) {
        return false;
    }
    const std::size_t gapEnd = runEnd(line, timeEnd, isSpace);
    static const std::string kLength = "length=";
    if (gapEnd == timeEnd || line.compare(gapEnd, kLength.size(), kLength) != 0) {
        return false;
    }
    const std::size_t digits = gapEnd + kLength.size();
    const std::size_t digitsEnd = runEnd(line, digits, [](char c) { return c >= '0' && c <= '9'; });
    if (digitsEnd == digits || (digitsEnd < line.size() && isWordChar(line[digitsEnd]))) {
        return false;
    }
    block.toDevice = line[0] == '>';
    block.time = line.substr(2, timeEnd - 2);
    length = std::strtoul(line.c_str() + digits, nullptr, 10);
    return true;
}

// The next line without its end into `line`; false at the end of the input. A line longer than
// kMaxCaptureLineBytes is read to its end but not kept: `tooLong` is set and `line` is empty.
bool nextLine(std::streambuf& in, std::string& line, bool& tooLong) {
    line.clear();
    tooLong = false;
    int c = in.sbumpc();
    if (c == std::streambuf::traits_type::eof()) {
        return false;
    }
    for (; c != std::streambuf::traits_type::eof() && c != '\n'; c = in.sbumpc()) {
        if (line.size() < kMaxCaptureLineBytes) {
            line.push_back(static_cast<char>(c));
        } else {
            tooLong = true;
        }
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (tooLong) {
        line.clear();
    }
    return true;
}

}  // namespace

std::vector<CaptureBlock> readCapture(std::istream& in, std::vector<std::string>& problems,
                                      std::string* readError) {
    std::vector<CaptureBlock> blocks;
    std::streambuf* buffer = in.rdbuf();
    if (buffer == nullptr) {
        return blocks;
    }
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
    bool tooLong = false;
    CaptureBlock block;
    std::size_t number = 1;
    // A stream buffer may throw on a failed read (libstdc++'s file buffer does): the capture
    // ends there.
    auto next = [&] {
        try {
            return nextLine(*buffer, line, tooLong);
        } catch (const std::ios_base::failure& e) {
            if (readError != nullptr) {
                *readError = "read failed at line " + std::to_string(number);
            }
            return false;
        }
    };
    for (; next(); ++number) {
        if (tooLong) {
            close();
            problems.push_back("line " + std::to_string(number) + " is longer than " +
                               std::to_string(kMaxCaptureLineBytes) + " bytes; skipped");
        } else if (header(line, block, expected)) {
            close();
            blocks.push_back(block);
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

bool readCaptureFile(const std::string& path, std::vector<CaptureBlock>& blocks,
                     std::vector<std::string>& problems, std::string& error) {
    // A terminal named as capture must not become the controlling one: its hang-up would
    // end the program.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // Read whole with read(2), so that every failure has its errno; a capture is a log file of
    // a few megabytes at most.
    std::string bytes;
    char chunk[65536];
    int failure = 0;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            bytes.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            failure = errno;
            break;
        }
    }
    ::close(fd);
    std::istringstream in(bytes);
    blocks = readCapture(in, problems);
    if (failure != 0) {
        error = "cannot read " + path + ": " + std::strerror(failure) +
                (bytes.empty() ? "" : " after " + std::to_string(bytes.size()) + " bytes");
        return false;
    }
    return true;
}

}  // namespace peer
}  // namespace tethy
