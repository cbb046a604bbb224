// SPDX-License-Identifier: Apache-2.0
// The dump service's socket client and URI splitting.
#include "DumpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace isptap {

namespace {

// Turns a service URI into a connected stream socket and carries length-prefixed messages over it.
// init splits the URI and picks TCP or a local socket by scheme; both routes go through openSocket
// and settle, which record the outcome in state_. Sending and receiving check that state first,
// then loop until the full length has moved. A request is sent with sendDump, after which
// receiveDumpMessage must read the tag and length before receiveDump reads the body.
constexpr size_t kPartCapacity = 1023;

// The character at to is not included; a longer part is cut without notice.
std::string bounded(const std::string& text, size_t from, size_t to) {
    std::string part = text.substr(from, to - from);
    if (part.size() > kPartCapacity) {
        part.resize(kPartCapacity);
    }
    return part;
}

// Leading decimal digits; none gives 0. Saturates so that a huge number stays out of range.
int parsePort(const std::string& text, size_t from, size_t to) {
    long value = 0;
    for (size_t i = from; i < to && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamping at each digit also keeps the next multiplication small: 99999999 becomes
        // 1000000 at the seventh digit and stays there, above the 65535 that initTcp accepts.
        if (value > 1000000) {
            value = 1000000;
        }
    }
    return static_cast<int>(value);
}

// A socket on descriptor 1 or 2 would receive what is meant for standard output or error
// when those were closed at start; keep it above them.
int awayFromStandardDescriptors(int fd) {
    if (fd >= 0 && fd <= STDERR_FILENO) {
        // Takes the lowest free descriptor from 3 up. If none can be had, the original descriptor
        // stays in use.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved >= 0) {
            close(fd);
            return moved;
        }
    }
    return fd;
}

}  // namespace

UriParts splitUri(const std::string& uri) {
    UriParts parts;
    size_t colon = uri.find(':');
    // Without a colon the whole text is a path and the scheme stays empty, so init opens nothing.
    if (colon == std::string::npos) {
        parts.path = bounded(uri, 0, uri.size());
        return parts;
    }
    parts.scheme = bounded(uri, 0, colon);
    size_t start = colon + 1;
    for (int i = 0; i < 2 && start < uri.size() && uri[start] == '/'; ++i) {
        ++start;
    }
    size_t end = uri.find_first_of("/?", start);
    if (end == std::string::npos) {
        end = uri.size();
    }
    parts.path = bounded(uri, end, uri.size());
    if (start == end) {
        return parts;
    }
    // Skips user information up to the last '@' before end, so "a@b@host" gives "host"; an '@' in
    // the path is left alone.
    for (size_t at = uri.find('@', start); at != std::string::npos && at < end;
         at = uri.find('@', start)) {
        start = at + 1;
    }
    // Brackets let a host contain colons: "[::1]:80" gives "::1" and 80. Without a closing bracket
    // before end, the text is split at its first colon like a plain host.
    if (uri[start] == '[') {
        size_t close = uri.find(']', start);
        if (close != std::string::npos && close < end) {
            parts.host = bounded(uri, start + 1, close);
            if (close + 1 < end && uri[close + 1] == ':') {
                parts.port = parsePort(uri, close + 2, end);
            }
            return parts;
        }
    }
    size_t portColon = uri.find(':', start);
    if (portColon != std::string::npos && portColon < end) {
        parts.host = bounded(uri, start, portColon);
        parts.port = parsePort(uri, portColon + 1, end);
    } else {
        parts.host = bounded(uri, start, end);
    }
    return parts;
}

bool writeAll(int fd, const char* data, size_t length) {
    if (fd == STDOUT_FILENO) {
        fflush(stdout);
    }
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

DumpClient::~DumpClient() {
    closeSocket();
}

void DumpClient::closeSocket() {
    // Only Connected owns an open descriptor: settle has already closed the one of a failed
    // connect.
    if (state_ == State::Connected) {
        close(sock_);
    }
    sock_ = -1;
    state_ = State::NotInitialized;
}

// Another scheme leaves the state as it was; on a new object that is NotInitialized, which
// sendDump reports.
void DumpClient::init(const char* uri) {
    UriParts parts = splitUri(uri);
    if (parts.scheme == "tcp") {
        initTcp(parts);
    } else if (parts.scheme == "domain") {
        initLocal(parts);
    }
}

// Drops an earlier connection before asking for a new socket. The caller owns the returned
// descriptor until it passes it to settle; on -1 the state is already Failed.
int DumpClient::openSocket(int family, const char* failure) {
    closeSocket();
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) {
        fputs(failure, stdout);
        state_ = State::Failed;
        return -1;
    }
    return awayFromStandardDescriptors(fd);
}

