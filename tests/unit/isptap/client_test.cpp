// SPDX-License-Identifier: Apache-2.0
// DumpClient against a local socket service: framing, incomplete replies, and the state
// and messages after an open that failed.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "DumpClient.h"
#include "TestFiles.h"

namespace {

using namespace isptap;

using isptaptest::TempDir;

// A listening local socket; the client's connect completes against the backlog, so one
// thread can play both sides.
class LocalService {
  public:
    explicit LocalService(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 listen(fd_, 1) == 0;
    }
    ~LocalService() {
        hangUp();
        close(fd_);
    }
    bool bound() const { return bound_; }
    bool accept() { return (peer_ = ::accept(fd_, nullptr, nullptr)) >= 0; }
    std::string read(size_t length) {
        std::string data(length, '\0');
        EXPECT_TRUE(DumpClient::receiveBuffer(peer_, data.data(), length));
        return data;
    }
    void write(const std::string& data) {
        ASSERT_EQ(::write(peer_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    void hangUp() {
        if (peer_ >= 0) {
            close(peer_);
            peer_ = -1;
        }
    }

  private:
    int fd_ = -1;
    int peer_ = -1;
    bool bound_ = false;
};

std::string stdoutOf(const std::function<void()>& action) {
    testing::internal::CaptureStdout();
    action();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

class DumpClientLocal : public testing::Test {
  protected:
    // The order of the members matters: the path needs the directory, the service binds to the
    // path. Destruction runs backwards, so the client goes first and the directory is removed
    // after the listening socket is closed.
    TempDir dir;
    std::string socketPath = dir.file("dump.sock");
    LocalService service{socketPath};
    DumpClient client;

    void connect() {
        ASSERT_TRUE(service.bound());
        client.init(("domain://" + socketPath).c_str());
        ASSERT_EQ(client.state(), DumpClient::State::Connected);
        ASSERT_TRUE(service.accept());
    }
};

TEST_F(DumpClientLocal, OneRequestAndOneReply) {
    connect();
    EXPECT_TRUE(client.sendDump(5, "payload", 7));
    // Fifteen bytes: the tag 5 and the length 7, each as four bytes with the low one first, then
    // the seven of the payload. The explicit size keeps the zeros in the expected string.
    EXPECT_EQ(service.read(15), std::string("\x05\0\0\0\x07\0\0\0payload", 15));

    // Tag 0x2a is 42 and the length is 4. The body carries a zero byte and a newline, so a reader
    // that stopped at either would fail the comparison below.
    service.write(std::string("\x2a\0\0\0\x04\0\0\0a\0b\n", 12));
    uint32_t tag = 0, length = 0;
    EXPECT_TRUE(client.receiveDumpMessage(&tag, &length));
    EXPECT_EQ(tag, 42u);
    ASSERT_EQ(length, 4u);
    char body[4];
    EXPECT_TRUE(client.receiveDump(body, sizeof body));
    EXPECT_EQ(std::string(body, 4), std::string("a\0b\n", 4));
}

TEST_F(DumpClientLocal, IncompleteReplyFails) {
    connect();
    // A header takes eight bytes and only six are sent. Hanging up then gives the client an end of
    // stream in the middle of the length.
    service.write(std::string("\x01\0\0\0\x10\0", 6));
    service.hangUp();
    uint32_t tag = 0, length = 0;
    EXPECT_FALSE(client.receiveDumpMessage(&tag, &length));
}

TEST_F(DumpClientLocal, BodyCutShortFails) {
    connect();
    // The header is whole and announces eight bytes of body, so reading it succeeds; only three
    // bytes follow, and the failure must come from receiveDump.
    service.write(std::string("\x01\0\0\0\x08\0\0\0abc", 11));
    service.hangUp();
    uint32_t tag = 0, length = 0;
    ASSERT_TRUE(client.receiveDumpMessage(&tag, &length));
    char body[8];
    EXPECT_FALSE(client.receiveDump(body, length));
}

// With standard input closed the socket may be created as descriptor 0: it is still a
// connection, and it is kept off the standard descriptors.
TEST_F(DumpClientLocal, ConnectedWithStandardInputClosed) {
    // The copy is what brings standard input back. The fixture's connect() is not used here,
    // because its assertions would run while descriptor 0 is still closed.
    int savedInput = dup(STDIN_FILENO);
    ASSERT_GE(savedInput, 0);
    close(STDIN_FILENO);
    client.init(("domain://" + socketPath).c_str());
    // Restored before anything is asserted, so an early return cannot leave later tests without
    // standard input. dup2 also replaces whatever sits on descriptor 0: a client socket left there
    // would be lost, and the exchange below would fail.
    dup2(savedInput, STDIN_FILENO);
    close(savedInput);
    ASSERT_EQ(client.state(), DumpClient::State::Connected);
    ASSERT_TRUE(service.accept());
    EXPECT_GT(client.sock(), STDERR_FILENO);
    EXPECT_TRUE(client.sendDump(5, "x", 1));
    EXPECT_EQ(service.read(9), std::string("\x05\0\0\0\x01\0\0\0x", 9));
}

struct NotConnectedCase {
    std::string uri;
    std::string initMessage;
    DumpClient::State state;
    std::string sendMessage;
};

// init comes as a function so that a case can change the surroundings of the call, as the
// descriptor test does. What it prints is compared in full, down to the blank before the newline.
void expectNotConnected(DumpClient& client, const NotConnectedCase& c,
                        const std::function<void()>& init) {
    EXPECT_EQ(stdoutOf(init), c.initMessage) << c.uri;
    EXPECT_EQ(client.state(), c.state) << c.uri;
    // Starts as true, so the false expected below can only come from sendDump.
    bool sent = true;
    EXPECT_EQ(stdoutOf([&] { sent = client.sendDump(5, "x", 1); }), c.sendMessage) << c.uri;
    EXPECT_FALSE(sent) << c.uri;
}

const char kNotInitialized[] = "sendDump: not initialized \n";
const char kSendFailed[] = "sendDump: send_message failed\n";

// A connect that fails leaves the same state on both transports.
TEST(DumpClientNotConnected, SendsNothingAndSaysWhy) {
    TempDir dir;
    // The state tells how far init got. A connect that was tried and failed gives Failed; a
    // missing or unusable port, or an unknown scheme, gives NotInitialized, and sendDump words its
    // refusal accordingly. 65536 is one above the highest port.
    const NotConnectedCase cases[] = {
        {"domain://" + dir.file("absent.sock"), "init: connect failed \n",
         DumpClient::State::Failed, kSendFailed},
        {"tcp://localhost:4894", "connect failed, reason: Invalid argument \n",
         DumpClient::State::Failed, kSendFailed},
        {"tcp://127.0.0.1", "Port missing in uri \n", DumpClient::State::NotInitialized,
         kNotInitialized},
        {"tcp://127.0.0.1:0", "Port missing in uri \n", DumpClient::State::NotInitialized,
         kNotInitialized},
        {"tcp://127.0.0.1:65536", "Port missing in uri \n", DumpClient::State::NotInitialized,
         kNotInitialized},
        {"unknown://x", "", DumpClient::State::NotInitialized, kNotInitialized},
    };
    for (const NotConnectedCase& c : cases) {
        DumpClient client;
        expectNotConnected(client, c, [&] { client.init(c.uri.c_str()); });
    }
}

// No descriptor left: each transport names its own address family.
TEST(DumpClientNotConnected, SocketThatCannotBeCreated) {
    TempDir dir;
    const NotConnectedCase cases[] = {
        {"tcp://127.0.0.1:4894", "init: socket(AF_INET, SOCK_STREAM, 0) failed\n",
         DumpClient::State::Failed, kSendFailed},
        {"domain://" + dir.file("absent.sock"), "init: socket(AF_UNIX, SOCK_STREAM, 0) failed \n",
         DumpClient::State::Failed, kSendFailed},
    };
    for (const NotConnectedCase& c : cases) {
        DumpClient client;
        expectNotConnected(client, c, [&] {
            rlimit saved{};
            ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
            // dup returns the lowest free number, and closing it frees that number again. This is
            // measured inside the captured call because capturing standard output takes
            // descriptors of its own.
            int lowestFree = dup(STDIN_FILENO);
            ASSERT_GE(lowestFree, 0);
            close(lowestFree);
            rlimit tight = saved;
            // The limit is one more than the highest number allowed. If the lowest free descriptor
            // is 5, a limit of 5 permits 0 to 4, all in use, so the next socket() fails. Only the
            // soft limit is lowered, which lets the process raise it again.
            tight.rlim_cur = static_cast<rlim_t>(lowestFree);
            // UBSan checks the object's type on every member call, with a pipe when it has
            // not seen it before: let it see it while descriptors are still to be had.
            EXPECT_EQ(client.state(), DumpClient::State::NotInitialized);
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
            client.init(c.uri.c_str());
            // Restored before the captured output is read back, since that opens a file.
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        });
    }
}

}  // namespace
