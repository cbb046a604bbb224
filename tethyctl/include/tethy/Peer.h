// SPDX-License-Identifier: Apache-2.0
// The peer's side of the appliance's serial link as a library: open the port, send a request,
// get its reply decoded, and hear what the device sent unasked. tethyctl is built on it; the
// link's codes, limits and defaults are in protocol/ beside this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/Commands.h"
#include "protocol/Link.h"

namespace tethy {
namespace peer {

using Clock = std::chrono::steady_clock;
using Members = std::vector<std::pair<std::string, std::string>>;

// The most a reply may hold, code and text: far above the longest the device sends (about
// 620 bytes). A longer one is refused (Result::TooLong), so that a device that never stops
// sending cannot fill memory.
constexpr std::size_t kMaxReplyBytes = 65536;
// Of the frames that were not asked for, this many are kept; the rest are counted.
constexpr std::size_t kKeptFrames = 5;

// One frame from the device: its code and, when it carries one, "#" and a JSON text.
struct Frame {
    uint16_t code = 0;
    std::string text;
};

// What the command table says of a reply code: the command it answers, the status the peer
// tool shows, its meaning. command is nullptr for a code outside the table.
struct Meaning {
    const char* command = nullptr;
    const char* status = nullptr;
    tethy::protocol::Outcome outcome = tethy::protocol::Outcome::Other;
};
Meaning meaningOf(uint16_t replyCode);

// The members of a frame's JSON object, string values as they are and others as compact
// JSON; nullopt when the text is no object. Keys and passwords are left as they came.
std::optional<Members> membersOf(const Frame& frame);

// Members that carry a key or password, in requests and replies.
bool isSecretMember(const std::string& name);

// Frames that were not asked for: the first kKeptFrames, how many in all, and the bytes that
// started no frame.
struct Unasked {
    std::vector<Frame> frames;
    std::size_t count = 0;
    std::size_t strayBytes = 0;
    std::string text;  // old-protocol text (no reply code first), cut to kMaxReplyBytes
};

enum class Result {
    Reply,        // the reply asked for came: reply
    Confirmed,    // a request without reply was taken: the keep-alive after it was answered
    Burst,        // raw or old-protocol exchange: bytes holds all that came
    TimedOut,     // nothing that was asked for came by the deadline
    HungUp,       // the link went away: error
    TooLong,      // the reply grew past kMaxReplyBytes: refused
    WriteFailed,  // the request could not be sent: error
};

struct Exchange {
    Result result = Result::TimedOut;
    Frame reply;
    std::string bytes;
    Unasked unasked;  // what came meanwhile that was not asked for
    std::string error;
};

class Peer {
  public:
    enum class OpenFailure {
        Busy,        // another program holds the port
        Permission,  // this user may not open it
        Other,
    };

    // The port in raw 8-bit mode at `baud`, taken for this process alone; its settings are
    // put back as found when the Peer goes, and on SIGINT, SIGTERM and SIGHUP. nullptr with
    // `error` and `why` set when it cannot be opened.
    static std::unique_ptr<Peer> open(const std::string& device, uint32_t baud, std::string& error,
                                      OpenFailure& why);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Every byte both ways as lines on `out` ("tethyctl: trace 03:23:58.725182 > e9 03").
    void trace(std::FILE* out);
    // Called before each wait with its length in milliseconds; returns it, maybe shortened
    // (a progress line that must be redrawn).
    void onWait(std::function<int(int)> hook);
    // Whether the bit rate matters: a real UART, not a USB CDC-ACM function or a pty.
    bool rateMatters() const;

    // What the device sent before this call while no one listened (reports after a reboot,
    // answers to requests whose sender gave up), at most kMaxReplyBytes of it, decoded.
    Unasked waiting();
    // The bytes as they are, in one write, so that the device reads them as one request.
    bool send(const std::string& bytes, Clock::time_point deadline, std::string& error);

    // The first frame with one of `expected` codes (any code when empty) until the deadline.
    Exchange awaitReply(const std::vector<uint16_t>& expected, Clock::time_point deadline);
    // Sends nothing: what was waiting and what comes are one stream, in which the first frame
    // with one of `expected` codes is the answer (the report after a reboot, 1202/1203).
    Exchange listen(const std::vector<uint16_t>& expected, Clock::time_point deadline);
    // Everything from the first byte until a quiet spell: raw and old-protocol replies.
    Exchange awaitBurst(Clock::time_point deadline);
    // After a request the device does not answer: once it has left and the device has had
    // time to read it alone, a keep-alive until its answer comes.
    Exchange confirm(Clock::time_point deadline);

    // All of it for one coded request: what was waiting (into `waitingBefore`), the request,
    // then its reply as the command table names it, or for a request without reply the
    // keep-alive that confirms it.
    Exchange request(uint16_t code, const std::string& payload, std::chrono::milliseconds timeout,
                     Unasked* waitingBefore = nullptr);

  private:
    struct Port;
    explicit Peer(std::unique_ptr<Port> port);
    int shortened(int waitMs) const { return onWait_ ? onWait_(waitMs) : waitMs; }
    Exchange awaitReply(const std::vector<uint16_t>& expected, Clock::time_point deadline,
                        const std::string& early);
    // Reads until `take` wants no more, the deadline passes, a quiet spell of quietMs() follows
    // the last data (negative: none ends the wait yet) or the link hangs up (false, `error`).
    bool readUntilQuiet(Clock::time_point deadline, std::string& error,
                        const std::function<int()>& quietMs,
                        const std::function<bool(const std::string&)>& take);

    std::unique_ptr<Port> port_;
    std::function<int(int)> onWait_;
};

// The replies `code` waits for, from the command table: its own, or with afterRestart those
// the daemon sends at its next start (1202/1203 after 1201). Empty: the request has no reply.
std::vector<uint16_t> repliesTo(uint16_t code, bool afterRestart = false);

}  // namespace peer
}  // namespace tethy
