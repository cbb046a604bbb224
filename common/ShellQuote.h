// SPDX-License-Identifier: Apache-2.0
// Quoting of outside text for the shell; shared by tethyd and isptap, header-only so that
// neither program links the other's code.
#pragma once

#include <string>

namespace tethy {

// The text as one single-quoted shell word: the shell interprets nothing in it.
inline std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += "'";
    return quoted;
}

}  // namespace tethy
