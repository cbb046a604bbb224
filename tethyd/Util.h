#pragma once

#include <string>
#include <vector>

#include "ShellQuote.h"

namespace ORLA {

// Pieces of text cut at every delimiter; empty pieces are kept, a text without the
// delimiter is one piece.
std::vector<std::string> splitString(const std::string& text, const std::string& delimiter);

// The text without any line-feed byte.
std::string removeNewlines(const std::string& text);

using tethy::shellQuote;

// printf into a std::string.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ORLA
