// SPDX-License-Identifier: Apache-2.0
// Keys and passwords from a file or a prompt with echo off.
#include "Secret.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tethyctl {

namespace {

// A signal while echo is off must not leave the user's terminal silent.
volatile sig_atomic_t gTtyFd = -1;
// The terminal's settings as found. promptSecret fills it before it sets gTtyFd, and restoreAndDie
// reads it only while gTtyFd is 0 or more.
struct termios gSaved;

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Puts the terminal back if a prompt is open, then raises the signal again with its default
// action, so that the process still ends by that signal and its parent can see which one.
void restoreAndDie(int sig) {
    if (gTtyFd >= 0) {
        ::tcsetattr(gTtyFd, TCSANOW, &gSaved);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

bool promptSecret(const std::string& prompt, std::string& secret, std::string& error) {
    // The terminal is opened by name, so the prompt works even when standard input and output are
    // redirected.
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("no terminal to ask on: ") + std::strerror(errno);
        return false;
    }
    struct termios quiet;
    if (::tcgetattr(fd, &gSaved) != 0) {
        error = std::string("cannot read the terminal settings: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    quiet = gSaved;
    // ECHONL has to go too: in line mode it would show the newline even with ECHO off. ICANON
    // keeps the erase key working while the user types.
    quiet.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;

    struct sigaction action {};
    action.sa_handler = restoreAndDie;
    sigemptyset(&action.sa_mask);
    struct sigaction old[sizeof kSignals / sizeof kSignals[0]];
    // Set after gSaved is filled and before the handlers go in, so the handler cannot restore
    // settings that were never read.
    gTtyFd = fd;
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
        ::sigaction(kSignals[i], &action, &old[i]);
    }

    // TCSAFLUSH drops input typed before the prompt, which would otherwise count as part of the
    // secret.
    bool ok = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    if (!ok) {
        error = std::string("cannot turn echo off: ") + std::strerror(errno);
    } else if (::write(fd, prompt.data(), prompt.size()) < 0) {
        ok = false;
        error = std::string("cannot write the prompt: ") + std::strerror(errno);
    } else {
        secret.clear();
        for (;;) {
            char c;
            const ssize_t n = ::read(fd, &c, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                ok = false;
                error = std::string("cannot read the answer: ") + std::strerror(errno);
                break;
            }
            // End of input closes the answer just as a newline does; an empty answer is still a
            // success.
            if (n == 0 || c == '\n') {
                break;
            }
            secret.push_back(c);
        }
        if (!secret.empty() && secret.back() == '\r') {
            secret.pop_back();
        }
    }
    ::tcsetattr(fd, TCSAFLUSH, &gSaved);
    // With echo off the user's Enter did not move the cursor, so the line is ended here.
    if (::write(fd, "\n", 1) < 0) {
        // The answer is in; a lost line end is only cosmetic.
    }
    // The old handlers return only after echo is back; a signal before that still goes through
    // restoreAndDie.
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
        ::sigaction(kSignals[i], &old[i], nullptr);
    }
    gTtyFd = -1;
    ::close(fd);
    return ok;
}

// A file holding "abc\r\ndef" gives "abc", and an empty file gives an empty secret and true.
bool readSecretFile(const std::string& path, std::string& secret, std::string& error) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    secret.clear();
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
        secret.push_back(static_cast<char>(c));
    }
    // errno is taken before fclose, which may change it.
    const int failure = std::ferror(f) != 0 ? errno : 0;
    std::fclose(f);
    if (failure != 0) {
        error = "cannot read " + path + ": " + std::strerror(failure);
        return false;
    }
    if (!secret.empty() && secret.back() == '\r') {
        secret.pop_back();
    }
    return true;
}

}  // namespace tethyctl
