// SPDX-License-Identifier: Apache-2.0
// The dump service's socket client: URI splitting, the request and reply framing on the
// socket, and the all-or-error write shared with the probes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace isptap {

// The parts of a service URI such as "tcp://127.0.0.1:4894" or "domain:///run/x.sock".
struct UriParts {
    std::string scheme;
    std::string host;
    int port = -1;  // -1: no port given
    std::string path;
};

// Each text part holds at most 1023 characters.
UriParts splitUri(const std::string& uri);

// Writes every byte, repeating writes interrupted by a signal. Pending stdio output is
// flushed first when fd is standard output, so messages and dumps keep their order.
bool writeAll(int fd, const char* data, size_t length);

// Socket client of the camera engine's dump service: one request and one reply per
// connection.
class DumpClient {
  public:
    DumpClient() = default;
    DumpClient(const DumpClient&) = delete;
    DumpClient& operator=(const DumpClient&) = delete;
    virtual ~DumpClient();

    // Opens the connection named by uri; the outcome shows in the state.
    void init(const char* uri);
    bool sendBuffer(const void* data, size_t length);
    bool send_message(int type, const void* payload, int length);
    bool sendDump(int type, const void* payload, int length);
    bool receiveDumpMessage(uint32_t* tag, uint32_t* length);
    bool receiveDump(void* buffer, size_t length);
    static bool receiveBuffer(int sock, void* buffer, size_t length);

    // "Never opened" is its own state, not a descriptor value: a socket may well get
    // descriptor 0 when standard input is closed.
    enum class State { NotInitialized, Failed, Connected };
    State state() const { return state_; }
    int sock() const { return sock_; }

    static constexpr uint32_t kReceptionLimit = 0x100000;

  private:
    void initTcp(const UriParts& parts);
    void initLocal(const UriParts& parts);
    // The two transports differ only in address and messages: once a socket is asked for,
    // these leave Connected or Failed, whatever the transport.
    int openSocket(int family, const char* failure);
    void settle(int fd, bool connected);
    void closeSocket();

    State state_ = State::NotInitialized;
    int sock_ = -1;
};

}  // namespace isptap
