// SPDX-License-Identifier: Apache-2.0
// Decoding link traffic for a person debugging a peer: requests and replies with their code
// names and JSON members, from a capture or from one end of a live link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Export.h"
#include "Frames.h"

namespace tethy {
namespace peer {

struct Decoded {
    enum class Form {
        Coded,    // a code from the command set (request or reply), maybe with members
        Text,     // old-protocol text, or bytes that start no known code
        Dropped,  // a one-byte request: the daemon ignores it
    };
    bool request = false;
    Form form = Form::Coded;
    uint16_t code = 0;
    std::string command;  // the code's name; empty for a code outside the command set
    std::string status;   // of a reply
    Members members;      // keys already hidden unless secrets were asked for
    std::string text;     // Text: the text (escaped); Coded: a payload that is no JSON
};

// One chunk that went to the daemon: the daemon decodes each read as one request.
TETHY_PEER_API Decoded decodeRequest(const std::string& bytes, bool showSecrets);

// Bytes that came from the daemon: the frames in them, or one old-protocol text. A frame past
// kMaxReplyBytes is shown as refused, a text past it by its size only; the work is linear in
// the size of the bytes.
TETHY_PEER_API std::vector<Decoded> decodeReplies(const std::string& bytes, bool showSecrets);

// Bytes of unknown direction (one end of a live link): requests when they start with a request
// code, else replies.
TETHY_PEER_API std::vector<Decoded> decodeEither(const std::string& bytes, bool showSecrets);

// The time of day to the microsecond, "03:23:58.725182", as the trace and a monitor show it.
TETHY_PEER_API std::string timeOfDay();

}  // namespace peer
}  // namespace tethy
