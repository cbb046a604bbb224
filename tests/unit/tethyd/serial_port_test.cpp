// SPDX-License-Identifier: Apache-2.0
// The driver against a real pseudo terminal: the settings are read back from the slave side
// with termios2, the bytes written are read from the master side.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "PtyRead.h"

#include "serial/SerialPort.h"

namespace {

using serial::SerialPort;
using serial::StandardRate;
using Clock = std::chrono::steady_clock;

// A pty pair. The test keeps its own slave descriptor so that the settings can be read
// back (they belong to the terminal, not to a descriptor).
class Pty {
  public:
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            throw std::runtime_error("no pty");
        }
        path = ptsname(master);
        slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) {
            throw std::runtime_error("no pty slave");
        }
    }
    ~Pty() {
        ::close(slave);
        ::close(master);
    }

    termios2 settings() const {
        termios2 tio{};
        EXPECT_EQ(ioctl(slave, TCGETS2, &tio), 0);
        return tio;
    }
    void apply(const termios2& tio) const { ASSERT_EQ(ioctl(slave, TCSETS2, &tio), 0); }
    // What a gadget teardown or a cable pull does to the terminal: 0, or the errno.
    int hangUp() const { return tethytest::hangUp(slave); }

    void send(const std::string& bytes) const {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What the driver wrote, up to count bytes or until the deadline.
    std::string receive(size_t count) const { return tethytest::readUpTo(master, count); }

    int master = -1;
    int slave = -1;
    std::string path;
};

// Bytes on the wire are compared whole; a marker written after a frame shows where it ends.
const std::string kMarker = "ZZ";
void writeMarker(SerialPort& port) {
    char marker[] = {'Z', 'Z'};
    port.WriteRawCmd(marker);
}

template <typename F>
std::string thrownText(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// The message behind "<path ending in serial/SerialPort.cpp>:<line>: ".
std::string messageAfterThrowSite(const std::string& what) {
    static const std::regex site(R"(^.*serial/SerialPort\.cpp:[1-9][0-9]*: )");
    std::smatch m;
    if (!std::regex_search(what, m, site)) {
        return "<no throw site in: " + what + ">";
    }
    return m.suffix();
}

TEST(SerialPortSettings, RawModeAtAnyRateKeepsWhatItDoesNotOwn) {
    Pty pty;
    // Start from a cooked, flow-controlled terminal so that every cleared bit is visible.
    termios2 dirty = pty.settings();
    dirty.c_cflag = (dirty.c_cflag & ~CSIZE) | CS7 | CSTOPB | CRTSCTS;
    dirty.c_oflag = OPOST | ONLCR;
    dirty.c_iflag |= IXON | IXOFF | IXANY | BRKINT | ISTRIP | INLCR | IGNCR | ICRNL | IUTF8;
    dirty.c_lflag |= ICANON | ISIG | ECHO | ECHOE | ECHONL | IEXTEN;
    dirty.c_cc[VINTR] = 0x05;
    pty.apply(dirty);

    SerialPort port(pty.path, 1500000);
    port.SetTimeout(1000);
    port.Open();
    const termios2 tio = pty.settings();

    EXPECT_EQ(tio.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
    EXPECT_EQ(tio.c_ispeed, 1500000u);
    EXPECT_EQ(tio.c_ospeed, 1500000u);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (CSTOPB | CRTSCTS | PARENB), 0u);
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(tio.c_oflag, 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR |
                             IGNCR | ICRNL),
              0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ISIG | ECHO | ECHOE | ECHONL), 0u);
    // Not the driver's business: left as they were.
    EXPECT_TRUE(tio.c_iflag & IUTF8);
    EXPECT_TRUE(tio.c_lflag & IEXTEN);
    EXPECT_EQ(tio.c_cc[VINTR], 0x05);
}

