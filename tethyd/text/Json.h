// SPDX-License-Identifier: Apache-2.0
// The JSON of the payloads: walking "#"-separated pieces, reading their string members, and
// building the "#"-object reply texts.
#pragma once

#include <rapidjson/document.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "text/Util.h"

namespace ORLA {

// One JSON piece: exactly one value, optional whitespace around it.
bool parseJsonPiece(const std::string& text, rapidjson::Document& document);

// When the root is an object whose first member of that name is a string: true, with the
// value, line feeds removed, in value.
bool findString(const rapidjson::Value& root, const char* name, std::string& value);
// The same value, or empty.
std::string jsonString(const rapidjson::Value& root, const char* name);

// Calls visit(document) for every non-empty piece of payload that parses as one JSON value;
// other pieces are skipped. A visit that returns false ends the walk.
template <typename Visit>
void forEachJsonPiece(const std::string& payload, const std::string& delimiter, Visit visit) {
    for (const std::string& piece : splitString(payload, delimiter)) {
        if (piece.empty()) {
            continue;
        }
        rapidjson::Document document;
        if (!parseJsonPiece(piece, document)) {
            continue;
        }
        if constexpr (std::is_same_v<decltype(visit(document)), bool>) {
            if (!visit(document)) {
                return;
            }
        } else {
            visit(document);
        }
    }
}

// The same over the pieces that are JSON objects.
template <typename Visit>
void forEachObjectPiece(const std::string& payload, const std::string& delimiter, Visit visit) {
    forEachJsonPiece(payload, delimiter, [&](rapidjson::Document& document) {
        if (!document.IsObject()) {
            return true;
        }
        if constexpr (std::is_same_v<decltype(visit(document)), bool>) {
            return visit(document);
        } else {
            visit(document);
            return true;
        }
    });
}

using JsonMembers = std::vector<std::pair<const char*, std::string>>;

// Appends "#" and the compact JSON object of string members, in order. The values are escaped
// as JSON requires; every other byte is copied unchanged.
void appendJsonObject(std::string& reply, const JsonMembers& members);
// The same with one member.
void appendJsonReply(std::string& reply, const char* key, const std::string& value);

}  // namespace ORLA
