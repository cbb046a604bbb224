// SPDX-License-Identifier: Apache-2.0
// The peer library inside a larger program: ports of its own, no signal handlers, nothing the
// device sent dropped, requests refused before they are sent, an event loop's step, threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SecretMask.h"
#include "tethy/Peer.h"

namespace {

namespace peer = tethy::peer;
using namespace std::chrono_literals;

constexpr int kWaitMs = 20000;  // generous: the machine may be loaded

struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
    Pty() {
        char name[128];
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            path = name;
        }
    }
    ~Pty() {
        ::close(master);
        ::close(slave);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    tcflag_t lflag() const {
        struct termios t {};
        ::tcgetattr(slave, &t);
        return t.c_lflag;
    }
    void setLflag(tcflag_t flags) const {
        struct termios t {};
        ::tcgetattr(slave, &t);
        t.c_lflag = flags;
        ::tcsetattr(slave, TCSANOW, &t);
    }
    // What the peer wrote, once anything is there.
    std::string read(int waitMs = kWaitMs) const {
        struct pollfd p = {master, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) {
            return {};
        }
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    void write(const std::string& bytes) const {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
};

std::unique_ptr<peer::Peer> openPeer(const Pty& pty) {
    std::string error;
    peer::Peer::OpenFailure why{};
    auto p = peer::Peer::open(pty.path, 1500000, error, why);
    EXPECT_NE(p, nullptr) << error;
    return p;
}

// A device that answers the next request with `reply`, from a thread of its own.
std::thread answer(const Pty& pty, const std::string& reply) {
    return std::thread([&pty, reply] {
        if (!pty.read().empty()) {
            pty.write(reply);
        }
    });
}

const std::string k1002 = tethy::protocol::frame(1002);
const std::string k1202 = tethy::protocol::frame(1202);

TEST(PeerPort, EachPutsBackItsOwnSettings) {
    Pty a;
    Pty b;
    a.setLflag(ICANON | ECHO | ISIG | IEXTEN | ECHOE);
    b.setLflag(ECHO);
    const tcflag_t foundA = a.lflag();
    const tcflag_t foundB = b.lflag();
    auto peerA = openPeer(a);
    auto peerB = openPeer(b);
    ASSERT_TRUE(peerA && peerB);
    EXPECT_EQ(a.lflag() & (ICANON | ECHO | ISIG), 0u) << "raw while open";
    peerA.reset();
    EXPECT_EQ(a.lflag(), foundA);
    EXPECT_EQ(b.lflag() & (ICANON | ECHO | ISIG), 0u) << "the other port stays raw";
    peerB.reset();
    EXPECT_EQ(b.lflag(), foundB);
}

TEST(PeerPort, RestoreOpenPortsPutsEveryPortBackAndLeavesThemOpen) {
    Pty a;
    Pty b;
    a.setLflag(ICANON | ECHO);
    b.setLflag(ECHO | ISIG);
    const tcflag_t foundA = a.lflag();
    const tcflag_t foundB = b.lflag();
    auto peerA = openPeer(a);
    auto peerB = openPeer(b);
    ASSERT_TRUE(peerA && peerB);
    peer::restoreOpenPorts();
    EXPECT_EQ(a.lflag(), foundA);
    EXPECT_EQ(b.lflag(), foundB);
    EXPECT_GE(::fcntl(peerA->fileno(), F_GETFD), 0);
}

std::atomic<int> gTerms{0};
void countTerm(int) {
    ++gTerms;
}

TEST(PeerPort, InstallsNoSignalHandler) {
    struct sigaction mine {};
    mine.sa_handler = countTerm;
    sigemptyset(&mine.sa_mask);
    struct sigaction before[3];
    const int sigs[] = {SIGTERM, SIGINT, SIGHUP};
    for (int i = 0; i < 3; ++i) {
        ::sigaction(sigs[i], &mine, &before[i]);
    }
    Pty pty;
    auto p = openPeer(pty);
    ASSERT_TRUE(p);
    ::raise(SIGTERM);
    EXPECT_EQ(gTerms.load(), 1) << "the program's handler runs while a Peer is open";
    p.reset();
    ::raise(SIGTERM);
    EXPECT_EQ(gTerms.load(), 2) << "and after it is gone";
    for (int i = 0; i < 3; ++i) {
        struct sigaction now {};
        ::sigaction(sigs[i], &before[i], &now);
        EXPECT_EQ(now.sa_handler, countTerm) << sigs[i];
    }
}

TEST(PeerPort, MissingNodeAndReconnectWhenItComes) {
    const std::string link = "/tmp/tethy-peer-test-" + std::to_string(::getpid());
    ::unlink(link.c_str());
    std::string error;
    peer::Peer::OpenFailure why{};
    EXPECT_EQ(peer::Peer::open(link, 1500000, error, why), nullptr);
    EXPECT_EQ(why, peer::Peer::OpenFailure::Missing) << error;
    EXPECT_EQ(peer::Peer::reconnect(link, 1500000, peer::Clock::now() + 50ms, error, why), nullptr);
    Pty pty;
    std::thread appears([&] {
        std::this_thread::sleep_for(200ms);  // the node comes while reconnect waits
        ASSERT_EQ(::symlink(pty.path.c_str(), link.c_str()), 0);
    });
    auto p = peer::Peer::reconnect(link, 1500000, peer::Clock::now() + 20s, error, why);
    appears.join();
    ::unlink(link.c_str());
    ASSERT_NE(p, nullptr) << error;
    std::thread device = answer(pty, k1002);
    EXPECT_EQ(p->request(1001).result, peer::Result::Reply);
    device.join();
}

TEST(PeerExchange, ARequestOverTheLimitIsRefusedUnsent) {
    Pty pty;
    auto p = openPeer(pty);
    ASSERT_TRUE(p);
    const std::string payload(254, 'x');  // 256 bytes with the code
    const peer::Exchange e = p->request(2111, payload, 1s);
    EXPECT_EQ(e.result, peer::Result::RequestTooLong);
    EXPECT_NE(e.error.find("256 bytes"), std::string::npos) << e.error;
    std::string error;
    EXPECT_FALSE(p->send(tethy::protocol::frame(2111, payload), peer::Clock::now() + 1s, error));
    EXPECT_EQ(pty.read(100), "") << "nothing was written";
    // 255 bytes go out.
    std::thread device = answer(pty, tethy::protocol::frame(2112));
    EXPECT_EQ(p->request(2111, payload.substr(1), 5s).result, peer::Result::Reply);
    device.join();
}

TEST(PeerExchange, NothingUnaskedIsDropped) {
    Pty pty;
    auto p = openPeer(pty);
    ASSERT_TRUE(p);
    pty.write(k1202);  // the report after a reboot, before anyone asked
    // A request without a place for what waited, and an unasked frame in the reply's read.
    std::thread device = answer(pty, k1002 + tethy::protocol::frame(2403));
    const peer::Exchange e = p->request(1001, "", 5s);
    device.join();
    ASSERT_EQ(e.result, peer::Result::Reply);
    EXPECT_EQ(e.reply.code, 1002);
    const peer::Unasked u = p->waiting();
    ASSERT_EQ(u.frames.size(), 2u);
    EXPECT_EQ(u.frames[0].code, 1202);
    EXPECT_EQ(u.frames[1].code, 2403);
    EXPECT_TRUE(p->waiting().empty()) << "taken off the queue";
    // listen finds a queued report.
    pty.write(k1202);
    const peer::Exchange report = p->listen({1202, 1203}, peer::Clock::now() + 5s);
    EXPECT_EQ(report.result, peer::Result::Reply);
    EXPECT_EQ(report.reply.code, 1202);
}

TEST(PeerExchange, AFloodIsBoundedInBytesAndCounted) {
    Pty pty;
    auto p = openPeer(pty);
    ASSERT_TRUE(p);
    const std::size_t frames = peer::kMaxWaitingBytes / 2;
    std::thread device([&] {
        std::string flood;
        for (std::size_t i = 0; i < frames; ++i) {
            flood += k1202;
        }
        for (std::size_t at = 0; at < flood.size(); at += 4096) {
            pty.write(flood.substr(at, 4096));
        }
        pty.write(tethy::protocol::frame(2402));
    });
    const peer::Exchange e = p->listen({2402}, peer::Clock::now() + 20s);
    device.join();
    EXPECT_EQ(e.result, peer::Result::Reply);
    // A queued frame is found behind those pushed out.
    EXPECT_EQ(p->listen({1202}, peer::Clock::now()).result, peer::Result::Reply);
    const peer::Unasked u = p->waiting();
    EXPECT_LE(u.frames.size() * (2 + sizeof(peer::Frame)), peer::kMaxWaitingBytes);
    EXPECT_EQ(u.frames.size() + 1 + u.pushedOut, frames);
    EXPECT_GT(u.pushedOut, 0u);
}

TEST(PeerExchange, TraceMasksKeysUnlessAsked) {
    for (const bool show : {false, true}) {
        Pty pty;
        auto p = openPeer(pty);
        ASSERT_TRUE(p);
        char* text = nullptr;
        std::size_t size = 0;
        std::FILE* out = ::open_memstream(&text, &size);
        p->trace(out, show);
        const std::string payload = peer::jsonPayload({{"essid", "n"}, {"psk", "AB"}});
        std::string error;
        ASSERT_TRUE(p->send(tethy::protocol::frame(1101, payload), peer::Clock::now() + 5s, error));
        ASSERT_NE(pty.read(), "");
        std::thread device =
            answer(pty, tethy::protocol::frame(3202) + "#{\"WIFIPWD\":\"CD\",\"X\":\"E\"}");
        EXPECT_EQ(p->request(3201, "", 5s).result, peer::Result::Reply);
        device.join();
        p->trace(nullptr);
        std::fclose(out);
        const std::string trace(text, size);
        std::free(text);
        // "AB" and "CD" are 41 42 and 43 44; "n" and "E" stay.
        EXPECT_EQ(trace.find("41 42") == std::string::npos, !show) << trace;
        EXPECT_EQ(trace.find("43 44") == std::string::npos, !show) << trace;
        EXPECT_EQ(trace.find("** **") != std::string::npos, !show) << trace;
        EXPECT_NE(trace.find(" 6e "), std::string::npos) << trace;
        EXPECT_NE(trace.find(" 45 "), std::string::npos) << trace;
        EXPECT_EQ(trace.rfind("tethy-peer: trace ", 0), 0u) << trace;
    }
}

TEST(PeerLoop, StepDrivenByPoll) {
    Pty pty;
    auto p = openPeer(pty);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->nextStepMs(), -1);
    // A code without text, a reply whose text comes in two reads, a stray byte, a bare code
    // whose kind has text (closed after a quiet spell).
    const std::string text = "#{\"RK_VERSION\":\"1.2.3.4\"}";
    std::thread device([&] {
        pty.write(k1002 + tethy::protocol::frame(1802) + text.substr(0, 9));
        std::this_thread::sleep_for(50ms);
        pty.write(text.substr(9) + "\x7f" + tethy::protocol::frame(1802));
    });
    std::vector<peer::Frame> frames;
    std::size_t stray = 0;
    const auto deadline = peer::Clock::now() + 20s;
    while (frames.size() < 3 && peer::Clock::now() < deadline) {
        struct pollfd pfd = {p->fileno(), POLLIN, 0};
        const int next = p->nextStepMs();
        ::poll(&pfd, 1, next < 0 ? 1000 : next);
        peer::Step s = p->step();
        ASSERT_FALSE(s.hungUp) << s.error;
        stray += s.strayBytes;
        frames.insert(frames.end(), s.frames.begin(), s.frames.end());
    }
    device.join();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].code, 1002);
    EXPECT_EQ(frames[1].code, 1802);
    EXPECT_EQ(frames[1].text, text);
    EXPECT_EQ(frames[2].code, 1802);
    EXPECT_EQ(frames[2].text, "");
    EXPECT_EQ(stray, 1u);
    EXPECT_EQ(p->nextStepMs(), -1);
}