TEST(SerialPortSettings, StandardRatesComeFromTheTable) {
    const struct {
        StandardRate index;
        unsigned rate;
    } cases[] = {{StandardRate::B_9600, 9600},
                 {StandardRate::B_115200, 115200},
                 {StandardRate::B_460800, 460800}};
    for (const auto& c : cases) {
        Pty pty;
        SerialPort port(pty.path, c.index);
        port.Open();
        const termios2 tio = pty.settings();
        EXPECT_EQ(tio.c_ispeed, c.rate);
        EXPECT_EQ(tio.c_ospeed, c.rate);
        EXPECT_EQ(tio.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
    }

    // An index past the table is refused before anything reaches the terminal.
    Pty pty;
    const speed_t before = pty.settings().c_ospeed;
    SerialPort port(pty.path, static_cast<StandardRate>(20));
    try {
        port.Open();
        ADD_FAILURE() << "no throw";
    } catch (const serial::Exception& e) {
        EXPECT_EQ(messageAfterThrowSite(e.what()),
                  "baudRate passed to void serial::SerialPort::ConfigureTermios() "
                  "unrecognized.");
    }
    EXPECT_EQ(pty.settings().c_ospeed, before);
}

TEST(SerialPortSettings, ReadTimingFollowsTheTimeout) {
    const struct {
        int32_t timeout;
        int vmin;
        int vtime;
    } cases[] = {{-1, 1, 0}, {0, 0, 0}, {50, 0, 0}, {1000, 0, 10}, {25500, 0, 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        Pty pty;
        SerialPort port(pty.path, 1500000);
        port.SetTimeout(c.timeout);
        port.Open();
        const termios2 tio = pty.settings();
        EXPECT_EQ(tio.c_cc[VMIN], c.vmin);
        EXPECT_EQ(tio.c_cc[VTIME], c.vtime);
    }
}

TEST(SerialPortErrors, TimeoutRefusals) {
    SerialPort port("/dev/null", 1500000);
    EXPECT_EQ(messageAfterThrowSite(thrownText([&] { port.SetTimeout(-2); })),
              "timeout_ms provided to void serial::SerialPort::SetTimeout(int32_t) was < -1, "
              "which is invalid.");
    EXPECT_EQ(messageAfterThrowSite(thrownText([&] { port.SetTimeout(25501); })),
              "timeout_ms provided to void serial::SerialPort::SetTimeout(int32_t) was > 25500, "
              "which is invalid.");

    // While open the timeout is refused and kept: a reopen still gets the old timing.
    Pty pty;
    SerialPort open(pty.path, 1500000);
    open.SetTimeout(1000);
    open.Open();
    EXPECT_EQ(messageAfterThrowSite(thrownText([&] { open.SetTimeout(50); })),
              "void serial::SerialPort::SetTimeout(int32_t) called while state == OPEN.");
    open.Close();
    open.Open();
    EXPECT_EQ(pty.settings().c_cc[VTIME], 10);
}

TEST(SerialPortErrors, ExceptionTextShowsTheThrowSite) {
    const serial::Exception e("src/serial/SerialPort.cpp", 42, "broken");
    EXPECT_STREQ(e.what(), "src/serial/SerialPort.cpp:42: broken");
    EXPECT_STREQ(e.std::runtime_error::what(), "broken");
}

TEST(SerialPortErrors, OpeningFails) {
    SerialPort missing("/nonexistent/ttyACM7", 1500000);
    EXPECT_EQ(messageAfterThrowSite(thrownText([&] { missing.Open(); })),
              "Could not open device /nonexistent/ttyACM7. Is the device name correct and do "
              "you have read/write permission?");
    // Still closed: a send is refused as on a port that never opened.
    EXPECT_NE(thrownText([&] { missing.Write("x"); }).find("state != OPEN"), std::string::npos);

    SerialPort unnamed("", 1500000);
    EXPECT_EQ(messageAfterThrowSite(thrownText([&] { unnamed.Open(); })),
              "Attempted to open file when file path has not been assigned to.");
}

// A second daemon on the same link would split the peer's requests with the first: the port
// that one holds does not open again, neither on start nor on a reopen, until it is closed.
TEST(SerialPortErrors, APortThatIsHeldDoesNotOpenAgain) {
    Pty pty;
    SerialPort first(pty.path, 1500000);
    first.Open();
    SerialPort second(pty.path, 1500000);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(messageAfterThrowSite(thrownText([&] { second.Open(); })),
                  "Could not open device " + pty.path +
                      ". Is the device name correct and do you have read/write permission? "
                      "(locked by another process: Resource temporarily unavailable)");
        EXPECT_NE(thrownText([&] { second.Write("x"); }).find("state != OPEN"), std::string::npos);
    }
    first.Close();
    second.Open();
    EXPECT_NE(thrownText([&] { first.Open(); }).find("locked by another process"),
              std::string::npos);
    second.Write("x");
    EXPECT_EQ(pty.receive(1), "x");
}

TEST(SerialPortErrors, ClosedPortRefusesIo) {
    char two[] = {'a', 'b'};
    const struct {
        const char* signature;
        std::function<void(SerialPort&)> call;
    } sends[] = {
        {"void serial::SerialPort::Write(const std::string&)",
         [](SerialPort& p) { p.Write("abc"); }},
        {"void serial::SerialPort::WriteRawCmd(char*)", [&](SerialPort& p) { p.WriteRawCmd(two); }},
        {"void serial::SerialPort::WriteRawMsg(uint16_t, char*, int32_t)",
         [&](SerialPort& p) { p.WriteRawMsg(1102, two, 2); }},
    };

    Pty pty;
    SerialPort never(pty.path, 1500000);
    SerialPort closed(pty.path, 1500000);
    closed.Open();
    closed.Close();
    EXPECT_NO_THROW(closed.Close());
    EXPECT_NO_THROW(never.Close());
    for (SerialPort* port : {&never, &closed}) {
        for (const auto& send : sends) {
            EXPECT_EQ(messageAfterThrowSite(thrownText([&] { send.call(*port); })),
                      std::string(send.signature) +
                          " called but state != OPEN. Please call Open() first.");
        }
        // Read refuses before any system call.
        std::string data = "stale";
        EXPECT_EQ(messageAfterThrowSite(thrownText([&] { port->Read(data); })),
                  "Read() was called but file descriptor (fileDesc) was 0, indicating file has "
                  "not been opened.");
        EXPECT_EQ(data, "");
    }
    // Nothing reached the terminal before the marker.
    SerialPort marker(pty.path, 1500000);
    marker.Open();
    writeMarker(marker);
    EXPECT_EQ(pty.receive(kMarker.size()), kMarker);
}

TEST(SerialPortIo, ReadWithoutDataReturnsEmptyAfterTheTimeout) {
    Pty pty;
    SerialPort port(pty.path, 1500000);
    port.SetTimeout(1000);
    port.Open();
    std::string data = "stale";
    const auto start = Clock::now();
    port.Read(data);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(data, "");
    EXPECT_GE(waited, std::chrono::milliseconds(500));
    EXPECT_LE(waited, std::chrono::seconds(5));
}

TEST(SerialPortIo, ProgramsTheDaemonStartsDoNotInheritThePort) {
    Pty pty;
    SerialPort port(pty.path, 1500000);
    port.Open();
    // The child lists where its descriptors lead; none may be the link.
    const std::string command =
        "ls -l /proc/self/fd/ 2>/dev/null | grep -c -- '-> " + pty.path + "$'";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    char count[16] = {};
    ASSERT_NE(fgets(count, sizeof count, child), nullptr);
    pclose(child);
    EXPECT_EQ(std::string(count), "0\n");
}

TEST(SerialPortIo, AFailedSystemWriteReportsItsReason) {
    Pty pty;
    SerialPort port(pty.path, 1500000);
    port.Open();
    if (const int error = pty.hangUp()) {
        GTEST_SKIP() << tethytest::hangUpSkipReason(error);
    }
    char two[] = {'a', 'b'};
    const std::function<void()> writes[] = {
        [&] { port.Write("x"); },
        [&] { port.WriteRawCmd(two); },
        [&] { port.WriteRawMsg(1102, two, 2); },
    };
    for (const auto& write : writes) {
        try {
            testing::internal::CaptureStdout();
            write();
            ADD_FAILURE() << "no throw";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(EIO, std::system_category()));
        }
        (void)testing::internal::GetCapturedStdout();
    }
}

