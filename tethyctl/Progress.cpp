// SPDX-License-Identifier: Apache-2.0
// The progress line: drawn with a carriage return and erase-to-end, so only on a terminal
// that understands them.
#include "Progress.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Shows how long a wait has lasted by rewriting one terminal line in place. The constructor
// decides once, through drawsLines, whether the stream can show it, and an unset TERM counts as
// able. After that update draws and clear wipes what was drawn, so on any other stream both do
// nothing.
bool drawsLines(std::FILE* out) {
    const char* term = std::getenv("TERM");
    return out != nullptr && ::isatty(::fileno(out)) == 1 &&
           (term == nullptr || std::strcmp(term, "dumb") != 0);
}

}  // namespace

namespace tethyctl {

Progress::Progress(std::string what, std::FILE* out)
    : what_(std::move(what)),
      out_(out),
      enabled_(drawsLines(out)),
      start_(std::chrono::steady_clock::now()) {}

void Progress::update() {
    if (!enabled_) {
        return;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    // Whole tenths are what the line shows: 1234 ms gives 12, printed as 1.2 s, and further calls
    // within that tenth draw nothing.
    const long tenths = static_cast<long>(ms / 100);
    if (ms < kFirstDrawMs || tenths == shownTenths_) {
        return;
    }
    shownTenths_ = tenths;
    std::fprintf(out_, "\rtethyctl: waiting for %s: %ld.%ld s\033[K", what_.c_str(), tenths / 10,
                 tenths % 10);
    std::fflush(out_);
    drawn_ = true;
}

void Progress::clear() {
    if (drawn_) {
        std::fputs("\r\033[K", out_);
        std::fflush(out_);
        drawn_ = false;
    }
}

}  // namespace tethyctl
