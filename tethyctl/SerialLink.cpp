// SPDX-License-Identifier: Apache-2.0
// termios2 and BOTHER come from the kernel header, which clashes with glibc's <termios.h>;
// this file includes only the kernel one.
#include "SerialLink.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tethyctl {

namespace {

// The port whose exclusive mode a fatal signal must clear first.
volatile sig_atomic_t exclusiveFd = -1;

void giveBackAndDie(int sig) {
    if (exclusiveFd >= 0) {
        ::ioctl(exclusiveFd, TIOCNXCL);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void giveBackOnSignals() {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            continue;  // left ignored, as nohup and the like asked
        }
        struct sigaction sa {};
        sa.sa_handler = giveBackAndDie;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
}

// The process that holds a flock on the file behind fd, as " (process N, NAME)", or "".
std::string lockHolder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return "";
    }
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:3 0 EOF"
        std::istringstream fields(line);
        std::string n, kind, mode, access, pid, file;
        if (fields >> n >> kind >> mode >> access >> pid >> file && kind == "FLOCK" && file == id) {
            std::ifstream comm("/proc/" + pid + "/comm");
            std::string name;
            std::getline(comm, name);
            return " (process " + pid + (name.empty() ? "" : ", " + name) + ")";
        }
    }
    return "";
}

std::string permissionHint(const std::string& path) {
    std::string group = "dialout";
    std::string hint = "\n  Serial devices usually belong to the group dialout";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (const struct group* g = ::getgrgid(st.st_gid)) {
            group = g->gr_name;
            hint += "; " + path + " belongs to " + group;
        }
    }
    return hint + ". Check with: ls -l " + path + "; id" +
           "\n  To join the group: sudo usermod -aG " + group + " \"$USER\", then log in again.";
}

}  // namespace

int openRawSerial(const std::string& path, uint32_t baud, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        error = "cannot open " + path + ": " + std::strerror(e);
        if (e == EBUSY) {
            error = path + " is busy: another program has it in exclusive use";
        } else if (e == EACCES || e == EPERM) {
            error += permissionHint(path);
        }
        return -1;
    }
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) {
        error = path + " is not a serial terminal: " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK
                    ? path + " is busy: another program is using it" + lockHolder(fd)
                    : "cannot lock " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT) | PARENB | CSTOPB | CSIZE | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                     IXANY | INPCK | IUCLC);
    tio.c_oflag = 0;
    // Reply codes hold bytes such as 0x03 (VINTR) and 0x16 (VLNEXT): nothing may interpret them.
    tio.c_lflag &= ~(ICANON | ISIG | IEXTEN | ECHO | ECHOE | ECHOK | ECHONL);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::ioctl(fd, TCSETS2, &tio) != 0) {
        error = "cannot set up " + path + " at " + std::to_string(baud) +
                " bit/s: " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Last, once the port is ready: other programs that do not lock cannot open it meanwhile.
    giveBackOnSignals();
    exclusiveFd = fd;
    ::ioctl(fd, TIOCEXCL);
    return fd;
}

void closeSerial(int fd) {
    if (fd < 0) {
        return;
    }
    ::ioctl(fd, TIOCNXCL);
    if (exclusiveFd == fd) {
        exclusiveFd = -1;
    }
    ::close(fd);
}

void discardInput(int fd) {
    ::ioctl(fd, TCFLSH, TCIFLUSH);
}

}  // namespace tethyctl
