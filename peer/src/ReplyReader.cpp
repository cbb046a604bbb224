// SPDX-License-Identifier: Apache-2.0
// The reply reader and the frame helpers of the public face: request bytes, reply frames, the
// members of their JSON text, and how bytes are shown.
#include "ReplyReader.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <iterator>

namespace tethy {
namespace peer {

namespace {

// The protocol table's replies, flattened and ordered by reply code for lookup; a code listed
// twice keeps the table's first entry first. The assembler looks up every stray byte pair.
std::vector<ReplyInfo> allReplies() {
    std::vector<ReplyInfo> replies;
    for (const protocol::Command& command : protocol::kCommands) {
        for (const protocol::Reply& reply : command.replies) {
            // Entries with code 0 are left out, so findReply(0) gives nullptr.
            if (reply.code != 0) {
                replies.push_back({reply.code, command.name, reply.status, reply.outcome,
                                   protocol::carriesText(command, reply), reply.secret});
            }
        }
    }
    std::stable_sort(replies.begin(), replies.end(),
                     [](const ReplyInfo& a, const ReplyInfo& b) { return a.code < b.code; });
    return replies;
}

}  // namespace

// Counts open braces and square brackets together and stops at the first one beyond kMaxJsonDepth;
// text exactly that deep passes. A closer at depth 0 is ignored, which keeps the unsigned counter
// from wrapping. parseReplyText() calls this before it parses.
bool nestsTooDeep(const char* text, std::size_t size) {
    std::size_t depth = 0;
    tethy::protocol::JsonBrackets brackets;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = brackets.next(text[i]);
        if (c == '{' || c == '[') {
            if (++depth > kMaxJsonDepth) {
                return true;
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// No length check here: the caller must have made sure that two bytes are left from pos.
uint16_t codeAt(const std::string& bytes, std::size_t pos) {
    return tethy::protocol::decodeCode(bytes.data() + pos);
}

// Request and reply members have separate name lists; a name in either one counts.
bool isSecretMember(const std::string& name) {
    return protocol::isSecretMember(name) || protocol::isSecretReplyMember(name);
}

std::string encodeRequest(uint16_t code, const std::string& payload) {
    return protocol::frame(code, payload);
}

// An empty result means the request can be sent. Exactly kMaxRequestBytes is still allowed, and
// the search for a zero byte covers the whole request, not just its text.
std::string requestProblem(const std::string& request) {
    if (request.size() > kMaxRequestBytes) {
        return "request is " + std::to_string(request.size()) +
               " bytes; the device takes at most " + std::to_string(kMaxRequestBytes) +
               " bytes as one request";
    }
    if (request.find('\0') != std::string::npos) {
        return "request holds a zero byte; the device ignores everything from it on";
    }
    return {};
}

std::string jsonPayload(const Members& members) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& m : members) {
        writer.Key(m.first.data(), static_cast<rapidjson::SizeType>(m.first.size()));
        writer.String(m.second.data(), static_cast<rapidjson::SizeType>(m.second.size()));
    }
    writer.EndObject();
    // Outside strings compact JSON has no "#", so every one found here sits inside a string.
    std::string out = "#";
    for (const char* p = buffer.GetString(); *p != '\0'; ++p) {
        if (*p == '#') {
            out += "\\u0023";
        } else {
            out.push_back(*p);
        }
    }
    return out;
}

std::optional<std::string> makePayload(const Members& members, std::string* problem) {
    std::string payload = jsonPayload(members);
    // Measured after escaping, where each "#" in a value takes six bytes instead of one, and with
    // the code counted although the payload does not hold it.
    if (protocol::kCodeBytes + payload.size() > kMaxRequestBytes) {
        if (problem != nullptr) {
            *problem = "request is " + std::to_string(protocol::kCodeBytes + payload.size()) +
                       " bytes; the device takes at most " + std::to_string(kMaxRequestBytes) +
                       " bytes as one request";
        }
        return std::nullopt;
    }
    return payload;
}

// An unknown code gives an empty Meaning. For a code the table lists twice, the first entry
// decides.
Meaning meaningOf(uint16_t replyCode) {
    const ReplyInfo* info = findReply(replyCode);
    return info == nullptr ? Meaning{} : Meaning{info->command, info->status, info->outcome};
}

// Gives either the replies that come after a restart or the others, never both, in table order. An
// unknown command gives an empty list.
std::vector<uint16_t> repliesTo(uint16_t code, bool afterRestart) {
    std::vector<uint16_t> codes;
    if (const protocol::Command* row = protocol::findCommand(code)) {
        for (const protocol::Reply& reply : row->replies) {
            if (reply.code != 0 && reply.afterRestart == afterRestart) {
                codes.push_back(reply.code);
            }
        }
    }
    return codes;
}

std::chrono::milliseconds defaultTimeout(uint16_t code, bool afterRestart) {
    const protocol::Command* row = protocol::findCommand(code);
    // Three cases: the report timeout when the command has replies after a restart and those are
    // asked for, else the command's own timeout, else the default for a code the table does not
    // know. A command without such replies keeps its own timeout even with afterRestart set.
    const unsigned seconds = afterRestart && row != nullptr && !repliesTo(code, true).empty()
                                 ? protocol::kReportTimeoutSeconds
                             : row != nullptr ? row->timeoutSeconds
                                              : protocol::kDefaultTimeoutSeconds;
    return std::chrono::seconds(seconds);
}

// A bare code gives an empty list, while nullopt means there was text that did not parse. A
// refused frame has no text either and so also gives an empty list; its refused flag has to be
// looked at separately.
std::optional<Members> membersOf(const Frame& frame) {
    return frame.text.empty() ? std::optional<Members>(Members{}) : parseReplyText(frame.text);
}

// How far splitFrames() steps to reach the next frame. A refused frame keeps no text, so its
// length cannot be taken from there.
std::size_t frameSize(const Frame& frame) {
    return frame.refused ? kMaxReplyBytes : 2 + frame.text.size();
}

std::string refusalReason() {
    return "the reply is over " + std::to_string(kMaxReplyBytes) +
           " bytes, more than any reply may hold; refused";
}

// The pointer stays valid for the rest of the program, since the table is built once, at the first
// call, and not changed afterwards. The bit set has one bit for each 16-bit value, so no code can
// index past it.
const ReplyInfo* findReply(uint16_t code) {
    static const std::vector<ReplyInfo> kReplies = allReplies();
    // Most codes a flood of stray bytes makes are none: one bit says so.
    static const std::bitset<65536> kKnown = [] {
        std::bitset<65536> known;
        for (const ReplyInfo& r : kReplies) {
            known.set(r.code);
        }
        return known;
    }();
    if (!kKnown[code]) {
        return nullptr;
    }
    const auto it = std::lower_bound(kReplies.begin(), kReplies.end(), code,
                                     [](const ReplyInfo& r, uint16_t c) { return r.code < c; });
    return it != kReplies.end() && it->code == code ? &*it : nullptr;
}

// Codes in expected are the wanted ones. With an empty list anyWhenEmpty decides between every
// code and none. byTable lets a code that carries no text close at once instead of waiting for the
// byte after it.
ReplyAssembler::ReplyAssembler(std::vector<uint16_t> expected, bool anyWhenEmpty, bool byTable)
    : expected_(std::move(expected)), anyWhenEmpty_(anyWhenEmpty), byTable_(byTable) {}

// Drops the reply held so far, so it must be read before this call. Bytes that came in behind that
// reply are scanned right away and may complete the next one without another feed(). A frame still
// open stays wanted or unwanted as the old list had it.
void ReplyAssembler::expect(std::vector<uint16_t> expected, bool anyWhenEmpty) {
    expected_ = std::move(expected);
    anyWhenEmpty_ = anyWhenEmpty;
    if (state_ == State::Done || state_ == State::TooLong) {
        state_ = State::Waiting;
        reply_ = Frame{};
    }
    advance();
    compact();
}

std::string ReplyAssembler::takeUnread() {
    std::string rest = buf_.substr(inFrame_ ? pos_ - (pos_ >= 2 ? 2 : pos_) : pos_);
    // The scan position, depth and bracket state all describe bytes in the buffer, so they are
    // reset together with it.
    buf_.clear();
    pos_ = scan_ = depth_ = 0;
    inFrame_ = false;
    brackets_ = {};
    return rest;
}

// Hands over the unwanted frames in order of arrival and empties the list; skippedCount_ is left
// as it is.
std::vector<Frame> ReplyAssembler::takeSkipped() {
    std::vector<Frame> taken;
    taken.swap(skipped_);
    return taken;
}

// The count starts again from zero, so each call reports the bytes dropped since the one before.
std::size_t ReplyAssembler::takeDiscarded() {
    const std::size_t n = discarded_;
    discarded_ = 0;
    return n;
}

bool ReplyAssembler::accepts(uint16_t code) const {
    return (expected_.empty() && anyWhenEmpty_) ||
           std::find(expected_.begin(), expected_.end(), code) != expected_.end();
}

// Pieces may be cut anywhere, even inside a code or a JSON string, since all progress is kept in
// members between calls.
void ReplyAssembler::feed(const char* bytes, std::size_t size) {
    // After Done the bytes wait for expect(): they may hold the next frame.
    buf_.append(bytes, size);
    advance();
    compact();
}

// Lets go of what has been read; an open frame keeps its text, at most kMaxReplyBytes.
void ReplyAssembler::compact() {
    if (pos_ > 0) {
        buf_.erase(0, pos_);
        // scan_ moves along with the erased bytes: with pos_ 10 and scan_ 25 it becomes 15. When
        // it lies behind pos_ it is left over from an earlier frame and becomes 0.
        scan_ = scan_ > pos_ ? scan_ - pos_ : 0;
        pos_ = 0;
    }
}

// Reads a code, then decides from the bytes behind it where the frame ends, until the input runs
// out or a wanted frame is settled. For AB#{"x":1}CD the code ends at 2, the object at 10; if AB
// is wanted the loop stops there and CD stays in the buffer for the next expect().
void ReplyAssembler::advance() {
    while (state_ != State::Done && state_ != State::TooLong) {
        if (!inFrame_) {
            if (buf_.size() - pos_ < 2) {
                return;
            }
            const uint16_t code = codeAt(buf_, pos_);
            const ReplyInfo* info = findReply(code);
            // Asked before the table, so an expected code is taken even if the table does not list
            // it. A known but unexpected code still opens a frame, which keeps its text from being
            // read as codes.
            if (accepts(code)) {
                frameWanted_ = true;
                state_ = State::Pending;
            } else if (info != nullptr) {
                frameWanted_ = false;
            } else {
                // One byte, not two: after a stray X in front of AB, the pair XA is unknown, and
                // the next try starts at A and finds AB.
                ++pos_;
                ++discarded_;
                continue;
            }
            frame_ = Frame{code, {}};
            inFrame_ = true;
            pos_ += 2;
            // Past the "#", where an object's opening brace would be.
            scan_ = pos_ + 1;
            depth_ = 0;
            brackets_ = {};
            if (byTable_ && info != nullptr && !info->carriesText) {
                closeFrame();  // the table says nothing follows this code
                continue;
            }
        }
        if (pos_ == buf_.size()) {
            return;  // a text may still follow the code
        }
        if (buf_[pos_] != '#') {
            closeFrame();  // a bare code; the next byte starts something else
            continue;
        }
        // The byte after "#" decides between an object and other text, so nothing can be settled
        // yet.
        if (pos_ + 1 == buf_.size()) {
            if (frameWanted_) {
                state_ = State::Open;
            }
            return;
        }
        if (buf_[pos_ + 1] != '{') {
            if (frameWanted_) {
                // Not an object: the rest of the burst is its text, up to the limit.
                if (buf_.size() - pos_ > kMaxTextBytes) {
                    refuseFrame();
                    continue;
                }
                state_ = State::Open;
                return;
            }
            // The end of an unwanted text that is no object is unknown. Only its "#" is kept and
            // the scan goes on right behind it, so that a wanted reply further on is still found.
            frame_.text = "#";
            ++pos_;
            closeFrame();
            continue;
        }
        const std::size_t end = objectEnd();
        if (end == std::string::npos) {
            // An object of exactly kMaxTextBytes, "#" included, can still be complete; it takes
            // one byte more to show that it is too long.
            if (buf_.size() - pos_ > kMaxTextBytes) {
                refuseFrame();
                continue;
            }
            if (frameWanted_) {
                state_ = State::Open;
            }
            return;
        }
        frame_.text = buf_.substr(pos_, end - pos_);
        pos_ = end;
        closeFrame();
    }
}

// Index just past the brace that closes the object opening at pos_ + 1, or npos while the
// object is incomplete within the text a frame may hold. Bytes already scanned are not scanned
// again.
std::size_t ReplyAssembler::objectEnd() {
    // The scan begins at the opening brace, so depth_ is 1 before any closer is seen: for
    // {"a":[1]} it runs 1, 2, 1, 0. The two kinds of closer are not told apart; whether they match
    // is left to the JSON parser.
    const std::size_t limit = std::min(buf_.size(), pos_ + kMaxTextBytes);
    for (; scan_ < limit; ++scan_) {
        const char c = brackets_.next(buf_[scan_]);
        if (c == '{' || c == '[') {
            ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
            return ++scan_;
        }
    }
    return std::string::npos;
}

void ReplyAssembler::refuseFrame() {
    inFrame_ = false;
    // Both callers have seen more than kMaxTextBytes from pos_ on, so this stays inside the
    // buffer. What lies beyond is later read as new codes.
    pos_ += kMaxTextBytes;
    if (frameWanted_) {
        reply_ = Frame{frame_.code, {}, true};
        state_ = State::TooLong;
    } else {
        discarded_ += kMaxReplyBytes;  // no reply is this long: dropped like stray bytes
    }
}

// A wanted frame ends the loop in advance() through Done. An unwanted one leaves state_ alone, so
// the scan goes on within the same burst.
void ReplyAssembler::closeFrame() {
    inFrame_ = false;
    if (frameWanted_) {
        reply_ = frame_;
        state_ = State::Done;
    } else {
        skipped_.push_back(frame_);
        ++skippedCount_;
    }
}

// For when no more bytes will come: whatever follows the code becomes the text, even half an
// object, and a bare code closes with none. Outside a frame nothing happens, so a single leftover
// byte stays unread.
void ReplyAssembler::finish() {
    if (!inFrame_ || state_ == State::Done || state_ == State::TooLong) {
        return;
    }
    frame_.text = buf_.substr(pos_);
    pos_ = buf_.size();
    closeFrame();
}

std::optional<Frame> frameAt(const std::string& bytes, std::size_t pos) {
    if (bytes.size() < pos + 2) {
        return std::nullopt;
    }
    if (bytes.size() == pos + 2 || bytes[pos + 2] != '#') {
        return Frame{codeAt(bytes, pos), {}};  // a bare code, as the assembler would take it
    }
    // Fed in growing pieces, so that a small frame costs no copy of all that follows it.
    ReplyAssembler one({});
    // Pieces grow as 16, 32, 64 and so on up to kMaxReplyBytes, which keeps the number of feeds
    // small for a long frame too.
    std::size_t piece = 16;
    while (pos < bytes.size() && one.state() != ReplyAssembler::State::Done &&
           one.state() != ReplyAssembler::State::TooLong) {
        const std::size_t n = std::min(piece, bytes.size() - pos);
        one.feed(bytes.data() + pos, n);
        pos += n;
        piece = std::min(piece * 2, kMaxReplyBytes);
    }
    one.finish();
    if (one.state() != ReplyAssembler::State::Done &&
        one.state() != ReplyAssembler::State::TooLong) {
        return std::nullopt;
    }
    return one.reply();
}

// Each frame takes at least its two code bytes, so the loop moves on every time. Text that is no
// object has no end mark and takes all the bytes left, up to the limit.
std::vector<Frame> splitFrames(const std::string& bytes) {
    std::vector<Frame> frames;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::optional<Frame> frame = frameAt(bytes, pos);
        if (!frame) {
            // Made unsigned first, so that a byte 0x9c gives the code 0x009c and not 0xff9c.
            frames.push_back(Frame{static_cast<uint16_t>(static_cast<unsigned char>(bytes[pos])),
                                   {}});  // a lone trailing byte
            break;
        }
        pos += frameSize(*frame);
        frames.push_back(std::move(*frame));
    }
    return frames;
}

// Strings come back unquoted and other values as compact JSON text: {"n":1,"s":"1"} gives "1" for
// both, so the type is lost. Repeated keys are all kept, in order. problem is set only on failure.
std::optional<Members> parseReplyText(const std::string& text, std::string* problem) {
    auto refuse = [&](std::string why) -> std::optional<Members> {
        if (problem != nullptr) {
            *problem = std::move(why);
        }
        return std::nullopt;
    };
    if (text.empty() || text[0] != '#') {
        return refuse("no \"#\" before the text");
    }
    if (text.size() > kMaxTextBytes) {
        return refuse("the text is over " + std::to_string(kMaxReplyBytes) +
                      " bytes, more than any reply may hold");
    }
    // The depth limit bounds the recursion of writing a member's value back as text below;
    // the iterative parse keeps its own stack on the heap.
    if (nestsTooDeep(text.data() + 1, text.size() - 1)) {
        return refuse("the JSON nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(text.data() + 1, text.size() - 1);
    if (doc.HasParseError() || !doc.IsObject()) {
        return refuse("not a JSON object");
    }
    Members members;
    for (const auto& m : doc.GetObject()) {
        std::string key(m.name.GetString(), m.name.GetStringLength());
        if (m.value.IsString()) {
            members.emplace_back(std::move(key),
                                 std::string(m.value.GetString(), m.value.GetStringLength()));
        } else {
            rapidjson::StringBuffer buffer;
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            m.value.Accept(writer);
            members.emplace_back(std::move(key), buffer.GetString());
        }
    }
    return members;
}

// Works in place: the member stays in the list and only its value is replaced.
void hideSecrets(Members& members, bool showSecrets) {
    if (showSecrets) {
        return;
    }
    for (auto& m : members) {
        if (isSecretMember(m.first)) {
            m.second = "(hidden)";
        }
    }
}

// The backslash is doubled too, so that a real one cannot be mistaken for an escape. Bytes from
// 0x80 up pass unchanged, which leaves UTF-8 text readable.
std::string escapeText(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                // Tested on the unsigned value, because a plain char may be negative from 0x80 up
                // and would count as a control character. Escape, 0x1b, becomes \x1b: four
                // characters and the closing zero fill the buffer.
                if (b < 0x20 || b == 0x7f) {
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02x", b);
                    out += hex;
                } else {
                    out.push_back(c);
                }
        }
    }
    return out;
}

// Two digits a byte with single spaces between: the bytes 1 and 255 give "01 ff". Without the
// unsigned cast a negative char would print as ffffffff and be cut short.
std::string hexBytes(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
        if (!out.empty()) {
            out.push_back(' ');
        }
        out += hex;
    }
    return out;
}

}  // namespace peer
}  // namespace tethy
