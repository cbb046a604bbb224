// SPDX-License-Identifier: Apache-2.0
// The monitor's decoding: requests and replies from captured or live bytes, named by the
// command table, keys hidden unless asked for.
#include "tethy/Monitor.h"

#include "ReplyReader.h"

namespace tethy {
namespace peer {

namespace {

// The "#"-separated JSON pieces of a payload, as the daemon reads them. A piece that does not
// parse may be half of a key: in a text that can carry one it is shown by its size only.
void readPieces(const std::string& payload, bool mayCarrySecret, bool showSecrets, Decoded& out) {
    std::string rest;
    std::size_t from = 0;
    while (from <= payload.size()) {
        std::size_t at = payload.find('#', from);
        if (at == std::string::npos) {
            at = payload.size();
        }
        const std::string piece = payload.substr(from, at - from);
        from = at + 1;
        if (piece.empty()) {
            continue;
        }
        if (auto members = parseReplyText("#" + piece)) {
            hideSecrets(*members, showSecrets);
            out.members.insert(out.members.end(), members->begin(), members->end());
        } else {
            rest += rest.empty() ? "" : " ";
            rest += mayCarrySecret && !showSecrets
                        ? "(" + std::to_string(piece.size()) + " bytes hidden)"
                        : escapeText(piece);
        }
    }
    out.text = rest;
}

}  // namespace

Decoded decodeRequest(const std::string& bytes, bool showSecrets) {
    Decoded out;
    out.request = true;
    if (bytes.size() < 2) {
        out.form = Decoded::Form::Dropped;
        out.text = hexBytes(bytes);
        return out;
    }
    const std::string upToZero = bytes.substr(0, bytes.find('\0'));
    const protocol::Command* command = protocol::findCommand(codeAt(bytes));
    if (command == nullptr) {
        // The daemon reads such a chunk as old-protocol text, from its first byte.
        out.form = Decoded::Form::Text;
        readPieces(upToZero, true, showSecrets, out);
        if (upToZero.find('#') == std::string::npos) {
            out.members.clear();
            out.text = showSecrets ? escapeText(upToZero)
                                   : "(" + std::to_string(upToZero.size()) + " bytes, no #)";
        }
        return out;
    }
    out.code = command->code;
    out.command = command->name;
    const std::string payload = bytes.size() > 2 ? bytes.substr(2, bytes.find('\0', 2) - 2) : "";
    readPieces(payload, command->secretPayload, showSecrets, out);
    return out;
}

std::vector<Decoded> decodeReplies(const std::string& bytes, bool showSecrets) {
    std::vector<Decoded> out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < 2 || findReply(codeAt(bytes, pos)) == nullptr) {
            // No reply code: old-protocol text, which runs to the end of what came.
            Decoded text;
            text.form = Decoded::Form::Text;
            const std::size_t size = bytes.size() - pos;
            text.text = size > kMaxReplyBytes
                            ? "(" + std::to_string(size) + " bytes, more than any reply may hold)"
                            : escapeText(bytes.substr(pos));
            out.push_back(text);
            break;
        }
        const Frame frame = frameAt(bytes, pos).value_or(Frame{});
        pos += frameSize(frame);
        Decoded d;
        d.code = frame.code;
        if (const ReplyInfo* info = findReply(frame.code)) {
            d.command = info->command;
            d.status = info->status;
        }
        if (frame.refused) {
            d.text = "(" + refusalReason() + ")";
        } else if (!frame.text.empty()) {
            if (auto members = parseReplyText(frame.text)) {
                hideSecrets(*members, showSecrets);
                d.members = std::move(*members);
            } else {
                d.text = escapeText(frame.text);
            }
        }
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<Decoded> decodeEither(const std::string& bytes, bool showSecrets) {
    if (bytes.size() >= 2 && protocol::findCommand(codeAt(bytes)) != nullptr) {
        return {decodeRequest(bytes, showSecrets)};
    }
    if (bytes.size() >= 2 && findReply(codeAt(bytes)) == nullptr &&
        bytes.find('#') != std::string::npos) {
        return {decodeRequest(bytes, showSecrets)};  // old-protocol request text
    }
    return decodeReplies(bytes, showSecrets);
}

}  // namespace peer
}  // namespace tethy
