// SPDX-License-Identifier: Apache-2.0
// The peer's view of the link: request bytes, reply frames, and how replies are shown.
#include "Protocol.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <iterator>

namespace tethyctl {

namespace {

// The protocol table's replies, flattened and ordered by reply code for lookup; a code listed
// twice keeps the table's first entry first. The assembler looks up every stray byte pair.
std::vector<ReplyInfo> allReplies() {
    std::vector<ReplyInfo> replies;
    for (const tethy::protocol::Command& command : tethy::protocol::kCommands) {
        for (const tethy::protocol::Reply& reply : command.replies) {
            if (reply.code != 0) {
                replies.push_back({reply.code, command.name, reply.status, reply.outcome});
            }
        }
    }
    std::stable_sort(replies.begin(), replies.end(),
                     [](const ReplyInfo& a, const ReplyInfo& b) { return a.code < b.code; });
    return replies;
}

// Text bytes a frame may hold besides its code.
constexpr std::size_t kMaxTextBytes = kMaxReplyBytes - 2;

// Whether the JSON text nests deeper than kMaxJsonDepth, counting brackets outside strings.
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

}  // namespace

uint16_t codeAt(const std::string& bytes, std::size_t pos) {
    return tethy::protocol::decodeCode(bytes.data() + pos);
}

bool isSecretKey(const std::string& key) {
    // The request's key members, and the pair data's names for the same keys.
    return tethy::protocol::isSecretMember(key) || key == tethy::protocol::ini::kWifiPwd ||
           key == tethy::protocol::ini::kEapPassword;
}

std::string encodeRequest(uint16_t code, const std::string& payload) {
    return tethy::protocol::frame(code, payload);
}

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

std::size_t frameSize(const Frame& frame) {
    return frame.refused ? kMaxReplyBytes : 2 + frame.text.size();
}

std::string refusalReason() {
    return "the reply is over " + std::to_string(kMaxReplyBytes) +
           " bytes, more than any reply may hold; refused";
}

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

ReplyAssembler::ReplyAssembler(std::vector<uint16_t> expected, bool anyWhenEmpty)
    : expected_(std::move(expected)), anyWhenEmpty_(anyWhenEmpty) {}

bool ReplyAssembler::accepts(uint16_t code) const {
    return (expected_.empty() && anyWhenEmpty_) ||
           std::find(expected_.begin(), expected_.end(), code) != expected_.end();
}

void ReplyAssembler::feed(const char* bytes, std::size_t size) {
    if (state_ == State::Done || state_ == State::TooLong) {
        return;
    }
    buf_.append(bytes, size);
    advance();
    // Let go of what has been read; an open frame keeps its text, at most kMaxReplyBytes.
    if (pos_ > 0) {
        buf_.erase(0, pos_);
        scan_ = scan_ > pos_ ? scan_ - pos_ : 0;
        pos_ = 0;
    }
}

void ReplyAssembler::advance() {
    while (state_ != State::Done && state_ != State::TooLong) {
        if (!inFrame_) {
            if (buf_.size() - pos_ < 2) {
                return;
            }
            const uint16_t code = codeAt(buf_, pos_);
            if (accepts(code)) {
                frameWanted_ = true;
                state_ = State::Pending;
            } else if (findReply(code) != nullptr) {
                frameWanted_ = false;
            } else {
                ++pos_;
                ++discarded_;
                continue;
            }
            frame_ = Frame{code, {}};
            inFrame_ = true;
            pos_ += 2;
            scan_ = pos_ + 1;
            depth_ = 0;
            brackets_ = {};
        }
        if (pos_ == buf_.size()) {
            return;  // a text may still follow the code
        }
        if (buf_[pos_] != '#') {
            closeFrame();  // a bare code; the next byte starts something else
            continue;
        }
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
            frame_.text = "#";
            ++pos_;
            closeFrame();
            continue;
        }
        const std::size_t end = objectEnd();
        if (end == std::string::npos) {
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
    pos_ += kMaxTextBytes;
    if (frameWanted_) {
        reply_ = Frame{frame_.code, {}, true};
        state_ = State::TooLong;
    } else {
        discarded_ += kMaxReplyBytes;  // no reply is this long: dropped like stray bytes
    }
}

void ReplyAssembler::closeFrame() {
    inFrame_ = false;
    if (frameWanted_) {
        reply_ = frame_;
        state_ = State::Done;
    } else {
        if (skipped_.size() < kKeptSkipped) {
            skipped_.push_back(frame_);
        }
        ++skippedCount_;
    }
}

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

std::vector<Frame> splitFrames(const std::string& bytes) {
    std::vector<Frame> frames;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::optional<Frame> frame = frameAt(bytes, pos);
        if (!frame) {
            frames.push_back(Frame{static_cast<uint16_t>(static_cast<unsigned char>(bytes[pos])),
                                   {}});  // a lone trailing byte
            break;
        }
        pos += frameSize(*frame);
        frames.push_back(std::move(*frame));
    }
    return frames;
}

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

std::string formatReply(const Frame& frame, bool showSecrets) {
    std::string out = std::to_string(frame.code);
    if (const ReplyInfo* info = findReply(frame.code)) {
        out = out + " " + info->command + " " + info->status + "\n";
    } else {
        out += " unknown\n";
    }
    if (frame.refused) {
        return out + "error: " + refusalReason() + "\n";
    }
    if (frame.text.empty()) {
        return out;
    }
    auto members = parseReplyText(frame.text);
    if (!members) {
        return out + "text: " + escapeText(frame.text) + "\n";
    }
    hideSecrets(*members, showSecrets);
    for (const auto& m : *members) {
        out += escapeText(m.first) + ": " + escapeText(m.second) + "\n";
    }
    return out;
}

void hideSecrets(Members& members, bool showSecrets) {
    if (showSecrets) {
        return;
    }
    for (auto& m : members) {
        if (isSecretKey(m.first)) {
            m.second = "(hidden)";
        }
    }
}

int exitCodeFor(Outcome outcome) {
    switch (outcome) {
        case Outcome::Success:
            return kExitSuccess;
        case Outcome::Failure:
            return kExitFailure;
        case Outcome::Other:
            break;
    }
    return kExitOther;
}

int exitCodeFor(const Frame& frame) {
    if (frame.refused) {
        return kExitDevice;  // what came is no reply: more than any reply holds
    }
    const ReplyInfo* info = findReply(frame.code);
    return info == nullptr ? kExitOther : exitCodeFor(info->outcome);
}

Outcome legacyOutcome(const std::string& text) {
    if (text.find(tethy::protocol::legacy::kPairFail) != std::string::npos) {
        return Outcome::Failure;
    }
    if (text.find(tethy::protocol::legacy::kPairSuccess) != std::string::npos ||
        text.find(tethy::protocol::legacy::kUpdateAck) != std::string::npos) {
        return Outcome::Success;
    }
    return Outcome::Other;
}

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

}  // namespace tethyctl
