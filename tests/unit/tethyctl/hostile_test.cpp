// SPDX-License-Identifier: Apache-2.0
// tethyctl against a device and captures made to break it: deep nesting, floods, huge tokens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ExitStatus.h"
#include "Output.h"
#include "ReplyReader.h"
#include "ToolRun.h"
#include "tethy/Capture.h"
#include "tethy/Monitor.h"

namespace {

using tooltest::Pty;
using tooltest::readChunk;
using tooltest::runTool;
using tooltest::ToolOptions;
using tooltest::ToolRun;

const std::string kTime = "2026/12/21 03:24:01.000930053";

// One block of a capture as socat dumps it: a header, 16 bytes a line, "--".
std::string dumpBlock(bool toDevice, const std::string& bytes) {
    std::string out = std::string(toDevice ? ">" : "<") + " " + kTime +
                      "  length=" + std::to_string(bytes.size()) +
                      " from=0 to=" + std::to_string(bytes.empty() ? 0 : bytes.size() - 1) + "\n";
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        const std::string line = bytes.substr(at, 16);
        std::string hex;
        std::string chars;
        for (const char c : line) {
            char group[4];
            std::snprintf(group, sizeof group, " %02x", static_cast<unsigned char>(c));
            hex += group;
            chars.push_back(c >= 0x20 && c < 0x7f ? c : '.');
        }
        hex.resize(48, ' ');
        out += hex + "  " + chars + "\n";
    }
    return out + "--\n";
}

// A 3202 reply whose one member is nested `depth` levels deep.
std::string nestedReply(std::size_t depth) {
    return "\x82\x0c#{\"WIFISSID\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           "}";
}

std::string repeat(const std::string& text, std::size_t n) {
    std::string out;
    out.reserve(text.size() * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += text;
    }
    return out;
}

std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// What the monitor prints for a capture, as one string.
std::string monitorText(const std::string& capture, std::vector<std::string>& problems) {
    std::istringstream in(capture);
    std::string out;
    for (const tethy::peer::CaptureBlock& block : tethy::peer::readCapture(in, problems)) {
        const auto decoded =
            block.toDevice
                ? std::vector<tethy::peer::Decoded>{tethy::peer::decodeRequest(block.bytes, false)}
                : tethy::peer::decodeReplies(block.bytes, false);
        for (const auto& d : decoded) {
            out += tethyctl::formatDecoded(d);
        }
    }
    return out;
}

