// SPDX-License-Identifier: Apache-2.0
// target.ini text -> fields -> pair data: the pair data must stay one JSON object of string
// members that carry the fields exactly, and the log form must never carry the password.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzRequire.h"
#include "commands/PairConfig.h"
#include "rapidjson/document.h"

namespace {

// A member must be present exactly when `expected` is set and the field is non-empty; an empty
// field written as "" fails too.
void checkMember(const rapidjson::Document& document, const char* name, const std::string& value,
                 bool expected) {
    const auto member = document.FindMember(name);
    if (!expected || value.empty()) {
        require(member == document.MemberEnd());
        return;
    }
    require(member != document.MemberEnd() && member->value.IsString());
    // The explicit length keeps NUL bytes inside a value, where a plain C string would end early.
    require(std::string(member->value.GetString(), member->value.GetStringLength()) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    const ORLA::PairFields fields = ORLA::parseTargetIni(content);
    for (bool withPassword : {true, false}) {
        const std::string text = ORLA::buildPairData(fields, withPassword);
        // Has to precede the parse: with an empty text, size() - 1 would wrap around. The '#' is
        // not JSON, so parsing starts after it.
        require(!text.empty() && text[0] == '#');
        rapidjson::Document document;
        document.Parse(text.data() + 1, text.size() - 1);
        require(!document.HasParseError() && document.IsObject());
        // Also covers members that the lookups below do not name.
        for (const auto& member : document.GetObject()) {
            require(member.value.IsString());
        }
        checkMember(document, "WIFISSID", fields.wifiSsid, true);
        checkMember(document, "WIFISEC", fields.wifiSec, true);
        checkMember(document, "KEYMGMT", fields.keyMgmt, true);
        // In the second pass `withPassword` is false, so this member must be absent even when the
        // fields hold a password.
        checkMember(document, "WIFIPWD", fields.wifiPwd, withPassword);
        checkMember(document, "TARGETADDR", fields.targetAddr, true);
        checkMember(document, "AUTO_PRESENTING", fields.autoPresenting, true);
    }
    return 0;
}
