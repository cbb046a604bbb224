// The real tethyctl binary against a fake device: the test holds the master side of a pty and
// plays the daemon, the tool opens the slave side as its serial device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Protocol.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWaitMs = 20000;  // generous: the machine may be loaded

struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;

    Pty() {
        char name[128];
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            path = name;
            ::fcntl(master, F_SETFD, FD_CLOEXEC);
            ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        }
    }
    ~Pty() {
        ::close(master);
        ::close(slave);
    }
};

int msLeft(Clock::time_point deadline) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

// One read, as the daemon does: whatever is there once anything is there.
std::string readChunk(int fd, int waitMs = kWaitMs) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0 || (p.revents & POLLIN) == 0) {
        return {};
    }
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Reads until `text` has been seen or the deadline passes; returns all that was read.
std::string readUntil(int fd, const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    std::string all;
    while (all.find(text) == std::string::npos && msLeft(deadline) > 0) {
        const std::string chunk = readChunk(fd, msLeft(deadline));
        if (chunk.empty()) {
            break;
        }
        all += chunk;
    }
    return all;
}

void writeAll(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Starts tethyctl with `args` and a clean environment plus `env`; `device` plays the other end
// while it runs. `controllingTty` (a pty slave path) becomes the tool's /dev/tty.
ToolRun runTool(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::function<void()>& device, const std::string& controllingTty = "") {
    int out[2];
    int err[2];
    ToolRun run;
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return run;
    }
    std::vector<std::string> argvText = {TETHYCTL_BINARY};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<std::string> envText = {"PATH=/usr/bin:/bin"};
    envText.insert(envText.end(), env.begin(), env.end());
    std::vector<char*> argv;
    for (auto& a : argvText) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();  // no terminal unless the test gives one
        if (!controllingTty.empty()) {
            const int tty = ::open(controllingTty.c_str(), O_RDWR);
            ::ioctl(tty, TIOCSCTTY, 0);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (device) {
        device();
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sink[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0 && msLeft(deadline) > 0) {
        if (::poll(p, 2, msLeft(deadline)) <= 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd >= 0 && p[i].revents != 0) {
                char buf[4096];
                const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sink[i]->append(buf, static_cast<std::size_t>(n));
                } else {
                    p[i].fd = -1;
                    --open;
                }
            }
        }
    }
    if (open > 0) {
        ::kill(pid, SIGKILL);
        ADD_FAILURE() << "tethyctl did not finish";
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

struct Exchange {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string request;
    std::string reply;  // empty: the device stays silent
    int status;
    std::string out;
    const char* errHas;
};

// Reply codes 1002 and 1302 hold the bytes 0x03 (VINTR) and 0x16 (VLNEXT), the raw request
// holds CR and LF: a link that is not raw in both directions changes or eats them.
TEST(Link, OneRequestOneReply) {
    const std::string pairJson =
        "#{\"essid\":\"net\",\"wifisec\":\"wpa2psk/aes\",\"psk\":\"p\\u0023ss\\\"w\","
        "\"target_addr\":\"10.0.0.2\"}";
    const std::vector<std::string> pairArgs = {"pair",        "--essid",  "net",     "--wifisec",
                                               "wpa2psk/aes", "--target", "10.0.0.2"};
    std::vector<std::string> pairArgv = pairArgs;
    pairArgv.insert(pairArgv.end(), {"--psk", "p#ss\"w"});
    const Exchange cases[] = {
        {"alive", {"alive"}, {}, "\xE9\x03", "\xEA\x03", 0, "1002 alive ok\n", ""},
        {"reply with text",
         {"adb-state"},
         {},
         "\xAF\x06",
         "\xB0\x06#{\"usb_adb\":\"true\"}",
         0,
         "1712 adb-state ok\nusb_adb: true\n",
         ""},
        {"failure reply",
         {"set-serial", "AB 12"},
         {},
         "\x3F\x08#{\"SerialNum\":\"AB 12\"}",
         "\x41\x08",
         1,
         "2113 set-serial fail\n",
         ""},
        {"usb",
         {"usb", "--adb", "on"},
         {},
         "\xDD\x05#{\"usb_adb\":\"true\"}",
         "\xDE\x05",
         0,
         "1502 usb ok\n",
         ""},
        {"usb with both switches as 1601",
         {"usb", "--ums", "on", "--adb", "off", "--code", "1601"},
         {},
         "\x41\x06#{\"usb_adb\":\"false\",\"usb_ums\":\"true\"}",
         "\x42\x06",
         0,
         "1602 usb ok\n",
         ""},
        {"psk from the environment",
         pairArgs,
         {"TETHY_PSK=p#ss\"w"},
         "\x4D\x04" + pairJson,
         "\x4E\x04",
         0,
         "1102 pair ok\n",
         ""},
        {"psk on the command line warns",
         pairArgv,
         {},
         "\x4D\x04" + pairJson,
         "\x4F\x04",
         1,
         "1103 pair fail\n",
         "visible to other users"},
        {"late start-up report before the answer",
         {"alive"},
         {},
         "\xE9\x03",
         "\xB3\x04\xEA\x03",
         0,
         "1002 alive ok\n",
         "1203 update fail"},
        {"raw bytes both ways",
         {"raw", "0x0a0d", "x\r\n"},
         {},
         "\x0D\x0Ax\r\n",
         "\x16\x05",
         0,
         "bytes: 16 05\n1302 reboot ok\n",
         ""},
        {"legacy text",
         {"legacy", "{\"essid\":\"n\"}#"},
         {},
         "{\"essid\":\"n\"}#",
         "pair,pair_fail",
         1,
         "reply: pair,pair_fail\n",
         ""},
        {"no reply expected", {"update-failed", "1211"}, {}, "\xBB\x04", "", 0, "", ""},
        {"time-out", {"--timeout", "1", "alive"}, {}, "\xE9\x03", "", 2, "", "no reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        ASSERT_FALSE(pty.path.empty());
        std::vector<std::string> args = {"--device", pty.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string request;
        const ToolRun run = runTool(args, c.env, [&] {
            request = readChunk(pty.master);
            if (!c.reply.empty()) {
                writeAll(pty.master, c.reply);
            }
        });
        EXPECT_EQ(tethyctl::hexBytes(request), tethyctl::hexBytes(c.request));
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.errHas), std::string::npos) << run.err;
        EXPECT_EQ((run.out + run.err).find("ss\"w"), std::string::npos) << "psk shown";
    }
}

TEST(Link, UsageErrorsSendNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"bogus"},
        {"usb"},
        {"usb", "--adb", "maybe"},
        {"led", "blink"},
        {"alive", "--adb", "on"},
        {"alive", "extra"},
        {"update-failed", "1212"},
        {"raw", "70000"},
        {"--timeout", "0", "alive"},
        {"set-serial", std::string(240, 'x')},  // over 255 bytes once framed
        {"pair", "--psk", "a", "--psk-file", "/dev/null"},
        // A psk type with no psk anywhere and no terminal to ask on.
        {"pair", "--essid", "n", "--wifisec", "wpa3mix", "--target", "t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        Pty pty;
        std::vector<std::string> args = {"--device", pty.path};
        args.insert(args.end(), c.begin(), c.end());
        const ToolRun run = runTool(args, {}, nullptr);
        EXPECT_EQ(run.status, tethyctl::kExitUsage) << run.err;
        EXPECT_EQ(run.err.rfind("tethyctl: ", 0), 0u) << run.err;
        EXPECT_EQ(readChunk(pty.master, 0), "");
    }
}

TEST(Link, MissingDeviceIsADeviceError) {
    const ToolRun run = runTool({"--device", "/nonexistent/tty", "alive"}, {}, nullptr);
    EXPECT_EQ(run.status, tethyctl::kExitDevice);
    EXPECT_NE(run.err.find("/nonexistent/tty"), std::string::npos);
}

TEST(Link, PromptsForThePskWithoutEcho) {
    Pty link;
    Pty terminal;
    ASSERT_FALSE(link.path.empty());
    ASSERT_FALSE(terminal.path.empty());
    std::string prompt;
    std::string request;
    std::string afterAnswer;
    const ToolRun run = runTool(
        {"--device", link.path, "pair", "--essid", "n", "--wifisec", "wpa2psk/aes", "--target",
         "t"},
        {},
        [&] {
            prompt = readUntil(terminal.master, "psk: ");
            writeAll(terminal.master, "se#cret\n");
            request = readChunk(link.master);
            writeAll(link.master, "\x4E\x04");
            afterAnswer = readUntil(terminal.master, "\n");
        },
        terminal.path);
    EXPECT_NE(prompt.find("psk: "), std::string::npos);
    EXPECT_EQ(afterAnswer.find("se"), std::string::npos) << "echoed: " << afterAnswer;
    EXPECT_EQ(request,
              "\x4D\x04#{\"essid\":\"n\",\"wifisec\":\"wpa2psk/aes\",\"psk\":\"se\\u0023cret\","
              "\"target_addr\":\"t\"}");
    EXPECT_EQ(run.out, "1102 pair ok\n");
    EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
