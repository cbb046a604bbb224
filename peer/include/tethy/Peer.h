// SPDX-License-Identifier: Apache-2.0
// The peer's side of the appliance's serial link as a library: open the port, send a request,
// get its reply decoded, and keep what the device sent unasked. tethyctl is built on it; the
// link's codes, limits and defaults are in protocol/ beside this header.
//
// Threads: one Peer is used by one thread at a time; different Peers (on different ports) are
// independent and may be used from different threads at once. The free functions are safe from
// any thread; restoreOpenPorts() also from a signal handler.
//
// Signals: the library installs no signal handler. A program that wants its ports put back
// when a signal ends it calls restoreOpenPorts() from its own handler. A signal that interrupts
// a wait ends it only when the program's onInterrupt hook says so.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Export.h"
#include "Frames.h"

namespace tethy {
namespace peer {

// What the device sent that no call asked for (reports after a reboot, answers to requests
// whose sender gave up, a flood), kept in the order it came.
struct Unasked {
    std::vector<Frame> frames;
    // Frames pushed out, oldest first, to keep the queue within kMaxWaitingBytes.
    std::size_t pushedOut = 0;
    // Bytes that started no frame.
    std::size_t strayBytes = 0;
    // Old-protocol text (no reply code first), cut to kMaxReplyBytes.
    std::string text;

    bool empty() const {
        return frames.empty() && pushedOut == 0 && strayBytes == 0 && text.empty();
    }
};

// How much memory what came unasked may take in a Peer's queue for waiting(), each frame
// counted with its bytes and its place in the queue: far above anything the device sends
// between two calls (thousands of frames).
constexpr std::size_t kMaxWaitingBytes = 4 * kMaxReplyBytes;

enum class Result {
    Reply,           // the reply asked for came: reply
    Confirmed,       // a request without reply was taken: the keep-alive after it was answered
    Burst,           // raw or old-protocol exchange: bytes holds all that came
    TimedOut,        // nothing that was asked for came by the deadline
    HungUp,          // the link went away: error
    TooLong,         // the reply grew past kMaxReplyBytes: refused
    WriteFailed,     // the request could not be sent: error
    RequestTooLong,  // the request is over kMaxRequestBytes: nothing was sent
    Interrupted,     // a signal came and the onInterrupt hook asked to stop
};

struct Exchange {
    Result result = Result::TimedOut;
    Frame reply;        // Reply
    std::string bytes;  // Burst
    std::string error;  // HungUp, WriteFailed, RequestTooLong: what happened, for a person
};

// What one step() took from the port.
struct Step {
    std::vector<Frame> frames;  // completed by this step, in the order they came
    std::size_t strayBytes = 0;
    bool hungUp = false;  // the link went away: error says how; the Peer is of no more use
    std::string error;
};

class TETHY_PEER_API Peer {
  public:
    enum class OpenFailure {
        Busy,        // another program holds the port (flock or exclusive mode)
        Permission,  // this user may not open it
        Other,       // no serial terminal, settings refused, ...
        Missing,     // no such device node (yet)
    };

    // The port in raw 8-bit mode at `baud`, taken for this process alone (flock, then TIOCEXCL
    // for programs that do not lock); this Peer's own saved settings are put back as found when
    // it goes. nullptr with `error` and `why` set when it cannot be opened.
    static std::unique_ptr<Peer> open(const std::string& device, uint32_t baud, std::string& error,
                                      OpenFailure& why);
    // Waits for the device node to be there and opens it, trying again until the deadline
    // while it is missing, busy or not yet accessible (a gadget restart after 1501/1601/1701,
    // a reboot after 1301 or an update). The failure of the last try when none worked. A node
    // that has not gone yet opens too: after such a command, give the old Peer a while to see
    // the link hang up (HungUp, or step().hungUp) before it goes and this is called. (A link
    // that survives the restart, as the simulated appliance's does, never hangs up.)
    static std::unique_ptr<Peer> reconnect(const std::string& device, uint32_t baud,
                                           Clock::time_point deadline, std::string& error,
                                           OpenFailure& why);

