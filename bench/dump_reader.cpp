// SPDX-License-Identifier: Apache-2.0
// The baseline of the dump figures: the same request to the dump service as `isptap` with no
// arguments sends, and the reply body streamed to standard output as it arrives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Sends one fixed-size request over loopback TCP and copies the reply body to standard output in
// pieces of up to 64 KiB, so the whole body is not held in memory. main connects, sends, reads an
// 8-byte header through receiveAll, then alternates recv and writeAll until the announced length
// is used up. Both helpers loop because one call may move fewer bytes than asked.
bool receiveAll(int fd, void* data, size_t length) {
    auto* at = static_cast<char*>(data);
    while (length > 0) {
        const ssize_t got = recv(fd, at, length, 0);
        if (got <= 0) {
            return false;
        }
        at += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t put = write(fd, data, length);
        if (put <= 0) {
            return false;
        }
        data += put;
        length -= static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

int main() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(4894);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        return 1;
    }
    // Two 4-byte integers and 1024 characters leave no padding, so exactly 1032 bytes go out,
    // integers in host byte order; length counts path alone, with its trailing zeros.
    struct {
        int32_t type = 5;
        int32_t length = 1024;
        char path[1024] = {};
    } request;
    std::snprintf(request.path, sizeof request.path, "/cam/rkaiq/dump#%s#", "{\"module\":\"all\"}");
    if (send(fd, &request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
        std::perror("send");
        return 1;
    }
    uint32_t header[2];
    if (!receiveAll(fd, header, sizeof header)) {
        return 1;
    }
    static char buffer[64 * 1024];
    // header[1] is the body length. For 100000 bytes the first recv asks for 65536 and, if that
    // comes in full, the next for 34464.
    for (uint32_t left = header[1]; left > 0;) {
        const ssize_t got = recv(fd, buffer, left < sizeof buffer ? left : sizeof buffer, 0);
        if (got <= 0 || !writeAll(1, buffer, static_cast<size_t>(got))) {
            return 1;
        }
        left -= static_cast<uint32_t>(got);
    }
    close(fd);
    return 0;
}