TEST(PeerThreads, TwoPeersInTwoThreads) {
    Pty a;
    Pty b;
    auto run = [](const Pty& pty, int rounds, std::atomic<int>& ok) {
        auto p = openPeer(pty);
        if (!p) {
            return;
        }
        std::thread device([&pty, rounds] {
            for (int i = 0; i < rounds; ++i) {
                if (pty.read().empty()) {
                    return;
                }
                pty.write(k1002);
            }
        });
        for (int i = 0; i < rounds; ++i) {
            ok += p->request(1001, "", 5s).result == peer::Result::Reply ? 1 : 0;
        }
        device.join();
    };
    std::atomic<int> ok{0};
    std::thread ta(run, std::cref(a), 50, std::ref(ok));
    std::thread tb(run, std::cref(b), 50, std::ref(ok));
    ta.join();
    tb.join();
    EXPECT_EQ(ok.load(), 100);
}

TEST(SecretMask, FindsKeyValuesHoweverTheyAreSplitOrSpelt) {
    const std::string text = R"(#{"essid":"psk","psk":"a\"b","\u0070sk":"cd","WIFIPWD" : "ef"})";
    std::string masked;
    for (std::size_t split = 1; split < text.size(); split += 7) {
        peer::SecretMask mask;
        std::vector<bool> flags = mask.next(text.substr(0, split));
        const std::vector<bool> rest = mask.next(text.substr(split));
        flags.insert(flags.end(), rest.begin(), rest.end());
        std::string shown;
        for (std::size_t i = 0; i < text.size(); ++i) {
            shown.push_back(flags[i] ? '*' : text[i]);
        }
        if (masked.empty()) {
            masked = shown;
        }
        EXPECT_EQ(shown, masked) << split;
    }
    EXPECT_EQ(masked, R"(#{"essid":"psk","psk":"****","\u0070sk":"**","WIFIPWD" : "**"})");
}

}  // namespace
