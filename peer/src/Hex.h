// SPDX-License-Identifier: Apache-2.0
// One hex digit's value, for the capture reader and the key masker. Internal to the library.
#pragma once

namespace tethy {
namespace peer {

// 0 to 15, or -1 for a character that is no hex digit.
inline int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace peer
}  // namespace tethy
