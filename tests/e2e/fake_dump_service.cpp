// SPDX-License-Identifier: Apache-2.0
// Stand-in for the camera engine's dump service: accepts one connection on
// 127.0.0.1:PORT, records every byte the client sent into a file and answers a scripted
// reply. Only for the end-to-end tests, which run it in a private network namespace.
//
//   fake_dump_service --record FILE [--ready PATH] [--port N] [--tag N] [--length N]
//                     [--body FILE] [--send N] [--no-reply]
//
// --length announces a body length other than the body's size, --send sends only the first
// N body bytes, --no-reply closes after the request without answering. "ready" is written to
// PATH (a fifo) once the socket listens. The record is complete when the process has ended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

[[noreturn]] void fail(const char* what) {
    perror(what);
    exit(2);
}

bool readExactly(int fd, std::string& into, size_t length) {
    char buffer[4096];
    while (length > 0) {
        ssize_t got = recv(fd, buffer, std::min(length, sizeof buffer), 0);
        if (got <= 0) {
            return false;
        }
        into.append(buffer, static_cast<size_t>(got));
        length -= static_cast<size_t>(got);
    }
    return true;
}

void sendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
        if (sent <= 0) {
            return;  // the client stopped reading; what it got is its business
        }
        data += sent;
        length -= static_cast<size_t>(sent);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string recordPath, readyPath, bodyPath;
    int port = 4894;
    uint32_t tag = 0;
    long long length = -1, sendCount = -1;
    bool reply = true;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--no-reply") {
            reply = false;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "fake_dump_service: %s needs a value\n", argv[i]);
            return 2;
        }
        const char* value = argv[++i];
        if (option == "--record") {
            recordPath = value;
        } else if (option == "--ready") {
            readyPath = value;
        } else if (option == "--port") {
            port = static_cast<int>(strtol(value, nullptr, 0));
        } else if (option == "--tag") {
            tag = static_cast<uint32_t>(strtoull(value, nullptr, 0));
        } else if (option == "--length") {
            length = strtoll(value, nullptr, 0);
        } else if (option == "--body") {
            bodyPath = value;
        } else if (option == "--send") {
            sendCount = strtoll(value, nullptr, 0);
        } else {
            fprintf(stderr, "fake_dump_service: unknown option %s\n", argv[i - 1]);
            return 2;
        }
    }
    if (recordPath.empty()) {
        fprintf(stderr, "fake_dump_service: --record is required\n");
        return 2;
    }
    // Never outlive a broken test.
    alarm(120);

    std::string body;
    if (!bodyPath.empty()) {
        std::ifstream in(bodyPath, std::ios::binary);
        body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (length < 0) {
        length = static_cast<long long>(body.size());
    }
    if (sendCount < 0 || sendCount > static_cast<long long>(body.size())) {
        sendCount = static_cast<long long>(body.size());
    }

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) {
        fail("socket");
    }
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail("bind");
    }
    if (listen(listener, 1) != 0) {
        fail("listen");
    }
    if (!readyPath.empty()) {
        FILE* ready = fopen(readyPath.c_str(), "w");
        if (ready == nullptr) {
            fail("ready");
        }
        fputs("ready\n", ready);
        fclose(ready);
    }

    int client = accept(listener, nullptr, nullptr);
    if (client < 0) {
        fail("accept");
    }
    close(listener);

    // The request: an 8-byte header whose second word announces the payload length.
    std::string received;
    if (readExactly(client, received, 8)) {
        int32_t announced = 0;
        memcpy(&announced, received.data() + 4, sizeof announced);
        if (announced > 0) {
            readExactly(client, received,
                        std::min<size_t>(static_cast<size_t>(announced), 1 << 20));
        }
    }

    if (reply) {
        uint32_t header[2] = {tag, static_cast<uint32_t>(length)};
        sendAll(client, reinterpret_cast<const char*>(header), sizeof header);
        sendAll(client, body.data(), static_cast<size_t>(sendCount));
    }
    // Whatever else the client sends ends up in the record as well.
    shutdown(client, SHUT_WR);
    char buffer[4096];
    for (ssize_t got; (got = recv(client, buffer, sizeof buffer, 0)) > 0;) {
        received.append(buffer, static_cast<size_t>(got));
    }
    close(client);

    std::ofstream out(recordPath, std::ios::binary);
    out.write(received.data(), static_cast<std::streamsize>(received.size()));
    return out ? 0 : 2;
}
