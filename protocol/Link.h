// SPDX-License-Identifier: Apache-2.0
// The serial link's contract as both ends speak it: how a code travels, how big a request may
// be, the "#"-JSON payload, the members that carry keys, the Wi-Fi security types, the pairing
// file's keys and the link's defaults. Header-only, shared by the daemon, the peer tool and the
// tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tethy::protocol {

// --- frames ------------------------------------------------------------------------------
// A frame is the 16-bit code, low byte first, then the payload. The daemon takes one read of
// the port as one request, so a request must fit in one read.
constexpr std::size_t kCodeBytes = 2;
constexpr std::size_t kMaxRequestBytes = 255;

constexpr uint16_t decodeCode(unsigned char low, unsigned char high) {
    return static_cast<uint16_t>(low | (high << 8));
}
inline uint16_t decodeCode(const char* bytes) {
    return decodeCode(static_cast<unsigned char>(bytes[0]), static_cast<unsigned char>(bytes[1]));
}
inline void encodeCode(uint16_t code, char* out) {
    out[0] = static_cast<char>(code & 0xFF);
    out[1] = static_cast<char>(code >> 8);
}
inline std::string frame(uint16_t code, std::string_view payload = {}) {
    std::string bytes(kCodeBytes, '\0');
    encodeCode(code, bytes.data());
    bytes.append(payload.data(), payload.size());
    return bytes;
}

// Payloads are "#"-separated pieces; each piece after a "#" may be one JSON object.
constexpr char kPieceSeparator = '#';

// --- secrets -----------------------------------------------------------------------------
// Request members that carry a Wi-Fi key: never logged, shown only on request. The reply's
// own names for them are below, beside the pairing file's keys.
namespace member {
constexpr const char* kPsk = "psk";
constexpr const char* kWepKey = "wep_key";
constexpr const char* kEapPassword = "eap_pwd";
}  // namespace member
constexpr const char* kSecretMembers[] = {member::kPsk, member::kWepKey, member::kEapPassword};

inline bool isSecretMember(std::string_view name) {
    for (const char* secret : kSecretMembers) {
        if (name == secret) {
            return true;
        }
    }
    return false;
}

// --- Wi-Fi security types ----------------------------------------------------------------
// Which request member holds the key for a type.
enum class KeyMember : uint8_t { None, Psk, WepKey, Eap };

struct SecurityType {
    const char* name;  // the "wifisec" value
    KeyMember key;
    bool currentOnly;  // the old bare-JSON protocol does not know it
};

constexpr SecurityType kSecurityTypes[] = {
    {"wpa2psk/aes", KeyMember::Psk, false},   {"wpa3sae/aes", KeyMember::Psk, true},
    {"wpa3mix", KeyMember::Psk, true},        {"wpaeap", KeyMember::Eap, false},
    {"none", KeyMember::None, false},         {"open/wep", KeyMember::WepKey, false},
    {"shared/wep", KeyMember::WepKey, false},
};

// The row of a type, or nullptr; the old protocol finds only the types it knows.
inline const SecurityType* findSecurityType(std::string_view name, bool oldProtocol = false) {
    for (const SecurityType& type : kSecurityTypes) {
        if (name == type.name && !(oldProtocol && type.currentOnly)) {
            return &type;
        }
    }
    return nullptr;
}

// --- firmware version --------------------------------------------------------------------
// "fw_ver" counts only as four dot-separated runs of ASCII digits; anything else is ignored.
constexpr bool isDottedQuad(std::string_view text) {
    int dots = 0;
    bool inRun = false;  // the current part has at least one digit
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            inRun = true;
        } else if (c == '.' && inRun && dots < 3) {
            ++dots;
            inRun = false;
        } else {
            return false;
        }
    }
    return dots == 3 && inRun;
}

// --- the pairing file --------------------------------------------------------------------
// Keys of /userdata/cfg/target.ini, written as KEY="value" lines in this order.
namespace ini {
constexpr const char* kWifiSsid = "WIFISSID";
constexpr const char* kWifiSec = "WIFISEC";
constexpr const char* kKeyMgmt = "KEYMGMT";
constexpr const char* kWifiPwd = "WIFIPWD";
constexpr const char* kEapMethod = "EAPMETHOD";
constexpr const char* kEapPhase2 = "EAPPHASE2";
constexpr const char* kEapId = "EAPID";
constexpr const char* kEapPassword = "EAPPW";
constexpr const char* kTargetAddr = "TARGETADDR";
constexpr const char* kAutoPresenting = "AUTO_PRESENTING";
}  // namespace ini

// Reply members that carry a key: the pair data (3202) names them as target.ini does.
constexpr const char* kSecretReplyMembers[] = {ini::kWifiPwd, ini::kEapPassword};

inline bool isSecretReplyMember(std::string_view name) {
    for (const char* secret : kSecretReplyMembers) {
        if (name == secret) {
            return true;
        }
    }
    return false;
}

// --- JSON text in replies ---------------------------------------------------------------
// Follows JSON text byte by byte for its brackets without parsing it: brackets count only
// outside strings, and inside a string a backslash escapes the next byte, '"' included. A
// peer finds where a reply's text ends this way (braces in a string do not end it).
class JsonBrackets {
  public:
    // Takes the next byte; returns it when it is a bracket outside any string, else '\0'.
    char next(char c) {
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
            }
            return '\0';
        }
        if (c == '"') {
            inString_ = true;
            return '\0';
        }
        return c == '{' || c == '[' || c == '}' || c == ']' ? c : '\0';
    }

  private:
    bool inString_ = false;
    bool escaped_ = false;
};

// --- defaults ----------------------------------------------------------------------------
// The peer's side of a USB CDC-ACM link and the rate both ends set (the gadget ignores it).
constexpr const char* kDefaultDevice = "/dev/ttyACM0";
constexpr uint32_t kDefaultBaud = 1500000;

}  // namespace tethy::protocol
