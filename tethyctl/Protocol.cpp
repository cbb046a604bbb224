// SPDX-License-Identifier: Apache-2.0
// The peer's view of the link: request bytes, reply frames, and how replies are shown.
#include "Protocol.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace tethyctl {

namespace {

// The protocol table's replies, flattened for lookup by reply code.
std::vector<ReplyInfo> allReplies() {
    std::vector<ReplyInfo> replies;
    for (const protocol::Command& command : protocol::kCommands) {
        for (const protocol::Reply& reply : command.replies) {
            if (reply.code != 0) {
                replies.push_back({reply.code, command.name, reply.status, reply.outcome});
            }
        }
    }
    return replies;
}

// Index just past the brace that closes the object opening at `open`, or npos while the object
// is still incomplete.
std::size_t objectEnd(const std::string& bytes, std::size_t open) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = open; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) {
                return i + 1;
            }
        }
    }
    return std::string::npos;
}

}  // namespace

uint16_t codeAt(const std::string& bytes, std::size_t pos) {
    return protocol::decodeCode(bytes.data() + pos);
}

bool isSecretKey(const std::string& key) {
    // The request's key members, and the pair data's names for the same keys.
    return protocol::isSecretMember(key) || key == protocol::ini::kWifiPwd ||
           key == protocol::ini::kEapPassword;
}

std::string encodeRequest(uint16_t code, const std::string& payload) {
    return protocol::frame(code, payload);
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

const ReplyInfo* findReply(uint16_t code) {
    static const std::vector<ReplyInfo> kReplies = allReplies();
    for (const auto& r : kReplies) {
        if (r.code == code) {
            return &r;
        }
    }
    return nullptr;
}

ReplyAssembler::ReplyAssembler(std::vector<uint16_t> expected, bool anyWhenEmpty)
    : expected_(std::move(expected)), anyWhenEmpty_(anyWhenEmpty) {}

bool ReplyAssembler::accepts(uint16_t code) const {
    return (expected_.empty() && anyWhenEmpty_) ||
           std::find(expected_.begin(), expected_.end(), code) != expected_.end();
}

void ReplyAssembler::feed(const std::string& bytes) {
    if (state_ == State::Done || state_ == State::TooLong) {
        return;
    }
    buf_ += bytes;
    advance();
    // What lies before pos_ is taken (the frame being read keeps its code in frame_).
    buf_.erase(0, pos_);
    pos_ = 0;
}

void ReplyAssembler::advance() {
    while (state_ != State::Done) {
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
                // not an object: the rest of the burst is its text
                state_ = buf_.size() - pos_ > kMaxReplyBytes - 2 ? State::TooLong : State::Open;
                return;
            }
            frame_.text = "#";
            ++pos_;
            closeFrame();
            continue;
        }
        const std::size_t end = objectEnd(buf_, pos_ + 1);
        if (end == std::string::npos) {
            if (buf_.size() - pos_ > kMaxReplyBytes - 2) {
                if (frameWanted_) {
                    state_ = State::TooLong;
                    return;
                }
                // Not ours, and no reply is this long: drop it and look for a frame again.
                discarded_ += 2 + buf_.size() - pos_;
                pos_ = buf_.size();
                inFrame_ = false;
                return;
            }
            if (frameWanted_) {
                state_ = State::Open;
            }
            return;
        }
        if (end - pos_ > kMaxReplyBytes - 2) {
            if (frameWanted_) {
                state_ = State::TooLong;
                return;
            }
            discarded_ += 2 + end - pos_;
            pos_ = end;
            inFrame_ = false;
            continue;
        }
        frame_.text = buf_.substr(pos_, end - pos_);
        pos_ = end;
        closeFrame();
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
    ReplyAssembler one({});
    one.feed(bytes.substr(pos));
    one.finish();
    if (one.state() != ReplyAssembler::State::Done) {
        return std::nullopt;
    }
    return one.reply();
}

std::vector<Frame> splitFrames(const std::string& bytes) {
    std::vector<Frame> frames;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::optional<Frame> frame = frameAt(bytes, pos);
        if (!frame) {
            frames.push_back(Frame{static_cast<uint16_t>(static_cast<unsigned char>(bytes[pos])),
                                   {}});  // a lone trailing byte
            break;
        }
        frames.push_back(*frame);
        pos += 2 + frame->text.size();
    }
    return frames;
}

std::optional<Members> parseReplyText(const std::string& text) {
    if (text.empty() || text[0] != '#') {
        return std::nullopt;
    }
    rapidjson::Document doc;
    doc.Parse(text.data() + 1, text.size() - 1);
    if (doc.HasParseError() || !doc.IsObject()) {
        return std::nullopt;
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
    const ReplyInfo* info = findReply(frame.code);
    return info == nullptr ? kExitOther : exitCodeFor(info->outcome);
}

Outcome legacyOutcome(const std::string& text) {
    if (text.find(protocol::legacy::kPairFail) != std::string::npos) {
        return Outcome::Failure;
    }
    if (text.find(protocol::legacy::kPairSuccess) != std::string::npos ||
        text.find(protocol::legacy::kUpdateAck) != std::string::npos) {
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
