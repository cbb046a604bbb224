// SPDX-License-Identifier: Apache-2.0
// The exchanges of the link on top of the port and the reply reader, and the queue of what
// came unasked.
#include "tethy/Peer.h"

#include <poll.h>

#include <algorithm>
#include <cstddef>

#include "Port.h"
#include "ReplyReader.h"

namespace tethy {
namespace peer {

namespace {

// A reply code whose text has not come yet gets this long: the daemon sends code and text in
// one write.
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
// How often reconnect() looks for the device node.
constexpr int kReconnectPollMs = 100;
// What one step() takes at most, so that a flood cannot hold a program's loop.
constexpr std::size_t kMaxStepBytes = kMaxReplyBytes;

uint16_t keepAliveAnswer() {
    return protocol::findCommand(protocol::kCheckAlive)->replies[0].code;
}

bool wanted(const std::vector<uint16_t>& expected, uint16_t code) {
    return expected.empty() || std::find(expected.begin(), expected.end(), code) != expected.end();
}

Peer::OpenFailure failureOf(Port::OpenFailure f) {
    switch (f) {
        case Port::OpenFailure::Busy:
            return Peer::OpenFailure::Busy;
        case Port::OpenFailure::Permission:
            return Peer::OpenFailure::Permission;
        case Port::OpenFailure::Missing:
            return Peer::OpenFailure::Missing;
        case Port::OpenFailure::Other:
            break;
    }
    return Peer::OpenFailure::Other;
}

}  // namespace

struct Peer::State {
    std::unique_ptr<Port> port;
    std::function<int(int)> onWait;
    std::function<bool()> onInterrupt;
    // The one reader of the stream: it sets every frame aside unless a call asks for codes, so
    // that bytes after a reply are the start of what comes next.
    ReplyAssembler stream{{}, false};
    Clock::time_point lastData{};
    // What came unasked, oldest first from queue[head] on. A vector whose front is let go in
    // bulk: a flood that pushes frames out costs no allocation per frame.
    std::vector<Frame> queue;
    std::size_t head = 0;
    std::size_t queueBytes = 0;
    std::size_t pushedOut = 0;
    std::size_t strayBytes = 0;
    std::string text;

    int shortened(int waitMs) const { return onWait && waitMs >= 0 ? onWait(waitMs) : waitMs; }

    Port::ReadResult read(int waitMs, std::string& bytes, std::string& error) {
        const Port::ReadResult r = port->read(shortened(waitMs), bytes, error, onInterrupt);
        if (r == Port::ReadResult::Data) {
            lastData = Clock::now();
        }
        return r;
    }

    // What a queued frame costs: its bytes and its place in the queue.
    static std::size_t cost(const Frame& frame) { return sizeof(Frame) + frameSize(frame); }