TEST(HostileInput, CapturesThatNestDeepDecodeBounded) {
    struct Case {
        const char* what;
        std::string capture;
        std::string out;  // what the monitor prints, up to its first line end
        std::size_t lines;
    };
    const std::vector<Case> cases = {
        {"a reply nested 100,000 deep", dumpBlock(false, nestedReply(100000)),
         "< 3202 pair-data ok (the reply is over 65536 bytes, more than any reply may hold; "
         "refused)\n",
         2},
        {"a reply within the cap nested 30,000 deep", dumpBlock(false, nestedReply(30000)),
         "< 3202 pair-data ok #{\"WIFISSID\":[[[", 1},
        {"a pairing request nested 100,000 deep",
         dumpBlock(true, "\x4d\x04" + nestedReply(100000).substr(2)),
         "> 1101 pair (200011 bytes hidden)\n", 1},
        {"a flood of opening braces", dumpBlock(false, "\x82\x0c#" + std::string(1 << 20, '{')),
         "< 3202 pair-data ok (the reply is over", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> problems;
        const std::string out = monitorText(c.capture, problems);
        EXPECT_EQ(out.substr(0, c.out.size()), c.out);
        EXPECT_EQ(lines(out), c.lines);
        // Nothing beyond the cap is printed as it came.
        EXPECT_LT(out.size(), tethy::peer::kMaxReplyBytes * 3);
        EXPECT_TRUE(problems.empty());
    }
}

double threadCpuSeconds() {
    struct timespec t {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The least CPU time of a few decodes of one block of `frames` small frames: the least is the
// one the machine's load disturbed least.
double decodeSeconds(std::size_t frames) {
    const std::string capture = dumpBlock(false, repeat(std::string("\xea\x03", 2), frames));
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        std::vector<std::string> problems;
        const double start = threadCpuSeconds();
        const std::string out = monitorText(capture, problems);
        best = std::min(best, threadCpuSeconds() - start);
        EXPECT_EQ(lines(out), frames);
    }
    return best;
}

// Eight times the frames take about eight times as long; work that grows with the square of
// the size (copying the rest of a block for every frame) takes forty times as long or more.
TEST(HostileInput, DecodingIsLinearInTheCaptureSize) {
    const std::size_t n = 25000;
    const double small = decodeSeconds(n);
    const double large = decodeSeconds(8 * n);
    EXPECT_LT(large, 16 * small) << "n: " << small << " s, 8n: " << large << " s";
}

// A capture file in a directory of its own, removed with it.
struct CaptureFile {
    std::string dir;
    std::string path;

    explicit CaptureFile(const std::string& text) {
        std::string pattern = ::testing::TempDir() + "tethyctl-hostile-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            dir = pattern;
            path = dir + "/wire.log";
            std::ofstream(path, std::ios::binary) << text;
        }
    }
    ~CaptureFile() {
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
};

// The monitor ends normally on each hostile capture.
TEST(HostileMonitor, EndsOnEveryHostileCapture) {
    const std::string alive = dumpBlock(false, std::string("\xea\x03", 2));
    struct Case {
        const char* what;
        std::string capture;
        std::size_t lines;
        const char* err;
    };
    const std::vector<Case> cases = {
        {"a 1 MB header token", "< " + std::string(1 << 20, 'x') + " y  length=2\n" + alive, 1,
         "line 1 is longer than 4096 bytes; skipped\n"},
        {"a reply nested 100,000 deep", dumpBlock(false, nestedReply(100000)) + alive, 3, ""},
        {"a request nested 100,000 deep",
         dumpBlock(true, "\xb9\x0b#" + nestedReply(100000).substr(3)) + alive, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CaptureFile file(c.capture);
        ASSERT_FALSE(file.path.empty());
        const ToolRun run = runTool({"monitor", "--capture", file.path});
        EXPECT_EQ(run.status, 0) << run.err.substr(0, 500);
        EXPECT_EQ(lines(run.out), c.lines);
        EXPECT_EQ(run.err, c.err[0] == '\0' ? "" : "tethyctl: " + file.path + ": " + c.err);
    }
}

// A million small frames give a million lines, in a time that grows with their number: the run
// may take a hundred times as long as one over a twentieth of them (twenty times is linear).
TEST(HostileMonitor, AMillionSmallFramesInLinearTime) {
    const std::string block = dumpBlock(false, repeat(std::string("\xea\x03", 2), 10000));
    auto monitor = [&](std::size_t blocks, int waitMs) {
        const CaptureFile file(repeat(block, blocks));
        EXPECT_FALSE(file.path.empty());
        ToolOptions options;
        options.waitMs = waitMs;
        const auto start = tooltest::Clock::now();
        const ToolRun run = runTool({"monitor", "--capture", file.path}, options);
        EXPECT_EQ(run.status, 0) << run.err.substr(0, 500);
        EXPECT_EQ(lines(run.out), blocks * 10000);
        EXPECT_EQ(run.err, "");
        return std::chrono::duration_cast<std::chrono::milliseconds>(tooltest::Clock::now() - start)
            .count();
    };
    const auto baseline = monitor(5, tooltest::kWaitMs);
    monitor(100, std::max<int>(tooltest::kWaitMs, static_cast<int>(100 * baseline)));
}

// Writes `bytes` to the device end of the pty as fast as the tool takes them, from a thread of
// its own, until all are written or the test is done with the tool.
class DeviceFlood {
  public:
    DeviceFlood(int fd, std::string bytes) : fd_(fd), bytes_(std::move(bytes)) {}
    ~DeviceFlood() { stop(); }
    DeviceFlood(const DeviceFlood&) = delete;
    DeviceFlood& operator=(const DeviceFlood&) = delete;

    void start() {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] {
            std::size_t at = 0;
            while (at < bytes_.size() && !done_) {
                struct pollfd p = {fd_, POLLOUT, 0};
                if (::poll(&p, 1, 50) <= 0) {
                    continue;  // the tool reads no more: wait for the test to end the run
                }
                const ssize_t n = ::write(fd_, bytes_.data() + at, bytes_.size() - at);
                if (n > 0) {
                    at += static_cast<std::size_t>(n);
                }
            }
        });
    }
    void stop() {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    int fd_;
    std::string bytes_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A device that answers pair-data with a reply nested a million levels deep: the tool refuses
// it once it runs past the cap and ends with a device error; a deep reply within the cap is
// shown as text.
TEST(HostileDevice, RepliesNestedDeepEndTheRequestCleanly) {
    const std::string refused = "is over 65536 bytes, more than any reply may hold; refused";
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::size_t depth;
        int status;
        std::string out;  // how standard output begins
        std::string err;  // what standard error holds
    };
    const std::vector<Case> cases = {
        {"1,000,000 deep", {}, 1000000, tethyctl::kExitDevice, "", refused},
        {"1,000,000 deep, --json",
         {"--json"},
         1000000,
         tethyctl::kExitDevice,
         "{\"code\":null,\"command\":\"pair-data\",\"status\":\"error\",\"members\":{},"
         "\"error\":\"the reply to 3201 (pair-data) " +
             refused,
         refused},
        {"30,000 deep", {}, 30000, tethyctl::kExitSuccess, "3202 pair-data ok\ntext: #{", ""},
        {"30,000 deep, --json",
         {"--json"},
         30000,
         tethyctl::kExitSuccess,
         "{\"code\":3202,\"command\":\"pair-data\",\"status\":\"ok\",\"members\":{},"
         "\"text\":\"#{",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pty pty;
        ASSERT_FALSE(pty.path.empty());
        DeviceFlood device(pty.master, nestedReply(c.depth));
        ToolOptions options;
        options.device = [&] {
            if (!readChunk(pty.master).empty()) {
                device.start();
            }
        };
        std::vector<std::string> args = {"-d", pty.path};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.emplace_back("pair-data");
        const ToolRun run = runTool(args, options);
        device.stop();
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out.substr(0, c.out.size()), c.out);
        EXPECT_LT(run.out.size(), tethy::peer::kMaxReplyBytes * 2);
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        }
    }
}

}  // namespace
