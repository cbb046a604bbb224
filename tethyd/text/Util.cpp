// SPDX-License-Identifier: Apache-2.0
// Small text helpers shared by the command handlers.
#include "text/Util.h"

#include <cstdarg>
#include <cstdio>

namespace ORLA {

std::vector<std::string> splitString(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> pieces;
    // An empty delimiter matches at every position without moving start, so the loop below would
    // never end.
    if (delimiter.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    std::string::size_type start = 0;
    for (;;) {
        const auto at = text.find(delimiter, start);
        if (at == std::string::npos) {
            // When text ends with the delimiter, start equals its size and substr gives a last
            // empty piece: "#a#" cut at "#" yields "", "a" and "".
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + delimiter.size();
    }
}

std::string concat(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (const std::string_view piece : pieces) {
        size += piece.size();
    }
    std::string out;
    out.reserve(size);
    for (const std::string_view piece : pieces) {
        out.append(piece.data(), piece.size());
    }
    return out;
}

std::string removeNewlines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\n') {
            out.push_back(c);
        }
    }
    return out;
}

// printf-style; the declaration's format attribute has the compiler check every call.
std::string formatText(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
    va_list args;
    va_start(args, format);
    std::string out;
    formatInto(out, format, args);
    va_end(args);
    return out;
}

bool formatInto(std::string& out, const char* format, va_list args) {
    // Most texts fit the stack buffer and are formatted once.
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) {
        return false;
    }
    if (static_cast<size_t>(needed) < sizeof small) {
        out.assign(small, static_cast<size_t>(needed));
        return true;
    }
    out.assign(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(needed));
    return true;
}

}  // namespace ORLA