    void enqueue(Frame frame) {
        queueBytes += cost(frame);
        queue.push_back(std::move(frame));
        while (queueBytes > kMaxWaitingBytes && head < queue.size()) {
            queueBytes -= cost(queue[head]);
            queue[head] = Frame{};
            ++head;
            ++pushedOut;
        }
        if (head > 1024 && head * 2 > queue.size()) {
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
    }

    std::vector<Frame>::iterator begin() {
        return queue.begin() + static_cast<std::ptrdiff_t>(head);
    }

    // Frames the reader set aside go to the queue.
    void collect() {
        stream.drainSkipped([this](Frame&& f) { enqueue(std::move(f)); });
        strayBytes += stream.takeDiscarded();
    }

    void feed(const std::string& bytes) {
        stream.feed(bytes);
        collect();
    }

    // One read into the stream; false when the link went away or the wait was interrupted,
    // with out.result saying which.
    bool readIntoStream(int waitMs, Exchange& out) {
        std::string bytes;
        const Port::ReadResult r = read(waitMs, bytes, out.error);
        if (r == Port::ReadResult::Data) {
            feed(bytes);
        } else if (r == Port::ReadResult::HangUp || r == Port::ReadResult::Interrupted) {
            out.result = r == Port::ReadResult::HangUp ? Result::HungUp : Result::Interrupted;
            return false;
        }
        return true;
    }

    // How long a frame that has begun is given for the rest of it after the last data.
    int quietFor() const { return stream.buffered() > 0 ? kOpenTextQuietMs : kQuietMs; }

    // Closes a begun frame whose quiet spell has passed.
    void closeIfQuiet() {
        if (stream.inFrame() &&
            remainingMs(lastData + std::chrono::milliseconds(quietFor())) == 0) {
            stream.finish();
            collect();
        }
    }

    // Everything readable now, without waiting, fed a read at a time so that what is held
    // stays bounded; old-protocol text (no reply code first) is kept as text.
    void takeReadable() {
        std::string bytes;
        std::string error;
        bool first = true;
        bool isText = false;
        for (std::size_t taken = 0;
             taken < kMaxWaitingBytes && read(0, bytes, error) == Port::ReadResult::Data;
             taken += bytes.size()) {
            if (first) {
                isText = stream.buffered() == 0 &&
                         (bytes.size() < 2 || findReply(codeAt(bytes)) == nullptr);
                first = false;
            }
            if (isText) {
                text += bytes.substr(0, kMaxReplyBytes - std::min(text.size(), kMaxReplyBytes));
            } else {
                feed(bytes);
            }
        }
    }

    // A frame begun before this call is given its quiet spell to complete, within the deadline.
    void settle(Clock::time_point deadline) {
        while (stream.inFrame()) {
            const int wait =
                std::min(remainingMs(deadline),
                         remainingMs(lastData + std::chrono::milliseconds(quietFor())));
            std::string bytes;
            std::string error;
            if (wait == 0 || read(wait, bytes, error) != Port::ReadResult::Data) {
                stream.finish();
                collect();
                return;
            }
            feed(bytes);
        }
    }

    Unasked takeQueue() {
        Unasked u;
        u.frames.assign(std::make_move_iterator(begin()), std::make_move_iterator(queue.end()));
        u.pushedOut = pushedOut;
        u.strayBytes = strayBytes;
        u.text.swap(text);
        queue.clear();
        queueBytes = head = pushedOut = strayBytes = 0;
        return u;
    }
};

Peer::Peer(std::unique_ptr<State> state) : s_(std::move(state)) {}
Peer::~Peer() = default;

std::unique_ptr<Peer> Peer::open(const std::string& device, uint32_t baud, std::string& error,
                                 OpenFailure& why) {
    Port::OpenFailure failure{};
    auto port = Port::open(device, baud, error, failure);
    if (!port) {
        why = failureOf(failure);
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->port = std::move(port);
    return std::unique_ptr<Peer>(new Peer(std::move(state)));
}

std::unique_ptr<Peer> Peer::reconnect(const std::string& device, uint32_t baud,
                                      Clock::time_point deadline, std::string& error,
                                      OpenFailure& why) {
    for (;;) {
        if (auto peer = open(device, baud, error, why)) {
            return peer;
        }
        const int wait = std::min(remainingMs(deadline), kReconnectPollMs);
        if (wait == 0) {
            return nullptr;
        }
        ::poll(nullptr, 0, wait);
    }
}

const std::string& Peer::device() const {
    return s_->port->path();
}

int Peer::fileno() const {
    return s_->port->fd();
}

void Peer::trace(std::FILE* out, bool showSecrets) {
    s_->port->trace(out, showSecrets);
}

void Peer::onWait(std::function<int(int)> hook) {
    s_->onWait = std::move(hook);
}

void Peer::onInterrupt(std::function<bool()> hook) {
    s_->onInterrupt = std::move(hook);
}

bool Peer::rateMatters(const std::string& sysroot) const {
    return s_->port->rateMatters(sysroot);
}

Unasked Peer::waiting() {
    s_->closeIfQuiet();
    s_->takeReadable();
    return s_->takeQueue();
}

bool Peer::send(const std::string& bytes, Clock::time_point deadline, std::string& error) {
    if (bytes.size() > kMaxRequestBytes) {
        error = requestProblem(bytes);
        return false;
    }
    return s_->port->write(bytes, deadline, error);
}

Exchange Peer::request(uint16_t code, const std::string& payload) {
    return request(code, payload, defaultTimeout(code));
}

Exchange Peer::request(uint16_t code, const std::string& payload, std::chrono::milliseconds timeout,
                       Unasked* waitingBefore) {
    const auto deadline = Clock::now() + timeout;
    Exchange out;
    const std::string bytes = encodeRequest(code, payload);
    if (bytes.size() > kMaxRequestBytes) {
        out.result = Result::RequestTooLong;
        out.error = requestProblem(bytes);
        return out;
    }
    s_->settle(deadline);
    s_->takeReadable();
    if (waitingBefore != nullptr) {
        *waitingBefore = s_->takeQueue();
    }
    if (!send(bytes, deadline, out.error)) {
        out.result = Result::WriteFailed;
        return out;
    }
    const std::vector<uint16_t> expected = repliesTo(code);
    return expected.empty() ? confirm(deadline) : awaitReply(expected, deadline);
}

Exchange Peer::listen(const std::vector<uint16_t>& expected, Clock::time_point deadline) {
    s_->takeReadable();
    auto& q = s_->queue;
    const auto found = std::find_if(s_->begin(), q.end(),
                                    [&](const Frame& f) { return wanted(expected, f.code); });
    if (found != q.end()) {
        Exchange out;
        out.result = found->refused ? Result::TooLong : Result::Reply;
        out.reply = std::move(*found);
        s_->queueBytes -= State::cost(out.reply);
        q.erase(found);
        return out;
    }
    return awaitReply(expected, deadline);
}

Exchange Peer::awaitReply(const std::vector<uint16_t>& expected, Clock::time_point deadline) {
    using Stage = ReplyAssembler::State;
    ReplyAssembler& reader = s_->stream;
    reader.expect(expected, true);
    s_->collect();
    Exchange out;
    bool ended = false;  // by a hang-up or an interruption: out says which
    while (reader.state() != Stage::Done && reader.state() != Stage::TooLong) {
        int wait = remainingMs(deadline);
        if (reader.state() != Stage::Waiting) {
            wait = std::min(wait,
                            remainingMs(s_->lastData + std::chrono::milliseconds(s_->quietFor())));
        }
        if (wait == 0) {
            break;
        }
        if (!s_->readIntoStream(wait, out)) {
            ended = true;
            break;
        }
    }
    if (reader.state() == Stage::Pending || reader.state() == Stage::Open) {
        reader.finish();  // quiet spell or deadline: the reply is what came of it
    }
    if (reader.state() == Stage::TooLong) {
        out.result = Result::TooLong;
        out.reply = reader.reply();
    } else if (reader.state() == Stage::Done) {
        out.result = Result::Reply;
        out.reply = reader.reply();
        out.error.clear();
    } else if (!ended) {
        out.result = Result::TimedOut;
    }
    // What followed the reply in the same read is the start of what comes next.
    reader.expect({}, false);
    s_->collect();
    return out;
}

Exchange Peer::awaitBurst(Clock::time_point deadline) {
    Exchange out;
    out.bytes = s_->stream.takeUnread();
    bool hungUp = false;
    while (out.bytes.size() <= kMaxReplyBytes) {
        int wait = remainingMs(deadline);
        if (!out.bytes.empty()) {
            wait = std::min(wait,
                            remainingMs(s_->lastData + std::chrono::milliseconds(kBurstQuietMs)));
        }
        if (wait == 0) {
            break;
        }
        std::string bytes;
        const Port::ReadResult r = s_->read(wait, bytes, out.error);
        if (r == Port::ReadResult::Data) {
            out.bytes += bytes;
        } else if (r == Port::ReadResult::HangUp) {
            hungUp = true;
            break;
        } else if (r == Port::ReadResult::Interrupted) {
            out.result = Result::Interrupted;
            return out;
        }
    }
    out.result = out.bytes.size() > kMaxReplyBytes ? Result::TooLong
                 : !out.bytes.empty()              ? Result::Burst
                 : hungUp                          ? Result::HungUp
                                                   : Result::TimedOut;
    return out;
}

Exchange Peer::confirm(Clock::time_point deadline) {
    using Stage = ReplyAssembler::State;
    s_->port->drain();
    ::poll(nullptr, 0, std::min(kSettleMs, remainingMs(deadline)));
    const std::string keepAlive = protocol::frame(protocol::kCheckAlive);
    const uint16_t answer = keepAliveAnswer();
    ReplyAssembler& reader = s_->stream;
    reader.expect({answer}, true);
    s_->collect();
    Exchange out;
    std::size_t sent = 0;
    auto next = Clock::now();
    bool ended = false;
    // The code is the confirmation; nothing that may follow it is waited for.
    while (reader.state() == Stage::Waiting && remainingMs(deadline) > 0) {
        if (Clock::now() >= next) {
            if (!send(keepAlive, deadline, out.error)) {
                out.result = Result::WriteFailed;
                reader.expect({}, false);
                return out;
            }
            ++sent;
            next = Clock::now() + std::chrono::milliseconds(kKeepAliveRepeatMs);
        }
        if (!s_->readIntoStream(std::min(remainingMs(deadline), remainingMs(next)), out)) {
            ended = true;
            break;
        }
    }
    const bool confirmed = reader.state() == Stage::Done;
    reader.expect({}, false);
    s_->collect();
    if (!confirmed) {
        if (!ended) {
            out.result = Result::TimedOut;
        }
        return out;
    }
    out.result = Result::Confirmed;
    out.error.clear();
    // Keep-alives sent again while the device was busy are answered too; those answers are
    // ours and end here, within the deadline.
    std::size_t owed = sent - 1;
    auto dropOwed = [&] {
        auto& q = s_->queue;
        for (auto it = s_->begin(); owed > 0 && it != q.end();) {
            if (it->code == answer && it->text.empty()) {
                s_->queueBytes -= State::cost(*it);
                it = q.erase(it);
                --owed;
            } else {
                ++it;
            }
        }
    };
    while (owed > 0) {
        const int wait = std::min(remainingMs(deadline),
                                  remainingMs(s_->lastData + std::chrono::milliseconds(kQuietMs)));
        std::string bytes;
        std::string error;
        if (wait == 0 || s_->read(wait, bytes, error) != Port::ReadResult::Data) {
            break;
        }
        s_->feed(bytes);
        dropOwed();
    }
    return out;
}

Exchange Peer::readBytes(int waitMs) {
    Exchange out;
    switch (s_->read(waitMs, out.bytes, out.error)) {
        case Port::ReadResult::Data:
            out.result = Result::Burst;
            break;
        case Port::ReadResult::Quiet:
            out.result = Result::TimedOut;
            break;
        case Port::ReadResult::HangUp:
            out.result = Result::HungUp;
            break;
        case Port::ReadResult::Interrupted:
            out.result = Result::Interrupted;
            break;
    }
    return out;
}

Step Peer::step() {
    Step out;
    s_->closeIfQuiet();
    std::size_t taken = 0;
    while (taken < kMaxStepBytes) {
        std::string bytes;
        const Port::ReadResult r = s_->read(0, bytes, out.error);
        if (r == Port::ReadResult::HangUp) {
            out.hungUp = true;
            break;
        }
        if (r != Port::ReadResult::Data) {
            out.error.clear();
            break;
        }
        taken += bytes.size();
        s_->feed(bytes);
    }
    Unasked u = s_->takeQueue();
    out.frames = std::move(u.frames);
    out.strayBytes = u.strayBytes + u.text.size();
    return out;
}

int Peer::nextStepMs() const {
    if (!s_->stream.inFrame()) {
        return -1;
    }
    return remainingMs(s_->lastData + std::chrono::milliseconds(s_->quietFor()));
}

}  // namespace peer
}  // namespace tethy
