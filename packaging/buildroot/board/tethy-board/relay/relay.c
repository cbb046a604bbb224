// SPDX-License-Identifier: Apache-2.0
// The emulated board's cable: copies bytes between the USB host side of the gadget link
// (/dev/ttyACM*, the guest's own cdc-acm) and the port that reaches the peer on the host
// (a virtio serial port: unlike an emulated 16550, which hands over its 16-byte FIFO at a
// time, it keeps each of the peer's writes in one piece, as a USB transfer does, and the
// daemon takes every read for one request). A gadget restart re-enumerates the host side
// under a new number, so the relay follows whichever node exists; bytes from the peer while
// there is none are dropped, as writes to an unplugged cable are.
//
//   board-relay PORT
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static int make_raw(int fd) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) {
        return -1;
    }
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t);
}

// The first /dev/ttyACM* that opens; -1 when there is none.
static int open_host_side(char* name, size_t size) {
    DIR* dev = opendir("/dev");
    if (dev == NULL) {
        return -1;
    }
    int fd = -1;
    struct dirent* e;
    while (fd < 0 && (e = readdir(dev)) != NULL) {
        if (strncmp(e->d_name, "ttyACM", 6) != 0) {
            continue;
        }
        snprintf(name, size, "/dev/%s", e->d_name);
        fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && make_raw(fd) != 0) {
            close(fd);
            fd = -1;
        }
    }
    closedir(dev);
    return fd;
}

static void pause_briefly(void) {
    const struct timespec pause = {0, 20L * 1000 * 1000};
    nanosleep(&pause, NULL);
}

// Writes all of buf; false when fd failed (a vanished node).
static int write_all(int fd, const char* buf, ssize_t n) {
    while (n > 0) {
        ssize_t w = write(fd, buf, (size_t)n);
        if (w < 0 && errno == EAGAIN) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0) {
                return 0;
            }
            continue;
        }
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return 0;
        }
        buf += w;
        n -= w;
    }
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: board-relay PORT\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    openlog("board-relay", LOG_PID, LOG_DAEMON);
    int peer = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (peer < 0) {
        syslog(LOG_ERR, "cannot use %s: %s", argv[1], strerror(errno));
        return 1;
    }
    char name[300] = "";
    int acm = -1;
    char buf[4096];
    for (;;) {
        if (acm < 0) {
            acm = open_host_side(name, sizeof name);
            if (acm >= 0) {
                syslog(LOG_NOTICE, "link up on %s", name);
            }
        }
        struct pollfd p[2] = {{peer, POLLIN, 0}, {acm, POLLIN, 0}};
        // Without a host side, look for one again soon.
        int ready = poll(p, acm >= 0 ? 2 : 1, acm >= 0 ? -1 : 50);
        if (ready < 0 && errno != EINTR) {
            syslog(LOG_ERR, "poll: %s", strerror(errno));
            return 1;
        }
        if (ready <= 0) {
            continue;
        }
        int lost = 0;
        ssize_t got = 0;
        if (p[0].revents & (POLLIN | POLLHUP)) {
            got = read(peer, buf, sizeof buf);
            if (got > 0 && acm >= 0 && !write_all(acm, buf, got)) {
                lost = 1;
            }
        }
        if ((p[0].revents & POLLHUP) && got <= 0) {
            // No peer on the host's side of the port: nothing comes until one is there.
            pause_briefly();
        }
        if (acm >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
            ssize_t n = read(acm, buf, sizeof buf);
            if (n > 0) {
                write_all(peer, buf, n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                lost = 1;
            }
        }
        if (lost) {
            syslog(LOG_NOTICE, "link down on %s", name);
            close(acm);
            acm = -1;
            pause_briefly();
        }
    }
}
