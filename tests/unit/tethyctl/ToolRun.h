// SPDX-License-Identifier: Apache-2.0
// Runs the real tethyctl binary for a test: the test plays the device on the master side of a
// pty while the tool runs, and collects what the tool printed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tooltest {

using Clock = std::chrono::steady_clock;
constexpr int kWaitMs = 20000;  // generous: the machine may be loaded

inline int msLeft(Clock::time_point deadline) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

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
        if (slave >= 0) {
            ::close(slave);
        }
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
};

// One read, as the daemon does: whatever is there once anything is there.
inline std::string readChunk(int fd, int waitMs = kWaitMs) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0 || (p.revents & POLLIN) == 0) {
        return {};
    }
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Reads until `text` has been seen or the deadline passes; returns all that was read.
inline std::string readUntil(int fd, const std::string& text) {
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

inline void writeAll(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
    long maxRssKb = 0;  // the tool's peak resident memory
};

struct ToolOptions {
    std::vector<std::string> env;   // besides PATH
    std::function<void()> device;   // plays the device while the tool runs
    bool stderrIsTerminal = false;  // standard error on a pty instead of a pipe
    uid_t uid = 0;                  // non-zero: run as this user and group
    std::string controllingTty;     // a pty slave path: becomes the tool's /dev/tty
    std::string binary = TETHYCTL_BINARY;
    int waitMs = kWaitMs;  // how long the tool may run before the test ends it
};

// Starts tethyctl with `args` in a clean environment and no controlling terminal unless
// options give one.
inline ToolRun runTool(const std::vector<std::string>& args, const ToolOptions& options = {}) {
    ToolRun run;
    int out[2];
    int err[2] = {-1, -1};
    Pty errPty;
    if (::pipe2(out, O_CLOEXEC) != 0 ||
        (!options.stderrIsTerminal && ::pipe2(err, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe";
        return run;
    }
    if (options.stderrIsTerminal) {
        err[0] = errPty.master;
        err[1] = errPty.slave;
    }
    std::vector<std::string> argvText = {options.binary};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<std::string> envText = {"PATH=/usr/bin:/bin"};
    envText.insert(envText.end(), options.env.begin(), options.env.end());
    std::vector<char*> argv;
    argv.reserve(argvText.size() + 1);
    for (auto& a : argvText) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(envText.size() + 1);
    for (auto& e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        // A run ended by SIGQUIT leaves no core file behind.
        const struct rlimit noCore = {0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        if (!options.controllingTty.empty()) {
            const int tty = ::open(options.controllingTty.c_str(), O_RDWR);
            ::ioctl(tty, TIOCSCTTY, 0);
        }
        if (options.uid != 0 && (::setgid(options.uid) != 0 || ::setuid(options.uid) != 0)) {
            ::_exit(126);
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
    if (options.stderrIsTerminal) {
        errPty.slave = -1;  // the tool's copy is the only one left: its exit ends the output
    }
    if (options.device) {
        options.device();
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(options.waitMs);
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
                } else if (n == 0 || errno != EINTR) {
                    p[i].fd = -1;  // end of file, or EIO from a pty whose slave is closed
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
    if (!options.stderrIsTerminal) {
        ::close(err[0]);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.maxRssKb = usage.ru_maxrss;
    return run;
}

}  // namespace tooltest
