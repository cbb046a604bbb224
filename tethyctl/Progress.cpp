// SPDX-License-Identifier: Apache-2.0
#include "Progress.h"

#include <unistd.h>

#include <utility>

namespace tethyctl {

Progress::Progress(std::string what, std::FILE* out)
    : what_(std::move(what)),
      out_(out),
      enabled_(out != nullptr && ::isatty(::fileno(out)) == 1),
      start_(std::chrono::steady_clock::now()) {}

void Progress::update() {
    if (!enabled_) {
        return;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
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
