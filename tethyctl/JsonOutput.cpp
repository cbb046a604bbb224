// SPDX-License-Identifier: Apache-2.0
// Replies, unsolicited reports and time-outs as one JSON object per line, members hidden as in
// the text form.
#include "JsonOutput.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <optional>

#include "Output.h"

namespace tethyctl {

namespace {

namespace peer = tethy::peer;

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void string(Writer& w, const std::string& s) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

void key(Writer& w, const char* k) {
    w.Key(k);
}

const char* statusOf(Outcome outcome) {
    switch (outcome) {
        case Outcome::Success:
            return "ok";
        case Outcome::Failure:
            return "fail";
        case Outcome::Other:
            break;
    }
    return "other";
}

std::string done(rapidjson::StringBuffer& buffer) {
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

// Every line opens alike, so that a script reads any of them the same way; a null command
// stands for a reply code that is not known.
void head(Writer& w, std::optional<uint16_t> code, const std::optional<std::string>& command,
          const std::string& status) {
    w.StartObject();
    key(w, "code");
    if (code) {
        w.Uint(*code);
    } else {
        w.Null();
    }
    key(w, "command");
    if (command) {
        string(w, *command);
    } else {
        w.Null();
    }
    key(w, "status");
    string(w, status);
    key(w, "members");
}

// A line with no code and no members, closed by `tailKey` when given.
std::string memberless(const std::string& command, const std::string& status,
                       const char* tailKey = nullptr, const std::string& tail = {}) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    head(w, std::nullopt, command, status);
    w.StartObject();
    w.EndObject();
    if (tailKey != nullptr) {
        key(w, tailKey);
        string(w, tail);
    }
    w.EndObject();
    return done(buffer);
}

}  // namespace

std::string replyJson(const Frame& frame, bool showSecrets) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    const peer::Meaning info = peer::meaningOf(frame.code);
    const char* status = info.command != nullptr ? info.status : "unknown";
    head(w, frame.code,
         info.command != nullptr ? std::optional<std::string>(info.command) : std::nullopt,
         frame.refused ? "error" : status);
    w.StartObject();
    // Members come out as strings: nothing from the device is written back nested.
    auto members = frame.refused || frame.text.empty()
                       ? std::optional<peer::Members>(peer::Members{})
                       : peer::parseReplyText(frame.text);
    if (members) {
        peer::hideSecrets(*members, showSecrets);
        for (const auto& m : *members) {
            string(w, m.first);
            string(w, m.second);
        }
    }
    w.EndObject();
    if (frame.refused) {
        key(w, "error");
        string(w, peer::refusalReason());
    } else if (!members) {
        key(w, "text");
        string(w, frame.text);
    }
    w.EndObject();
    return done(buffer);
}

std::string legacyJson(const std::string& text) {
    return memberless("legacy", statusOf(legacyOutcome(text)), "text", text);
}

std::string noReplyJson(const std::string& command, const std::string& status,
                        const std::string& error) {
    return memberless(command, status, "error", error);
}

std::string sentJson(const std::string& command, const std::string& status) {
    return memberless(command, status);
}

}  // namespace tethyctl
