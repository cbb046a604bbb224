// SPDX-License-Identifier: Apache-2.0
// The serial channel on a real pseudo terminal: the peer side is the pty master.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "FakePlatform.h"
#include "Link.h"
#include "PtyRead.h"

#include "link/DevCommunication.h"
#include "link/UartPort.h"

namespace {

using ORLA::DevCommunication;
using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(5);

class PtyPeer {
  public:
    PtyPeer() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            throw std::runtime_error("no pty");
        }
        path = ptsname(master);
    }
    ~PtyPeer() { ::close(master); }

    void send(const std::string& bytes) const {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What the daemon wrote, up to count bytes or until the deadline.
    std::string receive(size_t count) const {
        return tethytest::readUpTo(master, count, kPatience);
    }
    // The master reports a hang-up once no descriptor of the slave is open any more.
    bool waitForSlaveClosed() const {
        const auto deadline = Clock::now() + kPatience;
        while (Clock::now() < deadline) {
            pollfd pfd{master, 0, 0};
            if (poll(&pfd, 1, 100) == 1 && (pfd.revents & POLLHUP)) {
                return true;
            }
        }
        return false;
    }

    // Reads and discards what the daemon writes until the slave side is closed.
    bool drainUntilSlaveClosed() const {
        const auto deadline = Clock::now() + kPatience;
        while (Clock::now() < deadline) {
            pollfd pfd{master, POLLIN, 0};
            if (poll(&pfd, 1, 100) == 1) {
                if (pfd.revents & POLLHUP) {
                    return true;
                }
                char buffer[256];
                (void)::read(master, buffer, sizeof buffer);
            }
        }
        return false;
    }

    int master = -1;
    std::string path;
};

// Redirects one descriptor (1 or 2) into a pipe that a thread drains, so that a test can
// wait for a line while other threads are still writing.
class Capture {
  public:
    explicit Capture(int fd) : fd_(fd) {
        std::fflush(nullptr);
        int ends[2];
        if (pipe(ends) != 0) {
            throw std::runtime_error("no pipe");
        }
        readEnd_ = ends[0];
        saved_ = dup(fd_);
        dup2(ends[1], fd_);
        ::close(ends[1]);
        reader_ = std::thread([this] {
            char buffer[512];
            ssize_t n;
            while ((n = ::read(readEnd_, buffer, sizeof buffer)) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                text_.append(buffer, static_cast<size_t>(n));
                changed_.notify_all();
            }
        });
    }
    ~Capture() { finish(); }

    bool waitFor(const std::string& part) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kPatience,
                                 [&] { return text_.find(part) != std::string::npos; });
    }
    // Restores the descriptor; everything written to it meanwhile.
    std::string finish() {
        if (saved_ >= 0) {
            std::fflush(nullptr);
            dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
            reader_.join();
            ::close(readEnd_);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

  private:
    int fd_;
    int saved_ = -1;
    int readEnd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
};

struct Chunk {
    std::string bytes;
    char after;  // the byte behind the chunk
    DevCommunication* channel;
    int reserved;
};

// Records every chunk; onChunk runs first, on the receive thread, as a handler's work does.
class Recorder : public ORLA::cb_interface {
  public:
    void dataReceived(const char* data, int length, DevCommunication* channel,
                      int reserved) override {
        Chunk chunk{std::string(data, static_cast<size_t>(length)), data[length], channel,
                    reserved};
        if (onChunk) {
            onChunk(*channel);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        chunks_.push_back(chunk);
        changed_.notify_all();
    }
    void dataReceivedOld(const char*, int, DevCommunication*, int) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++oldCalls_;
    }

    // The chunks once there are at least count of them (or at the deadline).
    std::vector<Chunk> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kPatience, [&] { return chunks_.size() >= count; });
        return chunks_;
    }
    int oldCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return oldCalls_;
    }

    std::function<void(DevCommunication&)> onChunk;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Chunk> chunks_;
    int oldCalls_ = 0;
};

ORLA::PortSettings settingsFor(const std::string& device) {
    ORLA::PortSettings settings;
    settings.device = device;
    settings.baudRate = 1500000;
    return settings;
}

