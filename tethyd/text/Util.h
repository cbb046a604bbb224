// SPDX-License-Identifier: Apache-2.0
// Small text helpers: splitting, line-feed removal, shell quoting, printf into a string.
#pragma once

#include <cstdarg>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ShellQuote.h"

namespace ORLA {

// Pieces of text cut at every delimiter; empty pieces are kept, a text without the
// delimiter is one piece.
std::vector<std::string> splitString(const std::string& text, const std::string& delimiter);

// The text without any line-feed byte.
std::string removeNewlines(const std::string& text);

// The pieces one after another, built in one allocation: the commands made of fixed texts and
// values, without a chain of temporaries at every call.
std::string concat(std::initializer_list<std::string_view> pieces);

// What a log line shows of a text that may carry a key: its length in bytes.
inline std::string lengthOf(const std::string& text) {
    return std::to_string(text.size());
}

using tethy::shellQuote;

// printf into a std::string; empty when the format cannot be applied.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// vprintf into out; false (out unchanged) when the format cannot be applied.
bool formatInto(std::string& out, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

}  // namespace ORLA
