// termios2 and BOTHER come from the kernel header, which clashes with glibc's <termios.h>;
// this file includes only the kernel one.
#include "SerialLink.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tethyctl {

int openRawSerial(const std::string& path, uint32_t baud, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) {
        error = path + " is not a serial terminal: " + std::strerror(errno);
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
    return fd;
}

void discardInput(int fd) {
    ::ioctl(fd, TCFLSH, TCIFLUSH);
}

}  // namespace tethyctl
