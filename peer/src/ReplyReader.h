// SPDX-License-Identifier: Apache-2.0
// The reply reader: frames out of the unframed byte stream the device sends, told apart by
// the command table's reply codes and kinds. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tethy/Frames.h"

namespace tethy {
namespace peer {

// Text bytes a frame may hold besides its code.
constexpr std::size_t kMaxTextBytes = kMaxReplyBytes - protocol::kCodeBytes;

// The code in the two bytes from pos on, low byte first; bytes must hold both.
uint16_t codeAt(const std::string& bytes, std::size_t pos = 0);

// What the command table says of a reply code.
struct ReplyInfo {
    uint16_t code;
    const char* command;
    const char* status;
    protocol::Outcome outcome;
    bool carriesText;  // "#"-JSON follows the code; else the code is the whole reply
    bool secret;       // the text may carry a key
};

// Every reply code the device sends, from the command table; nullptr for any other code.
const ReplyInfo* findReply(uint16_t code);

// Collects replies from a byte stream without framing. The device sends a 2-byte code,
// followed, for the replies whose kind carries text, by "#" and a JSON object in the same
// write; the object is complete when its braces balance, a code without text as soon as it is
// there. Known reply codes that were not asked for are set aside (skipped) for the caller to
// take; bytes that start no known frame are dropped one by one until the stream lines up
// again. The reply asked for that runs past kMaxReplyBytes is refused there (TooLong); another
// frame that does is dropped there, its bytes counted as stray. What is buffered stays within
// kMaxReplyBytes whatever the stream holds, and the work is linear in it: an open object is
// scanned once, however the stream is split into reads.
class ReplyAssembler {
  public:
    enum class State {
        Waiting,  // the expected code has not arrived
        Pending,  // it has; text may still follow
        Open,     // its text has begun but is not complete
        Done,
        TooLong,  // its text went past kMaxReplyBytes: refused (reply() says so, refused)
    };

    // An empty list takes the first frame whatever its code, unless anyWhenEmpty is false:
    // then every frame is set aside. byTable: a code whose kind carries no text is complete
    // at once; without it, any code may be followed by text (raw replies, the monitor).
    explicit ReplyAssembler(std::vector<uint16_t> expected, bool anyWhenEmpty = true,
                            bool byTable = true);

    void feed(const std::string& bytes) { feed(bytes.data(), bytes.size()); }
    void feed(const char* bytes, std::size_t size);
    // No more bytes are coming for this frame (quiet spell, deadline, hang-up): a started frame
    // is complete with what it has.
    void finish();
    // After Done or TooLong: wait for other codes, reading on from the bytes that followed.
    void expect(std::vector<uint16_t> expected, bool anyWhenEmpty = true);
    // Whether a frame has begun and is not complete (its text may still come).
    bool inFrame() const { return inFrame_; }
    // Bytes held that are not yet part of a completed frame.
    std::size_t buffered() const { return buf_.size() - pos_; }
    // The bytes not yet read as part of a frame; taken, the reader starts afresh.
    std::string takeUnread();

    State state() const { return state_; }
    const Frame& reply() const { return reply_; }
    // The replies that were not asked for, in order, and how many came in all.
    const std::vector<Frame>& skipped() const { return skipped_; }
    std::vector<Frame> takeSkipped();
    // Hands each frame set aside to `take`, then forgets them, keeping the memory for the next.
    template <typename Take>
    void drainSkipped(Take take) {
        for (Frame& f : skipped_) {
            take(std::move(f));
        }
        skipped_.clear();
    }
    std::size_t skippedCount() const { return skippedCount_; }
    std::size_t discarded() const { return discarded_; }
    std::size_t takeDiscarded();

  private:
    bool accepts(uint16_t code) const;
    void advance();
    void compact();
    std::size_t objectEnd();
    void refuseFrame();
    void closeFrame();

    std::vector<uint16_t> expected_;
    bool anyWhenEmpty_;
    bool byTable_;
    std::string buf_;      // from the start of the current frame (or of unread bytes) on
    std::size_t pos_ = 0;  // the next byte of buf_ to read
    // Where the scan of an open object has got to, and what it found on the way.
    std::size_t scan_ = 0;
    std::size_t depth_ = 0;
    protocol::JsonBrackets brackets_;
    bool inFrame_ = false;
    bool frameWanted_ = false;
    Frame frame_;
    Frame reply_;
    State state_ = State::Waiting;
    std::vector<Frame> skipped_;
    std::size_t skippedCount_ = 0;
    std::size_t discarded_ = 0;
};

// Whether the JSON text nests deeper than kMaxJsonDepth, counting brackets outside strings.
bool nestsTooDeep(const char* text, std::size_t size);

}  // namespace peer
}  // namespace tethy
