/*
 * Text helpers without shared state: cutting a string at a delimiter, dropping line feeds and
 * formatting like printf.
 */
#include "Util.h"

#include <cstdarg>
#include <cstdio>

namespace ORLA {

std::vector<std::string> splitString(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> pieces;
    // An empty delimiter is found at each position without moving start on, so the loop below
    // would never end.
    if (delimiter.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    std::string::size_type start = 0;
    // "#a#b" cut at "#" gives "", "a" and "b"; a delimiter at the very end adds an empty last
    // piece.
    for (;;) {
        const auto at = text.find(delimiter, start);
        if (at == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + delimiter.size();
    }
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

std::string formatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Measuring uses up an argument list, so it runs on a copy and args stays fresh for the real
    // output.
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    // An empty result and a format error both return an empty string.
    if (needed > 0) {
        // One byte more for the NUL that vsnprintf writes, cut off again afterwards.
        out.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(&out[0], out.size(), format, args);
        out.resize(static_cast<size_t>(needed));
    }
    va_end(args);
    return out;
}

}  // namespace ORLA
