#include "JsonOutput.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <optional>

namespace tethyctl {

namespace {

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

}  // namespace

std::string replyJson(const Frame& frame, bool showSecrets) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    key(w, "code");
    w.Uint(frame.code);
    const ReplyInfo* info = findReply(frame.code);
    key(w, "command");
    if (info != nullptr) {
        string(w, info->command);
    } else {
        w.Null();
    }
    key(w, "status");
    string(w, info != nullptr ? info->status : "unknown");
    key(w, "members");
    w.StartObject();
    const auto members =
        frame.text.empty() ? std::optional<Members>(Members{}) : parseReplyText(frame.text);
    if (members) {
        for (const auto& m : *members) {
            string(w, m.first);
            string(w, !showSecrets && isSecretKey(m.first) ? "(hidden)" : m.second);
        }
    }
    w.EndObject();
    if (!members) {
        key(w, "text");
        string(w, frame.text);
    }
    w.EndObject();
    return done(buffer);
}

std::string legacyJson(const std::string& text) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    key(w, "code");
    w.Null();
    key(w, "command");
    string(w, "legacy");
    key(w, "status");
    string(w, statusOf(legacyOutcome(text)));
    key(w, "members");
    w.StartObject();
    w.EndObject();
    key(w, "text");
    string(w, text);
    w.EndObject();
    return done(buffer);
}

std::string noReplyJson(const std::string& command, const std::string& status,
                        const std::string& error) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    key(w, "code");
    w.Null();
    key(w, "command");
    string(w, command);
    key(w, "status");
    string(w, status);
    key(w, "members");
    w.StartObject();
    w.EndObject();
    key(w, "error");
    string(w, error);
    w.EndObject();
    return done(buffer);
}

}  // namespace tethyctl