    // Settings as found, the exclusive mode cleared, then closed.
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    const std::string& device() const;
    // The port's descriptor, for a program's own poll/epoll loop: readable means step() has
    // something to take. It stays the Peer's: never read, write or close it.
    int fileno() const;

    // Every byte both ways as lines on `out` ("tethy-peer: trace 03:23:58.725182 > e9 03"),
    // nullptr: none. The bytes of key members (protocol/Link.h) show as "**" unless
    // showSecrets.
    void trace(std::FILE* out, bool showSecrets = false);
    // Called before each wait with its length in milliseconds; returns it, maybe shortened
    // (a progress line that must be redrawn).
    void onWait(std::function<int(int)> hook);
    // Called when a signal interrupts a wait, and when a wait (maybe shortened by onWait) ends
    // quietly; returning true ends the call with Result::Interrupted (a Python program's
    // KeyboardInterrupt), the port left open as it was. Without a hook the wait goes on.
    void onInterrupt(std::function<bool()> hook);
    // Whether the bit rate matters: a real UART, not a USB CDC-ACM function or a pty.
    // `sysroot` as for listPorts.
    bool rateMatters(const std::string& sysroot = {}) const;

    // --- exchanges ---------------------------------------------------------------------------
    // All of it for one coded request: what was waiting is moved into `waitingBefore` when
    // given (else it stays queued for waiting()), the request goes out in one write, then its
    // reply as the command table names it comes back or, for a request without reply, the
    // keep-alive that confirms the device took it alone. Frames that come meanwhile unasked are
    // queued for waiting(). A request over kMaxRequestBytes is refused: RequestTooLong.
    Exchange request(uint16_t code, const std::string& payload, std::chrono::milliseconds timeout,
                     Unasked* waitingBefore = nullptr);
    // The same with the command's default time-out from the command table.
    Exchange request(uint16_t code, const std::string& payload = {});

    // What the device sent unasked, queued by earlier calls and waiting in the port now, taken
    // off the queue: the queue is then empty.
    Unasked waiting();

    // Sends nothing: the first frame with one of `expected` codes (any code when empty),
    // queued or still to come, is the answer (the report after a reboot, 1202/1203). Others
    // stay queued.
    Exchange listen(const std::vector<uint16_t>& expected, Clock::time_point deadline);

    // Step by step, as tethyctl uses them.
    // The bytes as they are, in one write, so that the device reads them as one request;
    // false with `error` set when they are over kMaxRequestBytes (nothing sent) or the write
    // fails.
    bool send(const std::string& bytes, Clock::time_point deadline, std::string& error);
    // The first frame with one of `expected` codes (any code when empty) until the deadline;
    // other frames are queued.
    Exchange awaitReply(const std::vector<uint16_t>& expected, Clock::time_point deadline);
    // Everything from the first byte until a quiet spell: raw and old-protocol replies.
    Exchange awaitBurst(Clock::time_point deadline);
    // After a request the device does not answer: once it has left and the device has had
    // time to read it alone, a keep-alive until its answer comes.
    Exchange confirm(Clock::time_point deadline);
    // What one read of the port gives within waitMs (negative: without end), as it came, for a
    // program that follows the traffic itself (a monitor): Burst with bytes, TimedOut, HungUp
    // or Interrupted.
    Exchange readBytes(int waitMs);

    // --- event loops -------------------------------------------------------------------------
    // Takes what is readable without waiting and returns the frames it completes, after those
    // earlier calls queued. A frame ends as soon as the command table's reply kind says it is
    // complete; one whose text may still come is held until it does or a quiet spell passes.
    Step step();
    // How long a program's poll may wait before calling step() again although fileno() stays
    // quiet (a frame held for its text is then closed); -1: as long as it likes.
    int nextStepMs() const;

  private:
    struct State;
    explicit Peer(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

// Puts the settings found at open back on every port a Peer holds open and clears their
// exclusive mode. Async-signal-safe: for a program's own SIGINT/SIGTERM/SIGQUIT handler before
// it ends. The Peers stay open; their destructors put the settings back again.
TETHY_PEER_API void restoreOpenPorts() noexcept;

}  // namespace peer
}  // namespace tethy
