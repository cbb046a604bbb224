// SPDX-License-Identifier: Apache-2.0
// 3201, 3301 and start-up: the pairing configuration file target.ini, the lines a pairing
// writes into it, read back as pair data and rewritten atomically.
#include "commands/PairConfig.h"

#include <syslog.h>

#include <cstring>
#include <vector>

#include "DataHandler.h"
#include "FrozenTexts.h"
#include "Link.h"
#include "platform/Platform.h"
#include "text/Json.h"
#include "text/Util.h"

namespace ORLA {
namespace {

namespace ini = protocol::ini;

// Both escapeSsid and unescapeSsid ask this, so the two stay exact inverses; a character added
// here changes how SSIDs already stored are read back.
bool needsSsidEscape(char c) {
    return c == '"' || c == '\\' || c == '`';
}

// Replaces every occurrence of what, searching on behind each inserted text.
void replaceAll(std::string& text, char what, const char* with) {
    const std::string replacement(with);
    std::string::size_type at = 0;
    while ((at = text.find(what, at)) != std::string::npos) {
        text.replace(at, 1, replacement);
        // Without this step a backslash replaced by text that itself holds backslashes would be
        // found again and the loop would never end.
        at += replacement.size();
    }
}

// The lines of a text file without their line feeds; a last line without one counts. Lines
// come only from a complete read.
FileRead readLines(Platform& platform, const std::string& path, std::vector<std::string>& lines) {
    std::string content;
    const FileRead read = platform.readFile(path, content);
    if (read != FileRead::Complete || content.empty()) {
        return read;
    }
    lines = splitString(content, "\n");
    if (content.back() == '\n') {
        lines.pop_back();
    }
    return read;
}

// Owner read and write only, because the file holds the Wi-Fi password.
constexpr unsigned TARGET_INI_MODE = 0600;

void writePskLine(Platform& platform, TargetIniWriter& file, const std::string& psk,
                  PairingDialect dialect, const char* caller) {
    if (psk.empty()) {
        return;
    }
    if (dialect == PairingDialect::Old) {
        file.writeLine(ini::kWifiPwd, psk);
        return;
    }
    platform.logf(LOG_DEBUG, "%s - WIFIPWD: %s\n", caller, lengthOf(psk).c_str());
    std::string key = psk;
    if (key.front() == '"' && key.back() == '"') {
        key = key.size() == 1 ? std::string() : key.substr(1, key.size() - 2);
        platform.logf(LOG_DEBUG, TEXT_KEY_UNQUOTED, caller, lengthOf(key).c_str());
    }
    const std::string encoded = encode_wifipassd(key, &platform);
    platform.logf(LOG_DEBUG, "%s - encoded WIFIPWD: %s\n", caller, lengthOf(encoded).c_str());
    file.writeLine(ini::kWifiPwd, encoded);
}

// The lines that follow WIFISEC; false for a security type that cannot pair.
bool writeSecurityLines(Platform& platform, TargetIniWriter& file, const PairingRequest& request,
                        PairingDialect dialect, const char* caller) {
    const protocol::SecurityType* type =
        protocol::findSecurityType(request.wifisec, dialect == PairingDialect::Old);
    if (type == nullptr) {
        // Old peers send types they cannot configure; that never failed a pairing there.
        return dialect == PairingDialect::Old;
    }
    switch (type->key) {
        case protocol::KeyMember::Eap: {
            const struct {
                const char* key;
                const std::string& value;
            } eap[] = {
                {ini::kEapMethod, request.eap_method},
                {ini::kEapPhase2, request.phase2_method},
                {ini::kEapId, request.eap_id},
                {ini::kEapPassword, request.eap_pwd},
            };
            for (const auto& line : eap) {
                if (!line.value.empty()) {
                    file.writeLine(line.key, line.value);
                }
            }
            break;
        }
        case protocol::KeyMember::Psk:
            writePskLine(platform, file, request.psk, dialect, caller);
            break;
        case protocol::KeyMember::None:
            file.writeLine(ini::kKeyMgmt, "NONE");
            break;
        case protocol::KeyMember::WepKey:
            if (!request.wep_key.empty()) {
                file.writeLine(ini::kWifiPwd, request.wep_key);
            }
            break;
    }
    return true;
}

// The line sets key: "KEY=" at its start.
bool startsWithKey(const std::string& line, const char* key) {
    const std::size_t length = std::strlen(key);
    // The '=' has to follow the key directly, so a longer key that merely begins with this one
    // does not match. The size test comes before the index, which keeps a line that is just the
    // key from matching.
    return line.compare(0, length, key) == 0 && line.size() > length && line[length] == '=';
}

}  // namespace

std::string escapeSsid(const std::string& ssid) {
    std::string out;
    out.reserve(ssid.size() * 2);
    for (char c : ssid) {
        if (needsSsidEscape(c)) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// A backslash is dropped only in front of a character that escapeSsid would have escaped; any
// other backslash, including one at the very end, is kept as it stands. Stepping over it takes the
// next character literally, so two stored backslashes give one and the second never starts a new
// pair.
std::string unescapeSsid(const std::string& stored) {
    std::string out;
    out.reserve(stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        if (stored[i] == '\\' && i + 1 < stored.size() && needsSsidEscape(stored[i + 1])) {
            ++i;
        }
        out.push_back(stored[i]);
    }
    return out;
}

// Each backslash of the password becomes four, while the other listed characters get a single one
// in front: a$b turns into a\$b. A null platform only skips the log line, which gives the length
// and not the password.
std::string encode_wifipassd(const std::string& password, Platform* platform) {
    std::string out = password;
    // Backslashes first, so the ones inserted by the later passes stay single.
    replaceAll(out, '\\', "\\\\\\\\");
    replaceAll(out, '"', "\\\"");
    replaceAll(out, '`', "\\`");
    replaceAll(out, '$', "\\$");
    replaceAll(out, '&', "\\&");
    replaceAll(out, '/', "\\/");
    replaceAll(out, '|', "\\|");
    if (platform != nullptr) {
        platform->log(LOG_DEBUG, formatText("%s - output: %zu", "encode_wifipassd", out.size()));
    }
    return out;
}

// Sets at most one field, and a line with no known key changes nothing. Only the SSID is
// unescaped; the password and the other values keep their stored form.
void applyTargetIniLine(PairFields& fields, const std::string& line) {
    struct Key {
        const char* name;
        std::string PairFields::*field;
    };
    static const Key keys[] = {
        {ini::kWifiSsid, &PairFields::wifiSsid},
        {ini::kWifiSec, &PairFields::wifiSec},
        {ini::kKeyMgmt, &PairFields::keyMgmt},
        {ini::kWifiPwd, &PairFields::wifiPwd},
        {ini::kTargetAddr, &PairFields::targetAddr},
        {ini::kAutoPresenting, &PairFields::autoPresenting},
    };
    for (const auto& key : keys) {
        if (!startsWithKey(line, key.name)) {
            continue;
        }
        // Cuts at the first '=', so later ones stay part of the value.
        std::string value = line.substr(line.find('=') + 1);
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        // For "abc" with its quotes the size is 5, and substr(1, 3) leaves abc.
        if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (key.field == &PairFields::wifiSsid) {
            value = unescapeSsid(value);
        }
        fields.*key.field = std::move(value);
        return;
    }
}

PairFields parseTargetIni(const std::string& content) {
    PairFields fields;
    // Lines are applied in file order, so the last of several lines with the same key wins.
    for (const auto& line : splitString(content, "\n")) {
        applyTargetIniLine(fields, line);
    }
    return fields;
}

// A null pointer marks the password as left out; empty fields are skipped too, so the object holds
// only members that have a value.
std::string buildPairData(const PairFields& fields, bool withPassword) {
    // Each member is named after its key.
    const std::pair<const char*, const std::string*> all[] = {
        {ini::kWifiSsid, &fields.wifiSsid},
        {ini::kWifiSec, &fields.wifiSec},
        {ini::kKeyMgmt, &fields.keyMgmt},
        {ini::kWifiPwd, withPassword ? &fields.wifiPwd : nullptr},
        {ini::kTargetAddr, &fields.targetAddr},
        {ini::kAutoPresenting, &fields.autoPresenting},
    };
    JsonMembers members;
    for (const auto& field : all) {
        if (field.second != nullptr && !field.second->empty()) {
            members.emplace_back(field.first, *field.second);
        }
    }
    std::string pairData;
    appendJsonObject(pairData, members);
    return pairData;
}

TargetIniWriter::TargetIniWriter(Platform& platform, std::string path)
    : platform_(platform), path_(std::move(path)) {}

// A writer that goes out of scope while open still commits what was written, but the result is
// lost; call close() to learn it.
TargetIniWriter::~TargetIniWriter() {
    if (file_ != nullptr) {
        close();
    }
}

bool TargetIniWriter::open() {
    if (file_ == nullptr) {
        file_ = platform_.replaceFile(path_, TARGET_INI_MODE);
    }
    return file_ != nullptr;
}

void TargetIniWriter::write(const std::string& text) {
    if (file_ != nullptr) {
        file_->write(text);
    }
}

// The value goes between the quotes unchanged, so any escaping has to be done before the call.
void TargetIniWriter::writeLine(const char* key, const std::string& value) {
    write(key);
    write("=\"");
    write(value);
    write("\"\n");
}

bool TargetIniWriter::close() {
    if (file_ == nullptr) {
        return false;
    }
    const bool ok = file_->commit();
    // Dropping the file makes a second close() return false and leaves the destructor nothing to
    // commit.
    file_.reset();
    return ok;
}

bool writePairingLines(Platform& platform, TargetIniWriter& file, const PairingRequest& request,
                       PairingDialect dialect, const char* caller) {
    bool pairable = true;
    if (request.essid.empty()) {
        pairable = false;
    } else {
        file.writeLine(ini::kWifiSsid, escapeSsid(request.essid));
        if (request.wifisec.empty()) {
            pairable = dialect == PairingDialect::Old;
        } else {
            file.writeLine(ini::kWifiSec, request.wifisec);
            pairable = writeSecurityLines(platform, file, request, dialect, caller);
        }
    }
    if (request.target_addr.empty()) {
        pairable = false;
    } else {
        file.writeLine(ini::kTargetAddr, request.target_addr);
    }
    if (dialect == PairingDialect::Current && !request.auto_present.empty()) {
        file.writeLine(ini::kAutoPresenting, request.auto_present);
    }
    return pairable;
}

// --- DataHandler operations on target.ini ----------------------------------------------

bool DataHandler::getPairData(std::string& pairData) {
    std::string content;
    // An unopenable file is only logged here; its empty content yields no SSID, and the check
    // below turns that into the failure.
    if (platform.readFile(platform.path(TARGET_INI), content) == FileRead::CannotOpen) {
        log(LOG_ERR, "Open /userdata/cfg/target.ini failed\n");
    }
    const PairFields fields = parseTargetIni(content);
    if (fields.wifiSsid.empty()) {
        log(LOG_ERR, "Cannot find SSID!\n");
        return false;
    }
    pairData += buildPairData(fields, true);
    // Built a second time without the password, so that the key stays out of the log.
    log(LOG_NOTICE, "Pair Data: %s\n", buildPairData(fields, false).c_str());
    return true;
}

void DataHandler::discardUnfinishedPairing() {
    if (platform.discardUnfinishedReplacement(platform.path(TARGET_INI))) {
        log(LOG_NOTICE, "Removed the unfinished rewrite of %s\n", TARGET_INI);
    }
}

bool DataHandler::setAutoPresent(const std::string& payload) {
    if (payload.find(delimiter) == std::string::npos) {
        return false;
    }
    std::string value;
    forEachObjectPiece(payload, delimiter, [&](const rapidjson::Document& document) {
        if (!findString(document, "auto_present", value)) {
            return true;
        }
        log(LOG_NOTICE, "%s - Get auto preset: %s\n", "setAutoPresent", value.c_str());
        return false;
    });

    const std::string path = platform.path(TARGET_INI);
    std::vector<std::string> lines;
    // A read that ended early would drop the rest of the file on rewrite.
    if (readLines(platform, path, lines) != FileRead::Complete) {
        log(LOG_ERR, "%s - Cannot open target.ini", "setAutoPresent");
        return false;
    }
    const std::string autoLine = std::string(ini::kAutoPresenting) + "=\"" + value + "\"";
    bool replaced = false;
    for (auto& line : lines) {
        if (startsWithKey(line, ini::kAutoPresenting)) {
            line = autoLine;
            replaced = true;
        }
    }
    if (!replaced) {
        lines.push_back(autoLine);
    }

    TargetIniWriter out(platform, path);
    if (!out.open()) {
        return false;
    }
    for (const auto& line : lines) {
        out.write(line + "\n");
    }
    // A write that did not reach the disk leaves the old file; the peer must not hear "stored".
    const bool stored = out.close();
    platform.runShell("sync");
    return stored;
}

}  // namespace ORLA
