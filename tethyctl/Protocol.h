// SPDX-License-Identifier: Apache-2.0
// Encoding and decoding of the appliance's serial link, as seen from the peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Commands.h"
#include "ExitStatus.h"
#include "Link.h"

namespace tethyctl {

// The device takes whatever one read returns, at most this many bytes, as one request.
constexpr std::size_t kMaxRequestBytes = tethy::protocol::kMaxRequestBytes;

// How deep the JSON of a reply (or of a request payload in a capture) may nest. Replies are
// flat objects; a text nested deeper is shown as text, never parsed or written recursively.
constexpr std::size_t kMaxJsonDepth = 32;

using Members = std::vector<std::pair<std::string, std::string>>;

// The code low byte first, then the payload bytes unchanged.
std::string encodeRequest(uint16_t code, const std::string& payload);

// The code in the two bytes from pos on, low byte first; bytes must hold both.
uint16_t codeAt(const std::string& bytes, std::size_t pos = 0);

// Empty when the request can go out as it is, otherwise the reason it cannot.
std::string requestProblem(const std::string& request);

// "#" and a compact JSON object with one string member per entry, in order. Every "#" inside
// a key or value is written as \u0023: the device cuts payloads at "#" before it parses them,
// and only the pairing command glues the pieces together again.
std::string jsonPayload(const Members& members);

using Outcome = tethy::protocol::Outcome;

struct ReplyInfo {
    uint16_t code;
    const char* command;
    const char* status;
    Outcome outcome;
};

// Every reply code the device sends, from the protocol table; nullptr for any other code.
const ReplyInfo* findReply(uint16_t code);

struct Frame {
    uint16_t code = 0;
    std::string text;  // "#" and the JSON object when the reply carries one, else empty
    // The frame ran past kMaxReplyBytes (see below): its first kMaxReplyBytes bytes are taken
    // off the stream and dropped, and text stays empty.
    bool refused = false;
};

// The most a reply may hold, its code and text together: far above the largest the device
// sends (620 bytes), so that a device that never stops sending cannot fill memory.
constexpr std::size_t kMaxReplyBytes = 65536;

// How many bytes of the stream the frame took.
std::size_t frameSize(const Frame& frame);

// Why a refused frame was refused, for an error line.
std::string refusalReason();

// Collects the reply to one request from a byte stream without framing. The device sends a
// 2-byte code, optionally followed by "#" and a JSON object in the same write; the object is
// complete when its braces balance. Known reply codes that were not asked for (a late start-up
// report, a stale answer) are set aside (the first few kept, all counted), bytes that start no
// known frame are dropped one by one until the stream lines up again. The reply asked for that
// runs past kMaxReplyBytes is refused there (TooLong); another frame that does is dropped
// there, its bytes counted as stray. Memory stays bounded by kMaxReplyBytes whatever the stream
// holds, and the work is linear in it: an open object is scanned once, however the stream is
// split into reads.
class ReplyAssembler {
  public:
    enum class State {
        Waiting,  // the expected code has not arrived
        Pending,  // it has; text may still follow
        Open,     // its text has begun but is not complete
        Done,
        TooLong,  // its text went past kMaxReplyBytes: refused (reply() says so, refused)
    };
    // How many of the replies that were not asked for are kept to be shown.
    static constexpr std::size_t kKeptSkipped = 5;

    // An empty list takes the first frame whatever its code, unless anyWhenEmpty is false:
    // then every frame is set aside.
    explicit ReplyAssembler(std::vector<uint16_t> expected, bool anyWhenEmpty = true);

    void feed(const std::string& bytes) { feed(bytes.data(), bytes.size()); }
    void feed(const char* bytes, std::size_t size);
    // No more bytes are coming for this reply (quiet spell, deadline, hang-up): a started reply
    // is complete with what it has.
    void finish();

    State state() const { return state_; }
    const Frame& reply() const { return reply_; }
    // The first kKeptSkipped replies that were not asked for, and how many came in all.
    const std::vector<Frame>& skipped() const { return skipped_; }
    std::size_t skippedCount() const { return skippedCount_; }
    std::size_t discarded() const { return discarded_; }

  private:
    bool accepts(uint16_t code) const;
    void advance();
    std::size_t objectEnd();
    void refuseFrame();
    void closeFrame();

    std::vector<uint16_t> expected_;
    bool anyWhenEmpty_;
    std::string buf_;      // from the start of the current frame (or of unread bytes) on
    std::size_t pos_ = 0;  // the next byte of buf_ to read
    // Where the scan of an open object has got to, and what it found on the way.
    std::size_t scan_ = 0;
    std::size_t depth_ = 0;
    tethy::protocol::JsonBrackets brackets_;
    bool inFrame_ = false;
    bool frameWanted_ = false;
    Frame frame_;
    Frame reply_;
    State state_ = State::Waiting;
    std::vector<Frame> skipped_;
    std::size_t skippedCount_ = 0;
    std::size_t discarded_ = 0;
};

// The first frame from pos on, whatever its code; nullopt when the bytes hold none. Its work
// is linear in the frame's size (frameSize), not in what follows it.
std::optional<Frame> frameAt(const std::string& bytes, std::size_t pos);

// All frames in a buffer, read one after the other without checking the codes.
std::vector<Frame> splitFrames(const std::string& bytes);

// The members of a reply text ("#" and a JSON object); string values as they are, any other
// value as its compact JSON text. nullopt when the text is not such an object, or is longer
// than kMaxReplyBytes or nests deeper than kMaxJsonDepth; `problem`, when given, then says
// which. The parse keeps no recursion of its own on the machine's stack.
std::optional<Members> parseReplyText(const std::string& text, std::string* problem = nullptr);

// "CODE command status" (or "CODE unknown"), then one "key: value" line per JSON member, or one
// "text: ..." line for a text that is not a JSON object, or one "error: ..." line for a refused
// frame. Secrets are shown only on request.
std::string formatReply(const Frame& frame, bool showSecrets);

// Reply and request members that carry a key or password.
bool isSecretKey(const std::string& key);

// Unless secrets were asked for, the value of every secret member becomes "(hidden)".
void hideSecrets(Members& members, bool showSecrets);

int exitCodeFor(Outcome outcome);
// A refused frame is a device error, whatever its code.
int exitCodeFor(const Frame& frame);

// The old protocol answers with bare text such as "pair,pair_success".
Outcome legacyOutcome(const std::string& text);

// Control bytes and the backslash as C escapes, so that one value stays on one line.
std::string escapeText(const std::string& text);
std::string hexBytes(const std::string& bytes);

}  // namespace tethyctl
