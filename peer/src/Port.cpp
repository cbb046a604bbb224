// SPDX-License-Identifier: Apache-2.0
// The link's port: open, settings, locks, reads, writes and waits, and the table of open ports
// that restoreOpenPorts() walks. termios2 and BOTHER come from the kernel header, which clashes
// with glibc's <termios.h>; this file includes only the kernel one.
#include "Port.h"

#include "tethy/Monitor.h"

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

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "tethy/Frames.h"
#include "tethy/Peer.h"

namespace tethy {
namespace peer {

namespace {

// The open ports and their settings as found, for restoreOpenPorts() in a signal handler: a
// slot is claimed (-2), its settings written, then its descriptor published; a port gives its
// slot back before it closes. Ports beyond the table are put back only when they close.
constexpr int kMaxOpenPorts = 64;
struct OpenPort {
    std::atomic<int> fd{-1};
    struct termios2 found {};
};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");
OpenPort gOpenPorts[kMaxOpenPorts];

int claimSlot(const struct termios2& found) {
    for (int i = 0; i < kMaxOpenPorts; ++i) {
        int free = -1;
        if (gOpenPorts[i].fd.compare_exchange_strong(free, -2)) {
            gOpenPorts[i].found = found;
            return i;
        }
    }
    return -1;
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

// What the device's owner, group and mode allow, and what to do about it.
std::string permissionHint(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return "";
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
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

}  // namespace

struct Port::Saved {
    struct termios2 found {};
};

void restoreOpenPorts() noexcept {
    for (OpenPort& port : gOpenPorts) {
        const int fd = port.fd.load();
        if (fd >= 0) {
            ::ioctl(fd, TCSETS2, &port.found);
            ::ioctl(fd, TIOCNXCL);
        }
    }
}

int remainingMs(Port::Clock::time_point until) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Port::Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

std::string timeOfDay() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(us));
    return text;
}

Port::Port(int fd, std::string path, int slot)
    : fd_(fd),
      path_(std::move(path)),
      slot_(slot),
      saved_(std::make_unique<Saved>()),
      maskOut_(std::make_unique<SecretMask>()),
      maskIn_(std::make_unique<SecretMask>()) {}

std::unique_ptr<Port> Port::open(const std::string& path, uint32_t baud, std::string& error,
                                 OpenFailure& why) {
    why = OpenFailure::Other;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        error = "cannot open " + path + ": " + std::strerror(e);
        if (e == ENOENT || e == ENODEV || e == ENXIO) {
            why = OpenFailure::Missing;
        } else if (e == EBUSY) {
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
        ::ioctl(fd, TCSETS2, &found);
        ::close(fd);
        return nullptr;
    }
    // Published before the exclusive mode is set, so that a signal in between puts it back.
    const int slot = claimSlot(found);
    std::unique_ptr<Port> port(new Port(fd, path, slot));
    port->saved_->found = found;
    if (slot >= 0) {
        gOpenPorts[slot].fd.store(fd);
    }
    // Last, once the port is ready: other programs that do not lock cannot open it meanwhile.
    ::ioctl(fd, TIOCEXCL);
    return port;
}

Port::~Port() {
    // Bytes still on their way out would otherwise go at the found rate, or be dropped.
    drain();
    if (slot_ >= 0) {
        gOpenPorts[slot_].fd.store(-1);
    }
    ::ioctl(fd_, TCSETS2, &saved_->found);
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
}

void Port::trace(std::FILE* out, bool showSecrets) {
    trace_ = out;
    showSecrets_ = showSecrets;
}

void Port::traceBytes(const char* direction, const std::string& bytes) {
    const bool out = direction[0] == '>';
    SecretMask& mask = out ? *maskOut_ : *maskIn_;
    if (out) {
        mask.reset();  // each write is one request
    }
    const std::vector<bool> secret = mask.next(bytes);
    if (trace_ == nullptr) {
        return;
    }
    std::string hex;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char text[4];
        if (secret[i] && !showSecrets_) {
            std::snprintf(text, sizeof text, hex.empty() ? "**" : " **");
        } else {
            std::snprintf(text, sizeof text, hex.empty() ? "%02x" : " %02x",
                          static_cast<unsigned char>(bytes[i]));
        }
        hex += text;
    }
    std::fprintf(trace_, "tethy-peer: trace %s %s %s\n", timeOfDay().c_str(), direction,
                 hex.c_str());
    std::fflush(trace_);
}

bool Port::write(const std::string& bytes, Clock::time_point deadline, std::string& error) {
    traceBytes(">", bytes);
    for (;;) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n == static_cast<ssize_t>(bytes.size())) {
            return true;
        }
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

Port::ReadResult Port::read(int waitMs, std::string& bytes, std::string& error,
                            const std::function<bool()>& interrupted) {
    struct pollfd p = {fd_, POLLIN, 0};
    int r;
    const auto until = Clock::now() + std::chrono::milliseconds(waitMs < 0 ? 0 : waitMs);
    for (;;) {
        r = ::poll(&p, 1, waitMs);
        if (r >= 0 || errno != EINTR) {
            break;
        }
        if (interrupted && interrupted()) {
            return ReadResult::Interrupted;
        }
        if (waitMs > 0) {
            waitMs = remainingMs(until);
        }
    }
    if (r == 0) {
        // A program that shortens its waits (onWait) gets to stop at each quiet end too.
        return waitMs != 0 && interrupted && interrupted() ? ReadResult::Interrupted
                                                           : ReadResult::Quiet;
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

std::string Port::waiting(std::size_t max) {
    std::string all;
    std::string bytes;
    std::string error;
    while (all.size() < max && read(0, bytes, error) == ReadResult::Data) {
        all += bytes;
    }
    return all;
}

void Port::drain() {
    // tcdrain(3) is this ioctl; <termios.h> cannot be included beside the kernel's header.
    while (::ioctl(fd_, TCSBRK, 1) != 0 && errno == EINTR) {
    }
}

bool Port::rateMatters(const std::string& sysroot) const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return true;
    }
    // A pseudo terminal has no device behind it; a CDC-ACM function is driven by cdc_acm.
    const std::string device = sysroot + ("/sys/dev/char/" + std::to_string(major(st.st_rdev)) +
                                          ":" + std::to_string(minor(st.st_rdev)) + "/device");
    struct stat dev {};
    if (::stat(device.c_str(), &dev) != 0) {
        return false;
    }
    char driver[256];
    const ssize_t n = ::readlink((device + "/driver").c_str(), driver, sizeof driver - 1);
    if (n <= 0) {
        return true;
    }
    driver[n] = '\0';
    const char* name = std::strrchr(driver, '/');
    return std::strcmp(name != nullptr ? name + 1 : driver, "cdc_acm") != 0;
}

}  // namespace peer
}  // namespace tethy
