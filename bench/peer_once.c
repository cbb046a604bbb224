/* SPDX-License-Identifier: Apache-2.0 */
/* The baseline of a whole peer run: the least a C program does to ask the device once. It
 * opens the port, sets raw mode, sends CODE and reads the LENGTH bytes of its reply.
 *
 *   bench_peer_once CODE LENGTH DEVICE */
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        return 64;
    }
    const unsigned code = (unsigned)strtoul(argv[1], NULL, 10);
    const long length = strtol(argv[2], NULL, 10);
    const int fd = open(argv[3], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return 74;
    }
    struct termios tio;
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    const unsigned char request[2] = {(unsigned char)(code & 0xff), (unsigned char)(code >> 8)};
    if (write(fd, request, 2) != 2) {
        return 74;
    }
    char buffer[4096];
    for (long got = 0; got < length;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            return 2;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return 74;
        }
        got += n;
    }
    return 0;
}
