// SPDX-License-Identifier: Apache-2.0
// Parsing the payloads' JSON pieces and writing the reply objects.
#include "text/Json.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace ORLA {

bool parseJsonPiece(const std::string& text, rapidjson::Document& document) {
    // Parsing ends at the first zero byte, so whatever follows one in text is ignored.
    document.Parse(text.c_str());
    return !document.HasParseError();
}

bool findString(const rapidjson::Value& root, const char* name, std::string& value) {
    if (!root.IsObject()) {
        return false;
    }
    const auto member = root.FindMember(name);
    if (member == root.MemberEnd() || !member->value.IsString()) {
        return false;
    }
    value = removeNewlines(std::string(member->value.GetString(), member->value.GetStringLength()));
    return true;
}

std::string jsonString(const rapidjson::Value& root, const char* name) {
    std::string value;
    // A failed lookup leaves value empty, so a missing member, a non-string and an empty string
    // look alike to the caller.
    findString(root, name, value);
    return value;
}

void appendJsonObject(std::string& reply, const JsonMembers& members) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& member : members) {
        writer.Key(member.first);
        writer.String(member.second.data(), static_cast<rapidjson::SizeType>(member.second.size()));
    }
    writer.EndObject();
    // The leading '#' keeps the objects of successive calls separable: a=1, then b=2, appends
    // #{"a":"1"}#{"b":"2"}.
    reply += '#';
    reply.append(buffer.GetString(), buffer.GetSize());
}

void appendJsonReply(std::string& reply, const char* key, const std::string& value) {
    appendJsonObject(reply, {{key, value}});
}

}  // namespace ORLA
