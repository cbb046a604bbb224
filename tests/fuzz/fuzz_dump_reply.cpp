// SPDX-License-Identifier: Apache-2.0
// Bytes from the dump service -> the client's reply reader, over a real local stream socket:
// the header is read whole or refused, the body is read exactly as announced or refused when
// the peer closes early, and nothing is read past what was sent.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DumpClient.h"
#include "FuzzRequire.h"

using namespace isptap;

namespace {

// A listening socket in a private directory, for the whole run.
struct Service {
    std::string dir;
    std::string path;
    int listener = -1;

    Service() {
        char pattern[] = "/tmp/fuzz-dump-reply.XXXXXX";
        require(mkdtemp(pattern) != nullptr);
        dir = pattern;
        path = dir + "/dump.sock";
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        require(listener >= 0 &&
                bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                listen(listener, 4) == 0);
    }
    ~Service() {
        close(listener);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

uint32_t word(const uint8_t* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace

// The client reports every refused reply on standard output, which a long run would fill
// with millions of lines; libFuzzer's own output and the sanitizers' go to standard error.
// (Called by libFuzzer only: the corpus replay keeps its output.)
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    require(std::freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Service service;
    DumpClient client;
    client.init(("domain://" + service.path).c_str());
    require(client.state() == DumpClient::State::Connected);
    const int peer = accept4(service.listener, nullptr, nullptr, SOCK_CLOEXEC);
    require(peer >= 0);
    // The inputs stay far below the socket's buffer: one write, then the peer is done.
    require(size == 0 || send(peer, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size));
    shutdown(peer, SHUT_WR);

    uint32_t tag = 0;
    uint32_t length = 0;
    const bool header = client.receiveDumpMessage(&tag, &length);
    require(header == (size >= 8));
    if (header) {
        require(tag == word(data) && length == word(data + 4));
        const size_t available = size - 8;
        // A body larger than what could have been sent must fail, however large it claims.
        std::vector<uint8_t> body(std::min<size_t>(length, available + 1));
        const bool complete = client.receiveDump(body.data(), body.size());
        require(complete == (length <= available));
        if (complete && length > 0) {
            require(std::memcmp(body.data(), data + 8, length) == 0);
        }
    }
    close(peer);
    return 0;
}