void DumpClient::settle(int fd, bool connected) {
    if (connected) {
        sock_ = fd;
        state_ = State::Connected;
    } else {
        close(fd);
        state_ = State::Failed;
    }
}

void DumpClient::initTcp(const UriParts& parts) {
    // Covers an absent port (-1), one without digits (0) and a clamped one. Returning before
    // openSocket leaves the state and any earlier connection untouched.
    if (parts.port < 1 || parts.port > 65535) {
        printf("Port missing in uri \n");
        return;
    }
    int fd = openSocket(AF_INET, "init: socket(AF_INET, SOCK_STREAM, 0) failed\n");
    if (fd < 0) {
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(parts.port));
    bool connected = false;
    // Only numeric IPv4 addresses pass, as no name is looked up. inet_pton does not set errno for
    // malformed text, so the other branch sets it for the message below.
    if (inet_pton(AF_INET, parts.host.c_str(), &address.sin_addr) == 1) {
        connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
        errno = EINVAL;
    }
    // Must come before settle, whose close could change errno.
    if (!connected) {
        printf("connect failed, reason: %s \n", strerror(errno));
    }
    settle(fd, connected);
}

void DumpClient::initLocal(const UriParts& parts) {
    int fd = openSocket(AF_UNIX, "init: socket(AF_UNIX, SOCK_STREAM, 0) failed \n");
    if (fd < 0) {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Cuts the path so that a zero byte from the initialiser still follows it in sun_path.
    size_t pathLength = std::min(parts.path.size(), sizeof address.sun_path - 1);
    memcpy(address.sun_path, parts.path.data(), pathLength);
    socklen_t addressLength = static_cast<socklen_t>(pathLength + sizeof address.sun_family);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), addressLength) == 0;
    if (!connected) {
        printf("%s: connect failed \n", "init");
    }
    settle(fd, connected);
}

bool DumpClient::sendBuffer(const void* data, size_t length) {
    if (state_ == State::NotInitialized) {
        printf("%s: not initialized \n", "sendBuffer");
        return false;
    }
    if (state_ != State::Connected) {
        return false;
    }
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t sent = send(sock_, bytes, length, MSG_NOSIGNAL);
        if (sent < 1) {
            return false;
        }
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

bool DumpClient::send_message(int type, const void* payload, int length) {
    // The type and length go first as two 4-byte integers in host byte order, then the payload. A
    // length of zero or less is sent as given, with no payload after it.
    int32_t header[2] = {type, length};
    return sendBuffer(&header[0], sizeof header[0]) && sendBuffer(&header[1], sizeof header[1]) &&
           sendBuffer(payload, length > 0 ? static_cast<size_t>(length) : 0);
}

bool DumpClient::sendDump(int type, const void* payload, int length) {
    if (state_ == State::NotInitialized) {
        printf("%s: not initialized \n", "sendDump");
        return false;
    }
    if (!send_message(type, payload, length)) {
        printf("%s: send_message failed\n", "sendDump");
        return false;
    }
    return true;
}

bool DumpClient::receiveBuffer(int sock, void* buffer, size_t length) {
    char* bytes = static_cast<char*>(buffer);
    while (length > 0) {
        // A return of 0 means the peer closed the connection, so a message cut short counts as a
        // failure; the buffer may then be partly filled.
        ssize_t received = recv(sock, bytes, length, 0);
        if (received <= 0) {
            return false;
        }
        bytes += received;
        length -= static_cast<size_t>(received);
    }
    return true;
}

bool DumpClient::receiveDumpMessage(uint32_t* tag, uint32_t* length) {
    if (state_ == State::Failed) {
        printf("%s: socket failed \n", "receiveDumpMessage");
        return false;
    }
    if (state_ != State::Connected) {
        return false;
    }
    if (!receiveBuffer(sock_, tag, sizeof *tag) || !receiveBuffer(sock_, length, sizeof *length)) {
        return false;
    }
    // Exceeding the limit only prints this notice: the result is still true, and the caller gets
    // the announced length.
    if (*length > kReceptionLimit) {
        printf("Received message size exceeds reception buffer size! \n");
    }
    return true;
}

bool DumpClient::receiveDump(void* buffer, size_t length) {
    if (state_ == State::Failed) {
        printf("%s: socket failed \n", "receiveDump");
        return false;
    }
    if (state_ != State::Connected) {
        return false;
    }
    return receiveBuffer(sock_, buffer, length);
}

}  // namespace isptap
