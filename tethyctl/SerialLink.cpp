// SPDX-License-Identifier: Apache-2.0
// The link's port: open, settings, locks, reads, writes and waits. termios2 and BOTHER come
// from the kernel header, which clashes with glibc's <termios.h>; this file includes only the
// kernel one.
#include "SerialLink.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Output.h"

namespace tethyctl {

namespace {

// The port whose settings and exclusive mode a fatal signal must give back first; the
// settings are stored before the descriptor is published.
volatile sig_atomic_t activeFd = -1;
// One copy for the whole process, shared by open, the signal handler and the destructor, so only
// one link may be open at a time.
struct termios2 foundSettings {};

// Once the link is closed activeFd is -1 and this only passes the signal on to its default action,
// which is why the handlers can stay installed.
void giveBackAndDie(int sig) {
    if (activeFd >= 0) {
        ::ioctl(activeFd, TCSETS2, &foundSettings);
        ::ioctl(activeFd, TIOCNXCL);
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
    // Built in the form /proc/locks uses, hexadecimal device numbers and a decimal inode: major 0,
    // minor 26, inode 3 gives "00:1a:3".
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:3 0 EOF"
        std::istringstream fields(line);
        std::string n, kind, mode, access, pid, file;
        // A process still waiting for a lock is listed with "->" before the kind, so its line
        // fails the FLOCK test and only a holder is named.
        if (fields >> n >> kind >> mode >> access >> pid >> file && kind == "FLOCK" && file == id) {
            std::ifstream comm("/proc/" + pid + "/comm");
            std::string name;
            std::getline(comm, name);
            return " (process " + pid + (name.empty() ? "" : ", " + name) + ")";
        }
    }
    return "";
}

// What the device's owner, group and mode allow, and what to do about it.
std::string permissionHint(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return "";
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    // The group needs both bits: mode 0660 passes, while 0640 lets it read only and falls through
    // to the owner's hint.
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) {
        const struct group* g = ::getgrgid(st.st_gid);
        const std::string group = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
        return "\n  " + path + " is open to the group " + group + " (mode " + mode +
               "). Check with: ls -l " + path + "; id" +
               "\n  To join the group: sudo usermod -aG " + group +
               " \"$USER\", then log in again.";
    }
    const struct passwd* u = ::getpwuid(st.st_uid);
    const std::string owner = u != nullptr ? u->pw_name : std::to_string(st.st_uid);
    return "\n  " + path + " is owner-only (mode " + mode + ", owner " + owner +
           "): no group may read and write it. Check with: ls -l " + path + "\n  Run as " + owner +
           ", or have a udev rule give the device a group with read and "
           "write (MODE=\"0660\").";
}

std::string hexOf(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        // Room for a space, two digits and the terminating zero.
        char hex[4];
        std::snprintf(hex, sizeof hex, out.empty() ? "%02x" : " %02x",
                      static_cast<unsigned char>(c));
        out += hex;
    }
    return out;
}

}  // namespace

int remainingMs(SerialLink::Clock::time_point until) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - SerialLink::Clock::now())
            .count();
    // A negative timeout would make poll wait without limit, so a deadline already past becomes 0,
    // a check without waiting.
    return ms < 0 ? 0 : static_cast<int>(ms);
}

// Puts the directory from TETHYCTL_SYSROOT before an absolute path: with "/tmp/root", "/sys/x"
// becomes "/tmp/root/sys/x". An empty variable counts as unset.
std::string systemPath(const std::string& path) {
    const char* root = std::getenv("TETHYCTL_SYSROOT");
    return root != nullptr && *root != '\0' ? root + path : path;
}

// Claims the port in steps: open, check that it is a terminal, lock, configure, then exclusive
// mode. Nothing is changed on the port before the lock is held, so a port in use by another
// locking program keeps its settings. Each failure after the open closes the descriptor, which
// also drops the lock.
std::unique_ptr<SerialLink> SerialLink::open(const std::string& path, uint32_t baud,
                                             std::string& error, OpenFailure& why) {
    why = OpenFailure::Other;
    // O_NONBLOCK keeps the open from waiting for a carrier, and makes later reads and writes
    // report EAGAIN, on which read and write below rely. O_NOCTTY keeps the port from becoming the
    // controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because the string building and lookups that follow may change errno.
        const int e = errno;
        error = "cannot open " + path + ": " + std::strerror(e);
        if (e == EBUSY) {
            why = OpenFailure::Busy;
            error = path + " is busy: another program has it in exclusive use";
        } else if (e == EACCES || e == EPERM) {
            why = OpenFailure::Permission;
            error += permissionHint(path);
        }
        return nullptr;
    }
    struct termios2 found {};
    if (::ioctl(fd, TCGETS2, &found) != 0) {
        error = path + " is not a serial terminal: " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            why = OpenFailure::Busy;
            error = path + " is busy: another program is using it" + lockHolder(fd);
        } else {
            error = "cannot lock " + path + ": " + std::strerror(errno);
        }
        ::close(fd);
        return nullptr;
    }
    struct termios2 tio = found;
    // The speed bits are cleared for output and, shifted by IBSHIFT, for input; BOTHER in both
    // places then makes the kernel take the rates from c_ispeed and c_ospeed as plain numbers.
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT) | PARENB | CSTOPB | CSIZE | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                     IXANY | INPCK | IUCLC);
    // No output processing: a 0x0a byte in a request must not grow into 0x0d 0x0a.
    tio.c_oflag = 0;
    // Reply codes hold bytes such as 0x03 (VINTR) and 0x16 (VLNEXT): nothing may interpret them.
    tio.c_lflag &= ~(ICANON | ISIG | IEXTEN | ECHO | ECHOE | ECHOK | ECHONL);
    // With VMIN at 0 an idle port would make read return 0, which read below takes for a hang-up;
    // with 1 it fails with EAGAIN instead.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    foundSettings = found;
    if (::ioctl(fd, TCSETS2, &tio) != 0) {
        error = "cannot set up " + path + " at " + std::to_string(baud) +
                " bit/s: " + std::strerror(errno);
        ::ioctl(fd, TCSETS2, &found);
        ::close(fd);
        return nullptr;
    }
    // Last, once the port is ready: other programs that do not lock cannot open it meanwhile.
    giveBackOnSignals();
    activeFd = fd;
    ::ioctl(fd, TIOCEXCL);
    return std::unique_ptr<SerialLink>(new SerialLink(fd, path));
}

