// SPDX-License-Identifier: Apache-2.0
// The peer library: the exchanges of the link on top of the port and the reply reader.
#include "tethy/Peer.h"

#include <poll.h>

#include <algorithm>

#include "Protocol.h"
#include "SerialLink.h"

namespace tethy {
namespace peer {

namespace {

// The daemon answers with one write; a gap this long means the reply is over.
constexpr int kQuietMs = 150;
// A JSON text that has begun but not closed gets more time before we settle for a part of it.
constexpr int kOpenTextQuietMs = 1000;
// Old-protocol and raw replies have no shape to wait for.
constexpr int kBurstQuietMs = 200;
// After a request without reply: time for the device to read it alone before the keep-alive
// comes, and how often the keep-alive is sent again while none is answered (one sent while the
// device was still reading the request went in with it).
constexpr int kSettleMs = 100;
constexpr int kKeepAliveRepeatMs = 1000;

// waiting(), listen() and the burst reader use the API's constant, while the assembler comes from
// the tethyctl side; if the two values drift apart, the build stops here.
static_assert(kMaxReplyBytes == tethyctl::kMaxReplyBytes, "one cap for the reader and the API");
static_assert(kKeptFrames == tethyctl::ReplyAssembler::kKeptSkipped, "one count of kept frames");

Frame toFrame(const tethyctl::Frame& f) {
    return {f.code, f.text};
}

// Call this after finish(), as the callers here do, so that the assembler has settled what it
// holds before its skipped frames and stray bytes are copied out.
Unasked unaskedOf(const tethyctl::ReplyAssembler& a) {
    Unasked u;
    for (const tethyctl::Frame& f : a.skipped()) {
        u.frames.push_back(toFrame(f));
    }
    u.count = a.skippedCount();
    u.strayBytes = a.discarded();
    return u;
}

// The command table must have a keep-alive row with at least one reply, and its first reply must
// be the answer; neither is checked here.
uint16_t keepAliveAnswer() {
    return tethy::protocol::findCommand(tethy::protocol::kCheckAlive)->replies[0].code;
}

}  // namespace

// An unknown code gives a default Meaning, which callers recognise by its null command.
Meaning meaningOf(uint16_t replyCode) {
    const tethyctl::ReplyInfo* info = tethyctl::findReply(replyCode);
    return info == nullptr ? Meaning{} : Meaning{info->command, info->status, info->outcome};
}

// An empty text is a valid reply without members, so it gives an empty list and is not handed to
// the parser.
std::optional<Members> membersOf(const Frame& frame) {
    return frame.text.empty() ? std::optional<Members>(Members{})
                              : tethyctl::parseReplyText(frame.text);
}

bool isSecretMember(const std::string& name) {
    return tethyctl::isSecretKey(name);
}

// Table entries with code 0 name no reply and are left out. The list is empty both for a request
// without replies and for a code missing from the table; request() then confirms by keep-alive
// instead of waiting for a reply.
std::vector<uint16_t> repliesTo(uint16_t code, bool afterRestart) {
    std::vector<uint16_t> codes;
    if (const tethy::protocol::Command* row = tethy::protocol::findCommand(code)) {
        for (const tethy::protocol::Reply& reply : row->replies) {
            if (reply.code != 0 && reply.afterRestart == afterRestart) {
                codes.push_back(reply.code);
            }
        }
    }
    return codes;
}

// The header only declares this type, which keeps SerialLink out of the public API. open() fills
// the link before it builds the Peer, so the other methods use it without a null check.
struct Peer::Port {
    std::unique_ptr<tethyctl::SerialLink> link;
};

Peer::Peer(std::unique_ptr<Port> port) : port_(std::move(port)) {}
// This has to be defined here, after Port is complete, because destroying the unique_ptr needs the
// full type.
Peer::~Peer() = default;

std::unique_ptr<Peer> Peer::open(const std::string& device, uint32_t baud, std::string& error,
                                 OpenFailure& why) {
    tethyctl::SerialLink::OpenFailure failure{};
    auto link = tethyctl::SerialLink::open(device, baud, error, failure);
    if (!link) {
        // The link's own failure kinds are translated so that callers depend only on the library's
        // enum. The argument is written on failure only; after a successful open it still holds
        // what the caller put there.
        why = failure == tethyctl::SerialLink::OpenFailure::Busy         ? OpenFailure::Busy
              : failure == tethyctl::SerialLink::OpenFailure::Permission ? OpenFailure::Permission
                                                                         : OpenFailure::Other;
        return nullptr;
    }
    auto port = std::make_unique<Port>();
    port->link = std::move(link);
    return std::unique_ptr<Peer>(new Peer(std::move(port)));
}

void Peer::trace(std::FILE* out) {
    port_->link->trace(out);
}

void Peer::onWait(std::function<int(int)> hook) {
    onWait_ = std::move(hook);
}

bool Peer::rateMatters() const {
    return port_->link->rateMatters();
}

Unasked Peer::waiting() {
    const std::string bytes = port_->link->waiting(kMaxReplyBytes);
    if (bytes.empty()) {
        return {};
    }
    // The length is tested first because a code takes two bytes. A single byte, or two that form
    // no known reply code, makes the whole input count as text.
    if (bytes.size() < 2 || tethyctl::findReply(tethyctl::codeAt(bytes)) == nullptr) {
        // No reply code first: old-protocol text, which runs to the end of what came.
        Unasked u;
        u.text = bytes;
        return u;
    }
    // No code is expected, so no frame can become the reply; what is recognised ends up among the
    // skipped frames that unaskedOf() collects.
    tethyctl::ReplyAssembler all({}, false);
    all.feed(bytes);
    all.finish();
    return unaskedOf(all);
}

bool Peer::send(const std::string& bytes, Clock::time_point deadline, std::string& error) {
    return port_->link->write(bytes, deadline, error);
}

// Returns false only when the port hangs up. The deadline, a long enough gap and a refusal by
// `take` all return true, so callers must look at their own state to learn which one it was.
bool Peer::readUntilQuiet(Clock::time_point deadline, std::string& error,
                          const std::function<int()>& quietMs,
                          const std::function<bool(const std::string&)>& take) {
    Clock::time_point last{};
    for (;;) {
        int wait = tethyctl::remainingMs(deadline);
        const int quiet = quietMs();
        // The limit is asked for again on each round because it may change as bytes arrive. A
        // negative value means no gap limit, leaving the deadline alone to end the wait.
        if (quiet >= 0) {
            wait = std::min(wait, tethyctl::remainingMs(last + std::chrono::milliseconds(quiet)));
        }
        // The test for exactly 0 relies on remainingMs() not going below 0 once a time has passed.
        if (wait == 0) {
            return true;
        }
        std::string bytes;
        switch (port_->link->read(shortened(wait), bytes, error)) {
            case tethyctl::SerialLink::ReadResult::Data:
                last = Clock::now();
                if (!take(bytes)) {
                    return true;
                }
                break;
            // A quiet read ends nothing by itself: the loop works out the remaining time again, so
            // a wait that shortened() made smaller simply goes on.
            case tethyctl::SerialLink::ReadResult::Quiet:
                break;
            case tethyctl::SerialLink::ReadResult::HangUp:
                return false;
        }
    }
}

Exchange Peer::awaitReply(const std::vector<uint16_t>& expected, Clock::time_point deadline) {
    return awaitReply(expected, deadline, std::string());
}

// Bytes already on the port are fed in first, since the report may have come before this call. If
// they complete it, the port is not read again.
Exchange Peer::listen(const std::vector<uint16_t>& expected, Clock::time_point deadline) {
    return awaitReply(expected, deadline, port_->link->waiting(kMaxReplyBytes));
}

Exchange Peer::awaitReply(const std::vector<uint16_t>& expected, Clock::time_point deadline,
                          const std::string& early) {
    using State = tethyctl::ReplyAssembler::State;
    tethyctl::ReplyAssembler reply(expected);
    reply.feed(early);
    Exchange out;
    // The order of these tests matters: when the early bytes already settle the state, the read is
    // skipped and hungUp stays false.
    const bool hungUp =
        reply.state() != State::Done && reply.state() != State::TooLong &&
        !readUntilQuiet(
            deadline, out.error,
            [&] {
                // While no expected code has been seen, only the deadline counts. After that the
                // state picks the gap: 1000 ms for a JSON text still open, 150 ms otherwise.
                switch (reply.state()) {
                    case State::Waiting:
                        return -1;
                    case State::Open:
                        return kOpenTextQuietMs;
                    default:
                        return kQuietMs;
                }
            },
            [&](const std::string& bytes) {
                reply.feed(bytes);
                return reply.state() != State::Done && reply.state() != State::TooLong;
            });
    // Reading may end on a gap or the deadline with the state short of Done, so the assembler must
    // settle before the state is tested below.
    reply.finish();
    out.unasked = unaskedOf(reply);
    if (reply.state() == State::TooLong) {
        out.result = Result::TooLong;
    } else if (reply.state() == State::Done) {
        // A settled reply is reported even if the port hung up after it; the hang-up shows only
        // when there is no reply.
        out.result = Result::Reply;
        out.reply = toFrame(reply.reply());
    } else {
        out.result = hungUp ? Result::HungUp : Result::TimedOut;
    }
    return out;
}

Exchange Peer::awaitBurst(Clock::time_point deadline) {
    Exchange out;
    const bool hungUp = !readUntilQuiet(
        deadline, out.error, [&] { return out.bytes.empty() ? -1 : kBurstQuietMs; },
        [&](const std::string& bytes) {
            out.bytes += bytes;
            // The chunk that crosses the cap is kept whole, so the bytes may exceed kMaxReplyBytes
            // when reading stops; the result below tests for that.
            return out.bytes.size() <= kMaxReplyBytes;
        });
    // Bytes received outrank how the reading ended: a burst cut off by a hang-up is still a Burst,
    // and HungUp or TimedOut means that nothing came.
    out.result = out.bytes.size() > kMaxReplyBytes ? Result::TooLong
                 : !out.bytes.empty()              ? Result::Burst
                 : hungUp                          ? Result::HungUp
                                                   : Result::TimedOut;
    return out;
}

Exchange Peer::confirm(Clock::time_point deadline) {
    // The pause that follows is not cut to the deadline. If the deadline passes during it, the
    // loop below is skipped, no keep-alive is sent and the result is TimedOut.
    port_->link->drain();
    ::poll(nullptr, 0, kSettleMs);
    const std::string keepAlive = tethy::protocol::frame(tethy::protocol::kCheckAlive);
    tethyctl::ReplyAssembler alive({keepAliveAnswer()});
    Exchange out;
    std::size_t sent = 0;
    // Starting at the present time makes the first round send at once. With no answer and 2500 ms
    // left, keep-alives go out at about 0, 1000 and 2000 ms.
    auto next = Clock::now();
    bool hungUp = false;
    // The code is the confirmation; nothing that may follow it is waited for.
    while (alive.state() == tethyctl::ReplyAssembler::State::Waiting &&
           tethyctl::remainingMs(deadline) > 0) {
        if (Clock::now() >= next) {
            // A failed write returns before the unasked frames are collected, so the exchange then
            // carries only the error.
            if (!send(keepAlive, deadline, out.error)) {
                out.result = Result::WriteFailed;
                return out;
            }
            ++sent;
            next = Clock::now() + std::chrono::milliseconds(kKeepAliveRepeatMs);
        }
        // The read waits no longer than the next repeat or the deadline, whichever is sooner;
        // otherwise a silent device would hold up the next keep-alive.
        std::string bytes;
        const auto r = port_->link->read(
            shortened(std::min(tethyctl::remainingMs(deadline), tethyctl::remainingMs(next))),
            bytes, out.error);
        if (r == tethyctl::SerialLink::ReadResult::HangUp) {
            hungUp = true;
            break;
        }
        if (r == tethyctl::SerialLink::ReadResult::Data) {
            alive.feed(bytes);
        }
    }
    alive.finish();
    out.unasked = unaskedOf(alive);
    if (alive.state() != tethyctl::ReplyAssembler::State::Done) {
        out.result = hungUp ? Result::HungUp : Result::TimedOut;
        return out;
    }
    out.result = Result::Confirmed;
    // A single keep-alive has a single answer, which the loop above has already consumed.
    if (sent > 1) {
        // Keep-alives sent again while the device was busy are answered too; those answers
        // are ours and end here, within the deadline.
        std::string rest;
        std::string error;
        readUntilQuiet(
            deadline, error, [] { return kQuietMs; },
            [&](const std::string& bytes) {
                rest += bytes;
                return rest.size() <= kMaxReplyBytes;
            });
        const std::string answer = tethy::protocol::frame(keepAliveAnswer());
        std::size_t at = 0;
        // Whole answers are stripped from the front only, and stripping stops at the first byte
        // that differs. At the end of the string the comparison with a non-empty answer fails,
        // which ends the loop.
        while (rest.compare(at, answer.size(), answer) == 0) {
            at += answer.size();
        }
        if (at < rest.size()) {
            tethyctl::ReplyAssembler others({}, false);
            others.feed(rest.substr(at));
            others.finish();
            const Unasked more = unaskedOf(others);
            for (const Frame& f : more.frames) {
                // Only the stored frames are capped; the counts below are added in full, so the
                // total may be larger than the number of frames kept.
                if (out.unasked.frames.size() < kKeptFrames) {
                    out.unasked.frames.push_back(f);
                }
            }
            out.unasked.count += more.count;
            out.unasked.strayBytes += more.strayBytes;
        }
    }
    return out;
}

Exchange Peer::request(uint16_t code, const std::string& payload, std::chrono::milliseconds timeout,
                       Unasked* waitingBefore) {
    // One deadline covers the write and the wait for the answer: with a timeout of 5000 ms, a
    // write that takes 200 ms leaves 4800 ms.
    const auto deadline = Clock::now() + timeout;
    // The port is read before the request goes out, so that bytes from earlier are not taken for
    // its answer. This happens even when the caller passes null and the bytes are then dropped.
    const Unasked before = waiting();
    if (waitingBefore != nullptr) {
        *waitingBefore = before;
    }
    Exchange out;
    if (!send(tethy::protocol::frame(code, payload), deadline, out.error)) {
        out.result = Result::WriteFailed;
        return out;
    }
    const std::vector<uint16_t> expected = repliesTo(code);
    return expected.empty() ? confirm(deadline) : awaitReply(expected, deadline);
}

}  // namespace peer
}  // namespace tethy
