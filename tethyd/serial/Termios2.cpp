// SPDX-License-Identifier: Apache-2.0
// Raw 8N1 settings, any rate and the read timing through the kernel's termios2 interface.
// Only the kernel's terminal header here: glibc's <termios.h> has no termios2 and its
// struct termios clashes with the kernel's.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace serial {
namespace detail {

void applyTermios2(int fd, unsigned int speed, int32_t timeout_ms, bool echo) {
    struct termios2 tio {};
    // Fields not set below keep what the device had; a failed read leaves them zero.
    (void)ioctl(fd, TCGETS2, &tio);

    tio.c_cflag &= ~(CBAUD | PARENB | CSTOPB | CSIZE | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER;
    tio.c_ispeed = speed;
    tio.c_ospeed = speed;

    tio.c_oflag = 0;

    if (timeout_ms == -1) {
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
    } else if (timeout_ms == 0) {
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
    } else {
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = static_cast<cc_t>(timeout_ms / 100);
    }

    tio.c_iflag &=
        ~(IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL);

    tio.c_lflag &= ~(ICANON | ISIG | ECHOE | ECHONL);
    if (echo) {
        tio.c_lflag |= ECHO;
    } else {
        tio.c_lflag &= ~ECHO;
    }

    (void)ioctl(fd, TCSETS2, &tio);
}

}  // namespace detail
}  // namespace serial