// Every send of the channel, by name.
const struct {
    const char* name;
    std::function<int(DevCommunication&)> send;
} kSends[] = {
    {"sendCode", [](DevCommunication& c) { return c.sendCode(1202); }},
    {"sendMessage",
     [](DevCommunication& c) {
         char text[] = "#{}";
         return c.sendMessage(3002, text, 3);
     }},
    {"sendString", [](DevCommunication& c) { return c.sendString(0x72696170, {"a"}); }},
};

void expectAllSendsRefused(DevCommunication& channel) {
    for (const auto& s : kSends) {
        SCOPED_TRACE(s.name);
        Capture err(2);
        EXPECT_EQ(s.send(channel), 1);
        EXPECT_EQ(err.finish(), "Channel is not ready\n");
    }
}

TEST(Channel, DeliversEachChunkOnceAndRepliesOnTheWire) {
    PtyPeer peer;
    Recorder recorder;
    recorder.onChunk = [](DevCommunication& channel) {
        EXPECT_EQ(channel.sendCode(1402), 0);
        EXPECT_EQ(channel.sendString(0x72696170, {"a", "b"}), 0);
    };
    DevCommunication channel;
    ASSERT_EQ(channel.initChannel(settingsFor(peer.path), &recorder), 0);

    const std::string first(
        "\x79\x05"
        "x\0y",
        5);
    const std::string second = "\x4D\x04#{\"essid\":\"n\"}";
    const std::string reply = "\x7A\x05pair,a,b";
    peer.send(first);
    EXPECT_EQ(peer.receive(reply.size()), reply);
    peer.send(second);
    EXPECT_EQ(peer.receive(reply.size()), reply);

    const std::vector<Chunk> chunks = recorder.waitFor(2);
    ASSERT_EQ(chunks.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Each chunk on its own: nothing carried over from the one before.
        EXPECT_EQ(chunks[i].bytes, i == 0 ? first : second);
        EXPECT_EQ(chunks[i].after, '\0');
        EXPECT_EQ(chunks[i].channel, &channel);
        EXPECT_EQ(chunks[i].reserved, 0);
    }
    EXPECT_EQ(recorder.oldCalls(), 0);
    // The channel goes out of scope still running: its destructor stops and joins.
}

TEST(Channel, ARepliesTextIsPrintedUnlessItMayCarryAKey) {
    PtyPeer peer;
    Recorder recorder;
    DevCommunication channel;
    {
        // The receive thread's first line, out of the way of the lines looked at below.
        Capture out(1);
        ASSERT_EQ(channel.initChannel(settingsFor(peer.path), &recorder), 0);
        ASSERT_TRUE(out.waitFor("start messageLoop"));
    }
    const std::string pairData = "#{\"WIFIPWD\":\"s3cr3t-key\"}";
    const struct {
        uint16_t code;
        std::string payload;
        std::string printed;
    } cases[] = {
        {1802, "#{\"RK_VERSION\":\"1\"}", "uart send: \x0A\x07#{\"RK_VERSION\":\"1\"}\n\n"},
        // Read as text: it stops at the first zero byte, here the low code byte.
        {0x0C00, "xy", "uart send: \n\n"},
        // The pair data carries the key: its size only.
        {3202, pairData, "uart send: " + std::to_string(pairData.size()) + "\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::string payload = c.payload;
        std::string printed;
        {
            Capture out(1);
            EXPECT_EQ(
                channel.sendMessage(c.code, payload.data(), static_cast<int32_t>(payload.size())),
                0);
            printed = out.finish();
        }
        EXPECT_EQ(printed, c.printed);
        std::string wire(2, '\0');
        tethy::protocol::encodeCode(c.code, wire.data());
        EXPECT_EQ(peer.receive(wire.size() + payload.size()), wire + payload);
    }
    channel.stopChannel();
}

TEST(Channel, StopEndsTheLoopWithinASecondAndDropsLateChunks) {
    PtyPeer peer;
    Recorder recorder;
    tethytest::FakePlatform platform;
    Capture out(1);
    DevCommunication channel(&platform);
    ASSERT_EQ(channel.initChannel(settingsFor(peer.path), &recorder), 0);
    // A delivered chunk shows the loop is running (and has printed its start line).
    peer.send("\x79\x05");
    ASSERT_EQ(recorder.waitFor(1).size(), 1u);

    const auto start = Clock::now();
    auto stopped = std::async(std::launch::async, [&] { return channel.stopChannel(); });
    // The handler is cleared before the waiting line; a chunk arriving now is read and
    // dropped.
    ASSERT_TRUE(out.waitFor("waiting for messageLoop thread exit!!\n"));
    peer.send("\x7B\x05");
    EXPECT_EQ(stopped.get(), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));

    EXPECT_EQ(out.finish(),
              "start messageLoop...\n"
              "waiting for messageLoop thread exit!!\n"
              "exit messageLoop\n");
    EXPECT_EQ(recorder.waitFor(1).size(), 1u);
    EXPECT_EQ(platform.logs(),
              (std::vector<std::pair<int, std::string>>{{LOG_DEBUG, "messageLoop - Exit!!!\n"}}));
    EXPECT_TRUE(peer.waitForSlaveClosed());
    expectAllSendsRefused(channel);
    EXPECT_EQ(channel.stopChannel(), 1);
}

