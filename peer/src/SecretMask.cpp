// SPDX-License-Identifier: Apache-2.0
// The key masking of the trace: a small JSON string scanner.
#include "SecretMask.h"

#include "Hex.h"
#include "tethy/Frames.h"

namespace tethy {
namespace peer {

namespace {

// Longer than any member name the link uses; a longer string is no key's name.
constexpr std::size_t kMaxNameBytes = 64;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

void SecretMask::endString() {
    if (state_ == State::InValue) {
        state_ = State::Outside;
        return;
    }
    // A string outside a value may be a member's name; ':' after it says so.
    lastNameSecret_ = name_.size() <= kMaxNameBytes && isSecretMember(name_);
    state_ = State::AfterName;
}

std::vector<bool> SecretMask::next(const std::string& bytes) {
    std::vector<bool> secret(bytes.size(), false);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (state_ == State::InName || state_ == State::InValue) {
            const bool inSecret = state_ == State::InValue && secretValue_;
            if (hexLeft_ > 0) {
                const int d = hexDigit(c);
                hex_ = hex_ * 16 + static_cast<unsigned>(d < 0 ? 0 : d);
                if (--hexLeft_ == 0) {
                    name_.push_back(hex_ < 0x80 ? static_cast<char>(hex_) : '?');
                    hexLeft_ = -1;
                }
                secret[i] = inSecret;
                continue;
            }
            if (escaped_) {
                escaped_ = false;
                if (c == 'u') {
                    hexLeft_ = 4;
                    hex_ = 0;
                } else {
                    name_.push_back(c);
                }
                secret[i] = inSecret;
                continue;
            }
            if (c == '\\') {
                escaped_ = true;
                secret[i] = inSecret;
                continue;
            }
            if (c == '"') {
                endString();
                continue;
            }
            if (name_.size() <= kMaxNameBytes) {
                name_.push_back(c);
            }
            secret[i] = inSecret;
            continue;
        }
        if (isSpace(c)) {
            continue;
        }
        if (c == '"') {
            // A value when it follows a name's colon, else maybe a name.
            const bool value = state_ == State::AfterColon;
            secretValue_ = value && lastNameSecret_;
            state_ = value ? State::InValue : State::InName;
            name_.clear();
            escaped_ = false;
            hexLeft_ = -1;
            continue;
        }
        if (c == ':' && state_ == State::AfterName) {
            state_ = State::AfterColon;
            continue;
        }
        state_ = State::Outside;
    }
    return secret;
}

}  // namespace peer
}  // namespace tethy