SerialLink::~SerialLink() {
    // Bytes still on their way out would otherwise go at the found rate, or be dropped.
    drain();
    ::ioctl(fd_, TCSETS2, &foundSettings);
    ::ioctl(fd_, TIOCNXCL);
    // Withdrawn before the close, so that a late signal cannot act on a closed or reused
    // descriptor.
    activeFd = -1;
    ::close(fd_);
}

void SerialLink::traceBytes(const char* direction, const std::string& bytes) const {
    if (trace_ != nullptr) {
        std::fprintf(trace_, "tethyctl: trace %s %s %s\n", timeOfDay().c_str(), direction,
                     hexOf(bytes).c_str());
        std::fflush(trace_);
    }
}

// Sends the whole request with one write call, since the device takes what one read returns as one
// request. Only a write that took nothing is tried again, after an interruption or once poll sees
// room before the deadline.
bool SerialLink::write(const std::string& bytes, Clock::time_point deadline, std::string& error) {
    traceBytes(">", bytes);
    for (;;) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n == static_cast<ssize_t>(bytes.size())) {
            return true;
        }
        // Sending the rest later could reach the device as a separate request, so a partial write
        // is a failure.
        if (n >= 0) {
            error = "short write (" + std::to_string(n) + " of " + std::to_string(bytes.size()) +
                    " bytes)";
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            error = std::string("write failed: ") + std::strerror(errno);
            return false;
        }
        struct pollfd p = {fd_, POLLOUT, 0};
        if (::poll(&p, 1, remainingMs(deadline)) == 0) {
            error = "the device takes no data";
            return false;
        }
    }
}

// Waits up to waitMs for input, or without limit when it is negative, then takes one chunk of at
// most 4096 bytes. Data replaces what bytes held; Quiet and HangUp leave it alone, and only HangUp
// sets error.
SerialLink::ReadResult SerialLink::read(int waitMs, std::string& bytes, std::string& error) {
    struct pollfd p = {fd_, POLLIN, 0};
    int r;
    do {
        // An interrupted poll starts again with the full waitMs, so signals can stretch the wait.
        r = ::poll(&p, 1, waitMs);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        return ReadResult::Quiet;
    }
    if (r < 0) {
        error = std::string("poll failed: ") + std::strerror(errno);
        return ReadResult::HangUp;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            bytes.assign(buf, static_cast<std::size_t>(n));
            traceBytes("<", bytes);
            return ReadResult::Data;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            // No data after a wake-up is harmless by itself, but together with a hang-up or error
            // flag it means the other end is gone. Reading first lets bytes that arrived before
            // the hang-up still be delivered.
            if ((p.revents & (POLLHUP | POLLERR)) == 0) {
                return ReadResult::Quiet;
            }
            error = "the device closed the link";
        } else {
            error = n == 0 ? "the device closed the link"
                           : std::string("read failed: ") + std::strerror(errno);
        }
        return ReadResult::HangUp;
    }
}

// Collects what has already arrived, without waiting. max is tested before each read, so the
// result can pass it by almost one chunk: with max 5000, two full chunks give 8192 bytes. A
// hang-up just ends the loop, and its error text is dropped.
std::string SerialLink::waiting(std::size_t max) {
    std::string all;
    std::string bytes;
    std::string error;
    while (all.size() < max && read(0, bytes, error) == ReadResult::Data) {
        all += bytes;
    }
    return all;
}

void SerialLink::drain() {
    // tcdrain(3) is this ioctl; <termios.h> cannot be included beside the kernel's header.
    while (::ioctl(fd_, TCSBRK, 1) != 0 && errno == EINTR) {
    }
}

// Tells whether the baud rate has an effect on this port. When the kind of port cannot be
// determined the answer is true, so the rate is ignored only for a port without a device entry or
// one driven by cdc_acm.
bool SerialLink::rateMatters() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return true;
    }
    // A pseudo terminal has no device behind it; a CDC-ACM function is driven by cdc_acm.
    const std::string device = systemPath("/sys/dev/char/" + std::to_string(major(st.st_rdev)) +
                                          ":" + std::to_string(minor(st.st_rdev)) + "/device");
    struct stat dev {};
    if (::stat(device.c_str(), &dev) != 0) {
        return false;
    }
    char driver[256];
    // readlink adds no terminating zero, so one byte of the buffer is kept free for it.
    const ssize_t n = ::readlink((device + "/driver").c_str(), driver, sizeof driver - 1);
    if (n <= 0) {
        return true;
    }
    driver[n] = '\0';
    // The link's target is a path whose last part is the driver's name:
    // "../../bus/usb/drivers/cdc_acm" leaves "cdc_acm".
    const char* name = std::strrchr(driver, '/');
    return std::strcmp(name != nullptr ? name + 1 : driver, "cdc_acm") != 0;
}

}  // namespace tethyctl
