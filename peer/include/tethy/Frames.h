// SPDX-License-Identifier: Apache-2.0
// What travels on the link, as a peer program handles it: frames, their members and meaning in
// the command table, the payloads it sends, the limits on both, and how bytes are shown.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/Commands.h"
#include "protocol/Link.h"

#include "Export.h"

namespace tethy {
namespace peer {

using Clock = std::chrono::steady_clock;
using Members = std::vector<std::pair<std::string, std::string>>;

// The device takes one read of its port, at most this many bytes, as one request: code and
// payload together. A longer request is refused before anything is sent.
constexpr std::size_t kMaxRequestBytes = protocol::kMaxRequestBytes;
// The most a reply may hold, code and text: far above the longest the device sends (the pair
// data: 892 bytes after a 255-byte wpa3mix pairing whose key is backslashes, 1146 once a
// 233-character auto_present is stored beside it). A longer one is refused (Result::TooLong),
// so that a device that never stops sending cannot fill memory.
constexpr std::size_t kMaxReplyBytes = 65536;
// How deep the JSON of a reply may nest before it is shown as text instead of parsed.
constexpr std::size_t kMaxJsonDepth = 32;

// One frame from the device: its code and, when it carries one, "#" and a JSON text.
struct Frame {
    uint16_t code = 0;
    std::string text;
    // It ran past kMaxReplyBytes: its first kMaxReplyBytes bytes were taken off the stream and
    // dropped, and text is empty.
    bool refused = false;
};

// What the command table says of a reply code: the command it answers, the status the peer
// tool shows, its meaning. command is nullptr for a code outside the table.
struct Meaning {
    const char* command = nullptr;
    const char* status = nullptr;
    protocol::Outcome outcome = protocol::Outcome::Other;
};
TETHY_PEER_API Meaning meaningOf(uint16_t replyCode);

// The replies `code` waits for, from the command table: its own, or with afterRestart those
// the daemon sends at its next start (1202/1203 after 1201). Empty: the request has no reply.
TETHY_PEER_API std::vector<uint16_t> repliesTo(uint16_t code, bool afterRestart = false);

// How long a request with `code` is given for its reply, from the command table (with
// afterRestart: how long the report at the daemon's next start is waited for). The same
// figures are tethyctl's defaults. A code outside the table gets the shortest.
TETHY_PEER_API std::chrono::milliseconds defaultTimeout(uint16_t code, bool afterRestart = false);

// The members of a frame's JSON object, string values as they are and others as compact
// JSON; an empty list for a frame without text, nullopt when the text is no object. Keys and
// passwords are left as they came.
TETHY_PEER_API std::optional<Members> membersOf(const Frame& frame);
// The same for a text ("#" and a JSON object). nullopt when it is not such an object, is longer
// than kMaxReplyBytes or nests deeper than kMaxJsonDepth; `problem`, when given, says which.
TETHY_PEER_API std::optional<Members> parseReplyText(const std::string& text,
                                                     std::string* problem = nullptr);

// Members that carry a key or password, in requests and replies (protocol/Link.h lists them).
TETHY_PEER_API bool isSecretMember(const std::string& name);
// Unless showSecrets, the value of every secret member becomes "(hidden)".
TETHY_PEER_API void hideSecrets(Members& members, bool showSecrets);

// The code, low byte first, then the payload bytes unchanged.
TETHY_PEER_API std::string encodeRequest(uint16_t code, const std::string& payload = {});
// Empty when the request (code and payload) can go out as it is, otherwise why it cannot: over
// kMaxRequestBytes, or a zero byte, from which on the device ignores everything.
TETHY_PEER_API std::string requestProblem(const std::string& request);

// "#" and a compact JSON object with one string member per entry, in order. Every "#" inside a
// key or value is written as \u0023: the device cuts payloads at "#" before it parses them.
TETHY_PEER_API std::string jsonPayload(const Members& members);
// The same, checked: nullopt with `problem` set when a request with it would be over
// kMaxRequestBytes.
TETHY_PEER_API std::optional<std::string> makePayload(const Members& members,
                                                      std::string* problem = nullptr);

// The first frame from pos on, whatever its code; nullopt when the bytes hold none.
TETHY_PEER_API std::optional<Frame> frameAt(const std::string& bytes, std::size_t pos);
// All frames in a buffer, read one after the other without checking the codes (raw replies).
TETHY_PEER_API std::vector<Frame> splitFrames(const std::string& bytes);
// How many bytes of the stream the frame took.
TETHY_PEER_API std::size_t frameSize(const Frame& frame);
// Why a refused frame was refused, for an error line.
TETHY_PEER_API std::string refusalReason();

// Control bytes and the backslash as C escapes, so that one value stays on one line.
TETHY_PEER_API std::string escapeText(const std::string& text);
// "e9 03 23".
TETHY_PEER_API std::string hexBytes(const std::string& bytes);

}  // namespace peer
}  // namespace tethy