// A hung-up terminal reads as empty at once, like a timeout that did not wait: HungUp tells
// the two apart.
TEST(SerialPortIo, HungUpTellsAHangUpFromATimeout) {
    Pty pty;
    SerialPort port(pty.path, 1500000);
    EXPECT_TRUE(port.HungUp());  // nothing open
    port.SetTimeout(1000);
    port.Open();
    EXPECT_FALSE(port.HungUp());
    pty.send("x");
    EXPECT_FALSE(port.HungUp());  // waiting data is no hang-up
    if (const int error = pty.hangUp()) {
        GTEST_SKIP() << tethytest::hangUpSkipReason(error);
    }
    EXPECT_TRUE(port.HungUp());
    std::string data = "stale";
    port.Read(data);
    EXPECT_EQ(data, "");
    port.Close();
    EXPECT_TRUE(port.HungUp());
}

TEST(SerialPortIo, ReadKeepsZeroBytes) {
    Pty pty;
    SerialPort port(pty.path, 1500000);
    port.SetTimeout(1000);
    port.Open();
    const std::string sent(
        "\x79\x05"
        "a\0b\0\xff",
        7);
    pty.send(sent);
    std::string got;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (got.size() < sent.size() && Clock::now() < deadline) {
        std::string data;
        port.Read(data);
        got += data;
    }
    EXPECT_EQ(got, sent);
}

TEST(SerialPortIo, FramesOnTheWire) {
    const struct {
        uint16_t code;
        std::string payload;
        int32_t length;
        std::string wire;
    } cases[] = {
        {1102, "abc", 3,
         std::string("\x4E\x04"
                     "abc",
                     5)},
        {1102, "abc", 0, std::string("\x4E\x04", 2)},
        // The payload ends at its first zero byte; the rest of the frame is zero-filled.
        {1102, std::string("ab\0cd", 5), 5,
         std::string("\x4E\x04"
                     "ab\0\0\0",
                     7)},
        // Longer than a reply usually is.
        {1102, std::string(600, 'p'), 600, "\x4E\x04" + std::string(600, 'p')},
        // A zero low code byte must not swallow the payload.
        {0x0C00, "xy", 2,
         std::string("\x00\x0C"
                     "xy",
                     4)},
    };
    Pty pty;
    SerialPort port(pty.path, 1500000);
    port.SetTimeout(1000);
    port.Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire.size());
        std::string payload = c.payload;
        port.WriteRawMsg(c.code, payload.data(), c.length);
        writeMarker(port);
        EXPECT_EQ(pty.receive(c.wire.size() + kMarker.size()), c.wire + kMarker);
    }

    char code[] = {'\x7A', '\x05'};
    port.WriteRawCmd(code);
    port.Write("pair,a,b");
    writeMarker(port);
    EXPECT_EQ(pty.receive(12), "\x7A\x05pair,a,b" + kMarker);
}

}  // namespace