// How many of this process's descriptors lead to path.
int descriptorsOn(const std::string& path) {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64];
        char target[256] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof target - 1) > 0 && path == target) {
            ++count;
        }
    }
    return count;
}

// Log texts that start with prefix.
std::vector<std::string> logsWith(const tethytest::FakePlatform& platform,
                                  const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& text : platform.logTexts()) {
        if (text.rfind(prefix, 0) == 0) {
            found.push_back(text);
        }
    }
    return found;
}

// Waits until the channel has logged count lines that start with prefix.
bool waitForLogs(const tethytest::FakePlatform& platform, const std::string& prefix, size_t count) {
    const auto deadline = Clock::now() + kPatience;
    while (logsWith(platform, prefix).size() < count) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

const std::string kLost = "messageLoop - serial link lost (";
const std::string kBack = "messageLoop - serial link back on ";

// A handler closes the port before it restarts the USB gadget; when it returns, the loop
// opens the same device again, with the same settings, and the link carries on.
TEST(Channel, AfterClosePortTheLoopReopensTheSameDevice) {
    PtyPeer peer;
    Recorder recorder;
    tethytest::FakePlatform platform;
    std::atomic<int> calls{0};
    recorder.onChunk = [&](DevCommunication& channel) {
        if (calls++ > 0) {
            EXPECT_EQ(channel.sendCode(1002), 0);
            return;
        }
        EXPECT_EQ(channel.closePort(), 0);
        EXPECT_EQ(channel.closePort(), 1);
        EXPECT_EQ(descriptorsOn(peer.path), 0);
        expectAllSendsRefused(channel);
        // Something else on the device changes its settings meanwhile.
        const int slave = ::open(peer.path.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        termios2 tio{};
        ioctl(slave, TCGETS2, &tio);
        tio.c_lflag |= ICANON | ECHO;
        tio.c_cc[VTIME] = 0;
        tio.c_ospeed = 9600;
        ioctl(slave, TCSETS2, &tio);
        ::close(slave);
    };
    DevCommunication channel(&platform);
    ASSERT_EQ(channel.initChannel(settingsFor(peer.path), &recorder), 0);
    peer.send("\x6D\x06");
    ASSERT_EQ(recorder.waitFor(1).size(), 1u);
    ASSERT_TRUE(waitForLogs(platform, kBack, 1));

    const int slave = ::open(peer.path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios2 tio{};
    EXPECT_EQ(ioctl(slave, TCGETS2, &tio), 0);
    ::close(slave);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 10);
    EXPECT_EQ(tio.c_ospeed, 1500000u);

    peer.send("\xE9\x03");
    EXPECT_EQ(peer.receive(2), "\xEA\x03");
    EXPECT_EQ(recorder.waitFor(2).size(), 2u);
    EXPECT_EQ(platform.logTexts(),
              (std::vector<std::string>{kLost + "port closed), waiting for " + peer.path + "\n",
                                        kBack + peer.path + "\n"}));

    Capture out(1);
    EXPECT_EQ(channel.stopChannel(), 0);
    EXPECT_EQ(out.finish(), "waiting for messageLoop thread exit!!\nexit messageLoop\n");
}

// The start-up reply goes out from the main thread while a handler on the receive thread
// may close the port; the port must not be destroyed under a send (ThreadSanitizer shows
// the race, a plain build may crash).
TEST(Channel, ClosePortWhileAnotherThreadSends) {
    PtyPeer peer;
    Recorder recorder;
    int closed = -1;
    recorder.onChunk = [&](DevCommunication& channel) { closed = channel.closePort(); };
    tethytest::FakePlatform platform;
    DevCommunication channel(&platform);
    ASSERT_EQ(channel.initChannel(settingsFor(peer.path), &recorder), 0);

    Capture err(2);
    std::atomic<bool> sending{false};
    std::thread sender([&] {
        const auto deadline = Clock::now() + kPatience;
        while (Clock::now() < deadline && channel.sendCode(1202) == 0) {
            sending = true;
        }
    });
    const auto deadline = Clock::now() + kPatience;
    while (!sending && Clock::now() < deadline) {
        std::this_thread::yield();
    }
    peer.send("\x6D\x06");
    EXPECT_TRUE(peer.drainUntilSlaveClosed());
    sender.join();
    ASSERT_EQ(recorder.waitFor(1).size(), 1u);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(err.finish(), "Channel is not ready\n");
    // The loop opens the port again once the handler has returned.
    EXPECT_TRUE(waitForLogs(platform, kBack, 1));
    EXPECT_EQ(channel.stopChannel(), 0);
}

// An exception out of the handler must not end the receive thread (and the process).
TEST(Channel, AThrowingHandlerLosesOnlyItsChunk) {
    PtyPeer peer;
    Recorder recorder;
    std::atomic<int> calls{0};
    recorder.onChunk = [&](DevCommunication&) {
        if (calls++ == 0) {
            throw std::runtime_error("handler failed");
        }
    };
    Capture err(2);
    DevCommunication channel;
    ASSERT_EQ(channel.initChannel(settingsFor(peer.path), &recorder), 0);
    peer.send("\x79\x05");
    ASSERT_TRUE(err.waitFor("handler failed\n"));
    peer.send("\x7B\x05");
    const std::vector<Chunk> chunks = recorder.waitFor(1);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].bytes, "\x7B\x05");
    EXPECT_EQ(channel.stopChannel(), 0);
    EXPECT_EQ(err.finish(), "handler failed\n");
}

// The receive thread as seen from the handler, so that its own CPU time and wake-ups can
// be read while it waits.
struct ThreadProbe {
    std::atomic<pid_t> tid{0};
    clockid_t cpuClock{};

    void capture() {
        pthread_getcpuclockid(pthread_self(), &cpuClock);
        tid = static_cast<pid_t>(syscall(SYS_gettid));
    }
    double cpuSeconds() const {
        timespec t{};
        clock_gettime(cpuClock, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }
    // Times the thread went to sleep by itself.
    long wakeUps() const {
        std::ifstream status("/proc/self/task/" + std::to_string(tid.load()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                return std::stol(line.substr(line.find(':') + 1));
            }
        }
        return -1;
    }
};

// The device goes away (its pty is gone, as a USB device's node is after an unplug) and
// comes back later under the same path: the loop waits without spinning and reopens it.
TEST(Channel, ALostDeviceIsAwaitedQuietlyAndReopened) {
    tethytest::TempDir dir;
    const std::string link = dir.path() + "/ttyACM0";
    auto peer = std::make_unique<PtyPeer>();
    ASSERT_EQ(symlink(peer->path.c_str(), link.c_str()), 0);
    Recorder recorder;
    ThreadProbe probe;
    recorder.onChunk = [&](DevCommunication& channel) {
        if (probe.tid == 0) {
            probe.capture();  // once: the test reads the probe from its own thread
        }
        EXPECT_EQ(channel.sendCode(1002), 0);
    };
    tethytest::FakePlatform platform;
    DevCommunication channel(&platform);
    ASSERT_EQ(channel.initChannel(settingsFor(link), &recorder), 0);
    peer->send("\xE9\x03");
    ASSERT_EQ(peer->receive(2), "\xEA\x03");

    // The node goes first: a pty number freed here may soon belong to another program.
    // Without its master the pty hangs up.
    ASSERT_EQ(unlink(link.c_str()), 0);
    peer.reset();
    ASSERT_TRUE(waitForLogs(platform, kLost, 1));
    expectAllSendsRefused(channel);

    // Measured over a number of the loop's own wake-ups, not over a fixed time, so a slow
    // machine only stretches the interval.
    const auto start = Clock::now();
    const double cpuBefore = probe.cpuSeconds();
    const long wakeUpsBefore = probe.wakeUps();
    ASSERT_GE(wakeUpsBefore, 0);
    const long kWakeUps = 6;
    const auto deadline = start + kPatience;
    while (probe.wakeUps() < wakeUpsBefore + kWakeUps && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = probe.cpuSeconds() - cpuBefore;
    const long wakeUps = probe.wakeUps() - wakeUpsBefore;
    ASSERT_GE(wakeUps, kWakeUps) << "the loop did not wait on its own within " << wall << " s";
    // A few polls a second, each a few system calls: a spinning loop would use the CPU
    // for most of the interval, a loop with tiny pauses would wake far more often.
    EXPECT_LT(cpu / wall, 0.1) << cpu << " s of CPU in " << wall << " s";
    EXPECT_LT(static_cast<double>(wakeUps) / wall, 10.0)
        << wakeUps << " wake-ups in " << wall << " s";
    EXPECT_EQ(logsWith(platform, kBack).size(), 0u);

    // The device is back, possibly as another pty.
    peer = std::make_unique<PtyPeer>();
    ASSERT_EQ(symlink(peer->path.c_str(), link.c_str()), 0);
    ASSERT_TRUE(waitForLogs(platform, kBack, 1));
    peer->send("\xE9\x03");
    EXPECT_EQ(peer->receive(2), "\xEA\x03");
    EXPECT_EQ(recorder.waitFor(2).size(), 2u);
    const std::vector<std::string> lost = logsWith(platform, kLost);
    ASSERT_EQ(lost.size(), 1u);
    // A read under way when the pty went may fail instead of seeing the hang-up.
    EXPECT_TRUE(lost[0] == kLost + "hang-up), waiting for " + link + "\n" ||
                lost[0] == kLost + "read error), waiting for " + link + "\n")
        << lost[0];
    EXPECT_EQ(logsWith(platform, kBack), std::vector<std::string>{kBack + link + "\n"});

    const auto stopStart = Clock::now();
    EXPECT_EQ(channel.stopChannel(), 0);
    EXPECT_LT(Clock::now() - stopStart, std::chrono::seconds(3));
}

// A hang-up of the terminal (a gadget teardown, a cable pull) while its node stays: the loop
// opens it again and the link carries on.
TEST(Channel, AHungUpTerminalIsOpenedAgain) {
    PtyPeer peer;
    Recorder recorder;
    recorder.onChunk = [&](DevCommunication& channel) { EXPECT_EQ(channel.sendCode(1002), 0); };
    tethytest::FakePlatform platform;
    DevCommunication channel(&platform);
    ASSERT_EQ(channel.initChannel(settingsFor(peer.path), &recorder), 0);
    peer.send("\xE9\x03");
    ASSERT_EQ(peer.receive(2), "\xEA\x03");

    const int slave = ::open(peer.path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    const int error = tethytest::hangUp(slave);
    ::close(slave);
    if (error != 0) {
        GTEST_SKIP() << tethytest::hangUpSkipReason(error);
    }
    ASSERT_TRUE(waitForLogs(platform, kBack, 1));
    peer.send("\xE9\x03");
    EXPECT_EQ(peer.receive(2), "\xEA\x03");
    EXPECT_EQ(platform.logTexts(),
              (std::vector<std::string>{kLost + "hang-up), waiting for " + peer.path + "\n",
                                        kBack + peer.path + "\n"}));
    EXPECT_EQ(channel.stopChannel(), 0);
}

const std::string kUp = "messageLoop - serial link up on ";

// A device that does not open at the start, because it is not there yet or another process
// holds it: reported once, then tried again quietly until it opens, and from then on the
// channel runs as if it had opened at once.
TEST(Channel, ADeviceThatDidNotOpenIsTriedAgainUntilItDoes) {
    const struct {
        const char* name;
        const char* reason;  // the end of the one error line
    } cases[] = {
        {"missing", "read/write permission?\n"},
        {"locked", "(locked by another process: Resource temporarily unavailable)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool missing = std::string(c.name) == "missing";
        tethytest::TempDir dir;
        const std::string link = dir.path() + "/ttyACM0";
        PtyPeer peer;
        int holder = -1;
        if (!missing) {
            ASSERT_EQ(symlink(peer.path.c_str(), link.c_str()), 0);
            holder = ::open(link.c_str(), O_RDWR | O_NOCTTY);
            ASSERT_GE(holder, 0);
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        Recorder recorder;
        recorder.onChunk = [](DevCommunication& channel) { EXPECT_EQ(channel.sendCode(1002), 0); };
        tethytest::FakePlatform platform;
        Capture out(1);
        Capture err(2);
        DevCommunication channel(&platform);
        EXPECT_EQ(channel.initChannel(settingsFor(link), &recorder), 1);
        ASSERT_TRUE(err.waitFor(c.reason));
        expectAllSendsRefused(channel);

        // Time for a retry or two, which must go by unseen (not a wait for an event: a slow
        // machine only retries less often).
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(platform.logTexts(), std::vector<std::string>{});
        const auto released = Clock::now();
        if (missing) {
            ASSERT_EQ(symlink(peer.path.c_str(), link.c_str()), 0);
        } else {
            ::close(holder);
        }
        ASSERT_TRUE(waitForLogs(platform, kUp, 1));
        // One retry a second: the device is answered within two.
        EXPECT_LT(Clock::now() - released, std::chrono::seconds(2));
        peer.send("\xE9\x03");
        EXPECT_EQ(peer.receive(2), "\xEA\x03");
        EXPECT_EQ(recorder.waitFor(1).size(), 1u);

        EXPECT_EQ(channel.stopChannel(), 0);
        EXPECT_EQ(out.finish(),
                  "start messageLoop...\n"
                  "waiting for messageLoop thread exit!!\n"
                  "exit messageLoop\n");
        const std::string errors = err.finish();
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_EQ(platform.logTexts(),
                  (std::vector<std::string>{kUp + link + "\n", "messageLoop - Exit!!!\n"}));
    }
}

// One that never opens: the stop has no receive loop to wait for and says nothing.
TEST(Channel, StopWhileTheDeviceIsAwaitedIsQuietAndQuick) {
    Recorder recorder;
    tethytest::FakePlatform platform;
    DevCommunication channel(&platform);
    {
        Capture err(2);
        EXPECT_EQ(channel.initChannel(settingsFor("/nonexistent/ttyACM9"), &recorder), 1);
        EXPECT_TRUE(std::regex_match(
            err.finish(),
            std::regex(R"(.*serial/SerialPort\.cpp:[0-9]+: Could not open device )"
                       R"(/nonexistent/ttyACM9\. Is the device name correct and do you have )"
                       R"(read/write permission\?\n)")));
    }
    EXPECT_EQ(channel.closePort(), 1);
    Capture out(1);
    Capture err(2);
    const auto start = Clock::now();
    EXPECT_EQ(channel.stopChannel(), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(channel.stopChannel(), 1);
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(platform.logTexts(), std::vector<std::string>{});
}

TEST(UartPortGuard, DriverErrorsBecomeALineAndResultOne) {
    ORLA::UartPort port("/nonexistent/ttyACM9", 1500000);
    std::string data;
    char two[] = {'a', 'b'};
    const struct {
        const char* name;
        std::function<int()> call;
        int result;
        std::string line;  // the end of what standard error shows
    } cases[] = {
        {"open", [&] { return port.open(); }, 1,
         ". Is the device name correct and do you have read/write permission?\n"},
        {"read", [&] { return port.read(data); }, 1, "indicating file has not been opened.\n"},
        {"write", [&] { return port.write("x"); }, 1, "Please call Open() first.\n"},
        {"writeRawCmd", [&] { return port.writeRawCmd(two); }, 1, "Please call Open() first.\n"},
        {"writeRawMsg", [&] { return port.writeRawMsg(1102, two, 2); }, 1,
         "Please call Open() first.\n"},
        {"close", [&] { return port.close(); }, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Capture err(2);
        EXPECT_EQ(c.call(), c.result);
        const std::string text = err.finish();
        if (c.line.empty()) {
            EXPECT_EQ(text, "");
        } else {
            ASSERT_GE(text.size(), c.line.size());
            EXPECT_EQ(text.substr(text.size() - c.line.size()), c.line);
        }
    }
}

}  // namespace
